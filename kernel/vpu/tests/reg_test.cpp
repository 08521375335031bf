// Register layer: command issue, instance pool, version read, software
// reset and the bounded wait.
#include <cstring>
#include <string>

#include "fixture.h"

namespace vputest {
namespace {

// Drives the register layer against a simulated VPU and judges it largely by the log of register
// writes the simulator keeps. The fixture opens a decoder first, so a case starts with a running
// VPU, instance 0 taken and an empty log. It then pokes simulator registers or turns a fault knob
// through vpusim_cfg(), calls the function under test and compares its result, the write log or
// the read counters. The parameterised fixtures derive from the same class and so share that
// starting point.
class RegTest : public VpuTest {
protected:
    void SetUp() override
    {
        VpuTest::SetUp();
        codec_handle_t h = 0;
        // A started VPU with the simulator's window in place.
        ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS);
        // The open writes many registers itself. Dropping them lets a test compare the whole log
        // with an exact list.
        vpusim_clear_log();
    }
};

TEST_F(RegTest, CommandIsWrittenLastAfterBusyIndexAndStandards)
{
    // Within a row std, aux and index all differ, so two values swapped between registers would
    // show.
    struct {
        int std, aux, index;
        uint32_t work;
    } cases[] = {{2, 0, 1, 0x41000000u}, {0, 1, 3, 0x41100000u}, {8, 0, 2, 0x42000000u}, {13, 5, 0, 0x43000000u}};
    for (auto &c : cases) {
        CodecInst inst;
        memset(&inst, 0, sizeof inst);
        inst.instIndex = c.index;
        inst.codecMode = c.std;
        inst.codecModeAux = c.aux;
        // Standards up to 7 keep their work buffer in the decoder half, 8 and above in the encoder
        // half. Rows 2 and 0 take the first branch, 8 and 13 the second.
        if (c.std <= 7)
            inst.CodecInfo.dec.workBuf = c.work;
        else
            inst.CodecInfo.enc.workBuf = c.work;
        vpusim_clear_log();
        BitIssueCommand(&inst, PIC_RUN);
        // The list is the complete log in order. The command number in 0x164 comes last because
        // the processor acts on it, so its operands must already be in place.
        std::vector<std::pair<uint32_t, uint32_t>> want = {
            {0x104, c.work}, {0x160, 1}, {0x168, (uint32_t)c.index}, {0x16C, (uint32_t)c.std},
            {0x178, (uint32_t)c.aux}, {0x164, 3}};
        EXPECT_EQ(Writes(), want) << "standard " << c.std;
    }
    vpusim_clear_log();
    // Without an instance there is no work buffer, so 0x104 is not written, and index, standard
    // and aux go out as 0.
    BitIssueCommand(nullptr, FIRMWARE_GET);
    std::vector<std::pair<uint32_t, uint32_t>> want = {{0x160, 1}, {0x168, 0}, {0x16C, 0}, {0x178, 0}, {0x164, 15}};
    EXPECT_EQ(Writes(), want);
    vpusim_stats st;
    vpusim_get_stats(&st);
    EXPECT_EQ(st.protocol_errors, 0u);
}

// Same writes as a FIRMWARE_GET without an instance, but with 0x16C ahead of 0x168. It proves that
// the simulator's error counter reacts, which gives the zero expected in the previous test its
// meaning.
TEST_F(RegTest, SimulatorFlagsACommandIssuedOutOfOrder)
{
    VpuWriteReg(0x160, 1);
    VpuWriteReg(0x16C, 0);
    VpuWriteReg(0x168, 0);
    VpuWriteReg(0x178, 0);
    VpuWriteReg(0x164, 15);
    vpusim_stats st;
    vpusim_get_stats(&st);
    EXPECT_EQ(st.protocol_errors, 1u);
}

TEST_F(RegTest, InstanceValidityFollowsTheConfiguredCount)
{
    // The pool has more slots than this limit. Slots from 4 upwards exist in memory but must be
    // refused.
    gMaxInstanceNum = 4;
    // Every slot is marked in use, so slots 4 and 5 can be refused for their position alone.
    for (auto &i : codecInstPool)
        i.inUse = 1;
    codecInstPool[2].codecMode = 3;
    codecInstPool[3].codecMode = 8;
    EXPECT_EQ(CheckInstanceValidity(&codecInstPool[2]), RETCODE_SUCCESS);
    EXPECT_EQ(CheckInstanceValidity(&codecInstPool[5]), RETCODE_INVALID_HANDLE);
    // Index 4 is the first one past a limit of 4, the exact edge of the range check.
    EXPECT_EQ(CheckInstanceValidity(&codecInstPool[4]), RETCODE_INVALID_HANDLE);
    EXPECT_EQ(CheckInstanceValidity(nullptr), RETCODE_INVALID_HANDLE);
    // Being in use is not enough: the pointer must be an entry of the pool.
    CodecInst foreign;
    memset(&foreign, 0, sizeof foreign);
    foreign.inUse = 1;
    EXPECT_EQ(CheckInstanceValidity(&foreign), RETCODE_INVALID_HANDLE);
    codecInstPool[1].inUse = 0;
    EXPECT_EQ(CheckInstanceValidity(&codecInstPool[1]), RETCODE_INVALID_HANDLE);

    // 0 accepts and 2 refuses. Modes 0 and 7 are decoders, 8, 11 and 13 are encoders, and 9, 12
    // and -1 are refused by both checks.
    struct {
        int std;
        int dec, enc;
    } kinds[] = {{0, 0, 2}, {7, 0, 2}, {8, 2, 0}, {9, 2, 2}, {11, 2, 0}, {12, 2, 2}, {13, 2, 0}, {-1, 2, 2}};
    for (auto &k : kinds) {
        codecInstPool[0].codecMode = k.std;
        EXPECT_EQ(CheckDecInstanceValidity(&codecInstPool[0]), k.dec) << k.std;
        EXPECT_EQ(CheckEncInstanceValidity(&codecInstPool[0]), k.enc) << k.std;
    }
    // The limit is read at each call: slot 5, refused above, passes once the count is 8.
    gMaxInstanceNum = 8;
    EXPECT_EQ(CheckInstanceValidity(&codecInstPool[5]), RETCODE_SUCCESS);
}

TEST_F(RegTest, InstancePoolHandsOutOnlyTheConfiguredInstances)
{
    // The decoder opened by the fixture holds instance 0.
    codecInstPool[0].inUse = 0;
    gMaxInstanceNum = 2;
    CodecInst *a, *b, *c;
    // Free slots are handed out from the lowest index up, so the first two requests give slots 0
    // and 1.
    ASSERT_EQ(GetCodecInstance(&a), 0);
    ASSERT_EQ(GetCodecInstance(&b), 0);
    EXPECT_EQ(a, &codecInstPool[0]);
    EXPECT_EQ(b, &codecInstPool[1]);
    // With both slots taken the call returns 1 and sets the pointer to null, so the caller is not
    // left with a stale value.
    EXPECT_EQ(GetCodecInstance(&c), 1);
    EXPECT_EQ(c, nullptr);
    FreeCodecInstance(a);
    ASSERT_EQ(GetCodecInstance(&c), 0);
    EXPECT_EQ(c, a);
    // Initialising again while slots are still handed out also returns 0.
    EXPECT_EQ(InitCodecInstancePool(), 0);
}

TEST_F(RegTest, StartClearsAndReindexesThePool)
{
    // Nothing in this test sets an index; the values come from the start done in the fixture.
    EXPECT_EQ(codecInstPool[3].instIndex, 3);
    EXPECT_EQ(codecInstPool[7].instIndex, 7);
    EXPECT_EQ(GetPendingInst(), nullptr);
}

enum VersionFault { kOk, kStopped, kPending, kZero, kBusyStuck, kStopsOnCommand };
struct VersionReadCase {
    VersionFault fault;
    int want;
    // Whether the command must reach 0x164. A stopped processor or a pending instance has to be
    // refused before that write.
    bool issued;
};
std::string FaultName(VersionFault f)
{
    // Indexed by the enum value, so the order here must follow VersionFault.
    const char *names[] = {"Ok", "Stopped", "Pending", "Zero", "BusyStuck", "StopsOnCommand"};
    return names[f];
}
class VersionReadTest : public RegTest, public ::testing::WithParamInterface<VersionReadCase> {};

TEST_P(VersionReadTest, Results)
{
    const VersionReadCase &c = GetParam();
    switch (c.fault) {
    case kOk: break;
    case kStopped: vpusim_stop_processor(); break;
    // Registered by hand; no decode is running.
    case kPending: SetPendingInst(&codecInstPool[0]); break;
    case kZero: vpusim_cfg()->version = 0; break;
    case kBusyStuck: vpusim_cfg()->busy_stuck = 1; break;
    // 15 is the number FIRMWARE_GET writes to 0x164, so the processor stops just as the version
    // command arrives.
    case kStopsOnCommand: vpusim_cfg()->stop_on_command = 15; break;
    }
    // A marker value: after a failure it must still be there, which shows that the output is
    // written on success only.
    uint32_t v = 0xFFFF;
    EXPECT_EQ(VPU_GetVersionInfo(&v), c.want);
    EXPECT_EQ(CountWrites(0x164) == 1, c.issued);
    EXPECT_EQ(v, c.want == 0 ? cfg_.version : 0xFFFFu);
    ClearPendingInst();
}
INSTANTIATE_TEST_SUITE_P(Version, VersionReadTest,
                         ::testing::Values(VersionReadCase{kOk, RETCODE_SUCCESS, true},
                                           VersionReadCase{kStopped, RETCODE_NOT_INITIALIZED, false},
                                           VersionReadCase{kPending, RETCODE_FRAME_NOT_COMPLETE, false},
                                           VersionReadCase{kZero, RETCODE_FAILURE, true},
                                           VersionReadCase{kBusyStuck, RETCODE_CODEC_EXIT, true},
                                           VersionReadCase{kStopsOnCommand, RETCODE_CODEC_EXIT, true}),
                         [](const auto &info) { return FaultName(info.param.fault); });

struct ResetCase {
    int mode; // 0, 1, 2; 3 for the second reset
    // Whether the reset must first go through the 0x10F0 handshake.
    bool drain;
    uint32_t value;
};
class ResetModeTest : public RegTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetModeTest, DrainAndResetValuePerMode)
{
    const ResetCase &c = GetParam();
    // Mode 3 is never passed to VPU_SWReset; it only selects the second reset function here.
    EXPECT_EQ(c.mode == 3 ? VPU_SWReset2() : VPU_SWReset(c.mode), RETCODE_SUCCESS);
    std::vector<std::pair<uint32_t, uint32_t>> want;
    want.push_back({0x170, 0}); // nothing pending: the clear goes to the enable register
    if (c.drain) {
        // 0x11 requests the drain and 0 withdraws it, both before the reset register is touched.
        want.push_back({0x10F0, 0x11});
        want.push_back({0x10F0, 0});
    }
    want.push_back({0x024, c.value});
    want.push_back({0x024, 0});
    EXPECT_EQ(Writes(), want);
}
// Modes 0 and 1 write the same reset value and differ only in the drain.
INSTANTIATE_TEST_SUITE_P(Modes, ResetModeTest,
                         ::testing::Values(ResetCase{0, true, 0x78}, ResetCase{1, false, 0x78},
                                           ResetCase{2, true, 0x1E0}, ResetCase{3, true, 0x08}),
                         [](const auto &info) {
                             return info.param.mode == 3 ? std::string("SecondReset")
                                                         : "Mode" + std::to_string(info.param.mode);
                         });

