// Java bridge of the client library: loading, the event and reply callbacks
// into Java, and the byte and text conversions.
#define LOG_TAG "TavO-IPodService"
#include "bridge.h"

#include <hu/utf8.h>
#include <log/log.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

// Atomic because attach() and detach_at_exit() read it on threads other than the one that ran
// JNI_OnLoad; while it is null, attach() gives no environment and both callbacks drop what they
// were handed.
std::atomic<JavaVM*> global_java_vm{nullptr};

// Client handles opened through the bridge and not closed yet.
std::mutex g_clients_mu;
std::unordered_set<jxq_ipod_client*> g_clients;

jxq_ipod_client* client_of(jlong handle) {
  // Undoes the widening in adopt_client. On a 32-bit build pointer 0x80000000 crosses as
  // 0xFFFFFFFF80000000 and is cut back to the same address here; nothing is dereferenced.
  return reinterpret_cast<jxq_ipod_client*>(static_cast<intptr_t>(handle));
}

// Class references and ids, set at registration and kept for the process.
std::mutex g_mu;
jclass event_class = nullptr;
jmethodID event_constructor = nullptr;
jclass client_connection_class = nullptr;
jmethodID ev_listener_cb = nullptr;

// The reply listener (one per process).
jobject reply_listener = nullptr;
jmethodID reply_method = nullptr;

struct EventRegistration {
  JNIEnv* env;  // of the registering thread
  jlong listener_id;
};

pthread_key_t g_detach_key;
pthread_once_t g_detach_once = PTHREAD_ONCE_INIT;

// Threads the bridge attached leave the VM when they end.
void detach_at_exit(void*) {
  // Runs just for threads whose key value is set, which attach() does only after attaching them
  // itself, so threads the VM already knew are never detached here.
  if (JavaVM* vm = global_java_vm.load()) vm->DetachCurrentThread();
}
void make_detach_key() { pthread_key_create(&g_detach_key, detach_at_exit); }

// The calling thread's environment, attaching a native thread to the VM.
JNIEnv* attach() {
  JavaVM* vm = global_java_vm.load();
  if (!vm) return nullptr;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_OK) return env;
  char name[32] = "native";
  pthread_getname_np(pthread_self(), name, sizeof name);
  JavaVMAttachArgs args{JNI_VERSION_1_4, name, nullptr};
  // As a daemon: the VM does not wait for the library's threads at exit.
  if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK)
    return nullptr;
  pthread_once(&g_detach_once, make_detach_key);
  // The value must be non-null, since pthread skips the destructor of a null one; detach_at_exit
  // ignores the value itself.
  pthread_setspecific(g_detach_key, vm);
  return env;
}

// Drops a pending exception; true when there was one.
bool drop_exception(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  // ExceptionOccurred hands out a local reference, which would pile up on a long-lived native
  // thread if it were not deleted below.
  jthrowable t = env->ExceptionOccurred();
  env->ExceptionClear();
  env->DeleteLocalRef(t);
  return true;
}

jclass global_class(JNIEnv* env, const char* name) {
  // Called from the registering native, where FindClass uses the class loader of the calling Java
  // class; on a thread attached from native code it would see only the system loader. The global
  // reference lets other threads use the class later.
  jclass local = env->FindClass(name);
  if (!local) {
    drop_exception(env);
    return nullptr;
  }
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

}  // namespace

namespace hu_jni {

ClientCall::ClientCall(jlong handle) {
  jxq_ipod_client* c = client_of(handle);
  std::lock_guard<std::mutex> lk(g_clients_mu);
  // Looked up by address alone, so a stale number is never followed; c_ and call_ stay empty and
  // get() gives null.
  if (!g_clients.count(c)) return;
  c_ = c;
  // Still under g_clients_mu: released earlier, a close_client on another thread could erase and
  // close the handle between the lookup and the gate.
  call_.emplace(c);
}

jlong adopt_client(jxq_ipod_client* c) {
  if (c) {
    std::lock_guard<std::mutex> lk(g_clients_mu);
    g_clients.insert(c);
  }
  return static_cast<jlong>(reinterpret_cast<intptr_t>(c));
}

void close_client(jlong handle) {
  jxq_ipod_client* c = client_of(handle);
  {
    std::lock_guard<std::mutex> lk(g_clients_mu);
    // Of two closes of one handle only the first erases an entry; the second gets 0 and returns.
    // The lock ends with this block, so natives of other clients are not held up while the close
    // waits.
    if (g_clients.erase(c) == 0) return;
  }
  // Every native that found the handle is inside its gate by now: the
  // close waits for them.
  jxq_ipod_close(c);
}

Utf::Utf(JNIEnv* env, jstring s) : null_(s == nullptr) {
  if (null_) return;
  jsize n = env->GetStringLength(s);
  const jchar* units = env->GetStringChars(s, nullptr);
  if (!units) {
    drop_exception(env);
    return;
  }
  // The length is passed along because GetStringChars does not promise a terminator. It counts
  // UTF-16 units: U+1F600 is 2 units here and 4 bytes in text_.
  text_ = hu::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(units),
                                                static_cast<size_t>(n)));
  env->ReleaseStringChars(s, units);
}

}  // namespace hu_jni

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  ALOGD("JNI Loaded");
  global_java_vm = vm;
  return JNI_VERSION_1_4;
}

// Converted here, not by the JVM's default character set, so that every
// VM reads the same characters.
jstring bytes_to_jstring(JNIEnv* env, const char* text) {
  if (!text) return nullptr;
  std::u16string units = hu::utf8_to_utf16(hu::utf8_fix(text));
  jstring s = env->NewString(reinterpret_cast<const jchar*>(units.data()),
                             static_cast<jsize>(units.size()));
  // A failed NewString leaves an exception pending; it is cleared, so the caller sees null, just
  // as for no text.
  if (drop_exception(env)) s = nullptr;
  return s;
}

