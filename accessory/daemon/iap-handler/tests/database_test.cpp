// Track information and database requests against the simulated device's
// library: trees, paged listings, track-information lists and two devices
// listing at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "rig.h"

namespace {

using namespace iap1test;
using iap1sim::DeviceSim;
using iap1sim::Fault;
using iap1sim::Frame;

// The tests lean on these numbers. Category 5 has 100 songs and category 4 has seven entries, so a
// count of 100 or 7 tells which one was counted. Track 1 is current at chapter 1, which makes
// "Two" and "Main" the current title and chapter. Tracks 0 and 2 have no chapters, and track 2 has
// no artwork.
iap1sim::Config library(const std::string& prefix = "Song ") {
  iap1sim::Config cfg;
  cfg.media.tracks = {{"One", "Artist A", "Album A", 200000, {}, true, 1, 0x1111},
                      {"Two", "Artist B", "Album B", 150000, {"Intro", "Main"}, true, 2, 0x2222},
                      {"Three", "Artist C", "Album C", 100000, {}, false, 1, 0x3333}};
  cfg.media.play_state = 1;
  cfg.media.track_index = 1;
  cfg.media.chapter_index = 1;
  cfg.media.position_ms = 4242;
  std::vector<std::string> songs;
  for (int i = 0; i < 100; i++) songs.push_back(prefix + std::to_string(i));
  cfg.media.categories[5] = songs;
  cfg.media.categories[4] = {"a", "b", "c", "d", "e", "f", "g"};
  return cfg;
}

// A failed identification is recorded with EXPECT because ASSERT needs a function returning void.
// The rig is returned either way, so the test goes on and its later checks may fail as a result.
// The product number in the start string matters to the tests that check which selection command
// is sent.
std::unique_ptr<Rig> ready(iap1sim::Config cfg = library(), const std::string& start = "type=1;dal=1;product=4705") {
  auto rig = std::make_unique<Rig>(std::move(cfg));
  EXPECT_TRUE(rig->identify(start));
  return rig;
}

// Most significant byte first, as the numbers stand in the device's messages: 95 becomes 0, 0, 0,
// 95.
std::vector<uint8_t> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Collects the elements from index `from` to the end, so callers skip the header: four elements in
// a category listing, fewer in other lists. A start past the end gives an empty vector, so callers
// that take [0] assert the array's count first.
std::vector<std::string> texts(const serialize_value* list, uint32_t from) {
  std::vector<std::string> out;
  for (uint32_t i = from; i < serialize_array_count(list); i++) {
    const char* s = serialize_get_string(serialize_array_get(list, i));
    // A null pointer must not reach std::string; the marker makes an element of another type show
    // up as a readable mismatch.
    out.push_back(s ? s : "<not text>");
  }
  return out;
}

using Cmds = std::vector<std::pair<uint8_t, uint16_t>>;
// Reduces frames to lingo and command, so a test can compare which messages went out and in what
// order without fixing their payloads.
Cmds commands(const std::vector<Frame>& frames) {
  Cmds out;
  for (const auto& f : frames) out.emplace_back(f.lingo, f.command);
  return out;
}

// One rig answers the same request three times while only the cached context changes. The messages
// sent drop from ten to five to none, which shows what the engine takes from its cache and what it
// must ask for.
TEST(Iap1Database, CurrentTrackInformationWithAndWithoutChapters) {
  auto rig = ready();
  size_t from = rig->sent_count();
  serialize_value* t = rig->request(51, "", "current_track_info");
  ASSERT_NE(t, nullptr);
  const std::pair<const char*, int> ints[] = {
      {"current_track_info", 1}, {"track_index", 1}, {"position", 4242}, {"state", 1}, {"artwork", 1},
      {"has_chapters", 1}, {"length", 150000}, {"chapter_index", 1}, {"chapter_count", 2}, {"number_of_tracks", 3}};
  for (const auto& kv : ints) EXPECT_EQ(tree_int(t, kv.first), kv.second) << kv.first;
  EXPECT_EQ(tree_text(t, "chapter"), "Main");
  EXPECT_EQ(tree_text(t, "title"), "Two");
  EXPECT_EQ(tree_text(t, "artist"), "Artist B");
  EXPECT_EQ(tree_text(t, "album"), "Album B");
  EXPECT_NE(tree_int(t, "timestamp"), -999);
  serialize_free(t);
  auto sent = rig->sent(from);
  // The 0x0C messages appear only in this first run. Once the cached state is usable, the second
  // run below gets by with 0x12 and 0x14 alone.
  EXPECT_EQ(commands(sent), (Cmds{{3, 0x0C}, {3, 0x0C}, {3, 0x0C}, {3, 0x12}, {3, 0x0C}, {3, 0x12}, {3, 0x14},
                                  {3, 0x12}, {3, 0x12}, {3, 0x12}}));
  // The sixth message asks for the chapter's name: bytes 1 to 4 hold track 1 and the last two hold
  // chapter 1, both matching the state set in library().
  EXPECT_EQ(sent[5].payload, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 1}));

  // Track without chapters; the index and state are now known and trusted.
  rig->context()->cached.notifications_off = 0;
  // The simulated device still has track 1 as current, so the title "One" below can only come from
  // this cached index.
  rig->context()->cached.track_index = 0;
  from = rig->sent_count();
  t = rig->request(51, "", "current_track_info");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "has_chapters"), 0);
  EXPECT_EQ(tree_text(t, "chapter"), "");
  // Without chapters the key is left out altogether, not sent as zero; the chapter text is checked
  // just above as empty.
  EXPECT_EQ(serialize_hash_get(t, "chapter_index"), nullptr);
  EXPECT_EQ(tree_text(t, "title"), "One");
  serialize_free(t);
  EXPECT_EQ(commands(rig->sent(from)), (Cmds{{3, 0x12}, {3, 0x14}, {3, 0x12}, {3, 0x12}, {3, 0x12}}));

  // No current track.
  rig->context()->cached.track_index = -1;
  from = rig->sent_count();
  t = rig->request(51, "", "current_track_info");
  ASSERT_NE(t, nullptr);
  // With index -1 the client still gets a full reply, with zero length and empty title, and the
  // device is not asked anything.
  EXPECT_EQ(tree_int(t, "track_index"), -1);
  EXPECT_EQ(tree_int(t, "length"), 0);
  EXPECT_EQ(tree_text(t, "title"), "");
  serialize_free(t);
  EXPECT_TRUE(rig->sent(from).empty());
}

