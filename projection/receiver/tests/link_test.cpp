// Whole links: the transport threads against the fake phone over a socket.
#include <hu/logcapture.h>
#include <hu/testproc.h>
#include <projproto/control.pb.h>

#include "support.h"

using namespace proj;
using namespace projtest;

namespace {

// Stands in for the control endpoint's handshake: version response starts
// the TLS client, type-3 messages drive it, success installs the session.
class HandshakeEndpoint : public RecordingEndpoint {
 public:
  // The router, channel manager and SSL wrapper are borrowed pointers. In LinkTest they are
  // members declared ahead of the endpoint, so they outlive it.
  HandshakeEndpoint(MessageRouter* r, ChannelManager* cm, SslWrapper* ssl)
      : RecordingEndpoint(r, 0), mCm(cm), mSsl(ssl) {}
  MessageStatus routeMessage(uint8_t ch, uint16_t type,
                             const shared_ptr<IoBuffer>& m) override {
    // The version response holds no TLS bytes. The empty input makes the client side speak first,
    // and its opening bytes go out from step.
    if (type == 2) return step(nullptr, 0);
    // The message still begins with its two-byte type, which has to be skipped: the TLS engine
    // must see nothing but the handshake bytes.
    if (type == 3) return step(m->raw() + 2, m->length() - 2);
    // Handshake traffic is consumed above and never recorded, so a test that waits on count()
    // starts from zero after connect().
    return RecordingEndpoint::routeMessage(ch, type, m);
  }

 private:
  MessageStatus step(const uint8_t* in, size_t len) {
    IoBuffer out;
    int r = mSsl->handshake(in, len, &out);
    // Any result but 1 leaves the handshake unfinished. Output is sent only if there is some,
    // because a round may just need more input from the phone.
    if (r != 1) {
      if (out.length() > 0) queueOutgoingUnencrypted(out.raw(), out.length());
      return STATUS_SUCCESS;
    }
    projproto::AuthResponse auth;
    auth.set_status(mSsl->verifyPeer());
    // The wrapper is installed before the response is queued, so it is in place by the time the
    // phone can read that response and start sending encrypted messages. A peer that fails
    // verification still gets the response with its status, but no wrapper.
    if (auth.status() == STATUS_SUCCESS) mCm->setSslWrapper(mSsl);
    IoBuffer msg;
    MessageRouter::marshallProto(4, auth, &msg);
    // This goes out through the unencrypted call even though the wrapper may now be installed,
    // since the phone still expects the response in the clear.
    queueOutgoingUnencrypted(msg.raw(), msg.length());
    return STATUS_SUCCESS;
  }
  ChannelManager* mCm;
  SslWrapper* mSsl;
};

// Builds the receiver by hand around one end of a socket pair, with a fake phone on the other end.
// SetUp leaves the link running but without TLS; a test that needs encryption calls connect()
// first.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rx->channelManager().init(&rx->router());
    rx->router().init(&rx->channelManager());
    rx->router().registerService(&control);
    // Channel 0 is mapped, registered and reported open directly, because no channel-open exchange
    // takes place for it. The handshake messages could not reach the control endpoint otherwise.
    rx->router().setupMapping(0, 0);
    rx->channelManager().registerChannel(0, -128);
    control.onChannelOpened(0);
    // The sink can run on a transport thread while the test body reads the list, so both sides
    // take errMu.
    rx->router().setUnrecoverableErrorSink([this](MessageStatus s) {
      std::lock_guard<std::mutex> l(errMu);
      errors.push_back(s);
    });
    // Both ends are given the same root certificate, which lets each verify the other's key pair.
    ASSERT_TRUE(ssl.init(pki.rootCertPem().c_str(), hu.certPem.c_str(), hu.keyPem.c_str()));
    int phoneFd, huFd;
    ASSERT_TRUE(fakephone::FdTransport::socketPair(&phoneFd, &huFd));
    phone = std::make_unique<fakephone::FakePhone>(std::make_unique<fakephone::FdTransport>(phoneFd),
                                                   pki.rootCertPem(), pki.phone());
    transport = std::make_unique<SocketTransport>(rx, huFd);
    // Starting comes last, since the threads may deliver a message at once and everything they use
    // has to be wired by then.
    ASSERT_TRUE(transport->start());
  }
  // The transport goes first because its threads use the router, the channel manager and the SSL
  // wrapper. This also runs after a failed SetUp, when transport may still be null, and reset()
  // accepts that.
  void TearDown() override {
    transport.reset();
    rx->router().shutdown();
    rx->channelManager().shutdown();
    ssl.shutdown();
  }
  // Version exchange and handshake over the wire.
  void connect() {
    const Bytes version = fakephone::versionRequest();
    // The head unit speaks first. The phone's answer and the TLS rounds then pass through
    // HandshakeEndpoint on the receiver's side while phone->connect() plays the other part.
    ASSERT_EQ(rx->channelManager().queueOutgoingUnencrypted(0, false, version.data(),
                                                            version.size()),
              STATUS_SUCCESS);
    // A failed ASSERT here leaves only connect(), not the test that called it.
    ASSERT_EQ(phone->connect(5000), 0);
    ASSERT_EQ(rx->channelManager().sslWrapper(), &ssl);
  }

  fakephone::TestPki pki;
  fakephone::KeyPair hu = pki.headUnit();
  shared_ptr<ProjReceiver> rx{new ProjReceiver};
  SslWrapper ssl;
  // Declared after rx and ssl because it takes their addresses; destruction in reverse order then
  // removes it before them.
  HandshakeEndpoint control{&rx->router(), &rx->channelManager(), &ssl};
  std::vector<MessageStatus> errorList() {
    std::lock_guard<std::mutex> l(errMu);
    return errors;
  }
  std::mutex errMu;
  std::vector<MessageStatus> errors;
  std::unique_ptr<fakephone::FakePhone> phone;
  std::unique_ptr<SocketTransport> transport;
};

