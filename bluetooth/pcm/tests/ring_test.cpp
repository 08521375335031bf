/*
 * Drives a byte ring through a table of fills, pushes and pops, then through null and zero-size
 * calls, and compares results, stored bytes and error log. Each table row creates its own ring,
 * moves its positions with a prefill, loads the kept bytes, and only then makes the push and pop
 * being checked. The log capture has to exist before the ring calls whose messages it is searched
 * for.
 */
#include <android/log.h>
#include <hu/logcapture.h>

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "ring.h"

namespace {

// Values count up from first and wrap within a char, so the pattern repeats every 256 bytes and a
// smaller shift shows up as a mismatch.
std::vector<char> bytes(int n, char first) {
  std::vector<char> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(Ring, PushPopTable) {
  struct Case {
    const char* name;
    int size;
    int prefill;   // pushed and popped first: moves the positions
    int held;      // then pushed and kept
    int push;      // the push under test
    int push_result;
    int pop;       // then popped
    int pop_result;
    const char* log;  // expected error text ("" for none)
  } cases[] = {
      // Write position 512 bytes before the end, 1024 free: wraps 512 + 512.
      {"wrap", 2048, 1536, 0, 1024, 1024, 1024, 1024, ""},
      {"exactly full", 1024, 0, 0, 1024, 1024, 1024, 1024, ""},
      {"full", 1024, 0, 1024, 1, 0, 1024, 1024, "pRBuf = NULL"},
      {"larger than free", 1024, 0, 1000, 100, 0, 1024, 1000, "no room for 100 bytes"},
      {"pop beyond held", 1024, 100, 0, 300, 300, 1000, 300, ""},
      {"pop empty", 1024, 0, 0, 0, 0, 1, 0, "pRBuf = NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture log;
    R_Obj* r = RING_Create(c.size);
    ASSERT_NE(r, nullptr);
    std::vector<char> sink(c.size);
    if (c.prefill > 0) {
      auto pre = bytes(c.prefill, 50);
      ASSERT_EQ(RING_PushBuffer(r, pre.data(), c.prefill), c.prefill);
      ASSERT_EQ(RING_Pop(r, c.prefill), c.prefill);
    }
    auto kept = bytes(c.held, 1);
    if (c.held) {
      ASSERT_EQ(RING_PushBuffer(r, kept.data(), c.held), c.held);
    }
    auto in = bytes(c.push, 7);
    EXPECT_EQ(RING_PushBuffer(r, in.data(), c.push), c.push_result);
    EXPECT_EQ(RING_GetValidSize(r), c.held + c.push_result);
    // A push that does not fit is refused whole: with 1000 of 1024 bytes held, pushing 100 returns
    // 0 and 24 bytes stay free.
    EXPECT_EQ(RING_GetFreeSize(r), c.size - c.held - c.push_result);
    std::vector<char> out(c.pop, 0);
    EXPECT_EQ(RING_PopBuffer(r, out.data(), c.pop), c.pop_result);
    // What comes out is what was kept, then what was accepted, in order.
    std::vector<char> want = kept;
    if (c.push_result) want.insert(want.end(), in.begin(), in.end());
    // A pop may ask for more than is held. Cutting both vectors to pop_result drops the untouched
    // tail: 1000 asked, 300 compared.
    want.resize(c.pop_result);
    out.resize(c.pop_result);
    EXPECT_EQ(out, want);
    if (*c.log) {
      EXPECT_TRUE(log.contains(c.log, "BTHardwareStubRingBuffer"));
    } else {
      EXPECT_TRUE(log.entries().empty());
    }
    // Bytes in[0] to in[511] fill positions 1536 to 2047, and in[512] lands at 0, leaving the
    // write position at 512.
    if (std::string(c.name) == "wrap") {
      EXPECT_EQ(r->wr, 512);
      EXPECT_EQ(r->buf[2047], in[511]);
      EXPECT_EQ(r->buf[0], in[512]);
    }
    RING_Close(r);
  }
}

TEST(Ring, NullAndEmptyRingsAreLoggedWithTheirSignature) {
  hu::LogCapture log;
  char b[4] = {};
  EXPECT_EQ(RING_Create(0), nullptr);
  EXPECT_EQ(RING_PushBuffer(nullptr, b, 4), 0);
  EXPECT_EQ(RING_PopBuffer(nullptr, b, 4), 0);
  EXPECT_EQ(RING_Pop(nullptr, 4), 0);
  EXPECT_EQ(RING_GetFreeSize(nullptr), 0);
  EXPECT_EQ(RING_GetValidSize(nullptr), 0);
  RING_Close(nullptr);
  for (const char* sig : {"R_Obj* RING_Create(int)", "int RING_PushBuffer(R_Obj*, char*, int)",
                          "int RING_PopBuffer(R_Obj*, char*, int)", "int RING_Pop(R_Obj*, int)",
                          "int RING_GetFreeSize(R_Obj*)", "int RING_GetValidSize(R_Obj*)", "void RING_Close(R_Obj*)"})
    EXPECT_TRUE(log.contains(sig, "BTHardwareStubRingBuffer")) << sig;
  for (const auto& e : log.entries()) EXPECT_EQ(e.priority, ANDROID_LOG_ERROR);
}

}  // namespace