TEST(Iap1Database, IndexedTrackInformationAndItsFailure) {
  auto rig = ready();
  serialize_value* t = rig->request(77, "track_index=2", "indexed_track_info");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "indexed_track_info"), 1);
  EXPECT_EQ(tree_int(t, "track_index"), 2);
  EXPECT_EQ(tree_int(t, "length"), 100000);
  EXPECT_EQ(tree_int(t, "artwork"), 0);
  EXPECT_EQ(tree_text(t, "title"), "Three");
  EXPECT_EQ(tree_text(t, "album"), "Album C");
  serialize_free(t);
  // The library ends at index 2. The failure is reported through the 0 under the request's own
  // key, and the other fields stay present with empty values.
  t = rig->request(77, "track_index=9", "indexed_track_info");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "indexed_track_info"), 0);
  EXPECT_EQ(tree_int(t, "length"), 0);
  EXPECT_EQ(tree_text(t, "title"), "");
  serialize_free(t);
}

// Declared ahead because the next test needs it; the definition stands beside the
// track-information tests.
std::string track_request(uint32_t first, uint32_t count, uint32_t uids_only);

// The device's strings are UTF-8: what it sends broken reaches the client
// repaired (U+FFFD for a malformed sequence, a character it cut off at the
// end left out), and a text longer than the engine's buffer is cut between
// characters.
TEST(Iap1Database, BrokenAndLongTextsReachTheClientAsValidUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  auto cfg = library();
  // C3 opens a two-byte character but 28 is a plain "(", so C3 alone is replaced and the bracket
  // survives. FF can never occur in UTF-8 and gives one replacement.
  cfg.media.tracks[1].title = "T2 Bad \xC3\x28 \xFF end";
  // ED A0 80 would encode a surrogate. No valid character starts with ED A0, so each of the three
  // bytes gets its own replacement.
  cfg.media.tracks[1].artist = "A2 \xED\xA0\x80 x";
  // E6 97 is a sound beginning of a three-byte character that the text ends in, so it is dropped
  // without a replacement.
  cfg.media.tracks[1].album = "L2 \xE6\x97";
  // The current chapter is the second one: F4 90 lies above U+10FFFF, which makes four separate
  // replacements. The overlong C0 AF in the first chapter is not compared by this test.
  cfg.media.tracks[1].chapters = {"C \xC0\xAF", "M \xF4\x90\x80\x80"};
  // 256 bytes each; the buffer keeps 255: the cut falls inside the last character.
  cfg.media.tracks[2].title = std::string(254, 't') + "\xC3\xA9";
  // 253 + 3 bytes: a cut at 255 would leave two bytes of the last character, so all of it goes and
  // 253 remain. The album works the same way with 252 + 4.
  cfg.media.tracks[2].artist = std::string(253, 'a') + "\xE2\x82\xAC";
  cfg.media.tracks[2].album = std::string(252, 'l') + "\xF0\x9F\x8E\xB5";
  // 512 bytes; a track-information list keeps 511.
  cfg.media.tracks[0].title = std::string(509, 'x') + "\xE2\x82\xAC";
  // The third entry, spread over the next line, is 255 bytes long and would fit as it came.
  // Replacing its FF by the three bytes of U+FFFD would make 257, so the expected text ends after
  // the 254 letters.
  cfg.media.categories[4] = {"Bad \xE0\x80\xAF", std::string(254, 'g') + "\xC3\xA9",
                             std::string(254, 'h') + "\xFF"};
  auto rig = ready(cfg);

  serialize_value* t = rig->request(51, "", "current_track_info");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_text(t, "title"), "T2 Bad " + R + "( " + R + " end");
  EXPECT_EQ(tree_text(t, "artist"), "A2 " + R + R + R + " x");
  EXPECT_EQ(tree_text(t, "album"), "L2 ");
  EXPECT_EQ(tree_text(t, "chapter"), "M " + R + R + R + R);
  serialize_free(t);

  t = rig->request(77, "track_index=2", "indexed_track_info");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_text(t, "title"), std::string(254, 't'));
  EXPECT_EQ(tree_text(t, "artist"), std::string(253, 'a'));
  EXPECT_EQ(tree_text(t, "album"), std::string(252, 'l'));
  serialize_free(t);

  // The listing that follows works on the category selected here, so this request has to be
  // answered first.
  t = rig->request(56, "type=4", "set_category");
  ASSERT_NE(t, nullptr);
  serialize_free(t);
  t = rig->request_list(59, "offset=0;count=3", "get_category_items");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(texts(t, 4), (std::vector<std::string>{"Bad " + R + R + R, std::string(254, 'g'),
                                                   std::string(254, 'h')}));
  serialize_free(t);

  t = rig->request_list(79, track_request(0, 2, 0), "get_db_track_info");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(serialize_array_count(t), 17u);
  // Element 0 is the list's name and eight fields follow for each track, so field k of track t
  // stands at 1 + 8t + k. The title is field 1: element 2 for the first track and 10 for the
  // second.
  EXPECT_EQ(texts(t, 2)[0], std::string(509, 'x'));
  EXPECT_EQ(texts(t, 10)[0], "T2 Bad " + R + "( " + R + " end");
  serialize_free(t);
}

