// The service adapters end to end: a session over TCP with the fake phone,
// driven through the aap_* functions, the browsing nodes through the
// process's media-browse buffer, the clock virtual.
#include <gtest/gtest.h>
#include <projproto/sensors.pb.h>

#include <cstring>

#include "api_fixture.h"

namespace apitest {
namespace {

// Channel numbers chosen by the phone, unlike the service ids beside them in openService(). The
// ranges overlap: channel 10 carries the sensor service, id 7, while service 10 is playback, on
// channel 12.
enum : uint8_t { kSensorCh = 10, kBtCh = 11, kPlaybackCh = 12, kBrowserCh = 13, kPhoneCh = 14 };

// Drives each service from both ends: the phone sends and receives protobuf messages on its
// channels, the application calls aap_* functions and has its callbacks recorded by slot. In these
// tests slot 0 is an error, 5 a pairing request, 6 an authentication result, 7 a browsing record,
// 8 playback or metadata and 9 the phone status.
class ServicesApi : public ApiTest {
 protected:
  // The base configuration has media browsing switched off; the browsing tests need that service
  // to be there.
  void adjustXml(std::string& xml) override {
    replace(xml, "<media_browsing><subscribe>false</subscribe>", "<media_browsing><subscribe>true</subscribe>");
  }
  // Sensors and pairing methods go in with the attributes, before start.
  void attributes() {
    // Starts from zeros, so whatever is not set here is zero. Location is left out of the sensors,
    // and the sensor test relies on that for its refusal.
    AAP_Attributes a{};
    snprintf(a.vehicle_make, sizeof a.vehicle_make, "Make");
    snprintf(a.vehicle_model, sizeof a.vehicle_model, "Model");
    snprintf(a.bt_mac_addr, sizeof a.bt_mac_addr, "AA:BB:CC:DD:EE:FF");
    a.num_pairing_methods = 2;
    a.pairing_methods[0] = AAP_BT_PAIRING_NUMERIC;
    a.pairing_methods[1] = AAP_BT_PAIRING_PIN;
    a.num_sensors = 3;
    a.sensors[0] = AAP_SENSOR_SPEED_DATA;
    a.sensors[1] = AAP_SENSOR_RPM_DATA;
    a.sensors[2] = AAP_SENSOR_DRIVING_STATUS_DATA;
    a.session_config = 5;
    a.driver_position = 1;
    ASSERT_EQ(aap_set_attributes(&handle, &a), 0u);
  }
  // The attributes need the handle that create() makes, and they must be set before the session
  // starts, because the services are offered from them.
  void up() {
    create();
    attributes();
    phoneConnects();
    startAndDiscover();
  }
  bool send(uint8_t ch, uint16_t type, const google::protobuf::MessageLite& m) {
    return phone->sendMessage(ch, fakephone::message(type, m), true);
  }
  // Waits for a message of this type on the channel and parses its body into out. False means
  // either that none came or that it could not be parsed.
  template <typename M>
  bool next(uint8_t ch, uint16_t type, M* out) {
    fakephone::Bytes m;
    return nextOfType(ch, type, &m, 30000) && fakephone::parseBody(m, out);
  }
  // The aap_* calls that pass on data return 0 even when an adapter refuses it afterwards. The
  // refusal arrives as a callback in slot 0, and this waits for one with the given code.
  bool error(uint32_t code) {
    return app.waitFor([&](const Call& c) { return c.slot == 0 && c.a == code; });
  }
  // A browsing record reaches the application through three fresh 4 MB
  // blocks, each faulted in page by page: the session's record, the copy
  // handed to the application and the one kept here. That costs a loaded
  // machine seconds per record (any other callback takes milliseconds), so
  // the wait for one is long.
  static constexpr int kRecordWaitMs = 60000;
  bool record(Call* c) { return app.slot(7, c, kRecordWaitMs); }
};

TEST_F(ServicesApi, SensorRequestAnsweredFromVehicleData) {
  up();
  ASSERT_TRUE(openService(kSensorCh, 7));
  projproto::SensorRequest req;
  req.set_type(3);
  req.set_min_update_period(0);
  ASSERT_TRUE(send(kSensorCh, proj::SENSOR_MESSAGE_REQUEST, req));
  projproto::SensorResponse resp;
  ASSERT_TRUE(next(kSensorCh, proj::SENSOR_MESSAGE_RESPONSE, &resp));
  EXPECT_EQ(resp.status(), 0);

  // Both cruise flags are 0, so the batch must carry the speed without the cruise fields.
  AAP_SpeedData speed{13890, 0, 0, 0, 0, 0};
  AAP_VehicleDataReq vd{AAP_SENSOR_SPEED_DATA, &speed, sizeof speed};
  ASSERT_EQ(aap_send_vehicle_data(&handle, &vd), 0u);
  projproto::SensorBatch batch;
  ASSERT_TRUE(next(kSensorCh, proj::SENSOR_MESSAGE_BATCH, &batch));
  ASSERT_EQ(batch.speed_data_size(), 1);
  EXPECT_EQ(batch.speed_data(0).speed_e3(), 13890);
  EXPECT_FALSE(batch.speed_data(0).has_cruise_engaged());

  // Refusals reach the application as errors.
  AAP_RpmData rpm[2] = {{1}, {2}};
  AAP_VehicleDataReq bad{AAP_SENSOR_RPM_DATA, rpm, sizeof rpm};
  ASSERT_EQ(aap_send_vehicle_data(&handle, &bad), 0u);
  ASSERT_TRUE(error(0xFFFFFFFFu));
  EXPECT_TRUE(logs.contains("Invalid RPM data. Got=8, Exp=4"));
  AAP_LocationData loc{};
  AAP_VehicleDataReq unconfigured{AAP_SENSOR_LOCATION_DATA, &loc, sizeof loc};
  ASSERT_EQ(aap_send_vehicle_data(&handle, &unconfigured), 0u);
  // A positive code is passed on as it is: 0x10B, because location was not among the attributes'
  // sensors.
  ASSERT_TRUE(error(0x10B));
}

// Two pairings in one session, one ready in time and one late, then the exchange of authentication
// data. The clock is virtual, so the 800 ms pass only when the test moves it.
TEST_F(ServicesApi, BluetoothPairingHandShake) {
  up();
  ASSERT_TRUE(openService(kBtCh, 9));
  projproto::BluetoothPairingRequest pr;
  pr.set_phone_address("11:22:33:44:55:66");
  pr.set_pairing_method(2);
  ASSERT_TRUE(send(kBtCh, proj::BLUETOOTH_MESSAGE_PAIRING_REQUEST, pr));
  Call c;
  ASSERT_TRUE(app.slot(5, &c));
  EXPECT_EQ(c.texts[0], "11:22:33:44:55:66");
  EXPECT_EQ(c.a, 5u);
  // The callback has to run on the session's own thread of this name, not on the one that read the
  // phone's message.
  EXPECT_EQ(c.thread, "THREAD_701");
  // Ready within the 800 ms: one response with status 0.
  ASSERT_EQ(aap_bt_ready_to_pair(&handle, 0), 0u);
  projproto::BluetoothPairingResponse resp;
  ASSERT_TRUE(next(kBtCh, proj::BLUETOOTH_MESSAGE_PAIRING_RESPONSE, &resp));
  EXPECT_EQ(resp.status(), 0);
  // Makes sure the first wait is over before a second request starts another and the clock moves.
  // Otherwise the 800 ms below could run out for the first pairing.
  ASSERT_TRUE(adaptertest::eventually([&] { return logs.contains("HU BT got ready before the timeout"); }));

  // Not ready: after 800 ms the phone is asked to pair later, and a ready
  // call two seconds on still answers.
  pr.set_pairing_method(4);
  ASSERT_TRUE(send(kBtCh, proj::BLUETOOTH_MESSAGE_PAIRING_REQUEST, pr));
  ASSERT_TRUE(app.slot(5, &c));
  EXPECT_EQ(c.a, 7u);
  // The callback for this request has already arrived, so its deadline is running and a step of
  // exactly 800 ms reaches it.
  clock.advance_ms(800);
  ASSERT_TRUE(next(kBtCh, proj::BLUETOOTH_MESSAGE_PAIRING_RESPONSE, &resp));
  EXPECT_EQ(resp.status(), -10);
  clock.advance_ms(2000);
  ASSERT_EQ(aap_bt_ready_to_pair(&handle, 1), 0u);
  ASSERT_TRUE(next(kBtCh, proj::BLUETOOTH_MESSAGE_PAIRING_RESPONSE, &resp));
  EXPECT_EQ(resp.status(), 0);
  EXPECT_TRUE(resp.already_paired());
  EXPECT_TRUE(logs.contains("Got ready to pair after timeout"));

  // Authentication data out, the phone's result in.
  ASSERT_EQ(aap_send_bt_auth_data(&handle, "5512", 4, AAP_BT_PAIRING_PIN), 0u);
  projproto::BluetoothAuthenticationData ad;
  ASSERT_TRUE(next(kBtCh, proj::BLUETOOTH_MESSAGE_AUTHENTICATION_DATA, &ad));
  EXPECT_EQ(ad.auth_data(), "5512");
  EXPECT_EQ(ad.pairing_method(), 4);
  EXPECT_FALSE(logs.contains("5512"));
  projproto::BluetoothAuthenticationResult ar;
  // The phone's -15 reaches the application as 1.
  ar.set_status(-15);
  ASSERT_TRUE(send(kBtCh, proj::BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT, ar));
  ASSERT_TRUE(app.slot(6, &c));
  EXPECT_EQ(c.a, 1u);
}

TEST_F(ServicesApi, PhoneStatusAndCallActions) {
  up();
  ASSERT_TRUE(openService(kPhoneCh, 12));
  projproto::PhoneStatus st;
  st.set_signal_strength(3);
  auto* call = st.add_calls();
  call->set_state(2);
  call->set_caller_number("+4930111");
  call->set_caller_id("Office");
  call->set_caller_number_type("work");
  call->set_call_duration_seconds(42);
  // The second call has a number and a state only, to show that missing texts arrive empty and a
  // missing duration as 0.
  auto* noId = st.add_calls();
  noId->set_state(1);
  noId->set_caller_number("+4930222");
  ASSERT_TRUE(send(kPhoneCh, proj::PHONE_STATUS_MESSAGE_STATUS, st));
  Call c;
  ASSERT_TRUE(app.slot(9, &c));
  // The number of calls and then the signal strength. Each call is one text: number, id, number
  // type, a 0 where no thumbnail was sent, state and duration.
  EXPECT_EQ(c.a, 2u);
  EXPECT_EQ(c.b, 3u);
  ASSERT_GE(c.texts.size(), 2u);
  EXPECT_EQ(c.texts[0], "+4930111|Office|work|0|2|42");
  EXPECT_EQ(c.texts[1], "+4930222|||0|1|0");

  // Zeroed first, which is what terminates the two texts: the copies below take 8 and 6 characters
  // without a terminator.
  AAP_ActionComm a{};
  a.target = AAP_ACTION_TARGET_PHONE;
  a.action = 0xD03;
  memcpy(a.u.phone.caller_number, "+4930111", 8);
  memcpy(a.u.phone.caller_id, "Office", 6);
  ASSERT_EQ(aap_send_action(&handle, &a), 0u);
  projproto::PhoneStatusInput in;
  ASSERT_TRUE(next(kPhoneCh, proj::PHONE_STATUS_MESSAGE_INPUT, &in));
  EXPECT_EQ(in.input().action(), 4);
  EXPECT_EQ(in.caller_number(), "+4930111");
  EXPECT_EQ(in.caller_id(), "Office");
  // The same record with an action the phone does not know. It is accepted by the call and comes
  // back as an error.
  a.action = 0xD07;
  ASSERT_EQ(aap_send_action(&handle, &a), 0u);
  ASSERT_TRUE(error(0xFFFFFFFFu));
  EXPECT_TRUE(logs.contains("Reporting ph action failed 257"));
}

TEST_F(ServicesApi, PlaybackStatusAndMetadataReachTheApplication) {
  up();
  ASSERT_TRUE(openService(kPlaybackCh, 10));
  projproto::MediaPlaybackStatus st;
  st.set_state(7);
  st.set_media_source("Podcasts");
  st.set_playback_seconds(61);
  st.set_repeat(true);
  ASSERT_TRUE(send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_STATUS, st));
  Call c;
  // Playback status and metadata share this slot. The first field tells which of the two it is,
  // and the others change their meaning with it.
  ASSERT_TRUE(app.slot(8, &c));
  // For playback, b is the state, with the unknown 7 turned into 0, wide is the position in
  // seconds, and the bytes are shuffle, repeat and repeat one.
  EXPECT_EQ(c.a, AAP_MEDIA_STATUS_PLAYBACK_INFO);
  EXPECT_EQ(c.b, 0u);
  EXPECT_EQ(c.texts[0], "Podcasts");
  EXPECT_EQ(c.wide, 61u);
  EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0, 1, 0}));

  projproto::MediaPlaybackMetadata md;
  md.set_song("Track");
  md.set_artist("Band");
  md.set_playlist("Mix");
  md.set_duration_seconds(215);
  md.set_rating(4);
  ASSERT_TRUE(send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_METADATA, md));
  ASSERT_TRUE(app.slot(8, &c));
  EXPECT_EQ(c.a, AAP_MEDIA_STATUS_METADATA);
  // The texts come in the order song, album, artist, playlist, which is not the order they were
  // set in. For metadata b is the duration and wide the rating.
  EXPECT_EQ(c.texts[0], "Track");
  EXPECT_EQ(c.texts[1], "");
  EXPECT_EQ(c.texts[2], "Band");
  EXPECT_EQ(c.texts[3], "Mix");
  EXPECT_TRUE(c.nulls[1]);  // the empty album
  EXPECT_EQ(c.b, 215u);
  EXPECT_EQ(c.wide, 4u);
}

