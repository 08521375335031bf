#pragma once
// DAB label conversion to UTF-8: EBU Latin (charset 0), big-endian UCS-2
// (charset 6) and a copy of the characters for other charsets (UTF-8 is
// checked: what is no character becomes U+FFFD, a character cut off at the
// end of the input is left out). Each converter takes the
// output buffer and its size (in: capacity with the terminating zero, out:
// bytes written), the input and its length (in: bytes available, out: bytes
// used) and an escape flag (a double quote becomes \"). The output is always
// zero-terminated; the result is the output length, -1 for bad arguments,
// -2 for a broken UCS-2 surrogate pair (what came before stays converted).
#include <cstdint>
#include <string>

namespace dab {

int DAB_EbuLatinToUtf8(char* out, int* outLen, const uint8_t* in, int* inLen, int escape);
int DAB_Ucs2ToUtf8(char* out, int* outLen, const uint8_t* in, int* inLen, int escape);
int DAB_CopyLabel(char* out, int* outLen, const uint8_t* in, int* inLen, int escape);

// A label field (charset in the low nibble, 16 label bytes) into a 36-byte
// label: charsets 0 and 6 are converted and reported as 15; others are
// copied as characters and keep their charset.
uint8_t DAB_ConvertLabelField(uint8_t charsetByte, const uint8_t label[16], char out[36]);

// A text converted by charset for the events (charset 0 and 6 converted,
// others copied), up to the first zero (unit), into at most cap - 1 bytes.
std::string DAB_LabelToUtf8(int charset, const uint8_t* text, int len, int cap);

}  // namespace dab
