// Test-only natives for the bridge's Java tests: the fake daemon, a log tap,
// native memory for out-parameters and a look into the client handle.
#include <dlfcn.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <jni.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "client_internal.h"
#include "fake_daemon.h"

namespace {

using appledev::test::FakeDaemon;

// code -> answer (copied per request)
struct Answers : std::map<int, serialize_value*> {
  ~Answers() {
    for (auto& [code, v] : *this) serialize_free(v);
  }
};

struct Daemon {
  hu::test::TempRoot root;  // fresh abstract-socket prefix for the client's default address
  std::mutex mu;
  Answers answers;
  std::set<int> silent;       // codes never answered
  std::atomic<int> hold{-1};  // requests of this code wait for the stop
  std::atomic<int> held{0};   // how many did
  // Last, so it goes first: its thread runs the handler, which reads the
  // members above, until its destructor joined it.
  FakeDaemon fake;
};

std::unique_ptr<hu::LogCapture> g_logs;

Daemon* D(jlong d) { return reinterpret_cast<Daemon*>(static_cast<intptr_t>(d)); }

std::string str(JNIEnv* env, jstring s) {
  if (!s) return {};
  const char* p = env->GetStringUTFChars(s, nullptr);
  std::string out = p ? p : "";
  env->ReleaseStringUTFChars(s, p);
  return out;
}

void set_answer(Daemon* d, int code, serialize_value* v) {
  std::lock_guard<std::mutex> lk(d->mu);
  serialize_free(d->answers[code]);
  d->answers[code] = v;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_AppledevDriver_captureLogs(JNIEnv*, jclass) {
  g_logs = std::make_unique<hu::LogCapture>();
}

JNIEXPORT jobjectArray JNICALL Java_AppledevDriver_logs(JNIEnv* env, jclass) {
  auto entries = g_logs ? g_logs->entries() : std::vector<hu::LogEntry>{};
  jclass string_class = env->FindClass("java/lang/String");
  jobjectArray a = env->NewObjectArray(static_cast<jsize>(entries.size()), string_class, nullptr);
  for (size_t i = 0; i < entries.size(); i++) {
    const char letters[] = "??VDIWEFS";
    std::string line = std::string(1, letters[entries[i].priority & 7]) + "/" + entries[i].tag + ": " +
                       entries[i].text;
    jstring s = env->NewStringUTF(line.c_str());
    env->SetObjectArrayElement(a, static_cast<jsize>(i), s);
    env->DeleteLocalRef(s);
  }
  return a;
}

// JNI_OnLoad of the already loaded bridge, called again.
JNIEXPORT jint JNICALL Java_AppledevDriver_callOnLoad(JNIEnv* env, jclass) {
  void* h = dlopen("libappledevclientjni.so", RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  auto on_load = reinterpret_cast<jint (*)(JavaVM*, void*)>(dlsym(h, "JNI_OnLoad"));
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  jint r = on_load ? on_load(vm, nullptr) : -1;
  dlclose(h);
  return r;
}

JNIEXPORT jlong JNICALL Java_AppledevDriver_daemonStart(JNIEnv*, jclass, jint protocol) {
  auto* d = new Daemon;
  d->fake.set_devices([&] {
    serialize_value* a = serialize_array();
    serialize_array_add(a, appledev::test::make_device("SERIAL-A", protocol));
    return a;
  }());
  d->fake.set_handler([d](FakeDaemon& f, const appledev::test::Request& r) {
    serialize_value* v = nullptr;
    if (r.code == d->hold.load()) {
      d->held++;
      f.wait_stopping(20000);
    }
    {
      std::lock_guard<std::mutex> lk(d->mu);
      if (d->silent.count(r.code)) return true;
      auto it = d->answers.find(r.code);
      if (it == d->answers.end()) return false;
      v = serialize_dup(it->second);
    }
    f.reply(r.conn, r.tid, v);
    return true;
  });
  if (!d->fake.listen_abstract()) {
    delete d;
    return 0;
  }
  return static_cast<jlong>(reinterpret_cast<intptr_t>(d));
}

JNIEXPORT void JNICALL Java_AppledevDriver_daemonStop(JNIEnv*, jclass, jlong d) { delete D(d); }

JNIEXPORT void JNICALL Java_AppledevDriver_daemonAnswerInt(JNIEnv*, jclass, jlong d, jint code,
                                                           jint value) {
  set_answer(D(d), code, serialize_int(value));
}

JNIEXPORT void JNICALL Java_AppledevDriver_daemonAnswerHash(JNIEnv* env, jclass, jlong d,
                                                            jint code, jobjectArray keys,
                                                            jintArray values, jstring error) {
  serialize_value* h = serialize_hash();
  jsize n = keys ? env->GetArrayLength(keys) : 0;
  for (jsize i = 0; i < n; i++) {
    auto k = static_cast<jstring>(env->GetObjectArrayElement(keys, i));
    jint v = 0;
    env->GetIntArrayRegion(values, i, 1, &v);
    serialize_hash_add(h, str(env, k).c_str(), serialize_int(v));
    env->DeleteLocalRef(k);
  }
  if (error) serialize_hash_add(h, "error", serialize_string(str(env, error).c_str()));
  set_answer(D(d), code, h);
}

// Answers `code` with an error whose text is these bytes, as they are.
JNIEXPORT void JNICALL Java_AppledevDriver_daemonAnswerErrorBytes(JNIEnv* env, jclass, jlong d,
                                                                  jint code, jbyteArray error) {
  std::string text(static_cast<size_t>(env->GetArrayLength(error)), '\0');
  env->GetByteArrayRegion(error, 0, static_cast<jsize>(text.size()),
                          reinterpret_cast<jbyte*>(text.data()));
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "error", serialize_string(text.c_str()));
  set_answer(D(d), code, h);
}

// Requests of `code` get no answer: their callers wait.
JNIEXPORT void JNICALL Java_AppledevDriver_daemonSilent(JNIEnv*, jclass, jlong d, jint code) {
  std::lock_guard<std::mutex> lk(D(d)->mu);
  D(d)->silent.insert(code);
}

// Requests of `code` wait in the handler until the daemon's stop began, then
// are answered as usual.
JNIEXPORT void JNICALL Java_AppledevDriver_daemonHoldUntilStop(JNIEnv*, jclass, jlong d, jint code) {
  D(d)->hold = code;
}

// How many requests the handler held so far.
JNIEXPORT jint JNICALL Java_AppledevDriver_daemonHeld(JNIEnv*, jclass, jlong d) { return D(d)->held.load(); }

JNIEXPORT void JNICALL Java_AppledevDriver_daemonPushEvent(JNIEnv* env, jclass, jlong d,
                                                           jstring name, jstring serial,
                                                           jint value) {
  D(d)->fake.push_event(str(env, name).c_str(), str(env, serial).c_str(), serialize_int(value));
}

JNIEXPORT jint JNICALL Java_AppledevDriver_daemonRequests(JNIEnv*, jclass, jlong d, jint code) {
  int n = 0;
  for (const auto& r : D(d)->fake.requests()) n += r.code == code;
  return n;
}

// The text payload of the last request with `code`, or null.
// The bytes of the text the last request of `code` carried; none without.
JNIEXPORT jbyteArray JNICALL Java_AppledevDriver_daemonLastTextBytes(JNIEnv* env, jclass, jlong d,
                                                                     jint code) {
  auto all = D(d)->fake.requests();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->code != code) continue;
    serialize_value* t = it->tree();
    jbyteArray b = nullptr;
    if (serialize_type(t) == SERIALIZE_TYPE_STRING) {
      const char* s = serialize_get_string(t);
      auto n = static_cast<jsize>(strlen(s));
      b = env->NewByteArray(n);
      if (b) env->SetByteArrayRegion(b, 0, n, reinterpret_cast<const jbyte*>(s));
    }
    serialize_free(t);
    return b;
  }
  return nullptr;
}

