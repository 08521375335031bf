// Matroska codec identifiers to FourCCs, wave-format tags and subtitle
// types; frame rates; the Windows format headers in codec private data.
#include <mkv_dmx.h>

#include "figures.h"

#include <cmath>
#include <cstring>

namespace {

// The first character goes in the low byte, so "avc1" becomes 0x31637661. A name shorter than four
// characters leaves the upper bytes zero.
uint32_t fourcc(const char* s) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && s[i]; i++) v |= (uint32_t)(uint8_t)s[i] << (8 * i);
  return v;
}

// Characters 7-10 of an identifier; missing characters are zero bytes.
uint32_t chars_7_10(const char* id) {
  // Index 7 is just past "V_REAL/" or "A_REAL/", so "V_REAL/RV40" gives the code of "RV40". The
  // length check keeps short identifiers from being read past their end.
  size_t n = std::strlen(id);
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++)
    if (7 + i < n) v |= (uint32_t)(uint8_t)id[7 + i] << (8 * i);
  return v;
}

bool starts(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }
bool is(const char* s, const char* p) { return std::strcmp(s, p) == 0; }

// Built byte by byte, so the pointer needs no alignment and the host's byte order does not matter.
uint32_t le16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

}  // namespace

extern "C" uint32_t mkv_video_fourcc(const char* id) {
  if (!id) return 0;
  if (starts(id, "V_REAL/RV")) return chars_7_10(id);
  // Must come before the shorter prefix below: "V_MPEG4/ISO/AVC" also starts with "V_MPEG4/ISO"
  // and would turn into mp4v.
  if (starts(id, "V_MPEG4/ISO/AV")) return fourcc("avc1");
  if (starts(id, "V_MPEG4/ISO")) return fourcc("mp4v");
  if (is(id, "V_MPEGH/ISO/HEVC")) return fourcc("hevc");
  if (is(id, "V_MPEG4/MS/V3")) return fourcc("div3");
  if (is(id, "V_MPEG1") || is(id, "V_MPEG2")) return fourcc("mpeg");
  if (is(id, "V_MJPEG")) return fourcc("mjpg");
  if (is(id, "V_VP8")) return fourcc("vp80");
  if (is(id, "V_VP9")) return fourcc("vp90");
  // An identifier not listed above is answered by its own first four characters: "V_THEORA" gives
  // "V_TH".
  return fourcc(id);
}

extern "C" uint32_t mkv_audio_tag(const char* id) {
  if (!id) return 0;
  if (is(id, "A_MPEG/L3")) return 85;
  if (is(id, "A_MPEG/L1") || is(id, "A_MPEG/L2")) return 80;
  if (is(id, "A_PCM/INT/BIG") || is(id, "A_PCM/INT/LIT")) return 1;
  if (is(id, "A_PCM/FLOAT/IEEE")) return 3;
  // Matches with any suffix after the name. "A_EAC3" does not contain "A_AC3", so it still reaches
  // its own line below.
  if (std::strstr(id, "A_AC3")) return 8192;
  if (is(id, "A_DTS")) return 8193;
  if (is(id, "A_VORBIS")) return 26447;
  if (is(id, "A_FLAC")) return 61868;
  if (starts(id, "A_REAL")) return chars_7_10(id);
  if (std::strstr(id, "A_AAC")) return 255;
  if (is(id, "A_QUICKTIME/QDM2")) return 1104;
  if (is(id, "A_TTA1")) return 30625;
  if (is(id, "A_EAC3")) return 8200;
  if (is(id, "A_OPUS")) return fourcc("OPUS");
  return fourcc(id);
}

// A null identifier gives 0, the same answer as plain UTF-8 text. An unlisted one gives its first
// four characters, a value far above the small type numbers.
extern "C" uint32_t mkv_subtitle_type(const char* id) {
  if (!id) return 0;
  if (is(id, "S_TEXT/UTF8") || is(id, "S_UTF8")) return 0;
  if (is(id, "S_TEXT/SSA") || is(id, "S_SSA") || is(id, "S_TEXT/ASS") || is(id, "S_ASS")) return 1;
  if (is(id, "S_TEXT/USF") || is(id, "S_USF")) return 2;
  if (is(id, "S_IMAGE/BMP")) return 3;
  if (is(id, "S_VOBSUB")) return 4;
  if (is(id, "S_KATE")) return 5;
  if (is(id, "S_HDMV/PGS") || is(id, "S_PGS")) return 6;
  return fourcc(id);
}

