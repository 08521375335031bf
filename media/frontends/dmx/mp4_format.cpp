// Stream records of the MP4 demuxer: the table, growable arrays, format
// fix-ups and codec names.
#include <mp4_dmx.h>

#include "figures.h"

#include <cstring>

// Grows only; a request that already fits changes nothing. On failure the record keeps its old
// fields, so the caller can still clear it.
extern "C" int32_t mp4_dmx_array_alloc(mp4_dmx_array* a, uint32_t size, uint32_t granule) {
  if (size <= a->capacity) return 1;
  uint32_t g = granule ? granule : 1;
  // Rounds up by masking, so granule must be a power of two (0 counts as 1): size 1000 with
  // granule 256 gives 1024. The 64-bit sum keeps a size near the 32-bit limit from wrapping.
  uint64_t cap = ((uint64_t)size + g - 1) & ~(uint64_t)(g - 1);
  if (cap > 0x7FFFFFFF) return 0;
  size_t used = a->begin ? (size_t)(a->end - a->begin) : 0;
  auto* p = static_cast<uint8_t*>(mp4_dmx_io_realloc(a->begin, (size_t)cap));
  if (!p) return 0;
  a->begin = p;
  // The block may have moved, so end is rebuilt from the used length saved before the call.
  a->end = p + used;
  a->capacity = (uint32_t)cap;
  return 1;
}

// A null src still makes room for n bytes and moves end past them, leaving their contents unset.
// src must not point into the array itself, because growing may move the block.
extern "C" int32_t mp4_dmx_array_append(mp4_dmx_array* a, const void* src, uint32_t n, uint32_t granule) {
  size_t used = a->begin ? (size_t)(a->end - a->begin) : 0;
  if (used + n > 0x7FFFFFFF || !mp4_dmx_array_alloc(a, (uint32_t)(used + n), granule)) return 0;
  if (src && n) mp4_dmx_io_memcpy(a->end, src, n);
  a->end += n;
  return 1;
}

extern "C" void mp4_dmx_array_clear(mp4_dmx_array* a) {
  if (a->begin) mp4_dmx_io_free(a->begin);
  // Zeroing makes a second clear harmless and lets the same record be filled again.
  std::memset(a, 0, sizeof *a);
}

extern "C" void mp4_dmx_array_lock(mp4_dmx_array*) {}

// The table holds the new stream until mp4_format_remove_stream frees it. Null means a full table
// or failed allocation.
extern "C" mp4_stream* mp4_format_add_stream(mp4_stream_table* t, uint32_t kind) {
  if (t->count >= MP4_MAX_STREAMS) return nullptr;
  auto* s = static_cast<mp4_stream*>(mp4_dmx_io_malloc(sizeof(mp4_stream)));
  if (!s) return nullptr;
  // The clear functions rely on this: null pointers in the sample arrays and format mean there is
  // nothing to free.
  mp4_dmx_io_memset(s, 0, sizeof *s);
  s->kind = kind;
  t->streams[t->count++] = s;
  return s;
}

// Takes off the last stream added. The sample arrays and the format's extra data are freed first,
// since their pointers live inside the stream record.
extern "C" void mp4_format_remove_stream(mp4_stream_table* t) {
  if (t->count == 0) return;
  mp4_stream* s = t->streams[--t->count];
  t->streams[t->count] = nullptr;
  for (auto& a : s->samples) mp4_dmx_array_clear(&a);
  mp4_packet_format_clear(&s->format);
  mp4_dmx_io_free(s);
}

extern "C" void mp4_format_video_fixup(mp4_stream_format* f, uint32_t compression, int32_t height) {
  f->fourcc = compression;
  // The height is stored without its sign, so -720 becomes 720. One that is zero or above 65536 in
  // size is stored as 0.
  f->height = (int32_t)dmxfig::picture_side(height < 0 ? -(int64_t)height : (int64_t)height);
  if (height < 0) f->flags ^= 4;
  if (compression == 0) {
    f->flags |= 4;
    // bits_per_pixel must be filled in before the call: 8 gives pixel format 2, 24 gives 1.
    f->pixel_format = f->bits_per_pixel <= 8 ? 2 : 1;
  } else if (compression == 3) {
    f->flags |= 4;
    f->pixel_format = 4;
  } else {
    f->pixel_format = 1;
    f->flags = 0;
  }
}

// Expects tag, bits, channels, sample_rate, block_align and avg_bytes to be set. A tag above 8192
// becomes 1 when block and byte rate match plain samples, and tag 1 then has its figures
// recomputed.
extern "C" void mp4_format_audio_fixup(mp4_stream_format* f) {
  if (f->tag > 8192 && f->block_align == f->bits * f->channels / 8 &&
      f->avg_bytes == f->sample_rate * f->block_align)
    f->tag = 1;
  if (f->tag == 1) {
    // Taken before the width is rounded to whole bytes, or the real precision would be lost: 20
    // bits give 19 here and 24 below.
    f->valid_bits_m1 = f->bits ? f->bits - 1 : 0;
    if (f->bits == 8) f->flags |= 4;
    f->bits = (f->bits + 7) / 8 * 8;
    f->block_align = f->bits * f->channels / 8;
    f->avg_bytes = f->sample_rate * f->block_align;
  }
}

