# Runs one Win32 test program under wine64 in the tests' prefix.
if(NOT EXISTS ${PROGRAM})
  message(FATAL_ERROR "${PROGRAM} is missing: build the windows-check preset first")
endif()
set(ENV{WINEPREFIX} ${WINE_PREFIX})
set(ENV{WINEDEBUG} -all)
# Wine names Unix files in the charset of the Unix locale: under the POSIX one (no LANG set) a
# Windows path with a letter beyond ASCII has no Unix name. The tests set their own.
set(ENV{LC_ALL} C.UTF-8)
# The program's outputs go to a file, not a pipe: a console host wine starts for the program can
# outlive it holding the pipe's write end, and reading to its end would wait for that host.
get_filename_component(_name ${PROGRAM} NAME_WE)
set(_output ${WINE_PREFIX}/../${_name}.output.txt)
if(DEFINED FILE_SIZE_LIMIT_BLOCKS)
  # A write past the limit then fails (EFBIG) instead of ending the program (SIGXFSZ ignored).
  # No ";" in the script: the command is a CMake list.
  set(_command sh -c "trap '' XFSZ && ulimit -f ${FILE_SIZE_LIMIT_BLOCKS} && exec \"$0\" \"$1\""
               ${WINE64} ${PROGRAM})
else()
  set(_command ${WINE64} ${PROGRAM})
endif()
execute_process(COMMAND ${_command} RESULT_VARIABLE rc OUTPUT_FILE ${_output}
                ERROR_FILE ${_output})
file(READ ${_output} _text)
message("${_text}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed under wine (${rc})")
endif()
