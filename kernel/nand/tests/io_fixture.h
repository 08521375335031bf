// Chip-layer tests: the chip layer over the register-level controller simulator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hukernel_test.h"
#include "nand_io.h"
#include "nfcsim.h"

namespace nandio {

// Table row of a chip by name (first name or second).
const NAND_IO_FEATURE *Row(const char *name);
// ID bytes of a row; wildcard bytes become `fill`.
void IdOf(const NAND_IO_FEATURE *row, uint8_t id[6], uint8_t fill = 0x5A);
// Hynix OTP image: count bytes then eight copies of sets+inverse; copies in
// `broken` get a wrong inverse. The sets hold 0x10*set + register.
void HynixOtp(nfcsim_chip *chip, uint32_t countBytes, uint32_t setBytes, uint32_t brokenMask);

class NandIoTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A chip on a chip select (pair: two side-by-side 8-bit chips).
    nfcsim_chip *Put(int cs, const char *name, bool pair = false);
    bool Identify();
    void SetPowerInput(bool high);
    std::string Log() const { return hu_klog_text(); }

    QNFTL_OBJECT_T obj_{};
    std::vector<uint8_t> dma_;
};

} // namespace nandio
