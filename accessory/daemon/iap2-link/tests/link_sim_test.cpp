// The link against the simulated device, on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <hu/clock.h>
#include <hu/logcapture.h>

#include <numeric>

#include "harness.h"

namespace {

using namespace iap2test;
using iap2sim::Frame;
using Bytes = std::vector<uint8_t>;

// The window and the packet size follow the accessory; the other device values keep the
// simulator's defaults. A test that makes the device counter-propose must therefore set the
// time-outs and counts itself, or the proposal differs in more than it means to.
iap2sim::Config deviceFor(const iAP2LinkSynParams& acc) {
  iap2sim::Config c;
  c.params.maxOutstanding = acc.maxOutstanding;
  c.params.maxPacketSize = acc.maxPacketSize;
  return c;
}

// The predicate is a pointer to a const member function, so one loop serves isSyn, isEak and the
// rest. Callers pass the device's whole record, which includes the handshake unless clearReceived
// was called first.
size_t countFrames(const std::vector<Frame>& frames, bool (Frame::*pred)() const) {
  size_t n = 0;
  for (auto& f : frames)
    if ((f.*pred)()) n++;
  return n;
}

// Keeps the order of arrival. A retransmission is a frame of its own here, so the size of the
// result counts transmissions, not distinct sequence numbers.
std::vector<Frame> dataFrames(iap2sim::Device& d) {
  std::vector<Frame> out;
  for (auto& f : d.received())
    if (f.isData()) out.push_back(f);
  return out;
}

// 256 * 7 is a multiple of 256, so seed + i * 7 alone would repeat every 256 bytes; the i >> 8
// term moves each block on by one. With seed 1, byte 0 is 1 and byte 256 is 2, so a lost or
// swapped block shows in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7 + (i >> 8));
  return b;
}

// Lets the link thread and the device settle (real time; virtual time stands).
void settle(int ms = 30) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The clock is a member of the fixture, so each test starts with a fresh one and it outlives the
// Harness made in the test body. Tests move protocol time with advance_ms, while settle and
// waitFor spend real time to let the threads catch up.
class LinkSim : public ::testing::Test {
 protected:
  // Keeps log lines out of the test output; a test that checks a message reads it through
  // hu::LogCapture.
  void SetUp() override { hu::log_set_stderr(false); }
  hu::VirtualClock clock;
};

class LinkSimPerTransport : public LinkSim, public ::testing::WithParamInterface<Transport> {};

// Runs once for each transport: first the order and number of the handshake frames, then the
// values the device was offered, then traffic on three sessions.
TEST_P(LinkSimPerTransport, ConnectsWithOneAckAndCarriesSessions) {
  iAP2LinkSynParams acc = paramsFor(GetParam(), /*ea=*/true);
  Harness h(acc, deviceFor(acc));
  ASSERT_TRUE(h.connect());
  // A surplus SYN or acknowledgement could still arrive after connect returns. The pause gives it
  // time to show up in the counts below.
  settle();
  auto frames = h.dev->received();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, Frame::Detect);
  EXPECT_TRUE(frames[1].isSyn());
  EXPECT_EQ(countFrames(frames, &Frame::isSyn), 1u);
  EXPECT_EQ(countFrames(frames, &Frame::isHeaderOnlyAck), 1u);
  EXPECT_EQ(h.connectedEvents(), std::vector<int>{1});

  // These are the values as they arrived at the device, so a field lost or misplaced on the way to
  // the wire would differ from acc.
  iap2sim::Params sent = h.dev->accessoryParams();
  EXPECT_EQ(sent.maxOutstanding, acc.maxOutstanding);
  EXPECT_EQ(sent.maxPacketSize, acc.maxPacketSize);
  EXPECT_EQ(sent.retransmitTimeout, acc.retransmitTimeout);
  EXPECT_EQ(sent.cumAckTimeout, acc.cumAckTimeout);
  ASSERT_EQ(sent.sessions.size(), 3u);

  // Messages both ways on sessions 1, 2 and 3.
  for (uint8_t s = 1; s <= 3; s++) {
    // Length and seed both depend on the session: 301, 302 and 303 bytes go out, 201, 202 and 203
    // come back. Data delivered to the wrong session cannot compare equal.
    ASSERT_EQ(h.sendMessage(pattern(300 + s, s), s), 1);
    h.dev->send(s, pattern(200 + s, (uint8_t)(s + 50)));
  }
  // Session 3 is written last in both directions and delivery is in order, so once its 303 and 203
  // bytes are there, sessions 1 and 2 are complete as well.
  ASSERT_TRUE(iap2sim::Device::waitFor([&] {
    return h.dev->stream(3).size() == 303 && h.stream(3).size() == 203;
  }));
  for (uint8_t s = 1; s <= 3; s++) {
    EXPECT_EQ(h.dev->stream(s), pattern(300 + s, s));
    EXPECT_EQ(h.stream(s), pattern(200 + s, (uint8_t)(s + 50)));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkSimPerTransport,
                         ::testing::Values(Transport::UsbHost, Transport::UsbDevice,
                                           Transport::Bluetooth),
                         [](const auto& info) { return std::string(transportName(info.param)); });

