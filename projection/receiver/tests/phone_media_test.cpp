// Phone status, Bluetooth, media browsing and media playback status: the
// phone's messages as the callbacks see them, and what the head unit sends.
#include <hu/logcapture.h>

#include "link_fixture.h"

using namespace proj;
using namespace projtest;

namespace {

// Channel numbers are the phone's choice and differ from the service ids that up() passes along:
// Bluetooth is service 9 but runs on channel 3. Keeping the two sets apart makes a mix-up of
// channel and service fail a test.
enum : uint8_t { kBtChannel = 3, kPlaybackChannel = 4, kBrowserChannel = 7, kPhoneChannel = 8 };

// Runs the four endpoints on one receiver. They are members built from rx->router(), so rx has to
// exist before SetUp() runs. The callback objects write text lines into the shared log, and the
// tests compare those lines with what the phone sent. A test calls up() before it exchanges
// messages.
class PhoneAndMedia : public LinkFixture {
 protected:
  PhoneStatusEndpoint phoneStatus{&rx->router()};
  BluetoothEndpoint bluetooth{&rx->router()};
  MediaPlaybackStatusEndpoint playback{&rx->router()};
  MediaBrowserEndpoint browser{&rx->router()};

  void SetUp() override {
    LinkFixture::SetUp();
    // The event recorders all get the same log, so the order of lines across endpoints is kept as
    // well as the order within one.
    phoneStatus.registerCallbacks(shared_ptr<IPhoneStatusCallbacks>(new PhoneEvents(&log)));
    bluetooth.registerCarBluetoothAddress("00:11:22:33:44:55");
    bluetooth.registerPairingMethod(BLUETOOTH_PAIRING_PIN);
    bluetooth.registerPairingMethod(BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
    // PIN is registered a second time on purpose. The discovery test at the end makes the same
    // three calls and expects two methods in the answer.
    bluetooth.registerPairingMethod(BLUETOOTH_PAIRING_PIN);
    bluetooth.registerCallbacks(shared_ptr<IBluetoothCallbacks>(new BluetoothEvents(&log)));
    playback.registerCallbacks(shared_ptr<IMediaPlaybackStatusCallbacks>(new PlaybackEvents(&log)));
    browser.registerCallbacks(shared_ptr<IMediaBrowserCallbacks>(new BrowserEvents(&log)));
    for (ProtocolEndpointBase* e : std::initializer_list<ProtocolEndpointBase*>{
             &phoneStatus, &bluetooth, &playback, &browser}) {
      // registerService() returns false when the id is already taken. An ASSERT here ends SetUp()
      // at the first endpoint that fails.
      ASSERT_TRUE(rx->registerService(e));
    }
  }
  // Connects first, then opens a channel per endpoint. The second argument is the service id,
  // which must match what the endpoint announces: 12 phone status, 9 Bluetooth, 10 playback, 11
  // browser, as the discovery test checks.
  void up() {
    connect();
    openChannel(kPhoneChannel, 12);
    openChannel(kBtChannel, 9);
    openChannel(kPlaybackChannel, 10);
    openChannel(kBrowserChannel, 11);
  }

  // One inbound message and the log lines it must produce. The body is held through the
  // MessageLite base so that a single table can mix message types.
  struct Case {
    const char* name;
    uint8_t channel;
    uint16_t type;
    std::shared_ptr<google::protobuf::MessageLite> body;
    std::vector<std::string> events;  // what the callbacks record, in order
  };
  // Sends each message and compares what the callbacks saw.
  void runCases(const std::vector<Case>& cases) {
    // The cases share one connection and run in order, so a failed ASSERT in one skips the rest.
    // It leaves this helper but not the test that called it.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The log grows over the whole test. Remembering its size lets the comparison look at the
      // lines this case added: with 2 lines before and 5 after, the last 3 are compared.
      const size_t before = log.all().size();
      ASSERT_TRUE(send(c.channel, c.type, *c.body));
      // A handled message must not be answered, so a reply such as the unexpected-message answer
      // fails the case here, before its log lines are compared.
      ASSERT_TRUE(nothingPendingBeforePing());
      // Both iterators below must come from the same container. Calling log.all() once for begin()
      // and again for end() could give iterators into two different copies.
      auto all = log.all();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                c.events);
    }
  }
};

