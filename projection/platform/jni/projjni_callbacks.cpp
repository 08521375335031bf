// The SDK's callback table: each event becomes Java objects and one call on
// the application's IAapCallbacks object, on the SDK's event thread.
#include <cstdarg>
#include <cstdlib>

#include "projjni_internal.h"

using namespace projjni;

namespace {

// Attaches the calling thread for one callback and detaches it again.
class Attach {
 public:
  // Reads the VM pointer from ctx at once, so callbacks must reject a null user pointer before
  // they build an Attach. Success leaves a usable env(). Failure leaves it null, and each caller
  // tests for that before any JNI call.
  explicit Attach(Context* ctx) : vm_(ctx->vm) {
    if (vm_->AttachCurrentThread(reinterpret_cast<void**>(&env_), nullptr) != JNI_OK) {
      env_ = nullptr;
      JLOG(1, "Failed to attach current thread\n");
    }
  }
  // Runs when the callback returns, after its last use of env. Detaching ends the thread's JNIEnv
  // and frees local references still held, so neither may be kept past the callback. An Attach
  // nested inside another on the same thread would detach it while the outer one still needs it.
  ~Attach() {
    if (env_) vm_->DetachCurrentThread();
  }
  JNIEnv* env() const { return env_; }

 private:
  JavaVM* vm_;
  JNIEnv* env_ = nullptr;
};

// The arguments every callback checks first: the context and, when the
// event carries one, its record (`what` names it in the log line).
bool args_ok(const void* user) {
  if (user) return true;
  JLOG(1, "Invalid parameters. UserData: %p\n", user);
  return false;
}
// The pointers are only tested and logged here, not read, so callers may cast the record to its
// type beforehand and dereference it once this returns true.
bool args_ok(const void* user, const void* rec, const char* what) {
  if (user && rec) return true;
  JLOG(1, "Invalid parameters. UserData: %p, %s: %p\n", user, what, rec);
  return false;
}

// Copies len bytes into a new Java array, so the SDK's buffer is not needed once this returns.
// Zero length gives an empty array even when data is null; null comes back when bytes are promised
// without a pointer, or when the allocation fails. Callers therefore see null as "no data",
// distinct from an empty array.
jbyteArray bytes(JNIEnv* env, const void* data, uint32_t len) {
  if (len > 0 && data == nullptr) return nullptr;
  jbyteArray a = env->NewByteArray(static_cast<jsize>(len));
  if (a == nullptr) {
    // A failed allocation leaves an OutOfMemoryError pending. It has to be cleared because callers
    // carry on with further JNI calls, which are not allowed while an exception is pending.
    env->ExceptionClear();
    return nullptr;
  }
  if (len) env->SetByteArrayRegion(a, 0, static_cast<jsize>(len), static_cast<const jbyte*>(data));
  return a;
}

jstring str(JNIEnv* env, const char* s) { return utf8_to_jstring(env, s); }

// Bounded text of a fixed field (never read past its size).
jstring str_n(JNIEnv* env, const char* s, size_t size) {
  char buf[257];
  // The copy is capped at 256 bytes, one less than buf, which leaves room for the terminator. A
  // field of 64 bytes with no zero in it yields 64 characters' worth of bytes; a 300-byte field is
  // cut at 256. The limit counts bytes, not characters.
  const size_t n = strnlen(s, size < sizeof buf - 1 ? size : sizeof buf - 1);
  memcpy(buf, s, n);
  buf[n] = 0;
  return str(env, buf);
}

// Accepts null so that callers can release optional strings and arrays without testing each one.
void del(JNIEnv* env, jobject o) {
  if (o) env->DeleteLocalRef(o);
}

// A Java exception thrown by the application's callback is reported and
// cleared: the event thread must go on.
void after_call(JNIEnv* env) {
  if (env->ExceptionCheck()) {
    JLOG(1, "Exception in Java callback\n");
    env->ExceptionClear();
  }
}

// Finds the constructor with signature sig and calls it with the trailing arguments. Nothing
// checks those at compile time, so their number, order and types must match sig exactly, which is
// why call sites cast each number to jint or jboolean. Returns a new local reference, or null
// after logging noMethod or noObject. References passed in stay the caller's to delete.
jobject make(JNIEnv* env, jclass cls, const char* sig, const char* noMethod, const char* noObject, ...) {
  // A null class takes the same path as a missing constructor, so callers can pass a ctx->classes
  // entry without checking it.
  jmethodID init = cls ? method(env, cls, "<init>", sig) : nullptr;
  if (init == nullptr) {
    JLOG(1, "%s", noMethod);
    return nullptr;
  }
  va_list ap;
  va_start(ap, noObject);
  jobject o = env->NewObjectV(cls, init, ap);
  va_end(ap);
  if (o == nullptr) {
    env->ExceptionClear();
    JLOG(1, "%s", noObject);
  }
  return o;
}

// The description is optional: when text is null or cannot be converted, Java still receives the
// error code, with a null string. The text comes as a bare pointer with no known size, so reading
// stops at 256 bytes.
int aap_on_error_cb(void* user, uint32_t code, const char* text) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user)) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  jstring s = text ? str_n(env, text, 256) : nullptr;
  if (s == nullptr) JLOG(2, "Description is null\n");
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnError], static_cast<jint>(code), s);
  after_call(env);
  del(env, s);
  return 0;
}

