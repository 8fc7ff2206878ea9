# Compiles (without linking an executable) every Windows platform source of the tree. These
# files are Qt-free and depend on the Win32 API and the C++ standard library only.
file(GLOB_RECURSE _halvyn_windows_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/app/src/*_windows.cpp
  ${CMAKE_SOURCE_DIR}/runner/src/*_windows.cpp
  ${CMAKE_SOURCE_DIR}/halvyn-service/src/*_windows.cpp
  ${CMAKE_SOURCE_DIR}/channels/src/*_windows.cpp
  ${CMAKE_SOURCE_DIR}/common/src/*_windows.cpp)
list(APPEND _halvyn_windows_sources ${CMAKE_SOURCE_DIR}/cmake/windows_check_anchor.cpp)
add_library(halvyn_windows_check STATIC ${_halvyn_windows_sources})
target_compile_definitions(halvyn_windows_check PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_include_directories(halvyn_windows_check PRIVATE
  ${CMAKE_SOURCE_DIR}/app/src ${CMAKE_SOURCE_DIR}/runner/src
  ${CMAKE_SOURCE_DIR}/halvyn-service/src ${CMAKE_SOURCE_DIR}/channels/src ${CMAKE_SOURCE_DIR}/common/src)

# The Win32 units that wine can run (registry, named objects, jobs, handle inheritance) are also
# linked into test programs, with GoogleTest built from Debian's sources for mingw-w64. The Linux
# build runs them under wine (label `wine`, cmake/HalvynWineTests.cmake).
set(HALVYN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian googletest)")
if(EXISTS ${HALVYN_GTEST_SOURCE_DIR}/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${HALVYN_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  function(halvyn_add_windows_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_compile_definitions(${name} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
    # Static runtime: the wine prefix has no mingw libraries to load.
    target_link_options(${name} PRIVATE -static)
    target_link_libraries(${name} PRIVATE gtest ${ARG_LIBS})
  endfunction()

  # The runner's test program carries an icon of its own for the icon tests.
  enable_language(RC)
  set(_runner ${CMAKE_SOURCE_DIR}/runner)
  file(GLOB _runner_windows_tests CONFIGURE_DEPENDS ${_runner}/tests/windows/*.cpp)
  halvyn_add_windows_test(runner_windows_tests
    SOURCES ${_runner_windows_tests}
      ${_runner}/src/proxy_settings.cpp ${_runner}/src/proxy_settings_store_windows.cpp
      ${_runner}/src/system_proxy.cpp ${_runner}/src/proxy_watchdog.cpp
      ${_runner}/src/proxy_watchdog_windows.cpp ${_runner}/src/single_instance.cpp
      ${_runner}/src/single_instance_windows.cpp ${_runner}/src/runner_arguments.cpp
      ${_runner}/src/runner_arguments_windows.cpp ${_runner}/src/stale_service.cpp
      ${_runner}/src/stale_service_windows.cpp ${_runner}/src/app_discovery.cpp
      ${_runner}/src/app_discovery_windows.cpp ${_runner}/src/app_icons.cpp
      ${_runner}/src/app_icons_windows.cpp ${_runner}/tests/windows/test_program.rc
      ${CMAKE_SOURCE_DIR}/common/src/common/runtime_state_folder.cpp
      ${CMAKE_SOURCE_DIR}/common/src/common/runtime_state_folder_windows.cpp
      ${CMAKE_SOURCE_DIR}/common/src/common/windows_text_windows.cpp
    INCLUDES ${_runner}/src ${_runner}/tests/windows ${CMAKE_SOURCE_DIR}/common/src
    LIBS wininet ole32 shell32 uuid gdi32 user32)

  # The runner's resource script in a program built as the runner is.
  include(HalvynRunnerResources)
  halvyn_add_windows_test(runner_resources_tests
    SOURCES ${_runner}/tests/windows_resources/runner_resources_test.cpp
    LIBS gtest_main gdi32 user32)
  halvyn_windows_runner_program(runner_resources_tests)
endif()

if(TARGET gtest)
  set(_app ${CMAKE_SOURCE_DIR}/app)
  file(GLOB _app_windows_tests CONFIGURE_DEPENDS ${_app}/tests/windows/*.cpp)
  halvyn_add_windows_test(app_windows_tests
    SOURCES ${_app_windows_tests}
      ${_app}/src/services/platform/child_process_windows.cpp
      ${_app}/src/services/platform/windows_child_start_windows.cpp
      ${_app}/src/services/platform/private_folder_windows.cpp
      ${_app}/src/services/platform/update_helper_platform.cpp
      ${_app}/src/services/platform/update_helper_platform_windows.cpp
      ${CMAKE_SOURCE_DIR}/common/src/common/windows_command_line.cpp
      ${CMAKE_SOURCE_DIR}/common/src/common/windows_text_windows.cpp
    INCLUDES ${_app}/src ${_app}/tests/windows ${CMAKE_SOURCE_DIR}/common/src
    LIBS advapi32 bcrypt)

  # Runs under a file-size limit (cmake/HalvynWineTests.cmake): writes that fail part way.
  halvyn_add_windows_test(app_file_limit_windows_tests
    SOURCES ${_app}/tests/windows_file_limit/file_system_windows_test.cpp
      ${_app}/src/base/platform/file_system_windows.cpp
      ${CMAKE_SOURCE_DIR}/common/src/common/windows_text_windows.cpp
    INCLUDES ${_app}/src ${CMAKE_SOURCE_DIR}/common/src
    LIBS gtest_main)
endif()

if(TARGET gtest)
  set(_service ${CMAKE_SOURCE_DIR}/halvyn-service)
  halvyn_add_windows_test(service_windows_tests
    SOURCES ${_service}/tests/windows/windows_job_test.cpp
      ${_service}/tests/windows/protected_folder_windows_test.cpp ${_service}/src/process_manager.cpp
      ${_service}/src/process_manager_windows.cpp ${_service}/src/runtime_state_windows.cpp
      ${_service}/src/protected_runtime_windows.cpp
      ${CMAKE_SOURCE_DIR}/common/src/common/windows_command_line.cpp
    INCLUDES ${_service}/src ${CMAKE_SOURCE_DIR}/common/src
    LIBS wintrust crypt32 shell32 ole32)
endif()
