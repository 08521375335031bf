// The driver interface as the block driver calls it.
#include <cstdlib>
#include <cstring>

#include "drv_fixture.h"

namespace nandtest {

namespace {
// Gives a pattern that differs by sector and by seed. The last term is needed: 512 * 13 is 6656, a
// multiple of 256, so without it every sector would hold the same bytes and a swapped sector would
// go unnoticed. With seed 1, sector 0 starts with 101 and sector 1 with 108.
std::vector<uint8_t> Sectors(uint32_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n * 512);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = uint8_t(i * 13 + seed * 101 + (i >> 9) * 7);
    return v;
}
}  // namespace

TEST_F(DrvTest, IoctlCodes)
{
    Sim("K9F1G08U0D", 128);
    ASSERT_EQ(Provision(0, {}, {100}), NAND_SUCCESS);
    const uint32_t NH = NAND_IOCTL_NOT_HANDLED;
    // Area 9 is the main data area; the 9 is the area number, not a size. Code 19 and the disk
    // info must both report this count.
    const uint32_t data = NAND_Area_GetTotalSectorCount(0, 9);
    ASSERT_GT(data, 0u);
    // Result per code 0-40, and what the request writes to its parameter
    // (-1: nothing).
    struct Case {
        int code;
        uint32_t result;
        int64_t written;
    } cases[] = {
        {0, 0, -1},   {1, NH, -1},  {3, 0, -1},   {4, 0, -1},   {5, 0, -1},   {6, 0, -1},  {7, 0, -1},
        {8, 0, -1},   {9, NH, -1},  {10, 0, -1},  {11, NH, -1}, {12, 0, 4},   {13, 1, -1}, {14, 1, -1},
        {15, 0, -1},  {16, 1, -1},  {17, 0, -1},  {18, 0, -1},  {19, 0, data}, {20, NH, -1}, {21, 0, 0},
        {22, NH, -1}, {23, NH, -1}, {24, NH, -1}, {25, 0, -1},  {26, NH, -1}, {27, NH, -1}, {28, NH, -1},
        {29, NH, -1}, {30, NH, -1}, {31, NH, -1}, {32, NH, -1}, {33, NH, -1}, {34, NH, -1}, {35, NH, -1},
        {36, NH, -1}, {37, NH, -1}, {38, 0, -1},  {40, NH, -1}, {41, NH, -1}, {-1, NH, -1},
    };
    // Filling the parameter with 0xAA shows whether a request wrote to it: an untouched buffer
    // still starts with 0xAA.
    for (const Case &c : cases) {
        uint8_t param[32];
        memset(param, 0xAA, sizeof param);
        EXPECT_EQ(NAND_Ioctl(c.code, param), c.result) << c.code;
        if (c.written < 0) {
            EXPECT_EQ(param[0], 0xAA) << c.code;
        } else if (c.code == 12) {
            // Code 12 writes 16 bits only, so the third byte must keep its filler, while the other
            // writing codes store 32 bits.
            uint16_t v;
            memcpy(&v, param, 2);
            EXPECT_EQ(v, c.written);
            EXPECT_EQ(param[2], 0xAA);
        } else {
            uint32_t v;
            memcpy(&v, param, 4);
            EXPECT_EQ(v, uint32_t(c.written)) << c.code;
        }
    }
    ioctl_diskinfo_t di;
    // The filler makes the zero sum below meaningful: head, cylinder and sector must really be set
    // to 0 by the request.
    memset(&di, 0xAA, sizeof di);
    EXPECT_EQ(NAND_Ioctl(DEV_GET_DISKINFO, &di), 0u);
    EXPECT_EQ(di.sector_size, 512);
    EXPECT_EQ(di.Total_sectors, data);
    EXPECT_EQ(di.head + di.cylinder + di.sector, 0);
    ioctl_diskphysical_t pi;
    EXPECT_EQ(NAND_Ioctl(DEV_GET_PHYSICAL_INFO, &pi), 0u);
    EXPECT_EQ(pi.uiDieCount, 1u);
    EXPECT_EQ(pi.uiBlockNumberOfDevice, 128u);
    EXPECT_EQ(pi.uiPageNumberOfBlock, 64u);
    EXPECT_EQ(pi.uiShiftPpB, 6u);
    EXPECT_EQ(pi.uiPageSize, 2048u);
    EXPECT_EQ(pi.uiSpareSize, 64u);
    // A failing re-initialisation through a request.
    O()->uiCurrentDieIndex = 0;
    // Block 0 holds the golden block, and without it the device cannot be mounted. The erase takes
    // a block number but no die, hence the die index set before it.
    ASSERT_EQ(NAND_IO_EraseBlock(O(), 0), 1);
    EXPECT_EQ(NAND_Ioctl(DEV_INITIALIZE, nullptr), NAND_IOCTL_INIT_FAILED);
    EXPECT_EQ(NAND_Ioctl(DEV_DEVICE_FAST_INIT, nullptr), NAND_IOCTL_INIT_FAILED);
}

