// DAB daemon costs: chip messages through the real link into the dispatcher
// (a tune status with 100 services), event formatting with label conversion,
// a "dabc" command line from a socket client into the key queue, storing an
// ensemble of 100 services into a full database, FIG 0/6 storage at the
// link-set row limit, FIG 0/18 and 0/19 parsing, and the following and
// blending preparation passes; the data services: data group and packet
// assembly with CRC, a label with four DL Plus tags to its events, the data
// queue, and the latency from an object's last segment to its "sls" event
// through the real link.
#include <cutils/sockets.h>
#include <dab/bgscan.h>
#include <dab/blending.h>
#include <dab/daemon.h>
#include <dab/dataservices.h>
#include <dab/engine.h>
#include <dab/fig.h>
#include <dab/following.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <dab/tuner.h>

#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/dabchip.h>
#include <husim/miscctrl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using hu::sim::Bytes;

// Builds the message as 39 leading bytes and 33 bytes per service: 13 of fields, 16 of label and 4
// closing bytes. With 100 services that makes 3339 bytes. The service count in the leading part
// must match the loop below.
Bytes tune_status_100() {
  Bytes m = {1, 3, 0x4A, 0, 0x03, 0x70, 0x70, 0x86, 1, 0xFB, 12, 0x80, 0xC4, 0, 0, 0};
  m.insert(m.end(), {0xE1, 0x10, 0xF1, 0x00});
  // Labels are fixed at 16 bytes without a terminator; the two trailing spaces pad the text to
  // that length.
  for (int i = 0; i < 16; i++) m.push_back(uint8_t("Bench ensemble  "[i]));
  m.insert(m.end(), {0xFF, 0x00, 100});
  for (int s = 0; s < 100; s++) {
    // The service index is written whole in one byte and cut to six bits in another, so service 70
    // gives 70 and 6.
    m.insert(m.end(), {0, 0, 0, 0, 0xC2, uint8_t(s), 0x30, uint8_t(s & 0x3F), 1, 10, 1, 0, 0x00});
    // The trailing spaces make even the shortest label, with a one-digit number, long enough for
    // the 16-byte copy; longer ones are cut there.
    std::string label = "Service " + std::to_string(s) + "\xA9       ";
    for (int i = 0; i < 16; i++) m.push_back(uint8_t(label[size_t(i)]));
    m.insert(m.end(), {0xFF, 0x00, 0, 2});
  }
  return m;
}

// Runs the link on the benchmark's own thread: the simulated chip queues one message, and
// SYS_Process is called until nothing is pending. The chip has to exist before SYS_Open, and the
// link is closed before the chip is destroyed.
void BM_ChipMessagesThroughLink(benchmark::State& state) {
  hu::log_set_stderr(false);
  hu::test::TempRoot root;
  hu::sim::DabChip chip;
  dab::initTunerTasks();
  dab::SYS_Open(dab::DAB_MessageHandler);
  dab::SN_Reset();
  Bytes msg = tune_status_100();
  for (auto _ : state) {
    chip.notify(msg);
    while (chip.pending() > 0) dab::SYS_Process();
  }
  // Reads a field of the decoded ensemble so that the result counts as used.
  benchmark::DoNotOptimize(dab::MainEnsemble().hdr.Numcomp);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
  dab::SYS_Close();
}
BENCHMARK(BM_ChipMessagesThroughLink);

