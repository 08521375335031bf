// Test-only JNI library: runs the USB adapter's entries on the calling Java
// thread or on native threads, and tells Java the errno they left.
#include <aap/android_usb.h>
#include <errno.h>
#include <jni.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Java reaches the USB functions through one entry, call, which turns op into a function and has
// run execute it on the thread chosen by mode. Strings and arrays are copied to native memory
// first, so the chosen thread needs no JNIEnv for them. Around the function run clears and saves
// errno and notes the attachment, and the last two entries report these results of the latest
// call.
JavaVM* g_vm = nullptr;
std::atomic<bool> g_attachedAfter{false};
// errno is per thread, so its value has to be carried from the thread that ran the call to the
// Java thread that asks later.
std::atomic<int> g_errno{0};

enum Mode { kJavaThread = 0, kNativeThread = 1, kAttachedNative = 2 };
// Java passes these as plain integers, kInit 0 through kExit 7, so reordering them changes what
// existing callers invoke.
enum Op { kInit, kCheck, kConfigure, kWrite, kRead, kRelease, kClose, kExit };

bool attached_now() {
  JNIEnv* env = nullptr;
  return g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK;
}

int32_t run(int mode, const std::function<int32_t()>& fn) {
  auto body = [&] {
    // Library calls don't reset errno on success; clearing it makes a saved 0 mean that fn left
    // none.
    errno = 0;
    int32_t r = fn();
    // Saved before attached_now, whose JNI call could overwrite errno.
    g_errno.store(errno);
    g_attachedAfter.store(attached_now());
    return r;
  };
  if (mode == kJavaThread) return body();
  int32_t r = -100;
  std::thread t([&] {
    JNIEnv* env = nullptr;
    if (mode == kAttachedNative) {
      JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>("driver-attached"), nullptr};
      if (g_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args) != JNI_OK) return;
    }
    r = body();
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

// serial may be null; buf (may be null) is in and out for reads and writes.
extern "C" JNIEXPORT jint JNICALL Java_UsbDriver_call(JNIEnv* env, jclass, jint mode, jint op,
                                                      jstring serial, jbyteArray buf, jint length,
                                                      jint timeout) {
  std::string s;
  bool haveSerial = serial != nullptr;
  if (haveSerial) {
    const char* c = env->GetStringUTFChars(serial, nullptr);
    s = c;
    env->ReleaseStringUTFChars(serial, c);
  }
  // Points into s, which stays alive until run returns. A null serial stays null, while an empty
  // one becomes a pointer to an empty string.
  const char* sp = haveSerial ? s.c_str() : nullptr;
  std::vector<uint8_t> bytes;
  bool haveBuf = buf != nullptr;
  if (haveBuf) {
    bytes.resize(static_cast<size_t>(env->GetArrayLength(buf)));
    env->GetByteArrayRegion(buf, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<jbyte*>(bytes.data()));
  }
  uint8_t* bp = haveBuf ? bytes.data() : nullptr;
  int32_t r = run(mode, [&]() -> int32_t {
    switch (op) {
      case kInit: return android_usb_init();
      case kCheck: return android_usb_check_aoa_mode_with_serial_id(sp);
      case kConfigure: return android_usb_configure_aoa_device(sp);
      case kWrite: return android_usb_bulk_transfer_write(bp, length, timeout);
      case kRead: return android_usb_bulk_transfer_read(bp, length, timeout);
      case kRelease: return android_usb_release_interface(sp);
      // The close and exit cases give 0 by themselves, so for them the result says only that the
      // call was made.
      case kClose: android_usb_close(sp); return 0;
      case kExit: android_usb_exit(); return 0;
      // Same value as a failed attach in run, so -100 means no USB function was called.
      default: return -100;
    }
  });
  // Copied back for each op and whatever the result, so Java also sees bytes written by a read
  // that returned an error.
  if (haveBuf)
    env->SetByteArrayRegion(buf, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<const jbyte*>(bytes.data()));
  return r;
}

extern "C" JNIEXPORT jint JNICALL Java_UsbDriver_lastErrno(JNIEnv*, jclass) { return g_errno.load(); }

extern "C" JNIEXPORT jboolean JNICALL Java_UsbDriver_attachedAfterLastCall(JNIEnv*, jclass) {
  return g_attachedAfter.load() ? JNI_TRUE : JNI_FALSE;
}
