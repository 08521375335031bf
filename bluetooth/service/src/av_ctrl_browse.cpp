// AV control task: browsing data in both roles - the target's answer data
// built from Android's records, and the controller's folder listings,
// setting texts and element attributes taken from a remote target.
#include <btservice/av_ctrl.h>
#include <ovk/btavrcp.h>

#include <android/log.h>
#include <hu/charset.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#define TAG "OVK_AV_CTRL"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TAG, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, TAG, __VA_ARGS__)

namespace avctrl {

namespace {
// The bytes are read singly, so p needs no alignment, but no length is checked here. The bytes 01
// 2C give 0x012C, which is 300.
uint16_t Be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  // The casts come before the shifts: a plain byte is promoted to int, and from 0x80 up a shift by
  // 24 would run into the sign bit.
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, (uint16_t)(v >> 16));
  PutBe16(p + 2, (uint16_t)v);
}
// One byte more than n is allocated, so an empty text still becomes an owned string with its
// closing NUL. The caller releases it with OvkMemFree.
char* TextCopy(const uint8_t* p, uint32_t n) {
  auto* t = static_cast<char*>(OvkMemAlloc(n + 1));
  if (n) memcpy(t, p, n);
  t[n] = 0;
  return t;
}
// Together with ByteField this decides how an attribute is kept: ids 1, 2, 3 and 6 own a string,
// ids 4, 5 and 7 have a single byte, and for other ids both return null, which makes the callers
// pass over the value. The slot's address is returned so that callers can free and replace the
// string in it.
char** TextField(AttrParser* s, uint32_t id) {
  switch (id) {
    case 1: return &s->title;
    case 2: return &s->artist;
    case 3: return &s->album;
    case 6: return &s->genre;
    default: return nullptr;
  }
}
uint8_t* ByteField(AttrParser* s, uint32_t id) {
  switch (id) {
    case 4: return &s->trackNumber;
    case 5: return &s->totalTracks;
    case 7: return &s->playingTime;
    default: return nullptr;
  }
}
// The slot is set to null after the free, so clearing the same parser twice does not free a text
// twice.
void FreeText(char** t) {
  OvkMemFree(*t);
  *t = nullptr;
}
char* TextCopy(const std::string& t) { return TextCopy(reinterpret_cast<const uint8_t*>(t.data()), (uint32_t)t.size()); }
// The value taken so far of a text attribute, as UTF-8 of its character set.
void ConvertValue(AttrParser* s) {
  char** field = TextField(s, s->id);
  if (!field || !*field) return;
  // The raw length comes from s->copied and not from strlen, because UTF-16 text holds zero bytes
  // ("A" is 00 41). The result can be longer than the source, as Latin-1 E9 becomes C3 A9, so it
  // gets a new block, and the old one is freed after it has been read.
  std::string t = AvrcpText(s->charset, reinterpret_cast<const uint8_t*>(*field), s->copied, kAttrValueMax);
  OvkMemFree(*field);
  *field = TextCopy(t);
}
}  // namespace

