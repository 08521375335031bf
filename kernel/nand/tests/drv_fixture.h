// Fixture for the driver interface: a simulated chip provisioned the way the
// factory does it and mounted through NAND_Init.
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

class DrvTest : public ::testing::Test {
protected:
    void SetUp() override { hu_kernel_reset(); }
    // Applies to every test of the fixture, whatever it checks itself. The counters, the log and
    // the protocol errors are read first, because destroying the back end and resetting the kernel
    // services end the state they come from.
    void TearDown() override
    {
        nandsim_counters c;
        nandsim_get_counters(&c);
        EXPECT_EQ(c.program_not_erased, 0u);
        EXPECT_EQ(c.program_out_of_order, 0u);
        EXPECT_EQ(c.write_while_protected, 0u);
        EXPECT_EQ(NAND_GetObject(0)->uiCurrentPageBufferIndex, 0u);
        EXPECT_LE(hu_klog_count("[ASSERT]"), allowed_asserts_) << Tail();
        CheckBackend();
        DestroyBackend();
        hu_kernel_reset();
    }

    void Sim(const char *chip, uint32_t blocks, uint32_t cs = 1)
    {
        nandsim_config cfg{};
        cfg.chip = chip;
        cfg.blocks = blocks;
        cfg.chip_selects = cs;
        cfg.seed = 7;
        ASSERT_EQ(CreateBackend(cfg), 0);
    }
    int Provision(uint32_t boot_mb, std::vector<uint32_t> ro, std::vector<uint32_t> rw, uint32_t meminit = 4096)
    {
        // The vectors are padded with zeros to 4 and 6 entries because only bare pointers are
        // passed on. They are copies, so the caller's lists keep their size.
        ro.resize(4);
        rw.resize(6);
        info_ = nanddrive_area_info(boot_mb, ro.data(), rw.data());
        return nanddrive_provision(&info_, meminit);
    }
    // Mounts what the flash holds after a power loss, without provisioning again; what was only in
    // memory must be found again from the flash.
    int Remount(NAND_INIT_TYPE_T type = NAND_INIT_TYPE_NORMAL)
    {
        nandsim_power_cycle();
        return NAND_Init(0, type, nullptr);
    }
    QNFTL_OBJECT_T *O() { return NAND_GetObject(0); }
    uint32_t G32(uint32_t off) { return QNFTL_GI_Get32(O(), off); }
    uint64_t Programs()
    {
        nandsim_counters c;
        nandsim_get_counters(&c);
        return c.programs;
    }
    uint64_t Erases()
    {
        nandsim_counters c;
        nandsim_get_counters(&c);
        return c.erases;
    }
    // Keeps the last 3000 characters of the log, so that a failure message shows what came just
    // before it.
    std::string Tail()
    {
        std::string t = hu_klog_text();
        return t.size() > 3000 ? t.substr(t.size() - 3000) : t;
    }
    bool Logged(const std::string &s) { return std::string(hu_klog_text()).find(s) != std::string::npos; }

    QNFTL_AREA_INFO_T info_{};
    // Upper limit for [ASSERT] lines in the log at TearDown. A test that provokes some raises it.
    unsigned allowed_asserts_ = 0;
};

// A boot image: header words at 96/112/116/124, a BL1 with its own header,
// a memory-init code, and the image size at byte 28.
std::vector<uint8_t> MakeImage(uint32_t size, uint32_t bl1_size, uint32_t meminit_size, uint32_t seed);

}  // namespace nandtest
