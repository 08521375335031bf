#pragma once
// Shared pieces of libprojjni: the session context, the SDK call table, the
// native window and session state the natives share with the callbacks, and
// small JNI helpers.
#include <jni.h>
#include <omra_osal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "projjni_seam.h"

namespace android {
class ANativeWindow;
}

#define JLOG(level, ...) omra_print_log((level), 0u, __LINE__, "AAP_SDK_JNI", __VA_ARGS__)

namespace projjni {

enum Method {
  kOnSessionStatus,
  kOnStreamRequest,
  kOnProjectionStatus,
  kOnNavigationStatus,
  kOnMediaBrowser,
  kOnPhoneStatus,
  kOnMediaStatus,
  kOnNativeApp,
  kOnVendorExtension,
  kOnBugReportRequest,
  kOnBatteryStatus,
  kOnCarConnectedDevRequest,
  kOnPrepareDevForSwitch,
  kOnBTPairingRequest,
  kOnBtAuthStatus,
  kOnError,
  kOnAudioState,
  kOnNotification,
  kMethodCount
};

enum Class {
  kAapDevice,
  kAapDeviceData,
  kAapUSBDevice,
  kAapWiFiDevice,
  kAapSessionInfo,
  kAapProjectionData,
  kMediaPlaybackInfo,
  kMediaPlaybackMetadata,
  kNavigationStatusEvent,
  kNextTurnDistance,
  kNextTurnInfo,
  kAapPhoneStatus,
  kCallerInfo,
  kClassCount
};

// One per session; the user value of its callback table.
struct Context {
  jmethodID methods[kMethodCount];
  jobject callbacks;
  JavaVM* vm;
  jclass classes[kClassCount];
  AAP_CallbackList* table;
};

// The SDK calls (or the test's recording table).
const ProjJniApi& api();

// Global references, counted so tests can see none is left behind.
jobject new_global(JNIEnv* env, jobject obj);
void delete_global(JNIEnv* env, jobject ref);

// Session contexts by id: mSessionHandle holds the id, never an address.
jlong register_context(Context* ctx);
// Finds and removes in one step: null when the id names no context (any
// more); the caller then owns the context.
Context* take_context(jlong id);

// Last session status seen by the callbacks (0x300 to 0x304 or 0).
extern std::atomic<uint32_t> g_session_event;

// Fills the callback table (slot 18: the context).
void fill_callback_table(AAP_CallbackList* table, Context* ctx);

// A pending Java exception from a failed lookup is cleared: the natives
// report failures through their result, never by throwing.
inline jfieldID field(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  if (cls == nullptr) return nullptr;
  jfieldID f = env->GetFieldID(cls, name, sig);
  if (f == nullptr) env->ExceptionClear();
  return f;
}
inline jclass find_class(JNIEnv* env, const char* name) {
  jclass c = env->FindClass(name);
  if (c == nullptr) env->ExceptionClear();
  return c;
}
inline jmethodID method(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  if (cls == nullptr) return nullptr;
  jmethodID m = env->GetMethodID(cls, name, sig);
  if (m == nullptr) env->ExceptionClear();
  return m;
}

// Texts between the SDK (standard UTF-8) and Java (UTF-16). To Java: null
// for anything that is not well-formed UTF-8; a character outside the Basic
// Multilingual Plane becomes its surrogate pair. From Java: false for a
// string whose characters are not available or hold a lone surrogate.
jstring utf8_to_jstring(JNIEnv* env, const char* s);
bool jstring_to_utf8(JNIEnv* env, jstring s, std::string* out);

// Copies a Java string into a fixed field with the SDK's bounded copy,
// refusing what does not fit. Result: 0 copied, 1 null string, 2 characters
// not available (or not text), 3 refused (copied and offered lengths in *copied, *offered).
int copy_jstring(JNIEnv* env, jstring s, char* dst, uint32_t size, uint32_t* copied, uint32_t* offered);

// Reads an AapDevice into a device record; 0, -1 or 0x101.
int read_device(JNIEnv* env, jobject device, AAP_DeviceInfo* out);

}  // namespace projjni
