/*
 * Fills sectors with contents that identify their own number and generation, so a test can check
 * what the driver returns against a plain table of generations. CreateSim has to run before Mount,
 * and writes, reads and content checks need a mounted drive because they go through the FTL. The
 * lookup and dump helpers look into the FTL's tables and the raw chip instead, and some of them
 * change the FTL's current die index. TearDown judges the simulator's counters and the kernel log
 * before it destroys the backend.
 */
#include "fixture.h"

#include "backend.h"

#include <cstring>

namespace nandtest {

// Each step can be undone (xor with a shifted copy, multiplication by an odd constant), so
// different inputs never give the same result and the filler words within a sector all differ.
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

// The first two words only propose a generation; the whole sector is then rebuilt and compared, so
// a torn or mixed sector is caught. Data of sector 5 read back as sector 6 fails the number check,
// is compared with blank 0xFF and yields UINT32_MAX.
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
}

void NandTest::TearDown()
{
    // Counters and log have to be read before the backend and kernel state are torn down below.
    // EXPECT rather than ASSERT lets that cleanup run even after a mismatch.
    if (check_protocol_) {
        nandsim_counters c;
        nandsim_get_counters(&c);
        EXPECT_LE(c.program_not_erased, allowed_programs_not_erased_);
        EXPECT_EQ(c.program_out_of_order, 0u);
        EXPECT_EQ(c.bad_two_plane_pair, 0u);
        EXPECT_EQ(c.write_while_protected, 0u);
    }
    EXPECT_LE(Asserts(), allowed_asserts_) << "kernel log tail:\n"
                                           << std::string(hu_klog_text()).substr(
                                                  hu_klog_size() > 3000 ? hu_klog_size() - 3000 : 0);
    EXPECT_EQ(O()->uiCurrentPageBufferIndex, 0u);
    CheckBackend();
    DestroyBackend();
    hu_kernel_reset();
}

void NandTest::CreateSim(const SimChip &chip, uint64_t seed, int paired_damage, uint32_t factory_bad)
{
    nandsim_config cfg{};
    cfg.chip = chip.chip;
    cfg.blocks = chip.blocks;
    cfg.chip_selects = chip.chip_selects;
    cfg.seed = seed;
    cfg.paired_damage = paired_damage;
    cfg.factory_bad = factory_bad;
    provisioned_ = false;
    ASSERT_EQ(CreateBackend(cfg), 0);
}

// The first mount of a simulator provisions it (no boot area, no read-only
// areas, read-write areas from layout_); every mount is the driver's NAND_Init.
int NandTest::Mount()
{
    nandsim_power_cycle();
    if (!provisioned_) {
        uint32_t rw[6] = {};
        // Five sizes come from six start sectors: starts 0, 100, 300 give sizes 100 and 200. The
        // last element stays 0.
        for (int k = 0; k < 5; k++)
            rw[k] = layout_.rw_area_start[k + 1] - layout_.rw_area_start[k];
        QNFTL_AREA_INFO_T info = nanddrive_area_info(0, nullptr, rw);
        // Set before the result is known, so a failed provisioning is not repeated by the next
        // Mount.
        provisioned_ = true;
        return nanddrive_provision(&info, 0);
    }
    return NAND_Init(0, NAND_INIT_TYPE_NORMAL, nullptr);
}

int NandTest::MountFast()
{
    // A fresh simulator is mounted twice: once to provision it, then again after a power cycle by
    // the fast path.
    if (!provisioned_) {
        int r = Mount();
        if (r)
            return r;
    }
    nandsim_power_cycle();
    return NAND_Init(0, NAND_INIT_TYPE_FAST, nullptr);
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
    // Zeroes are no valid content for any generation, so a sector the driver leaves untouched
    // shows up as foreign instead of passing for blank 0xFF.
    out.assign(size_t(count) * kSector, 0);
    return QNFTL_ReadSector(O(), 5, sector, out.data(), count);
}

// The model is indexed by absolute sector and must reach sector + count. A failed ASSERT leaves
// only this helper, not the calling test.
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
        // The last chunk may be shorter: 150 sectors are read as 64, 64 and 22.
        uint32_t n = std::min<uint32_t>(chunk, uint32_t(model.size()) - s);
        ExpectContent(s, n, model);
        if (HasFatalFailure())
            return;
    }
}

