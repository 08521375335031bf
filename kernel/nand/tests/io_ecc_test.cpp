// ECC engine use: set-up, encoding, correction, erased pages, read reclaim.
#include <cstring>
#include <random>
#include <set>

#include "io_fixture.h"

namespace nandio {
namespace {

// The expected values for one ECC type: the driver's type number, the bit errors it corrects, the
// code bytes per codeword and the read reclaim threshold. The code takes 14 bits per correctable
// error, rounded up to bytes: 6 errors need 84 bits, so 11 bytes.
struct EccType {
    uint16_t type;
    unsigned t;
    unsigned code;
    unsigned reclaim;
};
// Sorted by strength, not by type number, which is why type 8 comes second. Tests pick rows by
// index, so a new row has to keep kTypes[0] and kTypes[5] in place. The threshold equals t up to
// 16 bits and is three quarters of it from 24 bits on.
const EccType kTypes[] = {{1, 4, 7, 4},    {8, 6, 11, 6},   {2, 8, 14, 8},   {3, 12, 21, 12},
                          {4, 16, 28, 16}, {5, 24, 42, 18}, {6, 40, 70, 30}, {7, 60, 105, 45}};

class EccTest : public NandIoTest {
protected:
    void SetUp() override
    {
        NandIoTest::SetUp();
        NAND_IO_Init(); // no chip: the controller only
    }
    // Makes a minimal device record for the ECC calls. All other fields are zero, so read retry is
    // off unless a test turns it on.
    NAND_IO_DEVINFO Dev(const EccType &e, uint16_t codeword)
    {
        NAND_IO_DEVINFO d{};
        d.EccType = e.type;
        d.EccCodeSize = uint16_t(e.code);
        d.CodewordSize = codeword;
        d.CmdMask = 0xFF;
        return d;
    }
    // One codeword through the engine as a read passes it, then corrected.
    int Decode(NAND_IO_DEVINFO &d, std::vector<uint8_t> &data, const std::vector<uint8_t> &code)
    {
        NAND_IO_SetupECC(1, 0, d.EccType);
        hu_ioaddr_t ecc = hu_io_base(HU_IO_ECC);
        // The size field starts at bit 16. Set-up has just cleared it, so OR is enough: 512 bytes
        // adds 0x02000000.
        hu_writel(hu_readl(ecc) | (uint32_t(data.size()) << 16), ecc);
        for (size_t i = 0; i < data.size(); i += 4) {
            uint32_t w;
            memcpy(&w, &data[i], 4);
            hu_writel(w, hu_io_base(HU_IO_NFC) + 0x10);
        }
        return NAND_IO_CorrectionMLC(&d, data.data(), code.data(), uint32_t(data.size()));
    }
};

TEST_F(EccTest, RecordsPerType)
{
    for (const EccType &e : kTypes) {
        const NAND_IO_ECC_INFO *info = NAND_IO_GetECCInfo(e.type);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->ucErrorNum, e.t);
        EXPECT_EQ(info->ucEccCodeSize, e.code);
        EXPECT_EQ(info->ucReadReclaimThreshold, e.reclaim);
    }
    // Valid types run from 1 to 8, and a number outside that range gives null, not a default
    // record.
    EXPECT_EQ(NAND_IO_GetECCInfo(0), nullptr);
    EXPECT_EQ(NAND_IO_GetECCInfo(9), nullptr);
}

TEST_F(EccTest, EveryTypeCorrectsUpToTAndRefusesMore)
{
    // A fixed seed gives the same data and error positions on each run, so a failure can be
    // repeated.
    std::mt19937 rng(11);
    for (const EccType &e : kTypes) {
        for (uint16_t cw : {uint16_t(512), uint16_t(1024)}) {
            SCOPED_TRACE(testing::Message() << "type " << e.type << " codeword " << cw);
            NAND_IO_DEVINFO d = Dev(e, cw);
            std::vector<uint8_t> data(cw);
            for (auto &b : data)
                b = uint8_t(rng());
            std::vector<uint8_t> code(e.code);
            ASSERT_EQ(NAND_IO_EncodeCodeword(&d, reinterpret_cast<const u32 *>(data.data()), cw, code.data()),
                      NAND_IO_SUCCESS);

            // t errors, some in the code bytes: only the data bits are put right.
            std::vector<uint8_t> rd = data, rc = code;
            // A set keeps the positions distinct. Flipping the same bit twice would undo it and
            // leave fewer than t errors.
            std::set<uint32_t> bits;
            while (bits.size() < e.t)
                bits.insert(rng() % (8 * cw));
            rc[0] ^= 0x01;
            // One data error is dropped to make room for the one in the code, so the total stays
            // at t: for the 4-bit type, three in the data and one in the code. The reported count
            // must include the code error.
            bits.erase(bits.begin());
            for (uint32_t a : bits)
                rd[a / 8] ^= uint8_t(1u << (a % 8));
            // The count is shared global state, so it is cleared to let the check below see this
            // codeword alone.
            guiNAND_IO_EccErrorBits = 0;
            ASSERT_EQ(Decode(d, rd, rc), NAND_IO_SUCCESS);
            EXPECT_EQ(rd, data);
            EXPECT_EQ(_NAND_IO_GetEccErrorBitCount(), e.t);

            // t + 1 errors in the data: a failure, data left as read.
            rd = data;
            // Steps of 3 bytes keep the errors apart. Even the 60-bit type's 61 errors end at byte
            // 180, inside the smaller codeword.
            for (unsigned i = 0; i <= e.t; i++)
                rd[i * 3] ^= 0x80;
            std::vector<uint8_t> bad = rd;
            // Keeps the expected failures from filling the log with data dumps. It must be turned
            // off again, as the setting outlasts the call.
            NAND_IO_SuppressMessage(1);
            EXPECT_EQ(Decode(d, rd, code), NAND_IO_ERROR_ECC_CORRECTION_FAILURE);
            NAND_IO_SuppressMessage(0);
            EXPECT_EQ(rd, bad);
        }
    }
}

// A code of all 0xFF means no code was ever written. The data then decides: all 0xFF is an erased
// page, while a single other byte marks a page written without ECC, which gets its own result and
// not a correction failure.
TEST_F(EccTest, ErasedAndUnprotectedCodewords)
{
    NAND_IO_DEVINFO d = Dev(kTypes[5], 1024);
    std::vector<uint8_t> ff(1024, 0xFF), code(42, 0xFF);
    EXPECT_EQ(Decode(d, ff, code), NAND_IO_ERASED_PAGE);
    std::vector<uint8_t> data(1024, 0xFF);
    data[100] = 0x12;
    EXPECT_EQ(Decode(d, data, code), NAND_IO_CHECK_BOOTAREA_PAGE);

    // During read retry an all-0xFF code is decoded, not taken as erased.
    d.fReadRetryNow = 1;
    // The run counter shows that the engine really decoded, which the result code alone would not
    // prove.
    unsigned long runs = nfcsim_ecc_runs();
    NAND_IO_SuppressMessage(1);
    int r = Decode(d, data, code);
    NAND_IO_SuppressMessage(0);
    EXPECT_NE(r, NAND_IO_CHECK_BOOTAREA_PAGE);
    EXPECT_NE(r, NAND_IO_ERASED_PAGE);
    EXPECT_EQ(nfcsim_ecc_runs(), runs + 1);
}

TEST_F(EccTest, CorrectionFailurePrintsDataAndCode)
{
    NAND_IO_DEVINFO d = Dev(kTypes[0], 512);
    std::vector<uint8_t> data(512, 0x00), code(7);
    NAND_IO_EncodeCodeword(&d, reinterpret_cast<const u32 *>(data.data()), 512, code.data());
    // Five errors are one more than this type's four. They sit in bytes 0, 10, 20, 30 and 40 of
    // zeroed data, so the dump has to begin with 01.
    for (int i = 0; i < 5; i++)
        data[i * 10] ^= 0x01;
    hu_klog_clear();
    EXPECT_EQ(Decode(d, data, code), NAND_IO_ERROR_ECC_CORRECTION_FAILURE);
    EXPECT_NE(Log().find("[NAND\t\t] ErrorNum[5],DataSize[512] - Correction Fail\n[NAND\t\t] Data:\n01"),
              std::string::npos);
    EXPECT_NE(Log().find("[NAND\t\t] ECC: "), std::string::npos);
    // No record for the type: wrong parameter, the engine untouched.
    d.EccType = 0;
    EXPECT_EQ(NAND_IO_CorrectionMLC(&d, data.data(), code.data(), 512), NAND_IO_ERROR_WRONG_PARAMETER);
}

TEST_F(EccTest, SetupProgramsTheEngineModes)
{
    hu_ioaddr_t ecc = hu_io_base(HU_IO_ECC);
    // Fills the size and mode fields beforehand, so the checks fail if set-up only adds bits and
    // does not clear the old ones.
    hu_writel(0x07FF0000u | 0x7F, ecc); // stale size and mode bits
    for (const EccType &e : kTypes) {
        NAND_IO_SetupECC(1, 1, e.type);
        uint32_t enc = hu_readl(ecc) & 0x1F;
        NAND_IO_SetupECC(1, 0, e.type);
        uint32_t dec = hu_readl(ecc) & 0x1F;
        // For each type the decode mode number is the encode mode plus one.
        EXPECT_EQ(dec, enc + 1);
        EXPECT_EQ(hu_readl(ecc) & 0x07FF0000u, 0u);
    }
    // The loop ends with the 60-bit type in decode mode, so this pins one absolute mode number as
    // well as the relation above.
    EXPECT_EQ(hu_readl(ecc) & 0x1F, 21u);
    hu_klog_clear();
    NAND_IO_SetupECC(1, 1, 0);
    EXPECT_NE(Log().find("[ASSERT]"), std::string::npos);
    // Switching off clears the mode bits and bit 17 of the controller register at 0x50, so later
    // transfers do not go through the engine.
    NAND_IO_SetupECC(0, 0, 0);
    EXPECT_EQ(hu_readl(ecc) & 0x5F, 0u);
    EXPECT_EQ(hu_readl(hu_io_base(HU_IO_NFC) + 0x50) & (1u << 17), 0u);
}

TEST_F(EccTest, SpareTypeSwitch)
{
    NAND_IO_DEVINFO d{};
    // Bits 8 to 11 hold the main ECC type, here 5. Passing 0x1000000 switches to type 4 for the
    // spare area, while 0x2000000 or 0 gives the main type.
    d.Feature.MediaType = 0x1001500;
    NAND_IO_CHANGE_SPARE_ECC_TYPE(&d, 0x1000000);
    EXPECT_EQ(d.EccType, 4);
    EXPECT_EQ(d.EccCodeSize, 28); // a 28-byte tag code behind a 12-byte tag
    NAND_IO_CHANGE_SPARE_ECC_TYPE(&d, 0x2000000);
    EXPECT_EQ(d.EccType, 5);
    EXPECT_EQ(d.EccCodeSize, 42);
    NAND_IO_CHANGE_SPARE_ECC_TYPE(&d, 0);
    EXPECT_EQ(d.EccType, 5);
    // Type 9 has no record, so the call only logs it and leaves the earlier code size of 42 in
    // place.
    d.Feature.MediaType = 0x0900;
    hu_klog_clear();
    NAND_IO_CHANGE_SPARE_ECC_TYPE(&d, 0);
    EXPECT_EQ(d.EccCodeSize, 42);
    EXPECT_NE(Log().find("[NAND\t\t] Unsupported ECC_TYPE(9)\n"), std::string::npos);
}

// Reclaim starts above the threshold, not at it: for the 24-bit type 18 errors are still accepted
// and 19 are not. The object version takes its count from the shared global and also needs a
// read-retry setter on the device.
TEST_F(EccTest, ReadReclaimThresholds)
{
    sNAND_IO_DeviceInfo.Feature.MediaType = 0x500; // 24-bit
    EXPECT_FALSE(NAND_IO_IsBL1ReadReclaimRequired(18));
    EXPECT_TRUE(NAND_IO_IsBL1ReadReclaimRequired(19));
    QNFTL_OBJECT_T obj{};
    obj.pvNandDevice = &sNAND_IO_DeviceInfo;
    guiNAND_IO_EccErrorBits = 19;
    EXPECT_FALSE(NAND_IO_IsReadReclaimRequired(&obj)); // no read-retry setter
    sNAND_IO_DeviceInfo.fnSetReadRetry = NAND_IO_Samsung_SetReadRetry;
    EXPECT_TRUE(NAND_IO_IsReadReclaimRequired(&obj));
    guiNAND_IO_EccErrorBits = 18;
    EXPECT_FALSE(NAND_IO_IsReadReclaimRequired(&obj));
    // Type 0 has no ECC record and so no threshold, which is why even 100 errors ask for nothing.
    sNAND_IO_DeviceInfo.Feature.MediaType = 0; // chip's own ECC
    EXPECT_FALSE(NAND_IO_IsBL1ReadReclaimRequired(100));
    guiNAND_IO_EccErrorBits = 0;
}

} // namespace
} // namespace nandio