namespace {
// The IANA character sets (MIBenum) besides UTF-8, ASCII, Latin-1 and the
// UTF-16 forms that a target may declare, by their names: every one that
// hu::charset_to_utf8 converts.
const struct {
  uint16_t mib;
  const char* name;
} kCharsets[] = {
    {5, "ISO-8859-2"},        {6, "ISO-8859-3"},         {7, "ISO-8859-4"},
    {8, "ISO-8859-5"},        {9, "ISO-8859-6"},         {10, "ISO-8859-7"},
    {11, "ISO-8859-8"},       {12, "ISO-8859-9"},        {13, "ISO-8859-10"},
    {17, "Shift_JIS"},        {18, "EUC-JP"},            {36, "KS_C_5601-1987"},
    {37, "ISO-2022-KR"},      {38, "EUC-KR"},            {39, "ISO-2022-JP"},
    {40, "ISO-2022-JP-2"},    {81, "ISO-8859-6-E"},      {82, "ISO-8859-6-I"},
    {84, "ISO-8859-8-E"},     {85, "ISO-8859-8-I"},      {109, "ISO-8859-13"},
    {110, "ISO-8859-14"},     {111, "ISO-8859-15"},      {112, "ISO-8859-16"},
    {113, "GBK"},             {114, "GB18030"},          {1001, "ISO-10646-UCS-4"},
    {1012, "UTF-7"},          {1016, "CESU-8"},          {1017, "UTF-32"},
    {1018, "UTF-32BE"},       {1019, "UTF-32LE"},        {2004, "hp-roman8"},
    {2009, "IBM850"},         {2010, "IBM852"},          {2011, "IBM437"},
    {2013, "IBM862"},         {2024, "Windows-31J"},     {2025, "GB2312"},
    {2026, "Big5"},           {2027, "macintosh"},       {2046, "IBM855"},
    {2047, "IBM857"},         {2048, "IBM860"},          {2049, "IBM861"},
    {2050, "IBM863"},         {2051, "IBM864"},          {2052, "IBM865"},
    {2054, "IBM869"},         {2084, "KOI8-R"},          {2085, "HZ-GB-2312"},
    {2086, "IBM866"},         {2087, "IBM775"},          {2088, "KOI8-U"},
    {2089, "IBM00858"},       {2101, "Big5-HKSCS"},      {2109, "windows-874"},
    {2250, "windows-1250"},   {2251, "windows-1251"},    {2252, "windows-1252"},
    {2253, "windows-1253"},   {2254, "windows-1254"},    {2255, "windows-1255"},
    {2256, "windows-1256"},   {2257, "windows-1257"},    {2258, "windows-1258"},
    {2259, "TIS-620"},
};

// A set that cannot be converted is said when it first comes and whenever
// another takes its place, not for every text.
std::atomic<uint32_t> lastUnknownCharset{UINT32_MAX};

// The number is the MIBenum that came with the text. Null text is treated as empty whatever n
// says. The frequent sets have direct converters, the others are looked up by name in kCharsets,
// and an unknown set is still read as UTF-8 so that a text comes out.
std::string AvrcpChars(uint16_t charset, const uint8_t* text, size_t n, size_t max) {
  std::string_view in(reinterpret_cast<const char*>(text), text ? n : 0);
  switch (charset) {
    case 4: return hu::latin1_to_utf8(in, max);
    case 1000:
    case 1013: return hu::utf16be_to_utf8(in, max);
    case 1014: {
      // Little-endian units are put together by hand: 41 00 becomes 0x0041. The division drops an
      // odd last byte, which keeps the index 2 * i + 1 inside the input.
      std::u16string u(in.size() / 2, u'\0');
      for (size_t i = 0; i < u.size(); i++)
        u[i] = (char16_t)((uint8_t)in[2 * i] | (uint8_t)in[2 * i + 1] << 8);
      return hu::utf16_to_utf8(u, max);
    }
    case 1015: {
      // A byte order mark tells the order; without one it is big-endian.
      if (in.size() >= 2 && (uint8_t)in[0] == 0xFF && (uint8_t)in[1] == 0xFE)
        return AvrcpChars(1014, text + 2, n - 2, max);
      // The mark is taken off in both orders, or it would stay in the text as a character of its
      // own: FE FF 00 41 gives just "A".
      if (in.size() >= 2 && (uint8_t)in[0] == 0xFE && (uint8_t)in[1] == 0xFF) in.remove_prefix(2);
      return hu::utf16be_to_utf8(in, max);
    }
    case 3:    // ASCII is UTF-8
    case 106: return hu::utf8_fix(in, max);
    default:
      for (const auto& c : kCharsets)
        if (c.mib == charset) return hu::charset_to_utf8(c.name, in, max);
      // The start value UINT32_MAX lies outside uint16_t, so the first unknown set is logged
      // whichever number it has. The exchange stores and compares in one step, so two threads
      // meeting the same new set do not both log it.
      if (lastUnknownCharset.exchange(charset) != charset)
        LOGW("character set %u not converted: its texts are read as UTF-8", charset);
      return hu::utf8_fix(in, max);
  }
}
}  // namespace

