// Track and artwork information, database browsing and device queries
// against the fake daemon.
#include <hu/allocspare.h>
#include <hu/clock.h>
#include <hu/clockpump.h>
#include <hu/failalloc.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <functional>
#include <sys/ioctl.h>
#include <thread>

#include "request_fixture.h"

namespace appledev::test {
namespace {

// Copies raw memory so that whole buffers compare by value; the caller makes sure that n bytes are
// readable at p.
std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Permissions of the mapping that holds `addr`, as /proc/self/maps shows them.
std::string mapping_perms(const void* addr) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto a = reinterpret_cast<uintptr_t>(addr);
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    char perms[8] = {};
    // The end of a range is exclusive: an address equal to hi belongs to the next mapping, if
    // there is one. The field width of 7 leaves room for the terminating zero in perms. No match
    // gives an empty text.
    if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
  }
  return "";
}

void write_system_file(const char* system_path, const std::vector<uint8_t>& bytes) {
  // The length goes along with the pointer, so zero bytes count as content; the artwork test
  // writes an image whose first byte is 0.
  hu::test::write_file(system_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Scripts one answer after another and reads the handle's cache in between. What a later answer
// leaves out shows which fields are reset and which are kept.
TEST_F(RequestTest, TrackInfoDecoderFillsTheCache) {
  answer(39, H({{"current_track_info", I(1)},
                {"title", S("One")},
                {"artist", S("Band")},
                {"length", I(0)},
                {"track_index", I(7)},
                {"position", I(12)},
                {"timestamp", I(99)}}));
  EXPECT_EQ(jxq_ipod_current_track_info_sync(client), 1);
  EXPECT_STREQ(jxq_ipod_current_track_title(client), "One");
  EXPECT_EQ(jxq_ipod_current_track_index(client), -1);  // length 0 resets the index
  EXPECT_EQ(jxq_ipod_current_track_position(client), 12);
  EXPECT_EQ(jxq_ipod_current_track_timestamp(client), 99);

  // The artist is missing and the title is an int, two ways of having no text. Position and
  // timestamp are left out as well, and their earlier 12 and 99 must give way to -1 and 0, since
  // they belonged to the other track.
  answer(39, H({{"current_track_info", I(2)}, {"length", I(200)}, {"track_index", I(3)},
                {"album", S("Disc")}, {"title", I(5)}}));
  EXPECT_EQ(jxq_ipod_current_track_info_sync(client), 2);
  EXPECT_STREQ(jxq_ipod_current_track_title(client), "One");  // absent or not a text: kept
  EXPECT_STREQ(jxq_ipod_current_track_artist(client), "Band");
  EXPECT_STREQ(jxq_ipod_current_track_album(client), "Disc");
  EXPECT_EQ(jxq_ipod_current_track_index(client), 3);
  EXPECT_EQ(jxq_ipod_current_track_length(client), 200);
  EXPECT_EQ(jxq_ipod_current_track_position(client), -1);
  EXPECT_EQ(jxq_ipod_current_track_timestamp(client), 0);
  EXPECT_EQ(jxq_ipod_current_track_has_artwork(client), -1);

  // A failed query hands over its error text and must leave the cached track alone.
  answer(78, H({{"error", S("no such track")}}));
  EXPECT_EQ(jxq_ipod_indexed_track_info_sync(client, 4), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "no such track");
  EXPECT_STREQ(jxq_ipod_current_track_title(client), "One");

  // Small hash answers.
  answer(46, H({{"current_play_status", I(1)}, {"position", I(5)}}));
  EXPECT_EQ(jxq_ipod_get_play_state_sync(client), 1);
  // This answer has a position but no length, so the 200 from the track info above must be gone.
  EXPECT_EQ(jxq_ipod_current_track_length(client), -1);
  answer(128, H({{"chapter_length", I(30)}}));
  // Without a flag in the reply the call answers 0, yet the chapter length that did arrive is
  // stored.
  EXPECT_EQ(jxq_ipod_get_current_playing_track_chapter_play_status_sync(client, 0), 0);
  EXPECT_EQ(jxq_ipod_current_chapter_length(client), 30);
  EXPECT_EQ(jxq_ipod_current_chapter_position(client), -1);
  answer(41, H({{"is_audiobook_explicitly", I(1)}}));
  EXPECT_EQ(jxq_ipod_current_track_is_audiobook_sync(client), 1);
  // An int where a hash is expected counts as a failure.
  answer(47, I(3));
  EXPECT_EQ(jxq_ipod_device_current_draw_sync(client), -1);
  answer(71, H({{"maxImageWidth", I(320)}, {"pixelFormat", I(2)}}));
  EXPECT_EQ(jxq_ipod_get_color_display_image_limits_sync(client), 1);
  EXPECT_EQ(jxq_ipod_get_color_display_image_limits_maxImageWidth(client), 320);
  // The height is missing from the reply: it reads as 0 while the call still reports success.
  EXPECT_EQ(jxq_ipod_get_color_display_image_limits_maxImageHeigh(client), 0);
  answer(21, S("ML-0001"));
  // Five bytes hold four characters and the terminating zero, so "ML-0001" becomes "ML-0".
  char uid[5];
  EXPECT_EQ(jxq_ipod_get_media_library_unique_id_sync(client, uid, sizeof uid), 1);
  EXPECT_STREQ(uid, "ML-0");
  answer(21, S("ML\xE2\x82\xAC"));
  EXPECT_EQ(jxq_ipod_get_media_library_unique_id_sync(client, uid, sizeof uid), 1);
  // The text is ML and a three-byte character. Four bytes of room would take two of those three,
  // so the whole character is dropped.
  EXPECT_STREQ(uid, "ML");

  // Opening a session resets the cache, texts excepted.
  ASSERT_EQ(jxq_ipod_open_session_sync(client, 0), 1);
  EXPECT_EQ(jxq_ipod_current_track_length(client), -1);
  EXPECT_EQ(jxq_ipod_current_chapter_count(client), 0);
  EXPECT_STREQ(jxq_ipod_current_track_title(client), "One");
}

// Texts the handle hands out stay the reader's while another thread replaces
// the handle's own: a newer track, the device list, the error text.
TEST_F(RequestTest, TextsReadStayWhileAnotherThreadReplacesThem) {
  answer(39, H({{"current_track_info", I(1)}, {"title", S("First title")}, {"length", I(5)}}));
  ASSERT_EQ(jxq_ipod_current_track_info_sync(client), 1);
  // The raw pointers are kept on purpose: the test reads through them after the other thread has
  // replaced the texts behind them.
  const char* title = jxq_ipod_current_track_title(client);
  const char* serial = jxq_ipod_device_serial(client, 0);
  ASSERT_NE(serial, nullptr);
  // The expected value must be a copy, because comparing the serial with itself would prove
  // nothing.
  std::string serial_then = serial;
  answer(39, H({{"current_track_info", I(1)}, {"title", S("Second title")}, {"length", I(5)}}));
  std::thread other([&] {
    EXPECT_EQ(jxq_ipod_current_track_info_sync(client), 1);
    // A new device list, and an error text after another.
    EXPECT_EQ(jxq_ipod_open_session_sync(client, 0), 1);
  });
  // Joining first puts both replacements before the reads below, so these meet the texts after the
  // change and not by luck before it.
  other.join();
  EXPECT_STREQ(title, "First title");
  EXPECT_EQ(std::string(serial), serial_then);
  EXPECT_STREQ(jxq_ipod_current_track_title(client), "Second title");
}

TEST_F(RequestTest, ArtworkBytesAndPixelFormat) {
  answer(43, H({{"image", B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
                {"pixel_format", I(0x1FF)},
                {"data_length", I(10)}}));
  EXPECT_EQ(jxq_ipod_current_track_artwork_sync(client, 0), 1);
  // The pixel format is kept in eight bits: 0x1FF is 511, and its low byte is 255.
  EXPECT_EQ(jxq_ipod_current_track_artwork_pixel_format(client), 255);
  // No height or rowstride came with this answer, so the length is taken from data_length.
  EXPECT_EQ(jxq_ipod_current_track_artwork_length(client), 10u);
  EXPECT_EQ(bytes_of(jxq_ipod_current_track_artwork_data(client), 10),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // With a size, the length is height x rowstride.
  answer(43, H({{"width", I(3)}, {"height", I(2)}, {"rowstride", I(0x10006)},
                {"image", B({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7})}, {"pixel_format", I(2)}}));
  EXPECT_EQ(jxq_ipod_current_track_artwork_sync(client, 0), 1);
  // The rowstride is kept in 16 bits: 0x10006 leaves 6, and 2 rows of 6 make the 12 bytes that
  // were sent. The full value would announce 131084 bytes.
  EXPECT_EQ(jxq_ipod_current_track_artwork_rowstride(client), 6);
  EXPECT_EQ(jxq_ipod_current_track_artwork_length(client), 12u);
  EXPECT_EQ(bytes_of(jxq_ipod_current_track_artwork_data(client), 12), std::vector<uint8_t>(12, 7));

  // An image shorter than announced would be read past its end: no data.
  struct Short {
    const char* what;
    serialize_value* reply;
  } shorts[] = {
      {"shorter than height x rowstride",
       H({{"height", I(2)}, {"rowstride", I(6)}, {"image", B({7, 7})}})},
      {"shorter than data_length",
       H({{"image", B({1, 2})}, {"pixel_format", I(255)}, {"data_length", I(0x7FFFFFFF)}})},
      {"no image", H({{"height", I(1)}, {"rowstride", I(1)}})},
  };
  // The rows announce 12 bytes with 2 sent, 2147483647 with 2 sent, and 1 with none. The null
  // pointer also shows that the artwork of the answers before is no longer handed out.
  for (Short& s : shorts) {
    SCOPED_TRACE(s.what);
    answer(43, s.reply);
    EXPECT_EQ(jxq_ipod_current_track_artwork_sync(client, 0), -1);
    EXPECT_EQ(jxq_ipod_current_track_artwork_data(client), nullptr);
  }

  answer(44, H({{"error", S("not yet")}}));
  EXPECT_EQ(jxq_ipod_current_track_pos_artwork_sync(client, 1, 2), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "not yet");
}

TEST_F(RequestTest, ArtworkByImagePathMapsTheSharedFileReadOnly) {
  std::vector<uint8_t> image(64);
  // Every byte differs from the others, so a mapping at a wrong offset would show. The 64 bytes
  // match the 4 rows of 16 in the first answer.
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i);
  write_system_file("/data/artwork/a.raw", image);
  write_system_file("/data/artwork/short.raw", std::vector<uint8_t>(16, 1));

  answer(129, H({{"height", I(4)}, {"rowstride", I(16)}, {"image_path", S("/data/artwork/a.raw")}}));
  EXPECT_EQ(jxq_ipod_track_artwork_by_uid_sync(client, 42), 1);
  const void* data = jxq_ipod_current_track_artwork_data(client);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(bytes_of(data, 64), image);
  std::string perms = mapping_perms(data);
  // The first three characters stand for read, write and execute, and the fourth tells shared from
  // private: together "r--s" is wanted.
  EXPECT_EQ(perms.substr(0, 3), "r--") << perms;
  EXPECT_EQ(perms.substr(3, 1), "s") << perms;

  // A smaller image reuses the mapping without opening any file.
  answer(129, H({{"height", I(2)}, {"rowstride", I(16)}, {"image_path", S("/data/artwork/missing.raw")}}));
  // The test does not create missing.raw, so opening it would fail. Success at the same address
  // means that the 64-byte mapping served the 32 bytes asked for.
  EXPECT_EQ(jxq_ipod_track_artwork_by_uid_sync(client, 42), 1);
  EXPECT_EQ(jxq_ipod_current_track_artwork_data(client), data);

  // Bytes replace the data but keep the mapping for the next path answer.
  answer(129, H({{"height", I(1)}, {"rowstride", I(2)}, {"image", B({5, 5})}}));
  EXPECT_EQ(jxq_ipod_track_artwork_by_uid_sync(client, 42), 1);
  EXPECT_NE(jxq_ipod_current_track_artwork_data(client), data);
  // Asks for 4 x 16 = 64 bytes, exactly the size of the kept mapping and so the largest image it
  // can still serve.
  answer(129, H({{"height", I(4)}, {"rowstride", I(16)}, {"image_path", S("/data/artwork/missing.raw")}}));
  EXPECT_EQ(jxq_ipod_track_artwork_by_uid_sync(client, 42), 1);
  EXPECT_EQ(jxq_ipod_current_track_artwork_data(client), data);

  // A file shorter than the image gives no artwork data.
  hu::LogCapture log;
  answer(129, H({{"height", I(8)}, {"rowstride", I(16)}, {"image_path", S("/data/artwork/short.raw")}}));
  // 8 x 16 = 128 bytes exceed the 64 mapped, so this time the file has to be opened, and it holds
  // 16.
  EXPECT_EQ(jxq_ipod_track_artwork_by_uid_sync(client, 42), -1);
  EXPECT_EQ(jxq_ipod_current_track_artwork_data(client), nullptr);
  EXPECT_TRUE(log.contains("shorter than the image"));
  // These 16 bytes would have fitted the first mapping. The failure shows that it was given up
  // with the answer before.
  answer(129, H({{"height", I(1)}, {"rowstride", I(16)}, {"image_path", S("/data/artwork/missing.raw")}}));
  EXPECT_EQ(jxq_ipod_track_artwork_by_uid_sync(client, 42), -1);
  EXPECT_EQ(jxq_ipod_current_track_artwork_data(client), nullptr);
}

TEST_F(RequestTest, ArtworkTimes) {
  struct Row {
    const char* what;
    serialize_value* reply;
    int expected;
    int count;
    std::vector<int> times;
  } rows[] = {
      {"one element", A({S("get_artwork_times")}), -1, 0, {}},
      {"three elements", A({S("get_artwork_times"), I(0), I(1500)}), 1, 2, {0, 1500}},
      {"not an array", H({{"error", S("none")}}), -1, -7, {}},
  };
  // The first element of the reply is a name, so the count is the array's size less one: three
  // elements give the two times 0 and 1500. A name alone counts as a failure, with the count set
  // to 0.
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    answer(45, row.reply);
    int* times = nullptr;
    // A value no reply produces, which tells a count left unwritten, as for the hash, from one set
    // to 0.
    int count = -7;
    EXPECT_EQ(jxq_ipod_current_track_artwork_times_sync(client, 0, &times, &count), row.expected);
    EXPECT_EQ(count, row.count);
    if (row.times.empty()) {
      EXPECT_EQ(times, nullptr);
    } else {
      ASSERT_NE(times, nullptr);
      EXPECT_EQ(std::vector<int>(times, times + count), row.times);
    }
    // The array belongs to the caller; free also accepts the null of the rows without times.
    free(times);
  }
}

// How long (virtual time) an artwork request waits: a reply just before its
// limit still reaches it; without a reply it gives up after the limit.
TEST_F(RequestTest, ArtworkWaitsAtLeastTwentySecondsAndRestoresTheTimeout) {
  // No reply comes by itself for this request, so the test decides at which virtual time one is
  // sent.
  silent(43);
  struct Row {
    int timeout;  // the handle's
    int limit;    // what the artwork wait uses
    bool reply;
  } rows[] = {{5, 20, true}, {5, 20, false}, {30, 30, true}, {30, 30, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.timeout << (row.reply ? " with" : " without") << " reply");
    // The limit is the larger of the handle's timeout and 20 seconds: 5 becomes 20, and 30 stays
    // 30.
    jxq_ipod_set_read_timeout(client, row.timeout, 0);
    // Requests are appended to the daemon's list, so this count is also the index of the one the
    // waiter is about to send.
    size_t before = daemon.requests().size();
    hu::VirtualClock clock;
    std::atomic<bool> done{false};
    std::atomic<int> result{0};
    std::thread waiter([&] {
      result = jxq_ipod_current_track_artwork_sync(client, 0);
      done = true;
    });
    // The reply needs the connection and tid of this request, so it has to have arrived first.
    ASSERT_TRUE(daemon.wait_requests(before + 1));
    Request r = daemon.requests()[before];
    // Time moved before the waiter sits in the clock seam would never wake it.
    ASSERT_TRUE(clock.wait_sleepers(1));
    if (row.reply) {
      // Whole seconds count: below limit + 1 the wait goes on.
      clock.advance_ms(row.limit * 1000LL + 900);
      // With a limit of 20 the clock stands at 20900 ms and the call must still be waiting; the
      // reply sent next then ends it with 1.
      EXPECT_FALSE(done.load());
      daemon.reply(r.conn, r.tid, H({{"height", I(1)}, {"rowstride", I(1)}, {"image", B({1})}}));
    } else {
      // With a limit of 20 this is 22500 ms, past the whole second that follows the limit, so the
      // waiter gives up and the join below returns.
      clock.advance_ms(row.limit * 1000LL + 2500);
    }
    waiter.join();
    EXPECT_EQ(result, row.reply ? 1 : -1);
    // The longer wait must not stick to the handle, whether it ended by a reply or by giving up.
    EXPECT_EQ(client->timeout.load(), row.timeout);
  }
}

TEST(ClientCategories, NamesAndNumbers) {
  const char* names[] = {"TOP",      "PLAYLIST", "ARTIST",          "ALBUM",        "GENRE",   "TRACK",
                         "COMPOSER", "AUDIOBOOK", "PODCAST", "NESTED_PLAYLIST", "GENIUS_MIXES", "ITUNES_U"};
  // The table's index is the category number, and both directions have to agree on it.
  for (int i = 0; i < 12; i++) {
    EXPECT_STREQ(jxq_ipod_category_to_string(i), names[i]);
    EXPECT_EQ(jxq_ipod_string_to_category(names[i]), i);
  }
  EXPECT_STREQ(jxq_ipod_category_to_string(12), "UNKNOWN");
  EXPECT_STREQ(jxq_ipod_category_to_string(-1), "UNKNOWN");
  // Matching is case-sensitive: "track" is not "TRACK", which is 5. An unknown or null name falls
  // back to 0, the number of "TOP".
  EXPECT_EQ(jxq_ipod_string_to_category("track"), 0);
  EXPECT_EQ(jxq_ipod_string_to_category(nullptr), 0);
}

TEST_F(RequestTest, RecordsAreReadByAbsoluteIndex) {
  EXPECT_STREQ(jxq_ipod_record(client, 0), "");  // nothing fetched yet
  // After the name come a flag, the offset 10 and the count 3, then the records. Absolute index 11
  // is therefore the second text, and the last record is an int instead of a text.
  answer(58, A({S("get_category_items"), I(1), I(10), I(3), S("first"), S("second"), I(3)}));
  EXPECT_EQ(jxq_ipod_get_records_sync(client, 10, 3), 1);
  // An index outside the records is logged; standard output stays the application's.
  hu::LogCapture logs;
  testing::internal::CaptureStdout();
  EXPECT_STREQ(jxq_ipod_record(client, 10), "first");
  EXPECT_STREQ(jxq_ipod_record(client, 11), "second");
  EXPECT_STREQ(jxq_ipod_record(client, 12), "");  // not a text
  EXPECT_STREQ(jxq_ipod_record(client, 13), "");
  EXPECT_STREQ(jxq_ipod_record(client, 9), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // 13 is the first index past the end, 10 + 3, and 9 is the last one before the start, so both
  // borders are tried.
  EXPECT_TRUE(logs.contains("Err: offset[13] >= (_offset[10]+_count[3]): \n"));
  EXPECT_TRUE(logs.contains("Err: offset[9]<_offset[10]\n"));

  // More texts announced than sent: the missing ones are empty.
  answer(58, A({S("get_category_items"), I(1), I(0), I(1000)}));
  EXPECT_EQ(jxq_ipod_get_records_sync(client, 0, 1000), 1);
  // Index 500 lies within the 1000 announced, so a range check alone lets it pass; the element
  // itself is missing.
  EXPECT_STREQ(jxq_ipod_record(client, 500), "");
  // A zero flag, and a reply that is not an array (dropped, answer 1).
  answer(58, A({S("get_category_items"), I(0), I(0), I(1), S("x")}));
  EXPECT_EQ(jxq_ipod_get_records_sync(client, 0, 1), 0);
  // With a zero flag the text "x" that came along is not offered as a record.
  EXPECT_STREQ(jxq_ipod_record(client, 0), "");
  answer(58, I(4));
  EXPECT_EQ(jxq_ipod_get_records_sync(client, 0, 1), 1);
  answer(58, nullptr);
  // A reply without any payload fails with -1, unlike the int before it, which is dropped and
  // answered with 1.
  EXPECT_EQ(jxq_ipod_get_records_sync(client, 0, 1), -1);

  answer(55, I(25));
  EXPECT_EQ(jxq_ipod_set_category_sync(client, 2), 25);
  EXPECT_EQ(jxq_ipod_get_category(client), 2);
  // The plain int in the reply becomes the record count.
  EXPECT_EQ(jxq_ipod_record_count(client), 25);
  answer(57, H({{"error", S("bad index")}}));
  EXPECT_EQ(jxq_ipod_select_db_sync(client, 99, 5), -1);
  // The 25 of the earlier selection must not outlive a failed one.
  EXPECT_EQ(jxq_ipod_record_count(client), -1);
}

TEST_F(RequestTest, TrackListsAndTheirAccessors) {
  // Adds one track as eight elements in a fixed order: capability, name, artist, album, genre,
  // composer, duration and an eight-byte UID. The accessors find a field by its place, so the
  // order matters.
  auto track = [](serialize_value* a, int cap, const char* name, int duration, uint8_t last) {
    serialize_array_add(a, I(cap));
    serialize_array_add(a, S(name));
    serialize_array_add(a, S("Artist"));
    serialize_array_add(a, S("Album"));
    serialize_array_add(a, S("Genre"));
    serialize_array_add(a, S("Composer"));
    serialize_array_add(a, I(duration));
    serialize_array_add(a, B({0, 0, 0, 0, 0, 0, 0, last}));
  };
  serialize_value* reply = A({S("get_db_track_info")});
  track(reply, 1, "One", 1000, 1);
  track(reply, 2, "Two", 2000, 2);
  answer(80, reply);
  ASSERT_EQ(jxq_ipod_get_db_track_info_sync(client, 0, 2, 0xFF), 1);
  serialize_value* list = jxq_ipod_get_result_db_track_info(client);
  // The reply has 1 + 2 x 8 = 17 elements; the leading name does not count, which leaves two
  // tracks.
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_count(list), 2);
  const char* text = nullptr;
  int v = 0;
  const uint8_t* uid = nullptr;
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_name(list, 1, &text), 1);
  EXPECT_STREQ(text, "Two");
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_composer(list, 0, &text), 1);
  EXPECT_STREQ(text, "Composer");
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_duration(list, 1, &v), 1);
  EXPECT_EQ(v, 2000);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_capability(list, 0, &v), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_uid(list, 1, &uid), 1);
  EXPECT_EQ(uid[7], 2);
  // Index 2 equals the count and is the first one out of range.
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_name(list, 2, &text), 0);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_name(list, -1, &text), 0);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_count(nullptr), 0);
  // A wrong-typed element counts as absent.
  Tree odd = tree_of(A({I(1), I(2), S("a"), S("b"), S("c"), S("d"), S("60"), S("uid")}));
  // Given straight to the accessors, eight elements without a leading name make one track. Its
  // name is an int, and its duration and UID are texts, so these three are refused while the
  // artist in between is still found.
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_count(odd.get()), 1);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_name(odd.get(), 0, &text), 0);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_duration(odd.get(), 0, &v), 0);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_uid(odd.get(), 0, &uid), 0);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_artist(odd.get(), 0, &text), 1);

  // UID lists, and an over-long UID.
  answer(81, A({S("get_pb_track_info"), B({1, 2, 3, 4, 5, 6, 7, 8}), B({1, 2, 3, 4, 5, 6, 7, 8, 9}), I(3)}));
  ASSERT_EQ(jxq_ipod_get_pb_track_info_sync(client, 0, 3, 1), 1);
  list = jxq_ipod_get_result_pb_track_info(client);
  // In a UID list every element is an entry of its own, so the three elements count as three and
  // not as part of one eight-element track.
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_count(list), 3);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_uid(list, 0, &uid), 1);
  EXPECT_EQ(uid[0], 1);
  // Nine bytes are not a UID and are refused rather than cut; the int after it is refused for its
  // type.
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_uid(list, 1, &uid), 0);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_uid(list, 2, &uid), 0);
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_name(list, 0, &text), 0);

  answer(80, H({{"error", S("no db")}}));
  EXPECT_EQ(jxq_ipod_get_db_track_info_sync(client, 0, 2, 0), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "no db");
  answer(80, H({{"x", I(1)}}));
  EXPECT_EQ(jxq_ipod_get_db_track_info_sync(client, 0, 2, 0), -1);
  // Neither the error nor the hash without one replaced the list, so the two tracks fetched
  // earlier are still there.
  EXPECT_EQ(jxq_ipod_get_result_db_track_info_count(jxq_ipod_get_result_db_track_info(client)), 2);
}

