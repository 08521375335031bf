// Program-stream demuxer front end: the core's op table plus the accurate
// seek with its one-unit look-ahead. The core (pack and PES parsing) is
// libavformat over the program-stream readers.
#include <mpg_dmx.h>

#include "reader_source.h"
#include "scan_limit.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Result codes of this front end; mpg_dmx_err_name() gives each its text.
enum MpgDmxErr : int32_t {
  kErrRefused = -4,
  kErrEnd = -1,
  kErrParse = -2,
  kErrNoMem = -3,
  kErrPast32Bit = -5,
};
constexpr uint32_t kModeRestart = 0x10000;
constexpr int kMaxSeekSteps = 64;

using Source = dmxio::ReaderSource<ps_bitstream, bs_read_bytes, bs_fseek, kErrEnd>;

struct MpgState {  // what a failed seek restores
  int64_t current_ms;
  int64_t last_known_ms;
  int64_t pos;
};

struct MpgInstance {
  // Calls of other threads in progress; close waits for them.
  hu_call_gate gate;
  media_ps_host_record host;
  ps_bitstream main;
  ps_bitstream sub;
  int have_sub;
  void* file;
  void* sub_file;
  Source src;
  Source sub_src;
  avdmx_core* core;
  avdmx_core* sub_core;
  int32_t cur_stream;   // unit stream of op 4
  int32_t sub_stream;
  uint32_t recovery;
  int64_t duration_ms;
  MpgState st;
  int64_t saved_pos;    // recovery bit 1
  // One-unit look-ahead.
  uint8_t* ahead;
  uint32_t ahead_size;
  int cached;
  mpg_unit_out ahead_out;
  int direction;  // 1 forwards, -1 backwards
  int eos;        // a failed seek ended the stream (recovery bit 0)
  int32_t (*seek_hook)(avdmx_core*, int64_t, int32_t);
};

int32_t core_seek(MpgInstance* m, int64_t ms) {
  return m->seek_hook(m->core, ms, 0) == AVDMX_OK ? 0 : kErrParse;
}

uint32_t kind_of(const avdmx_stream* s) {
  return s->kind == AVDMX_KIND_VIDEO ? 1 : s->kind == AVDMX_KIND_AUDIO ? 2 : s->kind == AVDMX_KIND_SUBTITLE ? 4 : 0;
}

// Core decode: the next unit of the current stream.
int32_t core_decode(MpgInstance* m, avdmx_packet* p) {
  for (;;) {
    int32_t r = avdmx_read(m->core, p);
    if (r == AVDMX_EOF) return kErrEnd;
    if (r != AVDMX_OK) return kErrParse;
    if (p->stream == m->cur_stream) {
      int64_t t = p->pts_ms != INT64_MIN ? p->pts_ms : p->dts_ms;
      if (t != INT64_MIN) {
        m->st.current_ms = t;
        if (t > m->st.last_known_ms) m->st.last_known_ms = t;
      }
      if (p->pos >= 0) m->st.pos = p->pos;
      return 0;
    }
  }
}

void describe(MpgInstance* m, const avdmx_packet& p, uint8_t* data, mpg_unit_out* out) {
  const avdmx_stream* s = avdmx_stream_at(m->core, p.stream);
  out->data = data;
  out->size = (uintptr_t)p.size;
  out->kind = s ? kind_of(s) : 0;
  int64_t t = p.pts_ms != INT64_MIN ? p.pts_ms : p.dts_ms;
  out->time_ms = t == INT64_MIN ? -1 : (intptr_t)t;
  out->stream = (uintptr_t)p.stream;
}

int32_t cache_unit(MpgInstance* m, const avdmx_packet& p) {
  if ((uint32_t)p.size > m->ahead_size) {
    if (m->ahead) m->host.free(m->ahead);
    m->ahead = static_cast<uint8_t*>(m->host.alloc((size_t)p.size));
    m->ahead_size = m->ahead ? (uint32_t)p.size : 0;
    if (!m->ahead) return kErrNoMem;
  }
  m->host.copy(m->ahead, p.data, (size_t)p.size);
  describe(m, p, m->ahead, &m->ahead_out);
  m->cached = 1;
  return 0;
}

void resync_subtitles(MpgInstance* m) {
  int64_t start = avdmx_start_ms(m->core);
  if (m->sub_core && m->st.current_ms >= start) avdmx_seek(m->sub_core, m->st.current_ms - start, 0);
}