// Builds a message of type M and lets the caller fill it. M has to be named at the call because it
// cannot be deduced from a lambda; once it is named, the std::function parameter gives the
// lambda's auto& its type.
template <typename M>
std::shared_ptr<google::protobuf::MessageLite> body(std::function<void(M&)> fill) {
  auto m = std::make_shared<M>();
  fill(*m);
  return m;
}

// A status gives one "phone:" line with the number of calls and the signal strength, then one
// "call:" line per call: state, number, caller id, number type, duration, thumbnail in brackets.
// Fields the phone left out show up as 0 or empty text, so a status without signal strength and
// with one call reads "phone:1:0".
TEST_F(PhoneAndMedia, PhoneStatusReachesTheCallbacks) {
  up();
  runCases({
      {"no calls, signal 3",
       kPhoneChannel,
       PHONE_STATUS_MESSAGE_STATUS,
       body<projproto::PhoneStatus>([](auto& m) { m.set_signal_strength(3); }),
       {"phone:0:3"}},
      {"no signal strength",
       kPhoneChannel,
       PHONE_STATUS_MESSAGE_STATUS,
       body<projproto::PhoneStatus>([](auto& m) { m.add_calls()->set_state(1); }),
       {"phone:1:0", "call:1::::0:[]"}},
      {"two calls, one without caller id",
       kPhoneChannel,
       PHONE_STATUS_MESSAGE_STATUS,
       body<projproto::PhoneStatus>([](auto& m) {
         auto* a = m.add_calls();
         a->set_state(2);
         a->set_call_duration_seconds(61);
         a->set_caller_number("+4912345");
         a->set_caller_number_type("mobile");
         // The length is given because a plain C string would end at the zero byte and leave just
         // "J". The expected line holds the same three bytes, so the thumbnail has to pass through
         // as binary data.
         a->set_caller_thumbnail(std::string("J\0G", 3));
         // The second call sets no number, type, duration or thumbnail, which shows that nothing
         // carries over from the first call into its line.
         auto* b = m.add_calls();
         b->set_state(3);
         b->set_caller_id("Bob");
         m.set_signal_strength(4);
       }),
       {"phone:2:4", "call:2:+4912345::mobile:61:[" + std::string("J\0G", 3) + "]",
        "call:3::Bob::0:[]"}},
  });
}

// The status line lists state, source, seconds, shuffle, repeat and repeat-one. The metadata line
// lists song, album, artist, art, playlist, duration and rating, so album comes before artist
// although the message below is filled the other way round.
TEST_F(PhoneAndMedia, PlaybackStatusAndMetadataReachTheCallbacks) {
  up();
  runCases({
      {"state only",
       kPlaybackChannel,
       MEDIA_PLAYBACK_MESSAGE_STATUS,
       body<projproto::MediaPlaybackStatus>([](auto& m) { m.set_state(2); }),
       {"playback:2::0:0:0:0"}},
      {"whole status",
       kPlaybackChannel,
       MEDIA_PLAYBACK_MESSAGE_STATUS,
       body<projproto::MediaPlaybackStatus>([](auto& m) {
         m.set_state(1);
         m.set_media_source("Radio");
         m.set_playback_seconds(42);
         m.set_shuffle(true);
         // Repeat is the one flag set to false, giving 1:0:1 in the line. If it were swapped with
         // either neighbour, the digits would change.
         m.set_repeat(false);
         m.set_repeat_one(true);
       }),
       {"playback:1:Radio:42:1:0:1"}},
      {"metadata without album art",
       kPlaybackChannel,
       MEDIA_PLAYBACK_MESSAGE_METADATA,
       body<projproto::MediaPlaybackMetadata>([](auto& m) {
         m.set_song("Song");
         m.set_artist("Artist");
         m.set_album("Album");
         m.set_playlist("List");
         m.set_duration_seconds(200);
         m.set_rating(5);
       }),
       {"metadata:Song:Album:Artist:[]:List:200:5"}},
      {"metadata with art only",
       kPlaybackChannel,
       MEDIA_PLAYBACK_MESSAGE_METADATA,
       body<projproto::MediaPlaybackMetadata>([](auto& m) { m.set_album_art("PNG"); }),
       {"metadata::::[PNG]::0:0"}},
  });
  // Its own outbound type from the phone, and a body that does not parse.
  ASSERT_TRUE(sendRawMsg(kPlaybackChannel, fakephone::rawMessage(MEDIA_PLAYBACK_MESSAGE_INPUT)));
  // The answer is read here, before the next bad message goes out, so that each answer can be tied
  // to the message that caused it.
  expectUnexpected(kPlaybackChannel, true);
  // 0x0A announces field 1 as length-delimited and 0x05 promises five bytes, but the body ends
  // there. A known type with a broken body gets the same answer as a type the endpoint does not
  // take.
  ASSERT_TRUE(sendRawMsg(kPlaybackChannel,
                         fakephone::rawMessage(MEDIA_PLAYBACK_MESSAGE_STATUS, {0x0A, 0x05})));
  expectUnexpected(kPlaybackChannel, true);
}

