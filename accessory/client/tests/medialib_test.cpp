// The media-library selection model against the fake daemon scripted as an
// iAP1 device (database commands) and as an iAP2 device (path requests).
#include <hu/clock.h>
#include <hu/clockpump.h>
#include <hu/failalloc.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "medialib_fixture.h"

namespace appledev::test {
namespace {

// Takes over the array, which ends with a null pointer, and frees it. A null array and an empty
// one both give an empty vector, so a test that must tell them apart compares the pointer itself.
// With free_texts false the texts are copied but only the array is freed.
std::vector<std::string> texts(char** a, bool free_texts = true) {
  std::vector<std::string> out;
  if (!a) return out;
  for (char** p = a; *p; p++) {
    out.emplace_back(*p);
    if (free_texts) free(*p);
  }
  free(a);
  return out;
}

// Codes of the requests recorded from position from on; a test takes the request count before a
// call and passes it here to see just what that call sent.
std::vector<int> codes_since(FakeDaemon& d, size_t from) {
  std::vector<int> out;
  auto all = d.requests();
  for (size_t i = from; i < all.size(); i++) out.push_back(all[i].code);
  return out;
}

using Both = MediaLibTest;
INSTANTIATE_TEST_SUITE_P(Protocols, Both, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& i) {
                           // Names the two runs after the protocol, in place of the default index
                           // suffix.
                           return i.param == 2 ? std::string("iAP2") : std::string("iAP1");
                         });

TEST_P(Both, ResetOffersElevenCategoriesAndRefusesItemAndUndo) {
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, JXQIPOD_HIERARCHY_AUDIO), 1);
  EXPECT_EQ(jxq_ipod_media_lib_get_current_selection_count(client), 0);
  EXPECT_EQ(jxq_ipod_media_lib_get_categories_count(client), 11);
  auto cats = texts(jxq_ipod_media_lib_get_categories(client));
  ASSERT_EQ(cats.size(), 11u);
  EXPECT_EQ(cats.front(), "PLAYLIST");
  EXPECT_EQ(cats.back(), "ITUNES_U");

  // The lambdas capture nothing and so convert to plain function pointers, which lets the items
  // count function stand in the same table without a wrapper.
  struct Refusal {
    const char* what;
    int (*op)(jxq_ipod_client*);
    const char* text;
  } refusals[] = {
      {"select item", [](jxq_ipod_client* c) { return jxq_ipod_media_lib_select_item(c, 0); },
       "Can't select an item without selecting a category first"},
      {"undo", [](jxq_ipod_client* c) { return jxq_ipod_media_lib_undo_selection(c, 0); },
       "Can't undo selected item or category without selecting something first"},
      {"items count", jxq_ipod_media_lib_get_items_count,
       "Can't count items if a category is not selected"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.op(client), -1);
    EXPECT_STREQ(jxq_ipod_get_error_message(client), r.text);
  }
  // Checked after the refusals on purpose: the last two requests are still those of the reset, so
  // neither listing the categories nor any refused call sent one.
  if (protocol() == 1) {
    auto sent = daemon.requests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2].code, 55);  // SET_CATEGORY 0, then SET_HIERARCHY
    EXPECT_EQ(sent.back().code, 56);
  }
}

