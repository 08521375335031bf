// Framing: outbound splitting and scheduling, inbound checks and reassembly.
#include <hu/logcapture.h>

#include <thread>

#include "support.h"

using namespace proj;
using namespace projtest;
using fakephone::encodeFrame;
using fakephone::WireFrame;

namespace {

// Each byte is (i * 7 + seed) modulo 256: seed 1 gives 1, 8, 15 and so on, and at i = 37 the sum
// 260 wraps to 4. Different seeds make messages that cannot be mistaken for each other.
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// A frame carries at most 16128 payload bytes. 16128 therefore still fits in one frame, 16129
// needs a second one for a single byte, and 32257 = 2 * 16128 + 1 is the shortest message with a
// middle fragment.
TEST(Frames, OutboundSplitAtFrameLimit) {
  struct Case {
    size_t length;
    std::vector<uint8_t> frags;
    std::vector<size_t> sizes;
  } cases[] = {
      {16128, {FRAG_UNFRAGMENTED}, {16128}},
      {16129, {FRAG_FIRST, FRAG_LAST}, {16128, 1}},
      {32257, {FRAG_FIRST, FRAG_MIDDLE, FRAG_LAST}, {16128, 16128, 1}},
      {5, {FRAG_UNFRAGMENTED}, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // A new receiver for each case, so no queued frame or scheduling state carries over.
    WiredReceiver w;
    const Bytes msg = pattern(c.length);
    ASSERT_EQ(w.cm().queueOutgoingUnencrypted(0, false, msg.data(), msg.size()), STATUS_SUCCESS);
    Bytes joined;
    for (size_t i = 0; i < c.frags.size(); i++) {
      IoBuffer out;
      ASSERT_TRUE(nextFrame(w.cm(), &out));
      WireFrame f = decodeOne(out);
      EXPECT_EQ(f.channel, 0);
      EXPECT_EQ(f.frag(), c.frags[i]);
      EXPECT_EQ(f.flags & (FLAG_CONTROL | FLAG_ENCRYPTED), 0);
      EXPECT_EQ(f.payload.size(), c.sizes[i]);
      // Only a first fragment carries the length of the whole message, in four bytes after the
      // usual four of header. For 16129 bytes the two frames are thus 8 + 16128 and 4 + 1 bytes
      // long.
      if (f.frag() == FRAG_FIRST) {
        EXPECT_EQ(f.total, c.length);
        EXPECT_EQ(out.length(), 8 + c.sizes[i]);
      } else {
        EXPECT_EQ(out.length(), 4 + c.sizes[i]);
      }
      joined.insert(joined.end(), f.payload.begin(), f.payload.end());
    }
    EXPECT_EQ(joined, msg);
  }
}

TEST(Frames, EmptyMessageAndUnknownChannel) {
  WiredReceiver w;
  uint8_t b = 1;
  // An empty message counts as a success although no frame is made for it, which the last check of
  // this test confirms.
  EXPECT_EQ(w.cm().queueOutgoing(0, false, &b, 0), STATUS_SUCCESS);
  EXPECT_EQ(w.cm().queueOutgoing(9, false, &b, 1), STATUS_INVALID_CHANNEL);
  // Channel 0 exists as soon as the manager is initialised and cannot be registered again from
  // outside.
  EXPECT_EQ(w.cm().registerChannel(0, 0), STATUS_INVALID_CHANNEL);
  EXPECT_EQ(w.cm().unregisterChannel(9), STATUS_INVALID_CHANNEL);
  IoBuffer out;
  EXPECT_FALSE(nextFrame(w.cm(), &out, 100));  // nothing was queued
}

std::vector<int> servedChannels(ChannelManager& cm, int n) {
  std::vector<int> order;
  // Takes up to n frames and notes the first header byte, the channel. Stopping at the first
  // failure leaves the list short, so the caller's comparison fails and shows how far it got.
  for (int i = 0; i < n; i++) {
    IoBuffer out;
    if (!nextFrame(cm, &out)) break;
    order.push_back(out.raw()[0]);
  }
  return order;
}

TEST(Frames, RoundRobinBetweenChannels) {
  WiredReceiver w;
  w.cm().registerChannel(3, 0);
  w.cm().registerChannel(5, 0);
  // Two-frame messages on both channels interleave frame by frame.
  const Bytes big = pattern(16129);
  ASSERT_EQ(w.cm().queueOutgoingUnencrypted(3, false, big.data(), big.size()), STATUS_SUCCESS);
  ASSERT_EQ(w.cm().queueOutgoingUnencrypted(5, false, big.data(), big.size()), STATUS_SUCCESS);
  // Each message is split into 16128 + 1 bytes. Channel 3 does not get to finish its message
  // first: after one frame the turn passes to channel 5.
  EXPECT_EQ(servedChannels(w.cm(), 4), (std::vector<int>{3, 5, 3, 5}));

  // With channel 3 served last, channel 5 comes next.
  const Bytes small = pattern(3);
  // Two one-frame messages wait on each channel. Channel 5 was served last above, so the turn is
  // back at 3. Taking one frame leaves one on channel 3 and two on channel 5, hence 5, 3, 5 below.
  for (int i = 0; i < 2; i++) {
    w.cm().queueOutgoingUnencrypted(3, false, small.data(), small.size());
    w.cm().queueOutgoingUnencrypted(5, false, small.data(), small.size());
  }
  IoBuffer out;
  ASSERT_TRUE(nextFrame(w.cm(), &out));
  ASSERT_EQ(out.raw()[0], 3);
  EXPECT_EQ(w.cm().lastServedChannel(), 3u);
  EXPECT_EQ(servedChannels(w.cm(), 3), (std::vector<int>{5, 3, 5}));
}

// Channel 5 is queued first but channel 0 is served first, so the order of arrival does not decide
// between channels.
TEST(Frames, FirstPickAfterInitIsTheLowestChannel) {
  WiredReceiver w;
  w.cm().registerChannel(5, 0);
  const Bytes m = pattern(4);
  w.cm().queueOutgoingUnencrypted(5, false, m.data(), m.size());
  w.cm().queueOutgoingUnencrypted(0, false, m.data(), m.size());
  EXPECT_EQ(servedChannels(w.cm(), 2), (std::vector<int>{0, 5}));
}

TEST(Frames, EncryptedFrameIsNeverWrittenInClear) {
  hu::LogCapture log;
  WiredReceiver w;
  const Bytes secret = pattern(10);
  // Without a TLS session the message is still accepted into the queue. The failure comes only
  // when the writer takes the frame.
  ASSERT_EQ(w.cm().queueOutgoing(0, false, secret.data(), secret.size()), STATUS_SUCCESS);
  const Bytes clear = pattern(4, 9);
  ASSERT_EQ(w.cm().queueOutgoingUnencrypted(0, false, clear.data(), clear.size()),
            STATUS_SUCCESS);
  IoBuffer out;
  // The failed call uses up the encrypted frame. Were it left at the head of the queue, the clear
  // message behind it could not get out; here the next call returns that one.
  EXPECT_FALSE(nextFrame(w.cm(), &out));  // the encrypted one is dropped
  EXPECT_TRUE(log.contains("no TLS session"));
  ASSERT_TRUE(nextFrame(w.cm(), &out));
  EXPECT_EQ(decodeOne(out).payload, clear);
}

// ---- inbound ----

Bytes frame(uint8_t ch, uint8_t flags, size_t n, std::optional<uint32_t> total = std::nullopt,
            std::optional<uint16_t> lengthField = std::nullopt) {
  // total fills the length field of a first fragment. lengthField replaces the payload length in
  // the header, so a frame can announce 11 bytes while carrying 10.
  return encodeFrame(ch, flags, pattern(n), total, lengthField);
}

TEST(Frames, InboundWholeAndFragmentedMessagesReachTheEndpoint) {
  WiredReceiver w;
  const Bytes whole = pattern(300, 3);
  // The encoded frame is a temporary that lives until the end of this full expression, long enough
  // for the call. The 4 added to the payload size is the header.
  EXPECT_EQ(w.rx->queueIncoming(encodeFrame(0, FRAG_UNFRAGMENTED, whole).data(), whole.size() + 4),
            STATUS_SUCCESS);

  const Bytes big = pattern(40000, 5);
  // The fragments are fed in order, and only the last one completes the message. The endpoint sees
  // one message of 40000 bytes and none of the pieces.
  for (const WireFrame& f : fakephone::splitMessage(0, 0, big)) {
    Bytes wire = encodeFrame(f);
    EXPECT_EQ(w.rx->queueIncoming(wire.data(), wire.size()), STATUS_SUCCESS);
  }
  auto msgs = w.control.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].bytes, whole);
  // The type is the first two payload bytes, high byte first, and they remain part of the stored
  // bytes. With seed 3 they are 3 and 10, giving 0x030A.
  EXPECT_EQ(msgs[0].type, (whole[0] << 8) | whole[1]);
  EXPECT_EQ(msgs[1].bytes, big);
  EXPECT_TRUE(w.errorList().empty());
  EXPECT_TRUE(w.cm().isRunning());
}