// The phone's texts reach the application as valid UTF-8 whatever the phone
// sent: each malformed sequence as U+FFFD, a character the phone cut short
// at the end left out.
TEST_F(ServicesApi, PhoneTextsReachTheApplicationAsValidText) {
  // Four kinds of malformed text: a lead byte followed by an ordinary character, an encoded
  // surrogate, an overlong form and a value above the Unicode range. In the expected text the
  // first gives one replacement and keeps the bracket, the others give one for each byte: 3, 2 and
  // 4.
  const std::string bad = "Bad \xC3\x28 \xED\xA0\x80 \xC0\xAF \xF4\x90\x80\x80 end";
  const std::string r = "\xEF\xBF\xBD";
  const std::string fixed = "Bad " + r + "( " + r + r + r + " " + r + r + " " + r + r + r + r + " end";
  const std::string cutShort = "QQ\xF0\x9F\x8E";  // a four-byte character without its last byte
  up();
  ASSERT_TRUE(openService(kPlaybackCh, 10));
  ASSERT_TRUE(openService(kPhoneCh, 12));
  ASSERT_TRUE(openService(kBtCh, 9));
  projproto::MediaPlaybackStatus st;
  st.set_state(1);
  st.set_media_source(bad);
  ASSERT_TRUE(send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_STATUS, st));
  Call c;
  ASSERT_TRUE(app.slot(8, &c));
  EXPECT_EQ(c.texts[0], fixed);

  projproto::MediaPlaybackMetadata md;
  md.set_song(bad);
  md.set_album(cutShort);
  // Two bytes of a three-byte character and nothing else. The unfinished end is dropped, which
  // leaves an empty text, and the application sees a null pointer for it.
  md.set_artist("\xE6\x97");
  md.set_playlist("T2 Bad \xC3\x28\xFF end");
  ASSERT_TRUE(send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_METADATA, md));
  ASSERT_TRUE(app.slot(8, &c));
  EXPECT_EQ(c.texts[0], fixed);
  EXPECT_EQ(c.texts[1], "QQ");
  EXPECT_EQ(c.texts[2], "");  // nothing of it was a character
  EXPECT_TRUE(c.nulls[2]);
  EXPECT_EQ(c.texts[3], "T2 Bad " + r + "(" + r + " end");

  projproto::PhoneStatus ps;
  auto* call = ps.add_calls();
  call->set_state(2);
  call->set_caller_number("+49\xC0\xAF");
  call->set_caller_id(bad);
  call->set_caller_number_type(cutShort);
  ASSERT_TRUE(send(kPhoneCh, proj::PHONE_STATUS_MESSAGE_STATUS, ps));
  ASSERT_TRUE(app.slot(9, &c));
  EXPECT_EQ(c.texts[0], "+49" + r + r + "|" + fixed + "|QQ|0|2|0");

  projproto::BluetoothPairingRequest pr;
  // The bad byte is at the end here as well, but it cannot begin any character, so it is replaced
  // and not dropped as a cut one.
  pr.set_phone_address("11:22\xFF");
  pr.set_pairing_method(2);
  ASSERT_TRUE(send(kBtCh, proj::BLUETOOTH_MESSAGE_PAIRING_REQUEST, pr));
  ASSERT_TRUE(app.slot(5, &c));
  EXPECT_EQ(c.texts[0], "11:22" + r);

  // A NUL inside a text ends nothing.
  md.set_song(std::string("Mix\0Tape", 8));
  ASSERT_TRUE(send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_METADATA, md));
  ASSERT_TRUE(app.slot(8, &c));
  EXPECT_EQ(c.texts[0], "Mix" + r + "Tape");
  st.set_media_source(std::string("Radio\0One", 9));
  ASSERT_TRUE(send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_STATUS, st));
  ASSERT_TRUE(app.slot(8, &c));
  EXPECT_EQ(c.texts[0], "Radio" + r + "One");
}

