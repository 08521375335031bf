// Tag files handed to the simulated device through the storage lingo.
#include <appledevd/config.h>
#include <gtest/gtest.h>
#include <hu/plantedlink.h>
#include <hu/testroot.h>

#include <filesystem>
#include <fstream>

#include "rig.h"

namespace {

using namespace iap1test;
using iap1sim::Fault;
using iap1sim::Frame;

// Has the engine hand tag files from a temporary folder to the simulated device, and checks the
// storage commands sent, the bytes stored and what is left in the folder. The fixture points the
// daemon's configuration at that folder before each test and clears it afterwards, so that no path
// carries over. A test fills the folder first, then identifies a rig and posts request 63, which
// does the whole transfer and answers once. An answer of 1 goes with a deleted file, 0 with a
// folder left as it was.
class Iap1Tags : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_config_clear();
    ASSERT_EQ(daemon_config_set("radio_tag_file_path", "/data/tags"), 1);
    dir_ = hu::path("/data/tags");
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { daemon_config_clear(); }

  // The pattern repeats only after 256 bytes, as 13 is odd, so a swapped or repeated 64-byte chunk
  // shows up: byte 0 is 1, byte 64 is 65 (833 modulo 256). The unnamed stream closes at the end of
  // its statement, so the file is complete on return.
  std::string write_tag(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(i * 13 + 1);
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    return bytes;
  }

  // `max_write` is the device's limit for one write and so sets the chunk size. It must be in the
  // config before the rig is built.
  std::unique_ptr<Rig> ready(uint16_t max_write) {
    iap1sim::Config cfg;
    cfg.media.storage_max_write = max_write;
    auto rig = std::make_unique<Rig>(std::move(cfg));
    EXPECT_TRUE(rig->identify());
    return rig;
  }

  // Cuts frames down to lingo and command, so a test can compare the order of a whole transfer.
  std::vector<std::pair<uint8_t, uint16_t>> storage_commands(Rig& rig, size_t from) {
    std::vector<std::pair<uint8_t, uint16_t>> out;
    for (const auto& f : rig.sent(from)) out.emplace_back(f.lingo, f.command);
    return out;
  }

  hu::test::TempRoot root_;
  std::string dir_;
};

using Cmds = std::vector<std::pair<uint8_t, uint16_t>>;

TEST_F(Iap1Tags, FileGoesInChunksAndIsDeletedAfterTheCloseAck) {
  std::string bytes = write_tag("tag1.dat", 100);
  auto rig = ready(64);
  size_t from = rig->sent_count();
  serialize_value* t = rig->request(63, "", "write_tag", 10000);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "write_tag"), 1);
  serialize_free(t);
  // 100 bytes at 64 a write make two 0x07 frames, of 64 and 36 bytes, between the three opening
  // commands and the close.
  EXPECT_EQ(storage_commands(*rig, from),
            (Cmds{{0x0C, 0x01}, {0x0C, 0x10}, {0x0C, 0x12}, {0x0C, 0x07}, {0x0C, 0x07}, {0x0C, 0x08}}));
  ASSERT_TRUE(rig->pump_until([&] { return rig->sim->find(0x0C, 0x08) >= 0; }));
  rig->sim->with_media([&](iap1sim::Media& m) {
    EXPECT_EQ(m.storage_offsets, (std::vector<uint32_t>{0, 64}));
    EXPECT_EQ(std::string(m.stored.begin(), m.stored.end()), bytes);
    return 0;
  });
  auto sent = rig->sent(from);
  // Each 0x07 payload has four bytes, then the file handle, then the data. The close carries the
  // handle alone.
  EXPECT_EQ(sent[3].payload[4], 3) << "the device's file handle";
  EXPECT_EQ(sent[5].payload, (std::vector<uint8_t>{3}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/tag1.dat"));
}

TEST_F(Iap1Tags, RefusedChunkOrCloseKeepsTheFile) {
  for (uint16_t refused : {0x07, 0x08}) {
    SCOPED_TRACE(refused);
    // The first round leaves its file in place by design; this writes it again for the second.
    write_tag("tag1.dat", 100);
    auto rig = ready(64);
    rig->sim->fault(0x0C, refused, Fault::Refuse, 1);
    size_t from = rig->sent_count();
    serialize_value* t = rig->request(63, "", "write_tag", 10000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, "write_tag"), 0);
    serialize_free(t);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/tag1.dat"));
    auto cmds = storage_commands(*rig, from);
    // A refused chunk must not leave the file open on the device, so the close still follows.
    EXPECT_EQ(cmds.back(), (std::pair<uint8_t, uint16_t>{0x0C, 0x08})) << "closed either way";
  }
}

