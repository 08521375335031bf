// Entry points: instance count, handle table, restarts, the version
// operation, unknown operations and failed opens.
#include <cstring>
#include <string>

#include "fixture.h"

namespace vputest {
namespace {

// Drives the library through qvr_vpu_dec and qvr_vpu_enc and judges it by return codes, by the
// library's globals and by the simulator's log of register writes. Apart from the local memory
// routines, the tests begin from VpuTest's setup: reset globals, fresh buffers and a new
// simulator. A processor start shows up as logged writes, so a test that looks at one open clears
// the log just before it. Decoder and encoder handles share gInitFirst, gMaxInstanceNum and
// gHandleTable. Count puts an instance count into the option bits that DecInit and EncInit pass
// on.
uint32_t Count(uint32_t n) { return n << VPU_OPT_INSTANCE_SHIFT; }

class EntryTest : public VpuTest {};

TEST_F(EntryTest, InstanceCountAboveEightIsRefusedBeforeAnythingStarts)
{
    codec_handle_t h = 0;
    EXPECT_EQ(DecInit(&h, Count(9)), RETCODE_INVALID_PARAM);
    // Still the default that ResetLibrary set: a refused count must not reach the global limit, or
    // later opens would work with it.
    EXPECT_EQ(gMaxInstanceNum, 4);
    EXPECT_EQ(gInitFirst, 0);
    EXPECT_EQ(vpusim_write_count(), 0u);
    EXPECT_TRUE(FillCalls().empty());
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS);
    EXPECT_EQ(CountWrites(0x004), 2048u);
    // Refused without claiming a start: with the last handle gone and the
    // processor still running, the next open restarts and reloads it.
    free_vpu_handle(Entry(h));
    ASSERT_EQ(DecInit(&h, Count(15)), RETCODE_INVALID_PARAM);
    EXPECT_EQ(gInitFirst, 0);
    // Drops the writes of the first start, so that the four counted below can come only from the
    // reopening.
    vpusim_clear_log();
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS);
    EXPECT_EQ(CountWrites(0x024), 4u);
}

// The parameter pairs the count put into the options with the number of handles it must allow. A
// count of 0 selects the default of four.
class InstanceCountTest : public VpuTest, public ::testing::WithParamInterface<std::pair<uint32_t, int>> {};

TEST_P(InstanceCountTest, OptionsSetTheNumberOfHandles)
{
    const int want = GetParam().second;
    std::vector<codec_handle_t> handles(want);
    for (int i = 0; i < want; i++) {
        ASSERT_EQ(DecInit(&handles[i], Count(GetParam().first)), RETCODE_SUCCESS) << i;
        // Entries are handed out in table order, so the i-th open gets index i.
        EXPECT_EQ(Entry(handles[i])->index, i);
    }
    EXPECT_EQ(gMaxInstanceNum, want);
    // Starts nonzero so that the zero checked below proves the failed open wrote the handle,
    // rather than leaving the caller's old value.
    codec_handle_t extra = 0xDEAD;
    EXPECT_EQ(DecInit(&extra, Count(GetParam().first)), RETCODE_NO_FREE_HANDLE);
    EXPECT_EQ(extra, 0u);
}
INSTANTIATE_TEST_SUITE_P(Counts, InstanceCountTest,
                         ::testing::Values(std::make_pair(0u, 4), std::make_pair(1u, 1), std::make_pair(5u, 5),
                                           std::make_pair(8u, 8)),
                         [](const auto &info) { return "count" + std::to_string(info.param.first); });

// EncParams zeroes the record and sets the options in the encoder's own field. Reading them at the
// decoder record's offset would miss both the refused 9 and the accepted 2.
TEST_F(EntryTest, EncoderRecordCarriesTheInstanceCountAtItsOwnOffset)
{
    codec_handle_t h = 0;
    EXPECT_EQ(EncInit(&h, Count(9)), RETCODE_INVALID_PARAM);
    ASSERT_EQ(EncInit(&h, Count(2)), RETCODE_SUCCESS);
    EXPECT_EQ(gMaxInstanceNum, 2);
}

