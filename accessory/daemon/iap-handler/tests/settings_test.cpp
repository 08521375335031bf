// Preferences, power, localization, voice-over, HID, equalizer, battery,
// sound check, datagrams and location data against the simulated device.
#include <gtest/gtest.h>

#include "rig.h"

namespace {

using namespace iap1test;
using iap1sim::Fault;
using iap1sim::Frame;

// Drives the engine with client requests and checks two things for each: the result tree that
// reaches the host double, and the frames the engine sent to the simulated device. `ready` gives a
// test a rig that has already identified, since the requests need a session in use. A test notes
// the recording's length, posts a request through the rig, which pumps the device's answer back
// into the engine, then looks only at what was recorded after that mark. Trees are copies owned by
// the test, to be freed by it. Device answers come from the simulator's media settings, or from a
// fault armed before the request.
std::unique_ptr<Rig> ready(iap1sim::Config cfg = {}) {
  auto rig = std::make_unique<Rig>(std::move(cfg));
  EXPECT_TRUE(rig->identify());
  return rig;
}

// The payload leaves out the two transaction id bytes, as `Rig::sent` strips them while ids are in
// use. A case lists only the command's own bytes.
struct Expect {
  uint8_t lingo;
  uint16_t command;
  std::vector<uint8_t> payload;
};

// Compares the first frame sent since `from`; later frames are not looked at. So the caller must
// take `sent_count` right before its request, or an older frame is compared instead. A failed
// ASSERT here leaves only this helper, and the calling test goes on.
void expect_last_frame(Rig& rig, size_t from, const Expect& e) {
  auto got = rig.sent(from);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].lingo, e.lingo);
  EXPECT_EQ(got[0].command, e.command);
  EXPECT_EQ(got[0].payload, e.payload);
}

TEST(Iap1Settings, AcknowledgedSettersSendTheirCommandAndReportTheAck) {
  struct Case {
    uint32_t type;
    std::string text;
    const char* key;
    Expect frame;
  };
  // Numbers wider than a byte go out high byte first: 1000 becomes 03 E8 (3 * 256 + 232), vid 1452
  // becomes 05 AC and pid 4660 becomes 12 34. The equalizer index takes four bytes, the preference
  // value one. The third preference byte is not in the request text; the engine adds it.
  const Case cases[] = {
      {62, "key=3;value=1", "set_preference", {0, 0x2B, {3, 1, 1}}},
      {85, "value=1000", "available_current", {0, 0x54, {0x03, 0xE8}}},
      {86, "value=1", "internal_battery_charging_state", {0, 0x56, {1}}},
      {89, "", "request_wifi_connection_info", {0, 0x69, {}}},
      {92, "type=2;value=70", "set_voiceover_parameter", {2, 0x16, {2, 70}}},
      {94, "type=1", "set_voiceover_context", {2, 0x19, {1}}},
      {95, "index=1;vid=1452;pid=4660;country_code=33;usb_hid_report=2", "register_descriptor",
       {2, 0x0F, {1, 0x05, 0xAC, 0x12, 0x34, 33, 2}}},
      {96, "index=1;report_type=2;usb_hid_report=9", "ipod_hid_report", {2, 0x10, {1, 2, 9}}},
      {97, "index=1", "unregister_descriptor", {2, 0x12, {1}}},
      {124, "index=2;isresotre=1", "set_current_eqprofile_index", {3, 0x03, {0, 0, 0, 2, 1}}},
      {129, "state=1;isresotre=0", "set_sound_check_state", {3, 0x1E, {1, 0}}},
  };
  auto rig = ready();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    // The accepted pass runs first on the same rig, so the refused one also shows that an earlier
    // success does not stick in the result.
    for (bool refuse : {false, true}) {
      if (refuse) rig->sim->fault(k.frame.lingo, k.frame.command, Fault::Refuse, 1);
      size_t from = rig->sent_count();
      serialize_value* t = rig->request(k.type, k.text, k.key);
      // Ends the test on a time-out, as the checks below read the tree.
      ASSERT_NE(t, nullptr);
      // A refusal is an ordinary outcome for a setter: 0 under the request's own key and no
      // "error" entry, unlike most failed queries below. The frame sent is the same either way.
      EXPECT_EQ(tree_int(t, k.key), refuse ? 0 : 1);
      EXPECT_EQ(serialize_hash_get(t, "error"), nullptr);
      serialize_free(t);
      expect_last_frame(*rig, from, k.frame);
    }
  }
}

