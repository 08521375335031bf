// Natives of com.tarnvik.pelto.manager.led.LedJNI over "/dev/led_ctrl".
#define LOG_TAG "Led_JNI"
#include <android/jni_register.h>
#include <errno.h>
#include <fcntl.h>
#include <hu/devfile.h>
#include <jni.h>
#include <log/log.h>
#include <stdint.h>
#include <string.h>

namespace {
// Every call from Java opens the device, issues a single ioctl and closes it again, so no
// descriptor or other state survives between calls. The setters and the getter share one record
// type, filled with arguments on the way in or read for the answer on the way out. The natives
// have internal linkage and reach Java only through the method table that JNI_OnLoad registers.
constexpr unsigned long kSetValue = 0x4010F101;
constexpr unsigned long kGetColor = 0x8010F102;
constexpr unsigned long kSetColor = 0x4010F103;
const char* const kDevice = "/dev/led_ctrl";
const char* const kClass = "com/tarnvik/pelto/manager/led/LedJNI";

// The ioctl receives a pointer to this 16-byte record, so its size and word order belong to the
// device interface.
struct LedRecord {
  int32_t words[4];
};

// One request on a freshly opened device; 0 or -1 (logged).
int request(unsigned long req, LedRecord* rec) {
  int fd = hu_dev_open(kDevice, O_RDWR);
  if (fd < 0) {
    ALOGE("led_ctrl device open failed !!");
    return -1;
  }
  int r = hu_dev_ioctl(fd, req, rec);
  // Saved before the close, which may overwrite errno and make the log report the wrong error.
  int err = errno;
  hu_dev_close(fd);
  if (r < 0) {
    ALOGE("led_ctrl ioctl failed error[%d]!!", err);
    return -1;
  }
  return 0;
}

jint setRecord(unsigned long req, jint a, jint b, jint c) {
  LedRecord rec;
  // Three words are filled below; the fourth reaches the device as zero.
  memset(&rec, 0, sizeof rec);
  rec.words[0] = a;
  rec.words[1] = b;
  rec.words[2] = c;
  return request(req, &rec);
}

jint LedSetValue(JNIEnv*, jobject, jint a, jint b, jint c) {
  ALOGD("[%s:%d] In", "Java_com_tarnvik_pelto_manager_led_LedJNI_LedSetValue", __LINE__);
  jint r = setRecord(kSetValue, a, b, c);
  ALOGD("[%s:%d] Out", "Java_com_tarnvik_pelto_manager_led_LedJNI_LedSetValue", __LINE__);
  return r;
}

jint LedSetColorRGB(JNIEnv*, jobject, jint a, jint b, jint c) {
  ALOGD("[%s:%d] In", "Java_com_tarnvik_pelto_manager_led_LedJNI_LedSetColorRGB", __LINE__);
  jint r = setRecord(kSetColor, a, b, c);
  ALOGD("[%s:%d] Out", "Java_com_tarnvik_pelto_manager_led_LedJNI_LedSetColorRGB", __LINE__);
  return r;
}

jint LedGetColorRGB(JNIEnv*, jobject) {
  ALOGD("[%s:%d] In", "Java_com_tarnvik_pelto_manager_led_LedJNI_LedgetColorRGB", __LINE__);
  LedRecord rec;
  memset(&rec, 0, sizeof rec);
  // Only the first word of the answer is returned to Java; the remaining three are dropped.
  jint r = request(kGetColor, &rec) == 0 ? rec.words[0] : -1;
  ALOGD("[%s:%d] Out", "Java_com_tarnvik_pelto_manager_led_LedJNI_LedgetColorRGB", __LINE__);
  return r;
}

// Binding goes by these strings, not by the C++ names, which differ in their first letter. Name
// and signature must match the Java declarations exactly: "(III)I" takes three ints and returns an
// int.
const JNINativeMethod kMethods[] = {
    {const_cast<char*>("ledSetValue"), const_cast<char*>("(III)I"), reinterpret_cast<void*>(LedSetValue)},
    {const_cast<char*>("ledSetColorRGB"), const_cast<char*>("(III)I"), reinterpret_cast<void*>(LedSetColorRGB)},
    {const_cast<char*>("ledGetColorRGB"), const_cast<char*>("()I"), reinterpret_cast<void*>(LedGetColorRGB)},
};
}  // namespace

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK || !env) {
    ALOGE("[%s] GetEnv is failed", __func__);
    return -1;
  }
  // The count is computed from the table, so a new entry is registered without changing this call.
  if (android::jniRegisterNativemethod(env, kClass, kMethods, (int)(sizeof kMethods / sizeof kMethods[0])) < 0) {
    ALOGE("[%s] ERROR: register Led_JNI failed", __func__);
    // -1 is no valid JNI version, so the VM refuses the library and the load fails at once, rather
    // than at the first native call.
    return -1;
  }
  return JNI_VERSION_1_6;
}
