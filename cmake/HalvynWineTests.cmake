# Runs the Win32 test programs of the windows-check build (cmake/HalvynWindowsCheck.cmake) under
# wine64, label `wine`, in a wine prefix of this build folder. Build the windows-check preset
# first (scripts/test does).
find_program(HALVYN_WINE64 NAMES wine64 PATHS /usr/lib/wine)
find_program(HALVYN_WINESERVER NAMES wineserver PATHS /usr/lib/wine)
set(HALVYN_WINDOWS_BUILD_DIR ${CMAKE_SOURCE_DIR}/build/windows-check CACHE PATH
    "Build folder of the windows-check preset, whose test programs run under wine")
set(_wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(_wine_args -DWINE64=${HALVYN_WINE64} -DWINESERVER=${HALVYN_WINESERVER}
               -DWINE_PREFIX=${_wine_prefix})

add_test(NAME wine.prefix
         COMMAND ${CMAKE_COMMAND} ${_wine_args} -P ${CMAKE_SOURCE_DIR}/cmake/wine_prefix.cmake)
set_tests_properties(wine.prefix PROPERTIES LABELS wine FIXTURES_SETUP wine_prefix TIMEOUT 300)

foreach(_program runner_windows_tests runner_resources_tests service_windows_tests
                 app_windows_tests)
  add_test(NAME wine.${_program}
           COMMAND ${CMAKE_COMMAND} ${_wine_args}
                   -DPROGRAM=${HALVYN_WINDOWS_BUILD_DIR}/${_program}.exe
                   -P ${CMAKE_SOURCE_DIR}/cmake/wine_run.cmake)
  # The programs share the prefix's registry and session namespace.
  set_tests_properties(wine.${_program} PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix
                       RESOURCE_LOCK wine_session TIMEOUT 600)
endforeach()

# Writes that fail part way: the program runs with a file-size limit of 4096 blocks of the
# shell (2 or 4 MiB).
add_test(NAME wine.app_file_limit_windows_tests
         COMMAND ${CMAKE_COMMAND} ${_wine_args} -DFILE_SIZE_LIMIT_BLOCKS=4096
                 -DPROGRAM=${HALVYN_WINDOWS_BUILD_DIR}/app_file_limit_windows_tests.exe
                 -P ${CMAKE_SOURCE_DIR}/cmake/wine_run.cmake)
set_tests_properties(wine.app_file_limit_windows_tests PROPERTIES LABELS wine
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_session TIMEOUT 600)
