// AVI demuxer front end: op table, stream selection by number and the seek
// retry; the core demuxes through this library's file layer copy.
#include <dmx_records.h>

#include "core_io.h"
#include "figures.h"
#include "scan_limit.h"

#include <climits>
#include <cstring>

int32_t g_nLastError = 0;

namespace {

using AviIo = dmxio::FioIo<fio_avi_record, __AVI_DMX__fioRead, __AVI_DMX__fioSeek64,
                           __AVI_DMX__fioTell64>;

// Result codes of this front end; avi_dmx_err_name() gives each its text.
enum AviDmxErr : int32_t {
  kErrOpen = -2001,
  kErrParse = -2002,
  kErrEnd = -2003,
  kErrSeek = -2010,
  kErrSeekEnd = -2011,
  kErrPast32Bit = -2012,
  kErrVideoNumber = -4001,
  kErrAudioNumber = -4002,
  kErrSeekGaveUp = -6,
};
constexpr uint32_t kVideoBase = 10;
constexpr uint32_t kAudioBase = 30;
constexpr uint32_t kMaxEntries = 16;

struct AviInstance {
  // Calls of other threads in progress; close waits for them.
  hu_call_gate gate;
  AviIo io;  // the core's source: stops once close has begun
  int32_t err;
  media_host_record host;
  fio_avi_record* file;
  avdmx_core* core;
  uint32_t options;
  avi_video_entry video[kMaxEntries];
  avi_audio_entry audio[kMaxEntries];
  uint32_t video_count, audio_count;
  int32_t cur_video, cur_audio;  // table index, -1 none
  int64_t current_ms;
  uintptr_t sys_index[4];
  uint32_t duration_ms;
  int32_t (*seek_hook)(avdmx_core*, int64_t, int32_t);  // test seam
};

int32_t set_err(AviInstance* a, int32_t code) {
  if (a) a->err = code;
  __atomic_store_n(&g_nLastError, code, __ATOMIC_RELAXED);  // calls of several threads
  return code;
}

void destroy(AviInstance* a) {
  if (a->core) avdmx_close(a->core);
  if (a->file) __AVI_DMX__fioClose(a->file);
  hu_call_gate_destroy(&a->gate);
  a->host.free(a);
}

// A figure of the file's that 32 bits cannot hold (a header claiming four
// thousand million frames) is saturated, never cut to its low bits; an
// unknown (negative) one is 0.
uint32_t sat32(int64_t v) { return v < 0 ? 0 : v > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)v; }

// x * m / d rounded down, saturated instead of wrapping in 64 bits.
uint64_t mul_div(uint64_t x, uint32_t m, uint32_t d) {
  uint64_t q = x / d, r = x % d, qm;
  if (__builtin_mul_overflow(q, (uint64_t)m, &qm)) return UINT64_MAX;
  uint64_t sum;
  if (__builtin_add_overflow(qm, r * m / d, &sum)) return UINT64_MAX;
  return sum;
}

uint32_t fps_x1000(const avdmx_stream* s) {
  if (s->fps_num <= 0 || s->fps_den <= 0) return 0;
  return sat32((int64_t)s->fps_num * 1000 / s->fps_den);
}

