// Frame codec: building, serialising, reading back, the byte parser on any
// cut of the stream, and the acknowledgement readers.
#include <gtest/gtest.h>
#include <iap1/iap1.h>
#include <iap1sim/device_sim.h>

#include <memory>
#include <random>

#include "host_double.h"

namespace {

using iap1sim::EncodeOptions;
using iap1sim::Frame;

// A context with its own device record, enough to run the codec without the handler. The context
// points at rec inside this object, so a Ctx must stay where it was built: a moved one would still
// point at the old record.
struct Ctx {
  std::unique_ptr<iap1_context> c = std::make_unique<iap1_context>();
  iap1_device_record rec{};
  Ctx(bool tids = false) {
    c->device = &rec;
    rec.uses_tid = tids;
  }
  // Puts bytes in the buffer as if they had been received. They must fit it, since they are copied
  // whole from its start.
  void load(const std::vector<uint8_t>& bytes) {
    memcpy(c->buffer, bytes.data(), bytes.size());
    c->count = static_cast<uint32_t>(bytes.size());
  }
  // A copy of the frame in the buffer, so it stays valid when the next send overwrites the
  // context.
  std::vector<uint8_t> out() const { return {c->buffer, c->buffer + c->count}; }
};

Frame frame(uint8_t lingo, uint16_t command, std::vector<uint8_t> payload) {
  Frame f;
  f.lingo = lingo;
  f.command = command;
  f.payload = std::move(payload);
  return f;
}

// Serialises a General-lingo command with the engine and checks it against
// the simulator's own encoding.
TEST(Iap1Codec, ShortAndLongLengthForms) {
  struct Case {
    uint32_t payload;
    std::vector<uint8_t> head;  // bytes after 0xFF
  };
  // L counts the lingo and the command too. A payload of 253 gives 255, the last value of the
  // one-byte form; 254 gives 256, written as a zero byte and then 0x01 0x00.
  const Case cases[] = {
      {253, {0x55, 0xFF, 0x00, 0x27}},              // L = 255
      {254, {0x55, 0x00, 0x01, 0x00, 0x00, 0x27}},  // L = 256
      {0, {0x55, 0x02, 0x00, 0x27}},
  };
  for (const auto& k : cases) {
    Ctx x;
    iap1_frame f;
    iap1_frame_init(&f, k.payload);
    f.command = 0x27;
    for (uint32_t i = 0; i < k.payload; i++) f.payload[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(iap1_send_frame(&f, x.c.get()), 0);
    auto out = x.out();
    ASSERT_EQ(out[0], 0xFF);
    // The engine puts 0xFF before the start byte. The simulator adds a leading byte only when told
    // to, so it is cut off before the two are compared.
    std::vector<uint8_t> wire(out.begin() + 1, out.end());
    EXPECT_TRUE(std::equal(k.head.begin(), k.head.end(), wire.begin())) << k.payload;
    // Besides L bytes the short form needs 0xFF, 0x55, one length byte and the checksum, 4 in all;
    // the long form has three length bytes and needs 6. A payload of 254 thus makes 262 bytes.
    EXPECT_EQ(out.size(), k.payload + 2 + (k.payload + 2 > 255 ? 6u : 4u));
    Frame expect = frame(0x00, 0x27, std::vector<uint8_t>(f.payload, f.payload + k.payload));
    EXPECT_EQ(wire, iap1sim::encode(expect)) << k.payload;
    // And read back.
    iap1_frame r;
    // Sending leaves the frame in the context's buffer, so the same context can read it back.
    ASSERT_EQ(iap1_read_frame(&r, x.c.get()), 0);
    EXPECT_EQ(r.length, k.payload + 2);
    EXPECT_EQ(r.payload_length, k.payload);
    EXPECT_EQ(r.command, 0x27);
  }
}

TEST(Iap1Codec, TransactionIdsInEveryCommand) {
  Ctx x(true);
  // Chosen so that the first step carries into the high byte: 0x01FF is followed by 0x0200, and
  // the counter ends at 0x0201.
  x.rec.tid_counter = 0x01FF;
  for (uint16_t want : {0x01FF, 0x0200}) {
    iap1_frame f;
    // Starts at a value that cannot be right, to show that the call sets it: the payload begins
    // after the two bytes of the transaction id.
    uint32_t off = 99;
    ASSERT_EQ(iap1_frame_init_tid(&f, x.c.get(), &off, 0), 0);
    f.command = 0x38;
    EXPECT_EQ(off, 2u);
    ASSERT_EQ(iap1_send_frame(&f, x.c.get()), 0);
    auto out = x.out();
    // 0xFF, 0x55, L, lingo, command, two bytes of transaction id and the checksum.
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[2], 4) << "L of an empty command with a transaction id";
    EXPECT_EQ((out[5] << 8) | out[6], want);
    Frame e = frame(0x00, 0x38, {});
    e.has_tid = true;
    e.tid = want;
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), iap1sim::encode(e));
  }
  EXPECT_EQ(x.rec.tid_counter, 0x0201);
  // Extended-interface commands have two command bytes.
  iap1_frame f;
  iap1_frame_init_ext(&f, 0x0029, 1);
  f.payload[0] = 0x0A;
  Ctx y;
  ASSERT_EQ(iap1_send_frame(&f, y.c.get()), 0);
  auto ext = y.out();
  EXPECT_EQ(std::vector<uint8_t>(ext.begin() + 1, ext.end()),
            iap1sim::encode(frame(0x04, 0x0029, {0x0A})));
}