TEST_F(EntryTest, NewHandleEntryHasItsInitialValues)
{
    codec_handle_t h = 0;
    VpuDecInitParams p = DecParams();
    // A flag of 7 must end up as 1 in the entry, while the resolution of 2 is stored as given.
    p.m_iHandleFlag = 7;
    p.m_iResolution = 2;
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, &h, &p, nullptr), RETCODE_SUCCESS);
    vpu_handle_entry_t *e = Entry(h);
    EXPECT_EQ(e, &gHandleTable[0]);
    EXPECT_EQ(e->inUse, 1);
    EXPECT_EQ(e->dispIdx, -1);
    EXPECT_EQ(e->prevDispIdx, -1);
    EXPECT_EQ(e->ringCount, 0);
    EXPECT_EQ(e->dispState, -3);
    EXPECT_EQ(e->dispValue, -1);
    // The entry holds the address of the library's pending-instance slot, not a copy of its
    // content.
    EXPECT_EQ(e->pendingSlot, GetPendingInstPointer());
    EXPECT_EQ(e->handleFlag, 1);
    EXPECT_EQ(e->resolution, 2);
    EXPECT_EQ(e->hwId[0], 0x0000F0A1u);
    EXPECT_EQ(e->hwId[2], 0x00010003u);
}

TEST_F(EntryTest, VersionZeroIsKeptAsZero)
{
    // Changes the live configuration after SetUp has created the simulator; the open below then
    // reads version 0, which must count neither as a failure nor as a reason to store some other
    // value.
    vpusim_cfg()->version = 0;
    codec_handle_t h = 0;
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS);
    EXPECT_EQ(Entry(h)->fwVersion, 0u);
}

// A decoder and an encoder handle keep the library started together: freeing the first leaves
// gInitFirst at 1, and freeing the second clears it.
TEST_F(EntryTest, FreeingTheLastHandleMakesTheNextOpenReloadTheFirmware)
{
    codec_handle_t a = 0, b = 0;
    ASSERT_EQ(DecInit(&a), RETCODE_SUCCESS);
    ASSERT_EQ(EncInit(&b), RETCODE_SUCCESS);
    free_vpu_handle(Entry(a));
    EXPECT_EQ(gInitFirst, 1);
    free_vpu_handle(Entry(b));
    EXPECT_EQ(gInitFirst, 0);
    // The processor still runs; the next open restarts it with a fresh copy.
    ASSERT_TRUE(vpusim_running());
    // Wipes the old code from the work buffer. Without this the image comparison would pass on
    // what the first open left there, even if nothing was reloaded.
    memset(work_, 0, 0x3E000);
    vpusim_clear_log();
    ASSERT_EQ(DecInit(&a), RETCODE_SUCCESS);
    uint32_t words;
    const uint16_t *image = vpusim_expected_image(&words);
    EXPECT_TRUE(CodeAreaHoldsImage(image, words));
    EXPECT_EQ(CountWrites(0x024), 4u);
    EXPECT_EQ(gInitFirst, 1);
}

TEST_F(EntryTest, StartedAndRunningSkipsTheStart)
{
    codec_handle_t a = 0, b = 0;
    ASSERT_EQ(DecInit(&a), RETCODE_SUCCESS);
    vpusim_clear_log();
    // The first open may have recorded fills of its own; they have to go before the list can show
    // that the second open made none.
    FillCalls().clear();
    ASSERT_EQ(DecInit(&b), RETCODE_SUCCESS);
    // Only the version command.
    EXPECT_EQ(CountWrites(0x000), 0u);
    EXPECT_EQ(CountWrites(0x024), 0u);
    EXPECT_EQ(CountWrites(0x164), 1u);
    EXPECT_TRUE(FillCalls().empty()) << "no clear without a start";
}

// gInitFirst is still 1 here, so the flag alone must not decide whether to skip the start. The
// open also has to notice that the processor has stopped, and then downloads the code again with
// 2048 writes to 0x004.
TEST_F(EntryTest, StoppedProcessorIsStartedAgainThoughTheLibraryIsStarted)
{
    codec_handle_t a = 0, b = 0;
    ASSERT_EQ(DecInit(&a), RETCODE_SUCCESS);
    vpusim_stop_processor();
    vpusim_clear_log();
    ASSERT_EQ(DecInit(&b), RETCODE_SUCCESS);
    EXPECT_EQ(CountWrites(0x004), 2048u);
    EXPECT_EQ(CountWrites(0x000), 2u); // stopped for the download, then run
    EXPECT_TRUE(vpusim_running());
}