void build_tables(AviInstance* a) {
  for (int32_t i = 0; i < avdmx_stream_count(a->core); i++) {
    const avdmx_stream* s = avdmx_stream_at(a->core, i);
    if (s->kind == AVDMX_KIND_VIDEO && a->video_count < kMaxEntries) {
      avi_video_entry& e = a->video[a->video_count];
      e.number = kVideoBase + a->video_count++;
      e.fourcc = s->codec_tag;
      // A bitmap's negative height only turns the picture over.
      e.width = dmxfig::picture_side(s->width);
      e.height = dmxfig::picture_side(s->height < 0 ? -(int64_t)s->height : (int64_t)s->height);
      e.fps_x1000 = fps_x1000(s);
      e.duration_ms = sat32(s->duration_ms);
      e.stream = (uint32_t)i;
      e.extra_size = (uint32_t)s->extra_size;
    } else if (s->kind == AVDMX_KIND_AUDIO && a->audio_count < kMaxEntries) {
      avi_audio_entry& e = a->audio[a->audio_count];
      e.number = kAudioBase + a->audio_count++;
      e.tag = s->codec_tag;
      e.sample_rate = dmxfig::sample_rate(s->sample_rate);
      e.channels = dmxfig::channels(s->channels);
      e.bits = (uint32_t)s->bits_per_sample;
      e.block_align = (uint32_t)s->block_align;
      e.avg_bytes = (uint32_t)(s->bit_rate / 8);
      e.duration_ms = sat32(s->duration_ms);
      e.stream = (uint32_t)i;
      e.extra_size = (uint32_t)s->extra_size;
    }
  }
  a->cur_video = a->video_count ? 0 : -1;
  a->cur_audio = a->audio_count ? 0 : -1;
  a->duration_ms = sat32(avdmx_duration_ms(a->core));
}

int32_t open(void** handle, avi_open_record* rec, avi_open_out* out) {
  __atomic_store_n(&g_nLastError, 0, __ATOMIC_RELAXED);
  if (!handle) return -1;
  *handle = nullptr;
  if (!rec || !rec->name) return set_err(nullptr, kErrOpen), -1;
  const media_host_record& h = rec->host;
  if (!h.alloc || !h.free || !h.copy || !h.fill || !h.fopen || !h.fread || !h.fseek ||
      !h.ftell || !h.fclose || !h.feof)
    return set_err(nullptr, kErrOpen), -1;
  fio_slot_fn table[FIO_TABLE_SLOTS];
  media_fio_table_from_record(&h, table);
  __AVI_DMX__fioSetFunc(table);
  avi_do_not_seek_to_eof = (rec->options & AVI_OPT_NO_SEEK_TO_EOF) ? 1 : 0;
  auto* a = static_cast<AviInstance*>(h.alloc(sizeof(AviInstance)));
  if (!a) return set_err(nullptr, kErrOpen), -1;
  h.fill(a, 0, sizeof *a);
  hu_call_gate_init(&a->gate);
  a->host = h;
  a->options = (uint32_t)rec->options;
  a->seek_hook = avdmx_seek;
  uint32_t read_size = (uint32_t)rec->read_size;
  read_size = read_size == 0 ? 4096 : (read_size < 512 ? 512 : read_size);
  a->file = __AVI_DMX__fioOpen(rec->name, 0x210, read_size);
  if (!a->file) {
    destroy(a);
    return set_err(nullptr, kErrOpen), -1;
  }
  if (dmxio::past_32bit_host<fio_avi_record, __AVI_DMX__fioSeek64>(h, a->file, a->file->file)) {
    destroy(a);
    return set_err(nullptr, kErrPast32Bit), -1;
  }
  a->io = AviIo{a->file, &a->gate};
  avdmx_io io = a->io.io();
  if (avdmx_open(&a->core, &io, nullptr) != AVDMX_OK) {
    a->core = nullptr;
    destroy(a);
    return set_err(nullptr, kErrParse), -1;
  }
  build_tables(a);
  avdmx_set_seek_scan_limit(a->core, dmxio::kSeekScanBytes);
  if (a->cur_video >= 0) avdmx_set_seek_stream(a->core, (int32_t)a->video[a->cur_video].stream);
  if (out) {
    out->video_count = a->video_count;
    out->video = a->video_count ? a->video : nullptr;
    out->audio_count = a->audio_count;
    out->audio = a->audio_count ? a->audio : nullptr;
    out->duration_ms = a->duration_ms;
  }
  *handle = a;
  return 0;
}

bool wanted(const AviInstance* a, int32_t stream, uint32_t* number, uint32_t* kind) {
  if (a->cur_video >= 0 && a->video[a->cur_video].stream == (uint32_t)stream) {
    *number = a->video[a->cur_video].number;
    *kind = 1;
    return true;
  }
  if (a->cur_audio >= 0 && a->audio[a->cur_audio].stream == (uint32_t)stream) {
    *number = a->audio[a->cur_audio].number;
    *kind = 2;
    return true;
  }
  return false;
}

