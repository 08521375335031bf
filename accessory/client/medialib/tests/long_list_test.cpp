// Lists of a 50,000-track library: the whole list read in windows as the
// client asks for it, pages anywhere, the plans that read them in the order
// index, and a stored database that predates the indexes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>

#include "db_util.h"

namespace medialib::test {
namespace {

using Names = std::vector<std::string>;

constexpr int kTracks = 50000;
constexpr int kWindow = 8192;  // the client library's window

// SQLite's NAME*1 for the names made here: the leading decimal number, else 0.
long leading_number(const std::string& s) {
  long v = 0;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) break;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Song {
  uint64_t id;
  std::string name, artist, album;
};

void exec(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

// EXPLAIN QUERY PLAN details of a statement with ?1 bound to ML1.
std::string plan(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr) != SQLITE_OK)
    return std::string("<error: ") + sqlite3_errmsg(db) + ">";
  sqlite3_bind_text(s, 1, "ML1", -1, SQLITE_STATIC);
  std::string r;
  while (sqlite3_step(s) == SQLITE_ROW)
    r += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "; ";
  sqlite3_finalize(s);
  return r;
}

// A library of kTracks songs, built once for every case (each leaves it as
// it found it): names with and without a leading number, in both cases,
// stored in an order that is not the list's. Song i as the database makes it
// (kName) and as the test expects it (song()).
constexpr char kName[] =
    "case when i % 3 = 0 then printf('%d Song', i) "
    "else printf('%s %05d', case when i % 2 then 'track' else 'Track' end, i) end";

Song song(int i, uint64_t id) {
  char name[32];
  if (i % 3 == 0)
    snprintf(name, sizeof name, "%d Song", i);
  else
    snprintf(name, sizeof name, "%s %05d", i % 2 ? "track" : "Track", i);
  return {id, name, "Artist " + std::to_string(i % 997), "Album " + std::to_string(i % 4999)};
}

struct Library {
  Db db;
  std::vector<Song> listed;
  bool built = false;

  void build() {
    if (!plugin().h) return;
    plugin().add_library(db.ctx(), "ML1", "Phone");
    plugin().add_library(db.ctx(), "ML2", "Other phone");
    if (!bulk_library(raw(db), "ML1", kTracks, kName, 997, 4999)) return;
    db.track({.id = 99, .title = "Elsewhere", .artist_id = 99999, .artist = "Other"}, "ML2");

    std::vector<uint64_t> id(kTracks);  // stored as row j: song j * 7919 % kTracks, id 1000 + j
    for (int j = 0; j < kTracks; j++) id[int64_t(j) * 7919 % kTracks] = uint64_t(1000 + j);
    std::vector<std::pair<std::pair<long, std::string>, int>> order;
    order.reserve(kTracks);
    for (int i = 0; i < kTracks; i++) {
      Song s = song(i, id[i]);
      order.push_back({{leading_number(s.name), upper(s.name)}, i});
    }
    std::sort(order.begin(), order.end());
    listed.reserve(kTracks);
    for (auto& o : order) listed.push_back(song(o.second, id[o.second]));
    built = true;
  }
};

class LongLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib = new Library;
    lib->build();
  }
  static void TearDownTestSuite() {
    delete lib;
    lib = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(lib->built) << sqlite3_errmsg(raw(db)); }

  // The whole list as the client reads it: windows until one comes back short.
  template <typename Read>
  static auto in_windows(Read read) {
    decltype(read(0, 1)) all;
    for (int start = 0;; start += kWindow) {
      auto part = read(start, kWindow);
      all.insert(all.end(), part.begin(), part.end());
      if (int(part.size()) < kWindow) return all;
    }
  }
  Names listed_names(size_t from = 0, size_t count = kTracks) const {
    Names r;
    for (size_t i = from; i < std::min(listed.size(), from + count); i++)
      r.push_back(listed[i].name);
    return r;
  }
  // The statement the plug-in printed last.
  static std::string last_statement(const std::string& out) {
    const std::string head = "SQL:media_lib_id ML1 \n";
    size_t at = out.rfind(head);
    if (at == std::string::npos) return "";
    at += head.size();
    return out.substr(at, out.find('\n', at) - at);
  }

  static Library* lib;
  Db& db = lib->db;
  const std::vector<Song>& listed = lib->listed;
};

Library* LongLists::lib = nullptr;

