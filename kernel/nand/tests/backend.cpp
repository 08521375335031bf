#include "backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef NAND_CHIP_LAYER
#include "bd_double.h"
#include "hukernel_test.h"
#include "io_fixture.h"
#include "nfcsim.h"
#endif

namespace nandtest {

#ifdef NAND_CHIP_LAYER
// The transfer mode, from NAND_CHIP_MODE as the program starts: the chip
// revision whose mode the chip layer takes, and whether it waits on
// interrupts.
struct ChipMode {
    const char *name;
    uint32_t rev;
    int irq;
};
static const ChipMode kModes[] = {
    {"cpu", 0, 0}, {"gdma", 10, 0}, {"gdma_irq", 10, 1}, {"ndma", 11, 0}, {"ndma_irq", 11, 1},
};

static const ChipMode &Mode()
{
    static const ChipMode *mode = [] {
        const char *want = getenv("NAND_CHIP_MODE");
        for (const ChipMode &m : kModes)
            if (want && !strcmp(want, m.name))
                return &m;
        fprintf(stderr, "NAND_CHIP_MODE must be one of cpu, gdma, gdma_irq, ndma, ndma_irq (it is %s)\n",
                want ? want : "not set");
        exit(2);
        return &kModes[0];
    }();
    return *mode;
}

// Read by the first case that needs it, so that listing the cases needs no
// mode.
static const NAND_IO_FEATURE *RowOf(const char *name)
{
    for (int m = 0; m < MAX_SUPPORT_MAKER_NAND; m++)
        for (int r = 0; r < NAND_SupportMakerInfo.MaxSupportNAND[m]; r++) {
            const NAND_IO_FEATURE *f = &NAND_SupportMakerInfo.DevInfo[m][r];
            if (!strcmp(f->DeviceName[0], name) || !strcmp(f->DeviceName[1], name))
                return f;
        }
    return nullptr;
}

static bool s_attached;

int CreateBackend(const nandsim_config &cfg)
{
    DestroyBackend();
    const NAND_IO_FEATURE *row = RowOf(cfg.chip);
    if (!row)
        return -1;
    uint32_t cs = cfg.chip_selects ? cfg.chip_selects : 1;
    nfcsim_attach(uint32_t(cfg.seed ? cfg.seed : 1));
    s_attached = true;
    for (uint32_t c = 0; c < cs; c++) {
        nfcsim_chip *chip = nfcsim_chip_at(int(c));
        chip->present = 1;
        chip->busy_polls = 1;
        nandio::IdOf(row, chip->id);
        // Hynix read-retry parts keep their register sets in OTP.
        uint32_t rr = (row->MediaType >> 16) & 0xFF;
        if (rr & 0x02)
            nandio::HynixOtp(chip, 2, 32, 0);
        else if (rr & 0x08)
            nandio::HynixOtp(chip, 2, 64, 0);
        else if (rr & 0x10)
            nandio::HynixOtp(chip, 16, 32, 0);
    }
    if (nfcsim_flash_setup(row, cfg.blocks) != 0)
        return -1;
    nandsim_array_configure(&cfg);
    qvr_chip_rev = Mode().rev;
    guiNAND_IO_BlocksPerDieMax = cfg.blocks;
    if (nand_bd_double_attach(32768, Mode().irq) != 0)
        return -1;
    // Factory-bad blocks on the dies the chip selects reach.
    uint32_t dies = cs * (row->ucDDPBit ? 2 : 1), blocks = cfg.blocks ? cfg.blocks : row->BpD;
    for (uint32_t d = 0; d < dies; d++)
        for (uint32_t i = 0; i < cfg.factory_bad; i++)
            nandsim_set_factory_bad(d, 1 + uint32_t((cfg.seed * 7919u + d * 131u + i * 37u) % (blocks - 1)));
    return 0;
}

void DestroyBackend()
{
    if (!s_attached)
        return;
    nand_bd_double_detach();
    nfcsim_detach(); // and the flash array
    guiNAND_IO_BlocksPerDieMax = 0;
    sNAND_IO_uiTransperMode = NAND_IO_TRANSPER_MCU_MODE;
    s_attached = false;
}

void CheckBackend()
{
    if (s_attached) {
        EXPECT_EQ(nfcsim_protocol_errors(), 0u) << nfcsim_last_protocol_error();
    }
}

bool ChipLayerBackend() { return true; }
bool LongChipLayerRuns() { return Mode().rev == 11 && Mode().irq; }

#else

int CreateBackend(const nandsim_config &cfg) { return nandsim_create(&cfg); }
void DestroyBackend() { nandsim_destroy(); }
void CheckBackend() {}
bool ChipLayerBackend() { return false; }
bool LongChipLayerRuns() { return true; }

#endif

}  // namespace nandtest

#ifdef NAND_CHIP_LAYER
// The page-level simulator's unique-ID knobs, on the chips the controller
// simulator answers for.
extern "C" void nandsim_set_uid(const u8 *uid16)
{
    for (int cs = 0; cs < NFCSIM_CS_MAX; cs++) {
        nfcsim_chip *chip = nfcsim_chip_at(cs);
        if (chip && chip->present) {
            memcpy(chip->uid, uid16, sizeof chip->uid);
            chip->uid_broken = 0;
        }
    }
}

extern "C" void nandsim_break_uid_copy(u32 copy)
{
    for (int cs = 0; cs < NFCSIM_CS_MAX; cs++) {
        nfcsim_chip *chip = nfcsim_chip_at(cs);
        if (chip && chip->present && copy < 8)
            chip->uid_broken |= uint8_t(1u << copy);
    }
}
#endif

#ifdef NAND_CHIP_LAYER
extern "C" void nandsim_set_boot_status(u32 v) { nfcsim_set_boot_status(v); }

// Power calls as the chip layer makes them: its own log lines, and the reset
// commands the chip selects received.
extern "C" void nandsim_power_calls(u64 *resets, u64 *ups, u64 *downs)
{
    *ups = hu_klog_count("[NAND\t\t] +PowerUp\n");
    *downs = hu_klog_count("[NAND\t\t] +PowerDown\n");
    *resets = 0;
    for (int cs = 0; cs < NFCSIM_CS_MAX; cs++) {
        uint8_t cmds[4096];
        size_t n = nfcsim_commands(cs, cmds, sizeof cmds);
        for (size_t i = 0; i < n && i < sizeof cmds; i++)
            *resets += cmds[i] == 0xFF;
    }
}
#endif
