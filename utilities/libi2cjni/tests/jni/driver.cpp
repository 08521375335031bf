// Test-only natives loaded before the I2C library: a fresh root with a
// simulated adapter at "/dev/i2c-1" holding a register file at 0x50.
#include <husim/i2c.h>
#include <jni.h>
#include <utiltest/jnidriver.h>

#include <memory>
#include <string>

namespace {
// Writes set the register pointer (first byte); reads return registers from
// the pointer on (register r holds 0xA0 + r).
class RegisterFile : public hu::sim::I2cDevice {
 public:
  RegisterFile() {
    for (int i = 0; i < 256; i++) regs_[i] = (uint8_t)(0xA0 + i);
  }
  int write(const uint8_t* data, size_t len) override {
    if (len == 0) return 0;
    ptr_ = data[0];
    return 0;
  }
  int read(uint8_t* data, size_t len) override {
    for (size_t i = 0; i < len; i++) data[i] = regs_[ptr_++];
    return 0;
  }

 private:
  uint8_t regs_[256];
  uint8_t ptr_ = 0;
};

std::unique_ptr<utiltest::JniTestWorld> gWorld;
std::unique_ptr<hu::sim::I2cAdapter> gAdapter;
RegisterFile gDevice;

using utiltest::str;
}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_tarnvik_util_I2cDriver_setup(JNIEnv*, jclass) {
  gWorld = std::make_unique<utiltest::JniTestWorld>();
  gAdapter = std::make_unique<hu::sim::I2cAdapter>("/dev/i2c-1");
  gAdapter->attach(0x50, &gDevice);
}

JNIEXPORT jobjectArray JNICALL Java_com_tarnvik_util_I2cDriver_lines(JNIEnv* env, jclass) {
  auto lines = gAdapter->lines();
  jobjectArray a = env->NewObjectArray((jsize)lines.size(), env->FindClass("java/lang/String"), nullptr);
  for (size_t i = 0; i < lines.size(); i++) {
    jstring s = env->NewStringUTF(lines[i].c_str());
    env->SetObjectArrayElement(a, (jsize)i, s);
    env->DeleteLocalRef(s);
  }
  return a;
}

JNIEXPORT void JNICALL Java_com_tarnvik_util_I2cDriver_clear(JNIEnv*, jclass) { gAdapter->clear(); }
JNIEXPORT void JNICALL Java_com_tarnvik_util_I2cDriver_shortNext(JNIEnv*, jclass) { gAdapter->short_next(1); }
JNIEXPORT jint JNICALL Java_com_tarnvik_util_I2cDriver_openCount(JNIEnv*, jclass) {
  return gAdapter->open_count();
}
JNIEXPORT jint JNICALL Java_com_tarnvik_util_I2cDriver_countLog(JNIEnv* env, jclass, jstring needle) {
  return (jint)gWorld->logs.find(str(env, needle), "i2c").size();
}

}  // extern "C"
