// USB accessory adapter: forwards every entry to one instance of the
// application's Java USB class. Threads the VM does not know are attached for
// the call and detached again.
#include <aap/android_usb.h>
#include <errno.h>
#include <jni.h>
#include <omra_osal.h>

#include <cstring>

#define USB_LOG(level, ...) omra_print_log((level), 0, __LINE__, "AAP_USB", __VA_ARGS__)

namespace {

constexpr const char* kUsbClass = "com/java/usb/Aapusb";
// What "usbBulkTransferWrite" answers on a time-out.
constexpr jint kJavaTimeout = -110;

// Written once by JNI_OnLoad, before any other entry runs.
JavaVM* gjvm = nullptr;
// Global reference kept because FindClass on a natively attached thread searches the system class
// loader and would not find an application class. JNI_OnLoad resolves it once and method() uses it
// from every thread.
jclass gUsbClass = nullptr;
// Doubles as the ready flag: while it is null, Env yields no environment and the exported entries
// fail before touching Java.
jobject gUsbObject = nullptr;

// The calling thread's environment; attaches a thread the VM does not know
// and detaches it again when the call is done.
class Env {
 public:
  // get() stays null if set-up in JNI_OnLoad did not complete or the thread cannot be attached, so
  // callers test it before using method() or thrown(), which dereference env_ unchecked.
  Env() {
    if (gjvm == nullptr || gUsbObject == nullptr) return;
    jint r = gjvm->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_1_6);
    // A thread the VM already knows, such as a Java thread calling down, takes neither branch.
    // attached_ then stays false and the destructor leaves the thread attached for its owner.
    if (r == JNI_EDETACHED) {
      if (gjvm->AttachCurrentThread(reinterpret_cast<void**>(&env_), nullptr) == JNI_OK)
        attached_ = true;
      else
        env_ = nullptr;
    } else if (r != JNI_OK) {
      env_ = nullptr;
    }
    if (env_ == nullptr) USB_LOG(1, "No JNI environment for this thread\n");
  }
  ~Env() {
    if (attached_) gjvm->DetachCurrentThread();
  }
  // A copy would carry attached_ along and detach the same thread twice.
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  JNIEnv* get() const { return env_; }
  // Method ids are looked up on every call.
  jmethodID method(const char* name, const char* sig) {
    jmethodID m = env_->GetMethodID(gUsbClass, name, sig);
    if (m == nullptr) {
      // A failed lookup leaves NoSuchMethodError pending, and most JNI functions must not be
      // called while an exception is pending.
      env_->ExceptionClear();
      USB_LOG(1, "Method %s not found\n", name);
    }
    return m;
  }
  // A Java exception is cleared so the thread can go on calling.
  bool thrown(const char* name) {
    // Ask this right after each Java call and before using its result: when an exception was
    // thrown, the returned value means nothing.
    if (!env_->ExceptionCheck()) return false;
    env_->ExceptionClear();
    USB_LOG(1, "%s threw an exception\n", name);
    return true;
  }

