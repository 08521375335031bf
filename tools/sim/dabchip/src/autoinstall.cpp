// Preloaded into the DAB daemon in the bench: installs the simulated chip and
// board control device at load. HU_SIM_DAB_LOG names a host file that gets
// one line per host message and pin change; HU_SIM_DAB_AIR names an air
// script of ensembles the chip receives (none: every frequency is empty);
// HU_SIM_DEV_FAULTS fails operations on its devices (husim/devfaults.h).
#include <husim/dabchip.h>
#include <husim/devfaults.h>
#include <hu/pathroot.h>

#include <cstdlib>

namespace {
__attribute__((constructor)) void install() {
  // Simulated devices belong in a sandbox root, never on the host's own paths.
  hu_require_sandbox("libhusimdab_auto.so");
  hu_sim_dab_install(getenv("HU_SIM_DAB_LOG"));
  if (const char* air = getenv("HU_SIM_DAB_AIR")) hu_sim_dab_air(air);
  hu_sim_dev_faults_from_env();
}
}  // namespace
