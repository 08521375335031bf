// Audio player adapter: every call goes to one of two instances of the
// application's Java player, one for media and one for guidance. The handle
// given out is the instance's id (1 media, 2 guidance), never a reference.
#include <aap/aap_plat_player.h>
#include <aap/aap_types.h>
#include <android/log.h>
#include <hu/callgate.h>
#include <hu/jniresult.h>
#include <jni.h>

#include <climits>
#include <cstdint>
#include <mutex>

#define LOG_TAG "AAP_AUDIOPLAYER_JNI"
#define ALOG_I(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define ALOG_D(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOG_E(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

constexpr const char* kPlayerClass = "com/quelm/audioplayer/AapAudioPlayer";
constexpr const char* kConfigClass = "com/quelm/audioplayer/AapAudioConfig";
constexpr uint32_t kMediaHandle = 1;
constexpr uint32_t kGuidanceHandle = 2;

// Written once by JNI_OnLoad, before any other entry runs.
JavaVM* gjvm = nullptr;
jclass aapLibAudioPlayerClass = nullptr;
jobject libAudioPlayerMedCtrObj = nullptr;
jobject libAudioPlayerGuiCtrObj = nullptr;
jclass aapAudioConfigClass = nullptr;

jobject instance_of(uint32_t handle) {
  if (handle == kMediaHandle) return libAudioPlayerMedCtrObj;
  if (handle == kGuidanceHandle) return libAudioPlayerGuiCtrObj;
  return nullptr;
}

// Each handle's calls against its deinit. The instances outlive every
// handle, so a deinit frees nothing; it closes the handle: later calls are
// refused, the Java player's deinit wakes what waits in it, and deinit
// returns once the last call has left. The next init that hands the handle
// out opens it again; init and deinit of one handle take turns.
struct HandleState {
  hu::CallGate gate;
  std::mutex life;
};

HandleState& state_of(uint32_t handle) {
  static auto* states = new HandleState[2];  // never destroyed: calls may come at exit
  return states[handle == kGuidanceHandle ? 1 : 0];
}

// One call's stay on its handle: false (after "Invalid handle") when the
// handle is closed or closing.
class HandleCall {
 public:
  explicit HandleCall(uint32_t handle) : call_(state_of(handle).gate.get()), gate_(state_of(handle).gate.get()) {
    if (!call_) ALOG_E("Invalid handle\n");
  }
  explicit operator bool() const { return static_cast<bool>(call_); }
  // A deinit began while the call was in the Java player: the call answers
  // as one refused.
  bool closedUnder() const { return hu_call_gate_closing(gate_) != 0; }

 private:
  hu::GateCall call_;
  hu_call_gate* gate_;
};

// A Java exception is cleared so the thread can go on calling.
bool thrown(JNIEnv* env, const char* what) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  ALOG_E("Java exception in %s\n", what);
  return true;
}

// The calling thread's environment; attaches a thread the VM does not know
// and detaches it again when the entry ends.
class ThreadEnv {
 public:
  ThreadEnv() {
    if (gjvm == nullptr) {
      ALOG_E("No Java VM: the library was not loaded by one\n");
      return;
    }
    jint r = gjvm->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_1_6);
    if (r == JNI_EDETACHED) {
      if (gjvm->AttachCurrentThread(reinterpret_cast<void**>(&env_), nullptr) == JNI_OK) {
        attached_ = true;
      } else {
        ALOG_E("Failed to attach the thread to the Java VM\n");
        env_ = nullptr;
      }
    } else if (r != JNI_OK) {
      ALOG_E("Failed to get the Java environment (%d %s)\n", (int)r, hu::jni_result_name(r));
      env_ = nullptr;
    }
  }
  ~ThreadEnv() {
    if (attached_) gjvm->DetachCurrentThread();
  }
  ThreadEnv(const ThreadEnv&) = delete;
  ThreadEnv& operator=(const ThreadEnv&) = delete;
  JNIEnv* get() const { return env_; }

 private:
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

// Calls a no-argument int method of the player class on handle's instance.
int32_t call_java(uint32_t handle, const char* method) {
  jobject player = instance_of(handle);
  ThreadEnv te;
  JNIEnv* env = te.get();
  if (env == nullptr) return -1;
  jmethodID m = env->GetMethodID(aapLibAudioPlayerClass, method, "()I");
  if (m == nullptr || thrown(env, method)) {
    ALOG_E("Failed to get method Id for %s\n", method);
    return -1;
  }
  jint r = env->CallIntMethod(player, m);
  if (thrown(env, method)) return -1;
  return r;
}

