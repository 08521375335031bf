// Page layout on the flash: data codes, spare write and tag read in a program
// and read driven through the primitives in CPU mode; page-DMA codeword
// correction; pages readable only under a read-retry set; raw reads, the
// unique ID and the boot words.
#include <cstring>
#include <random>

#include "io_fixture.h"
#include "nandsim.h"

namespace nandio {
namespace {

// Drives the chip layer's primitives by hand and compares what lands in the simulated array with
// the expected page layout. PageTest issues the command sequences itself: Program() encodes each
// codeword into gNAND_IO_ShareEccBuffer, from which the spare write takes the codes, and ReadTag()
// and ReadCodeword() read the parts back through the ECC engine. ProgramRaw() stores prepared
// bytes without the engine, which is how damaged pages are made. NdmaTest replaces the word loops
// with a page DMA run. Message suppression, poll limit and transfer mode are globals, so tests
// that change them put them back.
constexpr uint32_t kWdata = 0x10, kCtrl = 0x50, kIrq = 0x68;

uint32_t Nfc(uint32_t off) { return hu_readl(hu_io_base(HU_IO_NFC) + off); }
void NfcW(uint32_t off, uint32_t v) { hu_writel(v, hu_io_base(HU_IO_NFC) + off); }
uint32_t Ecc(uint32_t off) { return hu_readl(hu_io_base(HU_IO_ECC) + off); }
void EccW(uint32_t off, uint32_t v) { hu_writel(v, hu_io_base(HU_IO_ECC) + off); }
// Used mostly to prove that bytes were left erased. An empty range counts as a match, so callers
// must pass a real length.
bool All(const uint8_t *p, uint8_t v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

class PageTest : public NandIoTest {
protected:
    NAND_IO_DEVINFO *dev_ = &sNAND_IO_DeviceInfo;

    // A chip of a row, its flash, identified.
    void Chip(const char *name, nfcsim_chip **out = nullptr)
    {
        nfcsim_chip *chip = Put(0, name);
        if (((Row(name)->MediaType >> 16) & 0xFF) == 0x08)
            HynixOtp(chip, 2, 64, 0);
        ASSERT_EQ(nfcsim_flash_setup(Row(name), 4), 0);
        ASSERT_TRUE(Identify()) << Log();
        if (out)
            *out = chip;
    }
    // Sends the low byte first, column before row; with two column cycles, column 2080 (0x820)
    // goes out as 0x20, 0x08. On a chip with a 16-bit bus the column counts words, so the byte
    // offset is halved. The row is the plain page number with no die mapping.
    void Address(uint32_t column, uint32_t row)
    {
        if (dev_->Feature.MediaType & 1)
            column >>= 1;
        for (int i = 0; i < dev_->Feature.ucColCycle; i++)
            NAND_IO_WriteAddr(dev_, uint8_t(column >> (8 * i)));
        for (int i = 0; i < dev_->Feature.ucRowCycle; i++)
            NAND_IO_WriteAddr(dev_, uint8_t(row >> (8 * i)));
    }
    // The tag follows the data, the 4 marker bytes and the codes padded to whole words. For 2048
    // data bytes and four 7-byte codes that is 2048 + 4 + 28 = 2080.
    uint32_t TagColumn() const { return dev_->Feature.PageSize + 4u * dev_->EccCodeSizeTotalInDword + 4u; }

    // Program: data codewords through the engine (codes into the shared
    // buffer), then the spare write, then 10 and the status.
    NAND_IO_ERROR_T Program(uint32_t page, const std::vector<uint8_t> &data, const uint32_t *tag)
    {
        NAND_IO_BusControl(dev_);
        NAND_IO_SetCommCycleTime();
        NAND_IO_EnableChipSelect(dev_->ChipNo);
        EXPECT_EQ(NAND_BD_Disable_WP_Port(), 1);
        NAND_IO_WriteCMD(dev_, 0x80);
        Address(0, page);
        NAND_IO_SetWriteCycleTime();
        NAND_IO_SetDataWidth(int(dev_->Feature.MediaType & 1));
        uint32_t cw = dev_->CodewordSize, e = dev_->EccCodeSize;
        auto *share = reinterpret_cast<uint8_t *>(gNAND_IO_ShareEccBuffer);
        // The codes may not fill the last word of their area. Presetting the buffer to 0xFF keeps
        // that padding erased on the flash and removes codes of an earlier page.
        memset(share, 0xFF, sizeof(gNAND_IO_ShareEccBuffer));
        for (uint32_t i = 0; i < dev_->usCodewordsPerPage; i++) {
            // The engine is set up again for each codeword, before its first data word, so that a
            // code covers its own codeword and nothing from the previous one. The codeword size
            // goes into the register from bit 16 up.
            NAND_IO_SetupECC(1, 1, dev_->EccType);
            EccW(0, Ecc(0) | (cw << 16));
            for (uint32_t w = 0; w < cw / 4; w++) {
                uint32_t v;
                memcpy(&v, &data[i * cw + 4 * w], 4);
                NfcW(kWdata, v);
            }
            // Codes are packed without gaps: with 7-byte codes, codeword 2 stores its code at
            // offset 14. The spare write later sends this buffer as it stands.
            NAND_IO_EncodeECC(dev_->EccType, share + i * e, e);
        }
        // Ends data encoding before the spare area is written; the tag has a code of its own that
        // must not mix with the last data codeword.
        NAND_IO_SetupECC(0, 0, 0);
        NAND_IO_ERROR_T res = NAND_IO_WriteSpareArea(dev_, page, tag, 12);
        NAND_IO_SetCommCycleTime();
        NAND_IO_WriteCMD(dev_, 0x10);
        if (res == NAND_IO_SUCCESS)
            res = NAND_IO_WaitBusy();
        if (res == NAND_IO_SUCCESS)
            res = NAND_IO_ReadStatus(dev_);
        NAND_IO_DisableChipSelect();
        NAND_BD_Enable_WP_Port();
        return res;
    }
    // A raw program of bytes at a column (no ECC).
    void ProgramRaw(uint32_t page, uint32_t column, const std::vector<uint8_t> &bytes)
    {
        NAND_IO_EnableChipSelect(dev_->ChipNo);
        ASSERT_EQ(NAND_BD_Disable_WP_Port(), 1);
        NAND_IO_WriteCMD(dev_, 0x80);
        Address(column, page);
        NAND_IO_SetupECC(0, 0, 0);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            // A last partial word is filled with 0xFF, which leaves those cells erased. Six bytes,
            // for example, go out as one full word and one with two data bytes and two 0xFF.
            uint32_t v = 0xFFFFFFFFu;
            memcpy(&v, &bytes[i], std::min<size_t>(4, bytes.size() - i));
            NfcW(kWdata, v);
        }
        NAND_IO_WriteCMD(dev_, 0x10);
        ASSERT_EQ(NAND_IO_WaitBusy(), NAND_IO_SUCCESS);
        ASSERT_EQ(NAND_IO_ReadStatus(dev_), NAND_IO_SUCCESS);
        NAND_IO_DisableChipSelect();
        NAND_BD_Enable_WP_Port();
    }
    // Addresses the tag's column directly, so the data and codes before it are never transferred.
    // The read cycle time is set only after the chip is ready, just ahead of the data phase.
    NAND_IO_ERROR_T ReadTag(uint32_t page, uint32_t *tag)
    {
        NAND_IO_EnableChipSelect(dev_->ChipNo);
        NAND_IO_WriteCMD(dev_, 0x00);
        Address(TagColumn(), page);
        NAND_IO_WriteCMD(dev_, 0x30);
        EXPECT_EQ(NAND_IO_WaitBusy(), NAND_IO_SUCCESS);
        NAND_IO_SetReadCycleTime();
        NAND_IO_ERROR_T r = NAND_IO_ReadTag(dev_, page, tag, 12);
        NAND_IO_DisableChipSelect();
        return r;
    }
    // One codeword (number i) read through the engine and corrected against
    // its code (column change to the spare area for the code).
    NAND_IO_ERROR_T ReadCodeword(uint32_t page, uint32_t i, std::vector<uint8_t> &out)
    {
        uint32_t cw = dev_->CodewordSize, e = dev_->EccCodeSize;
        NAND_IO_EnableChipSelect(dev_->ChipNo);
        NAND_IO_WriteCMD(dev_, 0x00);
        Address(dev_->Feature.PageSize + 4 + i * e, page);
        NAND_IO_WriteCMD(dev_, 0x30);
        EXPECT_EQ(NAND_IO_WaitBusy(), NAND_IO_SUCCESS);
        // The data register delivers whole words, so the code buffer is rounded up: a 7-byte code
        // is read as 8 bytes, and the extra byte is just carried along.
        std::vector<uint8_t> code((e + 3) & ~3u);
        for (size_t w = 0; w < code.size(); w += 4) {
            uint32_t v = Nfc(kWdata);
            memcpy(&code[w], &v, 4);
        }
        // The 05 and E0 commands move the column inside the page register, so no second 30 and no
        // busy wait are needed.
        NAND_IO_WriteCMD(dev_, 0x05);
        uint32_t col = i * cw;
        for (int c = 0; c < dev_->Feature.ucColCycle; c++)
            NAND_IO_WriteAddr(dev_, uint8_t(col >> (8 * c)));
        NAND_IO_WriteCMD(dev_, 0xE0);
        // The engine is enabled only now, after the code has been read. Enabled earlier, it would
        // take the code bytes in as part of the codeword.
        NAND_IO_SetupECC(1, 0, dev_->EccType);
        EccW(0, Ecc(0) | (cw << 16));
        out.assign(cw, 0);
        for (uint32_t w = 0; w < cw / 4; w++) {
            uint32_t v = Nfc(kWdata);
            memcpy(&out[4 * w], &v, 4);
        }
        NAND_IO_ERROR_T r = NAND_IO_CorrectionMLC(dev_, out.data(), code.data(), cw);
        NAND_IO_DisableChipSelect();
        return r;
    }
    // Each generator output is cut to its low byte. Equal seeds give equal data, so a test can
    // compare against the same vector it programmed.
    std::vector<uint8_t> Random(size_t n, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto &b : v)
            b = uint8_t(rng());
        return v;
    }
};

struct LayoutCase {
    const char *chip;
    uint32_t tagCode; // bytes of the tag's code
    bool randomized;
};

// The three rows cover the ways the tag's code is chosen: the data type itself, spare field 1 and
// spare field 2. Program() and ReadTag() are both run on each, and the array is checked in between
// so that two matching mistakes cannot cancel out.
TEST_F(PageTest, SpareWriteAndTagReadRoundTripInTheLayout)
{
    const LayoutCase cases[] = {
        {"K9F1G08U0D", 7, false},       // data type 4-bit, tag the same
        {"MT29F16G08CBACA", 28, false}, // spare field 1: 16-bit tag code behind a 12-byte tag
        {"H27UCG8T2A", 42, true},       // spare field 2, randomized tag
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.chip);
        TearDown();
        SetUp();
        Chip(c.chip);
        const uint32_t page = 5;
        const uint32_t tag[3] = {0x11223344u, 0x0A0B0C0Du, 0x10203040u};
        std::vector<uint8_t> data = Random(dev_->Feature.PageSize, 3);
        ASSERT_EQ(Program(page, data, tag), NAND_IO_SUCCESS);

        // On the flash: data, marker, codes, tag and its code, in that order.
        const uint8_t *raw = nandsim_raw(0, page);
        ASSERT_NE(raw, nullptr);
        uint32_t p = dev_->Feature.PageSize, w = dev_->EccCodeSizeTotalInDword;
        EXPECT_EQ(0, memcmp(raw, data.data(), p));
        EXPECT_TRUE(All(raw + p, 0xFF, 4));
        // Program() leaves the codes in the shared buffer, so it doubles as the expected value.
        // The length counts the real codes only and leaves out the padding to a whole word.
        EXPECT_EQ(0, memcmp(raw + p + 4, gNAND_IO_ShareEccBuffer, dev_->EccCodeSize * dev_->usCodewordsPerPage));
        const uint8_t *t = raw + p + 4 + 4 * w;
        EXPECT_EQ(memcmp(t, tag, 12) != 0, c.randomized);
        // The tag's code fills its bytes and nothing after them.
        EXPECT_FALSE(All(t + 12 + c.tagCode - 4, 0xFF, 4));
        // The code is written in whole words, so the check starts at the rounded size: 7 becomes
        // 8, 28 stays 28 and 42 becomes 44. From there on the spare area must be untouched.
        EXPECT_TRUE(All(t + 12 + ((c.tagCode + 3) & ~3u), 0xFF, 8));
        EXPECT_EQ(dev_->EccCodeSize, NAND_IO_GetECCInfo(dev_->EccType)->ucEccCodeSize); // data type restored

        uint32_t back[3] = {};
        ASSERT_EQ(ReadTag(page, back), NAND_IO_SUCCESS) << Log();
        EXPECT_EQ(0, memcmp(back, tag, 12));
        // An erased page's tag reads as erased, successfully.
        ASSERT_EQ(ReadTag(page + 1, back), NAND_IO_SUCCESS);
        EXPECT_EQ(back[0], 0xFFFFFFFFu);
        EXPECT_EQ(nfcsim_protocol_errors(), 0u) << nfcsim_last_protocol_error();
    }
}

