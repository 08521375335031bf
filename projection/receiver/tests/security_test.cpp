// Authentication, attempts to get past the TLS session, and malformed input
// on a running link.
#include <hu/logcapture.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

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

// Once the TLS session is up, every frame from the phone must be sealed:
// one in clear, channel control included, is a framing error (logged with
// its channel and flags, answered as every framing error is) and nothing of
// it is done; the same frame sealed is obeyed. Sealed under both kinds of
// suite the head unit offers: AES-GCM, opened where it lies, and
// ChaCha20-Poly1305, read through OpenSSL.
TEST_F(Security, AfterTlsOnlySealedFramesAreObeyed) {
  constexpr uint8_t kMicService = 3, kMicChannel = 5;
  projproto::MicrophoneRequest micOpen;
  micOpen.set_open(true);
  micOpen.set_max_unacked(4);
  projproto::PingRequest ping;
  ping.set_timestamp(77);
  const Bytes openMic = {0x00, 0x07, 0x08, 0x00, 0x10, 0x03};  // ChannelOpenRequest, service 3
  const Bytes close = {0x00, 0x09};                             // ChannelCloseNotification
  struct Case {
    const char* name;
    uint8_t channel;
    uint8_t flags;  // as sent in clear; sealed adds FLAG_ENCRYPTED
    Bytes message;
    bool micOpenFirst;  // the phone opened channel 5 to the microphone first
    int answer;         // the message type the head unit answers with; -1 none
    std::string done;   // the callback line of the work done; "" none
    bool sealedToo;     // the sealed frame is one the head unit obeys
    bool micOpenAfter;  // the microphone's channel is open once it is obeyed
  } cases[] = {
      {"channel open", kMicChannel, FRAG_UNFRAGMENTED | FLAG_CONTROL, openMic, false,
       MSG_CHANNEL_OPEN_RESPONSE, "", true, true},
      {"channel open, no fragment bits", kMicChannel, FLAG_CONTROL, openMic, false,
       MSG_CHANNEL_OPEN_RESPONSE, "", false, false},
      {"channel close", kMicChannel, FRAG_UNFRAGMENTED | FLAG_CONTROL, close, true, -1,
       "micclosed", true, false},
      {"channel close, no fragment bits", kMicChannel, FLAG_CONTROL, close, true, -1, "micclosed",
       false, false},
      {"data", kMicChannel, FRAG_UNFRAGMENTED,
       fakephone::message(MEDIA_MESSAGE_MICROPHONE_REQUEST, micOpen), true,
       MEDIA_MESSAGE_MICROPHONE_RESPONSE, "mic:1:0:0:4", true, true},
      {"channel 0", 0, FRAG_UNFRAGMENTED, fakephone::message(MSG_PING_REQUEST, ping), false,
       MSG_PING_RESPONSE, "", true, false},
  };
  const char* suites[] = {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"};
  for (const Case& c : cases) {
    for (int run = 0; run < 3; run++) {
      const bool sealed = run > 0;
      if (sealed && !c.sealedToo) continue;
      const char* suite = suites[sealed ? run - 1 : 0];
      SCOPED_TRACE(std::string(c.name) + (sealed ? std::string(", sealed, ") + suite : ", in clear"));
      TearDown();
      rx = proj::shared_ptr<ProjReceiver>(new ProjReceiver);
      SetUp();
      hu::LogCapture logs;
      // The event log outlives each link: this one's lines come after.
      const size_t before = log.all().size();
      auto events = [&] {
        const std::vector<std::string> all = log.all();
        return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
      };
      AudioSource mic(&rx->router(), kMicService, 1);
      mic.setConfig(16000, 16, 1);
      mic.registerCallbacks(proj::shared_ptr<IAudioSourceCallbacks>(new MicEvents(&log)));
      ASSERT_TRUE(rx->registerService(&mic));
      StopLinkOnExit stop{this};
      startLink();
      ASSERT_TRUE(phone->tls().setCiphers(suite));
      ASSERT_EQ(phone->connect(5000), 0);
      ASSERT_TRUE(waitFor([&] { return rx->channelManager().sslWrapper() != nullptr; }));
      EXPECT_EQ(phone->tls().cipher(), suite);
      if (c.micOpenFirst) openChannel(kMicChannel, kMicService);

      if (sealed) {
        ASSERT_TRUE(phone->sendMessage(c.channel, c.message, true, c.flags & FLAG_CONTROL));
        if (c.answer >= 0) {
          FakePhone::Received r = next();
          EXPECT_EQ(r.channel, c.channel);
          EXPECT_EQ(fakephone::messageType(r.message), c.answer);
          EXPECT_TRUE(r.flags & fakephone::kFlagEncrypted);
        }
        EXPECT_TRUE(nothingPendingBeforePing());
        const std::vector<std::string> seen = events();
        if (!c.done.empty()) {
          EXPECT_NE(std::find(seen.begin(), seen.end(), c.done), seen.end());
        }
        EXPECT_EQ(mic.isChannelOpen(), c.micOpenAfter);
        for (const std::string& e : seen) EXPECT_NE(e.rfind("error", 0), 0u) << e;
        continue;
      }
      ASSERT_TRUE(phone->sendRaw(fakephone::encodeFrame(c.channel, c.flags, c.message)));
      expectLinkEnded();
      char line[80];
      snprintf(line, sizeof line, "Framing error: flags=0x%02x on channel %d in clear after TLS",
               c.flags, c.channel);
      EXPECT_TRUE(logs.contains(line)) << line;
      EXPECT_TRUE(logs.contains("Sending Framing Error notification!"));
      // Nothing of it was done before the link ended (whose end closes the
      // microphone's channel, as any end does).
      const std::vector<std::string> seen = events();
      const auto error = std::find(seen.begin(), seen.end(), ev("error", STATUS_FRAMING_ERROR));
      EXPECT_NE(error, seen.end());
      if (!c.done.empty()) {
        EXPECT_EQ(std::find(seen.begin(), error, c.done), error);
      }
      // Nor answered: what the phone gets up to the end of the link.
      transport.reset();
      FakePhone::Received r;
      while (phone->receive(&r, 3000)) {
        EXPECT_NE(fakephone::messageType(r.message), c.answer) << "on channel " << int(r.channel);
      }
      EXPECT_TRUE(phone->link().waitClosed(3000));
    }
  }
}

// The head unit's TLS client offers forward-secret AEAD suites only (ECDHE
// with AES-GCM or ChaCha20-Poly1305), TLS 1.2 and no compression, as read
// from the ClientHello it sends; the phone picks the first of them.
TEST_F(Security, ClientHelloOffersOnlyForwardSecretAeadSuites) {
  startLink();
  ASSERT_EQ(phone->connect(5000), 0);
  fakephone::ClientHello hello;
  ASSERT_TRUE(fakephone::parseClientHello(phone->clientHello(), &hello));
  EXPECT_EQ(hello.version, 0x0303);
  EXPECT_EQ(hello.compression, Bytes{0});
  const std::set<uint16_t> aead = {0xC02B, 0xC02C, 0xC02F, 0xC030, 0xCCA8, 0xCCA9};
  constexpr uint16_t kRenegotiationInfoScsv = 0x00FF;  // a signal, not a suite
  std::set<uint16_t> offered;
  for (uint16_t suite : hello.suites) {
    if (suite == kRenegotiationInfoScsv) continue;
    EXPECT_EQ(aead.count(suite), 1u) << "suite 0x" << std::hex << suite;
    offered.insert(suite);
  }
  EXPECT_EQ(offered, aead);
  EXPECT_EQ(phone->tls().cipher(), "ECDHE-ECDSA-AES256-GCM-SHA384");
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