// The device answers the SYN with other values, the link replies with a SYN+ACK that takes them
// over, and the connection comes up on them.
TEST_F(LinkSim, SmallerRetransmitTimeoutIsReProposedThenConnects) {
  iAP2LinkSynParams acc = paramsFor(Transport::UsbDevice);
  iap2sim::Config cfg = deviceFor(acc);
  cfg.synAnswer = iap2sim::SynAnswer::CounterPropose;
  cfg.params.retransmitTimeout = 1000;
  // The remaining three values are copied from acc, which leaves the retransmission time-out as
  // the one under dispute among them.
  cfg.params.cumAckTimeout = acc.cumAckTimeout;
  cfg.params.maxRetransmissions = acc.maxRetransmissions;
  cfg.params.maxCumAck = acc.maxCumAck;
  Harness h(acc, cfg);
  ASSERT_TRUE(h.connect());
  auto frames = h.dev->received();
  std::vector<Frame> synAcks;
  for (auto& f : frames)
    if (f.isSynAck()) synAcks.push_back(f);
  // One counter-proposal costs one SYN+ACK. A second one would mean that the link had not settled
  // on the device's values at once.
  ASSERT_EQ(synAcks.size(), 1u);
  iap2sim::Params p;
  ASSERT_TRUE(iap2sim::Params::decode(synAcks[0].payload, &p));
  EXPECT_EQ(p.retransmitTimeout, 1000);
  // The SYN+ACK shows what was promised; this shows that the link's own timer value changed with
  // it.
  EXPECT_EQ(h.withLink([](iAP2Link* l) { return l->negotiatedParam.retransmitTimeout; }), 1000);
}

// Whatever way the device's counter-proposal differs from ours, the SYN+ACK
// carries the device's values and the link runs on them.
TEST_F(LinkSim, ReProposalCarriesTheDevicesValues) {
  // The first four rows each move one value away from 2000, 22, 30 and 3, the fifth moves both
  // time-outs and the last moves all four. The last row also covers a maxCumAck of 0.
  struct Case {
    const char* name;
    uint16_t retransmitTimeout, cumAckTimeout;
    uint8_t maxRetransmissions, maxCumAck;
  } cases[] = {
      {"longer retransmission time-out", 3000, 22, 30, 3},
      {"longer acknowledgement delay", 2000, 100, 30, 3},
      {"more packets before an acknowledgement", 2000, 22, 30, 10},
      {"fewer retransmissions", 2000, 22, 1, 3},
      {"the smallest time-outs", 20, 10, 30, 3},
      {"all at once", 2500, 40, 5, 0},
  };
  // Each row gets its own link and device, so nothing negotiated in one carries over. A failing
  // ASSERT leaves the whole test, and the rows after it do not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iAP2LinkSynParams acc = paramsFor(Transport::UsbDevice);
    iap2sim::Config cfg = deviceFor(acc);
    cfg.synAnswer = iap2sim::SynAnswer::CounterPropose;
    cfg.params.retransmitTimeout = c.retransmitTimeout;
    cfg.params.cumAckTimeout = c.cumAckTimeout;
    cfg.params.maxRetransmissions = c.maxRetransmissions;
    cfg.params.maxCumAck = c.maxCumAck;
    Harness h(acc, cfg);
    ASSERT_TRUE(h.connect());
    std::vector<Frame> synAcks;
    for (auto& f : h.dev->received())
      if (f.isSynAck()) synAcks.push_back(f);
    ASSERT_EQ(synAcks.size(), 1u);
    iap2sim::Params p;
    ASSERT_TRUE(iap2sim::Params::decode(synAcks[0].payload, &p));
    EXPECT_EQ(p.retransmitTimeout, c.retransmitTimeout);
    EXPECT_EQ(p.cumAckTimeout, c.cumAckTimeout);
    EXPECT_EQ(p.maxRetransmissions, c.maxRetransmissions);
    EXPECT_EQ(p.maxCumAck, c.maxCumAck);
    // The window and the packet size tell the peer what this side can take in, so they are not
    // part of what the link adopts from the counter-proposal.
    EXPECT_EQ(p.maxOutstanding, acc.maxOutstanding) << "our own window stays ours";
    EXPECT_EQ(p.maxPacketSize, acc.maxPacketSize);
    // The lambda returns a copy of the parameters, so the comparisons need no further access to
    // the link.
    auto n = h.withLink([](iAP2Link* l) { return l->negotiatedParam; });
    EXPECT_EQ(n.retransmitTimeout, c.retransmitTimeout);
    EXPECT_EQ(n.cumAckTimeout, c.cumAckTimeout);
    EXPECT_EQ(n.maxRetransmissions, c.maxRetransmissions);
    EXPECT_EQ(n.maxCumAck, c.maxCumAck);
    // Traffic runs on them.
    ASSERT_EQ(h.sendMessage(pattern(50, 3), 1), 1);
    h.dev->send(1, pattern(40, 9));
    ASSERT_TRUE(iap2sim::Device::waitFor(
        [&] { return h.dev->stream(1).size() == 50 && h.stream(1).size() == 40; }));
  }
}