TEST_F(LongLists, WholeListsReadInWindowsComeInTheirOrder) {
  EXPECT_EQ(in_windows([&](int s, int n) { return db.items({"TRACK"}, s, n); }), listed_names());
  auto rows = in_windows([&](int s, int n) { return db.tracks({"TRACK"}, 0, s, n); });
  ASSERT_EQ(rows.size(), size_t(kTracks));
  for (size_t i = 0; i < rows.size(); i += 997) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].id, listed[i].id);
    EXPECT_EQ(rows[i].name, listed[i].name);
    EXPECT_EQ(rows[i].artist, listed[i].artist);
    EXPECT_EQ(rows[i].album, listed[i].album);
    EXPECT_EQ(rows[i].genre, "");
  }
  auto ids = in_windows([&](int s, int n) { return db.tracks({"TRACK"}, 1, s, n); });
  ASSERT_EQ(ids.size(), size_t(kTracks));
  EXPECT_EQ(ids.back().id, listed.back().id);
  EXPECT_EQ(db.count_items({"TRACK"}), kTracks);
  EXPECT_EQ(db.count_tracks({"TRACK"}), kTracks);
  Names artists = in_windows([&](int s, int n) { return db.items({"ARTIST"}, s, n); });
  ASSERT_EQ(artists.size(), 997u);
  EXPECT_EQ(artists.front(), "Artist 0");
  EXPECT_EQ(artists.back(), "Artist 996");
}

TEST_F(LongLists, PagesAndLookupsAnywhere) {
  struct {
    int start, count;
  } pages[] = {{0, 10},           {1, 1},       {kTracks / 2, 20}, {kTracks - 10, 10},
               {kTracks - 3, 10}, {kTracks, 5}, {kTracks + 100, 5}};
  for (auto p : pages) {
    SCOPED_TRACE(p.start);
    EXPECT_EQ(db.items({"TRACK"}, p.start, p.count), listed_names(p.start, p.count));
    auto rows = db.tracks({"TRACK"}, 0, p.start, p.count);
    ASSERT_EQ(rows.size(), listed_names(p.start, p.count).size());
    if (!rows.empty()) {
      EXPECT_EQ(rows.back().id, listed[p.start + rows.size() - 1].id);
      EXPECT_EQ(rows.back().artist, listed[p.start + rows.size() - 1].artist);
    }
    const std::string id = db.collection("TRACK", p.start);
    EXPECT_EQ(id, p.start < kTracks ? std::to_string(listed[p.start].id) : "<none>");
  }
  // Pages of one list out of order, and of two lists by turns.
  EXPECT_EQ(db.items({"TRACK"}, 300, 10), listed_names(300, 10));
  EXPECT_EQ(db.items({"TRACK"}, 100, 10), listed_names(100, 10));
  EXPECT_EQ(db.items({"ARTIST"}, 0, 3), (Names{"Artist 0", "Artist 1", "Artist 10"}));
  EXPECT_EQ(db.items({"TRACK"}, 110, 10), listed_names(110, 10));
  EXPECT_EQ(db.items({"TRACK"}, 120, 10, "ML2"), Names{});
  EXPECT_EQ(db.items({"TRACK"}, 0, 10, "ML2"), Names{"Elsewhere"});
  EXPECT_EQ(db.items({"TRACK"}, 120, 10), listed_names(120, 10));
}

TEST_F(LongLists, AChangeBetweenWindowsIsSeenByTheNext) {
  // Through the plug-in: a track that sorts first moves the list by one.
  ASSERT_EQ(db.items({"TRACK"}, 0, 100), listed_names(0, 100));
  ASSERT_EQ(db.track({.id = 7, .title = "0 AAA"}), 1);
  Names next = db.items({"TRACK"}, 100, 100);
  EXPECT_EQ(next, listed_names(99, 100));
  // Straight into the database, past the plug-in.
  ASSERT_EQ(db.items({"TRACK"}, 200, 100), listed_names(199, 100));
  exec(raw(db), "delete from TRACK where ID_TRACK=7");
  EXPECT_EQ(db.items({"TRACK"}, 300, 100), listed_names(300, 100));
  // A window whose statement is refused ends nothing it should not.
  EXPECT_EQ(db.items({"ARTISTS"}, 400, 100), Names{});
  EXPECT_EQ(db.items({"TRACK"}, 400, 100), listed_names(400, 100));
}