// A NUL would end the text early in the NUL-terminated fields it goes on in.
std::string AvrcpText(uint16_t charset, const uint8_t* text, size_t n, size_t max) {
  return hu::utf8_fix_field(AvrcpChars(charset, text, n, max), max);
}

// ---- element attributes of a remote target ------------------------------------------
void AttrResultsClear(AttrParser* s) {
  // The texts are owned, so whoever hands them on must first set the fields to null, as
  // CtAttributes does. The parse position is left alone: a caller that wants the next data read
  // from the start clears pending itself.
  FreeText(&s->title);
  FreeText(&s->artist);
  FreeText(&s->album);
  FreeText(&s->genre);
  s->mask = 0;
  s->trackNumber = s->totalTracks = s->playingTime = 0;
}

// An answer may be cut into fragments at any byte, so the position lives in s between calls. Phase
// 0 collects the 8-byte header (id, character set, length), phases 1 and 2 copy the value, and
// phase 3 passes over what exceeds kAttrValueMax. pending says that the data ran out before the
// remaining attributes were finished, and makes the next call go on where this one stopped. A
// fresh start does not reset mask or the texts; the caller does that with AttrResultsClear.
void ParseElementAttributes(AttrParser* s, uint8_t count, uint16_t length, const uint8_t* data,
                            uint16_t offset, uint8_t final) {
  uint32_t end = data ? length : 0;
  uint32_t at;
  if (s->pending) {
    // A continuing fragment's data starts one byte before its offset; never
    // before the buffer.
    at = offset > 0 ? offset - 1u : 0u;
  } else {
    s->phase = 0;
    // The count is taken when an answer starts; on a continuing fragment the argument is ignored
    // and remaining goes on counting down.
    s->remaining = count;
    s->skip = 0;
    s->id = 0;
    s->charset = 0;
    s->length = 0;
    s->held = 0;
    at = offset;
  }
  s->pending = 0;
  // An offset beyond the data is pulled back to its end, since end - at is unsigned and would
  // otherwise wrap to a huge length.
  if (at > end) at = end;
  while (s->remaining) {
    if (s->phase == 3) {
      uint32_t avail = end - at;
      // The surplus of a long value can itself span fragments: with 30 bytes to skip and 10 here,
      // 20 are left for the next call.
      if (avail < s->skip) {
        s->skip = (uint16_t)(s->skip - avail);
        at = end;
        s->pending = 1;
        break;
      }
      at += s->skip;
      s->skip = 0;
      s->phase = 0;
    }
    if (at >= end) {
      s->pending = 1;
      break;
    }
    if (s->phase == 0) {
      // A header cut by a fragment border is gathered in s->header: if 5 bytes came before, held
      // is 5 and the next fragment supplies the other 3.
      uint32_t need = 8u - s->held, avail = end - at;
      if (avail < need) {
        memcpy(s->header + s->held, data + at, avail);
        s->held = (uint16_t)(s->held + avail);
        at = end;
        s->pending = 1;
        break;
      }
      memcpy(s->header + s->held, data + at, need);
      at += need;
      s->held = 0;
      s->id = Be32(s->header);
      s->charset = Be16(s->header + 4);
      s->length = Be16(s->header + 6);
      // The value is split into the part that is kept and a surplus in skip. The surplus must
      // still be walked over, or the next header would be read from the middle of this value.
      if (s->length > kAttrValueMax) {
        s->skip = (uint16_t)(s->length - kAttrValueMax);
        s->length = kAttrValueMax;
      }
      s->copied = 0;
      if (char** field = TextField(s, s->id)) {
        // A repeated attribute replaces the earlier text.
        FreeText(field);
        *field = static_cast<char*>(OvkMemAlloc(s->length + 1u));
        (*field)[0] = 0;
      }
      // There is no jump back to the end-of-data test here: an attribute of length 0 whose header
      // closes the data is finished in this same pass with take 0.
      s->phase = 1;
    }
    uint32_t take = end - at;
    if (take > (uint32_t)(s->length - s->copied)) take = s->length - s->copied;
    if (char** field = TextField(s, s->id)) {
      if (*field) {
        memcpy(*field + s->copied, data + at, take);
        (*field)[s->copied + take] = 0;
      }
    } else if (uint8_t* b = ByteField(s, s->id)) {
      // copied is 0 just for the beginning of a value, so the first byte is stored and a
      // continuing fragment does not overwrite it.
      if (take && s->copied == 0) *b = data[at];
    }
    // Id 6 sets bit 5, 0x20. The id comes from the remote side with 32 bits, so the range test
    // also keeps the shift defined. The bit is set before the value is complete, which keeps a
    // partly received text from being dropped at the end of the call.
    if (s->id >= 1 && s->id <= 7) s->mask |= (uint8_t)(1u << (s->id - 1));
    s->copied = (uint16_t)(s->copied + take);
    at += take;
    s->phase = 2;
    if (s->copied == s->length) {
      // Conversion waits for the whole value, because a fragment border can fall inside a
      // character.
      ConvertValue(s);
      s->remaining--;
      s->phase = s->skip ? 3 : 0;
    }
  }
  // A value the final data ends inside is handed on as far as it came.
  if (final && (s->phase == 1 || s->phase == 2) && s->copied < s->length) ConvertValue(s);
  // Texts whose attribute did not come are dropped.
  for (uint32_t id : {1u, 2u, 3u, 6u})
    if (!(s->mask & (1u << (id - 1)))) FreeText(TextField(s, id));
}

