/*
 * Turns messages into wire frames and back. A frame has a four-byte header (channel, flags, 16-bit
 * big-endian payload length), and the first fragment of a split message adds a 32-bit total. On
 * the way out splitMessage cuts a message into frames and encodeFrame serialises them; on the way
 * in FrameDecoder finds frame borders in a byte stream and Reassembler joins fragments. A message
 * itself starts with a two-byte big-endian type, which the builders at the end put in front of a
 * protobuf or raw body.
 */
#include <fakephone/fakephone.h>

#include <google/protobuf/message_lite.h>
#include <projproto/control.pb.h>

#include <algorithm>

namespace fakephone {

Bytes encodeFrame(uint8_t channel, uint8_t flags, const Bytes& payload,
                  std::optional<uint32_t> total, std::optional<uint16_t> lengthField) {
  Bytes out;
  // A given lengthField replaces the real size, so a caller can build a header that disagrees with
  // its payload. Without it the payload must fit in 16 bits.
  const uint16_t len = lengthField ? *lengthField : static_cast<uint16_t>(payload.size());
  out.push_back(channel);
  out.push_back(flags);
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  // The low two flag bits hold the fragment kind, and only a first fragment carries the total.
  if ((flags & 3) == kFragFirst) {
    const uint32_t t = total ? *total : static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(t >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes encodeFrame(const WireFrame& f) { return encodeFrame(f.channel, f.flags, f.payload, f.total); }

// Ten bytes with maxPayload 4 become a first fragment of 4 with total 10, a middle one of 4 and a
// last one of 2. An empty message yields no frames. maxPayload must be above zero, or off would
// never advance.
std::vector<WireFrame> splitMessage(uint8_t channel, uint8_t extraFlags, const Bytes& message,
                                    size_t maxPayload) {
  std::vector<WireFrame> frames;
  size_t off = 0;
  while (off < message.size()) {
    const size_t n = std::min(maxPayload, message.size() - off);
    WireFrame f;
    f.channel = channel;
    uint8_t frag;
    if (off == 0) {
      frag = message.size() <= maxPayload ? kFragUnfragmented : kFragFirst;
      if (frag == kFragFirst) f.total = static_cast<uint32_t>(message.size());
    } else {
      frag = message.size() - off <= maxPayload ? kFragLast : kFragMiddle;
    }
    // The fragment bits are decided here, so any that arrive in extraFlags are cleared.
    f.flags = static_cast<uint8_t>((extraFlags & ~3) | frag);
    f.payload.assign(message.begin() + off, message.begin() + off + n);
    frames.push_back(std::move(f));
    off += n;
  }
  return frames;
}

void FrameDecoder::feed(const uint8_t* data, size_t length) {
  mBuf.insert(mBuf.end(), data, data + length);
}

// Takes at most one frame. On false nothing has been consumed, so the caller can feed more bytes
// and try again.
bool FrameDecoder::next(WireFrame* out) {
  if (mBuf.size() < 4) return false;
  const bool first = (mBuf[1] & 3) == kFragFirst;
  const size_t header = first ? 8 : 4;
  const size_t len = (mBuf[2] << 8) | mBuf[3];
  if (mBuf.size() < header + len) return false;
  out->channel = mBuf[0];
  out->flags = mBuf[1];
  out->total = first ? (static_cast<uint32_t>(mBuf[4]) << 24) | (mBuf[5] << 16) |
                           (mBuf[6] << 8) | mBuf[7]
                     : 0;
  out->payload.assign(mBuf.begin() + header, mBuf.begin() + header + len);
  // Drops just this frame; bytes of the next one may already follow it in the buffer.
  mBuf.erase(mBuf.begin(), mBuf.begin() + header + len);
  return true;
}

// State is kept per channel, so fragments of messages on different channels may interleave.
// Returns true only when a message is complete; a fragment out of order sets mError, which add()
// never clears.
bool Reassembler::add(const WireFrame& f, Bytes* message) {
  Bytes& part = mPartial[f.channel];
  bool& active = mActive[f.channel];
  switch (f.frag()) {
    case kFragUnfragmented:
      if (active) mError = true;
      *message = f.payload;
      active = false;
      return true;
    case kFragFirst:
      // A new start while a message is still open is an error, and the older fragments are
      // replaced.
      if (active) mError = true;
      part = f.payload;
      active = true;
      return false;
    case kFragMiddle:
      if (!active) {
        mError = true;
        return false;
      }
      part.insert(part.end(), f.payload.begin(), f.payload.end());
      return false;
    default:  // last
      if (!active) {
        mError = true;
        return false;
      }
      part.insert(part.end(), f.payload.begin(), f.payload.end());
      *message = std::move(part);
      // A moved-from vector has no guaranteed content, so it is emptied explicitly.
      part.clear();
      active = false;
      return true;
  }
}

Bytes message(uint16_t type, const google::protobuf::MessageLite& body) {
  Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  // The partial form skips the check for required fields, so an incomplete body can be sent too.
  std::string s = body.SerializePartialAsString();
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes rawMessage(uint16_t type, const Bytes& body) {
  Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

int messageType(const Bytes& msg) {
  // The result -1 cannot clash with a real type, which lies between 0 and 65535.
  if (msg.size() < 2) return -1;
  return (msg[0] << 8) | msg[1];
}

bool parseBody(const Bytes& msg, google::protobuf::MessageLite* out) {
  if (msg.size() < 2) return false;
  return out->ParseFromArray(msg.data() + 2, static_cast<int>(msg.size() - 2));
}

Bytes versionRequest(uint16_t major, uint16_t minor) {
  return rawMessage(1, {static_cast<uint8_t>(major >> 8), static_cast<uint8_t>(major),
                        static_cast<uint8_t>(minor >> 8), static_cast<uint8_t>(minor)});
}

Bytes versionResponse(uint16_t major, uint16_t minor, uint16_t status) {
  return rawMessage(2, {static_cast<uint8_t>(major >> 8), static_cast<uint8_t>(major),
                        static_cast<uint8_t>(minor >> 8), static_cast<uint8_t>(minor),
                        static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)});
}

Bytes channelOpenRequest(int priority, int serviceId) {
  projproto::ChannelOpenRequest req;
  req.set_priority(priority);
  req.set_service_id(serviceId);
  return message(7, req);
}

Bytes channelCloseNotification() { return message(9, projproto::ChannelCloseNotification()); }

}  // namespace fakephone