// A listing reply holds its name, a completeness flag, the offset, the number of items and then
// the items. The count reported is the number of items really due, not the number requested.
TEST(Iap1Database, ListingAsksOnlyWhatRemainsAndFillsGaps) {
  auto rig = ready();
  serialize_value* t = rig->request(56, "type=5", "set_category");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "set_category"), 100);
  serialize_free(t);
  // Record 96 lies inside the window requested below, so the device's answer has a hole that the
  // engine must fill to keep the later songs at their right positions.
  rig->sim->with_media([](iap1sim::Media& m) { m.skip_records = {96}; });
  size_t from = rig->sent_count();
  // Ten are requested from 95, but the category ends at 99, so five remain and the message to the
  // device asks for five.
  t = rig->request_list(59, "offset=95;count=10", "get_category_items");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(serialize_get_int(serialize_array_get(t, 1)), 1);
  EXPECT_EQ(serialize_get_int(serialize_array_get(t, 2)), 95);
  EXPECT_EQ(serialize_get_int(serialize_array_get(t, 3)), 5);
  EXPECT_EQ(texts(t, 4), (std::vector<std::string>{"Song 95", "Unknown track name", "Song 97", "Song 98", "Song 99"}));
  serialize_free(t);
  auto sent = rig->sent(from);
  ASSERT_EQ(sent.size(), 1u);
  // The expected payload is the category in one byte, then offset and count in four bytes each.
  std::vector<uint8_t> want = {5};
  for (uint32_t v : {95u, 5u})
    for (uint8_t b : be32(v)) want.push_back(b);
  EXPECT_EQ(sent[0].payload, want);
}