TEST_P(Both, ItemsWindowBoundsAndOfferedCategories) {
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, 1), 1);
  ASSERT_EQ(jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_ARTIST), 1);
  // A category on top: no categories below it yet.
  EXPECT_EQ(jxq_ipod_media_lib_get_categories_count(client), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client),
               "Can't count the categories without selecting an item first");
  // Levels alternate between category and item, so a second category is refused while ARTIST is on
  // top, and the count after it still belongs to ARTIST.
  EXPECT_EQ(jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_ALBUM), -1);
  EXPECT_EQ(jxq_ipod_media_lib_get_items_count(client), 25);

  // A window must lie wholly inside the list: 20 + 10 is 30, past the 25 items, and it is refused
  // rather than cut. 20 + 5 ends exactly at 25 and is accepted.
  EXPECT_EQ(jxq_ipod_media_lib_get_items(client, 20, 10), nullptr);
  EXPECT_EQ(jxq_ipod_media_lib_get_items(client, -1, 2), nullptr);
  EXPECT_EQ(jxq_ipod_media_lib_get_items(client, 2, -1), nullptr);
  auto names = texts(jxq_ipod_media_lib_get_items(client, 20, 5));
  EXPECT_EQ(names, (std::vector<std::string>{"ARTIST 20", "ARTIST 21", "ARTIST 22", "ARTIST 23",
                                             "ARTIST 24"}));

  // Valid indexes are 0 to 24, so 25 is the first one refused.
  EXPECT_EQ(jxq_ipod_media_lib_select_item(client, 25), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "Index out of bounds");
  EXPECT_EQ(jxq_ipod_media_lib_select_item(client, -1), -1);
  ASSERT_EQ(jxq_ipod_media_lib_select_item(client, 22), 1);
  // The index is in range, but an item is already on top and needs a category before the next one.
  EXPECT_EQ(jxq_ipod_media_lib_select_item(client, 22), -1);
  // The start index is counted in the whole list; within the fetched window 20 to 24 the same item
  // would be at 2.
  EXPECT_EQ(jxq_ipod_media_lib_get_current_selection_start_index(client), 22);
  EXPECT_EQ(texts(jxq_ipod_media_lib_get_current_selection(client)),
            (std::vector<std::string>{"ARTIST", "ARTIST 22"}));
  // The categories offered depend on the item on top: eleven after a reset, only these two below
  // an artist.
  EXPECT_EQ(jxq_ipod_media_lib_get_categories_count(client), 2);
  EXPECT_EQ(texts(jxq_ipod_media_lib_get_categories(client)),
            (std::vector<std::string>{"ALBUM", "TRACK"}));
}

// Asked for five names and given three ("Alpha", an empty one, "Gamma"):
// the list holds the three, no padding, so its length says how many came
// and the empty name is one of them.
TEST_P(Both, ShortListAnswerHoldsWhatCame) {
  // These answers replace the ones installed in SetUp. The count stays at 5 while the list brings
  // three names, which is what makes the answer short. The number of names stands first in the
  // iAP2 list and fourth in the iAP1 one.
  if (protocol() == 2) {
    answer(110, H({{"count_items_category", I(5)}}));
    answer(109, A({I(3), S("Alpha"), S(""), S("Gamma")}));
  } else {
    answer(55, I(5));
    answer(58, A({S("records"), I(1), I(0), I(3), S("Alpha"), S(""), S("Gamma")}));
  }
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, JXQIPOD_HIERARCHY_AUDIO), 1);
  ASSERT_EQ(jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_ARTIST), 1);
  // The client still reports the five items counted, whatever a later window brings.
  ASSERT_EQ(jxq_ipod_media_lib_get_items_count(client), 5);
  const std::vector<std::string> got = {"Alpha", "", "Gamma"};
  EXPECT_EQ(texts(jxq_ipod_media_lib_get_items(client, 0, 5)), got);
  // The item chosen from the short window is one of its names.
  ASSERT_EQ(jxq_ipod_media_lib_select_item(client, 2), 1);
  EXPECT_EQ(texts(jxq_ipod_media_lib_get_current_selection(client)),
            (std::vector<std::string>{"ARTIST", "Gamma"}));
  // The direct list call is tried on the iAP2 device only; its list must match the one from the
  // selection model above.
  if (protocol() == 2) {
    EXPECT_EQ(texts(jxq_ipod_get_items_current_category_sync(client, 0, 5)), got);
    // A longer answer than asked is cut to what was asked.
    answer(109, A({I(3), S("Alpha"), S(""), S("Gamma")}));
    EXPECT_EQ(texts(jxq_ipod_get_items_current_category_sync(client, 0, 2)),
              (std::vector<std::string>{"Alpha", ""}));
    // None at all: an empty list.
    answer(109, A({I(0)}));
    EXPECT_EQ(texts(jxq_ipod_get_items_current_category_sync(client, 0, 5)),
              std::vector<std::string>{});
  }
}

