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
if(HU_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(HU_JVM_ENV "LD_PRELOAD=${_asan}"
      "ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0")
elseif(HU_TSAN)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE _tsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(HU_JVM_ENV "LD_PRELOAD=${_tsan}")
endif()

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
  add_custom_target(${name}_java ALL DEPENDS ${stamp})
  if(A_LIBS)
    add_dependencies(${name}_java ${A_LIBS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_test(NAME ${name}
           COMMAND ${Java_JAVA_EXECUTABLE} -Xcheck:jni
                   -Djava.library.path=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
                   -cp ${classes} ${A_MAIN} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
                       ENVIRONMENT "${HU_JVM_ENV};${A_ENV}")
endfunction()