// The device's own answer is replaced by records in a chosen order. The window is 10 to 12, so a
// record's index, not its arrival, has to decide where it goes or whether it is ignored.
TEST(Iap1Database, ListingIgnoresRecordsOutsideTheWindow) {
  auto rig = ready();
  serialize_free(rig->request(56, "type=5", "set_category"));
  // A record is its four-byte index, the name and a closing zero byte.
  auto record = [](uint32_t i, const std::string& name) {
    std::vector<uint8_t> p = be32(i);
    std::copy(name.begin(), name.end(), std::back_inserter(p));
    p.push_back(0);
    return p;
  };
  rig->sim->on(0x04, 0x001A, [&](DeviceSim& s, const Frame& f) {
    // 30 and 9 fall outside the window and must not end the listing. The second record 10 must not
    // overwrite "ten". Nothing arrives for 11, which gets the placeholder once 12 follows.
    for (auto [i, name] : std::vector<std::pair<uint32_t, std::string>>{
             {10, "ten"}, {30, "far"}, {9, "before"}, {10, "again"}, {12, "twelve"}})
      s.reply(0x04, 0x001B, record(i, name), f);
  });
  serialize_value* t = rig->request_list(59, "offset=10;count=3", "get_category_items");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(serialize_get_int(serialize_array_get(t, 1)), 1);
  EXPECT_EQ(texts(t, 4), (std::vector<std::string>{"ten", "Unknown track name", "twelve"}));
  serialize_free(t);
  // An answer that cannot be read ends the listing incomplete.
  rig->sim->on(0x04, 0x001A, [&](DeviceSim& s, const Frame& f) {
    s.reply(0x04, 0x001B, record(10, "ten"), f);
    // Command 0x0001 comes in place of the next record, with the listing's own command number
    // 0x001A in its last two bytes.
    s.reply(0x04, 0x0001, {0x02, 0x00, 0x1A}, f);
  });
  t = rig->request_list(59, "offset=10;count=3", "get_category_items");
  ASSERT_NE(t, nullptr);
  // The flag is 0 and the list holds just what arrived before the break; the missing tail is not
  // padded with placeholders.
  EXPECT_EQ(serialize_get_int(serialize_array_get(t, 1)), 0);
  EXPECT_EQ(texts(t, 4), (std::vector<std::string>{"ten"}));
  serialize_free(t);
}

// The prefixes A and B and the different offsets make any mix-up visible, whether of records,
// window or receiver.
TEST(Iap1Database, TwoDevicesListingAtOnceGetTheirOwnLists) {
  auto a = std::make_unique<Rig>(library("A"), 41);
  auto b = std::make_unique<Rig>(library("B"), 42, false, 8);
  ASSERT_TRUE(a->identify());
  ASSERT_TRUE(b->identify());
  serialize_free(a->request(56, "type=5", "set_category"));
  serialize_free(b->request(56, "type=5", "set_category"));
  // The results of both rigs land in the one HostDouble. The mark is taken before either request
  // is sent, so neither reply can slip in ahead of it.
  size_t from = HostDouble::get().result_count();
  // Both requests go out before either is waited for, so that the two listings can overlap.
  a->send_request(59, "offset=0;count=3");
  b->send_request(59, "offset=2;count=3");
  serialize_value* ta = a->wait_list("get_category_items", from);
  serialize_value* tb = b->wait_list("get_category_items", from);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(texts(ta, 4), (std::vector<std::string>{"A0", "A1", "A2"}));
  EXPECT_EQ(texts(tb, 4), (std::vector<std::string>{"B2", "B3", "B4"}));
  serialize_free(ta);
  serialize_free(tb);
  b.reset();
}

