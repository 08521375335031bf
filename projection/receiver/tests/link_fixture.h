/*
 * Joins a receiver and a fake phone in one process, over a socket pair or loopback TCP, so a test
 * can check both directions of the link. What the phone sends passes through the transport into
 * the receiver, whose callbacks turn it into text lines and copied payload blocks in one shared
 * EventLog. What the receiver answers is read back through the phone, while CapturingTransport
 * also keeps the raw bytes. The receiver is initialised before the link starts, and teardown stops
 * the transport threads before it shuts the receiver down. The recorders hold plain pointers to
 * the log, so the log has to outlive them.
 */
#pragma once
// A whole receiver (controller, endpoints, transport threads) against the
// fake phone, and callbacks that record what reaches the session layer.
#include <projproto/control.pb.h>
#include <projproto/endpoints.pb.h>
#include <projproto/media.pb.h>
#include <projproto/services.pb.h>

#include <condition_variable>
#include <sstream>
#include <string>

#include <proj/audio_source.h>
#include <proj/bluetooth.h>
#include <proj/input_source.h>
#include <proj/media_browser.h>
#include <proj/media_playback_status.h>
#include <proj/media_sink.h>
#include <proj/navigation_status.h>
#include <proj/phone_status.h>
#include <proj/sensor_source.h>
#include <proj/vendor_extension.h>
#include <proj/wifi_projection.h>

#include "support.h"

namespace projtest {

using fakephone::FakePhone;

// What the callbacks saw, as short text lines, in order.
class EventLog {
 public:
  // Wakes the waiters on each new line; they test their condition again under the same mutex, so
  // no line slips in between check and sleep.
  void add(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
    cv.notify_all();
  }
  // Does not wake anyone, because waiters look at the lines only. Callbacks therefore store their
  // bytes first and add the line second.
  void addData(const Bytes& b) {
    std::lock_guard<std::mutex> l(mu);
    data.push_back(b);
  }
  // Returns a copy made under the lock, so the caller can walk it while callbacks go on adding
  // lines.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  std::vector<Bytes> dataBlocks() {
    std::lock_guard<std::mutex> l(mu);
    return data;
  }
  bool has(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& x : events)
      if (x == e) return true;
    return false;
  }
  // Any line starting with prefix.
  bool any(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& x : events)
      if (x.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Matches the whole line and looks at past lines first, so an event that came before the call
  // returns true at once. False means the time ran out.
  bool waitFor(const std::string& e, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
      for (auto& x : events)
        if (x == e) return true;
      return false;
    });
  }
  // Counts from the start of the log, not from this call: with 3 lines already there, waiting for
  // 2 more means passing 5.
  bool waitCount(size_t n, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return events.size() >= n; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<Bytes> data;
};

// Joins the parts with colons through a stream, so a bool appears as 1 or 0: ev("battery", 80, 60,
// true) gives "battery:80:60:1". Tests compare these strings exactly, so a changed part order or
// separator breaks them.
template <typename... A>
std::string ev(const A&... parts) {
  std::ostringstream o;
  // The separator goes before each part but the first, which leaves no colon at either end.
  bool first = true;
  ((o << (first ? "" : ":") << parts, first = false), ...);
  return o.str();
}