TEST(Iap1Settings, QueriesDeliverTheDevicesValues) {
  // `ints` and `texts` name only the fields to check; other entries in the tree do not fail a
  // case.
  struct Case {
    uint32_t type;
    std::string text;
    const char* key;
    Expect frame;
    std::vector<std::pair<const char*, int>> ints;
    std::vector<std::pair<const char*, const char*>> texts;
  };
  // Most answers carry 1 under the request's key and their values under other keys, but
  // `get_preference` puts the value itself there. Request 93 appears twice because its type picks
  // the shape of the answer: type 1 gives indexes and a name, type 3 gives four coordinates.
  const Case cases[] = {
      {61, "key=3", "get_preference", {0, 0x29, {3}}, {{"get_preference", 7}}, {}},
      {83, "lingo=4", "request_lingo_version", {0, 0x0F, {4}}, {{"request_lingo_version", 1}, {"major", 1}, {"minor", 12}}, {}},
      {88, "type=1", "localization_info", {0, 0x67, {1}}, {{"localization_info", 1}, {"type", 1}}, {{"data", "en_GB"}}},
      {91, "type=0", "get_voiceover_parameter", {2, 0x14, {0}}, {{"get_voiceover_parameter", 1}, {"value", 50}}, {}},
      {93, "type=1", "get_current_voiceover_itemproperty", {2, 0x17, {1}},
       {{"current_index", 2}, {"last_index", 9}}, {{"name", "Item 1"}}},
      {93, "type=3", "get_current_voiceover_itemproperty", {2, 0x17, {3}},
       {{"topleft_x", 10}, {"topleft_y", 20}, {"bottomright_x", 110}, {"bottomright_y", 220}}, {}},
      {123, "", "get_current_eqprofile_index", {3, 0x01, {}}, {{"index", 1}}, {}},
      {125, "", "get_num_eqprofiles", {3, 0x04, {}}, {{"number", 3}}, {}},
      {126, "index=2", "get_indexed_eqprofile_name", {3, 0x06, {0, 0, 0, 2}}, {}, {{"name", "Jazz"}}},
      {127, "", "get_power_battery_state", {3, 0x1A, {}}, {{"state", 1}, {"level", 80}}, {}},
      {128, "", "get_sound_check_state", {3, 0x1D - 1, {}}, {{"state", 0}}, {}},
  };
  iap1sim::Config cfg;
  // The only value set by hand, so a 7 in the tree must have come from the device. The other
  // expected values are the simulator's defaults.
  cfg.media.preferences[3] = 7;
  auto rig = ready(cfg);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    size_t from = rig->sent_count();
    serialize_value* t = rig->request(k.type, k.text, k.key);
    ASSERT_NE(t, nullptr);
    for (const auto& kv : k.ints) EXPECT_EQ(tree_int(t, kv.first), kv.second) << kv.first;
    for (const auto& kv : k.texts) EXPECT_EQ(tree_text(t, kv.first), kv.second) << kv.first;
    EXPECT_EQ(serialize_hash_get(t, "error"), nullptr);
    serialize_free(t);
    expect_last_frame(*rig, from, k.frame);
  }
}

