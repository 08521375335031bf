// Browse queries on a small fixture library, checked by their results.
#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include "db_util.h"

namespace medialib::test {
namespace {

using Names = std::vector<std::string>;

// Every test gets this small library in a database of its own. The expected counts lean on these
// rows: 12 tracks, 11 of them in ML1 and one in ML2, and four ARTIST rows. A track added here
// changes the totals checked in several tests.
class MedialibQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    Plugin& p = plugin();
    // A fatal failure in SetUp makes gtest skip the test body, so nothing is called through a
    // plug-in that did not load.
    ASSERT_NE(p.h, nullptr);
    p.add_library(db.ctx(), "ML1", "Phone");
    p.add_library(db.ctx(), "ML2", "Other phone");
    // Tracks 1 to 3 share one artist and are named to show the sort. Plain text order would give
    // "10 Songs", "2 Songs", "abc"; the tests expect "abc", "2 Songs", "10 Songs", with leading
    // numbers last and compared by value.
    db.track({.id = 1, .title = "abc", .artist_id = 1, .artist = "A", .album_id = 10,
              .album = "Album1", .genre_id = 20, .genre = "Rock", .duration = 111});
    db.track({.id = 2, .title = "2 Songs", .artist_id = 1, .artist = "A", .album_id = 10,
              .album = "Album1"});
    // The album is called like a column. SQLite reads a double-quoted "NAME" as that column where
    // one exists, so a filter built that way would compare the column with itself.
    db.track({.id = 3, .title = "10 Songs", .artist_id = 1, .artist = "A", .album_id = 11,
              .album = "NAME"});
    db.track({.id = 4, .title = "Quoted", .artist_id = 2, .artist = "He said \"Hi\"",
              .album_id = 12, .album = "Rock 'n' Roll"});
    // This artist id comes without a name, so no ARTIST row is stored for 99 and the track has to
    // be listed without one.
    db.track({.id = 5, .title = "No artist", .artist_id = 99});
    db.track({.id = 6, .title = "Book One", .album_id = 13, .album = "Books",
              .type = "AudioBook,"});
    // The type is a comma-ended list. This one puts the audiobook second and in capitals, so a
    // match on the whole text or on exact case would lose it.
    db.track({.id = 11, .title = "book two", .type = "Music,AUDIOBOOK,"});
    db.track({.id = 7, .title = "Ep 1", .album_id = 14, .album = "Show", .type = "Podcast,"});
    db.track({.id = 8, .title = "Ep 2", .album_id = 14, .album = "Show", .type = "Podcast,"});
    db.track({.id = 9, .title = "Lecture", .album_id = 15, .album = "Course",
              .type = "iTunesU,"});
    // Pasted unescaped between double quotes, this name would turn the condition into one that is
    // true for every row.
    db.track({.id = 10, .title = "Injected", .artist_id = 3, .artist = "x\" or \"1\"=\"1"});
    // The artist has the same name as artist 1 but another id and library, so a query that forgets
    // the library shows up as a wrong result.
    db.track({.id = 20, .title = "Elsewhere", .artist_id = 4, .artist = "A"}, "ML2");
    // The two numbers after the name mark a genius mix and a folder, and the third is the parent's
    // id: "Child" hangs under folder 101, while "Plain" is neither kind and has no parent.
    p.insert_playlist(db.ctx(), 100, "Mix", 1, 0, 0, "ML1");
    p.insert_playlist(db.ctx(), 101, "Folder", 0, 1, 0, "ML1");
    p.insert_playlist(db.ctx(), 102, "Child", 0, 0, 101, "ML1");
    p.insert_playlist(db.ctx(), 103, "Plain", 0, 0, 0, "ML1");
    // Track 2 goes in before track 1, yet the tests expect "abc" first: playlist tracks are listed
    // by name, not in the order they were added.
    p.insert_track_playlist(db.ctx(), 102, 2);
    p.insert_track_playlist(db.ctx(), 102, 1);
    p.insert_track_playlist(db.ctx(), 103, 4);
  }
  // Keeps the order of the rows, so one comparison with a list checks order, length and content
  // together.
  static Names names(const std::vector<Db::Row>& rows) {
    Names r;
    for (auto& row : rows) r.push_back(row.name);
    return r;
  }
  static std::vector<uint64_t> ids(const std::vector<Db::Row>& rows) {
    std::vector<uint64_t> r;
    for (auto& row : rows) r.push_back(row.id);
    return r;
  }
  Db db;
};