TEST(Iap1Codec, SendRefusesFramesLargerThanTheBuffer) {
  Ctx x;
  iap1_frame f;
  iap1_frame_init(&f, 65535 - 2 - 10);  // fits
  ASSERT_EQ(iap1_send_frame(&f, x.c.get()), 0);
  // The payload of 65523 gives L = 65525, and the long form adds 6 bytes: 65531.
  EXPECT_EQ(x.c->count, 65535u - 10 + 6);
  iap1_frame_init(&f, 65533);  // L = 65535: 65541 bytes with 0xFF
  EXPECT_EQ(iap1_send_frame(&f, x.c.get()), -1);
  // A refused send also clears the count, so the earlier frame of 65531 bytes cannot be taken for
  // the new one.
  EXPECT_EQ(x.c->count, 0u);
  EXPECT_EQ(iap1_send_frame(nullptr, x.c.get()), -1);
}

TEST(Iap1Codec, ReaderChecksChecksumAndBounds) {
  Frame good = frame(0x0A, 0x04, {0x00, 0x00, 0xAC, 0x44});
  auto bytes = iap1sim::encode(good);
  {
    Ctx x;
    x.load(bytes);
    iap1_frame r;
    ASSERT_EQ(iap1_read_frame(&r, x.c.get()), 0);
    EXPECT_EQ(r.lingo, 0x0A);
    EXPECT_EQ(r.payload_length, 4u);
    // The payload is not copied: it points into the context's buffer, behind 0x55, L, lingo and
    // command, and holds only until that buffer is written again.
    EXPECT_EQ(r.payload_location, x.c->buffer + 4);
  }
  {
    Ctx x;
    auto bad = iap1sim::encode(good, {.checksum_delta = 1});
    x.load(bad);
    iap1_frame r;
    // The reader reports a wrong checksum on stdout, so the text is captured and compared: first
    // the checksum received, then the one computed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(iap1_read_frame(&r, x.c.get()), -1);
    std::string out = testing::internal::GetCapturedStdout();
    char want[96];
    snprintf(want, sizeof want, "/* bad checksum2 actual value=%02x ; expected value=%02x*/",
             bad.back(), bytes.back());
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
  // Truncated frames and frames without start byte are refused without
  // reading past the received bytes.
  const std::vector<std::vector<uint8_t>> refused = {
      {0x55, 0x02, 0x00},
      {0xFF, 0x55, 0x00, 0x01},
      {0xFF, 0x55, 0x00, 0x01, 0x00},
      {0xFF, 0x55, 0x00, 0x00, 0x03, 0x04},
      {0x03, 0x55, 0x02, 0x00, 0x27, 0xD7},
      {0xFF, 0x55, 0x03, 0x04, 0x00},
  };
  // In turn: no command or checksum after L = 2; a long length cut after its second byte; L = 256
  // with no body; L = 3 in the long form with one byte of body; a leading byte that is neither
  // 0xFF nor 0x55; and L = 3 with two bytes of body.
  for (const auto& v : refused) {
    Ctx x;
    x.load(v);
    iap1_frame r;
    testing::internal::CaptureStdout();
    EXPECT_EQ(iap1_read_frame(&r, x.c.get()), -1) << v.size();
    testing::internal::GetCapturedStdout();
  }
}

// Frames the parser cut out of a stream, as raw byte strings.
std::vector<std::vector<uint8_t>> parse_all(const std::vector<std::vector<uint8_t>>& chunks, int* errors) {
  // Feeds the chunks to the parser one after the other. rec outlives a chunk, so a frame cut
  // between two chunks goes on in the same record; after a complete frame or an error the next
  // byte gets a new one. errors is reset on each call and counts the records that ended in an
  // error.
  std::vector<std::vector<uint8_t>> out;
  iap1_frame* rec = nullptr;
  *errors = 0;
  for (const auto& ch : chunks) {
    const uint8_t* p = ch.data();
    uint32_t n = static_cast<uint32_t>(ch.size());
    while (n > 0) {
      if (!rec) rec = iap1_frame_new();
      int start = 0;
      uint32_t used = iap1_parse_bytes(p, n, rec, &start);
      EXPECT_LE(used, n);
      if (rec->parser_state == IAP1_PARSE_COMPLETE) {
        // Here the record's payload is the whole raw frame, from leading or start byte to
        // checksum, not the payload that iap1_read_frame gives.
        EXPECT_EQ(rec->collected, rec->payload_length);
        out.emplace_back(rec->payload, rec->payload + rec->payload_length);
      }
      if (rec->parser_state == IAP1_PARSE_COMPLETE || rec->parser_state == IAP1_PARSE_ERROR) {
        if (rec->parser_state == IAP1_PARSE_ERROR) (*errors)++;
        iap1_frame_free(rec);
        rec = nullptr;
      }
      // Only the bytes the parser took are skipped, so one chunk may hold several frames, and
      // after an error parsing goes on at the next byte.
      p += used;
      n -= used;
      // Without progress the loop would never end; the rest of the chunk is dropped.
      if (!used) break;
    }
  }
  // Frees a frame left unfinished at the end of the input. After a complete last frame rec is null
  // here, so iap1_frame_free has to accept null.
  iap1_frame_free(rec);
  return out;
}

TEST(Iap1Parser, LeadingByteStartsAFrameAndOtherBytesAreRefused) {
  auto plain = iap1sim::encode(frame(0x00, 0x46, {0, 0, 0, 0x0F}));
  for (int lead : {0xFF, 0x00, 0x01, 0x02}) {
    auto led = iap1sim::encode(frame(0x00, 0x46, {0, 0, 0, 0x0F}), {.lead = lead});
    int errors = 0;
    auto got = parse_all({led}, &errors);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(errors, 0);
    // The parser keeps the leading byte in the frame, so it is left out of the comparison.
    EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + 1, got[0].end()), plain) << lead;
  }
  auto bad = iap1sim::encode(frame(0x00, 0x46, {0, 0, 0, 0x0F}), {.lead = 0x03});
  iap1_frame* rec = iap1_frame_new();
  int start = 0;
  // Only the refused byte is consumed, which lets a caller try again from the one after it.
  EXPECT_EQ(iap1_parse_bytes(bad.data(), static_cast<uint32_t>(bad.size()), rec, &start), 1u);
  EXPECT_EQ(rec->parser_state, IAP1_PARSE_ERROR);
  EXPECT_EQ(start, 0);
  iap1_frame_free(rec);
  // A lingo above 0x0E is refused.
  rec = iap1_frame_new();
  // The checksum is right (0x02 + 0x0F + 0x01 + 0xEE = 0x100), so the lingo alone causes the
  // error. start becomes 1 this time because 0x55 was seen before the refusal.
  const uint8_t high[] = {0x55, 0x02, 0x0F, 0x01, 0xEE};
  iap1_parse_bytes(high, sizeof high, rec, &start);
  EXPECT_EQ(rec->parser_state, IAP1_PARSE_ERROR);
  EXPECT_EQ(start, 1);
  iap1_frame_free(rec);
}

