// First start of the VPU: firmware choice, copy and download, boot, restart
// of a running processor, and the failures of each step.
#include <cstring>
#include <set>
#include <string>

#include "fixture.h"

namespace vputest {
namespace {

using Writes_t = std::vector<std::pair<uint32_t, uint32_t>>;

// Position of each expected write in order within the log, or -1 for the first one missing.
long FindInOrder(const Writes_t &log, const Writes_t &want, size_t from = 0)
{
    // Other writes may lie between the expected ones; only their order counts. With a log of A, B,
    // C and a wanted list of A, C the result is 0. An empty wanted list gives -1.
    size_t i = from;
    long first = -1;
    for (const auto &w : want) {
        while (i < log.size() && log[i] != w)
            i++;
        if (i == log.size())
            return -1;
        if (first < 0)
            first = (long)i;
        // Steps past the match, so a pair listed twice in the wanted list needs two separate
        // entries in the log.
        i++;
    }
    // The position of the first match lets a caller check adjacency too: getting back the start
    // position means that nothing was written before it.
    return first;
}

// Opens no decoder in advance, so a test can change the simulator through StartSim before the
// first start takes place.
class StartTest : public VpuTest {};

TEST_F(StartTest, FirstStartWritesTheBootSequence)
{
    codec_handle_t h = 0;
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS) << vpusim_last_error();
    ASSERT_NE(h, 0u);
    Writes_t log = Writes();

    // Registers cleared, then the download with the processor stopped.
    long clear = FindInOrder(log, {{0x4A0, 0}, {0x100, 0}, {0x104, 0}, {0x1FC, 0}, {0x150, 0}, {0x128, 0}});
    ASSERT_GE(clear, 0);
    long stop = FindInOrder(log, {{0x000, 0}}, (size_t)clear);
    // At least 1, because the entry just before the stop is read next.
    ASSERT_GE(stop, 1);
    EXPECT_EQ(log[(size_t)stop - 1], std::make_pair(0x170u, 0u)) << "interrupts off before the stop";
    // Now points at the write that turns interrupts off. Adding 2 below skips that write and the
    // stop: a stop found at 40 becomes 39, and the download begins at 41.
    stop--;
    uint32_t words;
    const uint16_t *image = vpusim_expected_image(&words);
    size_t d = (size_t)stop + 2;
    // Each download write carries the word's index in the upper half and the word in the lower
    // half, so word 5 with the value 0x1234 goes out as 0x00051234. The words must follow each
    // other with no other write in between.
    for (uint32_t i = 0; i < 2048; i++, d++) {
        ASSERT_LT(d, log.size());
        ASSERT_EQ(log[d], std::make_pair(0x004u, i << 16 | image[i])) << "download word " << i;
    }
    EXPECT_NE(log[d].first, 0x004u) << "more than 2048 boot words";
    // Buffer registers, then the boot itself.
    EXPECT_EQ(FindInOrder(log,
                          {{0x108, kWorkPhys + 0xC2000}, {0x100, kWorkPhys}, {0x118, kWorkPhys + 0x42000},
                           {0x10C, 0}, {0x110, 0}, {0x114, 0}, {0x140, 0}, {0x170, 0}, {0x128, 0},
                           {0x170, 0xE40B}, {0x00C, 1}, {0x160, 1}, {0x000, 1}, {0x174, 0}, {0x00C, 1},
                           {0x1C0, 0}, {0x160, 1}, {0x164, 15}},
                          d),
              (long)d);
    EXPECT_TRUE(vpusim_download_ok());
    EXPECT_TRUE(vpusim_code_buffer_ok());
    EXPECT_TRUE(CodeAreaHoldsImage(image, words));
    EXPECT_TRUE(vpusim_running());
    // Set only once a start has succeeded; the failure tests below expect it to be 0.
    EXPECT_EQ(gInitFirst, 1);
    vpu_handle_entry_t *e = Entry(h);
    EXPECT_EQ(e->fwVersion, cfg_.version);
    EXPECT_EQ(e->hwId[1], 0x1330363u);
    EXPECT_EQ(e->hwKind, 2);
    // The virtual counterpart of the address written to 0x108: both lie 0xC2000 into the work
    // buffer.
    EXPECT_EQ(gParaBufVirt, work_ + 0xC2000);
    vpusim_stats st;
    vpusim_get_stats(&st);
    EXPECT_EQ(st.protocol_errors, 0u);
}

TEST_F(StartTest, ClearsTheFirstTenKilobytesOfTheWorkBuffer)
{
    codec_handle_t h = 0;
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS);
    // Guards the access to element 0. Only the first recorded fill is examined.
    ASSERT_FALSE(FillCalls().empty());
    const FillCall &c = FillCalls()[0];
    EXPECT_EQ(c.dst, work_);
    EXPECT_EQ(c.value, 0);
    EXPECT_EQ(c.len, 10240u);
    EXPECT_EQ(c.flag, 0u);
}

