// Test-only natives loaded before the radio library: a fresh root with a
// pseudo-terminal at "/dev/tnt0", its master side, and a log tap.
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "pty.h"

namespace {
std::unique_ptr<hu::test::TempRoot> gRoot;
std::unique_ptr<tmctest::TunerPty> gPty;
std::unique_ptr<hu::LogCapture> gLogs;

std::string str(JNIEnv* env, jstring s) {
  const char* p = env->GetStringUTFChars(s, nullptr);
  std::string out = p ? p : "";
  env->ReleaseStringUTFChars(s, p);
  return out;
}
}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_tarnvik_vuv_tmc_TmcDriver_setup(JNIEnv*, jclass) {
  gLogs = std::make_unique<hu::LogCapture>();
  gRoot = std::make_unique<hu::test::TempRoot>();
  gPty = std::make_unique<tmctest::TunerPty>();
  return gPty->ok() && gPty->linkAt("/dev/tnt0") == 0;
}

JNIEXPORT jboolean JNICALL Java_com_tarnvik_vuv_tmc_TmcDriver_masterWrite(JNIEnv* env, jclass, jbyteArray a) {
  std::vector<uint8_t> b((size_t)env->GetArrayLength(a));
  env->GetByteArrayRegion(a, 0, (jsize)b.size(), reinterpret_cast<jbyte*>(b.data()));
  return gPty->write(b);
}

JNIEXPORT jbyteArray JNICALL Java_com_tarnvik_vuv_tmc_TmcDriver_masterRead(JNIEnv* env, jclass, jint n) {
  auto b = gPty->read((size_t)n);
  jbyteArray out = env->NewByteArray((jsize)b.size());
  env->SetByteArrayRegion(out, 0, (jsize)b.size(), reinterpret_cast<const jbyte*>(b.data()));
  return out;
}

JNIEXPORT jint JNICALL Java_com_tarnvik_vuv_tmc_TmcDriver_countLog(JNIEnv* env, jclass, jstring needle) {
  return (jint)gLogs->find(str(env, needle)).size();
}

}  // extern "C"