TEST_F(EntryTest, ResetOfTheGlobalsOnlyWithOne)
{
    codec_handle_t a = 0;
    ASSERT_EQ(DecInit(&a), RETCODE_SUCCESS);
    // Values other than 1 are ignored: after 0 and 2 the start flag and the open entry are
    // unchanged.
    reset_vpu_global_var(0);
    reset_vpu_global_var(2);
    EXPECT_EQ(gInitFirst, 1);
    EXPECT_TRUE(gHandleTable[0].inUse);
    // Taken before the effective reset, because the table entry is cleared by it and the instance
    // could no longer be reached from there.
    CodecInst *inst = gHandleTable[0].inst;
    ASSERT_NE(inst, nullptr);
    reset_vpu_global_var(1);
    EXPECT_EQ(gInitFirst, 0);
    EXPECT_FALSE(gHandleTable[0].inUse);
    // Its codec instance goes with it: none is left in use without a handle.
    EXPECT_FALSE(inst->inUse);
    EXPECT_EQ(CheckInstanceValidity(inst), RETCODE_INVALID_HANDLE);
}

// handle says whether a decoder is opened first, while text and date say whether that buffer is
// passed or replaced by null. copied is separate from want because a call can report an error and
// still fill both buffers.
struct VersionCase {
    const char *name;
    bool handle, text, date;
    codec_result_t want;
    bool copied;
};
class VersionOpTest : public VpuTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionOpTest, CopiesBothTextsWithoutTerminator)
{
    const VersionCase &c = GetParam();
    codec_handle_t h = 0;
    if (c.handle) {
        ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS);
    }
    // Both buffers are longer than their texts, 27 and 16 characters, and are filled with '#'. The
    // '#' just behind each text then shows that no terminator was written.
    char text[32], date[20];
    memset(text, '#', sizeof text);
    memset(date, '#', sizeof date);
    EXPECT_EQ(qvr_vpu_dec(VPU_OP_GET_VERSION, &h, c.text ? text : nullptr, c.date ? date : nullptr), c.want);
    if (c.copied) {
        EXPECT_EQ(std::string(text, 27), "QVR_VPU_C7_ARM32_V4.03.1.01");
        EXPECT_EQ(text[27], '#');
        EXPECT_EQ(std::string(date, 16), "2019/02/15/14:30");
        EXPECT_EQ(date[16], '#');
    } else {
        // One missing buffer stops the copy into the other one too.
        EXPECT_EQ(text[0], '#');
        EXPECT_EQ(date[0], '#');
    }
}
// The null_handle row returns an error yet copies both texts. The null_date row has no handle
// either but reports the parameter error, so the buffers are checked before the handle.
INSTANTIATE_TEST_SUITE_P(
    Version, VersionOpTest,
    ::testing::Values(VersionCase{"handle", true, true, true, RETCODE_SUCCESS, true},
                      VersionCase{"null_handle", false, true, true, RETCODE_INVALID_HANDLE, true},
                      VersionCase{"null_text", true, false, true, RETCODE_INVALID_PARAM, false},
                      VersionCase{"null_date", false, true, false, RETCODE_INVALID_PARAM, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EntryTest, VersionWithoutHandlePointer)
{
    // Sized to the exact text lengths, which leaves no room for a terminator. A null handle
    // pointer gives the same answer as a pointer to a zero handle, and the text is copied here as
    // well.
    char text[27], date[16];
    EXPECT_EQ(qvr_vpu_dec(VPU_OP_GET_VERSION, nullptr, text, date), RETCODE_INVALID_HANDLE);
    EXPECT_EQ(memcmp(text, "QVR_VPU", 7), 0);
}

TEST_F(EntryTest, OperationsNotInTheLibraryAnswerUnknown)
{
    codec_handle_t h = 0;
    ASSERT_EQ(DecInit(&h), RETCODE_SUCCESS);
    for (int op : {5, 15, 23, 24, 26, 0x2FFF, 0x3001, -1})
        EXPECT_EQ(qvr_vpu_dec(op, &h, nullptr, nullptr), RETCODE_INVALID_COMMAND) << op;
    // The handle belongs to a decoder, yet these answer unknown command rather than invalid
    // handle: the operation number is checked before the kind of handle.
    for (int op : {2, 17, 19, 0x3000, -1})
        EXPECT_EQ(qvr_vpu_enc(op, &h, nullptr, nullptr), RETCODE_INVALID_COMMAND) << op;
    // A decoder's handle is no encoder's.
    for (int op : {1, 16, 18, 32})
        EXPECT_EQ(qvr_vpu_enc(op, &h, nullptr, nullptr), RETCODE_INVALID_HANDLE) << op;
}

// Each init call lacks one argument. A missing record is a parameter error and a missing handle
// pointer a handle error, and both are found before a register is written.
TEST_F(EntryTest, MissingRecordOrHandlePointer)
{
    codec_handle_t h = 0;
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, &h, nullptr, nullptr), RETCODE_INVALID_PARAM);
    VpuDecInitParams p = DecParams();
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, nullptr, &p, nullptr), RETCODE_INVALID_HANDLE);
    EXPECT_EQ(qvr_vpu_enc(VPU_ENC_OP_INIT, &h, nullptr, nullptr), RETCODE_INVALID_PARAM);
    EXPECT_EQ(vpusim_write_count(), 0u);
}

