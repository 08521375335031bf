// Session natives of com/quelm/aapsdk/AapIface: creation and life cycle,
// input, surface, stream focus, actions, Bluetooth, version and device lists.
#include <android/native_window.h>
#include <android/native_window_jni.h>
#include <aap/aap_util.h>
#include <hu/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "projjni_internal.h"

namespace projjni {

namespace {

// The natives below pack their Java arguments into SDK records and make their session calls
// through this table, or through the one a test installs. The initialisers are positional, so
// their order must follow the members of ProjJniApi. Some neighbours share a signature, as the
// last two ready and availability calls or destroy and stop do, so a swapped pair could compile
// and call the wrong function.
const ProjJniApi kSdk = {
    aap_get_sdk_version,
    aap_create_session,
    aap_destroy_session,
    aap_start_session,
    aap_stop_session,
    aap_supported_device_list,
    aap_ready_to_switch,
    aap_set_attributes,
    aap_set_extended_attributes,
    aap_set_cert_verification_time,
    aap_send_touch_input,
    aap_update_touchpad_sensitivity,
    aap_send_key_input,
    aap_send_stream_focus_state,
    aap_audio_setup,
    aap_send_vehicle_data,
    aap_send_action,
    aap_send_vec_data,
    aap_send_bt_auth_data,
    aap_bt_ready_to_pair,
    aap_send_call_availability_status,
    aap_update_player_info,
};

// Atomic because projjni_test_set_api may replace the pointer while natives on other threads load
// it. It starts at the SDK's table, so nothing has to be installed before the first call.
std::atomic<const ProjJniApi*> g_api{&kSdk};
std::atomic<long> g_global_refs{0};

// Guards both the context map and g_next_context; contexts() itself takes no lock, so its callers
// must hold this one.
std::mutex g_contexts_lock;
std::map<jlong, Context*>& contexts() {
  // Allocated on first use and not deleted, so the map stays usable for a thread that still runs
  // while static objects are destroyed at exit.
  static auto* m = new std::map<jlong, Context*>();
  return *m;
}
// Starts at 1 because aapDestroySession reads a context id of 0 as "no context".
jlong g_next_context = 1;

// The window of the last registered surface, one reference held; guarded
// so a window is never read while another thread releases it.
std::mutex g_window_lock;
android::ANativeWindow* g_window = nullptr;

// Swaps the shared window under the lock and moves ownership both ways: the caller's reference on
// w now belongs to g_window, and the caller must release the one returned. The release happens
// outside the lock. Passing null empties the slot.
android::ANativeWindow* exchange_window(android::ANativeWindow* w) {
  std::lock_guard<std::mutex> l(g_window_lock);
  android::ANativeWindow* old = g_window;
  g_window = w;
  return old;
}

// Zero stands for "no window". The id is read from the window object, so the caller must hold a
// reference or g_window_lock during the call.
uint64_t window_value(android::ANativeWindow* w) { return w ? static_cast<uint64_t>(w->id()) : 0; }

// Returns a plain number and hands out no reference, so the result stays usable after another
// thread replaces the window.
uint64_t current_window_value() {
  std::lock_guard<std::mutex> l(g_window_lock);
  return window_value(g_window);
}

// Rows are indexed by the Method enum, so both must change together and keep the same order. A
// missing row would leave null pointers here without a compile error. Names and signatures must
// match IAapCallbacks exactly, since one failed lookup makes aapCreateSession fail.
const char* const kCallbackMethods[kMethodCount][2] = {
    {"onSessionStatusCb", "(ILcom/quelm/aapsdk/AapSessionInfo;)V"},
    {"onStreamRequestCb", "(II)V"},
    {"onProjectionStatusCb", "(ILcom/quelm/aapsdk/stream/AapProjectionData;)V"},
    {"onNavigationStatusCb", "(ILcom/quelm/aapsdk/navigation/AapNavigationData;)V"},
    {"onMediaBrowserCb", "(ILcom/quelm/aapsdk/media/AapMediaData;)V"},
    {"onPhoneStatusCb", "(Lcom/quelm/aapsdk/phone/AapPhoneStatus;)V"},
    {"onMediaStatusCb", "(ZLcom/quelm/aapsdk/media/AapMediaPlayBackStatus;)V"},
    {"onNativeAppCb", "()V"},
    {"onVendorExtensionEndPointCb", "([B)V"},
    {"onBugReportRequestCb", "(I)V"},
    {"onBatteryStatusCb", "(IIZ)V"},
    {"onCarConnectedDevRequestCb", "()V"},
    {"onPrepareDevForSwitchReqCb", "(Lcom/quelm/aapsdk/device/AapDevice;)V"},
    {"onBTPairingRequestCb", "(Ljava/lang/String;I)V"},
    {"onBtAuthStatusCb", "(I)V"},
    {"onErrorCb", "(ILjava/lang/String;)V"},
    {"onAudioStateCb", "(II)V"},
    {"onNotificationCb", "(Ljava/lang/String;)V"},
};

// Indexed by the Class enum, in the same order. Unlike the methods, a class that is not found does
// not stop session creation; its entry in the context stays null.
const char* const kClassNames[kClassCount] = {
    "com/quelm/aapsdk/device/AapDevice",
    "com/quelm/aapsdk/device/AapDeviceData",
    "com/quelm/aapsdk/device/AapUSBDevice",
    "com/quelm/aapsdk/device/AapWiFiDevice",
    "com/quelm/aapsdk/AapSessionInfo",
    "com/quelm/aapsdk/stream/AapProjectionData",
    "com/quelm/aapsdk/media/MediaPlaybackInfo",
    "com/quelm/aapsdk/media/MediaPlaybackMetadata",
    "com/quelm/aapsdk/navigation/NavigationStatusEvent",
    "com/quelm/aapsdk/navigation/NextTurnDistance",
    "com/quelm/aapsdk/navigation/NextTurnInfo",
    "com/quelm/aapsdk/phone/AapPhoneStatus",
    "com/quelm/aapsdk/phone/CallerInfo",
};

// Releases everything a context holds, and the context.
void free_context(JNIEnv* env, Context* ctx) {
  // Works on a half-built context too: calloc left unset entries null, and those are skipped. The
  // caller must own the context, either because it was not registered yet or because take_context
  // returned it, and no session may still use its callback table.
  if (ctx == nullptr) return;
  if (ctx->callbacks) delete_global(env, ctx->callbacks);
  for (jclass& c : ctx->classes)
    if (c) delete_global(env, c);
  // The table and the context come from calloc, so they go back through free and no destructor
  // runs. A member added to Context must therefore not need one.
  free(ctx->table);
  free(ctx);
}

void release_window(android::ANativeWindow* w) {
  if (w) ANativeWindow_release(w);
}

// Reads a text field: 0 copied, 1 null (logged by the caller), -1, 0x101.
int wifi_text(JNIEnv* env, jobject obj, jfieldID f, char* dst, uint32_t size, const char* what,
              const char* nullText, const char* noChars) {
  // The caller has already checked the field ID. The local reference is dropped as soon as the
  // text is copied, before the result is looked at, so each outcome leaves none behind.
  auto s = static_cast<jstring>(env->GetObjectField(obj, f));
  uint32_t c = 0, a = 0;
  int r = copy_jstring(env, s, dst, size, &c, &a);
  if (s) env->DeleteLocalRef(s);
  if (r == 1) {
    JLOG(2, "%s", nullText);
    return 1;
  }
  if (r == 2) {
    JLOG(1, "%s", noChars);
    return -1;
  }
  if (r == 3) {
    JLOG(1, "Couldn't copy %s.C=%u,A=%u\n", what, c, a);
    return AAP_ERR_INVALID_PARAMS;
  }
  return 0;
}

// The Wi-Fi record of an AapWifiInfo: 0, -1 or 0x101.
int read_wifi(JNIEnv* env, jobject obj, AAP_WifiInfo* w) {
  // Looks up all eight field IDs before it reads any value, so a class that lacks a field is
  // refused before the record is touched. The record must arrive zeroed, because a null text ends
  // the reading early and leaves the later members as they were.
  jclass cls = find_class(env, "com/quelm/aapsdk/AapWifiInfo");
  if (cls == nullptr) {
    JLOG(1, "Failed to find wifi info class\n");
    return -1;
  }
  struct F {
    const char* name;
    const char* sig;
    const char* err;
  };
  // The position in this list is the index into f[] below: f[0] is the IP address, f[5] the
  // security mode, f[7] the channel array. Inserting a row shifts the indices used in the reads.
  static const F kFields[] = {
      {"wifiApIpAddr", "Ljava/lang/String;", "Failed to get field ID for IP address\n"},
      {"wifiApPortNo", "I", "Failed to get field ID for port number\n"},
      {"wifiBSSID", "Ljava/lang/String;", "Failed to get field ID for BSSID\n"},
      {"wifiSSID", "Ljava/lang/String;", "Failed to get field ID for SSID\n"},
      {"wifiPwd", "Ljava/lang/String;", "Failed to get field ID for password\n"},
      {"wifiSecurityMode", "I", "Failed to get field ID for security mode\n"},
      {"numChannels", "I", "Failed to get field ID for channel numbers\n"},
      {"wifiChannels", "[I", "Failed to get field ID for channels\n"},
  };
  jfieldID f[8];
  for (int i = 0; i < 8; i++) {
    f[i] = field(env, cls, kFields[i].name, kFields[i].sig);
    if (f[i] == nullptr) {
      JLOG(1, "%s", kFields[i].err);
      env->DeleteLocalRef(cls);
      return -1;
    }
  }
  // Field IDs are not references, so they stay valid after the local class reference is gone; obj
  // itself keeps its class loaded.
  env->DeleteLocalRef(cls);
  int r = wifi_text(env, obj, f[0], w->ip_address, sizeof w->ip_address, "IP address",
                    "WiFi IP address is null\n", "Ip address pointer is NULL\n");
  // Result 1, a null text, counts as success and ends the reading here. With a null BSSID, for
  // example, the address and port are filled, the SSID, password, security mode and channels stay
  // zero, and session creation goes on with that record.
  if (r != 0) return r == 1 ? 0 : r;
  w->port = static_cast<uint32_t>(env->GetIntField(obj, f[1]));
  r = wifi_text(env, obj, f[2], w->bssid, sizeof w->bssid, "BSSID", "Wifi BSSID is null\n",
                "Wifi BSSID pointer is NULL\n");
  if (r != 0) return r == 1 ? 0 : r;
  r = wifi_text(env, obj, f[3], w->ssid, sizeof w->ssid, "SSID", "Wifi SSID is null\n",
                "Wifi BSSID pointer is NULL\n");
  if (r != 0) return r == 1 ? 0 : r;
  r = wifi_text(env, obj, f[4], w->password, sizeof w->password, "wifi password",
                "Wifi password is null\n", "Wifi BSSID pointer is NULL\n");
  if (r != 0) return r == 1 ? 0 : r;
  w->security_mode = static_cast<uint32_t>(env->GetIntField(obj, f[5]));
  const jint count = env->GetIntField(obj, f[6]);
  w->num_channels = static_cast<uint32_t>(count);
  auto channels = static_cast<jintArray>(env->GetObjectField(obj, f[7]));
  if (channels == nullptr) {
    // A null array is accepted only when no channels are announced; a positive count without an
    // array is an error.
    if (count > 0) {
      JLOG(1, "Wifi channel array is null\n");
      return AAP_ERR_INVALID_PARAMS;
    }
    return 0;
  }
  // At most the array's own length and the record's ten entries.
  jsize n = env->GetArrayLength(channels);
  // A negative count copies nothing. With an array of 13, a count of 3 copies 3 entries, while a
  // count of 12 gives 12 here and is then cut to 10 by the next line.
  if (n > count) n = count < 0 ? 0 : count;
  if (n > 10) n = 10;
  env->GetIntArrayRegion(channels, 0, n, reinterpret_cast<jint*>(w->channels));
  env->DeleteLocalRef(channels);
  return 0;
}

// Finds a long field of AapIface by name, and only that type: the "J" signature makes the lookup
// fail for an int field of the same name. Null means the cause has been logged and the pending
// exception cleared, so the caller can go on making JNI calls.
jfieldID iface_field(JNIEnv* env, const char* name, const char* err) {
  jclass cls = find_class(env, "com/quelm/aapsdk/AapIface");
  if (cls == nullptr) {
    JLOG(1, "Failed to find AapIface class\n");
    return nullptr;
  }
  jfieldID f = field(env, cls, name, "J");
  env->DeleteLocalRef(cls);
  if (f == nullptr) JLOG(1, "%s", err);
  return f;
}

}  // namespace

// One value for the whole process, not one per session. registerSurface reads it to decide whether
// a new window has to be announced at once.
std::atomic<uint32_t> g_session_event{0};

// Loads the pointer afresh for each call, so a replaced table takes effect from the next SDK call
// on.
const ProjJniApi& api() { return *g_api.load(); }

jobject new_global(JNIEnv* env, jobject obj) {
  jobject g = env->NewGlobalRef(obj);
  // Only a reference that was really made is counted. NewGlobalRef gives null for a null object or
  // when memory runs out, and delete_global skips null in the same way, so the count stays
  // balanced.
  if (g) g_global_refs.fetch_add(1);
  return g;
}

void delete_global(JNIEnv* env, jobject ref) {
  if (ref == nullptr) return;
  env->DeleteGlobalRef(ref);
  g_global_refs.fetch_sub(1);
}

// Hands the context to the map and returns the id that Java keeps in its place. The first two
// contexts get 1 and 2. From here on the context is reached through take_context.
jlong register_context(Context* ctx) {
  std::lock_guard<std::mutex> l(g_contexts_lock);
  jlong id;
  do {
    id = g_next_context++;
    if (g_next_context <= 0) g_next_context = 1;
  } while (contexts().count(id) != 0);
  contexts()[id] = ctx;
  return id;
}

// Lookup and removal share one lock, so two threads with the same id cannot both get the pointer.
// A stale or made-up id just finds nothing, where a stored address would have been dereferenced.
Context* take_context(jlong id) {
  std::lock_guard<std::mutex> l(g_contexts_lock);
  auto it = contexts().find(id);
  if (it == contexts().end()) return nullptr;
  Context* ctx = it->second;
  contexts().erase(it);
  return ctx;
}

jstring utf8_to_jstring(JNIEnv* env, const char* s) {
  if (s == nullptr) return nullptr;
  const size_t n = strlen(s);
  // Java gets no guess at a text that is not UTF-8 (the SDK's texts from the
  // phone are repaired before they get here).
  if (!hu_utf8_valid(s, n)) return nullptr;
  // Both lengths are counted in their own units: four UTF-8 bytes for one character outside the
  // basic plane become two UTF-16 units, and the Java string gets length 2.
  const std::u16string u = hu::utf8_to_utf16(std::string_view(s, n));
  static const jchar kNone = 0;
  // kNone gives NewString a real address even for an empty text, so "" becomes an empty Java
  // string and not null. If memory runs out, the pending exception is cleared and the caller sees
  // null.
  jstring j = env->NewString(u.empty() ? &kNone : reinterpret_cast<const jchar*>(u.data()), static_cast<jsize>(u.size()));
  if (j == nullptr) env->ExceptionClear();
  return j;
}

// Works on the UTF-16 units and not on GetStringUTFChars, whose modified UTF-8 writes a surrogate
// pair as two three-byte sequences. The output is cleared first, so it is empty whenever the
// result is false.
bool jstring_to_utf8(JNIEnv* env, jstring s, std::string* out) {
  out->clear();
  if (s == nullptr) return false;
  const jsize n = env->GetStringLength(s);
  const jchar* u = env->GetStringChars(s, nullptr);
  if (u == nullptr) {
    env->ExceptionClear();
    return false;
  }
  // A pair is one character; a lone half is no text.
  bool ok = true;
  for (jsize i = 0; i < n && ok; i++) {
    if (u[i] < 0xD800 || u[i] >= 0xE000) continue;
    // The units D83D DE00 pass, and the extra step below skips the second one. DE00 on its own
    // fails the first test, D83D as the last unit fails the bounds test, and D83D followed by a
    // letter fails the range test.
    ok = u[i] < 0xDC00 && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000;
    i++;
  }
  if (ok) *out = hu::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(u), static_cast<size_t>(n)));
  // Reached for good and bad texts alike, since the characters must be given back in both cases;
  // only a null from GetStringChars returns earlier.
  env->ReleaseStringChars(s, u);
  return ok;
}