int32_t next_packet(AviInstance* a, dmx_packet_out* out) {
  if (!out) return set_err(a, kErrEnd), -1;
  for (;;) {
    avdmx_packet p{};
    int32_t r = avdmx_read(a->core, &p);
    if (r != AVDMX_OK) {
      std::memset(out, 0, sizeof *out);
      return set_err(a, r == AVDMX_EOF ? kErrEnd : kErrParse), -1;
    }
    uint32_t number = 0, kind = 0;
    if (!wanted(a, p.stream, &number, &kind)) continue;
    int64_t ts = p.pts_ms != INT64_MIN ? p.pts_ms : p.dts_ms;
    if (ts != INT64_MIN) a->current_ms = ts;
    out->data = p.data;
    out->size = (uintptr_t)p.size;
    out->stream = number;
    out->kind = kind;
    out->time_ms = ts == INT64_MIN ? -1 : (intptr_t)ts;
    out->key = (uintptr_t)p.key;
    out->flags = 0;
    a->err = 0;
    return 0;
  }
}

int32_t seek(AviInstance* a, uintptr_t* in) {
  if (!in) return set_err(a, kErrSeek), -1;
  int64_t target = (int64_t)(intptr_t)in[0];
  int32_t r = a->seek_hook(a->core, target < 0 ? 0 : target, 0);
  if (r == AVDMX_OK) {
    a->current_ms = target;
    return 0;
  }
  set_err(a, kErrSeek);
  if (!(a->options & AVI_OPT_SEEK_RETRY)) return -1;
  // Retry from the current time, stepping back a second each time.
  a->err = 0;
  int64_t t = a->current_ms;
  for (int attempt = 0; attempt < 5; attempt++) {
    if (t < 0) break;
    r = a->seek_hook(a->core, t, 0);
    if (r == AVDMX_OK) {
      a->current_ms = t;
      return 0;
    }
    if (r == kErrSeekEnd) return set_err(a, kErrSeekEnd), -1;
    t -= 1000;
  }
  set_err(a, kErrSeekGaveUp);
  return -2;
}

int32_t select_stream(AviInstance* a, uintptr_t* in, uintptr_t* out) {
  if (in) {
    uint32_t bits = (uint32_t)in[0];
    if (bits & 1) {
      uint32_t n = (uint32_t)in[1];
      if (n < kVideoBase || n - kVideoBase >= a->video_count) return set_err(a, kErrVideoNumber), -1;
      a->cur_video = (int32_t)(n - kVideoBase);
      avdmx_set_seek_stream(a->core, (int32_t)a->video[a->cur_video].stream);
    }
    if (bits & 2) {
      uint32_t n = (uint32_t)in[2];
      if (n < kAudioBase || n - kAudioBase >= a->audio_count) return set_err(a, kErrAudioNumber), -1;
      a->cur_audio = (int32_t)(n - kAudioBase);
    }
    // The newly selected streams continue from the current time.
    if ((bits & 3) && a->current_ms > 0) a->seek_hook(a->core, a->current_ms, 0);
  }
  if (out) {
    out[0] = (uintptr_t)(a->cur_video >= 0 ? &a->video[a->cur_video] : nullptr);
    out[1] = (uintptr_t)(a->cur_audio >= 0 ? &a->audio[a->cur_audio] : nullptr);
  }
  return 0;
}

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// Fails once the instance is closing: the index walk ends at its next read.
bool read_at(const AviInstance* a, int64_t at, uint8_t* buf, uint32_t n) {
  fio_avi_record* f = a->file;
  return !dmxio::stopped(&a->gate) && __AVI_DMX__fioSeek64(f, at, SEEK_SET) == 0 &&
         __AVI_DMX__fioRead(buf, 1, n, f) == n;
}

