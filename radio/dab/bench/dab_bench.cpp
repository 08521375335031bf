// Station database costs on a full database: start-up migration, storing a
// station (update, insert with eviction), the list views, the target list and
// rebuilding the following target table. Peak memory is reported as maxrss_kb.
#include <dab/records.h>
#include <dab/stationdb.h>

#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/miscctrl.h>

#include <sys/resource.h>

#include <string>

namespace {

constexpr int kEnsembles = 40;
constexpr int kPerEnsemble = 100;  // 4000 rows

// Derives each field from the two indexes, so the same pair gives the same record. station(3, 5)
// has Freq 180064, Eid 0x1003, Sid 0xC005, Intrcompid 305 and Sq 56; station(3, 65) shares that
// Sid but not the Intrcompid.
dab::StationRecord station(int e, int s) {
  dab::StationRecord r;
  dab::ClearStation(&r);
  r.Freq = 174928 + e * 1712;
  r.Eid = uint16_t(0x1000 + e);
  r.Ecc = 0xE1;
  r.Sid = 0xC000 + (s % 60);  // services repeat across ensembles: targets and links
  r.Intrcompid = uint16_t(e * kPerEnsemble + s);
  r.Primaryflag = s % 4 ? 1 : 0;
  r.Sq = uint8_t(30 + (e * 7 + s) % 70);
  snprintf(r.Complabel, sizeof r.Complabel, "Station %d-%d", e, s);
  snprintf(r.Svclabel, sizeof r.Svclabel, "Service %d", s % 60);
  snprintf(r.Esblabel, sizeof r.Esblabel, "Ensemble %d", e);
  return r;
}

// One full database per process, built once.
struct FullDb {
  // Declared first, so the root exists before the other member and the constructor body need it,
  // and is destroyed last.
  hu::test::TempRoot root;
  hu::sim::MiscCtrl misc;  // antenna power switched when settings load
  FullDb() {
    hu::log_set_stderr(false);
    hu_mkdirs("/dab", 0770);
    dab::Settings().set_defaults();
    dab::OpenStationDatabase();
    // One transaction around the bulk inserts avoids a commit for every row.
    dab::DirectStatement("BEGIN;");
    dab::SaveLastInfo(station(0, 1));
    for (int e = 0; e < kEnsembles; e++)
      for (int s = 0; s < kPerEnsemble; s++) dab::InsertRecord(station(e, s));
    // Sids run over the same 60 values that station() gives out, and 225 is its Ecc 0xE1, so the
    // links refer to stored services.
    for (int i = 0; i < 200; i++)
      dab::DirectStatement("INSERT INTO LinkingTable (Ils, AvailCount, Cid, Ecc, Lsn, SH, LA, IdLQ, Sid) VALUES (0, 5, 1, "
                           "225, " + std::to_string(i % 20) + ", " + std::to_string(i % 2) + ", 1, " +
                           std::to_string(i % 3 == 0) + ", " + std::to_string(0xC000 + i % 60) + ");");
    // The first pair, 0x1000 and 0xC001, is station(0, 1), the record saved as last info. The
    // second pair walks through the 40 stored ensembles.
    for (int i = 0; i < 100; i++)
      dab::InsertRecord_Delay({0x1000, 0xC001, 0x1000 + i % kEnsembles, 0xC000 + i % 60, 1000 + i, 3, 40});
    dab::DirectStatement("COMMIT;");
    // Spreads the counts over 11 to 19; Uid 20, for example, gets 13.
    dab::DirectStatement("UPDATE EsbTable SET Sqcount = 11 + Uid % 9;");
    // Reopening sends the filled database through the same opening path that the start-up
    // benchmark measures.
    dab::CloseDatabase();
    dab::OpenStationDatabase();
  }
};

// Built on the first call and then shared. Each benchmark calls it before its loop to keep the
// build out of the timing, and changes made by one benchmark stay visible to the next.
FullDb& db() {
  static FullDb d;
  return d;
}

// ru_maxrss is the peak of the whole process, in kilobytes on Linux, so a later benchmark's value
// includes earlier peaks.
void report_memory(benchmark::State& state) {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["maxrss_kb"] = double(ru.ru_maxrss);
}

void BM_StartupMigration(benchmark::State& state) {
  db();
  for (auto _ : state) {
    // The close is part of the measured time. Each pass ends with the database open, as the
    // following benchmarks need it.
    dab::CloseDatabase();
    benchmark::DoNotOptimize(dab::OpenStationDatabase());
  }
  state.counters["rows"] = dab::CountAllRows();
  report_memory(state);
}
BENCHMARK(BM_StartupMigration)->Unit(benchmark::kMillisecond);

void BM_StoreStationUpdate(benchmark::State& state) {
  db();
  dab::StationRecord r = station(3, 5);
  int i = 0;
  for (auto _ : state) {
    // The record already exists, so this is an update; Sq cycles through 40 to 89 to make
    // successive passes differ.
    r.Sq = uint8_t(40 + i++ % 50);
    benchmark::DoNotOptimize(dab::StoreStation(r));
  }
  report_memory(state);
}
BENCHMARK(BM_StoreStationUpdate)->Unit(benchmark::kMicrosecond);

void BM_ViewStationlist(benchmark::State& state) {
  db();
  std::vector<dab::StationRecord> rows;
  for (auto _ : state) dab::ExcuteStatement("SELECT * FROM View_Stationlist ;", dab::kResultStations, &rows, 5000);
  state.counters["rows"] = double(rows.size());
  report_memory(state);
}
BENCHMARK(BM_ViewStationlist)->Unit(benchmark::kMillisecond);

void BM_ViewTargetList(benchmark::State& state) {
  db();
  std::vector<dab::FollowingTarget> rows;
  for (auto _ : state) dab::ExcuteStatement("SELECT * FROM View_TargetList ;", dab::kResultTargets, &rows, 5000);
  state.counters["rows"] = double(rows.size());
  report_memory(state);
}
BENCHMARK(BM_ViewTargetList)->Unit(benchmark::kMillisecond);

void BM_GetTargetList(benchmark::State& state) {
  db();
  std::vector<dab::FollowingTarget> rows;
  for (auto _ : state) dab::GetTargetList(4, &rows);
  state.counters["rows"] = double(rows.size());
  report_memory(state);
}
BENCHMARK(BM_GetTargetList)->Unit(benchmark::kMillisecond);

void BM_RebuildFTP(benchmark::State& state) {
  db();
  for (auto _ : state) benchmark::DoNotOptimize(dab::RebuildFTP());
  report_memory(state);
}
BENCHMARK(BM_RebuildFTP)->Unit(benchmark::kMillisecond);

// Last: it replaces the 100-row ensembles with one-row ones.
void BM_StoreStationInsertEvict(benchmark::State& state) {
  db();
  // Starts far above the 40 stored ensembles, so the first pass uses Eid 0x13E8 and has to insert
  // rather than update.
  int e = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dab::StoreStation(station(e++, 1)));
  }
  state.counters["ensembles"] = dab::CountEnsembles();
  report_memory(state);
}
BENCHMARK(BM_StoreStationInsertEvict)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
