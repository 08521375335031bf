// Writes through the plug-in loaded with dlopen: registration, revisions,
// inserts, deletions, reset and transactions on a real in-memory database.
#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include <functional>

#include "db_util.h"

namespace medialib::test {
namespace {

TEST(MedialibLoad, ExportsResolveByName) {
  ASSERT_NE(plugin().h, nullptr) << dlerror();
  // Opening a second time on the same object must succeed too.
  EXPECT_TRUE(plugin().open(APPLEDEVMEDIALIB));
}

// One row of the table below: a label for the failure trace and a body that receives an empty
// database.
struct Case {
  const char* what;
  std::function<void(Db&)> run;
};

TEST(MedialibUpdates, PartCases) {
  Plugin& p = plugin();
  const Case cases[] = {
      {"same name twice writes nothing",
       [&](Db& db) {
         EXPECT_EQ(p.add_library(db.ctx(), "ML1", "Phone"), 1);
         // The answer is 1 whether or not a row was written, so the row count is what shows that
         // no second one appeared.
         EXPECT_EQ(p.add_library(db.ctx(), "ML1", "Phone"), 1);
         EXPECT_EQ(scalar(db, "select count(*) from MEDIA_LIBRARY"), "1");
         EXPECT_EQ(scalar(db, "select NAME from MEDIA_LIBRARY"), "Phone");
       }},
      {"renamed library",
       [&](Db& db) {
         EXPECT_EQ(p.add_library(db.ctx(), "ML1", "Phone"), 1);
         EXPECT_EQ(p.add_library(db.ctx(), "ML1", "New name"), 1);
         EXPECT_EQ(scalar(db, "select NAME from MEDIA_LIBRARY where ID_MEDIA_LIBRARY='ML1'"),
                   "New name");
       }},
      {"null library name stored as NULL and compared safely",
       [&](Db& db) {
         EXPECT_EQ(p.add_library(db.ctx(), "ML1", nullptr), 1);
         EXPECT_EQ(p.add_library(db.ctx(), "ML1", nullptr), 1);
         EXPECT_EQ(scalar(db, "select NAME from MEDIA_LIBRARY"), "<null>");
         // In SQL a comparison with NULL is neither true nor false, so a plain "differs" test
         // would miss this change from no name to "Named".
         EXPECT_EQ(p.add_library(db.ctx(), "ML1", "Named"), 1);
         EXPECT_EQ(scalar(db, "select NAME from MEDIA_LIBRARY"), "Named");
       }},
      {"revision before and after",
       [&](Db& db) {
         ASSERT_EQ(p.add_library(db.ctx(), "ML1", "Phone"), 1);
         // A library without a revision and an unknown library give the same null answer.
         EXPECT_EQ(p.get_revision(db.ctx(), "ML1"), nullptr);
         EXPECT_EQ(p.get_revision(db.ctx(), "unknown"), nullptr);
         EXPECT_EQ(p.set_revision(db.ctx(), "ML1", "rev-42"), 1);
         EXPECT_EQ(p.set_revision(db.ctx(), "unknown", "rev-1"), 1) << "no row matched";
         char* r = p.get_revision(db.ctx(), "ML1");
         ASSERT_NE(r, nullptr);
         EXPECT_STREQ(r, "rev-42");
         // The revision text is handed over to the caller, who frees it.
         free(r);
       }},
      {"fresh database after finish and init",
       [&](Db& db) {
         ASSERT_EQ(p.add_library(db.ctx(), "ML1", "Phone"), 1);
         ASSERT_EQ(p.set_revision(db.ctx(), "ML1", "rev-1"), 1);
         // A second context open at the same time sees none of the first one's rows.
         Db other;
         EXPECT_EQ(scalar(other, "select count(*) from MEDIA_LIBRARY"), "0")
             << "each context has its own database";
         // Finishing drops the connection and clears its cell, and init on the same context then
         // starts an empty in-memory database. The path given to init has no effect on that.
         p.finish(db.ctx());
         EXPECT_EQ(db.ctx()->connection_cell, nullptr);
         p.init(db.ctx(), "/ignored");
         EXPECT_EQ(p.get_revision(db.ctx(), "ML1"), nullptr);
         EXPECT_EQ(scalar(db, "select count(*) from MEDIA_LIBRARY"), "0");
       }},
      {"artist id 7 with empty name",
       [&](Db& db) {
         // The track keeps the artist id although the empty name creates no ARTIST row, so an id
         // in TRACK may have no partner.
         EXPECT_EQ(db.track({.id = 1, .title = "T", .artist_id = 7, .artist = ""}), 1);
         EXPECT_EQ(scalar(db, "select ID_ARTIST from TRACK where ID_TRACK=1"), "7");
         EXPECT_EQ(scalar(db, "select count(*) from ARTIST"), "0");
       }},
      {"track id 0 stores nothing",
       [&](Db& db) {
         // Id 0 counts as no id: the call answers 1 like a success and writes nothing. The same
         // holds for playlists.
         EXPECT_EQ(db.track({.id = 0, .title = "T"}), 1);
         EXPECT_EQ(p.insert_playlist(db.ctx(), 0, "P", 0, 0, 0, "ML1"), 1);
         EXPECT_EQ(scalar(db, "select count(*) from TRACK"), "0");
         EXPECT_EQ(scalar(db, "select count(*) from PLAYLIST"), "0");
       }},
      {"u64 ids keep their bits",
       [&](Db& db) {
         // SQLite integers are signed 64-bit, where these bits read as -1. The value has to come
         // back as the unsigned maximum.
         EXPECT_EQ(db.track({.id = 18446744073709551615ull, .title = "Max"}), 1);
         auto rows = db.tracks({"TRACK"});
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0].id, 18446744073709551615ull);
       }},
      {"album removed with its only track, kept while another refers to it",
       [&](Db& db) {
         // Both tracks use album 9 but only the first has an artist, so one deletion shows a row
         // that goes and a row that stays.
         db.track({.id = 1, .title = "A", .artist_id = 5, .artist = "Solo", .album_id = 9,
                   .album = "Shared"});
         db.track({.id = 2, .title = "B", .album_id = 9, .album = "Shared"});
         EXPECT_EQ(p.delete_item(db.ctx(), 1), 1);
         EXPECT_EQ(scalar(db, "select NAME from ALBUM where ID_ALBUM=9"), "Shared");
         EXPECT_EQ(scalar(db, "select count(*) from ARTIST"), "0") << "its only track went";
         // With the last track that refers to it gone, the album goes as well.
         EXPECT_EQ(p.delete_item(db.ctx(), 2), 1);
         EXPECT_EQ(scalar(db, "select count(*) from ALBUM"), "0");
         EXPECT_EQ(scalar(db, "select count(*) from TRACK"), "0");
       }},
      {"unknown track",
       [&](Db& db) { EXPECT_EQ(p.delete_item(db.ctx(), 12345), -1); }},
      {"delete family with id 0 and with a shared id",
       [&](Db& db) {
         // Id 0 gets its own answer, 0, apart from the 1 and -1 used elsewhere.
         EXPECT_EQ(p.delete_artist(db.ctx(), 0), 0);
         EXPECT_EQ(p.delete_album(db.ctx(), 0), 0);
         db.track({.id = 1, .title = "A", .artist_id = 5, .artist = "X"});
         db.track({.id = 2, .title = "B", .artist_id = 5, .artist = "X"});
         // The answer is 1 even though the row is kept for its two tracks, so a caller cannot tell
         // from it whether anything was removed.
         EXPECT_EQ(p.delete_artist(db.ctx(), 5), 1);
         EXPECT_EQ(scalar(db, "select count(*) from ARTIST"), "1") << "two tracks refer to it";
       }},
      {"reset keeps the library row and another library's playlist rows",
       [&](Db& db) {
         p.add_library(db.ctx(), "ML1", "One");
         p.add_library(db.ctx(), "ML2", "Two");
         p.set_revision(db.ctx(), "ML1", "r7");
         // One track fills all five name tables, so the reset has something to clear in each.
         db.track({.id = 1, .title = "A", .artist_id = 5, .artist = "X", .album_id = 6,
                   .album = "Y", .genre_id = 8, .genre = "G", .composer_id = 3,
                   .composer = "C", .album_artist_id = 4, .album_artist = "AA"});
         db.track({.id = 2, .title = "B"}, "ML2");
         p.insert_playlist(db.ctx(), 10, "Mine", 0, 0, 0, "ML1");
         p.insert_playlist(db.ctx(), 20, "Theirs", 0, 0, 0, "ML2");
         p.insert_track_playlist(db.ctx(), 10, 1);
         // An ML1 track is put into the ML2 playlist on purpose. Entries are cleared by the
         // library of their playlist, so this one remains after the reset although track 1 is
         // gone.
         p.insert_track_playlist(db.ctx(), 20, 1);
         p.reset(db.ctx(), "ML1");
         // Only the library's content is cleared; its row and last revision stay.
         EXPECT_EQ(scalar(db, "select LAST_KNOWN_REVISION from MEDIA_LIBRARY where "
                              "ID_MEDIA_LIBRARY='ML1'"), "r7");
         for (const char* t : {"ARTIST", "ALBUM", "ALBUM_ARTIST", "GENRE", "COMPOSER"})
           EXPECT_EQ(scalar(db, std::string("select count(*) from ") + t), "0") << t;
         EXPECT_EQ(scalar(db, "select group_concat(ID_TRACK) from TRACK"), "2");
         EXPECT_EQ(scalar(db, "select group_concat(ID_PLAYLIST) from PLAYLIST"), "20");
         EXPECT_EQ(scalar(db, "select group_concat(ID_PLAYLIST) from TRACK_PLAYLIST"), "20");
       }},
      {"a re-sent track takes new values",
       [&](Db& db) {
         db.track({.id = 1, .title = "Old", .artist_id = 5, .artist = "Old artist"});
         // Same track and artist ids with new values: the rows are updated in place, the artist's
         // name included.
         db.track({.id = 1, .title = "New", .artist_id = 5, .artist = "New artist",
                   .duration = 2500});
         EXPECT_EQ(scalar(db, "select NAME || '/' || DURATION from TRACK"), "New/2500");
         EXPECT_EQ(scalar(db, "select NAME from ARTIST"), "New artist");
         p.insert_playlist(db.ctx(), 10, "Old list", 0, 0, 0, "ML1");
         // A playlist sent again likewise takes the new name and the new genius mark.
         p.insert_playlist(db.ctx(), 10, "New list", 1, 0, 0, "ML1");
         EXPECT_EQ(scalar(db, "select NAME || '/' || IS_GENIUS from PLAYLIST"), "New list/1");
       }},
      {"another library's row keeps its values",
       [&](Db& db) {
         db.track({.id = 1, .title = "Mine", .artist_id = 5, .artist = "A1"}, "ML1");
         // The ids collide with rows owned by ML1. The call still answers 1, but neither the track
         // nor the artist is overwritten, unlike a re-sent track of the same library.
         EXPECT_EQ(db.track({.id = 1, .title = "Theirs", .artist_id = 5, .artist = "A2"}, "ML2"),
                   1);
         EXPECT_EQ(scalar(db, "select NAME || '/' || ID_MEDIA_LIBRARY from TRACK"), "Mine/ML1");
         EXPECT_EQ(scalar(db, "select NAME from ARTIST"), "A1");
       }},
      {"no playlist entry outlives its track or playlist",
       [&](Db& db) {
         db.track({.id = 1, .title = "A"});
         db.track({.id = 2, .title = "B"});
         p.insert_playlist(db.ctx(), 10, "L1", 0, 0, 0, "ML1");
         p.insert_playlist(db.ctx(), 11, "L2", 0, 0, 0, "ML1");
         // Puts both tracks in both lists, giving four pairs: 1:10, 1:11, 2:10 and 2:11.
         for (uint64_t t : {1, 2}) {
           EXPECT_EQ(p.insert_track_playlist(db.ctx(), 10, t), 1);
           EXPECT_EQ(p.insert_track_playlist(db.ctx(), 11, t), 1);
         }
         EXPECT_EQ(p.insert_track_playlist(db.ctx(), 10, 1), 1) << "a pair already present";
         // Removing track 1 takes 1:10 and 1:11, and removing playlist 10 takes 2:10, which leaves
         // 2:11.
         EXPECT_EQ(p.delete_item(db.ctx(), 1), 1);
         EXPECT_EQ(p.delete_playlist(db.ctx(), 10), 1);
         EXPECT_EQ(scalar(db, "select group_concat(ID_TRACK || ':' || ID_PLAYLIST) from "
                              "TRACK_PLAYLIST"), "2:11");
         // Empties playlist 11 but keeps the playlist itself, as the last count shows.
         EXPECT_EQ(p.delete_tracks_playlist(db.ctx(), 11), 1);
         EXPECT_EQ(scalar(db, "select count(*) from TRACK_PLAYLIST"), "0");
         EXPECT_EQ(scalar(db, "select count(*) from PLAYLIST"), "1");
       }},
      {"foreign-key check runs without schema errors",
       [&](Db& db) {
         db.track({.id = 1, .title = "A", .artist_id = 5, .artist = "X", .album_id = 6,
                   .album = "Y", .genre_id = 8, .genre = "G", .composer_id = 3,
                   .composer = "C", .album_artist_id = 4, .album_artist = "AA"});
         p.insert_playlist(db.ctx(), 10, "L", 0, 0, 0, "ML1");
         p.insert_track_playlist(db.ctx(), 10, 1);
         p.add_library(db.ctx(), "ML1", "Phone");
         EXPECT_EQ(scalar(db, "pragma foreign_key_check"), "<none>");
         EXPECT_EQ(scalar(db, "pragma foreign_keys"), "0") << "enforcement stays off";
         // Checked again after a deletion, which must not leave a playlist entry pointing at the
         // removed track.
         EXPECT_EQ(p.delete_item(db.ctx(), 1), 1);
         EXPECT_EQ(scalar(db, "pragma foreign_key_check"), "<none>");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, so the cases do not depend on each other or on their order.
    Db db;
    c.run(db);
  }
}

TEST(MedialibUpdates, NoConnectionAnswersFailure) {
  Plugin& p = plugin();
  // Zeroed, so it has no connection. The mutex is still set up, as in a context that is in use.
  ipod_media_library_context ctx{};
  pthread_mutex_init(&ctx.mutex, nullptr);
  hu::LogCapture log;
  EXPECT_EQ(p.add_library(&ctx, "ML1", "x"), -1);
  EXPECT_EQ(p.get_revision(&ctx, "ML1"), nullptr);
  EXPECT_EQ(p.begin(&ctx), -1);
  EXPECT_EQ(p.insert_track(&ctx, 1, "Music,", "t", 0, 0, 0, "", 0, "", 0, "", 0, "", 0, "",
                           "ML1"), -1);
  EXPECT_EQ(p.delete_item(&ctx, 1), -1);
  p.reset(&ctx, "ML1");
  // Starts at a value no failure would give, so the -1 below must have been written by the call.
  int out = 5;
  char* f[] = {const_cast<char*>("ARTIST")};
  // The list is freed without a look at it, since free accepts null as well as an allocated
  // pointer.
  free(p.items(&ctx, "ML1", f, 1, 0, 0, &out, 0));
  EXPECT_EQ(out, -1);
  EXPECT_EQ(p.collection(&ctx, "ARTIST", 0, "ML1"), nullptr);
  // A missing context gets the same failure answer as one without a connection.
  EXPECT_EQ(p.add_library(nullptr, "ML1", "x"), -1);
  EXPECT_TRUE(log.contains("no open database connection"));
  pthread_mutex_destroy(&ctx.mutex);
}

// The daemon's order: begin, inserts, a track deletion, more inserts, end.
TEST(MedialibTransactions, DeletionStaysInsideTheDaemonsTransaction) {
  Plugin& p = plugin();
  {
    Db db;
    // SQLite does not nest transactions, and a commit inside a deletion would end this one early.
    // The end call below would then answer -1.
    ASSERT_EQ(p.begin(db.ctx()), 1);
    db.track({.id = 1, .title = "A", .album_id = 6, .album = "Y"});
    db.track({.id = 2, .title = "B"});
    EXPECT_EQ(p.delete_item(db.ctx(), 1), 1);
    // A failed deletion must not roll back what came before it: track 2, stored earlier, is still
    // there at the end.
    EXPECT_EQ(p.delete_item(db.ctx(), 99), -1);
    db.track({.id = 3, .title = "C"});
    EXPECT_EQ(p.end(db.ctx()), 1) << "the transaction was still open";
    EXPECT_EQ(scalar(db, "select group_concat(ID_TRACK) from TRACK"), "2,3");
    EXPECT_EQ(scalar(db, "select count(*) from ALBUM"), "0");
    EXPECT_EQ(p.end(db.ctx()), -1) << "none open";
  }
  {
    Db db;
    // Stored before the transaction opens, so the rollback below has to bring this track back.
    db.track({.id = 1, .title = "A", .album_id = 6, .album = "Y"});
    ASSERT_EQ(p.begin(db.ctx()), 1);
    // The refused second begin leaves the first transaction open, and the work continues in it.
    EXPECT_EQ(p.begin(db.ctx()), -1) << "one already open";
    EXPECT_EQ(p.delete_item(db.ctx(), 1), 1);
    db.track({.id = 2, .title = "B"});
    // Goes straight to the connection, and succeeds only while a transaction is open. It must undo
    // the deletion and also the insert of track 2, leaving track 1 alone.
    ASSERT_EQ(sqlite3_exec(raw(db), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(scalar(db, "select group_concat(ID_TRACK) from TRACK"), "1") << "deletion undone";
    // The album was removed along with its only track, so its return shows that this clean-up
    // belonged to the same transaction.
    EXPECT_EQ(scalar(db, "select NAME from ALBUM"), "Y");
  }
}

}  // namespace
}  // namespace medialib::test
