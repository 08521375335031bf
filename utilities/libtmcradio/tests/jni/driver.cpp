// Test-only natives loaded before the radio library: a fresh root with a
// pseudo-terminal at "/dev/tnt0", its master side, and a log tap.
#include <hu/clock.h>
#include <jni.h>
#include <utiltest/jnidriver.h>

#include <memory>
#include <string>
#include <vector>

#include "pty.h"

namespace {
// Made before the pseudo-terminal, whose link is placed under this world's root.
std::unique_ptr<utiltest::JniTestWorld> gWorld;
std::unique_ptr<tmctest::TunerPty> gPty;

using utiltest::str;
}  // namespace

extern "C" {

// Has to run before the radio library is loaded, because the daemon built at load opens its device
// at once and does not try again on start.
JNIEXPORT jboolean JNICALL Java_com_tarnvik_vuv_tmc_TmcDriver_setup(JNIEnv*, jclass) {
  gWorld = std::make_unique<utiltest::JniTestWorld>();
  gPty = std::make_unique<tmctest::TunerPty>();
  return gPty->ok() && gPty->linkAt("/dev/tnt0") == 0;
}

JNIEXPORT jboolean JNICALL Java_com_tarnvik_vuv_tmc_TmcDriver_masterWrite(JNIEnv* env, jclass, jbyteArray a) {
  std::vector<uint8_t> b((size_t)env->GetArrayLength(a));
  env->GetByteArrayRegion(a, 0, (jsize)b.size(), reinterpret_cast<jbyte*>(b.data()));
  return gPty->write(b);
}

JNIEXPORT jbyteArray JNICALL Java_com_tarnvik_vuv_tmc_TmcDriver_masterRead(JNIEnv* env, jclass, jint n) {
  // May return fewer than n bytes: the read gives up once five seconds pass without input.
  auto b = gPty->read((size_t)n);
  jbyteArray out = env->NewByteArray((jsize)b.size());
  env->SetByteArrayRegion(out, 0, (jsize)b.size(), reinterpret_cast<const jbyte*>(b.data()));
  return out;
}

JNIEXPORT jint JNICALL Java_com_tarnvik_vuv_tmc_TmcDriver_countLog(JNIEnv* env, jclass, jstring needle) {
  // Counts the matches since setup, so a test can check that a line was logged exactly once.
  return (jint)gWorld->logs.find(str(env, needle)).size();
}

}  // extern "C"