// ---- the target's answer data ---------------------------------------------------------
uint8_t* ElementAttributeData(const char* const texts[7], uint32_t mask, uint8_t* count,
                              uint16_t* size) {
  // The first pass converts the texts and adds up the size, the second writes into a block of
  // exactly that size, which the caller owns. The count starts at 2 because the first two bytes
  // are left zero ahead of the attributes.
  uint32_t total = 2;
  uint32_t lengths[7] = {};
  bool keep[7] = {};
  uint8_t n = 0;
  // Labelled UTF-8 on the air: so they are.
  std::string fixed[7];
  for (int i = 0; i < 7; i++) {
    if (!(mask & (1u << i))) continue;
    // A requested attribute without a text is still sent, with length 0. Lengths are taken after
    // the fix, since it may change the size.
    fixed[i] = hu::utf8_fix(texts[i] ? texts[i] : "");
    lengths[i] = (uint32_t)fixed[i].size();
    // The first test keeps the sum in the second from wrapping. An attribute that does not fit is
    // passed over, and a shorter one after it may still go.
    if (lengths[i] > 0xFFFF || total + 8 + lengths[i] > 0xFFFF) {
      LOGI("<%s %d> attribute %d left out, size=%u", __func__, __LINE__, i + 1, total);
      continue;
    }
    keep[i] = true;
    total += 8 + lengths[i];
    n++;
  }
  auto* data = static_cast<uint8_t*>(OvkMemAlloc(total));
  memset(data, 0, total);
  uint32_t at = 2;
  for (int i = 0; i < 7; i++) {
    if (!keep[i]) continue;
    // Index 0 is attribute id 1. A title "Abc" alone takes 2 + 8 + 3 = 13 bytes: two zeros, 00 00
    // 00 01, 00 6A, 00 03 and the three letters. 0x6A is 106, the number of UTF-8.
    PutBe32(data + at, (uint32_t)i + 1);
    PutBe16(data + at + 4, 0x006A);
    PutBe16(data + at + 6, (uint16_t)lengths[i]);
    if (lengths[i]) memcpy(data + at + 8, fixed[i].data(), lengths[i]);
    at += 8 + lengths[i];
  }
  *count = n;
  *size = (uint16_t)total;
  return data;
}