TEST(Frames, UnfragmentedMessageIsTheFrameBufferItself) {
  WiredReceiver w;
  const Bytes wire = frame(0, FRAG_UNFRAGMENTED, 20);
  // The test keeps its own reference to the shared buffer, so it can still look at the window
  // after the receiver is done. 24 bytes go in, and skipping the 4 of header leaves 4 to 24.
  shared_ptr<IoBuffer> buf = w.rx->allocateBuffer(static_cast<uint32_t>(wire.size()));
  memcpy(buf->data(), wire.data(), wire.size());
  ASSERT_EQ(w.rx->queueIncoming(buf), STATUS_SUCCESS);
  // The window was narrowed to the payload in place.
  EXPECT_EQ(buf->start(), 4u);
  EXPECT_EQ(buf->end(), 24u);
}

struct BadCase {
  const char* name;
  std::vector<Bytes> frames;  // every frame but the last is accepted
  bool tls;                   // a TLS session is installed first
};

TEST(Frames, BadInboundFramesAreFramingErrors) {
  const uint32_t cap = 4u * 1024u * 1024u;
  // Sizes sit right at the limits. With a total of 20 and a first payload of 10, a last fragment
  // of 11 gives 21 and one of 9 gives 19; both are refused. Two middles of 10 and 1 fail on the
  // second, at 21. A total equal to the first payload is refused as well, as nothing would be left
  // for the later fragments. A plain header needs 4 bytes and a first fragment's header 8, so 3
  // and 6 bytes are too few.
  const BadCase cases[] = {
      {"middle with nothing under way", {frame(0, FRAG_MIDDLE, 5)}, false},
      {"last with nothing under way", {frame(0, FRAG_LAST, 5)}, false},
      {"first while under way", {frame(0, FRAG_FIRST, 5, 20), frame(0, FRAG_FIRST, 5, 20)}, false},
      {"whole while under way", {frame(0, FRAG_FIRST, 5, 20), frame(0, FRAG_UNFRAGMENTED, 5)},
       false},
      {"header announces more", {frame(0, FRAG_UNFRAGMENTED, 10, std::nullopt, 11)}, false},
      {"header announces fewer", {frame(0, FRAG_UNFRAGMENTED, 10, std::nullopt, 9)}, false},
      {"shorter than a header", {Bytes{0, 3, 0}}, false},
      {"first shorter than its header", {Bytes{0, FRAG_FIRST, 0, 0, 0, 0}}, false},
      {"clear data on channel 2", {frame(2, FRAG_UNFRAGMENTED, 5)}, false},
      {"clear frame on channel 0 after TLS", {frame(0, FRAG_UNFRAGMENTED, 5)}, true},
      {"clear control frame after TLS", {frame(5, FRAG_UNFRAGMENTED | FLAG_CONTROL, 5)}, true},
      {"encrypted frame before TLS", {frame(0, FRAG_UNFRAGMENTED | FLAG_ENCRYPTED, 5)}, false},
      {"control frame before TLS", {frame(0, FRAG_UNFRAGMENTED | FLAG_CONTROL, 5)}, false},
      {"total over the cap", {frame(0, FRAG_FIRST, 10, cap + 1)}, false},
      {"total not above the first payload", {frame(0, FRAG_FIRST, 10, 10)}, false},
      {"last overruns the total", {frame(0, FRAG_FIRST, 10, 20), frame(0, FRAG_LAST, 11)}, false},
      {"middle overruns the total",
       {frame(0, FRAG_FIRST, 10, 20), frame(0, FRAG_MIDDLE, 10), frame(0, FRAG_MIDDLE, 1)},
       false},
      {"last leaves it short", {frame(0, FRAG_FIRST, 10, 20), frame(0, FRAG_LAST, 9)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture log;
    WiredReceiver w;
    // Registered so that the clear frame on channel 2 is refused for being in clear and not for an
    // unknown channel.
    w.cm().registerChannel(2, 0);
    SslWrapper idle;  // installed only; no frame here needs it
    if (c.tls) w.cm().setSslWrapper(&idle);
    // Each earlier frame has to be accepted, which pins the error on the last one. Writing i + 1 <
    // size() avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < c.frames.size(); i++) {
      ASSERT_EQ(w.rx->queueIncoming(c.frames[i].data(), c.frames[i].size()), STATUS_SUCCESS);
    }
    const Bytes& last = c.frames.back();
    EXPECT_EQ(w.rx->queueIncoming(last.data(), last.size()), STATUS_FRAMING_ERROR);
    // (A manager still running would hold the writer's wait below for ever.)
    ASSERT_FALSE(w.cm().isRunning());
    EXPECT_EQ(w.errorList(), std::vector<MessageStatus>{STATUS_FRAMING_ERROR});
    EXPECT_TRUE(log.contains("Sending Framing Error notification!", "ProjReceiver"));
    // No part of a broken message reaches the endpoint, not even the fragments accepted before the
    // error.
    EXPECT_EQ(w.control.count(), 0u);
    // The notification stays undelivered once the manager stopped.
    IoBuffer out;
    EXPECT_FALSE(w.cm().getEncodedFrame(&out));
    // And a stopped manager refuses whatever comes next.
    const Bytes ok = frame(0, FRAG_UNFRAGMENTED, 4);
    EXPECT_EQ(w.rx->queueIncoming(ok.data(), ok.size()), STATUS_FRAMING_ERROR);
  }
}

TEST(Frames, MiddleFragmentsAcceptedUpToTheTotal) {
  WiredReceiver w;
  // The payloads add up as 10 + 10 + 0 + 5 = 25, exactly the announced total. A middle fragment
  // without payload is allowed and changes nothing.
  const Bytes parts[] = {frame(0, FRAG_FIRST, 10, 25), frame(0, FRAG_MIDDLE, 10),
                         frame(0, FRAG_MIDDLE, 0), frame(0, FRAG_LAST, 5)};
  for (const Bytes& p : parts) ASSERT_EQ(w.rx->queueIncoming(p.data(), p.size()), STATUS_SUCCESS);
  auto msgs = w.control.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].bytes.size(), 25u);
}