TEST_F(Iap1Tags, DirectoryWithoutARegularFileAnswers0) {
  std::filesystem::create_directories(dir_ + "/sub");
  std::ofstream(dir_ + "/.hidden") << "x";
  auto rig = ready(64);
  size_t from = rig->sent_count();
  serialize_value* t = rig->request(63, "", "write_tag", 10000);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "write_tag"), 0);
  serialize_free(t);
  // The file is opened on the device before the folder turns out to hold nothing to send, so the
  // close is still needed. No 0x07 lies between.
  EXPECT_EQ(storage_commands(*rig, from), (Cmds{{0x0C, 0x01}, {0x0C, 0x10}, {0x0C, 0x12}, {0x0C, 0x08}}));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/.hidden"));
}

// The tag folder is the producer's, others write it. A link put there to a
// file only root may read (a symbolic link, or a hard link: a regular file
// with another name) is no tag file: nothing of its target reaches the
// device, and the link is left. A tag file swapped for such a link between
// two chunks ends the transfer at that chunk.
TEST_F(Iap1Tags, ALinkInTheTagFolderIsNeverSent) {
  using hu::test::Plant;
  for (Plant p : {Plant::kSymlink, Plant::kHardLink}) {
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(hu::test::plant_name(p)) + (swapped ? ", swapped in between chunks" : ""));
      // The round before leaves its link behind, so each one starts from an empty folder.
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      // At least 100 bytes, so after a swap the target still has bytes at offset 64, where the
      // second chunk would be read.
      hu::test::Secret secret("store", hu::test::Secret::default_bytes() + std::string(100, 's'));
      ASSERT_TRUE(secret.ok());
      const std::string at = dir_ + "/tag1.dat";
      if (swapped) {
        write_tag("tag1.dat", 100);
      } else {
        ASSERT_TRUE(hu::test::plant(p, secret, at));
      }
      auto rig = ready(64);
      if (swapped) {
        // Once a chunk is taken, the file is replaced by the link.
        rig->sim->on(0x0C, 0x07, [&](iap1sim::DeviceSim& sim, const iap1sim::Frame& f) {
          sim.with_media([&](iap1sim::Media& m) {
            // Keeps the data behind the five leading bytes. The size check guards the iterator
            // arithmetic on shorter payloads.
            if (f.payload.size() > 5) m.stored.insert(m.stored.end(), f.payload.begin() + 5, f.payload.end());
            return 0;
          });
          // The link is put in place before the ACK, because the ACK is what lets the engine go on
          // to the next chunk.
          hu::test::plant(p, secret, at);
          sim.ack(f, 0);
        });
      }
      serialize_value* t = rig->request(63, "", "write_tag", 10000);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(tree_int(t, "write_tag"), 0);
      serialize_free(t);
      rig->sim->with_media([&](iap1sim::Media& m) {
        EXPECT_FALSE(secret.found_in(std::string(m.stored.begin(), m.stored.end())));
        return 0;
      });
      EXPECT_EQ("", secret.changed());
      // The link itself must still be there: a failed transfer deletes nothing.
      EXPECT_EQ(hu::test::plant_name(p), hu::test::what_is(at));
    }
  }
}

TEST_F(Iap1Tags, LargestWriteSizeIsCapped) {
  std::string bytes = write_tag("big.dat", 70000);
  auto rig = ready(0xFFFF);
  serialize_value* t = rig->request(63, "", "write_tag", 20000);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "write_tag"), 1);
  serialize_free(t);
  ASSERT_TRUE(rig->pump_until([&] { return rig->sim->find(0x0C, 0x08) >= 0; }));
  rig->sim->with_media([&](iap1sim::Media& m) {
    // Guards the index below. ASSERT needs a function returning nothing, which is why this lambda,
    // unlike the others, returns no value.
    ASSERT_EQ(m.storage_offsets.size(), 2u);
    // The second offset equals the size of the first chunk. The lower bound makes sure the cap
    // cuts only a little off the 0xFFFF the device allows.
    EXPECT_LE(m.storage_offsets[1], 0xFFF9u) << "no chunk above 0xFFF9";
    EXPECT_GT(m.storage_offsets[1], 0xFF00u);
    EXPECT_EQ(std::string(m.stored.begin(), m.stored.end()), bytes);
  });
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/big.dat"));
}

}  // namespace
