#pragma once
// Hand-written part of the Java bridge shared with the generated natives.
#include <appledev/jxq_ipod_client.h>
#include <jni.h>

#include <optional>

#include "client_call.h"

extern "C" {
// A new java.lang.String of the text's bytes (String(byte[])); none for no text.
jstring bytes_to_jstring(JNIEnv* env, const char* text);
void event_cb(jxq_ipod_client* client, jxq_ipod_event* event, void* user_data);
void jni_reply_cb(jxq_ipod_client* client, uint16_t transaction_id, int result,
                  const char* error, void* user_data);
}

namespace hu_jni {

// Client handles reach Java as numbers, so the bridge keeps the ones it
// opened: a native finds its handle there and enters the handle's call gate
// under the bridge's lock, and the close native takes the handle out under
// that lock before it closes it. A closed handle (or one the bridge never
// opened) is none: the library answers the call's error.
class ClientCall {
 public:
  explicit ClientCall(jlong handle);
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;
  jxq_ipod_client* get() const { return call_ && *call_ ? c_ : nullptr; }

 private:
  jxq_ipod_client* c_ = nullptr;
  std::optional<jxq_call> call_;
};
// A handle the library just opened, now the bridge's (none stays none).
jlong adopt_client(jxq_ipod_client* c);
// Takes the handle out of the bridge and closes it; an unknown or already
// closed handle is left alone.
void close_client(jlong handle);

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
