// The chip layer under the FTL tests: the page-level simulator, or (built
// with NAND_CHIP_LAYER_REV) the real chip layer on the register-level
// simulator in the transfer mode of that chip revision, with interrupts when
// NAND_CHIP_LAYER_IRQ is 1. Both keep their pages in nandsim's flash array,
// so its queries, injections and power cut apply either way.
#pragma once

#include <cstdint>

#include "nandsim.h"

namespace nandtest {

// Creates the device of cfg; 0 on success.
int CreateBackend(const nandsim_config &cfg);
void DestroyBackend();
// Checks of the back end after a test (simulator protocol errors).
void CheckBackend();
// True when the FTL runs over the real chip layer.
bool ChipLayerBackend();

}  // namespace nandtest
