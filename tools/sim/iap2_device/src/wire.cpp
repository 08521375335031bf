/*
 * Turns link packets, detection sequences and link parameters into bytes and back. encodeFrame and
 * Decoder::feed share one layout: a 9-byte header ending in its checksum, then, only with a
 * payload, the payload and a checksum of its own. The decoder keeps an unfinished tail between
 * calls, so the stream may be fed in pieces of any size. Nothing here locks, so calls on one
 * Decoder must not overlap.
 */
#include "iap2sim/wire.h"

#include <algorithm>

namespace iap2sim {

// Chosen so that the bytes plus their checksum add up to 0 modulo 256: FF 5A sums to 0x159, giving
// A7.
uint8_t sum8Complement(const uint8_t* p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; i++) s += p[i];
  return (uint8_t)(-(int)s);
}

std::vector<uint8_t> encodeFrame(uint8_t control, uint8_t seq, uint8_t ack, uint8_t session,
                                 const std::vector<uint8_t>& payload) {
  // A 5-byte payload gives 15, and 10 never occurs. The field has 16 bits, so a payload may have
  // at most 65525 bytes.
  size_t len = payload.empty() ? 9 : 10 + payload.size();
  std::vector<uint8_t> out = {0xFF, 0x5A, (uint8_t)(len >> 8), (uint8_t)len, control, seq, ack,
                              session};
  out.push_back(sum8Complement(out.data(), 8));
  if (!payload.empty()) {
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(sum8Complement(payload.data(), payload.size()));
  }
  return out;
}

std::vector<uint8_t> detectBytes() { return {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}; }
std::vector<uint8_t> detectBadAckBytes() { return {0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08}; }

std::vector<uint8_t> Params::encode() const {
  std::vector<uint8_t> o = {version,
                            maxOutstanding,
                            (uint8_t)(maxPacketSize >> 8),
                            (uint8_t)maxPacketSize,
                            (uint8_t)(retransmitTimeout >> 8),
                            (uint8_t)retransmitTimeout,
                            (uint8_t)(cumAckTimeout >> 8),
                            (uint8_t)cumAckTimeout,
                            maxRetransmissions,
                            maxCumAck};
  for (auto& s : sessions) o.insert(o.end(), {s.id, s.type, s.version});
  return o;
}

// Fewer than 10 bytes fail and leave *out untouched.
bool Params::decode(const std::vector<uint8_t>& p, Params* out) {
  if (p.size() < 10) return false;
  out->version = p[0];
  out->maxOutstanding = p[1];
  out->maxPacketSize = (uint16_t)(p[2] << 8 | p[3]);
  out->retransmitTimeout = (uint16_t)(p[4] << 8 | p[5]);
  out->cumAckTimeout = (uint16_t)(p[6] << 8 | p[7]);
  out->maxRetransmissions = p[8];
  out->maxCumAck = p[9];
  out->sessions.clear();
  // One or two bytes left after the last full session entry are ignored.
  for (size_t i = 10; i + 3 <= p.size(); i += 3) out->sessions.push_back({p[i], p[i + 1], p[i + 2]});
  return true;
}

void Decoder::feed(const uint8_t* data, size_t n, uint32_t nowMs, std::vector<Frame>* out) {
  buf_.insert(buf_.end(), data, data + n);
  size_t pos = 0;
  for (;;) {
    while (pos < buf_.size() && buf_[pos] != 0xFF) pos++;
    if (buf_.size() - pos < 2) break;
    uint8_t second = buf_[pos + 1];
    if (second == 0x55) {
      auto det = detectBytes();
      auto bad = detectBadAckBytes();
      if (buf_.size() - pos >= det.size() && std::equal(det.begin(), det.end(), buf_.begin() + pos)) {
        Frame f;
        f.kind = Frame::Detect;
        f.atMs = nowMs;
        out->push_back(f);
        pos += det.size();
        continue;
      }
      if (buf_.size() - pos >= bad.size() && std::equal(bad.begin(), bad.end(), buf_.begin() + pos)) {
        Frame f;
        f.kind = Frame::DetectBadAck;
        f.atMs = nowMs;
        out->push_back(f);
        pos += bad.size();
        continue;
      }
      // Under 8 bytes this may still be the start of either sequence.
      if (buf_.size() - pos < bad.size()) break;  // wait for more
      pos++;
      errors_++;
      continue;
    }
    if (second != 0x5A) {
      // Skips one byte only, as the second may itself be the 0xFF of a packet: FF FF 5A.
      pos++;
      continue;
    }
    if (buf_.size() - pos < 9) break;
    // Stays valid because buf_ is not changed until after the loop.
    const uint8_t* h = &buf_[pos];
    // Checked before the length is used, since a damaged length could leave the decoder waiting
    // for up to 65535 bytes.
    if (sum8Complement(h, 8) != h[8]) {
      pos++;
      errors_++;
      continue;
    }
    size_t len = (size_t)h[2] << 8 | h[3];
    // A length of 10 would mean a payload checksum without a payload.
    if (len < 9 || len == 10) {
      pos++;
      errors_++;
      continue;
    }
    if (buf_.size() - pos < len) break;
    Frame f;
    f.control = h[4];
    f.seq = h[5];
    f.ack = h[6];
    f.session = h[7];
    f.length = (uint16_t)len;
    f.atMs = nowMs;
    if (len > 9) {
      const uint8_t* pl = h + 9;
      size_t pn = len - 10;
      if (sum8Complement(pl, pn) != pl[pn]) {
        // Moves on by one byte, not by len, so a packet starting inside the damaged one is still
        // found.
        pos++;
        errors_++;
        continue;
      }
      f.payload.assign(pl, pl + pn);
    }
    out->push_back(std::move(f));
    pos += len;
  }
  buf_.erase(buf_.begin(), buf_.begin() + pos);
}

}  // namespace iap2sim
