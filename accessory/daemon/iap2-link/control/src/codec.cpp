// The generic codec of control messages and the table of every message.
#include "iap2control/codec.h"

#include <hu/utf8.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

namespace {

// Turns control messages into records and builders into messages, both steered by the parameter
// tables at the end. Decoding checks the header, then walks the parameters, looks each id up in
// the table and stores a value; groups recurse with their own table, and the getters read the
// stored values later. Encoding runs the other way: adders check id and kind against the table and
// store finished big-endian bytes, and the encoder sorts them and puts the header in front. A
// failed allocation in an adder marks the builder, which the encoder then refuses, so parameters
// must all be added before encoding.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// High byte first, the order rd16 reads: 0x4C04 goes out as 4C 04.
void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

// Bytes of a number on the wire. 0 stands for kinds without a fixed size, and decode_params takes
// it to mean that there is no number to assemble.
size_t scalar_size(iap2_param_kind k) {
  switch (k) {
    case IAP2_U8: return 1;
    case IAP2_U16: return 2;
    case IAP2_U32: return 4;
    case IAP2_U64: return 8;
    default: return 0;
  }
}

// Walks parameters of [data, data + length).
int decode_params(const iap2_msg_def& def, const uint8_t* data, size_t length, iap2_record* out) {
  // Set before any check, so a record that ends in a fault still knows its table.
  out->def = &def;
  size_t at = 0;
  while (at < length) {
    // One to three bytes left over cannot hold a parameter header. The values stored so far stay
    // in the record.
    if (length - at < 4) return IAP2_DECODE_ERROR;
    uint16_t plen = rd16(data + at);
    // The length counts its own header. A value under 4 would make n below wrap around, and 0
    // would keep the loop from moving on; one past the end would read beyond the data.
    if (plen < 4 || plen > length - at) return IAP2_DECODE_ERROR;
    uint16_t id = rd16(data + at + 2);
    const iap2_param_def* pd = def.find(id);
    // An id outside the table ends the walk: parameters behind it are not decoded, even when their
    // ids are known. A gap in a table therefore matters.
    if (!pd) return IAP2_DECODE_ERROR;
    const uint8_t* p = data + at + 4;
    uint32_t n = plen - 4u;
    iap2_value v;
    v.id = id;
    size_t want = scalar_size(pd->kind);
    if (want) {
      // Too short is a fault, longer is accepted: only the leading bytes make the number, while
      // data and len still cover the whole parameter.
      if (n < want) return IAP2_DECODE_ERROR;
      // Big-endian, one byte at a time: 01 F4 gives 1, then 1 << 8 | 0xF4 = 500.
      for (size_t i = 0; i < want; i++) v.u = v.u << 8 | p[i];
    }
    v.data = p;
    v.len = n;
    if (pd->kind == IAP2_GROUP) {
      // The result of the nested walk is dropped on purpose. The outer length is already checked,
      // so the outer walk can step over a broken group and keep what it held up to the fault.
      // Depth is bounded by the tables, whose groups hold no further groups.
      v.group = std::make_unique<iap2_record>();
      // A fault inside a group ends that group only.
      decode_params(*pd->group, p, n, v.group.get());
    }
    // Stored only after its checks, so a faulty number never shows up as a value. Repeated ids are
    // all kept, whether or not the table marks them as repeating. The move is needed because a
    // value owns its group.
    out->values.push_back(std::move(v));
    at += plen;
  }
  return 0;
}

// The table entry when the id exists with exactly this kind, else null. A null builder also gives
// null, so callers must check before they touch the builder.
const iap2_param_def* check(iap2_builder* b, uint16_t id, iap2_param_kind kind) {
  const iap2_param_def* pd = b ? b->def->find(id) : nullptr;
  return pd && pd->kind == kind ? pd : nullptr;
}

// Copies len bytes (or fills them through `fill`) into a new parameter.
template <class Fill>
int add(iap2_builder* b, uint16_t id, iap2_param_kind kind, size_t len, Fill fill) {
  // The 16-bit length includes the 4-byte header, which leaves at most 65,531 bytes of data. A
  // refusal here does not mark the builder: the message can still be encoded, without this
  // parameter.
  if (!check(b, id, kind) || len > 0xFFFF - 4) return -1;
  try {
    std::vector<uint8_t> data(len);
    fill(data.data());
    // Id and bytes go in as one entry, so a failed allocation leaves no half parameter behind.
    b->entries.push_back({id, std::move(data)});
  } catch (const std::bad_alloc&) {
    b->short_of_memory = true;
    return -1;
  }
  // Counted only after the entry is in, which keeps total equal to the bytes write_params will
  // produce.
  b->total += 4 + len;
  return 0;
}

int add_bytes(iap2_builder* b, uint16_t id, iap2_param_kind kind, const uint8_t* data, size_t len) {
  return add(b, id, kind, len, [&](uint8_t* o) {
    // Flags come with a null pointer and no length, which memcpy must not be given.
    if (len) memcpy(o, data, len);
  });
}

int add_be(iap2_builder* b, uint16_t id, iap2_param_kind kind, uint64_t v) {
  const size_t n = scalar_size(kind);
  return add(b, id, kind, n, [&](uint8_t* o) {
    // Highest byte first: 1000 as a U32 is 0x3E8, so shifts of 24, 16, 8 and 0 give 00 00 03 E8.
    for (size_t i = 0; i < n; i++) o[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  });
}

void write_params(const iap2_builder& b, std::vector<uint8_t>& o) {
  std::vector<const iap2_builder::entry*> order;
  order.reserve(b.entries.size());
  // Pointers are sorted instead of entries, so the builder stays const and no data is copied.
  for (const auto& e : b.entries) order.push_back(&e);
  // The sort must be stable: repeated parameters share an id and have to keep the order in which
  // they were added, such as the items of a library update.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* x, const auto* y) { return x->id < y->id; });
  for (const auto* e : order) {
    // Fits 16 bits, as add refuses data over 65,531 bytes.
    put16(o, static_cast<uint16_t>(4 + e->data.size()));
    put16(o, e->id);
    o.insert(o.end(), e->data.begin(), e->data.end());
  }
}

}  // namespace

// Linear search. The pointer leads into the table itself, so it stays good as long as the table
// does.
const iap2_param_def* iap2_msg_def::find(uint16_t param) const {
  for (const auto& p : params)
    if (p.id == param) return &p;
  return nullptr;
}

size_t iap2_record::count(uint16_t id) const {
  size_t n = 0;
  for (const auto& v : values) n += v.id == id;
  return n;
}

// The index counts down only on a matching id, since && stops before it otherwise. With ids 2, 3,
// 2, at(2, 1) passes the first and returns the third value. Each call scans from the start, so a
// loop over a long repeated parameter grows with the square of its count.
const iap2_value* iap2_record::at(uint16_t id, size_t index) const {
  for (const auto& v : values)
    if (v.id == id && index-- == 0) return &v;
  return nullptr;
}

// Looks at the header only; the length field is not checked here. 0 also stands for null or fewer
// than 6 bytes, and no message table uses 0 as its id.
uint16_t iap2_message_get_id(const uint8_t* b, size_t n) {
  if (!b || n < 6 || b[0] != 0x40 || b[1] != 0x40) return 0;
  return rd16(b + 4);
}

int iap2_decode(const iap2_msg_def& def, const uint8_t* b, size_t n, iap2_record* out) {
  out->def = &def;
  // Clears first, so a reused record never shows values of an earlier message, even when the
  // header is refused.
  out->values.clear();
  if (!b || n < 6 || b[0] != 0x40 || b[1] != 0x40 || rd16(b + 4) != def.id)
    return IAP2_DECODE_ERROR;
  size_t len = rd16(b + 2);
  // The message's own length rules, not n: bytes after it are ignored, and a message that claims
  // more than was passed in is refused.
  if (len < 6 || len > n) return IAP2_DECODE_ERROR;
  return decode_params(def, b + 6, len - 6, out);
}

int iap2_decode_group(const iap2_msg_def& def, const uint8_t* data, size_t n, iap2_record* out) {
  // A group has no header to check, so the walk starts at the first byte and any length, even 0,
  // may be right.
  out->values.clear();
  return decode_params(def, data, n, out);
}

int iap2_get_present(const iap2_record* r, uint16_t id, size_t index) {
  return r && r->at(id, index) ? 0 : IAP2_ABSENT;
}

// Narrows the number assembled at decoding to the caller's type. The kind is not compared: a text
// or flag has no number and yields 0. On absence *out is left as it was, so callers can preset a
// default.
template <class T>
static int get_scalar(const iap2_record* r, uint16_t id, T* out, size_t index) {
  const iap2_value* v = r ? r->at(id, index) : nullptr;
  if (!v) return IAP2_ABSENT;
  *out = static_cast<T>(v->u);
  return 0;
}
int iap2_get_u8(const iap2_record* r, uint16_t id, uint8_t* o, size_t i) { return get_scalar(r, id, o, i); }
int iap2_get_u16(const iap2_record* r, uint16_t id, uint16_t* o, size_t i) { return get_scalar(r, id, o, i); }
int iap2_get_u32(const iap2_record* r, uint16_t id, uint32_t* o, size_t i) { return get_scalar(r, id, o, i); }
int iap2_get_u64(const iap2_record* r, uint16_t id, uint64_t* o, size_t i) { return get_scalar(r, id, o, i); }

int iap2_get_text(const iap2_record* r, uint16_t id, std::string* out, size_t index) {
  const iap2_value* v = r ? r->at(id, index) : nullptr;
  if (!v) return IAP2_ABSENT;
  // The closing NUL is optional in received text, so the search stops at the parameter's length.
  const void* z = memchr(v->data, 0, v->len);
  size_t n = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - v->data) : v->len;
  // The phone's bytes are not trusted to be UTF-8: what goes on is.
  *out = hu::utf8_fix(std::string_view(reinterpret_cast<const char*>(v->data), n));
  return 0;
}

