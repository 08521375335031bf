// Value-tree encode/decode throughput and request round trips against the
// fake daemon.
#include <appledev/jxq_ipod_client.h>
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>

#include <cstdio>
#include <cstdlib>

#include "fake_daemon.h"

namespace {

using appledev::test::FakeDaemon;
using appledev::test::make_device;

serialize_value* device_list() {
  serialize_value* list = serialize_array();
  for (int i = 0; i < 4; i++) {
    char serial[32];
    snprintf(serial, sizeof serial, "F2LXK0%02dHG7F", i);
    serialize_array_add(list, make_device(serial, 1 + i % 2, i % 4, 1, 4 + i));
  }
  return list;
}

serialize_value* track_array() {
  serialize_value* list = serialize_array_reserve(1000);
  for (int i = 0; i < 1000; i++) {
    char buf[64];
    serialize_value* t = serialize_hash();
    snprintf(buf, sizeof buf, "Track title number %d", i);
    serialize_hash_add(t, "title", serialize_string(buf));
    serialize_hash_add(t, "artist", serialize_string("Some Artist"));
    serialize_hash_add(t, "album", serialize_string("An Album Name"));
    serialize_hash_add(t, "uid", serialize_bytes(&i, sizeof i));
    serialize_hash_add(t, "duration", serialize_int(180000 + i));
    serialize_hash_add(t, "index", serialize_int(i));
    serialize_array_add(list, t);
  }
  return list;
}

void encode(benchmark::State& state, serialize_value* (*make)()) {
  serialize_value* tree = make();
  uint32_t size = 0;
  for (auto _ : state) {
    void* buf = serialize(tree, &size);
    benchmark::DoNotOptimize(buf);
    free(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  serialize_free(tree);
}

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

void BM_EncodeDeviceList(benchmark::State& s) { encode(s, device_list); }
void BM_DecodeDeviceList(benchmark::State& s) { decode(s, device_list); }
void BM_EncodeTrackArray1000(benchmark::State& s) { encode(s, track_array); }
void BM_DecodeTrackArray1000(benchmark::State& s) { decode(s, track_array); }
BENCHMARK(BM_EncodeDeviceList);
BENCHMARK(BM_DecodeDeviceList);
BENCHMARK(BM_EncodeTrackArray1000);
BENCHMARK(BM_DecodeTrackArray1000);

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
    if (jxq_ipod_keep_alive_sync(c) != 1) {
      state.SkipWithError("request failed");
      break;
    }
  }
  jxq_ipod_close(c);
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
