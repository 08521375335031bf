/*
 * Tests the packet layer on plain byte arrays, without a link, a device or a clock. Packets are
 * built and sealed into bytes, and these or handwritten bytes go to the parser, whose state,
 * consumed count and error count are then checked. A receive buffer takes one packet: the parser
 * stops at its end and reports how much it used, and the caller passes the rest to a new buffer.
 * The last tests cover sequence arithmetic, which wraps at 256, and the list of missing numbers
 * drawn from an EAK.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "iap2link/iAP2Packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr give packets back through iAP2PacketDelete, also when a failing ASSERT leaves a
// test early.
struct PacketDeleter {
  void operator()(iAP2Packet* p) const { iAP2PacketDelete(p); }
};
using PacketPtr = std::unique_ptr<iAP2Packet, PacketDeleter>;

// Sealing comes first, as it completes the header and yields the start of the bytes. The result is
// a copy and stays valid after the packet is deleted.
Bytes sealed(iAP2Packet* p) {
  uint8_t* b = iAP2PacketSealHeader(p);
  return Bytes(b, b + p->packetLen);
}

struct Feed {
  uint32_t used = 0;
  uint8_t detect = 0;
  uint32_t errors = 0;
  uint32_t starts = 0;
};

// Starts from zeroed counters, so the result describes this call alone even when the same packet
// is fed in several pieces. A limit of 0 leaves the buffer size as the upper bound on the length.
Feed feed(iAP2Packet* p, const Bytes& b, uint32_t limit = 0) {
  Feed f;
  f.used = iAP2PacketFeedBytes(b.data(), (uint32_t)b.size(), p, limit, &f.detect, &f.errors,
                               &f.starts);
  return f;
}

// The ACK's first eight bytes add up to 0xE8 modulo 256, so its checksum is 0x18. The data packet
// has 9 bytes of header, 3 of payload and 1 of payload checksum: 1 + 2 + 3 = 6, and 256 - 6 =
// 0xFA.
TEST(PacketBuild, AckAndDataBytesAreExact) {
  PacketPtr ack(iAP2PacketCreateACK(nullptr, 0x12, 0x34));
  EXPECT_EQ(sealed(ack.get()), (Bytes{0xFF, 0x5A, 0x00, 0x09, 0x40, 0x12, 0x34, 0x00, 0x18}));
  EXPECT_EQ(std::string(iAP2PacketName(ack.get())), "ACK");

  const uint8_t payload[] = {0x01, 0x02, 0x03};
  PacketPtr data(iAP2PacketCreateData(nullptr, 7, 9, payload, 3, 1));
  Bytes b = sealed(data.get());
  ASSERT_EQ(b.size(), 13u);
  EXPECT_EQ(b[2], 0x00);
  EXPECT_EQ(b[3], 0x0D);
  EXPECT_EQ((Bytes{b[4], b[5], b[6], b[7]}), (Bytes{0x40, 7, 9, 1}));
  uint8_t hsum = 0, psum = 0;
  for (int i = 0; i < 9; i++) hsum += b[i];
  for (int i = 9; i < 13; i++) psum += b[i];
  EXPECT_EQ(hsum, 0);  // covered bytes plus checksum sum to zero
  EXPECT_EQ(psum, 0);
  EXPECT_EQ(b[12], 0xFA);
  EXPECT_EQ(std::string(iAP2PacketName(data.get())), "DATA");
}

// The control byte decides the name except for 0x40, where the payload length does: without
// payload it is an ACK, with payload it is DATA.
TEST(PacketBuild, KindNames) {
  struct Case {
    uint8_t control;
    uint32_t payload;
    const char* name;
  } cases[] = {{0xC0, 10, "SYN-ACK"}, {0x80, 10, "SYN"}, {0x60, 2, "EAK"}, {0x10, 0, "RST"},
               {0x08, 0, "SUS"},      {0x00, 0, "UNKNOWN"}, {0x40, 0, "ACK"}, {0x40, 4, "DATA"}};
  for (auto& c : cases) {
    Bytes pl(c.payload, 0xAB);
    PacketPtr p(iAP2PacketBuild(nullptr, c.control, 1, 2, 0, pl.data(), c.payload,
                                kiAP2BuffPoolTypeSend));
    EXPECT_STREQ(iAP2PacketName(p.get()), c.name) << int(c.control);
  }
}

TEST(PacketParser, SkipsNoiseAndLoneStartBytes) {
  PacketPtr ack(iAP2PacketCreateACK(nullptr, 3, 4));
  Bytes pkt = sealed(ack.get());

  // Noise without start bytes is skipped.
  Bytes in = {0x00, 0x13, 0x37, 0xFE};
  in.insert(in.end(), pkt.begin(), pkt.end());
  PacketPtr p(iAP2PacketCreateRecvBuffer(256));
  Feed f = feed(p.get(), in);
  EXPECT_EQ(p->state, kiAP2PacketParseStateFINISH);
  // The skipped noise counts as used, but it is neither an error nor a start.
  EXPECT_EQ(f.used, in.size());
  EXPECT_EQ(f.errors, 0u);
  EXPECT_EQ(f.starts, 1u);

  // A lone 0x5A starts a header that fails its checksum; the search resumes.
  Bytes noisy = {0x11, 0x5A, 0x00, 0x09, 0x40, 0x00, 0x00, 0x00, 0x01, 0x22};
  noisy.insert(noisy.end(), pkt.begin(), pkt.end());
  PacketPtr q(iAP2PacketCreateRecvBuffer(256));
  f = feed(q.get(), noisy);
  EXPECT_EQ(q->state, kiAP2PacketParseStateFINISH);
  // The bytes after 0x5A read as length 9, control 0x40 and zeros, and 0x01 is not their checksum.
  // That is one error and one start; the real packet adds the second start.
  EXPECT_EQ(f.errors, 1u);
  EXPECT_EQ(f.starts, 2u);
  EXPECT_EQ(iAP2PacketSeq(q.get()), 3);
  EXPECT_EQ(iAP2PacketAck(q.get()), 4);
}

TEST(PacketParser, DetectSequences) {
  PacketPtr p(iAP2PacketCreateRecvBuffer(256));
  Bytes detect = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10, 0x99};
  Feed f = feed(p.get(), detect);
  EXPECT_EQ(p->state, kiAP2PacketParseStateDETECT);
  // The sequence ends after six bytes. The trailing 0x99 is left to the caller.
  EXPECT_EQ(f.used, 6u);
  EXPECT_EQ(f.detect, 1);

  // Bad ACK: recognised on the ninth byte (a checksum that does not match).
  PacketPtr q(iAP2PacketCreateRecvBuffer(256));
  // Read as a header, these eight bytes announce length 0x0400 and lack just the checksum, so the
  // parser has to wait before it can decide.
  Bytes bad = {0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08};
  f = feed(q.get(), bad);
  EXPECT_EQ(q->state, kiAP2PacketParseStateCHK);
  EXPECT_EQ(f.detect, 0);
  f = feed(q.get(), Bytes{0x00});
  EXPECT_EQ(q->state, kiAP2PacketParseStateDETECTBAD);
  EXPECT_EQ(f.detect, 1);
  EXPECT_EQ(f.used, 1u);

  // ...unless the ninth byte is the header checksum of the first eight.
  PacketPtr r(iAP2PacketCreateRecvBuffer(4096));
  // The eight bytes add up to 0x54 modulo 256, and 0x54 + 0xAC = 0x100. The header is therefore
  // valid and a payload is expected, for which this buffer is large enough.
  bad.push_back(0xAC);
  f = feed(r.get(), bad);
  EXPECT_EQ(r->state, kiAP2PacketParseStatePAYLOAD);
  EXPECT_EQ(f.detect, 0);
}

// Both bounds are inclusive, and anything below the 9-byte header is refused. 0x0200 and 0x0400
// pass a limit of 100 because the detect sequences have these bytes in the place of the length;
// 0x0300 does not.
TEST(PacketParser, LengthLimits) {
  struct Case {
    uint16_t length;
    uint32_t limit;
    uint32_t buffer;
    bool accepted;
  } cases[] = {
      {4000, 4000, 8000, true},   {4001, 4000, 8000, false}, {0x0200, 4000, 8000, true},
      {0x0200, 100, 8000, true},  {0x0400, 100, 8000, true}, {0x0300, 100, 8000, false},
      {8, 0, 8000, false},        {9, 0, 8000, true},        {10, 0, 8000, true},
      // A length the receive buffer cannot hold is bad, limit or not.
      {5000, 0, 300, false},      {5000, 6000, 300, false},  {300, 0, 300, true},
  };
  for (auto& c : cases) {
    PacketPtr p(iAP2PacketCreateRecvBuffer(c.buffer));
    Bytes in = {0xFF, 0x5A, (uint8_t)(c.length >> 8), (uint8_t)c.length, 0x40};
    Feed f = feed(p.get(), in, c.limit);
    if (c.accepted) {
      EXPECT_EQ(f.errors, 0u) << c.length << "/" << c.limit;
      EXPECT_EQ(p->state, kiAP2PacketParseStateSEQ) << c.length;
    } else {
      EXPECT_EQ(f.errors, 1u) << c.length << "/" << c.limit;
      // The refusal comes with the second length byte, so the control byte stays unread.
      EXPECT_EQ(f.used, 4u) << "returns at once";
    }
  }
}

TEST(PacketParser, DetectLengthNeverWritesPastSmallBuffer) {
  // A header that looks like bad-ACK but checks out would announce 1024 bytes.
  PacketPtr p(iAP2PacketCreateRecvBuffer(64));
  Bytes in = {0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08, 0xAC};
  Bytes tail(2000, 0x77);
  in.insert(in.end(), tail.begin(), tail.end());
  Feed f = feed(p.get(), in);
  EXPECT_EQ(f.errors, 1u);
  // The length of 1024 is refused at the ninth byte, once the checksum has shown that this is a
  // header. None of the 2000 bytes behind it is taken.
  EXPECT_EQ(f.used, 9u);
  EXPECT_NE(p->state, kiAP2PacketParseStatePAYLOAD);
}

TEST(PacketParser, LengthTenIsParsedForTheLinkToRefuse) {
  Bytes in = {0xFF, 0x5A, 0x00, 0x0A, 0x40, 1, 2, 0};
  uint8_t sum = 0;
  for (uint8_t b : in) sum += b;
  // Negating the 8-bit sum makes all nine header bytes add up to zero: the sum is 0xA6 and the
  // checksum 0x5A.
  in.push_back((uint8_t)-sum);
  in.push_back(0x00);  // checksum over nothing
  PacketPtr p(iAP2PacketCreateRecvBuffer(256));
  feed(p.get(), in);
  EXPECT_EQ(p->state, kiAP2PacketParseStateFINISH);
  EXPECT_EQ(p->packetLen, 10);
}

// Cuts a stream of four data packets and four ACKs at each position, both ends included, and
// expects the same packets every time. This shows that the parser keeps its place between calls,
// even inside a header.
TEST(PacketParser, EverySplitPointOfAStream) {
  Bytes stream;
  std::vector<std::pair<uint8_t, Bytes>> expect;
  for (int i = 0; i < 4; i++) {
    Bytes pl(5 + i * 7);
    for (size_t k = 0; k < pl.size(); k++) pl[k] = (uint8_t)(i * 31 + k);
    PacketPtr d(iAP2PacketCreateData(nullptr, (uint8_t)i, 0, pl.data(), (uint32_t)pl.size(), 1));
    Bytes b = sealed(d.get());
    stream.insert(stream.end(), b.begin(), b.end());
    expect.push_back({(uint8_t)i, pl});
    PacketPtr a(iAP2PacketCreateACK(nullptr, (uint8_t)(100 + i), 0));
    b = sealed(a.get());
    stream.insert(stream.end(), b.begin(), b.end());
    expect.push_back({(uint8_t)(100 + i), {}});
  }
  for (size_t split = 0; split <= stream.size(); split++) {
    std::vector<std::pair<uint8_t, Bytes>> got;
    PacketPtr p(iAP2PacketCreateRecvBuffer(256));
    uint32_t errors = 0, starts = 0;
    // The packet lives outside the lambda, so the second call continues what the first left
    // unfinished. A finished packet is copied out before its buffer is replaced, as the reset
    // frees it.
    auto run = [&](const uint8_t* b, uint32_t n) {
      while (n) {
        uint8_t det = 0;
        uint32_t used = iAP2PacketFeedBytes(b, n, p.get(), 0, &det, &errors, &starts);
        b += used;
        n -= used;
        if (p->state == kiAP2PacketParseStateFINISH) {
          Bytes pl(iAP2PacketPayload(p.get()), iAP2PacketPayload(p.get()) + iAP2PacketPayloadLen(p.get()));
          got.push_back({iAP2PacketSeq(p.get()), pl});
          p.reset(iAP2PacketCreateRecvBuffer(256));
        }
      }
    };
    run(stream.data(), (uint32_t)split);
    run(stream.data() + split, (uint32_t)(stream.size() - split));
    ASSERT_EQ(errors, 0u) << "split " << split;
    ASSERT_EQ(got, expect) << "split " << split;
  }
}

TEST(PacketParser, CorruptPayloadIsDropped) {
  const uint8_t pl[] = {1, 2, 3, 4};
  PacketPtr d(iAP2PacketCreateData(nullptr, 1, 0, pl, 4, 1));
  Bytes b = sealed(d.get());
  // Index 10 is the second payload byte, behind the 9-byte header. The header stays valid and only
  // the payload checksum fails, after which the parser looks for a new start.
  b[10] ^= 0xFF;
  PacketPtr p(iAP2PacketCreateRecvBuffer(256));
  Feed f = feed(p.get(), b);
  EXPECT_EQ(f.errors, 1u);
  EXPECT_EQ(p->state, kiAP2PacketParseStateSOP1);
}

TEST(PacketSequence, DistanceAndNext) {
  // The distance counts forward from the first number to the second: six steps from 250 to 0 and
  // three more to 3. Swapping the arguments gives 247, not a negative value.
  EXPECT_EQ(iAP2SeqDistance(250, 3), 9);
  EXPECT_EQ(iAP2SeqDistance(3, 3), 0);
  EXPECT_EQ(iAP2SeqDistance(3, 250), 247);
  EXPECT_EQ(iAP2SeqNext(255), 0);
}

// Missing are the numbers after the ack and below the highest one listed that the list does not
// name. In the last row 20 lies 10 ahead with a window of 3 and is ignored, so 12 is the highest
// and 11 is missing.
TEST(PacketSequence, EakMissingList) {
  struct Case {
    uint8_t ack;
    uint8_t window;
    Bytes got;
    Bytes missing;
  } cases[] = {
      {10, 5, {12, 14}, {11, 13}},
      {4, 8, {7, 8}, {5, 6}},
      {253, 8, {0, 2}, {254, 255, 1}},    // across the wrap
      {10, 5, {11, 12}, {}},              // nothing missing below the highest
      {10, 3, {12, 20, 10}, {11}},        // outside the window or the ack itself: ignored
  };
  for (auto& c : cases) {
    // The packet is created with room for the list, which is then written straight into its
    // payload.
    PacketPtr eak(iAP2PacketCreateEAK(nullptr, 0, c.ack, (uint32_t)c.got.size()));
    std::copy(c.got.begin(), c.got.end(), iAP2PacketPayload(eak.get()));
    uint32_t n = 99;
    uint8_t* list = iAP2PacketMissingList(eak.get(), c.window, &n);
    Bytes got = list ? Bytes(list, list + n) : Bytes{};
    EXPECT_EQ(got, c.missing) << int(c.ack);
    EXPECT_EQ(list == nullptr, c.missing.empty());
    // The list belongs to the caller and has to go back to the pool. This also runs for the null
    // result of the row with nothing missing.
    iAP2BuffPoolReturn(nullptr, list);
  }
}

}  // namespace
