// Artwork against the simulated device: format list, segmented images and
// their limits, UIDs on the wire and artwork times.
#include <gtest/gtest.h>

#include "rig.h"

namespace {

using namespace iap1test;
using iap1sim::DeviceSim;
using iap1sim::Fault;
using iap1sim::Frame;

// Replaces the tracks of the given configuration and keeps its other settings. Track One leads to
// a 64 x 64 image of format 1, track Two to a 128 x 128 image of format 2. EXPECT_TRUE does not
// end the test, so the rig is returned even when identification fails.
std::unique_ptr<Rig> ready(iap1sim::Config cfg = {}) {
  cfg.media.tracks = {{"One", "A", "B", 1000, {}, true, 1, 1}, {"Two", "A", "B", 1000, {}, true, 2, 2}};
  auto rig = std::make_unique<Rig>(std::move(cfg));
  EXPECT_TRUE(rig->identify());
  return rig;
}

using Cmds = std::vector<std::pair<uint8_t, uint16_t>>;
Cmds commands(const std::vector<Frame>& frames) {
  Cmds out;
  for (const auto& f : frames) out.emplace_back(f.lingo, f.command);
  return out;
}

// The simulator's pixels of a format.
void expect_image(const serialize_value* t, uint16_t format, uint32_t size) {
  uint32_t n = 0;
  const auto* b = static_cast<const uint8_t*>(serialize_get_bytes(serialize_hash_get(t, "image"), &n));
  // ASSERT_EQ leaves only this helper, and the calling test goes on. It also keeps the loop below
  // within the bytes that were delivered.
  ASSERT_EQ(n, size);
  // The format id is part of each byte, so an image of another format fails even when its size is
  // right. Format 2 gives byte 37 the value 37 * 7 + 2 = 261, stored as 5.
  for (uint32_t i = 0; i < n; i++)
    if (b[i] != static_cast<uint8_t>(i * 7 + format)) FAIL() << "byte " << i;
}

TEST(Iap1Artwork, SegmentsThatFillTheImageExactlyCompleteIt) {
  auto rig = ready();
  size_t from = rig->sent_count();
  serialize_value* t = rig->request(20, "track_index=0", "image_track");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "image_track"), 1);
  EXPECT_EQ(tree_int(t, "width"), 64);
  EXPECT_EQ(tree_int(t, "height"), 64);
  EXPECT_EQ(tree_int(t, "rowstride"), 128);
  EXPECT_EQ(tree_int(t, "bottom_right_x"), 63);
  EXPECT_EQ(tree_int(t, "pixel_format"), 2);
  // 64 pixels fill a row of 128 bytes, two for each pixel, and 64 such rows make 8192 bytes.
  expect_image(t, 1, 128 * 64);
  serialize_free(t);
  auto sent = rig->sent(from);
  ASSERT_EQ(commands(sent), (Cmds{{3, 0x16}, {3, 0x12}, {3, 0x18}}));
  EXPECT_EQ(sent[1].payload, (std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 0}));
  // Track index 0 in four bytes, format id 1 in two, and time 0 in four, high byte first.
  EXPECT_EQ(sent[2].payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));

  // The format list is kept: the next request asks only for the image.
  from = rig->sent_count();
  t = rig->request(20, "track_index=1", "image_track");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "width"), 128);
  expect_image(t, 2, 256 * 128);
  serialize_free(t);
  EXPECT_EQ(commands(rig->sent(from)), (Cmds{{3, 0x12}, {3, 0x18}}));
}

TEST(Iap1Artwork, BadImagesFailAtOnce) {
  // First segment of an image one pixel wide: segment number 0, pixel format 2, width, height,
  // eight bytes of corner coordinates, row size, then the pixels. The device sends numbers high
  // byte first, hence the shifts. Row size times height is the image size that the later segments
  // have to meet.
  auto segment0 = [](uint32_t row, uint16_t height, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> p = {0, 0, 2, 0, 1, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                              0, 0, 0, 0, 0, 0, 0, 0};
    for (int k = 3; k >= 0; k--) p.push_back(static_cast<uint8_t>(row >> (8 * k)));
    p.insert(p.end(), bytes.begin(), bytes.end());
    return p;
  };
  struct Case {
    const char* what;
    std::function<void(DeviceSim&, const Frame&)> device;
    // Whether the failure carries an error text. A segment that comes without its first fails with
    // the result 0 alone.
    bool error;
  };
  // In the first case 4 bytes a row and 2 rows announce 8 bytes, but the segments bring 4 + 5 = 9.
  // In the second 0x10000 * 0x101 is 16,842,752 bytes, 64 KiB above the limit of 16,777,216, and
  // is refused on the geometry alone, with no pixel sent.
  const Case cases[] = {
      {"one byte more than the image",
       [&](DeviceSim& s, const Frame& f) {
         s.reply(3, 0x19, segment0(4, 2, {1, 2, 3, 4}), f);
         s.reply(3, 0x19, {0, 1, 5, 6, 7, 8, 9}, f);
       },
       true},
      {"geometry above 16 MiB", [&](DeviceSim& s, const Frame& f) { s.reply(3, 0x19, segment0(0x10000, 0x101, {}), f); },
       true},
      {"segment without its first", [&](DeviceSim& s, const Frame& f) { s.reply(3, 0x19, {0, 1, 5, 6}, f); }, false},
      {"an ACK in place of a segment", [&](DeviceSim& s, const Frame& f) { s.reply(3, 0x00, {0, 0x18}, f); }, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new rig for each case, so that no partial image or replaced answer reaches the next one.
    auto rig = ready();
    rig->sim->on(3, 0x18, k.device);
    serialize_value* t = rig->request(20, "track_index=0", "image_track");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, "image_track"), 0);
    EXPECT_EQ(tree_text(t, "error"), k.error ? "Could not retrieve artwork" : "");
    serialize_free(t);
    // The request is over: no executor is left waiting for further segments.
    EXPECT_EQ(rig->context()->executor, nullptr);
  }
  // The simulator's own image with a byte too many.
  iap1sim::Config cfg;
  cfg.media.extra_image_bytes = 1;
  auto rig = ready(cfg);
  serialize_value* t = rig->request(20, "track_index=0", "image_track");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "image_track"), 0);
  serialize_free(t);
}