// Names the device sends: valid UTF-8 whatever came, cut between
// characters at the 63 bytes a name or a localization text keeps.
TEST(Iap1Settings, TextsReachTheClientAsValidUtf8CutBetweenCharacters) {
  // U+FFFD, the replacement character, which takes three bytes in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  iap1sim::Config cfg;
  // Name 0 has a lead byte without its continuation, which becomes one replacement while the "("
  // after it stays, and an encoded surrogate, which becomes three. Names 1 to 3 would be 64 bytes
  // (62 + 2, 61 + 3, 60 + 4), one over the limit, so the whole last character goes. Name 4 is 63
  // bytes as sent, but its bad byte grows to three when replaced, 65 in all: the limit holds after
  // replacement.
  cfg.media.eq_profiles = {"Bad \xC3\x28 \xED\xA0\x80", std::string(62, 'e') + "\xC3\xA9",
                           std::string(61, 'f') + "\xE2\x82\xAC", std::string(60, 'g') + "\xF0\x9F\x8E\xB5",
                           std::string(62, 'h') + "\xFF"};
  // A three-byte character that stops after two bytes. Unlike a bad byte inside a text, this
  // unfinished tail is dropped without a replacement, leaving "en ".
  cfg.media.localization[1] = "en \xE6\x97";
  auto rig = ready(cfg);
  const std::pair<std::string, std::string> names[] = {
      {"index=0", "Bad " + R + "( " + R + R + R}, {"index=1", std::string(62, 'e')},
      {"index=2", std::string(61, 'f')},          {"index=3", std::string(60, 'g')},
      {"index=4", std::string(62, 'h')}};
  for (const auto& [ask, want] : names) {
    serialize_value* t = rig->request(126, ask, "get_indexed_eqprofile_name");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_text(t, "name"), want) << ask;
    serialize_free(t);
  }
  serialize_value* t = rig->request(88, "type=1", "localization_info");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_text(t, "data"), "en ");
  serialize_free(t);
}

TEST(Iap1Settings, UnreadableAnswersReportAnError) {
  struct Case {
    uint32_t type;
    std::string text;
    const char* key;
    uint8_t lingo;
    uint16_t command;
    int value;
    const char* error;  // none: no "error" key
  };
  // A preference that can't be read answers 255 without an error text, so a client can't tell it
  // from a stored 255. The other queries answer 0 and name the failure. The texts are compared
  // letter for letter, odd spellings included.
  const Case cases[] = {
      {61, "key=3", "get_preference", 0, 0x29, 255, nullptr},
      {83, "lingo=4", "request_lingo_version", 0, 0x0F, 0, "Could not get lingo version"},
      {88, "type=0", "localization_info", 0, 0x67, 0, "can not get localization_info"},
      {91, "type=0", "get_voiceover_parameter", 2, 0x14, 0, "can not get voiceover_patameter"},
      {93, "type=0", "get_current_voiceover_itemproperty", 2, 0x17, 0, "can not get currentvoiceover itemproperty"},
      {123, "", "get_current_eqprofile_index", 3, 0x01, 0, "can not get_current_eqprofile_index"},
      {125, "", "get_num_eqprofiles", 3, 0x04, 0, "can not get_num_eqprofiles"},
      {126, "index=9", "get_indexed_eqprofile_name", 3, 0x06, 0, "can not get_indexed_eqprofile_name"},
      {127, "", "get_power_battery_state", 3, 0x1A, 0, "can not get_power_battery_state"},
      {128, "", "get_sound_check_state", 3, 0x1C, 0, "can not get_sound_check_state"},
  };
  auto rig = ready();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    // One-byte answers cut short are still whole: those are refused instead.
    bool refuse = k.type == 88 || k.type == 126 || k.type == 128;
    // Armed anew for each case, for the one command that case will send.
    rig->sim->fault(k.lingo, k.command, refuse ? Fault::Refuse : Fault::Malform, 1);
    serialize_value* t = rig->request(k.type, k.text, k.key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, k.key), k.value);
    // A case without an error expects an empty text, which is how `tree_text` shows a missing key.
    EXPECT_EQ(tree_text(t, "error"), k.error ? k.error : "");
    serialize_free(t);
  }
  // A localization answer of another type is no answer either.
  rig->sim->with_media([](iap1sim::Media& m) { m.localization[2] = "x"; });
  serialize_value* t = rig->request(88, "type=2", "localization_info");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "localization_info"), 0);
  serialize_free(t);
}

