include_guard(GLOBAL)

# Runs a command in a network namespace of its own (see the script).
set(HU_NETNS_RUN ${CMAKE_CURRENT_LIST_DIR}/../tools/hu-netns)

# A test program takes the precompiled header of target PCH (made with its
# flags); its C sources, which cannot load a C++ header, go without.
function(hu_reuse_test_pch target pch)
  get_target_property(srcs ${target} SOURCES)
  foreach(f ${srcs})
    if(f MATCHES "\\.c$")
      set_source_files_properties(${f} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# The CTest side of hu_add_gtest, shared with the kernel cores' own builds.
# OWN_NETWORK: the program listens on a fixed port, so it runs in a network
# namespace of its own where no other run on the machine can meet it.
# VARIANTS a b ... VARIANT_ENV VAR: one program run once per variant, as the
# test NAME_a with VAR=a in its environment, and so on (one compile for the
# settings a program reads when it starts).
function(hu_register_gtest name)
  cmake_parse_arguments(A "ISOLATE_CASES;OWN_NETWORK" "TIMEOUT;SHARDS;VARIANT_ENV"
                        "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV;TSAN_SOURCES;VARIANTS" ${ARGN})
  if(A_VARIANTS AND (A_ISOLATE_CASES OR NOT A_VARIANT_ENV))
    message(FATAL_ERROR "hu_add_gtest(${name}): VARIANTS take VARIANT_ENV, and not ISOLATE_CASES")
  endif()
  if(A_ISOLATE_CASES AND A_OWN_NETWORK)
    message(FATAL_ERROR "hu_add_gtest(${name}): OWN_NETWORK runs the whole program, not one case per process")
  endif()
  set(command ${name})
  if(A_OWN_NETWORK)
    set(command ${HU_NETNS_RUN} $<TARGET_FILE:${name}>)
  endif()
  if(A_ISOLATE_CASES)
    # A program whose cases still leak state into each other: one process per
    # case until that is mended.
    include(GoogleTest)
    set(props TIMEOUT 120 ENVIRONMENT "${A_ENV}")
    if(A_RESOURCE_LOCK)
      list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
    endif()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    return()
  endif()
  # A whole program (or shard) gets at least ten minutes: on a loaded
  # two-core machine a program of many cases runs long without hanging. A
  # build whose programs all run slower (under an emulator) raises the floor
  # with HU_TEST_MIN_TIMEOUT: ctest's own --timeout does not reach a test
  # that has a TIMEOUT property.
  set(floor 600)
  if(HU_TEST_MIN_TIMEOUT GREATER floor)
    set(floor ${HU_TEST_MIN_TIMEOUT})
  endif()
  if(NOT A_TIMEOUT OR A_TIMEOUT LESS floor)
    set(A_TIMEOUT ${floor})
  endif()
  if(NOT A_SHARDS)
    set(A_SHARDS 1)
  endif()
  set(runs "")
  if(A_VARIANTS)
    foreach(v ${A_VARIANTS})
      list(APPEND runs "${name}_${v}|${A_VARIANT_ENV}=${v}")
    endforeach()
  else()
    set(runs "${name}|")
  endif()
  set(tests "")
  foreach(run ${runs})
    string(REPLACE "|" ";" run "${run}")
    list(GET run 0 test)
    list(LENGTH run n)
    set(env ${A_ENV})
    if(n GREATER 1)
      list(GET run 1 setting)
      list(PREPEND env ${setting})
    endif()
    if(A_SHARDS EQUAL 1)
      add_test(NAME ${test} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}")
      list(APPEND tests ${test})
    else()
      math(EXPR last "${A_SHARDS} - 1")
      foreach(k RANGE ${last})
        add_test(NAME ${test}/${k} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${test}/${k} PROPERTIES ENVIRONMENT
                             "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${k};${env}")
        list(APPEND tests ${test}/${k})
      endforeach()
    endif()
  endforeach()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
endfunction()
