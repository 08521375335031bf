// Log formatter, CRC, chip-layer wrappers and the data randomizer.
#include <cstring>
#include <set>
#include <string>

#include "fixture.h"

namespace nandtest {
namespace {

// Empties the shared log before running fn and copies its text out afterwards, so the result holds
// just what fn printed. Earlier log content is lost. fn is a plain function pointer, so a lambda
// passed here cannot capture anything.
std::string Printed(void (*fn)())
{
    hu_klog_clear();
    fn();
    return hu_klog_text();
}

// Compares whole outputs, so an extra character fails a row. The table fixes these rules: an
// unknown conversion becomes one space, a bare \n gains a \r while an existing \r\n is not
// doubled, the same expansion applies inside a %s argument, and %x prints upper-case digits just
// as %X does.
TEST(QnftlPrintf, ConversionsAndLineEnds)
{
    hu_kernel_reset();
    struct Case {
        void (*fn)();
        const char *want;
    } cases[] = {
        {[] { QNFTL_printf("%q"); }, " "},
        {[] { QNFTL_printf("a\n"); }, "a\r\n"},
        {[] { QNFTL_printf("a\r\nb"); }, "a\r\nb"},
        {[] { QNFTL_printf("%d|%d", -5, 0); }, "-5|0"},
        {[] { QNFTL_printf("%u", 4000000000u); }, "4000000000"},
        {[] { QNFTL_printf("%x %X", 0xabu, 0u); }, "AB 0"},
        {[] { QNFTL_printf("<%s>", "x\ny"); }, "<x\r\ny>"},
        {[] { QNFTL_printf("%% %c", 'z'); }, "% z"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Printed(c.fn), c.want);
    // At most 255 characters reach the log.
    std::string longtext(400, 'k');
    hu_klog_clear();
    QNFTL_printf("%s", longtext.c_str());
    EXPECT_EQ(hu_klog_size(), 255u);
    char buf[64];
    // The return value counts the characters without the terminator: "v124" gives 4.
    EXPECT_EQ(QNFTL_sprintf(buf, "v%d", 124), 4);
    EXPECT_STREQ(buf, "v124");
}

TEST(QnftlCrc, TableAndKnownValues)
{
    EXPECT_EQ(CRC32_TABLE[1], 0x90910101u);
    EXPECT_EQ(CRC32_TABLE[128], 0xD8018001u);
    // The third argument is the running CRC to continue from, so a zero length hands it back
    // unchanged. FWUG_CalcCrc8 gives the same value for "abc", which ties both routines to a start
    // of 0.
    EXPECT_EQ(QNFTL_CalcCRC("abc", 3, 0), 0x911614F3u);
    EXPECT_EQ(QNFTL_CalcCRC("", 0, 0x1234u), 0x1234u);
    EXPECT_EQ(FWUG_CalcCrc8("abc", 3), 0x911614F3u);
    uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t without45[6] = {1, 2, 3, 4, 7, 8};
    // The last argument selects which words count. With 0, the words at index 4 and 5 are left out
    // (1 2 3 4 7 8); with 1, the CRC equals that of 1 2 3 4 0 8; with 2, all eight words are used.
    EXPECT_EQ(CalCRC_ROMFile(words, 32, 0, 0), FWUG_CalcCrcI(0, without45, 6));
    uint32_t zero6[6] = {1, 2, 3, 4, 0, 8};
    EXPECT_EQ(CalCRC_ROMFile(words, 32, 0, 1), FWUG_CalcCrcI(0, zero6, 6));
    EXPECT_EQ(CalCRC_ROMFile(words, 32, 0, 2), FWUG_CalcCrc(words, 8));
    // Words are fed least significant byte first.
    uint32_t w = 0x00636261;
    // 0x00636261 is fed as 61 62 63 00, which is "abc" with its terminator, so the byte count has
    // to be 4 and not 3.
    EXPECT_EQ(FWUG_CalcCrc(&w, 1), QNFTL_CalcCRC("abc\0", 4, 0));
    // 16384 bytes is the largest request served. One byte more returns null, so a caller has to
    // test the pointer.
    EXPECT_NE(FWUG_GetTempBuffer(16384), nullptr);
    EXPECT_EQ(FWUG_GetTempBuffer(16385), nullptr);
    EXPECT_EQ(FWUG_CheckBattery(), 1);
    EXPECT_EQ(QNFTL_malloc(16), nullptr);
}

class Wrappers : public NandTest {};

TEST_F(Wrappers, SecondPlanePendingIsAssertedAndTheOperationRuns)
{
    CreateSim({"K9F4G08U0D", 32, 1});
    ASSERT_EQ(Mount(), 0);
    QNFTL_OBJECT_T *o = O();
    o->uiCurrentDieIndex = 0;
    std::vector<uint32_t> data(o->uiBytesPerPage / 4, 0x5A5A5A5A);
    uint32_t tag[3] = {0x02FFFFFFu, 1, 2};
    uint32_t page = 31u << o->uiPagesPerBlockShift; // a free block at the end
    nandsim_counters before, after;
    nandsim_get_counters(&before);
    // Sets up a pending first plane by hand. No program is sent for it, so the counters taken just
    // before may rise only by the one write below.
    o->enumLastStatus[0] = DIE_LAST_STATUS_WRITE_PLANE0;
    hu_klog_clear();
    // A failed assertion is only logged: the write still returns 1, programs one page and moves
    // the die status on to DIE_LAST_STATUS_WRITE.
    EXPECT_EQ(QNFTL_IO_WritePage(o, page, data.data(), tag, 12, 0), 1);
    EXPECT_NE(std::string(hu_klog_text()).find("[NAND\t\t] [ASSERT] QNFTL_IO_WritePage:"), std::string::npos);
    EXPECT_NE(std::string(hu_klog_text()).find(
                  "pQnftlObj->enumLastStatus[pQnftlObj->uiCurrentDieIndex] != DIE_LAST_STATUS_WRITE_PLANE0"),
              std::string::npos);
    nandsim_get_counters(&after);
    EXPECT_EQ(after.programs, before.programs + 1);
    EXPECT_EQ(o->enumLastStatus[0], DIE_LAST_STATUS_WRITE);
    // The last-page write without a pending first page asserts the other text.
    hu_klog_clear();
    // The write above left the status at DIE_LAST_STATUS_WRITE, so the opposite condition fails
    // here. It goes to page + 1 because page is already programmed.
    QNFTL_IO_MultiPlane_WriteLastPage(o, page + 1, data.data(), tag, 12);
    EXPECT_NE(std::string(hu_klog_text()).find(
                  "pQnftlObj->enumLastStatus[pQnftlObj->uiCurrentDieIndex] == DIE_LAST_STATUS_WRITE_PLANE0"),
              std::string::npos);
    check_protocol_ = false; // that second plane had no first one, on purpose
    allowed_asserts_ = 2;
}

TEST(Randomizer, PlacementSplittingAndInverse)
{
    hu_kernel_reset();
    std::vector<uint32_t> src(256), one(256), two(256), back(256);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = uint32_t(i * 2654435761u);
    QNFTL_RAND_SetAddress(128, 5, 0);
    QNFTL_RAND_Randomize(one.data(), src.data(), 1024);
    QNFTL_RAND_SetAddress(128, 5, 0);
    QNFTL_RAND_Randomize(two.data(), src.data(), 512);
    // No address is set between the halves: the first call leaves the offset 512 bytes further on,
    // and this one continues there. Setting the address again would reuse the start of the
    // sequence and break the match.
    QNFTL_RAND_Randomize(two.data() + 128, src.data() + 128, 512);
    EXPECT_EQ(one, two);
    EXPECT_NE(one, src);
    QNFTL_RAND_SetAddress(128, 5 + 128, 0); // same place in the next block
    QNFTL_RAND_Randomize(back.data(), one.data(), 1024);
    EXPECT_EQ(back, src);
    // A zero length changes nothing.
    QNFTL_RAND_SetAddress(128, 3, 0);
    uint32_t off = QNFTL_RAND_GetOffset();
    uint32_t keep = 7;
    QNFTL_RAND_Randomize(&keep, &keep, 0);
    EXPECT_EQ(keep, 7u);
    EXPECT_EQ(QNFTL_RAND_GetOffset(), off);
    // Offset 1016 with 8 bytes: table word 254 then word 0, offset 4 afterwards.
    QNFTL_RAND_SetAddress(256, 254, 0);
    // Page 254 starts at 254 * 4 = 1016. After one word the offset would be 1020, where it wraps
    // to 0, and the second word leaves it at 4.
    EXPECT_EQ(QNFTL_RAND_GetOffset(), 1016u);
    // With zero input the output depends on the table position alone, so both words can be
    // compared with words randomized singly from pages 254 and 0.
    uint32_t z[2] = {0, 0}, w254, w0;
    QNFTL_RAND_Randomize(z, z, 8);
    EXPECT_EQ(QNFTL_RAND_GetOffset(), 4u);
    QNFTL_RAND_SetAddress(256, 254, 0);
    w254 = 0;
    QNFTL_RAND_Randomize(&w254, &w254, 4);
    QNFTL_RAND_SetAddress(256, 0, 0);
    w0 = 0;
    QNFTL_RAND_Randomize(&w0, &w0, 4);
    EXPECT_EQ(z[0], w254);
    EXPECT_EQ(z[1], w0);
    // A column of 2: the column message, then the alignment message, nothing written.
    hu_klog_clear();
    QNFTL_RAND_SetAddress(128, 0, 2);
    EXPECT_EQ(hu_klog_count("[Randomizer] Column Address is not aligned!!!"), 1u);
    uint32_t dst[4] = {1, 2, 3, 4}, s2[4] = {9, 9, 9, 9};
    QNFTL_RAND_Randomize(dst, s2, 16);
    EXPECT_EQ(hu_klog_count("[Randomizer] Address is not aligned!!!"), 1u);
    EXPECT_EQ(dst[0], 1u);
    EXPECT_EQ(dst[3], 4u);
}

TEST(QnftlErrorName, EveryCodeHasItsOwnText)
{
    std::set<std::string> seen;
    // Walks the numeric range between the first and last code, so a code added in between without
    // its own text fails here. A code added after the last one needs both this bound and the final
    // check moved.
    for (int c = int(QNFTL_ERROR); c <= int(QNFTL_ERROR_FAIL_TO_RECOVER_MAP_INFO); c++) {
        std::string n = QNFTL_ErrorName(QNFTL_ERROR_T(c));
        EXPECT_NE(n, "unknown") << std::hex << c;
        EXPECT_TRUE(seen.insert(n).second) << n;
    }
    EXPECT_STREQ(QNFTL_ErrorName(QNFTL_SUCCESS), "success");
    EXPECT_STREQ(QNFTL_ErrorName(QNFTL_ERROR_T(int(QNFTL_ERROR_FAIL_TO_RECOVER_MAP_INFO) + 1)), "unknown");
}

}  // namespace
}  // namespace nandtest