// Every table row: marker, codes, tag and the tag's code where the layout
// puts them, and the tag read back from there.
TEST_F(PageTest, PageLayoutPerRow)
{
    int rows = 0;
    for (int m = 0; m < MAX_SUPPORT_MAKER_NAND; m++)
        for (int r = 0; r < NAND_SupportMakerInfo.MaxSupportNAND[m]; r++) {
            const NAND_IO_FEATURE *row = &NAND_SupportMakerInfo.DevInfo[m][r];
            SCOPED_TRACE(row->DeviceName[0]);
            TearDown();
            SetUp();
            // The table row is taken by pointer here, so the chip is put in place by hand:
            // present, with an ID derived from the row itself. The two retry types 0x08 and 0x10
            // need OTP contents of different shape before identification.
            nfcsim_chip *chip = nfcsim_chip_at(0);
            chip->present = 1;
            IdOf(row, chip->id);
            uint32_t rr = (row->MediaType >> 16) & 0xFF;
            if (rr == 0x08)
                HynixOtp(chip, 2, 64, 0);
            if (rr == 0x10)
                HynixOtp(chip, 16, 32, 0);
            ASSERT_EQ(nfcsim_flash_setup(row, 2), 0);
            ASSERT_TRUE(Identify()) << Log();
            rows++;
            uint32_t p = dev_->Feature.PageSize, w = dev_->EccCodeSizeTotalInDword;
            uint32_t field = (row->MediaType >> 24) & 0xF;
            uint32_t type = (row->MediaType >> 8) & 0xF;
            // Spare fields 1 and 2 have fixed code sizes of 28 and 42 bytes. Otherwise the tag
            // uses the data type's code, and a chip with type 0 has no tag code at all.
            uint32_t tagCode = field == 1 ? 28 : field == 2 ? 42 : type ? NAND_IO_GetECCInfo(uint16_t(type))->ucEccCodeSize : 0;
            auto *share = reinterpret_cast<uint8_t *>(gNAND_IO_ShareEccBuffer);
            // These are recognisable bytes, not real codes: 1, 14, 27 and so on, repeating only
            // after 256. That is enough because the data area stays erased and no codeword is
            // corrected in this test.
            for (uint32_t i = 0; i < 4 * w; i++)
                share[i] = uint8_t(i * 13 + 1);
            // Row and maker are part of the tag, so a tag left over from another row would not
            // match.
            const uint32_t tag[3] = {0x5A5A0000u + uint32_t(r), 0x00000010u, uint32_t(m)};

            NAND_IO_EnableChipSelect(0);
            ASSERT_EQ(NAND_BD_Disable_WP_Port(), 1);
            NAND_IO_WriteCMD(dev_, 0x80);
            // The program starts at the first spare column, so no data is sent and the whole data
            // area must still read 0xFF afterwards.
            Address(p, 3);
            ASSERT_EQ(NAND_IO_WriteSpareArea(dev_, 3, tag, 12), NAND_IO_SUCCESS);
            NAND_IO_WriteCMD(dev_, 0x10);
            ASSERT_EQ(NAND_IO_WaitBusy(), NAND_IO_SUCCESS);
            ASSERT_EQ(NAND_IO_ReadStatus(dev_), NAND_IO_SUCCESS);
            NAND_IO_DisableChipSelect();
            NAND_BD_Enable_WP_Port();

            const uint8_t *raw = nandsim_raw(0, 3);
            ASSERT_NE(raw, nullptr);
            EXPECT_TRUE(All(raw, 0xFF, p));
            EXPECT_TRUE(All(raw + p, 0xFF, 4));
            EXPECT_EQ(0, memcmp(raw + p + 4, share, 4 * w));
            const uint8_t *t = raw + p + 4 + 4 * w;
            if (tagCode) {
                EXPECT_FALSE(All(t + 12 + tagCode - 2, 0xFF, 2)); // a code's last bytes are rarely erased
            }
            EXPECT_TRUE(All(t + 12 + ((tagCode + 3) & ~3u), 0xFF, 4));

            uint32_t back[3] = {};
            NAND_IO_EnableChipSelect(0);
            NAND_IO_WriteCMD(dev_, 0x00);
            // Without an ECC type the read starts at the beginning of the spare area, and ReadTag
            // has to get past the marker to the tag. With a type it starts at the tag itself.
            Address(type ? TagColumn() : p, 3);
            NAND_IO_WriteCMD(dev_, 0x30);
            ASSERT_EQ(NAND_IO_WaitBusy(), NAND_IO_SUCCESS);
            EXPECT_EQ(NAND_IO_ReadTag(dev_, 3, back, 12), NAND_IO_SUCCESS);
            NAND_IO_DisableChipSelect();
            EXPECT_EQ(0, memcmp(back, tag, 12));
        }
    // Guards against an empty or shrunken table, with which the loops above would pass without
    // checking much.
    EXPECT_GT(rows, 50);
}