class ControllerEvents : public proj::IControllerCallbacks {
 public:
  explicit ControllerEvents(EventLog* log) : log(log) {}
  void serviceDiscoveryRequestCallback(const std::string& a, const std::string& b,
                                       const std::string& c, const std::string& d,
                                       const std::string& e) override {
    log->add(ev("discovery", a, b, c, d, e));
  }
  void unrecoverableErrorCallback(proj::MessageStatus err) override { log->add(ev("error", err)); }
  void bugreportRequestCallback(int64_t ts) override { log->add(ev("bugreport", ts)); }
  void pingResponseCallback(int64_t ts) override { log->add(ev("pingresponse", ts)); }
  void navigationFocusCallback(proj::NavFocusType t) override { log->add(ev("navfocus", t)); }
  void byeByeRequestCallback(proj::ByeByeReason r) override { log->add(ev("byebye", r)); }
  void byeByeResponseCallback() override { log->add("byebyeresponse"); }
  void voiceSessionNotificationCallback(proj::VoiceSessionStatus s) override {
    log->add(ev("voice", s));
  }
  void audioFocusRequestCallback(proj::AudioFocusRequestType r) override {
    log->add(ev("audiofocus", r));
  }
  void carConnectedDevicesRequestCallback() override { log->add("devicesrequest"); }
  void userSwitchRequestCallback(const proj::ConnectedDeviceStruct& d) override {
    log->add(ev("userswitch", d.deviceName, d.deviceId));
  }
  void batteryStatusNotificationCallback(int level, int remaining, bool critical) override {
    log->add(ev("battery", level, remaining, critical));
  }
  EventLog* log;
};

// Takes the callback interface as its base, so the audio and video sinks share one recorder and
// their lines look the same.
template <typename Base>
class SinkEvents : public Base {
 public:
  explicit SinkEvents(EventLog* log) : log(log) {}
  // Leaves its own line and no bytes, so a test can tell that a frame came through the overload
  // without a buffer.
  void dataAvailableCallback(int, uint64_t, uint8_t*, uint32_t) override {
    log->add("data-without-buffer");
  }
  void dataAvailableCallback(int session, uint64_t ts, const proj::shared_ptr<proj::IoBuffer>& buf,
                             uint8_t* data, uint32_t length) override {
    // The pointer must lie inside the buffer it came with.
    const bool inside = buf && data >= buf->data() && data + length <= buf->data() + buf->size();
    // The bytes go in before the line: a test woken by the "data" line finds its block in
    // dataBlocks() already.
    log->addData(Bytes(data, data + length));
    log->add(ev("data", session, ts, length, inside ? "in" : "OUT"));
  }
  // Codec bytes land in the same list as media frames, so the index of a block counts both kinds
  // in order of arrival.
  void codecConfigCallback(uint8_t* data, uint32_t length) override {
    log->addData(Bytes(data, data + length));
    log->add(ev("codec", length));
  }
  int setupCallback(int type) override {
    log->add(ev("setup", type));
    return setupResult;
  }
  void playbackStartCallback(int session) override { log->add(ev("start", session)); }
  void playbackStopCallback(int session) override { log->add(ev("stop", session)); }
  EventLog* log;
  // What setupCallback answers. No lock guards it, so set it before the phone sends its setup
  // message.
  int setupResult = 0;
};

class VideoEvents : public SinkEvents<proj::IVideoSinkCallbacks> {
 public:
  using SinkEvents::SinkEvents;
  void sourceVideoConfigCallback(int index) override { log->add(ev("videoconfig", index)); }
  void videoFocusCallback(int mode, int reason) override { log->add(ev("videofocus", mode, reason)); }
};
using AudioEvents = SinkEvents<proj::IAudioSinkCallbacks>;

class MicEvents : public proj::IAudioSourceCallbacks {
 public:
  explicit MicEvents(EventLog* log) : log(log) {}
  void ackCallback(int session, uint32_t ack) override { log->add(ev("micack", session, ack)); }
  int microphoneRequestCallback(bool open, bool nc, bool ec, int maxUnacked) override {
    log->add(ev("mic", open, nc, ec, maxUnacked));
    return result;
  }
  void channelClosedCallback() override { log->add("micclosed"); }
  EventLog* log;
  // Handed back as it is by microphoneRequestCallback; a test that wants another answer sets it
  // before the request is sent.
  int result = 7;
};

