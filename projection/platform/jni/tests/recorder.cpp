// Test natives of the Java class ApiRecorder: puts a recording table in
// place of the SDK calls of libprojjni, hands the records the natives built
// back to Java as bytes, and delivers events through the callback table the
// natives registered, from a native thread as the SDK's event thread would.
#include <android/native_window.h>
#include <hu/logcapture.h>
#include <jni.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aap_iface.h"
#include "projjni_internal.h"
#include "projjni_seam.h"

namespace {

// Guards the g_ variables below, since natives and test code may run on different threads. It is
// not recursive, so rec, rec_bytes and result must not be called while it is held.
std::mutex g_lock;
std::string g_call;
// Holds the bytes of the latest call only; each recorded call replaces it together with g_call and
// g_args, while g_calls keeps adding up.
std::vector<uint8_t> g_record;
std::vector<long long> g_args;
int g_calls = 0;
uint32_t g_result = 0;
// A copy of the table given to create_session, kept so that fire can call the natives' callbacks
// later.
AAP_CallbackList g_table{};
bool g_have_table = false;
std::unique_ptr<hu::LogCapture> g_log;

// Saves the structure's memory image, padding included, so Java can read fields at the offsets
// layout reports. A pointer inside the structure is saved as its value, not as the data behind it.
// With a null record T cannot be deduced, which is why such calls name it, as in rec<int>.
template <typename T>
void rec(const char* name, const T* record, std::initializer_list<long long> args = {}) {
  std::lock_guard<std::mutex> l(g_lock);
  g_call = name;
  g_record.clear();
  if (record != nullptr) g_record.assign(reinterpret_cast<const uint8_t*>(record), reinterpret_cast<const uint8_t*>(record) + sizeof(T));
  g_args.assign(args);
  g_calls++;
}

// For data whose size is known only at run time. A null pointer or a zero length leaves the record
// empty but still counts as a call.
void rec_bytes(const char* name, const void* p, size_t n, std::initializer_list<long long> args) {
  std::lock_guard<std::mutex> l(g_lock);
  g_call = name;
  g_record.clear();
  if (p != nullptr && n > 0) g_record.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  g_args.assign(args);
  g_calls++;
}

// Takes the lock for the read alone, so the recorder functions call it after rec has released it.
uint32_t result() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_result;
}