// The exchange is driven by replies alone, as the test never advances the clock. What ends it is
// the limit on SYN+ACKs, not a time-out.
TEST_F(LinkSim, ReProposalsEndInFailedAfterTheTenthSynAck) {
  iAP2LinkSynParams acc = paramsFor(Transport::Bluetooth);
  iap2sim::Config cfg = deviceFor(acc);
  cfg.synAnswer = iap2sim::SynAnswer::CounterPropose;
  cfg.counterProposals = -1;  // never agrees
  cfg.params.retransmitTimeout = 1000;
  cfg.params.cumAckTimeout = acc.cumAckTimeout;
  cfg.params.maxRetransmissions = acc.maxRetransmissions;
  cfg.params.maxCumAck = acc.maxCumAck;
  Harness h(acc, cfg);
  // Attaches directly and waits for the failed state, because this handshake is not meant to reach
  // a connection.
  iAP2LinkRunLoopOnAttach(h.rl);
  ASSERT_TRUE(h.waitState(kiAP2LinkStateFailed));
  // Time for an eleventh SYN+ACK to arrive, if the link went on after giving up.
  settle();
  EXPECT_EQ(countFrames(h.dev->received(), &Frame::isSynAck), 10u);
  EXPECT_EQ(h.state(), kiAP2LinkStateFailed);
}

// The device offers a window of 20, but the link keeps no more than 8 packets unacknowledged. With
// autoAck off nothing frees the window until the test acknowledges by hand.
TEST_F(LinkSim, DeviceWindowOfTwentyGivesEightInFlight) {
  iAP2LinkSynParams acc = paramsFor(Transport::UsbHost);
  iap2sim::Config cfg = deviceFor(acc);
  cfg.params.maxOutstanding = 20;
  cfg.params.maxPacketSize = 128;
  cfg.autoAck = false;
  Harness h(acc, cfg);
  ASSERT_TRUE(h.connect());
  EXPECT_EQ(h.withLink([](iAP2Link* l) { return l->negotiatedParam.peerMaxOutstanding; }), 8);
  // A packet of 128 bytes holds 118 of payload, after 9 bytes of header and 1 of payload checksum.
  // The message therefore makes exactly 12 packets: 8 fill the window and 4 have to wait.
  ASSERT_EQ(h.sendMessage(pattern(118 * 12, 1), 1), 1);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dataFrames(*h.dev).size() >= 8; }));
  settle();
  // The wait above accepts 8 or more; after the pause the exact count shows that no ninth packet
  // slipped out.
  EXPECT_EQ(dataFrames(*h.dev).size(), 8u);
  h.dev->sendAck();  // acknowledges all eight
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dataFrames(*h.dev).size() == 12; }));
}

// Context for the send callback, which sorts the outcome by its flag: nonzero adds to calls, zero
// to dropped. The counters are atomic because the link thread may report while the test thread
// reads.
struct Completion {
  std::atomic<int> calls{0};
  std::atomic<size_t> framesAtCall{0};
  iap2sim::Device* dev = nullptr;
  std::atomic<int> dropped{0};
  static void cb(iAP2Link*, void* ctx, int sent) {
    auto* c = (Completion*)ctx;
    (sent ? c->calls : c->dropped)++;
  }
};