class NavEvents : public proj::INavigationStatusCallbacks {
 public:
  explicit NavEvents(EventLog* log) : log(log) {}
  void navigationStatusCallback(int status) override { log->add(ev("navstatus", status)); }
  // The brackets make an empty image visible: road "A1", side 1, event 2, no image, angle 90 and
  // number 3 give "turn:A1:1:2:[]:90:3".
  void navigationNextTurnCallback(const std::string& road, int side, int event,
                                  const std::string& image, int angle, int number) override {
    log->add(ev("turn", road, side, event, "[" + image + "]", angle, number));
  }
  void navigationNextTurnDistanceCallback(int meters, int seconds, int e3,
                                          proj::NavDistanceUnit unit) override {
    log->add(ev("distance", meters, seconds, e3, unit));
  }
  EventLog* log;
};

class WifiEvents : public proj::IWifiProjectionCallbacks {
 public:
  explicit WifiEvents(EventLog* log) : log(log) {}
  void onWifiCredentialsRequest(proj::CarWifiCredentialsStruct* c) override {
    // The line is logged before the struct is filled, so a test that sees it can't yet take the
    // answer as given; it has to wait for the reply itself.
    log->add("wifirequest");
    *c = creds;
  }
  EventLog* log;
  // Copied into the receiver's struct on each request, so fill it in before the phone asks.
  proj::CarWifiCredentialsStruct creds;
};

class BluetoothEvents : public proj::IBluetoothCallbacks {
 public:
  explicit BluetoothEvents(EventLog* log) : log(log) {}
  void onPairingRequest(const std::string& address, int type) override {
    log->add(ev("pairing", address, type));
  }
  void onAuthenticationResult(int status) override { log->add(ev("authresult", status)); }
  EventLog* log;
};

// One line for the status, one per call.
class PhoneEvents : public proj::IPhoneStatusCallbacks {
 public:
  explicit PhoneEvents(EventLog* log) : log(log) {}
  void phoneStatusCallback(const proj::PhoneStatusStruct& s) override {
    log->add(ev("phone", s.callCount, s.signalStrength));
    // Two calls give three lines, each added under its own lock. A test that waits for the "phone"
    // line alone may look before the "call" lines are in, so it should wait for the last one.
    for (int i = 0; i < s.callCount; i++) {
      const proj::PhoneCallStruct& c = s.calls[i];
      log->add(ev("call", c.state, c.callerNumber, c.callerId, c.callerNumberType,
                  c.durationSeconds, "[" + c.thumbnail + "]"));
    }
  }
  EventLog* log;
};

class PlaybackEvents : public proj::IMediaPlaybackStatusCallbacks {
 public:
  explicit PlaybackEvents(EventLog* log) : log(log) {}
  void mediaPlaybackStatusCallback(const proj::MediaPlaybackStatusStruct& s) override {
    log->add(ev("playback", s.state, s.source, s.duration, s.shuffle, s.repeat, s.repeatOne));
  }
  void mediaPlaybackMetadataCallback(const proj::MediaPlaybackMetadataStruct& m) override {
    log->add(ev("metadata", m.song, m.album, m.artist, "[" + m.albumArt + "]", m.playlist,
                m.duration, m.rating));
  }
  EventLog* log;
};

// One line for the node, one per entry of its array.
class BrowserEvents : public proj::IMediaBrowserCallbacks {
 public:
  explicit BrowserEvents(EventLog* log) : log(log) {}
  // Returns joined text that the callers pass to ev() as a single part, so the fields end up flat:
  // path "p", name "n" and no art become "source:p:n:[]".
  static std::string source(const proj::MediaSourceStruct& s) {
    return ev(s.path, s.name, "[" + s.albumArt + "]");
  }
  static std::string list(const proj::MediaListStruct& l) {
    return ev(l.path, l.type, l.name, "[" + l.albumArt + "]");
  }
  static std::string song(const proj::MediaSongStruct& s) {
    return ev(s.path, s.name, s.artist, s.album);
  }
  void rootNodeCallback(const proj::MediaRootNodeStruct& n) override {
    log->add(ev("root", n.path, n.sourceCount));
    for (int i = 0; i < n.sourceCount; i++) log->add(ev("source", source(n.sources[i])));
  }
  // The source's three fields come before start, total and the count, so a node with two lists
  // reads like "sourcenode:p:n:[]:0:10:2" and is followed by two "list" lines.
  void sourceNodeCallback(const proj::MediaSourceNodeStruct& n) override {
    log->add(ev("sourcenode", source(n.source), n.start, n.total, n.listCount));
    for (int i = 0; i < n.listCount; i++) log->add(ev("list", list(n.lists[i])));
  }
  void listNodeCallback(const proj::MediaListNodeStruct& n) override {
    log->add(ev("listnode", list(n.list), n.start, n.total, n.songCount));
    for (int i = 0; i < n.songCount; i++) log->add(ev("song", song(n.songs[i])));
  }
  void songNodeCallback(const proj::MediaSongNodeStruct& n) override {
    log->add(ev("songnode", song(n.song), "[" + n.albumArt + "]", n.duration));
  }
  EventLog* log;
};