// A node gives a header line followed by one line per child, and the header ends with the child
// count for root, source and list nodes. A source node that lacks its source is still delivered,
// with empty text and zeros, rather than refused. A song node has no children and ends with its
// art and duration.
TEST_F(PhoneAndMedia, BrowserNodesReachTheCallbacks) {
  up();
  runCases({
      {"root without sources",
       kBrowserChannel,
       MEDIA_BROWSER_MESSAGE_ROOT_NODE,
       body<projproto::MediaRootNode>([](auto& m) { m.set_path("/"); }),
       {"root:/:0"}},
      {"root with sources",
       kBrowserChannel,
       MEDIA_BROWSER_MESSAGE_ROOT_NODE,
       body<projproto::MediaRootNode>([](auto& m) {
         m.set_path("/");
         auto* a = m.add_sources();
         a->set_path("/a");
         a->set_name("Music");
         a->set_album_art("ART");
         // The second source has just a path, so its line is "source:/b::[]", with neither the
         // name nor the art of the first.
         m.add_sources()->set_path("/b");
       }),
       {"root:/:2", "source:/a:Music:[ART]", "source:/b::[]"}},
      {"source node, names missing",
       kBrowserChannel,
       MEDIA_BROWSER_MESSAGE_SOURCE_NODE,
       body<projproto::MediaSourceNode>([](auto& m) {
         m.mutable_source()->set_path("/a");
         // Start and total are passed on as the phone sent them and are not checked against the
         // content: the line ends in 10:30:1, where 1 is the number of lists really present.
         m.set_start(10);
         m.set_total(30);
         auto* l = m.add_lists();
         l->set_path("/a/1");
         l->set_type(2);
       }),
       {"sourcenode:/a::[]:10:30:1", "list:/a/1:2::[]"}},
      {"source node without its source",
       kBrowserChannel,
       MEDIA_BROWSER_MESSAGE_SOURCE_NODE,
       body<projproto::MediaSourceNode>([](auto&) {}),
       {"sourcenode:::[]:0:0:0"}},
      {"list node",
       kBrowserChannel,
       MEDIA_BROWSER_MESSAGE_LIST_NODE,
       body<projproto::MediaListNode>([](auto& m) {
         auto* l = m.mutable_list();
         l->set_path("/a/1");
         l->set_name("Faves");
         l->set_type(1);
         m.set_start(0);
         m.set_total(2);
         auto* s = m.add_songs();
         s->set_path("/a/1/x");
         s->set_name("X");
         s->set_artist("Y");
         s->set_album("Z");
         // A song without a path is still reported, as "song::W::", and counts towards the 2 at
         // the end of the list node's line.
         m.add_songs()->set_name("W");
       }),
       {"listnode:/a/1:1:Faves:[]:0:2:2", "song:/a/1/x:X:Y:Z", "song::W::"}},
      {"song node",
       kBrowserChannel,
       MEDIA_BROWSER_MESSAGE_SONG_NODE,
       body<projproto::MediaSongNode>([](auto& m) {
         m.mutable_song()->set_name("X");
         m.set_album_art("JPG");
         m.set_duration_seconds(180);
       }),
       {"songnode::X:::[JPG]:180"}},
  });
  // Three ways to be unexpected: a type the head unit itself sends, a type the endpoint does not
  // handle, and a song node whose body is a field tag with no length after it.
  for (const Bytes& m :
       {fakephone::rawMessage(MEDIA_BROWSER_MESSAGE_GET_NODE), fakephone::rawMessage(0x8007),
        fakephone::rawMessage(MEDIA_BROWSER_MESSAGE_SONG_NODE, {0x0A})}) {
    ASSERT_TRUE(sendRawMsg(kBrowserChannel, m));
    expectUnexpected(kBrowserChannel, true);
  }
}