// With a packet size of 2048 each segment carries 2048 - 10 = 2038 bytes, so 5000 bytes split into
// 2038, 2038 and 924. A window of one and manual acknowledgements let the test look at the
// segments one at a time.
TEST_F(LinkSim, SegmentsAtPeerPacketSizeWindowOneHoldsTheNext) {
  iAP2LinkSynParams acc = paramsFor(Transport::Bluetooth);
  iap2sim::Config cfg = deviceFor(acc);
  cfg.params.maxOutstanding = 1;
  cfg.params.maxPacketSize = 2048;
  cfg.autoAck = false;
  Harness h(acc, cfg);
  ASSERT_TRUE(h.connect());
  Completion done;
  Bytes msg = pattern(5000, 9);
  ASSERT_EQ(h.sendMessage(msg, 1, &done, &Completion::cb), 1);

  std::vector<size_t> sizes;
  // Each round sees one new segment, checks that no other follows it, and then acknowledges it to
  // release the next.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dataFrames(*h.dev).size() == (size_t)i + 1; }));
    settle();
    // Window 1: the next packet waits for the acknowledgement.
    EXPECT_EQ(dataFrames(*h.dev).size(), (size_t)i + 1);
    // In the last round the callback has run although the segment is not acknowledged yet:
    // completion means that the last segment was sent, not that the device confirmed it.
    EXPECT_EQ(done.calls.load(), i == 2 ? 1 : 0) << "completion only with the last packet";
    sizes.push_back(dataFrames(*h.dev).back().payload.size());
    h.dev->sendAck();
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2038, 2038, 924}));
  Bytes got;
  // Joined in order of arrival, the three payloads must give the message back, without a gap or an
  // overlap at the segment borders.
  for (auto& f : dataFrames(*h.dev)) got.insert(got.end(), f.payload.begin(), f.payload.end());
  EXPECT_EQ(got, msg);
  settle();
  // The final acknowledgement must not report the same message a second time.
  EXPECT_EQ(done.calls.load(), 1);
}

// Leaves out number 6, so the link delivers 4 and 5, holds 7 and 8, and names the held ones in an
// EAK once its acknowledgement delay is over.
TEST_F(LinkSim, OutOfOrderGivesEakThenInOrderDelivery) {
  iAP2LinkSynParams acc = paramsFor(Transport::UsbDevice);  // window 5, maxCumAck 3
  Harness h(acc, deviceFor(acc));
  ASSERT_TRUE(h.connect());
  // Numbers are taken relative to the last one the device used in the handshake. The cast makes
  // them wrap: if b were 254, seq(4) would be 255 and seq(5) would be 0.
  uint8_t b = h.dev->lastSentSeq();
  auto seq = [&](int n) { return (uint8_t)(b + n - 3); };  // seq(4) is the first after the handshake
  auto body = [](int n) { return Bytes{(uint8_t)n, (uint8_t)(n * 3)}; };

  h.dev->sendDataSeq(seq(4), 1, body(4));
  h.dev->sendDataSeq(seq(5), 1, body(5));
  h.dev->sendDataSeq(seq(7), 1, body(7));
  h.dev->sendDataSeq(seq(8), 1, body(8));
  // Two messages and not four: 7 and 8 have arrived but may not be passed on before 6.
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.received().size() == 2; }));
  settle();
  h.dev->clearReceived();
  EXPECT_EQ(countFrames(h.dev->received(), &Frame::isEak), 0u) << "waits for the timer";
  clock.advance_ms(11);  // delayed acknowledgement
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] { return countFrames(h.dev->received(), &Frame::isEak) == 1; }));
  Frame eak;
  for (auto& f : h.dev->received())
    if (f.isEak()) eak = f;
  // The acknowledged number is the last one received without a gap, and the payload lists what
  // came after the gap. From these two the device can tell that 6 is missing.
  EXPECT_EQ(eak.ack, seq(5));
  EXPECT_EQ(eak.payload, (Bytes{seq(7), seq(8)}));

  h.dev->sendDataSeq(seq(5), 1, body(5));  // a duplicate: not delivered again
  h.dev->sendDataSeq(seq(6), 1, body(6));
  // Packet 6 closes the gap and releases 7 and 8 with it, which makes five messages in all. If the
  // repeated 5 were delivered too, the list below would have an extra entry.
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.received().size() == 5; }));
  settle();
  std::vector<Bytes> got;
  for (auto& r : h.received()) got.push_back(r.data);
  EXPECT_EQ(got, (std::vector<Bytes>{body(4), body(5), body(6), body(7), body(8)}));
}