TEST_F(RequestTest, DatabaseInformation) {
  answer(79, H({{"type", I(0)}, {"uid", B({9, 8, 7, 6, 5, 4, 3, 2, 1})}}));
  EXPECT_EQ(jxq_ipod_get_db_itunes_info_sync(client, 0), 1);
  // Nine bytes were sent and eight are kept, so the final 1 is dropped.
  EXPECT_EQ(bytes_of(jxq_ipod_get_result_db_device_uid(client), 8),
            (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3, 2}));
  answer(79, H({{"type", I(1)}, {"last_sync", B({1, 2, 3})}}));
  EXPECT_EQ(jxq_ipod_get_db_itunes_info_sync(client, 1), 1);
  // A value shorter than the seven bytes is filled up with zeros, so the reader finds no leftovers
  // behind it.
  EXPECT_EQ(bytes_of(jxq_ipod_get_result_db_last_sync_time(client), 7),
            (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0}));
  answer(79, A({I(1)}));
  // An array in place of the hash is a failure.
  EXPECT_EQ(jxq_ipod_get_db_itunes_info_sync(client, 2), -1);
}

TEST_F(RequestTest, CollectionAndUpdateStructsByteForByte) {
  std::string mlid = "ABCDEF0123456789";
  int tid = jxq_play_collection(client, 0x1122334455667788ULL, 2, 0x01020304, mlid.c_str());
  Request r = sent(tid);
  EXPECT_EQ(r.code, 19);
  // Builds the expected struct by hand. The index 0x01020304 lies at 0 with its low byte first,
  // then comes the 2 at byte 4, the id from byte 5, and at 136 the 64-bit number, low byte first:
  // 0x88, 0x77 and so on down to 0x11. All other bytes are zero.
  std::vector<uint8_t> s(144, 0);
  s[0] = 4, s[1] = 3, s[2] = 2, s[3] = 1, s[4] = 2;
  memcpy(&s[5], mlid.data(), mlid.size());
  for (int i = 0; i < 8; i++) s[136 + i] = static_cast<uint8_t>(0x88 - 0x11 * i);
  Tree expected = tree_of(serialize_struct(s.data(), 144));
  // The whole encoded payload is compared, so a stray byte in the padding fails the test too.
  EXPECT_EQ(r.payload, encode(expected.get()));

  const uint8_t items[5] = {1, 2, 3, 4, 5};
  tid = jxq_ipod_set_update_items(client, "second", mlid.c_str(), items, 5);
  r = sent(tid);
  EXPECT_EQ(r.code, 20);
  // Three fields of 129 bytes start at 0, 129 and 258 and end at 387; the item count follows at
  // 388, the next multiple of four. The second id goes last although it is passed first.
  std::vector<uint8_t> u(392, 0);
  memcpy(&u[0], mlid.data(), mlid.size());
  memcpy(&u[129], items, 5);
  memcpy(&u[258], "second", 6);
  u[388] = 5;
  expected = tree_of(serialize_struct(u.data(), 392));
  EXPECT_EQ(r.payload, encode(expected.get()));
  // The second id's field keeps 128 bytes: a character starting inside
  // them is left out whole.
  std::string second = std::string(127, 's') + "\xC3\xA9";
  tid = jxq_ipod_set_update_items(client, second.c_str(), mlid.c_str(), items, 5);
  r = sent(tid);
  // The id has 127 letters and a two-byte character, 129 bytes in all, and 128 bytes of room would
  // split that character. The field is cleared first because it still holds "second".
  std::fill(u.begin() + 258, u.begin() + 258 + 129, 0);
  memset(&u[258], 's', 127);
  expected = tree_of(serialize_struct(u.data(), 392));
  EXPECT_EQ(r.payload, encode(expected.get()));

  answer(19, H({{"collection_played", I(1)}}));
  EXPECT_EQ(jxq_play_collection_sync(client, 1, 0, 0, mlid.c_str()), 1);
  answer(18, H({{"error", S("no items")}}));
  uint64_t one = 1;
  EXPECT_EQ(jxq_play_items_sync(client, &one, 1, 0), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "no items");
  answer(20, I(5));
  // An int reply to this call gives 0, not the -1 of the error above.
  EXPECT_EQ(jxq_ipod_set_update_items_sync(client, nullptr, mlid.c_str(), items, 5), 0);
}