void destroy(MpgInstance* m) {
  if (m->core) avdmx_close(m->core);
  if (m->sub_core) avdmx_close(m->sub_core);
  close_bitstream(&m->main);
  if (m->have_sub) close_bitstream(&m->sub);
  if (m->ahead) m->host.free(m->ahead);
  media_free_fn free_fn = m->host.free;
  media_fclose_fn fclose_fn = m->host.fclose;
  void* f = m->file;
  void* sf = m->sub_file;
  hu_call_gate_destroy(&m->gate);
  free_fn(m);
  if (fclose_fn) {
    if (f) fclose_fn(f);
    if (sf && sf != f) fclose_fn(sf);
  }
}

// The file's size, the player's position kept; -1 when it cannot be found,
// kErrPast32Bit for a file the host's 32-bit seek and tell cannot address.
int64_t probe_size(const media_ps_host_record* h, void* f) {
  int64_t here = h->ftell64 ? h->ftell64(f) : h->ftell(f);
  if (here < 0) return -1;
  if (!(h->fseek64 && h->ftell64)) {
    if (here > INT32_MAX) return kErrPast32Bit;
    bool past = fio_host_past_32bit(f, h->fseek, h->fread) != 0;
    if (h->fseek(f, (int32_t)here, SEEK_SET) != 0) return -1;
    if (past) return kErrPast32Bit;
  }
  int r = h->fseek64 ? h->fseek64(f, 0, SEEK_END) : h->fseek(f, 0, SEEK_END);
  if (r != 0) return -1;
  int64_t size = h->ftell64 ? h->ftell64(f) : h->ftell(f);
  r = h->fseek64 ? h->fseek64(f, here, SEEK_SET) : h->fseek(f, (int32_t)here, SEEK_SET);
  return r == 0 ? size : -1;
}

int32_t MPG_Core_Init(MpgInstance** hp, mpg_open_record* rec, mpg_open_out* out) {
  if (!hp) return kErrRefused;
  *hp = nullptr;
  if (!rec || !rec->host || !rec->file) return kErrRefused;
  const media_ps_host_record* h = rec->host;
  if (!h->alloc || !h->free || !h->copy || !h->fread || !h->fseek || !h->ftell) return kErrRefused;
  int64_t size = probe_size(h, rec->file);
  if (size == kErrPast32Bit) return kErrPast32Bit;
  if (size <= 0) return kErrParse;
  auto* m = static_cast<MpgInstance*>(h->alloc(sizeof(MpgInstance)));
  if (!m) return kErrNoMem;
  std::memset(m, 0, sizeof *m);
  hu_call_gate_init(&m->gate);
  m->host = *h;
  m->file = rec->file;
  m->sub_file = rec->subtitle_file;
  m->recovery = (uint32_t)rec->recovery;
  m->seek_hook = avdmx_seek;
  m->st.current_ms = -1;
  m->saved_pos = -1;
  uint32_t cache = rec->cache_size ? (uint32_t)rec->cache_size : 65536;
  m->main.host = &m->host;
  if (open_bitstream(&m->main, cache, m->file) != 0) {
    m->file = m->sub_file = nullptr;  // the caller keeps its handles on failure
    destroy(m);
    return kErrParse;
  }
  m->src = Source{&m->main, 0, size, -1, 0, &m->gate};
  bs_fseek(&m->main, 0);
  avdmx_io io = m->src.io();
  if (avdmx_open(&m->core, &io, "mpeg") != AVDMX_OK) {
    m->core = nullptr;
    m->file = m->sub_file = nullptr;
    destroy(m);
    return kErrParse;
  }
  m->cur_stream = m->sub_stream = -1;
  uint32_t counts[5] = {};
  for (int32_t i = 0; i < avdmx_stream_count(m->core); i++) {
    uint32_t k = kind_of(avdmx_stream_at(m->core, i));
    if (k) counts[k]++;
    if (k == 1 && m->cur_stream < 0) m->cur_stream = i;
    if (k == 4 && m->sub_stream < 0) m->sub_stream = i;
  }
  if (m->cur_stream < 0)
    for (int32_t i = 0; i < avdmx_stream_count(m->core); i++)
      if (kind_of(avdmx_stream_at(m->core, i)) == 2) {
        m->cur_stream = i;
        break;
      }
  avdmx_set_seek_stream(m->core, m->cur_stream);
  avdmx_set_seek_scan_limit(m->core, dmxio::kSeekScanBytes);
  if (m->sub_file && m->sub_stream >= 0) {
    m->sub.host = &m->host;
    if (open_bitstream(&m->sub, 4096, m->sub_file) == 0) {
      m->have_sub = 1;
      m->sub_src = Source{&m->sub, 0, size, -1, 0, &m->gate};
      bs_fseek(&m->sub, 0);
      avdmx_io sio = m->sub_src.io();
      if (avdmx_open(&m->sub_core, &sio, "mpeg") != AVDMX_OK) {
        m->sub_core = nullptr;
      } else {
        avdmx_set_seek_stream(m->sub_core, m->sub_stream);
        avdmx_set_seek_scan_limit(m->sub_core, dmxio::kSeekScanBytes);
      }
    }
  }
  m->duration_ms = avdmx_duration_ms(m->core);
  if (out) {
    out->duration_ms = m->duration_ms < 0 ? 0 : (uintptr_t)m->duration_ms;
    out->video_streams = counts[1];
    out->audio_streams = counts[2];
    out->subtitle_streams = counts[4];
  }
  *hp = m;
  return 0;
}