// The record as the layout gives it, written field by field.
struct Record {
  // Starts as zeros, so comparing whole records also requires the unused bytes and the space
  // behind each text to be zero.
  std::vector<uint8_t> b = std::vector<uint8_t>(AAP_MEDIA_BROWSE_DATA_SIZE, 0);
  // Offsets are not checked here and must lie within the record. Texts are written without a
  // terminator, which the zeros around them supply.
  void w(size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
  void t(size_t at, const std::string& s) { memcpy(b.data() + at, s.data(), s.size()); }
};

TEST_F(ServicesApi, BrowsingNodesReachTheApplicationWhole) {
  // Set before the session starts, so that the recorded call holds the record's bytes for the
  // comparison.
  app.wholeMediaData = true;
  up();
  ASSERT_TRUE(openService(kBrowserCh, 11));

  // A song without album art: delivered.
  projproto::MediaSongNode song;
  song.mutable_song()->set_path("/a/b/s1");
  song.mutable_song()->set_name("Song One");
  song.mutable_song()->set_artist("Artist");
  song.mutable_song()->set_album("Album");
  song.set_duration_seconds(187);
  ASSERT_TRUE(send(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_SONG_NODE, song));
  Call c;
  ASSERT_TRUE(record(&c));
  Record want;
  // The first word is the kind of node: 0x303 for a song, 0x300 for the root, 0x302 for a list.
  // The texts follow in fields of 256 bytes, hence 4, 260, 516 and 772.
  want.w(0, 0x303);
  want.t(4, "/a/b/s1");
  want.t(260, "Song One");
  want.t(516, "Artist");
  want.t(772, "Album");
  want.w(205832, 187);
  EXPECT_TRUE(c.bytes == want.b) << "song record";

  // A root whose only album art is on its first source: delivered.
  projproto::MediaRootNode root;
  root.set_path("/");
  for (int i = 0; i < 3; i++) {
    auto* s = root.add_sources();
    s->set_path("/src" + std::to_string(i));
    s->set_name("Source " + std::to_string(i));
    // Eight bytes with a zero in the middle: the art is binary and must arrive with its full
    // length, not end at the zero.
    if (i == 0) s->set_album_art(std::string("\x89PNG\0art", 8));
  }
  ASSERT_TRUE(send(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_ROOT_NODE, root));
  ASSERT_TRUE(record(&c));
  Record r;
  r.w(0, 0x300);
  r.t(4, "/");
  for (int i = 0; i < 3; i++) {
    // A source takes 256 + 256 + 204800 + 4 = 205316 bytes: path, name, art and the art's length.
    // Ten of them from offset 260 end at 2053420, where the count is stored.
    const size_t e = 260 + static_cast<size_t>(i) * 205316;
    r.t(e, "/src" + std::to_string(i));
    r.t(e + 256, "Source " + std::to_string(i));
    if (i == 0) {
      r.t(e + 512, std::string("\x89PNG\0art", 8));
      r.w(e + 205312, 8);
    }
  }
  r.w(2053420, 3);
  EXPECT_TRUE(c.bytes == r.b) << "root record";

  // A list of 600 songs keeps 500.
  projproto::MediaListNode list;
  list.mutable_list()->set_path("/src0/l");
  list.mutable_list()->set_name("All");
  list.mutable_list()->set_type(2);
  list.set_start(0);
  list.set_total(600);
  for (int i = 0; i < 600; i++) {
    auto* s = list.add_songs();
    s->set_path("/s" + std::to_string(i));
    s->set_name("n" + std::to_string(i));
  }
  ASSERT_TRUE(send(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_LIST_NODE, list));
  ASSERT_TRUE(record(&c));
  Record l;
  l.w(0, 0x302);
  l.t(4, "/src0/l");
  l.t(260, "All");
  l.w(205320, 2);
  // The total stays at the 600 the phone named, while the count behind the entries is 500. The
  // application can tell from it that there is more to ask for.
  l.w(205324, 600);
  for (int i = 0; i < 500; i++) {
    // An entry is 1024 bytes, so 500 of them from 205332 end at 717332, the place of the count.
    const size_t e = 205332 + static_cast<size_t>(i) * 1024;
    l.t(e, "/s" + std::to_string(i));
    l.t(e + 256, "n" + std::to_string(i));
  }
  l.w(717332, 500);
  EXPECT_TRUE(c.bytes == l.b) << "list record";
  EXPECT_TRUE(logs.contains("Got more no of songlist 600 than expected 500"));

  // Requests and actions to the phone.
  ASSERT_EQ(aap_get_media_meta_info(&handle, 5, "/src0", 2), 0u);
  projproto::MediaGetNode get;
  ASSERT_TRUE(next(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_GET_NODE, &get));
  EXPECT_EQ(get.path(), "/src0");
  EXPECT_EQ(get.start(), 5u);
  EXPECT_FALSE(get.get_album_art());
  AAP_ActionComm a{};
  // The target decides which part of the union is read: the path for media, the caller's number
  // and id for the phone.
  a.target = AAP_ACTION_TARGET_MEDIA;
  a.action = 0xD06;
  snprintf(a.u.path, sizeof a.u.path, "/src0/l");
  ASSERT_EQ(aap_send_action(&handle, &a), 0u);
  projproto::MediaBrowserInput in;
  ASSERT_TRUE(next(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_INPUT, &in));
  EXPECT_EQ(in.input().action(), 7);
  EXPECT_EQ(in.path(), "/src0/l");
  a.action = 0xD07;
  ASSERT_EQ(aap_send_action(&handle, &a), 0u);
  ASSERT_TRUE(error(0xFFFFFFFFu));
}

// Browse requests and media actions made before the phone opened its
// browsing channel cannot reach it: they fail to the application instead of
// vanishing. One made as soon as the phone has the answer to its open is
// sent.
TEST_F(ServicesApi, BrowsingRequestsFailUntilThePhoneOpensTheChannel) {
  up();
  // The session is up and the service was offered, but the phone has not opened the channel. The
  // call succeeds, the send fails with -5, and the application is told with the general error.
  ASSERT_EQ(aap_get_media_meta_info(&handle, 0, "/", 1), 0u);
  ASSERT_TRUE(error(0xFFFFFFFFu));
  EXPECT_TRUE(logs.contains("Sending \" get_media_info \" request failed. -5"));
  AAP_ActionComm a{};
  a.target = AAP_ACTION_TARGET_MEDIA;
  a.action = 0xD00;
  snprintf(a.u.path, sizeof a.u.path, "/");
  ASSERT_EQ(aap_send_action(&handle, &a), 0u);
  ASSERT_TRUE(error(0xFFFFFFFFu));
  EXPECT_TRUE(logs.contains("Sending \" send_media_action \" request failed. -5"));

  // Repeated because it is a matter of timing: the request follows right after the open is
  // answered, and a channel marked open too late would lose it only now and then. The round number
  // is the start index, so an answer left from an earlier round is noticed.
  for (uint32_t i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(openService(kBrowserCh, 11));
    ASSERT_EQ(aap_get_media_meta_info(&handle, i, "/", 1), 0u);
    projproto::MediaGetNode get;
    ASSERT_TRUE(next(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_GET_NODE, &get));
    EXPECT_EQ(get.start(), i);
    // Closes the channel so that the next round opens it afresh.
    ASSERT_TRUE(phone->sendMessage(kBrowserCh, fakephone::channelCloseNotification(), true, true));
  }
}

}  // namespace
}  // namespace apitest
