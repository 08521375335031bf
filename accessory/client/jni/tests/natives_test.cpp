// The generated natives without a JVM: a small JNI environment that turns
// byte arrays into "strings" it keeps, and the library against the fake
// daemon. A native that gets a new text from the library frees it once
// Java has its copy.
#include <appledev/jxq_ipod_client.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>
#include <hu/utf8.h>
#include <jni.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fake_daemon.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define HU_TEST_LEAK_CHECK 1
#endif

extern "C" {
JNIEXPORT jstring JNICALL
Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1bt_1connection_1status_1sync(JNIEnv*,
                                                                                       jclass,
                                                                                       jlong);
JNIEXPORT jlong JNICALL Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1connect(JNIEnv*,
                                                                                      jclass,
                                                                                      jstring);
JNIEXPORT void JNICALL Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1close(JNIEnv*, jclass,
                                                                                    jlong);
JNIEXPORT jint JNICALL Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1keep_1alive_1sync(
    JNIEnv*, jclass, jlong);
}

namespace {

using appledev::test::FakeDaemon;
using appledev::test::Request;

// Byte arrays and strings are entries of one list; a reference is the
// address of its entry.
struct Env {
  JNINativeInterface_ table{};
  JNIEnv env{};
  std::deque<std::string> objects;
  int dummy_class = 0, dummy_method = 0;

  Env() {
    env.functions = &table;
    table.FindClass = [](JNIEnv* e, const char*) -> jclass {
      return reinterpret_cast<jclass>(&self(e)->dummy_class);
    };
    table.GetMethodID = [](JNIEnv* e, jclass, const char*, const char*) -> jmethodID {
      return reinterpret_cast<jmethodID>(&self(e)->dummy_method);
    };
    table.NewByteArray = [](JNIEnv* e, jsize n) -> jbyteArray {
      self(e)->objects.emplace_back(static_cast<size_t>(n), '\0');
      return reinterpret_cast<jbyteArray>(&self(e)->objects.back());
    };
    table.SetByteArrayRegion = [](JNIEnv*, jbyteArray a, jsize at, jsize n, const jbyte* b) {
      memcpy(&(*reinterpret_cast<std::string*>(a))[static_cast<size_t>(at)], b,
             static_cast<size_t>(n));
    };
    // new String(bytes): the string is the array's copy.
    table.NewObjectV = [](JNIEnv* e, jclass, jmethodID, va_list args) -> jobject {
      auto* bytes = reinterpret_cast<std::string*>(va_arg(args, jobject));
      self(e)->objects.push_back(*bytes);
      return reinterpret_cast<jobject>(&self(e)->objects.back());
    };
    // new String(units): kept as UTF-8 to compare.
    table.NewString = [](JNIEnv* e, const jchar* units, jsize n) -> jstring {
      self(e)->objects.push_back(hu::utf16_to_utf8(
          std::u16string_view(reinterpret_cast<const char16_t*>(units), static_cast<size_t>(n))));
      return reinterpret_cast<jstring>(&self(e)->objects.back());
    };
    table.DeleteLocalRef = [](JNIEnv*, jobject) {};
    table.ExceptionCheck = [](JNIEnv*) -> jboolean { return JNI_FALSE; };
  }
  static Env* self(JNIEnv* e) {
    return reinterpret_cast<Env*>(reinterpret_cast<char*>(e) - offsetof(Env, env));
  }
  static std::string text(jstring s) { return s ? *reinterpret_cast<std::string*>(s) : "<null>"; }
};

TEST(BridgeNatives, OwnedTextsReachJavaAndAreFreed) {
  hu::test::TempRoot root;
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.listen_abstract());
  daemon.set_handler([](FakeDaemon& d, const Request& r) {
    if (r.code != 106) return false;
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, "current_bt_status", serialize_string(std::string(4000, 'b').c_str()));
    d.reply(r.conn, r.tid, h);
    return true;
  });
  Env env;
  // Opened through the bridge: its natives take only the handles it opened.
  jlong handle = Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1connect(&env.env, nullptr,
                                                                               nullptr);
  ASSERT_NE(handle, 0);
  auto* c = reinterpret_cast<jxq_ipod_client*>(static_cast<intptr_t>(handle));
  ASSERT_EQ(jxq_ipod_open_session_sync(c, 0), 1);
  for (int i = 0; i < 20; i++) {
    jstring s = Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1bt_1connection_1status_1sync(
        &env.env, nullptr, handle);
    ASSERT_EQ(Env::text(s), std::string(4000, 'b'));
  }
#ifdef HU_TEST_LEAK_CHECK
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the status texts were not freed";
#endif
  Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1close(&env.env, nullptr, handle);
}

// A handle the bridge did not open, or has closed, reaches the library as
// none: the native answers the call's error and touches nothing.
TEST(BridgeNatives, HandlesTheBridgeDoesNotHoldAnswerTheError) {
  hu::test::TempRoot root;
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.listen_abstract());
  Env env;
  jxq_ipod_client* own = jxq_ipod_connect(nullptr);
  ASSERT_NE(own, nullptr);
  const size_t before = daemon.requests().size();
  EXPECT_EQ(Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1keep_1alive_1sync(
                &env.env, nullptr, static_cast<jlong>(reinterpret_cast<intptr_t>(own))),
            -1);
  EXPECT_EQ(daemon.requests().size(), before) << "nothing sent for a handle the bridge does not hold";
  jxq_ipod_close(own);

  jlong handle = Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1connect(&env.env, nullptr,
                                                                               nullptr);
  ASSERT_NE(handle, 0);
  EXPECT_EQ(Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1keep_1alive_1sync(&env.env, nullptr,
                                                                                    handle),
            1);
  Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1close(&env.env, nullptr, handle);
  EXPECT_EQ(Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1keep_1alive_1sync(&env.env, nullptr,
                                                                                    handle),
            -1);
  // Closing it again is no double free.
  Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1close(&env.env, nullptr, handle);
}

}  // namespace
