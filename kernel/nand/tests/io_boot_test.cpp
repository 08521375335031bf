// Boot and second-stage boot page encodings, the chip's own ECC verdict.
#include <cstring>

#include "io_fixture.h"
#include "nfcsim_bch.h"

namespace nandio {
namespace {

// Fixes the layout of the first boot page: 260 data bytes, then 105 code bytes (60 errors at 14
// bits each is 840 bits) that end at offset 365, and everything from 368 on left as it was. Data
// placed between 260 and 367 is therefore overwritten.
TEST_F(NandIoTest, BootPageCarriesSixtyBitCodeOfItsFirst260Bytes)
{
    Put(0, "K9F4G08U0D");
    ASSERT_TRUE(Identify());
    std::vector<uint32_t> buf(512);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = uint32_t(i * 2654435761u);
    std::vector<uint32_t> before = buf;
    ASSERT_TRUE(NAND_IO_MakeBootPage(&obj_, buf.data()));
    const uint8_t *b = reinterpret_cast<const uint8_t *>(buf.data());
    EXPECT_EQ(memcmp(b, before.data(), 260), 0);
    EXPECT_EQ(memcmp(b + 368, reinterpret_cast<const uint8_t *>(before.data()) + 368, 2048 - 368), 0);
    uint8_t want[105];
    // The expected code comes from the simulator's own encoder, so the driver is not checked
    // against itself.
    nfcsim_bch_encode(60, b, 260, want);
    EXPECT_EQ(memcmp(b + 260, want, 105), 0);
    EXPECT_EQ(b[365], 0xFF);
    EXPECT_EQ(b[367], 0xFF);

    // ECC off: the bytes pass, nothing is encoded.
    std::vector<uint32_t> plain = before;
    EXPECT_EQ(NAND_IO_EncodeBootBinary(&sNAND_IO_DeviceInfo, plain.data(), 0), NAND_IO_SUCCESS);
    EXPECT_EQ(plain, before);
}

// A BL2 page is the data, a 4-byte marker of all ones, one code per codeword, the tag at the next
// multiple of 4, then the tag's own code. With 2048-byte pages, 512-byte codewords and 7-byte
// codes, the codes take 28 bytes and the tag lands at 2048 + 4 + 28 = 2080.
TEST_F(NandIoTest, BL2PageLayout)
{
    struct Case {
        const char *chip;
        unsigned t;
    } cases[] = {{"K9GAG08U0E", 24}, {"K9F1G08U0D", 4}, {"K9GBG08U0B", 40}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip);
        // The fixture is set up once per test, so it is cycled by hand to give each chip a fresh
        // controller and device.
        TearDown();
        SetUp();
        Put(0, c.chip);
        ASSERT_TRUE(Identify());
        const NAND_IO_DEVINFO &d = sNAND_IO_DeviceInfo;
        uint32_t page = d.Feature.PageSize, cw = d.CodewordSize, e = d.EccCodeSize, n = page / cw;
        std::vector<uint32_t> buf((page + d.Feature.SpareSize) / 4, 0);
        for (uint32_t i = 0; i < page / 4; i++)
            buf[i] = i * 0x01000193u;
        const uint32_t tag[3] = {0x11223344u, 0x55667788u, 0x99AABBCCu};
        ASSERT_TRUE(NAND_IO_MakeBL2Page(&obj_, buf.data(), page, tag));
        const uint8_t *b = reinterpret_cast<const uint8_t *>(buf.data());
        uint32_t marker;
        memcpy(&marker, b + page, 4);
        EXPECT_EQ(marker, 0xFFFFFFFFu);
        uint32_t addr[NFCSIM_BCH_TMAX];
        for (uint32_t i = 0; i < n; i++)
            EXPECT_EQ(nfcsim_bch_decode(c.t, b + i * cw, cw, b + page + 4 + i * e, addr), 0) << "codeword " << i;
        uint32_t tagAt = page + 4 + ((n * e + 3) & ~3u);
        EXPECT_EQ(memcmp(b + tagAt, tag, 12), 0);
        EXPECT_EQ(nfcsim_bch_decode(c.t, b + tagAt, 12, b + tagAt + 12, addr), 0);
        // A flipped data bit is found at its address by the page's code.
        std::vector<uint8_t> cw0(b, b + cw);
        cw0[5] ^= 0x08;
        ASSERT_EQ(nfcsim_bch_decode(c.t, cw0.data(), cw, b + page + 4, addr), 1);
        // Bits are numbered from the low end of each byte: 0x08 is bit 3 of byte 5, address 43.
        EXPECT_EQ(addr[0], 5u * 8 + 3);
    }
}

TEST_F(NandIoTest, ChipEccVerdict)
{
    nfcsim_chip *chip = Put(0, "THGVR1G5D1H"); // corrects internally
    ASSERT_TRUE(Identify());
    NAND_IO_EnableChipSelect(0);
    EXPECT_EQ(NAND_IO_ReadStatusOfReadECC(), NAND_IO_SUCCESS);
    chip->status_fail = 1;
    hu_klog_clear();
    EXPECT_EQ(NAND_IO_ReadStatusOfReadECC(), NAND_IO_ERROR_READ_STATUS_FAILURE);
    // E1 has bit 0 set, the fail bit of a NAND status byte.
    EXPECT_NE(Log().find("[NAND ERROR NAND_IO_ReadStatusOfReadECC:5366] ReadStatus = E1\n"), std::string::npos);
    NAND_IO_DisableChipSelect();
    // Back to data output either way.
    const nfcsim_access *last = nullptr;
    // Searches the whole access log and keeps the last write to offset 0x000. It must be command
    // 0x00, which takes the chip from status output back to data; otherwise later reads would
    // return status bytes.
    for (size_t i = 0; i < nfcsim_log_count(); i++)
        if (nfcsim_log_at(i)->write && nfcsim_log_at(i)->off == 0x000)
            last = nfcsim_log_at(i);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->value, 0x00u);
}

} // namespace
} // namespace nandio