int aap_session_status_cb(void* user, AAP_SessionInfo* info) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user, info, "sessionInfo")) return -1;
  JLOG(3, "%%%%%%%%%%%%Received SessionStatus Callback%%%%%%%%%%%%%%");
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  // The icon never reaches past the record's own bytes.
  const uint32_t iconLen = info->icon_len > sizeof info->icon ? sizeof info->icon : info->icon_len;
  // Icon and description may both be null and the event still goes out; only a failure to build
  // the session info object drops it with -1.
  jbyteArray icon = bytes(env, info->icon, iconLen);
  if (icon == nullptr) JLOG(2, "Failed to allocate memory for icon\n");
  jstring desc = str_n(env, info->text1, sizeof info->text1);
  if (desc == nullptr) JLOG(2, "Description string is null\n");
  jobject obj = make(env, ctx->classes[kAapSessionInfo], "(II[BLjava/lang/String;I)V",
                     "Failed to get method ID for session info class\n",
                     "Failed to allocate memory for sessionInfo class\n", static_cast<jint>(info->reason),
                     static_cast<jint>(info->icon_kind), icon, desc, static_cast<jint>(info->state));
  if (obj == nullptr) {
    del(env, icon);
    del(env, desc);
    return -1;
  }
  const uint32_t st = info->state;
  // Only 0 and the range 0x300 to 0x304 update the shared session event. A status of 0x302 is
  // stored, while 0x305 leaves the earlier value in place, though Java is told of both. Storing
  // before the Java call means that code run from the callback already sees the new value.
  if (st == 0 || (st >= 0x300 && st <= 0x304)) g_session_event.store(st);
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnSessionStatus], static_cast<jint>(st), obj);
  after_call(env);
  del(env, obj);
  del(env, icon);
  del(env, desc);
  return 0;
}

// Both enum values go to Java as plain ints, so the Java side must use the same numbering as the
// SDK.
int aap_stream_request_cb(void* user, AAP_StreamType type, AAP_StreamRequest req) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user)) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnStreamRequest], static_cast<jint>(type),
                      static_cast<jint>(req));
  after_call(env);
  JLOG(3, "Returning Success from StreamRequest callback");
  return 0;
}

int aap_projection_status_cb(void* user, uint32_t status, uint32_t value) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user)) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  jobject data = nullptr;
  // Only status 0x404 carries value to Java, wrapped in a projection data object. For other
  // statuses the value is dropped and Java gets a null object, which it must accept.
  if (status == 0x404) {
    data = make(env, ctx->classes[kAapProjectionData], "(I)V", "Method ID is null for projection data class\n",
                "Failed to allocate memory for projection data class\n", static_cast<jint>(value));
    if (data == nullptr) return -1;
  }
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnProjectionStatus], static_cast<jint>(status), data);
  after_call(env);
  del(env, data);
  return 0;
}