TEST_P(Both, UndoReplaysTheKeptStepsAndKeepsTheNames) {
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, 1), 1);
  // Two steps with an item each leave four levels: ARTIST, ARTIST 22, ALBUM, ALBUM 3.
  walk({{JXQIPOD_CATEGORY_ARTIST, 20, 5, 22}, {JXQIPOD_CATEGORY_ALBUM, 0, 7, 3}});
  ASSERT_EQ(jxq_ipod_media_lib_get_current_selection_count(client), 4);
  auto before = texts(jxq_ipod_media_lib_get_current_selection(client));
  // Taken after the walk, so the codes compared below are those of the undo alone.
  size_t mark = daemon.requests().size();

  // The number is how many levels to keep, not how many to drop: 2 of the 4 remain, ARTIST and
  // ARTIST 22.
  ASSERT_EQ(jxq_ipod_media_lib_undo_selection(client, 2), 1);
  EXPECT_EQ(jxq_ipod_media_lib_get_current_selection_count(client), 2);
  EXPECT_EQ(texts(jxq_ipod_media_lib_get_current_selection(client)),
            (std::vector<std::string>{before[0], before[1]}));
  EXPECT_EQ(jxq_ipod_media_lib_get_current_selection_start_index(client), 22);

  // The replay asks again for the category and the window the item came from.
  auto sent = daemon.requests();
  std::vector<int> codes = codes_since(daemon, mark);
  // Two requests are all there is: the count and the item window of ARTIST. Nothing is sent for
  // the ALBUM level that was dropped.
  if (protocol() == 2) {
    ASSERT_EQ(codes, (std::vector<int>{110, 109}));
    Tree window = tree_of(sent[mark + 1].tree());
    EXPECT_EQ(serialize_get_int(serialize_array_get(window.get(), 1)), 20);
    EXPECT_EQ(serialize_get_int(serialize_array_get(window.get(), 2)), 5);
  } else {
    ASSERT_EQ(codes, (std::vector<int>{55, 58}));
    // The iAP1 records request has no depth in front, so start and count are elements 0 and 1
    // here, against 1 and 2 in the iAP2 request.
    Tree records = tree_of(sent[mark + 1].tree());
    EXPECT_EQ(serialize_get_int(serialize_array_get(records.get(), 0)), 20);
    EXPECT_EQ(serialize_get_int(serialize_array_get(records.get(), 1)), 5);
  }
  // Keeping everything or more is refused; keeping nothing is a reset.
  EXPECT_EQ(jxq_ipod_media_lib_undo_selection(client, 2), -1);
  EXPECT_EQ(jxq_ipod_media_lib_undo_selection(client, 0), 1);
  EXPECT_EQ(jxq_ipod_media_lib_get_current_selection_count(client), 0);
}

TEST_P(Both, TracksInfoOnlyBelowTrackOrAudiobook) {
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, 1), 1);
  // ALBUM is a valid category with items, so it is the kind of category that gets the call
  // refused, not an empty path.
  ASSERT_EQ(jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_ALBUM), 1);
  EXPECT_EQ(jxq_ipod_media_lib_get_tracks_info(client, 0, 0, 2), nullptr);
  EXPECT_STREQ(jxq_ipod_get_error_message(client),
               "Media lib category should be TRACK or AUDIOBOOK to be able to get track info");
}

// Pushes beyond the deepest level are refused and leave the path as it was.
TEST_F(Iap2MediaLib, DepthLimit) {
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, 1), 1);
  // Each round adds two levels, a category and an item; 63 rounds make 126, and the TRACK category
  // after the loop makes 127.
  for (int k = 0; k < JXQIPOD_MEDIA_LIB_MAX_DEPTH / 2; k++) {
    ASSERT_EQ(jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_PLAYLIST), 1);
    ASSERT_GT(jxq_ipod_media_lib_get_items_count(client), 0);
    ASSERT_EQ(jxq_ipod_media_lib_select_item(client, 0), 1);
  }
  ASSERT_EQ(jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_TRACK), 1);
  ASSERT_EQ(jxq_ipod_media_lib_get_current_selection_count(client), 127);
  ASSERT_GT(jxq_ipod_media_lib_get_items_count(client), 0);
  // The item would be level 128. Its index is valid and a category is on top, so the depth is the
  // only ground for refusal.
  EXPECT_EQ(jxq_ipod_media_lib_select_item(client, 0), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "Selection depth limit reached");
  EXPECT_EQ(jxq_ipod_media_lib_get_current_selection_count(client), 127);
  // Undo still works on a full path and can keep an odd number of levels, ending on a category.
  EXPECT_EQ(jxq_ipod_media_lib_undo_selection(client, 1), 1);
  EXPECT_EQ(texts(jxq_ipod_media_lib_get_current_selection(client)),
            std::vector<std::string>{"PLAYLIST"});
}

