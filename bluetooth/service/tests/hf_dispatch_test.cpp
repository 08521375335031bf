// The hands-free mappings, the indicator texts and the AT result dispatcher
// on a kit instance of our own: what the dispatcher and the kit's parsers
// send goes to the external-put hook (the instance's queue is unset).
#include <btservice/hf.h>
#include <ovk/bt.h>
#include <ovk/kittest.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The rows sit on both sides of the mapped ranges, so a shifted bound shows: 50 gives 6 and 51
// gives 0, 105 gives 6 and 106 gives 0. 0xFFFF, the code the dispatcher reports for a plain OK,
// must give 0. Codes such as 2 and 0xFFFE give 0 too, so this result alone does not tell them from
// success.
TEST(HfMaps, CmeErrorCodes) {
  struct {
    uint16_t code, result;
  } cases[] = {{0xFFFF, 0}, {0, 6},  {1, 6},   {2, 0},   {3, 7},   {4, 7},   {5, 2},
               {7, 2},      {8, 0},  {10, 2},  {14, 2},  {15, 0},  {16, 6},  {18, 6},
               {19, 0},     {20, 6}, {27, 6},  {28, 0},  {30, 6},  {32, 6},  {33, 0},
               {40, 6},     {50, 6}, {51, 0},  {100, 6}, {105, 6}, {106, 0}, {0xFFFE, 0}};
  for (auto c : cases) EXPECT_EQ(c.result, HfCmeMap(c.code)) << c.code;
}

// The result depends on code and supplier together: 6 gives 7 under supplier 0x0010, while 8 under
// supplier 0 stays 8. A pair outside the mapping, such as 3 from 0x0099, gives 0.
TEST(HfMaps, KitResults) {
  struct {
    uint16_t code, supplier, result;
  } cases[] = {{0, 0x0010, 0},      {1, 0x0010, 6},      {6, 0x0010, 7},  {7, 0x0010, 9},
               {12, 0x0010, 7},     {13, 0x0010, 6},     {0, 0x000C, 0},  {5, 0x000C, 6},
               {0x1006, 0x000A, 7}, {0x1005, 0x000A, 0}, {8, 0x0000, 8},  {9, 0x0000, 0},
               {3, 0x0099, 0}};
  for (auto c : cases) EXPECT_EQ(c.result, HfResultMap(c.code, c.supplier)) << c.code;
}

