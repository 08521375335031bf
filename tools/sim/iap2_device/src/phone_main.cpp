// sim-iap2-phone SOCKET|tty:PATH ADDRESS HOLD_MS [iap1|play|playing]
// A simulated phone handed over on an abstract local socket the way the
// Bluetooth stack does it: the address text first, then the link. With
// tty:PATH it is a USB host on the gadget's TTY instead: PATH (under the
// root) links to the slave of a pseudo-terminal whose master it holds. Holds the
// connection HOLD_MS after the link came up (or the iAP1 answer went out),
// then leaves; it waits 20 s for its link, less when the connection closes.
// "play": after the link it identifies, plays a track with
// artwork and, when asked for its media library, syncs a small one;
// "playing" does the same, then sends the now-playing playback state once a
// second while it holds (the elapsed time moving on), as a playing phone does.
// SIGTERM or SIGINT makes it leave at once, as when its time is up.
#include <cutils/sockets.h>
#include <fcntl.h>
#include <hu/pathroot.h>
#include <hu/clock.h>
#include <hu/leavesignal.h>
#include <hu/ptylink.h>
#include <hu/usage.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "iap2sim/device.h"
#include "iap2sim/phone.h"

namespace {

using namespace iap2sim::devmsg;

int play(int fd, const char* name, uint64_t hold_ms, bool updates) {
  auto phone = std::make_unique<iap2sim::Phone>(fd);
  phone->setRecordLimit(0);  // what it saw is counted and printed, not kept
  phone->start();
  if (!phone->identify() || !phone->waitFor(0x5000)) {
    printf("sim-iap2-phone %s: not identified\n", name);
    return 1;
  }
  printf("sim-iap2-phone %s: identified, %zu accessory messages\n", name, phone->messageCount());
  NowPlaying n;
  n.hasItem = true;
  n.title = "Bench Song";
  n.artist = "Bench Band";
  n.album = "Bench Album";
  n.durationMs = 215000;
  n.artworkBuffer = 1;
  n.hasPlayback = true;
  n.status = 1;
  n.queueIndex = 0;
  n.queueCount = 3;
  phone->send(nowPlaying(n));
  std::vector<uint8_t> jpeg(4096);
  for (size_t i = 0; i < jpeg.size(); i++) jpeg[i] = static_cast<uint8_t>(i);
  jpeg[0] = 0xFF;
  jpeg[1] = 0xD8;
  phone->sendFile(1, jpeg);
  printf("sim-iap2-phone %s: playing \"%s\" with %zu bytes of artwork\n", name, n.title.c_str(),
         jpeg.size());
  if (phone->waitFor(0x4C00, 1, 1000)) {
    phone->send(mediaLibraryInformation({{"Bench Library", "ML1"}}));
    if (phone->waitFor(0x4C03)) {
      LibraryUpdate u;
      u.uid = "ML1";
      u.revision = "1";
      u.progress = 100;
      const char* titles[] = {"Alpha", "Beta", "Gamma"};
      for (uint64_t i = 0; i < 3; i++) {
        MediaItem m;
        m.id = i + 1;
        m.title = titles[i];
        m.artist = "Bench Band";
        m.artistId = 7;
        m.album = i < 2 ? "First Album" : "Second Album";
        m.albumId = i < 2 ? 70 : 71;
        m.types = {0};
        u.items.push_back(m);
      }
      Playlist pl;
      pl.id = 50;
      pl.name = "Bench Mix";
      pl.geniusMix = 1;
      pl.contentBuffer = 2;
      u.playlists.push_back(pl);
      phone->send(mediaLibraryUpdate(u));
      phone->sendFile(2, playlistFile({1, 2, 3}));
      printf("sim-iap2-phone %s: library ML1 synced: 3 tracks, 1 playlist\n", name);
    }
  }
  fflush(stdout);
  if (updates) {
    NowPlaying u;
    u.hasPlayback = true;
    u.status = 1;
    u.elapsedMs = 0;
    const int64_t end = hu_clock_monotonic_ns() + int64_t(hold_ms) * 1000000;
    int64_t next = hu_clock_monotonic_ns();
    while (next < end) {
      phone->send(nowPlaying(u));
      u.elapsedMs += 1000;
      next += 1000000000LL;
      if (hu::test::hold_until(next < end ? next : end)) break;
    }
  } else {
    hu::test::hold_ms(hold_ms);
  }
  phone->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-iap2-phone SOCKET|tty:PATH ADDRESS HOLD_MS [iap1|play|playing]\n"
      "A phone on the abstract socket SOCKET (ADDRESS sent first; \"-\" for none) or\n"
      "on a pseudo-terminal linked at the system path PATH under HU_ROOT; stays\n"
      "HOLD_MS milliseconds after the link came up. iap1: answers the detection as an\n"
      "iAP1 device; play: identifies, plays a track and syncs a small media library;\n"
      "playing: the same, then its playback state (elapsed time) once a second.\n"
      "SIGTERM or SIGINT: leaves at once.\n";
  hu_usage_check(argc, argv, kUsage, "");
  hu_require_sandbox(argv[0]);
  hu::test::leave_on_signal();
  if (argc < 4) return hu_usage_fail(kUsage);
  if (argc > 5) return hu_usage_unexpected(argv[0], argv[5], kUsage);
  if (argc > 4 && strcmp(argv[4], "iap1") != 0 && strcmp(argv[4], "play") != 0 && strcmp(argv[4], "playing") != 0)
    return hu_usage_unexpected(argv[0], argv[4], kUsage);
  char* end = nullptr;
  const long hold = strtol(argv[3], &end, 10);
  if (!argv[1][0] || end == argv[3] || *end || hold < 0 || hold > 3600000) {
    fprintf(stderr, "sim-iap2-phone: needs a SOCKET and HOLD_MS 0-3600000\n");
    return 2;
  }
  int fd = -1;
  if (strncmp(argv[1], "tty:", 4) == 0) {
    fd = hu::test::pty_link(hu::path(argv[1] + 4)).master;
    if (fd >= 0) printf("sim-iap2-phone: waiting on %s\n", argv[1] + 4);
    fflush(stdout);
  } else {
    fd = socket_local_client(argv[1], ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  }
  if (fd < 0) {
    printf("sim-iap2-phone: cannot connect to %s\n", argv[1]);
    return 1;
  }
  if (strcmp(argv[2], "-") != 0) {
    size_t n = strlen(argv[2]) + 1;
    if (send(fd, argv[2], n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return 1;
  }
  if (argc > 4 && (strcmp(argv[4], "play") == 0 || strcmp(argv[4], "playing") == 0)) {
    int status = play(fd, argv[1], static_cast<uint64_t>(atoi(argv[3])), strcmp(argv[4], "playing") == 0);
    close(fd);
    printf("sim-iap2-phone %s: left\n", argv[1]);
    return status;
  }
  iap2sim::Config cfg;
  bool iap1 = argc > 4 && strcmp(argv[4], "iap1") == 0;
  if (iap1) cfg.behaviour = iap2sim::Behaviour::Iap1Only;
  int status = 0;
  {
    iap2sim::Device phone(fd, cfg);
    phone.setRecordLimit(0);
    phone.start();
    if (iap1) {
      bool asked = phone.waitChange([&] { return phone.receivedCount() > 0; });
      printf("sim-iap2-phone %s: %s\n", argv[1], asked ? "answered the detection with iAP1" : "no detection");
      status = asked ? 0 : 1;
    } else {
      // A phone waits a while for an accessory that is short of something;
      // one the accessory refuses finds its connection closed at once.
      bool up = phone.waitChange([&] { return phone.connected() || phone.ended(); }, 20000) && phone.connected();
      printf("sim-iap2-phone %s: link %s\n", argv[1], up ? "up" : phone.ended() ? "not up: connection closed" : "not up");
      status = up ? 0 : 1;
    }
    fflush(stdout);
    hu::test::hold_ms(static_cast<uint64_t>(atoi(argv[3])));
    phone.stop();
  }
  close(fd);
  printf("sim-iap2-phone %s: left\n", argv[1]);
  return status;
}
