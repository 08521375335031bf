// The media-library selection model against the fake daemon scripted as an
// iAP2 device with 10,000 artists: push, get items and undo with replay.
// Each reports operations/s and the p99 of its single operations.
#include <appledev/jxq_ipod_client.h>
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_daemon.h"

namespace {

using appledev::test::FakeDaemon;
// Used both for the count the daemon reports and for the count the benchmarks expect, so the two
// stay in step.
constexpr int kItems = 10000;

// A connected client with an open session on a daemon that answers library requests from
// arithmetic alone, with no stored items. If set-up fails at any point client stays null, which
// each benchmark tests first.
struct Library {
  hu::test::TempRoot root;
  FakeDaemon daemon;
  jxq_ipod_client* client = nullptr;

  Library() {
    hu::log_set_stderr(false);
    serialize_value* devices = serialize_array();
    serialize_array_add(devices, appledev::test::make_device("BENCH-1", 2));
    daemon.set_devices(devices);
    // Code 110 gets the item count and code 109 a range of names; other codes are declined by
    // returning false. The device list and this handler are both in place before the daemon
    // listens.
    daemon.set_handler([](FakeDaemon& d, const appledev::test::Request& r) {
      serialize_value* answer = nullptr;
      if (r.code == 110) {
        answer = serialize_hash();
        serialize_hash_add(answer, "count_items_category", serialize_int(kItems));
      } else if (r.code == 109) {
        serialize_value* p = r.tree();
        // Elements 1 and 2 of the request are the start and the count. Both are read out before
        // the parsed tree is freed.
        int start = serialize_get_int(serialize_array_get(p, 1));
        int count = serialize_get_int(serialize_array_get(p, 2));
        serialize_free(p);
        // The answer is the count followed by that many names: start 9000 and count 100 give 101
        // elements, from 100 and "Artist 9000" to "Artist 9099".
        answer = serialize_array_reserve(static_cast<uint32_t>(count) + 1);
        serialize_array_add(answer, serialize_int(count));
        for (int i = start; i < start + count; i++)
          serialize_array_add(answer, serialize_string(("Artist " + std::to_string(i)).c_str()));
      } else {
        return false;
      }
      d.reply(r.conn, r.tid, answer);
      return true;
    });
    if (!daemon.listen_abstract()) return;
    client = jxq_ipod_connect(nullptr);
    if (client && jxq_ipod_open_session_sync(client, 0) != 1) {
      jxq_ipod_close(client);
      client = nullptr;
    }
  }
  ~Library() {
    if (client) jxq_ipod_close(client);
  }
};

// Takes an array ended by a null pointer, with each string and the array itself from malloc. A
// null array is accepted, so a failed fetch can be passed straight in.
void free_texts(char** a) {
  if (!a) return;
  for (char** p = a; *p; p++) free(*p);
  free(a);
}

// Runs `op` per iteration, timing each call for the p99.
template <class Op>
void timed(benchmark::State& state, Op op) {
  // One sample per iteration, in microseconds. Storing it happens after the clock is read, so it
  // does not count towards that sample, though it does towards the benchmark's own time.
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!op()) {
      state.SkipWithError("operation failed");
      // Leaves the loop at the first failure, so no counters are reported from a partial run.
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // kIsRate makes the library divide the number of operations by the measured time.
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(us.size()),
                                                   benchmark::Counter::kIsRate);
  // Indexes the sorted samples: 200 of them give index 198, the second slowest. A single sample
  // gives index 0.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_SelectionPush(benchmark::State& state) {
  Library lib;
  if (!lib.client) return state.SkipWithError("no client");
  jxq_ipod_client* c = lib.client;
  timed(state, [c] {
    // Each pass starts with a reset so that selections do not pile up from one iteration to the
    // next.
    jxq_ipod_media_lib_reset_selection(c, 1);
    return jxq_ipod_media_lib_select_category(c, JXQIPOD_CATEGORY_ARTIST) == 1 &&
           jxq_ipod_media_lib_get_items_count(c) == kItems;
  });
}
BENCHMARK(BM_SelectionPush)->Unit(benchmark::kMicrosecond);

void BM_GetItems10000(benchmark::State& state) {
  Library lib;
  if (!lib.client) return state.SkipWithError("no client");
  jxq_ipod_client* c = lib.client;
  // The selection and the count are done before timing, so the loop measures just the fetch of
  // 10,000 names and their release.
  jxq_ipod_media_lib_reset_selection(c, 1);
  jxq_ipod_media_lib_select_category(c, JXQIPOD_CATEGORY_ARTIST);
  jxq_ipod_media_lib_get_items_count(c);
  timed(state, [c] {
    char** names = jxq_ipod_media_lib_get_items(c, 0, kItems);
    bool ok = names && names[kItems - 1];
    free_texts(names);
    return ok;
  });
}
BENCHMARK(BM_GetItems10000)->Unit(benchmark::kMillisecond);

void BM_UndoWithReplay(benchmark::State& state) {
  Library lib;
  if (!lib.client) return state.SkipWithError("no client");
  jxq_ipod_client* c = lib.client;
  jxq_ipod_media_lib_reset_selection(c, 1);
  jxq_ipod_media_lib_select_category(c, JXQIPOD_CATEGORY_ARTIST);
  jxq_ipod_media_lib_get_items_count(c);
  // Fetches items 9000 to 9099 so that item 9050, selected next, lies inside a range already read.
  free_texts(jxq_ipod_media_lib_get_items(c, 9000, 100));
  jxq_ipod_media_lib_select_item(c, 9050);
  // Every pass goes one category deeper and then undoes it, so the next one starts from the same
  // selection.
  timed(state, [c] {
    // Back to the artist after going one category deeper.
    if (jxq_ipod_media_lib_select_category(c, JXQIPOD_CATEGORY_ALBUM) != 1) return false;
    return jxq_ipod_media_lib_undo_selection(c, 2) == 1;
  });
}
BENCHMARK(BM_UndoWithReplay)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
