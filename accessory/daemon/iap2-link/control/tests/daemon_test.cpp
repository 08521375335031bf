// The control session inside appledevd: a simulated phone on the Bluetooth
// socket identifies, plays a track with artwork; a client sees the events.
#include <appledevd/devices.h>
#include <appledevd/transports.h>

#include <map>

#include "daemon_fixture.h"
#include "iap2sim/phone.h"

namespace appledevd::test {
namespace {

class ControlInDaemon : public DaemonTest {};

// Runs the whole path in one go: link, identification, now-playing message and file transfer on
// the phone's side, events on the client's side.
TEST_F(ControlInDaemon, ClientSeesProtocolTrackPlayStateAndArtwork) {
  config("[General]\nmax_iap_version=2\n[Plugins]\nartwork_path=/data/art\n");
  ASSERT_TRUE(start());
  RawClient client;
  client.call(IPOD_FN_HELLO);  // accepted before any event

  int fd = socket_local_client("bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  const char address[] = "00:11:22:33:44:55";
  // The address precedes everything else on the socket; sizeof counts the terminating zero, so 18
  // bytes are sent for 17 characters.
  ASSERT_EQ(send(fd, address, sizeof address, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof address));
  iap2sim::Phone phone(fd);
  phone.start();
  ASSERT_TRUE(phone.identify());
  ASSERT_TRUE(phone.waitFor(0x5000));

  iap2sim::devmsg::NowPlaying n;
  n.hasItem = true;
  n.title = "Song";
  n.artist = "Band";
  n.album = "Album";
  // This number ties the announcement to the transfer: sendFile below has to use the same 5.
  n.artworkBuffer = 5;
  n.hasPlayback = true;
  n.status = 1;
  n.queueIndex = 3;
  phone.send(iap2sim::devmsg::nowPlaying(n));
  std::vector<uint8_t> jpeg(1500, 0xAB);
  phone.sendFile(5, jpeg);

  // Events until the artwork arrived (or 5 s without any).
  std::vector<std::pair<std::string, std::string>> seen;
  RawClient::Packet p;
  bool artwork = false;
  while (!artwork && client.read(&p, 5000)) {
    if (p.code != IPOD_FN_EVENT) continue;
    std::string name = p.tree.s("event");
    serialize_value* data = p.tree.get("data");
    // Integers become decimal text so that one string comparison serves both types; missing data
    // or another type becomes an empty string.
    std::string value = data && serialize_type(data) == SERIALIZE_TYPE_INT
                            ? std::to_string(serialize_get_int(data))
                        : data && serialize_type(data) == SERIALIZE_TYPE_STRING
                            ? serialize_get_string(data)
                            : "";
    seen.emplace_back(name, value);
    artwork = name == "artwork_transfer_done";
  }
  // Looks through all collected events, so the checks below do not depend on the order in which
  // they arrived.
  auto has = [&](const std::string& name, const std::string& value) {
    for (auto& e : seen)
      if (e.first == name && e.second == value) return true;
    return false;
  };
  EXPECT_TRUE(has("protocolinuse", "2"));
  EXPECT_TRUE(has("init_state", "1"));
  EXPECT_TRUE(has("track_index_changed", "3"));
  EXPECT_TRUE(has("play_state_changed", "1"));
  // The file name joins artist and album from the message under the artwork_path of the
  // configuration.
  EXPECT_TRUE(has("artwork_transfer_done", "/data/art/artwork_Band_Album.jpg"));
  // ASSERT_NE returns from the lambda only, which is enough to keep the two reads after it from a
  // null session.
  on_loop([&] {
    ipod_device_session* d = ctx_->devices;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->protocol_in_use, 2);
    EXPECT_EQ(d->artwork_size, jpeg.size());
  });
  phone.stop();
  close(fd);
}

}  // namespace
}  // namespace appledevd::test
