// The core over a long life, driven through the NAND_* calls only, against a
// record of what every sector must hold: failures during reclaim, cache
// padding and flushes, stacked failures that borrow many page buffers,
// unreadable newest copies, and a run to the end of life on the wear model.
// Every read that answers success must give what was acknowledged last.
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "fixture.h"
#include "wear.h"

namespace nandtest {
namespace {

class LifeTest : public NandTest {
protected:
    void SetUp() override
    {
        NandTest::SetUp();
        // Failures print assertions on the way; the record decides.
        allowed_asserts_ = 1u << 30;
    }
    void TearDown() override
    {
        wear_.reset();
        NandTest::TearDown();
    }
    void Start(const SimChip &chip, uint32_t factory_bad = 0, uint64_t seed = 1)
    {
        CreateSim(chip, seed, 0, factory_bad);
        ASSERT_EQ(Mount(), 0);
        total_ = NAND_Area_GetTotalSectorCount(0, 9);
        ASSERT_GT(total_, 0u);
        rec_.assign(total_, 0);
        alt_.assign(total_, 0);
        spp_ = O()->uiSectorsPerPage;
    }
    void Wear(const WearParams &p) { wear_ = std::make_unique<WearModel>(p); }
    int Remount()
    {
        nandsim_power_cycle();
        return NAND_Init(0, NAND_INIT_TYPE_NORMAL, nullptr);
    }
    // A write through the driver; the record takes it when acknowledged, and
    // otherwise knows the sectors may hold either version.
    int W(uint32_t s, uint32_t n)
    {
        gen_++;
        std::vector<uint8_t> buf(size_t(n) * kSector);
        for (uint32_t i = 0; i < n; i++)
            FillSector(&buf[size_t(i) * kSector], s + i, gen_);
        int r = NAND_WriteSector(0, s, n, buf.data());
        for (uint32_t i = 0; i < n; i++) {
            if (r == 0) {
                rec_[s + i] = gen_;
                alt_[s + i] = 0;
            } else {
                alt_[s + i] = gen_;
            }
        }
        if (r == 0)
            writes_++;
        else
            refused_++;
        return r;
    }
    // A read through the driver, checked: success gives the record; an error
    // may leave 0xFF for what it could not read, never other data.
    int R(uint32_t s, uint32_t n)
    {
        std::vector<uint8_t> buf(size_t(n) * kSector);
        int r = NAND_ReadSector(0, s, n, buf.data());
        for (uint32_t i = 0; i < n; i++) {
            uint32_t sec = s + i, got = SectorGeneration(&buf[size_t(i) * kSector], sec);
            if (got == rec_[sec] || (r != 0 && got == 0))
                continue;
            if (alt_[sec] && got == alt_[sec]) {
                rec_[sec] = got; // the write that answered an error did land
                alt_[sec] = 0;
                continue;
            }
            ADD_FAILURE() << "sector " << sec << " read " << (r ? "with an error " : "as good ") << "holds " << got
                          << ", the record " << rec_[sec] << (alt_[sec] ? " or " + std::to_string(alt_[sec]) : "")
                          << " (write " << writes_ << ")\n"
                          << DescribeLogicalPage(sec / spp_);
            bad_reads_++;
            return -2;
        }
        if (r)
            read_errors_++;
        return r;
    }
    // Every sector, a page at a time; returns the number of pages read with an error.
    uint32_t CheckAll()
    {
        uint32_t errors = 0;
        for (uint32_t s = 0; s < total_ && !bad_reads_; s += spp_)
            errors += R(s, std::min(spp_, total_ - s)) != 0;
        return errors;
    }
    uint32_t Bad(uint32_t die = 0)
    {
        uint32_t n = 0;
        for (uint32_t b = 0; b < O()->uiBlocksPerDie; b++)
            n += O()->pvDie[die]->pBlockFeature[b].ucType == QNFTL_BT_BAD;
        return n;
    }
    // Blocks of the read-write region that are neither free, bad, nor doing a job.
    uint32_t SetAside()
    {
        uint32_t n = 0;
        for (uint32_t d = 0; d < O()->uiDieCount; d++)
            for (uint32_t b = O()->uiRWAreaBaseBlockAddress; b < O()->uiBlocksPerDie; b++) {
                uint8_t t = O()->pvDie[d]->pBlockFeature[b].ucType;
                n += t != QNFTL_BT_BAD && t != QNFTL_BT_UNCHECKED && (t & QNFTL_BT_BROKEN);
            }
        return n;
    }
    uint32_t Free(uint32_t die = 0) { return O()->pvDie[die]->uiFreeBlockCount; }
    // Every cached page into the map pages: the current blocks closed, then
    // every table but theirs converted.
    void ConvertAll()
    {
        ASSERT_EQ(NAND_Padding_Cacheblock(0), 0);
        for (uint32_t d = 0; d < O()->uiDieCount; d++) {
            QNFTL_DIE_T *D = O()->pvDie[d];
            O()->uiCurrentDieIndex = d;
            uint32_t current = 2 + (D->sColdBlock.uiFlags & 1);
            for (int guard = 0; guard < 8 && D->uiHotCMTCount + D->uiColdCMTCount > current; guard++)
                ASSERT_EQ(QNFTL_Convert(O()), 0);
        }
    }
    // Where logical page L is found now (die 0).
    uint32_t Where(uint32_t L)
    {
        QNFTL_CMT_T *t;
        uint32_t i;
        O()->uiCurrentDieIndex = 0;
        if (QNFTL_FindCacheEntry(O(), L, &t, &i))
            return (t->uiPBA << O()->uiPagesPerBlockShift) + i;
        return QNFTL_GetPhysicalPageAddressFromMBA(O(), L);
    }
    // Nothing cached in RAM: the next read goes to the flash.
    void ForgetCachedPages()
    {
        for (uint32_t d = 0; d < O()->uiDieCount; d++)
            O()->pvDie[d]->uiMTBIndex = 0xFFFFFFFFu;
        O()->uiRWTempPageBufferPageAddress = 0xFFFFFFFFu;
    }
    nandsim_counters Counters()
    {
        nandsim_counters c;
        nandsim_get_counters(&c);
        return c;
    }

