// Power-cut fuzz of the boot areas: cuts inside a serial number write (the
// golden block rewrite), a firmware update and the boot copy rebuilds, on
// every geometry. After each cut the device must mount, keep its serial
// number (or take the one in flight) and its firmware (an update cut short
// is repeated and must then verify), and keep every acknowledged sector.
// NAND_BOOT_FUZZ_CUTS (or NAND_BOOT_FUZZ_DEFAULT_CUTS from the build) sets
// the cuts per case; NAND_FUZZ_SEED another seed.
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "drv_fixture.h"
#include "fixture.h"

namespace nandtest {
namespace {

constexpr uint32_t kImage = 64 * 1024, kBl1 = 5000, kMic = 3000;
constexpr uint32_t kBl1At = 0x200, kMicAt = 0x4000;

struct BootCutCase {
    const char *name;
    const char *chip;
    uint32_t blocks;
    uint32_t chip_selects;
    uint32_t bad_block;  // factory bad block on die 0 (inside BL1 copy 1 when 1), 0 = none
    uint32_t boot_mb;
};

const BootCutCase kCases[] = {
    {"Slc", "K9F1G08U0D", 96, 1, 0, 1},
    {"SlcTwoPlaneTwoDieBadBlockInBl1", "K9F4G08U0D", 64, 2, 1, 1},
    {"Mlc", "K9GAG08U0E", 40, 1, 0, 1},
    {"MlcTwoPlaneTwoDie", "K9LCG08U0A", 24, 1, 0, 1},
    {"MlcReadRetry", "H27UBG8T2D", 40, 1, 0, 4},
    {"MlcRandomized", "K9GBG08U0A", 40, 1, 0, 4},
};

void PrintTo(const BootCutCase &c, std::ostream *os) { *os << c.name << " (" << c.chip << ")"; }

enum Op { kSerial, kFirmware, kRebuild, kBl1AtMount, kOps };
const char *const kOpNames[kOps] = {"serial number write", "firmware update", "boot copy rebuild",
                                    "BL1 rebuild at mount"};

uint64_t Cuts()
{
    const char *e = getenv("NAND_BOOT_FUZZ_CUTS");
    if (!e)
        e = getenv("NAND_BOOT_FUZZ_DEFAULT_CUTS");
    return e ? strtoull(e, nullptr, 0) : 8;
}

class BootAreaCuts : public DrvTest, public ::testing::WithParamInterface<BootCutCase> {
protected:
    uint64_t Steps() { return Programs() + Erases(); }
    uint32_t Crc(const std::vector<uint8_t> &img, uint32_t at, uint32_t n) { return QNFTL_CalcCRC(&img[at], n, 0); }
    // The three images of `img`, in the copies of `mask`.
    ::testing::AssertionResult FirmwareIs(const std::vector<uint8_t> &img, uint32_t mask, bool bl1 = true)
    {
        if (bl1 && QNFTL_FW_Verify_BL1(O(), kBl1, Crc(img, kBl1At, kBl1), mask))
            return ::testing::AssertionFailure() << "BL1 does not verify";
        if (QNFTL_FW_Verify_MemInitCode(O(), kMic, Crc(img, kMicAt, kMic), mask))
            return ::testing::AssertionFailure() << "memory-init code does not verify";
        if (QNFTL_FW_Verify_BootCode(O(), kImage, Crc(img, 0, kImage), mask))
            return ::testing::AssertionFailure() << "boot code does not verify";
        return ::testing::AssertionSuccess();
    }
    void Serial(uint32_t n, uint8_t out[32])
    {
        char text[33];
        snprintf(text, sizeof text, "HU-SERIAL-%022u", n);
        memcpy(out, text, 32);
    }
    // Damages copy 1 of the memory-init and boot code (for kRebuild) or BL1
    // copy 1 (for kBl1AtMount), uncut.
    void Damage(Op op)
    {
        O()->uiCurrentDieIndex = 0;
        if (op == kRebuild) {
            ASSERT_EQ(NAND_IO_EraseBlock(O(), G32(88)), 1);
            ASSERT_EQ(NAND_IO_EraseBlock(O(), G32(124)), 1);
        } else {
            ASSERT_EQ(NAND_IO_EraseBlock(O(), G32(40)), 1);
        }
    }
    // Runs op; returns whether it completed (the cut, if armed, never came).
    bool Run(Op op, const std::vector<uint8_t> &img, const uint8_t *sn)
    {
        switch (op) {
        case kSerial: {
            int r = NAND_WriteSerialNumber(sn, 32);
            return nandsim_powered() && r == 1;
        }
        case kFirmware: {
            int r = NAND_WriteFirmware(0, img.data(), kImage);
            return nandsim_powered() && r == 0;
        }
        case kRebuild:
            NAND_RecoveryBootArea(0x0C);
            return nandsim_powered();
        default: {
            // The power cycle came before the cut was armed (it disarms it).
            int r = NAND_Init(0, NAND_INIT_TYPE_NORMAL, nullptr);
            return nandsim_powered() && r == NAND_SUCCESS;
        }
        }
    }
    void WriteSectors(std::mt19937_64 &rng, std::map<uint32_t, uint32_t> &model, uint32_t &gen)
    {
        const uint32_t total = NAND_Area_GetTotalSectorCount(0, 9);
        for (int k = 0; k < 4; k++) {
            uint32_t s = uint32_t(rng() % (total - 8)), n = 1 + uint32_t(rng() % 8);
            std::vector<uint8_t> buf(n * kSector);
            gen++;
            for (uint32_t i = 0; i < n; i++)
                FillSector(&buf[i * kSector], s + i, gen);
            ASSERT_EQ(NAND_WriteSector(0, s, n, buf.data()), 0);
            for (uint32_t i = 0; i < n; i++)
                model[s + i] = gen;
        }
    }
    void CheckSectors(const std::map<uint32_t, uint32_t> &model, const std::string &where)
    {
        std::vector<uint8_t> buf(kSector);
        for (const auto &[s, g] : model) {
            ASSERT_EQ(NAND_ReadSector(0, s, 1, buf.data()), 0) << "sector " << s << where;
            ASSERT_EQ(SectorGeneration(buf.data(), s), g) << "sector " << s << where;
        }
    }
};

TEST_P(BootAreaCuts, DeviceMountsAndKeepsSerialNumberFirmwareAndData)
{
    const BootCutCase &c = GetParam();
    if (strcmp(c.name, "Slc") != 0)
        NAND_LONG_RUN();
    uint64_t seed = 0xb0075eedu;
    for (const BootCutCase &k : kCases)
        seed += strcmp(k.name, c.name) < 0;  // a fixed seed per case
    if (const char *e = getenv("NAND_FUZZ_SEED"))
        seed = strtoull(e, nullptr, 0);
    std::mt19937_64 rng(seed);
    printf("boot area cuts %s seed %llu\n", c.name, (unsigned long long)seed);
    Sim(c.chip, c.blocks, c.chip_selects);
    if (c.bad_block)
        nandsim_set_factory_bad(0, c.bad_block);
    ASSERT_EQ(Provision(c.boot_mb, {}, {}, kMic), NAND_SUCCESS) << Tail();
    const bool read_retry = (O()->uiFlags & QNFTL_F_READ_RETRY) != 0;
    const std::vector<uint8_t> images[2] = {MakeImage(kImage, kBl1, kMic, 11), MakeImage(kImage, kBl1, kMic, 12)};
    allowed_asserts_ = 1000000;  // torn pages are reported while mounting

    // The acknowledged state, and each operation's length uncut.
    uint32_t fw = 0, sn_no = 1, gen = 0;
    std::map<uint32_t, uint32_t> model;
    uint8_t sn[32], got[32];
    uint64_t length[kOps] = {};
    uint64_t t0 = Steps();
    ASSERT_EQ(NAND_WriteFirmware(0, images[fw].data(), kImage), 0) << Tail();
    length[kFirmware] = Steps() - t0;
    Serial(sn_no, sn);
    t0 = Steps();
    ASSERT_EQ(NAND_WriteSerialNumber(sn, 32), 1) << Tail();
    length[kSerial] = Steps() - t0;
    for (Op op : {kRebuild, kBl1AtMount}) {
        if (op == kBl1AtMount && !read_retry)
            continue;
        Damage(op);
        if (op == kBl1AtMount)
            nandsim_power_cycle();
        t0 = Steps();
        ASSERT_TRUE(Run(op, images[fw], sn)) << kOpNames[op] << Tail();
        length[op] = Steps() - t0;
        ASSERT_TRUE(FirmwareIs(images[fw], 3)) << kOpNames[op] << Tail();
    }
    WriteSectors(rng, model, gen);

    const uint64_t want = Cuts();
    uint64_t cuts = 0, completed = 0, per_op[kOps] = {};
    while (cuts < want) {
        Op op = Op(rng() % kOps);
        if (!length[op])
            continue;
        // Half of the cuts at the end of the operation, where the golden
        // block is rewritten, the others anywhere in it.
        uint64_t len = length[op] + 2;
        uint64_t at = (rng() & 1) ? len - rng() % std::min<uint64_t>(len, 10) : 1 + rng() % len;
        uint32_t next_fw = fw ^ 1, next_sn = sn_no + 1;
        uint8_t new_sn[32];
        Serial(next_sn, new_sn);
        if (op == kRebuild || op == kBl1AtMount)
            Damage(op);
        if (op == kBl1AtMount)
            nandsim_power_cycle();
        std::string where;
        nandsim_cut_after(at);
        bool done = Run(op, images[next_fw], new_sn);
        bool cut = !nandsim_powered();
        nandsim_cut_after(0);
        where = std::string(", ") + kOpNames[op] + " cut at step " + std::to_string(at) + " of " +
                std::to_string(length[op]) + ", cut " + std::to_string(cuts) + ", seed " + std::to_string(seed);
        if (!cut) {
            ASSERT_TRUE(done) << where << Tail();
            completed++;
        } else {
            cuts++;
            per_op[op]++;
            hu_klog_clear();
            ASSERT_EQ(Remount(), NAND_SUCCESS) << "mount" << where << Tail();
        }
        if (op == kSerial) {
            ASSERT_EQ(NAND_GetSerialNumber(got, 32), 32) << where << Tail();
            if (!memcmp(got, new_sn, 32)) {
                sn_no = next_sn;
            } else {
                ASSERT_EQ(memcmp(got, sn, 32), 0) << "serial number lost" << where;
            }
            memcpy(sn, got, 32);
        } else {
            ASSERT_EQ(NAND_GetSerialNumber(got, 32), 32) << where << Tail();
            ASSERT_EQ(memcmp(got, sn, 32), 0) << "serial number lost" << where;
        }
        if (op == kFirmware) {
            if (!FirmwareIs(images[next_fw], 3)) {
                ASSERT_EQ(NAND_WriteFirmware(0, images[next_fw].data(), kImage), 0)
                    << "update repeated" << where << Tail();
            }
            fw = next_fw;
        } else if (op == kRebuild && cut) {
            // Copy 2 is the source: untouched. The rebuild repeated completes.
            ASSERT_TRUE(FirmwareIs(images[fw], 2, false)) << where << Tail();
            NAND_RecoveryBootArea(0x0C);
        } else if (op == kBl1AtMount && cut) {
            ASSERT_EQ(Remount(), NAND_SUCCESS) << where << Tail();
        }
        ASSERT_TRUE(FirmwareIs(images[fw], 3)) << where << Tail();
        ASSERT_EQ(NAND_GetSerialNumber(got, 32), 32) << where;
        CheckSectors(model, where);
        WriteSectors(rng, model, gen);
    }
    printf("boot area cuts %s: %llu cuts (serial %llu, firmware %llu, rebuild %llu, BL1 at mount %llu), %llu "
           "operations uncut\n",
           c.name, (unsigned long long)cuts, (unsigned long long)per_op[kSerial],
           (unsigned long long)per_op[kFirmware], (unsigned long long)per_op[kRebuild],
           (unsigned long long)per_op[kBl1AtMount], (unsigned long long)completed);
}

INSTANTIATE_TEST_SUITE_P(Geometries, BootAreaCuts, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BootCutCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nandtest
