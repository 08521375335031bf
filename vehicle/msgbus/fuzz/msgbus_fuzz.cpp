// Fuzz target of the bus's outside input: the first byte picks the parser,
// the rest is its input.
//   0  control XML (XMLParser::parseXML), rendered back when it parses
//   1  a whole router packet in memory (NBUSPacket::parserPacket)
//   2  the receiving side: header text, then the payload in 7-byte pieces
//   3  the node frame reader: a byte of piece size, a byte of buffer room,
//      then the stream, read in pieces of that size (limit 4096)
//   4  a node connection's message assembler: a byte of piece size, then the
//      stream, fed in pieces of that size the way the listener reads them
//      (limit 4096); it must agree with the frame reader's first frame
#include "../src/internal.h"

#include <nbus/NodePort.h>
#include <nbus/NodeXML.h>
#include <hu/logcapture.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>

namespace {
// The stream of mode 3, handed out a piece at a time.
struct Feed {
  const uint8_t* p;
  size_t left;
  size_t piece;
  static ssize_t read(void* ctx, void* buf, size_t n) {
    auto* f = static_cast<Feed*>(ctx);
    size_t k = std::min(std::min(n, f->piece), f->left);
    memcpy(buf, f->p, k);
    f->p += k;
    f->left -= k;
    return (ssize_t)k;
  }
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0] % 5;
  // Exact-size copy of the rest, so a read past it is caught.
  const size_t n = size - 1;
  auto* in = static_cast<uint8_t*>(malloc(n ? n : 1));
  if (n) memcpy(in, data + 1, n);
  if (mode == 0) {
    std::unique_ptr<XMLParser> p(XMLParser::getInstance());
    std::unique_ptr<IXML> x(p->parseXML(reinterpret_cast<const char*>(in), (int)n));
    if (x) std::unique_ptr<char[]> text(x->toXML());
  } else if (mode == 1) {
    NBUSPacket p;
    if (p.parserPacket(in, (unsigned)n) == 0 && p.getPayloadLength() > 0 && !p.getPayload()) abort();
  } else if (mode == 3) {
    if (n >= 2) {
      Feed feed{in + 2, n - 2, in[0] ? in[0] : 1u};
      nbus::FrameReader reader(Feed::read, &feed, 4096, 8 + in[1] * 33u);
      for (;;) {
        nbus::FrameReader::Result r = reader.next();
        if (r == nbus::FrameReader::kEnd || r == nbus::FrameReader::kTooLong) break;
        if (r != nbus::FrameReader::kFrame || reader.length() == 0) continue;
        if (reader.length() > 4096 || reader.data()[reader.length()] != 0) abort();
        unsigned sum = 0;  // every byte handed out is read
        for (unsigned i = 0; i < reader.length(); i++) sum += reader.data()[i];
        if (sum == 0xffffffffu) abort();
      }
    }
  } else if (mode == 4) {
    if (n >= 1) {
      const size_t piece = in[0] ? in[0] : 1u;
      const uint8_t* p = in + 1;
      size_t left = n - 1;
      nbus::MessageAssembler m(4096);
      // Pieces go through a copy (as through the listener's scratch) while
      // the header is incomplete, then straight into the message's block.
      bool straight = false;
      while (left > 0 && m.state() == nbus::MessageAssembler::kPartial) {
        size_t k = std::min(piece, left);
        size_t room = 0;
        unsigned char* at = m.space(&room);
        if (at && straight) {
          k = std::min(k, room);
          memcpy(at, p, k);
          m.took(k);
        } else {
          m.feed(p, k);
        }
        straight = !straight;
        p += k;
        left -= k;
      }
      Feed feed{in + 1, n - 1, piece};
      nbus::FrameReader reader(Feed::read, &feed, 4096);
      const nbus::FrameReader::Result r = reader.next();
      switch (m.state()) {
        case nbus::MessageAssembler::kComplete:
          if (r != nbus::FrameReader::kFrame || reader.type() != m.type()) abort();
          if (m.type() != 3) {
            if (reader.length() != m.length() || !m.data() || m.data()[m.length()] != 0 ||
                memcmp(reader.data(), m.data(), m.length()) != 0)
              abort();
          }
          break;
        case nbus::MessageAssembler::kEmpty:
          if (r != nbus::FrameReader::kEmpty) abort();
          break;
        case nbus::MessageAssembler::kTooLong:
          if (r != nbus::FrameReader::kTooLong || reader.length() != m.length()) abort();
          break;
        case nbus::MessageAssembler::kPartial:
          if (r != nbus::FrameReader::kEnd || m.received() >= (uint64_t)m.length() + 8) abort();
          break;
        default:
          break;
      }
    }
  } else {
    // Two bytes of header length, the header text, then payload bytes.
    if (n < 2) {
      free(in);
      return 0;
    }
    NBUSPacket p;
    size_t header = std::min<size_t>(in[0] | in[1] << 8, n - 2);
    if (p.parseHeader(in + 2, (unsigned)header) == 0) {
      for (size_t off = 2 + header; off < n; off += 7) {
        unsigned piece = (unsigned)std::min<size_t>(7, n - off);
        if (p.copyData(in + off, piece) != 0) break;
      }
      if (p.getFilled() > p.getPayloadLength()) abort();
    }
  }
  free(in);
  return 0;
}