// ---- the bound on what waits for the phone ----

// A message counts until its last frame is taken (its buffer lives that
// long); a channel the phone closes gives back what it still held.
TEST(Frames, QueuedBytesCountMessagesUntilTheirLastFrameIsTaken) {
  WiredReceiver w;
  EXPECT_EQ(w.cm().outgoingQueueLimit(), kDefaultOutgoingQueueLimit);
  w.cm().registerChannel(3, 0);
  const Bytes big = pattern(16129);  // two frames
  const Bytes small = pattern(100);
  ASSERT_EQ(w.cm().queueOutgoingUnencrypted(0, false, big.data(), big.size()), STATUS_SUCCESS);
  ASSERT_EQ(w.cm().queueOutgoingUnencrypted(3, false, small.data(), small.size()), STATUS_SUCCESS);
  // 16129 + 100 bytes. Both channels count towards one sum, without the frame headers.
  EXPECT_EQ(w.cm().queuedOutgoingBytes(), 16229u);
  IoBuffer out;
  ASSERT_TRUE(nextFrame(w.cm(), &out));  // channel 0, first half
  EXPECT_EQ(w.cm().queuedOutgoingBytes(), 16229u);
  ASSERT_TRUE(nextFrame(w.cm(), &out));  // channel 3, all of it
  EXPECT_EQ(w.cm().queuedOutgoingBytes(), 16129u);
  ASSERT_TRUE(nextFrame(w.cm(), &out));  // channel 0, the rest
  EXPECT_EQ(w.cm().queuedOutgoingBytes(), 0u);

  ASSERT_EQ(w.cm().queueOutgoingUnencrypted(3, false, big.data(), big.size()), STATUS_SUCCESS);
  ASSERT_TRUE(nextFrame(w.cm(), &out));  // its first half only
  // Closing the channel gives back all 16129 bytes, since taking the first half had not lowered
  // the count.
  ASSERT_EQ(w.cm().unregisterChannel(3), STATUS_SUCCESS);
  EXPECT_EQ(w.cm().queuedOutgoingBytes(), 0u);
  // The peak keeps the earlier 16229, as the second round reached only 16129.
  EXPECT_EQ(w.cm().peakQueuedOutgoingBytes(), 16229u);
  // Nothing of the closed channel is left for the writer.
  EXPECT_FALSE(nextFrame(w.cm(), &out, 100));

  // A new link starts from nothing and keeps the bound it was given.
  w.cm().setOutgoingQueueLimit(50000);
  ASSERT_EQ(w.cm().queueOutgoingUnencrypted(0, false, big.data(), big.size()), STATUS_SUCCESS);
  // A second init() on a manager that still holds 16129 queued bytes: the queue, its count and its
  // peak go back to zero while the limit stays.
  ASSERT_TRUE(w.cm().init(&w.router()));
  EXPECT_EQ(w.cm().queuedOutgoingBytes(), 0u);
  EXPECT_EQ(w.cm().peakQueuedOutgoingBytes(), 0u);
  EXPECT_EQ(w.cm().outgoingQueueLimit(), 50000u);
}