TEST_F(RegTest, ResetKeepsTheStateOfADecodeThatStoppedEarly)
{
    // Pokes set the simulator's registers without entering the write log: a stop reason in 0x174
    // and a pending interrupt in 0x010.
    vpusim_poke(0x174, 0x400);
    vpusim_poke(0x010, 1);
    // Mode 1 does not drain, so the log holds just the reset and the clear.
    ASSERT_EQ(VPU_SWReset(1), RETCODE_SUCCESS);
    // The reason survives until the reset is done; only then is the pending interrupt cleared.
    std::vector<std::pair<uint32_t, uint32_t>> want = {{0x024, 0x78}, {0x024, 0}, {0x174, 0}, {0x00C, 1}};
    EXPECT_EQ(Writes(), want);
    // The second reset clears first, whatever the reason.
    vpusim_poke(0x174, 0x400);
    vpusim_poke(0x010, 1);
    vpusim_clear_log();
    ASSERT_EQ(VPU_SWReset2(), RETCODE_SUCCESS);
    EXPECT_EQ(Writes()[0], std::make_pair(0x174u, 0u));
    EXPECT_EQ(Writes()[1], std::make_pair(0x00Cu, 1u));
}

TEST_F(RegTest, ExhaustedPollsGiveSixteen)
{
    vpusim_cfg()->drain_never = 1;
    EXPECT_EQ(VPU_SWReset(0), RETCODE_CODEC_EXIT);
    EXPECT_EQ(VPU_SWReset(2), RETCODE_CODEC_EXIT);
    EXPECT_EQ(VPU_SWReset2(), RETCODE_CODEC_EXIT);
    EXPECT_EQ(VPU_SWReset(1), RETCODE_SUCCESS) << "mode 1 does not drain";
    vpusim_cfg()->drain_never = 0;
    // With the drain working again, only the poll for the end of the reset can run out.
    vpusim_cfg()->reset_never = 1;
    EXPECT_EQ(VPU_SWReset(1), RETCODE_CODEC_EXIT);
    EXPECT_NE(hu_klog_count("software reset did not finish"), 0u);
    // A processor that stops while the reset runs ends the poll at once.
    vpusim_cfg()->stop_after_reads = 10;
    vpusim_stats before, after;
    vpusim_get_stats(&before);
    EXPECT_EQ(VPU_SWReset(0), RETCODE_CODEC_EXIT);
    vpusim_get_stats(&after);
    // reset_never is still set, so a poll that ignored the stop would go on to its limit and read
    // far more often.
    EXPECT_LT(after.reads - before.reads, 100u);
}