TEST_F(Iap2MediaLib, PlaylistItemPlaysByCollection) {
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, 1), 1);
  walk({{JXQIPOD_CATEGORY_PLAYLIST, 0, 5, 3}});
  size_t mark = daemon.requests().size();
  ASSERT_EQ(jxq_ipod_media_lib_play_current_selection(client, 3), 1);
  // The client asks for the collection's identifier (130), then for the text "ML-1" (21), and only
  // then plays (19), because the play request carries both earlier answers.
  ASSERT_EQ(codes_since(daemon, mark), (std::vector<int>{130, 21, 19}));
  auto sent = daemon.requests();
  Tree id = tree_of(sent[mark].tree());
  EXPECT_STREQ(serialize_get_string(serialize_array_get(id.get(), 0)), "PLAYLIST");
  EXPECT_EQ(serialize_get_int(serialize_array_get(id.get(), 1)), 3);
  Tree play = tree_of(sent[mark + 2].tree());
  uint32_t n = 0;
  // The play request is one raw block, not a list, so its fields are read by offset. The length is
  // asserted first, so that offset 136 is known to lie inside it.
  auto* s = static_cast<const uint8_t*>(serialize_get_struct(play.get()));
  n = serialize_get_struct_length(play.get());
  ASSERT_EQ(n, 144u);
  EXPECT_EQ(s[4], 0);  // collection type of PLAYLIST
  EXPECT_STREQ(reinterpret_cast<const char*>(s + 5), "ML-1");
  // 0x2a is 42, and its low byte is the first of the identifier's bytes, at offset 136. Read as
  // plain decimal the text would stop at the x and give 0.
  EXPECT_EQ(s[136], 0x2a);  // "0x2a" read with its base prefix
}

// Filter playback sends the identifiers of the list the item was chosen from
// and starts at the item's place in it.
TEST_F(Iap2MediaLib, FilterPlaybackStartIndex) {
  struct Row {
    const char* what;
    std::vector<Step> path;
    bool item_on_top;  // else a TRACK category is on top
    int index;
    std::vector<std::string> names;  // of the filter request
    // The start is the index less the window's first item: 13 - 10 = 3 in the second row, 4 - 0 =
    // 4 in the first.
    int window_start, window_size, start;
  } rows[] = {
      {"TRACK category on top", {{JXQIPOD_CATEGORY_ARTIST, 20, 5, 22}}, false, 4,
       {"ARTIST", "ARTIST 22", "TRACK"}, 0, 7, 4},
      {"track item on top", {}, true, 13, {}, 10, 5, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, 1), 1);
    walk(row.path);
    ASSERT_EQ(jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_TRACK), 1);
    // Below ARTIST 22 this is 7, so the first row's window is the whole list; for TRACK at the top
    // of the path it is 25.
    int n = jxq_ipod_media_lib_get_items_count(client);
    ASSERT_GT(n, 0);
    if (row.item_on_top) {
      // Called for the fetch, not for the names: the window asked for here is the one the filter
      // request must repeat. texts only frees the result.
      texts(jxq_ipod_media_lib_get_items(client, row.window_start, row.window_size));
      // Selects item 10 although index 13 is played afterwards, so the start of 3 must come from
      // the index given to the play call and not from the item on top.
      ASSERT_EQ(jxq_ipod_media_lib_select_item(client, row.window_start), 1);
    } else {
      texts(jxq_ipod_media_lib_get_items(client, 0, n));
    }
    size_t mark = daemon.requests().size();
    ASSERT_EQ(jxq_ipod_media_lib_play_current_selection(client, row.index), 1);
    // Identifiers of the window first (111), then the play request (18) that contains them.
    ASSERT_EQ(codes_since(daemon, mark), (std::vector<int>{111, 18}));
    auto sent = daemon.requests();
    Tree filter = tree_of(sent[mark].tree());
    // The filter request is depth, start, count, mask, then the names of the path from element 4
    // on.
    uint32_t depth = static_cast<uint32_t>(serialize_get_int(serialize_array_get(filter.get(), 0)));
    EXPECT_EQ(depth, row.item_on_top ? 1u : 3u);
    EXPECT_EQ(serialize_get_int(serialize_array_get(filter.get(), 1)), row.window_start);
    EXPECT_EQ(serialize_get_int(serialize_array_get(filter.get(), 2)), row.window_size);
    // A non-zero mask asks for identifiers without the other five texts, which playback has no use
    // for.
    EXPECT_EQ(serialize_get_int(serialize_array_get(filter.get(), 3)), 1);
    std::vector<std::string> names;
    for (uint32_t i = 4; i < serialize_array_count(filter.get()); i++)
      names.emplace_back(serialize_get_string(serialize_array_get(filter.get(), i)));
    EXPECT_EQ(names, row.item_on_top ? std::vector<std::string>{"TRACK"} : row.names);
    Tree play = tree_of(sent[mark + 1].tree());
    // The play request is the number of identifiers, the start place among them, then one
    // eight-byte identifier per element from 2 on.
    EXPECT_EQ(serialize_get_int(serialize_array_get(play.get(), 0)), row.window_size);
    EXPECT_EQ(serialize_get_int(serialize_array_get(play.get(), 1)), row.start);
    uint32_t len = 0;
    auto* uid = static_cast<const uint8_t*>(
        serialize_get_bytes(serialize_array_get(play.get(), 2), &len));
    ASSERT_EQ(len, 8u);
    // The text "110" becomes eight bytes with 110 in the last one. 100 and 110 both fit in that
    // byte, so checking it alone is enough.
    EXPECT_EQ(uid[7], 100 + row.window_start);  // identifier "1xx", big-endian
    // Playing selects the item played. On a category it adds a level, 3 to 4; with an item on top
    // it replaces that item, so the count stays at 2.
    EXPECT_EQ(jxq_ipod_media_lib_get_current_selection_count(client), row.item_on_top ? 2 : 4);
  }
}

