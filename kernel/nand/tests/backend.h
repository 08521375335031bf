// The chip layer under the FTL tests: the page-level simulator, or (built
// with NAND_CHIP_LAYER) the real chip layer on the register-level
// simulator in the transfer mode NAND_CHIP_MODE names (cpu, gdma, gdma_irq,
// ndma, ndma_irq: a chip revision's mode, with interrupts or without). Both
// keep their pages in nandsim's flash array, so its queries, injections and
// power cut apply either way.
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
// False over the chip layer except in page-DMA mode with interrupts (the
// device's mode): there the long scenarios run, in other modes not.
bool LongChipLayerRuns();

}  // namespace nandtest

// Scenarios resting on the page-level simulator's own model (a corrected-bit
// count injected as such, its page states, its exact run for a fixed seed)
// are skipped over the real chip layer.
#ifdef NAND_CHIP_LAYER
#define NAND_PAGE_LEVEL_ONLY(why) GTEST_SKIP() << "page-level simulator only: " << (why)
#else
#define NAND_PAGE_LEVEL_ONLY(why) (void)0
#endif
#define NAND_LONG_RUN()                                                        \
    do {                                                                       \
        if (!::nandtest::LongChipLayerRuns())                                  \
            GTEST_SKIP() << "over the chip layer in page-DMA mode with interrupts only"; \
    } while (0)

namespace nandtest {

}  // namespace nandtest