TEST(Iap1Parser, EverySplitPointGivesTheSameFrames) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> expect;
  auto add = [&](const Frame& f, EncodeOptions o) {
    auto b = iap1sim::encode(f, o);
    expect.push_back(b);
    stream.insert(stream.end(), b.begin(), b.end());
  };
  // The frames mix the short and long length forms, several leading bytes and none, and one and
  // two command bytes, so that the cuts below fall into each of these parts.
  add(frame(0x00, 0x46, {0, 0, 0, 0x0F}), {.lead = 0xFF});
  add(frame(0x04, 0x0027, {0x06, 0x0A}), {});
  add(frame(0x0A, 0x04, {0, 0, 0xBB, 0x80}), {.long_form = true});
  add(frame(0x00, 0x43, std::vector<uint8_t>(300, 0xA5)), {.lead = 0x00});
  add(frame(0x04, 0x0001, {0x00, 0x00, 0x29}), {.lead = 0x02, .long_form = true});
  int errors = 0;
  ASSERT_EQ(parse_all({stream}, &errors), expect);
  // From 1 to size - 1, so that neither part is empty.
  for (size_t a = 1; a < stream.size(); a++) {
    std::vector<uint8_t> x(stream.begin(), stream.begin() + static_cast<long>(a));
    std::vector<uint8_t> y(stream.begin() + static_cast<long>(a), stream.end());
    ASSERT_EQ(parse_all({x, y}, &errors), expect) << "split at " << a;
    ASSERT_EQ(errors, 0) << "split at " << a;
  }
  // Single bytes make the parser stop and resume at each position in one run, where the loop above
  // cuts only once.
  std::vector<std::vector<uint8_t>> bytes;
  for (uint8_t b : stream) bytes.push_back({b});
  EXPECT_EQ(parse_all(bytes, &errors), expect);
}