TEST_F(DrvTest, DrivesOtherThanZeroAreRefused)
{
    Sim("K9F1G08U0D", 64);
    ASSERT_EQ(Provision(0, {}, {}), NAND_SUCCESS);
    EXPECT_EQ(NAND_Init(1, NAND_INIT_TYPE_NORMAL, nullptr), NAND_ERROR_WRONG_PARAMETER);
    EXPECT_EQ(NAND_GetLastError(1), NAND_ERROR_WRONG_PARAMETER);
    NAND_SetLastError(0, NAND_SUCCESS);
    std::vector<uint8_t> buf(512);
    // Areas run from 0 to 9, so area 10 is wrong on either drive. The first call names drive 1 and
    // must leave drive 0's error alone; the second names drive 0 and must set it.
    EXPECT_EQ(NAND_Area_ReadSector(1, 10, 0, 1, buf.data()), -1);
    EXPECT_EQ(NAND_GetLastError(0), NAND_SUCCESS) << "another drive's error is not drive 0's";
    EXPECT_EQ(NAND_Area_ReadSector(0, 10, 0, 1, buf.data()), -1);
    EXPECT_EQ(NAND_GetLastError(0), NAND_ERROR_WRONG_PARAMETER);
    // NAND_GetObject(1) logs one [ASSERT] line, which TearDown would otherwise count as a failure.
    // The limit of 1 also means that the other refused calls here may not log any.
    allowed_asserts_ = 1;
    EXPECT_EQ(NAND_GetObject(1), nullptr);
    EXPECT_TRUE(Logged("[NAND\t\t] [ASSERT] NAND_GetObject:"));
    EXPECT_TRUE(Logged(": uiDrvNum < DRIVE_COUNT_MAX\n"));
    EXPECT_EQ(NAND_GetDriverCount(), 1);
    EXPECT_EQ(NAND_HDReadSector(0, 0, 1, buf.data()), -1);
    EXPECT_EQ(NAND_HDWriteSector(0, 0, 1, buf.data()), -1);
}

TEST_F(DrvTest, TenAreasKeepTheirData)
{
    Sim("K9F1G08U0D", 128);
    // Areas 0 to 3 get 256 sectors and areas 4 to 8 get 64. The last size is 0, and area 9 is
    // compared with its own reported count.
    ASSERT_EQ(Provision(0, {256, 256, 256, 256}, {64, 64, 64, 64, 64, 0}), NAND_SUCCESS) << Tail();
    ASSERT_EQ(NAND_Area_GetCount(), 10);
    for (uint32_t a = 0; a < 10; a++) {
        EXPECT_EQ(NAND_Area_GetTotalSectorCount(0, a), a < 4 ? 256u : a < 9 ? 64u : NAND_Area_GetTotalSectorCount(0, 9))
            << a;
        auto d = Sectors(7, a);
        // Sectors 5 to 11 of each area, seeded with the area number, so data landing in a
        // neighbouring area would be seen. In area 9 they stay clear of sectors 100 to 102 written
        // next.
        ASSERT_EQ(NAND_Area_WriteSector(0, a, 5, 7, d.data()), 0) << a;
    }
    auto main = Sectors(3, 42);
    ASSERT_EQ(NAND_WriteSector(0, 100, 3, main.data()), 0);
    // Comes before Remount, which cuts the power: data still waiting in the write cache has to be
    // in the flash by then.
    ASSERT_EQ(NAND_RO_Area_Flush_WriteCache(0), 0);
    ASSERT_EQ(Remount(), NAND_SUCCESS) << Tail();
    for (uint32_t a = 0; a < 10; a++) {
        std::vector<uint8_t> back(7 * 512);
        ASSERT_EQ(NAND_Area_ReadSector(0, a, 5, 7, back.data()), 0) << a;
        EXPECT_EQ(back, Sectors(7, a)) << a;
    }
    std::vector<uint8_t> back(3 * 512);
    ASSERT_EQ(NAND_ReadSector(0, 100, 3, back.data()), 0);
    EXPECT_EQ(back, main);
    // NAND_WriteSector takes no area, and reading the same sectors through area 9 shows that both
    // calls address the same place.
    ASSERT_EQ(NAND_Area_ReadSector(0, 9, 100, 3, back.data()), 0);
    EXPECT_EQ(back, main);
}

