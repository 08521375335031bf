// Fuzz target of the data services as the daemon binds them: the first byte
// picks the path, the rest is
//  - 0: one data notification (chunk kind, sink, notification kind and the
//       payload from the input) straight to the chip message dispatcher;
//  - 1: what the chip shifts out over SPI, read by the link and dispatched
//       to every bound handler.
// After each input the data queue is drained as the data thread does. Checks
// besides the sanitizers: counts and indexes within their capacities, every
// event valid JSON of at most 512 characters, "/dab/sls.img" a whole object
// whenever it is announced. tools/test.d/fuzz.sh runs it from a fixed seed
// for a fixed count at most, within its time budget; a longer
// coverage-guided run:
//   HU_FUZZ_ONLY=dab_data tools/test.d/fuzz.sh   (builds build/fuzz)
//   build/fuzz/bin/dab_data_fuzz -max_total_time=1800 -max_len=2048 SCRATCH radio/dab/fuzz/data_corpus
// The corpus is written by hu-dab-corpus DIR (the chip simulator's encoders).
#include <filesystem>
#include <dab/daemon.h>
#include <dab/dataservices.h>
#include <dab/engine.h>
#include <dab/link.h>
#include <dab/tuner.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/simdevice.h>
#include <linux/spi/spidev.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "spi_feed.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

dabfuzz::SpiFeed g_feed;

int check_event(int id, const void* data) {
  std::string t = dab::EventText(id, data);
  if (t.empty()) return 0;
  if (t.size() > 512) abort();
  // Labels of charsets other than 0 and 6 are copied as they come, so bytes
  // above 127 need not be UTF-8: the structure (quotes, escapes) is checked.
  for (char& c : t)
    if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
  if (!nlohmann::json::accept(t)) abort();
  if (id == dab::APP_OPCODE_SLS && data && strcmp(static_cast<const char*>(data), "/dab/sls.img") == 0) {
    struct stat st {};
    // Announced only once written whole and renamed into place.
    if (stat(hu::path("/dab/sls.img.tmp").c_str(), &st) == 0) abort();
    if (stat(hu::path("/dab/sls.img").c_str(), &st) != 0 || st.st_size <= 0 || st.st_size > dab::kSlsImageBuf)
      abort();
  }
  return 0;
}

void check_state() {
  int q = dab::dataQueueCount();
  if (q < 0 || q > dab::kDataQueueEntries - 1) abort();
  if (dab::PacketAssemblyLength() > uint32_t(dab::kPacketBuf)) abort();
  for (int s = 0; s < dab::kSlsSlots; s++) {
    dab::SlsSlotView v = dab::SlsSlotState(s);
    if (v.imageLength > uint32_t(dab::kSlsImageBuf)) abort();
    if (v.Read_Data_Len > uint32_t(dab::kSlsBodyBuf)) abort();
  }
  dab::DlsView d = dab::DlsState();
  if (d.label.text[255] != 0 || d.label.prev[255] != 0) abort();
  for (const auto& it : d.shown)
    if (it.text[127] != 0) abort();
  for (const auto& it : d.current)
    if (it.text[127] != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  static std::string root = [] {
    char tmpl[] = "/tmp/dab-data-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) abort();
    return std::string(d);
  }();
  // The scratch root goes with the run.
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  hu_set_root(root.c_str());
  hu_mkdirs("/dab", 0770);
  dab::initTunerTasks();
  dab::BindTuningPath();
  dab::SetEventSink(check_event);
  dab::Commands().avMode = 7;
  g_feed.install();
  if (dab::SYS_Open(dab::DAB_MessageHandler) != 0) abort();
  dab::SN_Reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16 * 1024) return 0;
  dab::MainTask().tunerId = 1;
  dab::Timers().labelHold = 0;
  uint8_t mode = data[0];
  if ((mode & 1) == 0) {
    // mode byte, chunk kind, sink, notification kind (low nibble), payload
    if (size < 4) return 0;
    std::vector<uint8_t> m{1, 0xCC, data[1], data[2], uint8_t(data[3] << 4), 0, 0, 0};
    size_t n = size - 4;
    m.push_back(uint8_t(n >> 8));
    m.push_back(uint8_t(n));
    m.insert(m.end(), data + 4, data + size);
    if (mode & 2) dab::Data_sls_dls_init();
    dab::DAB_MessageHandler(0xAB, m.data(), int(m.size()));
  } else {
    g_feed.data = data + 1;
    g_feed.left = size - 1;
    for (int pass = 0; g_feed.left && pass < 64; pass++) dab::SYS_Process();
  }
  dab::drainDataQueue();
  check_state();
  return 0;
}
