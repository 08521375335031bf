#pragma once
// Benchmarks of JNI libraries start one JVM through the invocation API with
// their Java doubles on the class path and the library loaded into it (so
// its JNI_OnLoad ran). Returns the VM, or null when it does not start.
#include <jni.h>

#include <string>

namespace projbench {

inline JavaVM* start_jvm(const char* classes, const char* libdir, const char* library) {
  std::string cp = std::string("-Djava.class.path=") + classes;
  std::string lp = std::string("-Djava.library.path=") + libdir;
  JavaVMOption opts[2] = {{const_cast<char*>(cp.c_str()), nullptr}, {const_cast<char*>(lp.c_str()), nullptr}};
  JavaVMInitArgs args{JNI_VERSION_1_6, 2, opts, JNI_FALSE};
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) return nullptr;
  jclass loader = env->FindClass("BenchLoader");
  if (loader == nullptr) {
    env->ExceptionDescribe();
    return nullptr;
  }
  jmethodID load = env->GetStaticMethodID(loader, "load", "(Ljava/lang/String;)V");
  env->CallStaticVoidMethod(loader, load, env->NewStringUTF(library));
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    return nullptr;
  }
  vm->DetachCurrentThread();
  return vm;
}

}  // namespace projbench
