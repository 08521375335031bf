// Request conventions against the fake daemon: the ready gate, the common
// decoding, the error text, preferences, payloads of every asynchronous
// form, the reply callback's decoding and the configuration requests.
#include <hu/clock.h>
#include <hu/logcapture.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "request_fixture.h"

namespace appledev::test {
namespace {

// Drives the client's request functions against a fake daemon and checks both ends: the code and
// payload bytes that go out, and the result, error text and log lines that come back. Synchronous
// forms return the decoded answer directly; asynchronous forms return a request id, which finds
// the sent request or pairs with the reply callback. Reply trees in the tables pass to answer(),
// which owns them from then on and hands out copies. The client keeps state between calls, such as
// the error text and the record count, so rows reset it or check it right after their own reply.
// The first test builds on ClientTest because RequestTest opens a session in SetUp, and a ready
// client could not show the gate.
TEST_F(ClientTest, ReadyGateRefusesWithoutSendingButNotTheUngatedRequests) {
  connect();
  ASSERT_EQ(jxq_ipod_is_ready(client), 0);
  hu::LogCapture log;
  // Baseline for the count further down. Requests that reached the daemon before this point must
  // not be mistaken for ones sent by the calls under test.
  size_t before = daemon.requests().size();
  EXPECT_EQ(jxq_ipod_play(client), 0);
  EXPECT_FALSE(log.contains("not ready2"));  // no payload, nothing logged
  EXPECT_EQ(jxq_ipod_set_position(client, 1000), 0);
  EXPECT_TRUE(log.contains("not ready2 jxq_ipod_set_position"));
  // Takes the same refusal value, 0, as the other asynchronous forms. A real request id is greater
  // than 0, so a caller can tell the two apart.
  EXPECT_EQ(jxq_ipod_rotation_input(client, 1, 2, 3, 4, 5, 6, 7, 8), 0);
  EXPECT_EQ(jxq_ipod_play_sync(client), -1);  // id 0: one pass, then a time-out
  EXPECT_TRUE(log.contains("Transaction timeout tid: 0"));

  // Configuration, keep-alive and the Wi-Fi configuration pass the gate.
  int set = jxq_ipod_set_config(client, "acc_name", "Car");
  // The four calls go out in this order, and the code checks below index the daemon's list by it.
  // Reordering them means reordering those checks.
  int get = jxq_ipod_get_config(client, "acc_name");
  int keep = jxq_ipod_keep_alive(client);
  int wifi = jxq_ipod_send_accessory_wifi_configuration_information(client, "ssid", "secret", 3, 6);
  EXPECT_GT(set, 0);
  EXPECT_GT(get, 0);
  EXPECT_GT(keep, 0);
  EXPECT_GT(wifi, 0);
  // Sending is asynchronous to the daemon's own record, so the list may only be read after the
  // fourth request has arrived.
  ASSERT_TRUE(daemon.wait_requests(before + 4));
  std::vector<Request> reqs = daemon.requests();
  // Equality, not a lower bound: this is what proves that the refused calls above sent nothing.
  // Had one of them slipped out, the list would hold five or more new entries.
  ASSERT_EQ(reqs.size(), before + 4);
  EXPECT_EQ(reqs[before].code, 131);
  EXPECT_EQ(reqs[before + 1].code, 132);
  EXPECT_EQ(reqs[before + 2].code, JXQIPOD_FN_KEEP_ALIVE);
  EXPECT_EQ(reqs[before + 3].code, JXQIPOD_FN_ACCESSORY_WIFI_CONFIGURATION);
  // The passphrase travels to the daemon but never into the log.
  EXPECT_FALSE(log.contains("secret"));
}

// Uses one function, code 38, as the sample for the decoding rule: a bare integer is the result,
// and a missing payload or another type gives -1. Only a hash with an "error" key also sets the
// error text.
TEST_F(RequestTest, CommonDecodingOfSyncReplies) {
  struct Row {
    const char* what;
    // Owned by the row until answer() takes it; null stands for a reply that arrives without a
    // payload, which is different from no reply.
    serialize_value* reply;
    int expected;
    const char* error;
  };
  // The integer -3 comes back as -3, so a negative result is not in itself a failure. The text "7"
  // is not parsed as a number, and an array holding 7 is not unwrapped; both give -1.
  Row rows[] = {
      {"no payload", nullptr, -1, nullptr},
      {"int", I(7), 7, nullptr},
      {"negative int", I(-3), -3, nullptr},
      {"hash with error", H({{"error", S("busy device")}}), -1, "busy device"},
      {"other hash", H({{"result", I(1)}}), -1, nullptr},
      {"text", S("7"), -1, nullptr},
      {"array", A({I(7)}), -1, nullptr},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A successful call leaves an older error text in place, so without this reset the rows after
    // "hash with error" would still see "busy device" where they expect none.
    jxq_set_error(client, nullptr);
    // Replaces the script of the previous row. The handler copies the answer under the lock and
    // runs its copy afterwards, so a tree still in use stays alive through the shared pointer.
    answer(38, row.reply);
    EXPECT_EQ(jxq_ipod_set_track_sync(client, 4), row.expected);
    if (row.error) {
      EXPECT_STREQ(jxq_ipod_get_error_message(client), row.error);
    } else {
      EXPECT_EQ(jxq_ipod_get_error_message(client), nullptr);
    }
  }
  // No reply at all: the connection breaks while the request waits.
  daemon.set_handler([](FakeDaemon& d, const Request& r) {
    // This handler replaces the one from SetUp, so the scripted answers no longer apply and the
    // last row's tree cannot satisfy the call below.
    if (r.code != 38) return false;
    // Dropping the connection ends the wait without a reply. Returning true alone would leave the
    // request unanswered.
    d.reset(r.conn);
    return true;
  });
  // A broken connection gives the same -1 as an empty or undecodable reply, so the return value
  // alone does not tell the caller which of them happened.
  EXPECT_EQ(jxq_ipod_set_track_sync(client, 4), -1);
}

// Fixes how long a text stays readable: through later successes, until a new error replaces it or
// a delivered event clears it. A caller that wants it for longer has to copy it.
TEST_F(RequestTest, ErrorTextLivesUntilTheNextErrorOrEvent) {
  int events = 0;
  // The lambda captures nothing so that it converts to a plain function pointer; the counter
  // travels through the user argument instead.
  jxq_ipod_set_event_cb(
      client, [](jxq_ipod_client*, jxq_ipod_event*, void* n) { ++*static_cast<int*>(n); }, &events);
  answer(13, H({{"error", S("first")}}));
  EXPECT_EQ(jxq_ipod_next_track_sync(client), -1);
  answer(13, I(1));
  EXPECT_EQ(jxq_ipod_next_track_sync(client), 1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "first");  // a success keeps it
  answer(13, H({{"error", S("second")}}));
  EXPECT_EQ(jxq_ipod_next_track_sync(client), -1);
  // The text is fetched again after the second failure instead of reusing a pointer from the
  // first, since the new error replaces the stored text.
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "second");
  daemon.push_event("media_changed", "SERIAL-A", nullptr);
  // The event has to be pumped through the client before the text is read. Checking straight after
  // push_event could still find "second".
  ASSERT_TRUE(pump_until([&] { return events == 1; }));
  EXPECT_EQ(jxq_ipod_get_error_message(client), nullptr);
}

// Covers both directions of the translation. For key 8 the caller's values 8, 9 and 10 travel as
// 1, 2 and 3, so setting 10 sends 3 and an answer of 3 reads as 10. A raw value outside the key's
// row reads as 255.
TEST_F(RequestTest, PreferenceValuesAreTranslatedPerKey) {
  struct Set {
    // The first two are the caller's arguments, the last two what must reach the daemon. They
    // differ in both parts for an unknown key: 5 goes out as key 0. A value without a translation,
    // such as -1 for key 3, goes out as 0.
    int key, value, sent_key, sent_raw;
  } sets[] = {
      {8, 9, 8, 2},  {8, 8, 8, 1},   {8, 10, 8, 3},  {5, 1, 0, 1},  {0, 1, 0, 1},
      {1, 3, 1, 1},  {13, 18, 13, 1}, {12, 15, 12, 0}, {2, 19, 2, 0}, {3, -1, 3, 0},
  };
  for (const Set& s : sets) {
    SCOPED_TRACE(testing::Message() << "set key " << s.key << " value " << s.value);
    Request r = sent(jxq_ipod_set_preference(client, s.key, s.value));
    EXPECT_EQ(r.code, 60);
    Tree expected = tree_of(A({I(s.sent_key), I(s.sent_raw)}));
    // Comparing encoded bytes checks order, element types and length at once, so a key and value
    // swapped or an extra element would fail here.
    EXPECT_EQ(r.payload, encode(expected.get()));
  }
  // The reverse direction: the raw integer the daemon answers, the value the caller must get, and
  // the key that must have been sent. Errors and empty replies also end in 255, so 255 does not
  // say why there is no value.
  struct Get {
    int key;
    serialize_value* reply;
    int expected;
    int sent_key;
  } gets[] = {
      {8, I(3), 10, 8},  {8, I(0), 255, 8}, {8, I(1), 8, 8},   {9, I(1), 12, 9},
      {10, I(0), 13, 10}, {1, I(2), 255, 1}, {5, I(1), 1, 0},  // unknown key reads as key 0
      {8, H({{"error", S("no")}}), 255, 8}, {8, nullptr, 255, 8},
      {8, I(INT_MIN), 255, 8}, {8, I(INT_MAX), 255, 8},  // far outside the row
  };
  // The extreme integers matter because a translation that does arithmetic on the raw value or
  // uses it as an index must check the range first; both have to end in 255 like any other unknown
  // value.
  for (Get& g : gets) {
    SCOPED_TRACE(testing::Message() << "get key " << g.key);
    answer(61, g.reply);
    size_t before = daemon.requests().size();
    EXPECT_EQ(jxq_ipod_get_preference_sync(client, g.key), g.expected);
    std::vector<Request> reqs = daemon.requests();
    // Guards the use of back() below: without a new entry it would return the request of the
    // previous row and check the wrong key.
    ASSERT_GT(reqs.size(), before);
    // The decoded tree belongs to the caller, so it is wrapped to be freed at the end of the
    // iteration.
    Tree sent_key = tree_of(reqs.back().tree());
    EXPECT_EQ(serialize_get_int(sent_key.get()), g.sent_key);
  }
  // The untranslated pair.
  Request raw = sent(jxq_ipod_set_ipod_preference(client, 8, 9));
  Tree t = tree_of(raw.tree());
  // Element 1 is the value. It goes out as the 9 that was passed in, where the translating form
  // sends 2 for the same key.
  EXPECT_EQ(serialize_get_int(serialize_array_get(t.get(), 1)), 9);
  answer(61, I(3));
  // The same raw 3 that the translating form turns into 10 comes back unchanged here.
  EXPECT_EQ(jxq_ipod_get_ipod_preference_sync(client, 8), 3);
  answer(61, nullptr);
  EXPECT_EQ(jxq_ipod_get_ipod_preference_sync(client, 8), 255);
}

// Calls each table row once and compares the daemon's view with a hand-built tree. A function
// added to the client needs its own row here; the table does not find it by itself.
TEST_F(RequestTest, EveryAsynchronousFormSendsItsCodeAndTree) {
  const uint8_t uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t eap[3] = {0xAA, 0xBB, 0xCC};
  // The 64-bit ids must arrive as eight bytes with the highest first: 0x0102030405060708 becomes
  // 1, 2, 3, 4, 5, 6, 7, 8. The second id has its top bit set, which would expose a signed
  // conversion on the way.
  const uint64_t uids[2] = {0x0102030405060708ULL, 0xF0E0D0C0B0A09080ULL};
  struct Row {
    const char* what;
    std::function<int(jxq_ipod_client*)> send;
    int code;
    // A factory instead of a finished tree, so the expected value is built only when its row runs
    // and can be freed right after the comparison.
    std::function<serialize_value*()> tree;  // none: no payload
  };
  // Yields a null tree, which encode() turns into an empty byte vector; such rows therefore demand
  // that no payload is sent at all, not an empty array.
  auto none = [] { return nullptr; };
  // Unsigned arguments travel as signed 32-bit integers, so 0xFFFFFFFF arrives as -1 and
  // 0x80000000 as INT32_MIN. Some arguments are changed first: video out options 5 is requested as
  // 1, and the Wi-Fi value 0x10003 is cut to 3. A lone argument is not always a bare value either:
  // unregister descriptor and get config wrap theirs in an array of one, and the daemon's side
  // must match that shape.
  std::vector<Row> rows = {
      {"play", jxq_ipod_play, 8, none},
      {"playpause", jxq_ipod_playpause, 10, none},
      {"stop", jxq_ipod_stop, 11, none},
      {"pause", jxq_ipod_pause, 12, none},
      {"next", jxq_ipod_next_track, 13, none},
      {"prev", jxq_ipod_prev_track, 14, none},
      {"mute", jxq_ipod_mute, 15, none},
      {"inc", jxq_ipod_inc, 16, none},
      {"dec", jxq_ipod_dec, 17, none},
      {"audio route start", jxq_ipod_start_device_audio_info, 24, none},
      {"audio route stop", jxq_ipod_stop_device_audio_info, 25, none},
      {"tracking dec", jxq_ipod_start_tracking_dec, 27, none},
      {"tracking inc", jxq_ipod_start_tracking_inc, 28, none},
      {"tracking normal", jxq_ipod_start_tracking_normal, 29, none},
      {"ffw", jxq_ipod_start_ffw, 30, none},
      {"rew", jxq_ipod_start_rew, 31, none},
      {"stop ffwrew", jxq_ipod_stop_ffwrew, 32, none},
      {"voice command", jxq_ipod_voice_command, 33, none},
      {"promote", jxq_ipod_promote, 34, none},
      {"demote", jxq_ipod_demote, 35, none},
      {"add to cart", jxq_ipod_add_to_cart, 36, none},
      {"set position", [](auto c) { return jxq_ipod_set_position(c, 61000); }, 37, [] { return I(61000); }},
      {"set track", [](auto c) { return jxq_ipod_set_track(c, -2); }, 38, [] { return I(-2); }},
      {"track index", jxq_ipod_get_current_track_index, 50, none},
      {"set shuffle", [](auto c) { return jxq_ipod_set_shuffle(c, 2); }, 51, [] { return I(2); }},
      {"get shuffle", jxq_ipod_get_shuffle, 52, none},
      {"set repeat", [](auto c) { return jxq_ipod_set_repeat(c, 1); }, 53, [] { return I(1); }},
      {"get repeat", jxq_ipod_get_repeat, 54, none},
      {"set category", [](auto c) { return jxq_ipod_set_category(c, 3); }, 55, [] { return I(3); }},
      {"set hierarchy", [](auto c) { return jxq_ipod_set_hierarchy(c, 2); }, 56, [] { return I(2); }},
      {"select db", [](auto c) { return jxq_ipod_select_db(c, 7, 5); }, 57, [] { return A({I(7), I(5)}); }},
      {"get preference", [](auto c) { return jxq_ipod_get_preference(c, 12); }, 61, [] { return I(12); }},
      {"write tag", jxq_ipod_write_tag, 63, none},
      {"statechange", [](auto c) { return jxq_ipod_set_statechange(c, 1); }, 64, [] { return I(1); }},
      {"enter video out", jxq_ipod_enter_videooutmode, 65, none},
      {"exit video out", jxq_ipod_exit_videooutmode, 66, none},
      {"video out options 5", [](auto c) { return jxq_ipod_get_videooutoptions(c, 5); }, 67, [] { return I(1); }},
      {"video out options 0", [](auto c) { return jxq_ipod_get_videooutoptions(c, 0); }, 67, [] { return I(0); }},
      {"set video out options", [](auto c) { return jxq_ipod_set_videooutoptions(c, 5); }, 68, [] { return I(5); }},
      {"navigate", [](auto c) { return jxq_ipod_navigate_videoout(c, 4); }, 69, [] { return I(4); }},
      {"mode", jxq_ipod_get_mode, 70, none},
      {"launch", [](auto c) { return jxq_ipod_launchapplication(c, "com.example.app"); }, 72, [] { return S("com.example.app"); }},
      {"context button", [](auto c) { return jxq_ipod_simple_contextbutton(c, 1); }, 73, [] { return I(1); }},
      {"video button", [](auto c) { return jxq_ipod_simple_videobutton(c, 2); }, 74, [] { return I(2); }},
      {"audio button", [](auto c) { return jxq_ipod_simple_audiobutton(c, 3); }, 75, [] { return I(3); }},
      {"radio button", [](auto c) { return jxq_ipod_simple_radiobutton(c, 4); }, 76, [] { return I(4); }},
      {"camera button", [](auto c) { return jxq_ipod_simple_camerabutton(c, 5); }, 77, [] { return I(5); }},
      {"prepare uid list", [&](auto c) { return jxq_ipod_prepare_uid_list(c, 0, 1, 8, uid); }, 82,
       [&] { return A({I(0), I(1), I(8), B({1, 2, 3, 4, 5, 6, 7, 8})}); }},
      {"play uid list", [&](auto c) { return jxq_ipod_play_uid_list(c, uid); }, 83,
       [] { return B({1, 2, 3, 4, 5, 6, 7, 8}); }},
      {"video delay", [](auto c) { return jxq_ipod_set_video_delay(c, 40); }, 85, [] { return I(40); }},
      {"available current", [](auto c) { return jxq_ipod_set_available_current(c, 2100); }, 86, [] { return I(2100); }},
      {"battery charging", [](auto c) { return jxq_ipod_set_internal_battery_charging_state(c, 1); }, 87, [] { return I(1); }},
      {"rotation input",
       [](auto c) { return jxq_ipod_rotation_input(c, 0xFFFFFFFFu, 2, 70000, 0xFF, 1, 2, 0xFFFF, 300); }, 88,
       [] { return A({I(-1), I(2), I(70000), I(255), I(1), I(2), I(65535), I(300)}); }},
      {"wifi info", jxq_ipod_request_wifi_connection_info, 90, none},
      {"voiceover event", [](auto c) { return jxq_ipod_voiceover_event(c, 1, 2, 3, 250, 5, 6, "Hello"); }, 91,
       [] { return A({I(1), I(2), I(3), I(250), I(5), I(6), S("Hello")}); }},
      {"get voiceover parameter", [](auto c) { return jxq_ipod_get_voiceover_parameter(c, 1); }, 92, [] { return I(1); }},
      {"set voiceover parameter", [](auto c) { return jxq_ipod_set_voiceover_parameter(c, 1, 50); }, 93,
       [] { return A({I(1), I(50)}); }},
      {"voiceover item", [](auto c) { return jxq_ipod_get_current_voiceover_itemproperty(c, 2); }, 94, [] { return I(2); }},
      {"voiceover context", [](auto c) { return jxq_ipod_set_voiceover_context(c, 3); }, 95, [] { return I(3); }},
      {"register descriptor", [](auto c) { return jxq_ipod_register_descriptor(c, 1, 0x80000000u, 3, 200, 7); }, 96,
       [] { return A({I(1), I(INT32_MIN), I(3), I(200), I(7)}); }},
      {"hid report", [](auto c) { return jxq_ipod_ipod_hid_report(c, 1, 2, 3); }, 97, [] { return A({I(1), I(2), I(3)}); }},
      {"unregister descriptor", [](auto c) { return jxq_ipod_unregister_descriptor(c, 9); }, 98, [] { return A({I(9)}); }},
      {"create genius", [](auto c) { return jxq_ipod_create_genius_playlist(c, 1, 2); }, 99, [] { return A({I(1), I(2)}); }},
      {"refresh genius", [](auto c) { return jxq_ipod_refresh_genius_playlist(c, 4); }, 100, [] { return I(4); }},
      {"genius available", [](auto c) { return jxq_ipod_is_genius_availablefortrack(c, 1, 2); }, 101, [] { return A({I(1), I(2)}); }},
      {"playlist info", [](auto c) { return jxq_ipod_get_playlist_info(c, 3, 4); }, 102, [] { return A({I(3), I(4)}); }},
      {"bt component", [](auto c) { return jxq_ipod_send_bluetooth_component_information(c, 1); }, 103, [] { return I(1); }},
      {"bt updates start", jxq_ipod_start_bt_connection_updates, 104, none},
      {"bt updates stop", jxq_ipod_stop_bt_connection_updates, 105, none},
      {"bt status", jxq_ipod_bt_connection_status, 106, none},
      {"eap datagram", [&](auto c) { return jxq_ipod_send_eap_datagram(c, 0x1234, eap, 3); }, 107,
       [] { return A({I(0x1234), I(3), B({0xAA, 0xBB, 0xCC})}); }},
      {"location", [](auto c) { return jxq_ipod_send_location_information(c, "$GPGGA"); }, 108, [] { return S("$GPGGA"); }},
      {"eq index", jxq_ipod_get_current_eqprofile_index, 113, none},
      {"set eq index", [](auto c) { return jxq_ipod_set_current_eqprofile_index(c, 2, 1); }, 114, [] { return A({I(2), I(1)}); }},
      {"eq count", jxq_ipod_get_num_eqprofiles, 115, none},
      {"eq name", [](auto c) { return jxq_ipod_get_indexed_eqprofile_name(c, 3); }, 116, [] { return I(3); }},
      {"battery", jxq_ipod_get_power_battery_state, 117, none},
      {"sound check", jxq_ipod_get_sound_check_state, 118, none},
      {"set sound check", [](auto c) { return jxq_ipod_set_sound_check_state(c, 1, 0); }, 119, [] { return A({I(1), I(0)}); }},
      {"callstate start", [](auto c) { return jxq_ipod_start_telephony_callstate_information(c, 1); }, 120, [] { return I(1); }},
      {"callstate stop", jxq_ipod_stop_telephony_callstate_information, 121, none},
      {"vehicle status", [](auto c) { return jxq_ipod_send_vehicle_status_update(c, 1, 2, 3, -40, 200); }, 122,
       [] { return A({I(1), I(2), I(3), I(-40), I(200)}); }},
      {"telephony start", jxq_ipod_start_telephony_update, 123, none},
      {"telephony stop", jxq_ipod_stop_telephony_update, 124, none},
      {"chapter index", jxq_ipod_get_chapter_index, 125, none},
      {"chapter count", jxq_ipod_get_chapter_count, 126, none},
      {"set chapter", [](auto c) { return jxq_ipod_set_current_playing_track_chapter(c, 2); }, 127, [] { return I(2); }},
      {"lingo options", [](auto c) { return jxq_ipod_get_lingo_options(c, 4); }, 7, [] { return I(4); }},
      {"track info", jxq_ipod_current_track_info, 39, none},
      {"sample rate", jxq_ipod_current_track_sample_rate, 40, none},
      {"audiobook", jxq_ipod_current_track_is_audiobook, 41, none},
      {"video", jxq_ipod_current_track_contains_video, 42, none},
      {"artwork", [](auto c) { return jxq_ipod_current_track_artwork(c, 1); }, 43, [] { return I(1); }},
      {"pos artwork", [](auto c) { return jxq_ipod_current_track_pos_artwork(c, 2, 3); }, 44, [] { return A({I(2), I(3)}); }},
      {"artwork times", [](auto c) { return jxq_ipod_current_track_artwork_times(c, 0); }, 45, [] { return I(0); }},
      {"play state", jxq_ipod_get_play_state, 46, none},
      {"current draw", jxq_ipod_device_current_draw, 47, none},
      {"if charge", jxq_ipod_device_charge_if_power, 48, none},
      {"power source", [](auto c) { return jxq_ipod_device_power_source_update(c, 1, 2); }, 49, [] { return A({I(1), I(2)}); }},
      {"image limits", jxq_ipod_get_color_display_image_limits, 71, none},
      {"chapter status", [](auto c) { return jxq_ipod_get_current_playing_track_chapter_play_status(c, 1); }, 128, [] { return I(1); }},
      {"artwork by uid", [](auto c) { return jxq_ipod_track_artwork_by_uid(c, 0x0102030405060708ULL); }, 129,
       [] { return A({B({1, 2, 3, 4, 5, 6, 7, 8})}); }},
      {"library uid", jxq_ipod_get_media_library_unique_id, 21, none},
      {"records", [](auto c) { return jxq_ipod_get_records(c, 10, 3); }, 58, [] { return A({I(10), I(3)}); }},
      {"indexed track", [](auto c) { return jxq_ipod_indexed_track_info(c, 9); }, 78, [] { return I(9); }},
      {"db info", [](auto c) { return jxq_ipod_get_db_itunes_info(c, 1); }, 79, [] { return I(1); }},
      {"db tracks", [](auto c) { return jxq_ipod_get_db_track_info(c, 0, 10, 0xFF); }, 80, [] { return A({I(0), I(10), I(255)}); }},
      {"pb tracks", [](auto c) { return jxq_ipod_get_pb_track_info(c, 5, 2, 1); }, 81, [] { return A({I(5), I(2), I(1)}); }},
      {"play items", [&](auto c) { return jxq_play_items(c, uids, 2, 1); }, 18,
       [] { return A({I(2), I(1), B({1, 2, 3, 4, 5, 6, 7, 8}), B({0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x90, 0x80})}); }},
      {"start update", [](auto c) { return jxq_ipod_start_library_update(c, "ML1"); }, 22, [] { return S("ML1"); }},
      {"stop update", [](auto c) { return jxq_ipod_stop_library_update(c, "ML1"); }, 23, [] { return S("ML1"); }},
      {"resume update", [](auto c) { return jxq_ipod_resume_library_update(c, "ML1", "rev"); }, 26, [] { return A({S("ML1"), S("rev")}); }},
      {"lingo version", [](auto c) { return jxq_ipod_request_lingo_version(c, 10); }, 84, [] { return I(10); }},
      {"localization", [](auto c) { return jxq_ipod_localization_info(c, 1); }, 89, [] { return I(1); }},
      {"collection id", [](auto c) { return jxq_ipod_get_collection_identifier(c, "PLAYLIST", 3); }, 130,
       [] { return A({S("PLAYLIST"), I(3)}); }},
      {"set config", [](auto c) { return jxq_ipod_set_config(c, "acc_model", "M2"); }, 131, [] { return A({S("acc_model"), S("M2")}); }},
      {"get config", [](auto c) { return jxq_ipod_get_config(c, "acc_model"); }, 132, [] { return A({S("acc_model")}); }},
      {"wifi configuration", [](auto c) { return jxq_ipod_send_accessory_wifi_configuration_information(c, "net", "pw", 0x10003, 0x10006); },
       134, [] { return A({S("net"), S("pw"), I(3), I(6)}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int tid = row.send(client);
    // Stops the test on a refused call. An id of 0 belongs to no request, so sent() would poll
    // through all its rounds before failing with a less useful message.
    ASSERT_GT(tid, 0);
    // Looks the request up by id rather than by position, so other traffic on the connection
    // cannot shift the comparison to the wrong entry.
    Request r = sent(tid);
    EXPECT_EQ(r.code, row.code);
    serialize_value* expected = row.tree();
    // Kept as EXPECT so that a mismatch still reaches the free below and the remaining rows still
    // run.
    EXPECT_EQ(r.payload, encode(expected));
    serialize_free(expected);
  }
}

// Records the calls of the reply callback for later checks. It is registered as the user pointer,
// so it must stay alive for as long as the client may call back.
struct Replies {
  std::mutex mu;
  // Request id, result, error text and whether there was a text. The flag is needed because a null
  // error is stored as an empty string, and the two must stay distinguishable.
  std::vector<std::tuple<uint16_t, int, std::string, bool>> got;
  // Static so that it fits the C callback type; the object comes back through the user pointer.
  // The text is copied into a string, so later checks do not depend on how long the client keeps
  // the original.
  static void cb(jxq_ipod_client*, uint16_t tid, int result, const char* err, void* user) {
    auto* self = static_cast<Replies*>(user);
    std::lock_guard<std::mutex> lk(self->mu);
    self->got.emplace_back(tid, result, err ? err : "", err != nullptr);
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  }
};

// Shows that the callback's result depends on the function, unlike the synchronous rule. An error
// hash for play gives 0 with the text, for track info -1 with the text, and for chapter index -1
// without any text.
TEST_F(RequestTest, ReplyCallbackDecodesEachSlot) {
  Replies replies;
  jxq_ipod_set_reply_cb(client, Replies::cb, &replies);
  struct Row {
    const char* what;
    int code;
    std::function<int(jxq_ipod_client*)> send;
    serialize_value* reply;
    // The value the callback must report, which may differ from the integer in the reply: set
    // category answered with 12 reports 1, and play uid list answered with -5 also reports 1.
    int result;
    const char* error;  // handed-on text; none: no text
    // Reads the client's accessors after the callback, to show that the reply was also stored and
    // not merely reported.
    std::function<void(jxq_ipod_client*)> check;
  };
  auto nothing = [](jxq_ipod_client*) {};
  // Some rows pin a choice between keys. Indexed track info carries 5 under its own key and 9
  // under the current track's key, and must report 5. Play items with both a success and an error
  // reports 0. For records the reply starts at index 10, so record 11 is the second text, "b". Get
  // preference turns 3 into 10 although the reply names no key, so the translation relies on the
  // key given with the request.
  std::vector<Row> rows = {
      {"track info", 39, jxq_ipod_current_track_info,
       H({{"current_track_info", I(3)}, {"title", S("Song")}, {"length", I(200)}, {"track_index", I(4)}}), 3,
       nullptr, [](auto c) {
         EXPECT_STREQ(jxq_ipod_current_track_title(c), "Song");
         EXPECT_EQ(jxq_ipod_current_track_index(c), 4);
       }},
      {"track info error", 39, jxq_ipod_current_track_info, H({{"error", S("no track")}}), -1, "no track", nothing},
      {"indexed track info", 78, [](auto c) { return jxq_ipod_indexed_track_info(c, 1); },
       H({{"indexed_track_info", I(5)}, {"current_track_info", I(9)}}), 5, nullptr, nothing},
      {"play state", 46, jxq_ipod_get_play_state,
       H({{"current_play_status", I(2)}, {"length", I(10)}, {"position", I(3)}}), 2, nullptr,
       [](auto c) { EXPECT_EQ(jxq_ipod_current_track_position(c), 3); }},
      {"chapter index hash", 125, jxq_ipod_get_chapter_index, H({{"chapter_index", I(4)}}), 0, nullptr, nothing},
      {"chapter index error", 125, jxq_ipod_get_chapter_index, H({{"error", S("none")}}), -1, nullptr, nothing},
      {"chapter index int", 125, jxq_ipod_get_chapter_index, I(4), -1, nullptr, nothing},
      {"artwork by uid", 129, [](auto c) { return jxq_ipod_track_artwork_by_uid(c, 1); },
       H({{"width", I(2)}, {"height", I(1)}, {"rowstride", I(4)}, {"image", B({1, 2, 3, 4})}}), 1, nullptr,
       [](auto c) { EXPECT_EQ(jxq_ipod_current_track_artwork_length(c), 4u); }},
      {"artwork", 43, [](auto c) { return jxq_ipod_current_track_artwork(c, 0); }, H({{"error", S("later")}}), -1,
       "later", nothing},
      {"pos artwork", 44, [](auto c) { return jxq_ipod_current_track_pos_artwork(c, 0, 1); },
       H({{"height", I(1)}, {"rowstride", I(2)}, {"image", B({9, 9})}}), 1, nullptr, nothing},
      {"sample rate", 40, jxq_ipod_current_track_sample_rate, H({{"sample_rate", I(44100)}}), 44100, nullptr,
       [](auto c) { EXPECT_EQ(jxq_ipod_current_sample_rate(c), 44100); }},
      {"records", 58, [](auto c) { return jxq_ipod_get_records(c, 10, 3); },
       A({I(0), I(1), I(10), I(3), S("a"), S("b"), S("c")}), 1, nullptr,
       [](auto c) { EXPECT_STREQ(jxq_ipod_record(c, 11), "b"); }},
      {"db info", 79, [](auto c) { return jxq_ipod_get_db_itunes_info(c, 2); }, H({{"type", I(2)}, {"count", I(42)}}),
       1, nullptr, [](auto c) { EXPECT_EQ(jxq_ipod_get_result_db_itunes_info_count(c), 42); }},
      {"db track list", 80, [](auto c) { return jxq_ipod_get_db_track_info(c, 0, 2, 0); },
       A({S("get_db_track_info"), B({1}), B({2})}), 1, nullptr,
       [](auto c) { EXPECT_EQ(jxq_ipod_get_result_db_track_info_count(jxq_ipod_get_result_db_track_info(c)), 2); }},
      {"pb track list error", 81, [](auto c) { return jxq_ipod_get_pb_track_info(c, 0, 2, 0); },
       H({{"error", S("busy")}}), -1, nullptr, nothing},
      {"prepare uid list", 82, [](auto c) { return jxq_ipod_prepare_uid_list(c, 0, 0, 0, nullptr); }, I(0), 1,
       nullptr, nothing},
      {"play uid list", 83, [](auto c) { return jxq_ipod_play_uid_list(c, nullptr); }, I(-5), 1, nullptr, nothing},
      {"eap datagram", 107, [](auto c) { return jxq_ipod_send_eap_datagram(c, 1, "x", 1); }, nullptr, 1, nullptr,
       nothing},
      {"lingo version", 84, [](auto c) { return jxq_ipod_request_lingo_version(c, 4); },
       H({{"request_lingo_version", I(1)}, {"major", I(1)}, {"minor", I(13)}}), 1, nullptr,
       [](auto c) { EXPECT_STREQ(jxq_ipod_get_result_lingo_version(c), "1.13"); }},
      {"localization", 89, [](auto c) { return jxq_ipod_localization_info(c, 1); },
       H({{"type", I(1)}, {"data", S("en_GB")}}), 1, nullptr,
       [](auto c) { EXPECT_STREQ(jxq_ipod_current_localization_info(c, 1), "en_GB"); }},
      {"voiceover item", 94, [](auto c) { return jxq_ipod_get_current_voiceover_itemproperty(c, 0); },
       H({{"get_current_voiceover_itemproperty", I(1)}, {"type", I(0)}, {"name", S("Play")}}), 1, nullptr,
       [](auto c) { EXPECT_STREQ(jxq_ipod_voiceover_item_name(c, 0), "Play"); }},
      {"other, no payload", 8, jxq_ipod_play, nullptr, 0, nullptr, nothing},
      {"other, int", 8, jxq_ipod_play, I(5), 5, nullptr, nothing},
      {"other, error", 8, jxq_ipod_play, H({{"error", S("busy")}}), 0, "busy", nothing},
      {"other, text", 8, jxq_ipod_play, S("x"), 0, nullptr, nothing},
      {"play items", 18, [](auto c) { return jxq_play_items(c, nullptr, 0, 0); },
       H({{"items_played", I(1)}}), 1, nullptr, nothing},
      {"play collection", 19, [](auto c) { return jxq_play_collection(c, 7, 4, 0, "ML1"); },
       H({{"collection_played", I(1)}}), 1, nullptr, nothing},
      {"play items error", 18, [](auto c) { return jxq_play_items(c, nullptr, 0, 0); },
       H({{"items_played", I(1)}, {"error", S("gone")}}), 0, "gone", nothing},
      {"track index", 50, jxq_ipod_get_current_track_index, I(6), 6, nullptr,
       [](auto c) { EXPECT_EQ(jxq_ipod_current_track_index(c), 6); }},
      {"set category", 55, [](auto c) { return jxq_ipod_set_category(c, 2); }, I(12), 1, nullptr,
       [](auto c) { EXPECT_EQ(jxq_ipod_record_count(c), 12); }},
      {"set category failed", 55, [](auto c) { return jxq_ipod_set_category(c, 2); }, I(-1), 0, nullptr,
       [](auto c) { EXPECT_EQ(jxq_ipod_record_count(c), -1); }},
      {"select db", 57, [](auto c) { return jxq_ipod_select_db(c, 1, 5); }, I(0), 1, nullptr,
       [](auto c) { EXPECT_EQ(jxq_ipod_record_count(c), 0); }},
      {"get preference", 61, [](auto c) { return jxq_ipod_get_preference(c, 8); }, I(3), 10, nullptr, nothing},
      {"get preference unknown", 61, [](auto c) { return jxq_ipod_get_preference(c, 8); }, I(0), 255, nullptr,
       nothing},
      {"open session", JXQIPOD_FN_OPEN_SESSION, [](auto c) { return jxq_ipod_open_session(c, 0); },
       H({{"result", I(1)}, {"devices", A({make_device("SERIAL-A")})}}), 1, nullptr,
       [](auto c) { EXPECT_EQ(jxq_ipod_is_session_opened(c), 1); }},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    answer(row.code, row.reply);
    // Taken before sending, so the entry at this index is the first one that this row's request
    // can produce.
    size_t before = replies.size();
    int tid = row.send(client);
    ASSERT_GT(tid, 0);
    // Waits for a new entry instead of a fixed time. The assertion also protects the indexing
    // below, which would run past the end if no callback had come.
    ASSERT_TRUE(pump_until([&] { return replies.size() > before; }));
    std::lock_guard<std::mutex> lk(replies.mu);
    // The binding copies the tuple, and the lock is held while it is read because the callback
    // appends to the same vector.
    auto [got_tid, result, error, has_error] = replies.got[before];
    EXPECT_EQ(got_tid, tid);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(error, row.error ? row.error : "");
    // Separates a null text from an empty one, which the string comparison above cannot do.
    EXPECT_EQ(has_error, row.error != nullptr);
    row.check(client);
  }
}

// A request that timed out is not forgotten for good: when its reply finally arrives, it goes to
// the reply callback with the original id and a decoded result. Callers must expect such late
// calls after a synchronous form has returned -1.
TEST_F(RequestTest, ReplyAfterItsWaiterGaveUpReachesTheCallbackLater) {
  // Atomic because the handler writes it on the daemon's thread while the test reads it here.
  // Request ids are positive, so 0 means that the request has not been seen yet.
  std::atomic<int> held_tid{0};
  std::atomic<int> held_conn{-1};
  daemon.set_handler([&](FakeDaemon&, const Request& r) {
    // Returning true without replying keeps the request open; other codes are declined and left to
    // the daemon's usual handling.
    if (r.code != 13) return false;
    held_tid = r.tid;
    held_conn = r.conn;
    return true;
  });
  jxq_ipod_set_read_timeout(client, 1, 0);
  {
    // Lets the time-out pass without really waiting for it. The enclosing block destroys the clock
    // before the late reply is sent and pumped.
    hu::VirtualClock clock;
    std::atomic<bool> done{false};
    std::atomic<int> result{0};
    // The synchronous call blocks until its time-out, so it needs a thread of its own while this
    // one moves the clock forward.
    std::thread waiter([&] {
      result = jxq_ipod_next_track_sync(client);
      done = true;
    });
    // A limit in steady time on the loop below, so that it does not spin forever if the waiter
    // never finishes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < end) {
      // Time moves only once the waiter is asleep on the clock; an advance before that could pass
      // unnoticed. Checking done again avoids one more step after the waiter has returned.
      if (!clock.wait_sleepers(1, 1000) || done) continue;
      clock.advance_ms(500);
    }
    // Joined before the assertion, because a failing ASSERT leaves the function and destroying a
    // thread that is still joinable terminates the program.
    waiter.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(result, -1);
  }
  // The waiter may give up before the daemon's thread has looked at the request.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (held_tid.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GT(held_tid.load(), 0);
  Replies replies;
  // Installed only after the synchronous call has returned, so the one entry recorded can only
  // come from the late reply.
  jxq_ipod_set_reply_cb(client, Replies::cb, &replies);
  // Sent from the test itself, with the id and connection the handler noted down; the id is what
  // ties the reply to the abandoned request.
  daemon.reply(held_conn, static_cast<uint16_t>(held_tid.load()), I(4));
  ASSERT_TRUE(pump_until([&] { return replies.size() == 1; }));
  EXPECT_EQ(std::get<0>(replies.got[0]), held_tid.load());
  EXPECT_EQ(std::get<1>(replies.got[0]), 4);
}

// The reply carries two results, one for the stored configuration and one for the running context.
// In these rows either of them being 1 is enough for a return value of 1, while the log names the
// part that failed.
TEST_F(RequestTest, SetConfigRepliesAndLogLines) {
  struct Row {
    const char* what;
    serialize_value* reply;
    int expected;
    std::vector<const char*> logged;
    // Texts that must be absent, so that a half success is not reported as a failure of the other
    // half.
    std::vector<const char*> not_logged;
  };
  // The configuration result selects the message: 0 is a plain failure, -1 an unsupported key and
  // -10 a read-only key. Read-only still returns 1 when the context took the value. A missing
  // context result counts as not updated, and a missing payload gives -1 without the configuration
  // message.
  Row rows[] = {
      {"stored, context refused", H({{"config_updated_cfg", I(1)}, {"config_updated_ctx", I(0)}}), 1,
       {"the context could not be updated for key 'acc_model' and value 'M9'!"},
       {"config could not be updated"}},
      {"read-only, context updated", H({{"config_updated_cfg", I(-10)}, {"config_updated_ctx", I(1)}}), 1,
       {"Error: key 'acc_model' is read-only!"}, {"the context could not"}},
      {"not stored", H({{"config_updated_cfg", I(0)}, {"config_updated_ctx", I(-1)}}), 0,
       {"config could not be updated for key 'acc_model' and value 'M9'!"}, {}},
      {"unsupported", H({{"config_updated_cfg", I(-1)}, {"config_updated_ctx", I(-1)}}), 0,
       {"the config does not support key 'acc_model'!"}, {}},
      {"context result missing", H({{"config_updated_cfg", I(-1)}}), 0,
       {"the context could not be updated"}, {}},
      {"no payload", nullptr, -1, {}, {"config could not"}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    answer(131, row.reply);
    // Created anew in each iteration, so a line logged for an earlier row cannot satisfy or spoil
    // the checks of this one.
    hu::LogCapture log;
    EXPECT_EQ(jxq_ipod_set_config_sync(client, "acc_model", "M9"), row.expected);
    for (const char* l : row.logged) EXPECT_TRUE(log.contains(l)) << l;
    for (const char* l : row.not_logged) EXPECT_FALSE(log.contains(l)) << l;
    // The line naming the function is expected only together with one of the messages, so the row
    // without a payload is left out.
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.contains("  jxq_ipod_set_config_sync:"));
    }
  }
}

// Return values come from different sources: 1 for a value, the daemon's own error code passed
// through unchanged, and -2 when the reply has neither key, is not a hash or has no payload. An
// error code of 0 therefore returns 0, which is not success.
TEST_F(RequestTest, GetConfigAnswersTheValueOrTheErrorCode) {
  // Longer than the limit on purpose: of the 300 characters the caller must receive the first 255,
  // and the call still returns 1.
  std::string long_value(300, 'v');
  struct Row {
    const char* what;
    serialize_value* reply;
    int expected;
    std::string value;
  } rows[] = {
      {"value", H({{"config_val", S("Car")}}), 1, "Car"},
      {"error code", H({{"config_val_errorcode", I(-1)}}), -1, ""},
      {"error code 0", H({{"config_val_errorcode", I(0)}}), 0, ""},
      {"neither key", H({{"other", I(1)}}), -2, ""},
      {"not a hash", I(1), -2, ""},
      {"no payload", nullptr, -2, ""},
      {"longer than a value may be", H({{"config_val", S(long_value.c_str())}}), 1, std::string(255, 'v')},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    answer(132, row.reply);
    // The extra 16 bytes lie beyond what the function may fill and serve as a guard area behind
    // the official size.
    char buffer[JXQIPOD_CONFIG_VALUE_SIZE + 16];
    // Zeroed for two reasons: the buffer reads as an empty string when the call stores no value,
    // and the guard bytes have a known content to compare with.
    memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(jxq_ipod_get_config_sync(client, "acc_name", buffer), row.expected);
    EXPECT_EQ(std::string(buffer), row.value);
    // Starts at the first byte past the permitted size. A copy of all 300 characters would leave
    // 'v' in this area.
    for (size_t i = JXQIPOD_CONFIG_VALUE_SIZE; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], 0);
  }
}

}  // namespace
}  // namespace appledev::test