uint32_t NandTest::Where(uint32_t L)
{
    QNFTL_CMT_T *t;
    uint32_t i;
    // The lookups work on the current die, so it is selected first; it stays at 0 afterwards.
    O()->uiCurrentDieIndex = 0;
    // The cache entry takes precedence over the map, which may still point to an older copy. With
    // 64 pages per block, block 10 page 3 gives 643.
    if (QNFTL_FindCacheEntry(O(), L, &t, &i))
        return (t->uiPBA << O()->uiPagesPerBlockShift) + i;
    return QNFTL_GetPhysicalPageAddressFromMBA(O(), L);
}

std::string NandTest::DescribeLogicalPage(uint32_t L)
{
    QNFTL_OBJECT_T *o = O();
    std::string out = "logical page " + std::to_string(L) + ":\n";
    uint32_t ps = nandsim_page_size(), ppb = nandsim_pages_per_block();
    for (uint32_t d = 0; d < nandsim_dies(); d++)
        for (uint32_t p = 0; p < nandsim_blocks() * ppb; p++) {
            const uint8_t *raw = nandsim_raw(d, p);
            if (!raw)
                continue;
            uint32_t tag[3];
            // The spare area follows the page data in the raw image, and the tag starts 16 bytes
            // into it: type in the top byte of word 0, version in word 1, page number in word 2.
            memcpy(tag, raw + ps + 16, 12);
            // Map pages keep their own index in the same word, so they can be listed here too; the
            // printed type tells them apart.
            if (tag[2] != L || nandsim_page_state(d, p) == NANDSIM_ERASED)
                continue;
            uint32_t b = p / ppb;
            char line[200];
            snprintf(line, sizeof line, "  die %u block %u page %u type %02x ver %u state %d (RAM type %02x ver %u)\n", d,
                     b, p % ppb, tag[0] >> 24, tag[1], nandsim_page_state(d, p),
                     o->pvDie[d]->pBlockFeature[b].ucType, o->pvDie[d]->pBlockFeature[b].uiVersion);
            out += line;
        }
    uint32_t die = QNFTL_DieOfPage(o, L);
    o->uiCurrentDieIndex = die;
    QNFTL_CMT_T *t;
    uint32_t i;
    if (QNFTL_FindCacheEntry(o, L, &t, &i))
        out += "  cache: block " + std::to_string(t->uiPBA) + " page " + std::to_string(i) + "\n";
    out += "  map: " + std::to_string(QNFTL_GetPhysicalPageAddressFromMBA(o, L)) + "\n  cache blocks of the die:";
    for (uint32_t b = 0; b < o->uiBlocksPerDie; b++) {
        QNFTL_BLOCK_FEATURE_T *bf = &o->pvDie[die]->pBlockFeature[b];
        // The mask ignores the two top bits of the type, so 0x41 is listed like 1.
        if ((bf->ucType & 0x3F) != 1 && (bf->ucType & 0x3F) != 2)
            continue;
        // An entry such as 12/1/v7/T/w30 is block 12, type 1, version 7, with a table found by
        // QNFTL_FindCMT and 30 pages written.
        out += " " + std::to_string(b) + "/" + std::to_string(bf->ucType) + "/v" + std::to_string(bf->uiVersion) +
               (QNFTL_FindCMT(o, b) ? "/T" : "") + "/w" + std::to_string(bf->usWrittenPages);
    }
    out += "\n";
    return out;
}

std::string NandTest::BlockCensus()
{
    std::string out;
    QNFTL_OBJECT_T *o = O();
    for (uint32_t d = 0; d < o->uiDieCount; d++) {
        out += "die " + std::to_string(d) + " free " + std::to_string(o->pvDie[d]->uiFreeBlockCount) + ":";
        for (uint32_t b = 0; b < o->uiBlocksPerDie; b++) {
            char t[16];
            // Types print as two hex digits in block order, so a block's number is its position in
            // the row, from 0.
            snprintf(t, sizeof t, " %02x", o->pvDie[d]->pBlockFeature[b].ucType);
            out += t;
        }
        out += "\n";
    }
    return out;
}

}  // namespace nandtest
