// FLV demuxer front end with its own packet reader over the file layer copy
// of this library. The tag walking (header, tag headers, seek) is the core's
// part and kept apart below.
#include <dmx_records.h>
#include <hu/callgate.h>

#include "scan_limit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

int32_t g_flvd_lLastError = 0;
int32_t g_flvd_lErrorLine = 0;

namespace {

// Result codes of this front end; flv_dmx_err_name() gives each its text.
enum FlvDmxErr : int32_t {
  kErrOpen = -2003,
  kErrNotFlv = -2004,
  kErrNoMem = -2005,
  kErrPast32Bit = -2006,
  kErrNoInstance = -4001,
  kErrNoVideo = -4002,
  kErrNoAudio = -4003,
  kErrBadKind = -4004,
  kErrUnsupported = -4006,
  kErrStopped = -4007,
  kErrPacket = -10002,
};
constexpr int kMaxTags = 102;
constexpr uint32_t kBufferGranule = 16384;
constexpr uint32_t kReadSize = 65536;

struct FlvInstance {
  // Calls of other threads in progress; close waits for them, and the tag
  // walks in progress end at their next tag once it has begun.
  hu_call_gate gate;
  media_last_error err;
  media_host_record host;
  fio_flv_record* main;
  fio_flv_record* audio;
  uint32_t options;
  uint32_t present;  // 0x1 video, 0x2 audio
  uint8_t* buffer;
  uint32_t buffer_size;
  uint32_t own_buffer;
  uint32_t first_ts;
  uint32_t last_size;
  uint32_t last_time;
  int32_t stop;         // set by the core on a broken tag chain, cleared by a seek
  int64_t data_offset;  // first tag
  int64_t file_size;
  uint32_t duration_ms;
  uint32_t video_codec, audio_format;
  // After a seek: the seek point's position (-1 none) and time; set while
  // audio before that time is passed over.
  int64_t land_pos;
  uint32_t land_time;
  int32_t trim_audio;
  // Bytes a seek may read while it looks for its seek point (the tags are
  // sought by reading; the file's key-frame metadata is not used).
  int64_t scan_limit;
};

int32_t fail(FlvInstance* f, int32_t code, int32_t line) {
  if (f) return media_set_error(&f->err, code, line);
  // Several threads may fail without an instance at once (a call refused
  // by a close in progress).
  __atomic_store_n(&g_flvd_lLastError, code, __ATOMIC_RELAXED);
  __atomic_store_n(&g_flvd_lErrorLine, line, __ATOMIC_RELAXED);
  return code;
}

bool closing(const FlvInstance* f) { return hu_call_gate_closing(&f->gate) != 0; }

int32_t map_result(int32_t e) {
  if (e == -5 || e == -6) return -4;
  if ((e >= -2005 && e <= -2003) || e == kErrPacket) return -2;
  if (e == kErrNoInstance) return -3;
  return -1;
}

// ---- core: tag walking ---------------------------------------------------

struct TagHeader {
  uint32_t type;
  uint32_t size;
  uint32_t time;
};

uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// A tag's time relative to the first tag. A tag stamped before the first
// one (a damaged or spliced file) counts as at the start: the difference is
// never taken in unsigned 32 bits, where it would come out 49 days late.
uint32_t rel_time(const FlvInstance* f, uint32_t time) { return time >= f->first_ts ? time - f->first_ts : 0; }

// Peeks the 11-byte header of the tag at the reader's position.
bool flv_core_tag_header(fio_flv_record* r, TagHeader* t) {
  uint8_t h[11];
  if (__FLV_DMX__fioShowBytesByCopy(h, 11, r) != 11) return false;
  t->type = h[0] & 0x1F;
  t->size = be(h + 1, 3);
  t->time = be(h + 4, 3) | ((uint32_t)h[7] << 24);
  return true;
}

// The core stops the instance on a tag whose header cannot be right: reserved
// bits set, or a body running past the end of the file.
bool flv_core_check_tag(FlvInstance* f, fio_flv_record* r, const TagHeader& t, uint8_t first) {
  int64_t at = __FLV_DMX__fioTell64(r);
  if ((first & 0xC0) == 0 && at >= 0 && at + 11 + (int64_t)t.size <= f->file_size) return true;
  f->stop = 1;
  return false;
}

bool skip(fio_flv_record* r, uint32_t n) {
  return __FLV_DMX__fioSeek64(r, (int64_t)n, SEEK_CUR) == 0;
}

// Reads the file header; leaves the reader at the first tag.
int32_t flv_core_open(FlvInstance* f) {
  uint8_t h[9];
  fio_flv_record* r = f->main;
  if (__FLV_DMX__fioRead(h, 1, 9, r) != 9 || std::memcmp(h, "FLV", 3) != 0) return kErrNotFlv;
  uint32_t offset = be(h + 5, 4);
  if (offset < 9 || offset > (1u << 20)) return kErrNotFlv;
  f->data_offset = (int64_t)offset + 4;
  if (__FLV_DMX__fioSeek64(r, 0, SEEK_END) != 0) return kErrNotFlv;
  f->file_size = __FLV_DMX__fioTell64(r);
  if (__FLV_DMX__fioSeek64(r, f->data_offset, SEEK_SET) != 0) return kErrNotFlv;
  // Kinds present, first time stamp and codecs from the first tags.
  TagHeader t{};
  bool first = true;
  for (int i = 0; i < 64 && flv_core_tag_header(r, &t); i++) {
    if (first) f->first_ts = t.time, first = false;
    if ((t.type == 8 || t.type == 9) && t.size > 0) {
      uint8_t b[12];
      if (__FLV_DMX__fioShowBytesByCopy(b, 12, r) == 12) {
        if (t.type == 9 && !(f->present & 1)) f->video_codec = b[11] & 0x0F;
        if (t.type == 8 && !(f->present & 2)) f->audio_format = b[11] >> 4;
      }
      f->present |= t.type == 9 ? 1u : 2u;
    }
    if (!skip(r, t.size + 15)) break;
  }
  // Duration: the last tag's time, found through the last previous-tag-size;
  // unknown (0) when that tag is stamped before the first.
  if (__FLV_DMX__fioSeek64(r, -4, SEEK_END) == 0) {
    uint8_t p[4];
    int64_t end = __FLV_DMX__fioTell64(r);
    if (__FLV_DMX__fioRead(p, 1, 4, r) == 4) {
      uint32_t prev = be(p, 4);
      if (prev >= 11 && (int64_t)prev <= end - f->data_offset &&
          __FLV_DMX__fioSeek64(r, end - prev, SEEK_SET) == 0 && flv_core_tag_header(r, &t))
        f->duration_ms = rel_time(f, t.time);
    }
  }
  return __FLV_DMX__fioSeek64(r, f->data_offset, SEEK_SET) == 0 ? 0 : kErrNotFlv;
}

// A tag a seek may land on: a video key frame that carries a picture (not an
// AVC sequence header or end of sequence), or in a file without video an
// audio tag that carries sound (not an AAC sequence header).
bool seek_point(FlvInstance* f, fio_flv_record* r, const TagHeader& t) {
  uint8_t b[13];
  if (t.size < 2 || __FLV_DMX__fioShowBytesByCopy(b, 13, r) != 13) return false;
  if (!(f->present & 1)) return t.type == 8 && ((b[11] >> 4) != 10 || b[12] == 1);
  return t.type == 9 && (b[11] >> 4) == 1 && ((b[11] & 0x0F) != 7 || b[12] == 1);
}

bool read_at(fio_flv_record* r, int64_t at, uint8_t* buf, uint32_t n) {
  return __FLV_DMX__fioSeek64(r, at, SEEK_SET) == 0 && __FLV_DMX__fioRead(buf, 1, n, r) == n;
}

// Whether a tag can start at `at`: a known type with the reserved bits
// clear, stream id 0, its body inside the file and the size after it
// matching. A reader that lands inside a tag finds the next one this way.
bool tag_at(FlvInstance* f, fio_flv_record* r, int64_t at) {
  uint8_t h[11], p[4];
  if (at < f->data_offset || at + 15 > f->file_size || !read_at(r, at, h, 11)) return false;
  uint32_t type = h[0];
  uint32_t size = be(h + 1, 3);
  if ((type != 8 && type != 9 && type != 18) || h[8] || h[9] || h[10]) return false;
  if (at + 11 + (int64_t)size + 4 > f->file_size || !read_at(r, at + 11 + size, p, 4)) return false;
  return be(p, 4) == size + 11;
}

// The first tag at or after `from`, within `limit` bytes; -1 when none.
int64_t find_tag(FlvInstance* f, fio_flv_record* r, int64_t from, int64_t limit, int64_t* spent) {
  if (from <= f->data_offset) return f->data_offset;
  uint8_t buf[4096];
  for (int64_t at = from; at < f->file_size && at - from < limit;) {
    uint32_t n = (uint32_t)std::min<int64_t>(sizeof buf, f->file_size - at);
    if (closing(f) || !read_at(r, at, buf, n)) return -1;
    *spent += n;
    for (uint32_t i = 0; i < n; i++) {
      if ((buf[i] == 8 || buf[i] == 9 || buf[i] == 18) && tag_at(f, r, at + i)) {
        *spent += 15;
        return at + i;
      }
    }
    at += n;
  }
  return -1;
}

enum class Window { kFound, kEarlier, kError };

struct Landing {
  int64_t pos = -1;   // the seek point
  uint32_t time = 0;  // its time, relative to the first tag
};

// Walks the tags from `at` for the seek point at or before target (forward:
// the first at or after it; past the last one, the last one). A window
// whose first tag of the seek kind lies after the target, or that has no
// seek point at or before it, answers kEarlier unless it starts at the
// first tag.
Window walk_window(FlvInstance* f, fio_flv_record* r, int64_t at, uint32_t target, bool forward,
                   int64_t* spent, Landing* out) {
  bool from_start = at == f->data_offset;
  uint32_t kind = (f->present & 1) ? 9 : 8;
  bool seen = false, have = false;
  TagHeader t{};
  for (;;) {
    if (closing(f) || *spent > f->scan_limit) return Window::kError;
    if (__FLV_DMX__fioSeek64(r, at, SEEK_SET) != 0 || !flv_core_tag_header(r, &t)) break;
    if (at + 15 + (int64_t)t.size > f->file_size) break;
    *spent += 15 + (int64_t)t.size;
    uint32_t time = rel_time(f, t.time);
    if (t.type == kind) {
      if (!seen && !from_start && time > target) return Window::kEarlier;
      seen = true;
      if (seek_point(f, r, t)) {
        if (forward || time <= target || (!have && from_start)) {
          out->pos = at;
          out->time = time;
          have = true;
          if (forward ? time >= target : time > target) return Window::kFound;
        } else if (!have) {
          return Window::kEarlier;
        }
      }
      // Tags are in decode order: every later seek point comes later.
      if (!forward && time > target) {
        if (have) break;
        if (!from_start) return Window::kEarlier;
      }
    }
    at += 15 + (int64_t)t.size;
  }
  return have ? Window::kFound : Window::kEarlier;
}

// The file position of window k for target: a byte estimate a second before
// it, each next window twice as far back, the last at the first tag.
int64_t window_start(const FlvInstance* f, uint32_t target, int k) {
  int64_t back = (int64_t)1000 << k;
  int64_t t = (int64_t)target - back;
  if (t <= 0 || k >= 40 || f->duration_ms == 0) return f->data_offset;
  int64_t span = f->file_size - f->data_offset;
  int64_t pos = f->data_offset + (int64_t)((double)span * (double)t / (double)f->duration_ms);
  return pos >= f->file_size ? f->file_size - 1 : pos;
}

// Moves the reader to the seek point at or before target (ms, relative to
// the first tag), or with forward set to the first one at or after it; a
// target past the last seek point lands on the last. Found by reading: a
// byte estimate, then the tags from there, within kSeekScanBytes. The
// reader is put at the first tag at or after the seek point's time, so the
// audio tags that belong with it are read too; the reads pass over video
// before the seek point and audio before its time.
int32_t flv_core_seek_to(FlvInstance* f, fio_flv_record* r, uint32_t target, bool forward) {
  int64_t spent = 0;
  Landing land;
  Window w = Window::kEarlier;
  int64_t at = f->data_offset;
  for (int k = 0;; k++) {
    int64_t from = window_start(f, target, k);
    at = find_tag(f, r, from, f->scan_limit - spent, &spent);
    if (at < 0) at = f->data_offset;  // no tag boundary found near the estimate
    w = walk_window(f, r, at, target, forward, &spent, &land);
    if (w != Window::kEarlier || at == f->data_offset) break;
  }
  if (w != Window::kFound) return kErrPacket;
  // The first tag, from the window's start, at or after the seek point's time.
  TagHeader t{};
  int64_t first = land.pos;
  for (int64_t p = at; p < land.pos;) {
    if (closing(f) || __FLV_DMX__fioSeek64(r, p, SEEK_SET) != 0 || !flv_core_tag_header(r, &t)) break;
    if (rel_time(f, t.time) >= land.time) {
      first = p;
      break;
    }
    p += 15 + (int64_t)t.size;
  }
  f->land_pos = land.pos;
  f->land_time = land.time;
  f->trim_audio = 1;
  return __FLV_DMX__fioSeek64(r, first, SEEK_SET) == 0 ? 0 : kErrPacket;
}

// After a seek: whether the reads pass over the tag at the reader (video
// before the seek point, audio before its time until the first audio tag
// handed out).
bool passed_over(FlvInstance* f, fio_flv_record* r, const TagHeader& t) {
  if (f->land_pos < 0) return false;
  bool video_kind = (f->present & 1) != 0;
  uint32_t seek_kind = video_kind ? 9 : 8;
  if (t.type == seek_kind) {
    if (__FLV_DMX__fioTell64(r) < f->land_pos) return true;
    if (!video_kind) f->trim_audio = 0;
    return false;
  }
  if (t.type == 8 && f->trim_audio) {
    if (rel_time(f, t.time) < f->land_time) return true;
    f->trim_audio = 0;
  }
  return false;
}

// The core's own packet reader: every audio and video tag, configuration
// records included, without its codec header, into the instance's buffer.
int32_t flv_core_read_packet(FlvInstance* f, fio_flv_record* r, uint32_t want, flv_packet_out* out);

// ---- front end -------------------------------------------------------------

void destroy(FlvInstance* f) {
  if (f->main) __FLV_DMX__fioClose(f->main);
  if (f->audio) __FLV_DMX__fioClose(f->audio);
  if (f->own_buffer && f->buffer) f->host.free(f->buffer);
  hu_call_gate_destroy(&f->gate);
  f->host.free(f);
}

int32_t open(FlvInstance** hp, flv_open_record* rec, flv_open_out* out) {
  __atomic_store_n(&g_flvd_lLastError, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_flvd_lErrorLine, 0, __ATOMIC_RELAXED);
  *hp = nullptr;
  if (!rec || !rec->name) return fail(nullptr, kErrOpen, __LINE__);
  const media_host_record& h = rec->host;
  if (!h.alloc || !h.free || !h.copy || !h.fill || !h.fopen || !h.fread || !h.fseek ||
      !h.ftell || !h.fclose || !h.feof)
    return fail(nullptr, kErrOpen, __LINE__);
  fio_slot_fn table[FIO_TABLE_SLOTS];
  media_fio_table_from_record(&h, table);
  __FLV_DMX__fioSetFunc(table);
  auto* f = static_cast<FlvInstance*>(h.alloc(sizeof(FlvInstance)));
  if (!f) return fail(nullptr, kErrNoMem, __LINE__);
  h.fill(f, 0, sizeof *f);
  hu_call_gate_init(&f->gate);
  f->host = h;
  f->options = (uint32_t)rec->options;
  f->land_pos = -1;
  f->scan_limit = dmxio::kSeekScanBytes;
  f->main = __FLV_DMX__fioOpen(rec->name, 0x210, kReadSize, 0, 0);
  if (f->main && (f->options & FLV_OPT_AUDIO_READER))
    f->audio = __FLV_DMX__fioOpen(rec->name, 0x210, kReadSize, 0, 0);
  if (!f->main || ((f->options & FLV_OPT_AUDIO_READER) && !f->audio)) {
    destroy(f);
    return fail(nullptr, kErrOpen, __LINE__);
  }
  // A file the host's 32-bit seek and tell cannot address is refused, not
  // read with positions cut to their low word.
  if ((!h.fseek64 || !h.ftell64) &&
      (fio_host_past_32bit(f->main->f.c.file, h.fseek, h.fread) || __FLV_DMX__fioSeek64(f->main, 0, SEEK_SET) != 0)) {
    destroy(f);
    return fail(nullptr, kErrPast32Bit, __LINE__);
  }
  int32_t r = flv_core_open(f);
  if (r == 0 && f->audio) r = __FLV_DMX__fioSeek64(f->audio, f->data_offset, SEEK_SET) == 0 ? 0 : kErrNotFlv;
  if (r != 0) {
    destroy(f);
    return fail(nullptr, r, __LINE__);
  }
  if (out) {
    out->streams = f->present;
    out->duration_ms = f->duration_ms;
    out->video_codec = f->video_codec;
    out->audio_format = f->audio_format;
  }
  *hp = f;
  return 0;
}

// Makes room for n payload bytes; false (error recorded) when there is none.
bool ensure_buffer(FlvInstance* f, uint32_t n, int32_t line) {
  if (n <= f->buffer_size) return true;
  if (f->options & FLV_OPT_CALLER_BUFFER) {
    fail(f, kErrPacket, line);
    return false;
  }
  if (f->buffer) f->host.free(f->buffer);
  uint32_t size = (n + kBufferGranule - 1) / kBufferGranule * kBufferGranule;
  f->buffer = static_cast<uint8_t*>(f->host.alloc(size));
  f->buffer_size = f->buffer ? size : 0;
  f->own_buffer = 1;
  if (!f->buffer) {
    fail(f, kErrPacket, line);
    return false;
  }
  return true;
}

int32_t next_packet(FlvInstance* f, uintptr_t* in, flv_packet_out* out) {
  if (f->stop) return fail(f, kErrStopped, 2638);
  fio_flv_record* r = f->main;
  uint32_t want = 3;  // kinds taken: 1 video, 2 audio
  if (f->audio) {
    uint32_t kind = in ? (uint32_t)in[2] : 0;
    if (kind == 1) {
      if (!(f->present & 1)) return fail(f, kErrNoVideo, 2651);
      want = 1;
    } else if (kind == 2) {
      if (!(f->present & 2)) return fail(f, kErrNoAudio, 2661);
      want = 2;
      r = f->audio;
    } else {
      return fail(f, kErrBadKind, 2667);
    }
  }
  if ((f->options & FLV_OPT_CALLER_BUFFER) && in) {
    f->buffer = reinterpret_cast<uint8_t*>(in[0]);
    f->buffer_size = f->buffer ? (uint32_t)in[1] : 0;
    f->own_buffer = 0;
  }
  if (f->options & FLV_OPT_CORE_READER) return flv_core_read_packet(f, r, want, out);
  TagHeader t{};
  for (int n = 0; n < kMaxTags; n++) {
    if (closing(f) || !flv_core_tag_header(r, &t)) break;
    uint8_t first = 0;
    __FLV_DMX__fioShowBytesByCopy(&first, 1, r);
    if (!flv_core_check_tag(f, r, t, first)) break;
    uint32_t kind = t.type == 9 ? 1u : (t.type == 8 ? 2u : 0u);
    if (!(kind & want) || passed_over(f, r, t)) {
      if (!skip(r, t.size + 15)) break;
      continue;
    }
    skip(r, 11);
    uint8_t b[2];
    int32_t got = __FLV_DMX__fioShowBytesByCopy(b, 2, r);
    if (got < 2 || t.size < 2) {
      fail(f, kErrPacket, kind == 1 ? 2579 : 2521);
      if (!skip(r, t.size + 4)) break;
      continue;
    }
    uint32_t head;
    int32_t small_line, short_line;
    if (kind == 1) {
      small_line = 2602, short_line = 2606;
      if ((b[0] & 0x0F) == 7) {
        if (b[1] == 0 || b[1] == 2 || t.size < 5) {  // sequence header, end of sequence
          skip(r, t.size + 4);
          continue;
        }
        head = 5;
      } else {
        head = 1;
      }
    } else if ((b[0] >> 4) == 10) {
      small_line = 2536, short_line = 2540;
      if (b[1] == 0) {  // AAC sequence header
        skip(r, t.size + 4);
        continue;
      }
      head = 2;
    } else {
      small_line = 2550, short_line = 2554;
      head = 1;
    }
    uint32_t payload = t.size - head;
    if (!ensure_buffer(f, payload, small_line)) {
      skip(r, t.size + 4);  // resynchronise on the next tag's header
      continue;
    }
    skip(r, head);
    if (__FLV_DMX__fioRead(f->buffer, 1, payload, r) != payload) {
      fail(f, kErrPacket, short_line);
      continue;
    }
    skip(r, 4);
    f->last_size = payload;
    f->last_time = rel_time(f, t.time);
    out->data = f->buffer;
    out->size = payload;
    out->kind = kind;
    out->time_ms = f->last_time;
    out->zero[0] = out->zero[1] = 0;
    return 0;
  }
  return fail(f, kErrPacket, 2737);
}

int32_t seek(FlvInstance* f, uintptr_t* in) {
  uint32_t target = in ? (uint32_t)in[0] : 0;
  // The front end's own reader seeks forward by design; the core's reader
  // backwards unless in word 1 asks forward.
  bool forward = !(f->options & FLV_OPT_CORE_READER) || (in && in[1] != 0);
  f->land_pos = -1;
  int32_t r = flv_core_seek_to(f, f->main, target, forward);
  int64_t land_pos = f->land_pos;
  if (r == 0 && f->audio) {
    int64_t here = __FLV_DMX__fioTell64(f->main);
    r = here >= 0 && __FLV_DMX__fioSeek64(f->audio, here, SEEK_SET) == 0 ? 0 : kErrPacket;
  }
  if (r != 0) {
    f->land_pos = -1;
    return fail(f, r, __LINE__);
  }
  f->land_pos = land_pos;
  f->stop = 0;
  return 0;
}

int32_t flv_core_read_packet(FlvInstance* f, fio_flv_record* r, uint32_t want, flv_packet_out* out) {
  TagHeader t{};
  for (int n = 0; n < kMaxTags; n++) {
    if (closing(f) || !flv_core_tag_header(r, &t)) break;
    uint8_t b[13];
    if (__FLV_DMX__fioShowBytesByCopy(b, 13, r) < 12 || !flv_core_check_tag(f, r, t, b[0])) break;
    uint32_t kind = t.type == 9 ? 1u : (t.type == 8 ? 2u : 0u);
    uint32_t head = kind == 1 ? ((b[11] & 0x0F) == 7 ? 5 : 1) : ((b[11] >> 4) == 10 ? 2 : 1);
    if (!(kind & want) || t.size < head || passed_over(f, r, t)) {
      if (!skip(r, t.size + 15)) break;
      continue;
    }
    uint32_t payload = t.size - head;
    int32_t line = kind == 1 ? 2602 : ((b[11] >> 4) == 10 ? 2536 : 2550);
    if (!ensure_buffer(f, payload, line)) {
      if (!skip(r, t.size + 15)) break;
      continue;
    }
    skip(r, 11 + head);
    if (__FLV_DMX__fioRead(f->buffer, 1, payload, r) != payload) break;
    skip(r, 4);
    f->last_size = payload;
    f->last_time = rel_time(f, t.time);
    out->data = f->buffer;
    out->size = payload;
    out->kind = kind;
    out->time_ms = f->last_time;
    out->zero[0] = out->zero[1] = 0;
    return 0;
  }
  return fail(f, kErrPacket, 2737);
}

}  // namespace

