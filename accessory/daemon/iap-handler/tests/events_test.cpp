// The device's own messages: notifications to events, requests to answers,
// data sessions, Wi-Fi credentials, location; malformed frames of each kind.
#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include "rig.h"

namespace {

using namespace iap1test;
using iap1sim::Frame;
using Bytes = std::vector<uint8_t>;

// Most significant byte first: u32(1234) gives 00 00 04 D2. The rows below rely on this order both
// for what the device sends and for the answers they expect.
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Same order as u32, built from the top byte down: k runs from 7 to 0, so u64(7) is seven zero
// bytes and then 07.
Bytes u64(uint64_t v) {
  Bytes b;
  for (int k = 7; k >= 0; k--) b.push_back(uint8_t(v >> (8 * k)));
  return b;
}
// Joins the parts in the order given, so a row can put single bytes next to u32 and u64 fields:
// cat({{0}, u32(1234)}) is the five bytes 00 00 00 04 D2.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the answer's transaction id must be. DEVICE means the id of the device's own request is
// echoed, COUNTER means an id below 0x4000, and NONE is for rows without an answer, where no id is
// looked at.
enum TidKind { NONE, DEVICE, COUNTER };

// One frame from the device and everything it may cause. The ints list is exhaustive, because the
// test also compares the number of keys in the tree: a new key in an event has to be added to its
// rows here.
struct Case {
  const char* what;
  uint8_t lingo;
  uint16_t command;
  Bytes payload;
  const char* event;                               // or none
  std::vector<std::pair<const char*, int>> ints;   // keys of the event or result
  int answer_lingo = -1;                           // -1: no answer
  int answer_command = -1;
  Bytes answer = {};
  TidKind tid = NONE;
};

// An identified device (transaction ids in use) that the device talks to.
class Iap1Events : public ::testing::Test {
 protected:
  // Identification itself leaves trees and frames in the recordings, so tests must search from an
  // index taken after this point and never from 0. A fatal failure here keeps the test body from
  // running.
  void SetUp() override { ASSERT_TRUE(rig.identify()); }

  // Sends the frame, then a marker request the engine always answers, so
  // that everything the frame caused has happened when the marker's answer
  // is seen.
  void exchange(const Frame& f, size_t* trees_from, size_t* frames_from,
                const iap1sim::EncodeOptions& o = {}, const std::vector<size_t>& splits = {}) {
    *trees_from = HostDouble::get().result_count();
    *frames_from = rig.sim->received_count();
    // Both start indexes are already taken, so nothing this frame causes can be recorded before
    // them. Callers search from these indexes onward.
    rig.sim->send(f, o, splits);
    rig.sim->send(rig.sim->make(0x0C, 0x81, {}));
    // The marker's answer is the last 0x0C/0x82; a frame that is itself a
    // marker command gets one of its own before it.
    size_t needed = (f.lingo == 0x0C && f.command == 0x81) ? 2 : 1;
    // This assertion leaves only the helper, not the calling test. After a timeout the caller goes
    // on with valid indexes, and its own checks then fail on what is absent.
    ASSERT_TRUE(rig.pump_until([&] {
      // Recounts from the start index on every poll. Each search resumes one past the last hit,
      // and the loop ends when find returns a negative index.
      size_t seen = 0;
      for (long at = rig.sim->find(0x0C, 0x82, *frames_from); at >= 0;
           at = rig.sim->find(0x0C, 0x82, static_cast<size_t>(at) + 1))
        seen++;
      return seen >= needed;
    }));
  }

