// Declared and selected character sets as UTF-8, and the order of names:
// ICU's converters and its root collation, and the published tables of the
// single-byte sets that the platform's ICU data lacks or maps otherwise.
#include <hu/charset.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <array>
#include <climits>
#include <cstring>
#include <mutex>

#include "charset_tables.h"

namespace {

bool same_name(std::string_view a, const char* b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return u;
}

// Every byte sequence a set does not map is one U+FFFD (ICU would give a
// single-byte set's own substitute, U+001A, for some).
void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                    UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// The GSM 7-bit default alphabet (TS 23.038 6.2.1) and its extension table
// (6.2.1.1, after the escape 0x1B).
const uint16_t kGsm[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, 0x000A, 0x00D8,
    0x00F8, 0x000D, 0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,
    0x03A3, 0x0398, 0x039E, 0x00A0, 0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023,
    0x00A4, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0};

uint32_t gsm_extension(uint8_t b) {
  switch (b) {
    case 0x0A: return 0x000C;
    case 0x14: return 0x005E;
    case 0x28: return 0x007B;
    case 0x29: return 0x007D;
    case 0x2F: return 0x005C;
    case 0x3C: return 0x005B;
    case 0x3D: return 0x007E;
    case 0x3E: return 0x005D;
    case 0x40: return 0x007C;
    case 0x65: return 0x20AC;
    default: return 0;  // none: the character of the main table stands
  }
}

// Appends c when its bytes fit in max; false when they do not.
bool put(std::string& out, uint32_t c, size_t max) {
  const size_t before = out.size();
  hu::utf8_append(out, c);
  if (out.size() <= max) return true;
  out.resize(before);
  return false;
}

std::string gsm_to_utf8(std::string_view in, size_t max) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    const auto b = (uint8_t)in[i];
    uint32_t c;
    if (b >= 0x80) {
      c = HU_UTF8_REPLACEMENT;  // eight bits: no character of the alphabet
    } else if (b == 0x1B) {
      if (i + 1 >= in.size()) break;  // an escape the text cut off
      const auto next = (uint8_t)in[++i];
      c = next >= 0x80 ? HU_UTF8_REPLACEMENT : gsm_extension(next);
      if (c == 0) c = next == 0x1B ? 0x00A0 : kGsm[next];
    } else {
      c = kGsm[b];
    }
    if (!put(out, c, max)) break;
  }
  return out;
}

// The set's table carried here, or null: by one of its names, or by a name
// that ICU's alias table gives the same converter (cp1252, latin10).
const hu_charset::CarriedSet* carried_set(const std::string& name) {
  using hu_charset::kCarriedSets;
  constexpr size_t kCount = sizeof kCarriedSets / sizeof kCarriedSets[0];
  // ICU's converter names of the carried sets (null: ICU knows none).
  static const std::array<const char*, kCount> kConverters = [] {
    std::array<const char*, kCount> c{};
    for (size_t i = 0; i < kCount; i++) {
      UErrorCode e = U_ZERO_ERROR;
      c[i] = ucnv_getAlias(kCarriedSets[i].name, 0, &e);
      if (U_FAILURE(e)) c[i] = nullptr;
    }
    return c;
  }();
  for (const auto& s : kCarriedSets)
    if (ucnv_compareNames(name.c_str(), s.name) == 0) return &s;
  UErrorCode e = U_ZERO_ERROR;
  const char* converter = ucnv_getAlias(name.c_str(), 0, &e);
  if (U_FAILURE(e) || converter == nullptr) return nullptr;
  for (size_t i = 0; i < kCount; i++)
    if (kConverters[i] != nullptr && strcmp(kConverters[i], converter) == 0) return &kCarriedSets[i];
  return nullptr;
}

std::string table_to_utf8(const hu_charset::CarriedSet& set, std::string_view in, size_t max) {
  std::string out;
  for (const char ch : in) {
    const auto b = (uint8_t)ch;
    uint32_t c = b >= 0x80 ? set.high[b - 0x80] : b;
    for (const auto& l : set.low)
      if (l.byte != 0 && l.byte == b) c = l.ch;
    if (!put(out, c, max)) break;
  }
  return out;
}

// ICU's IBM PC code pages (and its Shift_JIS) give the controls 0x1A, 0x1C
// and 0x7F each other's places (IBM's PC data form, DEL as U+001A); their
// published tables keep them ASCII.
bool pc_controls_moved(UConverter* cv) {
  const char probe[] = {0x1A, 0x1C, 0x7F};
  UChar u[4];
  UErrorCode e = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(cv, u, 4, probe, 3, &e);
  ucnv_reset(cv);
  return U_SUCCESS(e) && n == 3 && u[0] == 0x1C && u[1] == 0x7F && u[2] == 0x1A;
}

