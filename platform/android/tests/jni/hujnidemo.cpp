// A native the JVM test calls: proves JNI libraries load and run in a real JVM.
#include <android/log.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" JNIEXPORT jint JNICALL Java_JniDemoTest_add(JNIEnv*, jclass, jint a, jint b) {
  return (jint)((uint32_t)a + (uint32_t)b);  // Java int arithmetic wraps
}

extern "C" JNIEXPORT jstring JNICALL Java_JniDemoTest_greet(JNIEnv* env, jclass, jstring who) {
  const char* w = env->GetStringUTFChars(who, nullptr);
  char buf[128];
  snprintf(buf, sizeof buf, "hello %s", w);
  env->ReleaseStringUTFChars(who, w);
  __android_log_print(ANDROID_LOG_INFO, "jnidemo", "%s", buf);
  return env->NewStringUTF(buf);
}