TEST_F(RequestTest, OverlongIdsAndListsAreRefusedBeforeSending) {
  // The limit of 128 includes the terminating zero, so 127 characters are the longest id and 128
  // the shortest one refused.
  std::string ok(127, 'm'), too_long(128, 'm');
  std::vector<uint8_t> list(128, 1);
  hu::LogCapture log;
  size_t before = daemon.requests().size();
  EXPECT_EQ(jxq_play_collection(client, 1, 0, 0, too_long.c_str()), 0);
  EXPECT_EQ(jxq_ipod_set_update_items(client, nullptr, too_long.c_str(), list.data(), 1), 0);
  EXPECT_EQ(jxq_ipod_set_update_items(client, nullptr, ok.c_str(), list.data(), 128), 0);
  // A negative length is refused too; it would pass a check against the upper limit alone.
  EXPECT_EQ(jxq_ipod_set_update_items(client, nullptr, ok.c_str(), list.data(), -1), 0);
  // The asynchronous calls report a refusal as 0 in place of a tid. The synchronous ones return -1
  // and leave the failed condition as the error text.
  EXPECT_EQ(jxq_play_collection_sync(client, 1, 0, 0, too_long.c_str()), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "strlen(mlid) < MAXIMUM_MLID_LENGTH");
  EXPECT_EQ(jxq_ipod_set_update_items_sync(client, nullptr, ok.c_str(), list.data(), 128), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "listLength < MAXIMUM_MLID_LENGTH");
  EXPECT_EQ(daemon.requests().size(), before);
  EXPECT_TRUE(log.contains("strlen(mlid) < MAXIMUM_MLID_LENGTH"));
  // The longest that fits goes out.
  EXPECT_GT(jxq_play_collection(client, 1, 0, 0, ok.c_str()), 0);
  // 127 items are one less than the 128 refused above, so the limit is tried from both sides.
  EXPECT_GT(jxq_ipod_set_update_items(client, nullptr, ok.c_str(), list.data(), 127), 0);
}