void BM_EventWithLabelConversion(benchmark::State& state) {
  std::vector<uint8_t> dls(512, 0);
  dls[0] = 0;  // EBU Latin
  std::string text = "Now playing: \"Caf\x82 del Mar\" \xA9 9.99 \x24 line\x0Anext ";
  // Repeats the 47-character text until 120 bytes are filled, starting after the character set
  // byte. The rest of the buffer stays zero and so ends the text.
  for (size_t i = 0; i < 120 && i < text.size() * 4; i++) dls[1 + i] = uint8_t(text[i % text.size()]);
  for (auto _ : state) benchmark::DoNotOptimize(dab::EventText(dab::APP_OPCODE_DLS, dls.data()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventWithLabelConversion);

// Measures the way from a client's write to the entry in the key queue, which crosses from this
// thread to the daemon's listener. Real time is used because work on another thread does not show
// in this thread's CPU time.
void BM_CommandLineToQueue(benchmark::State& state) {
  hu::log_set_stderr(false);
  hu::test::TempRoot root;
  hu::sim::DabChip chip;
  hu::sim::MiscCtrl misc;
  // The socket is reserved before the daemon starts listening. Its environment variable is removed
  // at the end, so it does not stay set for later benchmarks.
  int ctl = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  hu_mkdirs("/dab", 0770);
  auto* daemon = new dab::DabRadioDaemon();
  dab::DabService::initHw();
  daemon->startListener();
  dab::Commands().gate = 1;
  dab::Commands().events = 1;
  int c = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  // sizeof counts the terminating zero, so each command is written as 11 bytes including its end
  // mark.
  const char line[] = "1 dabc 1 1";
  uint8_t e[dab::kCmdEntrySize];
  for (auto _ : state) {
    if (write(c, line, sizeof line) != ssize_t(sizeof line)) break;
    // Spins without sleeping, so no sleep interval is added to the measured latency.
    while (!dab::KeyQueue().pop(e)) {
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(c);
  dab::DAB_Stop();
  delete daemon;
  dab::CloseDatabase();
  // The command state is shared by the process, so the gate is put back for the benchmarks that
  // follow.
  dab::Commands().gate = 0;
  close(ctl);
  unsetenv("ANDROID_SOCKET_dabsvcd");
}
BENCHMARK(BM_CommandLineToQueue)->UseRealTime();

// ---- station database and FIG parsers ----

dab::StationRecord row(int e, int s) {
  // Gives every service its own Sid: row(7, 5) has Eid 0x1007 and Sid 0xC2C1, and the last stored
  // row, row(39, 99), reaches 0xCF9F.
  dab::StationRecord r;
  dab::ClearStation(&r);
  // The modulo keeps the index inside the frequency grid however large e is.
  r.Freq = int32_t(dab::kGrid[e % dab::kGridCount]);
  r.Eid = uint16_t(0x1000 + e);
  r.Ecc = 0xE1;
  r.Sid = 0xC000 + e * 100 + s;
  r.Intrcompid = uint16_t(s);
  r.Primaryflag = 1;
  r.Subchid = uint8_t(s & 0x3F);
  r.Sq = 60;
  snprintf(r.Complabel, sizeof r.Complabel, "Station %d-%d", e, s);
  snprintf(r.Svclabel, sizeof r.Svclabel, "Station %d-%d", e, s);
  snprintf(r.Esblabel, sizeof r.Esblabel, "Ensemble %d", e);
  return r;
}

// A database of 40 ensembles of 100 services (its row limit) and, when
// asked, 3200 national link rows.
struct BenchDb {
  hu::test::TempRoot root;
  hu::sim::MiscCtrl misc;
  // Fills the database in one transaction. Every call of a benchmark function builds its own copy
  // before the timed loop, so rows added by one run do not reach the next.
  explicit BenchDb(bool links) {
    hu::log_set_stderr(false);
    hu_mkdirs("/dab", 0770);
    dab::initTunerTasks();
    dab::OpenStationDatabase();
    dab::DirectStatement("BEGIN;");
    dab::SaveLastInfo(row(0, 0));
    for (int e = 0; e < 40; e++)
      for (int s = 0; s < 100; s++) dab::InsertRecord(row(e, s));
    // The fifth value groups the rows in sixteens, from 1 for i = 0 to 200 for i = 3199. The Sids
    // are those of the first 32 ensembles. The statement names no columns, so it depends on the
    // table's column count and order.
    if (links)
      for (int i = 0; i < 3200; i++)
        dab::DirectStatement("INSERT INTO LinkingTable VALUES (0, " + std::to_string(1 + i % 5) + ", 1, 225, " +
                             std::to_string(1 + i / 16) + ", 1, 1, 1, 0, 225, " + std::to_string(0xC000 + i) +
                             ", 0, 1);");
    dab::DirectStatement("COMMIT;");
  }
  // The body runs before the members are destroyed, so the database is closed while its root still
  // exists.
  ~BenchDb() {
    dab::CloseDatabase();
    dab::initTunerTasks();
  }
};

void BM_StoreEnsemble100OnFullDb(benchmark::State& state) {
  BenchDb db(false);
  dab::EnsembleInfo* e = new dab::EnsembleInfo();
  // Ensemble 7 is already stored with the same 100 services, so each pass stores over existing
  // rows. Numcomp must match the number of entries filled in.
  e->hdr = row(7, 0);
  e->hdr.Numcomp = 100;
  for (int s = 0; s < 100; s++) e->entries[s] = row(7, s);
  for (auto _ : state) benchmark::DoNotOptimize(dab::storeEnsemble(*e));
  state.SetItemsProcessed(state.iterations() * 100);
  delete e;
}
BENCHMARK(BM_StoreEnsemble100OnFullDb)->Unit(benchmark::kMillisecond);

// What the 20 ms following period does with a full database: the target
// check, the rebuilt following table and its best row, and the step itself.
void BM_FollowingTargetsOnFullDb(benchmark::State& state) {
  BenchDb db(true);
  // The current station is the row saved as last info, and it has both stored services and link
  // rows.
  dab::CurrentStation().set(row(0, 0));
  dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2);
  // Ties the main task to receiver 1, whose quality values are set next. The raw and the smoothed
  // value are set alike, so either one gives the same picture.
  dab::MainTask().tunerId = 1;
  dab::Receiver(1)->sq = 40;
  dab::Receiver(1)->sqSmoothed = 40;
  dab::Receiver(1)->aq = 60;
  dab::FollowingTarget t{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(dab::hasDabTarget(2));
    dab::RebuildFTP();
    benchmark::DoNotOptimize(dab::GetTargetFromFTP(&t));
    dab::ddfStep();
  }
  state.SetItemsProcessed(state.iterations());  // time per pass against the 20 ms period
}
BENCHMARK(BM_FollowingTargetsOnFullDb)->Unit(benchmark::kMillisecond);

// One 20 ms following pass that starts the following in mode 2: the target
// check, the rebuilt following table, the best row and the tune request.
void BM_DdfStepStartsFollowingOnFullDb(benchmark::State& state) {
  BenchDb db(true);
  dab::StationRecord cur = row(0, 0);
  dab::CurrentStation().set(cur);
  dab::StationRecord other = cur;
  // A copy of the playing record in which only the frequency differs, giving the following an
  // alternative with the same Eid and Sid.
  other.Freq = int32_t(dab::kGrid[39]);
  dab::InsertRecord(other);  // the playing service on another frequency
  // Both id pairs name the playing service, so a delay is already stored for the switch between
  // its own frequencies.
  dab::StoreDelayDab({cur.Eid, cur.Sid, cur.Eid, cur.Sid, 0, 4096, 100});
  dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2);
  dab::MainTask().tunerId = 1;
  dab::Receiver(1)->sq = 40;  // mode 2
  dab::Receiver(1)->sqSmoothed = 40;
  dab::Receiver(1)->aq = 60;
  dab::DdfState& d = dab::Ddf();
  int requested = 0;
  for (auto _ : state) {
    // ddfStep changes this state, so it is put back before each pass; otherwise only the first
    // pass would measure a start.
    d.ddfMode = 2;
    d.bgStatus = 2;  // the scans are paused
    d.followProcess = 0;
    d.linkStatus = 0;
    d.linkControl = 0;
    dab::ddfStep();
    // linkControl was cleared above, so a 1 here comes from this pass and counts as one tune
    // request.
    requested += d.linkControl.load() == 1;
  }
  state.SetItemsProcessed(state.iterations());  // time per pass against the 20 ms period
  // The share of passes that requested a tune: 1 means every pass really started the following.
  state.counters["tune_requests"] = double(requested) / double(state.iterations());
}
BENCHMARK(BM_DdfStepStartsFollowingOnFullDb)->Unit(benchmark::kMillisecond);

// One preparation pass of an FM target whose delay is already stored: the
// memory lookup and the blend parameters.
void BM_PreparationPassOnFullDb(benchmark::State& state) {
  BenchDb db(false);
  dab::StationRecord cur = row(0, 0);
  dab::CurrentStation().set(cur);
  // Only the row for i = 0 has both the playing Sid and 0x5000, the value put in fmPi below; the
  // other 199 give the lookup something to search through.
  for (int i = 0; i < 200; i++) dab::InsertRecord_DelayMemoryFM({cur.Eid, cur.Sid + i, 0x5000 + i, 100, 4096, 90});
  dab::DdfState& d = dab::Ddf();
  d.fmPi = uint16_t(0x5000);
  d.fmPriority = 2;
  dab::Receiver(1)->sq = 60;
  dab::Receiver(1)->sqSmoothed = 60;
  dab::Receiver(1)->aq = 80;
  int aligned = 0;
  for (auto _ : state) {
    // Each pass starts again from state 3, and only those that end in state 7 are counted, so
    // delay_known shows the share that got there.
    d.prepState = 3;
    dab::Blend().targetKind = 2;
    dab::Blending_Prepare_Process();
    aligned += d.prepState.load() == 7;
  }
  state.SetItemsProcessed(state.iterations());  // time per pass against the 10 ms task period
  state.counters["delay_known"] = double(aligned) / double(state.iterations());
}
BENCHMARK(BM_PreparationPassOnFullDb)->Unit(benchmark::kMicrosecond);

void BM_Fig06StorageAtTheRowLimit(benchmark::State& state) {
  BenchDb db(true);
  dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2);
  // Eid and Ecc are those of ensemble 1 in the filled database.
  dab::MainEnsemble().hdr.Eid = 0x1001;
  dab::MainEnsemble().hdr.Ecc = 0xE1;
  // Starts above the 200 values used by the stored link rows. Only 12 bits go into the message, so
  // after 3072 passes the number wraps to 0.
  int lsn = 0x400;
  for (auto _ : state) {
    // A new national set of four ids: one set evicted to make room.
    uint16_t w = uint16_t(0xE000 | (lsn++ & 0xFFF));
    // The first byte is the length of the rest, 12 of 13 bytes. The set number goes in high byte
    // first, followed by the four ids 0xD001 to 0xD004.
    uint8_t fig[] = {12, 0x86, uint8_t(w >> 8), uint8_t(w), 0x04, 0xD0, 0x01, 0xD0, 0x02, 0xD0, 0x03, 0xD0, 0x04};
    dab::DAB_FigHandler(1, fig, int(sizeof fig));
    dab::DAB_ClearLsn(1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fig06StorageAtTheRowLimit)->Unit(benchmark::kMillisecond);

void BM_Fig018And019Parsing(benchmark::State& state) {
  BenchDb db(false);
  dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2);
  // The current station is the second of the four services listed in the support entries below.
  dab::CurrentStation().set(row(0, 1));
  dab::Announcement_Init();
  dab::Timers().annWait = 0;
  dab::Announcement().enabled = 1;
  // Four support entries with two clusters each (a full FIG); seven
  // switching entries.
  std::vector<uint8_t> s18 = {0, 0x12};
  // Each entry takes seven bytes and ends with its two cluster ids, 1 + i and 0x20. The switching
  // entries use clusters 1 to 7, so the first four refer to clusters announced here.
  for (int i = 0; i < 4; i++) {
    uint16_t sid = uint16_t(0xC000 + i);
    s18.insert(s18.end(), {uint8_t(sid >> 8), uint8_t(sid), 0x00, 0x02, 0x02, uint8_t(1 + i), 0x20});
  }
  // The length can be set only after the entries are added: 2 + 4 * 7 = 30 bytes give 29. The
  // switching FIG has 2 + 7 * 4 bytes, hence its fixed 29.
  s18[0] = uint8_t(s18.size() - 1);
  std::vector<uint8_t> s19 = {29, 0x13};
  for (int i = 0; i < 7; i++) s19.insert(s19.end(), {uint8_t(1 + i), 0x00, uint8_t(i % 2 ? 0x02 : 0x00), 0x02});
  for (auto _ : state) {
    dab::DAB_FigHandler(1, s18.data(), int(s18.size()));
    dab::DAB_FigHandler(1, s19.data(), int(s19.size()));
    // Cleared after each pass so that the next one does not start with a type already signalled.
    dab::Announcement().signalledType = 0;
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["support_entries"] = dab::Announcement().supportCount.load();
  state.counters["switch_entries"] = dab::AnnSwitchCount();
}
BENCHMARK(BM_Fig018And019Parsing)->Unit(benchmark::kMicrosecond);

// ---- data services ----

int g_sls_events = 0;
// The count is shared by the data benchmarks and runs on through the process without a reset, so
// users compare it with an earlier value or report it as a running total.
int count_event(int id, const void*) {
  if (id == dab::APP_OPCODE_SLS) g_sls_events++;
  return 0;
}

// Starts and ends the data with the JPEG start and end markers; the bytes between are a repeating
// pattern, such as 20 * 13 = 260 stored as 4. n has to be at least 4 to keep the markers apart.
Bytes bench_image(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 13);
  b[0] = 0xFF;
  b[1] = 0xD8;
  b[n - 2] = 0xFF;
  b[n - 1] = 0xD9;
  return b;
}

// The unused parameter makes the caller create the temporary root first, since the directory is
// made here. It also installs the counting sink, which callers replace or clear afterwards.
void data_setup(hu::test::TempRoot&) {
  hu::log_set_stderr(false);
  hu_mkdirs("/dab", 0770);
  dab::initTunerTasks();
  dab::Data_sls_dls_init();
  dab::Commands().avMode = 7;
  dab::SetEventSink(count_event);
}

void BM_DataGroupAssemblyFromChunks(benchmark::State& state) {
  hu::test::TempRoot root;
  data_setup(root);
  namespace dd = hu::sim::dabdata;
  dd::MotObject o;
  o.body = bench_image(16000);
  o.segment_size = 4000;
  // The 16000-byte image is cut into 4000-byte segments, and the resulting groups into chunks of
  // at most 500 bytes. All this happens before the loop, so only assembly is timed.
  std::vector<Bytes> chunks;
  for (const Bytes& g : dd::mot_groups(o))
    for (const Bytes& c : dd::chunks(g, 500)) chunks.push_back(c);
  dab::DataHeader h{};
  h.chunkKind = 2;
  h.sinkId = 226;
  h.kind = 6;
  int64_t bytes = 0;
  // Counts the chunk bytes, so the reported rate includes the group overhead as well as the image.
  for (const Bytes& c : chunks) bytes += int64_t(c.size());
  for (auto _ : state) {
    for (const Bytes& c : chunks) {
      dab::pushDataQueue(c.data(), h, int(c.size()), 6);
      // Draining after every push keeps the backlog at one entry, so the queue's capacity plays no
      // part in the result.
      dab::drainDataQueue();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  state.counters["sls_events"] = g_sls_events;
  dab::SetEventSink(nullptr);
}
BENCHMARK(BM_DataGroupAssemblyFromChunks)->Unit(benchmark::kMicrosecond);

void BM_PacketAssembly(benchmark::State& state) {
  hu::test::TempRoot root;
  data_setup(root);
  namespace dd = hu::sim::dabdata;
  dd::MotObject o;
  o.body = bench_image(16000);
  o.segment_size = 4000;
  std::vector<Bytes> payloads;
  // Carried from group to group so that the packet continuity count runs on across the whole
  // object.
  uint8_t cont = 0;
  for (const Bytes& g : dd::mot_groups(o)) {
    std::vector<Bytes> ps = dd::packets(g, 1, &cont);
    // Joins up to four packets into one payload; ten packets, for instance, would give payloads of
    // four, four and two.
    for (size_t i = 0; i < ps.size(); i += 4) {
      Bytes p;
      for (size_t k = i; k < ps.size() && k < i + 4; k++) p.insert(p.end(), ps[k].begin(), ps[k].end());
      payloads.push_back(p);
    }
  }
  dab::DataHeader h{};
  h.sinkId = 112;
  h.kind = 3;
  int64_t bytes = 0;
  for (const Bytes& p : payloads) bytes += int64_t(p.size());
  for (auto _ : state)
    for (const Bytes& p : payloads) dab::Data_Parser_Packet(h, p.data(), int(p.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  dab::SetEventSink(nullptr);
}
BENCHMARK(BM_PacketAssembly)->Unit(benchmark::kMicrosecond);

void BM_LabelWithFourTagsToEvents(benchmark::State& state) {
  hu::test::TempRoot root;
  data_setup(root);
  // Replaces the counting sink set by data_setup, so that formatting each event's text is part of
  // the measured time.
  dab::SetEventSink([](int id, const void* data) {
    benchmark::DoNotOptimize(dab::EventText(id, data));
    return 0;
  });
  namespace dd = hu::sim::dabdata;
  // Each tag is a type, a start counted from 1 and a length: {4, 9, 6} marks "Artist", which
  // begins at the ninth character and is six long. The positions must be changed together with the
  // text.
  Bytes a = dd::label("Title - Artist - Album - Band", {{1, 1, 5}, {4, 9, 6}, {2, 18, 5}, {3, 26, 4}}, false);
  Bytes b = dd::label("Title - Artist - Album - Band", {{1, 1, 5}, {4, 9, 6}, {2, 18, 5}, {3, 26, 4}}, true);
  dab::DataHeader h{};
  bool t = false;
  for (auto _ : state) {
    // Alternates two labels that differ only in the last argument, so no call repeats the label of
    // the call before it.
    const Bytes& p = t ? a : b;
    t = !t;
    dab::parseDynamicLabel(h, p.data(), int(p.size()));
  }
  dab::SetEventSink(nullptr);
}
BENCHMARK(BM_LabelWithFourTagsToEvents)->Unit(benchmark::kMicrosecond);

void BM_DataQueuePushPop(benchmark::State& state) {
  hu::log_set_stderr(false);
  // Empties the queue first; after that each push is matched by one pop, so it holds at most one
  // entry.
  dab::resetDataQueue();
  uint8_t payload[256] = {0x80, 1, 0};
  dab::DataHeader h{};
  dab::DataQueueEntry e;
  for (auto _ : state) {
    dab::pushDataQueue(payload, h, 256, 6);
    benchmark::DoNotOptimize(dab::popDataQueue(&e));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataQueuePushPop);

// From the last segment's chunks leaving the chip to the "sls" event: link
// read, dispatch, queue, drain, CRC, file written and renamed.
void BM_LastSegmentToSlsEvent(benchmark::State& state) {
  hu::test::TempRoot root;
  data_setup(root);
  // Data services are bound before the link opens, so the first messages already find their
  // handlers.
  dab::BindDataServices();
  hu::sim::DabChip chip;
  dab::SYS_Open(dab::DAB_MessageHandler);
  dab::SN_Reset();
  dab::MainTask().tunerId = 1;
  namespace dd = hu::sim::dabdata;
  std::vector<double> lat;
  uint8_t cont = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dd::MotObject o;
    o.body = bench_image(12000);
    o.segment_size = 3000;
    o.continuity = cont;
    // Advances the continuity start for the next object; the cast makes it wrap at 256.
    cont = uint8_t(cont + 5);
    std::vector<Bytes> g = dd::mot_groups(o);
    // Sends all groups but the last, untimed. Writing the test as i + 1 < size avoids the unsigned
    // underflow that size - 1 would give for an empty list.
    for (size_t i = 0; i + 1 < g.size(); i++)
      for (const Bytes& c : dd::chunks(g[i], 400)) chip.notify(dd::data_msg(1, 6, 226, c));
    while (chip.pending() > 0) dab::SYS_Process();
    dab::drainDataQueue();
    // Taken after the earlier segments are drained, so only an event raised from here on ends the
    // wait below.
    int before = g_sls_events;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    // Cutting the last group into chunks falls inside the measured time.
    for (const Bytes& c : dd::chunks(g.back(), 400)) chip.notify(dd::data_msg(1, 6, 226, c));
    // Link and queue are both pumped on this thread, since a chunk read by SYS_Process reaches the
    // assembly only when the queue is drained.
    while (g_sls_events == before) {
      dab::SYS_Process();
      dab::drainDataQueue();
    }
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    // With 200 samples this picks index 198 and the median uses index 100; the min keeps the index
    // within the list.
    state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  dab::SYS_Close();
  // Puts the process-wide hooks back to their defaults once the link is closed, so no binding is
  // left for later code.
  dab::Hooks() = dab::EngineHooks{};
  dab::SetEventSink(nullptr);
}
// The fixed count gives each run 200 latency samples, enough for the 99th percentile to differ
// from the maximum.
BENCHMARK(BM_LastSegmentToSlsEvent)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
