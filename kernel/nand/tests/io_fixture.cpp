/*
 * Sets up simulated NAND chips for tests. SetUp resets the simulators, attaches the controller and
 * points dma_t at the fixture's own buffer, Put places a chip on a chip select with ID bytes taken
 * from the driver's table, and Identify then runs the driver's report into obj_. TearDown restores
 * the globals, so tests that change them depend on it running.
 */
#include "io_fixture.h"

#include <cstring>

#include "nandsim.h"

namespace nandio {

const NAND_IO_FEATURE *Row(const char *name)
{
    for (int m = 0; m < MAX_SUPPORT_MAKER_NAND; m++)
        for (int r = 0; r < NAND_SupportMakerInfo.MaxSupportNAND[m]; r++) {
            const NAND_IO_FEATURE *f = &NAND_SupportMakerInfo.DevInfo[m][r];
            // Exact match on either name; the first hit in maker order wins.
            if (!strcmp(f->DeviceName[0], name) || !strcmp(f->DeviceName[1], name))
                return f;
        }
    return nullptr;
}

void IdOf(const NAND_IO_FEATURE *row, uint8_t id[6], uint8_t fill)
{
    // Table codes are wider than a byte, which leaves room for 0xFFFE as the wildcard mark.
    for (int i = 0; i < 6; i++)
        id[i] = row->DeviceID.Code[i] == 0xFFFE ? fill : uint8_t(row->DeviceID.Code[i]);
}

void HynixOtp(nfcsim_chip *chip, uint32_t countBytes, uint32_t setBytes, uint32_t brokenMask)
{
    // Copies start after the count bytes, which stay zero. With 2 and 64 the image is 2 + 8 * 128
    // = 1026 bytes.
    uint32_t n = countBytes;
    memset(chip->otp, 0, sizeof(chip->otp));
    for (uint32_t c = 0; c < 8; c++) {
        uint8_t *p = chip->otp + n;
        for (uint32_t i = 0; i < setBytes; i++) {
            // Sets of 8 (20 nm) or 4 (16 nm) registers; the copy number in the high bits.
            p[i] = uint8_t((c << 5) + i);
            p[setBytes + i] = uint8_t(~p[i]);
        }
        // One flipped bit in the inverse spoils the copy while its plain half stays intact.
        if (brokenMask & (1u << c))
            p[setBytes + 3] ^= 0x01;
        n += 2 * setBytes;
    }
    chip->otp_len = n;
}

void NandIoTest::SetUp()
{
    hu_kernel_reset();
    hu_io_reset();
    nfcsim_attach(7);
    dma_.assign(32768, 0);
    dma_t.v_addr = dma_.data();
    dma_t.dma_addr = 0x40000000u;
    dma_t.buf_size = uint32_t(dma_.size());
    guiNAND_IO_PortStatusExtra = 0;
    guiNAND_BD_PowerFailPollMax = 3;
    SetPowerInput(true);
    memset(&sNAND_IO_DeviceInfo, 0, sizeof(sNAND_IO_DeviceInfo));
}

void NandIoTest::TearDown()
{
    // Read before the detach, while the simulator still holds this run's count.
    EXPECT_EQ(nfcsim_protocol_errors(), 0u) << nfcsim_last_protocol_error();
    nfcsim_detach();
    guiNAND_IO_PortStatusExtra = 0;
    guiNAND_BD_PowerFailPollMax = 10000;
    memset(&dma_t, 0, sizeof(dma_t));
}

nfcsim_chip *NandIoTest::Put(int cs, const char *name, bool pair)
{
    const NAND_IO_FEATURE *row = Row(name);
    EXPECT_NE(row, nullptr) << name;
    nfcsim_chip *chip = nfcsim_chip_at(cs);
    chip->present = 1;
    chip->pair = pair;
    chip->busy_polls = 2;
    if (row)
        IdOf(row, chip->id);
    return chip;
}

bool NandIoTest::Identify()
{
    // A fresh object, so no field survives from an earlier identification.
    obj_ = QNFTL_OBJECT_T{};
    return NAND_IO_GetFeatureOfNAND(&obj_) != 0;
}

void NandIoTest::SetPowerInput(bool high)
{
    // The simulator's GPIO window is nandsim's: the input is not software's to drive.
    nandsim_set_power_input(high ? 1 : 0, 0);
}

} // namespace nandio