TEST_F(RequestTest, GeniusPlaylistAndCollectionAnswers) {
  struct Row {
    const char* what;
    serialize_value* reply;
    int expected;
  } genius[] = {
      {"available, result 0", H({{"is_genius_availablefortrack", I(1)}, {"result", I(0)}}), 1},
      {"available, result 4", H({{"is_genius_availablefortrack", I(1)}, {"result", I(4)}}), 4},
      {"not available", H({{"is_genius_availablefortrack", I(0)}, {"result", I(4)}}), 0},
      {"no payload", nullptr, 0},
  };
  // When genius is available, a result of 0 is reported as 1 and another one passed through, here
  // 4. When it is not, the answer is 0 even with a result of 4 in the reply.
  for (Row& row : genius) {
    SCOPED_TRACE(row.what);
    answer(101, row.reply);
    EXPECT_EQ(jxq_ipod_is_genius_availablefortrack_sync(client, 1, 2), row.expected);
  }
  answer(102, H({{"playlist_info", I(1)}, {"status", I(3)}, {"data", I(0x1AB)}}));
  uint8_t data = 0;
  EXPECT_EQ(jxq_ipod_get_playlist_info_sync(client, 1, 2, &data), 3);
  // The out value is one byte wide, so 0x1AB arrives as 0xAB.
  EXPECT_EQ(data, 0xAB);
  answer(102, H({{"playlist_info", I(0)}, {"status", I(3)}}));
  // The zero flag decides: the status 3 sent along is not returned. A null out pointer is passed
  // here as well.
  EXPECT_EQ(jxq_ipod_get_playlist_info_sync(client, 1, 2, nullptr), -1);

  answer(130, H({{"collection_id", S("0x1234")}}));
  const char* id = jxq_ipod_get_collection_identifier_sync(client, "PLAYLIST", 3);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, "0x1234");
  answer(130, nullptr);
  EXPECT_EQ(jxq_ipod_get_collection_identifier_sync(client, "PLAYLIST", 3), nullptr);
  answer(22, I(1));
  // This call answers 0 to a reply that is not a hash.
  EXPECT_EQ(jxq_ipod_start_library_update_sync(client, "ML"), 0);
}

