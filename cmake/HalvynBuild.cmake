# Compiler settings shared by every target of the Linux build.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_definitions(QT_NO_KEYWORDS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns about every coroutine frame that holds a local lambda or a type of an anonymous
  # namespace; such a frame never leaves its file, so the warning says nothing.
  add_compile_options(-Wno-subobject-linkage)
endif()

if(HALVYN_SANITIZE)
  # vptr checks report false positives across Qt's shared libraries. The null, alignment and
  # pointer-overflow checks instrument nearly every member access and pointer step: they made up
  # three quarters of the sanitized code's data and relocations, which every test process paid
  # for at start, while on x86-64 a null access faults anyway, a misaligned one works, and the
  # address sanitizer reports any access outside an object.
  set(_halvyn_san -fsanitize=address,undefined -fno-sanitize=vptr,null,alignment,pointer-overflow
                  -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_halvyn_san})
  add_link_options(${_halvyn_san})
  # The sanitized programs are large (every test links the whole app): lld links them several
  # times faster than the default linker.
  find_program(HALVYN_LLD ld.lld)
  if(HALVYN_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Optimised builds without sanitizers (release and benchmark builds): -O2 rather than CMake's
# -O3, and every function and datum in a section of its own so that the linker leaves out what
# nothing uses. The code a running program has run stays resident, so code size is memory.
set(HALVYN_OPTIMISED_BUILD OFF)
if(NOT HALVYN_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(HALVYN_OPTIMISED_BUILD ON)
  foreach(_lang C CXX)
    foreach(_config RELEASE RELWITHDEBINFO)
      string(REPLACE "-O3" "-O2" CMAKE_${_lang}_FLAGS_${_config} "${CMAKE_${_lang}_FLAGS_${_config}}")
    endforeach()
  endforeach()
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(LINKER:--gc-sections)
  # gold also folds identical functions whose address nothing compares (the app library uses it).
  find_program(HALVYN_GOLD ld.gold)
endif()

# Places the functions listed in LIST_FILE (scripts/startup-order writes it: those that run while
# the client starts and idles) side by side in TARGET's code. A process maps code in blocks of
# 64 KiB around each page it runs, so spread over a program they keep nearly all of it resident.
# Optimised builds with gold only; a missing list changes nothing.
function(halvyn_order_startup_code target list_file)
  if(HALVYN_OPTIMISED_BUILD AND HALVYN_GOLD AND EXISTS ${list_file})
    target_link_options(${target} PRIVATE -fuse-ld=gold LINKER:--section-ordering-file=${list_file})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list_file})
  endif()
endfunction()

# Collects the sources of one library folder; platform siblings of the other system are left out.
function(halvyn_glob_sources out)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${ARGN})
  list(FILTER _files EXCLUDE REGEX "_windows\\.cpp$")
  list(FILTER _files EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
