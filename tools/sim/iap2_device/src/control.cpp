// Device-side control messages, with the device's own codec.
#include "iap2sim/control.h"

#include <algorithm>

namespace iap2sim {

namespace {
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// The length field counts its own four header bytes, so 3 data bytes are written with length 7. It
// is 16 bits wide, so one parameter's data must stay within 65531 bytes.
void putParams(std::vector<uint8_t>& out, const std::vector<Param>& params) {
  for (const Param& p : params) {
    put16(out, uint16_t(4 + p.data.size()));
    put16(out, p.id);
    out.insert(out.end(), p.data.begin(), p.data.end());
  }
}
}  // namespace

Param Param::u16(uint16_t id, uint16_t v) { return {id, {uint8_t(v >> 8), uint8_t(v)}}; }
Param Param::u32(uint16_t id, uint32_t v) {
  return {id, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}};
}
Param Param::u64(uint16_t id, uint64_t v) {
  Param p{id, {}};
  for (int i = 7; i >= 0; --i) p.data.push_back(uint8_t(v >> (8 * i)));
  return p;
}
// An empty string still gets its zero, so its data is one byte long.
Param Param::text(uint16_t id, const std::string& s) {
  Param p{id, std::vector<uint8_t>(s.begin(), s.end())};
  p.data.push_back(0);
  return p;
}
// The data of a group is itself a run of encoded parameters, which members() reads back with
// decodeParams, so groups can nest.
Param Param::group(uint16_t id, const std::vector<Param>& members) {
  Param p{id, {}};
  putParams(p.data, members);
  return p;
}
Param Param::ids(uint16_t id, const std::vector<uint16_t>& list) {
  Param p{id, {}};
  for (uint16_t v : list) put16(p.data, v);
  return p;
}
// Fewer than two bytes read as 0; a caller that must tell a short value from a real zero has to
// look at data.size().
uint16_t Param::asU16() const { return data.size() >= 2 ? get16(data.data()) : 0; }
std::string Param::asText() const {
  std::string s(data.begin(), data.end());
  size_t z = s.find('\0');
  return z == std::string::npos ? s : s.substr(0, z);
}
// decodeParams leaves in out what it read before an error, so a failure clears it: the caller gets
// the whole group or nothing.
std::vector<Param> Param::members() const {
  std::vector<Param> out;
  if (!decodeParams(data.data(), data.size(), &out)) out.clear();
  return out;
}
// An odd last byte is dropped: 5 bytes give two ids.
std::vector<uint16_t> Param::asIds() const {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(get16(&data[i]));
  return out;
}

// Appends to out without clearing it, and leaves there what was read before a failure. Zero bytes
// are a valid empty list. For example, 00 05 00 02 07 gives id 2 with the single data byte 07.
bool decodeParams(const uint8_t* data, size_t len, std::vector<Param>* out) {
  size_t at = 0;
  while (at < len) {
    if (len - at < 4) return false;
    uint16_t plen = get16(data + at);
    // A length below 4 cannot cover its own header, and a length of 0 would keep `at` in place for
    // ever. The second test keeps the copy below inside the buffer.
    if (plen < 4 || plen > len - at) return false;
    Param p;
    p.id = get16(data + at + 2);
    p.data.assign(data + at + 4, data + at + plen);
    out->push_back(std::move(p));
    at += plen;
  }
  return true;
}

// The length is known once the parameters are written, so two zero bytes hold its place until the
// end. It counts the whole message: one u8 parameter gives 6 + 5 = 11. The total must fit in 16
// bits.
std::vector<uint8_t> ControlMessage::encode() const {
  std::vector<uint8_t> out = {0x40, 0x40, 0, 0};
  put16(out, id);
  putParams(out, params);
  out[2] = uint8_t(out.size() >> 8);
  out[3] = uint8_t(out.size());
  return out;
}

// The size test comes first so that the header reads stay in range. Because the length must equal
// the byte count, both a cut message and one with trailing bytes fail. If a parameter is broken,
// out already holds the id and the parameters before it.
bool ControlMessage::decode(const std::vector<uint8_t>& b, ControlMessage* out) {
  if (b.size() < 6 || b[0] != 0x40 || b[1] != 0x40 || get16(&b[2]) != b.size()) return false;
  out->id = get16(&b[4]);
  out->params.clear();
  return decodeParams(b.data() + 6, b.size() - 6, &out->params);
}

// With duplicates the first one wins. The pointer refers into params, so it is invalid once that
// vector changes or the message is gone.
const Param* ControlMessage::find(uint16_t paramId) const {
  for (const Param& p : params)
    if (p.id == paramId) return &p;
  return nullptr;
}

std::vector<const Param*> ControlMessage::all(uint16_t paramId) const {
  std::vector<const Param*> out;
  for (const Param& p : params)
    if (p.id == paramId) out.push_back(&p);
  return out;
}

