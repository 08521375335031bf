// Vehicle-data natives: each fills one sensor record at its fixed byte
// layout and sends it with aap_send_vehicle_data.
#include <cstdlib>

#include "projjni_internal.h"

using namespace projjni;

namespace {

// A cleared record of N bytes, written little-endian at fixed offsets.
template <size_t N>
struct Rec {
  // Starting from zero matters because the natives write only the fields themselves: the gap
  // between a flag at 0 and its int at 4, and array slots that get no element, go out as 0 bytes.
  uint8_t b[N] = {};
  void u8(size_t off, uint32_t v) { b[off] = static_cast<uint8_t>(v); }
  // The copy avoids an aligned store, since b is only byte-aligned. None of the writers checks its
  // offset, so off plus the field's width must stay within N.
  void i32(size_t off, int32_t v) { memcpy(b + off, &v, 4); }
  void u64(size_t off, uint64_t v) { memcpy(b + off, &v, 8); }
};

// N gives the length that is sent, so a record's template size has to be the exact layout size,
// trailing fields included.
template <size_t N>
jint send(jlong id, uint32_t type, Rec<N>& r) {
  AAP_VehicleDataReq req;
  req.sensor_type = type;
  // The request only points into the caller's record, which therefore has to stay alive until the
  // call returns.
  req.data = r.b;
  req.length = static_cast<uint32_t>(N);
  // Only the low 32 bits of the Java long are the handle, so 0x8000002A arrives intact even when
  // Java sign-extended it to 0xFFFFFFFF8000002A. The call takes a pointer, and a change made
  // through it stays in this local.
  uint32_t handle = static_cast<uint32_t>(id);
  return static_cast<jint>(api().send_vehicle_data(&handle, &req));
}

// Every nonzero jboolean becomes exactly 1.
inline uint32_t flag(jboolean v) { return v ? 1u : 0u; }

// Hands at most max elements of the array (never past its end) to store;
// the array's length is returned in *len. 0, -1 or 0x101.
template <class A, class E, class Store>
int elements(JNIEnv* env, A a, E* (JNIEnv::*get)(A, jboolean*), void (JNIEnv::*release)(A, E*, jint),
             jsize max, jsize* len, const char* what, const char* failed, Store store) {
  // This is checked before any JNI call, as GetArrayLength must not be given a null reference.
  if (a == nullptr) {
    JLOG(1, "%s array is null\n", what);
    return AAP_ERR_INVALID_PARAMS;
  }
  *len = env->GetArrayLength(a);
  E* e = (env->*get)(a, nullptr);
  if (e == nullptr) {
    // The pending Java exception is dropped so that the caller sees the -1 instead of a throw, and
    // so that later JNI calls are permitted.
    env->ExceptionClear();
    JLOG(1, "%s", failed ? failed : "Failed to get array elements\n");
    return -1;
  }
  // The smaller of the two lengths keeps both sides in bounds: with max 4, an array of 2 stores
  // two elements and leaves the other slots zero.
  const jsize n = *len < max ? *len : max;
  for (jsize i = 0; i < n; i++) store(static_cast<size_t>(i), e[i]);
  (env->*release)(a, e, JNI_ABORT);
  return 0;
}

// Ints as 32-bit words, booleans as bytes, into the record from off.
template <size_t N>
int ints(JNIEnv* env, jintArray a, Rec<N>& r, size_t off, jsize max, jsize* len, const char* what,
         const char* failed) {
  // Element i lands at off + 4 * i, so the record needs 4 * max bytes free from off.
  return elements(env, a, &JNIEnv::GetIntArrayElements, &JNIEnv::ReleaseIntArrayElements, max, len, what,
                  failed, [&](size_t i, jint v) { r.i32(off + 4 * i, v); });
}

template <size_t N>
int bools(JNIEnv* env, jbooleanArray a, Rec<N>& r, size_t off, jsize max, jsize* len, const char* what,
          const char* failed) {
  // One byte per element, normalised to 0 or 1, so max bytes are needed from off.
  return elements(env, a, &JNIEnv::GetBooleanArrayElements, &JNIEnv::ReleaseBooleanArrayElements, max, len,
                  what, failed, [&](size_t i, jboolean v) { r.u8(off + i, v ? 1 : 0); });
}

// Three (flag, value) pairs at 0, 8 and 16.
jint three_pairs(jlong id, uint32_t type, jboolean a, jint b, jboolean c, jint d, jboolean e, jint f) {
  // Each pair takes 8 bytes: the flag, three zero bytes, then the value at the next multiple of 4.
  Rec<24> r;
  r.u8(0, flag(a));
  r.i32(4, b);
  r.u8(8, flag(c));
  r.i32(12, d);
  r.u8(16, flag(e));
  r.i32(20, f);
  return send(id, type, r);
}

}  // namespace