int aap_audio_state_cb(void* user, AAP_StreamType type, AAP_StreamState state) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user)) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnAudioState], static_cast<jint>(type),
                      static_cast<jint>(state));
  after_call(env);
  return 0;
}

// Unlike the optional texts elsewhere, the phone address is required: without it the application
// is not called and the SDK gets AAP_ERR_INVALID_PARAMS instead of -1.
int aap_bt_pairing_req_cb(void* user, void* rec) {
  auto* ctx = static_cast<Context*>(user);
  auto* p = static_cast<AAP_BtPairReqEvent*>(rec);
  if (!args_ok(user, p, "BT pair info")) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  jstring mac = str_n(env, p->phone_address, sizeof p->phone_address);
  if (mac == nullptr) {
    JLOG(1, "Phone MAC is null\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnBTPairingRequest], mac, static_cast<jint>(p->pairing_type));
  after_call(env);
  del(env, mac);
  return 0;
}

// The status arrives by pointer and is read during the call, so the pointer needs to stay valid
// only until this returns.
int aap_bt_auth_status_cb(void* user, uint32_t* status) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user, status, "BT auth status")) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnBtAuthStatus], static_cast<jint>(*status));
  after_call(env);
  return 0;
}

int aap_media_data_cb(void* user, void* data) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user, data, "MediaData")) return -1;
  Attach a(ctx);
  if (!a.env()) return -1;
  return 0;
}

// The kind field decides which member of the union is read: metadata for
// AAP_MEDIA_STATUS_METADATA, playback info for the rest. Both branches leave their result in obj,
// and the shared tail delivers it. Missing strings or artwork are logged and passed on as null.
int aap_media_status_cb(void* user, void* rec) {
  auto* ctx = static_cast<Context*>(user);
  auto* m = static_cast<AAP_MediaStatus*>(rec);
  if (!args_ok(user, m, "Media playback status")) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  jobject obj = nullptr;
  if (m->kind == AAP_MEDIA_STATUS_METADATA) {
    const AAP_MediaMetadata& md = m->u.metadata;
    jbyteArray art = bytes(env, md.album_art, md.album_art_len);
    if (art == nullptr) JLOG(2, "Failed to allocate memory for icon\n");
    jstring song = str(env, md.song);
    if (!song) JLOG(2, "Song string is null\n");
    jstring album = str(env, md.album);
    if (!album) JLOG(2, "Album string is null\n");
    jstring artist = str(env, md.artist);
    if (!artist) JLOG(2, "Artist string is null\n");
    jstring playlist = str(env, md.playlist);
    if (!playlist) JLOG(2, "Playlist string is null\n");
    obj = make(env, ctx->classes[kMediaPlaybackMetadata],
               "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;[BLjava/lang/String;II)V",
               "Failed to get method ID for media playback meta data class\n",
               "Failed to allocate memory for media playback meta data class\n", song, album, artist, art, playlist,
               static_cast<jint>(md.duration), static_cast<jint>(md.rating));
    // Only the local references are released here. The new object keeps whatever its constructor
    // stored, so deleting them after make is harmless to it.
    del(env, art);
    del(env, song);
    del(env, album);
    del(env, artist);
    del(env, playlist);
  } else {
    const AAP_MediaPlaybackInfo& pi = m->u.info;
    jstring source = str_n(env, pi.source, sizeof pi.source);
    if (!source) JLOG(2, "Media source string is null\n");
    obj = make(env, ctx->classes[kMediaPlaybackInfo], "(ILjava/lang/String;IZZZ)V",
               "Failed to get method ID for media playback info class\n",
               "Failed to allocate memory for media playback info class\n", static_cast<jint>(pi.state), source,
               static_cast<jint>(pi.duration), static_cast<jboolean>(pi.shuffle != 0),
               static_cast<jboolean>(pi.repeat != 0), static_cast<jboolean>(pi.repeat_one != 0));
    del(env, source);
  }
  if (obj == nullptr) return -1;
  // One Java method serves both kinds, so the boolean tells the application which class obj has.
  // It is true for a nonzero kind.
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnMediaStatus], static_cast<jboolean>(m->kind != 0), obj);
  after_call(env);
  del(env, obj);
  return 0;
}