// Builds the 112-byte binary request: first track at offset 92, count at 96 and the UIDs-only
// switch at 108, with the rest zero. The numbers are copied in the machine's own byte order,
// unlike those in device messages. The offsets have to stay in step with the layout the engine
// reads.
std::string track_request(uint32_t first, uint32_t count, uint32_t uids_only) {
  std::string r(112, '\0');
  memcpy(&r[92], &first, 4);
  memcpy(&r[96], &count, 4);
  memcpy(&r[108], &uids_only, 4);
  return r;
}

TEST(Iap1Database, TrackInformationListsCompleteAfterTheirAnswers) {
  auto rig = ready();
  size_t from = rig->sent_count();
  serialize_value* t = rig->request_list(79, track_request(0, 2, 0), "get_db_track_info");
  ASSERT_NE(t, nullptr);
  // 1 + 2 tracks of 8 fields = 17 elements.
  ASSERT_EQ(serialize_array_count(t), 17u);
  EXPECT_EQ(serialize_get_int(serialize_array_get(t, 1)), 0);
  EXPECT_EQ(texts(t, 2)[0], "One");
  EXPECT_EQ(serialize_get_int(serialize_array_get(t, 7)), 200000);
  uint32_t n = 0;
  const auto* uid = static_cast<const uint8_t*>(serialize_get_bytes(serialize_array_get(t, 8), &n));
  ASSERT_EQ(n, 8u);
  // The UID 0x1111 fills eight bytes with the most significant first, so its value sits in bytes 6
  // and 7.
  EXPECT_EQ(uid[6], 0x11);
  EXPECT_EQ(texts(t, 10)[0], "Two");
  serialize_free(t);
  auto sent = rig->sent(from);
  ASSERT_EQ(sent.size(), 1u);
  // First track 0, count 2, then a mask with all eight bits set, one for each information type.
  EXPECT_EQ(sent[0].payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 2, 0xFF}));

  // UIDs only: two answers.
  from = rig->sent_count();
  t = rig->request_list(80, track_request(1, 2, 1), "get_pb_track_info");
  ASSERT_NE(t, nullptr);
  // With UIDs only, each track adds a single element after the name, so element 2 is the UID of
  // the second track listed.
  ASSERT_EQ(serialize_array_count(t), 3u);
  serialize_get_bytes(serialize_array_get(t, 2), &n);
  EXPECT_EQ(n, 8u);
  serialize_free(t);
  sent = rig->sent(from);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, 0x0042);
  // First track 1, count 2, then a four-byte mask whose first byte, 0x80, has bit 7 set: type 7,
  // the UID.
  EXPECT_EQ(sent[0].payload, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 2, 0x80, 0, 0, 0}));
}

TEST(Iap1Database, MissingInformationTypesGetPlaceholders) {
  auto rig = ready();
  // The device leaves out types 4 and 7 of the first track.
  rig->sim->on(0x04, 0x0040, [&](DeviceSim& s, const Frame& f) {
    // Types 0 and 6 are sent as four-byte numbers, type 7 as eight raw bytes, and the others as
    // "t" plus the type number with a closing zero. A text thus names the slot it belongs to.
    for (uint32_t track = 0; track < 2; track++) {
      for (uint8_t type = 0; type < 8; type++) {
        if (track == 0 && (type == 4 || type == 7)) continue;
        std::vector<uint8_t> p = be32(track);
        p.push_back(type);
        if (type == 0 || type == 6) {
          for (uint8_t b : be32(type == 6 ? 1000 : 0)) p.push_back(b);
        } else if (type == 7) {
          p.insert(p.end(), 8, 0x77);
        } else {
          p.insert(p.end(), {'t', static_cast<uint8_t>('0' + type), 0});
        }
        s.reply(0x04, 0x0041, p, f);
      }
    }
  });
  serialize_value* t = rig->request_list(79, track_request(0, 2, 0), "get_db_track_info");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(serialize_array_count(t), 17u);
  EXPECT_EQ(texts(t, 4)[0], "t3");
  // Element 14 is 1 + 8 + 5, type 5 of the second track. It would have moved forward by two if the
  // gaps of the first track had been closed up instead of filled.
  EXPECT_EQ(texts(t, 14)[0], "t5") << "second track in place";
  EXPECT_EQ(texts(t, 5)[0], "") << "placeholder of type 4";
  EXPECT_EQ(texts(t, 6)[0], "t5");
  uint32_t n = 0;
  const auto* b = static_cast<const uint8_t*>(serialize_get_bytes(serialize_array_get(t, 8), &n));
  ASSERT_EQ(n, 8u);
  // The answers that were sent carry 0x77 in the UID, so a zero byte here cannot have been taken
  // from the second track.
  EXPECT_EQ(b[0], 0) << "placeholder of type 7";
  serialize_free(t);

  // An answer that is no track information.
  rig->sim->on(0x04, 0x0040, [](DeviceSim& s, const Frame& f) { s.reply(0x04, 0x0001, {0x04, 0x00, 0x40}, f); });
  t = rig->request_list(79, track_request(0, 2, 0), "get_db_track_info");
  ASSERT_NE(t, nullptr);
  // Comparing everything after the name also proves that no track fields accompany the error text.
  EXPECT_EQ(texts(t, 1), (std::vector<std::string>{"invalid response"}));
  serialize_free(t);
}