// A list longer than one answer carries is asked for in windows of 8192 and
// answered whole: every name in place, or none at all when a window fails.
TEST_F(Iap2MediaLib, LongListsAreFetchedInWindowsWholeOrNot) {
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, 1), 1);
  ASSERT_EQ(jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_TRACK), 1);
  // Start and count are elements 1 and 2 in both the items (109) and the identifiers (111)
  // request, so one helper reads either.
  auto windows_since = [&](size_t mark, int code) {
    std::vector<std::pair<int, int>> out;
    auto all = daemon.requests();
    for (size_t i = mark; i < all.size(); i++) {
      if (all[i].code != code) continue;
      Tree p = tree_of(all[i].tree());
      out.emplace_back(serialize_get_int(serialize_array_get(p.get(), 1)),
                       serialize_get_int(serialize_array_get(p.get(), 2)));
    }
    return out;
  };

  size_t mark = daemon.requests().size();
  auto names = texts(jxq_ipod_get_items_current_category_sync(client, 100, 20000));
  // The first window starts at the caller's 100, each next one 8192 further on, and the last takes
  // the remainder: 20000 - 2 * 8192 = 3616.
  EXPECT_EQ(windows_since(mark, 109),
            (std::vector<std::pair<int, int>>{{100, 8192}, {8292, 8192}, {16484, 3616}}));
  ASSERT_EQ(names.size(), 20000u);
  int wrong = 0;
  // Mismatches are counted, so a shifted list fails once and not up to 20000 times.
  for (int i = 0; i < 20000; i++) wrong += names[i] != MediaLibModel::item("TRACK", 100 + i);
  EXPECT_EQ(wrong, 0);
  // Records are looked up by their index in the whole list: the last of 20000 items starting at
  // 100 is 20099.
  EXPECT_STREQ(jxq_ipod_record(client, 20099), "TRACK 20099");

  // Identifiers likewise, six texts per track with mask 0.
  mark = daemon.requests().size();
  // The false leaves the single texts unfreed; only the array is released for this list.
  auto ids = texts(jxq_ipod_get_item_identifiers_current_filter_sync(client, 0, 9000, 0), false);
  EXPECT_EQ(windows_since(mark, 111), (std::vector<std::pair<int, int>>{{0, 8192}, {8192, 808}}));
  // Six texts per track in one flat list, so the last track begins at 8999 * 6. Its identifier is
  // 100 + 8999 and its name counts from 1. It lies in the second window, which shows the windows
  // are joined without a gap.
  ASSERT_EQ(ids.size(), 9000u * 6);
  EXPECT_EQ(ids[8999 * 6], "9099");
  EXPECT_EQ(ids[8999 * 6 + 1], "Track 9000");

  // A window answered with an error: no list, the error kept.
  answer_with(109, [](const Request& r) -> serialize_value* {
    Tree p = tree_of(r.tree());
    // The first window, at start 0, succeeds with 8192 names and the second, at 8192, fails. The
    // null result below therefore shows that names already received are dropped too.
    if (serialize_get_int(serialize_array_get(p.get(), 1)) > 0)
      return H({{"error", S("client session is not opened")}});
    serialize_value* a = A({I(8192)});
    for (int i = 0; i < 8192; i++) serialize_array_add(a, S("x"));
    return a;
  });
  EXPECT_EQ(jxq_ipod_get_items_current_category_sync(client, 0, 10000), nullptr);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "client session is not opened");

  // A window shorter than asked ends the list: no further window is asked
  // for, and the list holds what came, nothing past its end.
  answer_with(109, [](const Request&) { return A({I(2), S("a"), S("b")}); });
  mark = daemon.requests().size();
  names = texts(jxq_ipod_get_items_current_category_sync(client, 0, 10000));
  // 10000 items would need a second window of 1808; the two names that came stop the fetch before
  // it.
  EXPECT_EQ(windows_since(mark, 109), (std::vector<std::pair<int, int>>{{0, 8192}}));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Iap2MediaLib, TracksInfoAndFields) {
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, 1), 1);
  ASSERT_EQ(jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_TRACK), 1);
  // 6 + 2 is 8, past the seven tracks of the identifier count answer, so the window is refused
  // whole.
  EXPECT_EQ(jxq_ipod_media_lib_get_tracks_info(client, 0, 6, 2), nullptr);  // only 7 tracks

  // Mask 0, start 1, count 2: the list holds the tracks at index 1 and 2. Entry 1 is therefore
  // track index 2, with identifier 102, duration 2002 and the name "Track 3".
  void* full = jxq_ipod_media_lib_get_tracks_info(client, 0, 1, 2);
  ASSERT_NE(full, nullptr);
  uint64_t uid = 0;
  int64_t duration = 0;
  char* text = nullptr;
  EXPECT_EQ(jxq_ipod_media_lib_get_track_uid(client, full, 1, &uid), 1);
  EXPECT_EQ(uid, 102u);
  EXPECT_EQ(jxq_ipod_media_lib_get_track_duration(client, full, 1, &duration), 1);
  EXPECT_EQ(duration, 2002);
  struct Field {
    int (*get)(jxq_ipod_client*, void*, int, char**);
    const char* want;
  } fields[] = {{jxq_ipod_media_lib_get_track_name, "Track 3"},
                {jxq_ipod_media_lib_get_track_artist, "Artist 3"},
                {jxq_ipod_media_lib_get_track_album, "Album 3"},
                {jxq_ipod_media_lib_get_track_genre, "Genre 3"}};
  // Each getter hands out a text of its own, freed apart from the list.
  for (const Field& f : fields) {
    ASSERT_EQ(f.get(client, full, 1, &text), 1);
    EXPECT_STREQ(text, f.want);
    free(text);
  }
  EXPECT_EQ(jxq_ipod_media_lib_get_track_name(client, full, 2, &text), 0);  // past the end
  free(full);

  // With a non-zero mask only identifiers arrive. The getters still succeed for such an entry, but
  // the duration reads 0 and the texts are empty. Entry 2 with start 0 is the same track as
  // before, so the UID is 102 again.
  void* ids = jxq_ipod_media_lib_get_tracks_info(client, 1, 0, 3);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(jxq_ipod_media_lib_get_track_uid(client, ids, 2, &uid), 1);
  EXPECT_EQ(uid, 102u);
  EXPECT_EQ(jxq_ipod_media_lib_get_track_duration(client, ids, 2, &duration), 1);
  EXPECT_EQ(duration, 0);
  ASSERT_EQ(jxq_ipod_media_lib_get_track_album(client, ids, 2, &text), 1);
  EXPECT_STREQ(text, "");
  free(text);
  // The return value tells a missing entry, 0, from one whose field is merely empty, 1.
  EXPECT_EQ(jxq_ipod_media_lib_get_track_uid(client, ids, 3, &uid), 0);
  free(ids);
}

