// The core over a long life, driven through the NAND_* calls only, against a
// record of what every sector must hold: failures during reclaim, cache
// padding and flushes, stacked failures that borrow many page buffers,
// unreadable newest copies, and a run to the end of life on the wear model.
// Every read that answers success must give what was acknowledged last.
#include <algorithm>
#include <cstdlib>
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
        // Assertions are not counted here (see SetUp); a long log would only
        // make the count slow.
        hu_klog_clear();
        NandTest::TearDown();
    }
    void Start(const SimChip &chip, uint32_t factory_bad = 0, uint64_t seed = 1)
    {
        CreateSim(chip, seed, 0, factory_bad);
        ASSERT_EQ(Mount(), 0);
        total_ = NAND_Area_GetTotalSectorCount(0, 9);
        ASSERT_GT(total_, 0u);
        rec_.assign(total_, 0);
        alt_.assign(total_, {});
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
                alt_[s + i].clear();
            } else {
                alt_[s + i].push_back(gen_);
            }
        }
        if (r == 0)
            writes_++;
        else
            refused_++;
        return r;
    }
    // Sectors [0, upto) written 64 at a time, each write acknowledged.
    void Fill(uint32_t upto)
    {
        for (uint32_t s = 0; s < upto && !HasFailure(); s += 64)
            ASSERT_EQ(W(s, std::min(64u, upto - s)), 0) << "sector " << s;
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
            if (std::find(alt_[sec].begin(), alt_[sec].end(), got) != alt_[sec].end()) {
                rec_[sec] = got; // a write that answered an error did land
                alt_[sec].clear();
                continue;
            }
            std::string alts;
            for (uint32_t a : alt_[sec])
                alts += " or " + std::to_string(a);
            ADD_FAILURE() << "sector " << sec << " read " << (r ? "with an error " : "as good ") << "holds " << got
                          << ", the record " << rec_[sec] << alts << " (write " << writes_ << ")\n"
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
    // The generation each sector holds; the writes that answered an error
    // since, any of which may have landed.
    std::vector<uint32_t> rec_;
    std::vector<std::vector<uint32_t>> alt_;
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
    ASSERT_NO_FATAL_FAILURE(Fill(total_));
    std::mt19937_64 rng(11);
    QNFTL_DIE_T *D = O()->pvDie[0];
    uint32_t injected = 0, last = 0;
    for (uint32_t i = 0; i < 2400 && !HasFailure(); i++) {
        // Short rewrites go to the hot block: the next cold program is a reclaim copy.
        if (injected < 24 && i >= last + 80 && D->sColdBlock.uiPageCountMax) {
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
    ASSERT_NO_FATAL_FAILURE(Fill(used));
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
    ASSERT_NO_FATAL_FAILURE(Fill(total_));
    std::mt19937_64 rng(13);
    for (uint32_t i = 0; i < 2500 && !HasFailure(); i++) {
        uint32_t n = 1 + uint32_t(rng() % 8), s = uint32_t(rng() % (total_ - n));
        ASSERT_EQ(W(s, n), 0) << "rewrite " << i << ", free " << Free() << "\n" << BlockCensus();
        if (i % 40 == 39) {
            ASSERT_EQ(NAND_Flush_Cacheblock(0), 0) << "rewrite " << i;
        }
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

// A map block is compacted while the current copy of a map page in it does
// not read: the copy in the map table buffer moves, or the index is rebuilt
// from the pages' tags when next used; nothing points into the erased block
// (where data would later be taken for the map page), and every sector
// reads back, also after a remount.
TEST_F(LifeTest, MapBlockCompactedOverAnUnreadableMapPage)
{
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "map table buffer holds it" : "map table buffer holds another");
        Start(kSlc64);
        const uint32_t spp = spp_, E = O()->uiBytesPerPage / 4;
        QNFTL_DIE_T *D = O()->pvDie[0];
        ASSERT_EQ(W(0, 4 * spp), 0);
        ASSERT_EQ(W(E * spp, spp), 0);
        ConvertAll();
        ASSERT_EQ(W(spp, spp), 0);
        ConvertAll();
        ASSERT_EQ(R(0, spp), 0); // the map table buffer holds index 0
        if (!held) {
            ASSERT_EQ(R(E * spp, spp), 0);
        }
        const uint32_t page = D->puiPMD[0], block = page >> O()->uiPagesPerBlockShift;
        nandsim_inject(NANDSIM_FAIL_READ, 0, page, NANDSIM_LASTING);
        hu_klog_clear();
        QNFTL_ReclaimInfoBlock(O(), block, QNFTL_BT_MAP);
        nandsim_clear_injections();
        ASSERT_NE(O()->pvDie[0]->pBlockFeature[block].ucType, QNFTL_BT_MAP) << "the block was not compacted";
        EXPECT_TRUE(D->puiPMD[0] == 0xFFFFFFFFu || D->puiPMD[0] >> O()->uiPagesPerBlockShift != block);
        EXPECT_TRUE(D->puiPMD[1] == 0xFFFFFFFFu || D->puiPMD[1] >> O()->uiPagesPerBlockShift != block);
        // Data written over the erased block must never be taken for a map page.
        for (uint32_t i = 0; i < 6; i++)
            ASSERT_EQ(W((2 * E + 64 * i) * spp, 64 * spp), 0);
        ForgetCachedPages();
        EXPECT_EQ(CheckAll(), 0u);
        EXPECT_EQ(hu_klog_count("Entered QNFTL_Recovery_MapBlocks"), 0u);
        ASSERT_EQ(Remount(), 0);
        EXPECT_EQ(CheckAll(), 0u);
        TearDown();
        SetUp();
    }
}

// Whole blocks of die 0 in which nothing reads (worn cells), until erased.
struct DeadBlocks {
    std::vector<uint32_t> blocks;
    uint32_t shift = 0;
    static uint32_t Read(void *ctx, uint32_t die, uint32_t page, uint32_t)
    {
        auto *d = static_cast<DeadBlocks *>(ctx);
        return die == 0 && std::count(d->blocks.begin(), d->blocks.end(), page >> d->shift) ? UINT32_MAX : 0;
    }
    static int Erase(void *ctx, uint32_t die, uint32_t block, uint32_t)
    {
        auto *d = static_cast<DeadBlocks *>(ctx);
        if (die == 0)
            d->blocks.erase(std::remove(d->blocks.begin(), d->blocks.end(), block), d->blocks.end());
        return 0;
    }
};

// The map block holding the newest copy of a map page wears out whole while
// an older copy stays readable in another map block, with two worn data
// blocks beside it: more than a cut erase leaves on the plane, so all three
// are kept, not erased. No sector reads the older version, or 0xFF, as good:
// the map pages are rebuilt from the pages' tags or their sectors answer an
// error.
TEST_F(LifeTest, WornMapBlockAtMountRollsNoSectorBack)
{
    {
        const uint32_t extra = 2;
        Start(kSlc64);
        const uint32_t spp = spp_, sh = O()->uiPagesPerBlockShift, E = O()->uiBytesPerPage / 4;
        QNFTL_DIE_T *D = O()->pvDie[0];
        ASSERT_EQ(W(0, 8 * spp), 0);
        ConvertAll();
        const uint32_t first = D->puiPMD[0] >> sh;
        // Rewrites converted one at a time, until the newest copy of map
        // page 0 starts another map block.
        for (uint32_t i = 0; i < 400 && D->puiPMD[0] >> sh == first; i++) {
            ASSERT_EQ(W((i % 8) * spp, spp), 0);
            ConvertAll();
        }
        const uint32_t map = D->puiPMD[0] >> sh;
        ASSERT_NE(map, first);
        ASSERT_EQ(W(0, 8 * spp), 0);
        ConvertAll();
        // Newer cache blocks than those holding page 0's newest copies: the
        // mount gives their tables to those, so page 0 is found through its
        // map page only.
        for (uint32_t b = 0; b < 8; b++)
            ASSERT_EQ(W((E + 64 * (b % 4)) * spp, 64 * spp), 0);
        ConvertAll();
        ASSERT_EQ(D->puiPMD[0] >> sh, map);
        ASSERT_EQ(D->pBlockFeature[first].ucType, QNFTL_BT_MAP) << "the older copies are gone";
        DeadBlocks dead;
        dead.shift = sh;
        dead.blocks.push_back(map);
        for (uint32_t b = O()->uiRWAreaBaseBlockAddress; b < O()->uiBlocksPerDie && dead.blocks.size() < 1 + extra;
             b++) {
            uint8_t t = D->pBlockFeature[b].ucType & ~QNFTL_BT_BROKEN;
            if ((t == QNFTL_BT_HOT || t == QNFTL_BT_COLD) && D->pBlockFeature[b].usWrittenPages &&
                b != Where(0) >> sh)
                dead.blocks.push_back(b);
        }
        ASSERT_EQ(dead.blocks.size(), 1 + extra);
        const std::vector<uint32_t> worn = dead.blocks;
        std::vector<uint32_t> erases;
        for (uint32_t b : worn)
            erases.push_back(nandsim_erase_count(0, b));
        nandsim_wear w{};
        w.ctx = &dead;
        w.read = DeadBlocks::Read;
        w.erase = DeadBlocks::Erase;
        w.fail_bits = 1000;
        nandsim_set_wear(&w);
        hu_klog_clear();
        ASSERT_EQ(Remount(), 0);
        for (size_t i = 0; i < worn.size(); i++)
            EXPECT_EQ(nandsim_erase_count(0, worn[i]), erases[i]) << "block " << worn[i] << " was erased";
        EXPECT_GE(hu_klog_count("rebuilt from the pages' tags"), 1u);
        CheckAll();
        ASSERT_EQ(Remount(), 0);
        CheckAll();
        nandsim_set_wear(nullptr);
        EXPECT_EQ(bad_reads_, 0u);
    }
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
// takes a cold block, which converts a table whose map page does not read
// (every third round), and the map page is rebuilt. Such a chain wants a
// fifth page buffer: the borrow is refused, never handed one in use; no read
// answers with wrong data, every write is taken, and a recovery refused again
// and again keeps one notice block, not one per try.
TEST_F(LifeTest, StackedFailuresNeverShareAPageBuffer)
{
    Start({"K9F4G08U0D", 64, 1});
    ASSERT_NO_FATAL_FAILURE(Fill(total_));
    std::mt19937_64 rng(14);
    QNFTL_DIE_T *D = O()->pvDie[0];
    unsigned refused = 0;
    for (uint32_t i = 0; i < 250 && !HasFailure(); i++) {
        uint32_t s = uint32_t(rng() % total_);
        uint32_t L = s / spp_, page = Where(L);
        if (page == 0xFFFFFFFFu)
            continue;
        hu_klog_clear();
        nandsim_set_bitflips(0, page, 14);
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
        if (i % 3 == 0)
            for (uint32_t k = 0; k < O()->uiPMDCntMax; k++)
                if (D->puiPMD[k] != 0xFFFFFFFFu)
                    nandsim_inject(NANDSIM_FAIL_READ, 0, D->puiPMD[k], 1);
        R(s, 1);
        nandsim_clear_injections();
        refused += hu_klog_count("No page buffer left");
        uint32_t n = 1 + uint32_t(rng() % 8), w = uint32_t(rng() % (total_ - n));
        EXPECT_EQ(W(w, n), 0) << "write " << i << ", free " << Free() << "\n" << BlockCensus();
    }
    EXPECT_GT(refused, 0u) << "no chain wanted a fifth page buffer";
    uint32_t marks = 0;
    for (uint32_t b = 0; b < O()->uiBlocksPerDie; b++)
        marks += D->pBlockFeature[b].ucType == QNFTL_BT_MARK;
    EXPECT_LE(marks, 1u);
    EXPECT_EQ(SetAside(), 0u);
    EXPECT_EQ(CheckAll(), 0u);
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(CheckAll(), 0u);
    D = O()->pvDie[0];
    for (uint32_t b = 0; b < O()->uiBlocksPerDie; b++)
        EXPECT_NE(D->pBlockFeature[b].ucType, QNFTL_BT_MARK) << "block " << b;
}

// Recovery notices left by earlier failed recoveries (older versions wrote
// one per try): the next mount gives every one of their blocks back.
TEST_F(LifeTest, LeftoverRecoveryNoticesComeBackAtMount)
{
    Start(kSlc64);
    ASSERT_EQ(W(0, 8 * spp_), 0);
    QNFTL_DIE_T *D = O()->pvDie[0];
    const uint32_t free_before = Free();
    for (int i = 0; i < 3; i++) {
        D->uiPMTRecoveryBlock = 0xFFFFFFFFu;
        ASSERT_NE(QNFTL_MarkingBlock(O(), 0), 0xFFFFFFFFu);
    }
    ASSERT_EQ(Free(), free_before - 3);
    ASSERT_EQ(Remount(), 0);
    for (uint32_t b = 0; b < O()->uiBlocksPerDie; b++)
        EXPECT_NE(O()->pvDie[0]->pBlockFeature[b].ucType, QNFTL_BT_MARK) << "block " << b;
    EXPECT_EQ(Free(), free_before);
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
             for (uint32_t i = 0; i < 16; i++) {
                 if (r)
                     alt_[300 + i].push_back(gen_);
                 else
                     rec_[300 + i] = gen_;
             }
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

// More bad blocks than the allowance: the device stops taking writes (each
// refusal logged), keeps its size and every written sector readable, and
// read reclaim still moves pages near their correction limit.
TEST_F(LifeTest, PastTheBadBlockAllowanceWritesStopAndNothingIsLost)
{
    Start(kSlc96);
    const uint32_t used = total_ * 2 / 3;
    ASSERT_NO_FATAL_FAILURE(Fill(used));
    // Data blocks that will fail their next erase: reclaim retires them.
    uint32_t marked = 0;
    for (uint32_t b = O()->uiRWAreaBaseBlockAddress; b < O()->uiBlocksPerDie && marked < 8; b++) {
        uint8_t t = O()->pvDie[0]->pBlockFeature[b].ucType;
        if ((t == QNFTL_BT_HOT || t == QNFTL_BT_COLD) && !QNFTL_FindCMT(O(), b)) {
            nandsim_inject(NANDSIM_FAIL_ERASE, 0, b, NANDSIM_LASTING);
            marked++;
        }
    }
    ASSERT_EQ(marked, 8u);
    std::mt19937_64 rng(15);
    hu_klog_clear();
    uint32_t i = 0;
    for (; i < 20000 && !(O()->uiFlags & QNFTL_F_WORN_OUT) && !HasFailure(); i++) {
        uint32_t n = 1 + uint32_t(rng() % 8), s = uint32_t(rng() % (used - n));
        ASSERT_EQ(W(s, n), 0) << "write " << i << " refused with " << Bad() << " bad blocks";
    }
    ASSERT_TRUE(O()->uiFlags & QNFTL_F_WORN_OUT) << "after " << i << " writes, " << Bad() << " bad";
    EXPECT_GT(Bad(), O()->uiBadBlockCountMax);
    EXPECT_EQ(hu_klog_count("allowed: no more writes"), 1u);
    EXPECT_EQ(W(0, 8), -1);
    EXPECT_EQ(W(used, 64), -1);
    EXPECT_EQ(NAND_Padding_Cacheblock(0), int(QNFTL_ERROR_BAD_BLOCK));
    EXPECT_EQ(hu_klog_count("refused: the device is worn out"), 3u);
    EXPECT_EQ(CheckAll(), 0u);
    // Read reclaim goes on.
    uint32_t page = Where(3);
    nandsim_set_bitflips(0, page, 14);
    ForgetCachedPages();
    EXPECT_EQ(R(3 * spp_, spp_), 0);
    EXPECT_NE(Where(3), page);
    // The next mount keeps the size and the refusal.
    nandsim_clear_injections();
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(NAND_Area_GetTotalSectorCount(0, 9), total_);
    EXPECT_TRUE(O()->uiFlags & QNFTL_F_WORN_OUT);
    EXPECT_EQ(W(5, 1), -1);
    EXPECT_EQ(CheckAll(), 0u);
}

// A whole life on the wear model, counted in operations: writes, reads,
// flushes and remounts until the bad blocks pass the allowance and the
// device stops taking writes. Every acknowledged sector reads back or
// answers an error, never other data; a write is refused only once the
// device is worn out (or over a page that already answers an error).
struct LifeCase {
    const char *name;
    SimChip sim;
    WearParams wear;
    uint32_t max_ops;
};

const LifeCase kLives[] = {
    {"Slc", {"K9F1G08U0D", 128, 1}, {20, 18, 4, 4, 18, 21}, 30000},
    {"SlcTwoPlaneTwoDie", {"K9F4G08U0D", 40, 2}, {20, 18, 4, 4, 18, 22}, 30000},
    {"Mlc", {"K9GAG08U0E", 32, 1}, {12, 18, 4, 4, 18, 23}, 30000},
    // Past the allowance on both dies, a mount found one die's map pages all
    // unreadable: settling the other die converted its tables meanwhile.
    {"SlcTwoPlaneTwoDieSeed111", {"K9F4G08U0D", 40, 2}, {20, 18, 4, 4, 18, 111}, 30000},
};

void PrintTo(const LifeCase &c, std::ostream *os) { *os << c.name; }

class WholeLife : public LifeTest, public ::testing::WithParamInterface<LifeCase> {};

TEST_P(WholeLife, EveryAcknowledgedSectorReadsBackOrAnswersAnErrorToTheEnd)
{
    LifeCase lc = GetParam();
    // NAND_LIFE_SEED runs another life (the one printed repeats exactly).
    if (const char *e = getenv("NAND_LIFE_SEED"))
        lc.wear.seed = strtoull(e, nullptr, 0);
    printf("%s: seed %llu\n", lc.name, (unsigned long long)lc.wear.seed);
    Start(lc.sim, 0, lc.wear.seed);
    Wear(lc.wear);
    std::mt19937_64 rng(lc.wear.seed);
    const uint32_t used = total_ * 3 / 4;
    uint64_t ops = 0, mounts = 0, refusals_in_a_row = 0;
    // The log of a whole life is large: counted and dropped after each step.
    unsigned losses = 0, rebuilds = 0, buffer_refusals = 0;
    auto drain = [&] {
        losses += hu_klog_count("newest copy cannot be read");
        rebuilds += hu_klog_count("rebuilt from the pages' tags");
        buffer_refusals += hu_klog_count("No page buffer left");
        hu_klog_clear();
    };
    for (; ops < lc.max_ops && refusals_in_a_row < 50 && !HasFailure(); ops++) {
        drain();
        uint32_t op = uint32_t(rng() % 100);
        if (op < 65) {
            uint32_t n = (rng() % 4) ? 1 + uint32_t(rng() % 8) : 9 + uint32_t(rng() % 56);
            uint32_t s = uint32_t(rng() % (used - n));
            int r = W(s, n);
            if (r == 0) {
                refusals_in_a_row = 0;
                continue;
            }
            refusals_in_a_row++;
            if (O()->uiFlags & QNFTL_F_WORN_OUT)
                continue;
            // Before the end only a partial page over a page that answers an
            // error may be refused.
            uint32_t first = s - s % spp_, last = (s + n + spp_ - 1) / spp_ * spp_;
            bool unreadable = R(first, spp_) != 0 || R(last - spp_, spp_) != 0;
            ASSERT_TRUE(unreadable) << "write of " << n << " at " << s << " refused before the end, op " << ops
                                    << ", bad " << Bad() << "\n" << BlockCensus();
        } else if (op < 95) {
            uint32_t n = 1 + uint32_t(rng() % 32), s = uint32_t(rng() % (total_ - n));
            R(s, n);
        } else if (op < 98) {
            (rng() & 1) ? NAND_Padding_Cacheblock(0) : NAND_Flush_Cacheblock(0);
        } else if (rng() % 8 == 0) {
            ASSERT_EQ(Remount(), 0) << "op " << ops;
            ASSERT_EQ(NAND_Area_GetTotalSectorCount(0, 9), total_);
            mounts++;
        }
    }
    drain();
    nandsim_counters c = Counters();
    printf("%s: %llu ops, %llu writes, %llu refused, %llu reads answered an error, %llu mounts, %u bad, "
           "%llu program and %llu erase failures, %llu reads, %llu programs, %llu erases, %u losses, %u map "
           "rebuilds, %u buffer refusals\n",
           lc.name, (unsigned long long)ops, (unsigned long long)writes_, (unsigned long long)refused_,
           (unsigned long long)read_errors_, (unsigned long long)mounts, Bad(),
           (unsigned long long)wear_->program_failures, (unsigned long long)wear_->erase_failures,
           (unsigned long long)wear_->reads, (unsigned long long)c.programs, (unsigned long long)c.erases,
           losses, rebuilds, buffer_refusals);
    EXPECT_TRUE(O()->uiFlags & QNFTL_F_WORN_OUT) << "the end of life was not reached in " << ops << " operations";
    uint32_t errors = CheckAll();
    ASSERT_EQ(Remount(), 0);
    EXPECT_EQ(NAND_Area_GetTotalSectorCount(0, 9), total_);
    uint32_t after = CheckAll();
    printf("%s: %u of %u pages answer an error at the end, %u after a remount\n", lc.name, errors,
           total_ / spp_, after);
}

INSTANTIATE_TEST_SUITE_P(Geometries, WholeLife, ::testing::ValuesIn(kLives),
                         [](const ::testing::TestParamInfo<LifeCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nandtest