TEST(Iap1Settings, VoiceOverEventPayloadsByType) {
  struct Case {
    std::string text;
    std::vector<uint8_t> payload;
  };
  // The type decides how many data fields are sent, whatever the request supplies: two for 16,
  // four for 0, five for 15 and none for 3, even with `data0` given. Type 10 sends four and then
  // the string with its closing zero byte.
  const Case cases[] = {
      {"type=16;data0=1;data1=2;data2=3;data3=4;data4=5", {16, 1, 2}},
      {"type=0;data0=1;data1=2;data2=3;data3=4;data4=5", {0, 1, 2, 3, 4}},
      {"type=15;data0=1;data1=2;data2=3;data3=4;data4=5", {15, 1, 2, 3, 4, 5}},
      {"type=10;data0=1;data1=2;data2=3;data3=4;data4_str=hi", {10, 1, 2, 3, 4, 'h', 'i', 0}},
      {"type=3;data0=1", {3}},
  };
  auto rig = ready();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    size_t from = rig->sent_count();
    // Marks where this case's results begin, so that the two can be told apart by position.
    size_t trees = HostDouble::get().result_count();
    // Returns with the first result, which comes on sending and says nothing yet of the device's
    // answer. Its value is therefore not checked.
    serialize_value* t = rig->request(90, k.text, "voiceover_event");
    serialize_free(t);
    // One result on sending, one more with the ACK.
    ASSERT_TRUE(rig->pump_until([&] { return HostDouble::get().find("voiceover_event", trees + 1) >= 0; }));
    // Searching from `trees + 1` steps over the result on sending and finds the one that came with
    // the ACK.
    t = HostDouble::get().result(static_cast<size_t>(HostDouble::get().find("voiceover_event", trees + 1)));
    EXPECT_EQ(tree_int(t, "voiceover_event"), 1);
    serialize_free(t);
    expect_last_frame(*rig, from, {2, 0x13, k.payload});
  }
}

TEST(Iap1Settings, DatagramsNeverSendMoreThanTheRequestHolds) {
  iap1sim::Config cfg;
  // The limit counts the data alone, not the two session id bytes before it: ten data bytes pass
  // and make a payload of twelve, eleven are refused.
  cfg.max_payload = 10;
  auto rig = ready(cfg);
  struct Case {
    std::string text;
    int value;
    const char* error;
    std::vector<uint8_t> sent;  // 0x42 payload; empty: none sent
  };
  // The data is taken by `data_len` and not up to the next separator, so the ";" in "ab;c" is sent
  // as data. A length above what the request holds (6 for "abc"), or a length with no data at all,
  // is refused before anything is sent.
  const Case cases[] = {
      {"session_id=5;data_len=4;data=ab;c", 1, nullptr, {0, 5, 'a', 'b', ';', 'c'}},
      {"session_id=5;data_len=10;data=0123456789", 1, nullptr, {0, 5, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
      {"session_id=5;data_len=11;data=0123456789A", 0, "Data segment too large", {}},
      {"session_id=5;data_len=6;data=abc", 0, "Invalid data length", {}},
      {"session_id=5;data_len=2", 0, "Invalid data length", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    size_t from = rig->sent_count();
    serialize_value* t = rig->request(134, k.text, "send_eap_datagram");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, "send_eap_datagram"), k.value);
    EXPECT_EQ(tree_text(t, "error"), k.error ? k.error : "");
    serialize_free(t);
    auto got = rig->sent(from);
    // Stays empty when no 0x42 frame went out, which is what the refused cases expect.
    std::vector<uint8_t> data;
    for (const auto& f : got)
      if (f.lingo == 0 && f.command == 0x42) data = f.payload;
    EXPECT_EQ(data, k.sent);
  }
  // Location data: at most the text's own bytes.
  size_t from = rig->sent_count();
  // The request claims 100 bytes but its text has 8. The claim is cut to 8 and the request still
  // succeeds, where a datagram with too large a length is refused.
  serialize_value* t = rig->request(140, "location_data_len=100;location_data=$GPGGA,1", "send_location_data");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "send_location_data"), 1);
  serialize_free(t);
  auto got = rig->sent(from);
  // Must stop the test on a mismatch, as the second frame is indexed below. It carries the data;
  // the first is only counted.
  ASSERT_EQ(got.size(), 2u);
  // The 8 in front of the text is the number of bytes really sent, not the 100 asked for.
  std::vector<uint8_t> want = {1, 128, 0, 0, 0, 0, 0, 0, 0, 8, '$', 'G', 'P', 'G', 'G', 'A', ',', '1'};
  EXPECT_EQ(got[1].lingo, 0x0E);
  EXPECT_EQ(got[1].command, 0x09);
  EXPECT_EQ(got[1].payload, want);
}

}  // namespace