TEST_F(PageTest, DataCodewordsCorrectUpToTAfterAProgram)
{
    Chip("K9F1G08U0D");
    // The corrected bit count is a global, so it is cleared to make the value of 4 below belong to
    // this test's reads.
    guiNAND_IO_EccErrorBits = 0;
    std::vector<uint8_t> data = Random(2048, 9);
    const uint32_t tag[3] = {1, 2, 3};
    ASSERT_EQ(Program(2, data, tag), NAND_IO_SUCCESS);
    // Flip t bits of codeword 1 and t + 1 of codeword 2 on the flash itself.
    std::vector<uint8_t> full(nandsim_raw(0, 2), nandsim_raw(0, 2) + 2048 + 64);
    // Four single-bit errors at offsets 512, 552, 592 and 632 fall into codeword 1, the most a
    // 4-bit code can correct. The next loop puts five at 1024 to 1156, all in codeword 2.
    for (int b = 0; b < 4; b++)
        full[512 + 40 * b] ^= 0x10;
    for (int b = 0; b < 5; b++)
        full[1024 + 33 * b] ^= 0x02;
    ProgramRaw(3, 0, full);
    std::vector<uint8_t> cw;
    EXPECT_EQ(ReadCodeword(3, 0, cw), NAND_IO_SUCCESS);
    EXPECT_EQ(0, memcmp(cw.data(), &data[0], 512));
    EXPECT_EQ(ReadCodeword(3, 1, cw), NAND_IO_SUCCESS);
    EXPECT_EQ(0, memcmp(cw.data(), &data[512], 512));
    // Codeword 0 was read clean and codeword 1 needed four corrections, so 4 is expected at this
    // point. The check stands before the uncorrectable read so that the latter cannot affect it.
    EXPECT_EQ(_NAND_IO_GetEccErrorBitCount(), 4u);
    NAND_IO_SuppressMessage(1);
    EXPECT_EQ(ReadCodeword(3, 2, cw), NAND_IO_ERROR_ECC_CORRECTION_FAILURE);
    NAND_IO_SuppressMessage(0);
}

