#pragma once
// Hand-written part of the Java bridge shared with the generated natives.
#include <appledev/jxq_ipod_client.h>
#include <jni.h>

extern "C" {
// A new java.lang.String of the text's bytes (String(byte[])); none for no text.
jstring bytes_to_jstring(JNIEnv* env, const char* text);
void event_cb(jxq_ipod_client* client, jxq_ipod_event* event, void* user_data);
void jni_reply_cb(jxq_ipod_client* client, uint16_t transaction_id, int result,
                  const char* error, void* user_data);
}

namespace hu_jni {

// Modified-UTF-8 view of a Java string for the length of a call; none for null.
class Utf {
 public:
  Utf(JNIEnv* env, jstring s) : env_(env), s_(s), p_(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
  ~Utf() {
    if (p_) env_->ReleaseStringUTFChars(s_, p_);
  }
  Utf(const Utf&) = delete;
  Utf& operator=(const Utf&) = delete;
  const char* get() const { return p_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* p_;
};

}  // namespace hu_jni
