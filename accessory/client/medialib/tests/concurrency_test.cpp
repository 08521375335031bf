// Browse queries from client threads while the link thread writes an update.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db_util.h"

namespace medialib::test {
namespace {

TEST(MedialibConcurrency, BrowseWhileAnUpdateIsWritten) {
  Plugin& p = plugin();
  ASSERT_NE(p.h, nullptr);
  Db db;
  p.add_library(db.ctx(), "ML1", "Phone");
  constexpr int kTracks = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    p.reset(db.ctx(), "ML1");
    p.set_revision(db.ctx(), "ML1", "r1");
    ASSERT_EQ(p.begin(db.ctx()), 1);
    for (int i = 1; i <= kTracks; i++) {
      std::string title = "Track " + std::to_string(i);
      std::string artist = "Artist " + std::to_string(i % 7);
      db.track({.id = uint64_t(i), .title = title.c_str(), .artist_id = uint64_t(1 + i % 7),
                .artist = artist.c_str(), .album_id = uint64_t(100 + i % 13), .album = "Album"});
      if (i % 50 == 0) p.delete_item(db.ctx(), uint64_t(i - 1));
    }
    EXPECT_EQ(p.end(db.ctx()), 1);
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      int rounds = 0;
      while (!done || rounds < 3) {
        rounds++;
        auto artists = db.items({"ARTIST"});
        EXPECT_LE(artists.size(), 7u);
        auto rows = db.tracks({"ARTIST", "Artist 3", "TRACK"}, r % 2, 0, 20);
        EXPECT_LE(rows.size(), 20u);
        EXPECT_GE(db.count_tracks({"TRACK"}), 0);
        db.collection("ALBUM", 0);
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(db.count_tracks({"TRACK"}), kTracks - kTracks / 50);
  EXPECT_EQ(db.items({"ARTIST"}).size(), 7u);
}

}  // namespace
}  // namespace medialib::test