TEST_F(PageTest, TagFaults)
{
    Chip("K9F1G08U0D");
    const uint32_t tag[3] = {0xCAFE0001u, 0x00000010u, 0x7u};
    ASSERT_EQ(Program(1, Random(2048, 1), tag), NAND_IO_SUCCESS);
    uint32_t tc = TagColumn();

    // Tag bits flipped up to t are put right; beyond t the read fails.
    std::vector<uint8_t> full(nandsim_raw(0, 1), nandsim_raw(0, 1) + 2048 + 64);
    // Flips bits 0 to 3 in bytes 0, 2, 4 and 6 of the tag, four errors in total. The flip in byte
    // 9 further down adds a fifth and takes the tag past what its code corrects.
    for (int b = 0; b < 4; b++)
        full[tc + 2 * b] ^= uint8_t(1u << b);
    ProgramRaw(2, 0, full);
    uint32_t back[3] = {};
    EXPECT_EQ(ReadTag(2, back), NAND_IO_SUCCESS);
    EXPECT_EQ(0, memcmp(back, tag, 12));
    full[tc + 9] ^= 0x80;
    ProgramRaw(3, 0, full);
    NAND_IO_SuppressMessage(1);
    EXPECT_EQ(ReadTag(3, back), NAND_IO_ERROR_ECC_CORRECTION_FAILURE);
    NAND_IO_SuppressMessage(0);

    // Zeros in tag and code form a valid codeword: refused all the same.
    std::vector<uint8_t> zeros(12 + 8, 0);
    ProgramRaw(4, tc, zeros);
    hu_klog_clear();
    EXPECT_EQ(ReadTag(4, back), NAND_IO_ERROR_ECC_CORRECTION_FAILURE);
    EXPECT_NE(Log().find("[NAND\t\t] ECC Error: Tag data is all zero\n"), std::string::npos);
    // Suppression may silence the message but not the result. The log is cleared first, or the
    // text from the unsuppressed read would still be found.
    NAND_IO_SuppressMessage(1);
    hu_klog_clear();
    EXPECT_EQ(ReadTag(4, back), NAND_IO_ERROR_ECC_CORRECTION_FAILURE);
    EXPECT_EQ(Log().find("all zero"), std::string::npos);
    NAND_IO_SuppressMessage(0);
}

