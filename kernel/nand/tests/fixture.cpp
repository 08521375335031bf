#include "fixture.h"

#include <cstring>

namespace nandtest {

static uint32_t Mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

void FillSector(uint8_t *buf, uint32_t sector, uint32_t gen)
{
    if (gen == 0) {
        memset(buf, 0xFF, kSector);
        return;
    }
    uint32_t words[kSector / 4];
    words[0] = sector;
    words[1] = gen;
    for (uint32_t i = 2; i < kSector / 4; i++)
        words[i] = Mix(sector * 0x9E3779B9U + gen * 0x85EBCA6BU + i);
    memcpy(buf, words, kSector);
}

uint32_t SectorGeneration(const uint8_t *buf, uint32_t sector)
{
    uint8_t expect[kSector];
    uint32_t w[2];
    memcpy(w, buf, 8);
    uint32_t gen = (w[0] == sector) ? w[1] : 0;
    FillSector(expect, sector, gen);
    return memcmp(expect, buf, kSector) == 0 ? gen : UINT32_MAX;
}

void NandTest::SetUp()
{
    hu_kernel_reset();
    layout_.rw_base = 2;
}

void NandTest::TearDown()
{
    if (check_protocol_) {
        nandsim_counters c;
        nandsim_get_counters(&c);
        EXPECT_EQ(c.program_not_erased, 0u);
        EXPECT_EQ(c.program_out_of_order, 0u);
        EXPECT_EQ(c.bad_two_plane_pair, 0u);
        EXPECT_EQ(c.write_while_protected, 0u);
    }
    EXPECT_LE(Asserts(), allowed_asserts_) << "kernel log tail:\n"
                                           << std::string(hu_klog_text()).substr(
                                                  hu_klog_size() > 3000 ? hu_klog_size() - 3000 : 0);
    EXPECT_EQ(O()->uiCurrentPageBufferIndex, 0u);
    nandsim_destroy();
    nanddrive_release();
    hu_kernel_reset();
}

void NandTest::CreateSim(const SimSpec &spec, uint64_t seed, int paired_damage, uint32_t factory_bad)
{
    nandsim_config cfg{};
    cfg.chip = spec.chip;
    cfg.blocks = spec.blocks;
    cfg.chip_selects = spec.chip_selects;
    cfg.seed = seed;
    cfg.paired_damage = paired_damage;
    cfg.factory_bad = factory_bad;
    ASSERT_EQ(nandsim_create(&cfg), 0);
}

int NandTest::Mount()
{
    nandsim_power_cycle();
    return nanddrive_mount(&layout_);
}

int NandTest::MountFast()
{
    nandsim_power_cycle();
    return nanddrive_mount_fast(&layout_);
}

int NandTest::Write(uint32_t sector, uint32_t count, uint32_t gen)
{
    std::vector<uint8_t> buf(size_t(count) * kSector);
    for (uint32_t i = 0; i < count; i++)
        FillSector(&buf[size_t(i) * kSector], sector + i, gen);
    return QNFTL_WriteSector(O(), 5, sector, buf.data(), count);
}

int NandTest::Read(uint32_t sector, uint32_t count, std::vector<uint8_t> &out)
{
    out.assign(size_t(count) * kSector, 0);
    return QNFTL_ReadSector(O(), 5, sector, out.data(), count);
}

void NandTest::ExpectContent(uint32_t sector, uint32_t count, const std::vector<uint32_t> &model)
{
    std::vector<uint8_t> buf;
    ASSERT_EQ(Read(sector, count, buf), 0);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t got = SectorGeneration(&buf[size_t(i) * kSector], sector + i);
        ASSERT_EQ(got, model[sector + i]) << "sector " << sector + i;
    }
}

void NandTest::ExpectAllContent(const std::vector<uint32_t> &model)
{
    const uint32_t chunk = 64;
    for (uint32_t s = 0; s < model.size(); s += chunk) {
        uint32_t n = std::min<uint32_t>(chunk, uint32_t(model.size()) - s);
        ExpectContent(s, n, model);
        if (HasFatalFailure())
            return;
    }
}

}  // namespace nandtest
