# The compiler cache, shared by every build tree and every clone: paths below
# the checkout reach the compiler relative to the build folder, and debug
# information names the checkout ".", so nothing in a compilation's hash says
# where the checkout lies.
include_guard(GLOBAL)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  get_filename_component(_hu_checkout ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  # Compilations that use a precompiled header are cached too, keyed by the
  # header's checksum file (see hu_pch_compile) and not by the header, which
  # names its folder. Depend mode takes the headers from the compiler's own
  # dependency file: a miss costs one compile, not a preprocessor run first
  # (a third more on a cold cache).
  set(_hu_launcher /usr/bin/env CCACHE_BASEDIR=${_hu_checkout} CCACHE_DEPEND=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_PCH_EXTSUM=1 ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_hu_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_hu_launcher})
  add_compile_options(-ffile-prefix-map=${_hu_checkout}/=)
  set(HU_PCH_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/hu_pch_compile ${_hu_checkout})
  # Clang loads a precompiled header from -include-pch alone; the header's
  # source, which CMake names beside it by its full path, is left off the
  # line so that path stays out of the hash.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
  endif()
endif()
