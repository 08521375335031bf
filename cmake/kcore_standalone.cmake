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
function(hu_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT;SHARDS;VARIANT_ENV" "SOURCES;LIBS;ENV;VARIANTS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  kcore_sanitize(${name})
  hu_register_gtest(${name} ${ARGN})
endfunction()
get_filename_component(KCORE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_subdirectory(${KCORE_ROOT}/platform/kernel ${CMAKE_BINARY_DIR}/hukernel)
