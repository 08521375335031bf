#pragma once
// The one UTF-8 decoder of the platform layer. Malformed input (a stray or
// invalid lead byte, a cut or broken sequence, an overlong form, a surrogate,
// a value above U+10FFFF) yields U+FFFD for its longest valid-looking start,
// so a bad byte never swallows the good text after it.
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

#ifdef __cplusplus
}
#endif