// Refused actions come first, so that the check for silence is not disturbed by the valid inputs
// sent afterwards.
TEST_F(PhoneAndMedia, ActionsOutsideOneToSevenAreRefused) {
  up();
  // Valid actions are sent; 0 and 8 are refused by every endpoint that sends them.
  for (uint32_t action : {0u, 8u, 0x80000001u}) {
    EXPECT_EQ(phoneStatus.reportAction("1", "A", action), STATUS_INVALID_INPUT);
    EXPECT_EQ(playback.reportAction(action), STATUS_INVALID_INPUT);
    EXPECT_EQ(browser.reportAction("/p", action), STATUS_INVALID_INPUT);
  }
  // The status alone does not show that a refused action stayed in the head unit; this checks that
  // none of the nine calls sent a message.
  EXPECT_TRUE(nothingPendingBeforePing());
  for (uint32_t action = 1; action <= 7; action++) {
    SCOPED_TRACE(action);
    // Action 1 doubles as the case with empty number and caller id. The has_ checks below show
    // that empty strings are left out of the message instead of being sent as empty fields.
    ASSERT_EQ(phoneStatus.reportAction(action == 1 ? "" : "+49", action == 1 ? "" : "Ann", action),
              0);
    auto in = expect<projproto::PhoneStatusInput>(kPhoneChannel, PHONE_STATUS_MESSAGE_INPUT);
    EXPECT_EQ(in.input().action(), static_cast<int>(action));
    EXPECT_EQ(in.has_caller_number(), action != 1);
    EXPECT_EQ(in.has_caller_id(), action != 1);
    if (action != 1) {
      EXPECT_EQ(in.caller_id(), "Ann");
    }

    ASSERT_EQ(playback.reportAction(action), 0);
    EXPECT_EQ(
        expect<projproto::InstrumentClusterInput>(kPlaybackChannel, MEDIA_PLAYBACK_MESSAGE_INPUT)
            .action(),
        static_cast<int>(action));

    // The browser treats an empty path the same way: for action 1 the field is absent, for 2 to 7
    // it is there.
    ASSERT_EQ(browser.reportAction(action == 1 ? "" : "/p", action), 0);
    auto bi = expect<projproto::MediaBrowserInput>(kBrowserChannel, MEDIA_BROWSER_MESSAGE_INPUT);
    EXPECT_EQ(bi.input().action(), static_cast<int>(action));
    EXPECT_EQ(bi.has_path(), action != 1);
  }
}

TEST_F(PhoneAndMedia, GetNodeCarriesAllThreeFields) {
  up();
  ASSERT_EQ(browser.mediaGetNode("/", 0, false), 0);
  auto g = expect<projproto::MediaGetNode>(kBrowserChannel, MEDIA_BROWSER_MESSAGE_GET_NODE);
  EXPECT_EQ(g.path(), "/");
  // 0 and false equal what an absent field reads as, so the values alone prove nothing. The has_
  // checks show that both fields were really put into the message.
  EXPECT_TRUE(g.has_start());
  EXPECT_EQ(g.start(), 0u);
  EXPECT_TRUE(g.has_get_album_art());
  EXPECT_FALSE(g.get_album_art());
  ASSERT_EQ(browser.mediaGetNode("/a/b", 40, true), 0);
  g = expect<projproto::MediaGetNode>(kBrowserChannel, MEDIA_BROWSER_MESSAGE_GET_NODE);
  EXPECT_EQ(g.start(), 40u);
  EXPECT_TRUE(g.get_album_art());
}

