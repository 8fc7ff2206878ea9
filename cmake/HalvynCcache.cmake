# Compiles through ccache when the machine has it. Paths are hashed relative to the source folder,
# so clones and work trees in different places share one cache (under the user's cache folder).
find_program(HALVYN_CCACHE ccache)
if(HALVYN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_halvyn_ccache_env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
                         CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${_halvyn_ccache_env} ${HALVYN_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${_halvyn_ccache_env} ${HALVYN_CCACHE})
endif()