TEST(Iap1Artwork, ImagesByTimeAndByUid) {
  auto rig = ready();
  size_t from = rig->sent_count();
  serialize_value* t = rig->request(21, "track_index=1;track_time_position=5000", "image_pos");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "image_pos"), 1);
  expect_image(t, 2, 256 * 128);
  serialize_free(t);
  auto sent = rig->sent(from);
  ASSERT_EQ(commands(sent), (Cmds{{3, 0x16}, {3, 0x12}, {4, 0x004E}}));
  // A leading 1 announces a track index. Index 1, format 2 and the time follow, high byte first:
  // 5000 is 0x1388.
  EXPECT_EQ(sent[2].payload, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 2, 0, 0, 0x13, 0x88}));

  from = rig->sent_count();
  t = rig->request(139, "track_uid=72623859790382856", "image_uid");  // 0x0102030405060708
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "image_uid"), 1);
  expect_image(t, 1, 128 * 64);
  serialize_free(t);
  sent = rig->sent(from);
  // The format list from the request above is still kept, so the image request is the only frame.
  ASSERT_EQ(commands(sent), (Cmds{{4, 0x004E}}));
  // A leading 0 announces a UID, which goes out low byte first, unlike the format id and time
  // after it: 0x0102030405060708 is sent as 8, 7, 6 and so on down to 1.
  EXPECT_EQ(sent[0].payload, (std::vector<uint8_t>{0, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 0, 0, 0, 0}));
}

TEST(Iap1Artwork, FormatListFailureIsReported) {
  auto rig = ready();
  rig->sim->fault(3, 0x16, Fault::Refuse, 1);
  // Counted before the post, so that the search finds only results of this request.
  size_t trees = HostDouble::get().result_count();
  post(Rig::kHandle, rig->device.session.id, 20, "track_index=0", &rig->device.session);
  ASSERT_TRUE(rig->wait_result("error", trees));
  serialize_value* t = HostDouble::get().result(static_cast<size_t>(HostDouble::get().find("error", trees)));
  EXPECT_EQ(tree_text(t, "error"), "Couldn't get artwork format information");
  serialize_free(t);
  // -1 stands for a list not yet known, which makes the next artwork request ask for it again.
  EXPECT_EQ(rig->context()->work.format_count, -1);
  // Asked again next time.
  size_t from = rig->sent_count();
  t = rig->request(20, "track_index=0", "image_track");
  serialize_free(t);
  EXPECT_EQ(commands(rig->sent(from)).front(), (std::pair<uint8_t, uint16_t>{3, 0x16}));
}

TEST(Iap1Artwork, TimesUseThe128SquareFormat) {
  auto rig = ready();
  // The request carries the track index as four raw bytes in little-endian host order, not as
  // text.
  std::string index = {1, 0, 0, 0};
  // Without a format list: format 0.
  size_t from = rig->sent_count();
  serialize_value* t = rig->request_list(22, index, "get_artwork_times");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(serialize_array_count(t), 4u);
  EXPECT_EQ(serialize_get_int(serialize_array_get(t, 2)), 30000);
  serialize_free(t);
  auto sent = rig->sent(from);
  ASSERT_EQ(sent.size(), 1u);
  uint32_t host_one = 1;
  std::vector<uint8_t> idx = {0, 0, 0, 0};
  // Turns the index round for the wire: the low byte of 1 lands in idx[3], giving 0, 0, 0, 1.
  for (int k = 0; k < 4; k++) idx[3 - k] = static_cast<uint8_t>(host_one >> (8 * k));
  std::vector<uint8_t> want = {1};
  want.insert(want.end(), idx.begin(), idx.end());
  want.insert(want.end(), {0, 0, 0, 0, 0xFF, 0xFF});
  EXPECT_EQ(sent[0].payload, want);
  // With the list: the 128 x 128 entry (id 2).
  serialize_free(rig->request(20, "track_index=0", "image_track"));
  // Taken after the image request, which fetched the format list, so that only the frame asking
  // for the times is counted.
  from = rig->sent_count();
  serialize_free(rig->request_list(22, index, "get_artwork_times"));
  sent = rig->sent(from);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload[5], 0);
  EXPECT_EQ(sent[0].payload[6], 2);
  // An ACK in place of the times.
  rig->sim->fault(4, 0x004C, Fault::Refuse, 1);
  // A failure arrives as a hash with the key at -1 and an error text, not as the array of a
  // success, so request() is used here in place of request_list().
  t = rig->request(22, index, "get_artwork_times");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "get_artwork_times"), -1);
  EXPECT_EQ(tree_text(t, "error"), "Couldn't get artwork times");
  serialize_free(t);
}

}  // namespace