// The clock stands still throughout, so the delay timer cannot cause an acknowledgement. The third
// unacknowledged packet has to trigger it by itself.
TEST_F(LinkSim, MaxCumAckSendsAnAcknowledgementAtOnce) {
  iAP2LinkSynParams acc = paramsFor(Transport::UsbDevice);  // maxCumAck 3
  Harness h(acc, deviceFor(acc));
  ASSERT_TRUE(h.connect());
  settle();
  // The handshake ends with a header-only acknowledgement of its own. Unless it is removed, after
  // the pause that lets it arrive, the counts below would start at one.
  h.dev->clearReceived();
  uint8_t b = h.dev->lastSentSeq();
  h.dev->sendDataSeq((uint8_t)(b + 1), 1, {1});
  h.dev->sendDataSeq((uint8_t)(b + 2), 1, {2});
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.received().size() == 2; }));
  settle();
  EXPECT_EQ(countFrames(h.dev->received(), &Frame::isHeaderOnlyAck), 0u);
  h.dev->sendDataSeq((uint8_t)(b + 3), 1, {3});
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] { return countFrames(h.dev->received(), &Frame::isHeaderOnlyAck) == 1; }));
  for (auto& f : h.dev->received()) {
    if (f.isHeaderOnlyAck()) {
      // A single acknowledgement covers all three packets by carrying the highest number.
      EXPECT_EQ(f.ack, (uint8_t)(b + 3));
    }
  }
}

// Follows one packet through its first transmission and three retransmissions. The link stays
// connected until the time-out after the fourth transmission and then fails.
TEST_F(LinkSim, UnacknowledgedDataEndsInFailed) {
  iAP2LinkSynParams acc = paramsFor(Transport::Bluetooth);
  iap2sim::Config cfg = deviceFor(acc);
  // The counter-proposal is the means of bringing the link down to 3 retransmissions; the other
  // negotiated values stay as the accessory has them.
  cfg.synAnswer = iap2sim::SynAnswer::CounterPropose;
  cfg.params.retransmitTimeout = acc.retransmitTimeout;
  cfg.params.cumAckTimeout = acc.cumAckTimeout;
  cfg.params.maxRetransmissions = 3;
  cfg.params.maxCumAck = acc.maxCumAck;
  cfg.autoAck = false;
  Harness h(acc, cfg);
  ASSERT_TRUE(h.connect());
  ASSERT_EQ(h.withLink([](iAP2Link* l) { return l->negotiatedParam.maxRetransmissions; }), 3);
  ASSERT_EQ(h.sendMessage({1, 2, 3}, 1), 1);
  for (size_t sent = 1; sent <= 4; sent++) {
    ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dataFrames(*h.dev).size() == sent; }));
    EXPECT_EQ(h.state(), kiAP2LinkStateConnected);
    // The packet goes to the wire before its retransmit timer starts.
    ASSERT_TRUE(iap2sim::Device::waitFor([&] {
      // List items are pointers to packets, hence the double indirection. The search stops at the
      // first data packet and reports whether its timer runs. Advancing the clock earlier would
      // start the timer at the later time, and with time standing still it would never expire.
      return h.withLink([](iAP2Link* l) {
        for (uint8_t i = iAP2SlotListHead(l->sentPckList); i != kiAP2ListIndexNone;
             i = iAP2SlotListNext(l->sentPckList, i)) {
          iAP2Packet* p = *(iAP2Packet**)iAP2SlotListItem(l->sentPckList, i);
          if (iAP2PacketIsData(p)) return p->timer != kiAP2TimerIdNone;
        }
        return false;
      });
    }));
    // Exactly one time-out per round, so each step yields one retransmission, or the failure in
    // the last round.
    clock.advance_ms(acc.retransmitTimeout);
  }
  ASSERT_TRUE(h.waitState(kiAP2LinkStateFailed));
  EXPECT_EQ(dataFrames(*h.dev).size(), 4u) << "one send and three retransmissions";
  // The application is told as well: the last event reports the connection as lost.
  EXPECT_EQ(h.connectedEvents().back(), 0);
}

// The device resets the link while a message is half sent: its other
// segments never go out (after the reset they would be a message of their
// own), its sender learns it was dropped, and the next message goes whole.
TEST_F(LinkSim, MessageCutByAResetIsNeverSentAsItsTail) {
  iAP2LinkSynParams acc = paramsFor(Transport::Bluetooth);
  iap2sim::Config cfg = deviceFor(acc);
  // A window of one without acknowledgements stops the message after its first segment, so two
  // segments are still unsent when the reset arrives.
  cfg.params.maxOutstanding = 1;
  cfg.autoAck = false;
  Harness h(acc, cfg);
  ASSERT_TRUE(h.connect());
  Completion cut, next;
  hu::LogCapture log;
  ASSERT_EQ(h.sendMessage(pattern(5000, 1), 1, &cut, &Completion::cb), 1);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dataFrames(*h.dev).size() == 1; }));
  // Removes the first segment from the record, so that any data frame counted at the end was sent
  // after this point.
  h.dev->clearReceived();
  h.dev->sendRst();
  ASSERT_TRUE(iap2sim::Device::waitFor([&] {
    return h.dev->connected() && h.state() == kiAP2LinkStateConnected;
  }));
  // The sender hears exactly once about the cut message, with a flag of zero, and never that it
  // was sent.
  EXPECT_EQ(cut.dropped.load(), 1);
  EXPECT_EQ(cut.calls.load(), 0);
  EXPECT_TRUE(log.contains("link reset: 2 unsent segments of a message on session 1 dropped"));
  // 300 bytes fit into one packet, so a second data frame could only be a leftover of the cut
  // message.
  Bytes after = pattern(300, 2);
  ASSERT_EQ(h.sendMessage(after, 1, &next, &Completion::cb), 1);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return next.calls.load() == 1; }));
  settle();
  std::vector<Frame> data = dataFrames(*h.dev);
  ASSERT_EQ(data.size(), 1u) << "a segment of the cut message went out";
  EXPECT_EQ(data[0].payload, after);
}