TEST_F(DrvTest, FastInitCollectsOnFirstUseAndReinitRebuilds)
{
    Sim("K9F1G08U0D", 128);
    ASSERT_EQ(Provision(0, {}, {}), NAND_SUCCESS);
    auto d = Sectors(16, 5);
    ASSERT_EQ(NAND_WriteSector(0, 40, 16, d.data()), 0);
    // Pushes the cached sectors out before the power cycles below, which the data must survive.
    ASSERT_EQ(NAND_Padding_Cacheblock(0), 0);
    for (NAND_INIT_TYPE_T type : {NAND_INIT_TYPE_FAST, NAND_INIT_TYPE_SKIP_BLOCK_INIT}) {
        // Cleared on each pass, as the read that ended the pass before may have logged the
        // collection this pass must not see during the mount.
        hu_klog_clear();
        ASSERT_EQ(Remount(type), NAND_SUCCESS);
        EXPECT_FALSE(O()->uiFlags & QNFTL_F_RW_BLOCK_COLLECTED);
        EXPECT_FALSE(Logged("[RW]"));
        std::vector<uint8_t> back(16 * 512);
        // The first access does the postponed collection: the flag is clear after the mount and
        // set after this read, which must already return the right data.
        ASSERT_EQ(NAND_ReadSector(0, 40, 16, back.data()), 0);
        EXPECT_TRUE(O()->uiFlags & QNFTL_F_RW_BLOCK_COLLECTED);
        EXPECT_EQ(back, d);
    }
    // Re-initialisation without a power cycle, as the block driver may do.
    for (NAND_INIT_TYPE_T type : {NAND_INIT_TYPE_NORMAL, NAND_INIT_TYPE_LOWFORMAT, NAND_INIT_TYPE_SKIP_BLOCK_INIT}) {
        // Every type must keep the data here, NAND_INIT_TYPE_LOWFORMAT included.
        ASSERT_EQ(NAND_Init(0, type, nullptr), NAND_SUCCESS);
        std::vector<uint8_t> back(16 * 512);
        ASSERT_EQ(NAND_ReadSector(0, 40, 16, back.data()), 0);
        EXPECT_EQ(back, d);
    }
    EXPECT_EQ(NAND_Flush_Cacheblock(0), 0);
}

TEST_F(DrvTest, ResumeAndSuspend)
{
    Sim("K9F1G08U0D", 64, 2);
    ASSERT_EQ(Provision(0, {}, {}), NAND_SUCCESS);
    uint64_t resets0, ups0, downs0, resets, ups, downs;
    // The counts are totals since the set-up, which powers and resets the chips too, so only the
    // differences are compared.
    nandsim_power_calls(&resets0, &ups0, &downs0);
    NAND_Suspend();
    NAND_Resume();
    nandsim_power_calls(&resets, &ups, &downs);
    EXPECT_EQ(ups - ups0, 1u);
    EXPECT_EQ(downs - downs0, 1u);
    // The chip layer also resets while it identifies the chips again.
    if (ChipLayerBackend())
        EXPECT_GE(resets - resets0, 2u) << "a reset per die at least";
    else
        EXPECT_EQ(resets - resets0, 2u) << "one reset per die";
    // In this order; the chip layer names its transfer mode in between.
    std::string log = hu_klog_text();
    // Each search starts where the last line was found, so a line that appears only earlier in the
    // log fails the test. Other lines may lie in between.
    size_t at = 0;
    for (const char *line : {"[NAND\t\t] +PowerDown\n", "[NAND\t\t] -PowerDown\n", "[NAND\t\t] +PowerUp\n",
                             "[NAND\t\t] -PowerUp\n"}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << Tail();
    }
}