// Test seam: the bytes a seek of an open instance may read.
extern "C" void flv_dmx_set_seek_scan_limit(void* instance, int64_t bytes) {
  if (instance) static_cast<FlvInstance*>(instance)->scan_limit = bytes;
}

extern "C" int32_t QVR_FLV_DMX(int32_t op, void* handle, void* in, void* out) {
  auto** hp = static_cast<FlvInstance**>(handle);
  FlvInstance* f = hp ? *hp : nullptr;
  auto* iw = static_cast<uintptr_t*>(in);
  if (op > 5 && op != 10) return -1;
  if (op == MEDIA_OP_OPEN || op == 10) {
    if (!hp) return -1;
    int32_t r = open(hp, static_cast<flv_open_record*>(in), static_cast<flv_open_out*>(out));
    return r == 0 ? 0 : map_result(r);
  }
  // Also the answers to a call that starts once a close has begun.
  auto without_instance = [op] {
    if (op == MEDIA_OP_LAST_ERROR) return __atomic_load_n(&g_flvd_lLastError, __ATOMIC_RELAXED);
    if (op == 4) {
      fail(nullptr, kErrUnsupported, 3420);
      return -1;
    }
    fail(nullptr, kErrNoInstance, op == MEDIA_OP_CLOSE ? 2273 : __LINE__);
    return -3;
  };
  if (!f) return without_instance();
  if (op == MEDIA_OP_CLOSE) {
    // A read or seek in progress on another thread ends at its next tag and
    // is waited for; from inside a call (the host's read closing), the last
    // call out tears it down.
    const hu::CloseBy by = hu::close_owned(&f->gate, 0);
    if (by == hu::CloseBy::kOther) return without_instance();
    *hp = nullptr;
    if (by == hu::CloseBy::kNow) destroy(f);
    return 0;
  }
  hu::OwnHandleCall<FlvInstance> call(f, &f->gate, destroy);
  if (!call) return without_instance();
  if (op == MEDIA_OP_LAST_ERROR) return f->err.code;
  if (op == 4) {
    fail(f, kErrUnsupported, 3420);
    return -1;
  }
  int32_t r = 0;
  switch (op) {
    case MEDIA_OP_GET_PACKET:
      if (!out) return -1;
      r = next_packet(f, iw, static_cast<flv_packet_out*>(out));
      break;
    case MEDIA_OP_SEEK:
      r = seek(f, iw);
      break;
  }
  return r == 0 ? 0 : map_result(f->err.code);
}

// Text of a result code of this front end (every code has one: a code
// added without text fails the build).
extern "C" const char* flv_dmx_err_name(int32_t code) {
  switch (static_cast<FlvDmxErr>(code)) {
    case kErrOpen: return "cannot open the file";
    case kErrNotFlv: return "not an FLV file";
    case kErrNoMem: return "out of memory";
    case kErrPast32Bit: return "file past 2 GiB and the host has no 64-bit seek";
    case kErrNoInstance: return "no instance";
    case kErrNoVideo: return "no video";
    case kErrNoAudio: return "no audio";
    case kErrBadKind: return "invalid stream kind";
    case kErrUnsupported: return "unsupported";
    case kErrStopped: return "stopped";
    case kErrPacket: return "invalid packet";
  }
  return "unknown";
}