struct OpenCase {
    const char *name;
    bool encoder;
    int revision;
    int codec;
    codec_result_t want;
};
class FailedOpenTest : public VpuTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(FailedOpenTest, FailedOpenGivesItsEntryBack)
{
    const OpenCase &c = GetParam();
    // Replaces the simulator that SetUp created. DecParams and EncParams ask for the register base
    // at each call, so the opens below reach the new one.
    StartSim([&](vpusim_config &cfg) { cfg.revision = c.revision; });
    // This handle stays open through the failures, which keeps the library started and accounts
    // for the single used entry counted at the end.
    codec_handle_t keep = 0;
    ASSERT_EQ(DecInit(&keep), RETCODE_SUCCESS);
    // Far more failed opens than entries: none of them keeps one.
    for (int i = 0; i < 3 * VPU_MAX_INSTANCES; i++) {
        // Preset to a nonzero value, so a zero afterwards shows that the failed open cleared it.
        // If failed opens kept their entries, the three free ones would run out and the fourth
        // round would return RETCODE_NO_FREE_HANDLE instead of want.
        codec_handle_t h = 0xBAD;
        EXPECT_EQ(c.encoder ? EncInit(&h, 0, c.codec) : DecInit(&h, 0, c.codec), c.want) << i;
        EXPECT_EQ(h, 0u);
    }
    int used = 0;
    for (auto &e : gHandleTable)
        used += e.inUse;
    EXPECT_EQ(used, 1);
    EXPECT_EQ(gInitFirst, 1);
    // Three more handles plus the kept one fill the default limit of four, so all the entries
    // given back are really usable.
    std::vector<codec_handle_t> more(3);
    for (auto &h : more)
        EXPECT_EQ(DecInit(&h), RETCODE_SUCCESS);
}
// An encoder open with codec 1 is a parameter error, while the decoder answers "not supported"
// even for -1 and 15. The two paths must keep their different codes.
INSTANTIATE_TEST_SUITE_P(
    Opens, FailedOpenTest,
    ::testing::Values(OpenCase{"dec_codec8", false, VPUSIM_REV_30363, 8, RETCODE_NOT_SUPPORTED},
                      OpenCase{"dec_codec15", false, VPUSIM_REV_30363, 15, RETCODE_NOT_SUPPORTED},
                      OpenCase{"dec_negative", false, VPUSIM_REV_30363, -1, RETCODE_NOT_SUPPORTED},
                      OpenCase{"dec_jpeg_on_352ad", false, VPUSIM_REV_352AD, 10, RETCODE_NOT_SUPPORTED},
                      OpenCase{"dec_codec12_on_oldest", false, VPUSIM_REV_OLDEST, 12, RETCODE_NOT_SUPPORTED},
                      OpenCase{"enc_jpeg_on_352ad", true, VPUSIM_REV_352AD, 10, RETCODE_NOT_SUPPORTED},
                      OpenCase{"enc_jpeg_on_32adf", true, VPUSIM_REV_32ADF, 10, RETCODE_NOT_SUPPORTED},
                      OpenCase{"enc_codec1", true, VPUSIM_REV_30363, 1, RETCODE_INVALID_PARAM}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EntryTest, SupportedCodecsPerHardware)
{
    struct {
        int revision, codec;
        bool encoder;
        codec_result_t want;
    } cases[] = {
        {VPUSIM_REV_30363, 10, false, RETCODE_SUCCESS}, {VPUSIM_REV_OLDEST, 10, false, RETCODE_SUCCESS},
        {VPUSIM_REV_30363, 12, false, RETCODE_SUCCESS}, {VPUSIM_REV_30363, 14, false, RETCODE_SUCCESS},
        {VPUSIM_REV_30363, 10, true, RETCODE_SUCCESS},  {VPUSIM_REV_OLDEST, 10, true, RETCODE_SUCCESS},
    };
    for (auto &c : cases) {
        // The rounds do not close their handles. Clearing the globals makes the next open start
        // from scratch on the newly created simulator, instead of adding to the old table.
        ResetLibrary();
        StartSim([&](vpusim_config &cfg) { cfg.revision = c.revision; });
        codec_handle_t h = 0;
        EXPECT_EQ(c.encoder ? EncInit(&h, 0, c.codec) : DecInit(&h, 0, c.codec), c.want)
            << "revision " << c.revision << " codec " << c.codec;
    }
}

TEST_F(EntryTest, MissingCallbacksUseTheLocalRoutines)
{
    // Built by hand because DecInit would put the recording callbacks back in.
    VpuDecInitParams p = DecParams();
    p.m_Memcpy = nullptr;
    p.m_Memset = nullptr;
    p.m_Interrupt = nullptr;
    codec_handle_t h = 0;
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, &h, &p, nullptr), RETCODE_SUCCESS);
    EXPECT_EQ(vpu_memcpy, &vpu_local_mem_cpy);
    EXPECT_EQ(vpu_memset, &vpu_local_mem_set);
    // Unlike copy and fill, the interrupt callback has no local substitute and stays null.
    EXPECT_EQ(vpu_interrupt, nullptr);
    EXPECT_TRUE(FillCalls().empty());
}