// Duration of the current stream from the legacy index (idx1): video chunk
// count x scale / rate, or audio bytes / average rate. The core's reader
// position is put back afterwards.
int32_t duration_from_index(AviInstance* a) {
  fio_avi_record* f = a->file;
  int64_t here = __AVI_DMX__fioTell64(f);
  uint8_t h[12];
  int64_t idx_at = -1, idx_size = 0, hdrl_at = -1, hdrl_size = 0;
  if (read_at(a, 0, h, 12) && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "AVI ", 4) == 0) {
    int64_t at = 12;
    for (int i = 0; i < 64 && read_at(a, at, h, 12); i++) {
      uint32_t size = le32(h + 4);
      if (std::memcmp(h, "idx1", 4) == 0) idx_at = at + 8, idx_size = size;
      if (std::memcmp(h, "LIST", 4) == 0 && std::memcmp(h + 8, "hdrl", 4) == 0) hdrl_at = at + 12, hdrl_size = size - 4;
      at += 8 + (int64_t)size + (size & 1);
    }
  }
  // Scale and rate of each stream, in header order.
  uint32_t scale[kMaxEntries * 2] = {}, rate[kMaxEntries * 2] = {};
  uint32_t streams = 0;
  for (int64_t at = hdrl_at; hdrl_at >= 0 && at + 12 <= hdrl_at + hdrl_size && streams < kMaxEntries * 2;) {
    if (!read_at(a, at, h, 12)) break;
    uint32_t size = le32(h + 4);
    if (std::memcmp(h, "LIST", 4) == 0 && std::memcmp(h + 8, "strl", 4) == 0) {
      uint8_t strh[8 + 28];
      if (read_at(a, at + 12, strh, sizeof strh) && std::memcmp(strh, "strh", 4) == 0) {
        scale[streams] = le32(strh + 8 + 20);
        rate[streams] = le32(strh + 8 + 24);
      }
      streams++;
    }
    at += 8 + (int64_t)size + (size & 1);
  }
  int32_t result = -1;
  uint32_t stream = 0;
  bool video = a->cur_video >= 0;
  if (video) stream = a->video[a->cur_video].stream;
  else if (a->cur_audio >= 0) stream = a->audio[a->cur_audio].stream;
  if (idx_at >= 0 && (video || a->cur_audio >= 0) && stream < streams) {
    uint64_t chunks = 0, bytes = 0;
    uint8_t e[16 * 256];
    int64_t left = idx_size / 16;
    int64_t at = idx_at;
    bool ok = true;
    while (left > 0 && ok) {
      uint32_t n = (uint32_t)(left < 256 ? left : 256);
      ok = read_at(a, at, e, n * 16);
      for (uint32_t i = 0; ok && i < n; i++) {
        const uint8_t* c = e + 16 * i;
        if (c[0] < '0' || c[0] > '9' || c[1] < '0' || c[1] > '9') continue;
        if ((uint32_t)((c[0] - '0') * 10 + (c[1] - '0')) != stream) continue;
        bool frame = (c[2] == 'd' && (c[3] == 'c' || c[3] == 'b'));
        if (video ? frame : (c[2] == 'w' && c[3] == 'b')) chunks++, bytes += le32(c + 12);
      }
      at += n * 16;
      left -= n;
    }
    // chunks < 2^28 and bytes < 2^60 (idx1 is at most 4 GiB of 16-byte
    // entries), so chunks x scale fits; the x 1000 is what may not.
    uint64_t ms = 0;
    bool have = ok;
    if (video && rate[stream]) ms = mul_div(chunks * scale[stream], 1000, rate[stream]);
    else if (!video && a->audio[a->cur_audio].avg_bytes) ms = mul_div(bytes, 1000, a->audio[a->cur_audio].avg_bytes);
    else have = false;
    if (have) {
      a->duration_ms = ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms;
      if (video) {
        a->video[a->cur_video].duration_ms = a->duration_ms;
        a->video[a->cur_video].frames = (uint32_t)chunks;
      } else {
        a->audio[a->cur_audio].duration_ms = a->duration_ms;
      }
      result = 0;
    }
  }
  __AVI_DMX__fioSeek64(f, here, SEEK_SET);
  if (result != 0) set_err(a, kErrParse);
  return result;
}

}  // namespace

