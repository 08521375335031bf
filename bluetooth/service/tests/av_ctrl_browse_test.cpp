// Browsing data of the AV control task: the element attribute parser over
// fragments, the records of a controller's folder listings, the setting
// text lists and the target's answer data with its 16-bit limits.
#include <btservice/av_ctrl.h>
#include <ovk/btavrcp.h>

#include <gtest/gtest.h>
#include <hu/charsetref.h>
#include <hu/logcapture.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using avctrl::AttrParser;

// Appends the low n bytes of v, most significant first: Be(b, 0x006A, 2) shifts by 8, then by 0,
// and adds 00 6A. Bits above those n bytes are dropped without notice, so a size passed with n 2
// must stay below 65536.
void Be(Bytes& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}
// An attribute is an 8-byte header (id 4, character set 2, length 2) and the text without a
// terminator, so "Title" takes 13 bytes. The cut positions in the tests below are counted from
// this layout.
void Attr(Bytes& b, uint32_t id, const std::string& value) {
  Be(b, id, 4);
  Be(b, 0x006A, 2);
  Be(b, (uint32_t)value.size(), 2);
  b.insert(b.end(), value.begin(), value.end());
}
// Lets a text the parser never set be compared as a string; building a std::string from null would
// be undefined behaviour instead of a failed check.
std::string Str(const char* t) { return t ? t : "<null>"; }

// Holds the parser state for one test and frees its texts in the destructor, so a failed ASSERT
// that leaves the test early does not show up as a leak.
struct Parser {
  AttrParser s{};
  ~Parser() { avctrl::AttrResultsClear(&s); }
  // Feeds the data cut at the given points: the first piece as a first
  // fragment, the others as continuing fragments (offset one past the
  // first new byte), the last as the final confirmation.
  void feed(const Bytes& data, uint8_t count, std::vector<size_t> cuts) {
    // The end of the data counts as a last cut. An empty list of cuts therefore gives one piece
    // that is first and final at once, and a cut at the very end gives an empty final piece.
    cuts.push_back(data.size());
    size_t from = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
      Bytes piece(data.begin() + from, data.begin() + cuts[i]);
      uint16_t offset = 0;
      if (i > 0) {
        piece.insert(piece.begin(), 0xEE);  // the kit's byte before a continuation
        // Index 0 holds the extra byte and index 1 the first new one. The parser steps back one
        // from the offset it is given, so 2 makes it read from index 1.
        offset = 2;
      }
      avctrl::ParseElementAttributes(&s, count, (uint16_t)piece.size(), piece.data(), offset,
                                     i + 1 == cuts.size());
      from = cuts[i];
    }
  }
};

TEST(AvCtrlAttributeParser, SplitsAnywhereGiveTheSameResult) {
  Bytes d;
  Attr(d, 1, "Title");
  Attr(d, 4, "7");
  Attr(d, 6, "Jazz");
  Attr(d, 9, "ignored");
  Attr(d, 2, "Artist");
  // The data is 63 bytes, so this runs 64 cuts, among them an empty first fragment (0) and an
  // empty confirmation (63).
  for (size_t cut = 0; cut <= d.size(); cut++) {
    SCOPED_TRACE(cut);
    Parser p;
    p.feed(d, 5, {cut});
    // Attribute id n sets bit n - 1: ids 1, 2, 4 and 6 give 0x01 + 0x02 + 0x08 + 0x20 = 0x2B. Id 9
    // sets nothing, but its 15 bytes must be stepped over or the artist behind it would be lost.
    EXPECT_EQ(0x2B, p.s.mask);
    EXPECT_EQ("Title", Str(p.s.title));
    EXPECT_EQ("Artist", Str(p.s.artist));
    EXPECT_EQ("Jazz", Str(p.s.genre));
    EXPECT_EQ(nullptr, p.s.album);
    EXPECT_EQ('7', p.s.trackNumber);
  }
}

TEST(AvCtrlAttributeParser, HeaderSplitThreeAndFive) {
  Bytes d;
  Attr(d, 3, "Album");
  Parser p;
  // Three of the eight header bytes come first and five follow, so the parser has to keep a
  // partial header between calls. Id 3 then sets bit 2, mask 0x04.
  p.feed(d, 1, {3});
  EXPECT_EQ(0x04, p.s.mask);
  EXPECT_EQ("Album", Str(p.s.album));
}

