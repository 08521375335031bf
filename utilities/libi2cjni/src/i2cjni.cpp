// Natives of com.tarnvik.util.NiicCtl: raw I2C through a device node.
#define LOG_TAG "i2c"
#include <errno.h>
#include <fcntl.h>
#include <hu/devfile.h>
#include <jni.h>
#include <log/log.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {
// Java holds the only state, the descriptor that open returns and every other native takes back. A
// slave address is set on that descriptor before transfers. Reads check the size and the array
// first, collect the bytes in a heap buffer, and touch the Java array only once the full count has
// arrived. Writes go the other way, narrowing Java ints to bytes in a stack buffer. Failures are
// logged and mostly reported as -1.
constexpr unsigned long kSlaveForce = 0x0706;
constexpr unsigned long kWriteReadMode = 0x731;
// Includes the terminating NUL, so the longest accepted path is 63 bytes.
constexpr int kPathSize = 64;
constexpr int kStageSize = 256;

// Reads exactly size bytes into a new buffer; nullptr (logged) otherwise.
uint8_t* readExactly(int fd, jint size) {
  // Callers have already rejected sizes of zero or less, so the cast cannot turn a negative into a
  // huge request. The caller frees the returned buffer.
  auto* buf = static_cast<uint8_t*>(malloc((size_t)size));
  if (!buf) {
    ALOGE("I2C: Out of memory!");
    return nullptr;
  }
  ssize_t r = hu_dev_read(fd, buf, (size_t)size);
  // A short read counts as a failure just like -1; the partial bytes are dropped.
  if (r != size) {
    ALOGE("I2C read failed!");
    free(buf);
    return nullptr;
  }
  return buf;
}

// Checks the upper bound only; a size of zero or less passes here and must be refused by the
// caller.
bool fitsArray(JNIEnv* env, jarray data, jint size) {
  if (!data) {
    ALOGE("I2C: no array");
    return false;
  }
  jsize n = env->GetArrayLength(data);
  if (size > n) {
    ALOGE("I2C: size %d above the array's length %d", size, n);
    return false;
  }
  return true;
}

void storeInts(JNIEnv* env, jintArray data, const uint8_t* bytes, jint size) {
  jint* ints = static_cast<jint*>(malloc(sizeof(jint) * (size_t)size));
  if (!ints) {
    ALOGE("I2C: Out of memory!");
    return;
  }
  // Widening from unsigned bytes keeps values in 0 to 255: 0xFF becomes 255, whereas readByte
  // hands Java the same byte as -1.
  for (jint i = 0; i < size; i++) ints[i] = bytes[i];
  env->SetIntArrayRegion(data, 0, size, ints);
  free(ints);
}
}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_tarnvik_util_NiicCtl_open(JNIEnv* env, jobject, jstring path) {
  // A null path and a failed string fetch both end up as a null p and share one error exit.
  const char* p = path ? env->GetStringUTFChars(path, nullptr) : nullptr;
  if (!p) {
    ALOGE("Can't get file name!");
    return -1;
  }
  char name[kPathSize];
  size_t len = strlen(p);
  if (len >= sizeof name) {
    ALOGE("I2C: path of %zu characters is too long", len);
    env->ReleaseStringUTFChars(path, p);
    return -1;
  }
  // The local copy, NUL included, lets the Java string be released before the open and still names
  // the path in the error log.
  memcpy(name, p, len + 1);
  env->ReleaseStringUTFChars(path, p);
  int fd = hu_dev_open(name, O_RDWR);
  if (fd < 0) ALOGE("I2C: Can't open %s: %s", name, strerror(errno));
  return fd;
}

JNIEXPORT jint JNICALL Java_com_tarnvik_util_NiicCtl_SetSlaveAddres(JNIEnv*, jobject, jint fd, jint address) {
  // The address itself travels in the pointer argument, not a pointer to it. Going through
  // unsigned first prevents sign extension on 64-bit builds.
  if (hu_dev_ioctl(fd, kSlaveForce, (void*)(uintptr_t)(unsigned)address) < 0) {
    ALOGE("I2C: Can't set slave address!");
    return -1;
  }
  return 0;
}

