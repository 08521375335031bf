// Preloaded into the register tools: the board control device with the
// HDMI receiver's and the video decoder's register files, kept in
// "/data/sim/board-regs" under the path root. HU_SIM_MISC_LOG names a host
// file that receives one line per ioctl.
#include <husim/miscctrl.h>

#include <hu/pathroot.h>

#include <cstdlib>

namespace {
__attribute__((constructor)) void install() {
  // Simulated devices belong in a sandbox root, never on the host's own paths.
  hu_require_sandbox("libhusimmisc_regs_auto.so");
  hu_mkdirs("/data/sim", 0700);
  hu_sim_miscctrl_install(getenv("HU_SIM_MISC_LOG"))->serve_register_files(hu::path("/data/sim/board-regs"));
}
}  // namespace