  // Built anew for each test together with the fixture, so settings a test changes on it do not
  // reach the next test.
  Rig rig;
};

TEST_F(Iap1Events, FramesToEventsAndAnswers) {
  // Some values are converted on the way. Display type 15 carries two bytes of seconds, so 0x005A
  // = 90 is reported as 90000 ms, while type 0 already carries milliseconds. The extended play
  // states 10, 4 and 5 become 1, 0 and 3. An unknown code in an extended list stops the reading
  // but keeps what came before it. Section 2 of 5 is acknowledged with its section number
  // appended, the last section without it.
  const Case cases[] = {
      {"position in seconds", 0x03, 0x09, {15, 0x00, 90}, "play_status_changed", {{"track_position", 90000}}},
      {"position in ms", 0x03, 0x09, cat({{0}, u32(1234)}), "play_status_changed", {{"track_position", 1234}}},
      {"track index", 0x03, 0x09, cat({{1}, u32(12)}), "play_status_changed", {{"track_index", 12}}},
      {"chapters", 0x03, 0x09, cat({{2}, u32(5), {0, 3, 0, 1}}), "play_status_changed",
       {{"track_index", 5}, {"chapter_count", 3}, {"chapter_index", 1}}},
      {"play state", 0x03, 0x09, {3, 2}, "play_status_changed", {{"play_state", 2}}},
      {"shuffle", 0x03, 0x09, {7, 1}, "play_status_changed", {{"shuffle_mode_changed", 1}}},
      {"repeat", 0x03, 0x09, {8, 2}, "play_status_changed", {{"repeat_mode_changed", 2}}},
      {"audiobook", 0x03, 0x09, cat({{17}, u32(0x81)}), "play_status_changed",
       {{"is_audiobook", 1}, {"contains_video", 1}}},
      {"other display type", 0x03, 0x09, {9}, "play_status_changed", {}},
      {"extended play state 10", 0x04, 0x0027, {6, 10}, "play_status_changed", {{"play_state", 1}}},
      {"extended play state 4", 0x04, 0x0027, {6, 4}, "play_status_changed", {{"play_state", 0}}},
      {"extended play state 5", 0x04, 0x0027, {6, 5}, "play_status_changed", {{"play_state", 3}}},
      {"extended list", 0x04, 0x0027, cat({{1}, u32(7), {4}, u32(1000), {7}, u32(500)}),
       "play_status_changed", {{"track_index", 7}, {"track_length", 1000}, {"track_time", 500}}},
      {"unknown code ends the list", 0x04, 0x0027, cat({{1}, u32(3), {0x33, 1, 2}}), "play_status_changed",
       {{"track_index", 3}}},
      {"status notification", 0x00, 0x46, u32(0x0F), "general_lingo", {{"status_notification", 15}},
       0x00, 0x47, u32(6), COUNTER},
      {"sample rates asked", 0x0A, 0x02, {}, nullptr, {}, 0x0A, 0x03, cat({u32(32000), u32(44100), u32(48000)}),
       DEVICE},
      {"sample rate told", 0x0A, 0x04, u32(44100), "digital_audio_lingo", {{"sample_rate", 44100}}, 0x0A, 0x00,
       {0x00, 0x04}, DEVICE},
      {"storage", 0x0C, 0x81, {1, 2}, nullptr, {}, 0x0C, 0x82, {0x00, 0xFF, 0x02, 0x01}, COUNTER},
      {"location capabilities 0", 0x0E, 0x01, {0}, nullptr, {}, 0x0E, 0x02, cat({{0, 1, 0}, u64(4), u64(3)}),
       DEVICE},
      {"location capabilities 1", 0x0E, 0x01, {1}, nullptr, {}, 0x0E, 0x02, cat({{1}, u64(1)}), DEVICE},
      {"location control info 0", 0x0E, 0x03, {0}, nullptr, {}, 0x0E, 0x04, cat({{0}, u64(7)}), DEVICE},
      {"location control info 1", 0x0E, 0x03, {1}, nullptr, {}, 0x0E, 0x04, cat({{1}, u64(1)}), DEVICE},
      {"location on", 0x0E, 0x05, cat({{0}, u32(0), u32(7)}), "set_accessory_control",
       {{"location_information_state", 1}}, 0x0E, 0x00, {0, 5}, DEVICE},
      {"location off", 0x0E, 0x05, cat({{0}, u32(0), u32(0)}), "set_accessory_control",
       {{"location_information_state", 0}}, 0x0E, 0x00, {0, 5}, DEVICE},
      {"location other mask", 0x0E, 0x05, cat({{0}, u32(1), u32(7)}), "set_accessory_control", {}, 0x0E, 0x00,
       {0, 5}, DEVICE},
      {"location kind 1", 0x0E, 0x05, cat({{1}, u32(0), u32(7)}), nullptr, {}, 0x0E, 0x00, {0, 5}, DEVICE},
      {"location kind 2 refused", 0x0E, 0x05, cat({{2}, u32(0), u32(7)}), nullptr, {}, 0x0E, 0x00, {4, 5},
       DEVICE},
      {"location section 2 of 5", 0x0E, 0x08, {0, 0, 0, 2, 0, 5, 1, 0xAA}, nullptr, {}, 0x0E, 0x00,
       {0, 8, 0, 2}, DEVICE},
      {"location section 5 of 5", 0x0E, 0x08, {0, 0, 0, 5, 0, 5, 1, 0xAA}, nullptr, {}, 0x0E, 0x00, {0, 8},
       DEVICE},
      {"EA open", 0x00, 0x3F, {0x00, 0x05, 0x02}, "data_session", {{"session_id", 5}, {"protocol_index", 2}},
       0x00, 0x41, {0x00, 0x3F}, DEVICE},
      {"EA data", 0x00, 0x43, {0x00, 0x05, 'h', 'i'}, "data_session", {{"session_id", 5}}, 0x00, 0x41,
       {0x00, 0x43}, DEVICE},
      {"EA close", 0x00, 0x40, {0x00, 0x05}, "data_session", {{"session_id", 5}}, 0x00, 0x41, {0x00, 0x40},
       DEVICE},
      {"bad parameter of display command", 0x03, 0x00, {0x04, 0x18}, nullptr, {}},
      {"ignored 0x23", 0x00, 0x23, {1, 2, 3}, nullptr, {}},
      {"ignored 0x4A", 0x00, 0x4A, {1, 2}, nullptr, {}},
      {"ignored button 0x11", 0x02, 0x11, {1, 2, 3}, nullptr, {}},
      {"ignored button 0x1A", 0x02, 0x1A, {1, 2}, nullptr, {}},
  };
  uint32_t device_id = rig.device.session.id;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The frame is kept because its transaction id is compared with the answer's further down.
    Frame f = rig.sim->make(k.lingo, k.command, k.payload);
    size_t trees = 0, frames = 0;
    exchange(f, &trees, &frames);
    auto& host = HostDouble::get();
    if (k.event) {
      long at = host.find_event(k.event, trees);
      ASSERT_GE(at, 0);
      // This is a copy that belongs to the test, hence the serialize_free at the end of the
      // branch.
      serialize_value* t = host.result(static_cast<size_t>(at));
      // An absent key reads as -999, which no row expects, so a key that was left out shows up as
      // a wrong value with its name.
      for (const auto& kv : k.ints) EXPECT_EQ(tree_int(t, kv.first), kv.second) << kv.first;
      // Events of these three names must say which device they come from. For the others ipod_id
      // is merely tolerated by the key count below.
      const char* named[] = {"data_session", "general_lingo", "digital_audio_lingo"};
      for (const char* n : named)
        if (strcmp(k.event, n) == 0) {
          // tree_int returns a signed value, so the id is cast to the same type. Without the cast
          // an id with its top bit set would not compare equal.
          EXPECT_EQ(tree_int(t, "ipod_id"), static_cast<int32_t>(device_id));
        }
      // Nothing beyond "event", "ipod_id", the keys and the EA data.
      size_t extra = serialize_hash_get(t, "ipod_id") ? 2 : 1;
      extra += serialize_hash_get(t, "data") ? 1 : 0;
      // For the EA data row this is one listed key (session_id) plus event, ipod_id and data, four
      // in all. An event without ipod_id and data has just one more key than its row lists.
      EXPECT_EQ(serialize_hash_count(t), k.ints.size() + extra);
      // Only the EA data row gets here. Its payload is the two-byte session id 00 05 followed by
      // the data, so the id must not be part of the reported bytes.
      if (k.command == 0x43 && k.lingo == 0) {
        uint32_t n = 0;
        const void* b = serialize_get_bytes(serialize_hash_get(t, "data"), &n);
        EXPECT_EQ(std::string(static_cast<const char*>(b), n), "hi");
      }
      serialize_free(t);
    } else if (k.command == 0x00 && k.lingo == 0x03) {
      // The refused display command has no event name but still delivers a tree, the first one
      // after the start index, holding an error text.
      serialize_value* t = host.result(trees);
      EXPECT_EQ(tree_text(t, "error"), "Bad Parameter");
      serialize_free(t);
    } else {
      // Rows without an event must leave the tree count untouched, so an unexpected tree of
      // whatever kind fails here.
      EXPECT_EQ(host.result_count(), trees);
    }
    auto got = rig.sim->received();
    std::vector<Frame> answers(got.begin() + static_cast<long>(frames), got.end());
    // The marker's own answer comes last.
    ASSERT_FALSE(answers.empty());
    // For the storage row, which sends the marker's own command, two 0x0C/0x82 frames arrive.
    // Dropping the last one leaves the answer to the row's request.
    answers.pop_back();
    if (k.answer_lingo < 0) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    // Exactly one: a second acknowledgement or an unrelated frame sent in reaction is a failure
    // too.
    ASSERT_EQ(answers.size(), 1u);
    const Frame& a = answers[0];
    EXPECT_EQ(a.lingo, k.answer_lingo);
    EXPECT_EQ(a.command, k.answer_command);
    EXPECT_EQ(a.payload, k.answer);
    ASSERT_TRUE(a.has_tid);
    // Answers to a device request repeat the id of that request, so that the device can pair them.
    if (k.tid == DEVICE) {
      EXPECT_EQ(a.tid, f.tid);
    } else if (k.tid == COUNTER) {
      EXPECT_LT(a.tid, 0x4000) << "the accessory's own counter";
    }
  }
}

