// Markup tags, colours and character entities.
#include "subtitle_fixture.h"

using namespace subtitle_test;

namespace {

// Feeds single tags to the parser with no file involved. The state carries over from one Tag call
// to the next within a test, so the steps in the tables depend on their order.
class CaptionTags : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many cases provoke error messages on purpose; they are checked through log, and TearDown
    // turns the printing on again.
    hu::log_set_stderr(false);
    ASSERT_EQ(DIVX_CAPTION_Open(), 1);
    // Both pointers are taken after DIVX_CAPTION_Open, as that call sets up what they point to,
    // and are not to be used after TearDown closes it.
    p = pstDivxCaptionParserInfo;
    tc = g_pstCaptionTagControl;
    Caption_ResetLineAssembly();
    Caption_ResetTagStack();
  }
  void TearDown() override {
    DIVX_CAPTION_Close();
    hu::log_set_stderr(true);
  }
  // Passes the length without relying on a terminator and returns the parser's result unchanged,
  // so tests can check the result or just the state left behind.
  int32_t Tag(const std::string& s) {
    std::u16string u = U(s);
    return Parse_HTMLTag(reinterpret_cast<const uint16_t*>(u.data()), (int32_t)u.size());
  }
  DivxCaptionParserInfo* p = nullptr;
  CaptionTagControl* tc = nullptr;
  hu::LogCapture log;
};

TEST_F(CaptionTags, DisplayModeIsSetAndRestored) {
  struct Step {
    const char* tag;
    // 256 marks a well-formed tag, with 1 added for opening and 2 for closing, combined with the
    // tag's number by OR. The bits can overlap: 257 | 23 and 258 | 23 are both 279, so for <I> and
    // </i> the mode column is what tells them apart. A P gives the same result open or closed.
    int32_t result;
    // The inner </b> keeps 0x0004 because the outer one is still open. Closing need not follow the
    // nesting: </h1> takes 0x0080 out of 0x1082 while the later <H6> stays.
    uint32_t mode;
  } steps[] = {
      {"<b>", 257 | 1, 0x0004},     {"</B>", 258 | 1, 0},        {"<b>", 257 | 1, 0x0004},
      {"<b>", 257 | 1, 0x0004},     {"</b>", 258 | 1, 0x0004},   {"</b>", 258 | 1, 0},
      {"<I>", 257 | 23, 0x0008},    {"<u>", 257 | 44, 0x000A},   {"</i>", 258 | 23, 0x0002},
      {"<h1>", 257 | 16, 0x0082},   {"<H6>", 257 | 21, 0x1082},  {"</h1>", 258 | 16, 0x1002},
      {"<center>", 257 | 8, 0x1022}, {"</p>", 256 | 27, 0x1022}, {"<p>", 256 | 27, 0x1022},
      {"<x-unknown>", 256, 0x1022}, {"</x-unknown>", 256, 0x1022},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Tag(s.tag), s.result) << s.tag;
    EXPECT_EQ(p->uiDisplayMode, s.mode) << s.tag;
  }
}

TEST_F(CaptionTags, FontColours) {
  struct Step {
    const char* tag;
    // Colours are 5-6-5 bits: Green has 128 in its middle channel, 128 >> 2 = 32, and 32 << 5 =
    // 0x0400. Each </font> brings back the colour before its tag, here brass, white and then
    // green. A colour that can't be read leaves the current one in place.
    uint16_t color;
  } steps[] = {
      {"<font color=red>", 0xF800},       {"<font color=#00ff00>", 0x07E0},
      {"<font color='Green'>", 0x0400},   {"<FONT COLOR=\"WHITE\">", 0xFFFF},
      {"<font color=brass>", 0xB528},     {"<font size=3 color=0000FF>", 0x001F},
      {"</font>", 0xB528},                {"</font>", 0xFFFF},
      {"</font>", 0x0400},                {"<font color=#12345g>", 0x0400},
      {"<font color=abcd>", 0x0400},      {"<font color=verylongcolournamebeyondthirtychars>", 0x0400},
  };
  for (const Step& s : steps) {
    Tag(s.tag);
    EXPECT_EQ(p->usFontColor, s.color) << s.tag;
  }
  EXPECT_TRUE(log.contains("RGB Color Data is bad!", CAPTION_TAG_PARSER));
  EXPECT_TRUE(log.contains("RGB Color Data Parsing Failed! (RGB DATA = abcd)"));
  EXPECT_TRUE(log.contains("Too Long Color Name!"));
  std::u16string name = u"LightGoldenrodYellow";
  EXPECT_EQ(Caption_ColorByName(reinterpret_cast<const uint16_t*>(name.data()), (uint32_t)name.size()), 0xFFDA);
  // One letter short of a real name: a prefix is no match, and -1 can't be mistaken for a 16-bit
  // colour.
  std::u16string bad = u"lightgoldenrodyello";
  EXPECT_EQ(Caption_ColorByName(reinterpret_cast<const uint16_t*>(bad.data()), (uint32_t)bad.size()), -1);
}