TEST_F(Iap1MediaLib, PlayCurrentSelectionSendsItsRequestsInOrder) {
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, 1), 1);
  // The -1 leaves the ARTIST category on top, so the play call chooses the artist itself.
  walk({{JXQIPOD_CATEGORY_ARTIST, 0, 5, -1}});
  size_t mark = daemon.requests().size();
  ASSERT_EQ(jxq_ipod_media_lib_play_current_selection(client, 2), 1);
  // Artist 2's tracks: SELECT_DB [2, TRACK], all 7 records, then play from the first.
  ASSERT_EQ(codes_since(daemon, mark), (std::vector<int>{57, 58, 57}));
  auto sent = daemon.requests();
  std::vector<std::vector<int>> args;
  for (size_t i = mark; i < sent.size(); i++) {
    Tree t = tree_of(sent[i].tree());
    args.push_back({serialize_get_int(serialize_array_get(t.get(), 0)),
                    serialize_get_int(serialize_array_get(t.get(), 1))});
  }
  // In each pair, 2 is the artist and 5 the TRACK category; 0 and 7 are the start and the count
  // that the first answer gave; 0 and 5 select the first track, which starts it.
  EXPECT_EQ(args, (std::vector<std::vector<int>>{{2, 5}, {0, 7}, {0, 5}}));
  // The path grows by three levels. The fake daemon names records after the category on top, so
  // "TRACK 0" also shows that TRACK was on the path before the records were asked for.
  EXPECT_EQ(texts(jxq_ipod_media_lib_get_current_selection(client)),
            (std::vector<std::string>{"ARTIST", "ARTIST 2", "TRACK", "TRACK 0"}));
}