// The result counts thousandths of a frame per second. A stated rate wins over the default
// duration: 25.0 gives 25000, and without a rate 40000000 ns gives 1e9 / 4e7 = 25, again 25000.
extern "C" uint32_t mkv_frame_rate(double frame_rate, uint64_t default_duration_ns) {
  if (frame_rate != 0 && std::isfinite(frame_rate)) {
    double v = std::fabs(std::trunc(frame_rate)) * 1000;
    // Checked before the cast, because converting a double that does not fit 32 bits is undefined.
    return v > 4e9 ? 0 : (uint32_t)v;
  }
  if (default_duration_ns == 0) return 23976;
  double fps = 1e9 / (double)default_duration_ns;
  // The narrow window absorbs rounding: 41709000 ns is 23.9756 frames per second, which the last
  // line would cut to 23975. Rates above 100 are not believed and get the same default.
  if ((fps > 23.975 && fps < 23.977) || fps > 100) return 23976;
  return (uint32_t)(fps * 1000);
}

// Needs the 16 fixed bytes; the extra bytes are optional. On success w->extra points into p, so
// the caller's buffer must outlive w.
extern "C" int32_t mkv_parse_waveformatex(const uint8_t* p, uint32_t size, mkv_wave_format* w) {
  if (!p || size < 16 || !w) return 0;
  std::memset(w, 0, sizeof *w);
  w->tag = le16(p);
  w->channels = dmxfig::channels(le16(p + 2));
  w->sample_rate = dmxfig::sample_rate(le32(p + 4));
  w->avg_bytes = le32(p + 8);
  w->block_align = le16(p + 12);
  w->bits = le16(p + 14);
  if (size > 18) {
    uint32_t cb = le16(p + 16);
    // A length that runs past the data is ignored and extra stays null. With 40 bytes given, at
    // most 22 are accepted.
    if (cb && cb <= size - 18) {
      w->extra = p + 18;
      w->extra_size = cb;
    }
  }
  // A high tag whose figures are exactly those of uncompressed samples is treated as PCM: 2
  // channels of 16 bits at 48000 Hz have a block of 4 and 192000 bytes a second.
  if (w->tag > 8192 && w->block_align == w->channels * w->bits / 8 &&
      w->avg_bytes == w->sample_rate * w->block_align)
    w->tag = 1;
  if (w->tag == 1) {
    // Sample width goes up to whole bytes and the dependent figures follow in this order: 20 bits
    // become 24, so two channels give a block of 6 and, at 48000 Hz, 288000 bytes a second.
    w->bits = (w->bits + 7) / 8 * 8;
    w->block_align = w->channels * w->bits / 8;
    w->avg_bytes = w->sample_rate * w->block_align;
  }
  return 1;
}

extern "C" int32_t mkv_parse_bitmapinfo(const uint8_t* p, uint32_t size, mkv_bitmap_info* b) {
  if (!p || size < 40 || !b) return 0;
  uint32_t header = le32(p);
  if (header < 40) return 0;
  // Both sides are signed; a negative height only turns the picture over.
  b->width = dmxfig::picture_side((int32_t)le32(p + 4));
  int32_t h = (int32_t)le32(p + 8);
  // Negated in 64 bits, since the lowest 32-bit value has no positive counterpart.
  b->height = dmxfig::picture_side(h < 0 ? -(int64_t)h : (int64_t)h);
  b->compression = le32(p + 16);
  // Whatever follows the 40 fixed bytes is the extra data, still inside the caller's buffer.
  b->extra = size > 40 ? p + 40 : nullptr;
  b->extra_size = size - 40;
  return 1;
}

// The multiplier falls as r grows, then wide pictures raise the limit. For r = 8000 and width
// 1920: 8000 * 100 = 800000, doubled to 1600000. The products are 64-bit, so a large r cannot
// wrap.
extern "C" uint32_t mkv_packet_size_limit(uint32_t r, uint32_t width, uint64_t file_size) {
  constexpr uint64_t kMax = 4u << 20;
  uint64_t limit;
  if (r <= 4999) limit = kMax;
  else if (r <= 7499) limit = (uint64_t)r * 200;
  else if (r <= 9999) limit = (uint64_t)r * 100;
  else if (r <= 19999) limit = (uint64_t)r * 50;
  else if (r <= 39999) limit = (uint64_t)r * 20;
  else if (r <= 79999) limit = (uint64_t)r * 15;
  else if (r <= 119999) limit = (uint64_t)r * 9;
  else if (r <= 159999) limit = (uint64_t)r * 7;
  else limit = (uint64_t)r * 4;
  if (width > 3839) limit *= 4;
  else if (width > 1919) limit *= 2;
  // Clamped after the width factor, so the result never exceeds 4 MiB or the file size.
  if (limit > kMax) limit = kMax;
  if (limit > file_size) limit = file_size;
  return (uint32_t)limit;
}
