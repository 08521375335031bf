// The iAP2 link under load, through the daemon running in this process and a
// simulated phone on the Bluetooth socket: a burst of 1,000 outgoing control
// messages (queued on the daemon's loop as client operations queue them,
// timed until the phone has them all), and a 1,000-track media-library sync
// from the phone into the media-library plug-in (timed until a client counts
// the tracks in the plug-in's database).
#include <appledev/jxq_ipod_client.h>
#include <appledevd/appledevd.h>
#include <appledevd/devices.h>
#include <benchmark/benchmark.h>
#include <cutils/sockets.h>
#include <event2/event.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <iap2control/codec.h>
#include <iap2control/control.h>
#include <iap2link/iAP2LinkRunLoop.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "phone_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

class Rig {
 public:
  Rig() : daemon_("[General]\nmax_iap_version=2\n", {"-m", APPLEDEVMEDIALIB}) {
    if (!daemon_.ctx()) {
      why_ = "the daemon did not start";
      return;
    }
    why_ = phone_.start("00:11:22:33:44:55", 30000);
    ready_ = why_ == nullptr;
  }
  bool ready() const { return ready_; }
  const char* why() const { return why_; }
  iap2sim::Phone& phone() { return phone_.phone(); }
  void on_loop(std::function<void()> fn) { daemon_.on_loop(std::move(fn)); }
  iAP2Link* link() {
    iAP2Link* l = nullptr;
    on_loop([&] {
      for (ipod_device_session* d = daemon_.ctx()->devices; d; d = d->next)
        if (auto* rl = static_cast<iAP2LinkRunLoop*>(d->link_run_loop)) l = rl->link;
    });
    return l;
  }

 private:
  appledevd::bench::DaemonRig daemon_;
  appledevd::bench::BluetoothPhone phone_;
  bool ready_ = false;
  const char* why_ = "";
};

Rig& rig() {
  static Rig r;
  return r;
}

// 1,000 PowerSourceUpdate messages queued on the loop thread, one after the
// other, as the client operations queue theirs. Timed until the phone has
// the last one that arrives; a message that never comes shows in
// `delivered` (the wait for more ends 3 s after the last arrival).
void BM_OutgoingBurst1000(benchmark::State& state) {
  if (!rig().ready()) {
    state.SkipWithError(rig().why());
    return;
  }
  constexpr int kMessages = 1000;
  iAP2Link* link = rig().link();
  const uint16_t id = iap2msg::PowerSourceUpdate.id;
  double queued_ms = 0, accepted_total = 0, delivered_total = 0, last_ms = 0;
  for (auto _ : state) {
    size_t before = rig().phone().messagesWithId(id).size();
    auto t0 = Clock::now();
    int accepted = 0;
    rig().on_loop([&] {
      for (int i = 0; i < kMessages; i++)
        accepted += iap2_send_power_source_update(link, static_cast<uint16_t>(i), 1);
    });
    queued_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    size_t got = 0;
    auto last = Clock::now();
    while (got < kMessages && Clock::now() - last < std::chrono::seconds(3)) {
      size_t now = rig().phone().messagesWithId(id).size() - before;
      if (now != got) {
        got = now;
        last = Clock::now();
      }
      if (got < kMessages) rig().phone().waitFor(id, before + got + 1, 10);
    }
    state.SetIterationTime(std::chrono::duration<double>(last - t0).count());
    last_ms += std::chrono::duration<double, std::milli>(last - t0).count();
    accepted_total += accepted;
    delivered_total += static_cast<double>(got);
  }
  double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["queue_ms"] = queued_ms / n;
    state.counters["accepted"] = accepted_total / n;
    state.counters["delivered"] = delivered_total / n;
    state.counters["last_arrival_ms"] = last_ms / n;
  }
}

// A client on the phone's session that hears the library's progress.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  int last = -2;
  static void cb(jxq_ipod_client*, jxq_ipod_event* ev, void* user) {
    auto* self = static_cast<Progress*>(user);
    if (jxq_ipod_event_type(ev) != JXQIPOD_EVENT_MEDIALIBRARYUPDATE) return;
    std::lock_guard<std::mutex> lk(self->mu);
    self->last = jxq_ipod_event_get_media_lib_update_progress(ev);
    self->cv.notify_all();
  }
  bool wait_for(int value) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(120), [&] { return last == value; });
  }
};

// 1,000 tracks in ten updates, the last with progress 100; done when the
// plug-in's database answers 1,000 tracks.
void BM_LibrarySync1000(benchmark::State& state) {
  if (!rig().ready()) {
    state.SkipWithError(rig().why());
    return;
  }
  constexpr int kTracks = 1000, kPerUpdate = 100;
  Progress progress;
  jxq_ipod_client* c = jxq_ipod_connect(nullptr);
  if (!c || jxq_ipod_open_session_sync(c, 0) != 1) {
    state.SkipWithError("no session");
    if (c) jxq_ipod_close(c);
    return;
  }
  // The selection: every track of the library.
  jxq_ipod_media_lib_reset_selection(c, 1);
  jxq_ipod_media_lib_select_category(c, JXQIPOD_CATEGORY_TRACK);
  jxq_ipod_set_event_cb(c, Progress::cb, &progress);
  jxq_ipod_set_loopthread(c, 1);
  rig().phone().send(iap2sim::devmsg::mediaLibraryInformation({{"Library", "ML1"}}));
  if (!rig().phone().waitFor(iap2msg::StartMediaLibraryUpdates.id, 1, 30000)) {
    state.SkipWithError("no library updates asked for");
    jxq_ipod_close(c);
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<uint8_t>> updates;
    for (int at = 0; at < kTracks; at += kPerUpdate) {
      iap2sim::devmsg::LibraryUpdate u;
      u.uid = "ML1";
      u.reset = at == 0;
      u.progress = at + kPerUpdate >= kTracks ? 100 : (at * 100) / kTracks;
      for (int i = at; i < at + kPerUpdate; i++) {
        iap2sim::devmsg::MediaItem m;
        m.id = static_cast<uint64_t>(round) * kTracks + static_cast<uint64_t>(i) + 1;
        m.title = "Track " + std::to_string(i);
        m.artist = "Artist " + std::to_string(i % 50);
        m.artistId = static_cast<uint64_t>(i % 50) + 1;
        m.album = "Album " + std::to_string(i % 100);
        m.albumId = static_cast<uint64_t>(i % 100) + 1;
        m.types = {0};
        u.items.push_back(m);
      }
      updates.push_back(iap2sim::devmsg::mediaLibraryUpdate(u));
    }
    {
      std::lock_guard<std::mutex> lk(progress.mu);
      progress.last = -2;
    }
    round++;
    state.ResumeTiming();
    for (auto& u : updates) rig().phone().send(u);
    // The last update's progress comes before its tracks are written; the
    // count waits for the device while the update holds it.
    int count = progress.wait_for(100) ? jxq_ipod_count_item_identifiers_current_filter_sync(c) : -1;
    if (count != kTracks) {
      state.SkipWithError(("plug-in holds " + std::to_string(count) + " tracks").c_str());
      break;
    }
  }
  jxq_ipod_close(c);
}

BENCHMARK(BM_OutgoingBurst1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LibrarySync1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