// Covers the inbound messages, then malformed and wrong-way ones, then what the head unit sends.
// The authentication result uses -3 to show that a status keeps its sign on the way to the
// callback.
TEST_F(PhoneAndMedia, BluetoothPairingBothWays) {
  up();
  runCases({
      {"pairing request",
       kBtChannel,
       BLUETOOTH_MESSAGE_PAIRING_REQUEST,
       body<projproto::BluetoothPairingRequest>([](auto& m) {
         m.set_phone_address("AA:BB:CC:DD:EE:FF");
         m.set_pairing_method(2);
       }),
       {"pairing:AA:BB:CC:DD:EE:FF:2"}},
      {"authentication result",
       kBtChannel,
       BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT,
       body<projproto::BluetoothAuthenticationResult>([](auto& m) { m.set_status(-3); }),
       {"authresult:-3"}},
  });

  // A pairing request cut short reaches no callback.
  projproto::BluetoothPairingRequest req;
  req.set_phone_address("AA:BB:CC:DD:EE:FF");
  req.set_pairing_method(2);
  Bytes whole = fakephone::message(BLUETOOTH_MESSAGE_PAIRING_REQUEST, req);
  // Counted after runCases(), so its two lines are included. The equal count further down then
  // means that none of the three bad messages reached a callback.
  const size_t events = log.all().size();
  // The bytes come off the end, so the two-byte type in front is intact and the message still
  // arrives as a pairing request.
  ASSERT_TRUE(sendRawMsg(kBtChannel, Bytes(whole.begin(), whole.end() - 2)));
  expectUnexpected(kBtChannel, true);
  // The first type is one the head unit sends, the second one the endpoint does not handle. The
  // braces make both elements uint16_t, which the initializer list needs to have one element type.
  for (uint16_t type : {uint16_t{BLUETOOTH_MESSAGE_PAIRING_RESPONSE}, uint16_t{0x8005}}) {
    ASSERT_TRUE(sendRawMsg(kBtChannel, fakephone::rawMessage(type)));
    expectUnexpected(kBtChannel, true);
  }
  EXPECT_EQ(log.all().size(), events);

  // Pairs each way of answering a pairing request with the response it must produce. The last row
  // passes -7 and true directly, showing that sendPairingResponse() sends the caller's status as
  // given.
  struct {
    const char* name;
    std::function<void()> send;
    int status;
    bool alreadyPaired;
  } responses[] = {
      {"delayed", [&] { bluetooth.requestDelayedPairing(); }, STATUS_BLUETOOTH_PAIRING_DELAYED,
       false},
      {"ready, paired", [&] { bluetooth.onReadyForPairing(true); }, 0, true},
      {"ready, not paired", [&] { bluetooth.onReadyForPairing(false); }, 0, false},
      {"any", [&] { bluetooth.sendPairingResponse(-7, true); }, -7, true},
  };
  for (const auto& r : responses) {
    SCOPED_TRACE(r.name);
    r.send();
    // The response is taken inside the loop, so each call is matched with its own message.
    auto resp =
        expect<projproto::BluetoothPairingResponse>(kBtChannel, BLUETOOTH_MESSAGE_PAIRING_RESPONSE);
    EXPECT_EQ(resp.status(), r.status);
    // already_paired must be in the message even when false, as in two of the rows, so that the
    // phone can tell "not paired" from "not said".
    EXPECT_TRUE(resp.has_already_paired());
    EXPECT_EQ(resp.already_paired(), r.alreadyPaired);
  }

  // The passkey goes to the phone and nowhere into the log.
  hu::LogCapture logs;
  bluetooth.sendAuthData("918273", BLUETOOTH_PAIRING_PASSKEY_ENTRY);
  auto auth = expect<projproto::BluetoothAuthenticationData>(kBtChannel,
                                                             BLUETOOTH_MESSAGE_AUTHENTICATION_DATA);
  EXPECT_EQ(auth.auth_data(), "918273");
  EXPECT_EQ(auth.pairing_method(), 3);
  // Finding this line shows that the capture was working and that the send was logged. Without it,
  // the check that the passkey is absent would also pass on an empty log.
  EXPECT_TRUE(logs.contains("authentication data sent"));
  EXPECT_FALSE(logs.contains("918273"));
}

TEST_F(PhoneAndMedia, ClosedChannelSendsNothing) {
  up();
  ASSERT_TRUE(phone->sendMessage(kBtChannel, fakephone::channelCloseNotification(), true, true));
  ASSERT_TRUE(
      phone->sendMessage(kBrowserChannel, fakephone::channelCloseNotification(), true, true));
  // The closes take effect some time after sendMessage() returns. Calling the endpoints before
  // both report a closed channel could still send.
  ASSERT_TRUE(waitFor([&] { return !bluetooth.isChannelOpen() && !browser.isChannelOpen(); }));
  // No status is looked at for the two Bluetooth calls; whether they stayed silent is decided by
  // the last check of the test.
  bluetooth.requestDelayedPairing();
  bluetooth.sendAuthData("1234", BLUETOOTH_PAIRING_PIN);
  // Nothing went out, and the browser says so.
  EXPECT_EQ(browser.mediaGetNode("/", 0, true), STATUS_INVALID_CHANNEL);
  // Action 5 is within the valid range, so the refusal has to come from the closed channel and not
  // from the action check.
  EXPECT_EQ(browser.reportAction("/", 5), STATUS_INVALID_CHANNEL);
  EXPECT_TRUE(nothingPendingBeforePing());
}