int iap2_get_bytes(const iap2_record* r, uint16_t id, const uint8_t** data, uint32_t* len,
                   size_t index) {
  const iap2_value* v = r ? r->at(id, index) : nullptr;
  if (!v) return IAP2_ABSENT;
  *data = v->data;
  *len = v->len;
  return 0;
}

int iap2_get_group(const iap2_record* r, uint16_t id, const iap2_record** out, size_t index) {
  const iap2_value* v = r ? r->at(id, index) : nullptr;
  // A parameter of another kind has no group and counts as absent. The record found belongs to r
  // and goes with it.
  if (!v || !v->group) return IAP2_ABSENT;
  *out = v->group.get();
  return 0;
}

int iap2_add_none(iap2_builder* b, uint16_t id) { return add_bytes(b, id, IAP2_NONE, nullptr, 0); }
int iap2_add_u8(iap2_builder* b, uint16_t id, uint8_t v) { return add_be(b, id, IAP2_U8, v); }
int iap2_add_u16(iap2_builder* b, uint16_t id, uint16_t v) { return add_be(b, id, IAP2_U16, v); }
int iap2_add_u32(iap2_builder* b, uint16_t id, uint32_t v) { return add_be(b, id, IAP2_U32, v); }
int iap2_add_u64(iap2_builder* b, uint16_t id, uint64_t v) { return add_be(b, id, IAP2_U64, v); }
int iap2_add_text(iap2_builder* b, uint16_t id, const char* text) {
  // Checked here as well as in add, because the handler below writes to b, which may be null.
  if (!check(b, id, IAP2_TEXT)) return -1;
  try {
    // The phone reads UTF-8: configured texts too go out valid.
    const std::string t = hu::utf8_fix(text ? text : "");
    // The closing NUL is part of the parameter: "ML1" takes 4 data bytes, 8 with the header. A
    // null text is sent as an empty one, a single NUL.
    return add_bytes(b, id, IAP2_TEXT, reinterpret_cast<const uint8_t*>(t.c_str()), t.size() + 1);
  } catch (const std::bad_alloc&) {
    b->short_of_memory = true;
    return -1;
  }
}
int iap2_add_bytes(iap2_builder* b, uint16_t id, const uint8_t* data, size_t len) {
  return add_bytes(b, id, IAP2_BYTES, data, len);
}
int iap2_add_group(iap2_builder* b, uint16_t id, const iap2_builder& g) {
  const iap2_param_def* pd = check(b, id, IAP2_GROUP);
  // Tables are compared by address, so the group must be built from the very table the parameter
  // names.
  if (!pd || pd->group != g.def) return -1;
  // An incomplete group makes the outer message incomplete too. Without passing the mark on,
  // iap2_encode would send the message with the group missing.
  if (g.short_of_memory) {
    b->short_of_memory = true;
    return -1;
  }
  try {
    // The group is flattened to bytes now, so later additions to g do not reach b, and g may be
    // dropped after the call.
    const std::vector<uint8_t> bytes = iap2_encode_group(g);
    return add_bytes(b, id, IAP2_GROUP, bytes.data(), bytes.size());
  } catch (const std::bad_alloc&) {
    b->short_of_memory = true;
    return -1;
  }
}