int32_t deliver(MpgInstance* m, const avdmx_packet& p, mpg_unit_in* in, mpg_unit_out* out) {
  if (!in || !in->buffer || (uint32_t)p.size > in->size) return kErrRefused;
  m->host.copy(in->buffer, p.data, (size_t)p.size);
  describe(m, p, in->buffer, out);
  return 0;
}

int32_t MPG_Core_Decode(MpgInstance* m, mpg_unit_in* in, mpg_unit_out* out) {
  if (!out) return kErrRefused;
  if (m->cached) {
    if (!in || !in->buffer || m->ahead_out.size > in->size) return kErrRefused;
    m->host.copy(in->buffer, m->ahead, m->ahead_out.size);
    *out = m->ahead_out;
    out->data = in->buffer;
    m->cached = 0;
    return 0;
  }
  if (m->eos) return kErrEnd;
  avdmx_packet p{};
  int32_t r = core_decode(m, &p);
  return r ? r : deliver(m, p, in, out);
}

int32_t MPG_Core_SubTitle(MpgInstance* m, mpg_unit_in* in, mpg_unit_out* out) {
  if (!m->sub_core || !out) return kErrEnd;
  for (;;) {
    avdmx_packet p{};
    if (avdmx_read(m->sub_core, &p) != AVDMX_OK) return kErrEnd;
    if (p.stream != m->sub_stream) continue;
    return deliver(m, p, in, out);
  }
}

int32_t MPG_Core_SelStream(MpgInstance* m, uintptr_t* in) {
  if (!in) return kErrRefused;
  const avdmx_stream* s = avdmx_stream_at(m->core, (int32_t)in[0]);
  if (!s) return kErrRefused;
  if (s->kind == AVDMX_KIND_SUBTITLE) {
    m->sub_stream = s->index;
    if (m->sub_core) avdmx_set_seek_stream(m->sub_core, s->index);
  } else {
    m->cur_stream = s->index;
    avdmx_set_seek_stream(m->core, s->index);
  }
  m->cached = 0;
  return 0;
}

