#pragma once
// Hand-written part of the Java bridge shared with the generated natives.
#include <appledev/jxq_ipod_client.h>
#include <jni.h>

#include <optional>
#include <string>

#include "client_call.h"

extern "C" {
// A new java.lang.String of the text's bytes read as UTF-8 (malformed
// sequences as U+FFFD, a character cut off at the end left out, characters
// past the BMP as surrogate pairs); none for no text.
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

// A Java string as standard UTF-8 for the length of a call (not the JNI's
// modified UTF-8: a character past the BMP is one 4-byte sequence, a lone
// surrogate U+FFFD); none for null.
class Utf {
 public:
  Utf(JNIEnv* env, jstring s);
  Utf(const Utf&) = delete;
  Utf& operator=(const Utf&) = delete;
  const char* get() const { return null_ ? nullptr : text_.c_str(); }

 private:
  bool null_;
  std::string text_;
};

}  // namespace hu_jni
