// Authentication, attempts to get past the TLS session, and malformed input
// on a running link.
#include <hu/logcapture.h>

#include <ctime>

#include "link_fixture.h"

using namespace proj;
using namespace projtest;

namespace {

class Security : public LinkFixture {
 protected:
  // The link ended: reader and writer both gone within the time-out.
  void expectLinkEnded() {
    ASSERT_TRUE(waitFor([&] { return transport->isStopRequested(); }, 3000));
    auto exited = std::async(std::launch::async, [&] { transport->waitForExit(); });
    ASSERT_EQ(exited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  void readVersionRequest() {
    FakePhone::Received r = next();
    ASSERT_EQ(fakephone::messageType(r.message), MSG_VERSION_REQUEST);
  }
  // True when the head unit sends nothing for a while.
  bool silentFor(int ms) {
    FakePhone::Received r;
    return !phone->receive(&r, ms);
  }
};

TEST_F(Security, FailedPeerCheckIsReportedAndLeavesTheLinkInClear) {
  const time_t now = time(nullptr);
  struct Case {
    const char* name;
    std::string organisation;
    time_t verifyAt;  // 0: now
    MessageStatus expected;
  } cases[] = {
      {"organisation", "OtherService", 0, STATUS_AUTHENTICATION_FAILURE},
      {"not yet valid", "CarService", now - 2 * 86400, STATUS_CERTIFICATE_NOT_YET_VALID},
      {"expired", "CarService", now + 2 * 365 * 86400, STATUS_CERTIFICATE_EXPIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    rx = proj::shared_ptr<ProjReceiver>(new ProjReceiver);
    SetUp();
    hu::LogCapture logs;
    phoneCert.organisation = c.organisation;
    if (c.verifyAt != 0) rx->controller().sslWrapper().setVerificationTime(c.verifyAt);
    startLink();
    readVersionRequest();
    FakePhone::Received auth;
    EXPECT_EQ(phone->handshake(5000, &auth), c.expected);
    EXPECT_FALSE(auth.flags & fakephone::kFlagEncrypted);
    EXPECT_TRUE(log.waitFor(ev("error", c.expected)));
    EXPECT_TRUE(logs.contains("Shutting down connection due to auth failure."));
    EXPECT_EQ(rx->channelManager().sslWrapper(), nullptr);
    // Still nothing but version and handshake gets through.
    ASSERT_TRUE(sendRawMsg(0, fakephone::message(MSG_SERVICE_DISCOVERY_REQUEST,
                                                 projproto::ServiceDiscoveryRequest()),
                           false));
    expectUnexpected(0, false);
    EXPECT_FALSE(log.any("discovery"));
  }
}

TEST_F(Security, ControlMessagesBeforeTlsAreRefusedInClear) {
  startLink();
  readVersionRequest();
  projproto::PingRequest ping;
  ping.set_timestamp(5);
  ping.set_bug_report(true);
  projproto::BatteryStatusNotification battery;
  battery.set_battery_level(3);
  const Bytes attempts[] = {
      fakephone::message(MSG_SERVICE_DISCOVERY_REQUEST, projproto::ServiceDiscoveryRequest()),
      fakephone::message(MSG_PING_REQUEST, ping),
      fakephone::message(WIFI_MESSAGE_CREDENTIALS_REQUEST, projproto::WifiCredentialsRequest()),
      fakephone::message(MSG_BATTERY_STATUS_NOTIFICATION, battery),
      fakephone::rawMessage(3, Bytes(30, 0x16)),  // handshake data before the version answer
  };
  for (const Bytes& m : attempts) {
    SCOPED_TRACE(fakephone::messageType(m));
    ASSERT_TRUE(sendRawMsg(0, m, false));
    expectUnexpected(0, false);
  }
  // Between the version answer and the end of the handshake likewise.
  ASSERT_TRUE(sendRawMsg(0, fakephone::versionResponse(1, 5, 0), false));
  EXPECT_EQ(fakephone::messageType(next().message), MSG_ENCAPSULATED_SSL);
  ASSERT_TRUE(sendRawMsg(0, attempts[0], false));
  expectUnexpected(0, false);
  EXPECT_TRUE(log.all().empty());
  EXPECT_TRUE(rx->channelManager().isRunning());
}

TEST_F(Security, EncryptedOrChannelControlFramesBeforeTlsEndTheLink) {
  struct Case {
    const char* name;
    uint8_t channel;
    uint8_t flags;
    Bytes payload;
  } cases[] = {
      {"encrypted on 0", 0, fakephone::kFragUnfragmented | fakephone::kFlagEncrypted,
       Bytes(40, 0x17)},
      {"channel open in clear", 1, fakephone::kFragUnfragmented | fakephone::kFlagControl,
       fakephone::channelOpenRequest(0, 1)},
      {"channel open encrypted", 1,
       fakephone::kFragUnfragmented | fakephone::kFlagControl | fakephone::kFlagEncrypted,
       fakephone::channelOpenRequest(0, 1)},
      {"clear data on 1", 1, fakephone::kFragUnfragmented, fakephone::rawMessage(0x8000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    rx = proj::shared_ptr<ProjReceiver>(new ProjReceiver);
    SetUp();
    VideoSink video(&rx->router(), 1);
    video.registerCallbacks(proj::shared_ptr<IVideoSinkCallbacks>(new VideoEvents(&log)));
    ASSERT_TRUE(rx->registerService(&video));
    StopLinkOnExit stop{this};
    startLink();
    readVersionRequest();
    ASSERT_TRUE(phone->sendRaw(fakephone::encodeFrame(c.channel, c.flags, c.payload)));
    expectLinkEnded();
    EXPECT_TRUE(log.has(ev("error", STATUS_FRAMING_ERROR)));
    EXPECT_EQ(rx->router().channelMapping(1), kNoService);
    EXPECT_FALSE(video.isChannelOpen());
  }
}

TEST_F(Security, WifiPasswordNeverLeavesInClear) {
  const std::string password = "s3cret-Passw0rd!";
  hu::LogCapture logs;
  WifiProjectionEndpoint wifi(&rx->router(), 14, "00:11:22:33:44:55");
  auto* events = new WifiEvents(&log);
  events->creds = {"CarAP", password, 8, {36, 40, 149}};
  wifi.registerCallbacks(proj::shared_ptr<IWifiProjectionCallbacks>(events));
  ASSERT_TRUE(rx->registerService(&wifi));
  StopLinkOnExit stop{this};
  startLink();
  readVersionRequest();
  // Asked before TLS on the only channel there is.
  ASSERT_TRUE(sendRawMsg(
      0, fakephone::message(WIFI_MESSAGE_CREDENTIALS_REQUEST, projproto::WifiCredentialsRequest()),
      false));
  expectUnexpected(0, false);
  ASSERT_EQ(phone->handshake(5000), 0);

  openChannel(5, 14);
  ASSERT_TRUE(send(5, WIFI_MESSAGE_CREDENTIALS_REQUEST, projproto::WifiCredentialsRequest()));
  auto resp = expect<projproto::WifiCredentialsResponse>(5, WIFI_MESSAGE_CREDENTIALS_RESPONSE);
  EXPECT_EQ(resp.ssid(), "CarAP");
  EXPECT_EQ(resp.password(), password);
  EXPECT_EQ(resp.security_mode(), 8);
  EXPECT_EQ(std::vector<int>(resp.channels().begin(), resp.channels().end()),
            (std::vector<int>{36, 40, 149}));
  EXPECT_EQ(log.all(), std::vector<std::string>{"wifirequest"});

  EXPECT_FALSE(containsBytes(transport->all(), password));
  for (const auto& e : logs.entries()) EXPECT_EQ(e.text.find(password), std::string::npos);
}

TEST_F(Security, WifiEndpointAnswersOnlyOverTls) {
  // The endpoint's own guard, reached directly on a channel opened by hand.
  hu::LogCapture logs;
  WifiProjectionEndpoint wifi(&rx->router(), 14, "bssid");
  auto* events = new WifiEvents(&log);
  events->creds.password = "pw-never-sent";
  wifi.registerCallbacks(proj::shared_ptr<IWifiProjectionCallbacks>(events));
  ASSERT_TRUE(rx->registerService(&wifi));
  rx->router().setupMapping(14, 5);
  ASSERT_EQ(rx->channelManager().registerChannel(5, 0), STATUS_SUCCESS);
  wifi.onChannelOpened(5);
  const Bytes req =
      fakephone::message(WIFI_MESSAGE_CREDENTIALS_REQUEST, projproto::WifiCredentialsRequest());
  auto buf = rx->allocateBuffer(static_cast<uint32_t>(req.size()));
  memcpy(buf->data(), req.data(), req.size());
  EXPECT_EQ(rx->router().routeMessage(5, buf), STATUS_SUCCESS);
  EXPECT_TRUE(logs.contains("Wi-Fi credentials request refused"));
  EXPECT_TRUE(log.all().empty());
  IoBuffer out;
  EXPECT_FALSE(nextFrame(rx->channelManager(), &out, 200));
}

TEST_F(Security, BadVersionAnswersStartNoHandshake) {
  startLink();
  readVersionRequest();
  // Too short to hold a status.
  ASSERT_TRUE(sendRawMsg(0, fakephone::rawMessage(MSG_VERSION_RESPONSE, {0, 1, 0, 5}), false));
  expectUnexpected(0, false);
  EXPECT_TRUE(silentFor(200));
  // Refused by the phone.
  ASSERT_TRUE(sendRawMsg(0, fakephone::versionResponse(1, 5, 0xFFFF), false));
  EXPECT_TRUE(silentFor(200));
  EXPECT_FALSE(rx->controller().versionAccepted());
  // Neither spoiled the link: a proper answer still brings it up.
  ASSERT_EQ(phone->handshake(5000), 0);
}

TEST_F(Security, MalformedFramesEndTheLink) {
  hu::LogCapture logs;
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    const char* logLine;
  } cases[] = {
      {"total over the cap",
       {fakephone::encodeFrame(0, fakephone::kFragFirst, Bytes(100, 1), 4194305u)},
       "Framing error"},
      {"total not above the payload",
       {fakephone::encodeFrame(0, fakephone::kFragFirst, Bytes(100, 1), 100u)},
       "Framing error"},
      {"fragments overrun the total",
       {fakephone::encodeFrame(0, fakephone::kFragFirst, Bytes(100, 1), 200u),
        fakephone::encodeFrame(0, fakephone::kFragLast, Bytes(150, 2))},
       "Framing error"},
      {"last fragment short",
       {fakephone::encodeFrame(0, fakephone::kFragFirst, Bytes(100, 1), 300u),
        fakephone::encodeFrame(0, fakephone::kFragLast, Bytes(50, 2))},
       "Framing error"},
      {"zero payload length", {Bytes{0x00, 0x03, 0x00, 0x00}}, "Bad payload length 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    rx = proj::shared_ptr<ProjReceiver>(new ProjReceiver);
    SetUp();
    logs.clear();
    startLink();
    readVersionRequest();
    for (const Bytes& f : c.frames) ASSERT_TRUE(phone->sendRaw(f));
    expectLinkEnded();
    EXPECT_TRUE(logs.contains(c.logLine));
  }
}

TEST_F(Security, OverCapMessageAfterTlsEndsTheLink) {
  connect();
  Bytes first = phone->tls().encrypt(Bytes(1000, 3));
  ASSERT_TRUE(phone->sendRaw(fakephone::encodeFrame(
      0, fakephone::kFragFirst | fakephone::kFlagEncrypted, first, 4u * 1024 * 1024 + 1)));
  expectLinkEnded();
  EXPECT_TRUE(log.has(ev("error", STATUS_FRAMING_ERROR)));
}

TEST_F(Security, PhoneClosingMidFrameEndsTheLink) {
  connect();
  Bytes frame = fakephone::encodeFrame(0, fakephone::kFragUnfragmented | fakephone::kFlagEncrypted,
                                       Bytes(500, 9));
  frame.resize(200);
  ASSERT_TRUE(phone->sendRaw(frame));
  phone->link().close();
  expectLinkEnded();
}

}  // namespace
