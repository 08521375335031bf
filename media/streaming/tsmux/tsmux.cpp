// QVR_TS_MUX: the transport-stream muxer of libwfdcomponents. The entry
// point keeps programs, streams, the trailer and the append reader; the
// packetising core (PSI with CRC-32, PES with PTS, PCR packets, continuity
// counters) follows ISO/IEC 13818-1.
#include "tsmux.h"

#include <fio.h>
#include <hu/callgate.h>

#include <algorithm>
#include <cstring>

int32_t g_tsm_lLastError = 0;
int32_t g_tsm_lErrorLine = 0;

namespace {

constexpr uint32_t kMemInitial = 0x80000;
constexpr uint32_t kWorkSize = 0x80000;
constexpr uint32_t kScratchSize = 32768;
constexpr uint32_t kTrailerArea = 1024;
constexpr uint32_t kMaxAudio = 31;
constexpr uint32_t kMaxPrograms = 64;
constexpr uint32_t kMaxDescBytes = 24;  // per stream, so a full PMT fits one section
constexpr uint32_t kMaxDescChain = 8;
constexpr int64_t kPtsOffset = 135000;  // 1.5 s at 90 kHz
constexpr uint32_t kNoPcr = 8191;
constexpr uint32_t kFirstPcrPid = 8100;
constexpr uint32_t kVideoPid = 0x1011;
constexpr uint32_t kAudioPid = 0x1100;
constexpr uint32_t kPcrIntervalTicks = 9000;  // 100 ms
// Between key frames: a PCR once 50 ms passed since the last, so that with
// frames at least every 50 ms no two PCRs are more than 100 ms apart.
constexpr int64_t kPcrTimerTicks = 4500;
// With the PCR-lead flag the other streams carry the PCR too, where waiting
// for their next frame (as far as one of theirs ever moved their clock, at
// most 40 ms: 1024 samples out of 20 ms frames of PCM) could leave a gap
// above 90 ms: the clock of the video's last frame moved on by the time since, by
// their own clock (word 4, when each frame was made), or the last PCR moved
// on so, whichever is later. Video that stalls leaves no gap, and a video
// that comes late or with hiccups (an encoder that falls behind) keeps its
// own clock where it can.
constexpr int64_t kPcrOtherGapMs = 90, kOtherStepMaxMs = 40;

struct Stream {
  uint32_t pid;
  uint32_t kind;
  uint32_t type;
  uint8_t sid;
  uint8_t cc;
  bool video;
  uint8_t desc[kMaxDescBytes];
  uint32_t desc_len;
  int64_t last_ms;
};

struct Program {
  uint32_t properties;
  uint32_t number;
  uint32_t pmt_pid;
  uint32_t pcr_pid;
  uint8_t pmt_cc;
  uint8_t pcr_cc;
  Stream* streams;
  uint32_t count;
  uint32_t audio;
  bool has_video;
  int32_t pcr_stream;  // index, -1 none
  bool pcr_written;
  int64_t last_pcr;
  // With the PCR-lead flag: the clock of the PCR stream's last frame (its
  // PTS less the lead), and the other streams' clock (word 4, ms) at their
  // first frame since it and since the last PCR, unset (false) until such a
  // frame comes.
  bool pcr_stream_seen, other_since_set, other_at_pcr_set;
  int64_t pcr_stream_clock, other_since, other_at_pcr;
  // The other streams' last clock and the most it moved from one of their
  // frames to the next (up to kOtherStepMaxMs).
  int64_t other_last, other_step;
};

struct Inst {
  tsm_alloc_fn alloc;
  tsm_free_fn free;
  tsm_realloc_fn realloc;
  tsm_fill_fn fill;
  fio_record* file;
  uint32_t packet_size;
  uint32_t packet_offset;
  uint32_t flags;
  uint32_t psi_ms;
  uint32_t psi_ticks;
  uint32_t pcr_lead_ms;
  Program* programs;
  uint32_t nprograms;
  uint32_t* gindex;
  uint32_t nstreams;
  uint32_t next_program;
  uint32_t next_pmt_pid;
  uint32_t next_pcr_pid;
  uint64_t total;
  uint8_t* mem;
  uint32_t mem_cap;
  uint32_t mem_pos;
  uint8_t* work;
  uint32_t work_pos;
  int32_t err;
  int32_t err_line;
  bool psi_written;
  int64_t last_psi;
  uint8_t pat_cc;
  uint64_t clock27;
  bool write_failed;
  tsm_append_program* append;
  uint32_t append_count;
  // Every call on the instance stays inside; close frees it once the last
  // call has left (a write held up by a slow host write included).
  hu_call_gate gate;
};

// Memory functions kept for the append reader.
struct AppendFuncs {
  tsm_alloc_fn alloc;
  tsm_free_fn free;
  tsm_compare_fn compare;
  tsm_copy_fn copy;
  tsm_fill_fn fill;
  tsm_realloc_fn realloc;
};
AppendFuncs g_append;

// The last errors are written and read by calls of any thread (a third
// thread's call while another closes the instance): atomically.
int32_t set_error(Inst* m, int32_t code, int32_t line) {
  if (m) {
    __atomic_store_n(&m->err, code, __ATOMIC_RELAXED);
    __atomic_store_n(&m->err_line, line, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&g_tsm_lLastError, code, __ATOMIC_RELAXED);
    __atomic_store_n(&g_tsm_lErrorLine, line, __ATOMIC_RELAXED);
  }
  return code;
}
#define FAIL(m, code) (set_error((m), (code), __LINE__), 0)

void* zalloc(Inst* m, size_t n) {
  void* p = m->alloc(n);
  if (p) std::memset(p, 0, n);
  return p;
}

uint32_t crc32_mpeg(const uint8_t* p, size_t n) {
  static uint32_t table[256];
  static bool made = [] {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      table[i] = c;
    }
    return true;
  }();
  (void)made;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
uint32_t get_le32(const uint8_t* p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// ---- output ----------------------------------------------------------------

bool flush_work(Inst* m) {
  if (!m->file || m->work_pos == 0) return true;
  uint32_t n = m->work_pos;
  m->work_pos = 0;
  if (__TS_MUX__fioWrite(m->work, 1, n, m->file) != n) {
    m->write_failed = true;
    return false;
  }
  return true;
}

// One 188-byte packet, with the 4-byte arrival-time prefix in 192-byte mode.
void emit(Inst* m, const uint8_t* pkt) {
  uint8_t* dst;
  if (m->mem) {
    dst = m->mem + m->mem_pos;  // capacity reserved before the write began
    m->mem_pos += m->packet_size;
  } else {
    if (m->work_pos + m->packet_size > kWorkSize) flush_work(m);
    dst = m->work + m->work_pos;
    m->work_pos += m->packet_size;
  }
  if (m->packet_offset) put_be32(dst, (uint32_t)(m->clock27 & 0x3FFFFFFFu));
  std::memcpy(dst + m->packet_offset, pkt, 188);
  m->total += m->packet_size;
}

// Packs header + data into packets of one PID. PSI is padded with 0xFF in
// the payload, PES with adaptation-field stuffing; pcr (PES only) goes in the
// first packet's adaptation field.
void packetize(Inst* m, uint32_t pid, uint8_t* cc, const uint8_t* hdr, uint32_t hlen,
               const uint8_t* data, uint32_t dlen, bool psi, const int64_t* pcr) {
  uint32_t total = hlen + dlen, pos = 0;
  bool first = true;
  while (pos < total || first) {
    uint8_t pkt[188];
    uint32_t r = total - pos;
    pkt[0] = 0x47;
    pkt[1] = (uint8_t)((first ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    pkt[2] = (uint8_t)pid;
    uint32_t at = 4, n;
    if (psi) {
      pkt[3] = (uint8_t)(0x10 | *cc);
      n = r < 184 ? r : 184;
    } else {
      bool with_pcr = first && pcr;
      uint32_t af = with_pcr ? 8 : 0;  // length byte + flags + PCR
      if (r < 184 - af) af = 184 - r;
      n = 184 - af;
      if (af) {
        pkt[3] = (uint8_t)(0x30 | *cc);
        pkt[4] = (uint8_t)(af - 1);
        if (af > 1) {
          pkt[5] = with_pcr ? 0x10 : 0x00;
          uint32_t k = 6;
          if (with_pcr) {
            uint64_t base = (uint64_t)*pcr & 0x1FFFFFFFFull;
            pkt[6] = (uint8_t)(base >> 25);
            pkt[7] = (uint8_t)(base >> 17);
            pkt[8] = (uint8_t)(base >> 9);
            pkt[9] = (uint8_t)(base >> 1);
            pkt[10] = (uint8_t)(((base & 1) << 7) | 0x7E);
            pkt[11] = 0;
            k = 12;
          }
          std::memset(pkt + k, 0xFF, 4 + af - k);
        }
        at = 4 + af;
      } else {
        pkt[3] = (uint8_t)(0x10 | *cc);
      }
    }
    for (uint32_t i = 0; i < n; i++, pos++) pkt[at + i] = pos < hlen ? hdr[pos] : data[pos - hlen];
    if (at + n < 188) std::memset(pkt + at + n, 0xFF, 188 - at - n);
    *cc = (uint8_t)((*cc + 1) & 0xF);
    emit(m, pkt);
    first = false;
  }
}

// A packet of its own holding only a PCR; it carries no payload, so the
// continuity counter is not advanced.
void pcr_packet(Inst* m, uint32_t pid, uint8_t cc_next, int64_t pcr) {
  uint8_t pkt[188];
  std::memset(pkt, 0xFF, sizeof pkt);
  pkt[0] = 0x47;
  pkt[1] = (uint8_t)((pid >> 8) & 0x1F);
  pkt[2] = (uint8_t)pid;
  pkt[3] = (uint8_t)(0x20 | ((cc_next + 15) & 0xF));
  pkt[4] = 183;
  pkt[5] = 0x10;
  uint64_t base = (uint64_t)pcr & 0x1FFFFFFFFull;
  pkt[6] = (uint8_t)(base >> 25);
  pkt[7] = (uint8_t)(base >> 17);
  pkt[8] = (uint8_t)(base >> 9);
  pkt[9] = (uint8_t)(base >> 1);
  pkt[10] = (uint8_t)(((base & 1) << 7) | 0x7E);
  pkt[11] = 0;
  emit(m, pkt);
}

// ---- PSI -------------------------------------------------------------------

// Section bytes (after a zero pointer field) into out; returns the length
// including the pointer field.
uint32_t make_pat(const Inst* m, uint8_t* out) {
  uint8_t* s = out + 1;
  out[0] = 0;
  uint32_t len = 5 + 4 * m->nprograms + 4;
  s[0] = 0x00;
  s[1] = (uint8_t)(0xB0 | (len >> 8));
  s[2] = (uint8_t)len;
  s[3] = 0x00;
  s[4] = 0x01;  // transport stream id
  s[5] = 0xC1;
  s[6] = 0;
  s[7] = 0;
  uint32_t k = 8;
  for (uint32_t i = 0; i < m->nprograms; i++) {
    const Program& p = m->programs[i];
    s[k++] = (uint8_t)(p.number >> 8);
    s[k++] = (uint8_t)p.number;
    s[k++] = (uint8_t)(0xE0 | (p.pmt_pid >> 8));
    s[k++] = (uint8_t)p.pmt_pid;
  }
  put_be32(s + k, crc32_mpeg(s, k));
  return 1 + k + 4;
}

uint32_t make_pmt(const Program& p, uint8_t* out) {
  uint8_t* s = out + 1;
  out[0] = 0;
  s[0] = 0x02;
  s[3] = (uint8_t)(p.number >> 8);
  s[4] = (uint8_t)p.number;
  s[5] = 0xC1;
  s[6] = 0;
  s[7] = 0;
  s[8] = (uint8_t)(0xE0 | (p.pcr_pid >> 8));
  s[9] = (uint8_t)p.pcr_pid;
  s[10] = 0xF0;
  s[11] = 0;
  uint32_t k = 12;
  for (uint32_t i = 0; i < p.count; i++) {
    const Stream& st = p.streams[i];
    s[k++] = (uint8_t)st.type;
    s[k++] = (uint8_t)(0xE0 | (st.pid >> 8));
    s[k++] = (uint8_t)st.pid;
    s[k++] = (uint8_t)(0xF0 | (st.desc_len >> 8));
    s[k++] = (uint8_t)st.desc_len;
    std::memcpy(s + k, st.desc, st.desc_len);
    k += st.desc_len;
  }
  uint32_t len = k - 3 + 4;
  s[1] = (uint8_t)(0xB0 | (len >> 8));
  s[2] = (uint8_t)len;
  put_be32(s + k, crc32_mpeg(s, k));
  return 1 + k + 4;
}

uint32_t psi_packet_count(const Inst* m) {
  uint8_t buf[1100];
  uint32_t n = (make_pat(m, buf) + 183) / 184;
  for (uint32_t i = 0; i < m->nprograms; i++) n += (make_pmt(m->programs[i], buf) + 183) / 184;
  return n;
}

void write_psi(Inst* m) {
  uint8_t buf[1100];
  uint32_t n = make_pat(m, buf);
  packetize(m, 0, &m->pat_cc, buf, n, nullptr, 0, true, nullptr);
  for (uint32_t i = 0; i < m->nprograms; i++) {
    Program& p = m->programs[i];
    n = make_pmt(p, buf);
    packetize(m, p.pmt_pid, &p.pmt_cc, buf, n, nullptr, 0, true, nullptr);
  }
}

// ---- descriptors -----------------------------------------------------------

// Bytes of one descriptor record; -1 for a record too long to keep.
int32_t make_descriptor(const tsm_descriptor* d, uint8_t* out) {
  const uintptr_t* f = d->field;
  if (d->kind == TSM_DESC_AVC_TIMING) {
    uint8_t* p = out + 2;
    uint32_t k = 0;
    p[k++] = (uint8_t)((f[0] ? 0x80 : 0) | 0x7E | (f[1] ? 1 : 0));
    if (f[1]) {
      p[k++] = (uint8_t)((f[2] ? 0x80 : 0) | 0x7F);
      if (!f[2]) {
        put_be32(p + k, (uint32_t)f[3]);
        put_be32(p + k + 4, (uint32_t)f[4]);
        k += 8;
      }
      put_be32(p + k, (uint32_t)f[5]);
      k += 4;
    }
    p[k++] = (uint8_t)((f[6] ? 0x80 : 0) | (f[7] ? 0x40 : 0) | (f[8] ? 0x20 : 0) | 0x1F);
    out[0] = 42;
    out[1] = (uint8_t)k;
    return (int32_t)k + 2;
  }
  if (d->kind == TSM_DESC_LPCM) {
    uint8_t b = f[0] == 44100 ? 0x26 : f[0] == 48000 ? 0x46 : 0x06;
    if (f[1]) b = (uint8_t)(b + 1);
    out[0] = 0x83;
    out[1] = 2;
    out[2] = b;
    out[3] = f[2] == 1 ? 0x1F : 0x3F;
    return 4;
  }
  return 0;  // kinds the muxer does not carry add nothing
}

// ---- instance state ----------------------------------------------------------

void free_tables(Inst* m) {
  for (uint32_t i = 0; i < m->nprograms; i++)
    if (m->programs[i].streams) m->free(m->programs[i].streams);
  if (m->programs) m->free(m->programs);
  if (m->gindex) m->free(m->gindex);
  m->programs = nullptr;
  m->gindex = nullptr;
  m->nprograms = m->nstreams = 0;
  if (m->append) {
    for (uint32_t i = 0; i < m->append_count; i++)
      if (m->append[i].streams) m->free(m->append[i].streams);
    m->free(m->append);
  }
  m->append = nullptr;
  m->append_count = 0;
}

// Programs, streams and collected times go; packet size and offset, flags,
// PSI interval and the PCR PID counter stay, as writing needs them.
void reset_collected(Inst* m) {
  free_tables(m);
  m->next_program = 1;
  m->next_pmt_pid = 256;
  m->psi_written = false;
  m->last_psi = 0;
  m->pat_cc = 0;
}

Program* add_program(Inst* m, uint32_t properties) {
  if (m->nprograms >= kMaxPrograms) return nullptr;
  auto* t = static_cast<Program*>(m->realloc(m->programs, sizeof(Program) * (m->nprograms + 1)));
  if (!t) return nullptr;
  m->programs = t;
  Program& p = t[m->nprograms++];
  std::memset(&p, 0, sizeof p);
  p.properties = properties;
  p.number = m->next_program++;
  p.pmt_pid = m->next_pmt_pid++;
  p.pcr_pid = kNoPcr;
  p.pcr_stream = -1;
  if (m->flags & TSM_FLAG_SELF_WRITE) p.pcr_pid = m->next_pcr_pid++;
  return &p;
}

Program* find_program(Inst* m, uintptr_t number) {
  for (uint32_t i = 0; i < m->nprograms; i++)
    if (m->programs[i].number == number) return &m->programs[i];
  return nullptr;
}

// Appends a stream to a program and to the global index; its identifier is
// the global count.
Stream* push_stream(Inst* m, Program& p) {
  auto* st = static_cast<Stream*>(m->realloc(p.streams, sizeof(Stream) * (p.count + 1)));
  if (!st) return nullptr;
  p.streams = st;
  auto* gi = static_cast<uint32_t*>(m->realloc(m->gindex, sizeof(uint32_t) * (m->nstreams + 1)));
  if (!gi) return nullptr;
  m->gindex = gi;
  gi[m->nstreams++] = p.count | (uint32_t)(&p - m->programs) << 16;
  Stream& s = st[p.count++];
  std::memset(&s, 0, sizeof s);
  return &s;
}

void set_kind(Program& p, Stream& s, uint32_t kind) {
  s.kind = kind;
  s.video = kind == TSM_KIND_H264;
  switch (kind) {
    case TSM_KIND_H264: s.type = 0x1B; s.sid = 0xE0; break;
    case TSM_KIND_AAC: s.type = 0x0F; s.sid = (uint8_t)(0xC0 + p.audio); break;
    case TSM_KIND_AC3: s.type = 0x81; s.sid = 0xBD; break;
    default: s.type = 0x83; s.sid = 0xBD; break;
  }
}

uint32_t audio_pid(const Program& p, uint32_t index) {
  return kAudioPid + (p.number - 1) * 0x20 + index;
}

// ---- ops -------------------------------------------------------------------

int32_t op_add_program(Inst* m, const tsm_program_record* in, tsm_id_output* out) {
  if ((m->flags & TSM_FLAG_SINGLE_PROGRAM) && m->nprograms) return FAIL(m, TSM_ERR_SECOND_PROGRAM);
  if (!add_program(m, in ? (uint32_t)in->properties : 0)) return FAIL(m, TSM_ERR_ALLOC);
  if (out) out->id = m->nprograms;
  return 1;
}

int32_t op_add_stream(Inst* m, const tsm_stream_record* in, tsm_id_output* out) {
  if (!in) return FAIL(m, TSM_ERR_NO_PROGRAM);
  Program* p = find_program(m, in->program_number);
  if (!p) return FAIL(m, TSM_ERR_NO_PROGRAM);
  uint32_t kind = (uint32_t)in->kind;
  if (kind != TSM_KIND_H264 && kind != TSM_KIND_AAC && kind != TSM_KIND_AC3 && kind != TSM_KIND_LPCM)
    return FAIL(m, TSM_ERR_KIND);
  bool video = kind == TSM_KIND_H264;
  if (video && p->has_video) return FAIL(m, TSM_ERR_SECOND_VIDEO);
  if (!video && p->audio >= kMaxAudio) return FAIL(m, TSM_ERR_AUDIO_COUNT);
  uint8_t desc[kMaxDescBytes];
  uint32_t dlen = 0, chain = 0;
  for (const tsm_descriptor* d = in->descriptors; d; d = d->next) {
    uint8_t one[32];
    int32_t n = make_descriptor(d, one);
    if (++chain > kMaxDescChain || dlen + (uint32_t)n > kMaxDescBytes)
      return FAIL(m, TSM_ERR_DESCRIPTORS);
    std::memcpy(desc + dlen, one, (size_t)n);
    dlen += (uint32_t)n;
  }
  Stream* s = push_stream(m, *p);
  if (!s) return FAIL(m, TSM_ERR_ALLOC);
  set_kind(*p, *s, kind);
  s->pid = video ? kVideoPid + (p->number - 1) : audio_pid(*p, p->audio);
  std::memcpy(s->desc, desc, dlen);
  s->desc_len = dlen;
  if (video) {
    p->has_video = true;
    if (p->pcr_pid == kNoPcr && (m->flags & (TSM_FLAG_PCR_LEAD | TSM_FLAG_PCR_VIDEO))) {
      p->pcr_pid = s->pid;
      p->pcr_stream = (int32_t)(p->count - 1);
    }
  } else {
    p->audio++;
  }
  if (out) out->id = m->nstreams;
  return 1;
}

void fill_output(Inst* m, tsm_write_output* out, uint32_t produced) {
  if (!out) return;
  out->produced = produced;
  out->total = (uintptr_t)m->total;
  out->address = m->mem ? m->mem : nullptr;
}

// Memory output never writes past its buffer: the whole call's room is
// reserved first, so a failed growth yields nothing.
bool reserve(Inst* m, uint64_t packets) {
  if (!m->mem) return true;
  uint64_t need = packets * m->packet_size;
  if (need <= m->mem_cap) return true;
  if (need > 0x7FFFFFFFu) return false;
  uint64_t cap = m->mem_cap;
  while (cap < need) cap *= 2;
  auto* p = static_cast<uint8_t*>(m->realloc(m->mem, (size_t)cap));
  if (!p) return false;
  m->mem = p;
  m->mem_cap = (uint32_t)cap;
  return true;
}

int32_t finish_write(Inst* m, tsm_write_output* out, uint64_t before) {
  if (!flush_work(m) || m->write_failed) {
    m->write_failed = false;
    fill_output(m, out, (uint32_t)(m->total - before));
    return FAIL(m, TSM_ERR_SHORT_WRITE);
  }
  fill_output(m, out, (uint32_t)(m->total - before));
  return 1;
}

int32_t op_write(Inst* m, const tsm_frame_record* f, tsm_write_output* out) {
  m->mem_pos = 0;
  if (!f) return FAIL(m, TSM_ERR_NO_STREAM);
  if (f->length == 0) {
    fill_output(m, out, 0);
    return 1;
  }
  // Identifiers are 1-based: 0 is as unknown as one past the count.
  if (f->stream_id == 0 || f->stream_id > m->nstreams) {
    fill_output(m, out, 0);
    return FAIL(m, TSM_ERR_NO_STREAM);
  }
  if (!f->data || f->length > 0x7FFFFF00u) {
    fill_output(m, out, 0);
    return FAIL(m, TSM_ERR_NO_STREAM);
  }
  uint32_t e = m->gindex[f->stream_id - 1];
  Program& p = m->programs[e >> 16];
  Stream& s = p.streams[e & 0xFFFF];
  bool self = m->flags & TSM_FLAG_SELF_WRITE;
  int64_t pts, now;
  if (self) {
    pts = (int64_t)((uint64_t)(f->pcr_ms & 0xFFFFFFFFu) | (uint64_t)(f->key & 0xFFFFFFFFu) << 32);
    now = pts;
  } else {
    pts = kPtsOffset + 90 * (int64_t)(uint32_t)f->time_ms + (f->time_sub_ms < 90 ? (int64_t)f->time_sub_ms : 0);
    now = (int64_t)(uint32_t)f->time_ms;
  }
  int64_t interval = self ? m->psi_ticks : m->psi_ms;
  bool psi = !m->psi_written || (interval && now - m->last_psi >= interval) || (!self && f->restart);
  bool key = !self && f->key;
  int64_t lead = (m->flags & TSM_FLAG_PCR_LEAD) ? 90 * (int64_t)m->pcr_lead_ms : 0;
  int64_t pcr = 0;
  bool own_pcr = false, af_pcr = false;
  bool on_pcr_stream = p.pcr_stream == (int32_t)(&s - p.streams);
  if (self) {
    if (p.pcr_pid != kNoPcr && (!p.pcr_written || pts - p.last_pcr >= kPcrIntervalTicks)) {
      own_pcr = true;
      pcr = pts - lead;
    }
  } else if (s.video && on_pcr_stream) {
    // Before every key frame, and between them on the PCR stream's own
    // timer: a receiver locks its clock to PCRs at most 100 ms apart.
    if (key) {
      pcr = (m->flags & TSM_FLAG_PCR_LEAD) ? pts - lead : kPtsOffset + 90 * (int64_t)(uint32_t)f->pcr_ms;
      // The clock only goes forward: a key frame whose time lies behind the
      // last PCR (another stream's, written since) gets none.
      if (p.pcr_written && pcr <= p.last_pcr) pcr = -1;
    } else {
      // The first frame carries one, key frame or not: an appended
      // recording can continue from anywhere in a group of pictures.
      pcr = pts - lead;
      if (p.pcr_written && pcr - p.last_pcr < kPcrTimerTicks) pcr = -1;
    }
    if (pcr >= 0) {
      if (m->flags & TSM_FLAG_SINGLE_PROGRAM) own_pcr = true;
      else af_pcr = true;
    } else {
      pcr = 0;
    }
  } else if ((m->flags & TSM_FLAG_PCR_LEAD) && p.pcr_pid != kNoPcr && !on_pcr_stream) {
    // In a packet of its own on the PCR PID before the frame.
    int64_t clock = (int64_t)(uint32_t)f->pcr_ms;
    if (clock > p.other_last) p.other_step = std::max(p.other_step, std::min(clock - p.other_last, kOtherStepMaxMs));
    p.other_last = clock;
    if (!p.other_since_set) p.other_since = clock, p.other_since_set = true;
    if (!p.other_at_pcr_set) p.other_at_pcr = clock, p.other_at_pcr_set = true;
    pcr = p.pcr_stream_seen ? p.pcr_stream_clock + 90 * (clock - p.other_since) : kPtsOffset + 90 * clock;
    if (p.pcr_written) pcr = std::max(pcr, p.last_pcr + 90 * (clock - p.other_at_pcr));
    int64_t next = pcr + 90 * (p.other_step > 0 ? p.other_step : kOtherStepMaxMs);
    if (!p.pcr_written || (pcr > p.last_pcr && next - p.last_pcr > 90 * kPcrOtherGapMs)) own_pcr = true;
    else pcr = 0;
  } else if (p.pcr_pid != kNoPcr && !p.pcr_written) {
    // A program's first frame on another stream carries the clock too,
    // from its own time stamp: the video may be a key frame away.
    own_pcr = true;
    pcr = pts - lead;
  }
  // An appended part starts with the clock: its first packet is the PCR,
  // ahead of the PSI, so no reader meets the joint without one.
  bool pcr_ahead = m->append && !m->psi_written && (own_pcr || af_pcr);
  if (pcr_ahead) own_pcr = true, af_pcr = false;
  uint8_t hdr[14];
  uint32_t len = (uint32_t)f->length;
  uint32_t pes_len = 8 + len;
  hdr[0] = 0;
  hdr[1] = 0;
  hdr[2] = 1;
  hdr[3] = s.sid;
  if (pes_len > 0xFFFF) pes_len = 0;
  hdr[4] = (uint8_t)(pes_len >> 8);
  hdr[5] = (uint8_t)pes_len;
  hdr[6] = 0x84;
  hdr[7] = 0x80;
  hdr[8] = 5;
  uint64_t t = (uint64_t)pts & 0x1FFFFFFFFull;
  hdr[9] = (uint8_t)(0x21 | ((t >> 29) & 0x0E));
  hdr[10] = (uint8_t)(t >> 22);
  hdr[11] = (uint8_t)(((t >> 14) & 0xFE) | 1);
  hdr[12] = (uint8_t)(t >> 7);
  hdr[13] = (uint8_t)(((t << 1) & 0xFE) | 1);

  uint64_t packets = (psi ? psi_packet_count(m) : 0) + 1 + (14 + (uint64_t)len) / 176 + 2;
  if (!reserve(m, packets)) {
    fill_output(m, out, 0);
    return FAIL(m, TSM_ERR_ALLOC);
  }
  uint64_t before = m->total;
  m->clock27 = (uint64_t)(pts > 0 ? pts : 0) * 300;
  auto write_own_pcr = [&] {
    // The PCR PID's continuity counter: its stream's, or the program's own.
    uint8_t cc = !self && p.pcr_stream >= 0 ? p.streams[p.pcr_stream].cc : p.pcr_cc;
    pcr_packet(m, p.pcr_pid, cc, pcr);
    p.pcr_written = true;
    if (self) p.last_pcr = pts;
  };
  if (own_pcr && pcr_ahead) write_own_pcr();
  if (psi) {
    write_psi(m);
    m->psi_written = true;
    m->last_psi = now;
  }
  if (own_pcr && !pcr_ahead) write_own_pcr();
  packetize(m, s.pid, &s.cc, hdr, 14, static_cast<const uint8_t*>(f->data), len, false,
            af_pcr ? &pcr : nullptr);
  if (!self && (own_pcr || af_pcr)) {
    p.pcr_written = true;
    p.last_pcr = pcr;
    // The other streams measure from here: from this frame when it is one
    // of theirs, else from their next.
    p.other_at_pcr_set = !on_pcr_stream;
    p.other_at_pcr = (int64_t)(uint32_t)f->pcr_ms;
  }
  if (!self && on_pcr_stream) {
    p.pcr_stream_seen = true;
    p.pcr_stream_clock = pts - lead;
    p.other_since_set = false;  // the other streams measure from their next frame
  }
  s.last_ms = self ? pts / 90 : (int64_t)(uint32_t)f->time_ms;
  return finish_write(m, out, before);
}

int32_t op_write_pcr(Inst* m, const tsm_pcr_record* in, tsm_write_output* out) {
  m->mem_pos = 0;
  Program* p = in ? find_program(m, in->program_number) : nullptr;
  if (!p || p->pcr_pid == kNoPcr) {
    fill_output(m, out, 0);
    return FAIL(m, TSM_ERR_NO_PROGRAM);
  }
  if (!reserve(m, 1)) {
    fill_output(m, out, 0);
    return FAIL(m, TSM_ERR_ALLOC);
  }
  uint64_t before = m->total;
  int64_t pcr = (int64_t)((uint64_t)(in->pcr_low & 0xFFFFFFFFu) | (uint64_t)(in->pcr_high & 0xFFFFFFFFu) << 32);
  uint8_t cc = p->pcr_cc;
  if (p->pcr_stream >= 0) cc = p->streams[p->pcr_stream].cc;
  m->clock27 = (uint64_t)(pcr > 0 ? pcr : 0) * 300;
  pcr_packet(m, p->pcr_pid, cc, pcr);
  p->pcr_written = true;
  p->last_pcr = pcr;
  return finish_write(m, out, before);
}

// The trailer holds only the entries that fit with their CRC in one packet.
uint32_t build_trailer(const Inst* m, uint8_t* area) {
  std::memset(area, 0, kTrailerArea);
  uint8_t* t = area + m->packet_offset;
  t[0] = 0x47;
  t[1] = 0x1F;
  t[2] = 0xFF;
  t[3] = 0x00;
  std::memcpy(t + 4, "QVRSINFOCONT", 12);
  uint32_t max_entries = (188 - 20 - 4) / 8, n = 0;
  for (uint32_t i = 0; i < m->nprograms; i++)
    for (uint32_t k = 0; k < m->programs[i].count && n < max_entries; k++, n++) {
      const Stream& s = m->programs[i].streams[k];
      put_le32(t + 20 + 8 * n, s.pid);
      put_le32(t + 24 + 8 * n, (uint32_t)s.last_ms);
    }
  uint32_t len = 8 * n + 4;
  put_le32(t + 16, len);
  put_be32(t + 16 + len, crc32_mpeg(t + 16, len));
  return m->packet_size;
}

void destroy(Inst* m) {
  free_tables(m);
  if (m->mem) m->free(m->mem);
  if (m->work) m->free(m->work);
  hu_call_gate_destroy(&m->gate);
  m->free(m);
}

int32_t op_close(Inst* m) {
  int32_t code = 0, line = 0;
  if (m->file) {
    flush_work(m);
    if (m->nprograms) {
      uint8_t area[kTrailerArea];
      uint32_t n = build_trailer(m, area);
      if (__TS_MUX__fioWrite(area, 1, n, m->file) != n) code = TSM_ERR_SHORT_WRITE, line = __LINE__;
    }
    if (__TS_MUX__fioClose(m->file) == -1 && !code) code = TSM_ERR_SHORT_WRITE, line = __LINE__;
    m->file = nullptr;
  }
  destroy(m);
  // The instance is gone: a failure of the last write is kept globally.
  if (code) set_error(nullptr, code, line);
  return 0;
}

// ---- append reader ---------------------------------------------------------

struct Reader {
  Inst* m;
  fio_record* f;
  int64_t size;
  uint8_t* scratch;
};

bool read_at(Reader& r, int64_t off, uint8_t* dst, uint32_t n) {
  if (__TS_MUX__fioSeek64(r.f, off, 0) != 0) return false;
  return __TS_MUX__fioRead(dst, 1, n, r.f) == n;
}

// Collects the first whole section of a PID from the start of the file;
// returns its length (CRC checked) or 0.
uint32_t read_section(Reader& r, uint32_t pid, uint8_t table_id, uint8_t* sec, uint32_t cap) {
  uint32_t ps = r.m->packet_size, off = r.m->packet_offset;
  uint32_t per = kScratchSize / ps;
  uint32_t have = 0, want = 0;
  bool started = false;
  const int64_t limit = 8 << 20;  // PSI sits at the start of a recording
  for (int64_t base = 0; base < r.size && base < limit; base += (int64_t)per * ps) {
    uint32_t n = (uint32_t)((r.size - base) < (int64_t)per * ps ? (r.size - base) / ps : per);
    if (!n || !read_at(r, base, r.scratch, n * ps)) return 0;
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* p = r.scratch + i * ps + off;
      if (p[0] != 0x47 || (uint32_t)(((p[1] & 0x1F) << 8) | p[2]) != pid || !(p[3] & 0x10)) continue;
      uint32_t at = 4;
      if (p[3] & 0x20) at += 1 + p[4];
      if (at >= 188) continue;
      if (p[1] & 0x40) {
        at += 1 + p[at];
        if (at + 3 > 188 || p[at] != table_id) continue;
        started = true;
        have = 0;
        want = 3 + (((p[at + 1] & 0x0F) << 8) | p[at + 2]);
        if (want > cap || want < 12) return 0;
      } else if (!started) {
        continue;
      }
      uint32_t take = 188 - at < want - have ? 188 - at : want - have;
      std::memcpy(sec + have, p + at, take);
      have += take;
      if (have == want) return crc32_mpeg(sec, want) == 0 ? want : 0;
    }
  }
  return 0;
}

uint32_t kind_of(uint32_t type) {
  switch (type) {
    case 0x1B: return TSM_KIND_H264;
    case 0x0F: return TSM_KIND_AAC;
    case 0x81: return TSM_KIND_AC3;
    case 0x83: return TSM_KIND_LPCM;
    default: return 0;
  }
}

Stream* stream_by_pid(Inst* m, uint32_t pid) {
  for (uint32_t i = 0; i < m->nprograms; i++)
    for (uint32_t k = 0; k < m->programs[i].count; k++)
      if (m->programs[i].streams[k].pid == pid) return &m->programs[i].streams[k];
  return nullptr;
}

int64_t pts_of(const uint8_t* p) {
  return ((int64_t)(p[0] & 0x0E) << 29) | ((int64_t)p[1] << 22) | ((int64_t)(p[2] & 0xFE) << 14) |
         ((int64_t)p[3] << 7) | (p[4] >> 1);
}

// From the end backwards: the last PES time stamp of every stream and the
// last continuity counter of every PID, so appended packets continue them.
void scan_tail(Reader& r) {
  Inst* m = r.m;
  uint32_t ps = m->packet_size, off = m->packet_offset, per = kScratchSize / ps;
  uint32_t want = 1 + m->nprograms, found = 0;
  for (uint32_t i = 0; i < m->nprograms; i++) want += m->programs[i].count;
  bool pat_cc = false;
  // Per program: PMT CC seen; per stream: PTS seen (bit 0) and CC seen (bit 1).
  uint8_t pmt_seen[kMaxPrograms] = {};
  uint8_t st_seen[kMaxPrograms][kMaxAudio + 1] = {};
  int64_t end = r.size / ps * ps;
  while (end > 0 && found < want) {
    int64_t base = end - (int64_t)per * ps;
    if (base < 0) base = 0;
    uint32_t n = (uint32_t)((end - base) / ps);
    if (!read_at(r, base, r.scratch, n * ps)) return;
    for (uint32_t i = n; i-- > 0;) {
      const uint8_t* p = r.scratch + i * ps + off;
      if (p[0] != 0x47 || !(p[3] & 0x10)) continue;
      uint32_t pid = ((p[1] & 0x1F) << 8) | p[2];
      uint8_t cc = (uint8_t)((p[3] + 1) & 0xF);
      if (pid == 0) {
        if (!pat_cc) pat_cc = true, m->pat_cc = cc, found++;
        continue;
      }
      for (uint32_t g = 0; g < m->nprograms; g++) {
        Program& pg = m->programs[g];
        if (pg.pmt_pid == pid && !pmt_seen[g]) pmt_seen[g] = 1, pg.pmt_cc = cc, found++;
        for (uint32_t k = 0; k < pg.count; k++) {
          Stream& s = pg.streams[k];
          if (s.pid != pid) continue;
          uint8_t& seen = st_seen[g][k];
          if (!(seen & 2)) seen |= 2, s.cc = cc;
          if (!(seen & 1) && (p[1] & 0x40)) {
            uint32_t at = 4;
            if (p[3] & 0x20) at += 1 + p[4];
            if (at + 14 <= 188 && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 &&
                (p[at + 7] & 0x80)) {
              int64_t pts = pts_of(p + at + 9);
              s.last_ms = (m->flags & TSM_FLAG_SELF_WRITE) ? pts / 90
                                                           : (pts > kPtsOffset ? (pts - kPtsOffset) / 90 : 0);
              seen |= 1;
              found++;
            }
          }
        }
      }
    }
    end = base;
  }
}

// The last trailer in the last 1024 bytes overrides the collected times.
void read_trailer(Reader& r) {
  Inst* m = r.m;
  uint32_t ps = m->packet_size, off = m->packet_offset;
  int64_t start = r.size - kTrailerArea;
  if (start < 0 || __TS_MUX__fioSeek64(r.f, start, 0) != 0) {
    start = 0;
    if (__TS_MUX__fioSeek64(r.f, 0, 0) != 0) return;
  }
  uint8_t pkt[192];
  for (int64_t pos = start; pos + ps <= r.size;) {
    if (__TS_MUX__fioShowBytesByCopy(pkt, ps, r.f) != (int32_t)ps) return;
    const uint8_t* t = pkt + off;
    uint32_t len = get_le32(t + 16);
    // Entries and CRC must lie inside the packet.
    bool trailer = t[0] == 0x47 && t[1] == 0x1F && t[2] == 0xFF && t[3] == 0x00 &&
                   std::memcmp(t + 4, "QVRSINFOCONT", 12) == 0 && len >= 5 && len < kTrailerArea &&
                   (len - 4) % 8 == 0 && 16 + len + 4 <= 188 && crc32_mpeg(t + 16, len + 4) == 0;
    if (trailer) {
      for (uint32_t e = 0; e < (len - 4) / 8; e++) {
        uint32_t pid = get_le32(t + 20 + 8 * e);
        uint32_t ms = get_le32(t + 24 + 8 * e);
        for (uint32_t g = 0; g < m->nprograms; g++)
          for (uint32_t k = 0; k < m->programs[g].count; k++)
            if (m->programs[g].streams[k].pid == pid) m->programs[g].streams[k].last_ms = ms;
      }
      __TS_MUX__fioSkipBytes((int32_t)ps, r.f);
      pos += ps;
    } else {
      __TS_MUX__fioSkipBytes(1, r.f);
      pos += 1;
    }
  }
}

int32_t get_append_info(Inst* m) {
  Reader r{m, m->file, 0, nullptr};
  // Without the end there is no trailer and no last time stamp to go on from.
  if (__TS_MUX__fioSeek64(r.f, 0, 2) != 0) return FAIL(m, TSM_ERR_APPEND_END);
  r.size = __TS_MUX__fioTell64(r.f);
  if (r.size < 0) return FAIL(m, TSM_ERR_APPEND_END);
  __TS_MUX__fioSeek64(r.f, 0, 0);
  r.scratch = static_cast<uint8_t*>(zalloc(m, kScratchSize));
  if (!r.scratch) return FAIL(m, TSM_ERR_ALLOC);
  auto done = [&](int32_t code, int line) {
    m->free(r.scratch);
    if (code) set_error(m, code, line);
    return code ? 0 : 1;
  };
  uint8_t sec[1024];
  uint32_t n = read_section(r, 0, 0x00, sec, sizeof sec);
  if (!n) return done(TSM_ERR_NO_PAT, __LINE__);
  // Programs as the PAT lists them (network entries skipped).
  uint32_t pids[kMaxPrograms], numbers[kMaxPrograms], count = 0;
  for (uint32_t k = 8; k + 4 <= n - 4 && count < kMaxPrograms; k += 4) {
    uint32_t num = (sec[k] << 8) | sec[k + 1];
    if (num == 0) continue;
    numbers[count] = num;
    pids[count++] = ((sec[k + 2] & 0x1F) << 8) | sec[k + 3];
  }
  if (!count) return done(TSM_ERR_NO_PAT, __LINE__);
  set_error(m, TSM_ERR_APPEND_TABLE, __LINE__);
  for (uint32_t i = 0; i < count; i++) {
    n = read_section(r, pids[i], 0x02, sec, sizeof sec);
    if (!n) return done(TSM_ERR_NO_PMT, __LINE__);
    Program* p = add_program(m, 0);
    if (!p) return done(TSM_ERR_ALLOC, __LINE__);
    p->number = numbers[i];
    p->pmt_pid = pids[i];
    if (m->next_program <= p->number) m->next_program = p->number + 1;
    if (m->next_pmt_pid <= p->pmt_pid) m->next_pmt_pid = p->pmt_pid + 1;
    p->pcr_pid = ((sec[8] & 0x1F) << 8) | sec[9];
    uint32_t k = 12 + (((sec[10] & 0x0F) << 8) | sec[11]);
    while (k + 5 <= n - 4) {
      uint32_t type = sec[k], pid = ((sec[k + 1] & 0x1F) << 8) | sec[k + 2];
      uint32_t dl = ((sec[k + 3] & 0x0F) << 8) | sec[k + 4];
      uint32_t kind = kind_of(type);
      bool video = kind == TSM_KIND_H264;
      if (kind && !(video && p->has_video) && (video || p->audio < kMaxAudio) && !stream_by_pid(m, pid)) {
        Stream* s = push_stream(m, *p);
        if (!s) return done(TSM_ERR_ALLOC, __LINE__);
        set_kind(*p, *s, kind);
        s->pid = pid;
        s->desc_len = dl <= kMaxDescBytes && k + 5 + dl <= n - 4 ? dl : 0;
        std::memcpy(s->desc, sec + k + 5, s->desc_len);
        if (video) {
          p->has_video = true;
          if (p->pcr_pid == pid) p->pcr_stream = (int32_t)(p->count - 1);
        } else {
          p->audio++;
        }
      }
      k += 5 + dl;
    }
  }
  scan_tail(r);
  read_trailer(r);
  // The table handed back to the caller.
  m->append = static_cast<tsm_append_program*>(zalloc(m, sizeof(tsm_append_program) * m->nprograms));
  if (!m->append) return done(TSM_ERR_ALLOC, __LINE__);
  m->append_count = m->nprograms;
  for (uint32_t g = 0; g < m->nprograms; g++) {
    Program& p = m->programs[g];
    tsm_append_program& a = m->append[g];
    a.program_number = p.number;
    a.stream_count = p.count;
    a.streams = static_cast<tsm_append_stream*>(zalloc(m, sizeof(tsm_append_stream) * (p.count ? p.count : 1)));
    if (!a.streams) return done(TSM_ERR_ALLOC, __LINE__);
    for (uint32_t k = 0; k < p.count; k++) {
      for (uint32_t s = 0; s < m->nstreams; s++)
        if (m->gindex[s] == (k | g << 16)) a.streams[k].stream_id = s + 1;
      a.streams[k].stream_type = p.streams[k].type;
      a.streams[k].last_time_ms = (uintptr_t)p.streams[k].last_ms;
    }
  }
  return done(0, 0);
}

void table_from_record(const tsm_open_record* o, fio_slot_fn t[FIO_TABLE_SLOTS]) {
  auto slot = [](auto fn) { return reinterpret_cast<fio_slot_fn>(fn); };
  t[0] = slot(o->alloc);
  t[1] = slot(o->realloc);
  t[2] = slot(o->free);
  t[3] = slot(o->compare);
  t[4] = slot(o->copy);
  t[5] = slot(o->handed_on);
  t[6] = slot(o->fill);
  t[7] = slot(o->fopen);
  t[8] = slot(o->fclose);
  t[9] = slot(o->fread);
  t[10] = slot(o->fwrite);
  t[11] = slot(o->fseek);
  t[12] = slot(o->ftell);
  t[13] = slot(o->feof);
  t[14] = slot(o->fflush);
  t[15] = slot(o->fseek64);
  t[16] = slot(o->ftell64);
}

int32_t op_open(const tsm_open_record* o, tsm_open_output* out) {
  if (out) std::memset(out, 0, sizeof *out);
  if (!o || !o->alloc || !o->free || !o->realloc) return FAIL(nullptr, TSM_ERR_ALLOC);
  auto* m = static_cast<Inst*>(o->alloc(sizeof(Inst)));
  if (!m) return FAIL(nullptr, TSM_ERR_ALLOC);
  std::memset(m, 0, sizeof *m);
  hu_call_gate_init(&m->gate);
  m->alloc = o->alloc;
  m->free = o->free;
  m->realloc = o->realloc;
  m->fill = o->fill;
  auto fail = [&](int32_t code, int line) {
    if (m->file) __TS_MUX__fioClose(m->file);
    m->file = nullptr;
    destroy(m);
    set_error(nullptr, code, line);
    return 0;
  };
  if (o->packet_mode == 0) m->packet_size = 188, m->packet_offset = 0;
  else if (o->packet_mode == 1) m->packet_size = 192, m->packet_offset = 4;
  else return fail(TSM_ERR_PACKET_MODE, __LINE__);
  m->psi_ms = (uint32_t)o->psi_interval_ms;
  m->psi_ticks = m->psi_ms * 90;
  m->pcr_lead_ms = (uint32_t)o->pcr_lead_ms;
  m->flags = (uint32_t)o->flags;
  m->next_program = 1;
  m->next_pmt_pid = 256;
  m->next_pcr_pid = kFirstPcrPid;
  if ((m->flags & TSM_FLAG_SELF_WRITE) && (m->flags & TSM_FLAG_SINGLE_PROGRAM))
    return fail(TSM_ERR_FLAGS, __LINE__);
  uint32_t cache = (uint32_t)o->cache_size;
  if (cache == 0) cache = 6144;
  else if (cache < 512) cache = 512;
  fio_slot_fn table[FIO_TABLE_SLOTS];
  table_from_record(o, table);
  __TS_MUX__fioSetFunc(table);
  bool memory = m->flags & TSM_FLAG_MEMORY;
  if ((m->flags & TSM_FLAG_APPEND) && !memory) {
    TSM_SetMemFuncsForAppend((void*)&o->alloc);
    if (!o->file_name || !o->fopen) return fail(TSM_ERR_OPEN_FILE, __LINE__);
    m->file = __TS_MUX__fioOpen(o->file_name, 0x210, cache, 0, 0);
    if (m->file) {
      // A recording whose end the host's 32-bit seek and tell cannot reach
      // is not continued from 0 as if new: the open fails.
      if (!(o->fseek64 && o->ftell64) &&
          (!o->fseek || !o->fread ||
           fio_host_past_32bit(m->file->c.file, reinterpret_cast<int (*)(void*, int32_t, int)>(o->fseek),
                               reinterpret_cast<size_t (*)(void*, size_t, size_t, void*)>(o->fread))))
        return fail(TSM_ERR_APPEND_END, __LINE__);
      if (TSM_GetAppendInfo(m) && m->append) {
        if (out) out->append = m->append, out->append_count = m->append_count;
      } else if (__atomic_load_n(&m->err, __ATOMIC_RELAXED) == TSM_ERR_APPEND_END) {
        return fail(TSM_ERR_APPEND_END, __atomic_load_n(&m->err_line, __ATOMIC_RELAXED));
      } else {
        reset_collected(m);
      }
      __TS_MUX__fioClose(m->file);
      m->file = nullptr;
    }
    m->file = __TS_MUX__fioOpen(o->file_name, 0x240, cache, 0, 0);
    if (!m->file) return fail(TSM_ERR_OPEN_FILE, __LINE__);
  }
  if (memory) {
    m->mem = static_cast<uint8_t*>(m->alloc(kMemInitial));
    if (!m->mem) return fail(TSM_ERR_ALLOC, __LINE__);
    m->mem_cap = kMemInitial;
    m->total = 0;
  } else {
    if (!m->file) {
      if (!o->file_name || !o->fopen) return fail(TSM_ERR_OPEN_FILE, __LINE__);
      m->file = __TS_MUX__fioOpen(o->file_name, 0x220, cache, 0, 0);
      if (!m->file) return fail(TSM_ERR_OPEN_FILE, __LINE__);
    }
    m->total = 188;
  }
  m->work = static_cast<uint8_t*>(m->alloc(kWorkSize));
  if (!m->work) return fail(TSM_ERR_ALLOC, __LINE__);
  if (out) out->handle = m;
  return 1;
}

}  // namespace

extern "C" void TSM_SetMemFuncsForAppend(void* word4) {
  if (!word4) return;
  auto* w = static_cast<void* const*>(word4);
  g_append.alloc = reinterpret_cast<tsm_alloc_fn>(w[0]);
  g_append.free = reinterpret_cast<tsm_free_fn>(w[1]);
  g_append.compare = reinterpret_cast<tsm_compare_fn>(w[2]);
  g_append.copy = reinterpret_cast<tsm_copy_fn>(w[3]);
  g_append.fill = reinterpret_cast<tsm_fill_fn>(w[5]);
  g_append.realloc = reinterpret_cast<tsm_realloc_fn>(w[6]);
}

namespace {

// A call on an instance. The host's file and memory functions run inside
// calls: a close made from one of them (the host's write closing the
// muxer) cannot wait for the call it is in, so the last call out closes.
class MuxCall {
 public:
  explicit MuxCall(Inst* m) : m_(m), call_(&m->gate) {}
  ~MuxCall() {
    if (m_ != nullptr && call_.leave()) op_close(m_);
  }
  MuxCall(const MuxCall&) = delete;
  MuxCall& operator=(const MuxCall&) = delete;
  explicit operator bool() const { return static_cast<bool>(call_); }
  // The closer frees the instance with the gate.
  void release() {
    call_.release();
    m_ = nullptr;
  }

 private:
  Inst* m_;
  hu::OwnCall call_;
};

}  // namespace

extern "C" int32_t TSM_GetAppendInfo(void* instance) {
  auto* m = static_cast<Inst*>(instance);
  if (!m) return 0;
  MuxCall call(m);
  if (!call || !m->file) return 0;
  return get_append_info(m);
}

extern "C" int32_t QVR_TS_MUX(int32_t op, void* handle, void* in, void* out) {
  auto* m = static_cast<Inst*>(handle);
  if (!m) {
    switch (op) {
      case TSM_OP_LAST_ERROR:
        return __atomic_load_n(&g_tsm_lLastError, __ATOMIC_RELAXED);
      case TSM_OP_OPEN:
        return op_open(static_cast<const tsm_open_record*>(in), static_cast<tsm_open_output*>(out));
      case TSM_OP_CLOSE:
      case TSM_OP_WRITE:
      case TSM_OP_WRITE_PCR:
      case TSM_OP_ADD_PROGRAM:
      case TSM_OP_ADD_STREAM:
        return FAIL(nullptr, TSM_ERR_NO_INSTANCE);
      default:
        set_error(nullptr, TSM_ERR_BAD_OP, __LINE__);
        return 0;
    }
  }
  MuxCall call(m);
  if (!call) {
    // Being closed: the instance is as good as gone.
    if (op == TSM_OP_LAST_ERROR) return TSM_ERR_NO_INSTANCE;
    set_error(nullptr, TSM_ERR_NO_INSTANCE, __LINE__);
    return 0;
  }
  if (op == TSM_OP_LAST_ERROR) return __atomic_load_n(&m->err, __ATOMIC_RELAXED);
  set_error(m, 0, 0);
  switch (op) {
    case TSM_OP_OPEN:
      return op_open(static_cast<const tsm_open_record*>(in), static_cast<tsm_open_output*>(out));
    case TSM_OP_CLOSE:
      // Once the calls in progress have left (a write waiting on a slow
      // host write ends it first); from inside a call, as it leaves.
      if (hu::close_owned(&m->gate, 1) == hu::CloseBy::kNow) {
        call.release();
        op_close(m);
      }
      return 0;
    case TSM_OP_WRITE:
      return op_write(m, static_cast<const tsm_frame_record*>(in), static_cast<tsm_write_output*>(out));
    case TSM_OP_WRITE_PCR:
      return op_write_pcr(m, static_cast<const tsm_pcr_record*>(in), static_cast<tsm_write_output*>(out));
    case TSM_OP_ADD_PROGRAM:
      return op_add_program(m, static_cast<const tsm_program_record*>(in), static_cast<tsm_id_output*>(out));
    case TSM_OP_ADD_STREAM:
      return op_add_stream(m, static_cast<const tsm_stream_record*>(in), static_cast<tsm_id_output*>(out));
    default:
      set_error(m, TSM_ERR_BAD_OP, __LINE__);
      return 0;
  }
}

// Every code has its text: a code added without one fails the build.
extern "C" const char* tsm_err_name(int32_t code) {
  switch (static_cast<tsm_err>(code)) {
    case TSM_ERR_ALLOC: return "out of memory";
    case TSM_ERR_OPEN_FILE: return "cannot open the file";
    case TSM_ERR_SHORT_WRITE: return "short write";
    case TSM_ERR_NO_PAT: return "no PAT to append to";
    case TSM_ERR_NO_PMT: return "no PMT to append to";
    case TSM_ERR_APPEND_TABLE: return "append table unusable";
    case TSM_ERR_APPEND_END: return "cannot reach the end of the file to append to";
    case TSM_ERR_PACKET_MODE: return "unknown packet mode";
    case TSM_ERR_BAD_OP: return "invalid operation";
    case TSM_ERR_NO_INSTANCE: return "no instance";
    case TSM_ERR_NO_PROGRAM: return "no such program";
    case TSM_ERR_NO_STREAM: return "no such stream";
    case TSM_ERR_FLAGS: return "invalid flags";
    case TSM_ERR_SECOND_PROGRAM: return "second program in single-program layout";
    case TSM_ERR_SECOND_VIDEO: return "second video stream";
    case TSM_ERR_AUDIO_COUNT: return "too many audio streams";
    case TSM_ERR_KIND: return "unknown stream kind";
    case TSM_ERR_DESCRIPTORS: return "descriptors do not fit";
  }
  return "unknown";
}
