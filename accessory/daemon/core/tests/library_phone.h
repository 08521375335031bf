#pragma once
// A simulated phone on the daemon's Bluetooth socket offering a large media
// library, and what the accessory then asked it to play. Shared by the
// end-to-end tests and the Java bridge's test driver (no test framework here).
#include <appledev/jxq_ipod_client.h>
#include <cutils/sockets.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <iap2control/codec.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_runner.h"
#include "iap2sim/phone.h"

namespace appledevd::test {

// The library: track i (0-based) is the i-th the library lists ("Track
// 00001" first). Ids are 2^63 and above and run against the name order;
// every third track, the first among them, is of the genre "Jazz & Blues".
struct BigLibrary {
  static constexpr const char* kUid = "ML1";
  static constexpr uint64_t kJazzId = 0x8000000000000900ull;
  static constexpr uint64_t kRockId = 0x8000000000000901ull;
  // Items per update message: well under the 64 KB a message carries.
  static constexpr int kPerUpdate = 800;

  static std::string title(int i) {
    char t[24];
    snprintf(t, sizeof t, "Track %05d", i + 1);
    return t;
  }
  static uint64_t id(int i) { return 0xF000000000000000ull - 3ull * static_cast<uint64_t>(i); }
  static bool jazz(int i) { return i % 3 == 0; }
  // Track index of the k-th jazz track.
  static int jazz_track(int k) { return 3 * k; }
  static int jazz_count(int tracks) { return (tracks + 2) / 3; }
};

// A phone handed over on the daemon's Bluetooth socket the way the Bluetooth
// stack does it, identified and with its now-playing updates started. `fd`
// gets the socket (close it after stopping the phone); none on failure.
inline std::unique_ptr<iap2sim::Phone> bluetooth_phone(int* fd,
                                                       const char* address = "00:11:22:33:44:55") {
  *fd = socket_local_client("bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (*fd < 0) return nullptr;
  size_t n = strlen(address) + 1;
  if (send(*fd, address, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return nullptr;
  auto phone = std::make_unique<iap2sim::Phone>(*fd);
  phone->start();
  if (!phone->identify() || !phone->waitFor(0x5000)) {
    phone->stop();
    return nullptr;
  }
  return phone;
}

// The phone announces its library once the accessory asks for it and sends
// `tracks` tracks as updates (the daemon must run with the media-library
// plug-in).
inline bool offer_library(iap2sim::Phone& phone, int tracks) {
  using namespace iap2sim::devmsg;
  if (!phone.waitFor(iap2msg::StartMediaLibraryInformation.id)) return false;
  phone.send(mediaLibraryInformation({{"Library", BigLibrary::kUid}}));
  if (!phone.waitFor(iap2msg::StartMediaLibraryUpdates.id)) return false;
  for (int first = 0; first < tracks; first += BigLibrary::kPerUpdate) {
    LibraryUpdate u;
    u.uid = BigLibrary::kUid;
    u.revision = "rev-" + std::to_string(first);
    int last = std::min(tracks, first + BigLibrary::kPerUpdate);
    u.progress = last == tracks ? 100 : last * 100 / tracks;
    for (int i = first; i < last; i++) {
      MediaItem m;
      m.id = BigLibrary::id(i);
      m.title = BigLibrary::title(i);
      m.genre = BigLibrary::jazz(i) ? "Jazz & Blues" : "Rock";
      m.genreId = BigLibrary::jazz(i) ? BigLibrary::kJazzId : BigLibrary::kRockId;
      m.types = {0};
      u.items.push_back(std::move(m));
    }
    phone.send(mediaLibraryUpdate(u));
  }
  return true;
}

// Waits until the client, bound to the phone, counts `tracks` tracks
// (the link thread writes the updates in order). Leaves the selection reset.
inline bool wait_tracks(jxq_ipod_client* c, int tracks, int timeout_ms = 20000) {
  // The sync is slow on a loaded machine: give up only once the count has
  // stopped growing for the whole time-out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool found = false;
  int seen = -1;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    jxq_ipod_media_lib_reset_selection(c, JXQIPOD_HIERARCHY_AUDIO);
    jxq_ipod_media_lib_select_category(c, JXQIPOD_CATEGORY_TRACK);
    int count = jxq_ipod_media_lib_get_items_count(c);
    found = count == tracks;
    if (count > seen) {
      seen = count;
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  jxq_ipod_media_lib_reset_selection(c, JXQIPOD_HIERARCHY_AUDIO);
  return found;
}

// A PlayMediaLibraryItems as the phone received it.
struct PlayedItems {
  std::vector<uint64_t> ids;
  uint32_t start = 0;
  std::string library;
};

// The n-th PlayMediaLibraryItems the phone received (1 the first), waiting
// for it; false when it did not come or is malformed.
inline bool played_items(const iap2sim::Phone& phone, size_t n, PlayedItems* out,
                         int timeout_ms = 5000) {
  if (!phone.waitFor(iap2msg::PlayMediaLibraryItems.id, n, timeout_ms)) return false;
  auto all = phone.messagesWithId(iap2msg::PlayMediaLibraryItems.id);
  const iap2sim::ControlMessage& m = all[n - 1];
  const iap2sim::Param* ids = m.find(0);
  const iap2sim::Param* start = m.find(1);
  const iap2sim::Param* uid = m.find(2);
  if (!ids || ids->data.size() % 8 || !start || start->data.size() != 4 || !uid) return false;
  *out = {};
  for (size_t k = 0; k < ids->data.size(); k += 8) {
    uint64_t v = 0;
    for (size_t b = 0; b < 8; b++) v = v << 8 | ids->data[k + b];
    out->ids.push_back(v);
  }
  for (uint8_t b : start->data) out->start = out->start << 8 | b;
  out->library = uid->asText();
  return true;
}

// The ids of tracks first .. first + count - 1 of the library.
inline std::vector<uint64_t> library_ids(int first, int count) {
  std::vector<uint64_t> ids;
  for (int i = first; i < first + count; i++) ids.push_back(BigLibrary::id(i));
  return ids;
}

// The daemon with the media-library plug-in under a fresh root, a phone on
// its Bluetooth socket offering `tracks` tracks, and a library client bound
// to the phone once every track is in the plug-in. Built once, it serves
// many checks that leave the library as it is.
class LibraryRig {
 public:
  LibraryRig() = default;
  ~LibraryRig() { stop(); }
  LibraryRig(const LibraryRig&) = delete;
  LibraryRig& operator=(const LibraryRig&) = delete;

  // The step that failed, or none.
  const char* start(const char* plugin, int tracks) {
    hu::test::write_file("/etc/appledevd-orlenta.cfg", "[General]\nmax_iap_version=2\n");
    hu_mkdirs(hu::path("/dev/bus/usb/001").c_str(), 0755);  // the USB transport looks for it
    // The daemon sets its SIGPIPE handler at start; the program it runs in
    // here (a test, a JVM) keeps its own (every send uses MSG_NOSIGNAL).
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    bool started = daemon_.start({"-m", plugin});
    sigaction(SIGPIPE, &pipe_action, nullptr);
    if (!started) return "the daemon did not start";
    phone_ = bluetooth_phone(&fd_);
    if (!phone_) return "the phone was not identified";
    if (!offer_library(*phone_, tracks)) return "the library was not asked for";
    client_ = jxq_ipod_connect(nullptr);
    if (!client_) return "the client did not connect";
    if (jxq_ipod_open_session_sync(client_, 0) != 1) return "no session with the phone";
    if (!wait_tracks(client_, tracks)) return "the library did not arrive whole";
    return nullptr;
  }
  void stop() {
    if (client_) jxq_ipod_close(client_);
    client_ = nullptr;
    if (phone_) phone_->stop();
    phone_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    daemon_.stop();
  }
  iap2sim::Phone& phone() { return *phone_; }
  jxq_ipod_client* client() { return client_; }

 private:
  hu::test::TempRoot root_;
  DaemonRunner daemon_;
  std::unique_ptr<iap2sim::Phone> phone_;
  int fd_ = -1;
  jxq_ipod_client* client_ = nullptr;
};

}  // namespace appledevd::test