// The entries initialise ProjJniApi by position, so they must follow its member order. Neighbours
// of the same signature, such as destroy_session and stop_session, could be swapped without a
// compile error. Most entries record their input first and then return the result set by
// setResult.
const ProjJniApi kRecorder = {
    [](AAP_Version* v) -> uint32_t {
      // Clearing first means that bytes not filled by the unterminated copies below read as zero.
      memset(v, 0, sizeof *v);
      v->sdk_major = 8;
      v->sdk_minor = 0;
      v->sdk_patch = 5;
      memcpy(v->core_major, "1.22", 4);
      memcpy(v->core_minor, "ABCDE", 5);  // a full field without NUL
      memcpy(v->core_patch, "7", 1);
      v->build_year = 2026;
      v->build_month = 12;
      v->build_day = 13;
      rec<AAP_Version>("get_sdk_version", nullptr);
      return result();
    },
    [](const char* cfg, const AAP_WifiInfo* w, const AAP_CallbackList* cbs, uint32_t* h) -> uint32_t {
      {
        // This inner scope ends before rec is called, because rec takes the same lock and would
        // otherwise deadlock.
        std::lock_guard<std::mutex> l(g_lock);
        // The table is copied even when the call goes on to return an error, so fire works after a
        // failed creation too.
        g_table = *cbs;
        g_have_table = true;
      }
      if (w)
        rec("create_session", w, {cfg ? 1 : 0});
      else
        rec<AAP_WifiInfo>("create_session", nullptr, {cfg ? 1 : 0});
      const uint32_t r = result();
      // The handle is written only on success. Its top bit is set, so code that mixes up signed
      // and unsigned handles shows itself: as a jint it is negative, while the recorded argument
      // is 2147483690.
      if (r == 0) *h = 0x8000002Au;
      return r;
    },
    [](uint32_t* h) -> uint32_t {
      // Recorded before the handle is zeroed, so argument 0 is the handle the native passed in.
      // The zeroing happens whatever result is set.
      rec<int>("destroy_session", nullptr, {*h});
      *h = 0;
      return result();
    },
    [](uint32_t* h, const AAP_StartInfo* s) -> uint32_t {
      rec("start_session", s, {*h});
      return result();
    },
    [](uint32_t* h) -> uint32_t {
      rec<int>("stop_session", nullptr, {*h});
      return result();
    },
    [](uint32_t* h, uint32_t count, const AAP_DeviceInfo* list, uint8_t u, uint8_t s) -> uint32_t {
      // Entries up to the count the SDK is told, at most 15.
      const uint32_t n = count > 15 ? 15 : count;
      // The argument keeps the count as given while the bytes follow the limit: a count of 20
      // records 20 but only 15 entries.
      rec_bytes("supported_device_list", list, n * sizeof(AAP_DeviceInfo), {*h, count, u, s});
      return result();
    },
    [](uint32_t* h, AAP_DevSwitchStatus st) -> uint32_t {
      rec<int>("ready_to_switch", nullptr, {*h, st});
      return result();
    },
    [](uint32_t* h, const AAP_Attributes* a) -> uint32_t {
      rec("set_attributes", a, {*h});
      return result();
    },
    [](uint32_t* h, const AAP_ExtAttributes* a) -> uint32_t {
      rec("set_extended_attributes", a, {*h});
      return result();
    },
    [](uint32_t* h, int32_t t) -> uint32_t {
      rec<int>("set_cert_verification_time", nullptr, {*h, t});
      return result();
    },
    [](uint32_t* h, const AAP_TouchEvent* t) -> uint32_t {
      // Recorded ahead of the count check, so a touch event that is refused below still appears as
      // the last call.
      rec("send_touch_input", t, {*h});
      // The SDK's own check of the pointer count.
      if (t->num_pointers < 1 || t->num_pointers > 10) return AAP_ERR_INVALID_PARAMS;
      return result();
    },
    [](uint32_t* h, const AAP_TouchPadSensitivity* s) -> uint32_t {
      rec("update_touchpad_sensitivity", s, {*h});
      return result();
    },
    [](uint32_t* h, const AAP_KeyEvent* k) -> uint32_t {
      rec("send_key_input", k, {*h});
      return result();
    },
    [](uint32_t* h, AAP_StreamType t, AAP_StreamState s, uint8_t u) -> uint32_t {
      rec<int>("send_stream_focus_state", nullptr, {*h, t, s, u});
      return result();
    },
    [](uint32_t* h, AAP_StreamType t, uint8_t r) -> uint32_t {
      rec<int>("audio_setup", nullptr, {*h, t, r});
      return result();
    },
    [](uint32_t* h, const AAP_VehicleDataReq* v) -> uint32_t {
      // Saves the sensor record behind v->data, not the request structure. An RPM of 3000 gives
      // the bytes B8 0B 00 00 with the arguments handle, 4 and 4.
      rec_bytes("send_vehicle_data", v->data, v->length, {*h, v->sensor_type, v->length});
      return result();
    },
    [](uint32_t* h, const AAP_ActionComm* a) -> uint32_t {
      rec("send_action", a, {*h});
      return result();
    },
    [](uint32_t* h, const uint8_t* d, uint32_t n) -> uint32_t {
      rec_bytes("send_vec_data", d, n, {*h, n});
      return result();
    },
    [](uint32_t* h, const char* t, uint32_t n, int32_t type) -> uint32_t {
      // The text is taken by its length, so it needs no terminating NUL and none is added to the
      // record.
      rec_bytes("send_bt_auth_data", t, n, {*h, n, type});
      return result();
    },
    [](uint32_t* h, uint8_t r) -> uint32_t {
      rec<int>("bt_ready_to_pair", nullptr, {*h, r});
      return result();
    },
    [](uint32_t* h, uint8_t a) -> uint32_t {
      rec<int>("send_call_availability_status", nullptr, {*h, a});
      return result();
    },
    [](uint32_t* h, AAP_StreamType t, const void* info, uint32_t n) -> uint32_t {
      // The info pointer is untyped here, so n alone decides how many bytes are saved; the stream
      // type is kept as argument 1.
      rec_bytes("update_player_info", info, n, {*h, t, n});
      return result();
    },
};

