// Value-tree encode/decode throughput, request round trips, track-list and
// artwork replies against the fake daemon.
#include <appledev/jxq_ipod_client.h>
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>

#include <hu/pathroot.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_daemon.h"

namespace {

using appledev::test::FakeDaemon;
using appledev::test::make_device;

// Builds four entries with serials F2LXK000HG7F to F2LXK003HG7F. The caller owns the returned
// tree: encode and decode free it, while BM_RequestRoundTrip gives it to the daemon.
serialize_value* device_list() {
  serialize_value* list = serialize_array();
  for (int i = 0; i < 4; i++) {
    char serial[32];
    snprintf(serial, sizeof serial, "F2LXK0%02dHG7F", i);
    // The arguments vary with i so the entries differ: the second runs 1, 2, 1, 2, the third 0 to
    // 3 and the last 4 to 7.
    serialize_array_add(list, make_device(serial, 1 + i % 2, i % 4, 1, 4 + i));
  }
  return list;
}

// A larger tree than device_list: 1,000 hashes of six fields that mix strings, integers and raw
// bytes, so the codec meets several value types on every element. The caller frees it.
serialize_value* track_array() {
  serialize_value* list = serialize_array_reserve(1000);
  for (int i = 0; i < 1000; i++) {
    char buf[64];
    serialize_value* t = serialize_hash();
    snprintf(buf, sizeof buf, "Track title number %d", i);
    serialize_hash_add(t, "title", serialize_string(buf));
    serialize_hash_add(t, "artist", serialize_string("Some Artist"));
    serialize_hash_add(t, "album", serialize_string("An Album Name"));
    // These are the int's own bytes in host order, unlike the eight big-endian bytes
    // db_track_reply builds.
    serialize_hash_add(t, "uid", serialize_bytes(&i, sizeof i));
    serialize_hash_add(t, "duration", serialize_int(180000 + i));
    serialize_hash_add(t, "index", serialize_int(i));
    serialize_array_add(list, t);
  }
  return list;
}

// The tree is built once before the loop, so the timing covers serialize and the release of its
// buffer but not the making of the values.
void encode(benchmark::State& state, serialize_value* (*make)()) {
  serialize_value* tree = make();
  uint32_t size = 0;
  for (auto _ : state) {
    void* buf = serialize(tree, &size);
    benchmark::DoNotOptimize(buf);
    free(buf);
  }
  // The same tree is encoded on every pass, so the last size stands for all of them. The count is
  // widened to 64 bits before multiplying, since iterations times size can pass 32 bits.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  serialize_free(tree);
}

// One buffer is encoded up front and parsed again on every pass. Freeing the parsed tree is inside
// the loop, so its cost is part of the result.
void decode(benchmark::State& state, serialize_value* (*make)()) {
  serialize_value* tree = make();
  uint32_t size = 0;
  void* buf = serialize(tree, &size);
  for (auto _ : state) {
    serialize_value* v = unserialize(buf, size);
    benchmark::DoNotOptimize(v);
    serialize_free(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  free(buf);
  serialize_free(tree);
}

// The BENCHMARK macro registers functions that take just the state, so these wrappers bind the
// tree to use. Each tree is run through both directions.
void BM_EncodeDeviceList(benchmark::State& s) { encode(s, device_list); }
void BM_DecodeDeviceList(benchmark::State& s) { decode(s, device_list); }
void BM_EncodeTrackArray1000(benchmark::State& s) { encode(s, track_array); }
void BM_DecodeTrackArray1000(benchmark::State& s) { decode(s, track_array); }
BENCHMARK(BM_EncodeDeviceList);
BENCHMARK(BM_DecodeDeviceList);
BENCHMARK(BM_EncodeTrackArray1000);
BENCHMARK(BM_DecodeTrackArray1000);

// Times one keep-alive request at a time, from the call to its answer. The daemon has to be
// listening before the client connects, and the client is closed before the daemon and the root go
// out of scope.
void BM_RequestRoundTrip(benchmark::State& state) {
  hu::log_set_stderr(false);
  hu::test::TempRoot root;
  FakeDaemon daemon;
  if (!daemon.listen_abstract()) {
    state.SkipWithError("cannot listen");
    return;
  }
  daemon.set_devices(device_list());
  jxq_ipod_client* c = jxq_ipod_connect(nullptr);
  if (!c) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    // SkipWithError does not leave the loop by itself. A break is used rather than a return so
    // that the client is still closed below.
    if (jxq_ipod_keep_alive_sync(c) != 1) {
      state.SkipWithError("request failed");
      break;
    }
  }
  jxq_ipod_close(c);
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond);

// The GET_DB_TRACK_INFO reply for `n` tracks: 8 elements per track after element 0.
serialize_value* db_track_reply(int n) {
  // One element for the request name plus eight per track, so 1,000 tracks reserve 8,001.
  serialize_value* a = serialize_array_reserve(1 + 8 * static_cast<uint32_t>(n));
  serialize_array_add(a, serialize_string("get_db_track_info"));
  for (int i = 0; i < n; i++) {
    char buf[64];
    // The index goes big-endian into the low four bytes, which makes each uid distinct: i = 258
    // gives 0, 0, 0, 0, 0, 0, 1, 2.
    uint8_t uid[8] = {0, 0, 0, 0, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                      static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    // The layout is positional: an integer, five strings, an integer and the uid bytes. Adding or
    // dropping one element here shifts every later track, and the reserve above counts on eight.
    serialize_array_add(a, serialize_int(1));
    snprintf(buf, sizeof buf, "Track title number %d", i);
    serialize_array_add(a, serialize_string(buf));
    serialize_array_add(a, serialize_string("Some Artist"));
    serialize_array_add(a, serialize_string("An Album Name"));
    serialize_array_add(a, serialize_string("Genre"));
    serialize_array_add(a, serialize_string("Composer"));
    serialize_array_add(a, serialize_int(180000 + i));
    serialize_array_add(a, serialize_bytes(uid, 8));
  }
  return a;
}

// A client on a fake daemon that answers `code` with `reply` (kept).
struct Session {
  // Members are destroyed in reverse order, after the destructor body has closed the client: first
  // the daemon, then the root. Keep the root declared first.
  hu::test::TempRoot root;
  FakeDaemon daemon;
  jxq_ipod_client* client = nullptr;
  // Any failure leaves client null, so callers need one test for listen, connect and open errors
  // alike. The handler is set before connecting, so it is in place for the first request.
  Session(int code, serialize_value* reply) {
    hu::log_set_stderr(false);
    if (!daemon.listen_abstract()) return;
    // The lambda holds the bare reply pointer, so the tree has to outlive the daemon. Callers
    // ensure this by declaring their owning pointer before the Session, which makes it go last.
    daemon.set_handler([code, reply](FakeDaemon& d, const appledev::test::Request& r) {
      // Returning false declines the request; the handler answers nothing but the one code it was
      // given.
      if (r.code != code) return false;
      // A copy is sent each time because the same reply has to serve every iteration.
      d.reply(r.conn, r.tid, serialize_dup(reply));
      return true;
    });
    client = jxq_ipod_connect(nullptr);
    if (client && jxq_ipod_open_session_sync(client, 0) != 1) {
      jxq_ipod_close(client);
      client = nullptr;
    }
  }
  ~Session() {
    if (client) jxq_ipod_close(client);
  }
};

// ru_maxrss is a high-water mark for the whole process, in kilobytes on Linux. It never falls, so
// a benchmark also shows the peak reached by those run before it in the same process.
long peak_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Fetch 1,000 tracks and read every field through the accessors.
void BM_DbTrackInfo1000(benchmark::State& state) {
  serialize_value* reply = db_track_reply(1000);
  std::unique_ptr<serialize_value, decltype(&serialize_free)> keep(reply, serialize_free);
  Session s(80, reply);
  if (!s.client) {
    state.SkipWithError("no session");
    return;
  }
  // Taken once the reply tree and session exist, so the growth reported below leaves out their
  // set-up. It is 0 if the loop never exceeds an earlier peak.
  long before = peak_rss_kb();
  // Collects the accessors' return values; handing the sum to DoNotOptimize below keeps the
  // compiler from treating the reads as unused.
  int64_t sum = 0;
  for (auto _ : state) {
    if (jxq_ipod_get_db_track_info_sync(s.client, 0, 1000, 0xFF) != 1) {
      state.SkipWithError("request failed");
      break;
    }
    serialize_value* list = jxq_ipod_get_result_db_track_info(s.client);
    int n = jxq_ipod_get_result_db_track_info_count(list);
    // Eight accessor calls per track, so a full reply of 1,000 tracks costs 8,000 calls per
    // iteration on top of the request.
    for (int i = 0; i < n; i++) {
      const char* t;
      int v;
      const uint8_t* uid;
      sum += jxq_ipod_get_result_db_track_info_name(list, i, &t);
      sum += jxq_ipod_get_result_db_track_info_artist(list, i, &t);
      sum += jxq_ipod_get_result_db_track_info_album(list, i, &t);
      sum += jxq_ipod_get_result_db_track_info_genre(list, i, &t);
      sum += jxq_ipod_get_result_db_track_info_composer(list, i, &t);
      sum += jxq_ipod_get_result_db_track_info_duration(list, i, &v);
      sum += jxq_ipod_get_result_db_track_info_capability(list, i, &v);
      sum += jxq_ipod_get_result_db_track_info_uid(list, i, &uid);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
  state.counters["rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
  // Items are tracks, so the reported rate is tracks per second and not requests per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_DbTrackInfo1000)->Unit(benchmark::kMillisecond);

constexpr int kArtworkHeight = 512;
constexpr int kArtworkStride = 2048;  // 1 MiB

// A 1 MiB artwork reply carried as bytes.
void BM_ArtworkBytes1M(benchmark::State& state) {
  std::vector<uint8_t> image(static_cast<size_t>(kArtworkHeight) * kArtworkStride, 0x5A);
  serialize_value* reply = serialize_hash();
  // The width is in pixels at four bytes each: a stride of 2048 gives 512, which makes the image
  // 512 by 512.
  serialize_hash_add(reply, "width", serialize_int(kArtworkStride / 4));
  serialize_hash_add(reply, "height", serialize_int(kArtworkHeight));
  serialize_hash_add(reply, "rowstride", serialize_int(kArtworkStride));
  serialize_hash_add(reply, "image", serialize_bytes(image.data(), static_cast<uint32_t>(image.size())));
  // Declared before the Session so that it is destroyed after it; the session's handler copies
  // from this tree for every request.
  std::unique_ptr<serialize_value, decltype(&serialize_free)> keep(reply, serialize_free);
  Session s(43, reply);
  if (!s.client) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    if (jxq_ipod_current_track_artwork_sync(s.client, 0) != 1) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(jxq_ipod_current_track_artwork_data(s.client));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
}
BENCHMARK(BM_ArtworkBytes1M)->Unit(benchmark::kMillisecond);

// The same artwork as a shared file: the first reply maps it, later ones reuse the mapping.
void BM_ArtworkMapped1M(benchmark::State& state) {
  // Matches the hash of BM_ArtworkBytes1M except that "image_path" replaces "image", so the reply
  // carries a short string instead of 1 MiB.
  serialize_value* reply = serialize_hash();
  serialize_hash_add(reply, "width", serialize_int(kArtworkStride / 4));
  serialize_hash_add(reply, "height", serialize_int(kArtworkHeight));
  serialize_hash_add(reply, "rowstride", serialize_int(kArtworkStride));
  serialize_hash_add(reply, "image_path", serialize_string("/data/artwork/bench.raw"));
  std::unique_ptr<serialize_value, decltype(&serialize_free)> keep(reply, serialize_free);
  Session s(43, reply);
  if (!s.client) {
    state.SkipWithError("no session");
    return;
  }
  // The file is made once the Session has set up its root, and before the first request, because
  // the reply names this path.
  hu_mkdirs("/data/artwork", 0755);
  std::vector<char> image(static_cast<size_t>(kArtworkHeight) * kArtworkStride, 0x5A);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // any request can lead to the file being read.
  std::ofstream(hu::path("/data/artwork/bench.raw"), std::ios::binary)
      .write(image.data(), static_cast<std::streamsize>(image.size()));
  for (auto _ : state) {
    if (jxq_ipod_current_track_artwork_sync(s.client, 0) != 1) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(jxq_ipod_current_track_artwork_data(s.client));
  }
  // Counts the image size per iteration although the reply holds just its path, which keeps the
  // figure comparable with BM_ArtworkBytes1M.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
}
BENCHMARK(BM_ArtworkMapped1M)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
