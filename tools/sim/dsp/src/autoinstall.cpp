// Preloaded into a daemon in the bench: installs the simulated board at load.
// HU_SIM_DSP_LOG names a host file that receives one line per transfer;
// HU_SIM_DEV_FAULTS fails operations on its devices (husim/devfaults.h).
#include <husim/devfaults.h>
#include <husim/dsp.h>
#include <hu/pathroot.h>

#include <cstdlib>

namespace {
__attribute__((constructor)) void install() {
  // Simulated devices belong in a sandbox root, never on the host's own paths.
  hu_require_sandbox("libhusimdsp_auto.so");
  hu_sim_dsp_install(getenv("HU_SIM_DSP_LOG"));
  hu_sim_dev_faults_from_env();
}
}  // namespace