namespace nandio {
namespace {

// Waits on the engine and the chip give up after their polls.
TEST_F(NandIoTest, BoundedWaits)
{
    NAND_IO_Init();
    // Lowers the shared poll limit so that the waits end quickly. It is put back at the end, since
    // later tests use the same global.
    guiNAND_IO_PollMax = 20;
    NAND_IO_DEVINFO d{};
    d.EccType = 5;
    d.EccCodeSize = 42;
    d.CmdMask = 0xFF;
    std::vector<uint8_t> data(512, 0), code(42, 0);
    // The engine was never started: no ECC-done flag ever comes.
    unsigned long long before = hu_kernel_delay_us();
    EXPECT_EQ(NAND_IO_CorrectionMLC(&d, data.data(), code.data(), 512), NAND_IO_ERROR_READ_STATUS_TIMEOUT);
    // Each poll delays one microsecond, so a limit of 20 shows up as exactly 20 and proves that
    // the wait ran to its limit and no further.
    EXPECT_EQ(hu_kernel_delay_us() - before, 20u);

    nfcsim_chip *chip = Put(0, "K9F1G08U0D");
    chip->stuck_busy = 1;
    NAND_IO_EnableChipSelect(0);
    // The same stuck chip gives two different results: waiting on the busy line reports a timeout,
    // while reading the status reports busy. Once released, the chip must read as successful
    // before the fail flag is tried, so the third result comes from that flag alone.
    EXPECT_EQ(NAND_IO_WaitBusy(), NAND_IO_ERROR_READ_STATUS_TIMEOUT);
    EXPECT_EQ(NAND_IO_ReadStatus(&d), NAND_IO_ERROR_READ_STATUS_BUSY);
    chip->stuck_busy = 0;
    EXPECT_EQ(NAND_IO_ReadStatus(&d), NAND_IO_SUCCESS);
    chip->status_fail = 1;
    EXPECT_EQ(NAND_IO_ReadStatus(&d), NAND_IO_ERROR_READ_STATUS_FAILURE);
    NAND_IO_DisableChipSelect();
    guiNAND_IO_PollMax = 100000;
}

} // namespace
} // namespace nandio
