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

}  // namespace
}  // namespace dabtest
