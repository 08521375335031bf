#pragma once
// Registration of a JNI library's natives on a class by name (header only:
// JNI libraries bring jni.h, the platform library does not). 0, or -1 when
// the class is not found or the VM refuses the methods (both logged, the
// VM's exception cleared).
#include <android/log.h>
#include <jni.h>

namespace android {

inline int jniRegisterNativemethod(JNIEnv* env, const char* className, const JNINativeMethod* methods,
                                   int count) {
  jclass cls = env->FindClass(className);
  if (!cls) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    __android_log_print(ANDROID_LOG_ERROR, "JNIHelp", "Can not find a class");
    return -1;
  }
  int r = env->RegisterNatives(cls, methods, count);
  env->DeleteLocalRef(cls);
  if (r < 0) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    __android_log_print(ANDROID_LOG_ERROR, "JNIHelp", "Failed registering methods");
    return -1;
  }
  return 0;
}

}  // namespace android
