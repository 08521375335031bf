// Preloaded into vehiclelinkd in the bench: installs the key device and the
// board control device at load. HU_SIM_KEYS_LOG and HU_SIM_MISC_LOG name host
// files that receive one line per key or ioctl.
#include <husim/miscctrl.h>
#include <hu/pathroot.h>
#include <vlinksim/peers.h>

#include <cstdlib>

namespace {
__attribute__((constructor)) void install() {
  // Simulated devices belong in a sandbox root, never on the host's own paths.
  hu_require_sandbox("libvlinksim_auto.so");
  vlinksim_keys_install(getenv("HU_SIM_KEYS_LOG"));
  hu::sim::MiscCtrl* misc = hu_sim_miscctrl_install(getenv("HU_SIM_MISC_LOG"));
  misc->set_pin(5, 1);
}
}  // namespace