JNIEXPORT jint JNICALL Java_com_tarnvik_util_NiicCtl_readByte(JNIEnv* env, jobject, jint fd, jbyteArray data,
                                                              jint size) {
  if (size <= 0) {
    ALOGE("I2C: array size <= 0");
    return -1;
  }
  if (!fitsArray(env, data, size)) return -1;
  uint8_t* buf = readExactly(fd, size);
  if (!buf) return -1;
  env->SetByteArrayRegion(data, 0, size, reinterpret_cast<const jbyte*>(buf));
  free(buf);
  return size;
}

JNIEXPORT jint JNICALL Java_com_tarnvik_util_NiicCtl_read(JNIEnv* env, jobject, jint fd, jintArray data,
                                                          jint size) {
  if (size <= 0) {
    ALOGE("I2C: array size <= 0");
    return -1;
  }
  if (!fitsArray(env, data, size)) return -1;
  uint8_t* buf = readExactly(fd, size);
  if (!buf) return -1;
  storeInts(env, data, buf, size);
  free(buf);
  return size;
}

JNIEXPORT jint JNICALL Java_com_tarnvik_util_NiicCtl_readBurst(JNIEnv* env, jobject, jint fd, jint reg,
                                                               jintArray data, jint size) {
  if (size <= 0) {
    ALOGE("I2C: read buffer array size <= 0");
    return -1;
  }
  if (!fitsArray(env, data, size)) return -1;
  // The mode is requested on each call, ahead of the register byte; if it is refused, nothing is
  // written.
  if (hu_dev_ioctl(fd, kWriteReadMode, (void*)0) < 0) {
    ALOGE("I2C: Can't set the write-then-read command!");
    return -1;
  }
  // Only the low eight bits select the register: 0x150 is sent as 0x50.
  uint8_t regByte = (uint8_t)(reg & 0xFF);
  ssize_t w = hu_dev_write(fd, &regByte, 1);
  if (w != 1) {
    ALOGE("Write to the i2c device failed! %d", (int)w);
    return -1;
  }
  uint8_t* buf = readExactly(fd, size);
  if (!buf) return -1;
  storeInts(env, data, buf, size);
  free(buf);
  return size;
}

JNIEXPORT jint JNICALL Java_com_tarnvik_util_NiicCtl_write(JNIEnv* env, jobject, jint fd, jintArray data,
                                                           jint length) {
  if (length <= 0 || length > 255) {
    ALOGE("I2C: array size <= 0 | > 255");
    return -1;
  }
  // Tested ahead of fitsArray, which would turn the same null into -1; here a missing array yields
  // 0, meaning no bytes sent.
  if (!data) {
    ALOGE("I2C: no array");
    return 0;
  }
  if (!fitsArray(env, data, length)) return -1;
  jint* ints = env->GetIntArrayElements(data, nullptr);
  if (!ints) return 0;
  // Only the bytes to send: the staging buffer holds at most 255 of them.
  uint8_t stage[kStageSize];
  // Each int is cut to its low byte: 300 goes out as 44, and -1 as 255.
  for (jint i = 0; i < length; i++) stage[i] = (uint8_t)(ints[i] & 0xFF);
  // The elements were only read, so JNI_ABORT releases them without copying anything back to Java.
  env->ReleaseIntArrayElements(data, ints, JNI_ABORT);
  ssize_t w = hu_dev_write(fd, stage, (size_t)length);
  if (w != length) {
    ALOGE("Write to the i2c device failed! %d", (int)w);
    return -1;
  }
  return length;
}

JNIEXPORT jint JNICALL Java_com_tarnvik_util_NiicCtl_close(JNIEnv*, jobject, jint fd) { return hu_dev_close(fd); }

}  // extern "C"