TEST(HfIndicators, ListTexts) {
  // The numbers are positions counted from 1, as +CIEV lines use them, and 0 means the list has no
  // such indicator. In the first row "callheld" is the fourth entry, so callheld is 4. A second
  // callsetup entry keeps its own position in callsetup2 instead of replacing the first.
  struct Case {
    const char* text;
    uint8_t service, call, callsetup, callsetup2, callheld, signal, roam, battchg, count;
  } cases[] = {
      {"(\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"callheld\",(0-2)),"
       "(\"signal\",(0-5)),(\"roam\",(0,1)),(\"battchg\",(0-5))",
       1, 2, 3, 0, 4, 5, 6, 7, 7},
      // Older names and a second callsetup entry.
      {"(\"call\",(0,1)),(\"service\",(0,1)),(\"call_setup\",(0-3)),(\"callsetup\",(0-3))", 2, 1,
       3, 4, 0, 0, 0, 0, 4},
      // No service: no indexes, the count stays.
      {"(\"call\",(0,1)),(\"signal\",(0-5))", 0, 0, 0, 0, 0, 0, 0, 0, 2},
      // The phone's text ends early: what was found counts.
      {"(\"service\",(0,1)),(\"call\",(0,1)),(\"signal", 1, 2, 0, 0, 0, 3, 0, 0, 3},
      {"(\"service\",(0,1)),(\"call\",(0,1))(\"roam\"", 1, 2, 0, 0, 0, 0, 0, 0, 2},
      {"(\"service\",(0,1)),(\"call\",(0,1)),(", 1, 2, 0, 0, 0, 0, 0, 0, 2},
      {"(\"service\",(0,1)),(\"call\"", 1, 2, 0, 0, 0, 0, 0, 0, 2},
      {"(\"service\"", 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {"(", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"", 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Exactly the text's bytes on the heap: nothing past it is read.
    std::unique_ptr<char[]> text(new char[strlen(c.text) + 1]);
    // The terminator is copied too, because the parser gets no length and can find the end only by
    // it.
    memcpy(text.get(), c.text, strlen(c.text) + 1);
    hf::Indicators x = hf::ParseIndicatorList(text.get());
    EXPECT_EQ(c.service, x.service);
    EXPECT_EQ(c.call, x.call);
    EXPECT_EQ(c.callsetup, x.callsetup);
    EXPECT_EQ(c.callsetup2, x.callsetup2);
    EXPECT_EQ(c.callheld, x.callheld);
    EXPECT_EQ(c.signal, x.signal);
    EXPECT_EQ(c.roam, x.roam);
    EXPECT_EQ(c.battchg, x.battchg);
    EXPECT_EQ(c.count, x.count);
  }
  // A null list counts as an empty one.
  EXPECT_EQ(0, hf::ParseIndicatorList(nullptr).count);
}

TEST(HfIndicators, ValueTexts) {
  // A field without a number becomes -1 and keeps its place, so later values still line up with
  // their indicators: "1,,3" gives 1, -1, 3. Large numbers stop at 255, and the empty text is one
  // field without a value rather than no fields.
  struct Case {
    const char* text;
    std::vector<int> values;
  } cases[] = {
      {"1,1,0,0,4,0,3", {1, 1, 0, 0, 4, 0, 3}},
      {"1,12,0", {1, 12, 0}},  // several digits are one value
      {"1, 2", {1, 2}},
      {"1,,3", {1, -1, 3}},
      {"1,x,3", {1, -1, 3}},
      {"999", {255}},
      {"", {-1}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.values, hf::ParseIndicatorValues(c.text)) << c.text;
}

// ---- the dispatcher ---------------------------------------------------------------------
struct Sent {
  uint16_t type;
  uint32_t connection;
  // Stays empty for the types whose branch in Hook reads no text.
  std::string text;
  uint32_t value;  // code or byte
};
// Held by Hook while it appends to g_sent.
std::mutex g_mu;
std::vector<Sent> g_sent;

// Takes over each message it is given: the fields a test looks at are copied into a Sent, then the
// message is freed, whatever its class. The type is read from the first 16 bits and picks the
// layout for the rest.
void Hook(uint16_t, uint16_t primClass, void* m) {
  if (primClass == OVK_BT_HF_PRIM && m) {
    uint16_t type = *static_cast<uint16_t*>(m);
    // The connection is read through one layout for all types, which holds only while these
    // messages keep it at the same place.
    Sent s{type, static_cast<OvkBtHfPrim8013*>(m)->connection, "", 0};
    switch (type) {
      case 0x8029: case 0x8014: case 0x802C: case 0x802D:
        // Assigning to a std::string copies the characters, so they outlive the free at the end.
        s.text = static_cast<OvkBtHfPrim8012*>(m)->text;
        break;
      case 0x800F:
        s.text = static_cast<OvkBtHfPrim800f*>(m)->name;
        s.value = static_cast<OvkBtHfPrim800f*>(m)->value;
        break;
      case 0x801E:
        s.value = static_cast<OvkBtHfPrim801e*>(m)->value;
        break;
      case 0x802B:
        break;
      default:
        s.value = static_cast<OvkBtHfPrim8013*>(m)->code;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_sent.push_back(s);
  }
  // Outside the class check, so messages that are not recorded are released as well.
  OvkKitMessageFree(primClass, m);
}

// Holds one instance with a single connection, number 7, in the state where the fallback passes
// unknown lines on. Tests change pending, flags, state or mode and then call Dispatch, which runs
// in the test's own thread, so g_sent can be checked as soon as it returns.
class HfDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    OvkSchedExternalSendSet(Hook);
    g_sent.clear();
    memset(&inst_, 0, sizeof inst_);
    inst_.appQueue = OVK_SCHED_QUEUE_NONE;
    auto& c = inst_.connections[0];
    c.used = 1;
    c.connection = 7;
    c.flags = 1;
    // With flags at 1 the state matters: at 8 an unknown line goes up, at 3 it is dropped.
    c.state = 8;
    // The order gives the +CIEV numbers: entry 0 here is indicator 1, so "+CIEV: 3,1" reports
    // "callsetup" and "+CIEV: 9,1" finds nothing.
    const char* names[] = {"service", "call", "callsetup", "callheld"};
    for (int i = 0; i < 4; i++) strcpy(c.indicators[i], names[i]);
    c.indicatorCount = 4;
    inst_.current = &c;
  }
  // The hook is not part of the fixture object, so it would otherwise stay set for tests that run
  // later in the same program.
  void TearDown() override { OvkSchedExternalSendSet(nullptr); }
  // The line's bytes alone on the heap, framed as the phone sends them.
  void Dispatch(const std::string& line, bool framed = true) {
    std::string whole = framed ? "\r\n" + line + "\r\n" : line;
    // The extra byte is left unset and no terminator is written, so the dispatcher has to go by
    // the length it is given.
    std::unique_ptr<char[]> p(new char[whole.size() + 1]);
    memcpy(p.get(), whole.data(), whole.size());
    // The answer is 1 even for lines that match nothing or are dropped.
    EXPECT_EQ(1, HfAtResultDispatch(&inst_, p.get(), (uint32_t)whole.size()));
  }
  OvkBtHfConnection& conn() { return inst_.connections[0]; }
  OvkBtHfInstance inst_;
};

TEST_F(HfDispatch, TokensMatchAsPrefixesWithoutCaseOrBlanks) {
  // A row with a final result sets the request it answers; the same "OK" gives 0x8020 for 0x0016
  // and nothing when no request waits. Lines without a handler come up whole as 0x8029, line ends
  // included.
  struct Case {
    const char* line;
    uint16_t pending;     // request waiting for a final result
    uint16_t type;        // what goes up, 0 nothing
    // 0xFFFF is reported for a plain OK, otherwise the number after +CME ERROR or the indicator's
    // value: " + c i e v : 4 , 2" gives 2 for "callheld".
    uint32_t value;
    const char* text;
  } cases[] = {
      {"+cme error: 30", 0x0018, 0x8024, 30, ""},
      {"+CME ERROR:3", 0x0019, 0x8025, 3, ""},
      {"OKAY", 0x0019, 0x8025, 0xFFFF, ""},
      {"ok", 0x001A, 0x8026, 0xFFFF, ""},
      {"ERROR", 0x001C, 0x802A, 0, ""},
      {"OK", 0x0016, 0x8020, 0xFFFF, ""},
      {"OK", 0, 0, 0, ""},  // nothing waits for it
      {"+CIEV: 3,1", 0, 0x800F, 1, "callsetup"},
      {" + c i e v : 4 , 2", 0, 0x800F, 2, "callheld"},
      {"+CIEV: 9,1", 0, 0x8029, 0, "\r\n+CIEV: 9,1\r\n"},  // no such indicator
      {"+CIEV: 3", 0, 0x8029, 0, "\r\n+CIEV: 3\r\n"},
      {"RING", 0, 0x802B, 0, ""},
      {"+CLIP: \"0123\",129", 0, 0x802C, 0, "\"0123\",129"},
      {"+CCWA: \"0456\",129,1", 0, 0x802D, 0, "\"0456\",129,1"},
      {"+BSIR: 1", 0, 0x801E, 1, ""},
      {"+VGS: 9", 0, 0x8029, 0, "\r\n+VGS: 9\r\n"},
      {"NO CARRIER", 0, 0x8029, 0, "\r\nNO CARRIER\r\n"},
      {"+XAPL=iPhone,2", 0, 0x8029, 0, "\r\n+XAPL=iPhone,2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    g_sent.clear();
    // Set again for each row, since a final result clears it.
    conn().pending = c.pending;
    Dispatch(c.line);
    if (!c.type) {
      EXPECT_TRUE(g_sent.empty());
      continue;
    }
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(c.type, g_sent[0].type);
    EXPECT_EQ(7u, g_sent[0].connection);
    EXPECT_EQ(c.value, g_sent[0].value);
    EXPECT_EQ(c.text, g_sent[0].text);
    EXPECT_EQ(0, conn().pending) << "a final result ends the request";
  }
}

// The final results whose tokens hold a blank match as the phone sends them.
TEST(HfAtResultId, TokensWithABlankMatchThePhonesLines) {
  // Blanks in line and token do not count, so "NOCARRIER" and "NO  CARRIER" both give 101. The
  // whole token must be there: "NO CARRIE" stops one letter short and gives 255, the value for no
  // match.
  const struct {
    const char* line;
    uint8_t id;
  } cases[] = {
      {"\r\nNO CARRIER\r\n", 101}, {"no carrier", 101}, {"NO  CARRIER", 101},
      {"NOCARRIER", 101},            {"\r\nNO ANSWER\r\n", 102}, {"No Answer", 102},
      {"BUSY", 100},                 {"+CME ERROR: 3", 26},      {"NO", 255},
      {"NO CARRIE", 255},            {"NO DIALTONE", 255},       {"", 255},
  };
  for (const auto& c : cases) {
    std::string line = c.line;
    std::unique_ptr<char[]> p(new char[line.size() + 1]);
    memcpy(p.get(), line.data(), line.size());
    EXPECT_EQ(c.id, HfAtResultId(p.get(), (uint32_t)line.size())) << c.line;
  }
  EXPECT_EQ(255, HfAtResultId(nullptr, 0));
}

TEST_F(HfDispatch, CallListLinesOnlyWhileAListIsAsked) {
  // The dispatcher tells of the ignored line on standard output, so the output is captured to
  // compare it.
  testing::internal::CaptureStdout();
  Dispatch("+CLCC: 1,0,0,0,0");
  EXPECT_EQ("at+clcc cmd timeout,ignore this feedback \n", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(g_sent.empty());
  // Both are needed: the flag lets +CLCC lines through as 0x8014, and the pending request turns
  // the OK into 0x8015, which also clears the flag.
  conn().callListOutstanding = 1;
  conn().pending = 0x000D;
  Dispatch("+CLCC: 1,0,0,0,0");
  Dispatch("OK");
  ASSERT_EQ(2u, g_sent.size());
  EXPECT_EQ(0x8014, g_sent[0].type);
  EXPECT_EQ("1,0,0,0,0", g_sent[0].text);
  EXPECT_EQ(0x8015, g_sent[1].type);
  EXPECT_EQ(0xFFFFu, g_sent[1].value);
  EXPECT_EQ(0, conn().callListOutstanding);
}

TEST_F(HfDispatch, PassThroughAndTheFallbackState) {
  inst_.mode = OVK_BT_HF_MODE_PASS_THROUGH;
  conn().callListOutstanding = 1;
  conn().pending = 0x0019;
  for (const char* l : {"OK", "RING", "+CIEV: 3,1", "junk"}) Dispatch(l);
  ASSERT_EQ(4u, g_sent.size());
  for (auto& s : g_sent) EXPECT_EQ(0x8029, s.type);
  EXPECT_EQ("\r\nOK\r\n", g_sent[0].text);
  EXPECT_EQ(0, conn().callListOutstanding);
  // The waiting request survives because this mode hands the lines on before a final result is
  // matched.
  EXPECT_EQ(0x0019, conn().pending) << "the kit's parsers never saw the OK";
  inst_.mode = 0;
  g_sent.clear();
  conn().state = 3;  // the kit is still setting the link up
  Dispatch("+XAPL=iPhone,2");
  Dispatch("+VGM: 3");
  EXPECT_TRUE(g_sent.empty());
  // With flags at 0 the same state 3 no longer holds the line back.
  conn().flags = 0;
  Dispatch("+XAPL=iPhone,2");
  ASSERT_EQ(1u, g_sent.size());
  EXPECT_EQ(0x8029, g_sent[0].type);
}

TEST_F(HfDispatch, EveryPrefixReadsNothingPastItsLength) {
  const char* lines[] = {"\r\n+CIEV: 3,1\r\n", "\r\n+CME ERROR: 30\r\n", "\r\nOK\r\n",
                         "\r\n+CLIP: \"0123\",129\r\n", "\r\n+BSIR: 1\r\n", "RING",
                         "\r\n+OVKGETSMS: 1\r\n", "\r\nBLACKLISTED\r\n", "+CLCC: 1"};
  // Lets the +CLCC prefixes reach the list parser instead of being ignored.
  conn().callListOutstanding = 1;
  testing::internal::CaptureStdout();
  for (const char* l : lines) {
    // Runs from the empty prefix up to and including the full line.
    for (size_t n = 0; n <= strlen(l); n++) {
      // Set for each prefix, as one that already reads as a final result ends the request.
      conn().pending = 0x0018;
      Dispatch(std::string(l, n), false);
    }
  }
  testing::internal::GetCapturedStdout();
  // Lines of no length: nothing to match, the fallback sends them as they are.
  g_sent.clear();
  // A null line counts as empty even with a length of 5.
  EXPECT_EQ(1, HfAtResultDispatch(&inst_, nullptr, 5));
  ASSERT_EQ(1u, g_sent.size());
  EXPECT_EQ("", g_sent[0].text);
}

}  // namespace
