// The daemon started with this plug-in answers a client's browse requests
// from a device's library written through the plug-in's exports.
#include <appledev/common.h>
#include <dlfcn.h>

#include <functional>

#include "daemon_fixture.h"
#include "plugin.h"

namespace appledevd::test {
namespace {

using medialib::test::Plugin;

// Checks that browse requests sent to a running daemon are answered from a library written through
// the plug-in's own exports. Each test starts the daemon with the plug-in, adds a device, and
// calls fill, which builds a context on the daemon's loop and attaches it to that device. A
// RawClient then opens a session and sends requests whose replies are compared as text. The test
// ends with release, which finishes and frees the context on the same loop and drops the plug-in
// handle that fill opened.
class MedialibDaemonTest : public DaemonTest {
 protected:
  // A context made and filled on the daemon's loop, as the link does it.
  void fill(ipod_device_session* d) {
    // Three tracks whose insertion order, ids and names all disagree, so a reply in name order
    // can't come from storage order. The first id is the largest uint64_t, which would show up as
    // a negative number if it passed through a signed type.
    fill(d, [&](ipod_media_library_context* c) {
      auto track = [&](uint64_t id, const char* title, uint64_t artist_id, const char* artist,
                       uint64_t album_id, const char* album, int32_t duration) {
        p_.insert_track(c, id, "Music,", title, 0, duration, artist_id, artist, album_id, album,
                        0, "", 30, "Pop", 0, "", "ML1");
      };
      track(18446744073709551615ull, "Zeta", 1, "Ann", 10, "First", 1000);
      track(2, "Alpha", 1, "Ann", 11, "Second", 2000);
      track(3, "Beta", 2, "Bob \"B\"", 10, "First", 3000);
    });
  }
  void fill(ipod_device_session* d, const std::function<void(ipod_media_library_context*)>& tracks) {
    on_loop([&] {
      // Zeroed, so the fields not set here start as null or 0 when init sees them.
      auto* c = static_cast<ipod_media_library_context*>(calloc(1, sizeof(ipod_media_library_context)));
      c->log_fp = _log_fp;
      // init comes from the table the daemon filled, while the other calls go through p_. The
      // check for null stops the lambda before the call if the daemon has no such entry.
      auto init = reinterpret_cast<void (*)(ipod_media_library_context*, const char*)>(
          ctx_->media_library.init);
      ASSERT_NE(init, nullptr);
      init(c, ctx_->media_library_db_path);
      // p_ has usable function pointers only from here on, so the tracks callback, which calls
      // p_.insert_track, has to run after this.
      ASSERT_TRUE(p_.open(APPLEDEVMEDIALIB));
      p_.add_library(c, "ML1", "Phone");
      p_.begin(c);
      tracks(c);
      EXPECT_EQ(p_.end(c), 1);
      // The device gets the context last, after the transaction has ended, so it isn't pointed at
      // a library still being filled.
      d->ml_context = c;
    });
  }
  void release(ipod_device_session* d) {
    on_loop([&] {
      // finish needs the context's memory, so it comes before free; clearing the pointer then
      // leaves the device without a dangling one.
      p_.finish(d->ml_context);
      free(d->ml_context);
      d->ml_context = nullptr;
    });
    // dlopen counts its handles, so this gives back just the one that fill took. It comes after
    // finish, which is called through p_.
    dlclose(p_.h);
  }
  Plugin p_;
};

// Builds one flat array, numbers first and filter strings after them. The first number is how many
// strings follow: {3, 0, 10} with ARTIST, Ann, TRACK means three strings, from position 0, at most
// 10 entries.
serialize_value* request(std::initializer_list<int> ints, std::initializer_list<const char*> f) {
  serialize_value* a = serialize_array();
  for (int v : ints) serialize_array_add(a, serialize_int(v));
  for (const char* t : f) serialize_array_add(a, serialize_string(t));
  return a;
}

// Skips element 0, which holds a number and not text in the replies read here; an empty reply
// gives an empty vector.
std::vector<std::string> texts_of(const Tree& t) {
  std::vector<std::string> r;
  for (uint32_t k = 1; k < t.count(); k++) r.push_back(serialize_get_string(t.at(k)));
  return r;
}

TEST_F(MedialibDaemonTest, BrowseCodesAnsweredFromTheLibrary) {
  ASSERT_TRUE(start({"-m", APPLEDEVMEDIALIB}));
  ipod_device_session* d = add_device({.serial = "M1", .ml_uid = "ML1"});
  fill(d);

  RawClient c;
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  Tree artists = c.call(IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, request({1, 0, 10}, {"ARTIST"}));
  ASSERT_GE(artists.count(), 1u);
  // Element 0 is the number of entries, two artists here, and the names follow it.
  EXPECT_EQ(serialize_get_int(artists.at(0)), 2);
  EXPECT_EQ(texts_of(artists), (std::vector<std::string>{"Ann", "Bob \"B\""}));

  Tree albums = c.call(IPOD_FN_GET_ITEMS_CURRENT_CATEGORY,
                       request({3, 0, 10}, {"ARTIST", "Bob \"B\"", "ALBUM"}));
  EXPECT_EQ(texts_of(albums), (std::vector<std::string>{"First"}));

  Tree count = c.call(IPOD_FN_COUNT_ITEMS_CURRENT_CATEGORY, request({3}, {"ARTIST", "Ann", "ALBUM"}));
  EXPECT_EQ(count.i("count_items_category"), 2);
  // ARTISTS is not a category; the count comes back as 0.
  Tree refused = c.call(IPOD_FN_COUNT_ITEMS_CURRENT_CATEGORY, request({1}, {"ARTISTS"}));
  EXPECT_EQ(refused.i("count_items_category"), 0);

  // The fourth number is 0 for full records, six values per track: id, title, duration, artist,
  // album, genre. Alpha precedes Zeta although it was stored second.
  Tree full = c.call(IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER,
                     request({3, 0, 10, 0}, {"ARTIST", "Ann", "TRACK"}));
  EXPECT_EQ(texts_of(full), (std::vector<std::string>{"2", "Alpha", "2000", "Ann", "Second", "Pop",
                                                      "18446744073709551615", "Zeta", "1000",
                                                      "Ann", "First", "Pop"}));
  // With 1 as the fourth number just the ids come back. By title the list is Alpha, Beta, Zeta, so
  // starting at position 1 leaves ids 3 and 18446744073709551615.
  Tree ids = c.call(IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER,
                    request({1, 1, 5, 1}, {"TRACK"}));
  EXPECT_EQ(texts_of(ids), (std::vector<std::string>{"3", "18446744073709551615"}));

  Tree tcount = c.call(IPOD_FN_COUNT_ITEMS_IDENTIFIER_CURRENT_FILTER,
                       request({3}, {"ALBUM", "First", "TRACK"}));
  EXPECT_EQ(tcount.i("count_item_identifiers"), 2);

  serialize_value* coll = serialize_array();
  serialize_array_add(coll, serialize_string("ARTIST"));
  serialize_array_add(coll, serialize_int(1));
  EXPECT_EQ(c.call(IPOD_FN_GET_COLLECTION_ID, coll).s("collection_id"), "2");
  release(d);
}

// A client browsing artists named in several scripts gets them as a person
// reads them, in one window or page by page, and the n-th collection is the
// n-th listed.
TEST_F(MedialibDaemonTest, ArtistsInAnyScriptComeInReadingOrder) {
  ASSERT_TRUE(start({"-m", APPLEDEVMEDIALIB}));
  ipod_device_session* d = add_device({.serial = "M1", .ml_uid = "ML1"});
  const std::vector<std::string> order = {"Ábaco", "ábside", "Ñu", "апельсин", "яблоко", "Яблоко"};
  // For example, artist 1 is order[2], "Ñu", and artist 3 is order[0], "Ábaco", so neither id
  // order nor insertion order matches the expected list.
  const int stored[] = {2, 5, 0, 4, 1, 3};  // order[stored[i]] is artist i + 1
  fill(d, [&](ipod_media_library_context* c) {
    for (int i = 0; i < 6; i++)
      p_.insert_track(c, uint64_t(100 + i), "Music,", "Song", 0, 1000, uint64_t(i + 1),
                      order[stored[i]].c_str(), 0, "", 0, "", 0, "", 0, "", "ML1");
  });

  RawClient c;
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  EXPECT_EQ(texts_of(c.call(IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, request({1, 0, 10}, {"ARTIST"}))),
            order);
  std::vector<std::string> pages;
  // Two pages of up to 4: positions 0 to 3, then the remaining 4 and 5.
  for (int start = 0; start < 6; start += 4)
    for (auto& t : texts_of(c.call(IPOD_FN_GET_ITEMS_CURRENT_CATEGORY,
                                   request({1, start, 4}, {"ARTIST"}))))
      pages.push_back(t);
  EXPECT_EQ(pages, order);
  for (int n = 0; n < 6; n++) {
    serialize_value* coll = serialize_array();
    serialize_array_add(coll, serialize_string("ARTIST"));
    serialize_array_add(coll, serialize_int(n));
    int artist = 0;
    // Inverts stored to find the id expected at position n: for n = 0, stored[2] is 0, so the
    // answer is artist 3.
    for (int i = 0; i < 6; i++)
      if (stored[i] == n) artist = i + 1;
    EXPECT_EQ(c.call(IPOD_FN_GET_COLLECTION_ID, coll).s("collection_id"), std::to_string(artist))
        << n;
  }
  release(d);
}

}  // namespace
}  // namespace appledevd::test
