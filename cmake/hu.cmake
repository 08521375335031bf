# Project-wide build helpers.
include_guard(GLOBAL)

option(HU_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(HU_TSAN "Build with ThreadSanitizer" OFF)
option(HU_TSAN_STEPS "The ThreadSanitizer steps' tree: test programs with TSAN_SOURCES are built from those alone" OFF)
option(HU_BUILD_BENCH "Build the benchmark programs" ON)
option(HU_BUILD_TESTS "Build the test programs by default (off: only on demand, no CTest tests)" ON)
option(HU_FUZZ "Also build the libFuzzer targets beside their corpus replays (clang, with HU_SANITIZE)" OFF)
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
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT HU_SANITIZE)
    message(FATAL_ERROR "HU_FUZZ needs clang (libFuzzer) and HU_SANITIZE")
  endif()
  # The fuzz targets link the same libraries as the tests, so the sanitizer
  # tree is the fuzz tree too: everything but the test programs is built the
  # way libFuzzer wants it, at -O1 with coverage (about a sixth more compile
  # time than -O0 for this code, and faster tests); the test programs, whose
  # compile time is mostly their own, stay at -O0 without coverage
  # (hu_test_options). -O1 goes into the flags rather than the options, so
  # that the options still tell a target with an optimisation of its own
  # (hu_pch.cmake).
  string(APPEND CMAKE_C_FLAGS " -O1")
  string(APPEND CMAKE_CXX_FLAGS " -O1")
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(hu_fuzz_all)
endif()

# hu_test_options(TARGET): a test program's own code is compiled at -O0
# without fuzzer coverage in the fuzz-and-sanitizer tree. In the sanitizer
# trees it carries no debug information either (a sixth of its compile
# time): a report still names its functions, the code under test keeps its
# line tables, and an assertion names its file and line by itself.
function(hu_test_options target)
  if(HU_FUZZ)
    target_compile_options(${target} PRIVATE -O0 -fno-sanitize=fuzzer-no-link)
  endif()
  if(HU_SANITIZE OR HU_TSAN)
    target_compile_options(${target} PRIVATE -g0)
  endif()
endfunction()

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
#              [TIMEOUT s] [SHARDS n] [ENV K=V ...] [OWN_NETWORK]
#              [VARIANTS a b ... VARIANT_ENV VAR] [TSAN_SOURCES ...])
# One GoogleTest program, one CTest test: starting a sanitized process costs
# far more than most cases, so the cases share it. A long program is split
# into SHARDS tests "<NAME>/<k>" by GoogleTest's own sharding. TIMEOUT is for
# the whole program (or shard), at least 600 s. GoogleTest prints every failed case by name;
# GTEST_FILTER in the environment picks cases (tools/test -R NAME).
# OWN_NETWORK: a program that listens on a fixed port runs in a network
# namespace of its own (tools/hu-netns), so two runs on one machine never meet.
# TSAN_SOURCES: the sources that hold the cases the ThreadSanitizer steps run
# (tools/test.d/*-tsan.sh, each with a --gtest_filter), and what they need;
# the steps' tree (HU_TSAN_STEPS) builds the program from these alone.
function(hu_add_gtest name)
  cmake_parse_arguments(A "ISOLATE_CASES;OWN_NETWORK" "TIMEOUT;SHARDS;VARIANT_ENV"
                        "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV;TSAN_SOURCES;VARIANTS" ${ARGN})
  if(HU_TSAN_STEPS AND A_TSAN_SOURCES)
    set(A_SOURCES ${A_TSAN_SOURCES})
    set_property(GLOBAL APPEND PROPERTY HU_TSAN_PARTIAL ${name})
  endif()
  if(HU_BUILD_TESTS)
    add_executable(${name} ${A_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        hutestsupport Threads::Threads)
  hu_test_options(${name})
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
  hu_test_options(hu_test_pch)
  if(HU_PCH_LAUNCHER)
    set_target_properties(hu_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${HU_PCH_LAUNCHER}")
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/hu_pch.cmake)

function(hu_use_test_pch target)
  if(NOT TARGET hu_test_pch)
    return()
  endif()
  hu_reuse_test_pch(${target} hu_test_pch)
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
# LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize); they are
# compiled once, into NAME_obj (set a definition there). Every build makes
# NAME_replay, a test that feeds every file of CORPUS to the target; the
# fuzz-and-sanitizer build (HU_FUZZ, tools/test) also makes NAME, a libFuzzer
# program that tools/test.d/fuzz.sh runs from a fixed seed for RUNS inputs at
# most, within its share of the step's time budget (its corpus replayed whole
# first).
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
  if(HU_BUILD_TESTS OR HU_FUZZ)
    add_library(${name}_obj OBJECT ${A_SOURCES})
  else()
    add_library(${name}_obj OBJECT EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  # The programs link the libraries themselves: an object library passes on
  # the objects of its own, not those of an object library it links.
  target_link_libraries(${name}_obj PRIVATE ${A_LIBS})
  target_include_directories(${name}_obj PRIVATE ${A_INCLUDES})
  if(HU_FUZZ)
    add_executable(${name})
    # The shared sanitizer runtime must be the first library loaded: the
    # driver would name the C++ library ahead of it for libFuzzer, so it is
    # named here, as the first of the program's own inputs (after the
    # runtime, before the archives).
    target_link_libraries(${name} PRIVATE ${name}_obj ${A_LIBS} Threads::Threads)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer -nostdlib++ -lstdc++)
    add_dependencies(hu_fuzz_all ${name})
    set_property(GLOBAL APPEND PROPERTY HU_FUZZERS "${name}|${corpus}|${A_RUNS}|${A_MAX_LEN}")
  endif()
  if(HU_BUILD_TESTS)
    add_executable(${name}_replay)
  else()
    add_executable(${name}_replay EXCLUDE_FROM_ALL)
  endif()
  target_link_libraries(${name}_replay PRIVATE ${name}_obj hu_fuzz_replay ${A_LIBS} Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(HU_BUILD_TESTS)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT ${A_TIMEOUT})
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

# The test programs the ThreadSanitizer steps' tree builds from part of their
# sources, one a line (tsan-partial.txt): lib/tsan.sh runs them only with a
# filter whose every pattern names a case they hold.
function(hu_write_tsan_partial)
  if(HU_TSAN_STEPS)
    get_property(list GLOBAL PROPERTY HU_TSAN_PARTIAL)
    string(REPLACE ";" "\n" text "${list}")
    file(WRITE ${CMAKE_BINARY_DIR}/tsan-partial.txt "${text}\n")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hu_write_tsan_partial)

set(HU_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The replay's main, compiled once for every fuzz target's replay.
add_library(hu_fuzz_replay STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay.cpp)

include(hujni)