TEST_F(StartTest, PreloadedFirmwareLeavesTheCodeAreaAlone)
{
    StartSim([](vpusim_config &c) { c.preloaded = 1; });
    codec_handle_t h = 0;
    ASSERT_EQ(DecInit(&h, VPU_DEC_OPT_PRELOADED_FW), RETCODE_SUCCESS) << vpusim_last_error();
    // Only the clear touched the work buffer: no copy of the image.
    for (uint32_t i = 0; i < 10240; i++)
        ASSERT_EQ(work_[i], 0) << i;
    // Samples the rest of the code area for the 0xAA pattern that an untouched buffer still holds.
    // The odd step of 97 makes the samples fall on changing byte positions within a word.
    for (uint32_t i = 10240; i < 0x3E000; i += 97)
        ASSERT_EQ(work_[i], 0xAA) << i;
    EXPECT_EQ(vpusim_find_write(0, 0x100, 0x2D800000u, 0) >= 0, true);
    // Preloading saves only the copy into the work buffer. The boot words are still downloaded
    // through the register.
    EXPECT_EQ(CountWrites(0x004), 2048u);
    EXPECT_TRUE(vpusim_download_ok());
}

TEST_F(StartTest, PreloadedFirmwareOnARunningProcessorOnlyRestartsIt)
{
    StartSim([](vpusim_config &c) {
        c.preloaded = 1;
        c.start_running = 1;
    });
    codec_handle_t h = 0;
    ASSERT_EQ(DecInit(&h, VPU_DEC_OPT_PRELOADED_FW), RETCODE_SUCCESS);
    EXPECT_EQ(CountWrites(0x004), 0u);
    // The processor is neither stopped nor started through 0x000; the resets alone restart it.
    EXPECT_EQ(CountWrites(0x000), 0u);
    EXPECT_EQ(CountWrites(0x024), 4u); // two restarts: 0x78, then 0 each
    for (uint32_t i = 10240; i < 0x3E000; i += 97)
        ASSERT_EQ(work_[i], 0xAA) << i;
    vpusim_stats st;
    vpusim_get_stats(&st);
    // A restart by software reset does not count as a boot in the simulator.
    EXPECT_EQ(st.boots, 0u);
}

TEST_F(StartTest, RunningProcessorIsRestartedWithTheImageCopied)
{
    StartSim([](vpusim_config &c) { c.start_running = 1; });
    codec_handle_t h = 0;
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS);
    uint32_t words;
    const uint16_t *image = vpusim_expected_image(&words);
    EXPECT_TRUE(CodeAreaHoldsImage(image, words));
    // The image goes into the work buffer only. A running processor gets no boot words through the
    // download register.
    EXPECT_EQ(CountWrites(0x004), 0u);
    // Drain, reset, copy, buffer registers, interrupt clear, drain and reset again.
    Writes_t log = Writes();
    // Drain and reset appear twice in the list, and since a match is used up, both rounds must
    // really be in the log.
    EXPECT_GE(FindInOrder(log, {{0x10F0, 0x11}, {0x10F0, 0}, {0x024, 0x78}, {0x024, 0}, {0x100, kWorkPhys},
                                {0x128, 0}, {0x00C, 1}, {0x10F0, 0x11}, {0x10F0, 0}, {0x024, 0x78}, {0x024, 0}}),
              0);
    vpusim_stats st;
    vpusim_get_stats(&st);
    EXPECT_EQ(st.boots, 0u);
    EXPECT_EQ(st.resets, 2u);
}

struct PcCase {
    // Where the simulated program counter stands after the restart; the start judges from it
    // whether the processor came back.
    uint32_t pc_after_reset;
    codec_result_t want;
};
class RestartPcTest : public VpuTest, public ::testing::WithParamInterface<PcCase> {};