TEST_F(Iap1MediaLib, TracksInfoFieldsFromTheDatabaseList) {
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(client, 1), 1);
  ASSERT_EQ(jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_AUDIOBOOK), 1);
  // Entry 1 of this list is the second track sent, numbered 2: UID bytes 1 to 7 and then 2, read
  // big-endian, and a duration of 2 * 1000.
  void* list = jxq_ipod_media_lib_get_tracks_info(client, 0xFF, 0, 2);
  ASSERT_NE(list, nullptr);
  uint64_t uid = 0;
  int64_t duration = 0;
  char* text = nullptr;
  ASSERT_EQ(jxq_ipod_media_lib_get_track_uid(client, list, 1, &uid), 1);
  EXPECT_EQ(uid, 0x0102030405060702u);
  ASSERT_EQ(jxq_ipod_media_lib_get_track_duration(client, list, 1, &duration), 1);
  EXPECT_EQ(duration, 2000);
  ASSERT_EQ(jxq_ipod_media_lib_get_track_artist(client, list, 0, &text), 1);
  EXPECT_STREQ(text, "Artist 1");
  free(text);
  // The list has two entries, so index 2 is one past the end and answers 0.
  EXPECT_EQ(jxq_ipod_media_lib_get_track_name(client, list, 2, &text), 0);
}

// Playing a list of UIDs waits count / 25 + 1 s when that is longer than the
// handle's time-out (virtual time), then puts the time-out back.
TEST_F(Iap1MediaLib, PlayItemsRaisesTheTimeout) {
  // The daemon no longer answers 82 by itself, so the call waits until the test sends the reply.
  silent(82);
  struct Row {
    int uids;
    int limit;
  } rows[] = {{100, 5}, {1000, 41}};
  // 100 / 25 + 1 is 5, no longer than the time-out set below, so that stays in force; 1000 / 25 +
  // 1 is 41 and replaces it for the wait.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uids);
    jxq_ipod_set_read_timeout(client, 5, 0);
    std::vector<uint64_t> uids;
    for (int i = 0; i < row.uids; i++) uids.push_back(0x1000000000000000ULL + i);
    size_t before = daemon.requests().size();
    hu::VirtualClock clock;
    std::atomic<bool> done{false};
    std::atomic<int> result{0};
    // The play call blocks until its reply comes, so it runs on a thread of its own while this one
    // moves the clock.
    std::thread waiter([&] {
      result = jxq_ipod_media_lib_play_items(client, uids.data(), row.uids, 3);
      done = true;
    });
    // The clock may move only once the request is out; time passed earlier would not count towards
    // the client's wait.
    ASSERT_TRUE(daemon.wait_requests(before + 1));
    Request prepare = daemon.requests()[before];
    // At 5.9 s and 41.9 s the call must still be waiting. With the time-out left at 5 s the longer
    // list would have given up long before.
    clock.advance_ms(row.limit * 1000LL + 900);
    EXPECT_FALSE(done.load());
    daemon.reply(prepare.conn, prepare.tid, I(1));
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(client->timeout.load(), 5);

    Tree p = tree_of(prepare.tree());
    uint32_t len = 0;
    auto* bytes = static_cast<const uint8_t*>(
        serialize_get_bytes(serialize_array_get(p.get(), 3), &len));
    // The request carries all UIDs as one block of eight bytes each.
    ASSERT_EQ(len, static_cast<uint32_t>(row.uids * 8));
    EXPECT_EQ(bytes[0], 0x10);  // big-endian
    // Byte 15 is the low byte of the second UID, whose value ends in 1.
    EXPECT_EQ(bytes[8 + 7], 1);
    Request play = daemon.requests().back();
    ASSERT_EQ(play.code, 83);
    Tree u = tree_of(play.tree());
    auto* uid = static_cast<const uint8_t*>(serialize_get_bytes(u.get(), &len));
    ASSERT_EQ(len, 8u);
    // The UIDs end in their own index, so 3 here is the entry at start index 3, sent alone in the
    // play request.
    EXPECT_EQ(uid[7], 3);  // the UID at the start index
  }
  EXPECT_EQ(jxq_ipod_media_lib_play_items(client, nullptr, 0, 1), 0);  // start past the list
}