class VendorEvents : public proj::IVendorExtensionCallbacks {
 public:
  explicit VendorEvents(EventLog* log) : log(log) {}
  int dataAvailable(uint8_t* data, uint32_t length) override {
    log->addData(Bytes(data, data + length));
    log->add(ev("vec", length));
    return result;
  }
  EventLog* log;
  // Returned to the receiver from dataAvailable after the bytes and the line are recorded, so a
  // non-zero answer still leaves both in the log.
  int result = 0;
};

// Keeps every byte the head unit wrote.
class CapturingTransport : public SocketTransport {
 public:
  using SocketTransport::SocketTransport;
  ~CapturingTransport() override {
    // Stop here: the base would stop the threads only after this part is gone.
    requestStop();
    // The writer thread calls the write() below, which uses mu and written, so it must have ended
    // before those members are destroyed.
    waitForExit();
  }
  // Records only what the base accepted: if 10 of 100 bytes go out, 10 are kept, and the rest are
  // added when they are written later, so nothing is stored twice. The lock is taken after the
  // base call, so a stalled write does not block all().
  int write(const uint8_t* buf, size_t len) override {
    int n = SocketTransport::write(buf, len);
    if (n > 0) {
      std::lock_guard<std::mutex> l(mu);
      written.insert(written.end(), buf, buf + n);
    }
    return n;
  }
  Bytes all() {
    std::lock_guard<std::mutex> l(mu);
    return written;
  }

 private:
  std::mutex mu;
  Bytes written;
};