TEST_F(RegTest, SettlingRegisterIsReadUntilZeroAtMostThirtyTwoTimes)
{
    // Uses up whatever the set-up writes left unsettled, so that the next count starts clean.
    vpu_settle();
    vpusim_cfg()->settle_reads = 5;
    vpusim_stats a, b;
    vpusim_get_stats(&a);
    vpu_settle();
    vpusim_get_stats(&b);
    EXPECT_EQ(b.reads - a.reads, 1u) << "nothing written since: settled";
    VpuWriteReg(0x00C, 1);
    vpusim_get_stats(&a);
    vpu_settle();
    vpusim_get_stats(&b);
    // Five non-zero reads plus the one that finally sees zero make six.
    EXPECT_EQ(b.reads - a.reads, 6u);
    vpusim_cfg()->settle_reads = 1000;
    VpuWriteReg(0x00C, 1);
    vpusim_get_stats(&a);
    vpu_settle();
    vpusim_get_stats(&b);
    EXPECT_EQ(b.reads - a.reads, 32u);
}

// Global because the interrupt callback takes no argument through which a counter could be passed.
int g_callbacks;
int CountingNoReason()
{
    g_callbacks++;
    return 0;
}

TEST_F(RegTest, BoundedWaitEndsOnEveryHang)
{
    u32 reason = 0;
    // Nothing in flight, interrupt callback returns without a reason.
    vpu_set_callbacks(nullptr, nullptr, CountingNoReason, nullptr, nullptr, nullptr, nullptr);
    g_callbacks = 0;
    EXPECT_EQ(vpu_wait(VPU_WAIT_REASON, &reason), VPU_WAIT_EXHAUSTED);
    EXPECT_EQ(g_callbacks, VPU_WAIT_CALLBACK_LIMIT);
    // The callback reports a time-out.
    vpu_set_callbacks(nullptr, nullptr, vpusim_interrupt, nullptr, nullptr, nullptr, nullptr);
    vpusim_cfg()->irq_timeout = 1;
    EXPECT_EQ(vpu_wait(VPU_WAIT_REASON, &reason), VPU_WAIT_TIMEOUT);
    vpusim_cfg()->irq_timeout = 0;
    // A pure poll runs out after 0x7FFFF rounds.
    vpu_set_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    vpusim_stats a, b;
    vpusim_get_stats(&a);
    EXPECT_EQ(vpu_wait(VPU_WAIT_REASON, &reason), VPU_WAIT_EXHAUSTED);
    vpusim_get_stats(&b);
    // Each round reads two registers, so 0x7FFFF rounds make 1048574 reads.
    EXPECT_EQ(b.reads - a.reads, 2ull * VPU_POLL_LIMIT);
    // Busy forever while the processor runs.
    VpuWriteReg(0x160, 1);
    EXPECT_EQ(vpu_wait(VPU_WAIT_NOT_BUSY, nullptr), VPU_WAIT_EXHAUSTED);
    EXPECT_EQ(vpu_wait_busy_cleared(), RETCODE_CODEC_EXIT);
    // The processor stops.
    vpusim_stop_processor();
    EXPECT_EQ(vpu_wait(VPU_WAIT_REASON, &reason), VPU_WAIT_STOPPED);
    // After a stop no reason can arrive any more, but a wait for the end of the busy state counts
    // as fulfilled.
    EXPECT_EQ(vpu_wait(VPU_WAIT_NOT_BUSY, nullptr), VPU_WAIT_DONE);
}