// Builds a CallerInfo array first, then a phone status object around it, and delivers that. A call
// that cannot be built abandons the whole event, so Java never sees an array with gaps.
int aap_phone_status_cb(void* user, void* rec) {
  auto* ctx = static_cast<Context*>(user);
  auto* ps = static_cast<AAP_PhoneStatusInfo*>(rec);
  if (!args_ok(user, ps, "Phone status")) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  // Tested here because NewObjectArray needs a real class, and it runs before make could catch a
  // null one.
  if (ctx->classes[kCallerInfo] == nullptr) {
    JLOG(1, "Failed to find a caller info class\n");
    return -1;
  }
  // The record holds five calls; a larger count reads no further.
  const uint32_t n = ps->num_calls > AAP_MAX_CALLS ? AAP_MAX_CALLS : ps->num_calls;
  // The array length is the capped count, so two calls give an array of two and no calls give an
  // empty array, not null.
  jobjectArray calls = env->NewObjectArray(static_cast<jsize>(n), ctx->classes[kCallerInfo], nullptr);
  if (calls == nullptr) {
    env->ExceptionClear();
    JLOG(1, "Failed to allocate memory for caller info array\n");
    return -1;
  }
  for (uint32_t i = 0; i < n; i++) {
    const AAP_CallInfo& c = ps->calls[i];
    jstring number = str(env, c.number);
    if (!number) JLOG(2, "Caller number string is null\n");
    jstring callerId = str(env, c.caller_id);
    if (!callerId) JLOG(2, "Caller ID string is null\n");
    jstring type = str(env, c.number_type);
    if (!type) JLOG(2, "Caller number type string is null\n");
    jbyteArray thumb = bytes(env, c.thumbnail, c.thumbnail_len);
    if (!thumb) JLOG(2, "Failed to allocate memory for thumbnail\n");
    jobject ci = make(env, ctx->classes[kCallerInfo], "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;I[B)V",
                      "Failed to get method ID for caller info class\n",
                      "Failed to allocate memory for caller info class\n", static_cast<jint>(c.call_state), number,
                      callerId, type, static_cast<jint>(c.duration), thumb);
    // Released in each pass because local references pile up until the thread detaches. Each call
    // makes five, counting the CallerInfo itself, so five calls would hold 25 besides the array,
    // while JNI promises room for only 16 by default.
    del(env, number);
    del(env, callerId);
    del(env, type);
    del(env, thumb);
    if (ci == nullptr) {
      del(env, calls);
      return -1;
    }
    env->SetObjectArrayElement(calls, static_cast<jsize>(i), ci);
    del(env, ci);
  }
  // The signature spells out the full Java name of CallerInfo, so moving or renaming that class
  // means changing this string too.
  jobject status = make(env, ctx->classes[kAapPhoneStatus], "([Lcom/quelm/aapsdk/phone/CallerInfo;I)V",
                        "Failed to get method ID for phone status class\n",
                        "Failed to allocate memory for phone status class\n", calls,
                        static_cast<jint>(ps->signal_strength));
  del(env, calls);
  if (status == nullptr) return -1;
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnPhoneStatus], status);
  after_call(env);
  del(env, status);
  return 0;
}

