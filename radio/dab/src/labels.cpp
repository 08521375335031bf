/*
 * Turns the bytes of DAB labels into zero-terminated UTF-8. The three converters, for the EBU
 * Latin table, big-endian 16-bit units and text read as UTF-8, share one contract: outLen carries
 * the buffer size in and the bytes written out, inLen the input length in and the bytes consumed
 * out. They append through put, which refuses a character that does not fit, so a full buffer
 * shortens the text at a character boundary. The last two functions pick a converter by charset
 * number, one for a 16-byte label field and one for text of a given length.
 */
#include <dab/labels.h>

#include <hu/utf8.h>

#include <cstring>
#include <string_view>

namespace dab {
namespace {

// EBU Latin based character set as code points.
const uint16_t kEbu[256] = {
    0x0000, 0x0118, 0x012E, 0x0172, 0x0102, 0x0116, 0x010E, 0x0218, 0x021A, 0x010A, 0x000A, 0x000B, 0x0120, 0x0139,
    0x017B, 0x0143, 0x0105, 0x0119, 0x012F, 0x0173, 0x0103, 0x0117, 0x010F, 0x0219, 0x021B, 0x010B, 0x0147, 0x011A,
    0x0121, 0x013A, 0x017C, 0x001F, 0x0020, 0x0021, 0x0022, 0x0023, 0x0142, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029,
    0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045,
    0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x016E, 0x005D, 0x0141, 0x005F, 0x0104, 0x0061,
    0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x00AB, 0x016F, 0x00BB,
    0x013D, 0x0126, 0x00E1, 0x00E0, 0x00E9, 0x00E8, 0x00ED, 0x00EC, 0x00F3, 0x00F2, 0x00FA, 0x00F9, 0x00D1, 0x00C7,
    0x015E, 0x00DF, 0x00A1, 0x0178, 0x00E2, 0x00E4, 0x00EA, 0x00EB, 0x00EE, 0x00EF, 0x00F4, 0x00F6, 0x00FB, 0x00FC,
    0x00F1, 0x00E7, 0x015F, 0x011F, 0x0131, 0x00FF, 0x0136, 0x0145, 0x00A9, 0x0122, 0x011E, 0x011B, 0x0148, 0x0151,
    0x0150, 0x20AC, 0x00A3, 0x0024, 0x0100, 0x0112, 0x012A, 0x016A, 0x0137, 0x0146, 0x013B, 0x0123, 0x013C, 0x0130,
    0x0144, 0x0171, 0x0170, 0x00BF, 0x013E, 0x00B0, 0x0101, 0x0113, 0x012B, 0x016B, 0x00C1, 0x00C0, 0x00C9, 0x00C8,
    0x00CD, 0x00CC, 0x00D3, 0x00D2, 0x00DA, 0x00D9, 0x0158, 0x010C, 0x0160, 0x017D, 0x00D0, 0x013F, 0x00C2, 0x00C4,
    0x00CA, 0x00CB, 0x00CE, 0x00CF, 0x00D4, 0x00D6, 0x00DB, 0x00DC, 0x0159, 0x010D, 0x0161, 0x017E, 0x0111, 0x0140,
    0x00C3, 0x00C5, 0x00C6, 0x0152, 0x0177, 0x00DD, 0x00D5, 0x00D8, 0x00DE, 0x014A, 0x0154, 0x0106, 0x015A, 0x0179,
    0x0164, 0x00F0, 0x00E3, 0x00E5, 0x00E6, 0x0153, 0x0175, 0x00FD, 0x00F5, 0x00F8, 0x00FE, 0x014B, 0x0155, 0x0107,
    0x015B, 0x017A, 0x0165, 0x0127,
};

// Writes one code point (escaped when asked), whole or not at all, so the
// text stays UTF-8. False when it does not fit.
bool put(char* out, int cap, int* pos, uint32_t cp, int escape) {
  std::string b;
  if (escape && cp == '"') {
    b = "\\\"";
  } else {
    hu::utf8_append(b, cp);
  }
  // One byte stays reserved for the terminator: a cap of 36 holds at most 35 bytes of text.
  if (*pos + int(b.size()) > cap - 1) return false;
  memcpy(out + *pos, b.data(), b.size());
  *pos += int(b.size());
  return true;
}

// An input length of 0 is accepted and gives an empty string, but a buffer of size 0 is refused
// because the terminator needs a byte. After a refusal both lengths keep the caller's values.
bool bad(char* out, int* outLen, const uint8_t* in, int* inLen) {
  return !out || !outLen || !in || !inLen || *outLen <= 0 || *inLen < 0;
}

}  // namespace

int DAB_EbuLatinToUtf8(char* out, int* outLen, const uint8_t* in, int* inLen, int escape) {
  if (bad(out, outLen, in, inLen)) return -1;
  int cap = *outLen, pos = 0, i = 0;
  memset(out, 0, size_t(cap));
  for (; i < *inLen; i++) {
    uint16_t cp = kEbu[in[i]];
    // Only byte 0 maps to 0 in the table, so a zero byte ends the text and is not counted as
    // consumed.
    if (cp == 0) break;
    if (!put(out, cap, &pos, cp, escape)) break;
  }
  out[pos] = 0;
  *outLen = pos;
  *inLen = i;
  return pos;
}

int DAB_Ucs2ToUtf8(char* out, int* outLen, const uint8_t* in, int* inLen, int escape) {
  if (bad(out, outLen, in, inLen)) return -1;
  int cap = *outLen, pos = 0, i = 0, result = 0;
  // Clears the lowest bit, so an odd last byte is ignored: 5 bytes are read as 4.
  int n = *inLen & ~1;
  memset(out, 0, size_t(cap));
  while (i + 1 < n) {
    uint32_t u = uint32_t(in[i] << 8 | in[i + 1]);
    int used = 2;
    uint32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // When the input ends after a high surrogate, lo becomes 0, fails the range test below and
      // ends the conversion with -2.
      uint32_t lo = i + 3 < n ? uint32_t(in[i + 2] << 8 | in[i + 3]) : 0;
      if (lo < 0xDC00 || lo > 0xDFFF) {
        result = -2;
        break;
      }
      // Joins the two halves: D83D DE00 gives 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600.
      cp = (u - 0xD800) * 0x400 + (lo - 0xDC00) + 0x10000;
      used = 4;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate without its high half is no character either.
      result = -2;
      break;
    }
    if (!put(out, cap, &pos, cp, escape)) break;
    // Advances only after the character was written, so inLen ends at the first one left out.
    i += used;
  }
  out[pos] = 0;
  *outLen = pos;
  *inLen = i;
  // Even with -2, the text before the broken unit is in out and both lengths are set, so a caller
  // can keep that part by reading outLen.
  return result < 0 ? result : pos;
}