TEST_F(LinkSim, ResetRenegotiatesAndDataFlowsAgain) {
  iAP2LinkSynParams acc = paramsFor(Transport::Bluetooth);
  Harness h(acc, deviceFor(acc));
  ASSERT_TRUE(h.connect());
  h.dev->sendRst();
  // The old connection alone would satisfy the two state checks. The second SYN proves that the
  // link really negotiated again.
  ASSERT_TRUE(iap2sim::Device::waitFor([&] {
    return countFrames(h.dev->received(), &Frame::isSyn) == 2 && h.dev->connected() &&
           h.state() == kiAP2LinkStateConnected;
  }));
  ASSERT_EQ(h.sendMessage(pattern(50, 3), 1), 1);
  h.dev->send(1, pattern(60, 4));
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] { return h.dev->stream(1) == pattern(50, 3) && h.stream(1) == pattern(60, 4); }));
}

// A second attach (another device's connection starts the waiting ones)
// finds the link up: it keeps its agreed sessions and window, and data
// flows both ways as before.
TEST_F(LinkSim, AttachOnALinkThatIsUpChangesNothing) {
  iAP2LinkSynParams acc = paramsFor(Transport::Bluetooth);
  Harness h(acc, deviceFor(acc));
  ASSERT_TRUE(h.connect());
  // Gathers the agreed values as plain numbers, so the state before and after the second attach
  // can be compared in one step.
  auto agreed = [](iAP2Link* l) {
    const iAP2LinkSynParams& p = l->negotiatedParam;
    return std::vector<int>{p.numSessions, p.maxOutstanding, p.peerMaxOutstanding,
                            p.peerMaxPacketSize, p.retransmitTimeout};
  };
  std::vector<int> before = h.withLink(agreed);
  iAP2LinkRunLoopOnAttach(h.rl);
  // The attach is taken before the next packet the run loop handles.
  h.dev->send(1, pattern(70, 5));
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.stream(1) == pattern(70, 5); }));
  ASSERT_EQ(h.sendMessage(pattern(80, 6), 1), 1);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.dev->stream(1) == pattern(80, 6); }));
  EXPECT_EQ(h.state(), kiAP2LinkStateConnected);
  EXPECT_EQ(h.withLink(agreed), before);
  // One detect and one connected event in total: the second attach neither restarts detection nor
  // reports the connection again.
  EXPECT_EQ(h.detectsSent(), 1);
  EXPECT_EQ(h.connectedEvents(), std::vector<int>{1});
}

