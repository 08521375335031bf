// The plug-in as the daemon loads it: a 1,024-item update in one
// transaction, and browse queries on a 10,000-track library.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plugin.h"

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

}  // namespace

// The plug-in prints every statement on standard output: the figures go to
// a copy of it, the statements to /dev/null.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int saved = dup(1);
  std::ofstream out("/dev/fd/" + std::to_string(saved));
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
