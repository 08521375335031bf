// Shared pieces of the test-only native libraries that the JNI tests load
// before the library under test: a fresh path root, a log tap, and Java
// string conversion.
#pragma once

#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <jni.h>

#include <memory>
#include <string>

namespace utiltest {

inline std::string str(JNIEnv* env, jstring s) {
  if (!s) return {};
  const char* p = env->GetStringUTFChars(s, nullptr);
  std::string out = p ? p : "";
  if (p) env->ReleaseStringUTFChars(s, p);
  return out;
}

// Logs are tapped before the root exists so nothing the set-up logs is missed.
struct JniTestWorld {
  hu::LogCapture logs;
  hu::test::TempRoot root;
};

}  // namespace utiltest