uint8_t* FolderItemsData(const uint8_t* records, uint16_t count, std::vector<bool>* sent,
                         uint16_t* items, uint16_t* length) {
  // sent gets one flag per record even when nothing is built, so the caller can tell which records
  // went out and which were left for lack of room.
  sent->assign(count, false);
  *items = 0;
  *length = 0;
  if (!records || !count) return nullptr;
  constexpr uint32_t kNameMax = kItemRecordSize - 24;
  uint32_t total = OVK_BT_AVRCP_ITEM_OFFSET;
  // A name in UTF-8 (every element's, a folder's that says so) goes as
  // characters: one that fills its record is cut between them.
  std::vector<std::string> names(count);
  for (uint16_t i = 0; i < count; i++) {
    const uint8_t* r = records + (size_t)i * kItemRecordSize;
    const char* raw = reinterpret_cast<const char*>(r + 24);
    // A name that fills its field has no closing NUL, so the search stops at the end of the
    // record.
    std::string_view sv(raw, strnlen(raw, kNameMax));
    uint16_t charset;
    memcpy(&charset, r + 18, 2);
    names[i] = r[0] == 0 || charset == kCharsetUtf8 ? hu::utf8_fix(sv, kNameMax) : std::string(sv);
  }
  for (uint16_t i = 0; i < count; i++) {
    auto name = (uint32_t)names[i].size();
    // An item takes 17 bytes besides its name, for folders and elements alike. One that would pass
    // the 16-bit length is left out, and later, shorter ones are still tried.
    if (total + 17 + name > 0xFFFF) continue;
    total += 17 + name;
    (*sent)[i] = true;
  }
  auto* data = static_cast<uint8_t*>(OvkMemAlloc(total));
  memset(data, 0, total);
  uint16_t at = OVK_BT_AVRCP_ITEM_OFFSET;
  for (uint16_t i = 0; i < count; i++) {
    if (!(*sent)[i]) continue;
    const uint8_t* r = records + (size_t)i * kItemRecordSize;
    const char* name = names[i].c_str();
    auto nameLength = (uint16_t)names[i].size();
    uint16_t charset;
    memcpy(&charset, r + 18, 2);
    // A first byte of 0 marks a media element, other values a folder. The item functions move at
    // forward, so items lie in record order, and total is the bound they are given.
    if (r[0] != 0)
      OvkBtAvrcpTgAddFolderItem(data, (uint16_t)total, &at, r + 6, r[14], r[16], charset, name,
                                nameLength);
    else
      OvkBtAvrcpTgAddMediaElementItem(data, (uint16_t)total, &at, r + 6, 1, 106, name,
                                      nameLength);
    (*items)++;
  }
  *length = at;
  return data;
}

// ---- the controller's folder listings ---------------------------------------------------
void Buffer::append(const void* bytes, uint32_t n) {
  // Capacity doubles until the bytes fit: with 200 held in 256 and 400 more, it goes by 512 to
  // 1024. The old block is freed before the new bytes are copied, so bytes must not point into
  // this buffer.
  if (length + n > capacity) {
    uint32_t c = capacity ? capacity * 2 : 256;
    while (c < length + n) c *= 2;
    auto* d = static_cast<uint8_t*>(OvkMemAlloc(c));
    if (length) memcpy(d, data, length);
    OvkMemFree(data);
    data = d;
    capacity = c;
  }
  if (n) memcpy(data + length, bytes, n);
  length += n;
}
// The caller becomes the owner, and gets null if nothing was appended. The length is reset too, so
// it has to be read before this call.
uint8_t* Buffer::release() {
  uint8_t* d = data;
  data = nullptr;
  length = capacity = 0;
  return d;
}

