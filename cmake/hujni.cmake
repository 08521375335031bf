# JNI libraries and their tests in a real JVM.
include_guard(GLOBAL)

# The Debian JDK (openjdk-17-jdk-headless), whatever else is on PATH.
set(HU_JDK /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "JDK used for JNI")
set(Java_JAVAC_EXECUTABLE ${HU_JDK}/bin/javac)
set(Java_JAVA_EXECUTABLE ${HU_JDK}/bin/java)
if(NOT EXISTS ${HU_JDK}/include/jni.h)
  message(FATAL_ERROR "no JDK at ${HU_JDK}: run tools/setup")
endif()
# Headers only: JNI libraries are loaded by the JVM and link no libjvm.
add_library(hu_jni INTERFACE)
target_include_directories(hu_jni INTERFACE ${HU_JDK}/include ${HU_JDK}/include/linux)
add_library(JNI::JNI ALIAS hu_jni)

# The JVM loads sanitized libraries only with the sanitizer runtime first in
# line; it handles SIGSEGV itself and its own allocations look like leaks.
set(HU_JVM_ENV "")
# The JVM's AddressSanitizer options: a test that adds its own repeats them
# (ENV "ASAN_OPTIONS=${HU_JVM_ASAN_OPTIONS}:...").
set(HU_JVM_ASAN_OPTIONS "")
# clang links the runtime into programs only; a JVM needs its shared form.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_hu_asan_rt libclang_rt.asan-x86_64.so)
  set(_hu_tsan_rt libclang_rt.tsan-x86_64.so)
else()
  set(_hu_asan_rt libasan.so)
  set(_hu_tsan_rt libtsan.so)
endif()
set(HU_JVM_PRELOAD "")
if(HU_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_hu_asan_rt}
                  OUTPUT_VARIABLE HU_JVM_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(HU_JVM_ASAN_OPTIONS "handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0")
  set(HU_JVM_ENV "LD_PRELOAD=${HU_JVM_PRELOAD}" "ASAN_OPTIONS=${HU_JVM_ASAN_OPTIONS}")
elseif(HU_TSAN)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_hu_tsan_rt}
                  OUTPUT_VARIABLE HU_JVM_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(HU_JVM_ENV "LD_PRELOAD=${HU_JVM_PRELOAD}")
endif()
# Scripts that start a JVM on this build's libraries (the bench) read it here.
file(WRITE ${CMAKE_BINARY_DIR}/jvm-preload "${HU_JVM_PRELOAD}\n")

# hu_add_jni_test(NAME JAVA a/B.java ... MAIN pkg.Class LIBS jni_target ...
#                 [ARGS ...] [ENV K=V ...])
# Compiles the Java sources (relative to the source folder, or absolute) and runs MAIN in a JVM whose library path is the
# build's lib folder; a non-zero exit fails the test.
function(hu_add_jni_test name)
  cmake_parse_arguments(A "" "MAIN;TIMEOUT" "JAVA;LIBS;ARGS;ENV" ${ARGN})
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/${name}_classes)
  set(stamp ${classes}/.stamp)
  set(srcs "")
  foreach(j ${A_JAVA})
    if(IS_ABSOLUTE "${j}")  # generated sources
      list(APPEND srcs ${j})
    else()
      list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${j})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${classes}
    COMMAND ${Java_JAVAC_EXECUTABLE} -d ${classes} ${srcs}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${srcs} COMMENT "javac ${name}" VERBATIM)
  if(HU_BUILD_TESTS)
    add_custom_target(${name}_java ALL DEPENDS ${stamp})
  else()
    add_custom_target(${name}_java DEPENDS ${stamp})
  endif()
  if(A_LIBS)
    add_dependencies(${name}_java ${A_LIBS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT HU_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${name}
           COMMAND ${Java_JAVA_EXECUTABLE} -Xcheck:jni
                   -Djava.library.path=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
                   -cp ${classes} ${A_MAIN} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
                       ENVIRONMENT "${HU_JVM_ENV};${A_ENV}")
endfunction()