TEST_F(PageTest, TagSizesAndWaitsAreBounded)
{
    Chip("K9F1G08U0D");
    uint32_t tag[16] = {};
    // The tag goes through a local buffer of 32 bytes, in whole words.
    EXPECT_EQ(NAND_IO_WriteSpareArea(dev_, 1, tag, 36), NAND_IO_ERROR_WRONG_PARAMETER);
    EXPECT_EQ(NAND_IO_WriteSpareArea(dev_, 1, tag, 10), NAND_IO_ERROR_WRONG_PARAMETER);
    EXPECT_EQ(_NAND_IO_ReadTag(dev_, 1, tag, 36), NAND_IO_ERROR_WRONG_PARAMETER);
    // No page DMA run: the wait for a codeword gives up after its polls.
    guiNAND_IO_PollMax = 20;
    unsigned long long before = hu_kernel_delay_us();
    std::vector<uint8_t> buf(2048);
    EXPECT_EQ(NAND_IO_NDMA_CorrectCodewords(dev_, buf.data()), NAND_IO_ERROR_READ_STATUS_TIMEOUT);
    EXPECT_LE(hu_kernel_delay_us() - before, 25u);
    guiNAND_IO_PollMax = 100000;
}

TEST_F(PageTest, SpareWriteAsCpuWordsWhenTheControllerAsksForThem)
{
    Chip("K9F1G08U0D");
    // Bit 20 of the control register makes the spare write send its words through the data
    // register instead of a burst. The log loop then checks that register 0x05C, the burst start,
    // was not touched during the program.
    NfcW(kCtrl, Nfc(kCtrl) | (1u << 20));
    const uint32_t tag[3] = {7, 8, 9};
    nfcsim_log_clear();
    ASSERT_EQ(Program(6, Random(2048, 6), tag), NAND_IO_SUCCESS);
    for (size_t i = 0; i < nfcsim_log_count(); i++)
        EXPECT_NE(nfcsim_log_at(i)->off, 0x05Cu) << "no burst start";
    uint32_t back[3] = {};
    ASSERT_EQ(ReadTag(6, back), NAND_IO_SUCCESS);
    EXPECT_EQ(0, memcmp(back, tag, 12));
}

