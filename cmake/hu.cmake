# Project-wide build helpers.
include_guard(GLOBAL)

option(HU_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(HU_TSAN "Build with ThreadSanitizer" OFF)
option(HU_BUILD_BENCH "Build the benchmark programs" ON)
option(HU_FUZZ "Build the libFuzzer targets (clang) instead of their corpus replays" OFF)
option(HU_WERROR "Warnings are errors" OFF)

include(${CMAKE_CURRENT_LIST_DIR}/hu_ccache.cmake)

add_compile_options(-Wall -Wextra)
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
#              [TIMEOUT s] [SHARDS n] [ENV K=V ...])
# One GoogleTest program, one CTest test: starting a sanitized process costs
# far more than most cases, so the cases share it. A long program is split
# into SHARDS tests "<NAME>/<k>" by GoogleTest's own sharding. TIMEOUT is for
# the whole program (or shard), at least 600 s. GoogleTest prints every failed case by name;
# GTEST_FILTER in the environment picks cases (tools/test -R NAME).
function(hu_add_gtest name)
  cmake_parse_arguments(A "ISOLATE_CASES" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        hutestsupport Threads::Threads)
  hu_register_gtest(${name} ${ARGN})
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
# program run for RUNS inputs from a fixed seed.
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
    add_executable(${name}_replay ${A_SOURCES} ${HU_CMAKE_DIR}/fuzz_replay.cpp)
    target_link_libraries(${name}_replay PRIVATE ${A_LIBS} Threads::Threads)
    target_include_directories(${name}_replay PRIVATE ${A_INCLUDES})
    if(NOT A_TIMEOUT)
      set(A_TIMEOUT 300)
    endif()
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

set(HU_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

include(hujni)