JNIEXPORT jstring JNICALL Java_AppledevDriver_daemonLastText(JNIEnv* env, jclass, jlong d,
                                                             jint code) {
  auto all = D(d)->fake.requests();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->code != code) continue;
    serialize_value* t = it->tree();
    jstring s = serialize_type(t) == SERIALIZE_TYPE_STRING
                    ? env->NewStringUTF(serialize_get_string(t)) : nullptr;
    serialize_free(t);
    return s;
  }
  return nullptr;
}

JNIEXPORT jlong JNICALL Java_AppledevDriver_alloc(JNIEnv*, jclass, jint bytes) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(calloc(1, static_cast<size_t>(bytes))));
}
JNIEXPORT void JNICALL Java_AppledevDriver_release(JNIEnv*, jclass, jlong p) {
  free(reinterpret_cast<void*>(static_cast<intptr_t>(p)));
}
JNIEXPORT jint JNICALL Java_AppledevDriver_peekInt(JNIEnv*, jclass, jlong p) {
  int v;
  memcpy(&v, reinterpret_cast<void*>(static_cast<intptr_t>(p)), sizeof v);
  return v;
}
JNIEXPORT void JNICALL Java_AppledevDriver_pokeBytes(JNIEnv* env, jclass, jlong p,
                                                     jbyteArray bytes) {
  env->GetByteArrayRegion(bytes, 0, env->GetArrayLength(bytes),
                          reinterpret_cast<jbyte*>(static_cast<intptr_t>(p)));
}

// The event callback the handle will call.
JNIEXPORT jlong JNICALL Java_AppledevDriver_eventCbOf(JNIEnv*, jclass, jlong client) {
  auto* c = reinterpret_cast<jxq_ipod_client*>(static_cast<intptr_t>(client));
  return static_cast<jlong>(reinterpret_cast<intptr_t>(c->event_cb));
}

}  // extern "C"
