// Test fixture: a simulated chip and a drive mounted on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend.h"
#include "hukernel_test.h"
#include "nand_drv.h"
#include "nand_io.h"
#include "nanddrive.h"
#include "nandsim.h"
#include "qnftl.h"

namespace nandtest {

constexpr uint32_t kSector = 512;

// Content of a sector written in generation gen (gen 0: never written, 0xFF).
void FillSector(uint8_t *buf, uint32_t sector, uint32_t gen);
// Which generation (0 = none) a sector read back holds; UINT32_MAX when foreign.
uint32_t SectorGeneration(const uint8_t *buf, uint32_t sector);

struct SimChip {
    const char *chip;
    uint32_t blocks;
    uint32_t chip_selects;
};

class NandTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void CreateSim(const SimChip &chip, uint64_t seed = 1, int paired_damage = 0, uint32_t factory_bad = 0);
    // Power cycle and mount; returns the mount result.
    int Mount();
    int MountFast();
    QNFTL_OBJECT_T *O() { return NAND_GetObject(0); }
    uint32_t Sectors() { return QNFTL_Area_GetTotalSectorCount(O(), 9); }
    int Write(uint32_t sector, uint32_t count, uint32_t gen);
    // Reads and checks against the expected generations; returns the read result.
    int Read(uint32_t sector, uint32_t count, std::vector<uint8_t> &out);
    void ExpectContent(uint32_t sector, uint32_t count, const std::vector<uint32_t> &model);
    void ExpectAllContent(const std::vector<uint32_t> &model);
    // Physical page (die 0) where the FTL finds logical page L now.
    uint32_t Where(uint32_t L);
    // Every copy of logical page L on the chip, with versions, and where the FTL looks.
    std::string DescribeLogicalPage(uint32_t L);
    // Block types per die, as the FTL holds them.
    std::string BlockCensus();
    unsigned Asserts() { return hu_klog_count("[ASSERT]"); }

    // First logical sector of each read-write area (area 5 is the data disk).
    struct {
        uint32_t rw_area_start[6];
    } layout_{};
    unsigned allowed_asserts_ = 0;
    bool check_protocol_ = true;
    uint64_t allowed_programs_not_erased_ = 0;
    bool provisioned_ = false;
};

}  // namespace nandtest