TEST_F(CaptionTags, SyncAndClassAttributes) {
  EXPECT_EQ(Tag("<SYNC Start=1500>"), 256 | 80);
  EXPECT_EQ(tc->iSyncStart, 1500);
  // Without an End the cue stays open, shown as the largest int32_t.
  EXPECT_EQ(tc->iSyncEnd, 2147483647);
  EXPECT_EQ(Tag("<sync start=10 end=20>"), 256 | 80);
  EXPECT_EQ(tc->iSyncEnd, 20);
  EXPECT_EQ(Tag("<SYNC Start=15x0>"), -1);
  // The tag is refused at the x, but the digits before it have already been stored.
  EXPECT_EQ(tc->iSyncStart, 15);
  EXPECT_EQ(Tag("<SYNC Start=x>"), -1);
  EXPECT_EQ(Tag("<SYNC Start=99999999999999>"), 256 | 80);  // saturates
  EXPECT_EQ(tc->iSyncStart, 2147483647);

  // Classes: a single class takes every P; otherwise names and merged names.
  p->uiClassCount = 1;
  // No class names are registered yet, and KRCC is still taken as class 0.
  EXPECT_EQ(Tag("<P Class=KRCC>"), 256 | 27);
  EXPECT_EQ(tc->uiClassIndex, 0u);
  p->uiClassCount = 3;
  const char16_t* names[] = {u"KRCC", u"ENCC", u""};
  for (int c = 0; c < 3; c++) {
    std::u16string n = names[c];
    // Copies no terminator; the length stored next to the name is what bounds it.
    std::copy(n.begin(), n.end(), p->astClass[c].ausName);
    p->astClass[c].uiNameLen = (uint32_t)n.size();
  }
  std::u16string small = u"SMALL";
  std::copy(small.begin(), small.end(), p->astClass[0].aausMergedName[0]);
  p->astClass[0].auiMergedNameLen[0] = 5;
  p->astClass[0].uiMergedCount = 1;
  // 7 stands for a name that matches no class, including one that is too long. A P without a class
  // goes to index 2, the class with the empty name. So does the last case, where Class comes
  // second: it is not picked up behind another attribute.
  struct Case {
    const char* tag;
    uint32_t index;
  } cases[] = {{"<P Class=encc>", 1}, {"<P Class=small>", 0}, {"<P Class=JPCC>", 7},
               {"<P>", 2},            {"<P Class=KRCCKRCCKRCCKRCC>", 7}, {"<P id=1 Class=ENCC>", 2}};
  for (const Case& c : cases) {
    Tag(c.tag);
    EXPECT_EQ(tc->uiClassIndex, c.index) << c.tag;
  }
  EXPECT_TRUE(log.contains("Unregistered Class Name!"));
}

