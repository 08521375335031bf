// host:port addresses: the first connection still goes to the abstract name;
// after a reset the client reconnects to TCP, port 0 meaning 1910.
#include <unistd.h>

#include "client_fixture.h"

namespace appledev::test {
namespace {

TEST_F(ClientTest, PortZeroUsesAbstractNameThenTcp1910AfterReset) {
  FakeDaemon tcp;
  ASSERT_TRUE(tcp.listen_tcp(JXQIPOD_DEFAULT_TCP_PORT));
  connect("127.0.0.1:0");
  EXPECT_EQ(jxq_ipod_is_remote(client), 0);
  ASSERT_TRUE(daemon.wait_requests(1));
  EXPECT_EQ(tcp.connections(), 0);

  daemon.pause_reading(true);
  jxq_ipod_keep_alive(client);  // left unread: closing now resets the connection
  usleep(20000);
  daemon.reset(daemon.last_conn());
  EXPECT_EQ(jxq_ipod_receive(client), -1);
  ASSERT_TRUE(tcp.wait_requests(1));
  EXPECT_EQ(tcp.requests()[0].code, JXQIPOD_FN_HELLO);
  EXPECT_EQ(jxq_ipod_is_remote(client), 1);
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), 1);
}

}  // namespace
}  // namespace appledev::test
