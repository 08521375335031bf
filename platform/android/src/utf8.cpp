#include <hu/utf8.h>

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

extern "C" size_t hu_utf8_cut(const char* text, size_t len, size_t max) {
  if (len <= max) return len;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < max) {
    size_t used;
    const uint32_t c = hu_utf8_next(s + i, len - i, &used);
    // A replacement character decoded from its own three bytes is text.
    const bool whole = c != HU_UTF8_REPLACEMENT ||
                       (used == 3 && s[i] == 0xEF && s[i + 1] == 0xBF && s[i + 2] == 0xBD);
    if (!whole) return max;
    if (i + used > max) return i;
    i += used;
  }
  return max;
}