TEST_F(CaptionTags, WhatIsNotATag) {
  // These two sit on either side of the name limit. With 30 letters the name is unknown but still
  // a tag (256); with 31 the text is no tag (0).
  std::string name30(30, 'a'), name31(31, 'a');
  struct Case {
    const char* name;
    std::string text;
    int32_t result;
  } cases[] = {
      {"one character", "<", 0},       {"no bracket", "b>", 0},        {"space first", " <b>", 0},
      {"space after bracket", "< b>", 0}, {"slash alone", "</>", 0},  {"brackets alone", "<>", 0},
      {"30-character name", "<" + name30 + ">", 256}, {"31-character name", "<" + name31 + ">", 0},
      {"non-ASCII name", "<\xE9>", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Tag(c.text), c.result) << c.name;
  EXPECT_EQ(Parse_HTMLTag(nullptr, 3), -1);
  // A valid pointer with length 0 gives -1 like a null one, which keeps bad arguments apart from
  // text that is no tag.
  uint16_t one = '<';
  EXPECT_EQ(Parse_HTMLTag(&one, 0), -1);
}

TEST_F(CaptionTags, StackLimits) {
  // An unmatched closing tag is still reported as a tag; just the stack has nothing to give back.
  EXPECT_EQ(Tag("</b>"), 258 | 1);
  EXPECT_TRUE(log.contains("OOPS! Tag Queue is already EMPTY!"));
  Tag("<u>");
  Tag("</i>");
  EXPECT_TRUE(log.contains("OOPS! Don't find the matching tag type!"));
  // The </i> found no partner and left the <u> stacked, so this empties the stack before the limit
  // is tested.
  Tag("</u>");
  for (int i = 0; i < CAPTION_TAG_STACK; i++) Tag("<b>");
  EXPECT_EQ(tc->uiStackCount, (uint32_t)CAPTION_TAG_STACK);
  // Has to come before the extra <i>, whose message contains this word.
  EXPECT_FALSE(log.contains("FULL"));
  Tag("<i>");  // neither stacked nor applied
  EXPECT_TRUE(log.contains("OOPS! Tag Queue is already FULL!"));
  EXPECT_EQ(p->uiDisplayMode & CAPTION_MODE_ITALIC, 0u);
  // As many closings as accepted openings; the refused <i> took no place and needs none.
  for (int i = 0; i < CAPTION_TAG_STACK; i++) Tag("</b>");
  EXPECT_EQ(tc->uiStackCount, 0u);
  EXPECT_EQ(p->uiDisplayMode, 0u);
  // The pool is reused round the ring.
  for (int i = 0; i < 200; i++) {
    Tag("<font color=red>");
    Tag("</font>");
  }
  EXPECT_EQ(tc->uiStackCount, 0u);
}

TEST_F(CaptionTags, AttributeCount) {
  std::string junk;
  // Makes 19 attributes named aa to as, so the next one in the tag is the 20th.
  for (int i = 0; i < 19; i++) junk += " a" + std::string(1, (char)('a' + i)) + "=1";
  Tag("<font" + junk + " color=red>");  // the 20th attribute is read
  EXPECT_EQ(p->usFontColor, 0xF800);
  EXPECT_TRUE(log.contains("Argument Count is FULL! (COUNT = 20)"));
  Tag("</font>");
  Tag("<font" + junk + " x=2 color=red>");  // the 21st is not
  // x=2 takes the 20th place and pushes color out. The check works because the </font> above had
  // put the colour back to 0xFFFF; otherwise red would still be set.
  EXPECT_EQ(p->usFontColor, 0xFFFF);
  std::string many;
  for (int i = 0; i < 1000; i++) many += " k=v";
  EXPECT_EQ(Tag("<font" + many + ">"), 257 | 15);
  // Spaces around the equals sign and a quote that is not closed are logged, yet the tag keeps its
  // normal result.
  EXPECT_EQ(Tag("<font color=red x y = \"unterminated"), 257 | 15);
  EXPECT_TRUE(log.contains("Unexpected Character!"));
}

TEST(CaptionEntities, Table) {
  // 0 means no character. Names are case-sensitive, the closing semicolon may be missing after a
  // known name, and &nbsp; gives a plain space. Numbers end at 1114111 (0x10FFFF), and a surrogate
  // such as 55296 becomes U+FFFD. Leading zeros count as digits: the ten-digit form of 1114111 is
  // refused although its value is in range.
  struct Case {
    std::u16string text;
    uint32_t code;
  } cases[] = {
      {u"&amp;", 0x26},    {u"&#8364;", 0x20AC}, {u"&nbsp;", 0x20},   {u"&AElig;", 0xC6},
      {u"&hellip;", 0},    {u"&euro", 0x20AC},   {u"&Amp;", 0},       {u"&lt;", 0x3C},
      {u"&quot;", 0x22},   {u"&yuml;", 0xFF},    {u"&Omega;", 0x3A9}, {u"&sigmaf;", 0x3C2},
      {u"&diams;", 0x2666}, {u"&#65;", 0x41},    {u"&#65537;", 0x10001}, {u"&#123456;", 0x1E240},
      {u"&#97000;", 0x17AE8}, {u"&#1114111;", 0x10FFFF}, {u"&#1114112;", 0}, {u"&#55296;", 0xFFFD},
      {u"&#0001114111;", 0},
      {u"&#1a;", 0},       {u"&#;", 0},          {u"&a", 0},          {u"&\u00E9t\u00E9;", 0},
      {u"&zwj;", 0},       {u"&circ;", 0},       {u"&Prime;", 0},     {u"&iexcl;", 0xA1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Parse_HTMLEntity(reinterpret_cast<const uint16_t*>(c.text.data()), (int32_t)c.text.size()), c.code)
        << std::string(c.text.begin(), c.text.end());
  EXPECT_EQ(Parse_HTMLEntity(nullptr, 5), 0);
}

}  // namespace