TEST(LocalMemRoutines, CopyAndFillEveryAlignment)
{
    // The 8-byte alignment turns the offsets below into real address alignments. The furthest byte
    // touched is at 4 + 4 + 32 = 40, so the rest of the 64 compared bytes guards against overruns.
    alignas(8) uint8_t src[64], dst[64], want[64];
    for (int i = 0; i < 64; i++)
        src[i] = (uint8_t)(i * 7 + 1);
    for (int so : {0, 1, 2, 4})
        for (int d0 : {0, 3, 4})
            for (unsigned len : {0u, 1u, 3u, 4u, 5u, 17u, 32u}) {
                memset(dst, 0xEE, sizeof dst);
                memset(want, 0xEE, sizeof want);
                memcpy(want + d0, src + so, len);
                EXPECT_EQ(vpu_local_mem_cpy(dst + d0, src + so, len, 0), dst + d0);
                EXPECT_EQ(memcmp(dst, want, sizeof dst), 0) << so << " " << d0 << " " << len;
                memset(dst, 0xEE, sizeof dst);
                memset(want, 0xEE, sizeof want);
                memset(want + d0 + so, 0x5A, len);
                // Only the low byte of the fill value counts: 0x15A must store 0x5A.
                EXPECT_EQ(vpu_local_mem_set(dst + d0 + so, 0x15A, len, 1), dst + d0 + so);
                EXPECT_EQ(memcmp(dst, want, sizeof dst), 0) << so << " " << d0 << " " << len;
            }
    // Overlapping areas move like memmove.
    uint8_t buf[16];
    for (int i = 0; i < 16; i++)
        buf[i] = (uint8_t)i;
    // The target starts inside the source. A plain forward byte copy would repeat 0, 1 through the
    // area; the right result puts 0 to 7 at positions 2 to 9 and leaves 10 to 15 alone.
    vpu_local_mem_cpy(buf + 2, buf, 8, 0);
    const uint8_t moved[16] = {0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(memcmp(buf, moved, 16), 0);
}

}  // namespace
}  // namespace vputest