 private:
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

jstring new_serial(JNIEnv* env, const char* serial) {
  jstring s = env->NewStringUTF(serial);
  // Null comes with a pending exception, normally out of memory; clearing it lets the caller
  // simply return its own failure value.
  if (s == nullptr) env->ExceptionClear();
  return s;
}

// Calls a (String) method returning int; -1 when it cannot be called.
jint call_serial_int(const char* name, const char* serial) {
  if (serial == nullptr) {
    USB_LOG(1, "Device serial is NULL\n");
    return -1;
  }
  Env e;
  if (e.get() == nullptr) return -1;
  jmethodID m = e.method(name, "(Ljava/lang/String;)I");
  if (m == nullptr) return -1;
  jstring s = new_serial(e.get(), serial);
  if (s == nullptr) return -1;
  jint r = e.get()->CallIntMethod(gUsbObject, m, s);
  if (e.thrown(name)) r = -1;
  // Deleted by hand because on a thread that was already attached, local references live until
  // control returns to Java, and repeated calls would fill the reference table.
  e.get()->DeleteLocalRef(s);
  return r;
}

// Same steps as call_serial_int for methods without a result; a failure shows only in the log.
void call_serial_void(const char* name, const char* serial) {
  if (serial == nullptr) {
    USB_LOG(1, "Device serial is NULL\n");
    return;
  }
  Env e;
  if (e.get() == nullptr) return;
  jmethodID m = e.method(name, "(Ljava/lang/String;)V");
  if (m == nullptr) return;
  jstring s = new_serial(e.get(), serial);
  if (s == nullptr) return;
  e.get()->CallVoidMethod(gUsbObject, m, s);
  e.thrown(name);
  e.get()->DeleteLocalRef(s);
}

// A byte array holding a copy of the caller's bytes, or null.
jbyteArray new_array(JNIEnv* env, const uint8_t* buffer, int32_t length) {
  // A length of 0 is valid and gives an empty array, so null means the allocation failed.
  jbyteArray a = env->NewByteArray(length);
  if (a == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  env->SetByteArrayRegion(a, 0, length, reinterpret_cast<const jbyte*>(buffer));
  return a;
}

}  // namespace

// Failures still return a valid version, so the library loads; gUsbObject stays null and later
// entries report the failure through Env instead.
extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  gjvm = vm;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK || env == nullptr) {
    USB_LOG(1, "Failed to get the JNI environment\n");
    return JNI_VERSION_1_6;
  }
  jclass cls = env->FindClass(kUsbClass);
  if (cls == nullptr) {
    env->ExceptionClear();
    USB_LOG(1, "Class %s not found\n", kUsbClass);
    return JNI_VERSION_1_6;
  }
  jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
  if (ctor == nullptr) {
    env->ExceptionClear();
    USB_LOG(1, "Constructor of %s not found\n", kUsbClass);
    env->DeleteLocalRef(cls);
    return JNI_VERSION_1_6;
  }
  jobject obj = env->NewObject(cls, ctor);
  if (obj == nullptr || env->ExceptionCheck()) {
    env->ExceptionClear();
    USB_LOG(1, "Failed to create an instance of %s\n", kUsbClass);
    env->DeleteLocalRef(cls);
    return JNI_VERSION_1_6;
  }
  // The local references end when this function returns and belong to this thread alone; global
  // ones stay valid across calls and threads.
  gUsbClass = static_cast<jclass>(env->NewGlobalRef(cls));
  gUsbObject = env->NewGlobalRef(obj);
  env->DeleteLocalRef(obj);
  env->DeleteLocalRef(cls);
  if (gUsbClass == nullptr || gUsbObject == nullptr) {
    USB_LOG(1, "Failed to keep the USB class\n");
    // Env tests the object alone, so clearing it also covers the case where only the class
    // reference failed.
    gUsbObject = nullptr;
  }
  return JNI_VERSION_1_6;
}

extern "C" int32_t android_usb_init(void) {
  USB_LOG(3, "Got gjvm:%p\n", static_cast<void*>(gjvm));
  Env e;
  if (e.get() == nullptr) return -1;
  jmethodID m = e.method("usbInit", "()I");
  if (m == nullptr) return -1;
  jint r = e.get()->CallIntMethod(gUsbObject, m);
  if (e.thrown("usbInit")) return -1;
  return r;
}

// Three answers: 1 when Java says true, 0 when it says false, and -1 when the question could not
// be asked or the method threw.
extern "C" int32_t android_usb_check_aoa_mode_with_serial_id(const char* serial) {
  if (serial == nullptr) {
    USB_LOG(1, "Device serial is NULL\n");
    return -1;
  }
  Env e;
  if (e.get() == nullptr) return -1;
  jmethodID m = e.method("usbCheckAoaModeWithSerialID", "(Ljava/lang/String;)Z");
  if (m == nullptr) return -1;
  jstring s = new_serial(e.get(), serial);
  if (s == nullptr) return -1;
  jboolean r = e.get()->CallBooleanMethod(gUsbObject, m, s);
  // The outcome is kept in a flag because a jboolean has no spare value for failure, and the
  // string must be released before returning.
  bool failed = e.thrown("usbCheckAoaModeWithSerialID");
  e.get()->DeleteLocalRef(s);
  if (failed) return -1;
  return r ? 1 : 0;
}