TEST_F(RequestTest, LingoOptionsAndVersion) {
  struct Row {
    const char* what;
    serialize_value* reply;
    uint64_t expected;
  } rows[] = {
      {"eight bytes", B({0, 0, 0, 0, 0, 0, 1, 2}), 258},
      {"more bytes", B({0x80, 0, 0, 0, 0, 0, 0, 1, 0xFF}), 0x8000000000000001ULL},
      {"seven bytes", B({0, 0, 0, 0, 0, 1, 2}), 0},
      {"an int", I(258), 0},
      {"no payload", nullptr, 0},
  };
  // The first eight bytes are read high byte first, so 1, 2 at the end gives 256 + 2 = 258, and a
  // ninth byte is ignored. Seven bytes could be read as 258 too, but a short value has to give 0.
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    answer(7, row.reply);
    EXPECT_EQ(jxq_ipod_get_lingo_options_sync(client, 0), row.expected);
  }
  answer(84, H({{"request_lingo_version", I(1)}, {"major", I(1)}, {"minor", I(13)}}));
  EXPECT_EQ(jxq_ipod_request_lingo_version_sync(client, 4), 1);
  EXPECT_STREQ(jxq_ipod_get_result_lingo_version(client), "1.13");
  EXPECT_EQ(jxq_ipod_get_result_lingo_version_minor(client), 13);
  answer(84, H({{"request_lingo_version", I(1)}, {"major", I(-2000000000)}, {"minor", I(-2000000000)}}));
  EXPECT_EQ(jxq_ipod_request_lingo_version_sync(client, 4), 1);
  // The full text "-2000000000.-2000000000" has 23 characters, of which seven are kept. The
  // numbers themselves are stored whole, as the last check of this test shows.
  EXPECT_EQ(strlen(jxq_ipod_get_result_lingo_version(client)), 7u);  // cut to its slot
  answer(84, H({{"request_lingo_version", I(0)}, {"major", I(3)}}));
  EXPECT_EQ(jxq_ipod_request_lingo_version_sync(client, 4), -1);
  // The zero flag keeps the 3 of this reply out, so the earlier major number remains.
  EXPECT_EQ(jxq_ipod_get_result_lingo_version_major(client), -2000000000);
}