TEST(Iap1Parser, OversizedAnnouncementIsAnError) {
  // L = 65535 with a leading byte needs 65,541 raw bytes.
  const uint8_t big[] = {0xFF, 0x55, 0x00, 0xFF, 0xFF, 0x00};
  iap1_frame* rec = iap1_frame_new();
  int start = 0;
  // Six bytes are enough for the error: the announced length is refused before any of the body
  // arrives.
  iap1_parse_bytes(big, sizeof big, rec, &start);
  EXPECT_EQ(rec->parser_state, IAP1_PARSE_ERROR);
  iap1_frame_free(rec);
  // Without the leading byte it just fits, and completes.
  std::vector<uint8_t> ok = iap1sim::encode(frame(0x00, 0x43, std::vector<uint8_t>(65533, 1)));
  ASSERT_EQ(ok.size(), 65540u);
  int errors = 0;
  auto got = parse_all({ok}, &errors);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ok);
  // A length too short to hold the command ends in an error, not in the
  // next frame's bytes.
  const uint8_t shortlen[] = {0x55, 0x01, 0x00, 0xFF, 0x55, 0x02, 0x00, 0x27, 0xD7};
  // The first four bytes have a correct checksum (0x01 + 0x00 + 0xFF = 0x100) but no room for a
  // command. They give the one error, and the five bytes after them still come out as a frame.
  got = parse_all({std::vector<uint8_t>(shortlen, shortlen + sizeof shortlen)}, &errors);
  EXPECT_EQ(errors, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 5u);
}