// Without callbacks the inbound messages are dropped, with a log line for
// Bluetooth, and nothing is answered.
TEST_F(PhoneAndMedia, WithoutCallbacksMessagesAreDropped) {
  hu::LogCapture logs;
  PhoneStatusEndpoint bareStatus(&rx->router());
  BluetoothEndpoint bareBt(&rx->router());
  MediaPlaybackStatusEndpoint barePlayback(&rx->router());
  MediaBrowserEndpoint bareBrowser(&rx->router());
  for (ProtocolEndpointBase* e : std::initializer_list<ProtocolEndpointBase*>{
           &bareStatus, &bareBt, &barePlayback, &bareBrowser}) {
    // The fixture's endpoints already hold these ids, so registerService() would refuse.
    // updateService() swaps in the bare ones, and the channels opened in up() then go to them.
    ASSERT_TRUE(rx->router().updateService(e));
  }
  // Must be declared after the bare endpoints: locals are destroyed in reverse order, so this one
  // goes first, while the endpoints the router points to still exist.
  StopLinkOnExit stop{this};
  up();
  projproto::BluetoothPairingRequest req;
  req.set_phone_address("AA");
  req.set_pairing_method(1);
  projproto::BluetoothAuthenticationResult res;
  res.set_status(0);
  projproto::PhoneStatus ps;
  ps.set_signal_strength(2);
  projproto::MediaPlaybackStatus st;
  st.set_state(1);
  projproto::MediaRootNode root;
  root.set_path("/");
  // These are well-formed messages of types the endpoints handle, so what happens to them is due
  // to the missing callbacks and not to a parse error.
  ASSERT_TRUE(send(kBtChannel, BLUETOOTH_MESSAGE_PAIRING_REQUEST, req));
  ASSERT_TRUE(send(kBtChannel, BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT, res));
  ASSERT_TRUE(send(kPhoneChannel, PHONE_STATUS_MESSAGE_STATUS, ps));
  ASSERT_TRUE(send(kPlaybackChannel, MEDIA_PLAYBACK_MESSAGE_STATUS, st));
  ASSERT_TRUE(send(kBrowserChannel, MEDIA_BROWSER_MESSAGE_ROOT_NODE, root));
  EXPECT_TRUE(nothingPendingBeforePing());
  // The fixture's own endpoints do have callbacks and would have written here, so an empty log
  // also confirms that they were replaced.
  EXPECT_TRUE(log.all().empty());
  EXPECT_TRUE(logs.contains("Dropping Bluetooth pairing request"));
  EXPECT_TRUE(logs.contains("Dropping Bluetooth authentication result"));
}

TEST(PhoneAndMediaDiscovery, EachServiceUnderItsId) {
  // The endpoints get no router here, since just their discovery entries are asked for.
  BluetoothEndpoint bt(nullptr);
  bt.registerCarBluetoothAddress("00:11:22:33:44:55");
  for (auto m :
       {BLUETOOTH_PAIRING_PIN, BLUETOOTH_PAIRING_NUMERIC_COMPARISON, BLUETOOTH_PAIRING_PIN})
    bt.registerPairingMethod(m);
  projproto::ServiceDiscoveryResponse r;
  // Each endpoint appends one entry to the shared response, so the order of these calls decides
  // the indexes checked below.
  bt.addDiscoveryInfo(&r);
  PhoneStatusEndpoint ps(nullptr);
  ps.addDiscoveryInfo(&r);
  MediaPlaybackStatusEndpoint pb(nullptr);
  pb.addDiscoveryInfo(&r);
  MediaBrowserEndpoint mb(nullptr);
  mb.addDiscoveryInfo(&r);
  // An ASSERT, because reading services(3) from a shorter list would be out of range.
  ASSERT_EQ(r.services_size(), 4);
  EXPECT_EQ(r.services(0).id(), 9);
  EXPECT_EQ(r.services(0).bluetooth_service().car_address(), "00:11:22:33:44:55");
  const auto& methods = r.services(0).bluetooth_service().supported_pairing_methods();
  EXPECT_EQ(std::vector<int>(methods.begin(), methods.end()), (std::vector<int>{2, 4}));
  EXPECT_EQ(r.services(1).id(), 12);
  EXPECT_TRUE(r.services(1).has_phone_status_service());
  EXPECT_EQ(r.services(2).id(), 10);
  EXPECT_TRUE(r.services(2).has_media_playback_status_service());
  EXPECT_EQ(r.services(3).id(), 11);
  EXPECT_TRUE(r.services(3).has_media_browser_service());
}

}  // namespace
