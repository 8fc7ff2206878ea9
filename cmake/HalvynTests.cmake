# halvyn_add_gtest(<name> LABEL <label> SOURCES ... LIBS ...)
# One gtest binary per area, linked with the shared test main (QCoreApplication or offscreen
# QApplication). Tests are discovered at test time so that sanitizer builds stay quick to link.
function(halvyn_add_gtest name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE halvyn_test_main ${ARG_LIBS})
  if(HALVYN_SANITIZE)
    # A position-dependent test program needs none of the millions of load-time relocations the
    # sanitizers' data would take in a PIE: a quarter smaller on disk and quicker to start.
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES
      LABELS "${ARG_LABEL}"
      TIMEOUT 300
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;HALVYN_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp;${ARG_ENVIRONMENT}")
endfunction()