TEST(AvCtrlAttributeParser, LongTitleKeeps512AndTheNextAttribute) {
  Bytes d;
  std::string title(600, 'x');
  // Index 511 is the last byte kept of the 600, so a limit that is one off shows up as a missing E
  // or an extra x.
  title[511] = 'E';
  Attr(d, 1, title);
  Attr(d, 2, "After");
  // The title's attribute covers bytes 0 to 607. The cuts lie in the kept text (300), where the
  // kept text ends (520 = 8 + 512), in the dropped rest (560), between the two attributes (608)
  // and one byte into the next header (609). The dropped rest must still be consumed for the
  // artist to be found.
  for (std::vector<size_t> cuts : {std::vector<size_t>{}, {300}, {520}, {560}, {608}, {609}}) {
    SCOPED_TRACE(cuts.empty() ? 0 : cuts[0]);
    Parser p;
    p.feed(d, 2, cuts);
    ASSERT_NE(nullptr, p.s.title);
    EXPECT_EQ(title.substr(0, 512), std::string(p.s.title));
    EXPECT_EQ("After", Str(p.s.artist));
  }
}

TEST(AvCtrlAttributeParser, RepeatedTextReplacesTheEarlierOne) {
  Bytes d;
  Attr(d, 1, "First");
  Attr(d, 1, "Second");
  Parser p;
  // The cut at 10 lies two letters into "First", so the text that gets replaced was itself put
  // together from two fragments.
  p.feed(d, 2, {10});
  EXPECT_EQ("Second", Str(p.s.title));  // the first buffer is freed (LeakSanitizer)
}

TEST(AvCtrlAttributeParser, ByteValuesKeepTheirFirstByteAcrossFragments) {
  Bytes d;
  Attr(d, 4, "12");
  Attr(d, 7, "345");
  // The first attribute takes 10 bytes, so a cut at 9 leaves '2' for the next fragment, and a cut
  // at 20 leaves '5'. A continuation must not store its first byte over the one already kept.
  for (size_t cut : {9u, 20u}) {  // inside each value
    Parser p;
    p.feed(d, 2, {cut});
    EXPECT_EQ('1', p.s.trackNumber) << cut;
    EXPECT_EQ('3', p.s.playingTime) << cut;
  }
}

TEST(AvCtrlAttributeParser, ACompleteAnswerLeavesNoContinuation) {
  Bytes a, b;
  Attr(a, 1, "One");
  Attr(b, 2, "Two");
  AttrParser s{};
  // The last argument 0 says that more may follow, but the one announced attribute is complete, so
  // no half-read attribute may stay pending.
  avctrl::ParseElementAttributes(&s, 1, (uint16_t)a.size(), a.data(), 0, 0);
  EXPECT_EQ(0, s.pending);
  // The next fragment starts a new answer at its offset.
  avctrl::ParseElementAttributes(&s, 1, (uint16_t)b.size(), b.data(), 0, 1);
  EXPECT_EQ("Two", Str(s.artist));
  // A second answer does not clear the results of the first: the title stays beside the new artist
  // until AttrResultsClear. Whoever starts a new request has to clear them.
  EXPECT_EQ("One", Str(s.title));
  avctrl::AttrResultsClear(&s);
}

TEST(AvCtrlAttributeParser, StepBackNeverBeforeTheBuffer) {
  Bytes d;
  Attr(d, 1, "Title");
  Parser p;
  // Four bytes hold just the attribute id, so the parser has to wait for the rest of the header
  // and marks the attribute as pending.
  avctrl::ParseElementAttributes(&p.s, 1, 4, d.data(), 0, 0);
  ASSERT_EQ(1, p.s.pending);
  Bytes rest(d.begin() + 4, d.end());
  // Offset 0 in a continuing fragment: read from its first byte.
  avctrl::ParseElementAttributes(&p.s, 1, (uint16_t)rest.size(), rest.data(), 0, 1);
  EXPECT_EQ("Title", Str(p.s.title));
}

// Every truncation of every fragment of a three-fragment answer, and
// offsets past the data: nothing is read outside (AddressSanitizer) and
// nothing leaks (LeakSanitizer).
TEST(AvCtrlAttributeParser, TruncationsStayInsideTheirFragment) {
  Bytes d;
  Attr(d, 1, std::string(530, 't'));
  Attr(d, 2, "Artist");
  Attr(d, 6, "Genre");
  Attr(d, 7, "123");
  // The four attributes take 538, 14, 13 and 11 bytes, 576 in all. The cut at 200 lies in the
  // title, the one at 560 between the genre's header and its text, so both kinds of continuation
  // are truncated.
  size_t a = 200, b = 560;
  const Bytes parts[3] = {Bytes(d.begin(), d.begin() + a), Bytes(d.begin() + a, d.begin() + b),
                          Bytes(d.begin() + b, d.end())};
  for (int which = 0; which < 3; which++) {
    for (size_t n = 0; n <= parts[which].size(); n++) {
      Parser p;
      for (int i = 0; i < 3; i++) {
        Bytes piece = parts[i];
        if (i == which) piece.resize(n);
        uint16_t offset = 0;
        if (i > 0) {
          piece.insert(piece.begin(), 0xEE);
          offset = 1 + (n % 3);  // also offsets past the data
        }
        // Exact-size heap copies so that any overread is caught.
        std::unique_ptr<uint8_t[]> heap(new uint8_t[piece.size() + 1]);
        memcpy(heap.get(), piece.data(), piece.size());
        // Only the first fragment cut to 0 bytes is empty here, and it goes in as a null pointer
        // with length 0. The later fragments hold at least the inserted byte.
        avctrl::ParseElementAttributes(&p.s, 4, (uint16_t)piece.size(),
                                       piece.empty() ? nullptr : heap.get(), offset, i == 2);
      }
      // The title is missing when the first fragment was cut before its text; when it is there,
      // the 512-byte limit holds however the 530 bytes were divided.
      if (p.s.title) {
        EXPECT_LE(strlen(p.s.title), 512u);
      }
    }
  }
}