// The media library's lists with each allocation failing: a list, a text
// or the play answers none (or -1) rather than end the process; with memory
// the same calls answer as before. Each run starts from a reset selection.
TEST_P(Both, ListsShortOfMemoryAnswerNone) {
  hu::test::start_hang_guard();
  // Track info is allowed below either category; each protocol uses the one its own track info
  // test uses.
  const int track = protocol() == 2 ? JXQIPOD_CATEGORY_TRACK : JXQIPOD_CATEGORY_AUDIOBOOK;
  // A positive result is a good answer and -1 one that memory was short for. The codes from -2 to
  // -4 tell which step before it failed, so a wrong result points to its place.
  struct Case {
    const char* what;
    std::function<long()> call;
  } cases[] = {
      {"items",
       [&]() -> long {
         if (jxq_ipod_media_lib_reset_selection(client, 1) != 1) return -2;
         if (jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_ARTIST) != 1) return -3;
         if (jxq_ipod_media_lib_get_items_count(client) <= 0) return -4;
         char** names = jxq_ipod_media_lib_get_items(client, 0, 5);
         if (!names) return -1;
         long n = 0;
         for (char** p = names; *p; p++, n++) free(*p);
         free(names);
         return n;
       }},
      {"track name",
       [&]() -> long {
         if (jxq_ipod_media_lib_reset_selection(client, 1) != 1) return -2;
         if (jxq_ipod_media_lib_select_category(client, track) != 1) return -3;
         void* list = jxq_ipod_media_lib_get_tracks_info(client, 0xFF, 0, 2);
         if (!list) return -1;
         char* text = nullptr;
         long r = jxq_ipod_media_lib_get_track_artist(client, list, 0, &text);
         // Success without a text would hide a failed allocation from the caller, so it gets a
         // code of its own, which the walk below must never see.
         if (r == 1 && !text) r = -5;  // answered without its text
         free(text);
         // Only the iAP2 list is released by the caller; the iAP1 track info test does not free
         // its list either.
         if (protocol() == 2) free(list);
         return r;
       }},
      {"play current selection",
       [&]() -> long {
         if (jxq_ipod_media_lib_reset_selection(client, 1) != 1) return -2;
         if (jxq_ipod_media_lib_select_category(client, JXQIPOD_CATEGORY_ARTIST) != 1) return -3;
         if (jxq_ipod_media_lib_get_items_count(client) <= 0) return -4;
         char** names = jxq_ipod_media_lib_get_items(client, 0, 5);
         if (!names) return -1;
         for (char** p = names; *p; p++) free(*p);
         free(names);
         return jxq_ipod_media_lib_play_current_selection(client, 2);
       }},
  };
  for (const Case& c : cases) {
    // The result with memory is the measure for the runs below. It must be positive, or a call
    // that always fails would match itself.
    const long with_memory = c.call();
    EXPECT_GT(with_memory, 0) << c.what;
    {
      // A reply lost for want of memory is waited for up to the time-out.
      hu::VirtualClock clock;
      hu::test::ClockPump pump(clock);
      // The check gets the number of the allocation, whether it was made to fail, and the call's
      // result. A failed run may answer with any code but -5; a run without a failure must give
      // the full answer.
      const long made = hu::test::walk_failing_allocations(
          c.what, c.call,
          [&](long n, bool failed, long r) {
            EXPECT_NE(-5, r) << c.what << ", allocation " << n;
            if (!failed) {
              EXPECT_EQ(with_memory, r) << c.what;
            }
          },
          20000, hu::test::WalkSteps{200, 7});
      EXPECT_GT(made, 0) << c.what;
    }
    // The clock and the pump are gone by now. The call runs once more with memory, to show that
    // the failures left the client usable.
    EXPECT_EQ(with_memory, c.call()) << c.what << " after the walk";
  }
}

}  // namespace
}  // namespace appledev::test