JNIEXPORT jbyteArray JNICALL Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_getitems(
    JNIEnv* env, jclass, jlong buffer, jint length) {
  // A null buffer is accepted only with length 0, which gives an empty array rather than null.
  if (length < 0 || (length > 0 && !buffer)) return nullptr;
  jbyteArray a = env->NewByteArray(length);
  if (a && length > 0)
    env->SetByteArrayRegion(a, 0, length,
                            reinterpret_cast<const jbyte*>(static_cast<intptr_t>(buffer)));
  return a;
}

JNIEXPORT jlong JNICALL Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_EVENT_1CB_1get(JNIEnv*,
                                                                                   jclass) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(&event_cb));
}

JNIEXPORT void JNICALL Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1set_1event_1cb(
    JNIEnv* env, jclass, jlong client, jlong callback, jlong listener) {
  auto* rec = new EventRegistration{env, 0};
  // Only the first byte at the address is read, so ids run from 0 to 255, and 0 also stands for no
  // listener. The copy means the listener's memory is not needed after this call.
  if (listener) rec->listener_id = *reinterpret_cast<const uint8_t*>(static_cast<intptr_t>(listener));
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // A class that was not found stays null, so the next registration looks for it again; one that
    // was found is kept.
    if (!event_class) {
      event_class = global_class(env, "com/brackmoor/tavo/jni/PtrJXQIpodEvent");
      if (!event_class) ALOGW("local_event_class is null");
      else event_constructor = env->GetMethodID(event_class, "<init>", "(JZ)V");
    }
    if (!client_connection_class) {
      client_connection_class = global_class(env, "com/brackmoor/tavo/JXQIpodClientConnection");
      if (client_connection_class)
        ev_listener_cb = env->GetStaticMethodID(client_connection_class, "eventListenerCallback",
                                                "(Lcom/brackmoor/tavo/jni/PtrJXQIpodEvent;J)V");
    }
    // A missing constructor or method leaves its id null and an error pending. Clearing it keeps
    // the error from surfacing in the Java caller, and event_cb then skips its events.
    drop_exception(env);
  }
  hu_jni::ClientCall call(client);
  jxq_ipod_set_event_cb(call.get(),
                        reinterpret_cast<jxq_ipod_event_callback>(static_cast<intptr_t>(callback)),
                        rec);
}

void event_cb(jxq_ipod_client*, jxq_ipod_event* event, void* user_data) {
  JNIEnv* env = attach();
  // JNI forbids most calls while an exception is pending, so one already there is cleared and this
  // event is not delivered.
  if (!env || drop_exception(env)) return;
  jclass cls;
  jmethodID ctor, cb;
  {
    // Held only for the copies: g_mu is not recursive, and a Java listener that registers again
    // from inside the callback would otherwise deadlock.
    std::lock_guard<std::mutex> lk(g_mu);
    cls = event_class;
    ctor = event_constructor;
    cb = ev_listener_cb;
  }
  if (!cls || !ctor || !client_connection_class || !cb) return;
  jobject ev = env->NewObject(cls, ctor, static_cast<jlong>(reinterpret_cast<intptr_t>(event)),
                              JNI_TRUE);
  if (!ev) {
    drop_exception(env);
    return;
  }
  jlong id = user_data ? static_cast<EventRegistration*>(user_data)->listener_id : 0;
  env->CallStaticVoidMethod(client_connection_class, cb, ev, id);
  // Both go: on a native thread local references live until it ends.
  drop_exception(env);
  env->DeleteLocalRef(ev);
}

JNIEXPORT void JNICALL Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_jxq_1ipod_1set_1reply_1new_1cb(
    JNIEnv* env, jclass, jlong client, jobject listener) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // Replaces the listener for every client, not just this one. After a null listener, other
    // clients may still call jni_reply_cb, which finds no method and returns.
    if (reply_listener) env->DeleteGlobalRef(reply_listener);
    reply_listener = listener ? env->NewGlobalRef(listener) : nullptr;
    // Reset first, so that a failed lookup below cannot leave the previous listener's method id
    // paired with the new object.
    reply_method = nullptr;
    if (listener) {
      jclass cls = env->GetObjectClass(listener);
      reply_method = env->GetMethodID(cls, "replyRetrieved", "(Ljava/lang/String;II)V");
      env->DeleteLocalRef(cls);
      drop_exception(env);
    }
  }
  hu_jni::ClientCall call(client);
  jxq_ipod_set_reply_cb(call.get(), listener ? jni_reply_cb : nullptr, nullptr);
}

void jni_reply_cb(jxq_ipod_client*, uint16_t transaction_id, int result, const char* error,
                  void*) {
  JNIEnv* env = attach();
  if (!env) return;
  jobject listener = nullptr;
  jmethodID method;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    method = reply_method;
    // The local reference keeps the object alive through the call even if another thread registers
    // a new listener and deletes the global one meanwhile.
    if (method) listener = env->NewLocalRef(reply_listener);
  }
  if (!method || !listener) return;
  jstring text = bytes_to_jstring(env, error);
  // Java takes the text first, then the transaction id and the result. The id is unsigned, so
  // 65535 arrives as 65535, not -1.
  env->CallVoidMethod(listener, method, text, static_cast<jint>(transaction_id),
                      static_cast<jint>(result));
  if (text) env->DeleteLocalRef(text);
  drop_exception(env);
  env->DeleteLocalRef(listener);
}

}  // extern "C"