namespace devmsg {

std::vector<uint8_t> message(uint16_t id, const std::vector<Param>& params) {
  return ControlMessage{id, params}.encode();
}
std::vector<uint8_t> startVehicleStatus(const std::vector<uint16_t>& items) {
  std::vector<Param> ps;
  for (uint16_t i : items) ps.push_back(Param::none(i));
  return message(kStartVehicleStatus, ps);
}
std::vector<uint8_t> startLocation(const std::vector<uint16_t>& types,
                                   const std::vector<std::pair<uint16_t, uint32_t>>& intervals) {
  std::vector<Param> ps;
  for (uint16_t t : types) ps.push_back(Param::none(t));
  for (auto& [id, v] : intervals) ps.push_back(Param::u32(id, v));
  return message(kStartLocation, ps);
}
std::vector<uint8_t> deviceName(const std::string& name) {
  return message(kDeviceInformationUpdate, {Param::text(0, name)});
}
std::vector<uint8_t> deviceLanguage(const std::string& language) {
  return message(kDeviceLanguageUpdate, {Param::text(0, language)});
}
std::vector<uint8_t> deviceUUID(const std::string& uuid) {
  return message(kDeviceUUIDUpdate, {Param::text(0, uuid)});
}
// Null leaves the part out. The casts keep the two's complement bits, so a zone of -60 travels as
// 0xFFC4.
std::vector<uint8_t> deviceTime(const uint64_t* seconds, const int16_t* zone, const int8_t* dst) {
  std::vector<Param> ps;
  if (seconds) ps.push_back(Param::u64(0, *seconds));
  if (zone) ps.push_back(Param::u16(1, uint16_t(*zone)));
  if (dst) ps.push_back(Param::u8(2, uint8_t(*dst)));
  return message(kDeviceTimeUpdate, ps);
}
// The message header takes 6 bytes and the parameter header 4, so a total of 100 carries 90 filler
// bytes. A total below 10 still yields 10 bytes.
std::vector<uint8_t> nowPlayingUpdate(size_t total) {
  size_t filler = total > 10 ? total - 10 : 0;
  Param p{1, std::vector<uint8_t>(filler, 0x5A)};
  return message(kNowPlayingUpdate, {p});
}

}  // namespace devmsg

void ControlPeer::start() { send_(devmsg::message(devmsg::kStartIdentification)); }

// Each IdentificationInformation uses up one scripted rejection: with two scripted, the third
// attempt is accepted. Other messages are recorded without an answer.
bool ControlPeer::onAccessoryMessage(const std::vector<uint8_t>& bytes) {
  ControlMessage m;
  if (!ControlMessage::decode(bytes, &m)) return false;
  received_.add(m);
  if (m.id != devmsg::kIdentificationInformation) return true;
  if (!rejections_.empty()) {
    std::vector<Param> r = std::move(rejections_.front());
    // The entry leaves the script before send_ runs, so a reply handled inside send_ meets the
    // next entry.
    rejections_.erase(rejections_.begin());
    send_(devmsg::message(devmsg::kIdentificationRejected, r));
  } else {
    // Set before sending, so code that runs inside send_ already sees accepted() as true.
    accepted_ = true;
    send_(devmsg::message(devmsg::kIdentificationAccepted));
  }
  return true;
}

std::vector<ControlMessage> ControlPeer::receivedWithId(uint16_t id) const {
  std::vector<ControlMessage> out;
  for (const ControlMessage& m : received_)
    if (m.id == id) out.push_back(m);
  return out;
}

namespace devea {
std::vector<uint8_t> start(uint8_t protocolId, uint16_t sessionId) {
  return devmsg::message(kStartEAProtocolSession, {Param::u8(0, protocolId), Param::u16(1, sessionId)});
}
std::vector<uint8_t> stop(uint16_t sessionId) {
  return devmsg::message(kStopEAProtocolSession, {Param::u16(0, sessionId)});
}
std::vector<uint8_t> datagram(uint16_t sessionId, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out{uint8_t(sessionId >> 8), uint8_t(sessionId)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
}  // namespace devea

namespace devfile {
std::vector<uint8_t> setup(uint8_t buffId, uint64_t size) {
  std::vector<uint8_t> out{buffId, 4};
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(size >> (8 * i)));
  return out;
}
std::vector<uint8_t> cancel(uint8_t buffId) { return {buffId, 2}; }
std::vector<uint8_t> failure(uint8_t buffId) { return {buffId, 6}; }
std::vector<uint8_t> data(uint8_t buffId, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out{buffId, 1};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}
// The setup announces the full size, so an empty file is just a setup with size 0. With chunk 512,
// 1200 bytes follow as 512, 512 and 176.
std::vector<std::vector<uint8_t>> file(uint8_t buffId, const std::vector<uint8_t>& bytes,
                                       size_t chunk) {
  std::vector<std::vector<uint8_t>> out{setup(buffId, bytes.size())};
  // A step of zero would never advance the loop.
  if (chunk == 0) chunk = 1;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    size_t n = std::min(chunk, bytes.size() - at);
    out.push_back(data(buffId, std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + n))));
  }
  return out;
}
}  // namespace devfile

}  // namespace iap2sim
