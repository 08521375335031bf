// A simulated device's library sync written through this plug-in by the
// daemon's control session, then browsed.
#include <condition_variable>
#include <map>
#include <mutex>

#include "control_fixture.h"
#include "plugin.h"

namespace iap2ctltest {
namespace {

using namespace iap2sim::devmsg;

// Transaction results as the daemon got them, so a test can wait for them.
struct Results {
  // Guards "ends", which the end-of-transaction hook appends to while a test may be waiting.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ends;
  // The plug-in's own function, which the hook calls. It lives here because a hook passed as a
  // plain function pointer cannot capture anything.
  int (*real_end)(ipod_media_library_context*) = nullptr;
  static Results& get() {
    static Results r;
    return r;
  }
  // Waits for a total, not for n further results, so callers note the size before sending. A
  // result that arrived before the wait began still counts. After ten seconds without it the
  // answer is false.
  bool wait_ends(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return ends.size() >= n; });
  }
};

// Runs the control session against the real plug-in. The function table is filled from the loaded
// library, except that the end of a transaction passes through a hook that records its result.
class MedialibSyncTest : public ControlFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.open(APPLEDEVMEDIALIB));
    // The results object is static and outlives a test, so what an earlier one recorded is dropped
    // first.
    Results::get().ends.clear();
    // Must be set before the session starts, since the hook calls through this pointer.
    Results::get().real_end = lib_.end;
    DeviceSetup s;
    auto sym = [&](const char* n) { return dlsym(lib_.h, n); };
    ipod_media_library_plugin& t = s.plugin;
    t.handle = nullptr;  // the test keeps its own handle
    t.get_media_library_last_known_revision = sym("ipod_media_library_get_media_library_last_known_revision");
    t.insert_media_library_if_not_exists = sym("ipod_media_library_insert_media_library_if_not_exists");
    t.update_media_library_last_known_revision =
        sym("ipod_media_library_update_media_library_last_known_revision");
    t.insert_track = sym("ipod_media_library_insert_track");
    t.insert_playlist = sym("ipod_media_library_insert_playlist");
    t.insert_track_playlist = sym("ipod_media_library_insert_track_playlist");
    t.delete_media_item = sym("ipod_media_library_delete_media_item");
    t.delete_media_playlist = sym("ipod_media_library_delete_media_playlist");
    t.delete_media_tracks_playlist = sym("ipod_media_library_delete_media_tracks_playlist");
    t.get_items_current_category = lib_.items;
    t.get_collection_id = lib_.collection;
    t.get_tracks_info_current_filter = lib_.tracks;
    t.reset_database_for_mlid = sym("ipod_media_library_reset_database_for_mlid");
    t.start_transaction = sym("ipod_media_library_start_transaction");
    // The unary plus turns the lambda into a plain function pointer, which can then be cast for
    // the table.
    t.end_transaction = reinterpret_cast<void*>(+[](ipod_media_library_context* c) {
      Results& r = Results::get();
      // The real end runs before the result is recorded, so a woken test finds the transaction
      // finished. It also runs outside the lock, which is held just for the append.
      int v = r.real_end(c);
      std::lock_guard<std::mutex> lk(r.mu);
      r.ends.push_back(v);
      r.cv.notify_all();
      return v;
    });
    t.init = sym("ipod_media_library_init");
    t.finish = sym("ipod_media_library_finish");
    start_accepted(s);
    // The phone names its library only after this message has reached it, so the test body starts
    // with ML1 announced.
    ASSERT_TRUE(phone->waitFor(0x4C00));
    phone->send(mediaLibraryInformation({{"Library", "ML1"}}));
    ASSERT_EQ(sent(0x4C03).size(), 1u);
  }
  void TearDown() override {
    // The session goes down first, because its table points into the library and those pointers
    // are invalid once it is unloaded.
    ControlFixture::TearDown();
    dlclose(lib_.h);
  }
  ipod_media_library_context* ml() {
    // The lock covers the read of the pointer, not the caller's later use of the context.
    pthread_mutex_lock(&d->mutex);
    ipod_media_library_context* c = d->ml_context;
    pthread_mutex_unlock(&d->mutex);
    return c;
  }
  // The list and its strings belong to the caller, so each string is copied and freed, then the
  // array. A negative count skips the loop.
  std::vector<std::string> items(std::vector<const char*> f) {
    int out = 0;
    char** a = lib_.items(ml(), "ML1", const_cast<char**>(f.data()), int(f.size()), 0, 50, &out, 1);
    std::vector<std::string> r;
    for (int i = 0; i < out; i++) {
      r.push_back(a[i]);
      free(a[i]);
    }
    free(a);
    return r;
  }
  medialib::test::Plugin lib_;
};

TEST_F(MedialibSyncTest, UpdatesAreStoredAndBrowsable) {
  LibraryUpdate u;
  u.uid = "ML1";
  u.revision = "rev-1";
  u.reset = true;
  MediaItem a;
  a.id = 11;
  a.title = "Song";
  a.artist = "Ann";
  a.artistId = 1;
  a.album = "First";
  a.albumId = 10;
  a.types = {0};
  // Track 12 gets an artist and an album of its own, so deleting it leaves both without a track.
  MediaItem b = a;
  b.id = 12;
  b.title = "Gone";
  b.artist = "Bob";
  b.artistId = 2;
  b.album = "Second";
  b.albumId = 20;
  // Shares artist 1 and album 10 with track 11, so both tracks should be listed under "Ann".
  MediaItem c = a;
  c.id = 13;
  c.title = "2 Songs";
  u.items = {a, b, c};
  Playlist mix;
  mix.id = 21;
  mix.name = "Mix";
  mix.geniusMix = 1;
  u.playlists = {mix};
  // Deletes a track that the same update brings, which works out only if the items are stored
  // before the deletions are applied.
  u.deletedItems = {12};
  size_t before = Results::get().ends.size();
  phone->send(mediaLibraryUpdate(u));
  ASSERT_TRUE(Results::get().wait_ends(before + 1));
  // The result 1 shows that the deletion in the middle did not end the transaction early.
  EXPECT_EQ(Results::get().ends.back(), 1) << "the update's transaction was still open";

  ASSERT_NE(ml(), nullptr);
  EXPECT_EQ(items({"ARTIST"}), (std::vector<std::string>{"Ann"})) << "Bob went with his track";
  EXPECT_EQ(items({"ARTIST", "Ann", "TRACK"}), (std::vector<std::string>{"Song", "2 Songs"}));
  EXPECT_EQ(items({"ALBUM"}), (std::vector<std::string>{"First"}));
  EXPECT_EQ(items({"GENIUS_MIXES"}).size(), 1u);
  char* rev = lib_.get_revision(ml(), "ML1");
  ASSERT_NE(rev, nullptr);
  EXPECT_STREQ(rev, "rev-1");
  free(rev);

  // A re-sent track takes its new title.
  LibraryUpdate again;
  again.uid = "ML1";
  again.revision = "rev-2";
  a.title = "Song (remastered)";
  again.items = {a};
  // Counted afresh: with the old number the wait would be satisfied at once by the first update.
  before = Results::get().ends.size();
  phone->send(mediaLibraryUpdate(again));
  ASSERT_TRUE(Results::get().wait_ends(before + 1));
  EXPECT_EQ(items({"ARTIST", "Ann", "TRACK"}),
            (std::vector<std::string>{"Song (remastered)", "2 Songs"}));
}

}  // namespace
}  // namespace iap2ctltest
