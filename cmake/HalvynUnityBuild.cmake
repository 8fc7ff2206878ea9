# Unity builds (-DCMAKE_UNITY_BUILD=ON, for example with the ci preset): each target's sources
# compile in batches, so the heavy template code they share (nlohmann, QCoro, gtest and the
# sanitizers' instrumentation of it) is generated once per batch rather than once per file. A
# source whose file-local names (anonymous namespace, statics, logging categories) are also
# defined by another source of its target compiles alone. A new clash shows as a "redefinition"
# or "ambiguous" error in a unity build: rename the local name, or list the file below.

# halvyn_unity_alone(<target> <source>...): the sources, relative to the top folder, compile alone.
function(halvyn_unity_alone target)
  if(NOT CMAKE_UNITY_BUILD OR NOT TARGET ${target})
    return()
  endif()
  list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(halvyn_unity_exclusions)
  halvyn_unity_alone(components_tests
    app/tests/components/node_tile_test.cpp
    app/tests/components/subscription_texts_test.cpp)
  halvyn_unity_alone(halvyn_app_core
    app/src/models/device_identity.cpp
    app/src/models/network_log_entry.cpp
    app/src/models/routing_rules.cpp
    app/src/models/runtime_connection_info.cpp
    app/src/services/api/api_endpoints.cpp
    app/src/services/api/api_error.cpp
    app/src/services/api/auth_operations.cpp
    app/src/services/api/client_operations.cpp
    app/src/services/api/endpoint_resolver.cpp
    app/src/services/api/halvyn_api.cpp
    app/src/services/api/manifest_operations.cpp
    app/src/services/api/profile_operations.cpp
    app/src/services/api/shop_operations.cpp
    app/src/services/api/signed_endpoint_list.cpp
    app/src/services/api/subscription_link_operations.cpp
    app/src/services/auth/stored_user_record.cpp
    app/src/base/crypto/ed25519.cpp
    app/src/services/guest/canonical_json.cpp
    app/src/services/guest/guest_authorization.cpp
    app/src/services/guest/guest_identity.cpp
    app/src/services/http/http_types.cpp
    app/src/services/local_stores/client_manifest_cache.cpp
    app/src/services/local_stores/node_latency_cache.cpp
    app/src/services/network_test/ip_test_service.cpp
    app/src/services/own_nodes/own_node_documents.cpp
    app/src/services/own_nodes/own_node_import.cpp
    app/src/services/own_nodes/own_node_values.cpp
    app/src/services/payment/plan_payment_session.cpp
    app/src/base/platform/data_protector_linux.cpp
    app/src/services/runtime/config/core_config.cpp
    app/src/services/runtime/config/core_config_groups.cpp
    app/src/services/runtime/config/core_config_proxies.cpp
    app/src/base/codec/ip_literal.cpp
    app/src/services/runtime/connection_probe.cpp
    app/src/services/runtime/controller_errors.cpp
    app/src/services/runtime/proxy_runtime_probes.cpp
    app/src/services/runtime/proxy_runtime_requests.cpp
    app/src/services/runtime/runtime_release.cpp
    app/src/services/runtime/windows_tun_route_inspector.cpp
    app/src/services/system/windows_application_service.cpp
    app/src/services/telemetry/activation_attribution.cpp
    app/src/shell/compose_screen.cpp
    app/src/shell/connection_log_rules.cpp
    app/src/shell/shell_auth_refresh.cpp
    app/src/shell/shell_connection_stop.cpp
    app/src/shell/shell_node_selection.cpp
    app/src/shell/shell_nodes.cpp
    app/src/shell/shell_routing.cpp
    app/src/shell/shell_session.cpp
    app/src/shell/shell_settings.cpp
    app/src/shell/shell_sign_in.cpp
    app/src/shell/shell_usage.cpp)
  halvyn_unity_alone(halvyn_app_ui
    app/src/pages/update/release_update_views.cpp
    app/src/components/node_tile.cpp
    app/src/components/subscription_banners.cpp
    app/src/pages/nodes/nodes_page.cpp
    app/src/pages/overview/overview_texts.cpp
    app/src/pages/password_reset/password_reset_dialog.cpp
    app/src/pages/password_reset/password_reset_flow.cpp
    app/src/pages/sign_in/device_limit_dialog.cpp
    app/src/pages/sign_in/sign_in_flow.cpp
    app/src/pages/sign_in/sign_in_page.cpp
    app/src/pages/sign_in/sign_in_rules.cpp
    app/src/theme/halvyn_theme.cpp)
  halvyn_unity_alone(halvyn_runner_core
    runner/src/stale_service_linux.cpp)
  halvyn_unity_alone(halvyn_service_core
    halvyn-service/src/core_command.cpp
    halvyn-service/src/direct_latency.cpp
    halvyn-service/src/latency_binding.cpp)
  halvyn_unity_alone(overview_tests
    app/tests/overview/overview_screenshot_test.cpp
    app/tests/overview/overview_texts_test.cpp)
  halvyn_unity_alone(own_nodes_tests
    app/tests/own_nodes/documents_test.cpp
    app/tests/own_nodes/share_links_test.cpp)
  halvyn_unity_alone(runtime_control_tests
    app/tests/runtime_control/system_settings_test.cpp)
  halvyn_unity_alone(runner_tests
    runner/tests/proxy_transaction_test.cpp)
  halvyn_unity_alone(service_tests
    halvyn-service/tests/direct_latency_test.cpp
    halvyn-service/tests/icmp_test.cpp
    halvyn-service/tests/protected_runtime_test.cpp
    halvyn-service/tests/service_run_test.cpp)
  halvyn_unity_alone(shell_nodes_tests
    app/tests/shell_nodes/node_selection_test.cpp
    app/tests/shell_nodes/node_latency_shell_test.cpp)
  halvyn_unity_alone(telemetry_tests
    app/tests/telemetry/client_activation_reporter_test.cpp)
  halvyn_unity_alone(usage_outbox_tests
    app/tests/usage_outbox/usage_outbox_test.cpp)
endfunction()
