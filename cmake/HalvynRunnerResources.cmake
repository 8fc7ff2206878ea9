# The form of the runner's program on Windows: a GUI-subsystem program (no console window comes up
# when it starts from the desktop; it attaches to a console itself where one is wanted) that
# carries runner/windows/halvyn.rc: the application icon as resource 101 and the manifest. The
# runner takes it when built for Windows; the windows-check build gives it to the test program
# that reads the resources back under wine.
function(halvyn_windows_runner_program target)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/runner/windows/halvyn.rc)
endfunction()
