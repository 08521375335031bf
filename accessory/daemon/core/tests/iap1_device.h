#pragma once
// The real iAP1 engine behind the daemon and a simulated iAP1 device with a
// small library, for tests that drive an iAP1 device end to end.
#include <appledevd/appledevd.h>
#include <iap1/iap1.h>

#include "iap1sim/device_sim.h"

namespace appledevd::test {

// The daemon hands iAP1 messages to the real engine, reset to its start.
inline void use_fresh_iap1_engine() {
  appledevd_set_iap1_handler(iap1_handler_process);
  iap1_handler_msg reset{0, 0, 50, 0, nullptr};
  iap1_handler_process(&reset, nullptr);
}

// A device with a small library, paused, on a serial link.
inline iap1sim::Config library_device() {
  iap1sim::Config cfg;
  cfg.lead = 0xFF;  // a serial link
  cfg.lingo_options[0x04] = 0x0000000100000040ull;  // play control
  cfg.media.tracks = {{"Harbour Lights", "The Quays", "Low Tide", 214000, {}, true, 2, 0x1001},
                      {"Night Ferry", "The Quays", "Low Tide", 187000, {"Departure", "Crossing"},
                       true, 2, 0x1002},
                      {"Salt", "Marram", "Dunes", 201000, {}, false, 1, 0x1003}};
  cfg.media.categories[2] = {"Marram", "The Quays"};
  cfg.media.play_state = 2;
  return cfg;
}

}  // namespace appledevd::test