TEST_P(RestartPcTest, ProgramCounterBelowSixteenAfterTheRestartIsAHang)
{
    StartSim([](vpusim_config &c) {
        c.start_running = 1;
        c.pc_after_reset = GetParam().pc_after_reset;
    });
    codec_handle_t h = 0;
    EXPECT_EQ(DecInit(&h), GetParam().want);
    // A hang must leave the flag at 0, otherwise the next open would take the VPU for started.
    EXPECT_EQ(gInitFirst, GetParam().want == RETCODE_SUCCESS ? 1 : 0);
}
// 15 and 16 sit on either side of the limit; 1 and 0x800 lie well inside each range.
INSTANTIATE_TEST_SUITE_P(Pc, RestartPcTest,
                         ::testing::Values(PcCase{1, RETCODE_CODEC_EXIT}, PcCase{15, RETCODE_CODEC_EXIT},
                                           PcCase{16, RETCODE_SUCCESS}, PcCase{0x800, RETCODE_SUCCESS}),
                         [](const auto &info) { return "pc" + std::to_string(info.param.pc_after_reset); });

struct RevCase {
    int revision;
    const uint16_t *image;
    // Counted in 16-bit words, hence the byte sizes divided by 2 in the table: 0x3E000 bytes are
    // 126976 words.
    uint32_t words;
    int hwKind;
};
std::string RevisionName(int revision)
{
    // Indexed by the simulator's revision number, so the order must follow the VPUSIM_REV
    // constants.
    const char *names[] = {"oldest", "rev352AD", "rev32ADF", "rev30363"};
    return names[revision];
}
class RevisionTest : public VpuTest, public ::testing::WithParamInterface<RevCase> {};

TEST_P(RevisionTest, ImageFollowsTheHardwareRevision)
{
    StartSim([](vpusim_config &c) { c.revision = GetParam().revision; });
    codec_handle_t h = 0;
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS) << vpusim_last_error();
    // Compares addresses, not contents: the global must point at the very array chosen for this
    // revision.
    EXPECT_EQ(bit_code, GetParam().image);
    EXPECT_EQ(bit_code_size, GetParam().words);
    EXPECT_TRUE(CodeAreaHoldsImage(GetParam().image, GetParam().words));
    EXPECT_TRUE(vpusim_download_ok());
    EXPECT_EQ(Entry(h)->hwKind, GetParam().hwKind);
}
// The last two revisions share one image and one hardware kind, while the other two each have
// their own.
INSTANTIATE_TEST_SUITE_P(Revisions, RevisionTest,
                         ::testing::Values(RevCase{VPUSIM_REV_OLDEST, bit_code_111, 0x3E000 / 2, 0},
                                           RevCase{VPUSIM_REV_352AD, bit_code_319, 0x39000 / 2, 3},
                                           RevCase{VPUSIM_REV_32ADF, bit_code_213, 0x3E000 / 2, 2},
                                           RevCase{VPUSIM_REV_30363, bit_code_213, 0x3E000 / 2, 2}),
                         [](const auto &info) { return RevisionName(info.param.revision); });

// If two images were equal, the revision test could not tell a wrong choice from a right one by
// looking at the code area.
TEST(FirmwareImages, AreDistinctAtTheirSizes)
{
    EXPECT_NE(memcmp(bit_code_111, bit_code_213, 0x3E000), 0);
    // Compared over 0x39000 bytes, the length of the shorter image, so the read stays inside both
    // arrays.
    EXPECT_NE(memcmp(bit_code_111, bit_code_319, 0x39000), 0);
    EXPECT_NE(memcmp(bit_code_213, bit_code_319, 0x39000), 0);
    EXPECT_NE(memcmp(bit_code_111, bit_code_213, 2 * 2048), 0) << "boot words must differ too";
}

TEST(FirmwareLoad, ReversesGroupsOfFourAndPadsTheLastGroup)
{
    const uint16_t image[6] = {1, 2, 3, 4, 5, 6};
    // Six words are rounded up to whole groups of four, so the output needs room for eight.
    uint16_t out[8];
    // Filled with ones, so the zeros expected as padding must have been written by the call.
    memset(out, 0xFF, sizeof out);
    BitLoadFirmware_qv(out, image, 6);
    // 1 2 3 4 turns into 4 3 2 1. The rest, 5 6, is padded to 5 6 0 0 and then reversed, which
    // puts the padding in front.
    const uint16_t want[8] = {4, 3, 2, 1, 0, 0, 6, 5};
    EXPECT_EQ(memcmp(out, want, sizeof want), 0);
}