// The exported symbol has to match the Java class path and method name, so renaming either side
// means changing both.
#define NATIVE(name) JNIEXPORT jint JNICALL Java_com_quelm_aapsdk_AapIface_##name

extern "C" {

// A 48-byte record: the 64-bit ts, two 32-bit coordinates, then four flag and value pairs from 16
// in steps of 8.
NATIVE(aapSendLocationData)(JNIEnv*, jobject, jlong id, jlong ts, jlong lat, jlong lon, jboolean f1, jint v1,
                            jboolean f2, jint v2, jboolean f3, jint v3, jboolean f4, jint v4) {
  Rec<48> r;
  r.u64(0, static_cast<uint64_t>(ts));
  // The coordinates come as Java longs but have 32-bit fields. Going through uint32_t keeps the
  // low half, so a negative value that fits in 32 bits keeps its sign.
  r.i32(8, static_cast<int32_t>(static_cast<uint32_t>(lat)));
  r.i32(12, static_cast<int32_t>(static_cast<uint32_t>(lon)));
  r.u8(16, flag(f1));
  r.i32(20, v1);
  r.u8(24, flag(f2));
  r.i32(28, v2);
  r.u8(32, flag(f3));
  r.i32(36, v3);
  r.u8(40, flag(f4));
  r.i32(44, v4);
  return send(id, 1, r);
}

NATIVE(aapSendCompassData)(JNIEnv*, jobject, jlong id, jboolean a, jint b, jboolean c, jint d, jboolean e, jint f) {
  return three_pairs(id, 2, a, b, c, d, e, f);
}

// Three single bytes follow the speed at 4, 5 and 6; byte 7 stays zero so that v2 is aligned at 8.
NATIVE(aapSendSpeedData)(JNIEnv*, jobject, jlong id, jint speed, jboolean f1, jboolean v1, jboolean f2, jint v2) {
  Rec<12> r;
  r.i32(0, speed);
  r.u8(4, flag(f1));
  r.u8(5, flag(v1));
  r.u8(6, flag(f2));
  r.i32(8, v2);
  return send(id, 3, r);
}

NATIVE(aapSendRpmData)(JNIEnv*, jobject, jlong id, jint rpm) {
  Rec<4> r;
  r.i32(0, rpm);
  return send(id, 4, r);
}

NATIVE(aapSendOdometerData)(JNIEnv*, jobject, jlong id, jint total, jboolean f, jint trip) {
  Rec<12> r;
  r.i32(0, total);
  r.u8(4, flag(f));
  r.i32(8, trip);
  return send(id, 5, r);
}

// The record order differs from the argument order: the pair e, f goes to 8, ahead of the lone
// flags c and d at 16 and 17.
NATIVE(aapSendFuelData)(JNIEnv*, jobject, jlong id, jboolean a, jint b, jboolean c, jboolean d, jboolean e, jint f) {
  Rec<20> r;
  r.u8(0, flag(a));
  r.i32(4, b);
  r.u8(8, flag(e));
  r.i32(12, f);
  r.u8(16, flag(c));
  r.u8(17, flag(d));
  return send(id, 6, r);
}

NATIVE(aapSendParkingBrakeData)(JNIEnv*, jobject, jlong id, jboolean v) {
  Rec<1> r;
  r.u8(0, flag(v));
  return send(id, 7, r);
}

NATIVE(aapSendGearData)(JNIEnv*, jobject, jlong id, jint gear) {
  Rec<4> r;
  r.i32(0, gear);
  return send(id, 8, r);
}

NATIVE(aapSendNightData)(JNIEnv*, jobject, jlong id, jboolean v) {
  Rec<1> r;
  r.u8(0, flag(v));
  return send(id, 10, r);
}

// The second Java pair (c, d) comes first in the record, ahead of (a, b); only (e, f) keeps its
// place.
NATIVE(aapSendEnvironmentData)(JNIEnv*, jobject, jlong id, jboolean a, jint b, jboolean c, jint d, jboolean e,
                               jint f) {
  return three_pairs(id, 11, c, d, a, b, e, f);
}

// The two pairs swap places here too: c, d at 0 and a, b at 8.
NATIVE(aapSendHvacData)(JNIEnv*, jobject, jlong id, jboolean a, jint b, jboolean c, jint d) {
  Rec<16> r;
  r.u8(0, flag(c));
  r.i32(4, d);
  r.u8(8, flag(a));
  r.i32(12, b);
  return send(id, 12, r);
}

NATIVE(aapSendDrivingStatus)(JNIEnv*, jobject, jlong id, jint status) {
  Rec<4> r;
  r.i32(0, status);
  JLOG(3, "Sending Driving Status as %d", status);
  const jint res = send(id, 13, r);
  JLOG(3, "Sent Driving Focus");
  return res;
}

// Up to four wheel values fill 8 to 23 and the array's length goes to 24. Two wheels give a count
// of 2 with 16 to 23 left zero. A null or unreadable array ends the call before anything is sent.
NATIVE(aapSendDeadReckData)(JNIEnv* env, jobject, jlong id, jboolean f, jint angle, jintArray wheels) {
  Rec<28> r;
  r.u8(0, flag(f));
  r.i32(4, angle);
  jsize n = 0;
  const int e = ints(env, wheels, r, 8, 4, &n, "Wheel speed", "Failed to get array elements for wheel speed\n");
  if (e != 0) return e;
  r.i32(24, n);
  return send(id, 14, r);
}

NATIVE(aapSendPassengerData)(JNIEnv*, jobject, jlong id, jboolean v) {
  Rec<1> r;
  r.u8(0, flag(v));
  return send(id, 15, r);
}

// The flags c and d, which follow the array in Java, are packed beside a and b in bytes 0 to 3.
// The door bytes start at 4 and the array's length is at 8.
NATIVE(aapSendDoorData)(JNIEnv* env, jobject, jlong id, jboolean a, jboolean b, jbooleanArray doors, jboolean c,
                        jboolean d) {
  Rec<12> r;
  r.u8(0, flag(a));
  r.u8(1, flag(b));
  r.u8(2, flag(c));
  r.u8(3, flag(d));
  jsize n = 0;
  const int e = bools(env, doors, r, 4, 4, &n, "Door", "Failed to get array elements for door open\n");
  if (e != 0) return e;
  r.i32(8, n);
  return send(id, 16, r);
}

// Same arrangement as the fuel record, with e, f placed ahead of c and d.
NATIVE(aapSendLightData)(JNIEnv*, jobject, jlong id, jboolean a, jint b, jboolean c, jboolean d, jboolean e, jint f) {
  Rec<20> r;
  r.u8(0, flag(a));
  r.i32(4, b);
  r.u8(8, flag(e));
  r.i32(12, f);
  r.u8(16, flag(c));
  r.u8(17, flag(d));
  return send(id, 17, r);
}

NATIVE(aapSendTirePressureData)(JNIEnv* env, jobject, jlong id, jintArray pressures) {
  Rec<20> r;
  jsize n = 0;
  const int e = ints(env, pressures, r, 0, 4, &n, "Tire pressure", "Failed to get array elements for tire pressure\n");
  if (e != 0) return e;
  r.i32(16, n);
  return send(id, 18, r);
}

NATIVE(aapSendAcclerometerData)(JNIEnv*, jobject, jlong id, jboolean a, jint b, jboolean c, jint d, jboolean e,
                                jint f) {
  return three_pairs(id, 19, a, b, c, d, e, f);
}

NATIVE(aapSendGyroScopeData)(JNIEnv*, jobject, jlong id, jboolean a, jint b, jboolean c, jint d, jboolean e, jint f) {
  return three_pairs(id, 20, a, b, c, d, e, f);
}

// Arrays of 50 slots each: 12 + 200 = 212, 212 + 200 = 412, then 50 flag bytes end at 462 and two
// zero bytes align the next at 464, followed by 664 and the end at 864. The first array that fails
// stops the rest and nothing is sent. The count field is the caller's count, not an array length.
NATIVE(aapSendGpsData)(JNIEnv* env, jobject, jlong id, jint first, jboolean f, jint count, jintArray a1,
                       jintArray a2, jbooleanArray used, jintArray a3, jintArray a4) {
  Rec<864> r;
  r.i32(0, first);
  r.u8(4, flag(f));
  r.i32(8, count);
  jsize n = 0;
  int e = ints(env, a1, r, 12, 50, &n, "GPS", nullptr);
  if (e == 0) e = ints(env, a2, r, 212, 50, &n, "GPS", nullptr);
  if (e == 0) e = bools(env, used, r, 412, 50, &n, "GPS used", nullptr);
  if (e == 0) e = ints(env, a3, r, 464, 50, &n, "GPS", nullptr);
  if (e == 0) e = ints(env, a4, r, 664, 50, &n, "GPS", nullptr);
  if (e != 0) return e;
  return send(id, 21, r);
}

NATIVE(aapSendTollCardData)(JNIEnv*, jobject, jlong id, jboolean v) {
  Rec<1> r;
  r.u8(0, flag(v));
  return send(id, 22, r);
}

// The record holds the sensor type first, the reverse of the Java argument order.
NATIVE(aapSendSensorErrData)(JNIEnv*, jobject, jlong id, jint errorType, jint sensorType) {
  Rec<8> r;
  r.i32(0, sensorType);
  r.i32(4, errorType);
  return send(id, 23, r);
}

}  // extern "C"