// Test seam: the bytes a seek of an open instance may read.
extern "C" void avi_dmx_set_seek_scan_limit(void* instance, int64_t bytes) {
  if (instance) avdmx_set_seek_scan_limit(static_cast<AviInstance*>(instance)->core, bytes);
}

// Test seam: replaces the core's seek of an open instance.
extern "C" void avi_dmx_set_seek_hook(void* instance, int32_t (*hook)(avdmx_core*, int64_t, int32_t)) {
  if (instance) static_cast<AviInstance*>(instance)->seek_hook = hook ? hook : avdmx_seek;
}

extern "C" int32_t QVR_AVI_DMX(int32_t op, void* handle, void* in, void* out) {
  if (op == AVI_OP_VERSION) {
    static const char version[32] = "V3.0.1.5";
    static const char date[32] = "2019/07/29 10:00";
    if (in) std::memcpy(in, version, 32);
    if (out) std::memcpy(out, date, 32);
    return 0;
  }
  auto** hp = static_cast<AviInstance**>(handle);
  AviInstance* a = hp ? *hp : nullptr;
  auto* iw = static_cast<uintptr_t*>(in);
  auto* ow = static_cast<uintptr_t*>(out);
  switch (op) {
    case MEDIA_OP_OPEN:
    case MEDIA_OP_OPEN_VARIANT:
      return open(reinterpret_cast<void**>(hp), static_cast<avi_open_record*>(in),
                  static_cast<avi_open_out*>(out));
    default:
      break;
  }
  if (!a) return op == MEDIA_OP_LAST_ERROR ? __atomic_load_n(&g_nLastError, __ATOMIC_RELAXED) : -1;
  if (op == MEDIA_OP_CLOSE) {
    // A read or seek in progress on another thread ends at its next host
    // read (its source fails from now on) and is waited for; calls that
    // start from now on are answered as without an instance. From inside a
    // call (the host's read closing), the last call out tears it down.
    const hu::CloseBy by = hu::close_owned(&a->gate, 0);
    if (by == hu::CloseBy::kOther) return -1;
    *hp = nullptr;
    if (by == hu::CloseBy::kNow) destroy(a);
    return 0;
  }
  hu::OwnHandleCall<AviInstance> call(a, &a->gate, destroy);
  if (!call) return op == MEDIA_OP_LAST_ERROR ? __atomic_load_n(&g_nLastError, __ATOMIC_RELAXED) : -1;
  switch (op) {
    case MEDIA_OP_LAST_ERROR:
      return a->err;
    case MEDIA_OP_GET_PACKET:
      return next_packet(a, static_cast<dmx_packet_out*>(out));
    case MEDIA_OP_SEEK:
      return seek(a, iw);
    case MEDIA_OP_SELECT_STREAMS:
      return select_stream(a, iw, ow);
    case 70:
      if (iw) std::memcpy(a->sys_index, iw, sizeof a->sys_index);
      return duration_from_index(a);
    default:
      return -1;
  }
}

// Text of a result code of this front end (every code has one: a code
// added without text fails the build).
extern "C" const char* avi_dmx_err_name(int32_t code) {
  switch (static_cast<AviDmxErr>(code)) {
    case kErrOpen: return "cannot open the file";
    case kErrParse: return "cannot parse the file";
    case kErrEnd: return "end of file";
    case kErrSeek: return "seek failed";
    case kErrSeekEnd: return "seek past the end";
    case kErrPast32Bit: return "file past 2 GiB and the host has no 64-bit seek";
    case kErrVideoNumber: return "no such video stream";
    case kErrAudioNumber: return "no such audio stream";
    case kErrSeekGaveUp: return "seek gave up";
  }
  return "unknown";
}