// The Java text as standard UTF-8, as the SDK gives its texts.
std::string text(JNIEnv* env, jstring s) {
  std::string r;
  projjni::jstring_to_utf8(env, s, &r);
  return r;
}

// Zero-fills the field, then copies what fits. A text of size bytes or more fills the field
// completely and leaves no terminating NUL, which lets tests pass full fields.
void put(char* dst, size_t size, const std::string& s) {
  memset(dst, 0, size);
  memcpy(dst, s.data(), s.size() < size ? s.size() : size);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_ApiRecorder_install(JNIEnv*, jclass) {
  std::lock_guard<std::mutex> l(g_lock);
  // Created once and kept through uninstall, so repeated installs go on using the same capture;
  // reset empties it.
  if (!g_log) g_log = std::make_unique<hu::LogCapture>();
  projjni_test_set_api(&kRecorder);
}

JNIEXPORT void JNICALL Java_ApiRecorder_uninstall(JNIEnv*, jclass) { projjni_test_set_api(nullptr); }

// Clears the recorded call, the forced result and the log. The saved callback table stays, so
// events can still be fired after a reset.
JNIEXPORT void JNICALL Java_ApiRecorder_reset(JNIEnv*, jclass) {
  std::lock_guard<std::mutex> l(g_lock);
  g_call.clear();
  g_record.clear();
  g_args.clear();
  g_calls = 0;
  g_result = 0;
  if (g_log) g_log->clear();
}

// What the live session's queues held at most and their bounds: peak
// requests, peak request bytes, request bound, request byte bound, requests
// refused; peak events, peak event bytes, event bound, event byte bound,
// failures counted into a queued error event. Null without a session.
JNIEXPORT jlongArray JNICALL Java_ApiRecorder_sessionQueues(JNIEnv* env, jclass) {
  AAP_IfaceHandle* i = aap_iface_current();
  if (i == nullptr || i->service == nullptr || i->service->sessions == nullptr ||
      i->service->sessions->head == nullptr)
    return nullptr;
  // Only the first session in the list is examined.
  auto* s = static_cast<AAP_SessionHandle*>(i->service->sessions->head->node_data);
  AAP_QueueLimits limits;
  aap_hu_attributes_queue_limits(s->hu_attributes, &limits);
  const SessionWorkQueue::Stats st = s->work_queue->stats();
  // The event figures are read together under the mutex of the event queue. It is released before
  // the Java array is allocated, so no JNI call runs while it is held.
  omra_osal_mutex_lock(i->event_mutex);
  const jlong v[10] = {st.peak_requests, static_cast<jlong>(st.peak_request_bytes), limits.requests,
                       limits.request_bytes, static_cast<jlong>(st.refused_requests), i->event_count_peak,
                       static_cast<jlong>(i->event_bytes_peak), i->event_limit,
                       static_cast<jlong>(i->event_limit_bytes), static_cast<jlong>(i->errors_folded)};
  omra_osal_mutex_unlock(i->event_mutex);
  jlongArray a = env->NewLongArray(10);
  if (a != nullptr) env->SetLongArrayRegion(a, 0, 10, v);
  return a;
}

// The value stays in force for every later recorded call until it is set again or reset. A Java -1
// is returned to the natives as 0xFFFFFFFF.
JNIEXPORT void JNICALL Java_ApiRecorder_setResult(JNIEnv*, jclass, jint r) {
  std::lock_guard<std::mutex> l(g_lock);
  g_result = static_cast<uint32_t>(r);
}

JNIEXPORT jint JNICALL Java_ApiRecorder_calls(JNIEnv*, jclass) {
  std::lock_guard<std::mutex> l(g_lock);
  return g_calls;
}

JNIEXPORT jstring JNICALL Java_ApiRecorder_lastCall(JNIEnv* env, jclass) {
  std::lock_guard<std::mutex> l(g_lock);
  return env->NewStringUTF(g_call.c_str());
}

// When the last call carried no record the result is an empty array, not null.
JNIEXPORT jbyteArray JNICALL Java_ApiRecorder_record(JNIEnv* env, jclass) {
  std::lock_guard<std::mutex> l(g_lock);
  jbyteArray a = env->NewByteArray(static_cast<jsize>(g_record.size()));
  if (!g_record.empty()) env->SetByteArrayRegion(a, 0, static_cast<jsize>(g_record.size()), reinterpret_cast<const jbyte*>(g_record.data()));
  return a;
}

// An index outside the recorded arguments gives -1, which looks the same as a recorded argument of
// -1.
JNIEXPORT jlong JNICALL Java_ApiRecorder_arg(JNIEnv*, jclass, jint i) {
  std::lock_guard<std::mutex> l(g_lock);
  return i >= 0 && static_cast<size_t>(i) < g_args.size() ? g_args[static_cast<size_t>(i)] : -1;
}

// Gives false as long as install has not yet created the capture.
JNIEXPORT jboolean JNICALL Java_ApiRecorder_logContains(JNIEnv* env, jclass, jstring needle) {
  std::lock_guard<std::mutex> l(g_lock);
  return g_log && g_log->contains(text(env, needle)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_ApiRecorder_logText(JNIEnv* env, jclass) {
  std::lock_guard<std::mutex> l(g_lock);
  std::string all;
  if (g_log)
    for (const auto& e : g_log->entries()) all += e.tag + ": " + e.text + "\n";
  return env->NewStringUTF(all.c_str());
}

JNIEXPORT jlong JNICALL Java_ApiRecorder_globalRefs(JNIEnv*, jclass) { return projjni_test_global_refs(); }
JNIEXPORT jlong JNICALL Java_ApiRecorder_contexts(JNIEnv*, jclass) { return projjni_test_contexts(); }
JNIEXPORT jint JNICALL Java_ApiRecorder_sessionEvent(JNIEnv*, jclass) {
  return static_cast<jint>(projjni_test_session_event());
}

// References held on a window besides the window table's own; -1 when the
// window is gone.
JNIEXPORT jint JNICALL Java_ApiRecorder_windowRefs(JNIEnv*, jclass, jint id) {
  android::sp<android::ANativeWindow> w = android::hu_window_lookup(static_cast<uint32_t>(id));
  if (w == nullptr) return -1;
  // Two references are taken off: the table's own and the one w holds during this call.
  return w->getStrongCount() - 2;
}

// Delivers one event through slot `slot` of the registered table from a
// native thread; returns the callback's result. nums, texts and bytes fill
// the slot's record (see ProjJniTest.java for each slot's use).
JNIEXPORT jint JNICALL Java_ApiRecorder_fire(JNIEnv* env, jclass, jint slot, jlongArray numsArr, jobjectArray textsArr,
                                             jbyteArray bytesArr, jboolean nullUser) {
  // Works on a copy so that the lock is free while the callback runs; a callback that leads back
  // into a recorded call would otherwise block on it.
  AAP_CallbackList t;
  {
    std::lock_guard<std::mutex> l(g_lock);
    // -100 means no session creation has been recorded yet, so there is no table to call.
    if (!g_have_table) return -100;
    t = g_table;
  }
  // Sixteen zeros, so numbers the test leaves out read as 0 and further ones are ignored. The
  // texts below work the same way with eight empty strings.
  std::vector<long long> n(16, 0);
  if (numsArr) {
    jsize len = env->GetArrayLength(numsArr);
    if (len > 16) len = 16;
    env->GetLongArrayRegion(numsArr, 0, len, reinterpret_cast<jlong*>(n.data()));
  }
  std::vector<std::string> s(8);
  if (textsArr) {
    jsize len = env->GetArrayLength(textsArr);
    for (jsize i = 0; i < len && i < 8; i++) {
      auto js = static_cast<jstring>(env->GetObjectArrayElement(textsArr, i));
      s[static_cast<size_t>(i)] = text(env, js);
      // Released in each round so that local references do not pile up over the loop.
      if (js) env->DeleteLocalRef(js);
    }
  }
  std::vector<uint8_t> b;
  if (bytesArr) {
    b.resize(static_cast<size_t>(env->GetArrayLength(bytesArr)));
    env->GetByteArrayRegion(bytesArr, 0, static_cast<jsize>(b.size()), reinterpret_cast<jbyte*>(b.data()));
  }
  // nullUser lets a test check how a callback copes without its user data.
  void* user = nullUser ? nullptr : t.user_data;
  // Stays -200 when the slot has no case below, such as 11 or 13, so it can be told from a
  // callback's own result.
  int result = -200;
  // Keeps the low 32 bits, so a Java -1 becomes 0xFFFFFFFF.
  auto u32 = [&](int i) { return static_cast<uint32_t>(n[static_cast<size_t>(i)]); };
  // All Java data was copied beforehand because a JNIEnv belongs to its own thread and must not be
  // used in here. The captures are references to locals of fire, which stay valid because th is
  // joined before it returns.
  std::thread th([&] {
    switch (slot) {
      case 0:
        result = t.on_error_cb(user, u32(0), s[0].c_str());
        break;
      case 1: {
        auto info = std::make_unique<AAP_SessionInfo>();
        memset(info.get(), 0, sizeof *info);
        info->state = u32(0);
        info->reason = u32(1);
        info->icon_kind = u32(2);
        // The length is the test's number, independent of how many bytes are copied, so a test can
        // announce a length that differs from the data.
        info->icon_len = u32(3);
        if (!b.empty()) memcpy(info->icon, b.data(), b.size() < sizeof info->icon ? b.size() : sizeof info->icon);
        put(info->text1, sizeof info->text1, s[0]);
        result = t.session_status_cb(user, info.get());
        break;
      }
      case 2:
        result = t.stream_request_cb(user, u32(0), u32(1));
        break;
      case 3:
        result = t.projection_status_cb(user, u32(0), u32(1));
        break;
      case 4:
        result = t.audio_state_cb(user, u32(0), u32(1));
        break;
      case 5: {
        AAP_BtPairReqEvent p;
        memset(&p, 0, sizeof p);
        // Raw bytes take precedence over the text, so a test can send an address that is not valid
        // UTF-8. At most 255 bytes are copied into the cleared record.
        if (!b.empty())
          memcpy(p.phone_address, b.data(), b.size() < 255 ? b.size() : 255);
        else
          put(p.phone_address, sizeof p.phone_address, s[0]);
        p.pairing_type = static_cast<int32_t>(n[0]);
        result = t.bt_pairing_req_cb(user, &p);
        break;
      }
      case 6: {
        uint32_t st = u32(0);
        result = t.bt_auth_status_cb(user, &st);
        break;
      }
      case 7: {
        AAP_MediaDataComm m{u32(0)};
        result = t.media_data_cb(user, &m);
        break;
      }
      case 8: {
        AAP_MediaStatus m;
        memset(&m, 0, sizeof m);
        m.kind = static_cast<uint8_t>(n[0]);
        if (m.kind == AAP_MEDIA_STATUS_METADATA) {
          // An empty text becomes a null pointer, so a test leaves a text out to send that field
          // as missing. The pointers lead into s and are valid until the join.
          auto txt = [&](size_t i) { return s[i].empty() ? nullptr : const_cast<char*>(s[i].c_str()); };
          m.u.metadata.song = txt(0);
          m.u.metadata.album = txt(1);
          m.u.metadata.artist = txt(2);
          m.u.metadata.playlist = txt(3);
          m.u.metadata.album_art = b.empty() ? nullptr : b.data();
          m.u.metadata.album_art_len = static_cast<uint32_t>(b.size());
          m.u.metadata.duration = u32(1);
          m.u.metadata.rating = static_cast<int32_t>(n[2]);
        } else {
          // Any kind other than metadata fills the info member of the union, reading the numbers
          // from index 1 on.
          m.u.info.state = u32(1);
          put(m.u.info.source, sizeof m.u.info.source, s[0]);
          m.u.info.duration = u32(2);
          m.u.info.shuffle = static_cast<uint8_t>(n[3]);
          m.u.info.repeat = static_cast<uint8_t>(n[4]);
          m.u.info.repeat_one = static_cast<uint8_t>(n[5]);
        }
        result = t.media_status_cb(user, &m);
        break;
      }
      case 9: {
        AAP_PhoneStatusInfo p;
        memset(&p, 0, sizeof p);
        p.num_calls = u32(0);
        p.signal_strength = u32(1);
        // Every entry is filled whatever num_calls says, so a wrong number of calls read by the
        // callback shows. The texts are shared; state and duration tell entries apart: the third
        // has state 3 and duration 20. Empty texts stay empty strings here, not null.
        for (uint32_t i = 0; i < AAP_MAX_CALLS; i++) {
          AAP_CallInfo& c = p.calls[i];
          c.call_state = 1 + i;
          c.number = const_cast<char*>(s[0].c_str());
          c.caller_id = const_cast<char*>(s[1].c_str());
          c.number_type = const_cast<char*>(s[2].c_str());
          c.duration = 10 * i;
          c.thumbnail = b.empty() ? nullptr : b.data();
          c.thumbnail_len = static_cast<uint32_t>(b.size());
        }
        result = t.phone_status_cb(user, &p);
        break;
      }
      case 10: {
        AAP_NavStatusInfo nav;
        memset(&nav, 0, sizeof nav);
        nav.type = u32(0);
        // The type selects the union member, and the same numbers mean different fields in each:
        // number 1 is the status, the turn side or the distance in metres. Any type besides the
        // first two is filled as a distance.
        if (nav.type == AAP_NAV_TYPE_STATUS) {
          nav.u.status.status = u32(1);
        } else if (nav.type == AAP_NAV_TYPE_NEXT_TURN) {
          nav.u.next_turn.road_name = const_cast<char*>(s[0].c_str());
          nav.u.next_turn.road_name_len = static_cast<uint32_t>(s[0].size());
          nav.u.next_turn.turn_side = u32(1);
          nav.u.next_turn.turn_event = u32(2);
          nav.u.next_turn.turn_image = b.empty() ? nullptr : b.data();
          nav.u.next_turn.turn_image_len = static_cast<uint32_t>(b.size());
          nav.u.next_turn.turn_angle = u32(3);
          nav.u.next_turn.turn_number = u32(4);
        } else {
          nav.u.distance.distance_meters = u32(1);
          nav.u.distance.time_seconds = u32(2);
          nav.u.distance.display_distance_e3 = u32(3);
          nav.u.distance.distance_unit = u32(4);
        }
        result = t.nav_status_cb(user, &nav);
        break;
      }
      case 12:
        // The vector's bytes go out directly; with no bytes the length is 0 and the pointer may be
        // null.
        result = t.vendor_extension_cb(user, b.data(), static_cast<uint32_t>(b.size()));
        break;
      case 14:
        result = t.bug_report_req_cb(user, static_cast<uint64_t>(n[0]));
        break;
      case 15: {
        AAP_BatteryStatus bs;
        memset(&bs, 0, sizeof bs);
        bs.battery_level = static_cast<int32_t>(n[0]);
        bs.time_remaining = static_cast<int32_t>(n[1]);
        bs.battery_critical = static_cast<uint8_t>(n[2]);
        result = t.battery_status_cb(user, &bs);
        break;
      }
      case 16:
        result = t.car_connected_dev_req_cb(user);
        break;
      case 17: {
        AAP_DeviceInfo d;
        memset(&d, 0, sizeof d);
        d.device_type = u32(0);
        put(d.device_name, sizeof d.device_name, s[0]);
        put(d.serial, sizeof d.serial, s[1]);
        // The ids are cut to 16 bits, so 65537 would arrive as 1.
        d.vendor_id = static_cast<uint16_t>(n[1]);
        d.product_id = static_cast<uint16_t>(n[2]);
        result = t.prepare_device_for_switch_req_cb(user, &d);
        break;
      }
      case 100:
        // Slots 100 and 101 call functions directly instead of going through the registered table,
        // though they still need a table to have been saved.
        result = aap_native_app_cb(user);
        break;
      case 101:
        result = aap_on_notification_recv_cb(user, "x");
        break;
      default:
        break;
    }
  });
  // Waiting here makes the event synchronous: result is final, and the callback has returned
  // before Java continues.
  th.join();
  return result;
}

}  // extern "C"

extern "C" {

// Offsets of the request records' fields the tests read: "name=offset;...".
JNIEXPORT jstring JNICALL Java_ApiRecorder_layout(JNIEnv* env, jclass) {
  std::string s;
  // Java looks these entries up by name, so tests follow a change in structure layout without
  // fixed offsets of their own.
  auto add = [&](const char* n, size_t off) { s += std::string(n) + "=" + std::to_string(off) + ";"; };
// The field's name is turned into the key, so A(sensors) adds a.sensors and E(keys) adds e.keys.
#define A(f) add("a." #f, offsetof(AAP_Attributes, f))
#define E(f) add("e." #f, offsetof(AAP_ExtAttributes, f))
  A(vehicle_make); A(vehicle_model); A(vehicle_model_year); A(display_name); A(vehicle_id); A(driver_position);
  A(hu_sw_build); A(hu_sw_version); A(bt_mac_addr); A(num_pairing_methods); A(pairing_methods); A(num_sensors);
  A(sensors); A(sensor_service_value); A(num_fuel_types); A(fuel_types); A(num_connector_types);
  A(connector_types); A(viewing_distance); A(vec_present); A(num_vec_services); A(vec_service); A(session_config);
  E(root_cert); E(root_cert_len); E(client_cert_len); E(private_key_len); E(hu_make); E(hu_model); E(display_width);
  E(num_input_devices); E(input_devices); E(touch_screen); E(touch_pad); E(keys); E(num_video_res); E(video_res);
  E(video_codec_profile); E(media_device_id); E(mic_device_id); E(num_subscriptions); E(subscriptions);
  E(nav_cluster_type); E(num_radios); E(num_vec_services); E(vec_service);
  add("vec.num_apps", offsetof(AAP_VECService, num_apps));
  add("vec.app_names", offsetof(AAP_VECService, app_names));
  add("ts.device_path", offsetof(AAP_TouchScreenInfo, device_path));
  add("vr.density", offsetof(AAP_VideoRes, density));
  // This entry is a size, not an offset: it is the step from one element of a video resolution
  // array to the next.
  add("vr.size", sizeof(AAP_VideoRes));
#undef A
#undef E
  return env->NewStringUTF(s.c_str());
}

}  // extern "C"

// ---- credentials for sessions against the scripted phone

#include <fakephone/fakephone.h>

#include <fstream>

extern "C" {

// Writes root.pem, phone.pem, phone.key, hu.pem and hu.key of a fresh test
// PKI into dir; false when a file cannot be written.
JNIEXPORT jboolean JNICALL Java_ApiRecorder_writePki(JNIEnv* env, jclass, jstring dirArr) {
  const std::string dir = text(env, dirArr);
  fakephone::TestPki pki;
  // The two key pairs are kept in locals because the table below stores only pointers to their
  // texts.
  const fakephone::KeyPair hu = pki.headUnit();
  const fakephone::KeyPair phone = pki.phone();
  const std::pair<const char*, const std::string*> files[] = {{"root.pem", &pki.rootCertPem()},
                                                              {"phone.pem", &phone.certPem},
                                                              {"phone.key", &phone.keyPem},
                                                              {"hu.pem", &hu.certPem},
                                                              {"hu.key", &hu.keyPem}};
  for (const auto& f : files) {
    // The stream creates the file or replaces its content, but not the directory, so dir must
    // already exist.
    std::ofstream out(dir + "/" + f.first);
    out << *f.second;
    // Stops at the first failure and leaves the files written before it in place.
    if (!out) return JNI_FALSE;
  }
  return JNI_TRUE;
}

}  // extern "C"
