// Test-only JNI library: runs the audio adapter's entries on the calling
// Java thread or on native threads, and gives Java the adapter's log.
#include <aap/aap_plat_player.h>
#include <hu/logcapture.h>
#include <jni.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Every adapter call here goes through run, which executes it on the thread picked by mode and
// then records whether that thread has a JNIEnv. The Java entries do their array copying outside
// that call, since env belongs to the calling thread and the lambda may execute on another. g_vm
// must be set by JNI_OnLoad before run is used. Log capture is separate state: startLogCapture has
// to come before a logContains that should find something.
JavaVM* g_vm = nullptr;
std::atomic<bool> g_attachedAfter{false};
std::unique_ptr<hu::LogCapture> g_log;

enum Mode { kJavaThread = 0, kNativeThread = 1, kAttachedNative = 2 };

// GetEnv only reports on the current thread and does not attach it, so asking leaves the answer
// unchanged.
bool attached_now() {
  JNIEnv* env = nullptr;
  return g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK;
}

// Runs fn where mode says; notes whether that thread was attached afterwards.
int32_t run(int mode, const std::function<int32_t()>& fn) {
  if (mode == kJavaThread) {
    int32_t r = fn();
    g_attachedAfter.store(attached_now());
    return r;
  }
  // Stays -100 if the attach below fails and fn is never called.
  int32_t r = -100;
  // Capturing by reference works because join ends the thread before r and fn go out of scope. A
  // mode outside the enum also lands here and runs unattached.
  std::thread t([&] {
    JNIEnv* env = nullptr;
    if (mode == kAttachedNative) {
      JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>("driver-attached"), nullptr};
      if (g_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args) != JNI_OK) return;
    }
    r = fn();
    // Has to precede the detach, which would otherwise make the answer false. With kNativeThread,
    // true means fn attached the thread and left it so.
    g_attachedAfter.store(attached_now());
    if (mode == kAttachedNative) g_vm->DetachCurrentThread();
  });
  t.join();
  return r;
}

}  // namespace

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  g_vm = vm;
  return JNI_VERSION_1_6;
}

extern "C" JNIEXPORT jint JNICALL Java_AudioDriver_init(JNIEnv* env, jclass, jint mode, jint stream,
                                                        jint ch, jint rate, jint bits, jint type,
                                                        jintArray handle) {
  AAPAudioConfig c{(uint32_t)ch, (uint32_t)rate, (uint32_t)bits, (uint32_t)type, (uint32_t)stream};
  jint h = 0;
  env->GetIntArrayRegion(handle, 0, 1, &h);
  // The handle is passed in as well as out: the adapter sees the value Java stored, and the
  // element is written back even when init fails.
  uint32_t out = (uint32_t)h;
  int32_t r = run(mode, [&] { return aap_plat_aplayer_init(&out, &c, nullptr, nullptr); });
  h = (jint)out;
  env->SetIntArrayRegion(handle, 0, 1, &h);
  return r;
}

extern "C" JNIEXPORT jint JNICALL Java_AudioDriver_push(JNIEnv* env, jclass, jint mode, jint handle,
                                                        jbyteArray data) {
  // This copy outlives the adapter call because run returns only after fn has finished.
  std::vector<uint8_t> bytes((size_t)env->GetArrayLength(data));
  env->GetByteArrayRegion(data, 0, (jsize)bytes.size(), reinterpret_cast<jbyte*>(bytes.data()));
  return run(mode, [&] {
    return aap_plat_aplayer_process_data((uint32_t)handle, bytes.data(), (uint32_t)bytes.size(), 0);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_AudioDriver_play(JNIEnv*, jclass, jint mode, jint handle) {
  return run(mode, [&] { return aap_plat_aplayer_play((uint32_t)handle); });
}

extern "C" JNIEXPORT jint JNICALL Java_AudioDriver_pause(JNIEnv*, jclass, jint mode, jint handle) {
  return run(mode, [&] { return aap_plat_aplayer_pause((uint32_t)handle); });
}

extern "C" JNIEXPORT jint JNICALL Java_AudioDriver_stop(JNIEnv*, jclass, jint mode, jint handle) {
  return run(mode, [&] { return aap_plat_aplayer_stop((uint32_t)handle); });
}

extern "C" JNIEXPORT jint JNICALL Java_AudioDriver_deinit(JNIEnv* env, jclass, jint mode,
                                                          jintArray handle) {
  // A null Java array becomes a null handle pointer, distinct from an array holding 0.
  if (handle == nullptr) return run(mode, [&] { return aap_plat_aplayer_deinit(nullptr); });
  jint h = 0;
  env->GetIntArrayRegion(handle, 0, 1, &h);
  uint32_t v = (uint32_t)h;
  int32_t r = run(mode, [&] { return aap_plat_aplayer_deinit(&v); });
  h = (jint)v;
  env->SetIntArrayRegion(handle, 0, 1, &h);
  return r;
}

extern "C" JNIEXPORT jboolean JNICALL Java_AudioDriver_attachedAfterLastCall(JNIEnv*, jclass) {
  return g_attachedAfter.load() ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT void JNICALL Java_AudioDriver_startLogCapture(JNIEnv*, jclass) {
  // On a second call the new capture is built before the assignment destroys the old one.
  g_log = std::make_unique<hu::LogCapture>();
}

extern "C" JNIEXPORT jboolean JNICALL Java_AudioDriver_logContains(JNIEnv* env, jclass, jstring text) {
  const char* t = env->GetStringUTFChars(text, nullptr);
  // Without a started capture g_log is null and the answer is false.
  bool found = g_log && g_log->contains(t, "AAP_AUDIOPLAYER_JNI");
  env->ReleaseStringUTFChars(text, t);
  return found ? JNI_TRUE : JNI_FALSE;
}
