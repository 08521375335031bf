/*
 * Decodes, checks, cuts and converts text between UTF-8, UTF-16 and Latin-1. hu_utf8_next() reads
 * UTF-8 for all of it, and utf8_append() writes it. The hu functions build strings limited to a
 * maximum size and stop between characters; the C functions wrap them and copy the result into the
 * caller's buffer with a terminator.
 */
#include <hu/utf8.h>

#include <string.h>

#include <new>

// Needs at least one byte. E2 82 AC gives 0x20AC with used 3. Malformed input gives the
// replacement character, with used covering only the bytes that fitted: for E2 82 41 it is 2, so
// the next call starts at 41.
extern "C" uint32_t hu_utf8_next(const unsigned char* p, size_t n, size_t* used) {
  uint32_t c = p[0];
  *used = 1;
  if (c < 0x80) return c;
  int extra;
  // Second-byte bounds exclude overlong forms, surrogates and values past
  // U+10FFFF at the earliest byte, as the maximal-subpart rule asks.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, c &= 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, c &= 0x0F;
    // The lead is already masked here: 0x0 stands for E0 and 0xD for ED. E0 80 would begin an
    // overlong form and ED A0 a surrogate.
    if (c == 0x0) lo = 0xA0;
    if (c == 0xD) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, c &= 0x07;
    if (c == 0) lo = 0x90;
    if (c == 4) hi = 0x8F;
  } else {
    return HU_UTF8_REPLACEMENT;
  }
  for (int k = 1; k <= extra; k++) {
    if ((size_t)k >= n) return HU_UTF8_REPLACEMENT;
    unsigned char b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return HU_UTF8_REPLACEMENT;
    c = (c << 6) | (b & 0x3F);
    *used = (size_t)k + 1;
  }
  return c;
}

namespace {

// A replacement character decoded from its own three bytes is text.
bool literal_replacement(const unsigned char* p, size_t used) {
  return used == 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] == 0xBD;
}

size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

size_t encoded_length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Appends c when it fits in max bytes; false once it does not (the text ends
// there, between characters).
bool append_within(std::string& out, uint32_t c, size_t max) {
  if (out.size() + encoded_length(c) > max) return false;
  hu::utf8_append(out, c);
  return true;
}

size_t to_c(const std::string& s, char* out, size_t cap) {
  if (cap == 0) return 0;
  memmove(out, s.data(), s.size());  // s was cut to cap - 1 already
  out[s.size()] = '\0';
  return s.size();
}

// Leaves a byte for the terminator; a capacity of zero must not wrap round to a huge limit.
size_t room(size_t cap) { return cap == 0 ? 0 : cap - 1; }

}  // namespace

// Returns the longest length up to max that splits no character: for 61 C3 A9 and max 2 it is 1.
// Text found malformed before the cut is cut at max as it stands. Decoding sees the bytes past max
// too, so a character across the cut is recognised whole.
extern "C" size_t hu_utf8_cut(const char* text, size_t len, size_t max) {
  if (len <= max) return len;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < max) {
    size_t used;
    const uint32_t c = hu_utf8_next(s + i, len - i, &used);
    if (c == HU_UTF8_REPLACEMENT && !literal_replacement(s + i, used)) return max;
    if (i + used > max) return i;
    i += used;
  }
  return max;
}

extern "C" int hu_utf8_valid(const char* text, size_t len) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len;) {
    size_t used;
    const uint32_t c = hu_utf8_next(s + i, len - i, &used);
    if (c == HU_UTF8_REPLACEMENT && !literal_replacement(s + i, used)) return 0;
    i += used;
  }
  return 1;
}

namespace {
// Without memory for the conversion the text is empty.
template <typename Convert>
size_t converted(char* out, size_t cap, Convert convert) {
  // An exception must not pass into C callers.
  try {
    return to_c(convert(), out, cap);
  } catch (const std::bad_alloc&) {
    if (out && cap) out[0] = 0;
    return 0;
  }
}
}  // namespace

// The result is complete before out is written, so out may be the same buffer as in.
extern "C" size_t hu_utf8_fix(const char* in, size_t len, char* out, size_t cap) {
  return converted(out, cap, [&] { return hu::utf8_fix(std::string_view(in, len), room(cap)); });
}

