// libprojjni's hot paths with a JVM started through the invocation API:
// aapSendKeyNormal and aapSendTouchInput called as Java natives, and events
// delivered through the callback table into the Java callbacks object (the
// event thread's work while a phone streams). The SDK below the natives is
// a table that accepts every call, so the figures are the binding's own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "bench_jvm.h"
#include "projjni_seam.h"

namespace {

AAP_CallbackList g_table{};
std::atomic<uint64_t> g_sdk_calls{0};

ProjJniApi accept_all() {
  ProjJniApi t = *projjni_sdk_api();
  t.create_session = [](const char*, const AAP_WifiInfo*, const AAP_CallbackList* c, uint32_t* h) -> uint32_t {
    g_table = *c;
    *h = 1;
    return 0;
  };
  t.destroy_session = [](uint32_t* h) -> uint32_t {
    *h = 0;
    return 0;
  };
  t.send_key_input = [](uint32_t*, const AAP_KeyEvent*) -> uint32_t {
    g_sdk_calls++;
    return 0;
  };
  t.send_touch_input = [](uint32_t*, const AAP_TouchEvent*) -> uint32_t {
    g_sdk_calls++;
    return 0;
  };
  return t;
}

struct Bench {
  JavaVM* vm = nullptr;
  jobject iface = nullptr;
  jobject callbacks = nullptr;
  jmethodID key = nullptr, touch = nullptr;
  jfieldID count = nullptr;
  jintArray xs = nullptr, ys = nullptr, ids = nullptr;
  ProjJniApi api{};
  bool ok = false;
};

Bench& bench() {
  static Bench b;
  static std::once_flag once;
  std::call_once(once, [] {
    b.vm = projbench::start_jvm(PROJJNI_CLASSES, PROJJNI_LIBDIR, "projjni");
    if (!b.vm) return;
    b.api = accept_all();
    projjni_test_set_api(&b.api);
    JNIEnv* env = nullptr;
    b.vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
    jclass ic = env->FindClass("com/quelm/aapsdk/AapIface");
    jclass cc = env->FindClass("BenchCallbacks");
    if (!ic || !cc) {
      env->ExceptionDescribe();
      return;
    }
    b.iface = env->NewGlobalRef(env->NewObject(ic, env->GetMethodID(ic, "<init>", "()V")));
    b.callbacks = env->NewGlobalRef(env->NewObject(cc, env->GetMethodID(cc, "<init>", "()V")));
    b.count = env->GetFieldID(cc, "count", "J");
    jmethodID create = env->GetMethodID(
        ic, "aapCreateSession",
        "(Ljava/lang/String;Lcom/quelm/aapsdk/IAapCallbacks;Lcom/quelm/aapsdk/AapWifiInfo;)I");
    b.key = env->GetMethodID(ic, "aapSendKeyNormal", "(JIZI)I");
    b.touch = env->GetMethodID(ic, "aapSendTouchInput", "(JI[I[I[III)I");
    const jint xs[2] = {100, 200}, ys[2] = {50, 60}, ids[2] = {0, 1};
    b.xs = static_cast<jintArray>(env->NewGlobalRef(env->NewIntArray(2)));
    b.ys = static_cast<jintArray>(env->NewGlobalRef(env->NewIntArray(2)));
    b.ids = static_cast<jintArray>(env->NewGlobalRef(env->NewIntArray(2)));
    env->SetIntArrayRegion(b.xs, 0, 2, xs);
    env->SetIntArrayRegion(b.ys, 0, 2, ys);
    env->SetIntArrayRegion(b.ids, 0, 2, ids);
    b.ok = env->CallIntMethod(b.iface, create, nullptr, b.callbacks, nullptr) == 0 && !env->ExceptionCheck();
    b.vm->DetachCurrentThread();
  });
  return b;
}

JNIEnv* attach(Bench& b) {
  JNIEnv* env = nullptr;
  b.vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  return env;
}

void BM_SendKeyNormal(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) {
    state.SkipWithError("no JVM");
    return;
  }
  JNIEnv* env = attach(b);
  for (auto _ : state) benchmark::DoNotOptimize(env->CallIntMethod(b.iface, b.key, jlong{1}, 19, JNI_TRUE, 0));
  state.SetItemsProcessed(state.iterations());
  b.vm->DetachCurrentThread();
}
BENCHMARK(BM_SendKeyNormal);

void BM_SendTouchInput(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) {
    state.SkipWithError("no JVM");
    return;
  }
  JNIEnv* env = attach(b);
  for (auto _ : state)
    benchmark::DoNotOptimize(env->CallIntMethod(b.iface, b.touch, jlong{1}, 1, b.xs, b.ys, b.ids, 0, 0));
  state.SetItemsProcessed(state.iterations());
  b.vm->DetachCurrentThread();
}
BENCHMARK(BM_SendTouchInput);

// Events as the event thread hands them over during streaming: stream
// requests and projection status (with its data object), each attaching
// the thread, building the objects and calling into Java.
void BM_CallbacksIntoJava(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) {
    state.SkipWithError("no JVM");
    return;
  }
  uint64_t i = 0;
  for (auto _ : state) {
    if (i++ & 1)
      g_table.projection_status_cb(g_table.user_data, 0x404, 2);
    else
      g_table.stream_request_cb(g_table.user_data, AAP_AUDIO_STREAM_MEDIA, AAP_AUDIO_STREAM_FOCUS_REQ_GAIN);
  }
  state.SetItemsProcessed(state.iterations());
  JNIEnv* env = attach(b);
  state.counters["java_calls"] = static_cast<double>(env->GetLongField(b.callbacks, b.count));
  b.vm->DetachCurrentThread();
}
BENCHMARK(BM_CallbacksIntoJava);

void BM_SessionStatusIntoJava(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) {
    state.SkipWithError("no JVM");
    return;
  }
  AAP_SessionInfo info;
  memset(&info, 0, sizeof info);
  info.state = AAP_SESSION_STATE_CONNECTED;
  info.icon_len = 1024;
  strcpy(info.text1, "Bench phone");
  for (auto _ : state) g_table.session_status_cb(g_table.user_data, &info);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionStatusIntoJava);

}  // namespace

// The JVM handles SIGSEGV itself and its allocations look like leaks.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0";
}

BENCHMARK_MAIN();