TEST_F(RequestTest, VoiceOverItemsAndLocalization) {
  std::string long_name(200, 'n');
  answer(94, H({{"get_current_voiceover_itemproperty", I(1)}, {"type", I(1)}, {"current_index", I(0x10002)},
                {"last_index", I(9)}, {"name", S(long_name.c_str())}}));
  EXPECT_EQ(jxq_ipod_get_current_voiceover_itemproperty_sync(client, 1), 1);
  // The index is kept in 16 bits: 0x10002 is 65538 and leaves 2.
  EXPECT_EQ(jxq_ipod_voiceover_item_current_index(client, 1), 2);
  EXPECT_EQ(jxq_ipod_voiceover_item_last_index(client, 1), 9);
  // 200 characters were sent; the slot takes 127 and the terminating zero.
  EXPECT_EQ(std::string(jxq_ipod_voiceover_item_name(client, 1)), long_name.substr(0, 127));

  answer(94, H({{"get_current_voiceover_itemproperty", I(1)}, {"type", I(3)}, {"topleft_x", I(10)},
                {"topleft_y", I(20)}, {"bottomright_x", I(300)}, {"bottomright_y", I(400)},
                {"current_index", I(5)}, {"name", S("other")}}));
  // Type 3 describes a rectangle and has no item slot of its own. Its reply carries an index and a
  // name all the same, to show that they do not land in the slots of types 0 to 2.
  EXPECT_EQ(jxq_ipod_get_current_voiceover_itemproperty_sync(client, 3), 1);
  EXPECT_EQ(jxq_ipod_voiceover_item_topleft_x(client), 10);
  EXPECT_EQ(jxq_ipod_voiceover_item_bottomright_y(client), 400);
  for (int type = 0; type < 3; type++) {
    // Type 1 keeps the 2 from the first answer, and the other two were not set.
    EXPECT_EQ(jxq_ipod_voiceover_item_current_index(client, type), type == 1 ? 2 : 0);
  }
  EXPECT_EQ(std::string(jxq_ipod_voiceover_item_name(client, 1)), long_name.substr(0, 127));
  answer(94, H({{"get_current_voiceover_itemproperty", I(0)}, {"type", I(0)}}));
  EXPECT_EQ(jxq_ipod_get_current_voiceover_itemproperty_sync(client, 0), -1);
  answer(94, H({{"get_current_voiceover_itemproperty", I(1)}, {"type", I(4)}}));
  // The flag is set this time, so it is the type 4 that is refused.
  EXPECT_EQ(jxq_ipod_get_current_voiceover_itemproperty_sync(client, 4), -1);

  std::string long_text(100, 'l');
  answer(89, H({{"type", I(0)}, {"data", S(long_text.c_str())}}));
  EXPECT_EQ(jxq_ipod_localization_info_sync(client, 0), 1);
  EXPECT_EQ(std::string(jxq_ipod_current_localization_info(client, 0)), long_text.substr(0, 63));
  answer(89, H({{"type", I(2)}, {"data", S("xx")}}));
  // Type 2 lies outside the two slots: the answer is refused, slot 1 stays empty, and reading type
  // 2 gives an empty text instead of foreign memory.
  EXPECT_EQ(jxq_ipod_localization_info_sync(client, 2), -1);
  EXPECT_STREQ(jxq_ipod_current_localization_info(client, 1), "");
  EXPECT_STREQ(jxq_ipod_current_localization_info(client, 2), "");

  // Texts whose last character does not fit are cut before it, never inside.
  answer(94, H({{"get_current_voiceover_itemproperty", I(1)}, {"type", I(1)},
                {"name", S((std::string(126, 'n') + "\xE2\x82\xAC").c_str())}}));
  EXPECT_EQ(jxq_ipod_get_current_voiceover_itemproperty_sync(client, 1), 1);
  // 126 letters and a three-byte character make 129 bytes. Of the 127 available, one would go to a
  // piece of that character, so the text ends after the letters.
  EXPECT_EQ(std::string(jxq_ipod_voiceover_item_name(client, 1)), std::string(126, 'n'));
  answer(89, H({{"type", I(0)}, {"data", S((std::string(62, 'l') + "\xC3\xA9").c_str())}}));
  EXPECT_EQ(jxq_ipod_localization_info_sync(client, 0), 1);
  // The same with 63 bytes of room: 62 letters leave one byte for a two-byte character.
  EXPECT_EQ(std::string(jxq_ipod_current_localization_info(client, 0)), std::string(62, 'l'));
}