// An empty needle is found in any non-empty hay, but not in an empty one, where begin and end are
// the same.
inline bool containsBytes(const Bytes& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class LinkFixture : public ::testing::Test {
 protected:
  // Before the receiver: the callbacks it owns write here until it is gone.
  EventLog log;
  fakephone::TestPki pki;
  // Initialised from pki, and members are built in the order they are declared, so pki has to stay
  // above it.
  fakephone::KeyPair hu = pki.headUnit();
  // Read when startLink issues the phone's certificate; a test that wants a special one changes
  // this before starting the link.
  fakephone::CertSpec phoneCert;
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  std::unique_ptr<CapturingTransport> transport;
  std::unique_ptr<FakePhone> phone;
  // False when the code under test fills the controller and calls
  // ProjReceiver::init itself (the session layer's core controller does).
  bool initReceiverInSetUp = true;
  // > 0: the phone's receive buffer on a TCP link (small: the head unit's
  // writes stall soon after the phone stops reading).
  int phoneReceiveBuffer = 0;

  void SetUp() override {
    // A failed assertion in initReceiver returns only from that function. Nothing may follow it
    // here that relies on a ready receiver; googletest then skips the test body but still runs
    // TearDown.
    if (initReceiverInSetUp) initReceiver();
  }
  // Fills the controller the way the session layer does and wires rx.
  void initReceiver() {
    proj::Controller& c = rx->controller();
    c.vehicleMake = "Make";
    c.vehicleModel = "Model";
    c.vehicleModelYear = "2024";
    c.vehicleId = "VIN1";
    c.headUnitMake = "HuMake";
    c.headUnitModel = "HuModel";
    c.headUnitSoftwareBuild = "build7";
    c.headUnitSoftwareVersion = "1.2";
    c.driverPosition = 1;
    c.sessionConfiguration = 5;
    c.displayName = "Car";
    // The root comes from the same pki that issues the phone's certificate in startLink, and the
    // phone is given that root too, so each side can check the other.
    ASSERT_TRUE(c.setClientCreds(pki.rootCertPem().c_str(), hu.certPem.c_str(),
                                 hu.keyPem.c_str()));
    ASSERT_TRUE(rx->init(proj::shared_ptr<proj::IControllerCallbacks>(new ControllerEvents(&log))));
  }
  void TearDown() override {
    // Ends the reader and writer threads first, so neither is still working in the receiver when
    // it shuts down. Does nothing if the link never started or StopLinkOnExit has already dropped
    // it.
    transport.reset();
    rx->shutdown();
  }
  // Declared after a test's own endpoints: the link threads stop before
  // those endpoints go, also when the test ends early.
  struct StopLinkOnExit {
    LinkFixture* f;
    ~StopLinkOnExit() { f->transport.reset(); }
  };

  // Threads running, version request queued; the phone not yet answered.
  void startLink(bool tcp = false) {
    int phoneFd = -1, huFd = -1;
    if (tcp) {
      uint16_t port = 0;
      int lfd = fakephone::listenLoopback(&port);
      ASSERT_GE(lfd, 0);
      // Connecting before accepting works on one thread, because the kernel completes the
      // connection for a listening socket and holds it until accept picks it up.
      auto link = fakephone::FdTransport::connectTcp("127.0.0.1", port, 2000, phoneReceiveBuffer);
      huFd = fakephone::acceptWithin(lfd, 2000);
      ::close(lfd);
      ASSERT_TRUE(link);
      ASSERT_GE(huFd, 0);
      phone = std::make_unique<FakePhone>(std::move(link), pki.rootCertPem(), pki.issue(phoneCert));
    } else {
      ASSERT_TRUE(fakephone::FdTransport::socketPair(&phoneFd, &huFd));
      phone = std::make_unique<FakePhone>(std::make_unique<fakephone::FdTransport>(phoneFd),
                                          pki.rootCertPem(), pki.issue(phoneCert));
    }
    transport = std::make_unique<CapturingTransport>(rx, huFd);
    // The threads run before the receiver starts, so the version request queued next has a writer
    // to send it.
    ASSERT_TRUE(transport->start());
    startReceiver();
  }
  // Sends the version request; a fixture whose code under test starts the
  // receiver itself does that here.
  virtual void startReceiver() { ASSERT_EQ(rx->start(), 0); }
  // Up to an installed TLS session.
  void connect(bool tcp = false) {
    startLink(tcp);
    ASSERT_EQ(phone->connect(5000), 0);
    // The phone finishing its handshake does not show that the head unit has installed its own
    // session, which happens on another thread. Without this wait a test could go on too early.
    ASSERT_TRUE(waitFor([&] { return rx->channelManager().sslWrapper() != nullptr; }));
  }

  // Takes the body without its type and encrypts it; malformed bodies or messages in clear go
  // through sendRawMsg, which sends the bytes as given.
  bool send(uint8_t channel, uint16_t type, const google::protobuf::MessageLite& body) {
    return phone->sendMessage(channel, fakephone::message(type, body), true);
  }
  bool sendRawMsg(uint8_t channel, const Bytes& msg, bool encrypted = true) {
    return phone->sendMessage(channel, msg, encrypted);
  }
  // The next message from the head unit.
  FakePhone::Received next(int timeoutMs = 3000) {
    // On a timeout the test is marked failed but goes on, and the caller gets a default Received,
    // so later checks on it may fail as well.
    FakePhone::Received r;
    EXPECT_TRUE(phone->receive(&r, timeoutMs)) << "nothing from the head unit";
    return r;
  }
  // Opens a channel to a service and expects it accepted.
  void openChannel(uint8_t channel, int serviceId) {
    // The request travels on the channel it wants to open, not on channel 0, and the answer is
    // expected there too.
    ASSERT_TRUE(phone->sendMessage(channel, fakephone::channelOpenRequest(0, serviceId), true,
                                   true));
    FakePhone::Received r = next();
    ASSERT_EQ(r.channel, channel);
    ASSERT_EQ(fakephone::messageType(r.message), proj::MSG_CHANNEL_OPEN_RESPONSE);
    projproto::ChannelOpenResponse resp;
    ASSERT_TRUE(fakephone::parseBody(r.message, &resp));
    ASSERT_EQ(resp.status(), 0);
    // The endpoint learns of the open just after the answer is queued.
    proj::ProtocolEndpointBase* e = rx->router().service(static_cast<uint8_t>(serviceId));
    // The id is cut to 8 bits for this lookup, so it must lie in 0 to 255: 300 would look up
    // service 44.
    ASSERT_TRUE(e != nullptr && waitFor([&] { return e->isChannelOpen(); }));
  }
  // A ping round trip: whatever the head unit sent before it comes first.
  // True when the very next message is the answer to this ping.
  bool nothingPendingBeforePing(int64_t stamp = 4242) {
    // Takes exactly one message off the phone. If something else was pending, that message is used
    // up, the result is false, and the ping's answer is still to be read.
    projproto::PingRequest ping;
    ping.set_timestamp(stamp);
    if (!send(0, proj::MSG_PING_REQUEST, ping)) return false;
    FakePhone::Received r = next();
    if (r.channel != 0 || fakephone::messageType(r.message) != proj::MSG_PING_RESPONSE) return false;
    projproto::PingResponse resp;
    // The stamp ties the answer to this ping; use different stamps when a test may have older ping
    // answers waiting.
    return fakephone::parseBody(r.message, &resp) && resp.timestamp() == stamp;
  }
  template <typename M>
  M expect(uint8_t channel, uint16_t type) {
    // Checks the very next message and skips none, so unrelated messages must be read first. The
    // checks don't stop the test, and after a failure the returned message may be empty or half
    // filled.
    M m;
    FakePhone::Received r = next();
    EXPECT_EQ(r.channel, channel);
    EXPECT_EQ(fakephone::messageType(r.message), type);
    EXPECT_TRUE(r.flags & fakephone::kFlagEncrypted);
    EXPECT_TRUE(fakephone::parseBody(r.message, &m));
    return m;
  }
  // The unexpected-message answer on a channel, in clear or not.
  void expectUnexpected(uint8_t channel, bool encrypted) {
    FakePhone::Received r = next();
    EXPECT_EQ(r.channel, channel);
    // Compares the whole message, so an answer with the right two bytes and a body after them
    // fails too.
    EXPECT_EQ(r.message, (Bytes{0x00, 0xFF}));
    // Checks the flag both ways: an encrypted answer fails where one in clear is expected, and the
    // reverse.
    EXPECT_EQ((r.flags & fakephone::kFlagEncrypted) != 0, encrypted);
  }
};

// Builds two zero bytes, the timestamp in 8 bytes and then the payload, which therefore starts at
// index 10; an empty payload gives a 10-byte message.
inline Bytes mediaData(uint64_t ts, const Bytes& payload) {
  Bytes m{0x00, 0x00};
  // Highest byte first: for ts 0x0102 the shifts run from 56 down to 0, giving six zero bytes,
  // then 0x01 at shift 8 and 0x02 at shift 0.
  for (int i = 0; i < 8; i++) m.push_back(static_cast<uint8_t>(ts >> (56 - 8 * i)));
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // The i >> 8 term keeps the bytes from repeating every 256: with seed 1, index 0 gives 1 but
  // index 256 gives 1792 + 1 + 1, which is 2 in one byte. A block moved by 256 bytes therefore
  // compares unequal.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

}  // namespace projtest