// The type picks both the union member to read and the Java class to build; the same type number
// goes to Java so that it can tell the objects apart.
int aap_nav_status_cb(void* user, void* rec) {
  auto* ctx = static_cast<Context*>(user);
  auto* nav = static_cast<AAP_NavStatusInfo*>(rec);
  if (!args_ok(user, nav, "Navigation status")) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  jobject obj = nullptr;
  if (nav->type == AAP_NAV_TYPE_STATUS) {
    obj = make(env, ctx->classes[kNavigationStatusEvent], "(I)V",
               "Failed to get method ID for navigation status class\n",
               "Failed to allocate memory for navigation status class\n", static_cast<jint>(nav->u.status.status));
  } else if (nav->type == AAP_NAV_TYPE_NEXT_TURN) {
    const auto& t = nav->u.next_turn;
    jbyteArray image = bytes(env, t.turn_image, t.turn_image_len);
    if (!image) JLOG(2, "Failed to allocate memory for icon\n");
    jstring road = str(env, t.road_name);
    if (!road) JLOG(2, "Road name string is null\n");
    obj = make(env, ctx->classes[kNextTurnInfo], "(Ljava/lang/String;II[BII)V",
               "Failed to get method ID for next turn info class\n",
               "Failed to allocate memory for next turn info class\n", road, static_cast<jint>(t.turn_side),
               static_cast<jint>(t.turn_event), image, static_cast<jint>(t.turn_angle),
               static_cast<jint>(t.turn_number));
    del(env, image);
    del(env, road);
  } else if (nav->type == AAP_NAV_TYPE_TURN_DISTANCE) {
    const auto& d = nav->u.distance;
    obj = make(env, ctx->classes[kNextTurnDistance], "(IIII)V", "Failed to get method ID for next turn distance class\n",
               "Failed to allocate memory for next turn distance class\n", static_cast<jint>(d.distance_meters),
               static_cast<jint>(d.time_seconds), static_cast<jint>(d.display_distance_e3),
               static_cast<jint>(d.distance_unit));
  } else {
    // An unknown type is ignored and reported as success, without calling the application.
    return 0;
  }
  if (obj == nullptr) return -1;
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnNavigationStatus], static_cast<jint>(nav->type), obj);
  after_call(env);
  del(env, obj);
  return 0;
}

int aap_vendor_extension_cb(void* user, uint8_t* data, uint32_t len) {
  auto* ctx = static_cast<Context*>(user);
  // args_ok does not fit here, since a null data pointer is allowed when len is 0. Such a message
  // reaches Java as an empty array.
  if (ctx == nullptr || (data == nullptr && len > 0)) {
    JLOG(1, "Invalid parameters. UserData: %p, Raw Data: %p\n", user, static_cast<void*>(data));
    return -1;
  }
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  jbyteArray arr = bytes(env, data, len);
  if (arr == nullptr) {
    JLOG(1, "Failed to allocate memory for VEC data");
    return -1;
  }
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnVendorExtension], arr);
  after_call(env);
  del(env, arr);
  return 0;
}

int aap_bug_report_req_cb(void* user, uint64_t value) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user)) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  // Java receives only the low 32 bits: 0x100000005 arrives as 5, and a low half above 0x7FFFFFFF
  // shows up as a negative int.
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnBugReportRequest], static_cast<jint>(static_cast<uint32_t>(value)));
  after_call(env);
  return 0;
}

int aap_battery_status_cb(void* user, void* rec) {
  auto* ctx = static_cast<Context*>(user);
  auto* b = static_cast<AAP_BatteryStatus*>(rec);
  if (!args_ok(user, b, "Battery status")) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  // The critical flag is reduced to true or false, while level and remaining time pass through
  // unchanged, in the SDK's own units.
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnBatteryStatus], static_cast<jint>(b->battery_level),
                      static_cast<jint>(b->time_remaining), static_cast<jboolean>(b->battery_critical != 0));
  after_call(env);
  return 0;
}

int aap_car_connected_dev_req_cb(void* user) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user)) return -1;
  JLOG(3, "Car connected callback is received\n");
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnCarConnectedDevRequest]);
  after_call(env);
  return 0;
}