TEST_F(MedialibQueries, StatementExamples) {
  // A filter alternates category and name and ends with the category to list. The two numbers are
  // the first row and the most rows to return.
  EXPECT_EQ(db.items({"ARTIST", "A", "ALBUM"}, 0, 20), (Names{"Album1", "NAME"}));
  // Artist A has three tracks but two albums, because tracks 1 and 2 share album 10. The count
  // follows the listed names, not the tracks behind them.
  EXPECT_EQ(db.count_items({"ARTIST", "A", "ALBUM"}), 2);
  auto rows = db.tracks({"ARTIST", "A", "TRACK"}, 0, 0, 10);
  // Stops here on a wrong size, since the lines below index into the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 1u);
  EXPECT_EQ(rows[0].name, "abc");
  EXPECT_EQ(rows[0].duration, 111);
  EXPECT_EQ(rows[0].artist, "A");
  EXPECT_EQ(rows[0].album, "Album1");
  EXPECT_EQ(rows[0].genre, "Rock");
  EXPECT_EQ(names(rows), (Names{"abc", "2 Songs", "10 Songs"})) << "leading numbers order";
  // Track 2 was stored without a genre and reads back as empty text, not as a null pointer.
  EXPECT_EQ(rows[1].genre, "");
  EXPECT_EQ(db.count_tracks({"ARTIST", "A", "TRACK"}), 3);
  EXPECT_EQ(ids(db.tracks({"ARTIST", "A", "TRACK"}, 1)), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(db.items({"ARTIST", "A", "TRACK"}), (Names{"abc", "2 Songs", "10 Songs"}));
  EXPECT_EQ(db.items({"GENRE", "Rock", "ARTIST"}), (Names{"A"}));
  EXPECT_EQ(db.items({"ARTIST", "A", "ALBUM", "Album1", "TRACK"}), (Names{"abc", "2 Songs"}));
  EXPECT_EQ(db.items({"PLAYLIST", "Plain", "ARTIST"}), (Names{"He said \"Hi\""}));
  EXPECT_EQ(names(db.tracks({"PLAYLIST", "Child", "TRACK"})), (Names{"abc", "2 Songs"}));
  EXPECT_EQ(db.items({"ARTIST"}), (Names{"A", "He said \"Hi\"", "x\" or \"1\"=\"1"}))
      << "another library's artist stays out";
}

TEST_F(MedialibQueries, QuotedNamesFindExactlyTheirRows) {
  // The middle filter entry is the name under test, and "want" holds the titles it must find. A
  // lone quote matches no artist, which is a valid query with an empty answer.
  struct {
    std::vector<const char*> filter;
    Names want;
  } cases[] = {
      {{"ARTIST", "He said \"Hi\"", "TRACK"}, {"Quoted"}},
      {{"ALBUM", "Rock 'n' Roll", "TRACK"}, {"Quoted"}},
      {{"ARTIST", "x\" or \"1\"=\"1", "TRACK"}, {"Injected"}},
      {{"ALBUM", "NAME", "TRACK"}, {"10 Songs"}},
      {{"ARTIST", "\"", "TRACK"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.filter[1]);
    // The rows, the names and the count come from separate calls and must agree. For the lone
    // quote the count has to be 0, not the -1 of a refused filter.
    EXPECT_EQ(names(db.tracks(c.filter)), c.want);
    EXPECT_EQ(db.items(c.filter), c.want);
    EXPECT_EQ(db.count_tracks(c.filter), int(c.want.size()));
  }
  // If "NAME" were taken as the column, the artist of "Quoted" would be listed here too.
  EXPECT_EQ(db.items({"ALBUM", "NAME", "ARTIST"}), (Names{"A"}));
  EXPECT_EQ(scalar(db, "select count(*) from TRACK"), "12") << "nothing changed";
  EXPECT_EQ(scalar(db, "select count(*) from ARTIST"), "4");
}

TEST_F(MedialibQueries, WindowsAndOwnership) {
  EXPECT_EQ(db.items({"ARTIST", "A", "TRACK"}, 1, 1), (Names{"2 Songs"}));
  // Five rows are asked for from position 2 of three, so the window is cut short to the one that
  // is left.
  EXPECT_EQ(db.items({"ARTIST", "A", "TRACK"}, 2, 5), (Names{"10 Songs"}));
  EXPECT_EQ(db.items({"ARTIST", "A", "TRACK"}, 100, 5), Names{}) << "past the end";
  EXPECT_EQ(db.tracks({"TRACK"}, 0, 100, 5).size(), 0u);
  // The capture starts after the past-the-end calls. Those and the zero-row request below all give
  // an empty list, so the log is what tells the error from a window with nothing in it.
  hu::LogCapture log;
  EXPECT_EQ(db.items({"ARTIST"}, 0, 0), Names{});
  EXPECT_TRUE(log.contains("Database error"));
  // The track without an artist row, and the shared empty text for missing values.
  auto rows = db.tracks({"TRACK"});
  ASSERT_EQ(rows.size(), 11u);
  // Without this flag the loop would pass silently if track 5 were missing from the list.
  bool seen = false;
  for (auto& r : rows)
    if (r.id == 5) {
      seen = true;
      EXPECT_EQ(r.name, "No artist");
      EXPECT_EQ(r.artist, "");
      EXPECT_EQ(r.album, "");
    }
  EXPECT_TRUE(seen);
  EXPECT_EQ(db.count_tracks({"TRACK"}), 11);
  EXPECT_EQ(db.count_tracks({"TRACK"}, "ML2"), 1);
}

TEST_F(MedialibQueries, SpecialCategories) {
  EXPECT_EQ(db.items({"AUDIOBOOK"}), (Names{"Book One", "book two"})) << "any letter case";
  EXPECT_EQ(db.count_items({"AUDIOBOOK"}), 2);
  EXPECT_EQ(names(db.tracks({"AUDIOBOOK"})), (Names{"Book One", "book two"}));
  // The chosen book does not narrow the list: both audiobooks come back although the filter names
  // one.
  EXPECT_EQ(db.items({"AUDIOBOOK", "Book One", "TRACK"}), (Names{"Book One", "book two"}));

  // Podcasts are grouped by album, so the two episodes of "Show" give a single entry. Episode
  // titles appear once a show is chosen.
  EXPECT_EQ(db.items({"PODCAST"}), (Names{"Show"}));
  EXPECT_EQ(db.count_items({"PODCAST"}), 1);
  EXPECT_EQ(db.items({"PODCAST", "Show", "TRACK"}), (Names{"Ep 1", "Ep 2"}));
  EXPECT_EQ(db.count_items({"PODCAST", "Show", "TRACK"}), 2);
  EXPECT_EQ(names(db.tracks({"PODCAST", "Show", "TRACK"})), (Names{"Ep 1", "Ep 2"}));
  EXPECT_EQ(ids(db.tracks({"PODCAST", "Show", "PODCAST"}, 1)), (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(db.count_tracks({"PODCAST", "Show", "TRACK"}), 2);
  // Listing shows works without a name, but counting tracks needs a chosen show and fails with -1
  // instead of answering 0.
  EXPECT_EQ(db.count_tracks({"PODCAST"}), -1) << "no show chosen";

  EXPECT_EQ(db.items({"ITUNES_U"}), (Names{"Course"}));
  EXPECT_EQ(db.items({"ITUNES_U", "Course", "TRACK"}), (Names{"Lecture"}));
  EXPECT_EQ(ids(db.tracks({"ITUNES_U", "Course", "TRACK"})), (std::vector<uint64_t>{9}));

  EXPECT_EQ(db.items({"GENIUS_MIXES"}), (Names{"Mix"}));
  EXPECT_EQ(db.count_items({"GENIUS_MIXES"}), 1);
  // In this category a row stands for the playlist itself: it carries the id 100 and an empty
  // name, where items gives "Mix".
  auto mixes = db.tracks({"GENIUS_MIXES"});
  ASSERT_EQ(mixes.size(), 1u);
  EXPECT_EQ(mixes[0].id, 100u);
  EXPECT_EQ(mixes[0].name, "");
  EXPECT_EQ(db.count_tracks({"GENIUS_MIXES"}), 1);

  // The top level lists "Folder" alone. "Child" appears only below its parent, and "Plain" is left
  // out because it is not marked as a folder.
  EXPECT_EQ(db.items({"NESTED_PLAYLIST"}), (Names{"Folder"}));
  EXPECT_EQ(db.items({"NESTED_PLAYLIST", "Folder", "NESTED_PLAYLIST"}), (Names{"Child"}));
  EXPECT_EQ(db.count_items({"NESTED_PLAYLIST", "Folder", "NESTED_PLAYLIST"}), 1);
  EXPECT_EQ(db.items({"NESTED_PLAYLIST", "Child", "TRACK"}), (Names{"abc", "2 Songs"}));
  EXPECT_EQ(ids(db.tracks({"NESTED_PLAYLIST", "Child", "TRACK"})),
            (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(db.count_tracks({"NESTED_PLAYLIST", "Child", "TRACK"}), 2);
  EXPECT_EQ(db.count_tracks({"NESTED_PLAYLIST"}), -1) << "SQLite refuses it";
}

TEST_F(MedialibQueries, CollectionIds) {
  // The index counts positions in the sorted list that items returns, and the answer is the row's
  // id as text. ML1 has three artists, so index 2 is the last and index 3 finds none.
  EXPECT_EQ(db.collection("ARTIST", 0), "1");
  EXPECT_EQ(db.items({"ARTIST"})[0], "A");
  EXPECT_EQ(db.collection("ARTIST", 2), "3");
  EXPECT_EQ(db.collection("ARTIST", 3), "<none>");
  EXPECT_EQ(db.collection("GENIUS_MIXES", 0), "100");
  // The same name "A" gives id 4 here instead of 1, because the lookup stays within the library
  // asked for.
  EXPECT_EQ(db.collection("ARTIST", 0, "ML2"), "4");
  EXPECT_EQ(db.collection("TRACK", 0), "1") << "names without a number first";
}

// Names in every script as a person reads them (case and accents folded),
// the same in each list, its windows and the lookup of the n-th.
TEST_F(MedialibQueries, NamesInAnyScriptComeInReadingOrder) {
  // A name's index here is its expected rank. Byte order would put "Ñu" before "ábside" and
  // "Яблоко" before "апельсин". The last two names differ only in case, and the lower-case one
  // must come first whatever the ids are.
  const Names order = {"Ábaco", "ábside", "Ñu", "апельсин", "яблоко", "Яблоко"};
  plugin().add_library(db.ctx(), "ML3", "Phone 3");
  // Stored out of order, each dimension in another.
  const int title[] = {4, 0, 3, 2, 5, 1}, artist[] = {0, 2, 1, 5, 3, 4}, album[] = {2, 1, 5, 3, 4, 0};
  // Row i takes its names through the three rank tables. Row 0 gets title rank 4, artist rank 0
  // and album rank 2, with track and artist id 31 and album id 41. These ids stay clear of the
  // fixture's own.
  for (int i = 0; i < 6; i++)
    db.track({.id = uint64_t(31 + i), .title = order[title[i]].c_str(),
              .artist_id = uint64_t(31 + i), .artist = order[artist[i]].c_str(),
              .album_id = uint64_t(41 + i), .album = order[album[i]].c_str()},
             "ML3");
  // Turns a rank back into an id by finding the row that holds it. For titles, rank 0 sits at
  // position 1, so the answer is 31 + 1 = "32". The "?" matches no id and makes a missing rank
  // fail.
  auto id_of = [](const int (&at)[6], int base, size_t n) {
    for (int i = 0; i < 6; i++)
      if (at[i] == int(n)) return std::to_string(base + i);
    return std::string("?");
  };
  struct {
    const char* category;
    const int (&at)[6];
    int base;
  } lists[] = {{"ARTIST", artist, 31}, {"ALBUM", album, 41}, {"TRACK", title, 31}};
  for (auto& l : lists) {
    SCOPED_TRACE(l.category);
    EXPECT_EQ(db.items({l.category}, 0, 100, "ML3"), order);
    Names windows;
    // Three windows of two rows, joined, must equal the full list. A sort that changed between
    // calls would repeat or lose a name at a border.
    for (int start = 0; start < 6; start += 2)
      for (auto& n : db.items({l.category}, start, 2, "ML3")) windows.push_back(n);
    EXPECT_EQ(windows, order);
    for (size_t n = 0; n < order.size(); n++)
      EXPECT_EQ(db.collection(l.category, int(n), "ML3"), id_of(l.at, l.base, n)) << n;
  }
  EXPECT_EQ(names(db.tracks({"TRACK"}, 0, 0, 100, "ML3")), order);
  EXPECT_EQ(names(db.tracks({"TRACK"}, 0, 3, 3, "ML3")), Names(order.begin() + 3, order.end()));
  // Row 0 holds artist rank 0, so the album of that same row, rank 2 or "Ñu", is the single
  // answer.
  EXPECT_EQ(db.items({"ARTIST", order[0].c_str(), "ALBUM"}, 0, 100, "ML3"),
            Names{order[album[0]]});
}

TEST_F(MedialibQueries, RefusedFilters) {
  hu::LogCapture log;
  // In turn: an unknown category, a name with no category to list after it, SQL in the first
  // category, SQL in the last one, and an empty filter.
  const std::vector<std::vector<const char*>> bad = {
      {"ARTISTS"},
      {"ARTIST", "A"},
      {"TRACK; drop table TRACK"},
      {"ARTIST", "A", "ALBUM\" or 1=1 --"},
      {},
  };
  for (auto& f : bad) {
    // Counting answers -1 for a refused filter, which keeps it apart from the 0 of a valid filter
    // that matches nothing.
    EXPECT_EQ(db.count_items(f), -1);
    EXPECT_EQ(db.items(f), Names{});
    EXPECT_EQ(db.count_tracks(f), -1);
    EXPECT_EQ(db.tracks(f).size(), 0u);
  }
  // The category of a single lookup is checked as well, although it does not arrive as a filter
  // list.
  EXPECT_EQ(db.collection("TRACK where 1=1; --", 0), "<none>");
  EXPECT_TRUE(log.contains("filter list refused"));
  EXPECT_EQ(scalar(db, "select count(*) from TRACK"), "12");
}

}  // namespace
}  // namespace medialib::test