struct BootCase {
    int boot_end;
    codec_result_t want;
};
class BootFailureTest : public VpuTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootFailureTest, BootWithoutTheDoneBitFailsAndTheNextStartBootsAgain)
{
    StartSim([](vpusim_config &c) { c.boot_end = GetParam().boot_end; });
    codec_handle_t h = 0x1234;
    EXPECT_EQ(DecInit(&h), GetParam().want);
    // The log line must carry both the name and the number of the result, and end with a line
    // break.
    const std::string line = std::string("[VPU] start failed: ") + vpu_retcode_name(GetParam().want) + " (" +
                             std::to_string(GetParam().want) + ")\n";
    EXPECT_NE(std::string(hu_klog_text()).find(line), std::string::npos) << hu_klog_text();
    EXPECT_EQ(gInitFirst, 0);
    // A failed start must not leave a handle entry taken.
    for (auto &e : gHandleTable)
        EXPECT_FALSE(e.inUse);
    vpusim_cfg()->boot_end = VPUSIM_BOOT_DONE;
    // With the processor stopped the next open takes the full path with download, not the restart
    // of a running one.
    vpusim_stop_processor();
    vpusim_clear_log();
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS);
    EXPECT_EQ(CountWrites(0x004), 2048u);
}
INSTANTIATE_TEST_SUITE_P(Boot, BootFailureTest,
                         ::testing::Values(BootCase{VPUSIM_BOOT_BIT14, RETCODE_FRAME_NOT_COMPLETE},
                                           BootCase{VPUSIM_BOOT_BIT15, RETCODE_INSUFFICIENT_FRAME_BUFFERS},
                                           BootCase{VPUSIM_BOOT_NO_BOOT_BIT, RETCODE_BOOT_FAILED}),
                         [](const auto &info) { return "result" + std::to_string(info.param.want); });

TEST(VpuResultNames, EveryCodeHasItsOwnText)
{
    // 18, 19 and 21 are left out; 18 serves below as the example of a code without a text.
    const codec_result_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20, 22, 23, 24, 25, -10};
    std::set<std::string> seen;
    for (codec_result_t c : codes) {
        std::string n = vpu_retcode_name(c);
        EXPECT_NE(n, "unknown") << c;
        // insert() reports false in second when the text is already in the set, so two codes
        // sharing a name fail here.
        EXPECT_TRUE(seen.insert(n).second) << c << " " << n;
    }
    EXPECT_STREQ(vpu_retcode_name(18), "unknown");
    EXPECT_STREQ(vpu_retcode_name(RETCODE_BOOT_FAILED), "boot failed");
}

TEST_F(StartTest, BootFailureOnARunningProcessorIsNotSkippedNextTime)
{
    StartSim([](vpusim_config &c) { c.boot_end = VPUSIM_BOOT_NO_BOOT_BIT; });
    codec_handle_t h = 0;
    ASSERT_EQ(DecInit(&h), RETCODE_BOOT_FAILED);
    // The processor runs, yet its boot failed: the next open must start it again.
    ASSERT_TRUE(vpusim_running());
    // Changed in place instead of through StartSim, so the next open meets the very processor
    // whose boot has just failed.
    vpusim_cfg()->boot_end = VPUSIM_BOOT_DONE;
    vpusim_clear_log();
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS);
    EXPECT_GT(CountWrites(0x024), 0u) << "restart of the running processor";
    EXPECT_EQ(gInitFirst, 1);
}

enum HangKind { kStopAtBoot, kCallbackTimeout, kNeverAnswersCallback, kNeverAnswersPolled, kStopDuringBoot };
std::string HangName(HangKind k)
{
    // Indexed by the enum value, so the order must follow HangKind.
    const char *names[] = {"StopAtBoot", "CallbackTimeout", "NeverAnswersCallback", "NeverAnswersPolled",
                           "StopDuringBoot"};
    return names[k];
}
class HangTest : public VpuTest, public ::testing::WithParamInterface<HangKind> {};

