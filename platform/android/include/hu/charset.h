#pragma once
// The text piece (hu/utf8.h) for text in a character set that a peer or a
// file declares or selects, and for the order of names in lists. Library
// `hutextconv`, apart from huplatform: only what needs ICU loads it.
#include <hu/utf8.h>

#ifdef __cplusplus
extern "C" {
#endif

// The len bytes at in, in the character set named charset (see
// hu::charset_to_utf8), as valid UTF-8 in out (cap bytes, ended by a NUL
// when cap > 0, cut between characters to fit cap - 1 bytes). A NUL in the
// text becomes U+FFFD, so nothing after it is lost. Returns the bytes
// written before the NUL.
size_t hu_charset_to_utf8(const char* charset, const char* in, size_t len, char* out, size_t cap);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace hu {

// The bytes of in, in the character set named charset (an IANA or ICU name
// such as "ISO-8859-1", "windows-1252", "Shift_JIS" or "UTF-16BE", letter
// case ignored), as valid UTF-8 of at most max bytes cut between
// characters: a byte sequence the set does not map becomes U+FFFD. A
// single-byte set converts by its published table, carried here where the
// platform's ICU data has none or maps a byte otherwise (ISO-8859-16, the
// PC and Windows code pages). A set that is not known here is read as UTF-8
// (hu::utf8_fix) and *known, when given, is set false: the caller reports it.
std::string charset_to_utf8(std::string_view charset, std::string_view in, size_t max = kNoLimit,
                            bool* known = nullptr);

// A string of an AT command line (3GPP TS 27.007) in the character set the
// terminal selected with +CSCS, as UTF-8 of at most max bytes: "GSM" (the
// 7-bit default alphabet of TS 23.038 with its extension table, one
// character a byte; byte 0 is "@"), "UCS2" (four hexadecimal digits per
// UTF-16 unit) and "HEX" (two per byte), "8859-1" to "8859-16" and
// "8859-C", "-A", "-G", "-H", "PCCPnnn" (code page nnn), "PCDN" (code page
// 865), "IRA" and "UTF-8". A hexadecimal set whose string is no hexadecimal
// text (a number the phone left plain) is read as UTF-8; so is a set that
// cannot be converted here, and *known, when given, is set false. A NUL
// left in the text stays U+0000 (see hu::utf8_fix_field).
std::string at_charset_to_utf8(std::string_view cscs, std::string_view text, size_t max = kNoLimit,
                               bool* known = nullptr);

// The key that orders names as a person reads them in any script: letters
// first compared with case and accents folded (the Unicode collation's
// root order), then accents, then case, so names that differ only there
// stand together; byte order of keys (memcmp, then length) is that order.
// Malformed UTF-8 counts as U+FFFD.
std::string name_sort_key(std::string_view utf8);

}  // namespace hu
#endif
