#pragma once
// A test root, a fake daemon on the abstract name and a client handle.
#include <appledev/jxq_ipod_client.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <chrono>
#include <functional>
#include <string>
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
  // Makes the daemon close the connection so that the handle reconnects to
  // `tcp` (the address it was given): it then sends on a non-blocking socket.
  void reconnect_over_tcp(FakeDaemon& tcp) {
    ASSERT_TRUE(tcp.listen_tcp(0));
    std::string addr = "127.0.0.1:" + std::to_string(tcp.port());
    connect(addr.c_str());
    daemon.close_conn(daemon.last_conn());
    EXPECT_EQ(jxq_ipod_receive(client), -1);
    ASSERT_TRUE(tcp.wait_requests(1));
    ASSERT_EQ(jxq_ipod_is_remote(client), 1);
  }
  // Runs receive passes until pred holds (10 s of real time at most).
  bool pump_until(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < end)
      if (jxq_ipod_read(client) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
  }

  hu::test::TempRoot root;
  FakeDaemon daemon;
  jxq_ipod_client* client = nullptr;
};

}  // namespace appledev::test