// The rate arrives in a device message and is read back later through a host request, so it has to
// survive in the session between the two.
TEST_F(Iap1Events, SampleRateIsKeptForTheRequest) {
  size_t trees = 0, frames = 0;
  exchange(rig.sim->make(0x0A, 0x04, u32(48000)), &trees, &frames);
  // Counted after the exchange, so the event for the new rate is already behind this index and
  // cannot be taken for the reply.
  size_t before = HostDouble::get().result_count();
  post(Rig::kHandle, rig.device.session.id, 23, "", &rig.device.session);
  // Read without pumping, so the reply tree must have been delivered by the time post returns.
  serialize_value* t = HostDouble::get().result(before);
  EXPECT_EQ(tree_int(t, "sample_rate"), 48000);
  serialize_free(t);
}

TEST_F(Iap1Events, WifiCredentialsReportedNeverLogged) {
  // Capturing starts before the first frame and lasts to the end of the test, so the search in the
  // loop covers the messages of all earlier cases as well.
  hu::LogCapture log;
  struct Case {
    // Has to be exactly 32 bytes, padded with NULs when the name is shorter. The phrase follows
    // directly in the payload, so another length would shift it.
    std::string ssid_field;  // 32 bytes
    std::string phrase;      // with its NUL
    std::string ssid;
    std::string want_phrase;
  };
  // Fills the whole field and leaves no room for a NUL, so the reader must stop at the field's end
  // and not run on into the phrase.
  std::string full(32, 'S');
  const Case cases[] = {
      {std::string("HomeNet") + std::string(25, '\0'), std::string("open sesame 42") + '\0', "HomeNet",
       "open sesame 42"},
      {full, std::string(63, 'p') + '\0', full, std::string(63, 'p')},
      {std::string(32, '\0'), "nonul", "", "nonul"},
      // Text the device sent broken or cut off inside a character: valid
      // UTF-8, the cut-off character left out, cut between characters.
      {std::string(30, 's') + "\xC3\xA9", std::string("pass \xC3\x28") + '\0', std::string(30, 's') + "\xC3\xA9",
       "pass \xEF\xBF\xBD("},
      {std::string(31, 's') + "\xC3", std::string(62, 'p') + "\xFF" + '\0', std::string(31, 's'),
       std::string(62, 'p')},
      {std::string("Caf\xE9 x") + std::string(26, '\0'), std::string("word\xE2\x82") + '\0', "Caf\xEF\xBF\xBD x",
       "word"},
  };
  for (const auto& k : cases) {
    // These two bytes come back as wifi_status 1 and wifi_type 2. The SSID field starts right
    // after them, and the phrase at offset 2 + 32 = 34.
    Bytes p = {0x01, 0x02};
    p.insert(p.end(), k.ssid_field.begin(), k.ssid_field.end());
    p.insert(p.end(), k.phrase.begin(), k.phrase.end());
    size_t trees = 0, frames = 0;
    exchange(rig.sim->make(0x00, 0x6A, p), &trees, &frames);
    long at = HostDouble::get().find_event("wifi_information", trees);
    ASSERT_GE(at, 0) << k.ssid;
    serialize_value* t = HostDouble::get().result(static_cast<size_t>(at));
    EXPECT_EQ(tree_text(t, "ssid"), k.ssid);
    EXPECT_EQ(tree_text(t, "passphrase"), k.want_phrase);
    EXPECT_EQ(tree_int(t, "wifi_status"), 1);
    EXPECT_EQ(tree_int(t, "wifi_type"), 2);
    EXPECT_EQ(tree_int(t, "wifi_info"), 1);
    serialize_free(t);
    // want_phrase must not be empty, since an empty text is found in every message, and must not
    // be a word that a log message uses by itself.
    for (const auto& e : log.entries()) EXPECT_EQ(e.text.find(k.want_phrase), std::string::npos) << e.text;
  }
  // Shows that the capture did see this code path. Without it the searches above would also pass
  // if nothing had been logged.
  EXPECT_TRUE(log.contains("Wi-Fi credentials received"));
  // A pass phrase over 63 characters is refused and not reported.
  Bytes p = {0x01, 0x02};
  // 34 bytes are the two leading bytes and an SSID field of 32 NULs. The 64 letters that follow
  // are one more than the longest accepted phrase, the 63 of the second case.
  p.resize(34, 0);
  p.insert(p.end(), 64, 'q');
  size_t trees = 0, frames = 0;
  exchange(rig.sim->make(0x00, 0x6A, p), &trees, &frames);
  EXPECT_EQ(HostDouble::get().find_event("wifi_information", trees), -1);
}

