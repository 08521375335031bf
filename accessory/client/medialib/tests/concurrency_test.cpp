// Browse queries from client threads while the link thread writes an update,
// and the link's end (finish) while both are under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// Finish comes while client threads browse and the link thread writes, at
// a moment that differs per round: the operations in progress end, every
// later one answers its error without touching the context, and a second
// finish does nothing.
TEST(MedialibConcurrency, FinishWhileBrowsingAndWriting) {
  Plugin& p = plugin();
  ASSERT_NE(p.h, nullptr);
  for (int round = 0; round < 30; round++) {
    SCOPED_TRACE(round);
    Db db;
    ASSERT_EQ(p.add_library(db.ctx(), "ML1", "Phone"), 1);
    for (int i = 1; i <= 8; i++) {
      std::string title = "Track " + std::to_string(i);
      db.track({.id = uint64_t(i), .title = title.c_str(), .artist_id = uint64_t(1 + i % 5),
                .artist = "Artist"});
    }
    std::atomic<int> calls{0};
    std::vector<std::future<void>> users;
    for (int r = 0; r < 2; r++) {
      users.push_back(std::async(std::launch::async, [&] {
        while (db.count_tracks({"TRACK"}) >= 0) {
          calls++;
          db.items({"ARTIST"});
          db.tracks({"ARTIST", "Artist", "TRACK"}, 0, 0, 10);
        }
      }));
    }
    users.push_back(std::async(std::launch::async, [&] {
      for (uint64_t id = 1000;; id++) {
        std::string title = "New " + std::to_string(id);
        if (db.track({.id = id, .title = title.c_str(), .artist_id = 9, .artist = "Other"}) != 1) break;
        calls++;
        if (p.delete_item(db.ctx(), id) != 1) break;
      }
    }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() < 1 + round % 4 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    p.finish(db.ctx());
    for (auto& u : users) ASSERT_EQ(u.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(db.count_tracks({"TRACK"}), -1);
    EXPECT_EQ(db.collection("ARTIST", 0), "<none>");
    p.finish(db.ctx());  // once more: nothing is open
  }
}

}  // namespace
}  // namespace medialib::test
