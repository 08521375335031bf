# Set-up shared by the kernel-module cores (kernel/nand, kernel/vpu) when one
# is built as a project of its own: the 32-bit builds of tools/test.d, where
# the record layouts are the device's.  GoogleTest is built from Debian's
# source (its packaged libraries are 64-bit only), every target may take the
# sanitizers, and the kernel-services layer joins the build.
#   KCORE_SANITIZE    AddressSanitizer and UndefinedBehaviorSanitizer (ON)
#   KCORE_SANITIZERS  the -fsanitize list of KCORE_SANITIZE
# Include it right after project(); it sets KCORE_STANDALONE.
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
option(KCORE_SANITIZE "AddressSanitizer and UndefinedBehaviorSanitizer" ON)
set(KCORE_SANITIZERS "address,undefined" CACHE STRING "sanitizers of KCORE_SANITIZE")
include(${CMAKE_CURRENT_LIST_DIR}/hu_ccache.cmake)
add_compile_options(-Wall -Wextra)
enable_testing()
find_package(Threads REQUIRED)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(KCORE_STANDALONE ON)
function(kcore_sanitize target)
  if(KCORE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${KCORE_SANITIZERS} -fno-omit-frame-pointer
                           -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=${KCORE_SANITIZERS})
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/hu_gtest.cmake)
# With clang (the emulated 32-bit path) the test programs parse GoogleTest and
# the usual standard headers once, from one precompiled header: it halves that
# build. Clang's precompiled headers take a program's own definitions beside
# theirs; gcc's do not, so gcc builds go without.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_kcore_pch_src ${CMAKE_BINARY_DIR}/kcore_test_pch.cpp)
  if(NOT EXISTS ${_kcore_pch_src})
    file(WRITE ${_kcore_pch_src} "int main() { return 0; }\n")
  endif()
  add_executable(kcore_test_pch EXCLUDE_FROM_ALL ${_kcore_pch_src})
  target_link_libraries(kcore_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(kcore_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
    <functional> <map> <memory> <mutex> <set> <string> <thread> <vector>)
  kcore_sanitize(kcore_test_pch)
  if(HU_PCH_LAUNCHER)
    set_target_properties(kcore_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${HU_PCH_LAUNCHER}")
  endif()
endif()
function(hu_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT;SHARDS;VARIANT_ENV" "SOURCES;LIBS;ENV;VARIANTS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  kcore_sanitize(${name})
  if(TARGET kcore_test_pch)
    hu_reuse_test_pch(${name} kcore_test_pch)
  endif()
  hu_register_gtest(${name} ${ARGN})
endfunction()
get_filename_component(KCORE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_subdirectory(${KCORE_ROOT}/platform/kernel ${CMAKE_BINARY_DIR}/hukernel)