// A page DMA run as the transfer engine sets it up, then the correction.
class NdmaTest : public PageTest {
protected:
    // Leaves the chip selected, and for a write also unprotected, so that End() with the same
    // direction must follow. Data for a write has to be in the DMA buffer beforehand. The
    // constants fit the 4-bit type, so do not use this with chips of another type.
    void Run(uint32_t page, bool write)
    {
        uint32_t n = dev_->usCodewordsPerPage, e = dev_->EccCodeSize, cw = dev_->CodewordSize;
        uint32_t mode = 6 + 2 * 0 + (write ? 0 : 1); // 4-bit type: modes 6 / 7
        NAND_IO_EnableChipSelect(dev_->ChipNo);
        if (write) {
            ASSERT_EQ(NAND_BD_Disable_WP_Port(), 1);
        }
        NAND_IO_WriteCMD(dev_, write ? 0x80 : 0x00);
        Address(0, page);
        if (!write) {
            NAND_IO_WriteCMD(dev_, 0x30);
            ASSERT_EQ(NAND_IO_WaitBusy(), NAND_IO_SUCCESS);
        }
        NAND_IO_SetupECC(0, 0, 0);
        NfcW(kCtrl, Nfc(kCtrl) | (1u << 19) | (1u << 18));
        NfcW(0x10C, 0x4E3);
        NfcW(0x100, dma_t.dma_addr);
        NfcW(0x104, 4);
        // Spare bytes moved with the page: the marker and all codes, 4 + 28 = 32 for four 7-byte
        // codes. The tag is not part of the run.
        NfcW(0x058, 4 * dev_->EccCodeSizeTotalInDword + 4);
        NfcW(0x110, n - 1);
        // One descriptor per codeword: data size in the low bits, the code's offset in the spare
        // area from bit 14, and the mode from bit 27. For codeword 2 with 7-byte codes the offset
        // is 4 + 14 = 18.
        for (uint32_t i = 0; i < n; i++)
            NfcW(0x120 + 4 * i, cw | (4 + i * e) << 14 | mode << 27);
        if (write) {
            EccW(0, Ecc(0) | 0x20);
            hu_writel(0xFFFFFFFFu, hu_io_base(HU_IO_ECC) + 0x200);
            EccW(0, Ecc(0) & ~0x20u);
        }
        NAND_IO_SetupECC(1, write, dev_->EccType);
        if (write)
            NfcW(kCtrl, Nfc(kCtrl) | (1u << 16));
        else
            NfcW(kCtrl, Nfc(kCtrl) & ~(1u << 16));
        NfcW(kIrq, write ? 0x40004840u : 0x20002408u);
        // Writing the start register comes last, since the run begins with it and uses the
        // address, counts and descriptors set above.
        NfcW(0x05C, 0);
    }
    // Shuts the engine and the DMA bits down before the next command goes out. For a write the
    // page has only been loaded so far; 10 starts the actual program, and the status read reports
    // its result.
    void End(bool write)
    {
        NAND_IO_SetupECC(0, 0, 0);
        NfcW(kCtrl, Nfc(kCtrl) & ~(1u << 19));
        NfcW(0x10C, Nfc(0x10C) & ~0x801u);
        if (write) {
            NAND_IO_WriteCMD(dev_, 0x10);
            ASSERT_EQ(NAND_IO_WaitBusy(), NAND_IO_SUCCESS);
            ASSERT_EQ(NAND_IO_ReadStatus(dev_), NAND_IO_SUCCESS);
            NAND_BD_Enable_WP_Port();
        }
        NAND_IO_DisableChipSelect();
    }
};

TEST_F(NdmaTest, PageRoundTripWithCorrectionAndTheIndexCheck)
{
    Chip("K9F1G08U0D");
    uint8_t *buf = static_cast<uint8_t *>(dma_t.v_addr);
    ASSERT_EQ(hu_phys_register(dma_t.dma_addr, dma_t.v_addr, dma_t.buf_size), 0);
    std::vector<uint8_t> data = Random(2048, 21);
    memcpy(buf, data.data(), 2048);
    Run(0, true);
    EXPECT_EQ(Nfc(kIrq) & 0x4040u, 0x4040u); // write done, ECC done
    End(true);
    // Codes where the layout puts them.
    const uint8_t *raw = nandsim_raw(0, 0);
    std::vector<uint8_t> code(7);
    // Encoding runs on a copy of the device info, so whatever it changes there does not reach the
    // state used by the following runs.
    NAND_IO_DEVINFO d = *dev_;
    ASSERT_EQ(NAND_IO_EncodeCodeword(&d, reinterpret_cast<const u32 *>(data.data() + 512), 512, code.data()),
              NAND_IO_SUCCESS);
    // Independent check of codeword 1: its code, computed from data bytes 512 to 1023, must sit 7
    // bytes behind the marker, right after the code of codeword 0.
    EXPECT_EQ(0, memcmp(raw + 2048 + 4 + 7, code.data(), 7));

    // Read back with 3 bits flipped in codeword 2: put right.
    std::vector<uint8_t> full(raw, raw + 2048 + 64);
    for (int b = 0; b < 3; b++)
        full[1024 + 100 + b] ^= 0x08;
    ProgramRaw(1, 0, full);
    // The buffer still holds the original data from the write. Clearing it makes sure that the
    // later match comes from the flash.
    memset(buf, 0, 2048);
    guiNAND_IO_EccErrorBits = 0;
    Run(1, false);
    ASSERT_EQ(NAND_IO_NDMA_CorrectCodewords(dev_, buf), NAND_IO_SUCCESS);
    End(false);
    EXPECT_EQ(0, memcmp(buf, data.data(), 2048));
    EXPECT_EQ(guiNAND_IO_EccErrorBits, 3u);

    // An engine naming a codeword past the page: fails, nothing corrected.
    nfcsim_ndma_report_index(4);
    memset(buf, 0, 4096);
    Run(1, false);
    hu_klog_clear();
    EXPECT_EQ(NAND_IO_NDMA_CorrectCodewords(dev_, buf), NAND_IO_ERROR_ECC_CORRECTION_FAILURE);
    End(false);
    nfcsim_ndma_report_index(-1);
    // Compares with the damaged image, including its three flipped bits, which shows that the
    // refusal came before a correction was applied to the page.
    EXPECT_EQ(0, memcmp(buf, full.data(), 2048)); // as read, uncorrected
    EXPECT_NE(Log().find("NDMA codeword index 4 out of 4 codewords"), std::string::npos) << Log();

    // An erased page is no error; data with erased codes is a boot-area page (2).
    Run(2, false);
    EXPECT_EQ(NAND_IO_NDMA_CorrectCodewords(dev_, buf), NAND_IO_SUCCESS);
    End(false);
    EXPECT_TRUE(All(buf, 0xFF, 2048));
    // Stores data only, so the spare area remains erased. The correction tells this apart from an
    // erased page by the data and returns a code of its own instead of an ECC failure.
    ProgramRaw(3, 0, std::vector<uint8_t>(data.begin(), data.begin() + 2048));
    Run(3, false);
    EXPECT_EQ(NAND_IO_NDMA_CorrectCodewords(dev_, buf), NAND_IO_CHECK_BOOTAREA_PAGE);
    End(false);
    // This test registered the buffer itself, since the fixture's Chip() does not, and so it also
    // has to release it.
    hu_phys_unregister(dma_t.dma_addr);
}

