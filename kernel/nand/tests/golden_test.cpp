// Golden information, area layout, golden block and serial number.
#include <cstring>

#include "drv_fixture.h"

namespace nandtest {

// Builds a repeatable boot image: pseudo-random bytes from the seed, then header fields written
// over them. The field writes have no bounds check, so size must be at least 0x20C (524) bytes to
// hold the last one at bl1 + 8.
std::vector<uint8_t> MakeImage(uint32_t size, uint32_t bl1_size, uint32_t meminit_size, uint32_t seed)
{
    std::vector<uint8_t> img(size);
    // The + 1 keeps seed 0 from starting at x = 0, a state the shifts and XORs below could never
    // leave, which would make every byte 0.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : img) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    // Copies a 32-bit value in the host's byte order. It has to run after the fill loop, which
    // would otherwise overwrite the fields.
    auto put = [&](uint32_t off, uint32_t v) { memcpy(&img[off], &v, 4); };
    const uint32_t base = 0x40000000, bl1 = 0x200, mic = 0x4000;
    // The header holds addresses, not offsets, and the memory-init size appears only as the
    // difference of two of them. For a size of 0x2000, offset 112 gets 0x40004000 and offset 116
    // gets 0x40006000. The BL1 size is stored directly, inside BL1 at 0x208.
    put(28, size);
    put(96, base);
    put(112, base + mic);
    put(116, base + mic + meminit_size);
    put(124, base + bl1);
    put(bl1 + 4, 0x10000000);
    put(bl1 + 8, bl1_size);
    return img;
}

TEST_F(DrvTest, ProvisionedDeviceMountsAndPrintsItsAreas)
{
    Sim("K9F1G08U0D", 256);
    ASSERT_EQ(Provision(1, {512, 256}, {1000, 0, 0, 0, 0, 5000}), NAND_SUCCESS) << Tail();
    EXPECT_TRUE(Logged("[NAND\t\t] V8.124.193\n"));
    EXPECT_TRUE(Logged("[NAND\t\t] Die=1, B/D=256, P/B=64, Pg=2048 CW=512 Pln/D=1\n")) << Tail();
    EXPECT_TRUE(Logged("[NAND\t\t] [RO] 0:512 1:256 sectors\n")) << Tail();
    EXPECT_TRUE(Logged("[NAND\t\t] [RW] 4:1000 Data:")) << Tail();
    // RW logical starts: 0, 1000, 1000, 1000, 1000, 1000.
    const uint32_t want[6] = {0, 1000, 1000, 1000, 1000, 1000};
    // Each start is the sum of the sector counts before it. Only area 0's 1000 sectors precede the
    // others, and area 5's own 5000 affect no start because no area follows it.
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(O()->uiRWAreaLogicalSectorAddress[k], want[k]) << k;
    // 1 MB of 128 KB blocks: 8 per copy; BL1 2, memory-init 2, boot 16, from block 1.
    EXPECT_EQ(QNFTL_GI_Get16(O(), 140), 8u);
    // Block 0 holds the golden record and the boot region takes 2 + 2 + 16 = 20 blocks from block
    // 1, so RO area 0 starts at 21.
    EXPECT_EQ(G32(144), 21u);
    EXPECT_EQ(G32(148), 23u);  // 512 sectors = 2 blocks of 256
    // RO area 1 has 256 sectors, one block, so the RO areas end at 24. Five more blocks lie before
    // the RW base, which gives 29, the same figure the next two checks reach by other routes.
    EXPECT_EQ(G32(176), 24u + 5u);
    EXPECT_EQ(QNFTL_GI_Get16(O(), 142), 1u + 20u + 3u + 5u);
    EXPECT_EQ(O()->uiRWAreaBaseBlockAddress, 29u);
}

TEST_F(DrvTest, VerificationCases)
{
    Sim("K9F1G08U0D", 128);
    ASSERT_EQ(Provision(1, {256}, {1000, 0, 0, 0, 0, 0}), NAND_SUCCESS) << Tail();
    // Each row changes one field and expects the error of that section alone. Small differences
    // count too: one sector in an RO area that was empty, or 999 RW sectors in place of 1000.
    struct Case {
        const char *what;
        void (*change)(QNFTL_AREA_INFO_T &);
        QNFTL_ERROR_T want;
    } cases[] = {
        {"same layout", [](QNFTL_AREA_INFO_T &) {}, QNFTL_SUCCESS},
        {"version", [](QNFTL_AREA_INFO_T &i) { i.uiStructureVersion = 2; }, QNFTL_ERROR_GOLDEN_INFO},
        {"boot size", [](QNFTL_AREA_INFO_T &i) { i.uiBootSizeInMB = 2; }, QNFTL_ERROR_GOLDEN_INFO_BOOT_CHANGE},
        {"RO size", [](QNFTL_AREA_INFO_T &i) { i.sRO_Config.uiSectorCount[3] = 1; },
         QNFTL_ERROR_GOLDEN_INFO_RO_CHANGE},
        {"RW size", [](QNFTL_AREA_INFO_T &i) { i.sRW_Config.uiSectorCount[0] = 999; },
         QNFTL_ERROR_GOLDEN_INFO_RW_CHANGE},
    };
    for (const Case &c : cases) {
        // Works on a fresh copy of the provisioned layout, so one row's change cannot leak into
        // the next.
        QNFTL_AREA_INFO_T info = info_;
        c.change(info);
        EXPECT_EQ(QNFTL_FW_Verify_GoldenInfo(O(), &info), c.want) << c.what;
    }
    // A changed byte 3 of the stored record (CRC no longer matches, magic wrong).
    std::vector<uint8_t> page(2048 + 64);
    const uint8_t *raw = nandsim_raw(0, 0);
    ASSERT_NE(raw, nullptr);
    memcpy(page.data(), raw, page.size());
    QNFTL_GI_Set32(O(), 0, QNFTL_GI_Get32(O(), 0) ^ 0x01000000u);
    // The edit above touches the record in memory, so it has to be written to the golden block
    // before Remount can meet it on the device.
    EXPECT_EQ(QNFTL_FW_Write_GoldenBlock(O(), nullptr, 0, 0), QNFTL_SUCCESS);
    EXPECT_EQ(QNFTL_FW_Verify_GoldenInfo(O(), nullptr), QNFTL_ERROR_GOLDEN_INFO);
    EXPECT_EQ(Remount(), NAND_ERROR_INIT_AREA_CHANGE);
    EXPECT_TRUE(Logged("[NAND\t\t] -NAND_Init: Area Info. is not verified.\n"));
}

TEST_F(DrvTest, UnchangedGoldenRewriteErasesNothing)
{
    Sim("K9F1G08U0D", 128);
    ASSERT_EQ(Provision(0, {}, {}), NAND_SUCCESS);
    // A zeroed table equals what a freshly provisioned device holds, so the first write below has
    // nothing to change and must cost neither an erase nor a program. Setting one serial byte then
    // costs exactly one erase of block 0.
    NAND_USER_INFO_TABLE t{};
    uint64_t e = nandsim_erase_count(0, 0), p = Programs();
    EXPECT_EQ(QNFTL_FW_Write_GoldenBlock(O(), &t, sizeof t, 0), QNFTL_SUCCESS);
    EXPECT_EQ(nandsim_erase_count(0, 0), e);
    EXPECT_EQ(Programs(), p);
    t.ucSerialNumber[0] = 1;
    EXPECT_EQ(QNFTL_FW_Write_GoldenBlock(O(), &t, sizeof t, 0), QNFTL_SUCCESS);
    EXPECT_EQ(nandsim_erase_count(0, 0), e + 1);
}

// The count is the boot size divided by the usable bytes of a block, rounded up. An 8192-byte page
// with 256 pages gives 2 MB, so 3 MB needs 2 blocks. With read retry only the 128 safe pages
// count, which halves the block to 1 MB, so 4 MB needs 4. Without that flag the safe page count is
// ignored.
TEST_F(DrvTest, BootBlocksPerCopy)
{
    struct Case {
        uint32_t page, ppb, safe, mb;
        bool read_retry;
        uint32_t blocks;
    } cases[] = {
        {8192, 256, 128, 4, false, 2},  // 2 MB blocks
        {8192, 256, 128, 4, true, 4},   // 1 MB of safe pages per block
        {2048, 64, 64, 1, false, 8},    // 128 KB blocks
        {8192, 256, 128, 3, false, 2},  // rounded up
        {4096, 256, 128, 0, false, 0},
    };
    for (const Case &c : cases) {
        // Only the geometry and the flags are filled in, as the calculation needs no mounted
        // device.
        QNFTL_OBJECT_T o{};
        o.uiBytesPerPage = c.page;
        o.uiPagesPerBlock = c.ppb;
        o.uiSafePagesPerBlock = c.safe;
        o.uiFlags = c.read_retry ? QNFTL_F_READ_RETRY : 0;
        EXPECT_EQ(QNFTL_FW_BootSizeInBlocks(&o, c.mb), c.blocks) << c.page << "/" << c.ppb << "/" << c.mb;
    }
}

TEST_F(DrvTest, LayoutSkipsBadBlocksOnOneAndTwoDies)
{
    // One die: a bad block inside the boot region moves everything after it.
    Sim("K9F1G08U0D", 128);
    nandsim_set_factory_bad(0, 5);
    ASSERT_EQ(Provision(1, {256, 256}, {}), NAND_SUCCESS) << Tail();
    // The boot region still needs 20 good blocks, so skipping block 5 makes it end at 21 and RO
    // area 0 starts at 22, one later than on a chip without bad blocks.
    EXPECT_EQ(G32(144), 22u);
    EXPECT_EQ(G32(148), 23u);
    DestroyBackend();
    hu_kernel_reset();
    // Two dies: RO areas count each block once per die that has it good.
    Sim("K9F1G08U0D", 128, 2);
    // The first argument is the die, so block 21 is bad on die 1 only and block 22 on die 0 only.
    // Each of them still gives the RO area one usable block.
    nandsim_set_factory_bad(1, 21);
    nandsim_set_factory_bad(0, 22);
    ASSERT_EQ(Provision(1, {768, 256}, {}), NAND_SUCCESS) << Tail();
    EXPECT_EQ(G32(144), 21u);
    // Three good (block, die) pairs: 21/0, 22/1, 23/0.
    EXPECT_EQ(G32(148), 24u);
    // Block 23 on die 1 stays unused: an area starts at a new block number and does not continue
    // on the other die of the previous one.
    EXPECT_EQ(G32(152), 25u);  // area 1: 24/0
    EXPECT_EQ(G32(176), 25u + 5u);
    // Area 0's pages 0, 64 and 128 land on 21/0, 22/1 and 23/0.
    const uint32_t want[3][2] = {{21, 0}, {22, 1}, {23, 0}};
    for (int i = 0; i < 3; i++) {
        // The lookup answers in two places: the return value holds block and page, and
        // uiCurrentDieIndex is set to the die. For i = 1, logical page 67 is page 3 of the area's
        // second good block, so the result is 22 * 64 + 3 with die 1.
        uint32_t p = QNFTL_RO_Area_SearchPhysicalPageAddress(O(), 0, 64u * i + 3);
        EXPECT_EQ(p >> 6, want[i][0]) << i;
        EXPECT_EQ(p & 63, 3u);
        EXPECT_EQ(O()->uiCurrentDieIndex, want[i][1]) << i;
    }
    // The lookups moved the shared die index, so it is put back before anything else uses the
    // object.
    O()->uiCurrentDieIndex = 0;
}

TEST_F(DrvTest, SerialNumberSetGetAndWrite)
{
    Sim("K9F1G08U0D", 128);
    ASSERT_EQ(Provision(1, {}, {}), NAND_SUCCESS);
    uint8_t sn[32];
    EXPECT_EQ(NAND_GetSerialNumber(sn, sizeof sn), 0);  // never written: all zero
    // The literal has 32 characters and a terminator, hence 33 bytes. Only the first 32 belong to
    // the serial number.
    const uint8_t want[33] = "HU-SERIAL-0123456789-ABCDEFGHIJ!";
    // A length above 32 is cut to 32, and the return value is the length taken.
    EXPECT_EQ(NAND_SetSerialNumber(want, 40), 32);
    EXPECT_EQ(NAND_WriteSerialNumber(want, 32), 1) << Tail();
    // A buffer shorter than the full 32 bytes gets 0 back, not a shortened number.
    EXPECT_EQ(NAND_GetSerialNumber(sn, 31), 0);
    ASSERT_EQ(NAND_GetSerialNumber(sn, 32), 32);
    EXPECT_EQ(memcmp(sn, want, 32), 0);
    // Mounting again before the second read shows that the number reached the flash and was not
    // just kept in memory.
    ASSERT_EQ(Remount(), NAND_SUCCESS);
    ASSERT_EQ(NAND_GetSerialNumber(sn, 32), 32);
    EXPECT_EQ(memcmp(sn, want, 32), 0);
    // The backup block went back to the free pool.
    for (uint32_t b = 1; b < 128; b++)
        EXPECT_NE(O()->pvDie[0]->pBlockFeature[b].ucType == QNFTL_BT_GOLDEN && b > G32(136), true) << b;
}

TEST_F(DrvTest, SerialNumberWriteFailureRestoresTheBackup)
{
    Sim("K9F1G08U0D", 128);
    ASSERT_EQ(Provision(1, {}, {}), NAND_SUCCESS);
    const uint8_t first[33] = "FIRST-SERIAL-NUMBER-000000000001";
    const uint8_t second[33] = "SECOND-SERIAL-NUMBER-00000000002";
    ASSERT_EQ(NAND_WriteSerialNumber(first, 32), 1);
    // The last argument is the number of failures. With 1, only the write of the new record fails
    // and the restore from the backup can succeed, so the call reports an error while the first
    // number survives.
    nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, 0, 1);  // the new golden page 0
    EXPECT_EQ(NAND_WriteSerialNumber(second, 32), QNFTL_ERROR_WRITE);
    uint8_t sn[32];
    ASSERT_EQ(Remount(), NAND_SUCCESS) << Tail();
    ASSERT_EQ(NAND_GetSerialNumber(sn, 32), 32);
    EXPECT_EQ(memcmp(sn, first, 32), 0);
}

