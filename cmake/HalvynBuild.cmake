# Compiler settings shared by every target of the Linux build.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_definitions(QT_NO_KEYWORDS)

if(HALVYN_SANITIZE)
  # vptr checks report false positives across Qt's shared libraries.
  set(_halvyn_san -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                  -fno-sanitize-recover=undefined)
  add_compile_options(${_halvyn_san})
  add_link_options(${_halvyn_san})
  # The sanitized programs are large (every test links the whole app): lld links them several
  # times faster than the default linker.
  find_program(HALVYN_LLD ld.lld)
  if(HALVYN_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Collects the sources of one library folder; platform siblings of the other system are left out.
function(halvyn_glob_sources out)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${ARGN})
  list(FILTER _files EXCLUDE REGEX "_windows\\.cpp$")
  list(FILTER _files EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
