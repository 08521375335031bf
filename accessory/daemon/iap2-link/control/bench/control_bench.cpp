// Codec throughput on a 1,024-item MediaLibraryUpdate, and the sync of
// 10,000 items from the simulated device into a counting plug-in.
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "iap2control/codec.h"
#include "iap2control/control.h"
#include "iap2sim/phone.h"

namespace {

// Times three paths: encoding a large MediaLibraryUpdate, decoding one, and carrying a whole
// library from a simulated phone to plug-in callbacks. The first two share one builder function
// and differ only in which half sits inside the timed loop. The third wires a socket pair between
// the phone and a daemon device, pumps received bytes on a reader thread, completes the handshake
// untimed and then times the updates alone. Its callbacks report through two global counters,
// which also tell the main thread when the sync has ended.
iap2_builder library_update(int items) {
  iap2_builder b(iap2msg::MediaLibraryUpdate);
  iap2_add_text(&b, 0, "ML1");
  iap2_add_text(&b, 1, "rev-7");
  for (int i = 0; i < items; i++) {
    iap2_builder g(iap2msg::MediaItemGroup);
    iap2_add_u64(&g, 0, static_cast<uint64_t>(i));
    iap2_add_text(&g, 1, "Title");
    iap2_add_u8(&g, 2, 0);
    iap2_add_u32(&g, 4, 1000);
    iap2_add_text(&g, 12, "Art");
    iap2_add_group(&b, 2, g);
  }
  return b;
}

void BM_EncodeLibraryUpdate(benchmark::State& state) {
  iap2_builder b = library_update(1024);
  uint32_t len = 0;
  for (auto _ : state) {
    // A null pointer makes the encoder allocate. Left over from the last round, it would be
    // written to after its free.
    uint8_t* out = nullptr;
    encodeMediaLibraryUpdate(b, &out, &len);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  // One message is 48,152 bytes: 1,024 items of 47 bytes, 18 bytes for the two texts and the
  // 6-byte header.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_EncodeLibraryUpdate);

void BM_DecodeLibraryUpdate(benchmark::State& state) {
  uint8_t* out = nullptr;
  uint32_t len = 0;
  encodeMediaLibraryUpdate(library_update(1024), &out, &len);
  for (auto _ : state) {
    iap2_record r;
    decodeMediaLibraryUpdate(out, len, &r);
    benchmark::DoNotOptimize(r.values.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
  // Decoded values point into this buffer, so it outlives the last decode.
  free(out);
}
BENCHMARK(BM_DecodeLibraryUpdate);

// Globals, because the callbacks are captureless lambdas turned into plain function pointers.
std::atomic<int> g_tracks{0};
std::atomic<int> g_ends{0};

// 10,000 items from the simulated device through the daemon's link into a
// plug-in that counts tracks.
void BM_SyncIntoPlugin(benchmark::State& state) {
  hu::log_set_stderr(false);
  hu::test::TempRoot root;
  const int kItems = 10000, kPerUpdate = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    ipod_daemon_context ctx{};
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive, so a thread that holds the context lock can take it again.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&ctx.mutex, &a);
    ctx.highest_protocol_mode = 2;
    ctx.media_library.init = reinterpret_cast<void*>(+[](ipod_media_library_context*, const char*) {});
    ctx.media_library.insert_track = reinterpret_cast<void*>(+[](ipod_media_library_context*) {
      g_tracks++;
      return 1;
    });
    ctx.media_library.end_transaction = reinterpret_cast<void*>(+[](ipod_media_library_context*) {
      g_ends++;
      return 1;
    });
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    ipod_device_session* d = ipod_device_add(&ctx);
    d->transport = IPOD_TRANSPORT_BLUETOOTH;
    d->io->bt_fd = sv[0];
    iap2sim::Phone phone(sv[1]);
    phone.start();
    ipod_device_create_link(d);
    std::atomic<bool> run{true};
    std::thread reader([&] {
      std::vector<uint8_t> buf(65536);
      while (run) {
        pollfd p{sv[0], POLLIN, 0};
        // The 2 ms timeout lets the loop notice that run was cleared even when no bytes come.
        if (poll(&p, 1, 2) <= 0) continue;
        ssize_t n = read(sv[0], buf.data(), buf.size());
        if (n > 0) ipod_device_recv(d, buf.data(), static_cast<uint32_t>(n));
      }
    });
    iAP2LinkRunLoopOnAttach(static_cast<iAP2LinkRunLoop*>(d->link_run_loop));
    phone.identify(30000);
    // Waits for StartMediaLibraryInformation, then for StartMediaLibraryUpdates (0x4C03), so
    // updates are sent only once asked for.
    phone.waitFor(0x4C00, 1, 30000);
    phone.send(iap2sim::devmsg::mediaLibraryInformation({{"Library", "ML1"}}));
    phone.waitFor(0x4C03, 1, 30000);
    std::vector<std::vector<uint8_t>> updates;
    for (int at = 0; at < kItems; at += kPerUpdate) {
      iap2sim::devmsg::LibraryUpdate u;
      u.uid = "ML1";
      for (int i = at; i < at + kPerUpdate; i++) {
        iap2sim::devmsg::MediaItem m;
        m.id = static_cast<uint64_t>(i);
        m.title = "Title";
        m.artist = "Artist";
        m.types = {0};
        u.items.push_back(m);
      }
      updates.push_back(iap2sim::devmsg::mediaLibraryUpdate(u));
    }
    g_tracks = 0;
    g_ends = 0;
    state.ResumeTiming();
    for (auto& u : updates) phone.send(u);
    // 10,000 items at 1,000 per update make 10 transactions to wait for.
    iap2sim::Device::waitFor([&] { return g_ends.load() >= kItems / kPerUpdate; }, 60000);
    state.PauseTiming();
    if (g_tracks != kItems)
      fprintf(stderr, "sync: %d of %d items, %d updates\n", g_tracks.load(), kItems, g_ends.load());
    phone.stop();
    run = false;
    // The reader passes bytes to the device, so it must have ended before the device is removed.
    reader.join();
    d->io->bt_fd = -1;
    ipod_device_remove(&ctx, d);
    close(sv[0]);
    close(sv[1]);
    pthread_mutex_destroy(&ctx.mutex);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}
// Wall time counts, since much of the work runs on threads other than the one being timed.
BENCHMARK(BM_SyncIntoPlugin)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