// A link that gave up is reset by the device. A packet it held for a gap
// (sent before the give-up or while failed) belongs to the old numbering:
// the new handshake needs no retransmission (time stands still here), the
// held packet is never delivered and the device's first message after the
// reset is delivered exactly once.
TEST_F(LinkSim, ResetAfterGiveUpStartsTheNumberingAfresh) {
  // A distance of 0 means that no packet is held. Otherwise the number skips at least one: with 2
  // ahead, the next expected packet is the missing one.
  struct Case {
    const char* name;
    bool heldWhileFailed;
    int ahead;  // the held packet's distance from the device's last one
  } cases[] = {{"held while up, 2 ahead", false, 2},
               {"held while up, 4 ahead", false, 4},
               {"held while failed, 3 ahead", true, 3},
               {"none held", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iAP2LinkSynParams acc = paramsFor(Transport::Bluetooth);
    iap2sim::Config cfg = deviceFor(acc);
    cfg.synAnswer = iap2sim::SynAnswer::CounterPropose;
    cfg.params.retransmitTimeout = 300;
    cfg.params.cumAckTimeout = acc.cumAckTimeout;
    cfg.params.maxRetransmissions = 4;
    cfg.params.maxCumAck = acc.maxCumAck;
    Harness h(acc, cfg);
    ASSERT_TRUE(h.connect());
    // Delivered before the failure, this message must stay the first entry and must not appear
    // again after the reset.
    h.dev->send(1, {1, 1});
    ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.received().size() == 1; }));
    auto held = [&] {
      return h.withLink([](iAP2Link* l) { return (int)iAP2SlotListCount(l->recvPckList); });
    };
    // Builds the frame by hand to choose its number; the payload 0xEE occurs nowhere else and
    // would give it away if delivered. An ASSERT in here leaves only the lambda, not the test.
    auto hold = [&] {
      if (!c.ahead) return;
      h.dev->sendBytes(iap2sim::encodeFrame(iap2sim::kAck,
                                            (uint8_t)(h.dev->lastSentSeq() + c.ahead),
                                            h.dev->lastRecvSeq(), 1, {0xEE}));
      ASSERT_TRUE(iap2sim::Device::waitFor([&] { return held() == 1; }));
    };
    if (!c.heldWhileFailed) hold();
    // A deaf device still records what arrives, which is how the loop below counts, but the link
    // gets no acknowledgement and gives up.
    h.dev->setDeaf(true);
    ASSERT_EQ(h.sendMessage({1, 2, 3}, 1), 1);
    // One transmission and the four negotiated retransmissions make five. As the clock stands,
    // each round waits for a running timer before it moves on by 300 ms.
    for (size_t sent = 1; sent <= 5; sent++) {
      ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dataFrames(*h.dev).size() == sent; }));
      ASSERT_TRUE(iap2sim::Device::waitFor([&] {
        return h.withLink([](iAP2Link* l) {
          for (uint8_t i = iAP2SlotListHead(l->sentPckList); i != kiAP2ListIndexNone;
               i = iAP2SlotListNext(l->sentPckList, i))
            if ((*(iAP2Packet**)iAP2SlotListItem(l->sentPckList, i))->timer != kiAP2TimerIdNone)
              return true;
          return false;
        });
      }));
      clock.advance_ms(300);
    }
    ASSERT_TRUE(h.waitState(kiAP2LinkStateFailed));
    if (c.heldWhileFailed) hold();
    // The device must listen again before it resets the link, or it would miss the handshake that
    // follows.
    h.dev->setDeaf(false);
    h.dev->sendRst();
    ASSERT_TRUE(iap2sim::Device::waitFor(
        [&] { return h.dev->connected() && h.state() == kiAP2LinkStateConnected; }));
    h.dev->send(1, {7, 7, 7});
    h.dev->send(1, {8, 8, 8});
    // Waits for at least three, so that a surplus delivery ends up in the comparison and not in a
    // time-out here.
    ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.received().size() >= 3; }));
    std::vector<Bytes> got;
    for (auto& r : h.received()) got.push_back(r.data);
    // {8, 8, 8} is the last thing the device sent: nothing can follow it.
    EXPECT_EQ(got, (std::vector<Bytes>{{1, 1}, {7, 7, 7}, {8, 8, 8}}));
  }
}

TEST_F(LinkSim, SuspendIgnoresDataUntilReset) {
  iAP2LinkSynParams acc = paramsFor(Transport::Bluetooth);
  Harness h(acc, deviceFor(acc));
  ASSERT_TRUE(h.connect());
  h.dev->sendSus();
  ASSERT_TRUE(h.waitState(kiAP2LinkStateSuspended));
  // The number is the next one in order, so an unsuspended link would deliver this packet. Only
  // the suspended state keeps it back.
  h.dev->sendDataSeq((uint8_t)(h.dev->lastSentSeq() + 1), 1, {9});
  settle();
  EXPECT_TRUE(h.received().empty());
  h.dev->sendRst();
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] { return h.dev->connected() && h.state() == kiAP2LinkStateConnected; }));
}

// An answer that acknowledges the wrong number does not connect the link. It gets a header-only
// acknowledgement, and the link stays in negotiation until its SYN is sent again after the
// time-out.
TEST_F(LinkSim, WrongAckIsAnsweredAndTheResentSynConnects) {
  iAP2LinkSynParams acc = paramsFor(Transport::Bluetooth);
  iap2sim::Config cfg = deviceFor(acc);
  cfg.synAnswer = iap2sim::SynAnswer::WrongAck;
  Harness h(acc, cfg);
  iAP2LinkRunLoopOnAttach(h.rl);
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] { return countFrames(h.dev->received(), &Frame::isHeaderOnlyAck) == 1; }));
  settle();
  EXPECT_EQ(h.state(), kiAP2LinkStateNegotiating);
  clock.advance_ms(acc.retransmitTimeout);  // the SYN goes again
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] { return h.state() == kiAP2LinkStateConnected && h.dev->connected(); }));
  EXPECT_EQ(countFrames(h.dev->received(), &Frame::isSyn), 2u);
}

