// Natives of com.tarnvik.vuv.tmc.RadioJNI over the process-wide daemon.
#define LOG_TAG "RadioJNI"
#include <jni.h>
#include <log/log.h>
#include <tmcradio/radio.h>

namespace {
JavaVM* gVm = nullptr;
// Built at load and kept for the life of the process: its dispatch thread
// is detached and never joined.
RadioDaemon* const gDaemon = new RadioDaemon();
}  // namespace

extern "C" {

JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  gVm = vm;
  ALOGI("JNI_OnLoad");
  return JNI_VERSION_1_6;
}

// Safe to call again: once the dispatch thread is running, a further call only logs a warning. A
// start whose thread could not be made may be repeated.
JNIEXPORT void JNICALL Java_com_tarnvik_vuv_tmc_RadioJNI_startDaemon(JNIEnv*, jobject) { gDaemon->start(); }

// Returns 1 while messages wait in the queue. It does not touch the current message, so Java has
// to call popData before reading.
JNIEXPORT jint JNICALL Java_com_tarnvik_vuv_tmc_RadioJNI_getRecvStatus(JNIEnv*, jobject) {
  return gDaemon->getRecvStatus();
}

// Makes the oldest queued message the current one. On an empty queue the current length becomes 0,
// so getRecvData then returns an empty array.
JNIEXPORT void JNICALL Java_com_tarnvik_vuv_tmc_RadioJNI_popData(JNIEnv*, jobject) { gDaemon->popData(); }

JNIEXPORT jint JNICALL Java_com_tarnvik_vuv_tmc_RadioJNI_getRecvDataLen(JNIEnv*, jobject) {
  return gDaemon->getSize();
}

JNIEXPORT jbyteArray JNICALL Java_com_tarnvik_vuv_tmc_RadioJNI_getRecvData(JNIEnv* env, jobject) {
  uint8_t data[RADIO_MSG_SIZE];
  // Fits the local array, because the queue refuses messages longer than RADIO_MSG_SIZE.
  int n = gDaemon->getRecvData(data);
  jbyteArray out = env->NewByteArray(n);
  if (out && n > 0) env->SetByteArrayRegion(out, 0, n, reinterpret_cast<const jbyte*>(data));
  return out;
}

JNIEXPORT void JNICALL Java_com_tarnvik_vuv_tmc_RadioJNI_sendMessage(JNIEnv* env, jobject, jbyteArray data) {
  if (!data) {
    ALOGE("sendMessage: no data");
    return;
  }
  jsize n = env->GetArrayLength(data);
  jbyte* bytes = env->GetByteArrayElements(data, nullptr);
  if (!bytes) return;
  gDaemon->sendMessage(reinterpret_cast<const uint8_t*>(bytes), n);
  // JNI_ABORT releases the elements without copying them back, which is enough because they were
  // only read.
  env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
}

JNIEXPORT jint JNICALL Java_com_tarnvik_vuv_tmc_RadioJNI_parseData(JNIEnv* env, jobject, jbyteArray data,
                                                                   jint size) {
  ALOGD(" JNI parseData");
  if (!data || size <= 0) {
    if (size < 0) ALOGE("parseData: negative size %d", size);
    return 0;
  }
  jsize n = env->GetArrayLength(data);
  // Keeps the parser inside the array: a size of 20 for an array of 12 parses 12 bytes.
  if (size > n) {
    ALOGW("parseData: size %d cut to the array's %d", size, n);
    size = n;
  }
  jbyte* bytes = env->GetByteArrayElements(data, nullptr);
  if (!bytes) return 0;
  int r = gDaemon->parseData(reinterpret_cast<const uint8_t*>(bytes), size);
  env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
  return r;
}

}  // extern "C"
