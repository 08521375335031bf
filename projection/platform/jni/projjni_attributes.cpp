// Attribute natives: the head unit described from Java, in place of or on
// top of the XML configuration.
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <variant>

#include "projjni_internal.h"

using namespace projjni;

namespace {

// Copies Java descriptions of the head unit into zeroed C records and hands each record to the SDK
// through api(). Both natives follow one path: allocate, read fields by name through the helpers,
// then make the SDK call with the session id. Count fields are kept as Java gave them, while the
// copies are limited by the array length and the record's capacity. A missing field gives -1 and
// refused content 0x101, and either normally ends the native before the SDK is called; the service
// reading in aapSetAttributes is lenient instead. Local references are released by scope, so early
// returns need no cleanup of their own.
constexpr const char* kStr = "Ljava/lang/String;";

// A field of cls, or null after "Failed to get field ID for <desc>".
jfieldID need(JNIEnv* env, jclass cls, const char* name, const char* sig, const char* desc) {
  jfieldID f = field(env, cls, name, sig);
  if (f == nullptr) JLOG(1, "Failed to get field ID for %s\n", desc);
  return f;
}

// How many elements of a counted Java array to read: its length, but no more
// than the count field says (a negative count reads none) nor the record holds.
jsize counted_length(JNIEnv* env, jarray a, jint count, jsize cap) {
  // A null array counts as empty. With length 5 and cap 4, a count of 3 gives 3, a count of 9
  // gives 4 and a count of -1 gives 0.
  jsize n = a != nullptr ? env->GetArrayLength(a) : 0;
  if (n > count) n = count < 0 ? 0 : count;
  return n > cap ? cap : n;
}

// Copies at most min(count, array length, cap) elements through the
// array's region getter; a null array is refused unless nothing is to be
// copied. 0 or 0x101.
template <typename A, typename E>
int copy_counted(JNIEnv* env, A a, jint count, E* dst, jsize cap, const char* what,
                 void (JNIEnv::*region)(A, jsize, jsize, E*)) {
  // A null array with a count of 0 or less is an empty list and succeeds; with a count of 2 it is
  // refused, since the caller promised elements.
  if (a == nullptr) {
    if (count <= 0) return 0;
    JLOG(1, "%s array is null\n", what);
    return AAP_ERR_INVALID_PARAMS;
  }
  (env->*region)(a, 0, counted_length(env, a, count, cap), dst);
  return 0;
}

int copy_ints(JNIEnv* env, jintArray a, jint count, uint32_t* dst, jsize cap, const char* what) {
  // jint and uint32_t have the same width, so the cast keeps the bit pattern: a Java -1 arrives as
  // 0xFFFFFFFF.
  return copy_counted(env, a, count, reinterpret_cast<jint*>(dst), cap, what, &JNIEnv::GetIntArrayRegion);
}

int copy_bytes(JNIEnv* env, jbyteArray a, jint count, uint8_t* dst, jsize cap, const char* what) {
  return copy_counted(env, a, count, reinterpret_cast<jbyte*>(dst), cap, what, &JNIEnv::GetByteArrayRegion);
}

// A text field into a fixed buffer: 0, 0x101 (null or refused), logged.
int text(JNIEnv* env, jobject obj, jfieldID f, char* dst, uint32_t size, const char* nullMsg, const char* what) {
  auto s = static_cast<jstring>(env->GetObjectField(obj, f));
  uint32_t c = 0, a = 0;
  const int r = copy_jstring(env, s, dst, size, &c, &a);
  // Released before the result is examined, so that each return below leaves no reference behind.
  if (s) env->DeleteLocalRef(s);
  if (r == 1 || r == 2) {
    if (nullMsg) {
      JLOG(1, "%s", nullMsg);
      return AAP_ERR_INVALID_PARAMS;
    }
    return 1;
  }
  if (r == 3) {
    JLOG(1, "Couldn't copy %s.C=%u,A=%u\n", what, c, a);
    return AAP_ERR_INVALID_PARAMS;
  }
  return 0;
}

template <typename T>
struct Local {
  JNIEnv* env;
  T ref;
  Local(JNIEnv* e, T r) : env(e), ref(r) {}
  ~Local() {
    if (ref) env->DeleteLocalRef(ref);
  }
  // Lets the holder be passed straight to JNI calls; the holder still owns the reference.
  operator T() const { return ref; }
};

// A count field and the int array it counts: the count is kept as read, the
// array copied as copy_ints does. -1 when a field is missing.
int counted_ints(JNIEnv* env, jclass cls, jobject obj, const char* countName, const char* countDesc,
                 const char* arrayName, const char* arrayDesc, uint32_t* count, uint32_t* dst, jsize cap,
                 const char* what) {
  jfieldID f = need(env, cls, countName, "I", countDesc);
  if (f == nullptr) return -1;
  const jint n = env->GetIntField(obj, f);
  *count = static_cast<uint32_t>(n);
  // f is reused for the array field, which is why the count had to be read first.
  if ((f = need(env, cls, arrayName, "[I", arrayDesc)) == nullptr) return -1;
  Local<jintArray> arr(env, static_cast<jintArray>(env->GetObjectField(obj, f)));
  // With a count of 5 and an array of 3, *count is 5 and three values are copied; the other slots
  // keep the zeros of the fresh record. A null array with a positive count gives 0x101.
  return copy_ints(env, arr, n, dst, cap, what);
}

// A plain field of a record: "I" into a 32-bit int, "Z" into a 0/1 byte.
struct Field {
  const char* name;
  const char* desc;
  // The pointer type chooses the Java signature, so a destination of the wrong type makes the
  // field lookup ask for the wrong signature.
  std::variant<uint32_t*, int32_t*, uint8_t*> dst;
};

// Fields of obj read in the given order; -1 at the first one missing.
int read_fields(JNIEnv* env, jclass cls, jobject obj, std::initializer_list<Field> fields) {
  for (const Field& fd : fields) {
    // uint8_t is the only alternative that stands for a boolean; both integer alternatives look up
    // "I" and differ only in the type stored.
    const bool flag = std::holds_alternative<uint8_t*>(fd.dst);
    jfieldID f = need(env, cls, fd.name, flag ? "Z" : "I", fd.desc);
    if (f == nullptr) return -1;
    // Normalised to exactly 0 or 1, whatever non-zero value JNI hands over.
    if (flag) *std::get<uint8_t*>(fd.dst) = env->GetBooleanField(obj, f) ? 1 : 0;
    else if (auto* u = std::get_if<uint32_t*>(&fd.dst)) **u = static_cast<uint32_t>(env->GetIntField(obj, f));
    else *std::get<int32_t*>(fd.dst) = env->GetIntField(obj, f);
  }
  return 0;
}

// The services of an AapVecInfo (class cls) into the record's one service
// slot, each in turn; the count stays as read. Strict (extended attributes):
// the first failure is returned. Lenient (attributes): a failure in a
// service's own fields ends the reading, one on an app name ends that
// service's names, and the request goes out with what was read.
int read_vec_services(JNIEnv* env, jobject vec, jclass cls, const char* countDesc, uint32_t* num,
                      AAP_VECService* out, bool strict) {
  // f serves one field after another in this function; each value is fetched before the next
  // lookup overwrites it.
  jfieldID f = need(env, cls, "numVecServices", "I", countDesc);
  if (f == nullptr) return -1;
  const jint numSvc = env->GetIntField(vec, f);
  *num = static_cast<uint32_t>(numSvc);
  if ((f = need(env, cls, "vecServices", "[Lcom/quelm/aapsdk/vec/AapVecService;", "VEC services")) == nullptr)
    return -1;
  Local<jobjectArray> svcs(env, static_cast<jobjectArray>(env->GetObjectField(vec, f)));
  // Limits how many Java services are visited, not how many are stored: every pass writes to the
  // same *out, so with two services the second one's name and app count remain.
  const jsize n = counted_length(env, svcs, numSvc, AAP_MAX_VEC_SERVICES);
  for (jsize i = 0; i < n; i++) {
    Local<jobject> s(env, env->GetObjectArrayElement(svcs, i));
    // A null element ends the reading in both modes; strict affects only failures on app names.
    if (s.ref == nullptr) {
      JLOG(1, "VEC service is null\n");
      return AAP_ERR_INVALID_PARAMS;
    }
    // The class comes from the element itself, and its reference is dropped with each pass.
    Local<jclass> sc(env, env->GetObjectClass(s));
    if ((f = need(env, sc, "serviceName", kStr, "service name")) == nullptr) return -1;
    int r = text(env, s, f, out->service_name, sizeof out->service_name, "VEC service name is null\n",
                 "VEC service name");
    if (r != 0) return r;
    if ((f = need(env, sc, "numApps", "I", "number of apps")) == nullptr) return -1;
    const jint numApps = env->GetIntField(s, f);
    out->num_apps = static_cast<uint32_t>(numApps);
    if ((f = need(env, sc, "appsName", "[Ljava/lang/String;", "apps name")) == nullptr) return -1;
    Local<jobjectArray> names(env, static_cast<jobjectArray>(env->GetObjectField(s, f)));
    // Bounded by the capacity of app_names, so j stays inside the record even when numApps is
    // larger. num_apps itself is not reduced.
    const jsize m = counted_length(env, names, numApps, AAP_MAX_VEC_APPS);
    for (jsize j = 0; j < m; j++) {
      Local<jstring> app(env, static_cast<jstring>(env->GetObjectArrayElement(names, j)));
      uint32_t c = 0, o = 0;
      const int ar = copy_jstring(env, app, out->app_names[j], sizeof out->app_names[j], &c, &o);
      // Only 0 counts as copied. Code 3 is logged with both lengths, and the remaining codes are
      // reported as a null name.
      if (ar == 0) continue;
      if (ar == 3) JLOG(1, "Couldn't copy VEC app name.C=%u,A=%u\n", c, o);
      else JLOG(1, "VEC app name is null\n");
      if (strict) return AAP_ERR_INVALID_PARAMS;
      // Leaves only the loop over names; the next service is still read. If the second of three
      // names is null, the first stays, the third is not tried and num_apps remains 3.
      break;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSetAttributes(
    JNIEnv* env, jobject, jlong id, jstring make, jstring model, jstring vehicleId, jstring year, jstring display,
    jstring build, jstring version, jint driverPos, jintArray pairing, jstring btMac, jintArray sensors,
    jintArray fuels, jintArray connectors, jint sessionCfg, jint sensorSvc, jint viewing, jboolean vecFlag,
    jobject vec) {
  // calloc matters as well as the ownership: optional values that are not supplied must read as
  // zero or as an empty string. Memory from calloc needs free as the deleter, not delete.
  std::unique_ptr<AAP_Attributes, decltype(&free)> rec(static_cast<AAP_Attributes*>(calloc(1, sizeof(AAP_Attributes))),
                                                       &free);
  if (!rec) {
    JLOG(1, "Failed to allocate memory\n");
    return AAP_ERR_NO_MEMORY;
  }
  AAP_Attributes* a = rec.get();
  // display is left out of the test because it may be null. The arrays are tested later, each with
  // its own message.
  if (!make || !model || !vehicleId || !year || !build || !version || !btMac) {
    JLOG(1, "Set attributes got a null value\n");
    // The pointers are printed to show which argument was null.
    JLOG(1,
         "Vehicle Make: %p, Model: %p, ID: %p, model year: %p,HU SW build: %p, HU SW Vesion: %p,BT MAC ID:%p\n",
         static_cast<void*>(make), static_cast<void*>(model), static_cast<void*>(vehicleId),
         static_cast<void*>(year), static_cast<void*>(build), static_cast<void*>(version),
         static_cast<void*>(btMac));
    return AAP_ERR_INVALID_PARAMS;
  }
  struct T {
    jstring s;
    char* dst;
    const char* what;
  };
  // Pairs each string with its destination and the name used in the log, so that one loop handles
  // them all. A new text needs a row here and, if it is required, a place in the null test above.
  const T texts[] = {{make, a->vehicle_make, "vehicle make"},         {model, a->vehicle_model, "vehicle model"},
                     {vehicleId, a->vehicle_id, "vehicle ID"},        {year, a->vehicle_model_year, "model year"},
                     {display, a->display_name, "display name"},      {build, a->hu_sw_build, "HU software build"},
                     {version, a->hu_sw_version, "HU software version"}, {btMac, a->bt_mac_addr, "BT MAC ID"}};
  for (const T& t : texts) {
    if (t.s == nullptr) continue;  // only the display name may be missing
    uint32_t c = 0, o = 0;
    // One size is used for every row, so each destination in the table must hold at least 256
    // bytes.
    const int r = copy_jstring(env, t.s, t.dst, 256, &c, &o);
    if (r == 2) {
      JLOG(1, "Set attributes got a null value\n");
      return AAP_ERR_INVALID_PARAMS;
    }
    if (r == 3) {
      JLOG(1, "Couldn't copy %s.C=%u,A=%u\n", t.what, c, o);
      return AAP_ERR_INVALID_PARAMS;
    }
  }
  struct A {
    jintArray arr;
    uint32_t* count;
    uint32_t* dst;
    jsize cap;
    const char* what;
  };
  // Each row carries its own capacity, since the destination arrays have separate limits. Here the
  // count comes from the Java array's length, as these arguments have no count field.
  const A arrays[] = {{pairing, &a->num_pairing_methods, a->pairing_methods, AAP_MAX_PAIRING_METHODS, "Pairing method"},
                      {sensors, &a->num_sensors, a->sensors, AAP_MAX_SENSORS, "Sensor type"},
                      {fuels, &a->num_fuel_types, a->fuel_types, AAP_MAX_FUEL_TYPES, "Fuel type"},
                      {connectors, &a->num_connector_types, a->connector_types, AAP_MAX_CONNECTOR_TYPES,
                       "Connector type"}};
  for (const A& x : arrays) {
    // Null is refused for all four arrays, while an empty array is accepted and gives a count of
    // 0.
    if (x.arr == nullptr) {
      JLOG(1, "%s array is null\n", x.what);
      return AAP_ERR_INVALID_PARAMS;
    }
    const jsize n = env->GetArrayLength(x.arr);
    *x.count = static_cast<uint32_t>(n);
    // The result can be dropped: the array is known not to be null, and that is the only case
    // copy_ints refuses.
    copy_ints(env, x.arr, n, x.dst, x.cap, x.what);
  }
  a->driver_position = driverPos;
  a->session_config = static_cast<uint32_t>(sessionCfg);
  a->sensor_service_value = static_cast<uint32_t>(sensorSvc);
  a->viewing_distance = static_cast<uint32_t>(viewing);
  // Taken from the flag alone; it does not depend on whether vec is null.
  a->vec_present = vecFlag ? 1 : 0;
  if (vec != nullptr) {
    Local<jclass> vc(env, env->GetObjectClass(vec));
    // The result is dropped on purpose: in lenient mode a bad service description must not stop
    // the other attributes from being sent.
    read_vec_services(env, vec, vc, "num of VEC services", &a->num_vec_services, &a->vec_service, false);
  }
  // The SDK takes the handle by pointer, so the Java id is narrowed to 32 bits in a local. Changes
  // made through the pointer don't reach Java.
  uint32_t handle = static_cast<uint32_t>(id);
  return static_cast<jint>(api().set_attributes(&handle, a));
}

JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_aapSetExtendedAttributes(JNIEnv* env, jobject, jlong id,
                                                                              jobject x) {
  // Nothing to set counts as success, and the SDK is not called.
  if (x == nullptr) return 0;
  std::unique_ptr<AAP_ExtAttributes, decltype(&free)> rec(
      static_cast<AAP_ExtAttributes*>(calloc(1, sizeof(AAP_ExtAttributes))), &free);
  if (!rec) {
    JLOG(1, "Failed to allocate memory\n");
    return AAP_ERR_NO_MEMORY;
  }
  AAP_ExtAttributes* e = rec.get();
  Local<jclass> cls(env, find_class(env, "com/quelm/aapsdk/AapExtAttributes"));
  if (cls.ref == nullptr) {
    JLOG(1, "Failed to find extended attributes class\n");
    return -1;
  }
  jfieldID f;
  int r;
// Looks up a field into the shared f and leaves the native with -1 when it is missing. Values must
// be read from f before the next NEED replaces it. The do-while makes the macro behave as one
// statement after an if.
#define NEED(c, name, sig, desc)                 \
  do {                                           \
    f = need(env, (c), (name), (sig), (desc));   \
    if (f == nullptr) return -1;                 \
  } while (0)
// Reads through whatever field f names at the moment, so it belongs directly after the NEED for
// that field.
#define INT_OF(obj) env->GetIntField((obj), f)

  // Certificates and key.
  struct Cert {
    const char* lenName;
    const char* lenDesc;
    const char* name;
    const char* desc;
    uint8_t* dst;
    uint32_t* len;
  };
  const Cert certs[] = {
      {"sslRootCertLen", "SSL root cert length", "sslRootCert", "SSL root cert", e->root_cert, &e->root_cert_len},
      {"sslClientCertLen", "SSL client cert length", "sslClientCert", "SSL client cert", e->client_cert,
       &e->client_cert_len},
      {"sslClientKeyLen", "SSL client key length", "sslClientKey", "SSL client key", e->private_key,
       &e->private_key_len},
  };
  for (const Cert& c : certs) {
    NEED(cls, c.lenName, "I", c.lenDesc);
    const jint len = INT_OF(x);
    *c.len = static_cast<uint32_t>(len);
    NEED(cls, c.name, "[B", c.desc);
    Local<jbyteArray> arr(env, static_cast<jbyteArray>(env->GetObjectField(x, f)));
    // Stricter than copy_bytes: a null array is refused even when its length field is 0. This also
    // means the copy below cannot fail, so its result is not looked at.
    if (arr.ref == nullptr) {
      JLOG(1, "%s is null\n", c.desc);
      return AAP_ERR_INVALID_PARAMS;
    }
    // With a length field of 900 and an array of 700 bytes, at most 700 are copied, and never more
    // than AAP_MAX_CERT_LEN. The stored length stays 900.
    copy_bytes(env, arr, len, c.dst, AAP_MAX_CERT_LEN, c.desc);
  }
  NEED(cls, "huMake", kStr, "HU make");
  // Both HU texts are required: null or one that does not fit ends the native with 0x101.
  if ((r = text(env, x, f, e->hu_make, sizeof e->hu_make, "HU make is null\n", "HU make")) != 0) return r;
  NEED(cls, "huModel", kStr, "HU model");
  if ((r = text(env, x, f, e->hu_model, sizeof e->hu_model, "HU model is null\n", "HU model")) != 0) return r;
  if (read_fields(env, cls, x,
                  {{"displayWidth", "display width", &e->display_width},
                   {"displayHeight", "display height", &e->display_height},
                   {"displayParE4", "display PAR", &e->display_par}}) != 0)
    return -1;
  // Returns the helper's own code, so Java can tell a missing field (-1) from a null array with a
  // positive count (0x101).
  if ((r = counted_ints(env, cls, x, "numInputDev", "number of input devices", "inputDevType", "input device type",
                       &e->num_input_devices, e->input_devices, AAP_MAX_INPUT_DEVICES, "Input device type")) != 0)
    return r;

  // Touch screen.
  NEED(cls, "touchScreenInfo", "Lcom/quelm/aapsdk/input/AapTouchScreenInfo;", "touch screen info");
  {
    Local<jobject> ts(env, env->GetObjectField(x, f));
    // The field must exist in the class, but its object may be null; the touch screen part of the
    // record then stays zero. Touch pad, keys, navigation, radios and services follow the same
    // pattern.
    if (ts.ref != nullptr) {
      Local<jclass> c(env, find_class(env, "com/quelm/aapsdk/input/AapTouchScreenInfo"));
      if (read_fields(env, c, ts,
                      {{"touchScreenType", "touch screen type", &e->touch_screen.type},
                       {"bIsTouchScreenSecondary", "bIsTouchScreenSecondary", &e->touch_screen.secondary}}) != 0)
        return -1;
      NEED(c, "devicePath", kStr, "device path");
      // A null message makes the path optional: text answers 1 when it is missing. The warning is
      // then logged and reading continues, while a path that does not fit still returns 0x101.
      r = text(env, ts, f, e->touch_screen.device_path, sizeof e->touch_screen.device_path, nullptr, "device path");
      if (r == 1) JLOG(2, "Device path is null\n");
      else if (r != 0) return r;
      if (read_fields(env, c, ts, {{"bInternal", "bInternal", &e->touch_screen.internal}}) != 0) return -1;
    }
  }
  // Touch pad.
  NEED(cls, "touchPadInfo", "Lcom/quelm/aapsdk/input/AapTouchPadInfo;", "touch pad info");
  {
    Local<jobject> tp(env, env->GetObjectField(x, f));
    if (tp.ref != nullptr) {
      Local<jclass> c(env, find_class(env, "com/quelm/aapsdk/input/AapTouchPadInfo"));
      // Width, height and the other integers go to 32-bit members and the flags to byte members;
      // read_fields tells them apart by these types.
      AAP_TouchPadInfo& p = e->touch_pad;
      if (read_fields(env, c, tp,
                      {{"touchPadWidth", "touch pad width", &p.width},
                       {"touchPadHeight", "touch pad height", &p.height},
                       {"phyTouchPadWidth", "physical touch pad width", &p.physical_width},
                       {"phyTouchPadHeight", "physical touch pad height", &p.physical_height},
                       {"navigateUi", "navigate UI", &p.navigate_ui},
                       {"absoluteUi", "absolute UI", &p.absolute_ui},
                       {"isTapAsSelect", "tap as select", &p.tap_as_select},
                       {"touchPadSenstivity", "touch pad sensitivity", &p.sensitivity}}) != 0)
        return -1;
    }
  }
  // Keys.
  NEED(cls, "keyInfo", "Lcom/quelm/aapsdk/input/AapKeyInfo;", "key info");
  {
    Local<jobject> k(env, env->GetObjectField(x, f));
    if (k.ref != nullptr) {
      Local<jclass> c(env, find_class(env, "com/quelm/aapsdk/input/AapKeyInfo"));
      // A key object with a count of 0 and a null array is accepted as having no keys.
      if ((r = counted_ints(env, c, k, "numKeyCodes", "number of keycodes", "keyCodes", "keycodes", &e->keys.num_keys,
                            e->keys.key_codes, AAP_MAX_KEY_CODES, "Key code")) != 0)
        return r;
    }
  }
  // Video resolutions.
  NEED(cls, "numVideoReslns", "I", "number of resolutions");
  const jint numRes = INT_OF(x);
  e->num_video_res = static_cast<uint32_t>(numRes);
  NEED(cls, "videoReslns", "[Lcom/quelm/aapsdk/stream/AapVideoRes;", "video resolutions");
  {
    Local<jobjectArray> res(env, static_cast<jobjectArray>(env->GetObjectField(x, f)));
    // A null array is refused here whatever the count says, and with -1, not 0x101; a null element
    // inside the array gives 0x101.
    if (res.ref == nullptr) {
      JLOG(1, "Failed to get object field for video resln\n");
      return -1;
    }
    // Keeps i inside video_res. With a count of 4 and two elements, two entries are filled, the
    // rest stay zero and num_video_res remains 4.
    jsize n = counted_length(env, res, numRes, AAP_MAX_VIDEO_RES);
    for (jsize i = 0; i < n; i++) {
      Local<jobject> v(env, env->GetObjectArrayElement(res, i));
      if (v.ref == nullptr) {
        JLOG(1, "Video resolution is null\n");
        return AAP_ERR_INVALID_PARAMS;
      }
      // Each resolution has its own slot, so Java's order is preserved.
      AAP_VideoRes& out = e->video_res[i];
      Local<jclass> vc(env, env->GetObjectClass(v));
      NEED(vc, "projData", "Lcom/quelm/aapsdk/stream/AapProjectionData;", "projection data");
      Local<jobject> pd(env, env->GetObjectField(v, f));
      // Without projection data the resolution code stays 0, but the density and margin fields of
      // the entry are still read.
      if (pd.ref != nullptr) {
        Local<jclass> pc(env, find_class(env, "com/quelm/aapsdk/stream/AapProjectionData"));
        if (read_fields(env, pc, pd, {{"videoResolution", "video resln", &out.resolution}}) != 0) return -1;
      }
      // These fields belong to the resolution object itself, hence the class vc and not pc.
      if (read_fields(env, vc, v,
                      {{"density", "density", &out.density},
                       {"realDensity", "real density", &out.real_density},
                       {"heightMargin", "height margin", &out.height_margin},
                       {"widthMargin", "width margin", &out.width_margin}}) != 0)
        return -1;
    }
  }
  if (read_fields(env, cls, x,
                  {{"videoCodec", "video codec", &e->video_codec_profile},
                   {"videoFps", "FPS", &e->video_fps},
                   {"decoderAdditionalDepth", "decoder additional depth", &e->decoder_additional_depth}}) != 0)
    return -1;
  // Audio streams.
  struct Au {
    const char* codec;
    const char* codecDesc;
    const char* bps;
    const char* bpsDesc;
    const char* dev;
    const char* devDesc;
    const char* nullMsg;
    const char* copyWhat;
    uint32_t* codecDst;
    uint32_t* bpsDst;
    char* devDst;
  };
  const Au audio[] = {
      {"mediaAudioCodec", "media audio codec", "mediaBps", "media BPS", "mediaDeviceID", "media device ID",
       "Media device ID is null\n", "media deviceID", &e->media_codec, &e->media_bps, e->media_device_id},
      {"guidanceAudioCodec", "guidance audio codec", "guidanceBps", "guidance BPS", "guidanceDeviceID",
       "guidance device ID", "Guidance device ID is null\n", "guidance deviceID", &e->guidance_codec,
       &e->guidance_bps, e->guidance_device_id},
      {"micAudioCodec", "mic audio codec", "micBps", "mic BPS", "micDeviceID", "mic device ID",
       "Mic device ID is null\n", "mic deviceID", &e->mic_codec, &e->mic_bps, e->mic_device_id},
  };
  for (const Au& au : audio) {
    if (read_fields(env, cls, x, {{au.codec, au.codecDesc, au.codecDst}, {au.bps, au.bpsDesc, au.bpsDst}}) != 0)
      return -1;
    NEED(cls, au.dev, kStr, au.devDesc);
    // 128 is the size for all three rows, so each device ID buffer must be at least that large. A
    // null ID is refused, because each row has a null message.
    if ((r = text(env, x, f, au.devDst, 128, au.nullMsg, au.copyWhat)) != 0) return r;
  }
  // Subscriptions.
  if ((r = counted_ints(env, cls, x, "numSubscription", "number of subscriptions", "subscriptionList",
                       "subscription list", &e->num_subscriptions, e->subscriptions, AAP_EXT_MAX_SUBSCRIPTIONS,
                       "Subscription")) != 0)
    return r;
  NEED(cls, "navSubscriptionInfo", "Lcom/quelm/aapsdk/subscribe/AapNavSubscriptionInfo;",
       "navigation subscription info");
  {
    Local<jobject> nav(env, env->GetObjectField(x, f));
    if (nav.ref != nullptr) {
      Local<jclass> c(env, find_class(env, "com/quelm/aapsdk/subscribe/AapNavSubscriptionInfo"));
      // Reached only with a navigation object; without one the cluster and icon values all stay 0.
      if (read_fields(env, c, nav,
                      {{"clusterType", "cluster type", &e->nav_cluster_type},
                       {"navIconWidth", "nav icon width", &e->nav_icon_width},
                       {"navIconHeight", "nav icon height", &e->nav_icon_height},
                       {"navIconColorDepth", "nav icon color depth", &e->nav_icon_color_depth},
                       {"navMinIntervalMs", "nav min interval", &e->nav_min_interval}}) != 0)
        return -1;
    }
  }
  // Radios: read and checked, but the SDK keeps none of them.
  AAP_RadioConfig radios[AAP_MAX_RADIOS];
  memset(radios, 0, sizeof radios);
  NEED(cls, "radioSubscriptionInfo", "Lcom/quelm/aapsdk/subscribe/AapRadioSubscriptionInfo;",
       "radio subscription info");
  {
    Local<jobject> rs(env, env->GetObjectField(x, f));
    if (rs.ref != nullptr) {
      Local<jclass> c(env, find_class(env, "com/quelm/aapsdk/subscribe/AapRadioSubscriptionInfo"));
      NEED(c, "numRadio", "I", "number of radio");
      const jint numRadio = INT_OF(rs);
      e->num_radios = static_cast<uint32_t>(numRadio);
      NEED(c, "radioConfig", "[Lcom/quelm/aapsdk/subscribe/AapRadioConfig;", "radio config");
      Local<jobjectArray> cfgs(env, static_cast<jobjectArray>(env->GetObjectField(rs, f)));
      // Bounds i by the size of the local array above.
      jsize n = counted_length(env, cfgs, numRadio, AAP_MAX_RADIOS);
      for (jsize i = 0; i < n; i++) {
        Local<jobject> rc(env, env->GetObjectArrayElement(cfgs, i));
        // A null radio is skipped, unlike a null video resolution or service, which ends the
        // native.
        if (rc.ref == nullptr) continue;
        Local<jclass> rcc(env, env->GetObjectClass(rc));
        if (read_fields(env, rcc, rc,
                        {{"radioType", "radio type", &radios[i].type},
                         {"startFreq", "start frequency", &radios[i].start_freq},
                         {"endFreq", "end frequency", &radios[i].end_freq},
                         {"freqGap", "frequency gap", &radios[i].channel_gap}}) != 0)
          return -1;
      }
    }
  }
  // Vendor extension.
  NEED(cls, "vecInfo", "Lcom/quelm/aapsdk/vec/AapVecInfo;", "VEC info");
  {
    Local<jobject> vec(env, env->GetObjectField(x, f));
    if (vec.ref != nullptr) {
      Local<jclass> c(env, find_class(env, "com/quelm/aapsdk/vec/AapVecInfo"));
      // Strict, so a null or oversized app name returns 0x101 and none of the attributes reach the
      // SDK.
      r = read_vec_services(env, vec, c, "number of VEC services", &e->num_vec_services, &e->vec_service, true);
      if (r != 0) return r;
    }
  }
#undef NEED
#undef INT_OF
  uint32_t handle = static_cast<uint32_t>(id);
  // Reached only when everything above was accepted. The record is freed on return, after the
  // SDK's result has been obtained.
  return static_cast<jint>(api().set_extended_attributes(&handle, e));
}

}  // extern "C"
