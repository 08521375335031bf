#pragma once
// Waiting on a test client for a frame of one type: frames of other types
// met on the way are kept in skipped_ for the test to look at.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ipc_client/ipc_client.h"

namespace bttest {

class FrameExpect {
 protected:
  std::optional<btipc::Frame> Expect(btipc::Client& c, uint16_t type, int timeoutMs = 10000) {
    for (;;) {
      auto f = c.receive(timeoutMs);
      if (!f) return std::nullopt;
      if (f->type() == type) return f;
      skipped_.push_back(*f);
    }
  }
  // The registry's decoding of a frame, freed with it.
  template <class T>
  static std::shared_ptr<T> Decode(const btipc::Frame& f) {
    return std::shared_ptr<T>(static_cast<T*>(f.decode()),
                              [c = f.primClass](T* p) { ConverterFreeMessage(c, p); });
  }
  template <class T>
  std::shared_ptr<T> ExpectAs(btipc::Client& c, uint16_t type) {
    auto f = Expect(c, type);
    EXPECT_TRUE(f) << std::hex << "no 0x" << type;
    if (!f) return nullptr;
    return Decode<T>(*f);
  }

  std::vector<btipc::Frame> skipped_;
};

}  // namespace bttest