uint8_t MediaPlayerRecords(const uint8_t* data, uint16_t length, Buffer* out) {
  uint16_t id, charset, nameLength;
  uint8_t major, status, features[16];
  uint32_t subtype;
  const uint8_t* name;
  // The first walk just counts the items that can be parsed; the second starts again at the same
  // offset and writes the records, at most 255 because the count is returned in one byte.
  uint32_t n = 0;
  for (uint16_t at = OVK_BT_AVRCP_ITEM_OFFSET;
       OvkBtAvrcpParseMediaPlayerItem(&at, length, data, &id, &major, &subtype, &status,
                                      features, &charset, &nameLength, &name);)
    n++;
  uint8_t count = 0;
  uint16_t at = OVK_BT_AVRCP_ITEM_OFFSET;
  for (uint32_t i = 0; i < n && i < 255; i++) {
    if (!OvkBtAvrcpParseMediaPlayerItem(&at, length, data, &id, &major, &subtype, &status,
                                        features, &charset, &nameLength, &name))
      break;
    // Layout in the host's byte order: id widened to 4 bytes, major type, 4 bytes of subtype,
    // status at 9, 16 feature bytes at 10, character set at 26, name length at 28. The name
    // follows without a NUL.
    uint8_t rec[30];
    uint32_t wide = id;
    memcpy(rec, &wide, 4);
    rec[4] = major;
    memcpy(rec + 5, &subtype, 4);
    rec[9] = status;
    // The feature bytes are turned round within each group of four: bytes 0 1 2 3 are stored as 3
    // 2 1 0.
    for (int g = 0; g < 4; g++)
      for (int b = 0; b < 4; b++) rec[10 + g * 4 + b] = features[g * 4 + 3 - b];
    // Names reach Android as UTF-8, whatever set the target used.
    std::string text = AvrcpText(charset, name, nameLength, 0xFFFF);
    uint16_t cs = kCharsetUtf8, n = (uint16_t)text.size();
    memcpy(rec + 26, &cs, 2);
    memcpy(rec + 28, &n, 2);
    out->append(rec, sizeof rec);
    out->append(text.data(), n);
    count++;
  }
  return count;
}

namespace {
// One media element with its attributes (the attribute entries follow the
// element inside its item).
void ElementRecord(const uint8_t* data, uint16_t length, uint16_t* at, Buffer* out) {
  uint8_t uid[8], mediaType, attributes;
  uint16_t charset, nameLength;
  const uint8_t* name;
  uint16_t itemStart = *at;
  if (!OvkBtAvrcpParseMediaElementItem(at, length, data, uid, &mediaType, &charset, &nameLength,
                                       &name, &attributes))
    return;
  // The item's length field counts what follows its first 3 bytes. The end is used as the limit
  // for the attributes, so none is read out of the next item, and as the position to go on from
  // even if an attribute could not be parsed.
  uint16_t itemEnd = (uint16_t)(itemStart + 3 + Be16(data + itemStart + 1));
  AttrParser a{};
  for (uint8_t i = 0; i < attributes; i++) {
    uint32_t id;
    uint16_t cs, n;
    const uint8_t* value;
    if (!OvkBtAvrcpParseAttributeValue(at, itemEnd, data, &id, &cs, &n, &value)) break;
    if (char** field = TextField(&a, id)) {
      FreeText(field);
      *field = TextCopy(AvrcpText(cs, value, n, hu::kNoLimit));
    } else if (uint8_t* b = ByteField(&a, id)) {
      *b = n ? value[0] : 0;
    } else {
      // Other ids leave no bit in the mask, which also keeps them away from the shift below.
      continue;
    }
    a.mask |= (uint8_t)(1u << (id - 1));
  }
  *at = itemEnd;
  uint8_t head[13];
  memcpy(head, uid, 8);
  head[8] = mediaType;
  std::string text = AvrcpText(charset, name, nameLength, 0xFFFF);
  uint16_t cs = kCharsetUtf8, n = (uint16_t)text.size();
  memcpy(head + 9, &cs, 2);
  memcpy(head + 11, &n, 2);
  out->append(head, sizeof head);
  out->append(text.data(), n);
  // The mask tells the reader which values follow, in rising id order: texts with their NUL, the
  // others as one byte. Title "Hi" and a track number give 0x09, then 'H' 'i' 0 and one byte.
  out->append(&a.mask, 1);
  for (uint32_t id = 1; id <= 7; id++) {
    if (!(a.mask & (1u << (id - 1)))) continue;
    if (char** t = TextField(&a, id))
      out->append(*t, (uint32_t)strlen(*t) + 1);
    else
      out->append(ByteField(&a, id), 1);
  }
  AttrResultsClear(&a);
}
}  // namespace

