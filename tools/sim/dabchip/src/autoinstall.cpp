// Preloaded into the DAB daemon in the bench: installs the simulated chip and
// board control device at load. HU_SIM_DAB_LOG names a host file that gets
// one line per host message and pin change.
#include <husim/dabchip.h>

#include <cstdlib>

namespace {
__attribute__((constructor)) void install() { hu_sim_dab_install(getenv("HU_SIM_DAB_LOG")); }
}  // namespace
