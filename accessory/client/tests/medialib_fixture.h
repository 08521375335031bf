/*
 * Scripts the daemon's replies by request code and drives a client through them. MediaLibBase
 * announces one device of the chosen protocol in its constructor, installs the answers in SetUp
 * and then runs the base set-up. A test moves the client down the library itself or with walk, and
 * each handler computes its reply from the arguments in the request. The iAP1 records answer also
 * reads the client's own selection levels, so its names depend on what is selected when the
 * request arrives.
 */
#pragma once
// The fake daemon scripted as a small music library, for an iAP1 device
// (database commands) or an iAP2 device (path requests).
#include <cstdio>
#include <string>
#include <vector>

#include "request_fixture.h"

namespace appledev::test {

// Items are named "<category> <index>"; a category has 25 items at the top of
// the path and 7 below an item.
class MediaLibModel {
 public:
  // Depth is the number of names on the path: ARTIST alone is 1 and has 25 items, while ARTIST,
  // ARTIST 22, ALBUM is 3 and has 7.
  static int count_at(int depth) { return depth <= 1 ? 25 : 7; }

  // The index is zero-based, and tests call this too for the names they expect.
  static std::string item(const std::string& category, int i) {
    return category + " " + std::to_string(i);
  }

  // Installs the answers on `t` for protocol 1 or 2.
  template <class Fixture>
  static void install(Fixture& t, int protocol) {
    if (protocol == 2) {
      t.answer_with(110, [](const Request& r) {
        Tree p = tree_of(r.tree());
        return H({{"count_items_category",
                   I(count_at(serialize_get_int(serialize_array_get(p.get(), 0))))}});
      });
      t.answer_with(109, [](const Request& r) {
        Tree p = tree_of(r.tree());
        // The list is depth, start, count, then the names of the path, so the last name, whose
        // items are wanted, is at 2 + depth: index 3 for depth 1, index 5 for depth 3.
        int depth = serialize_get_int(serialize_array_get(p.get(), 0));
        int start = serialize_get_int(serialize_array_get(p.get(), 1));
        int count = serialize_get_int(serialize_array_get(p.get(), 2));
        // A request whose path the client could not build (short of
        // memory) gets a reply without a list.
        const char* name = serialize_get_string(serialize_array_get(p.get(), 2 + depth));
        if (!name) return static_cast<serialize_value*>(nullptr);
        std::string cat = name;
        // The window is not checked against count_at, so a request for 20000 items is answered in
        // full; the long-list test relies on this.
        serialize_value* a = A({I(count)});
        for (int i = start; i < start + count; i++) serialize_array_add(a, S(item(cat, i).c_str()));
        return a;
      });
      t.answer(112, H({{"count_item_identifiers", I(7)}}));
      // Identifiers "100".. (mask non-zero) or six texts per track (mask 0).
      t.answer_with(111, [](const Request& r) {
        Tree p = tree_of(r.tree());
        int start = serialize_get_int(serialize_array_get(p.get(), 1));
        int count = serialize_get_int(serialize_array_get(p.get(), 2));
        int mask = serialize_get_int(serialize_array_get(p.get(), 3));
        serialize_value* a = A({I(count)});
        for (int i = start; i < start + count; i++) {
          // Identifiers count from 100 at index 0 but the names from 1, so index 1 gives "101",
          // "Track 2", "2001", "Artist 2" and so on.
          int n = i + 1;
          serialize_array_add(a, S(std::to_string(100 + i).c_str()));
          if (mask) continue;
          serialize_array_add(a, S(("Track " + std::to_string(n)).c_str()));
          serialize_array_add(a, S(std::to_string(2000 + i).c_str()));
          serialize_array_add(a, S(("Artist " + std::to_string(n)).c_str()));
          serialize_array_add(a, S(("Album " + std::to_string(n)).c_str()));
          serialize_array_add(a, S(("Genre " + std::to_string(n)).c_str()));
        }
        return a;
      });
      t.answer(130, H({{"collection_id", S("0x2a")}}));
      t.answer(21, S("ML-1"));
      t.answer(19, H({{"collection_played", I(1)}}));
      t.answer(18, H({{"items_played", I(1)}}));
      // Leaves here so that the iAP1 answers below are not installed for an iAP2 device.
      return;
    }
    // iAP1: SET_CATEGORY and SELECT_DB answer the record count of the category.
    t.answer(55, I(25));
    t.answer(56, I(1));
    t.answer_with(57, [](const Request& r) {
      Tree p = tree_of(r.tree());
      return I(serialize_get_int(serialize_array_get(p.get(), 1)) == JXQIPOD_CATEGORY_TRACK ? 7 : 9);
    });
    // The handler takes only start and count from the request; the names come from the category on
    // the client's path at that moment, hence the reference to the fixture.
    t.answer_with(58, [&t](const Request& r) {
      Tree p = tree_of(r.tree());
      int start = serialize_get_int(serialize_array_get(p.get(), 0));
      int count = serialize_get_int(serialize_array_get(p.get(), 1));
      std::string cat = jxq_ipod_category_to_string(t.top_category());
      serialize_value* a = A({S("records"), I(count), I(start), I(count)});
      for (int i = start; i < start + count; i++) serialize_array_add(a, S(item(cat, i).c_str()));
      return a;
    });
    t.answer(82, I(1));
    t.answer(83, I(1));
    t.answer_with(80, [](const Request& r) {
      Tree p = tree_of(r.tree());
      int count = serialize_get_int(serialize_array_get(p.get(), 1));
      serialize_value* a = A({S("get_db_track_info")});
      // Each track adds eight elements after the tag. Numbering starts at 1 whatever window was
      // asked for, and the last UID byte is the track number.
      for (int n = 1; n <= count; n++) {
        serialize_array_add(a, I(0));
        serialize_array_add(a, S(("Track " + std::to_string(n)).c_str()));
        serialize_array_add(a, S(("Artist " + std::to_string(n)).c_str()));
        serialize_array_add(a, S("Album"));
        serialize_array_add(a, S("Genre"));
        serialize_array_add(a, S("Composer"));
        serialize_array_add(a, I(1000 * n));
        serialize_array_add(a, B({1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(n)}));
      }
      return a;
    });
  }
};

class MediaLibBase : public RequestTest {
 public:
  using RequestTest::answer;
  using RequestTest::answer_with;
  // Category of the top category level (the iAP1 records' names).
  int top_category() {
    // Levels are numbered from 1 with the newest at the selection count, so the scan goes down
    // from there and passes over item levels. With no category on the path the answer is 0.
    int depth = jxq_ipod_media_lib_get_current_selection_count(client);
    for (int k = depth; k >= 1; k--)
      if (client->ml[k].kind == 0) return client->ml[k].value;
    return 0;
  }