void FolderRecords(const uint8_t* data, uint16_t length, uint16_t items, Buffer* folders,
                   uint32_t* folderCount, Buffer* elements, uint32_t* elementCount) {
  *folderCount = *elementCount = 0;
  uint16_t at = OVK_BT_AVRCP_ITEM_OFFSET;
  for (uint16_t i = 0; i < items; i++) {
    if (!data || at >= length) break;  // the listing ends with its data
    uint8_t type = data[at];
    if (type == 2) {
      uint8_t uid[8], folderType, playable;
      uint16_t charset, nameLength;
      const uint8_t* name;
      if (!OvkBtAvrcpParseFolderItem(&at, length, data, uid, &folderType, &playable, &charset,
                                     &nameLength, &name))
        break;
      uint8_t head[14];
      memcpy(head, uid, 8);
      head[8] = folderType;
      head[9] = playable;
      std::string text = AvrcpText(charset, name, nameLength, 0xFFFF);
      uint16_t cs = kCharsetUtf8, n = (uint16_t)text.size();
      memcpy(head + 10, &cs, 2);
      memcpy(head + 12, &n, 2);
      folders->append(head, sizeof head);
      folders->append(text.data(), n);
      (*folderCount)++;
    } else if (type == 3) {
      uint16_t before = at;
      ElementRecord(data, length, &at, elements);
      // An unmoved position means that the element was not parsed and left no record, so it must
      // not be counted.
      if (at == before) break;
      (*elementCount)++;
    }
    // Items of other types are skipped where they stand.
  }
}

// ---- setting texts ------------------------------------------------------------------------
bool TextListAppend(TextNode** head, uint16_t length, const uint8_t* data) {
  // tail points at the link to fill, so an empty list and a longer one are extended the same way.
  // Entries of earlier fragments count toward the limit.
  TextNode** tail = head;
  size_t held = 0;
  while (*tail) {
    tail = &(*tail)->next;
    held++;
  }
  bool overTen = false;
  uint16_t at = 0;
  uint8_t id, n;
  uint16_t charset;
  const uint8_t* text;
  while (OvkBtAvrcpParsePasTextEntry(&at, length, data, &id, &charset, &n, &text)) {
    if (held >= kTextEntriesMax) {
      LOGI("<%s %d> text list full, entry %d dropped", __func__, __LINE__, id);
      continue;
    }
    // held is the number before this entry is added, so the twelfth entry in the list is the first
    // to set this.
    if (held > 10) overTen = true;
    // The buffer keeps no character set: the text goes as UTF-8, in the
    // 255 bytes its length byte counts.
    std::string utf8 = AvrcpText(charset, text, n, 255);
    auto* node = static_cast<TextNode*>(OvkMemAlloc(sizeof(TextNode)));
    node->id = id;
    node->length = (uint8_t)utf8.size();
    node->text = TextCopy(utf8);
    node->next = nullptr;
    *tail = node;
    tail = &node->next;
    held++;
  }
  return overTen;
}

uint8_t* TextListBuffer(const TextNode* head, uint16_t* length) {
  // Layout: a count byte, then id, length and text per entry. One entry with id 1 and "On" gives
  // 1, 1, 2, 'O', 'n', 5 bytes; an empty list gives a single 0. Both loops walk from the head, so
  // the second writes just the entries the first one measured.
  uint32_t total = 1, count = 0;
  for (const TextNode* t = head; t && count < kTextEntriesMax; t = t->next) {
    if (total + 2 + t->length > 0xFFFF) break;
    total += 2 + t->length;
    count++;
  }
  auto* buf = static_cast<uint8_t*>(OvkMemAlloc(total));
  buf[0] = (uint8_t)count;
  uint32_t at = 1;
  const TextNode* t = head;
  for (uint32_t i = 0; i < count; i++, t = t->next) {
    buf[at] = t->id;
    buf[at + 1] = t->length;
    memcpy(buf + at + 2, t->text, t->length);
    at += 2 + t->length;
  }
  *length = (uint16_t)total;
  return buf;
}

void TextListFree(TextNode** head) {
  while (*head) {
    // The link is read before its node is freed. At the end the head is null, and the list can be
    // filled again.
    TextNode* next = (*head)->next;
    OvkMemFree((*head)->text);
    OvkMemFree(*head);
    *head = next;
  }
}

}  // namespace avctrl
