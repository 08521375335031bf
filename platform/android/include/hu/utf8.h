#pragma once
// The one place text is checked, repaired, converted and cut. Malformed input
// (a stray or invalid lead byte, a cut or broken sequence, an overlong form,
// a surrogate, a value above U+10FFFF) yields U+FFFD for its longest
// valid-looking start, so a bad byte never swallows the good text after it.
// Whatever a component hands on (an event, an answer, a stored row, a frame)
// goes through here first when it came from outside.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HU_UTF8_REPLACEMENT 0xFFFDu

// Decodes the code point at p (n > 0 bytes available) and sets *used to the
// bytes it took (at least 1).
uint32_t hu_utf8_next(const unsigned char* p, size_t n, size_t* used);

// How many of the len bytes of text to keep so that they fit in max: all
// when they fit; else up to the last whole character that fits, so UTF-8
// stays UTF-8. Text that is not UTF-8 before max is cut at max.
size_t hu_utf8_cut(const char* text, size_t len, size_t max);

// 1 when the len bytes are well-formed UTF-8 (no byte that is not part of a
// character), else 0.
int hu_utf8_valid(const char* text, size_t len);

// The text of the len bytes at in as valid UTF-8 in out (cap bytes, ended by
// a NUL when cap > 0): each malformed sequence becomes U+FFFD, a character
// the sender cut short at the very end is left out, and the result is cut
// between characters to fit cap - 1 bytes. Returns the bytes written before
// the NUL. in and out may be the same buffer.
size_t hu_utf8_fix(const char* in, size_t len, char* out, size_t cap);

// As hu_utf8_fix, for a field that a NUL ends (a NUL-terminated string, a
// packed list): a NUL byte inside the text becomes U+FFFD, so what follows
// it stays in the field.
size_t hu_utf8_fix_field(const char* in, size_t len, char* out, size_t cap);

// ISO-8859-1 bytes as UTF-8, cut between characters to fit cap - 1 bytes.
size_t hu_latin1_to_utf8(const char* in, size_t len, char* out, size_t cap);

// UTF-16 units as UTF-8 (a lone surrogate becomes U+FFFD), cut between
// characters to fit cap - 1 bytes.
size_t hu_utf16_to_utf8(const uint16_t* in, size_t units, char* out, size_t cap);

// How many of the n UTF-16 units to keep so that they fit in max, never
// between the two halves of a surrogate pair.
size_t hu_utf16_cut(const uint16_t* s, size_t n, size_t max);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace hu {

constexpr size_t kNoLimit = static_cast<size_t>(-1);

// Valid UTF-8 of in, at most max bytes, cut between characters (see
// hu_utf8_fix).
std::string utf8_fix(std::string_view in, size_t max = kNoLimit);

// As utf8_fix, with each NUL byte as U+FFFD (see hu_utf8_fix_field).
std::string utf8_fix_field(std::string_view in, size_t max = kNoLimit);

// Latin-1 text as UTF-8, at most max bytes.
std::string latin1_to_utf8(std::string_view in, size_t max = kNoLimit);

// UTF-16 text as UTF-8, at most max bytes; lone surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view in, size_t max = kNoLimit);

// Big-endian UTF-16 (or UCS-2) bytes as UTF-8: a last odd byte is no
// character and is dropped.
std::string utf16be_to_utf8(std::string_view bytes, size_t max = kNoLimit);

// UTF-8 as UTF-16 (malformed sequences as U+FFFD, characters past the BMP as
// surrogate pairs), at most max units, never between the halves of a pair.
std::u16string utf8_to_utf16(std::string_view in, size_t max = kNoLimit);

// Appends code point c as UTF-8.
void utf8_append(std::string& out, uint32_t c);

}  // namespace hu
#endif