TEST_F(RequestTest, FlaggedDeviceQueries) {
  // In these replies the field named after the query is a success flag, and the value comes in a
  // second field.
  answer(113, H({{"get_current_eqprofile_index", I(1)}, {"index", I(4)}}));
  EXPECT_EQ(jxq_ipod_get_current_eqprofile_index_sync(client), 4);
  answer(115, H({{"get_num_eqprofiles", I(0)}, {"number", I(4)}}));
  // The 4 in the reply does not count, because its flag is zero.
  EXPECT_EQ(jxq_ipod_get_num_eqprofiles_sync(client), -1);
  answer(92, H({{"get_voiceover_parameter", I(1)}, {"value", I(70)}}));
  EXPECT_EQ(jxq_ipod_get_voiceover_parameter_sync(client, 1), 70);
  answer(118, nullptr);
  EXPECT_EQ(jxq_ipod_get_sound_check_state_sync(client), -1);

  std::string long_name(90, 'e');
  answer(116, H({{"get_indexed_eqprofile_name", I(1)}, {"name", S(long_name.c_str())}}));
  // The call has no size argument and fills 64 bytes. The eight extra ones, preset to 'Z', reveal
  // a write past that end: name[64] is the first of them.
  char name[64 + 8];
  memset(name, 'Z', sizeof name);
  EXPECT_EQ(jxq_ipod_get_indexed_eqprofile_name_sync(client, 2, name), 1);
  EXPECT_EQ(std::string(name), long_name.substr(0, 63));
  EXPECT_EQ(name[64], 'Z');
  answer(116, H({{"get_indexed_eqprofile_name", I(1)},
                 {"name", S((std::string(60, 'e') + "\xF0\x9F\x8E\xB5").c_str())}}));
  EXPECT_EQ(jxq_ipod_get_indexed_eqprofile_name_sync(client, 2, name), 1);
  // 60 letters and four bytes make 64, one more than the 63 that fit, so the last character goes
  // as a whole.
  EXPECT_EQ(std::string(name), std::string(60, 'e'));  // cut inside the 4-byte character

  answer(117, H({{"get_power_battery_state", I(1)}, {"state", I(2)}, {"level", I(80)}}));
  int state = 0, level = 0;
  EXPECT_EQ(jxq_ipod_get_power_battery_state_sync(client, &state, &level), 1);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(level, 80);

  answer(106, H({{"current_bt_status", S("A2DP")}}));
  char* status = jxq_ipod_bt_connection_status_sync(client);
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(status, "A2DP");
  // The text is a copy that belongs to the caller, unlike the names read from the handle above.
  free(status);
  answer(106, nullptr);
  EXPECT_EQ(jxq_ipod_bt_connection_status_sync(client), nullptr);
  answer(49, I(1));
  EXPECT_EQ(jxq_ipod_device_power_source_update_sync(client, 1, 1), 0);
}

