# Makes the wine prefix of the Win32 tests once: a 64-bit prefix with the null graphics driver,
# so that windows can be created without a display.
if(NOT WINE64)
  message(FATAL_ERROR "wine64 not found: run scripts/setup")
endif()
set(ENV{WINEPREFIX} ${WINE_PREFIX})
set(ENV{WINEDEBUG} -all)
# Wine names Unix files in the charset of the Unix locale: under the POSIX one (no LANG set) a
# Windows path with a letter beyond ASCII has no Unix name. The tests set their own.
set(ENV{LC_ALL} C.UTF-8)
if(EXISTS ${WINE_PREFIX}/.halvyn-ready)
  return()
endif()
execute_process(COMMAND ${WINE64} wineboot --init RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wineboot --init failed (${rc})")
endif()
execute_process(COMMAND ${WINE64} reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "setting the null graphics driver failed (${rc})")
endif()
# The driver is chosen when the wine server starts: let this one end.
execute_process(COMMAND ${WINESERVER} -w)
file(TOUCH ${WINE_PREFIX}/.halvyn-ready)