TEST_F(Iap1Events, LongSplitAndLedFramesArriveWhole) {
  // Stays in force for the rest of the test, including the long EA frame at the end.
  rig.chunk = 1;
  struct Case {
    iap1sim::EncodeOptions o;
    std::vector<size_t> splits;
  };
  // The cuts lie in the first few bytes, where start byte, length, lingo and command are read, so
  // the parser must keep its state across reads in each header form.
  const Case cases[] = {{{.lead = 0xFF}, {1, 2, 3}}, {{.long_form = true}, {2, 3, 4}},
                        {{.lead = 0x00, .long_form = true}, {1, 5, 7}}, {{}, {6}}};
  for (const auto& k : cases) {
    size_t trees = 0, frames = 0;
    exchange(rig.sim->make(0x03, 0x09, {15, 0x00, 7}), &trees, &frames, k.o, k.splits);
    long at = HostDouble::get().find_event("play_status_changed", trees);
    ASSERT_GE(at, 0);
    serialize_value* t = HostDouble::get().result(static_cast<size_t>(at));
    EXPECT_EQ(tree_int(t, "track_position"), 7000);
    serialize_free(t);
  }
  // A long EA data frame.
  Bytes data = {0x00, 0x09};
  // The 2 accounts for the session id already in the vector: 1002 payload bytes, of which 1000 are
  // data. That is more than a one-byte length can express.
  data.resize(2 + 1000, 0x5A);
  size_t trees = 0, frames = 0;
  exchange(rig.sim->make(0x00, 0x43, data), &trees, &frames, {}, {100, 555});
  long at = HostDouble::get().find_event("data_session", trees);
  ASSERT_GE(at, 0);
  serialize_value* t = HostDouble::get().result(static_cast<size_t>(at));
  uint32_t n = 0;
  serialize_get_bytes(serialize_hash_get(t, "data"), &n);
  // The session id is not counted, and nothing is lost at the cuts at 100 and 555.
  EXPECT_EQ(n, 1000u);
  serialize_free(t);
}