// The two counts are written only when a copy was tried, that is for results 0 and 3. Results 1
// and 2 leave them alone, which is why callers start them at 0.
int copy_jstring(JNIEnv* env, jstring s, char* dst, uint32_t size, uint32_t* copied, uint32_t* offered) {
  if (s == nullptr) return 1;
  std::string chars;
  if (!jstring_to_utf8(env, s, &chars)) return 2;
  // A NUL ends the text, as in the field.
  const uint32_t len = static_cast<uint32_t>(strlen(chars.c_str()));
  // Takes the length up to the first NUL, so a Java string of "ab", NUL, "cd" is offered as 2
  // characters and counts as copied in full when those 2 fit.
  const uint32_t n = aap_util_buffer_copy(dst, chars.c_str(), len, size, 1);
  *copied = n;
  *offered = len;
  // Fewer characters copied than offered means the field was too small. That is reported as a
  // refusal, so a shortened name, serial or path is not passed on as if it were whole.
  return n == len ? 0 : 3;
}

// Fills the record step by step, so after a failure it may be partly written and must not be used.
// The caller zeroes it first: for a device that is not USB the vendor and product IDs are not
// touched and keep that zero.
int read_device(JNIEnv* env, jobject device, AAP_DeviceInfo* out) {
  if (device == nullptr) {
    JLOG(1, "Device object is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  jclass cls = env->GetObjectClass(device);
  jfieldID fName = field(env, cls, "deviceName", "Ljava/lang/String;");
  // Each lookup runs only if the one before it succeeded. The first null in the chain is therefore
  // the field that is really missing, and the checks below, made in the same order, log the right
  // one.
  jfieldID fSerial = fName ? field(env, cls, "serialID", "Ljava/lang/String;") : nullptr;
  jfieldID fType = fSerial ? field(env, cls, "deviceType", "I") : nullptr;
  jfieldID fData = fType ? field(env, cls, "devData", "Lcom/quelm/aapsdk/device/AapDeviceData;") : nullptr;
  env->DeleteLocalRef(cls);
  if (fName == nullptr) {
    JLOG(1, "Failed to get field ID for device name\n");
    return -1;
  }
  if (fSerial == nullptr) {
    JLOG(1, "Failed to get field ID for serial ID\n");
    return -1;
  }
  if (fType == nullptr) {
    JLOG(1, "Failed to get field ID for device type\n");
    return -1;
  }
  if (fData == nullptr) {
    JLOG(1, "Failed to get field ID for device data\n");
    return -1;
  }
  out->device_type = static_cast<uint32_t>(env->GetIntField(device, fType));
  uint32_t c = 0, a = 0;
  auto name = static_cast<jstring>(env->GetObjectField(device, fName));
  int r = copy_jstring(env, name, out->device_name, sizeof out->device_name, &c, &a);
  if (name) env->DeleteLocalRef(name);
  if (r == 1 || r == 2) {
    JLOG(1, "Device name is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  if (r == 3) {
    JLOG(1, "Couldn't copy device name.C=%u,A=%u\n", c, a);
    return AAP_ERR_INVALID_PARAMS;
  }
  auto serial = static_cast<jstring>(env->GetObjectField(device, fSerial));
  r = copy_jstring(env, serial, out->serial, sizeof out->serial, &c, &a);
  if (serial) env->DeleteLocalRef(serial);
  if (r == 1 || r == 2) {
    JLOG(1, "Device serial ID is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  if (r == 3) {
    JLOG(1, "Couldn't copy serial number.C=%u,A=%u\n", c, a);
    return AAP_ERR_INVALID_PARAMS;
  }
  // Every type other than USB ends here with success, and devData is not looked at, so it may be
  // null for those devices.
  if (out->device_type != AAP_DEVICE_TYPE_USB) {
    JLOG(3, "WiFi device\n");
    return 0;
  }
  JLOG(3, "USB device\n");
  jobject data = env->GetObjectField(device, fData);
  if (data == nullptr) {
    JLOG(1, "Failed to get object field ID for usb device object\n");
    return -1;
  }
  jclass usb = find_class(env, "com/quelm/aapsdk/device/AapUSBDevice");
  jfieldID fVendor = field(env, usb, "vendorID", "I");
  jfieldID fProduct = fVendor ? field(env, usb, "productID", "I") : nullptr;
  // The field IDs belong to AapUSBDevice, and using them on an object of another class is
  // undefined in JNI. A device marked as USB whose data is of a different class must be refused
  // before the two reads below.
  const bool isUsb = usb != nullptr && env->IsInstanceOf(data, usb);
  if (usb) env->DeleteLocalRef(usb);
  if (fVendor == nullptr || fProduct == nullptr || !isUsb) {
    env->DeleteLocalRef(data);
    JLOG(1, fVendor == nullptr ? "Failed to get field ID for vendor ID\n"
                               : fProduct == nullptr ? "Failed to get field ID for product ID\n"
                                                     : "Failed to get object field ID for usb device object\n");
    return -1;
  }
  // USB vendor and product IDs are 16 bits wide, and Java carries them in an int because its short
  // is signed: 65535 arrives here and is kept as 0xFFFF.
  out->vendor_id = static_cast<uint16_t>(env->GetIntField(data, fVendor));
  out->product_id = static_cast<uint16_t>(env->GetIntField(data, fProduct));
  env->DeleteLocalRef(data);
  return 0;
}

}  // namespace projjni

using namespace projjni;

namespace {

// The session id the natives get, as the SDK's handle word.
inline uint32_t handle_of(jlong id) { return static_cast<uint32_t>(id); }

}  // namespace

extern "C" {

// Keeps the pointer, not a copy, so a test's table must stay alive until null puts the SDK's own
// back.
void projjni_test_set_api(const ProjJniApi* table) { g_api.store(table ? table : &kSdk); }
const ProjJniApi* projjni_sdk_api(void) { return &kSdk; }
long projjni_test_global_refs(void) { return g_global_refs.load(); }
uint32_t projjni_test_session_event(void) { return g_session_event.load(); }
long projjni_test_contexts(void) {
  std::lock_guard<std::mutex> l(g_contexts_lock);
  return static_cast<long>(contexts().size());
}

// Builds the context and callback table, creates the SDK session with them, and stores two numbers
// in the Java object: the session handle in mSessionID and the context id in mSessionHandle. Each
// failure on the way releases what was built so far, so a result other than 0 leaves no session
// and no context. The result is 0, -1 for a failed lookup or JVM problem, or an error code.
JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapCreateSession(JNIEnv* env, jobject thiz, jstring path,
                                                                      jobject callbacks, jobject wifiObj) {
  if (callbacks == nullptr) {
    JLOG(1, "Callback reference is NULL\n");
    return -1;
  }
  AAP_WifiInfo* wifi = nullptr;
  if (wifiObj != nullptr) {
    wifi = static_cast<AAP_WifiInfo*>(calloc(1, sizeof(AAP_WifiInfo)));
    if (wifi == nullptr) {
      JLOG(1, "Failed to allocate memory\n");
      return AAP_ERR_NO_MEMORY;
    }
    // read_wifi relies on the zeroes from calloc for the fields it skips. A non-zero result stops
    // creation before any context exists, so only the record has to be freed.
    const int r = read_wifi(env, wifiObj, wifi);
    if (r != 0) {
      free(wifi);
      return r;
    }
  }
  jclass ifaceCls = find_class(env, "com/quelm/aapsdk/AapIface");
  if (ifaceCls == nullptr) {
    JLOG(1, "Failed to find AapIface class\n");
    free(wifi);
    return -1;
  }
  env->DeleteLocalRef(ifaceCls);
  jclass cbCls = find_class(env, "com/quelm/aapsdk/IAapCallbacks");
  if (cbCls == nullptr) {
    JLOG(1, "Failed to find callback class\n");
    free(wifi);
    return -1;
  }
  auto* ctx = static_cast<Context*>(calloc(1, sizeof(Context)));
  auto* table = static_cast<AAP_CallbackList*>(calloc(1, sizeof(AAP_CallbackList)));
  if (ctx == nullptr || table == nullptr) {
    JLOG(1, "Failed to allocate memory\n");
    free(ctx);
    free(table);
    free(wifi);
    env->DeleteLocalRef(cbCls);
    return AAP_ERR_NO_MEMORY;
  }
  // Linked before the first possible failure, so that free_context below releases the table
  // together with the context.
  ctx->table = table;
  for (int i = 0; i < kMethodCount; i++) {
    ctx->methods[i] = method(env, cbCls, kCallbackMethods[i][0], kCallbackMethods[i][1]);
    // All callback methods are required. Checking them here means a missing one shows up as a
    // failed creation and not later, in the middle of an event.
    if (ctx->methods[i] == nullptr) {
      JLOG(1, "Failed to get method ID for %s\n", kCallbackMethods[i][0]);
      env->DeleteLocalRef(cbCls);
      free_context(env, ctx);
      free(wifi);
      return -1;
    }
  }
  env->DeleteLocalRef(cbCls);
  // The local references of this call end when it returns, while the callbacks are used for as
  // long as the session lives, so the object and the classes are kept as global references.
  ctx->callbacks = new_global(env, callbacks);
  for (int i = 0; i < kClassCount; i++) {
    jclass c = find_class(env, kClassNames[i]);
    if (c != nullptr) {
      ctx->classes[i] = static_cast<jclass>(new_global(env, c));
      env->DeleteLocalRef(c);
    }
  }
  if (env->GetJavaVM(&ctx->vm) != JNI_OK || ctx->vm == nullptr) {
    JLOG(1, "Failed to get JVM\n");
    free_context(env, ctx);
    free(wifi);
    return -1;
  }
  // Comes after the methods, classes and JVM are in place and before create_session, because the
  // SDK gets the table there and events may use the context from then on.
  fill_callback_table(table, ctx);

  std::string config;
  if (path != nullptr && !jstring_to_utf8(env, path, &config)) {
    JLOG(1, "Configuration path is not available\n");
    free_context(env, ctx);
    free(wifi);
    return -1;
  }
  uint32_t handle = 0;
  // A null path is passed on as null, while an empty Java string arrives as "". The Wi-Fi record
  // is freed right after the call on either outcome; the table stays with the context until the
  // session is destroyed.
  uint32_t status = api().create_session(path != nullptr ? config.c_str() : nullptr, wifi, table, &handle);
  free(wifi);
  if (status != 0) {
    free_context(env, ctx);
    return static_cast<jint>(status);
  }
  jfieldID fId = iface_field(env, "mSessionID", "Failed to get field ID for session ID\n");
  jfieldID fCtx = fId ? iface_field(env, "mSessionHandle", "Failed to get field ID for session handle ID\n")
                      : nullptr;
  if (fId == nullptr || fCtx == nullptr) {
    // Nobody could reach this session again: end it before its context goes.
    api().destroy_session(&handle);
    free_context(env, ctx);
    return -1;
  }
  // Stored zero-extended, so handle 0x80000001 becomes the positive number 2147483649. The other
  // natives cut it back to 32 bits with handle_of.
  env->SetLongField(thiz, fId, static_cast<jlong>(static_cast<uint64_t>(handle)));
  // Registered last, once nothing can fail any more. The error paths above can thus free the
  // context directly without taking it out of the map first.
  env->SetLongField(thiz, fCtx, register_context(ctx));
  return static_cast<jint>(status);
}

// Ends the SDK session first and frees its context afterwards, because the callback table points
// to the context until the session is gone. Then it gives up the shared window. The SDK's status
// is returned even when the context was unknown.
JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapDestroySession(JNIEnv* env, jobject thiz, jlong id,
                                                                       jlong ctxId) {
  uint32_t handle = handle_of(id);
  const uint32_t status = api().destroy_session(&handle);
  // Busy: another destroy runs, and its session's callbacks may still use
  // the context; no memory: nothing was destroyed. The context stays.
  if (status == AAP_ERR_BUSY || status == AAP_ERR_NO_MEMORY) return static_cast<jint>(status);
  // Statuses other than the two above, errors included, go on to the cleanup, so a handle the SDK
  // refuses still gets its context released.
  if (ctxId != 0) {
    jfieldID fId = iface_field(env, "mSessionID", "Failed to get field ID for session ID\n");
    if (fId == nullptr) return -1;
    // Taken out under the binding's lock: of two destroys with the same
    // context only one gets it, and only it frees it.
    Context* ctx = take_context(ctxId);
    if (ctx == nullptr) {
      JLOG(1, "Unknown session context %lld\n", static_cast<long long>(ctxId));
    } else {
      free_context(env, ctx);
      // Zeroed only by the call that really freed the context; a second destroy with the same
      // context id leaves the Java field alone.
      env->SetLongField(thiz, fId, 0);
    }
  }
  // Runs for a zero or unknown context id as well. Until registerSurface is called again,
  // aapStartSession passes 0 as the window.
  release_window(exchange_window(nullptr));
  return static_cast<jint>(status);
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapStartSession(JNIEnv* env, jobject, jlong id, jobject device,
                                                                     jboolean sessionByte, jboolean autoVideo,
                                                                     jboolean probeOnly) {
  AAP_StartInfo start;
  memset(&start, 0, sizeof start);
  const int r = read_device(env, device, &start.device);
  if (r != 0) return r;
  // The window travels as its id, or 0 when no surface was registered before the start. A surface
  // that comes later is announced by registerSurface once the session is connected.
  start.native_window = current_window_value();
  start.auto_video_start = autoVideo ? 1 : 0;
  start.session_byte = sessionByte ? 1 : 0;
  start.probe_only = probeOnly ? 1 : 0;
  uint32_t handle = handle_of(id);
  const uint32_t status = api().start_session(&handle, &start);
  if (status != 0) JLOG(1, "start session failed\n");
  return static_cast<jint>(status);
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapStopSession(JNIEnv*, jobject, jlong id) {
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().stop_session(&handle));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendTouchInput(JNIEnv* env, jobject, jlong id, jint devType,
                                                                       jintArray xs, jintArray ys, jintArray ids,
                                                                       jint action, jint actionIndex) {
  if (xs == nullptr || ys == nullptr || ids == nullptr) {
    JLOG(1, "Touch arrays are null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  AAP_TouchEvent t;
  memset(&t, 0, sizeof t);
  t.device_type = static_cast<uint32_t>(devType);
  t.num_pointers = static_cast<uint32_t>(env->GetArrayLength(xs));
  // Each array is clamped by its own length, so three arrays of different lengths are read without
  // running past an end; entries that are not supplied stay 0 from the memset.
  auto take = [&](jintArray a, uint32_t* dst) {
    jsize n = env->GetArrayLength(a);
    if (n > AAP_MAX_TOUCH_POINTERS) n = AAP_MAX_TOUCH_POINTERS;
    env->GetIntArrayRegion(a, 0, n, reinterpret_cast<jint*>(dst));
  };
  take(xs, t.x);
  take(ys, t.y);
  take(ids, t.pointer_ids);
  // Translates Java's action numbers to the SDK's: 1 becomes 2, 2 becomes 3, 5 becomes 4 and 6
  // becomes 5. Everything else, 0 included, becomes 1.
  switch (action) {
    case 1: t.action = 2; break;
    case 2: t.action = 3; break;
    case 5: t.action = 4; break;
    case 6: t.action = 5; break;
    default: t.action = 1; break;
  }
  t.action_index = static_cast<uint32_t>(actionIndex);
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().send_touch_input(&handle, &t));
}

namespace {
// Shared by the long press, relative and absolute natives, which differ only in the kind. They
// fill the signed value of the union, so a relative step of -1 arrives as -1, and the meta state
// stays 0.
jint send_key(jlong id, uint32_t kind, jint code, jint value) {
  AAP_KeyEvent k;
  memset(&k, 0, sizeof k);
  k.kind = kind;
  k.key_code = static_cast<uint32_t>(code);
  k.u.value = value;
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().send_key_input(&handle, &k));
}
}  // namespace

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendKeyNormal(JNIEnv*, jobject, jlong id, jint code,
                                                                      jboolean pressed, jint meta) {
  JLOG(3, "Sending Key input as normal");
  JLOG(3, "KeyCode %d", code);
  AAP_KeyEvent k;
  memset(&k, 0, sizeof k);
  k.kind = AAP_KEY_EVENT_NORMAL;
  k.key_code = static_cast<uint32_t>(code);
  // Normal keys use the state member of the union where send_key uses value, and they carry a meta
  // state, so this native builds its own record.
  k.u.state = pressed ? 1 : 0;
  k.meta_state = static_cast<uint32_t>(meta);
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().send_key_input(&handle, &k));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendKeyLongPress(JNIEnv*, jobject, jlong id, jint code,
                                                                         jint value) {
  return send_key(id, AAP_KEY_EVENT_LONG_PRESS, code, value);
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendKeyRelative(JNIEnv*, jobject, jlong id, jint code,
                                                                        jint delta) {
  return send_key(id, AAP_KEY_EVENT_RELATIVE, code, delta);
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendKeyAbsolute(JNIEnv*, jobject, jlong id, jint code,
                                                                        jint value) {
  return send_key(id, AAP_KEY_EVENT_ABSOLUTE, code, value);
}

// Keeps the window for a later start and, if a session is already connected, also tells the SDK
// about it now. ANativeWindow_fromSurface returns a window with a reference held, and that
// reference moves into the shared slot.
JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_registerSurface(JNIEnv* env, jobject, jlong id, jobject surface) {
  android::ANativeWindow* w = ANativeWindow_fromSurface(env, surface);
  if (w == nullptr) {
    JLOG(1, "Couldn't get native window from surface\n");
    return -1;
  }
  JLOG(1, "Got native window from surface %p\n", static_cast<void*>(w));
  // The id is taken before the window is shared: from then on another
  // registration may release it.
  const uint64_t value = window_value(w);
  // The new window goes in before the old one is released, so the slot does not point to a
  // released window at any time. Registering the same surface again also works, since each
  // registration brings its own reference.
  release_window(exchange_window(w));
  // Without a connected session there is nothing to update yet and 0 is returned; aapStartSession
  // picks the window up from the slot.
  if (g_session_event.load() != AAP_SESSION_STATE_CONNECTED) return 0;
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().update_player_info(&handle, AAP_STREAM_VIDEO, &value, sizeof value));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapsendStreamFocus(JNIEnv*, jobject, jlong id, jint stream,
                                                                        jint state, jboolean unsolicited) {
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().send_stream_focus_state(&handle, static_cast<AAP_StreamType>(stream),
                                                         static_cast<AAP_StreamState>(state), unsolicited ? 1 : 0));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapAudioSetup(JNIEnv*, jobject, jlong id, jint stream,
                                                                   jboolean ready) {
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().audio_setup(&handle, static_cast<AAP_StreamType>(stream), ready ? 1 : 0));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendMediaPath(JNIEnv* env, jobject, jlong id, jint action,
                                                                      jstring path) {
  AAP_ActionComm a;
  memset(&a, 0, sizeof a);
  a.target = AAP_ACTION_TARGET_MEDIA;
  a.action = static_cast<AAP_ActionType>(action);
  uint32_t c = 0, n = 0;
  // A path that does not fit the field is refused, not shortened, because a cut path would name a
  // different item.
  const int r = copy_jstring(env, path, a.u.path, sizeof a.u.path, &c, &n);
  if (r == 1 || r == 2) {
    JLOG(1, "Media path is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  if (r == 3) {
    JLOG(1, "Couldn't copy media path.C=%u,A=%u\n", c, n);
    return AAP_ERR_INVALID_PARAMS;
  }
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().send_action(&handle, &a));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendPhoneAction(JNIEnv* env, jobject, jlong id, jint action,
                                                                        jstring callerId, jstring callerNumber) {
  if (callerId == nullptr || callerNumber == nullptr) {
    JLOG(1, "Caller ID or caller number is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  AAP_ActionComm a;
  memset(&a, 0, sizeof a);
  a.target = AAP_ACTION_TARGET_PHONE;
  a.action = static_cast<AAP_ActionType>(action);
  uint32_t c = 0, n = 0;
  int r = copy_jstring(env, callerNumber, a.u.phone.caller_number, sizeof a.u.phone.caller_number, &c, &n);
  if (r == 3) {
    JLOG(1, "Couldn't copy caller number.C=%u,A=%u\n", c, n);
    return AAP_ERR_INVALID_PARAMS;
  }
  // The caller ID is copied only after the number succeeded, so r still tells about the first text
  // that failed. Each copy overwrites the two counts, which is why the number's refusal is logged
  // before this line.
  if (r == 0) r = copy_jstring(env, callerId, a.u.phone.caller_id, sizeof a.u.phone.caller_id, &c, &n);
  if (r == 3) {
    JLOG(1, "Couldn't copy caller ID.C=%u,A=%u\n", c, n);
    return AAP_ERR_INVALID_PARAMS;
  }
  // Nulls were turned away at the top, so what arrives here is result 2: characters that are not
  // available or hold a lone surrogate.
  if (r != 0) {
    JLOG(1, "Caller ID or caller number is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().send_action(&handle, &a));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendBtReadyToPair(JNIEnv*, jobject, jlong id, jboolean ready) {
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().bt_ready_to_pair(&handle, ready ? 1 : 0));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendBtAuthenticationData(JNIEnv* env, jobject, jlong id,
                                                                                 jstring data, jint pairingType) {
  if (data == nullptr) {
    JLOG(1, "BT authentication data is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  std::string chars;
  if (!jstring_to_utf8(env, data, &chars)) {
    JLOG(1, "BT authentication data is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  // The text itself is never logged: it authenticates the pairing.
  uint32_t handle = handle_of(id);
  const uint32_t status =
      api().send_bt_auth_data(&handle, chars.c_str(), static_cast<uint32_t>(strlen(chars.c_str())) + 1, pairingType);
  std::fill(chars.begin(), chars.end(), '\0');
  return static_cast<jint>(status);
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapsetCertificateVerificationTime(JNIEnv*, jobject, jlong id,
                                                                                       jint seconds) {
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().set_cert_verification_time(&handle, seconds));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapUpdateTouchPadSensitivity(JNIEnv* env, jobject, jlong id,
                                                                                  jobject sens) {
  // No object means nothing to change, which counts as success, and the SDK is not called.
  if (sens == nullptr) return 0;
  jclass cls = env->GetObjectClass(sens);
  // GetFieldID compares the exact spelling, so this text and the Java field can only be renamed
  // together; otherwise the native returns -1.
  jfieldID f = field(env, cls, "touchPadSenstivity", "I");
  env->DeleteLocalRef(cls);
  if (f == nullptr) {
    JLOG(1, "Failed to get field ID for touch pad sensitivity\n");
    return -1;
  }
  AAP_TouchPadSensitivity s;
  s.sensitivity = static_cast<uint32_t>(env->GetIntField(sens, f));
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().update_touchpad_sensitivity(&handle, &s));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendVECdata(JNIEnv* env, jobject, jlong id, jbyteArray data,
                                                                    jint length) {
  if (data == nullptr) {
    JLOG(1, "VEC data is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  const jsize have = env->GetArrayLength(data);
  // The length comes from Java apart from the array. Checking it first keeps the copy inside the
  // array and the later casts to unsigned types from turning a negative number into a huge one.
  if (length < 0 || length > have) {
    JLOG(1, "VEC data length %d outside its array of %d\n", length, have);
    return AAP_ERR_INVALID_PARAMS;
  }
  // At least one byte is asked for, because malloc(0) may return null and an empty message would
  // then look like a lack of memory.
  auto* buf = static_cast<uint8_t*>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
  if (buf == nullptr) {
    JLOG(1, "Failed to allocate memory\n");
    return AAP_ERR_NO_MEMORY;
  }
  env->GetByteArrayRegion(data, 0, length, reinterpret_cast<jbyte*>(buf));
  uint32_t handle = handle_of(id);
  const uint32_t status = api().send_vec_data(&handle, buf, static_cast<uint32_t>(length));
  free(buf);
  return static_cast<jint>(status);
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapsendAAPSupportedDeviceList(JNIEnv* env, jobject, jlong id,
                                                                                   jint count, jobjectArray devices,
                                                                                   jboolean unsolicited,
                                                                                   jboolean second) {
  if (devices == nullptr) {
    JLOG(1, "Device list is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  const jsize n = env->GetArrayLength(devices);
  JLOG(3, "Array len %d\n", n);
  if (count < 0 || count > n) {
    JLOG(1, "Device count %d outside its array of %d\n", count, n);
    return AAP_ERR_INVALID_PARAMS;
  }
  // One spare record for an empty array gives the SDK a real address along with a count of 0.
  std::vector<AAP_DeviceInfo> list(static_cast<size_t>(n > 0 ? n : 1));
  memset(list.data(), 0, list.size() * sizeof(AAP_DeviceInfo));
  // Reads the whole array, not just the first count entries. With a count of 1 and an array of 3,
  // one record is used, but a null or unreadable third element still fails the call.
  for (jsize i = 0; i < n; i++) {
    jobject d = env->GetObjectArrayElement(devices, i);
    const int r = read_device(env, d, &list[static_cast<size_t>(i)]);
    if (d) env->DeleteLocalRef(d);
    // One bad device stops everything: nothing has been sent yet, and the vector frees itself.
    if (r != 0) return r;
    const AAP_DeviceInfo& e = list[static_cast<size_t>(i)];
    JLOG(3, "Device name length %d\n", static_cast<int>(strlen(e.device_name)));
    JLOG(3, "Serial ID length %d\n", static_cast<int>(strlen(e.serial)));
    JLOG(3, "Adding device:DN %s, ID %s, type %d\n", e.device_name, e.serial, static_cast<int>(e.device_type));
  }
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().supported_device_list(&handle, static_cast<uint32_t>(count), list.data(),
                                                       unsolicited ? 1 : 0, second ? 1 : 0));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapsendReadyToSwitch(JNIEnv*, jobject, jlong id, jint status) {
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().ready_to_switch(&handle, static_cast<AAP_DevSwitchStatus>(status)));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSendCallAvailabilityStatus(JNIEnv*, jobject, jlong id,
                                                                                   jboolean available) {
  uint32_t handle = handle_of(id);
  return static_cast<jint>(api().send_call_availability_status(&handle, available ? 1 : 0));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapGetAttributes(JNIEnv*, jobject) { return 0; }

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapGetSDKVersion(JNIEnv* env, jobject, jobject info) {
  AAP_Version v;
  memset(&v, 0, sizeof v);
  // Asked before the arguments are checked. Its status is returned only at the end, and a failed
  // query still hands the record to Java, zeroed wherever the SDK wrote nothing.
  const uint32_t status = api().get_sdk_version(&v);
  if (info == nullptr) {
    JLOG(1, "Version info object is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  jclass cls = find_class(env, "com/quelm/aapsdk/AapVersionInfo");
  if (cls == nullptr) {
    JLOG(1, "Failed to find version info class\n");
    return -1;
  }
  // Nine ints: three for the SDK version, three text lengths, then year, month and day. The
  // variadic call at the end is not checked by the compiler, so this signature and its arguments
  // must be changed together.
  jmethodID set = method(env, cls, "setVersionInfo", "(IIIIIIIII)V");
  if (set == nullptr) {
    env->DeleteLocalRef(cls);
    JLOG(1, "Failed to get method ID for set version info\n");
    return -1;
  }
  struct T {
    const char* name;
    const char* text;
    const char* err;
  };
  const T texts[3] = {{"rcvMajor", v.core_major, "Failed to get field ID for rcvMajor\n"},
                      {"rcvMid", v.core_minor, "Failed to get field ID for rcvMid\n"},
                      {"rcvMinor", v.core_patch, "Failed to get field ID for rcvMinor\n"}};
  jint lens[3];
  for (int i = 0; i < 3; i++) {
    jfieldID f = field(env, cls, texts[i].name, "[B");
    if (f == nullptr) {
      env->DeleteLocalRef(cls);
      JLOG(1, "%s", texts[i].err);
      return -1;
    }
    // A text may fill all five bytes without a closing NUL, so the search stops there: "12" gives
    // 2 and "12345" gives 5. The length goes to Java separately because the byte array has no end
    // mark of its own.
    lens[i] = static_cast<jint>(strnlen(texts[i].text, 5));
    auto arr = static_cast<jbyteArray>(env->GetObjectField(info, f));
    // An array the Java object already has is reused. Only a missing one is created, with five
    // bytes, and stored in the object so that Java can see the bytes written below.
    if (arr == nullptr) {
      arr = env->NewByteArray(5);
      if (arr == nullptr) {
        env->ExceptionClear();
        env->DeleteLocalRef(cls);
        JLOG(1, "Failed to allocate memory\n");
        return AAP_ERR_NO_MEMORY;
      }
      env->SetObjectField(info, f, arr);
    }
    jsize n = env->GetArrayLength(arr);
    // Limits the copy to the shorter of the Java array and five bytes, so neither side is passed.
    if (n > 5) n = 5;
    env->SetByteArrayRegion(arr, 0, n, reinterpret_cast<const jbyte*>(texts[i].text));
    env->DeleteLocalRef(arr);
  }
  env->DeleteLocalRef(cls);
  // Called after the three arrays are filled, so setVersionInfo finds the bytes that go with the
  // lengths it receives.
  env->CallVoidMethod(info, set, v.sdk_major, v.sdk_minor, v.sdk_patch, lens[0], lens[1], lens[2], v.build_year,
                      v.build_month, v.build_day);
  return static_cast<jint>(status);
}

}  // extern "C"