// The data paths with each of their allocations failing: each answers or
// drops what it cannot keep (with a line); the process lives on. An event
// is pushed and read until its callback ran or the client read all of it.
struct Seen {
  std::atomic<int> events{0};
  std::atomic<int> clones{0};
};
void on_event(jxq_ipod_client*, jxq_ipod_event* ev, void* user) {
  auto* seen = static_cast<Seen*>(user);
  // Counted before the copy is tried, so an event counts as delivered even when cloning it runs
  // out of memory.
  seen->events++;
  if (jxq_ipod_event* copy = jxq_ipod_event_clone_data(ev)) {
    seen->clones++;
    jxq_ipod_event_free(copy);
  }
}
// Frees a list that ends with a null pointer: first the texts, then the array that holds them. A
// null list is what a refused call returns.
void free_texts(char** a) {
  if (!a) return;
  for (char** t = a; *t; t++) free(*t);
  free(a);
}

TEST_F(RequestTest, DataPathsShortOfMemoryDropOrRefuse) {
  hu::test::start_hang_guard();
  Seen seen;
  jxq_ipod_set_event_cb(client, on_event, &seen);
  answer(43, H({{"image", B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}, {"pixel_format", I(0x1FF)}, {"data_length", I(10)}}));
  answer(45, A({S("get_artwork_times"), I(0), I(1500)}));
  const uint64_t uids[] = {11, 12, 13};
  struct Case {
    const char* what;
    std::function<long()> call;  // >= 0 done, < 0 refused or dropped
  } cases[] = {
      {"event",
       [&]() -> long {
         // The counter runs on through all repetitions, so each call compares it with its own
         // starting value.
         const int before = seen.events;
         {
           // Building and sending the event allocates on this thread as well. Sparing that part
           // leaves the failures to the client's own allocations.
           hu::AllocSpare daemon_side;
           daemon.push_event("play_state_changed", "SERIAL-A", serialize_int(1), 0);
         }
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         for (;;) {
           jxq_ipod_read(client);
           int pending = 0;
           // Checked before the test for an empty socket, since a delivered event also leaves
           // nothing to read and would otherwise pass for a dropped one.
           if (seen.events > before) return 1;
           // push_event() had finished sending before this loop began. Nothing left in the socket
           // or in the client's buffer therefore means that the event was read and dropped.
           if (ioctl(client->fd, FIONREAD, &pending) == 0 && pending == 0 && client->rbuf.empty()) return -1;
           if (std::chrono::steady_clock::now() > end) return -2;
         }
       }},
      {"artwork", [&]() -> long { return jxq_ipod_current_track_artwork_sync(client, 0); }},
      {"artwork times",
       [&]() -> long {
         int* times = nullptr;
         int count = 0;
         int r = jxq_ipod_current_track_artwork_times_sync(client, 0, &times, &count);
         // Starts as null, so it can be freed whether or not the call got as far as handing out an
         // array.
         free(times);
         return r;
       }},
      {"categories",
       [&]() -> long {
         char** a = jxq_ipod_media_lib_get_categories(client);
         free_texts(a);
         return a ? 1 : -1;
       }},
      {"selection",
       [&]() -> long {
         char** a = jxq_ipod_media_lib_get_current_selection(client);
         free_texts(a);
         return a ? 1 : -1;
       }},
      {"play items", [&]() -> long { return jxq_ipod_media_lib_play_items(client, uids, 3, 1); }},
  };
  for (const Case& c : cases) {
    // The result with memory available is the measure for the repetitions below and for the call
    // after them.
    const long with_memory = c.call();
    {
      // A reply lost for want of memory is waited for up to the time-out.
      hu::VirtualClock clock;
      hu::test::ClockPump pump(clock);
      const long made = hu::test::walk_failing_allocations(c.what, c.call, [&](long n, bool failed, long r) {
        EXPECT_NE(-2, r) << c.what << ", allocation " << n << ": the event was neither read nor delivered";
        // With a failed allocation, giving the full result and refusing are both accepted; -2
        // alone is not. A round without a failure has to match the first call.
        if (!failed) {
          EXPECT_EQ(with_memory, r) << c.what;
        }
      });
      // A walk that made no allocation would pass without having tested anything.
      EXPECT_GT(made, 0) << c.what;
    }
    // The handle still answers with memory.
    EXPECT_EQ(with_memory, c.call()) << c.what << " after the walk";
  }
  // Makes sure that the callback got as far as a successful copy at least once, so the clone and
  // its release were really exercised.
  EXPECT_GT(seen.clones, 0);
}

}  // namespace
}  // namespace appledev::test
