// Test-only natives loaded before the LED library: a fresh root with the
// simulated controller at "/dev/led_ctrl", and a log tap.
#include <dlfcn.h>
#include <errno.h>
#include <hu/devfile.h>
#include <jni.h>
#include <utiltest/jnidriver.h>
#include <ledctrl.h>

#include <memory>
#include <string>

namespace {
std::unique_ptr<utiltest::JniTestWorld> gWorld;
std::unique_ptr<hu::sim::LedCtrl> gLed;

using utiltest::str;
}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_tarnvik_pelto_manager_led_LedDriver_setup(JNIEnv*, jclass) {
  gWorld = std::make_unique<utiltest::JniTestWorld>();
  gLed = std::make_unique<hu::sim::LedCtrl>();
}

JNIEXPORT void JNICALL Java_com_tarnvik_pelto_manager_led_LedDriver_remove(JNIEnv*, jclass) { gLed.reset(); }

JNIEXPORT void JNICALL Java_com_tarnvik_pelto_manager_led_LedDriver_answer(JNIEnv*, jclass, jint a, jint b, jint c,
                                                                            jint d) {
  gLed->setAnswer({(uint32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d});
}

// Each request as {code, w0, w1, w2, w3} (codes as signed ints).
JNIEXPORT jobjectArray JNICALL Java_com_tarnvik_pelto_manager_led_LedDriver_requests(JNIEnv* env, jclass) {
  auto reqs = gLed->requests();
  jobjectArray a = env->NewObjectArray((jsize)reqs.size(), env->FindClass("[I"), nullptr);
  for (size_t i = 0; i < reqs.size(); i++) {
    jint v[5] = {(jint)(uint32_t)reqs[i].req, (jint)reqs[i].words[0], (jint)reqs[i].words[1],
                 (jint)reqs[i].words[2], (jint)reqs[i].words[3]};
    jintArray e = env->NewIntArray(5);
    env->SetIntArrayRegion(e, 0, 5, v);
    env->SetObjectArrayElement(a, (jsize)i, e);
    env->DeleteLocalRef(e);
  }
  return a;
}

JNIEXPORT void JNICALL Java_com_tarnvik_pelto_manager_led_LedDriver_failNext(JNIEnv*, jclass) {
  hu_dev_fail_next("/dev/led_ctrl", HU_DEV_IOCTL, EIO, 1);
}

// JNI_OnLoad of the LED library (beside this one), loaded outside the VM's
// own loader so that a refusal unloads nothing under the VM.
JNIEXPORT jint JNICALL Java_com_tarnvik_pelto_manager_led_LedDriver_callOnLoad(JNIEnv* env, jclass) {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&Java_com_tarnvik_pelto_manager_led_LedDriver_setup), &info)) return -100;
  std::string dir = info.dli_fname;
  dir = dir.substr(0, dir.rfind('/'));
  void* h = dlopen((dir + "/libledctl.so").c_str(), RTLD_NOW);
  if (!h) return -101;
  auto onLoad = reinterpret_cast<jint (*)(JavaVM*, void*)>(dlsym(h, "JNI_OnLoad"));
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  return onLoad ? onLoad(vm, nullptr) : -102;
}

JNIEXPORT jint JNICALL Java_com_tarnvik_pelto_manager_led_LedDriver_openCount(JNIEnv*, jclass) {
  return gLed ? gLed->openCount() : 0;
}

JNIEXPORT jint JNICALL Java_com_tarnvik_pelto_manager_led_LedDriver_countLog(JNIEnv* env, jclass, jstring needle) {
  return (jint)gWorld->logs.find(str(env, needle)).size();
}

}  // extern "C"
