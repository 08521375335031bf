#pragma once
// A test root, a fake daemon on the abstract name and a client handle.
#include <appledev/jxq_ipod_client.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <chrono>
#include <functional>
#include <thread>

#include "client_internal.h"
#include "fake_daemon.h"

namespace appledev::test {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.listen_abstract()); }
  void TearDown() override {
    if (client) jxq_ipod_close(client);
  }
  void connect(const char* address = nullptr) {
    client = jxq_ipod_connect(address);
    ASSERT_NE(client, nullptr);
  }
  // Runs receive passes until pred holds (at most ~5 s).
  bool pump_until(const std::function<bool()>& pred) {
    for (int i = 0; i < 100 && !pred(); i++) jxq_ipod_read(client);
    return pred();
  }

  hu::test::TempRoot root;
  FakeDaemon daemon;
  jxq_ipod_client* client = nullptr;
};

}  // namespace appledev::test