    std::unique_ptr<WearModel> wear_;
    std::vector<uint32_t> rec_, alt_;
    uint32_t total_ = 0, spp_ = 0, gen_ = 0;
    uint64_t writes_ = 0, refused_ = 0, read_errors_ = 0, bad_reads_ = 0;
};

const SimChip kSlc96 = {"K9F1G08U0D", 96, 1};
const SimChip kSlc64 = {"K9F1G08U0D", 64, 1};

// A program failure while reclaim copies a page into the cold block: the
// failed page is dropped at once and the cold block moved and tested, so no
// block is lost and the disk keeps taking writes.
TEST_F(LifeTest, ProgramFailuresDuringReclaimLoseNoBlock)
{
    Start(kSlc96);
    for (uint32_t s = 0; s < total_; s += 64)
        ASSERT_EQ(W(s, std::min(64u, total_ - s)), 0);
    std::mt19937_64 rng(11);
    QNFTL_DIE_T *D = O()->pvDie[0];
    uint32_t injected = 0, last = 0;
    for (uint32_t i = 0; i < 3000 && !HasFailure(); i++) {
        // Short rewrites go to the hot block: the next cold program is a reclaim copy.
        if (injected < 24 && i >= last + 100 && D->sColdBlock.uiPageCountMax) {
            last = i;
            // The next page reclaim copies into.
            const QNFTL_COLD_BLOCK_T &c = D->sColdBlock;
            uint32_t b = c.uiBlock + (((c.uiFlags & 1) && (c.uiPageCount & 1)) ? 1 : 0);
            uint32_t page = (b << O()->uiPagesPerBlockShift) + D->pBlockFeature[b].usWrittenPages;
            nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, page, 1);
            injected++;
        }
        uint32_t n = 1 + uint32_t(rng() % 8), s = uint32_t(rng() % (total_ - n));
        ASSERT_EQ(W(s, n), 0) << "write " << i << ", free " << Free() << ", set aside " << SetAside() << "\n"
                              << BlockCensus();
    }
    EXPECT_EQ(injected, 24u);
    EXPECT_GT(Counters().program_failures, 0u);
    EXPECT_EQ(SetAside(), 0u);
    EXPECT_EQ(CheckAll(), 0u);
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(CheckAll(), 0u);
}

// Filler pages of a padding and the copies of a flush hold nothing: reclaim
// takes them back, so a disk padded after every write keeps taking writes,
// also full and with the bad blocks its allowance permits.
TEST_F(LifeTest, PaddingKeepsTheDiskWritable)
{
    Start(kSlc96);
    const uint32_t used = total_ / 10;
    for (uint32_t s = 0; s < used; s += 64)
        ASSERT_EQ(W(s, std::min(64u, used - s)), 0);
    std::mt19937_64 rng(12);
    for (uint32_t round = 0; round < 300 && !HasFailure(); round++) {
        ASSERT_EQ(W(uint32_t(rng() % used), 1), 0) << "round " << round << ", free " << Free() << "\n" << BlockCensus();
        ASSERT_EQ(W(uint32_t(rng() % (used - 16)), 16), 0) << "round " << round << ", free " << Free();
        ASSERT_EQ(NAND_Padding_Cacheblock(0), 0) << "round " << round;
    }
    EXPECT_EQ(CheckAll(), 0u);
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(CheckAll(), 0u);
}

TEST_F(LifeTest, FlushesOfAFullDiskWithBadBlocksKeepItWritable)
{
    Start(kSlc96, 1);
    ASSERT_EQ(Bad(), 1u);
    ASSERT_EQ(O()->uiBadBlockCountMax, 1u);
    for (uint32_t s = 0; s < total_; s += 64)
        ASSERT_EQ(W(s, std::min(64u, total_ - s)), 0);
    std::mt19937_64 rng(13);
    for (uint32_t i = 0; i < 4000 && !HasFailure(); i++) {
        uint32_t n = 1 + uint32_t(rng() % 8), s = uint32_t(rng() % (total_ - n));
        ASSERT_EQ(W(s, n), 0) << "rewrite " << i << ", free " << Free() << "\n" << BlockCensus();
        if (i % 40 == 39)
            ASSERT_EQ(NAND_Flush_Cacheblock(0), 0) << "rewrite " << i;
    }
    EXPECT_EQ(CheckAll(), 0u);
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(CheckAll(), 0u);
}

// The newest copy of a map page cannot be read: the older copy the recovery
// finds misses what was converted after it, and the pages' own tags bring
// those sectors back; never is an older version read as good.
TEST_F(LifeTest, LostMapPageIsRebuiltFromThePagesTags)
{
    Start(kSlc64);
    const uint32_t spp = spp_, E = O()->uiBytesPerPage / 4;
    ASSERT_EQ(W(0, 4 * spp), 0);
    ASSERT_EQ(W(20 * spp, 2 * spp), 0);
    ConvertAll();
    uint32_t before = O()->pvDie[0]->puiPMD[0];
    ASSERT_EQ(W(spp, spp), 0); // a newer version of page 1, converted
    ConvertAll();
    ASSERT_NE(O()->pvDie[0]->puiPMD[0], before);
    ASSERT_EQ(W(E * spp, spp), 0); // map index 1 written after it
    ConvertAll();
    nandsim_inject(NANDSIM_FAIL_READ, 0, O()->pvDie[0]->puiPMD[0], NANDSIM_LASTING);
    ForgetCachedPages();
    hu_klog_clear();
    EXPECT_EQ(R(0, 4 * spp), 0);
    EXPECT_EQ(R(20 * spp, 2 * spp), 0);
    EXPECT_EQ(hu_klog_count("rebuilt from the pages' tags"), 1u) << hu_klog_text();
    EXPECT_EQ(CheckAll(), 0u);
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(CheckAll(), 0u);
}

// The same map page lost between two mounts: the mount rebuilds it.
TEST_F(LifeTest, MapPageLostBeforeTheMountIsRebuilt)
{
    Start(kSlc64);
    const uint32_t spp = spp_, E = O()->uiBytesPerPage / 4;
    ASSERT_EQ(W(0, 4 * spp), 0);
    ConvertAll();
    ASSERT_EQ(W(spp, spp), 0);
    ASSERT_EQ(W(3 * spp, 1), 0);
    ConvertAll();
    ASSERT_EQ(W(E * spp, spp), 0);
    // Newer cache blocks than the one holding page 1: the mount gives their
    // tables to those, so page 1 is found through its map page only.
    for (uint32_t b = 0; b < 8; b++)
        ASSERT_EQ(W((E + 64 * (b % 4)) * spp, 64 * spp), 0);
    ConvertAll();
    nandsim_inject(NANDSIM_FAIL_READ, 0, O()->pvDie[0]->puiPMD[0], NANDSIM_LASTING);
    hu_klog_clear();
    ASSERT_EQ(Remount(), 0);
    EXPECT_GE(hu_klog_count("rebuilt from the pages' tags"), 1u);
    EXPECT_EQ(CheckAll(), 0u);
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(CheckAll(), 0u);
}

// The newest copy of a page, still in its cache block, cannot be read: the
// page answers an error, before and after a remount, and never gives the
// older version; written again, it reads the new data.
TEST_F(LifeTest, UnreadableNewestCopyAnswersAnErrorNotTheOldVersion)
{
    Start(kSlc64);
    const uint32_t spp = spp_;
    ASSERT_EQ(W(0, 8 * spp), 0);
    ConvertAll();
    ASSERT_EQ(W(2 * spp, spp), 0);     // the newest copy of page 2, cached
    ASSERT_EQ(W(5 * spp, 1), 0);       // its neighbour in the hot block
    uint32_t page = Where(2);
    nandsim_inject(NANDSIM_FAIL_READ, 0, page, NANDSIM_LASTING);
    ForgetCachedPages();
    EXPECT_EQ(R(2 * spp, spp), -1);
    EXPECT_EQ(R(2 * spp, spp), -1);
    EXPECT_EQ(R(5 * spp, spp), 0);
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(R(2 * spp, spp), -1);
    EXPECT_EQ(R(0, 2 * spp), 0);
    // Only a whole-page write replaces it.
    EXPECT_EQ(W(2 * spp, 1), -1);
    ASSERT_EQ(W(2 * spp, spp), 0);
    EXPECT_EQ(CheckAll(), 0u);
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(CheckAll(), 0u);
}

// Stacked failures on a full disk: a page read near its correction limit is
// rewritten, the rewrite's program fails, the failed block moves, the move
// reclaims, converts and compacts map blocks. Each borrow of a page buffer
// then finds one free or is refused; no read answers with wrong data.
TEST_F(LifeTest, StackedFailuresNeverShareAPageBuffer)
{
    Start({"K9F4G08U0D", 64, 1});
    for (uint32_t s = 0; s < total_; s += 64)
        ASSERT_EQ(W(s, std::min(64u, total_ - s)), 0);
    std::mt19937_64 rng(14);
    hu_klog_clear();
    for (uint32_t i = 0; i < 400 && !HasFailure(); i++) {
        uint32_t s = uint32_t(rng() % total_);
        uint32_t L = s / spp_, page = Where(L);
        if (page == 0xFFFFFFFFu)
            continue;
        nandsim_set_bitflips(0, page, 14);
        QNFTL_DIE_T *D = O()->pvDie[0];
        if (D->uiCurrentHotBlock < O()->uiBlocksPerDie)
            nandsim_inject(NANDSIM_FAIL_PROGRAM, 0,
                           (D->uiCurrentHotBlock << O()->uiPagesPerBlockShift) +
                               D->pBlockFeature[D->uiCurrentHotBlock].usWrittenPages,
                           1);
        const QNFTL_COLD_BLOCK_T &c = D->sColdBlock;
        if (c.uiPageCountMax) {
            uint32_t b = c.uiBlock + (((c.uiFlags & 1) && (c.uiPageCount & 1)) ? 1 : 0);
            nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, (b << O()->uiPagesPerBlockShift) + D->pBlockFeature[b].usWrittenPages,
                           1);
        }
        R(s, 1);
        nandsim_clear_injections();
        uint32_t n = 1 + uint32_t(rng() % 8), w = uint32_t(rng() % (total_ - n));
        EXPECT_EQ(W(w, n), 0) << "write " << i;
    }
    EXPECT_EQ(SetAside(), 0u);
    EXPECT_EQ(CheckAll(), 0u);
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(CheckAll(), 0u);
}