TEST_F(PageTest, DriftedPageReadsOnlyUnderItsRetrySet)
{
    // Samsung read retry, 40-bit ECC on 1 KB codewords: 41 bits wrong in
    // codeword 0 unless register A7 holds row 3's value (0xED).
    nfcsim_chip *chip = nullptr;
    Chip("K9GBG08U0B", &chip);
    ASSERT_NE(dev_->fnSetReadRetry, nullptr);
    std::vector<uint8_t> data = Random(dev_->Feature.PageSize, 4);
    const uint32_t tag[3] = {4, 5, 6};
    ASSERT_EQ(Program(7, data, tag), NAND_IO_SUCCESS);
    nfcsim_drift drift{};
    drift.page = 7;
    drift.bits = 41;
    drift.key_reg = 0xA7;
    drift.key_val = 0xED;
    nfcsim_drift_page(&drift);

    NAND_IO_SuppressMessage(1);
    std::vector<uint8_t> cw;
    int step = 0;
    NAND_IO_ERROR_T r;
    // The first read uses the default set. Each failure asks for the next set, and the loop ends
    // on a good read or when the setter returns 0 because no set is left. Here the default and
    // sets 1 and 2 fail and set 3 succeeds.
    while ((r = ReadCodeword(7, 0, cw)) != NAND_IO_SUCCESS && dev_->fnSetReadRetry(dev_, ++step)) {
    }
    NAND_IO_SuppressMessage(0);
    EXPECT_EQ(r, NAND_IO_SUCCESS);
    EXPECT_EQ(step, 3);
    EXPECT_EQ(0, memcmp(cw.data(), data.data(), 1024));
    EXPECT_EQ(dev_->fReadRetryNow, 1);
    // Step 0 restores the default set and returns 0, the same value that ends the loop above.
    // Register A7 must then be back at 0.
    EXPECT_EQ(dev_->fnSetReadRetry(dev_, 0), 0);
    EXPECT_EQ(chip->regs[0xA7], 0x00);
    NAND_IO_SuppressMessage(1);
    // The page must fail again under the default set, which proves that the retry set made it
    // readable and not a change in the stored bits.
    EXPECT_EQ(ReadCodeword(7, 0, cw), NAND_IO_ERROR_ECC_CORRECTION_FAILURE);
    NAND_IO_SuppressMessage(0);
}

TEST_F(PageTest, ReadsStepThroughRetrySetsInsideTheirFrame)
{
    // The setters release the chip select when they are done: page and spare
    // reads (one retry loop) must select the chip again for every attempt.
    nfcsim_chip *chip = nullptr;
    Chip("K9GBG08U0B", &chip);
    std::vector<uint8_t> data = Random(dev_->Feature.PageSize, 8);
    uint32_t tag[3] = {7, 8, 9};
    // The page goes through the full page call this time, tag included, because the retry loop
    // under test lives in ReadPage and not in the fixture's helpers.
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 7, reinterpret_cast<u32 *>(data.data()), tag, sizeof tag, 0), 1) << Log();
    nfcsim_drift drift{};
    drift.page = 7;
    drift.bits = 41;
    drift.key_reg = 0xA7;
    drift.key_val = 0xED;
    nfcsim_drift_page(&drift);
    NAND_IO_SuppressMessage(1);
    std::vector<uint32_t> back(dev_->Feature.PageSize / 4);
    uint32_t tagBack[3] = {};
    // One call has to go through the failing attempts, find the working set and put the default
    // back. The caller sees plain success and corrected data, with no trace of the retries.
    EXPECT_EQ(NAND_IO_ReadPage(&obj_, 7, back.data(), tagBack, sizeof tagBack, 0), 1);
    EXPECT_EQ(0, memcmp(back.data(), data.data(), data.size()));
    EXPECT_EQ(0, memcmp(tagBack, tag, sizeof tag));
    EXPECT_EQ(chip->regs[0xA7], 0x00) << "default set restored";
    NAND_IO_SuppressMessage(0);
    EXPECT_EQ(nfcsim_protocol_errors(), 0u) << nfcsim_last_protocol_error();
}