TEST_F(RegTest, WaitReturnsTheReasonOfACommand)
{
    // A command without decoder meaning in the simulator.
    VpuWriteReg(0x170, 0xC046);
    CodecInst inst;
    memset(&inst, 0, sizeof inst);
    BitIssueCommand(&inst, ENC_PARA_SET);
    u32 reason = 0;
    ASSERT_EQ(vpu_wait(VPU_WAIT_REASON, &reason), VPU_WAIT_DONE);
    // 0x40 is bit 6, one of the bits enabled by the mask 0xC046 above.
    EXPECT_EQ(reason, 0x40u);
    EXPECT_FALSE(VPU_IsBusy());
    // Without the enable bit the command ends on the busy flag alone.
    VpuWriteReg(0x174, 0);
    VpuWriteReg(0x170, 0);
    BitIssueCommand(&inst, ENC_PARA_SET);
    EXPECT_EQ(vpu_wait_busy_cleared(), RETCODE_SUCCESS);
    EXPECT_EQ(VpuReadReg(0x174), 0u);
}

TEST_F(RegTest, InterruptStateIsClearedThroughTheStatus)
{
    vpusim_poke(0x010, 1);
    vpu_clear_interrupt_state();
    std::vector<std::pair<uint32_t, uint32_t>> pending = {{0x174, 0}, {0x00C, 1}};
    EXPECT_EQ(Writes(), pending);
    vpusim_clear_log();
    // The write to 0x00C has dropped the pending status, so the same call now takes the idle path
    // and clears the enable register instead.
    vpu_clear_interrupt_state();
    std::vector<std::pair<uint32_t, uint32_t>> idle = {{0x170, 0}};
    EXPECT_EQ(Writes(), idle);
}

TEST_F(RegTest, JpegUnitStatus)
{
    // Only the two lowest status bits count: 1, 2 and 3 mean not busy, while 4 and 0xC have both
    // bits clear and read as busy.
    struct {
        uint32_t status;
        int busy;
    } cases[] = {{0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {0xC, 1}};
    for (auto &c : cases) {
        vpusim_poke(0x3004, c.status);
        EXPECT_EQ(JPU_IsBusy(), c.busy) << c.status;
        EXPECT_EQ(JPU_GetStatus(), c.status);
    }
    vpusim_clear_log();
    // A zero mask must not cause a register write at all.
    JPU_ClrStatus(0);
    EXPECT_EQ(vpusim_write_count(), 0u);
    JPU_ClrStatus(5);
    EXPECT_EQ(Writes()[0], std::make_pair(0x3004u, 5u));
    // The result is the program counter itself, not just 0 or 1.
    EXPECT_EQ(VPU_IsInit(), cfg_.pc_running);
}

}  // namespace
}  // namespace vputest