int aap_prepare_device_for_switch_req_cb(void* user, AAP_DeviceInfo* d) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user, d, "DeviceInfo")) return -1;
  Attach a(ctx);
  JNIEnv* env = a.env();
  if (!env) return -1;
  // The constructor found here is not called. The lookup serves as an early test that the device
  // data class is usable, before any strings are made.
  if (method(env, ctx->classes[kAapDeviceData], "<init>", "()V") == nullptr) {
    JLOG(1, "Failed to get method ID for device data class\n");
    return -1;
  }
  jstring name = str_n(env, d->device_name, sizeof d->device_name);
  if (!name) JLOG(2, "Device name is null\n");
  // The serial is required and its absence ends the request with AAP_ERR_INVALID_PARAMS, whereas a
  // missing name is only logged and passed as null.
  jstring serial = str_n(env, d->serial, sizeof d->serial);
  if (!serial) {
    JLOG(1, "Device serial ID is null\n");
    del(env, name);
    return AAP_ERR_INVALID_PARAMS;
  }
  jobject data = nullptr;
  // Builds the type-specific part: USB carries vendor and product ids, WiFi carries nothing. Other
  // device types return 0 without a call to the application, after releasing both strings.
  if (d->device_type == AAP_DEVICE_TYPE_USB) {
    data = make(env, ctx->classes[kAapUSBDevice], "(II)V", "Failed to get method ID for usb device class\n",
                "Failed to allocate memory for usb device object\n", static_cast<jint>(d->vendor_id),
                static_cast<jint>(d->product_id));
  } else if (d->device_type == AAP_DEVICE_TYPE_WIFI) {
    data = make(env, ctx->classes[kAapWiFiDevice], "()V", "Failed to get method ID for wifi device class\n",
                "Failed to allocate memory for wifi device object\n");
  } else {
    del(env, name);
    del(env, serial);
    return 0;
  }
  // Stays -1 until the application has been called, so a failure to build either object falls
  // through to the shared cleanup and is still reported.
  int result = -1;
  if (data != nullptr) {
    jobject dev = make(env, ctx->classes[kAapDevice],
                       "(Ljava/lang/String;Ljava/lang/String;ILcom/quelm/aapsdk/device/AapDeviceData;)V",
                       "Failed to get method ID for device class\n", "Failed to allocate memory for device object\n",
                       name, serial, static_cast<jint>(d->device_type), data);
    if (dev != nullptr) {
      env->CallVoidMethod(ctx->callbacks, ctx->methods[kOnPrepareDevForSwitch], dev);
      after_call(env);
      del(env, dev);
      result = 0;
    }
  }
  del(env, data);
  del(env, name);
  del(env, serial);
  return result;
}

}  // namespace

namespace projjni {

// Fills the table that the SDK calls through; it only writes the fields and registers nothing
// itself. Each function must match the argument list of its slot.
void fill_callback_table(AAP_CallbackList* t, Context* ctx) {
  t->on_error_cb = aap_on_error_cb;
  t->session_status_cb = aap_session_status_cb;
  t->stream_request_cb = aap_stream_request_cb;
  t->projection_status_cb = aap_projection_status_cb;
  t->audio_state_cb = aap_audio_state_cb;
  t->bt_pairing_req_cb = aap_bt_pairing_req_cb;
  t->bt_auth_status_cb = aap_bt_auth_status_cb;
  t->media_data_cb = aap_media_data_cb;
  t->media_status_cb = aap_media_status_cb;
  t->phone_status_cb = aap_phone_status_cb;
  t->nav_status_cb = aap_nav_status_cb;
  t->vendor_extension_cb = aap_vendor_extension_cb;
  t->bug_report_req_cb = aap_bug_report_req_cb;
  t->battery_status_cb = aap_battery_status_cb;
  t->car_connected_dev_req_cb = aap_car_connected_dev_req_cb;
  t->prepare_device_for_switch_req_cb = aap_prepare_device_for_switch_req_cb;
  // The SDK hands this pointer back as the first argument of each callback, which casts it to
  // Context. The table takes no ownership, so ctx, its callbacks object and its classes must stay
  // valid for as long as events can arrive, and be usable from the event thread.
  t->user_data = ctx;
}

}  // namespace projjni

extern "C" {

// Makes no Java call. The result says only whether user is set and the current thread could be
// attached to the VM: 0 if so, -1 if not.
int aap_native_app_cb(void* user) {
  auto* ctx = static_cast<Context*>(user);
  if (!args_ok(user)) return -1;
  Attach a(ctx);
  if (!a.env()) return -1;
  return 0;
}

// Ignores both arguments and reports success, so null is acceptable for either.
int aap_on_notification_recv_cb(void*, const char*) { return 0; }

}  // extern "C"