// Resizes the extra data, or drops it when size is 0. A negative extra_size marks bytes the record
// does not own, which are neither freed nor resized.
extern "C" int32_t mp4_packet_format_extra(mp4_stream_format* f, uint32_t size) {
  if (size == 0) {
    if (f->extra && f->extra_size >= 0) mp4_dmx_io_free(f->extra);
    f->extra = nullptr;
    f->extra_size = 0;
    return 1;
  }
  // extra_size is signed and its negative values have a meaning, so a larger size cannot be
  // stored.
  if (size > 0x7FFFFFFF) return 0;
  // Bytes the record does not own are left alone: null is passed instead, and their contents are
  // not carried into the new block.
  void* p = mp4_dmx_io_realloc(f->extra_size >= 0 ? f->extra : nullptr, size);
  if (!p) return 0;
  f->extra = static_cast<uint8_t*>(p);
  f->extra_size = (int32_t)size;
  return 1;
}

// Frees the extra data only when the record owns it, then zeroes the whole format, so clearing
// twice is harmless.
extern "C" void mp4_packet_format_clear(mp4_stream_format* f) {
  if (f->extra && f->extra_size >= 0) mp4_dmx_io_free(f->extra);
  std::memset(f, 0, sizeof *f);
}

extern "C" void mp4_format_prepair_stream(mp4_stream* s) {
  if (s->kind == 2 && s->format.tag == 1) s->sample_position = 0;
}

extern "C" int32_t mp4_dmx_common_init(void) { return 0; }

// Works on each byte alone and changes only a to z, so digits and spaces stay: "avc1" becomes
// "AVC1".
extern "C" uint32_t mp4_upper_fourcc(uint32_t v) {
  uint32_t out = 0;
  for (int i = 0; i < 4; i++) {
    uint8_t c = (uint8_t)(v >> (8 * i));
    if (c >= 'a' && c <= 'z') c = (uint8_t)(c - 32);
    out |= (uint32_t)c << (8 * i);
  }
  return out;
}

// The strings are constants, not to be freed, and an unknown tag still gets a printable name.
extern "C" const char* mp4_audio_codec_name(uint32_t tag) {
  switch (tag) {
    case 1: return "PCM Audio";
    case 2: return "MS ADPCM Audio";
    case 6: return "ALAW Audio";
    case 7: return "MULAW Audio";
    case 8: return "Big-endian PCM Audio";
    case 17: return "ADPCM IMA Audio";
    case 22: return "BSAC Audio";
    case 32: return "YAMAHA ADPCM Audio";
    case 69: return "G726 Audio";
    case 80: return "MP2 Audio";
    case 85: return "MP3 Audio";
    case 86: return "AMR-WP Audio";
    case 87: return "AMR-NB Audio";
    case 88: return "AMR-WB Audio";
    case 255: case 43712: return "AAC Audio";
    case 352: return "WMA V1 Audio";
    case 353: return "WMA V2 AUdio";
    case 354: return "WMA Pro Audio";
    case 355: return "WMA Lossless Audio";
    case 8192: return "AC3 Audio";
    case 8193: return "DTS Audio";
    case 8200: return "EAC3(DolbyDigitalPlus) Audio";
    case 21318: return "ADPCM Shockwave Flash Audio";
    case 26447: case 157519: return "Vorbis Audio";
    case 41388: return "ALAC";
    case 52224: return "QCELP Audio";
    case 52480: return "EVRC Audio";
    case 52481: return "EVRC-B Audio";
    case 52482: return "EVRC-WB Audio";
    case 61868: return "FLAC";
    case 65553: return "IMA QT Audio";
    default: return "Unknown Audio";
  }
}

namespace {
// The length of fourccs must be a multiple of four, because the search steps by four and looks for
// the terminator only at those steps. Shorter codes are padded with a space, as in "VC1 ".
struct VideoName {
  const char* name;
  const char* fourccs;  // four characters each
};
const VideoName kVideoNames[] = {
    {"VC-1", "VC1 vc1 WVC1wvc1WMV3wmv3WMVAwmva"},
    {"AVS", "AVS avs CAVS"},
    {"PNG", "png "},
    {"HEVC", "HM10hm10HVC1hvc1hev1H265h265HEVChevc"},
    {"RV", "RV10rv10RV20rv20RV30rv30RV40rv40TROM"},
    {"MPEG-4", "DX50dx50DVX1dvx1M4S2m4s23IV23iv2FMD4fmd4FMP4fmp4RMP4rmp4XVIDXviDXvidxvidDIVXDivXdivx"
               "DIVFdivfSEDGMP4Smp4sMP4Vmp4vFVFWfvfw"},
    {"H.264", "AVC1avc1H264h264X264x264DAVCdavcVSSHvssh"},
    {"Sorenson's H.263", "FLV1flv1"},
    {"WMV7", "WMV1wmv1"},
    {"MPEG-1/2", "mpg1m1v1m2v1hdv1MPG2mpg2MPEGmpegMP2Vmp2v"},
    {"MSMPEG2", "MP42mp42"},
    {"WMV8", "WMV2wmv2"},
    {"JPEG2000", "mjp2"},
    {"DIV-3", "MP43mp43DIV3div3DIV4div4MSVC"},
    {"H263 Video", "H263h263S263s263"},
    {"SVQ3", "SVQ3"},
    {"MSMPEG1", "MPG4"},
    {"MJPEG", "MJPGmjpg"},
    {"JPEG", "jpeg"},
};
}  // namespace

// Splits the code low byte first, so 0x31637661 is compared as "avc1" and gives "H.264". Case
// counts, which is why the table lists both spellings of many codes. The first match in table
// order wins.
extern "C" const char* mp4_video_codec_name(uint32_t fourcc) {
  char c[4] = {(char)fourcc, (char)(fourcc >> 8), (char)(fourcc >> 16), (char)(fourcc >> 24)};
  for (const auto& v : kVideoNames)
    for (const char* p = v.fourccs; *p; p += 4)
      if (std::memcmp(p, c, 4) == 0) return v.name;
  return "Unknown Video";
}
