// Preloaded into wfdsourced by the bench: its devices, the clock control
// "/dev/clockctrl" and the display DMA "/dev/wdma", each logging its
// requests to HU_SIM_WFD_LOG and keeping no record of them otherwise (they
// live as long as the daemon).
#include <husim/clockctrl.h>
#include <hu/pathroot.h>
#include <husim/wfdsink.h>

#include <cstdlib>

#ifdef HU_WFD_REAL_DEVICES
#include <sim_vpuenc.h>
#include <sim_wdma.h>
#endif

namespace {

hu::sim::ClockCtrl* g_clock;
hu::sim::WdmaStandIn* g_wdma;

__attribute__((constructor)) void install() {
  // Simulated devices belong in a sandbox root, never on the host's own paths.
  hu_require_sandbox("libhusimwfd_auto.so");
  const char* log = getenv("HU_SIM_WFD_LOG");
  g_clock = new hu::sim::ClockCtrl();
  g_clock->set_record_limit(0);
  if (log) g_clock->set_log_file(log);
#ifdef HU_WFD_REAL_DEVICES
  // The capture pipeline is built: the display DMA draws moving pictures
  // into physical memory and the encoder driver encodes them.
  if (simvpuenc::install() == 0 && sim_wdma_install() == 0) {
    simvpuenc::set_record_limit(0);
    sim_wdma_set_display(1920, 720);
    return;
  }
#endif
  g_wdma = new hu::sim::WdmaStandIn(1920, 720);
  g_wdma->set_record_limit(0);
  if (log) g_wdma->set_log_file(log);
}

}  // namespace