void put_pc_controls_back(std::u16string& u) {
  for (char16_t& c : u) {
    if (c == 0x1C) c = 0x1A;
    else if (c == 0x7F) c = 0x1C;
    else if (c == 0x1A) c = 0x7F;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes the hexadecimal text stands for; false when it is none (odd or
// with a character that is no digit).
bool from_hex(std::string_view in, size_t group, std::string* out) {
  if (in.empty() || in.size() % group != 0) return false;
  out->clear();
  for (size_t i = 0; i < in.size(); i += 2) {
    const int hi = hex_digit(in[i]), lo = hex_digit(in[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back((char)(hi << 4 | lo));
  }
  return true;
}

// The ICU name of a 27.007 "8859-x" or "PCCPnnn" set; empty when it is none.
std::string at_icu_name(const std::string& set) {
  if (set.rfind("8859-", 0) == 0) {
    const std::string part = set.substr(5);
    if (part == "C") return "ISO-8859-5";
    if (part == "A") return "ISO-8859-6";
    if (part == "G") return "ISO-8859-7";
    if (part == "H") return "ISO-8859-8";
    if (part.empty() || part.size() > 2 || part.find_first_not_of("0123456789") != std::string::npos)
      return "";
    return "ISO-8859-" + part;
  }
  if (set == "PCDN") return "ibm-865";
  if (set.rfind("PCCP", 0) == 0 && set.size() > 4 && set.size() <= 8 &&
      set.find_first_not_of("0123456789", 4) == std::string::npos)
    return "ibm-" + set.substr(4);
  return "";
}

UCollator* collator() {
  static UCollator* const c = [] {
    UErrorCode e = U_ZERO_ERROR;
    UCollator* col = ucol_open("", &e);
    if (U_FAILURE(e)) {
      ucol_close(col);
      col = nullptr;
    }
    return col;
  }();
  return c;
}

}  // namespace

namespace hu {

std::string charset_to_utf8(std::string_view charset, std::string_view in, size_t max,
                            bool* known) {
  if (known) *known = true;
  if (same_name(charset, "UTF-8") || same_name(charset, "UTF8")) return utf8_fix(in, max);
  // An empty name would open the platform's default converter.
  const std::string name(charset);
  const bool named = !name.empty() && name.find('\0') == std::string::npos;
  if (named)
    if (const auto* set = carried_set(name)) return table_to_utf8(*set, in, max);
  UErrorCode e = U_ZERO_ERROR;
  UConverter* cv = !named || in.size() > INT32_MAX ? nullptr : ucnv_open(name.c_str(), &e);
  if (cv == nullptr || U_FAILURE(e)) {
    ucnv_close(cv);
    if (known) *known = false;
    return utf8_fix(in, max);
  }
  const bool moved = pc_controls_moved(cv);
  ucnv_setToUCallBack(cv, to_replacement, nullptr, nullptr, nullptr, &e);
  const auto len = (int32_t)in.size();
  int32_t units = ucnv_toUChars(cv, nullptr, 0, in.data(), len, &e);
  std::u16string u;
  if (e == U_BUFFER_OVERFLOW_ERROR || e == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(e)) {
    e = U_ZERO_ERROR;
    u.resize((size_t)units + 1);
    units = ucnv_toUChars(cv, reinterpret_cast<UChar*>(u.data()), units + 1, in.data(), len, &e);
    u.resize(U_SUCCESS(e) ? (size_t)units : 0);
  }
  ucnv_close(cv);
  if (moved) put_pc_controls_back(u);
  return utf16_to_utf8(u, max);
}

std::string at_charset_to_utf8(std::string_view cscs, std::string_view text, size_t max,
                               bool* known) {
  if (known) *known = true;
  const std::string set = upper(cscs);
  if (set == "GSM") return gsm_to_utf8(text, max);
  std::string bytes;
  if (set == "UCS2" && from_hex(text, 4, &bytes)) return utf16be_to_utf8(bytes, max);
  if (set == "HEX" && from_hex(text, 2, &bytes)) return utf8_fix(bytes, max);
  // "IRA" is ASCII; a hexadecimal set's string that is none is taken as it is.
  if (set == "IRA" || set == "UTF-8" || set == "UCS2" || set == "HEX") return utf8_fix(text, max);
  const std::string name = at_icu_name(set);
  if (!name.empty()) return charset_to_utf8(name, text, max, known);
  if (known) *known = false;
  return utf8_fix(text, max);
}

std::string name_sort_key(std::string_view utf8) {
  std::u16string u = utf8_to_utf16(utf8);
  if (u.size() > INT32_MAX / 4) u.resize(INT32_MAX / 4);
  UCollator* c = collator();
  if (c == nullptr) {
    // No collation data: Unicode case folding at least, then the name itself.
    UErrorCode e = U_ZERO_ERROR;
    std::u16string folded(u.size() * 3 + 1, u'\0');
    const int32_t n = u_strFoldCase(reinterpret_cast<UChar*>(folded.data()), (int32_t)folded.size(),
                                    reinterpret_cast<const UChar*>(u.data()), (int32_t)u.size(),
                                    U_FOLD_CASE_DEFAULT, &e);
    folded.resize(U_SUCCESS(e) ? (size_t)n : 0);
    return utf16_to_utf8(folded) + '\0' + utf8_fix(utf8);
  }
  std::string key(64 + u.size() * 4, '\0');
  const auto* src = reinterpret_cast<const UChar*>(u.data());
  int32_t n = ucol_getSortKey(c, src, (int32_t)u.size(), reinterpret_cast<uint8_t*>(key.data()),
                              (int32_t)key.size());
  if (n > (int32_t)key.size()) {
    key.assign((size_t)n, '\0');
    n = ucol_getSortKey(c, src, (int32_t)u.size(), reinterpret_cast<uint8_t*>(key.data()), n);
  }
  // The key ends with a zero byte that orders nothing.
  key.resize(n > 0 ? (size_t)n - 1 : 0);
  return key;
}

}  // namespace hu

extern "C" size_t hu_charset_to_utf8(const char* charset, const char* in, size_t len, char* out,
                                     size_t cap) {
  if (cap == 0) return 0;
  const std::string t = hu::utf8_fix_field(
      hu::charset_to_utf8(charset ? charset : "", std::string_view(in ? in : "", in ? len : 0)),
      cap - 1);
  memcpy(out, t.data(), t.size());
  out[t.size()] = '\0';
  return t.size();
}