extern "C" size_t hu_utf8_fix_field(const char* in, size_t len, char* out, size_t cap) {
  return to_c(hu::utf8_fix_field(std::string_view(in, len), room(cap)), out, cap);
}

extern "C" size_t hu_latin1_to_utf8(const char* in, size_t len, char* out, size_t cap) {
  return converted(out, cap, [&] { return hu::latin1_to_utf8(std::string_view(in, len), room(cap)); });
}

extern "C" size_t hu_utf16_to_utf8(const uint16_t* in, size_t units, char* out, size_t cap) {
  std::u16string_view v(reinterpret_cast<const char16_t*>(in), units);
  return converted(out, cap, [&] { return hu::utf16_to_utf8(v, room(cap)); });
}

extern "C" size_t hu_utf16_cut(const uint16_t* s, size_t n, size_t max) {
  if (n <= max) return n;
  // A high half kept last would lose its low half.
  if (max > 0 && s[max - 1] >= 0xD800 && s[max - 1] <= 0xDBFF && s[max] >= 0xDC00 && s[max] <= 0xDFFF)
    return max - 1;
  return max;
}

namespace hu {

void utf8_append(std::string& out, uint32_t c) {
  // Replacing what UTF-8 cannot encode here keeps the output well formed whatever the caller
  // passes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = HU_UTF8_REPLACEMENT;
  if (c < 0x80) {
    out.push_back((char)c);
  } else if (c < 0x800) {
    out.push_back((char)(0xC0 | (c >> 6)));
    out.push_back((char)(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back((char)(0xE0 | (c >> 12)));
    out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    out.push_back((char)(0x80 | (c & 0x3F)));
  } else {
    out.push_back((char)(0xF0 | (c >> 18)));
    out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
    out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    out.push_back((char)(0x80 | (c & 0x3F)));
  }
}

namespace {

// Malformed bytes become replacement characters, except a character cut off at the very end, which
// is dropped: 61 E2 82 gives "a", but with 62 after it the result is "a", a replacement and "b". A
// lone FF at the end starts no sequence and is replaced.
std::string fix(std::string_view in, size_t max, bool field) {
  std::string out;
  out.reserve(in.size() < max ? in.size() : max);
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    size_t used;
    const uint32_t c = hu_utf8_next(s + i, n - i, &used);
    // A character the sender cut off at the end is no character at all.
    if (c == HU_UTF8_REPLACEMENT && i + used == n && used < sequence_length(s[i]) && !literal_replacement(s + i, used))
      break;
    // In a field a zero byte is replaced, since it would end the text early for a reader of C
    // strings.
    if (!append_within(out, c == 0 && field ? HU_UTF8_REPLACEMENT : c, max)) break;
    i += used;
  }
  return out;
}

}  // namespace

std::string utf8_fix(std::string_view in, size_t max) { return fix(in, max, false); }

std::string utf8_fix_field(std::string_view in, size_t max) { return fix(in, max, true); }

// A Latin-1 byte is its own code point, so E9 becomes C3 A9 and the output can be twice as long as
// the input.
std::string latin1_to_utf8(std::string_view in, size_t max) {
  std::string out;
  for (unsigned char b : in)
    if (!append_within(out, b, max)) break;
  return out;
}

std::string utf16_to_utf8(std::u16string_view s, size_t max) {
  std::string out;
  const size_t n = s.size();
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = HU_UTF8_REPLACEMENT;
    }
    if (!append_within(out, c, max)) break;
  }
  return out;
}

// Takes the high byte first, and drops an odd byte at the end.
std::string utf16be_to_utf8(std::string_view bytes, size_t max) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back((char16_t)(((unsigned char)bytes[i] << 8) | (unsigned char)bytes[i + 1]));
  return utf16_to_utf8(units, max);
}

// The limit counts 16-bit units, and a pair that would not fit whole is left out. Unlike
// utf8_fix(), a character cut off at the end becomes a replacement.
std::u16string utf8_to_utf16(std::string_view in, size_t max) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    size_t used;
    uint32_t c = hu_utf8_next(p + i, n - i, &used);
    i += used;
    if (c >= 0x10000) {
      if (out.size() + 2 > max) break;
      c -= 0x10000;
      out.push_back((char16_t)(0xD800 + (c >> 10)));
      out.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
    } else {
      if (out.size() + 1 > max) break;
      out.push_back((char16_t)c);
    }
  }
  return out;
}

}  // namespace hu
