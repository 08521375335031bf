// DAB daemon costs: chip messages through the real link into the dispatcher
// (a tune status with 100 services), event formatting with label conversion,
// and a "dabc" command line from a socket client into the key queue.
#include <cutils/sockets.h>
#include <dab/daemon.h>
#include <dab/engine.h>
#include <dab/link.h>
#include <dab/stationdb.h>

#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/dabchip.h>
#include <husim/miscctrl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using hu::sim::Bytes;

Bytes tune_status_100() {
  Bytes m = {1, 3, 0x4A, 0, 0x03, 0x70, 0x70, 0x86, 1, 0xFB, 12, 0x80, 0xC4, 0, 0, 0};
  m.insert(m.end(), {0xE1, 0x10, 0xF1, 0x00});
  for (int i = 0; i < 16; i++) m.push_back(uint8_t("Bench ensemble  "[i]));
  m.insert(m.end(), {0xFF, 0x00, 100});
  for (int s = 0; s < 100; s++) {
    m.insert(m.end(), {0, 0, 0, 0, 0xC2, uint8_t(s), 0x30, uint8_t(s & 0x3F), 1, 10, 1, 0, 0x00});
    std::string label = "Service " + std::to_string(s) + "\xA9       ";
    for (int i = 0; i < 16; i++) m.push_back(uint8_t(label[size_t(i)]));
    m.insert(m.end(), {0xFF, 0x00, 0, 2});
  }
  return m;
}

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
  for (size_t i = 0; i < 120 && i < text.size() * 4; i++) dls[1 + i] = uint8_t(text[i % text.size()]);
  for (auto _ : state) benchmark::DoNotOptimize(dab::EventText(dab::APP_OPCODE_DLS, dls.data()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventWithLabelConversion);

void BM_CommandLineToQueue(benchmark::State& state) {
  hu::log_set_stderr(false);
  hu::test::TempRoot root;
  hu::sim::DabChip chip;
  hu::sim::MiscCtrl misc;
  int ctl = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  hu_mkdirs("/dab", 0770);
  auto* daemon = new dab::DabRadioDaemon();
  dab::DabService::initHw();
  daemon->startListener();
  dab::Commands().gate = 1;
  dab::Commands().events = 1;
  int c = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  const char line[] = "1 dabc 1 1";
  uint8_t e[dab::kCmdEntrySize];
  for (auto _ : state) {
    if (write(c, line, sizeof line) != ssize_t(sizeof line)) break;
    while (!dab::KeyQueue().pop(e)) {
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(c);
  dab::DAB_Stop();
  delete daemon;
  dab::CloseDatabase();
  dab::Commands().gate = 0;
  close(ctl);
  unsetenv("ANDROID_SOCKET_dabsvcd");
}
BENCHMARK(BM_CommandLineToQueue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
