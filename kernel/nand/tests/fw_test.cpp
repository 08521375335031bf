// Boot firmware areas: writing, verifying and rebuilding the copies, and the
// BL1 check at mount.
#include <cstring>

#include "drv_fixture.h"

namespace nandtest {

namespace {
constexpr uint32_t kImage = 200 * 1024, kBl1 = 5000, kMic = 3000;
constexpr uint32_t kBl1At = 0x200, kMicAt = 0x4000;

uint32_t Crc(const uint8_t *p, uint32_t n) { return QNFTL_CalcCRC(p, n, 0); }
}  // namespace

class FwTest : public DrvTest {
protected:
    void Small(uint32_t bad_block = 0)
    {
        Sim("K9F1G08U0D", 128);
        if (bad_block)
            nandsim_set_factory_bad(0, bad_block);
        ASSERT_EQ(Provision(1, {256}, {}, kMic), NAND_SUCCESS) << Tail();
        img_ = MakeImage(kImage, kBl1, kMic, 3);
    }
    // A page as stored: the simulator's bytes, or over the chip layer the
    // data and tag it reads back (tag at the same spare offset).
    const uint8_t *RawPage(uint32_t block, uint32_t page, uint32_t ppb = 64)
    {
        uint32_t at = block * ppb + page;
        if (!ChipLayerBackend())
            return nandsim_raw(0, at);
        if (nandsim_page_state(0, at) == NANDSIM_ERASED)
            return nullptr;
        std::vector<uint32_t> words(2048 / 4);
        uint32_t tag[3];
        O()->uiCurrentDieIndex = 0;
        if (NAND_IO_ReadPage(O(), at, words.data(), tag, sizeof tag, 0) != 1)
            return nullptr;
        raw_.assign(2048 + 64, 0xFF);
        memcpy(raw_.data(), words.data(), 2048);
        memcpy(&raw_[2048 + 16], tag, sizeof tag);
        return raw_.data();
    }
    std::vector<uint8_t> raw_;
    void ExpectVerified()
    {
        EXPECT_EQ(QNFTL_FW_Verify_BL1(O(), kBl1, Crc(&img_[kBl1At], kBl1), 3), QNFTL_SUCCESS);
        EXPECT_EQ(QNFTL_FW_Verify_MemInitCode(O(), kMic, Crc(&img_[kMicAt], kMic), 3), QNFTL_SUCCESS);
        EXPECT_EQ(QNFTL_FW_Verify_BootCode(O(), kImage, Crc(img_.data(), kImage), 3), QNFTL_SUCCESS);
    }
    std::vector<uint8_t> img_;
};

TEST_F(FwTest, WritesEveryCopyPageByPage)
{
    Small();
    ASSERT_EQ(NAND_WriteFirmware(0, img_.data(), kImage), 0) << Tail();
    EXPECT_TRUE(Logged("[NAND\t\t] Non-compressed Bootloader!!\n"));
    // BL1: 20 pages of 256 bytes per copy, copy 1 in block 1, copy 2 in block 2.
    EXPECT_EQ(G32(24), kBl1);
    EXPECT_EQ(G32(28), 20u);
    EXPECT_EQ(QNFTL_GI_Get16(O(), 34), 1u);
    EXPECT_EQ(G32(36), Crc(&img_[kBl1At], kBl1));
    EXPECT_EQ(G32(40), 1u);
    EXPECT_EQ(G32(44), 3u);
    for (uint32_t copy = 0; copy < 2; copy++)
        for (uint32_t j = 0; j < 20; j++) {
            const uint8_t *p = RawPage(1 + copy, j);
            ASSERT_NE(p, nullptr);
            uint32_t n = std::min<uint32_t>(256, kBl1 - 256 * j);
            EXPECT_EQ(memcmp(p, &img_[kBl1At + 256 * j], n), 0) << copy << "/" << j;
            EXPECT_EQ(p[256], 'N');
            EXPECT_EQ(p[257], 'B');
            EXPECT_EQ(p[258], copy);
            EXPECT_EQ(p[259], 0);
            uint32_t tag[3];
            memcpy(tag, p + 2048 + 16, 12);
            EXPECT_EQ(tag[0], 0x10FFFFFFu);
            EXPECT_EQ(tag[1], 0xFFFEu | (j + 1) << 16);
            EXPECT_EQ(tag[2], 0xFFFFFFFFu);
        }
    // Memory-init code: one page per copy, blocks 3 and 4; boot code from 5 and 13.
    EXPECT_EQ(G32(88), 3u);
    EXPECT_EQ(G32(96), 4u);
    EXPECT_EQ(G32(124), 5u);
    EXPECT_EQ(G32(128), 13u);
    EXPECT_EQ(G32(132), 13u);
    EXPECT_EQ(G32(136), 21u);
    EXPECT_EQ(G32(144), 21u);
    for (uint32_t block : {5u, 13u})
        for (uint32_t seq = 0; seq < kImage / 2048; seq++) {
            const uint8_t *p = RawPage(block + seq / 64, seq % 64);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(memcmp(p, &img_[2048 * seq], 2048), 0) << block << "/" << seq;
            uint32_t tag[3];
            memcpy(tag, p + 2048 + 16, 12);
            EXPECT_EQ(tag[1] & 0xFFFF, 0xFFFCu);
            EXPECT_EQ(tag[2], seq);
        }
    // Golden offsets of the boot code, and the record survives a remount.
    ASSERT_EQ(Remount(), NAND_SUCCESS) << Tail();
    EXPECT_EQ(G32(64), kImage);
    EXPECT_EQ(G32(116), 0x40000000u);
    EXPECT_EQ(G32(120), kImage / 2048);
    EXPECT_EQ(G32(20), 0x10000000u);
    ExpectVerified();

    // An identical image programs and erases nothing.
    uint64_t programs = Programs(), erases = Erases();
    ASSERT_EQ(NAND_WriteFirmware(0, img_.data(), kImage), 0) << Tail();
    EXPECT_EQ(Programs(), programs);
    EXPECT_EQ(Erases(), erases);
}

TEST_F(FwTest, FirmwareUpdateKeepsTheSerialNumber)
{
    Small();
    const uint8_t sn[33] = "SERIAL-KEPT-OVER-FIRMWARE-UPDATE";
    ASSERT_EQ(NAND_WriteSerialNumber(sn, 32), 1);
    ASSERT_EQ(Remount(), NAND_SUCCESS);
    NAND_SetSerialNumber(reinterpret_cast<const uint8_t *>("stale table in RAM, not on flash"), 32);
    ASSERT_EQ(NAND_WriteFirmware(0, img_.data(), kImage), 0);
    ASSERT_EQ(Remount(), NAND_SUCCESS);
    uint8_t got[32];
    ASSERT_EQ(NAND_GetSerialNumber(got, 32), 32);
    EXPECT_EQ(memcmp(got, sn, 32), 0);
}

TEST_F(FwTest, EachFailingStepIsReported)
{
    enum Kind { PROGRAM, READ, HEADER };
    struct Case {
        const char *what;
        Kind kind;
        uint32_t block, page;
        NAND_ERROR_T code;
        void (*image)(std::vector<uint8_t> &);
    } cases[] = {
        {"BL1 copy 1", PROGRAM, 1, 0, NAND_ERROR_BL1MAINWRITE, nullptr},
        {"BL1 copy 2", PROGRAM, 2, 3, NAND_ERROR_BL1MIRRORWRITE, nullptr},
        {"BL1 verify", READ, 1, 4, NAND_ERROR_BL1VERIFY, nullptr},
        {"memory-init copy 1", PROGRAM, 3, 0, NAND_ERROR_MEMINITCODEMAINWRITE, nullptr},
        {"memory-init copy 2", PROGRAM, 4, 0, NAND_ERROR_MEMINITCODEMIRRORWRITE, nullptr},
        {"memory-init verify", READ, 3, 0, NAND_ERROR_MEMINITCODEVERIFY, nullptr},
        {"boot code copy 1", PROGRAM, 5, 7, NAND_ERROR_BOOTCODEMAINWRITE, nullptr},
        {"boot code copy 2", PROGRAM, 14, 0, NAND_ERROR_BOOTCODEMIRRORWRITE, nullptr},
        {"boot code verify", READ, 6, 1, NAND_ERROR_BOOTCODEVERIFY, nullptr},
        {"golden block", PROGRAM, 0, 0, NAND_ERROR_WRITE_GOLDENBLOCK, nullptr},
        {"short image", HEADER, 0, 0, NAND_ERROR_WRONG_PARAMETER, [](std::vector<uint8_t> &v) { v.resize(100); }},
        {"BL1 size 0", HEADER, 0, 0, NAND_ERROR_WRONG_PARAMETER,
         [](std::vector<uint8_t> &v) { memset(&v[kBl1At + 8], 0, 4); }},
        {"BL1 above the block its copy has", HEADER, 0, 0, NAND_ERROR_WRONG_PARAMETER,
         [](std::vector<uint8_t> &v) {
             uint32_t n = 64 * 256 + 1;
             memcpy(&v[kBl1At + 8], &n, 4);
         }},
        {"BL1 above three blocks", HEADER, 0, 0, NAND_ERROR_WRONG_PARAMETER,
         [](std::vector<uint8_t> &v) {
             uint32_t n = 3 * 64 * 256 + 1;
             memcpy(&v[kBl1At + 8], &n, 4);
         }},
        {"memory-init before the base", HEADER, 0, 0, NAND_ERROR_WRONG_PARAMETER,
         [](std::vector<uint8_t> &v) { memset(&v[112], 0, 4); }},
        {"memory-init past the image", HEADER, 0, 0, NAND_ERROR_WRONG_PARAMETER,
         [](std::vector<uint8_t> &v) {
             uint32_t e = 0x40000000u + kImage + 1;
             memcpy(&v[116], &e, 4);
         }},
        {"larger than the boot area", HEADER, 0, 0, NAND_ERROR_WRONG_PARAMETER,
         [](std::vector<uint8_t> &v) { v.resize(8 * 64 * 2048 + 4); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Small();
        if (c.image)
            c.image(img_);
        if (c.kind == PROGRAM)
            nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, c.block * 64 + c.page, 1);
        if (c.kind == READ)
            nandsim_inject(NANDSIM_FAIL_READ, 0, c.block * 64 + c.page, NANDSIM_LASTING);
        uint64_t programs = Programs();
        hu_klog_clear();
        EXPECT_EQ(NAND_WriteFirmware(0, img_.data(), uint32_t(img_.size())), ERR_FWUG_FAIL);
        char line[80];
        snprintf(line, sizeof line, "[NAND\t\t] Error(0x%x) occurred in NAND_WriteFirmware()\n", unsigned(c.code));
        EXPECT_TRUE(Logged(line)) << Tail();
        if (c.kind == HEADER) {
            EXPECT_EQ(Programs(), programs) << "nothing written for a bad header";
        }
        DestroyBackend();
        hu_kernel_reset();
    }
    Sim("K9F1G08U0D", 16);
}

// A boot loader larger than the blocks its copies have: refused up front
// with the bad-header code, nothing programmed or erased, the firmware in
// place still whole.
TEST_F(FwTest, BootLoaderLargerThanItsAreaIsRefusedBeforeWriting)
{
    Small();
    ASSERT_EQ(NAND_WriteFirmware(0, img_.data(), kImage), 0) << Tail();
    std::vector<uint8_t> big = MakeImage(kImage, 17384, kMic, 5);
    uint64_t programs = Programs(), erases = Erases();
    hu_klog_clear();
    EXPECT_EQ(NAND_WriteFirmware(0, big.data(), kImage), ERR_FWUG_FAIL);
    EXPECT_TRUE(Logged("[NAND\t\t] Error(0xf1000001) occurred in NAND_WriteFirmware()\n")) << Tail();
    EXPECT_EQ(Programs(), programs);
    EXPECT_EQ(Erases(), erases);
    ASSERT_EQ(Remount(), NAND_SUCCESS);
    ExpectVerified();
}

// A failed update, a remount and the same update again: the retry returns 0
// and the golden block names the boot loader and memory-init code the copies
// hold (sizes and CRCs), wherever the first attempt stopped.
TEST_F(FwTest, RetriedUpdateLeavesMetadataNamingTheNewImages)
{
    constexpr uint32_t kNewBl1 = 7015, kNewMic = 3500;
    std::vector<uint8_t> next = MakeImage(kImage, kNewBl1, kNewMic, 6);
    // The programs of a whole update, to stop the first attempt along them.
    Small();
    img_ = MakeImage(kImage, 6000, kMic, 3);
    ASSERT_EQ(NAND_WriteFirmware(0, img_.data(), kImage), 0) << Tail();
    uint64_t before = Programs();
    ASSERT_EQ(NAND_WriteFirmware(0, next.data(), kImage), 0) << Tail();
    const uint64_t total = Programs() - before;
    DestroyBackend();
    hu_kernel_reset();
    struct FailNth {
        uint64_t left;
        static int Program(void *ctx, u32, u32, u32)
        {
            auto *f = static_cast<FailNth *>(ctx);
            return f->left && --f->left == 0;
        }
    };
    for (uint32_t c = 1; c <= 8; c++) {
        SCOPED_TRACE("the first attempt stops at program " + std::to_string(total * c / 9));
        Small();
        img_ = MakeImage(kImage, 6000, kMic, 3);
        ASSERT_EQ(NAND_WriteFirmware(0, img_.data(), kImage), 0) << Tail();
        FailNth fail{total * c / 9};
        nandsim_wear w{};
        w.ctx = &fail;
        w.program = FailNth::Program;
        w.fail_bits = 1000;
        nandsim_set_wear(&w);
        EXPECT_EQ(NAND_WriteFirmware(0, next.data(), kImage), ERR_FWUG_FAIL);
        nandsim_set_wear(nullptr);
        ASSERT_EQ(Remount(), NAND_SUCCESS) << Tail();
        ASSERT_EQ(NAND_WriteFirmware(0, next.data(), kImage), 0) << Tail();
        ASSERT_EQ(Remount(), NAND_SUCCESS) << Tail();
        EXPECT_EQ(G32(24), kNewBl1);
        EXPECT_EQ(G32(36), Crc(&next[kBl1At], kNewBl1));
        EXPECT_EQ(QNFTL_GI_Get16(O(), 80), kNewMic);
        EXPECT_EQ(G32(84), Crc(&next[kMicAt], kNewMic));
        EXPECT_EQ(G32(64), kImage);
        EXPECT_EQ(QNFTL_FW_Verify_BL1(O(), G32(24), G32(36), 3), QNFTL_SUCCESS);
        EXPECT_EQ(QNFTL_FW_Verify_MemInitCode(O(), QNFTL_GI_Get16(O(), 80), G32(84), 3), QNFTL_SUCCESS);
        EXPECT_EQ(QNFTL_FW_Verify_BootCode(O(), kImage, Crc(next.data(), kImage), 3), QNFTL_SUCCESS);
        DestroyBackend();
        hu_kernel_reset();
    }
    Sim("K9F1G08U0D", 16);
}

TEST_F(FwTest, BadBlockInsideBl1CopyOne)
{
    Small(1);
    const uint8_t *bl1 = &img_[kBl1At];
    uint32_t crc = Crc(bl1, kBl1);
    ASSERT_EQ(QNFTL_FW_Write_BL1(O(), bl1, kBl1, crc, 1), QNFTL_SUCCESS);
    ASSERT_EQ(QNFTL_FW_Write_BL1(O(), bl1, kBl1, crc, 2), QNFTL_SUCCESS);
    // Copy 1 in block 2, copy 2 right after it in block 3: no empty block.
    ASSERT_NE(RawPage(2, 0), nullptr);
    EXPECT_EQ(RawPage(2, 0)[258], 0);
    ASSERT_NE(RawPage(3, 0), nullptr);
    EXPECT_EQ(RawPage(3, 0)[258], 1);
    EXPECT_EQ(G32(44), 4u);
    EXPECT_EQ(QNFTL_FW_Verify_BL1(O(), kBl1, crc, 3), QNFTL_SUCCESS);
    EXPECT_EQ(QNFTL_FW_Read_BL1(O(), kBl1, nullptr, 2), crc);
}

// The layout leaves the boot area exactly the blocks it needs: a bad block in
// BL1 copy 1 must not push the boot code into read-only area 0.
TEST_F(FwTest, BadBlockInsideBl1CopyOneLeavesTheBootCodeInItsArea)
{
    Small(1);
    ASSERT_EQ(NAND_WriteFirmware(0, img_.data(), kImage), 0) << Tail();
    EXPECT_LE(G32(136), G32(144));
    ExpectVerified();
    ASSERT_EQ(Remount(), NAND_SUCCESS) << Tail();
    ExpectVerified();
}

// A device written when each bad block in copy 1 left an empty block before
// copy 2 still reads and verifies.
TEST_F(FwTest, OlderLayoutWithAnEmptyBlockBetweenTheCopiesStillVerifies)
{
    Small(1);
    const uint8_t *bl1 = &img_[kBl1At];
    uint32_t crc = Crc(bl1, kBl1);
    ASSERT_EQ(QNFTL_FW_Write_BL1(O(), bl1, kBl1, crc, 1), QNFTL_SUCCESS);
    O()->pvDie[0]->pBlockFeature[3].ucType = QNFTL_BT_BAD;  // the writer then skipped block 3
    ASSERT_EQ(QNFTL_FW_Write_BL1(O(), bl1, kBl1, crc, 2), QNFTL_SUCCESS);
    O()->pvDie[0]->pBlockFeature[3].ucType = QNFTL_BT_FREE;
    ASSERT_NE(RawPage(4, 0), nullptr);
    EXPECT_EQ(RawPage(4, 0)[258], 1);
    EXPECT_EQ(G32(44), 5u);
    EXPECT_EQ(QNFTL_FW_Verify_BL1(O(), kBl1, crc, 3), QNFTL_SUCCESS);
}

// An image whose memory-init code is empty would leave the boot code ranges
// unset (0): refused before anything is written.
TEST_F(FwTest, FirmwareWithAnEmptyMemoryInitCodeIsRefused)
{
    Small();
    img_ = MakeImage(kImage, kBl1, 0, 3);
    const uint64_t programs = Programs();
    EXPECT_EQ(NAND_WriteFirmware(0, img_.data(), kImage), ERR_FWUG_FAIL);
    EXPECT_EQ(Programs(), programs);
    ASSERT_EQ(Remount(), NAND_SUCCESS) << Tail();
}

// A boot code write whose ranges were never set starts at block 0: it must
// fail there, not erase the golden block on its way.
TEST_F(FwTest, BootCodeWriteWithoutRangesLeavesTheGoldenBlock)
{
    Small();
    ASSERT_EQ(G32(124), 0u);
    EXPECT_EQ(QNFTL_FW_Write_BootCode(O(), img_.data(), kImage, Crc(img_.data(), kImage), 1),
              QNFTL_ERROR_BLOCK_ALLOC);
    ASSERT_EQ(Remount(), NAND_SUCCESS) << Tail();
}

TEST_F(FwTest, RecoveryBootAreaRebuildsCopyOne)
{
    Small();
    ASSERT_EQ(NAND_WriteFirmware(0, img_.data(), kImage), 0);
    O()->uiCurrentDieIndex = 0;
    ASSERT_EQ(NAND_IO_EraseBlock(O(), 3), 1);  // memory-init copy 1
    ASSERT_EQ(NAND_IO_EraseBlock(O(), 5), 1);  // first block of boot code copy 1
    EXPECT_EQ(QNFTL_FW_Verify_MemInitCode(O(), kMic, Crc(&img_[kMicAt], kMic), 3), QNFTL_ERROR_MEMINITCODE_CRC_ERROR);
    EXPECT_EQ(QNFTL_FW_Verify_BootCode(O(), kImage, Crc(img_.data(), kImage), 3), QNFTL_ERROR_BOOTCODE_CRC_ERROR);
    NAND_RecoveryBootArea(0x0C);
    EXPECT_TRUE(Logged("[NAND\t\t] 'MemoryInitCode' Restoration ... OK!\n")) << Tail();
    EXPECT_TRUE(Logged("[NAND\t\t] 'BootLoader' Restoration ... OK!\n")) << Tail();
    ExpectVerified();
    ASSERT_EQ(Remount(), NAND_SUCCESS);
    ExpectVerified();
    // Without a mirror the rebuild fails and says so.
    ASSERT_EQ(NAND_IO_EraseBlock(O(), 13), 1);
    ASSERT_EQ(NAND_IO_EraseBlock(O(), 14), 1);
    hu_klog_clear();
    NAND_RecoveryBootArea(0x04);
    EXPECT_TRUE(Logged("[NAND\t\t] 'BootLoader' Restoration ... Failed.(error code: 0xff000001)\n")) << Tail();
    nandsim_set_boot_status(0x0C000004u);
    EXPECT_EQ(NAND_GetBootStatus(), 0x0C000004u);
    nandsim_set_boot_status(0x0B000004u);
    EXPECT_EQ(NAND_GetBootStatus(), 0u);
}

class Bl1CheckTest : public FwTest {
protected:
    void SetUp() override
    {
        FwTest::SetUp();
        Sim("H27UBG8T2D", 40);
        ASSERT_EQ(Provision(4, {}, {}, kMic), NAND_SUCCESS) << Tail();
        ASSERT_TRUE(O()->uiFlags & QNFTL_F_READ_RETRY);
        img_ = MakeImage(64 * 1024, kBl1, kMic, 4);
        ASSERT_EQ(NAND_WriteFirmware(0, img_.data(), uint32_t(img_.size())), 0) << Tail();
        ASSERT_EQ(G32(40), 1u);
        ASSERT_EQ(G32(44), 3u);
        O()->uiCurrentDieIndex = 0;
        for (uint32_t j = 0; j < 20; j++)
            lower_.push_back(GetPageOffsetOfSafeBlock(O(), j));
    }
    // Copy index c's pages equal copy 0's but for byte 258.
    void ExpectCopy(uint32_t block, uint32_t c)
    {
        for (uint32_t j = 0; j < 20; j++) {
            const uint8_t *p = nandsim_raw(0, block * 256 + lower_[j]);
            ASSERT_NE(p, nullptr) << j;
            uint32_t n = std::min<uint32_t>(256, kBl1 - 256 * j);
            EXPECT_EQ(memcmp(p, &img_[kBl1At + 256 * j], n), 0) << j;
            EXPECT_EQ(p[256], 'N');
            EXPECT_EQ(p[258], c) << j;
        }
    }
    std::vector<uint32_t> lower_;
};

TEST_F(Bl1CheckTest, MissingCopyIsRebuiltAtMount)
{
    ASSERT_EQ(Remount(), NAND_SUCCESS);
    EXPECT_FALSE(Logged("BL1 is broken"));
    ASSERT_EQ(NAND_IO_EraseBlock(O(), 1), 1);
    hu_klog_clear();
    ASSERT_EQ(Remount(), NAND_SUCCESS) << Tail();
    EXPECT_TRUE(Logged("[NAND\t\t]  First BL1 is broken. Enter Recovery BL1")) << Tail();
    ExpectCopy(1, 0);
    ExpectCopy(2, 1);
    ASSERT_EQ(NAND_IO_EraseBlock(O(), 2), 1);
    hu_klog_clear();
    ASSERT_EQ(Remount(), NAND_SUCCESS) << Tail();
    EXPECT_TRUE(Logged("[NAND\t\t]  Second BL1 is broken. Enter Recovery BL1 ")) << Tail();
    ExpectCopy(2, 1);
}

// On a chip read with retry the images sit in lower pages only: the rebuild
// copies them all, not just the first page of each block.
TEST_F(Bl1CheckTest, RecoveryBootAreaRebuildsCopyOneFromLowerPages)
{
    const uint32_t size = uint32_t(img_.size());
    O()->uiCurrentDieIndex = 0;
    for (uint32_t b = G32(88); b < G32(92); b++)
        ASSERT_EQ(NAND_IO_EraseBlock(O(), b), 1);
    for (uint32_t b = G32(124); b < G32(128); b++)
        ASSERT_EQ(NAND_IO_EraseBlock(O(), b), 1);
    NAND_RecoveryBootArea(0x0C);
    EXPECT_TRUE(Logged("[NAND\t\t] 'MemoryInitCode' Restoration ... OK!\n")) << Tail();
    EXPECT_TRUE(Logged("[NAND\t\t] 'BootLoader' Restoration ... OK!\n")) << Tail();
    EXPECT_EQ(QNFTL_FW_Verify_MemInitCode(O(), kMic, Crc(&img_[kMicAt], kMic), 3), QNFTL_SUCCESS);
    EXPECT_EQ(QNFTL_FW_Verify_BootCode(O(), size, Crc(img_.data(), size), 3), QNFTL_SUCCESS);
}

TEST_F(Bl1CheckTest, ReadReclaimOrderFollowsTheCounts)
{
    // 40-bit ECC, reclaim above 30 corrected bits. Copy 2's rebuild fails once,
    // so whichever copy is rebuilt first decides whether copy 1 gets erased.
    struct Case {
        uint32_t first_bits, second_bits;
        bool copy1_rebuilt;
    } cases[] = {{35, 35, false}, {40, 35, true}, {31, 0, true}, {0, 31, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first_bits) + "/" + std::to_string(c.second_bits));
        nandsim_set_bitflips(0, 1 * 256 + lower_[3], c.first_bits);
        nandsim_set_bitflips(0, 2 * 256 + lower_[3], c.second_bits);
        nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, 2 * 256, 1);
        uint32_t e1 = nandsim_erase_count(0, 1), e2 = nandsim_erase_count(0, 2);
        hu_klog_clear();
        ASSERT_EQ(Remount(), NAND_SUCCESS);
        EXPECT_EQ(nandsim_erase_count(0, 1), e1 + (c.copy1_rebuilt ? 1 : 0));
        bool second_rebuilt = c.second_bits > 30 || c.first_bits > 30;
        EXPECT_EQ(nandsim_erase_count(0, 2), e2 + (second_rebuilt && !(c.first_bits > 30 && c.second_bits == 0) ? 1 : 0));
        if (c.second_bits > 30) {
            EXPECT_TRUE(Logged("[NAND\t\t]  NAND_BL1 Recovery Fail [0xFF000006]\n")) << Tail();
        }
        // Put copy 2 right again for the next case.
        nandsim_clear_injections();
        nandsim_set_bitflips(0, 2 * 256 + lower_[3], 31);
        nandsim_set_bitflips(0, 1 * 256 + lower_[3], 0);
        ASSERT_EQ(Remount(), NAND_SUCCESS);
        ExpectCopy(1, 0);
        ExpectCopy(2, 1);
    }
}

}  // namespace nandtest