TEST_P(HangTest, HungStartGivesSixteenAndResetsTheLibrary)
{
    // A first handle while all is well.
    codec_handle_t first = 0;
    // This handle has to disappear as well: a hang in a later start resets the whole library, not
    // just the open that failed.
    ASSERT_EQ(DecInit(&first), RETCODE_SUCCESS);
    ASSERT_TRUE(gHandleTable[0].inUse);
    // The processor stops: the next open restarts it, and that start hangs.
    vpusim_stop_processor();
    // polled opens the decoder without callbacks, so the wait reads registers instead; unregister
    // hides the work buffer from the simulator.
    bool polled = false, unregister = false;
    switch (GetParam()) {
    case kStopAtBoot: vpusim_cfg()->stop_on_command = VPUSIM_STOP_AT_BOOT; break;
    case kCallbackTimeout: vpusim_cfg()->irq_timeout = 1; break;
    case kNeverAnswersCallback: unregister = true; break;
    case kNeverAnswersPolled:
        unregister = true;
        polled = true;
        break;
    case kStopDuringBoot:
        // The long latency keeps the boot unfinished while the registers are polled, so the stop
        // after 20 reads falls in the middle of it.
        vpusim_cfg()->latency = 1000;
        vpusim_cfg()->stop_after_reads = 20;
        polled = true;
        break;
    }
    // Boot never signals when the code buffer is not where the simulator can read it.
    if (unregister)
        hu_phys_unregister(kWorkPhys);
    VpuDecInitParams p = DecParams(0, 0, !polled);
    codec_handle_t h = 0;
    vpusim_clear_log();
    // Calls the entry point directly because the parameters must say whether callbacks are used.
    codec_result_t r = qvr_vpu_dec(VPU_DEC_OP_INIT, &h, &p, nullptr);
    if (unregister) {
        // Registered again before the results are checked, since the next start needs the
        // simulator to read the code buffer.
        ASSERT_EQ(hu_phys_register(kWorkPhys, work_, VPU_WORK_BUF_SIZE), 0);
    }
    EXPECT_EQ(r, RETCODE_CODEC_EXIT);
    EXPECT_EQ(gInitFirst, 0);
    // Covers the handle opened before the hang as well as the failed one.
    for (auto &e : gHandleTable)
        EXPECT_FALSE(e.inUse);
    EXPECT_EQ(GetPendingInst(), nullptr);
    EXPECT_GE(vpusim_find_write(0, 0x024, 0x78, 0), 0) << "software reset after the hang";

    // All knobs back: the next start loads and boots again.
    vpusim_cfg()->stop_on_command = VPUSIM_STOP_NONE;
    vpusim_cfg()->irq_timeout = 0;
    // -1 turns the stop by read count off.
    vpusim_cfg()->stop_after_reads = -1;
    vpusim_cfg()->latency = 3;
    vpusim_stop_processor();
    vpusim_clear_log();
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS) << vpusim_last_error();
    // All the boot words go out again, so nothing from the start before the hang is taken as still
    // valid.
    EXPECT_EQ(CountWrites(0x004), 2048u);
    EXPECT_TRUE(vpusim_code_buffer_ok());
}
INSTANTIATE_TEST_SUITE_P(Hangs, HangTest,
                         ::testing::Values(kStopAtBoot, kCallbackTimeout, kNeverAnswersCallback, kNeverAnswersPolled,
                                           kStopDuringBoot),
                         [](const auto &info) { return HangName(info.param); });

TEST_F(StartTest, EncoderStartsTheVpuToo)
{
    codec_handle_t h = 0;
    ASSERT_EQ(EncInit(&h), RETCODE_SUCCESS) << vpusim_last_error();
    EXPECT_NE(h, 0u);
    EXPECT_EQ(CountWrites(0x004), 2048u);
    // The same work buffer address as work_, kept as an integer.
    EXPECT_EQ(gVirtualBitWorkAddr, (uintptr_t)work_);
    // A decoder open next shares the started VPU.
    vpusim_clear_log();
    codec_handle_t d = 0;
    ASSERT_EQ(DecInit(&d), RETCODE_SUCCESS);
    // No write to 0x000 means that the second open neither stops nor starts the processor.
    EXPECT_EQ(CountWrites(0x000), 0u);
    EXPECT_NE(d, h);
}

}  // namespace
}  // namespace vputest