// The same as a call on the handle.
int32_t call_simple(uint32_t handle, const char* method) {
  if (handle == 0 || instance_of(handle) == nullptr) {
    ALOG_E("Invalid handle\n");
    return -1;
  }
  HandleCall call(handle);
  if (!call) return -1;
  const int32_t r = call_java(handle, method);
  return call.closedUnder() ? -1 : r;
}

jclass global_class(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  if (local == nullptr || env->ExceptionCheck()) {
    env->ExceptionClear();
    ALOG_E("Failed to find class %s\n", name);
    return nullptr;
  }
  jclass global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

jobject new_player(JNIEnv* env, jmethodID ctor) {
  jobject local = env->NewObject(aapLibAudioPlayerClass, ctor);
  if (local == nullptr || thrown(env, "AapAudioPlayer()")) {
    ALOG_E("Failed to create an audio player instance\n");
    return nullptr;
  }
  jobject global = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  return global;
}

}  // namespace

// Every step is checked: what could not be made stays null and the entries
// that need it answer -1 instead of crashing.
extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  gjvm = vm;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK || env == nullptr) {
    ALOG_E("Failed to get the Java environment\n");
    return JNI_VERSION_1_6;
  }
  aapLibAudioPlayerClass = global_class(env, kPlayerClass);
  aapAudioConfigClass = global_class(env, kConfigClass);
  if (aapLibAudioPlayerClass != nullptr) {
    jmethodID ctor = env->GetMethodID(aapLibAudioPlayerClass, "<init>", "()V");
    if (ctor == nullptr || thrown(env, "AapAudioPlayer.<init>")) {
      ALOG_E("Failed to get the constructor of %s\n", kPlayerClass);
    } else {
      libAudioPlayerMedCtrObj = new_player(env, ctor);
      libAudioPlayerGuiCtrObj = new_player(env, ctor);
    }
  }
  return JNI_VERSION_1_6;
}

extern "C" int32_t aap_plat_aplayer_init(uint32_t* puiHandle, AAPAudioConfig* psConfig,
                                         AAPPlayerStatusCb, void*) {
  ALOG_I("Audio player init\n");
  if (puiHandle == nullptr || psConfig == nullptr) {
    ALOG_E("Invalid parameters\n");
    return -1;
  }
  ThreadEnv te;
  JNIEnv* env = te.get();
  if (env == nullptr) return -1;
  if (libAudioPlayerMedCtrObj == nullptr || libAudioPlayerGuiCtrObj == nullptr) {
    ALOG_E("Failed to allocate memory for media player\n");
    return -1;
  }
  if (aapAudioConfigClass == nullptr) {
    ALOG_E("Failed to get method Id for audio config class\n");
    return -1;
  }
  jmethodID ctor = env->GetMethodID(aapAudioConfigClass, "<init>", "()V");
  if (ctor == nullptr || thrown(env, "AapAudioConfig.<init>")) {
    ALOG_E("Failed to get method Id for audio config class\n");
    return -1;
  }
  jobject config = env->NewObject(aapAudioConfigClass, ctor);
  if (config == nullptr || thrown(env, "AapAudioConfig()")) {
    ALOG_E("Failed to allocate memory for audio config\n");
    return -1;
  }
  int32_t result = -1;
  jmethodID set = env->GetMethodID(aapAudioConfigClass, "setAapAudioConfig", "(IIIII)V");
  jmethodID initM = nullptr;
  if (set == nullptr || thrown(env, "setAapAudioConfig")) {
    ALOG_E("Failed to get method Id for setting audio config\n");
    goto out;
  }
  env->CallVoidMethod(config, set, (jint)psConfig->channels, (jint)psConfig->sample_rate,
                      (jint)psConfig->bits_per_sample, (jint)psConfig->audio_type,
                      (jint)psConfig->stream_type);
  if (thrown(env, "setAapAudioConfig")) goto out;
  initM = env->GetMethodID(aapLibAudioPlayerClass, "audioPlayerInit",
                           "(Lcom/quelm/audioplayer/AapAudioConfig;)I");
  if (initM == nullptr || thrown(env, "audioPlayerInit")) {
    ALOG_E("Failed to get method Id for aapLibAudioPlayerClass\n");
    goto out;
  }
  if (psConfig->stream_type == AAP_AUDIO_STREAM_MEDIA ||
      psConfig->stream_type == AAP_AUDIO_STREAM_GUIDANCE) {
    const bool media = psConfig->stream_type == AAP_AUDIO_STREAM_MEDIA;
    jobject player = media ? libAudioPlayerMedCtrObj : libAudioPlayerGuiCtrObj;
    const uint32_t handle = media ? kMediaHandle : kGuidanceHandle;
    std::lock_guard<std::mutex> turn(state_of(handle).life);
    result = env->CallIntMethod(player, initM, config);
    if (thrown(env, "audioPlayerInit")) result = -1;
    if (result == 0) {
      ALOG_D(media ? "Audio track init succeeded for media\n"
                   : "Audio track init succeeded for guidance\n");
      hu_call_gate_reopen(state_of(handle).gate.get());
      *puiHandle = handle;
    } else {
      ALOG_E(media ? "Audio track init failed for media\n" : "Audio track init failed for guidance\n");
      *puiHandle = 0;
    }
  } else {
    result = 0;  // no player for other streams; the handle is left alone
  }
out:
  env->DeleteLocalRef(config);
  return result;
}