// The device answers detection with the 8-byte bad-ACK sequence. The parser cannot tell this from
// the start of a packet until another byte follows, so a single answer leaves the link detecting.
TEST_F(LinkSim, Iap1OnlyDeviceGetsDetectBadAck) {
  iAP2LinkSynParams acc = paramsFor(Transport::UsbDevice);
  iap2sim::Config cfg = deviceFor(acc);
  cfg.behaviour = iap2sim::Behaviour::Iap1Only;
  Harness h(acc, cfg);
  iAP2LinkRunLoopOnAttach(h.rl);
  // The answer's ninth byte decides: it comes with the next detect's answer.
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.dev->received().size() == 1; }));
  settle();
  EXPECT_EQ(h.state(), kiAP2LinkStateDetecting);
  // The time-out sends the second detect, whose answer supplies the missing byte.
  clock.advance_ms(1000);
  ASSERT_TRUE(h.waitState(kiAP2LinkStateFailed));
  EXPECT_EQ(h.detectsSent(), 3) << "attach, time-out, and the bad-ACK action";
  EXPECT_EQ(h.connectedEvents(), std::vector<int>{0});
}

TEST_F(LinkSim, ShortPacketOfLengthTenIsRefused) {
  iAP2LinkSynParams acc = paramsFor(Transport::UsbDevice);
  Harness h(acc, deviceFor(acc));
  ASSERT_TRUE(h.connect());
  hu::LogCapture log;
  uint8_t s = (uint8_t)(h.dev->lastSentSeq() + 1);
  // Length 10 is a 9-byte header and a payload checksum with no payload in between. The number is
  // the next one expected and both checksums are right, so the length is the sole reason to refuse
  // it.
  Bytes pkt = {0xFF, 0x5A, 0x00, 0x0A, 0x40, s, h.dev->lastRecvSeq(), 1};
  pkt.push_back(iap2sim::sum8Complement(pkt.data(), 8));
  pkt.push_back(0);
  h.dev->sendBytes(pkt);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return log.contains("Received Invalid Packet"); }));
  EXPECT_TRUE(h.received().empty());
}

// Acknowledges three packets at once and then repeats the acknowledgement of the first. The
// recorded number must not move back, and the list of sent packets stays empty.
TEST_F(LinkSim, StaleAcknowledgementIsIgnored) {
  iAP2LinkSynParams acc = paramsFor(Transport::UsbDevice);
  iap2sim::Config cfg = deviceFor(acc);
  cfg.autoAck = false;
  Harness h(acc, cfg);
  ASSERT_TRUE(h.connect());
  for (int i = 0; i < 3; i++) ASSERT_EQ(h.sendMessage({(uint8_t)i}, 1), 1);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dataFrames(*h.dev).size() == 3; }));
  auto frames = dataFrames(*h.dev);
  uint8_t last = frames.back().seq;
  // Acknowledging the last number settles the two before it as well, so the device need not
  // confirm each packet.
  h.dev->sendRaw(iap2sim::kAck, h.dev->lastSentSeq(), last, 0);
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] { return h.withLink([](iAP2Link* l) { return (int)l->recvAck; }) == last; }));
  h.dev->sendRaw(iap2sim::kAck, h.dev->lastSentSeq(), frames[0].seq, 0);  // behind
  settle();
  EXPECT_EQ(h.withLink([](iAP2Link* l) { return (int)l->recvAck; }), last);
  EXPECT_EQ(h.withLink([](iAP2Link* l) { return (int)iAP2SlotListCount(l->sentPckList); }), 0);
}

// Releases the link with work in every stage. Loss and reordering leave gaps, so packets are held
// on the receiving side while others wait to be sent again.
TEST_F(LinkSim, ReleaseDuringTrafficLeavesNothingBehind) {
  for (Transport t : {Transport::UsbHost, Transport::Bluetooth}) {
    iAP2LinkSynParams acc = paramsFor(t);
    iap2sim::Config cfg = deviceFor(acc);
    cfg.faults.loss = 0.1;
    cfg.faults.reorder = 0.1;
    Harness h(acc, cfg);
    ASSERT_TRUE(h.connect());
    h.dev->send(1, pattern(40000, 1));
    // More than the send queue holds: some wait in the run loop too.
    for (int i = 0; i < 200; i++)
      ASSERT_EQ(iAP2LinkRunLoopSendMessage(h.rl, pattern(3000, 2).data(), 3000, 1, nullptr, nullptr),
                1);
    // Forty steps of 5 ms let 200 ms of protocol time pass, so timers fire between packets. The
    // short real pause gives the threads a chance to run in between.
    for (int i = 0; i < 40; i++) {
      clock.advance_ms(5);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    h.release();  // with packets queued, in flight, buffered and waiting
  }
}

}  // namespace