// With every page buffer lent, an operation that needs one is refused with
// an error before it programs or erases anything; with them back it runs.
TEST_F(LifeTest, OperationWithoutAPageBufferIsRefusedBeforeItWrites)
{
    Start(kSlc64);
    ASSERT_EQ(W(0, 64), 0);
    ASSERT_EQ(W(100, 3), 0);
    ASSERT_EQ(NAND_Padding_Cacheblock(0), 0);
    ASSERT_EQ(W(200, 64), 0);
    std::vector<uint8_t> raw(16 * kSector + 1);
    uint8_t *odd = raw.data() + 1;
    struct Op {
        const char *name;
        std::function<int()> run;
    } ops[] = {
        {"write from an unaligned buffer",
         [&] {
             gen_++;
             for (uint32_t i = 0; i < 16; i++)
                 FillSector(odd + i * kSector, 300 + i, gen_);
             int r = NAND_WriteSector(0, 300, 16, odd);
             for (uint32_t i = 0; i < 16; i++)
                 (r ? alt_ : rec_)[300 + i] = gen_;
             return r;
         }},
        {"read into an unaligned buffer", [&] { return NAND_ReadSector(0, 0, 16, odd); }},
        {"conversion", [&] { return int(QNFTL_Convert(O())); }},
        {"padding", [&] { return NAND_Padding_Cacheblock(0); }},
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        for (int i = 0; i < 4; i++)
            ASSERT_NE(QNFTL_AllocatePageBuffer(O()), nullptr);
        EXPECT_EQ(QNFTL_AllocatePageBuffer(O()), nullptr);
        nandsim_counters before = Counters();
        EXPECT_NE(op.run(), 0);
        nandsim_counters after = Counters();
        EXPECT_EQ(after.programs, before.programs);
        EXPECT_EQ(after.erases, before.erases);
        for (int i = 0; i < 4; i++)
            QNFTL_FreePageBuffer(O());
        EXPECT_EQ(op.run(), 0);
    }
    EXPECT_GE(hu_klog_count("No page buffer left"), 4u);
    EXPECT_EQ(CheckAll(), 0u);
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(CheckAll(), 0u);
}

}  // namespace
}  // namespace nandtest