TEST_F(PageTest, RawReadTakesWordsThenAPairThenAByte)
{
    Chip("K9F1G08U0D");
    std::vector<uint8_t> bytes = Random(16, 5);
    ProgramRaw(9, 100, bytes);
    uint8_t out[8] = {};
    nfcsim_log_clear();
    // Seven bytes split into 4 + 2 + 1, each part read from its own data register: 0x10 for words,
    // 0x40 for pairs and 0x0C for single bytes. The untouched eighth byte shows that nothing was
    // rounded up.
    ASSERT_EQ(NAND_IO_ReadUserSizePage(dev_, 9, 100, 7, out), NAND_IO_SUCCESS);
    EXPECT_EQ(0, memcmp(out, bytes.data(), 7));
    EXPECT_EQ(out[7], 0);
    int words = 0, pairs = 0, singles = 0;
    for (size_t i = 0; i < nfcsim_log_count(); i++) {
        const nfcsim_access *a = nfcsim_log_at(i);
        // Only reads are counted, so writes to the same offsets do not blur the totals.
        if (a->write)
            continue;
        words += a->off == 0x10;
        pairs += a->off == 0x40;
        singles += a->off == 0x0C;
    }
    EXPECT_EQ(words, 1);
    EXPECT_EQ(pairs, 1);
    EXPECT_EQ(singles, 1);
    // Starting at 2108, eight bytes would reach 2116, past the 2112 bytes of data and spare. The
    // zeroed device info further down fails earlier, for not being identified.
    EXPECT_EQ(NAND_IO_ReadUserSizePage(dev_, 9, 2048 + 60, 8, out), NAND_IO_ERROR_WRONG_PARAMETER);
    NAND_IO_DEVINFO idle{};
    EXPECT_EQ(NAND_IO_ReadUserSizePage(&idle, 9, 0, 4, out), NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY);
}

TEST_F(PageTest, UniqueIdOfOneChipAndOfSideBySideChips)
{
    struct Case {
        const char *chip;
        bool pair;
        uint8_t c1, c2;
        std::vector<uint8_t> cmds;
    } cases[] = {
        {"K9F1G08U0D", false, 0x30, 0x65, {0x30, 0x65, 0x00, 0x30, 0xFF}},
        {"MT29F16G08CBACA", false, 0xED, 0, {0xED, 0xFF}},
        {"K9GBG08U0A", true, 0x30, 0x65, {0x30, 0x65, 0x00, 0x30, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip);
        TearDown();
        SetUp();
        if (c.pair)
            guiNAND_IO_PortStatusExtra = 0x20;
        nfcsim_chip *chip = Put(0, c.chip, c.pair);
        for (int i = 0; i < 16; i++)
            chip->uid[i] = uint8_t(0xA0 + i);
        ASSERT_EQ(nfcsim_flash_setup(Row(c.chip), 4), 0);
        ASSERT_TRUE(Identify());
        nfcsim_log_clear();
        // The result is 256 bytes; nothing past them is written.
        uint8_t guarded[512];
        memset(guarded, 0x5C, sizeof guarded);
        uint8_t *uid = guarded;
        ASSERT_EQ(NAND_IO_GetUID(dev_, c.c1, c.c2, uid), NAND_IO_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(guarded + 256, guarded + 512), std::vector<uint8_t>(256, 0x5C));
        // The result is eight copies of 32 bytes, each holding 16 ID bytes followed by their
        // complement: 0xA0 at offset 0 pairs with 0x5F at offset 16.
        for (int copy = 0; copy < 8; copy++)
            for (int i = 0; i < 16; i++) {
                ASSERT_EQ(uid[copy * 32 + i], 0xA0 + i) << copy;
                ASSERT_EQ(uid[copy * 32 + 16 + i], uint8_t(~(0xA0 + i))) << copy;
            }
        uint8_t cmds[16];
        size_t n = nfcsim_commands(0, cmds, sizeof cmds);
        EXPECT_EQ(std::vector<uint8_t>(cmds, cmds + n), c.cmds);
    }
    NAND_IO_DEVINFO idle{};
    uint8_t uid[256];
    EXPECT_EQ(NAND_IO_GetUID(&idle, 0x30, 0x65, uid), NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY);
}

TEST_F(PageTest, BootTypeAndStatusWord)
{
    Chip("MT29F32G08CBADA"); // Micron read retry
    EXPECT_EQ(NAND_IO_GetBootType(), 2u);
    nfcsim_set_boot_status(0x12345677u);
    // The two low bits are masked off: the last digit 7 becomes 4 and the rest of the word passes
    // through unchanged.
    EXPECT_EQ(NAND_IO_GetBootStatus(), 0x12345674u);
    TearDown();
    SetUp();
    Chip("K9F1G08U0D");
    EXPECT_EQ(NAND_IO_GetBootType(), 0u);
}

TEST_F(PageTest, TransferModeFollowsTheChipRevision)
{
    const struct {
        int rev;
        u32 mode;
        const char *line;
    } cases[] = {{10, NAND_IO_TRANSPER_GDMA_MODE, "[NAND\t\t] Use GDMA Mode \n"},
                 {11, NAND_IO_TRANSPER_NDMA_MODE, "[NAND\t\t] Use NDMA Mode \n"},
                 {3, NAND_IO_TRANSPER_NDMA_MODE, nullptr}}; // others keep the mode
    int saved = qvr_chip_rev;
    for (const auto &c : cases) {
        qvr_chip_rev = c.rev;
        hu_klog_clear();
        NAND_IO_Init();
        EXPECT_EQ(sNAND_IO_uiTransperMode, c.mode);
        if (c.line) {
            EXPECT_NE(Log().find(c.line), std::string::npos);
        }
    }
    // The revision and the mode are globals that this fixture's own code does not reset, so both
    // are put back here for the tests that follow.
    qvr_chip_rev = saved;
    sNAND_IO_uiTransperMode = NAND_IO_TRANSPER_MCU_MODE;
}

} // namespace
} // namespace nandio