// ---- records of a controller's folder listings --------------------------------------------
Bytes Listing() { return Bytes(OVK_BT_AVRCP_ITEM_OFFSET, 0xAA); }
// Appends one item behind the filler that Listing starts with: a type byte, a 2-byte big-endian
// length of the body, then the body. The 0xAA filler is no item type used here, so reading from
// too early an offset finds no record.
void Item(Bytes& b, uint8_t type, const Bytes& body) {
  b.push_back(type);
  Be(b, (uint32_t)body.size(), 2);
  b.insert(b.end(), body.begin(), body.end());
}

TEST(AvCtrlFolderRecords, MediaPlayerRecord) {
  Bytes body;
  Be(body, 5, 2);
  body.push_back(1);
  Be(body, 0, 4);
  body.push_back(1);
  for (int i = 0; i < 16; i++) body.push_back((uint8_t)i);
  Be(body, 0x006A, 2);
  Be(body, 5, 2);
  for (char c : std::string("Music")) body.push_back((uint8_t)c);
  Bytes d = Listing();
  Item(d, 1, body);
  avctrl::Buffer out;
  EXPECT_EQ(1, avctrl::MediaPlayerRecords(d.data(), (uint16_t)d.size(), &out));
  Bytes rec(out.data, out.data + out.length);
  // release gives the memory to the caller, who frees it with OvkMemFree; the bytes are copied
  // into rec first.
  OvkMemFree(out.release());
  // The 2-byte big-endian player id 5 becomes four little-endian bytes, followed by the type byte,
  // the 4-byte subtype and the status byte.
  Bytes want = {5, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The 16 feature bytes turn into four little-endian words, so 0 1 2 3 comes out as 3 2 1 0 and
  // the last group as 15 14 13 12.
  for (int g = 0; g < 4; g++)
    for (int b = 3; b >= 0; b--) want.push_back((uint8_t)(g * 4 + b));
  want.insert(want.end(), {0x6A, 0, 5, 0, 'M', 'u', 's', 'i', 'c'});
  // 10 bytes up to the status, 16 of features, 2 each for character set and length, and 5 of name
  // make 35.
  EXPECT_EQ(35u, rec.size());
  EXPECT_EQ(want, rec);
}

// A folder body has its character set at index 10, after the 8-byte UID, the type and the playable
// byte. The character set test below patches it there.
Bytes Folder(uint8_t uid0, const std::string& name) {
  Bytes body = {uid0, 0, 0, 0, 0, 0, 0, 2, /*type*/ 1, /*playable*/ 0};
  Be(body, 0x006A, 2);
  Be(body, (uint32_t)name.size(), 2);
  body.insert(body.end(), name.begin(), name.end());
  return body;
}
// An element body has one byte less before the character set, which starts at index 9. Without
// attributes its last byte is the attribute count 0, which the character set test below raises to
// 1.
Bytes Element(uint8_t uid0, const std::string& name, const std::vector<std::pair<uint32_t, std::string>>& attrs) {
  Bytes body = {uid0, 0, 0, 0, 0, 0, 0, 3, /*media type*/ 0};
  Be(body, 0x006A, 2);
  Be(body, (uint32_t)name.size(), 2);
  body.insert(body.end(), name.begin(), name.end());
  body.push_back((uint8_t)attrs.size());
  for (auto& [id, v] : attrs) Attr(body, id, v);
  return body;
}

TEST(AvCtrlFolderRecords, FoldersAndElements) {
  Bytes d = Listing();
  Item(d, 2, Folder(1, "Rock"));
  Item(d, 2, Folder(2, "Pop"));
  Item(d, 3, Element(3, "Song", {}));
  Item(d, 3, Element(4, "Tune", {{1, "T"}, {4, "12"}, {9, "x"}, {1, "U"}}));
  avctrl::Buffer folders, elements;
  uint32_t nf, ne;
  // The fourth argument is the number of items announced. Folders and elements go to separate
  // buffers with separate counts, each in the order of the listing.
  avctrl::FolderRecords(d.data(), (uint16_t)d.size(), 4, &folders, &nf, &elements, &ne);
  Bytes f(folders.data, folders.data + folders.length);
  Bytes e(elements.data, elements.data + elements.length);
  OvkMemFree(folders.release());
  OvkMemFree(elements.release());
  EXPECT_EQ(2u, nf);
  EXPECT_EQ(2u, ne);
  Bytes wantF = {1, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0x6A, 0, 4, 0, 'R', 'o', 'c', 'k',
                 2, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0x6A, 0, 3, 0, 'P', 'o', 'p'};
  EXPECT_EQ(wantF, f);
  // The mask byte follows the name, then the texts with a terminator, then the byte values. Of the
  // four attributes "Tune" carries, the second title "U" replaces "T", track "12" keeps '1' and id
  // 9 is skipped: mask 0x01 + 0x08 = 0x09.
  Bytes wantE = {3, 0, 0, 0, 0, 0, 0, 3, 0, 0x6A, 0, 4, 0, 'S', 'o', 'n', 'g', 0x00,
                 4, 0, 0, 0, 0, 0, 0, 3, 0, 0x6A, 0, 4, 0, 'T', 'u', 'n', 'e', 0x09,
                 'U', 0, '1'};
  EXPECT_EQ(wantE, e);
}

TEST(AvCtrlFolderRecords, TruncatedListingsStopCleanly) {
  Bytes full = Listing();
  Item(full, 2, Folder(1, "Rock"));
  Item(full, 3, Element(3, "Song", {{1, "Title"}, {2, "Artist"}}));
  // Read as a player item, bytes 26 and 27 of this body give a name length of 0x0101 = 257 while
  // 12 bytes are left, so even the untruncated listing holds a length that runs past its item.
  Item(full, 1, Bytes(40, 1));
  for (size_t n = 0; n <= full.size(); n++) {
    std::unique_ptr<uint8_t[]> heap(new uint8_t[n + 1]);
    memcpy(heap.get(), full.data(), n);
    avctrl::Buffer folders, elements, players;
    uint32_t nf, ne;
    // 60 items are announced while the listing holds three, so the walk has to stop by the data
    // length and not by the count.
    avctrl::FolderRecords(heap.get(), (uint16_t)n, 60, &folders, &nf, &elements, &ne);
    avctrl::MediaPlayerRecords(heap.get(), (uint16_t)n, &players);
    // The player item belongs to neither count, which leaves at most one folder and one element.
    EXPECT_LE(nf + ne, 2u);
    OvkMemFree(folders.release());
    OvkMemFree(elements.release());
    OvkMemFree(players.release());
  }
}

// ---- setting texts ----------------------------------------------------------------------
Bytes Texts(uint8_t first, int n) {
  // The count byte comes first. Each entry is an id, a 2-byte character set, a 1-byte length and
  // the text, so this form holds texts of up to 255 bytes.
  Bytes b = {(uint8_t)n};
  for (int i = 0; i < n; i++) {
    std::string t = "Text" + std::to_string(first + i);
    b.push_back((uint8_t)(first + i));
    Be(b, 0x006A, 2);
    b.push_back((uint8_t)t.size());
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}

TEST(AvCtrlSettingTexts, ListsGrowOverFragmentsAndBuildOneBuffer) {
  avctrl::TextNode* list = nullptr;
  Bytes a = Texts(1, 6), b = Texts(7, 5);
  // The result tells whether the list already held more than 10 entries before this call: 0 and
  // then 6 give false, 11 gives true. The entries are appended in each case, as the total of 12
  // shows.
  EXPECT_FALSE(avctrl::TextListAppend(&list, (uint16_t)a.size(), a.data()));
  EXPECT_FALSE(avctrl::TextListAppend(&list, (uint16_t)b.size(), b.data()));  // held <= 10
  Bytes c = Texts(12, 1);
  EXPECT_TRUE(avctrl::TextListAppend(&list, (uint16_t)c.size(), c.data()));  // held 11
  uint16_t length = 0;
  uint8_t* buf = avctrl::TextListBuffer(list, &length);
  ASSERT_EQ(12, buf[0]);
  // The count byte, nine entries "Text1" to "Text9" of 2 + 5 bytes and three from "Text10" on of 2
  // + 6 bytes: 1 + 63 + 24 = 88. The character set of the input is not passed on.
  EXPECT_EQ(1u + 9 * (2 + 5) + 3 * (2 + 6), length);
  EXPECT_EQ(Bytes({1, 5, 'T', 'e', 'x', 't', '1'}), Bytes(buf + 1, buf + 8));
  OvkMemFree(buf);
  avctrl::TextListFree(&list);
  EXPECT_EQ(nullptr, list);
}

TEST(AvCtrlSettingTexts, AtMost255EntriesAndTruncatedDataStops) {
  avctrl::TextNode* list = nullptr;
  // The count byte says 0 although 300 entries follow, so entries are read as far as the data
  // goes. The built buffer has one byte for its count, which explains the limit of 255.
  Bytes many = {0};
  for (int i = 0; i < 300; i++) many.insert(many.end(), {(uint8_t)i, 0, 0x6A, 1, 'x'});
  avctrl::TextListAppend(&list, (uint16_t)many.size(), many.data());
  uint16_t length = 0;
  uint8_t* buf = avctrl::TextListBuffer(list, &length);
  EXPECT_EQ(255, buf[0]);
  EXPECT_EQ(1u + 255 * 3, length);
  OvkMemFree(buf);
  avctrl::TextListFree(&list);
  Bytes t = Texts(1, 3);
  for (size_t n = 0; n <= t.size(); n++) {
    std::unique_ptr<uint8_t[]> heap(new uint8_t[n + 1]);
    memcpy(heap.get(), t.data(), n);
    // The list is not emptied between the lengths, so the entries taken from each prefix pile up
    // in it until the free after the loop.
    avctrl::TextListAppend(&list, (uint16_t)n, heap.get());
  }
  avctrl::TextListFree(&list);
}

// Names and texts of a remote target reach Android as UTF-8 of their
// declared character set, repaired; the records then say UTF-8 and give
// the new length. A setting text is cut between characters to the 255
// bytes its length byte counts.
TEST(AvCtrlFolderRecords, NamesAndTextsOfAnyCharacterSetGoAsUtf8) {
  const std::string e = "\xC3\xA9", bad = "\xEF\xBF\xBD";
  std::string e127, e200;
  // 127 characters of two bytes make 254 bytes, the most that fit into 255 without splitting one.
  // The other 73 go to e200, which becomes the full 200 characters once e127 is put in front.
  for (int i = 0; i < 200; i++) (i < 127 ? e127 : e200) += e;
  e200 = e127 + e200;
  // In the broken UTF-8 case C3 has no continuation byte and gives one replacement character, '('
  // is kept, and ED A0 80 gives three. A character cut off at the very end is dropped instead of
  // replaced, and a NUL inside becomes a replacement character.
  const struct {
    const char* what;
    uint16_t charset;
    std::string raw, want, wantSetting;
  } cases[] = {
      {"ISO-8859-1", 4, "Caf\xE9", "Caf" + e, "Caf" + e},
      {"ISO-8859-1 past 255 bytes", 4, std::string(200, '\xE9'), e200, e127},
      {"broken UTF-8", 106, "Bad \xC3\x28\xED\xA0\x80", "Bad " + bad + "(" + bad + bad + bad,
       "Bad " + bad + "(" + bad + bad + bad},
      {"cut inside a character by the sender", 106, "Tune\xE2\x82", "Tune", "Tune"},
      {"UTF-16BE", 1013, std::string("\x00\x41\x20\xAC", 4), "A\xE2\x82\xAC", "A\xE2\x82\xAC"},
      {"KOI8-R", 2084, "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"a NUL inside", 106, std::string("A\0B", 3), "A" + bad + "B", "A" + bad + "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& wantName = c.want;
    // Takes the body by value and overwrites the two character set bytes at the given index,
    // leaving the name bytes as they are.
    auto withCharset = [&](Bytes body, size_t at) {
      body[at] = (uint8_t)(c.charset >> 8);
      body[at + 1] = (uint8_t)c.charset;
      return body;
    };
    // A folder and an element with a title, names and title in the set.
    Bytes d = Listing();
    Item(d, 2, withCharset(Folder(1, c.raw), 10));
    Bytes el = withCharset(Element(2, c.raw, {}), 9);
    el.back() = 1;  // one attribute: the title in the same set
    Be(el, 1, 4);
    Be(el, c.charset, 2);
    Be(el, (uint32_t)c.raw.size(), 2);
    el.insert(el.end(), c.raw.begin(), c.raw.end());
    Item(d, 3, el);
    avctrl::Buffer folders, elements;
    uint32_t nf, ne;
    avctrl::FolderRecords(d.data(), (uint16_t)d.size(), 2, &folders, &nf, &elements, &ne);
    Bytes f(folders.data, folders.data + folders.length);
    Bytes x(elements.data, elements.data + elements.length);
    OvkMemFree(folders.release());
    OvkMemFree(elements.release());
    ASSERT_EQ(1u, nf);
    ASSERT_EQ(1u, ne);
    // 8 bytes of UID, type, playable, character set and length make 14 bytes before the name.
    ASSERT_EQ(14 + wantName.size(), f.size());
    EXPECT_EQ(Bytes({0x6A, 0}), Bytes(f.begin() + 10, f.begin() + 12));
    // The length is little-endian and counts converted bytes: 200 bytes of ISO-8859-1 are
    // announced as 400.
    EXPECT_EQ(wantName.size(), (size_t)(f[12] | f[13] << 8));
    EXPECT_EQ(wantName, std::string(f.begin() + 14, f.end()));
    // 13 bytes before the name, then the name, the mask byte, the title and the title's
    // terminator.
    ASSERT_EQ(13 + wantName.size() + 1 + wantName.size() + 1, x.size());
    EXPECT_EQ(Bytes({0x6A, 0}), Bytes(x.begin() + 9, x.begin() + 11));
    EXPECT_EQ(wantName, std::string(x.begin() + 13, x.begin() + 13 + (long)wantName.size()));
    EXPECT_EQ(0x01, x[13 + wantName.size()]);
    EXPECT_EQ(wantName, std::string(reinterpret_cast<const char*>(x.data()) + 14 + wantName.size()));
    // A media player's name.
    Bytes body;
    Be(body, 5, 2);
    body.push_back(1);
    Be(body, 0, 4);
    body.push_back(1);
    for (int i = 0; i < 16; i++) body.push_back(0);
    Be(body, c.charset, 2);
    Be(body, (uint32_t)c.raw.size(), 2);
    body.insert(body.end(), c.raw.begin(), c.raw.end());
    Bytes pl = Listing();
    Item(pl, 1, body);
    avctrl::Buffer players;
    ASSERT_EQ(1, avctrl::MediaPlayerRecords(pl.data(), (uint16_t)pl.size(), &players));
    Bytes r(players.data, players.data + players.length);
    OvkMemFree(players.release());
    // In a player record the character set starts at 26, after id, type, subtype, status and the
    // 16 feature bytes; the name starts at 30.
    ASSERT_EQ(30 + wantName.size(), r.size());
    EXPECT_EQ(Bytes({0x6A, 0}), Bytes(r.begin() + 26, r.begin() + 28));
    EXPECT_EQ(wantName.size(), (size_t)(r[28] | r[29] << 8));
    EXPECT_EQ(wantName, std::string(r.begin() + 30, r.end()));
    // A setting text.
    Bytes t = {1, 7};
    Be(t, c.charset, 2);
    t.push_back((uint8_t)c.raw.size());
    t.insert(t.end(), c.raw.begin(), c.raw.end());
    avctrl::TextNode* list = nullptr;
    avctrl::TextListAppend(&list, (uint16_t)t.size(), t.data());
    uint16_t length = 0;
    uint8_t* buf = avctrl::TextListBuffer(list, &length);
    ASSERT_EQ(1, buf[0]);
    // The built buffer holds the count, the id and then the length byte, which has to match the
    // text as cut to 255 bytes and not the full conversion.
    EXPECT_EQ(c.wantSetting.size(), buf[2]);
    EXPECT_EQ(c.wantSetting, std::string(buf + 3, buf + length));
    OvkMemFree(buf);
    avctrl::TextListFree(&list);
  }
}

// Every character set a target may declare by its MIBenum converts by its
// table, built apart from ICU: IBM866 (2086) and ISO-8859-16 (112) among
// them.
TEST(AvCtrlCharsets, EveryMibEnumConvertsByItsTable) {
  const std::string row = hu::test::charset_row();
  const auto* bytes = reinterpret_cast<const uint8_t*>(row.data());
  for (const auto& t : hu::test::kCharsetTables) {
    // A table with number 0 has no MIBenum a target could declare, so it cannot be reached through
    // AvrcpText.
    if (t.mib == 0) continue;
    SCOPED_TRACE(t.name);
    // The limit 0xFFFF is far above the row's size, so this compares the conversion alone, without
    // any cutting.
    EXPECT_EQ(hu::test::charset_row_utf8(t), avctrl::AvrcpText(t.mib, bytes, row.size(), 0xFFFF));
  }
  for (const auto& s : hu::test::kCharsetSamples) {
    if (s.mib == 0) continue;
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.utf8, avctrl::AvrcpText(s.mib, reinterpret_cast<const uint8_t*>(s.bytes.data()),
                                        s.bytes.size(), 0xFFFF));
  }
}

// A set that cannot be converted is read as UTF-8 and said in the log when
// it first comes, not for every text.
TEST(AvCtrlCharsets, ASetNotConvertedIsLoggedWhenItFirstComes) {
  hu::LogCapture log;
  // The first E9-like letter is valid UTF-8, the second a lone E9 byte, so reading as UTF-8 and
  // converting from ISO-8859-1 give different results.
  const std::string text = "Caf\xC3\xA9 \xE9!";
  auto read = [&](uint16_t mib) {
    return avctrl::AvrcpText(mib, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0xFFFF);
  };
  read(0);  // whatever came before in this process, the last set is now 0
  log.clear();
  EXPECT_EQ("Caf\xC3\xA9 \xEF\xBF\xBD!", read(119));  // KZ-1048
  EXPECT_EQ("Caf\xC3\xA9 \xEF\xBF\xBD!", read(2103));  // PTCP154
  EXPECT_EQ("Caf\xC3\xA9 \xEF\xBF\xBD!", read(2103));
  EXPECT_EQ(1u, log.find("character set 2103 not converted").size());
  EXPECT_EQ(1u, log.find("character set 119 not converted").size());
  // Set 4 can be converted, so each byte stands for one character: C3 becomes C3 83, A9 becomes C2
  // A9 and E9 becomes C3 A9. Nothing is logged.
  EXPECT_EQ("Caf\xC3\x83\xC2\xA9 \xC3\xA9!", read(4));
  EXPECT_EQ(1u, log.find("character set 2103").size());
  read(119);
  // Only the last set is remembered. The repeated 2103 above stayed silent, but 119 comes back
  // after other sets and is logged a second time.
  EXPECT_EQ(2u, log.find("character set 119 not converted").size());
}

// ---- the target's answer data -------------------------------------------------------------
TEST(AvCtrlAnswerData, TitleAndGenre) {
  const char* texts[7] = {"T", "ignored", nullptr, nullptr, nullptr, "Rock", nullptr};
  uint8_t count;
  uint16_t size;
  // Bit n of the mask selects texts[n] and sends it as id n + 1. 0x21 picks "T" as id 1 and "Rock"
  // as id 6, while the text at index 1 is left out because its bit is clear.
  uint8_t* data = avctrl::ElementAttributeData(texts, 0x21, &count, &size);
  EXPECT_EQ(2, count);
  // Two leading bytes, then 8 + 1 for the title and 8 + 4 for the genre.
  ASSERT_EQ(23, size);
  Bytes want = {0, 0, 0, 0, 0, 1, 0, 0x6A, 0, 1, 'T', 0, 0, 0, 6, 0, 0x6A, 0, 4, 'R', 'o', 'c', 'k'};
  EXPECT_EQ(want, Bytes(data, data + size));
  OvkMemFree(data);
}

// Texts labelled UTF-8 on the air are UTF-8, whatever the caller gave.
TEST(AvCtrlAnswerData, TextsGoAsCharacters) {
  const char* texts[7] = {"T\xC3\x28", nullptr, "\xED\xA0\x80", nullptr, nullptr, nullptr, nullptr};
  uint8_t count;
  uint16_t size;
  uint8_t* data = avctrl::ElementAttributeData(texts, 0x05, &count, &size);
  EXPECT_EQ(2, count);
  // The lengths count the repaired text: T, one replacement character and '(' make 5 bytes, and
  // the three broken bytes become three replacement characters of 3 bytes each.
  Bytes want = {0, 0, 0, 0, 0, 1, 0, 0x6A, 0, 5, 'T', 0xEF, 0xBF, 0xBD, '(',
                0, 0, 0, 3, 0, 0x6A, 0, 9, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD};
  EXPECT_EQ(want, Bytes(data, data + size));
  OvkMemFree(data);
}

TEST(AvCtrlAnswerData, AttributesPastTheSizeFieldAreLeftOut) {
  std::string big(30000, 'b'), small(100, 's');
  const char* texts[7] = {big.c_str(), big.c_str(), big.c_str(), small.c_str(), nullptr, nullptr,
                          nullptr};
  uint8_t count;
  uint16_t size;
  uint8_t* data = avctrl::ElementAttributeData(texts, 0x0F, &count, &size);
  // After two long texts the data is 2 + 2 * 30008 = 60018 bytes. A third would make 90026, past
  // the 16-bit size, so it is skipped, and the short one with 108 bytes still fits.
  EXPECT_EQ(3, count);  // two long ones and the short one
  EXPECT_EQ(2u + 2 * 30008 + 108, size);
  EXPECT_EQ(4, data[2 + 2 * 30008 + 3]);  // the short one follows the two long ones
  OvkMemFree(data);
}

// Builds a fixed-size record as Android sends it, with the UID at 6 and the name from 24. A name
// as long as its field leaves no terminator, which two tests below depend on. Kind 1 comes out as
// a folder item, kind 0 as an element.
Bytes Record(uint8_t kind, uint8_t uid0, const std::string& name) {
  Bytes r(avctrl::kItemRecordSize, 0);
  r[0] = kind;
  r[6] = uid0;
  r[14] = 2;  // folder type
  r[16] = 1;  // playable
  r[18] = 0x6A;
  memcpy(r.data() + 24, name.data(), std::min(name.size(), r.size() - 24));
  return r;
}

TEST(AvCtrlAnswerData, FolderItemsByteExact) {
  Bytes recs;
  for (auto& r : {Record(1, 1, "Ab"), Record(1, 2, "C"), Record(0, 3, "Song")})
    recs.insert(recs.end(), r.begin(), r.end());
  std::vector<bool> sent;
  uint16_t items, length;
  uint8_t* data = avctrl::FolderItemsData(recs.data(), 3, &sent, &items, &length);
  EXPECT_EQ(3, items);
  // 11 bytes stand before the items. A folder takes 17 bytes plus its name (19 and 18); the
  // element takes 16, its four letters and a closing attribute count, 21.
  ASSERT_EQ(11 + 19 + 18 + 21, length);
  Bytes want(11, 0);
  want.insert(want.end(), {2, 0, 16, 1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0x6A, 0, 2, 'A', 'b'});
  want.insert(want.end(), {2, 0, 15, 2, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0x6A, 0, 1, 'C'});
  want.insert(want.end(),
              {3, 0, 18, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 106, 0, 4, 'S', 'o', 'n', 'g', 0});
  EXPECT_EQ(want, Bytes(data, data + length));
  OvkMemFree(data);
}

// A UTF-8 name that fills its record is cut between characters; a broken
// one is repaired; a folder of another set keeps its bytes.
TEST(AvCtrlAnswerData, FolderItemNamesGoAsCharacters) {
  std::string filled = "a";
  for (int i = 0; i < 512; i++) filled += "\xC3\xA9";  // 1025 bytes: the record cuts inside one
  // The name field takes 1024 bytes: the 'a', 511 whole characters and the first byte of the next.
  // That half character goes, leaving 1 + 511 * 2 = 1023.
  std::string cut = filled.substr(0, 1023);
  Bytes latin = Record(1, 3, "Caf\xE9");
  // Set 4 instead of UTF-8: the lone E9 must go out unchanged, since the item still announces the
  // set it was given in.
  latin[18] = 4;
  Bytes recs;
  for (auto& r : {Record(1, 1, filled), Record(0, 2, "S\xFF"), latin})
    recs.insert(recs.end(), r.begin(), r.end());
  std::vector<bool> sent;
  uint16_t items, length;
  uint8_t* data = avctrl::FolderItemsData(recs.data(), 3, &sent, &items, &length);
  ASSERT_EQ(3, items);
  Bytes d(data, data + length);
  OvkMemFree(data);
  size_t at = 11;
  ASSERT_EQ(11 + 17 + cut.size() + 17 + 4 + 17 + 4, d.size());
  EXPECT_EQ(cut.size(), (size_t)(d[at + 15] << 8 | d[at + 16]));
  EXPECT_EQ(cut, std::string(d.begin() + (long)at + 17, d.begin() + (long)(at + 17 + cut.size())));
  at += 17 + cut.size();
  // In an element item the name starts at 16, one byte earlier than in a folder item, which has a
  // playable byte.
  EXPECT_EQ("S\xEF\xBF\xBD", std::string(d.begin() + (long)at + 16, d.begin() + (long)at + 20));
  at += 17 + 4;
  EXPECT_EQ("Caf\xE9", std::string(d.begin() + (long)at + 17, d.end()));
}

TEST(AvCtrlAnswerData, FolderItemsStopAt65535AndNamesStayInTheirRecord) {
  Bytes recs;
  const int n = 70;
  for (int i = 0; i < n; i++) {
    auto r = Record(1, (uint8_t)i, std::string(2000, 'n'));  // unterminated name
    recs.insert(recs.end(), r.begin(), r.end());
  }
  std::vector<bool> sent;
  uint16_t items, length;
  uint8_t* data = avctrl::FolderItemsData(recs.data(), n, &sent, &items, &length);
  uint32_t each = 17 + (avctrl::kItemRecordSize - 24);
  // Each item takes 17 + 1024 = 1041 bytes. 62 of them and the 11 leading bytes make 64553; one
  // more would make 65594, past the 16-bit length.
  EXPECT_EQ((65535u - 11) / each, items);
  EXPECT_EQ(11 + items * each, length);
  // The flags tell which records went into the answer: the first did, while the last of the 70
  // lies beyond the 62 that fit.
  EXPECT_TRUE(sent[0]);
  EXPECT_FALSE(sent[n - 1]);
  OvkMemFree(data);
}

}  // namespace