// Does not look at short_of_memory and lets std::bad_alloc out; iap2_add_group takes care of both.
std::vector<uint8_t> iap2_encode_group(const iap2_builder& b) {
  std::vector<uint8_t> o;
  o.reserve(b.total);
  write_params(b, o);
  return o;
}

int iap2_encode(const iap2_builder& b, uint8_t** buffer, uint32_t* length) {
  if (b.short_of_memory) return -1;
  std::vector<uint8_t> o;
  try {
    // Room for everything up front: the parameters and 6 bytes of header.
    o.reserve(b.total + 6);
    // Start marker and two bytes held free for the length, which is filled in once the size is
    // known.
    o = {0x40, 0x40, 0, 0};
    put16(o, b.def->id);
    write_params(b, o);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  size_t n = o.size();
  // The length covers the header: one U8 parameter gives 6 + 5 = 11, sent as 00 0B.
  o[2] = static_cast<uint8_t>(n >> 8);
  o[3] = static_cast<uint8_t>(n);
  // A buffer the caller passes in must have room for total + 6 bytes; its size is not known here.
  if (!*buffer) {
    *buffer = static_cast<uint8_t*>(calloc(1, n));
    if (!*buffer) return -1;
  }
  memcpy(*buffer, o.data(), n);
  // length may be null when the caller does not need it.
  if (length) *length = static_cast<uint32_t>(n);
  return 0;
}

// ---- tables
namespace iap2msg {
namespace {
// A parameter expected once. The tables hold vectors and are filled at program start, so static
// objects in other source files must not rely on them during their own construction.
iap2_param_def P(uint16_t id, iap2_param_kind k) { return {id, k, false, nullptr}; }
// The same with the repeat mark. The mark describes the message; neither decoder nor adders act on
// it.
iap2_param_def R(uint16_t id, iap2_param_kind k) { return {id, k, true, nullptr}; }
// Keeps only the address of the group's table, so the table has to live as long as the program.
iap2_param_def G(uint16_t id, const iap2_msg_def& g, bool repeat = false) {
  return {id, IAP2_GROUP, repeat, &g};
}
std::vector<iap2_param_def> flags(std::initializer_list<uint16_t> ids) {
  std::vector<iap2_param_def> o;
  for (uint16_t id : ids) o.push_back(P(id, IAP2_NONE));
  return o;
}
// Both ends are included: range(5, 17) gives 13 parameters. last must stay below 0xFFFF, or the
// 16-bit counter would wrap and never pass it.
std::vector<iap2_param_def> range(uint16_t first, uint16_t last, iap2_param_kind k) {
  std::vector<iap2_param_def> o;
  for (uint16_t id = first; id <= last; id++) o.push_back(P(id, k));
  return o;
}
std::vector<iap2_param_def> cat(std::vector<iap2_param_def> a, const std::vector<iap2_param_def>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

// received
const iap2_msg_def StartIdentification{0x1D00, "StartIdentification", {}};
// An empty table: the bare header decodes, while any parameter would be an unknown id and a fault.
const iap2_msg_def IdentificationAccepted{0x1D02, "IdentificationAccepted", {}};
// Taken as raw bytes, so no minimum size applies and even an empty parameter is accepted. Id 19 is
// not in the table and would end the walk.
const iap2_msg_def IdentificationRejected{0x1D03, "IdentificationRejected",
                                          cat(range(0, 18, IAP2_BYTES), range(20, 23, IAP2_BYTES))};
const iap2_msg_def CallStateUpdate{
    0x4155, "CallStateUpdate",
    {P(0, IAP2_TEXT), P(1, IAP2_TEXT), P(2, IAP2_U8), P(3, IAP2_U8), P(4, IAP2_TEXT),
     P(5, IAP2_BYTES), P(6, IAP2_TEXT), P(7, IAP2_TEXT), P(8, IAP2_U8), P(9, IAP2_U8),
     P(10, IAP2_U8), P(11, IAP2_U8)}};
// Id 3 is left out here, as it is among the flags of StartCommunicationsUpdates.
const iap2_msg_def CommunicationsUpdate{
    0x4158, "CommunicationsUpdate",
    cat({P(0, IAP2_U8), P(1, IAP2_U8), P(2, IAP2_U8), P(4, IAP2_TEXT)}, range(5, 17, IAP2_U8))};
// Shares its name text with the message that holds it. That does no harm: the codec goes by id and
// table address and never reads the name.
const iap2_msg_def MediaLibraryInformationEntry{
    0, "MediaLibraryInformation", {P(0, IAP2_TEXT), P(1, IAP2_TEXT), P(2, IAP2_U8)}};
const iap2_msg_def MediaLibraryInformation{0x4C01, "MediaLibraryInformation",
                                           {G(0, MediaLibraryInformationEntry, true)}};
// Ids jump from 19 to 25. An item that carries one between them keeps the fields before it, loses
// those after it, and the next item decodes normally.
const iap2_msg_def MediaItemGroup{
    0, "MediaItem",
    {P(0, IAP2_U64), P(1, IAP2_TEXT), R(2, IAP2_U8), P(3, IAP2_U8), P(4, IAP2_U32),
     P(5, IAP2_U64), P(6, IAP2_TEXT), P(7, IAP2_U16), P(8, IAP2_U16), P(9, IAP2_U16),
     P(10, IAP2_U16), P(11, IAP2_U64), P(12, IAP2_TEXT), P(13, IAP2_U64), P(14, IAP2_TEXT),
     P(15, IAP2_U64), P(16, IAP2_TEXT), P(17, IAP2_U64), P(18, IAP2_TEXT), P(19, IAP2_U8),
     P(25, IAP2_U8), P(26, IAP2_U8)}};
const iap2_msg_def PlaylistGroup{
    0, "MediaPlaylist",
    {P(0, IAP2_U64), P(1, IAP2_TEXT), P(2, IAP2_U64), P(3, IAP2_U8), P(4, IAP2_U8),
     P(5, IAP2_U8), P(6, IAP2_U8)}};
// Ids 2 to 5 repeat; each item or playlist is a value of its own, reached by index through the
// getters. The table serves encoding as well as decoding.
const iap2_msg_def MediaLibraryUpdate{
    0x4C04, "MediaLibraryUpdate",
    {P(0, IAP2_TEXT), P(1, IAP2_TEXT), G(2, MediaItemGroup, true), G(3, PlaylistGroup, true),
     R(4, IAP2_U64), R(5, IAP2_U64), P(6, IAP2_NONE), P(7, IAP2_U8), P(8, IAP2_NONE)}};
const iap2_msg_def BluetoothProfiles{0, "BluetoothProfiles", flags({0, 1, 3, 4, 5, 7, 8, 9, 12})};
const iap2_msg_def BluetoothConnectionUpdate{0x4E04, "BluetoothConnectionUpdate",
                                             {P(0, IAP2_U16), G(1, BluetoothProfiles)}};
const iap2_msg_def DeviceInformationUpdate{0x4E09, "DeviceInformationUpdate", {P(0, IAP2_TEXT)}};
const iap2_msg_def WirelessCarPlayUpdate{0x4E0D, "WirelessCarPlayUpdate", {P(0, IAP2_U8)}};
const iap2_msg_def NowPlayingItemGroup{
    0, "MediaItemAttributes",
    {P(1, IAP2_TEXT), P(4, IAP2_U32), P(6, IAP2_TEXT), P(7, IAP2_U16), P(8, IAP2_U16),
     P(9, IAP2_U16), P(10, IAP2_U16), P(12, IAP2_TEXT), P(16, IAP2_TEXT), P(18, IAP2_TEXT),
     P(25, IAP2_U8), P(26, IAP2_U8)}};
const iap2_msg_def PlaybackGroup{
    0, "PlaybackAttributes",
    {P(0, IAP2_U8), P(1, IAP2_U32), P(2, IAP2_U32), P(3, IAP2_U32), P(4, IAP2_U32), P(5, IAP2_U8),
     P(6, IAP2_U8), P(7, IAP2_TEXT), P(9, IAP2_U8), P(10, IAP2_TEXT), P(11, IAP2_U64)}};
const iap2_msg_def NowPlayingUpdate{0x5001, "NowPlayingUpdate",
                                    {G(0, NowPlayingItemGroup), G(1, PlaybackGroup)}};
const iap2_msg_def WiFiInformation{
    0x5701, "WiFiInformation", {P(0, IAP2_U8), P(1, IAP2_U8), P(2, IAP2_TEXT), P(3, IAP2_TEXT)}};
const iap2_msg_def RequestAccessoryWifiConfigurationInformation{
    0x5702, "RequestAccessoryWifiConfigurationInformation", {}};
const iap2_msg_def Message6801{0x6801, "Message6801", {P(0, IAP2_U16), P(1, IAP2_BYTES)}};
const iap2_msg_def StartVehicleStatusUpdates{0xA100, "StartVehicleStatusUpdates",
                                             flags({2, 3, 4, 5, 6})};
const iap2_msg_def StopVehicleStatusUpdates{0xA102, "StopVehicleStatusUpdates", {}};
const iap2_msg_def PowerUpdate{0xAE01, "PowerUpdate",
                               {P(0, IAP2_U16), P(1, IAP2_U8), P(2, IAP2_U8)}};
// The name text differs from the identifier; matching uses only 0xDA01.
const iap2_msg_def DeviceAudioInformation{0xDA01, "USBDeviceModeAudioInformation",
                                          {P(0, IAP2_U8), P(1, IAP2_U32), P(2, IAP2_U32)}};
const iap2_msg_def StartExternalAccessoryProtocolSession{
    0xEA00, "StartExternalAccessoryProtocolSession", {P(0, IAP2_U8), P(1, IAP2_U16)}};
const iap2_msg_def StopExternalAccessoryProtocolSession{
    0xEA01, "StopExternalAccessoryProtocolSession", {P(0, IAP2_U16)}};

// sent
const iap2_msg_def EAProtocolGroup{
    0, "SupportedExternalAccessoryProtocol",
    {P(0, IAP2_U8), P(1, IAP2_TEXT), P(2, IAP2_U8), P(3, IAP2_U16)}};
const iap2_msg_def USBDeviceTransportGroup{
    0, "USBDeviceTransportComponent",
    {P(0, IAP2_U16), P(1, IAP2_TEXT), P(2, IAP2_NONE), R(3, IAP2_U8)}};
const iap2_msg_def USBHostTransportGroup{
    0, "USBHostTransportComponent",
    {P(0, IAP2_U16), P(1, IAP2_TEXT), P(2, IAP2_NONE), P(3, IAP2_U8), P(4, IAP2_NONE)}};
const iap2_msg_def BluetoothTransportGroup{
    0, "BluetoothTransportComponent",
    {P(0, IAP2_U16), P(1, IAP2_TEXT), P(2, IAP2_NONE), P(3, IAP2_BYTES)}};
const iap2_msg_def VehicleInformationGroup{
    0, "VehicleInformationComponent",
    {P(0, IAP2_U16), P(1, IAP2_TEXT), P(2, IAP2_U8), P(6, IAP2_TEXT)}};
const iap2_msg_def LocationInformationGroup{
    0, "LocationInformationComponent",
    cat({P(0, IAP2_U16), P(1, IAP2_TEXT)}, range(17, 23, IAP2_NONE))};
// Ids 14, 18, 19 and 21 are not in the table, so an adder given one of them returns -1.
const iap2_msg_def IdentificationInformation{
    0x1D01, "IdentificationInformation",
    cat(range(0, 5, IAP2_TEXT),
        {P(6, IAP2_BYTES), P(7, IAP2_BYTES), P(8, IAP2_U8), P(9, IAP2_U16),
         G(10, EAProtocolGroup, true), P(11, IAP2_TEXT), P(12, IAP2_TEXT), R(13, IAP2_TEXT),
         G(15, USBDeviceTransportGroup), G(16, USBHostTransportGroup),
         G(17, BluetoothTransportGroup), G(20, VehicleInformationGroup),
         G(22, LocationInformationGroup)})};
// Flags 5 and 11 are not offered, though CallStateUpdate can decode both.
const iap2_msg_def StartCallStateUpdates{0x4154, "StartCallStateUpdates",
                                         flags({0, 1, 2, 3, 4, 6, 7, 8, 9, 10})};
const iap2_msg_def StopCallStateUpdates{0x4156, "StopCallStateUpdates", {}};
const iap2_msg_def StartCommunicationsUpdates{
    0x4157, "StartCommunicationsUpdates",
    flags({0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})};
const iap2_msg_def StopCommunicationsUpdates{0x4159, "StopCommunicationsUpdates", {}};
const iap2_msg_def StartMediaLibraryInformation{0x4C00, "StartMediaLibraryInformation", {}};
// Narrower than MediaItemGroup, which also decodes 7 to 10, 19, 25 and 26.
const iap2_msg_def MediaItemPropertiesGroup{
    0, "MediaItemProperties", flags({0, 1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 17, 18})};
const iap2_msg_def PlaylistPropertiesGroup{0, "MediaPlaylistProperties",
                                           flags({0, 1, 2, 3, 4, 5})};
const iap2_msg_def StartMediaLibraryUpdates{
    0x4C03, "StartMediaLibraryUpdates",
    {P(0, IAP2_TEXT), P(1, IAP2_TEXT), G(2, MediaItemPropertiesGroup),
     G(3, PlaylistPropertiesGroup), P(4, IAP2_NONE)}};
const iap2_msg_def StopMediaLibraryUpdates{0x4C05, "StopMediaLibraryUpdates", {P(0, IAP2_TEXT)}};
const iap2_msg_def PlayMediaLibraryCurrentSelection{0x4C06, "PlayMediaLibraryCurrentSelection",
                                                    {P(0, IAP2_TEXT)}};
const iap2_msg_def PlayMediaLibraryItems{0x4C07, "PlayMediaLibraryItems",
                                         {P(0, IAP2_BYTES), P(1, IAP2_U32), P(2, IAP2_TEXT)}};
const iap2_msg_def PlayMediaLibraryCollection{
    0x4C08, "PlayMediaLibraryCollection",
    {P(0, IAP2_U64), P(1, IAP2_U8), P(2, IAP2_U32), P(3, IAP2_TEXT)}};
const iap2_msg_def BluetoothComponentGroup{0, "BluetoothComponentStatus",
                                           {P(0, IAP2_U16), P(1, IAP2_U8)}};
const iap2_msg_def BluetoothComponentInformation{0x4E01, "BluetoothComponentInformation",
                                                 {G(0, BluetoothComponentGroup, true)}};
const iap2_msg_def StartBluetoothConnectionUpdates{0x4E03, "StartBluetoothConnectionUpdates",
                                                   {R(0, IAP2_U16)}};
const iap2_msg_def StopBluetoothConnectionUpdates{0x4E05, "StopBluetoothConnectionUpdates", {}};
const iap2_msg_def NowPlayingItemAttributesGroup{0, "MediaItemAttributes", flags({1, 4, 6, 12, 26})};
const iap2_msg_def PlaybackAttributesGroup{0, "PlaybackAttributes",
                                           flags({0, 1, 2, 3, 4, 5, 6, 7, 16})};
const iap2_msg_def StartNowPlayingUpdates{
    0x5000, "StartNowPlayingUpdates",
    {G(0, NowPlayingItemAttributesGroup), G(1, PlaybackAttributesGroup)}};
const iap2_msg_def RequestWiFiInformation{0x5700, "RequestWiFiInformation", {}};
const iap2_msg_def AccessoryWiFiConfigurationInformation{
    0x5703, "AccessoryWiFiConfigurationInformation",
    {P(1, IAP2_TEXT), P(2, IAP2_TEXT), P(3, IAP2_U8), P(4, IAP2_U8)}};
// Ids 2 to 6 are the ones StartVehicleStatusUpdates carries as flags, here with their values.
const iap2_msg_def VehicleStatusUpdate{
    0xA101, "VehicleStatusUpdate",
    {P(2, IAP2_U8), P(3, IAP2_U16), P(4, IAP2_U16), P(5, IAP2_U16), P(6, IAP2_U8)}};
const iap2_msg_def StartPowerUpdates{0xAE00, "StartPowerUpdates", flags({0, 1})};
const iap2_msg_def PowerSourceUpdate{0xAE03, "PowerSourceUpdate", {P(0, IAP2_U16), P(1, IAP2_U8)}};
const iap2_msg_def StartUSBDeviceModeAudio{0xDA00, "StartUSBDeviceModeAudio", {}};
const iap2_msg_def StopUSBDeviceModeAudio{0xDA02, "StopUSBDeviceModeAudio", {}};
const iap2_msg_def RequestAppLaunch{0xEA02, "RequestAppLaunch", {P(0, IAP2_TEXT)}};
const iap2_msg_def LocationInformation{0xFFFB, "LocationInformation", {P(0, IAP2_TEXT)}};

// Message tables only; group tables are reached through their messages. The list is kept by hand,
// so a new message needs an entry here to be walked.
const std::vector<const iap2_msg_def*>& all() {
  // Built on the first call. It holds addresses only, which are valid even before the tables
  // themselves are filled.
  static const std::vector<const iap2_msg_def*> v = {
      &StartIdentification, &IdentificationAccepted, &IdentificationRejected, &CallStateUpdate,
      &CommunicationsUpdate, &MediaLibraryInformation, &MediaLibraryUpdate,
      &BluetoothConnectionUpdate, &DeviceInformationUpdate, &WirelessCarPlayUpdate,
      &NowPlayingUpdate, &WiFiInformation, &RequestAccessoryWifiConfigurationInformation,
      &Message6801, &StartVehicleStatusUpdates, &StopVehicleStatusUpdates, &PowerUpdate,
      &DeviceAudioInformation, &StartExternalAccessoryProtocolSession,
      &StopExternalAccessoryProtocolSession, &IdentificationInformation, &StartCallStateUpdates,
      &StopCallStateUpdates, &StartCommunicationsUpdates, &StopCommunicationsUpdates,
      &StartMediaLibraryInformation, &StartMediaLibraryUpdates, &StopMediaLibraryUpdates,
      &PlayMediaLibraryCurrentSelection, &PlayMediaLibraryItems, &PlayMediaLibraryCollection,
      &BluetoothComponentInformation, &StartBluetoothConnectionUpdates,
      &StopBluetoothConnectionUpdates, &StartNowPlayingUpdates, &RequestWiFiInformation,
      &AccessoryWiFiConfigurationInformation, &VehicleStatusUpdate, &StartPowerUpdates,
      &PowerSourceUpdate, &StartUSBDeviceModeAudio, &StopUSBDeviceModeAudio, &RequestAppLaunch,
      &LocationInformation};
  return v;
}
}  // namespace iap2msg
