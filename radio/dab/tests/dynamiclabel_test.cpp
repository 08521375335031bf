// Dynamic labels and DL Plus tags from the simulated chip through the real
// link, checked on the events they raise.
#include "datafixture.h"

#include <cstring>

namespace dabtest {
namespace {

using Tags = std::vector<dd::DlTag>;

class LabelTest : public DataTest {
 protected:
  // Sends a label notification and returns the events it raised.
  std::vector<json> label(const Bytes& payload) {
    clear_events();
    chip.notify(dd::data_msg(1, 9, 0x60, payload));
    sync();
    std::vector<json> out;
    for (const std::string& t : events()) {
      EXPECT_LE(t.size(), 512u);
      out.push_back(json::parse(t));
    }
    return out;
  }
  static std::vector<std::string> ids(const std::vector<json>& ev) {
    std::vector<std::string> out;
    for (const json& j : ev) {
      std::string id = j["msg_id"];
      if (id == "5") id += "/" + std::string(j["clearbuff"]);
      out.push_back(id);
    }
    return out;
  }
  static std::string value(const std::vector<json>& ev, const char* key) {
    for (const json& j : ev)
      if (j.contains(key)) return j[key];
    return "<none>";
  }
};

using V = std::vector<std::string>;

TEST_F(LabelTest, TextRepeatAndClearCommand) {
  std::vector<json> ev = label(dd::label("Radio One"));
  EXPECT_EQ((V{"5/1", "1"}), ids(ev));  // new text: clear, then the label
  EXPECT_EQ("Radio One", value(ev, "dls"));
  // The same text again: the label again, no clear.
  ev = label(dd::label("Radio One"));
  EXPECT_EQ((V{"1"}), ids(ev));
  // A clear command: clearbuff 1 then 0; the text with it is not used.
  Bytes clr = dd::label("ignored");
  clr[0] |= 4;
  clr.insert(clr.begin() + 1, 0x01);
  ev = label(clr);
  EXPECT_EQ((V{"5/1", "5/0"}), ids(ev));
  EXPECT_TRUE(log.contains(" APP_OPCODE_DL_CLR - DLCommandFlag"));
  EXPECT_EQ(0, dab::DlsState().label.text[0]);
  ev = label(dd::label_clear());
  EXPECT_EQ((V{"5/1", "5/0"}), ids(ev));
  // A command byte without the clear bit leaves the text in use.
  Bytes keep = dd::label("Kept");
  keep[0] |= 4;
  keep.insert(keep.begin() + 1, 0x00);
  ev = label(keep);
  EXPECT_EQ("Kept", value(ev, "dls"));
}

TEST_F(LabelTest, DlPlusItemsAndPlaceholders) {
  // "Song - Band": title and artist; the album gets a single space.
  std::string text = "Song - Band";
  std::vector<json> ev = label(dd::label(text, Tags{{1, 1, 4}, {4, 8, 4}}));
  EXPECT_EQ((V{"5/1", "2", "4", "3"}), ids(ev));
  EXPECT_EQ("Song", value(ev, "dls_title"));
  EXPECT_EQ("Band", value(ev, "dls_artist"));
  EXPECT_EQ(" ", value(ev, "dls_album"));
  // Title only: artist, then album placeholders (the mask table).
  struct Case {
    Tags tags;
    V events;
  } cases[] = {
      {{{1, 1, 4}}, {"2", "4", "3"}},
      {{{2, 1, 4}}, {"3", "2", "4"}},
      {{{4, 1, 4}}, {"4", "2", "3"}},
      {{{1, 1, 4}, {2, 8, 4}}, {"2", "3", "4"}},
      {{{2, 1, 4}, {4, 8, 4}}, {"3", "4", "2"}},
      {{{1, 1, 4}, {2, 8, 2}, {4, 10, 2}}, {"2", "3", "4"}},
      // Other item types are kept but raise nothing: no item of 1, 2, 4 shown.
      {{{3, 1, 4}}, {}},
  };
  bool toggle = false;
  for (const Case& k : cases) {
    toggle = !toggle;
    ev = label(dd::label(text, k.tags, toggle));
    EXPECT_EQ(k.events, ids(ev)) << k.tags.size() << " " << int(k.tags[0].type);
  }
  // A tag of one space is invalid.
  ev = label(dd::label("A B", Tags{{1, 2, 1}}, !toggle));
  EXPECT_TRUE(log.contains("DL_Plus Invalid Data"));
  EXPECT_EQ((V{"5/1", "1"}), ids(ev));
}

TEST_F(LabelTest, TagsWithoutTextToggleAndRunning) {
  std::string text = "Title - Artist";
  label(dd::label(text, Tags{{1, 1, 5}, {4, 9, 6}}, false, true));
  // Tags alone: the shown items stay.
  std::vector<json> ev = label(dd::label_tags(Tags{{1, 9, 6}}, false, true));
  EXPECT_EQ("Title", value(ev, "dls_title"));
  EXPECT_EQ("Artist", value(ev, "dls_artist"));
  // The same text with a new toggle and new tags replaces the items.
  ev = label(dd::label(text, Tags{{4, 1, 5}}, true, true));
  EXPECT_EQ((V{"4", "2", "3"}), ids(ev));
  EXPECT_EQ("Title", value(ev, "dls_artist"));
  // The running bit falls: tags alone clear what is shown.
  ev = label(dd::label_tags(Tags{{4, 1, 5}}, true, false));
  EXPECT_EQ((V{"1"}), ids(ev));
  EXPECT_EQ(text, value(ev, "dls"));
  // A toggle change with the same text: new items shown.
  ev = label(dd::label(text, Tags{{1, 9, 6}}, false, true));
  EXPECT_EQ("Artist", value(ev, "dls_title"));
}

TEST_F(LabelTest, HoldOffAfterAKey) {
  label(dd::label("Before"));
  dab::Timers().labelHold = 10;  // a seek key or a station-list choice
  std::vector<json> ev = label(dd::label("During"));
  EXPECT_TRUE(ev.empty());
  for (int i = 0; i < 9; i++) dab::DAB_Tick100ms();
  EXPECT_TRUE(label(dd::label("Still")).empty());
  dab::DAB_Tick100ms();
  ev = label(dd::label("After"));
  EXPECT_EQ("After", value(ev, "dls"));
}

TEST_F(LabelTest, LongTagsAndTagsPastTheText) {
  // A 255-byte text, a tag of 255 bytes: the item keeps 127 bytes, cut at a
  // UTF-8 character boundary, and stays terminated.
  std::string text;
  while (text.size() < 253) text += "\xC3\xA9";  // two bytes each
  text += "xy";
  text.resize(255);
  std::vector<json> ev = label(dd::label(text, Tags{{1, 0, 255}}));
  dab::DlsView v = dab::DlsState();
  size_t n = strnlen(v.shown[0].text, sizeof v.shown[0].text);
  EXPECT_EQ(126u, n);  // 127 would split a character
  EXPECT_EQ(0, v.shown[0].text[127]);
  std::string title = value(ev, "dls_title");
  EXPECT_EQ(text.substr(0, 126), title);
  // Tags past the text: one starting past it is empty and invalid, one
  // running past it keeps what the text has.
  ev = label(dd::label("Short", Tags{{1, 200, 10}, {4, 3, 200}}, true));
  v = dab::DlsState();
  EXPECT_FALSE(v.shown[0].valid);
  EXPECT_STREQ("", v.current[0].text);
  EXPECT_EQ("ort", value(ev, "dls_artist"));
  EXPECT_EQ(" ", value(ev, "dls_title"));
  // Tags announced past the payload: only the whole ones are read.
  Bytes cut = dd::label("Cut here", Tags{{1, 1, 3}, {4, 5, 4}}, false);
  cut.resize(cut.size() - 2);
  ev = label(cut);
  EXPECT_TRUE(log.contains("DL Plus tags run past the payload"));
  EXPECT_EQ("Cut", value(ev, "dls_title"));
  // A text length past the payload: dropped.
  Bytes bad = dd::label("Too long");
  bad[2] = 200;
  EXPECT_TRUE(label(bad).empty());
  EXPECT_TRUE(log.contains("label text runs past the payload"));
  // A reset clears everything.
  dab::Data_sls_dls_init();
  v = dab::DlsState();
  EXPECT_EQ(0, v.label.text[0]);
  EXPECT_EQ(0, v.mask);
  EXPECT_FALSE(v.shown[1].valid);
}

// Text from the air reaches the events as characters: a UTF-8 label's
// bytes that are no character become U+FFFD, a UCS-2 label of odd length
// loses its half unit, and every limit (the item's 127 bytes, the label's
// 512, the event's 512) cuts between characters.
TEST_F(LabelTest, TextFromTheAirArrivesAsCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  auto bytes = [](std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); };
  std::string ucs2Odd;
  for (int i = 0; i < 15; i++) ucs2Odd += bytes({0x00, 'A'});
  ucs2Odd += 'A';  // 31 bytes
  struct Case {
    const char* what;
    uint8_t charset;
    std::string text;
    std::string dls;
  } cases[] = {
      {"valid UTF-8", 15, "\xCE\xB1\xCE\xB2 \xD0\x96 \xE4\xB8\xAD \xF0\x9F\x8E\xB5", "\xCE\xB1\xCE\xB2 \xD0\x96 \xE4\xB8\xAD \xF0\x9F\x8E\xB5"},
      {"a broken sequence", 15, "Bad \xC3(end", "Bad " + R + "(end"},
      {"encoded surrogates", 15, "a\xED\xA0\x80" "b\xED\xBF\xBF", "a" + R + R + R + "b" + R + R + R},
      {"overlong forms", 15, "\xC0\xAF|\xE0\x80\xAF|\xF0\x80\x80\xAF", R + R + "|" + R + R + R + "|" + R + R + R + R},
      {"past U+10FFFF", 15, "x\xF4\x90\x80\x80y", "x" + R + R + R + R + "y"},
      {"a character the sender cut off", 15, "abc\xE2\x82", "abc"},
      {"UCS-2 of odd length", 6, ucs2Odd, std::string(15, 'A')},
      {"EBU Latin", 0, "Caf\x82 \xA9", "Caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const Case& k : cases) {
    std::vector<json> ev = label(dd::label(k.text, {}, false, true, k.charset));
    EXPECT_EQ(k.dls, value(ev, "dls")) << k.what;
  }

  // DL Plus items: a UCS-2 tag of odd length keeps whole units; items cut
  // at 127 bytes inside a three- and a four-byte character, and after a
  // byte that is no character; a tag that starts inside a character.
  std::string cyr = bytes({0x04, 0x1F, 0x04, 0x35, 0x04, 0x41});
  std::vector<json> ev = label(dd::label(cyr, Tags{{1, 0, 5}}, true, true, 6));
  EXPECT_EQ("\xD0\x9F\xD0\xB5", value(ev, "dls_title"));
  EXPECT_EQ(" ", value(ev, "dls_album"));  // the placeholder is a space in UCS-2 too
  struct Item {
    const char* what;
    std::string text;
    std::string title;
  } items[] = {
      {"a three-byte character at 125", std::string(125, 'a') + "\xE2\x82\xAC" "bc", std::string(125, 'a')},
      {"a four-byte character at 124", std::string(124, 'a') + "\xF0\x9F\x8E\xB5" "bc", std::string(124, 'a')},
      {"a bad byte before the cut", std::string(10, 'a') + "\xFF" + std::string(115, 'a') + "\xE2\x82\xAC",
       std::string(10, 'a') + R + std::string(115, 'a')},
  };
  bool toggle = false;
  for (const Item& k : items) {
    ev = label(dd::label(k.text, Tags{{1, 0, 255}}, toggle = !toggle));
    EXPECT_EQ(k.title, value(ev, "dls_title")) << k.what;
  }
  ev = label(dd::label("Caf\xC3\xA9 X", Tags{{1, 5, 3}}, toggle = !toggle));
  EXPECT_EQ(R + " X", value(ev, "dls_title"));

  // A label that widens past the 512 bytes of its conversion and of the
  // event: cut between characters, valid JSON of at most 512 bytes.
  for (uint8_t charset : {0, 15}) {
    std::string wide(255, charset == 0 ? '\xA9' : '\xFF');
    ev = label(dd::label(wide, {}, false, true, charset));
    std::string dls = value(ev, "dls");
    ASSERT_FALSE(dls.empty()) << int(charset);
    std::string unit = charset == 0 ? "\xE2\x82\xAC" : R;
    EXPECT_EQ(0u, dls.size() % 3) << int(charset);
    for (size_t i = 0; i < dls.size(); i += 3) ASSERT_EQ(unit, dls.substr(i, 3)) << int(charset) << " at " << i;
  }
}

}  // namespace
}  // namespace dabtest
