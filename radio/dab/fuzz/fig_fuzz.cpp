// Fuzz target of the FIG 0 parsers (service linking, announcement support
// and switching): the first byte picks the receiving tuner and the task
// state, the rest is one FIG as a data notification carries it. No station
// database is open, so every storage call fails quietly and the parsers run
// on.
#include <dab/engine.h>
#include <dab/fig.h>
#include <hu/logcapture.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  dab::initTunerTasks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  uint8_t sel = data[0];
  uint8_t tuner = (sel & 1) ? 2 : 1;
  dab::setTunerTask(&dab::MainTask(), (sel & 2) ? dab::eTask_FreqTune : dab::eTask_Idle, 2);
  dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, (sel & 4) ? 5 : 4);
  dab::SubEnsemble().hdr.Numcomp = (sel & 8) ? 0 : 3;
  dab::MainEnsemble().hdr.Eid = 0x1001;
  dab::MainEnsemble().hdr.Ecc = (sel & 16) ? 0xE0 : 0xE1;
  dab::AnnouncementState& a = dab::Announcement();
  a.enabled = (sel >> 5) & 1;
  a.switched = (sel >> 6) & 1;
  dab::Timers().annWait = 0;
  if (sel & 0x80) dab::Announcement_Init();
  dab::DAB_FigHandler(tuner, data + 1, int(size - 1));
  if (a.supportCount.load() >= dab::kAnnSupportEntries || a.clusterCount.load() > 7) abort();
  return 0;
}