 protected:
  explicit MediaLibBase(int protocol) : protocol_(protocol) {
    daemon.set_devices(A({make_device("SERIAL-A", protocol)}));
  }
  void SetUp() override {
    MediaLibModel::install(*this, protocol_);
    RequestTest::SetUp();
  }
  int protocol() const { return protocol_; }

  // A category, its items count, the window get items fetches, the item (-1: none).
  struct Step {
    // The item is an index into the whole list, not into the window: 22 with the window 20, 5 is
    // the third name fetched.
    int category, start, count, item;
  };
  // A failed ASSERT returns from this helper only, so the calling test goes on with whatever path
  // was reached.
  void walk(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      ASSERT_EQ(jxq_ipod_media_lib_select_category(client, s.category), 1);
      ASSERT_GT(jxq_ipod_media_lib_get_items_count(client), 0);
      char** names = jxq_ipod_media_lib_get_items(client, s.start, s.count);
      ASSERT_NE(names, nullptr);
      for (char** p = names; *p; p++) free(*p);
      free(names);
      if (s.item >= 0) {
        ASSERT_EQ(jxq_ipod_media_lib_select_item(client, s.item), 1);
      }
    }
  }

 private:
  int protocol_;
};

class MediaLibTest : public MediaLibBase, public testing::WithParamInterface<int> {
 protected:
  // GetParam is static, so it can be used before the parameter interface base is constructed.
  MediaLibTest() : MediaLibBase(GetParam()) {}
};
class Iap1MediaLib : public MediaLibBase {
 protected:
  Iap1MediaLib() : MediaLibBase(1) {}
};
class Iap2MediaLib : public MediaLibBase {
 protected:
  Iap2MediaLib() : MediaLibBase(2) {}
};

}  // namespace appledev::test