extern "C" int32_t aap_plat_aplayer_process_data(uint32_t uiHandle, uint8_t* pucData,
                                                 uint32_t uiLength, uint64_t) {
  jobject player = instance_of(uiHandle);
  if (player == nullptr) {
    ALOG_E("Invalid handle\n");
    return -1;
  }
  if ((pucData == nullptr && uiLength != 0) || uiLength > (uint32_t)INT_MAX) {
    ALOG_E("Invalid audio data %p of %u bytes\n", (void*)pucData, uiLength);
    return -1;
  }
  HandleCall call(uiHandle);
  if (!call) return -1;
  ThreadEnv te;
  JNIEnv* env = te.get();
  if (env == nullptr) return -1;
  jbyteArray array = env->NewByteArray((jsize)uiLength);
  if (array == nullptr || thrown(env, "NewByteArray")) {
    ALOG_E("Failed to allocate memory for audioData\n");
    return -1;
  }
  env->SetByteArrayRegion(array, 0, (jsize)uiLength, reinterpret_cast<const jbyte*>(pucData));
  int32_t result = -1;
  jmethodID m = env->GetMethodID(aapLibAudioPlayerClass, "audioPlayerProcessData", "([BI)I");
  if (m == nullptr || thrown(env, "audioPlayerProcessData")) {
    ALOG_E("Failed to get method Id for audioPlayerProcessData\n");
  } else {
    result = env->CallIntMethod(player, m, array, (jint)uiLength);
    if (thrown(env, "audioPlayerProcessData")) result = -1;
  }
  env->DeleteLocalRef(array);
  return call.closedUnder() ? -1 : result;
}

extern "C" int32_t aap_plat_aplayer_play(uint32_t uiHandle) {
  ALOG_I("Audio player play\n");
  return call_simple(uiHandle, "audioPlayerPlay");
}

extern "C" int32_t aap_plat_aplayer_pause(uint32_t uiHandle) {
  ALOG_I("Audio player pause\n");
  return call_simple(uiHandle, "audioPlayerPause");
}

extern "C" int32_t aap_plat_aplayer_stop(uint32_t uiHandle) {
  ALOG_I("Audio player stop\n");
  return call_simple(uiHandle, "audioPlayerStop");
}

extern "C" int32_t aap_plat_aplayer_deinit(uint32_t* puiHandle) {
  ALOG_I("Audio player deinit\n");
  if (puiHandle == nullptr) {
    ALOG_E("Invalid handle pulPlayerHandle\n");
    return -1;
  }
  if (*puiHandle == 0 || instance_of(*puiHandle) == nullptr) {
    ALOG_E("Invalid handle\n");
    return -1;
  }
  const uint32_t handle = *puiHandle;
  HandleState& st = state_of(handle);
  std::lock_guard<std::mutex> turn(st.life);
  if (hu_call_gate_begin_close(st.gate.get()) == 0) {
    // Deinitialised already: nothing of the player is touched.
    ALOG_E("Invalid handle\n");
    *puiHandle = 0;
    return -1;
  }
  // The Java player's deinit wakes a call waiting in it; then the calls
  // still inside leave.
  int32_t r = call_java(handle, "audioPlayerDeinit");
  hu_call_gate_wait_calls(st.gate.get(), 0);
  if (r != 0) ALOG_E("Failed to deinitialize the player\n");
  *puiHandle = 0;
  return r;
}
