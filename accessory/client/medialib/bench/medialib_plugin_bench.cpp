// The plug-in as the daemon loads it: a 1,024-item update in one
// transaction, browse queries on a 10,000-track library, and the cost per
// track of a whole list read in the client's windows, of one page at its end
// and of a lookup there, at 1,000 and 100,000 tracks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <map>
#include <vector>

#include "db_util.h"

using medialib::test::Db;
using medialib::test::plugin;
using medialib::test::Track;

namespace {

void fill(Db& db, int first, int n) {
  for (int i = first; i < first + n; i++) {
    std::string title = "Track " + std::to_string(i);
    std::string artist = "Artist " + std::to_string(i % 500);
    std::string album = "Album " + std::to_string(i % 1000);
    std::string genre = "Genre " + std::to_string(i % 20);
    db.track({.id = uint64_t(i), .title = title.c_str(), .artist_id = uint64_t(1 + i % 500),
              .artist = artist.c_str(), .album_id = uint64_t(1 + i % 1000),
              .album = album.c_str(), .genre_id = uint64_t(1 + i % 20), .genre = genre.c_str()});
  }
}

void BM_Update1024(benchmark::State& state) {
  Db db;
  plugin().add_library(db.ctx(), "ML1", "Phone");
  int next = 1;
  for (auto _ : state) {
    plugin().begin(db.ctx());
    fill(db, next, 1024);
    plugin().end(db.ctx());
    next += 1024;
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Update1024)->Unit(benchmark::kMillisecond);

Db& big() {
  plugin();  // loaded first, as in sized()
  static std::unique_ptr<Db> db;
  if (!db) {
    db = std::make_unique<Db>();
    plugin().add_library(db->ctx(), "ML1", "Phone");
    plugin().begin(db->ctx());
    fill(*db, 1, 10000);
    plugin().end(db->ctx());
  }
  return *db;
}

// Latency percentiles of one query over the iterations.
template <typename F>
void timed(benchmark::State& state, F query) {
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    query();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_kb"] = double(ru.ru_maxrss);
}

void BM_ItemQuery(benchmark::State& state) {
  Db& db = big();
  timed(state, [&] { benchmark::DoNotOptimize(db.items({"ARTIST", "Artist 42", "ALBUM"}, 0, 50)); });
}
BENCHMARK(BM_ItemQuery)->Unit(benchmark::kMicrosecond);

void BM_ArtistList(benchmark::State& state) {
  Db& db = big();
  timed(state, [&] { benchmark::DoNotOptimize(db.items({"ARTIST"}, 100, 50)); });
}
BENCHMARK(BM_ArtistList)->Unit(benchmark::kMicrosecond);

void BM_TrackQuery(benchmark::State& state) {
  Db& db = big();
  timed(state, [&] { benchmark::DoNotOptimize(db.tracks({"GENRE", "Genre 7", "TRACK"}, 0, 0, 50)); });
}
BENCHMARK(BM_TrackQuery)->Unit(benchmark::kMicrosecond);

void BM_CollectionQuery(benchmark::State& state) {
  Db& db = big();
  timed(state, [&] { benchmark::DoNotOptimize(db.collection("ALBUM", 500)); });
}
BENCHMARK(BM_CollectionQuery)->Unit(benchmark::kMicrosecond);

// A library of n tracks in ML1 (names "Track <i>", stored in another order).
Db& sized(int n) {
  // The plug-in is loaded before the map is made, so its own statics (the
  // table of open contexts) outlive the map's libraries, which finish at exit.
  plugin();
  static std::map<int, std::unique_ptr<Db>> libraries;
  std::unique_ptr<Db>& db = libraries[n];
  if (!db) {
    db = std::make_unique<Db>();
    plugin().add_library(db->ctx(), "ML1", "Phone");
    medialib::test::bulk_library(medialib::test::raw(*db), "ML1", n, "'Track ' || i", 1, 1);
  }
  return *db;
}

// Cost per item as a counter ("per_track", "per_page": seconds).
void per_item(benchmark::State& state, const char* name, int items) {
  state.counters[name] = benchmark::Counter(
      items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void per_track(benchmark::State& state, int tracks) { per_item(state, "per_track", tracks); }

// The whole track list in windows of 8,192, as the client library asks for it.
void BM_WholeTrackList(benchmark::State& state) {
  const int n = int(state.range(0));
  Db& db = sized(n);
  for (auto _ : state) {
    size_t got = 0;
    for (int start = 0;; start += 8192) {
      size_t part = db.items({"TRACK"}, start, 8192).size();
      got += part;
      if (part < 8192) break;
    }
    if (got != size_t(n)) state.SkipWithError("short list");
  }
  per_track(state, n);
}
BENCHMARK(BM_WholeTrackList)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same with the tracks' records (name, duration, artist, album, genre).
void BM_WholeTrackRecords(benchmark::State& state) {
  const int n = int(state.range(0));
  Db& db = sized(n);
  for (auto _ : state) {
    for (int start = 0;; start += 8192)
      if (db.tracks({"TRACK"}, 0, start, 8192).size() < 8192) break;
  }
  per_track(state, n);
}
BENCHMARK(BM_WholeTrackRecords)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One page of 20 names at the end of the list, and the collection id there.
void BM_LastPage(benchmark::State& state) {
  const int n = int(state.range(0));
  Db& db = sized(n);
  for (auto _ : state) benchmark::DoNotOptimize(db.items({"TRACK"}, n - 20, 20));
  per_item(state, "per_page", 1);
}
BENCHMARK(BM_LastPage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_LastLookup(benchmark::State& state) {
  const int n = int(state.range(0));
  Db& db = sized(n);
  for (auto _ : state) benchmark::DoNotOptimize(db.collection("TRACK", n - 1));
  per_item(state, "per_lookup", 1);
}
BENCHMARK(BM_LastLookup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

// The plug-in prints every statement on standard output: the figures go to
// a copy of it, the statements to /dev/null.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int saved = dup(1);
  std::ofstream out("/dev/fd/" + std::to_string(saved));
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  // Plain lines with "name=value" counters, as scripts read them.
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_None);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
