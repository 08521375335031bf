# Project-wide build helpers.
include_guard(GLOBAL)

option(HU_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(HU_TSAN "Build with ThreadSanitizer" OFF)
option(HU_BUILD_BENCH "Build the benchmark programs" ON)
option(HU_BUILD_TESTS "Build the test programs by default (off: only on demand, no CTest tests)" ON)
option(HU_FUZZ "Build the libFuzzer targets (clang) instead of their corpus replays" OFF)
option(HU_WERROR "Warnings are errors" OFF)

include(${CMAKE_CURRENT_LIST_DIR}/hu_ccache.cmake)

# lld links these programs in about a third of the time GNU ld takes.
find_program(HU_LLD ld.lld)
if(HU_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra)
# gcc 12 at -O3 (Release) reports reads and writes out of bounds, overlapping
# copies and uninitialized reads inside the standard library's own string and
# vector code once it is inlined into ours ("x" + std::to_string(n),
# v.insert(v.end(), a.begin(), a.end()) after a few bytes, vectors in
# aggregate tables): about fifty such reports across the tree, none of them a
# fault of the code, which later gcc versions no longer make. They stay on at
# -O2 (RelWithDebInfo, the bench's build with warnings as errors), where they
# are few and were mended.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options("$<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-restrict;-Wno-maybe-uninitialized>")
endif()
if(HU_WERROR)
  add_compile_options(-Werror)
endif()
if(HU_SANITIZE AND HU_TSAN)
  message(FATAL_ERROR "HU_SANITIZE and HU_TSAN exclude each other")
endif()
if(HU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(HU_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(HU_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Programs take the sanitizer runtime as a shared library, as with gcc:
  # a JVM preloads it for the JNI libraries, and the programs a JVM starts
  # inherit that preload. (ThreadSanitizer keeps clang's static runtime:
  # its shared one does not start here, and no JVM runs under it.)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                  OUTPUT_VARIABLE _hu_rt_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_link_options(-shared-libsan -Wl,-rpath,${_hu_rt_dir})
endif()
if(HU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HU_FUZZ needs clang (libFuzzer)")
  endif()
  # Every library a fuzz target links gives coverage to the fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(hu_fuzz_all)
endif()

# Shared libraries and programs find each other in the build tree.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_BUILD_RPATH ${CMAKE_BINARY_DIR}/lib)

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# hu_discover(dir): add dir if it has a CMakeLists.txt, else look one level down.
function(hu_discover dir)
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      hu_discover(${child})
    endif()
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/hu_gtest.cmake)

# hu_add_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l] [RESOURCE_LOCK r]
#              [TIMEOUT s] [SHARDS n] [ENV K=V ...] [OWN_NETWORK])
# One GoogleTest program, one CTest test: starting a sanitized process costs
# far more than most cases, so the cases share it. A long program is split
# into SHARDS tests "<NAME>/<k>" by GoogleTest's own sharding. TIMEOUT is for
# the whole program (or shard), at least 600 s. GoogleTest prints every failed case by name;
# GTEST_FILTER in the environment picks cases (tools/test -R NAME).
# OWN_NETWORK: a program that listens on a fixed port runs in a network
# namespace of its own (tools/hu-netns), so two runs on one machine never meet.
function(hu_add_gtest name)
  cmake_parse_arguments(A "ISOLATE_CASES;OWN_NETWORK" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
  if(HU_BUILD_TESTS)
    add_executable(${name} ${A_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        hutestsupport Threads::Threads)
  hu_use_test_pch(${name})
  if(HU_BUILD_TESTS)
    hu_register_gtest(${name} ${ARGN})
  endif()
endfunction()

# Test programs parse GoogleTest, GoogleMock and the usual standard headers
# once, from one precompiled header (with clang, whose precompiled headers
# take test programs' own definitions beside theirs).
option(HU_TEST_PCH "Test programs share one precompiled header (clang)" ON)
if(HU_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Made here, in the top folder, so it carries no folder's own flags.
  set(_hu_pch_src ${CMAKE_BINARY_DIR}/hu_test_pch.cpp)
  if(NOT EXISTS ${_hu_pch_src})
    file(WRITE ${_hu_pch_src} "int main() { return 0; }\n")
  endif()
  add_executable(hu_test_pch EXCLUDE_FROM_ALL ${_hu_pch_src})
  target_link_libraries(hu_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(hu_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <algorithm> <array> <atomic> <chrono> <condition_variable>
    <cstdint> <cstdio> <cstdlib> <cstring> <deque> <fstream> <functional> <map> <memory>
    <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
    <utility> <vector>)
  if(HU_PCH_LAUNCHER)
    set_target_properties(hu_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${HU_PCH_LAUNCHER}")
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/hu_pch.cmake)

function(hu_use_test_pch target)
  if(NOT TARGET hu_test_pch)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  foreach(f ${srcs})
    if(f MATCHES "\\.c$")
      set_source_files_properties(${f} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_precompile_headers(${target} REUSE_FROM hu_test_pch)
endfunction()

# hu_add_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program; never a test.
function(hu_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  # Without benchmarks the target still exists (callers may configure it),
  # it just is not built by default.
  if(HU_BUILD_BENCH)
    add_executable(${name} ${A_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY HU_BENCHES ${name})
endfunction()

# hu_add_fuzz(NAME SOURCES ... LIBS ... [INCLUDES dir ...] CORPUS dir [RUNS n] [MAX_LEN n])
# A parser of outside input under libFuzzer. SOURCES define
# LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize). In the normal
# build it becomes NAME_replay, a test that feeds every file of CORPUS to the
# target; in the fuzz build (HU_FUZZ, tools/test.d/fuzz.sh) a libFuzzer
# program run from a fixed seed for RUNS inputs at most, within its share of
# the step's time budget (its corpus replayed whole first).
function(hu_add_fuzz name)
  cmake_parse_arguments(A "" "CORPUS;RUNS;MAX_LEN;TIMEOUT" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT A_CORPUS)
    message(FATAL_ERROR "hu_add_fuzz(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus ${A_CORPUS} ABSOLUTE)
  if(NOT A_RUNS)
    set(A_RUNS 200000)
  endif()
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 4096)
  endif()
  if(HU_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(hu_fuzz_all ${name})
    set_property(GLOBAL APPEND PROPERTY HU_FUZZERS "${name}|${corpus}|${A_RUNS}|${A_MAX_LEN}")
  else()
    if(HU_BUILD_TESTS)
      add_executable(${name}_replay ${A_SOURCES} ${HU_CMAKE_DIR}/fuzz_replay.cpp)
    else()
      add_executable(${name}_replay EXCLUDE_FROM_ALL ${A_SOURCES} ${HU_CMAKE_DIR}/fuzz_replay.cpp)
    endif()
    target_link_libraries(${name}_replay PRIVATE ${A_LIBS} Threads::Threads)
    target_include_directories(${name}_replay PRIVATE ${A_INCLUDES})
    if(NOT A_TIMEOUT)
      set(A_TIMEOUT 300)
    endif()
    if(HU_BUILD_TESTS)
      add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
      set_tests_properties(${name}_replay PROPERTIES TIMEOUT ${A_TIMEOUT})
    endif()
  endif()
endfunction()

# The fuzz build's list of targets for tools/test.d/fuzz.sh: one line each,
# "name|corpus|runs|max_len".
function(hu_write_fuzz_list)
  if(HU_FUZZ)
    get_property(list GLOBAL PROPERTY HU_FUZZERS)
    string(REPLACE ";" "\n" text "${list}")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${text}\n")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hu_write_fuzz_list)

set(HU_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

include(hujni)
