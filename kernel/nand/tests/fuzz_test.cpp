// Power-cut fuzz: random sector writes, reads and flushes, a cut at a random
// program or erase, remount, and every acknowledged write checked against a
// reference model.  NAND_FUZZ_SECONDS sets the time of the whole run (split
// over the cases) and NAND_FUZZ_MAX_CUTS bounds each case; the seeds are
// fixed per case so a run is repeatable, NAND_FUZZ_SEED picks another one
// ("random": from the clock, printed).
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <random>
#include <set>

#include "fixture.h"

namespace nandtest {
namespace {

struct FuzzCase {
    const char *name;
    SimChip sim;
    int paired_damage;
    uint32_t factory_bad;
};

const FuzzCase kCases[] = {
    {"Slc", {"K9F1G08U0D", 48, 1}, 0, 0},
    {"SlcTwoPlaneTwoDieFactoryBad", {"K9F4G08U0D", 40, 2}, 0, 1},
    {"Mlc", {"K9GAG08U0E", 28, 1}, 0, 0},
    {"MlcPairedDamage", {"K9GAG08U0E", 28, 1}, 1, 0},
    {"MlcTwoPlaneTwoDie", {"K9LCG08U0A", 24, 1}, 0, 0},
};

double BudgetSeconds()
{
    const char *e = getenv("NAND_FUZZ_SECONDS");
    if (!e)
        e = getenv("NAND_FUZZ_DEFAULT_SECONDS");
    double total = e ? atof(e) : 50.0;
    return total / (sizeof kCases / sizeof kCases[0]);
}

// The kernel log of the failing cycle goes to a file beside the test's
// working directory; the message carries its tail.
std::string LogTail()
{
    std::string s = hu_klog_text();
    std::string name = std::string("nand_fuzz_") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    for (char &c : name)
        if (c == '/')
            c = '_';
    if (FILE *f = fopen(name.c_str(), "w")) {
        fwrite(s.data(), 1, s.size(), f);
        fclose(f);
    }
    return "\n--- kernel log in " + name + ", tail ---\n" + s.substr(s.size() > 2000 ? s.size() - 2000 : 0);
}

class FuzzRun : public NandTest {
protected:
    // Runs max_cuts power cuts; the deadline only guards against a run that
    // has stalled (it says so when it ends the run).
    void Run(const FuzzCase &fc, uint64_t seed, uint64_t max_cuts, double seconds);
};

void FuzzRun::Run(const FuzzCase &fc, uint64_t seed, uint64_t max_cuts, double seconds)
{
    std::mt19937_64 rng(seed);
    printf("fuzz %s seed %llu (repeat with NAND_FUZZ_SEED=%llu)\n", fc.name, (unsigned long long)seed,
           (unsigned long long)seed);
    CreateSim(fc.sim, seed | 1, fc.paired_damage, fc.factory_bad);
    ASSERT_EQ(Mount(), 0);
    const uint32_t total = Sectors();
    ASSERT_GT(total, 0u);
    const uint32_t spp = O()->uiSectorsPerPage;
    std::vector<uint32_t> acked(total, 0);
    std::vector<std::set<uint32_t>> history(fc.paired_damage ? total : 0);
    uint32_t gen = 0;
    uint64_t cuts = 0, writes = 0, reads = 0, flushes = 0, damaged_reads = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Tolerated assertion lines: torn pages are reported while mounting.
    allowed_asserts_ = 1000000;

    while (std::chrono::steady_clock::now() < deadline && cuts < max_cuts) {
        nandsim_cut_after(1 + rng() % 1500);
        std::vector<uint32_t> inflight_new(total, 0);
        std::vector<uint8_t> inflight(total, 0);
        while (nandsim_powered()) {
            for (uint32_t d = 0; d < O()->uiDieCount; d++) {
                uint32_t n = 0;
                for (uint32_t b = O()->uiRWAreaBaseBlockAddress; b < O()->uiBlocksPerDie; b++)
                    n += O()->pvDie[d]->pBlockFeature[b].ucType == 0 || O()->pvDie[d]->pBlockFeature[b].ucType == 0xA0;
                ASSERT_EQ(n, O()->pvDie[d]->uiFreeBlockCount) << "free count, die " << d << " cut " << cuts << " gen " << gen << "\n" << BlockCensus() << LogTail();
            }
            uint32_t op = rng() % 100;
            if (op < 70) {
                uint32_t count = (rng() % 3) ? 1 + rng() % 8 : 9 + rng() % (4 * spp);
                uint32_t sector = rng() % total;
                if (sector + count > total)
                    count = total - sector;
                gen++;
                int r = Write(sector, count, gen);
                if (!nandsim_powered()) {
                    for (uint32_t i = 0; i < count; i++) {
                        inflight[sector + i] = 1;
                        inflight_new[sector + i] = gen;
                    }
                    break;
                }
                if (r == QNFTL_ERROR_READ && fc.paired_damage) {
                    // A damaged page under a partial write: the write stops there.
                    for (uint32_t i = 0; i < count; i++)
                        history[sector + i].insert(gen);
                    damaged_reads++;
                    continue;
                }
                ASSERT_EQ(r, 0) << "write failed without a cut, seed " << seed << "\n" << BlockCensus() << LogTail();
                writes++;
                for (uint32_t i = 0; i < count; i++) {
                    acked[sector + i] = gen;
                    if (fc.paired_damage)
                        history[sector + i].insert(gen);
                }
            } else if (op < 97) {
                uint32_t sector = rng() % total, count = std::min<uint32_t>(1 + rng() % 32, total - sector);
                std::vector<uint8_t> buf;
                int r = Read(sector, count, buf);
                if (!nandsim_powered())
                    break;
                reads++;
                if (r != 0 && fc.paired_damage) {
                    damaged_reads++;
                    continue;
                }
                ASSERT_EQ(r, 0) << "read failed without a cut, seed " << seed << LogTail();
                for (uint32_t i = 0; i < count; i++) {
                    uint32_t got = SectorGeneration(&buf[size_t(i) * kSector], sector + i);
                    if (got == acked[sector + i])
                        continue;
                    ASSERT_TRUE(fc.paired_damage && (got == 0 || history[sector + i].count(got)))
                        << "sector " << sector + i << " holds " << got << ", expected " << acked[sector + i]
                        << ", seed " << seed;
                }
            } else {
                if (rng() & 1)
                    QNFTL_Padding_CacheBlocks(O());
                else
                    QNFTL_Convert_CacheBlocks(O());
                flushes++;
            }
        }
        cuts++;
        std::string before;
        for (uint32_t d = 0; d < O()->uiDieCount; d++) {
            before += " die" + std::to_string(d) + ":";
            for (uint32_t j = 0; j < O()->uiCMTCntMax; j++) {
                QNFTL_CMT_T *t = &O()->pvDie[d]->pCMT[j];
                if (t->uiPBA != 0xFFFFFFFFu)
                    before += " " + std::to_string(t->uiPBA) + "/v" +
                              std::to_string(O()->pvDie[d]->pBlockFeature[t->uiPBA].uiVersion);
            }
        }
        hu_klog_clear();
        ASSERT_EQ(Mount(), 0) << "mount after cut " << cuts << ", seed " << seed;
        ASSERT_EQ(Sectors(), total);
        // Every sector: the acknowledged data, or for the write in flight old or new.
        for (uint32_t s = 0; s < total; s += spp) {
            uint32_t n = std::min(spp, total - s);
            std::vector<uint8_t> buf;
            int r = Read(s, n, buf);
            if (r != 0) {
                ASSERT_TRUE(fc.paired_damage) << "read error at " << s << " after cut " << cuts << ", seed " << seed << LogTail();
                damaged_reads++;
                continue;
            }
            for (uint32_t i = 0; i < n; i++) {
                uint32_t sec = s + i, got = SectorGeneration(&buf[size_t(i) * kSector], sec);
                bool ok = got == acked[sec] || (inflight[sec] && got == inflight_new[sec]);
                if (!ok && fc.paired_damage)
                    ok = got == 0 || history[sec].count(got);
                ASSERT_TRUE(ok) << "sector " << sec << " holds " << got << ", acknowledged " << acked[sec]
                                << (inflight[sec] ? " (in flight)" : "") << " after cut " << cuts << ", seed "
                                << seed << "\ntables before the cut:" << before << "\n"
                                << DescribeLogicalPage(sec / spp) << LogTail();
                if (got != acked[sec]) {
                    acked[sec] = got; // the device now holds this version
                    if (fc.paired_damage && got)
                        history[sec].insert(got);
                }
            }
        }
    }
    nandsim_counters c;
    nandsim_get_counters(&c);
    printf("fuzz %s: %llu cuts, %llu writes, %llu reads, %llu flushes, %llu damaged reads, %llu programs, %llu "
           "erases\n",
           fc.name, (unsigned long long)cuts, (unsigned long long)writes, (unsigned long long)reads,
           (unsigned long long)flushes, (unsigned long long)damaged_reads, (unsigned long long)c.programs,
           (unsigned long long)c.erases);
    if (max_cuts != UINT64_MAX && cuts < max_cuts)
        printf("fuzz %s: the time guard ended the run after %llu of %llu cuts\n", fc.name,
               (unsigned long long)cuts, (unsigned long long)max_cuts);
    EXPECT_GT(cuts, 0u);
}

class PowerCutFuzz : public FuzzRun, public ::testing::WithParamInterface<FuzzCase> {};

TEST_P(PowerCutFuzz, AcknowledgedWritesSurviveCuts)
{
    const FuzzCase &fc = GetParam();
    if (strncmp(fc.name, "Slc", 3) != 0)
        NAND_LONG_RUN();
    const char *seed_env = getenv("NAND_FUZZ_SEED");
    uint64_t seed = 0x5eed0000u;
    for (const FuzzCase &c : kCases)
        seed += strcmp(c.name, fc.name) < 0;  // a fixed seed per case
    if (seed_env && !strcmp(seed_env, "random"))
        seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    else if (seed_env)
        seed = strtoull(seed_env, nullptr, 0);
    const char *cuts_env = getenv("NAND_FUZZ_MAX_CUTS");
    if (!cuts_env)
        cuts_env = getenv("NAND_FUZZ_DEFAULT_MAX_CUTS");
    const uint64_t max_cuts = cuts_env ? strtoull(cuts_env, nullptr, 0) : UINT64_MAX;
    Run(fc, seed, max_cuts, BudgetSeconds());
}

// Seeds that once lost data, replayed to a fixed number of cuts.
struct FixedSeed {
    const char *name;
    const char *fuzz_case;
    uint64_t seed;
    uint64_t cuts;
};

// A flush converted the hot block and half of the cold couple while the other
// half, older than both, kept its table; the mount, which only rebuilds tables
// for the newest cache blocks, then skipped that half.
const FixedSeed kFixedSeeds[] = {
    {"OlderColdHalfKeptItsTable", "SlcTwoPlaneTwoDieFactoryBad", 5895367476210ull, 8},
};

class PowerCutSeed : public FuzzRun, public ::testing::WithParamInterface<FixedSeed> {};

TEST_P(PowerCutSeed, AcknowledgedWritesSurviveCuts)
{
    NAND_PAGE_LEVEL_ONLY("the seed replays that simulator's run");
    const FixedSeed &f = GetParam();
    for (const FuzzCase &c : kCases)
        if (!strcmp(c.name, f.fuzz_case))
            return Run(c, f.seed, f.cuts, 600.0);
    FAIL() << "no fuzz case " << f.fuzz_case;
}

INSTANTIATE_TEST_SUITE_P(Seeds, PowerCutSeed, ::testing::ValuesIn(kFixedSeeds),
                         [](const ::testing::TestParamInfo<FixedSeed> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, PowerCutFuzz, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FuzzCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nandtest