TEST_F(DrvTest, MediaUidPerMaker)
{
    const uint8_t uid[16] = {0xAD, 0x09, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,
                             0xDE, 0xF0, 0x11, 0x22, 0xC5, 0x44, 0x55, 0x66};
    struct Case {
        const char *chip;
        // With the uid above, the first entry is the letter A, then bytes 10 down to 6 as they are
        // (11 F0 DE BC 9A), then bytes 2 to 5 and byte 12 as hex text, 12345678 and C5: 1 + 5 + 10
        // = 16 bytes. The literal is split after \x9A because the digits behind it would otherwise
        // join the escape. A null entry means that the uid comes back unchanged.
        const char *want;  // 16 bytes, hex for the raw makers
    } cases[] = {
        {"K9F1G08U0D", "A\x11\xF0\xDE\xBC\x9A" "12345678C5"},
        {"TC58NVG0S3HTAI0", "B\x11\xF0\xDE\xBC\x9A" "12345678C5"},
        {"H27UBG8T2D", nullptr},
        {"MT29F16G08CBACA", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip);
        Sim(c.chip, 16);
        NAND_Init(0, NAND_INIT_TYPE_NORMAL, nullptr);  // a blank chip: identified, no golden block
        nandsim_set_uid(uid);
        // Breaks copies 0 to 4 of the 8, so the ID has to come from one of the last three.
        // Breaking those as well must give -1 and a buffer full of 0xFF, not a stale ID.
        for (uint32_t k = 0; k < 5; k++)
            nandsim_break_uid_copy(k);
        uint8_t got[16];
        ASSERT_EQ(NAND_ReadMediaUID(got), 0);
        EXPECT_EQ(memcmp(got, c.want ? reinterpret_cast<const uint8_t *>(c.want) : uid, 16), 0);
        for (uint32_t k = 5; k < 8; k++)
            nandsim_break_uid_copy(k);
        EXPECT_EQ(NAND_ReadMediaUID(got), -1);
        EXPECT_EQ(std::vector<uint8_t>(got, got + 16), std::vector<uint8_t>(16, 0xFF));
        // The next pass simulates another maker's chip, so the back end and the log start afresh.
        DestroyBackend();
        hu_kernel_reset();
    }
    // Maker 0xAD wants its own code or 9 as the second byte.
    Sim("H27UBG8T2D", 16);
    NAND_Init(0, NAND_INIT_TYPE_NORMAL, nullptr);
    uint8_t other[16];
    memcpy(other, uid, 16);
    // Both bytes are changed, since either 0xAD in front or 9 behind it might be accepted. The
    // copies are intact on this new chip, so the refusal comes from the content.
    other[0] = 0x10;
    other[1] = 0x08;
    nandsim_set_uid(other);
    uint8_t got[16];
    EXPECT_EQ(NAND_ReadMediaUID(got), -1);
}

TEST_F(DrvTest, SmallServiceOperations)
{
    const char *digits = "0123456789ABCDEF";
    // Only the low four bits count: 39 & 15 is 7, which gives the digit 7.
    for (int v = 0; v < 40; v++)
        EXPECT_EQ(NAND_GetBCDValue(uint8_t(v)), digits[v > 15 ? v & 15 : v]) << v;
    Sim("K9F1G08U0D", 64);
    ASSERT_EQ(Provision(1, {256}, {}), NAND_SUCCESS);
    // One byte per block, 64 here, in a larger buffer filled with 0x77, so that a byte the call
    // leaves alone cannot pass for a zero.
    std::vector<uint8_t> hdr(17 * 64, 0x77);
    EXPECT_EQ(NAND_MakeGangImageHeader(hdr.data(), 64), 0);
    EXPECT_EQ(hdr[0], 1) << "golden block";
    EXPECT_EQ(hdr[63], 0) << "erased";
    EXPECT_EQ(hdr[64], 0) << "zeroed past the blocks";
    // A whole block with spare areas: 64 pages of 2048 + 64 bytes.
    std::vector<uint8_t> blk(64 * 2112);
    EXPECT_EQ(NAND_ReadPhysicalBlock(0, 2112, blk.data()), 0);
    uint32_t magic;
    memcpy(&magic, blk.data(), 4);
    EXPECT_EQ(magic, 0x51565342u);
    EXPECT_EQ(NAND_Physical_AreaRead(blk.data(), 0, 2112), 0);
    EXPECT_EQ(NAND_Physical_AreaRead(blk.data(), 60, 2112), -1);
    EXPECT_EQ(NAND_DumpExtArea(blk.data()), 0);
    NAND_SetImageBaseOffset(-4);
}