TEST_F(LongLists, ListsAreReadInTheOrderIndex) {
  struct {
    const char* what;
    std::function<void()> call;
    const char* index;
  } cases[] = {
      {"track names", [&] { db.items({"TRACK"}, 40000, 10); }, "TRACK_LIST"},
      {"artist names", [&] { db.items({"ARTIST"}, 500, 10); }, "ARTIST_LIST"},
      {"album names", [&] { db.items({"ALBUM"}, 500, 10); }, "ALBUM_LIST"},
      {"audiobooks", [&] { db.items({"AUDIOBOOK"}, 0, 10); }, "TRACK_LIST"},
      {"track records", [&] { db.tracks({"TRACK"}, 0, 40000, 10); }, "TRACK_LIST"},
      {"track ids", [&] { db.tracks({"TRACK"}, 1, 40000, 10); }, "TRACK_LIST"},
      {"track count", [&] { db.count_items({"TRACK"}); }, "TRACK_LIST"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    c.call();
    fflush(stdout);
    const std::string sql = last_statement(testing::internal::GetCapturedStdout());
    ASSERT_FALSE(sql.empty());
    // As printed, and as run: to the end of the list, for the window after it.
    for (const std::string& s :
         {sql, std::regex_replace(sql, std::regex("LIMIT [0-9]+"), "LIMIT -1")}) {
      const std::string p = plan(raw(db), s);
      EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << s << "\n" << p;
      EXPECT_NE(p.find(c.index), std::string::npos) << s << "\n" << p;
    }
  }
  // The collection query, whose statement is not printed.
  const std::string p = plan(raw(db),
                             "select ID_TRACK from TRACK where ID_MEDIA_LIBRARY = ? order by "
                             "NAME*1, NAME_KEY(NAME) LIMIT 1 OFFSET 40000;");
  EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << p;
}

TEST(MedialibStoredDatabase, OpeningAddsTheOrderIndexes) {
  hu::test::TempRoot root;
  const std::string path = root.dir() + "/old.db";
  sqlite3* d = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &d), SQLITE_OK);
  // Tables as an earlier version made them: one without an index, one
  // whose index orders names by their ASCII upper case.
  exec(d,
       "create table TRACK(ID_TRACK unsigned big int primary key CHECK (ID_TRACK<>0), TYPE text, "
       "NAME text, "
       "RATING integer, DURATION integer, ID_ARTIST integer, ID_ALBUM integer, ID_ALBUM_ARTIST "
       "integer, "
       "ID_GENRE integer, ID_COMPOSER integer, ID_MEDIA_LIBRARY varchar(30));"
       "insert into TRACK(ID_TRACK, NAME, ID_MEDIA_LIBRARY) values(1, 'b', 'ML1'), (2, '10 a', "
       "'ML1'), (3, 'A', 'ML1'), (4, 'Ábaco', 'ML1'), (5, 'ábside', 'ML1'), "
       "(6, 'Ñu', 'ML1');"
       "create table ARTIST(ID_ARTIST unsigned big int primary key CHECK (ID_ARTIST<>0), NAME text, "
       "ID_MEDIA_LIBRARY varchar(30));"
       "create index ARTIST_LIST on ARTIST(NAME*1, UPPER(NAME), NAME, ID_ARTIST, "
       "ID_MEDIA_LIBRARY);"
       "insert into ARTIST values(1, 'Ñu', 'ML1'), (2, 'ábside', 'ML1'), "
       "(3, 'Ábaco', 'ML1');");
  sqlite3_close(d);

  auto create = reinterpret_cast<void (*)(sqlite3*)>(
      dlsym(plugin().h, "_ipod_media_library_create_if_not_exists"));
  ASSERT_NE(create, nullptr);
  ASSERT_EQ(sqlite3_open(path.c_str(), &d), SQLITE_OK);
  create(d);
  auto rows = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(d, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(d);
    std::string r;
    while (sqlite3_step(s) == SQLITE_ROW)
      r += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + " ";
    sqlite3_finalize(s);
    return r;
  };
  EXPECT_EQ(
      rows(
          "select name from sqlite_master where type='index' and name like '%_LIST' order by name"),
      "ALBUM_ARTIST_LIST ALBUM_LIST ARTIST_LIST COMPOSER_LIST GENRE_LIST PLAYLIST_LIST "
      "TRACK_LIST ");
  EXPECT_EQ(rows("select count(*) from sqlite_master where type='index' and sql like "
                 "'%UPPER(NAME)%'"),
            "0 ");
  for (const char* table : {"TRACK", "ARTIST"}) {
    SCOPED_TRACE(table);
    const std::string order = std::string("select NAME from ") + table +
                              " where ID_MEDIA_LIBRARY=?1 and NAME is not NULL order by NAME*1, "
                              "NAME_KEY(NAME)";
    EXPECT_NE(plan(d, order).find(std::string("COVERING INDEX ") + table + "_LIST"),
              std::string::npos)
        << plan(d, order);
  }
  EXPECT_EQ(
      rows("select NAME from TRACK where ID_MEDIA_LIBRARY='ML1' order by NAME*1, NAME_KEY(NAME)"),
      "A Ábaco ábside b Ñu 10 a ");
  EXPECT_EQ(rows("select NAME from ARTIST where ID_MEDIA_LIBRARY='ML1' "
                 "order by NAME*1, NAME_KEY(NAME)"),
            "Ábaco ábside Ñu ");
  sqlite3_close(d);
  // Opened again: nothing to add, nothing lost.
  ASSERT_EQ(sqlite3_open(path.c_str(), &d), SQLITE_OK);
  create(d);
  EXPECT_EQ(rows("select count(*) from TRACK"), "6 ");
  sqlite3_close(d);
}

}  // namespace
}  // namespace medialib::test