// ACK readers on frames the simulator builds.
TEST(Iap1Codec, AckReaders) {
  enum Reader { GENERAL, BUTTON, LINGO, EXT, IPODOUT, STORAGE };
  struct Case {
    Reader reader;
    Frame f;
    uint16_t command;
    int want;
  };
  // The payload is a status and the command it answers, which takes two bytes for EXT. Status 6
  // gives -12 only when four more bytes follow, and otherwise counts as a plain failure, -5. The
  // button reader returns -10 for the statuses 0x00, 0x04 and 0x12, and the storage reader returns
  // -1 for each failure here.
  const Case cases[] = {
      {GENERAL, frame(0x00, 0x02, {0x00, 0x38}), 0x38, 0},
      {GENERAL, frame(0x00, 0x02, {0x04, 0x38}), 0x38, -5},
      {GENERAL, frame(0x00, 0x02, {0x00, 0x13}), 0x38, -5},
      {GENERAL, frame(0x00, 0x02, {0x06, 0x38, 0, 0, 1, 0}), 0x38, -12},
      {GENERAL, frame(0x00, 0x02, {0x06, 0x38}), 0x38, -5},
      {GENERAL, frame(0x00, 0x02, {0x00}), 0x38, -5},
      {GENERAL, frame(0x00, 0x4C, {0x00, 0x38}), 0x38, -5},
      {BUTTON, frame(0x02, 0x01, {0x00, 0x04}), 0x04, -10},
      {BUTTON, frame(0x02, 0x01, {0x04, 0x04}), 0x04, -10},
      {BUTTON, frame(0x02, 0x01, {0x12, 0x04}), 0x04, -10},
      {BUTTON, frame(0x02, 0x01, {0x02, 0x04}), 0x04, -5},
      {BUTTON, frame(0x02, 0x01, {0x11, 0x04}), 0x04, -5},
      {BUTTON, frame(0x02, 0x01, {0x06, 0x04, 1, 2, 3, 4}), 0x04, -12},
      {BUTTON, frame(0x02, 0x01, {0x06, 0x04, 1}), 0x04, -5},
      {BUTTON, frame(0x02, 0x01, {0x00, 0x03}), 0x04, -5},
      {LINGO, frame(0x03, 0x00, {0x00, 0x0E}), 0x0E, 0},
      {LINGO, frame(0x0A, 0x01, {0x00, 0x0E}), 0x0E, 0},
      {LINGO, frame(0x03, 0x00, {0x02, 0x0E}), 0x0E, -5},
      {LINGO, frame(0x05, 0x00, {0x00, 0x0E}), 0x0E, -5},
      {EXT, frame(0x04, 0x0001, {0x00, 0x00, 0x29}), 0x29, 0},
      {EXT, frame(0x04, 0x0001, {0x00, 0x00, 0x2E}), 0x29, -5},
      {EXT, frame(0x04, 0x0001, {0x05, 0x00, 0x29}), 0x29, -5},
      {EXT, frame(0x04, 0x0001, {0x00, 0x00}), 0x29, -5},
      {IPODOUT, frame(0x0D, 0x00, {0x00, 0x05}), 0x05, 0},
      {IPODOUT, frame(0x0D, 0x00, {0x06, 0x05, 0, 0, 0, 9}), 0x05, -12},
      {STORAGE, frame(0x0C, 0x00, {0x00, 0x08}), 0x08, 0},
      {STORAGE, frame(0x0C, 0x00, {0x04, 0x08}), 0x08, -1},
      {STORAGE, frame(0x0C, 0x00, {0x00, 0x07}), 0x08, -1},
      {STORAGE, frame(0x00, 0x02, {0x00, 0x08}), 0x08, -1},
  };
  // A transaction id moves the status and the command two bytes on, and the readers must give the
  // same result either way.
  for (bool tids : {false, true}) {
    for (const auto& k : cases) {
      Ctx x(tids);
      Frame f = k.f;
      f.has_tid = tids;
      f.tid = 0x1234;
      x.load(iap1sim::encode(f));
      // Hides what the readers print. Google Test allows one stdout capture at a time, so each
      // pass has to end its own before the next begins.
      testing::internal::CaptureStdout();
      int got = 0;
      switch (k.reader) {
        case GENERAL: got = iap1_check_ack(x.c.get(), k.command); break;
        case BUTTON: got = iap1_check_button_ack(x.c.get(), k.command); break;
        // Asked for lingo 0x03, this reader is also expected to take the ACK of lingo 0x0A,
        // command 0x01, but not that of lingo 0x05.
        case LINGO: got = iap1_check_lingo_ack(x.c.get(), 0x03, k.command); break;
        case EXT: got = iap1_check_ext_ack(x.c.get(), k.command); break;
        case IPODOUT: got = iap1_check_ipodout_ack(x.c.get(), k.command); break;
        case STORAGE: got = CmdiPodAck(x.c.get(), k.command); break;
      }
      testing::internal::GetCapturedStdout();
      // The casts to int make the bytes print as numbers, not as characters.
      EXPECT_EQ(got, k.want) << "reader " << k.reader << " lingo " << int(k.f.lingo) << " payload[0] "
                             << int(k.f.payload.empty() ? -1 : k.f.payload[0]) << " tids " << tids;
    }
  }
  Ctx none;
  // An empty buffer gives -1, which a caller can tell from the -5 of a frame that is not the
  // awaited ACK.
  EXPECT_EQ(iap1_check_ack(none.c.get(), 0x38), -1) << "no frame";
}

}  // namespace