extern "C" int32_t android_usb_configure_aoa_device(const char* serial) {
  return call_serial_int("usbConfigureAoaDevice", serial);
}

// Returns the Java result as it is. For example, -110 comes back as -110 with errno ETIMEDOUT, -5
// comes back as -5 with errno EIO, and 0 or more leaves errno alone.
extern "C" int32_t android_usb_bulk_transfer_write(const uint8_t* buffer, int32_t length,
                                                   int32_t timeout_ms) {
  if (buffer == nullptr || length < 0) {
    USB_LOG(1, "Invalid write buffer %p, length %d\n", static_cast<const void*>(buffer), length);
    errno = EIO;
    return -1;
  }
  Env e;
  if (e.get() == nullptr) {
    errno = EIO;
    return -1;
  }
  jmethodID m = e.method("usbBulkTransferWrite", "([BII)I");
  // A missing method and a failed allocation share the exit below, since both leave the array
  // null.
  jbyteArray a = m ? new_array(e.get(), buffer, length) : nullptr;
  if (a == nullptr) {
    errno = EIO;
    return -1;
  }
  jint r = e.get()->CallIntMethod(gUsbObject, m, a, length, timeout_ms);
  if (e.thrown("usbBulkTransferWrite")) r = -1;
  e.get()->DeleteLocalRef(a);
  if (r == kJavaTimeout)
    errno = ETIMEDOUT;
  else if (r < 0)
    errno = EIO;
  return r;
}

// Returns the bytes read, 0 on a time-out, or -1 with errno EIO. If Java returns 512 bytes for a
// length of 16384, 512 are copied and 512 is the answer. Unlike the write, a time-out leaves errno
// untouched.
extern "C" int32_t android_usb_bulk_transfer_read(uint8_t* buffer, int32_t length,
                                                  int32_t timeout_ms) {
  if (buffer == nullptr || length < 0) {
    USB_LOG(1, "Invalid read buffer %p, length %d\n", static_cast<void*>(buffer), length);
    errno = EIO;
    return -1;
  }
  Env e;
  if (e.get() == nullptr) {
    errno = EIO;
    return -1;
  }
  jmethodID m = e.method("usbBulkTransferRead", "([BII)[B");
  // Nothing is copied back from this array: the data is taken from the one the Java method
  // returns.
  jbyteArray a = m ? new_array(e.get(), buffer, length) : nullptr;
  if (a == nullptr) {
    errno = EIO;
    return -1;
  }
  auto got = static_cast<jbyteArray>(e.get()->CallObjectMethod(gUsbObject, m, a, length, timeout_ms));
  if (e.thrown("usbBulkTransferRead")) got = nullptr;
  int32_t answer = -1;
  if (got == nullptr) {
    errno = EIO;
  } else {
    jsize n = e.get()->GetArrayLength(got);
    if (n > length) {
      // Never copied beyond the caller's buffer.
      USB_LOG(1, "Bulk read returned %d bytes for a %d-byte buffer\n", (int)n, length);
      errno = EIO;
    } else {
      // An empty array is a time-out: nothing read, try again.
      if (n > 0) e.get()->GetByteArrayRegion(got, 0, n, reinterpret_cast<jbyte*>(buffer));
      answer = n;
    }
    e.get()->DeleteLocalRef(got);
  }
  e.get()->DeleteLocalRef(a);
  return answer;
}

extern "C" int32_t android_usb_release_interface(const char* serial) {
  return call_serial_int("usbReleaseInterface", serial);
}

extern "C" void android_usb_close(const char* serial) { call_serial_void("usbClose", serial); }

// The global references are kept, so a later android_usb_init calls the same Java object again.
extern "C" void android_usb_exit(void) {
  Env e;
  if (e.get() == nullptr) return;
  jmethodID m = e.method("usbExit", "()V");
  if (m == nullptr) return;
  e.get()->CallVoidMethod(gUsbObject, m);
  e.thrown("usbExit");
}