int32_t seek_and_decode(MpgInstance* m, mpg_unit_in* in, mpg_unit_out* out) {
  if (!in) return kErrRefused;
  int64_t target = (int64_t)in->target_ms;
  uint32_t mode = (uint32_t)in->mode;
  avdmx_packet p{};
  m->cached = 0;
  if (mode & kModeRestart) {
    m->st = MpgState{-1, 0, 0};
    int32_t r = core_seek(m, 0);
    if (!r) r = core_decode(m, &p);
    if (!r) r = cache_unit(m, p);
    if (!r) {
      m->eos = 0;
      resync_subtitles(m);
      if (out) *out = m->ahead_out;
    }
    return r;
  }
  if (m->duration_ms <= 0 && target != 0) return kErrRefused;
  MpgState snapshot = m->st;
  // Targets and the current time count from the stream's start; units
  // carry their time stamps as the stream does.
  int64_t start = avdmx_start_ms(m->core);
  int64_t current = m->st.current_ms >= 0 ? m->st.current_ms - start : -1;
  if (!(mode & 0xF000)) {
    mode |= 0x1000;
    if (current >= 0) {
      if ((mode & 3) == 1) target = current + target;
      else if ((mode & 3) == 2) target = current - target;
    }
  }
  if (target < 0) {
    target = 0;
    m->direction = -1;
  } else {
    m->direction = target > m->st.last_known_ms - start ? 1 : -1;
  }
  // The core lands on the key frame at or before the request, so the unit
  // lies after the target only when the target comes before the first key
  // frame: the request then steps back, never forwards past the target (a
  // unit that is no key frame cannot be shown on its own).
  int64_t request = target;
  int32_t r = 0;
  for (int step = 0; step < kMaxSeekSteps; step++) {
    r = core_seek(m, request);
    if (!r) r = core_decode(m, &p);
    if (r) break;
    int64_t t = m->st.current_ms - start;
    if (t > target && request > 0) {
      request = request >= 1000 ? request - 1000 : 0;
      continue;
    }
    r = cache_unit(m, p);
    if (r) break;
    m->eos = 0;
    resync_subtitles(m);
    if (out) *out = m->ahead_out;
    return 0;
  }
  // Recovery.
  m->st = snapshot;
  if ((m->recovery & 1) && !m->have_sub) {
    m->eos = 1;  // units stop until a seek succeeds
  } else if (!(m->recovery & 1) && (m->recovery & 2) && m->saved_pos >= 0) {
    if (core_seek(m, m->saved_pos) == 0 && core_decode(m, &p) == 0) cache_unit(m, p);
  } else if (snapshot.current_ms >= start) {
    core_seek(m, snapshot.current_ms - start);
  }
  return r ? r : kErrRefused;
}

}  // namespace

// Test seam: replaces the core's seek of an open instance.
extern "C" void mpg_dmx_set_seek_hook(void* instance, int32_t (*hook)(avdmx_core*, int64_t, int32_t)) {
  if (instance) static_cast<MpgInstance*>(instance)->seek_hook = hook ? hook : avdmx_seek;
}

static int32_t entry(int32_t op, void* handle, void* in, void* out) {
  auto** hp = static_cast<MpgInstance**>(handle);
  if (op == 0 || op == 7) return MPG_Core_Init(hp, static_cast<mpg_open_record*>(in), static_cast<mpg_open_out*>(out));
  if (op == 6 || op > 7) return kErrRefused;
  MpgInstance* m = hp ? *hp : nullptr;
  if (!m) return kErrRefused;
  if (op == 1) {
    // A read or seek in progress on another thread ends at its next refill
    // (its sources fail from now on) and is waited for; calls that start
    // from now on are refused as without an instance. From inside a call
    // (the host's read closing), the last call out tears it down.
    const hu::CloseBy by = hu::close_owned(&m->gate, 0);
    if (by == hu::CloseBy::kOther) return kErrRefused;
    *hp = nullptr;
    if (by == hu::CloseBy::kNow) destroy(m);
    return 0;
  }
  hu::OwnHandleCall<MpgInstance> call(m, &m->gate, destroy);
  if (!call) return kErrRefused;
  switch (op) {
    case 2:
      return MPG_Core_SubTitle(m, static_cast<mpg_unit_in*>(in), static_cast<mpg_unit_out*>(out));
    case 3:
      return seek_and_decode(m, static_cast<mpg_unit_in*>(in), static_cast<mpg_unit_out*>(out));
    case 4:
      return MPG_Core_Decode(m, static_cast<mpg_unit_in*>(in), static_cast<mpg_unit_out*>(out));
    case 5:
      return MPG_Core_SelStream(m, static_cast<uintptr_t*>(in));
    default:
      return kErrRefused;
  }
}

// Text of a result code of this front end (every code has one: a code
// added without text fails the build).
extern "C" const char* mpg_dmx_err_name(int32_t code) {
  switch (static_cast<MpgDmxErr>(code)) {
    case kErrRefused: return "refused";
    case kErrEnd: return "end of stream";
    case kErrParse: return "cannot parse the stream";
    case kErrNoMem: return "out of memory";
    case kErrPast32Bit: return "file past 2 GiB and the host has no 64-bit seek";
  }
  return "unknown";
}

// No exception leaves the library: an op that finds no memory for its own records
// answers kErrNoMem (an open leaves what it made for the close, as on any failure).
extern "C" int32_t QVR_MPG_DEC(int32_t op, void* handle, void* in, void* out) {
  try {
    return entry(op, handle, in, out);
  } catch (const std::bad_alloc&) {
    return kErrNoMem;
  }
}
