#pragma once
// Shared pieces of the converter table tests: the registry per test, the
// classes under test and a probe of the largest single allocation.
#include <btservice/converter.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "wire.h"

namespace btconv {

struct ClassInfo {
  uint16_t cls;
  const PrimitiveCodec* table;
  void (*registerFn)(void);
  uint32_t down, up;  // rows below 0x8000 and from 0x8000 up
};
const std::vector<ClassInfo>& Classes();

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(RegisterInterfaceConverters(), nullptr); }
  void TearDown() override { ConverterRegistryDestroy(); }
};

// A payload in a block of exactly its size, so that AddressSanitizer sees
// every read past its end.
struct Payload {
  explicit Payload(const Bytes& b)
      : size(b.size()), data(static_cast<uint8_t*>(malloc(b.size() + !b.size()))) {
    if (size) memcpy(data, b.data(), size);
  }
  ~Payload() { free(data); }
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  uint32_t size;
  uint8_t* data;
};

// Serializes with a buffer of the size result; checks that bound.
Bytes Encode(uint16_t cls, const void* message);
// Deserializes a copy of the bytes (null on refusal).
void* Decode(uint16_t cls, const Bytes& wire);

// The largest single allocation while it lives (0 when the build cannot see
// allocations, i.e. without AddressSanitizer).
class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  size_t Largest() const;
  static bool Available();
};

}  // namespace btconv

namespace btconv {

// "01 0a ff" -> bytes; spaces are ignored.
Bytes H(const char* hex);
inline Bytes Rep(uint8_t v, size_t n) { return Bytes(n, v); }
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Text(const char* s) { return Bytes(s, s + strlen(s) + 1); }  // with its NUL
inline Bytes Block(const uint8_t* p, size_t n) { return p ? Bytes(p, p + n) : Bytes(); }

// A decoded message of layout T, freed through its row.
template <class T>
class Decoded {
 public:
  Decoded(uint16_t cls, const Bytes& wire) : cls_(cls), m_(static_cast<T*>(Decode(cls, wire))) {}
  ~Decoded() {
    if (m_) {
      EXPECT_EQ(ConverterFreeMessage(cls_, m_), 1);
    }
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  explicit operator bool() const { return m_ != nullptr; }
  T* operator->() const { return m_; }
  T* get() const { return m_; }

 private:
  uint16_t cls_;
  T* m_;
};

}  // namespace btconv