TEST_F(Iap1Events, MalformedAndTruncatedFramesReportNothing) {
  // Each payload ends inside a field or before a required one. The chapter entry {2, 0, 0, 0, 5,
  // 0, 3}, for example, has the track index and the chapter count but no chapter index. Its first
  // fields are readable, yet nothing of it may be reported.
  const std::vector<std::pair<uint8_t, std::pair<uint16_t, Bytes>>> truncated = {
      {0x03, {0x09, {}}},
      {0x03, {0x09, {2, 0, 0, 0, 5, 0, 3}}},
      {0x03, {0x09, {15, 0}}},
      {0x03, {0x09, {0, 1, 2}}},
      {0x03, {0x09, {17, 1}}},
      {0x04, {0x0027, {1, 0, 0}}},
      {0x04, {0x0027, {10, 1, 2, 3}}},
      {0x04, {0x0027, {6}}},
      {0x00, {0x3F, {0x00, 0x05}}},
      {0x00, {0x40, {0x00}}},
      {0x00, {0x43, {0x00}}},
      {0x00, {0x46, {0, 0, 0}}},
      {0x00, {0x6A, {0, 2, 'a', 'b'}}},
      {0x0A, {0x04, {0, 0xAC}}},
      {0x00, {0x27, {}}},
      {0x00, {0x4A, {1}}},
      {0x02, {0x11, {1, 2}}},
  };
  auto& host = HostDouble::get();
  for (const auto& k : truncated) {
    SCOPED_TRACE(testing::Message() << "lingo " << int(k.first) << " command " << k.second.first);
    size_t trees = 0, frames = 0;
    exchange(rig.sim->make(k.first, k.second.first, k.second.second), &trees, &frames);
    EXPECT_EQ(host.result_count(), trees);
    EXPECT_EQ(rig.sim->received_count(), frames + 1) << "only the marker's answer";
  }
  // Location frames a reader refuses are answered with status 4.
  for (auto cmd : {std::pair<uint8_t, Bytes>{0x05, {0, 0, 0}}, {0x08, {0, 0, 0, 2}}}) {
    size_t trees = 0, frames = 0;
    exchange(rig.sim->make(0x0E, cmd.first, cmd.second), &trees, &frames);
    EXPECT_EQ(host.result_count(), trees);
    auto got = rig.sim->received();
    // The refusal and then the marker's answer, so the refusal sits at the start index.
    ASSERT_EQ(got.size(), frames + 2);
    // Status and command only. A refused 0x08 does not get the section number that an accepted
    // middle section gets.
    EXPECT_EQ(got[frames].payload, (Bytes{4, cmd.first}));
  }
  // Frames without the transaction id the device must send.
  for (auto lc : {std::pair<uint8_t, uint16_t>{0x00, 0x46}, {0x0A, 0x04}, {0x0E, 0x08}}) {
    // Filled in by hand, because make would supply the transaction id. A short 0x0E/0x08 with an
    // id is refused with status 4 above; without the id it gets no answer at all.
    Frame f;
    f.lingo = lc.first;
    f.command = lc.second;
    f.payload = {0x01};
    size_t trees = 0, frames = 0;
    exchange(f, &trees, &frames);
    EXPECT_EQ(host.result_count(), trees);
    EXPECT_EQ(rig.sim->received_count(), frames + 1);
  }
  // Bad checksums, bytes that start nothing, a lingo above 0x0E.
  size_t trees = host.result_count();
  // The three positions 1, 2 and none tell the frames apart: an event with 1000 would mean that
  // this one got through.
  rig.sim->send(rig.sim->make(0x03, 0x09, {15, 0, 1}), {.checksum_delta = 1});
  // From its 0x55 on this is a complete frame with a correct checksum: 02 + 0F + 01 + EE = 0x100.
  // Only the lingo 0x0F is a reason to drop it.
  rig.sim->send_raw({0x13, 0x37, 0x00, 0x00, 0x55, 0x02, 0x0F, 0x01, 0xEE});
  rig.sim->send(rig.sim->make(0x03, 0x09, {15, 0, 2}), {.lead = 0x03});
  // Counted after the three sends. These frames go out without exchange, so the marker is sent and
  // awaited here by hand.
  size_t frames = rig.sim->received_count();
  rig.sim->send(rig.sim->make(0x0C, 0x81, {}));
  ASSERT_TRUE(rig.pump_until([&] { return rig.sim->find(0x0C, 0x82, frames) >= 0; }));
  // The led frame with a wrong leading byte still parses from its 0x55.
  long at = host.find_event("play_status_changed", trees);
  ASSERT_GE(at, 0);
  serialize_value* t = host.result(static_cast<size_t>(at));
  EXPECT_EQ(tree_int(t, "track_position"), 2000);
  serialize_free(t);
  // Only one position event may exist, so neither the frame with the bad checksum nor a second
  // reading of the led frame produced another.
  EXPECT_EQ(host.find_event("play_status_changed", static_cast<size_t>(at) + 1), -1);
}

}  // namespace