// Builds a message that names its own channel and sequence number. The leading 0x80 0x01 is
// neither handshake type, so the control endpoint records it. The filler depends on position,
// sequence and channel: for channel 2 and seq 1, byte 7 is 7 + 31 + 2 = 40. A fragment from
// another message therefore shows up in a plain comparison.
Bytes numbered(uint8_t channel, uint32_t seq, size_t size) {
  Bytes m(std::max<size_t>(size, 7));
  m[0] = 0x80;
  m[1] = 0x01;
  m[2] = channel;
  for (int i = 0; i < 4; i++) m[3 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  for (size_t i = 7; i < m.size(); i++) m[i] = static_cast<uint8_t>(i + seq * 31 + channel);
  return m;
}

// Every seventh message is large enough to need fragments: seq 0 gives 20000 and seq 7 gives
// 20007. The others run from 7 to 3006 bytes, for example 1004 for seq 1 and 995 for seq 4, so
// numbered() never has to raise the size.
size_t sizeFor(uint32_t seq) { return seq % 7 == 0 ? 20000 + seq : 7 + (seq * 997) % 3000; }

TEST_F(LinkTest, MessagesCrossBothWaysAfterARealHandshake) {
  connect();
  // Phone to head unit, whole and fragmented.
  std::vector<Bytes> sent;
  for (uint32_t seq = 0; seq < 20; seq++) {
    sent.push_back(numbered(0, seq, sizeFor(seq)));
    ASSERT_TRUE(phone->sendMessage(0, sent.back(), true));
  }
  // All twenty are sent before any is checked, so this also covers messages arriving back to back.
  ASSERT_TRUE(waitFor([&] { return control.count() == sent.size(); }, 5000));
  auto got = control.messages();
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(got[i].bytes, sent[i]) << i;

  // Head unit to phone.
  for (uint32_t seq = 0; seq < 20; seq++) {
    const Bytes m = numbered(0, seq, sizeFor(seq));
    // One message is in flight at a time here, so a mismatch belongs to the sequence number just
    // sent.
    ASSERT_EQ(rx->channelManager().queueOutgoing(0, false, m.data(), m.size()), STATUS_SUCCESS);
    fakephone::FakePhone::Received r;
    ASSERT_TRUE(phone->receive(&r, 5000));
    EXPECT_TRUE(r.flags & FLAG_ENCRYPTED);
    EXPECT_EQ(r.message, m);
  }
  EXPECT_TRUE(rx->channelManager().isRunning());
}

TEST_F(LinkTest, SeveralSendersLoseAndCorruptNothing) {
  connect();
  constexpr int kSenders = 4;
  constexpr uint32_t kPerSender = 60;
  // Only the channel manager has to know these channels. Nothing comes in on them, so no service
  // is mapped.
  for (int c = 1; c <= kSenders; c++) rx->channelManager().registerChannel(c, 0);
  std::vector<std::thread> senders;
  for (int c = 1; c <= kSenders; c++) {
    senders.emplace_back([this, c] {
      for (uint32_t seq = 0; seq < kPerSender; seq++) {
        const Bytes m = numbered(static_cast<uint8_t>(c), seq, sizeFor(seq));
        rx->channelManager().queueOutgoing(static_cast<uint8_t>(c), false, m.data(), m.size());
      }
    });
  }
  // Channels count from 1, so slot 0 stays unused.
  uint32_t next[kSenders + 1] = {};
  for (uint32_t i = 0; i < kSenders * kPerSender; i++) {
    fakephone::FakePhone::Received r;
    ASSERT_TRUE(phone->receive(&r, 5000)) << "after " << i << " messages";
    // The channel is checked before it indexes next[].
    ASSERT_GE(r.channel, 1);
    ASSERT_LE(r.channel, kSenders);
    // Channels may interleave in any order, but within one channel the messages must arrive in the
    // order queued. A lost, repeated or swapped message breaks the comparison at once.
    const uint32_t seq = next[r.channel]++;
    ASSERT_EQ(r.message, numbered(r.channel, seq, sizeFor(seq))) << int(r.channel) << "/" << seq;
  }
  for (auto& t : senders) t.join();
  for (int c = 1; c <= kSenders; c++) EXPECT_EQ(next[c], kPerSender);
  EXPECT_TRUE(errorList().empty());
}

TEST_F(LinkTest, FramingErrorEndsTheLinkWithoutNotification) {
  hu::LogCapture log;
  // Before TLS, a fragment with nothing under way.
  ASSERT_TRUE(phone->sendRaw(fakephone::encodeFrame(0, FRAG_MIDDLE, Bytes(5, 1))));
  ASSERT_TRUE(waitFor([&] { return transport->isStopRequested(); }));
  // waitForExit() blocks, so it runs on its own thread and the wait here can be bounded.
  auto exited = std::async(std::launch::async, [&] { transport->waitForExit(); });
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Comparing the whole list also proves that the error was reported exactly once.
  EXPECT_EQ(errorList(), std::vector<MessageStatus>{STATUS_FRAMING_ERROR});
  EXPECT_TRUE(log.contains("Reader thread exiting."));
  // The descriptor is closed only after both threads have left, and the phone's end is checked
  // after that.
  transport->closeFd();
  // The phone sees the link end, and never the 0xFF 0xFF notification.
  fakephone::WireFrame f;
  EXPECT_FALSE(phone->link().readFrame(&f, 500));
  EXPECT_TRUE(phone->link().waitClosed(1000));
}

// An idle link: neither of the head unit's threads wakes while the phone
// sends nothing and nothing is queued for it; a message then still crosses
// both ways at once.
TEST_F(LinkTest, IdleLinksThreadsSleepUntilSomethingComes) {
  connect();
  // process_wakeups looks threads up by name, so each gets one that nothing else in the process is
  // likely to use.
  ASSERT_TRUE(transport->readerThread().setName("idle-reader"));
  ASSERT_TRUE(transport->writerThread().setName("idle-writer"));
  const char* names[] = {"idle-reader", "idle-writer"};
  long before[2];
  for (int i = 0; i < 2; i++) {
    // Taken after connect(), so wake-ups from the handshake do not count. A negative value means
    // the thread could not be measured.
    before[i] = hu::test::process_wakeups(getpid(), names[i]);
    ASSERT_GE(before[i], 0) << names[i];
  }
  // The window only bounds the watch: what fails is a count of wake-ups.
  int woke = -1;
  // Here waitFor succeeding is the failure. Ten wake-ups within 500 ms is one every 50 ms on
  // average, so a thread that polls every 20 ms would be caught, while a few stray wake-ups pass.
  EXPECT_FALSE(waitFor(
      [&] {
        for (int i = 0; i < 2; i++)
          if (hu::test::process_wakeups(getpid(), names[i]) - before[i] >= 10) woke = i;
        return woke >= 0;
      },
      500))
      << (woke >= 0 ? names[woke] : "") << " woke while nothing came";
  const Bytes in = numbered(0, 1, 50);
  ASSERT_TRUE(phone->sendMessage(0, in, true));
  ASSERT_TRUE(waitFor([&] { return control.count() == 1; }, 5000));
  EXPECT_EQ(control.messages()[0].bytes, in);
  const Bytes out = numbered(0, 2, 50);
  ASSERT_EQ(rx->channelManager().queueOutgoing(0, false, out.data(), out.size()), STATUS_SUCCESS);
  fakephone::FakePhone::Received r;
  ASSERT_TRUE(phone->receive(&r, 5000));
  EXPECT_EQ(r.message, out);
}

TEST_F(LinkTest, PhoneHangingUpStopsBothThreads) {
  // There is no connect() first: the hang-up has to stop the threads even before a handshake.
  phone->link().close();
  ASSERT_TRUE(waitFor([&] { return transport->isStopRequested(); }));
  auto exited = std::async(std::launch::async, [&] { transport->waitForExit(); });
  EXPECT_EQ(exited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
