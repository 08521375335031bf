// Request executors against the simulated device: artwork collection of a
// 320 x 320 image in segments, and the database track-information list of
// 1,000 tracks.
#include <benchmark/benchmark.h>

#include <cstring>

#include "rig.h"

namespace {

using namespace iap1test;

// Times whole requests made through a Rig around a simulated device holding 1,000 tracks and three
// artwork formats. Each benchmark identifies once before its timed loop, then repeats one request
// and checks the reply, stopping with an error if it is incomplete, so a failed request is never
// counted as a fast one.
iap1sim::Config device(uint32_t segment) {
  iap1sim::Config cfg;
  for (int i = 0; i < 1000; i++)
    cfg.media.tracks.push_back({"Title " + std::to_string(i), "Artist", "Album", 180000, {}, true, 3,
                                static_cast<uint64_t>(i)});
  cfg.media.formats = {{1, 2, 64, 64}, {2, 2, 128, 128}, {3, 2, 320, 320}};
  cfg.media.image_segment = segment;
  return cfg;
}

void BM_ArtworkCollection(benchmark::State& state) {
  Rig rig(device(static_cast<uint32_t>(state.range(0))));
  if (!rig.identify()) {
    state.SkipWithError("identification failed");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    // Done on each pass so that recordings from earlier requests do not pile up over a long run.
    HostDouble::get().clear_recordings();
    serialize_value* t = rig.request(20, "track_index=0", "image_track", 30000);
    if (!t || tree_int(t, "image_track") != 1) {
      serialize_free(t);
      state.SkipWithError("no image");
      return;
    }
    // Counts decoded image bytes, row padding included, not the bytes that crossed the link.
    bytes += tree_int(t, "rowstride") * tree_int(t, "height");
    serialize_free(t);
  }
  state.SetBytesProcessed(bytes);
  state.counters["segment"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ArtworkCollection)->Arg(1000)->Arg(4000)->Arg(16000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DatabaseTrackList(benchmark::State& state) {
  Rig rig(device(1000));
  if (!rig.identify()) {
    state.SkipWithError("identification failed");
    return;
  }
  std::string record(112, '\0');
  uint32_t first = 0, count = static_cast<uint32_t>(state.range(0)), uids = 0;
  // The request is a flat record with fields at fixed offsets, copied in host byte order; the
  // bytes not set here stay zero.
  memcpy(&record[92], &first, 4);
  memcpy(&record[96], &count, 4);
  memcpy(&record[108], &uids, 4);
  for (auto _ : state) {
    HostDouble::get().clear_recordings();
    serialize_value* t = rig.request_list(79, record, "get_db_track_info", 60000);
    // One leading entry plus eight per track: 1,000 tracks must give 8,001 entries.
    if (!t || serialize_array_count(t) != 1 + 8 * count) {
      serialize_free(t);
      state.SkipWithError("list incomplete");
      return;
    }
    serialize_free(t);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["tracks"] = static_cast<double>(count);
}
BENCHMARK(BM_DatabaseTrackList)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
