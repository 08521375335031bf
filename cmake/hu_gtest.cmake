include_guard(GLOBAL)

# Runs a command in a network namespace of its own (see the script).
set(HU_NETNS_RUN ${CMAKE_CURRENT_LIST_DIR}/../tools/hu-netns)

# The CTest side of hu_add_gtest, shared with the kernel cores' own builds.
# OWN_NETWORK: the program listens on a fixed port, so it runs in a network
# namespace of its own where no other run on the machine can meet it.
function(hu_register_gtest name)
  cmake_parse_arguments(A "ISOLATE_CASES;OWN_NETWORK" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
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
  set(tests "")
  if(A_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
    list(APPEND tests ${name})
  else()
    math(EXPR last "${A_SHARDS} - 1")
    foreach(k RANGE ${last})
      add_test(NAME ${name}/${k} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${name}/${k} PROPERTIES ENVIRONMENT
                           "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${k};${A_ENV}")
      list(APPEND tests ${name}/${k})
    endforeach()
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
endfunction()