int DAB_CopyLabel(char* out, int* outLen, const uint8_t* in, int* inLen, int escape) {
  if (bad(out, outLen, in, inLen)) return -1;
  int cap = *outLen, pos = 0;
  memset(out, 0, size_t(cap));
  // The characters of the input: what is no character becomes U+FFFD, one
  // the sender cut off at the end is left out. The repaired text has one
  // character for each one read, so both are walked side by side.
  const size_t n = size_t(*inLen);
  const std::string text = hu::utf8_fix(std::string_view(reinterpret_cast<const char*>(in), n));
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, k = 0;
  while (k < text.size()) {
    size_t used, tused;
    hu_utf8_next(in + i, n - i, &used);
    uint32_t cp = hu_utf8_next(t + k, text.size() - k, &tused);
    if (!put(out, cap, &pos, cp, escape)) break;
    i += used;
    k += tused;
  }
  // With the whole repaired text written, a cut-off tail that was left out still counts as
  // consumed; if the buffer filled first, i stays at the first unwritten character.
  if (k == text.size()) i = n;
  out[pos] = 0;
  *outLen = pos;
  *inLen = int(i);
  return pos;
}

// Only the low four bits choose the charset. 15 is returned for the two sets converted here, so
// the caller must store the returned number with the text, not the one received.
uint8_t DAB_ConvertLabelField(uint8_t charsetByte, const uint8_t label[16], char out[36]) {
  int cs = charsetByte & 0x0F;
  // Sixteen two-byte letters take 32 bytes and fit, but of sixteen euro signs at three bytes each
  // only eleven do.
  int outLen = 36, inLen = 16;
  if (cs == 0) {
    DAB_EbuLatinToUtf8(out, &outLen, label, &inLen, 0);
    return 15;
  }
  if (cs == 6) {
    DAB_Ucs2ToUtf8(out, &outLen, label, &inLen, 0);
    return 15;
  }
  // Copied as characters (UTF-8 is checked, other sets keep their number).
  DAB_CopyLabel(out, &outLen, label, &inLen, 0);
  return uint8_t(cs);
}

std::string DAB_LabelToUtf8(int charset, const uint8_t* text, int len, int cap) {
  if (!text || len <= 0 || cap <= 1) return "";
  std::string buf(size_t(cap), '\0');
  int outLen = cap, inLen = len;
  if (charset == 0) {
    int n = 0;
    while (n < len && text[n]) n++;
    inLen = n;
    DAB_EbuLatinToUtf8(buf.data(), &outLen, text, &inLen, 0);
  } else if (charset == 6) {
    // Looks for a zero pair, not a zero byte, since "A" arrives as 00 41 and a bytewise scan would
    // stop at once.
    int n = 0;
    while (n + 1 < len && (text[n] || text[n + 1])) n += 2;
    inLen = n;
    DAB_Ucs2ToUtf8(buf.data(), &outLen, text, &inLen, 0);
  } else {
    int n = 0;
    while (n < len && text[n]) n++;
    inLen = n;
    DAB_CopyLabel(buf.data(), &outLen, text, &inLen, 0);
  }
  // Cuts the buffer from cap down to the bytes written. The converters' results are not checked,
  // so text before a broken surrogate is still returned.
  buf.resize(size_t(outLen < 0 ? 0 : outLen));
  return buf;
}

}  // namespace dab