TEST_F(DrvTest, SerialNumberFailedRestoreKeepsTheBackup)
{
    Sim("K9F1G08U0D", 128);
    ASSERT_EQ(Provision(1, {}, {}), NAND_SUCCESS);
    uint32_t before = 0;
    // Predicts the backup block: the lowest one that is free or unchecked, starting at 1 because
    // block 0 is the golden block itself. This must be done before the write, which changes block
    // types.
    for (uint32_t b = 1; b < 128; b++)
        if (O()->pvDie[0]->pBlockFeature[b].ucType == QNFTL_BT_FREE ||
            O()->pvDie[0]->pBlockFeature[b].ucType == QNFTL_BT_UNCHECKED) {
            before = b;
            break;
        }
    nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, 0, 2);  // the write and the restore
    const uint8_t sn[33] = "SERIAL-THAT-NEVER-LANDS-00000000";
    EXPECT_EQ(NAND_WriteSerialNumber(sn, 32), QNFTL_ERROR_WRITE);
    EXPECT_TRUE(Logged("restore failed; backup kept in block " + std::to_string(before))) << Tail();
    // The backup still holds a sound record.
    const uint8_t *raw = nandsim_raw(0, before * 64);
    ASSERT_NE(raw, nullptr);
    uint32_t magic;
    memcpy(&magic, raw, 4);
    EXPECT_EQ(magic, 0x51565342u);
    // Both injected failures are used up by now, so recovery can program block 0 from the backup,
    // and the mount that follows finds a valid record.
    EXPECT_EQ(QNFTL_FW_Recovery_BackupBlock(O(), before), QNFTL_SUCCESS);
    EXPECT_EQ(Remount(), NAND_SUCCESS) << Tail();
}