TEST_F(DrvTest, BlockTestsMarkFailingBlocksBad)
{
    Sim("K9F1G08U0D", 64);
    ASSERT_EQ(Provision(0, {}, {}), NAND_SUCCESS);
    // Pages are numbered through the die, 64 to a block: 40 * 64 + 3 is 2563 and 41 * 64 + 2 is
    // 2626, the numbers in the log lines below.
    nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, 40 * 64 + 3, 1);
    nandsim_inject(NANDSIM_FAIL_READ, 0, 41 * 64 + 2, 1);
    NAND_Test_BadBlock(0x5A, 40, 41, 1);
    EXPECT_TRUE(Logged("[NAND\t\t] Write fail at D0:P2563"));
    EXPECT_TRUE(Logged("[NAND\t\t] Read fail at D0:P2626"));
    O()->uiCurrentDieIndex = 0;
    // A failed program retires the block, while a single failed read only gets logged and leaves
    // block 41 in use.
    EXPECT_EQ(NAND_IO_IsBad(O(), 40), QNFTL_BLOCK_BAD);
    EXPECT_EQ(NAND_IO_IsBad(O(), 41), QNFTL_BLOCK_NORMAL);
    hu_klog_clear();
    // Block 40 is bad from the test before, so this one must report it.
    NAND_Test_WriteBlock(0x33, 40, 42, 1);
    EXPECT_TRUE(Logged("[NAND\t\t] Bad block : 40(D0)\n"));
    // Disturbance: a failed page marks the block bad and ends its test.
    nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, 43 * 64 + 5, NANDSIM_LASTING);
    hu_klog_clear();
    NAND_Test_CheckDisurbance(0xA5, 43, 44, 1);
    // Page 43 * 64 + 5 is 2757. The fault is lasting, so a single line shows that block 43 was not
    // tried again.
    EXPECT_EQ(hu_klog_count("Write fail at D0:P2757"), 1u);
    EXPECT_EQ(NAND_IO_IsBad(O(), 43), QNFTL_BLOCK_BAD);
    // The last page of block 44 is programmed, so the failure ended the test of block 43 only and
    // not the whole run.
    EXPECT_EQ(nandsim_page_state(0, 44 * 64 + 63), NANDSIM_PROGRAMMED);
    NAND_Test_ReadBlock(44, 44, 1);
    // Block 44 covers pages 2816 to 2879, and the prefix 28 matches each of them.
    EXPECT_FALSE(Logged("Read fail at D0:P28"));
}

TEST_F(DrvTest, DeadDeviceMapRecoveryLogIsBounded)
{
    Sim("K9F4G08U0D", 64);
    ASSERT_EQ(Provision(0, {}, {}), NAND_SUCCESS);
    uint32_t total = NAND_Area_GetTotalSectorCount(0, 9);
    auto d = Sectors(64, 1);
    // Writes 64 of every 72 sectors, three times over, so that the mapping has gaps and outdated
    // entries before the power fails.
    for (uint32_t round = 0; round < 3; round++)
        for (uint32_t s = 0; s + 64 <= total; s += 72)
            ASSERT_EQ(NAND_WriteSector(0, s, 64, d.data()), 0);
    // The power goes after five more flash steps, in the middle of the next write. That write's
    // result is not checked, as the device dies under it.
    nandsim_cut_after(5);
    hu_klog_clear();
    NAND_WriteSector(0, 128, 64, d.data());
    EXPECT_FALSE(nandsim_powered());
    // These two messages could repeat for each entry searched on a dead device, so they must not
    // appear at all; the line count bounds the rest.
    EXPECT_EQ(hu_klog_count("MappingTablePageAddress = "), 0u);
    EXPECT_EQ(hu_klog_count("Not found in map block"), 0u);
    EXPECT_LT(hu_klog_count("\n"), 3000u) << Tail();
    if (getenv("NAND_SHOW_DEAD_LOG"))
        fputs(hu_klog_text(), stdout);
    nandsim_power_cycle();
    ASSERT_EQ(NAND_Init(0, NAND_INIT_TYPE_NORMAL, nullptr), NAND_SUCCESS);
    // Asserts logged on the dead device are expected in any number, so TearDown's limit is lifted.
    allowed_asserts_ = ~0u;
}

}  // namespace nandtest
