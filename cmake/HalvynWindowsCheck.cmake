# Compiles (without linking an executable) every Windows platform source of the tree. These
# files are Qt-free and depend on the Win32 API and the C++ standard library only.
file(GLOB_RECURSE _halvyn_windows_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/app/src/*_windows.cpp
  ${CMAKE_SOURCE_DIR}/runner/src/*_windows.cpp
  ${CMAKE_SOURCE_DIR}/halvyn-service/src/*_windows.cpp
  ${CMAKE_SOURCE_DIR}/channels/src/*_windows.cpp)
list(APPEND _halvyn_windows_sources ${CMAKE_SOURCE_DIR}/cmake/windows_check_anchor.cpp)
add_library(halvyn_windows_check STATIC ${_halvyn_windows_sources})
target_compile_definitions(halvyn_windows_check PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_include_directories(halvyn_windows_check PRIVATE
  ${CMAKE_SOURCE_DIR}/app/src ${CMAKE_SOURCE_DIR}/runner/src
  ${CMAKE_SOURCE_DIR}/halvyn-service/src ${CMAKE_SOURCE_DIR}/channels/src ${CMAKE_SOURCE_DIR}/common/src)