// The value 7 is the size of category 4, the view, while the category selected beforehand is 5
// with its 100 songs. The reply must therefore carry the view's count.
TEST(Iap1Database, SelectCountsTheViewCategory) {
  struct Case {
    const char* what;
    const char* start;
    bool refuse;
    int value;
    const char* error;
    Cmds cmds;
  };
  // The product number decides between 0x0028 and 0x0017 for the selection, and 0x0018 then
  // fetches the count. After a refusal no count is requested, and the client gets -1 with an error
  // text.
  const Case cases[] = {
      {"older product in category 5", "type=1;dal=1;product=4608", false, 7, nullptr, {{4, 0x0028}, {4, 0x0018}}},
      {"newer product", "type=1;dal=1;product=4705", false, 7, nullptr, {{4, 0x0017}, {4, 0x0018}}},
      {"refused selection", "type=1;dal=1;product=4705", true, -1, "Could not select db", {{4, 0x0017}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case needs its own rig, because the product is given when the rig identifies.
    auto rig = ready(library(), k.start);
    serialize_free(rig->request(56, "type=5", "set_category"));
    if (k.refuse) rig->sim->fault(0x04, 0x0017, Fault::Refuse);
    size_t from = rig->sent_count();
    serialize_value* t = rig->request(58, "index=2;view=4", "select_db");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, "select_db"), k.value);
    EXPECT_EQ(tree_text(t, "error"), k.error ? k.error : "");
    serialize_free(t);
    auto sent = rig->sent(from);
    EXPECT_EQ(commands(sent), k.cmds);
    // The index closes the payload of either selection command, so its lowest byte is the last
    // one.
    EXPECT_EQ(sent[0].payload.back(), 2);
  }
}