// A cut at every program or erase of a serial number write: the device
// mounts with the old or the new number, and no backup block is left behind.
TEST_F(DrvTest, PowerCutDuringGoldenRewrite)
{
    const uint8_t old_sn[33] = "SERIAL-BEFORE-THE-POWER-CUT-0001";
    const uint8_t new_sn[33] = "SERIAL-DURING-A-POWER-CUT-000002";
    uint64_t steps = 0;
    // Each round builds a new device and cuts one operation later than the round before. The loop
    // ends when the write finishes before its cut is reached, so no step count is written into the
    // test.
    for (uint64_t cut = 1;; cut++) {
        DestroyBackend();
        hu_kernel_reset();
        Sim("K9F1G08U0D", 64);
        ASSERT_EQ(Provision(1, {}, {}), NAND_SUCCESS);
        ASSERT_EQ(NAND_WriteSerialNumber(old_sn, 32), 1);
        // Taken after the old number is written, so the difference in the last round covers the
        // second write alone.
        uint64_t before = Programs() + Erases();
        nandsim_cut_after(cut);
        int w = NAND_WriteSerialNumber(new_sn, 32);
        // The power state has to be read before the next call, which lifts the cut so that the
        // device can be mounted again.
        bool cut_hit = !nandsim_powered();
        nandsim_cut_after(0);
        if (!cut_hit) {
            EXPECT_EQ(w, 1);
            steps = Programs() + Erases() - before;
            break;
        }
        ASSERT_EQ(Remount(), NAND_SUCCESS) << "cut " << cut << Tail();
        uint8_t sn[32];
        ASSERT_EQ(NAND_GetSerialNumber(sn, 32), 32) << "cut " << cut;
        EXPECT_TRUE(!memcmp(sn, old_sn, 32) || !memcmp(sn, new_sn, 32)) << "cut " << cut;
        // A block marked golden beyond block 0 is accepted only if its second spare word is not
        // all ones; all ones identifies a leftover backup.
        for (uint32_t b = 1; b < 64; b++)
            if (O()->pvDie[0]->pBlockFeature[b].ucType == QNFTL_BT_GOLDEN) {
                uint32_t tag[3];
                ASSERT_EQ(NAND_IO_ReadSpare(O(), b * 64, tag, sizeof tag), 1);
                EXPECT_NE(tag[1], 0xFFFFFFFFu) << "backup left in block " << b << " after cut " << cut;
            }
    }
    // Guards the loop itself: if the write did fewer than four operations, too few cut points
    // would have been tried.
    EXPECT_GE(steps, 4u) << "the write's erases and programs were all cut";
}

}  // namespace nandtest