// A message that fits exactly is taken; the next byte past the bound is
// refused on any channel, stops the manager and is reported once.
TEST(Frames, MessagePastTheQueueBoundStopsTheLinkOnce) {
  struct Case {
    const char* name;
    uint8_t channel;
    bool control;
    bool encrypt;
  } cases[] = {{"control channel in clear", 0, false, false},
               {"service channel", 5, false, true},
               {"channel-control message", 5, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture log;
    WiredReceiver w;
    w.cm().registerChannel(5, 0);
    w.cm().setOutgoingQueueLimit(40000);
    const Bytes fill = pattern(20000);
    // The first 20000 bytes go to the channel under test and the next 20000 to channel 0. That
    // fills the bound of 40000 exactly and shows that the channels share it.
    ASSERT_EQ(w.cm().queueOutgoing(c.channel, c.control, fill.data(), fill.size(), c.encrypt),
              STATUS_SUCCESS);
    ASSERT_EQ(w.cm().queueOutgoing(0, false, fill.data(), fill.size(), false), STATUS_SUCCESS);
    EXPECT_EQ(w.cm().queuedOutgoingBytes(), 40000u);
    EXPECT_TRUE(w.errorList().empty());
    EXPECT_TRUE(w.cm().isRunning());

    // One byte more would make 40001. The refused byte is not counted, so the count and the peak
    // below both stay at 40000.
    const uint8_t one = 1;
    EXPECT_EQ(w.cm().queueOutgoing(c.channel, c.control, &one, 1, c.encrypt),
              STATUS_OUTGOING_QUEUE_FULL);
    EXPECT_TRUE(w.cm().outgoingQueueFull());
    EXPECT_FALSE(w.cm().isRunning());
    EXPECT_EQ(w.errorList(), std::vector<MessageStatus>{STATUS_OUTGOING_QUEUE_FULL});
    EXPECT_EQ(log.find("would pass the bound of 40000 bytes").size(), 1u);
    EXPECT_EQ(w.cm().queuedOutgoingBytes(), 40000u);
    EXPECT_EQ(w.cm().peakQueuedOutgoingBytes(), 40000u);

    // From now on everything is refused without another report, also
    // what a drained queue would have room for.
    IoBuffer out;
    EXPECT_FALSE(w.cm().getEncodedFrame(&out));
    const Bytes ok = pattern(4);
    // The call for a last message gets no exception from the bound either.
    EXPECT_EQ(w.cm().queueLastOutgoing(5, true, ok.data(), ok.size()), STATUS_OUTGOING_QUEUE_FULL);
    EXPECT_EQ(w.cm().queueOutgoingUnencrypted(0, false, ok.data(), ok.size()),
              STATUS_OUTGOING_QUEUE_FULL);
    EXPECT_FALSE(w.cm().getQueuedControlFrame(&out));
    // The phone's next frame is not a framing error: the link failed already.
    const Bytes in = frame(0, FRAG_UNFRAGMENTED, 4);
    // The manager keeps the reason for which it stopped and returns it for inbound frames too, so
    // the first failure is not hidden by a later one.
    EXPECT_EQ(w.rx->queueIncoming(in.data(), in.size()), STATUS_OUTGOING_QUEUE_FULL);
    EXPECT_FALSE(log.contains("Sending Framing Error notification!"));
    EXPECT_EQ(w.control.count(), 0u);
    EXPECT_EQ(w.errorList().size(), 1u);
    EXPECT_EQ(log.find("would pass the bound").size(), 1u);
  }
}

// Senders on several threads racing for the last room: together they never
// pass the bound, and exactly one of them reports it.
TEST(Frames, SendersRacingForTheLastRoomNeverPassTheBound) {
  hu::LogCapture log;
  WiredReceiver w;
  for (uint8_t ch = 1; ch <= 4; ch++) w.cm().registerChannel(ch, 0);
  w.cm().setOutgoingQueueLimit(300000);
  std::atomic<uint64_t> accepted{0};
  std::vector<std::thread> senders;
  for (uint8_t ch = 1; ch <= 4; ch++) {
    // ch is captured by value because the loop goes on changing it while the threads run. Each
    // thread sends its own size, 1001 to 1004 bytes.
    senders.emplace_back([&, ch] {
      const Bytes m = pattern(1000 + ch);
      // A thread stops at its first refusal. Once one sender passes the bound the manager refuses
      // everyone, so all four loops come to an end.
      while (w.cm().queueOutgoingUnencrypted(ch, false, m.data(), m.size()) == STATUS_SUCCESS)
        accepted += m.size();
    });
  }
  for (auto& t : senders) t.join();
  // No frame is taken during the race, so the bytes still queued must equal the sum of all
  // accepted messages.
  EXPECT_EQ(w.cm().queuedOutgoingBytes(), accepted.load());
  EXPECT_LE(w.cm().peakQueuedOutgoingBytes(), 300000u);
  // A refusal means that the queued bytes plus at most 1004 exceeded 300000, so the peak must be
  // above 298996.
  EXPECT_GT(w.cm().peakQueuedOutgoingBytes(), 300000u - 1004u);
  EXPECT_EQ(w.errorList(), std::vector<MessageStatus>{STATUS_OUTGOING_QUEUE_FULL});
  EXPECT_EQ(log.find("would pass the bound of 300000 bytes").size(), 1u);
}

TEST(Frames, AdditionalBytesToRead) {
  // Only the 4-byte header is needed to know how much is left to read. The length is big-endian:
  // 0x01, 0x02 gives 258. A first fragment adds 4 for its total, so 0x3F00 gives 16128 + 4 =
  // 16132, and the encryption flag makes no difference.
  const uint8_t whole[4] = {0, FRAG_UNFRAGMENTED, 0x01, 0x02};
  const uint8_t first[4] = {7, FRAG_FIRST | FLAG_ENCRYPTED, 0x3F, 0x00};
  const uint8_t empty[4] = {0, FRAG_LAST, 0, 0};
  EXPECT_EQ(ChannelManager::getAdditionalBytesToRead(whole), 0x102);
  EXPECT_EQ(ChannelManager::getAdditionalBytesToRead(first), 0x3F00 + 4);
  EXPECT_EQ(ChannelManager::getAdditionalBytesToRead(empty), 0);
}

}  // namespace