TEST(Iap1Database, SmallerDatabaseRequests) {
  struct Case {
    uint32_t type;
    std::string text;
    const char* key;
    Fault fault;
    uint16_t command;
    std::vector<uint8_t> payload;
    std::vector<std::pair<const char*, int>> ints;
    const char* error;
  };
  // Failure has no common value: depending on the request it is 0, -1 or -5, and some refusals
  // carry no error text. In the payloads an index takes four bytes, so type 1 with index 3 becomes
  // 1, 0, 0, 0, 3.
  const Case cases[] = {
      {57, "type=1", "set_hierarchy", Fault::None, 0x003B, {1}, {{"set_hierarchy", 1}}, nullptr},
      {57, "type=1", "set_hierarchy", Fault::Refuse, 0x003B, {1}, {{"set_hierarchy", 0}},
       "Could not switch db selection hierarchy"},
      {78, "type=2", "get_db_itunes_info", Fault::None, 0x003C, {2}, {{"get_db_itunes_info", 1}, {"count", 3}}, nullptr},
      {78, "type=1", "get_db_itunes_info", Fault::None, 0x003C, {1}, {{"type", 1}}, nullptr},
      {56, "type=5", "set_category", Fault::Malform, 0x0018, {5}, {{"set_category", -1}}, "Could not traverse iPod menu"},
      {98, "type=1;index=3", "create_genius_playlist", Fault::None, 0x0044, {1, 0, 0, 0, 3}, {{"create_genius_playlist", 1}}, nullptr},
      {99, "index=3", "refresh_genius_playlist", Fault::Refuse, 0x0045, {0, 0, 0, 3}, {{"refresh_genius_playlist", 0}}, nullptr},
      {100, "type=0;index=1", "is_genius_availablefortrack", Fault::None, 0x0047, {0, 0, 0, 0, 1}, {{"result", 0}}, nullptr},
      {100, "type=0;index=1", "is_genius_availablefortrack", Fault::Refuse, 0x0047, {0, 0, 0, 0, 1}, {{"result", -5}}, nullptr},
      {101, "type=2;index=1", "playlist_info", Fault::None, 0x0048, {2, 0, 0, 0, 1}, {{"status", 0}, {"type", 2}, {"data", 1}}, nullptr},
  };
  auto rig = ready();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    if (k.fault != Fault::None) rig->sim->fault(4, k.command, k.fault, 1);
    size_t from = rig->sent_count();
    serialize_value* t = rig->request(k.type, k.text, k.key);
    ASSERT_NE(t, nullptr);
    for (const auto& kv : k.ints) EXPECT_EQ(tree_int(t, kv.first), kv.second) << kv.first;
    // Cases without an error text are checked too: the key has to read as empty, even where the
    // device refused.
    EXPECT_EQ(tree_text(t, "error"), k.error ? k.error : "");
    serialize_free(t);
    auto sent = rig->sent(from);
    // Exactly one message goes out in every case, so a refused or malformed answer must not lead
    // to a repeat.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, k.command);
    EXPECT_EQ(sent[0].payload, k.payload);
  }
  serialize_value* t = rig->request(78, "type=0", "get_db_itunes_info");
  uint32_t n = 0;
  const auto* uid = static_cast<const uint8_t*>(serialize_get_bytes(serialize_hash_get(t, "uid"), &n));
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(uid[0], 1);
  serialize_free(t);
}

TEST(Iap1Database, UidLists) {
  iap1sim::Config cfg = library();
  // A small limit lets a few letters of data reach both sides of it.
  cfg.max_payload = 6;
  auto rig = ready(cfg);
  size_t from = rig->sent_count();
  // The data itself contains the separator ";", so data_len=4 has to decide where it ends;
  // otherwise only "ab" would be sent.
  serialize_value* t = rig->request(81, "cur=1;max=2;data_len=4;data=ab;d", "prepare_uid_list");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "prepare_uid_list"), 1);
  serialize_free(t);
  auto sent = rig->sent(from);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].command, 0x004A);
  // The two numbers come first in two bytes each, then the data. That makes eight bytes in all
  // against a limit of 6, so the limit is applied to the data alone: four bytes pass and the seven
  // below are rejected.
  EXPECT_EQ(sent[1].payload, (std::vector<uint8_t>{0, 1, 0, 2, 'a', 'b', ';', 'd'}));
  t = rig->request(81, "cur=1;max=2;data_len=7;data=abcdefg", "prepare_uid_list");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "prepare_uid_list"), 0);
  EXPECT_EQ(tree_text(t, "error"), "Data segment too large");
  serialize_free(t);

  from = rig->sent_count();
  // These are raw byte values, not digits: request 82 takes the UID in binary, without any
  // key=value text.
  std::string uids = {1, 2, 3, 4, 5, 6, 7, 8};
  // Counted before sending, so that the wait looks only at results that come afterwards.
  size_t trees = HostDouble::get().result_count();
  rig->send_request(82, uids);
  ASSERT_TRUE(rig->wait_result("play_uid_list", trees));
  sent = rig->sent(from);
  ASSERT_EQ(sent.size(), 1u);
  // One zero byte goes ahead of the UID, whose eight bytes are passed on in their given order.
  EXPECT_EQ(sent[0].payload, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  rig->sim->fault(4, 0x004B, Fault::Refuse);
  t = rig->request(82, "12345678", "play_uid_list");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "play_uid_list"), -1);
  EXPECT_EQ(tree_text(t, "error"), "play uid list failed");
  serialize_free(t);
}

}  // namespace
