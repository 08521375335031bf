// MP4 demuxer front end: library-wide host pointers, up to four cached
// readers, the 480-byte information record, packets per stream kind,
// stream selection and avcC parsing. The core (boxes, sample tables,
// fragments) is libavformat over the readers.
#include <mp4_dmx.h>

#include <hu/utf8.h>

#include "figures.h"
#include "reader_source.h"
#include "scan_limit.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

namespace {

// Result codes of this front end; mp4_dmx_err_name() gives each its text.
enum Mp4DmxErr : int32_t {
  kErrSeek = -27007,
  kErrPast32Bit = -27008,
  kErrEnd = -27010,
  kErrOpen = -27013,
  kErrAudioIndex = -27021,
  kErrVideoIndex = -27022,
  kErrSubIndex = -27023,
  kErrNoMem = -27101,
  kErrBadOp = -27102,
  kErrParse = -27105,
  kErrAvcc = -27202,
};

using Source = dmxio::ReaderSource<mp4_dmx_bitstream, mp4_dmx_bs_read_bytes, mp4_dmx_bs_fseek, kErrEnd>;
// A reader that fell back to another reader's handle re-seeks it each time.
using SharedSource =
    dmxio::ReaderSource<mp4_dmx_bitstream, mp4_dmx_bs_read_bytes, mp4_dmx_bs_fseek_reset, kErrEnd>;

// Packets of one kind read ahead by the joint pass, waiting for their
// kind. Their bytes are copied into large blocks of host memory, so a
// waiting packet costs no allocation of its own and the core's packet
// buffer is reused as with a plain read loop. A block lives while a waiting
// packet or the packet last handed out of this queue lies in it.
class PacketQueue {
 public:
  PacketQueue() = default;
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;
  ~PacketQueue() {
    items_.clear();
    handed_ = nullptr;
    for (Block& b : blocks_) mp4_dmx_io_free(b.buf);
  }
  bool empty() const { return items_.empty(); }
  uint64_t bytes() const { return bytes_; }
  bool used() const { return used_; }

  // False without memory (nothing is queued then).
  bool push(const avdmx_packet& p) {
    uint32_t n = p.size > 0 ? (uint32_t)p.size : 0;
    if (blocks_.empty() || blocks_.back().cap - blocks_.back().used < n) {
      uint32_t cap = n > kBlock ? n : kBlock;
      auto* buf = static_cast<uint8_t*>(mp4_dmx_io_malloc(cap));
      if (!buf) return false;
      blocks_.push_back(Block{buf, cap, 0, 0});
    }
    Block& b = blocks_.back();
    Item it{p, &b};
    it.p.data = b.buf + b.used;
    if (n) mp4_dmx_io_memcpy(b.buf + b.used, p.data, n);
    b.used += n;
    b.live++;
    items_.push_back(it);
    bytes_ += n;
    used_ = true;
    return true;
  }
  // The oldest packet; its bytes stay valid until the next pop or
  // hand_elsewhere.
  avdmx_packet pop() {
    Item it = items_.front();
    items_.pop_front();
    bytes_ -= it.p.size > 0 ? (uint64_t)it.p.size : 0;
    drop_handed();
    handed_ = it.block;
    trim();
    return it.p;
  }
  // The kind's next packet came from elsewhere: the last one popped is done.
  void hand_elsewhere() {
    drop_handed();
    trim();
  }
  // Drops what waits; the packet handed out last stays valid.
  void clear() {
    for (Item& it : items_) it.block->live--;
    items_.clear();
    bytes_ = 0;
    trim();
  }

 private:
  static constexpr uint32_t kBlock = 1u << 20;
  struct Block {
    uint8_t* buf;
    uint32_t cap, used, live;
  };
  struct Item {
    avdmx_packet p;
    Block* block;  // deque elements keep their address across push_back/pop_front
  };
  void drop_handed() {
    if (handed_) handed_->live--;
    handed_ = nullptr;
  }
  // Frees the oldest blocks nothing lies in; the newest one is kept for reuse.
  void trim() {
    while (!blocks_.empty() && blocks_.front().live == 0) {
      if (blocks_.size() == 1) {
        blocks_.front().used = 0;
        break;
      }
      mp4_dmx_io_free(blocks_.front().buf);
      blocks_.pop_front();
    }
  }
  std::deque<Item> items_;
  std::deque<Block> blocks_;
  Block* handed_ = nullptr;
  uint64_t bytes_ = 0;
  bool used_ = false;  // anything was ever queued
};

struct Mp4Instance {
  // Calls of other threads in progress; close waits for them.
  hu_call_gate gate;
  mp4_dmx_bitstream readers[4];
  void* files[4];
  int reader_count;
  uint32_t options;
  int64_t file_size;
  Source sources[4];
  SharedSource shared_sources[4];
  int on_shared_handle[4];
  avdmx_core* cores[4];  // 0 information; 1 video, 2 audio, 3 other packets
  mp4_stream_table table;
  int32_t stream_index[MP4_MAX_STREAMS];  // core stream of each table entry
  int32_t cur_video, cur_audio, cur_sub;
  mp4_info_record info;
  uintptr_t core_value;
  int fragmented;
  uintptr_t* avc;
  int64_t current_ms;  // playing time: the last packet handed out
  int64_t audio_skip_before;  // a new audio stream starts at this time
  // Video and audio are read in one pass by cores[0] (the core that parsed
  // the file at open); a packet of the kind not asked for waits in its
  // kind's queue. A kind whose queue outgrows kQueueCap, or whose stream is
  // switched, gets a core of its own (slot 1 or 2) and leaves the pass.
  PacketQueue queue[3];
  avdmx_held* handed[3];      // the packet handed out last per kind, kept alive (one per kind, reused)
  int own_core[3];            // 1: the kind reads from cores[slot]
  uint64_t delivered[3];      // packets of the kind handed out since the last seek
  uint64_t skip[3];           // a new own core passes over this many first
  int seeked;                 // the last seek, which a new own core repeats
  int64_t seek_ms;
  int32_t seek_forward;
  int64_t audio_seek_ms;      // audio's part of it: from the video key frame's time
  int32_t audio_seek_forward;
};

constexpr uint64_t kQueueCap = 4u << 20;

avdmx_io source_io(Mp4Instance* m, int i) {
  return m->on_shared_handle[i] ? m->shared_sources[i].io() : m->sources[i].io();
}

char g_name[256];
char g_text1[64];
char g_text2[64];

// Calls of several threads may set it at once (one refused by a close in
// progress while another ends).
void set_last_error(int32_t code) { __atomic_store_n(&gMp4DmxLastErrorCode, code, __ATOMIC_RELAXED); }

int32_t fail(int32_t code) {
  set_last_error(code);
  return code;
}

uint32_t wave_tag(const char* codec) {
  struct M { const char* name; uint32_t tag; };
  static const M kMap[] = {{"aac", 255}, {"mp3", 85}, {"mp2", 80}, {"mp1", 80}, {"ac3", 8192},
                           {"eac3", 8200}, {"dts", 8193}, {"pcm_s16le", 1}, {"pcm_s24le", 1},
                           {"pcm_u8", 1}, {"pcm_s16be", 8}, {"alac", 41388}, {"flac", 61868},
                           {"vorbis", 26447}, {"amr_nb", 87}, {"amr_wb", 88}, {"qcelp", 52224},
                           {"evrc", 52480}, {"pcm_alaw", 6}, {"pcm_mulaw", 7}, {"adpcm_ima_qt", 65553}};
  for (const M& m : kMap)
    if (std::strcmp(m.name, codec) == 0) return m.tag;
  return 0;
}

void close_instance(Mp4Instance* m) {
  for (int k = 1; k < 3; k++) {
    avdmx_release(m->handed[k]);
  }
  for (auto*& c : m->cores)
    if (c) avdmx_close(c), c = nullptr;
  while (m->table.count) mp4_format_remove_stream(&m->table);
  for (int i = 0; i < m->reader_count; i++) mp4_dmx_close_bitstream(&m->readers[i]);
  for (int i = 1; i < 4; i++)
    if (m->files[i] && m->files[i] != m->files[0]) mp4_dmx_io_fclose(m->files[i]);
  if (m->files[0]) mp4_dmx_io_fclose(m->files[0]);
  if (m->avc) mp4_dmx_io_free(m->avc);
  hu_call_gate_destroy(&m->gate);
  m->~Mp4Instance();
  mp4_dmx_io_free(m);
}

// True when a top-level 'moof' or 'mvex' appears (fragmented file).
bool scan_fragmented(Source* s) {
  int64_t at = 0;
  for (int i = 0; i < 64; i++) {
    uint8_t h[16];
    s->pos = at;
    if (Source::read(s, h, 8) != 8) return false;
    uint64_t size = (uint64_t)h[0] << 24 | (uint64_t)h[1] << 16 | (uint64_t)h[2] << 8 | h[3];
    if (std::memcmp(h + 4, "moof", 4) == 0) return true;
    if (std::memcmp(h + 4, "moov", 4) == 0) {
      // mvex inside moov
      int64_t end = at + (int64_t)size, in = at + 8;
      for (int j = 0; j < 64 && in + 8 <= end; j++) {
        s->pos = in;
        if (Source::read(s, h, 8) != 8) return false;
        uint64_t sz = (uint64_t)h[0] << 24 | (uint64_t)h[1] << 16 | (uint64_t)h[2] << 8 | h[3];
        if (std::memcmp(h + 4, "mvex", 4) == 0) return true;
        if (sz < 8) break;
        in += (int64_t)sz;
      }
    }
    if (size == 1) {
      if (Source::read(s, h + 8, 8) != 8) return false;
      size = 0;
      for (int b = 8; b < 16; b++) size = size << 8 | h[b];
    }
    if (size < 8) return false;
    at += (int64_t)size;
  }
  return false;
}

int64_t bit_rate(const avdmx_stream* s) {
  if (s->bit_rate > 0) return s->bit_rate;
  return 0;
}

void fill_video(Mp4Instance* m, int32_t t) {
  mp4_info_record& r = m->info;
  mp4_stream* st = m->table.streams[t];
  const avdmx_stream* s = avdmx_stream_at(m->cores[0], m->stream_index[t]);
  r.w[MP4I_V_WIDTH] = (uintptr_t)st->format.width;
  r.w[MP4I_V_HEIGHT] = (uintptr_t)st->format.height;
  r.w[MP4I_V_FOURCC] = st->format.fourcc;
  r.w[MP4I_V_NAME] = (uintptr_t)mp4_video_codec_name(st->format.fourcc);
  r.w[MP4I_V_CONF] = (uintptr_t)s->extra;
  r.w[MP4I_V_CONF_LEN] = (uintptr_t)s->extra_size;
  r.w[MP4I_V_BITRATE] = (uintptr_t)bit_rate(s);
  r.w[MP4I_V_FPS] = s->fps_num > 0 && s->fps_den > 0 ? (uintptr_t)((int64_t)s->fps_num * 1000 / s->fps_den) : 0;
}

void fill_audio(Mp4Instance* m, int32_t t) {
  mp4_info_record& r = m->info;
  mp4_stream* st = m->table.streams[t];
  const avdmx_stream* s = avdmx_stream_at(m->cores[0], m->stream_index[t]);
  r.w[MP4I_A_RATE] = st->format.sample_rate;
  r.w[MP4I_A_BITS] = st->format.bits;
  r.w[MP4I_A_CHANNELS] = st->format.channels;
  r.w[MP4I_A_TAG] = st->format.tag;
  r.w[MP4I_A_NAME] = (uintptr_t)mp4_audio_codec_name(st->format.tag);
  r.w[MP4I_A_CONF] = (uintptr_t)s->extra;
  r.w[MP4I_A_CONF_LEN] = (uintptr_t)s->extra_size;
  r.w[MP4I_A_BITRATE] = (uintptr_t)bit_rate(s);
  r.w[MP4I_A_ALIGN] = st->format.block_align;
  r.w[MP4I_A_AVG_BYTES] = st->format.avg_bytes;
}

int32_t build_table(Mp4Instance* m, const char* name) {
  mp4_info_record& r = m->info;
  std::memset(&r, 0, sizeof r);
  const char* base = name;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  // Texts handed on are valid UTF-8, cut between characters.
  hu_utf8_fix(base, std::strlen(base), g_name, sizeof g_name);
  r.w[0] = (uintptr_t)g_name;
  r.w[1] = (uintptr_t)g_text1;
  r.w[2] = (uintptr_t)g_text2;
  // The core's texts: the major brand and the writing application.
  const char* brand = avdmx_metadata(m->cores[0], "major_brand");
  const char* encoder = avdmx_metadata(m->cores[0], "encoder");
  hu_utf8_fix(brand ? brand : "", brand ? std::strlen(brand) : 0, g_text1, sizeof g_text1);
  hu_utf8_fix(encoder ? encoder : "", encoder ? std::strlen(encoder) : 0, g_text2, sizeof g_text2);
  uint64_t size = m->file_size == INT64_MAX ? 0 : (uint64_t)m->file_size;
  r.w[MP4I_SIZE_LO] = (uint32_t)size;
  r.w[MP4I_SIZE_HI] = (uint32_t)(size >> 32);
  m->cur_video = m->cur_audio = m->cur_sub = -1;
  int64_t longest = 0;
  for (int32_t i = 0; i < avdmx_stream_count(m->cores[0]); i++) {
    const avdmx_stream* s = avdmx_stream_at(m->cores[0], i);
    uint32_t kind = s->kind == AVDMX_KIND_VIDEO ? 1 : s->kind == AVDMX_KIND_AUDIO ? 2 : s->kind == AVDMX_KIND_SUBTITLE ? 4 : 0;
    if (!kind) continue;
    mp4_stream* st = mp4_format_add_stream(&m->table, kind);
    if (!st) break;
    int32_t t = (int32_t)m->table.count - 1;
    m->stream_index[t] = i;
    if (kind == 1) {
      st->format.width = (int32_t)dmxfig::picture_side(s->width);
      st->format.bits_per_pixel = 24;
      mp4_format_video_fixup(&st->format, s->codec_tag, s->height);
      r.w[MP4I_V_COUNT]++;
      r.w[MP4I_V_MASK] |= 1u << t;
      if (m->cur_video < 0) m->cur_video = t, r.w[MP4I_V_FIRST] = (uintptr_t)t;
    } else if (kind == 2) {
      st->format.sample_rate = dmxfig::sample_rate(s->sample_rate);
      st->format.channels = dmxfig::channels(s->channels);
      st->format.bits = s->bits_per_sample > 0 ? (uint32_t)s->bits_per_sample : 16;
      st->format.block_align = (uint32_t)s->block_align;
      st->format.avg_bytes = (uint32_t)(s->bit_rate / 8);
      st->format.tag = wave_tag(s->codec_name);
      mp4_format_audio_fixup(&st->format);
      r.w[MP4I_A_COUNT]++;
      r.w[MP4I_A_MASK] |= 1u << t;
      if (m->cur_audio < 0) m->cur_audio = t, r.w[MP4I_A_FIRST] = (uintptr_t)t;
    } else {
      r.w[MP4I_S_MASK] |= 1u << t;
      if (m->cur_sub < 0) m->cur_sub = t, r.w[MP4I_S_FIRST] = (uintptr_t)t;
    }
    // The end of presentation: a stream an edit list starts late ends late.
    int64_t end = s->duration_ms;
    if (end >= 0 && s->start_ms != INT64_MIN && s->start_ms > 0 && end <= INT64_MAX - s->start_ms) end += s->start_ms;
    if (end > longest) longest = end;
  }
  if (m->table.count == 0) return kErrParse;
  int64_t d = avdmx_duration_ms(m->cores[0]);
  if (m->fragmented && d > longest) longest = d;
  r.w[MP4I_DURATION] = (uintptr_t)longest;
  r.w[MP4I_STREAMS] = m->table.count;
  r.w[MP4I_SEEKABLE] = m->cur_video < 0 ? 1 : 0;
  r.w[MP4I_FRAGMENTED] = (uintptr_t)m->fragmented;
  if (m->cur_video >= 0) fill_video(m, m->cur_video);
  if (m->cur_audio >= 0) fill_audio(m, m->cur_audio);
  return 0;
}

template <typename Bail>
int32_t open_instance(Mp4Instance* m, uint32_t o, mp4_open_record* rec, mp4_info_record* out, Mp4Instance** hp,
                      Bail& bail);

int32_t open(int32_t op, Mp4Instance** hp, mp4_open_record* rec, mp4_info_record* out) {
  set_last_error(0);
  if (!hp || !rec) return fail(kErrOpen);
  *hp = nullptr;
  const media_mp4_host_record& h = rec->host;
  if (!h.malloc || !h.free || !h.memcpy || !h.memset || !h.realloc || !h.fopen || !h.fread ||
      !h.fseek || !h.ftell || !h.fclose)
    return fail(kErrOpen);
  mp4_dmx_io_install(&h);
  void* mem = mp4_dmx_io_malloc(sizeof(Mp4Instance));
  if (!mem) return fail(kErrNoMem);
  mp4_dmx_io_memset(mem, 0, sizeof(Mp4Instance));
  Mp4Instance* m = nullptr;
  try {
    m = new (mem) Mp4Instance{};
  } catch (const std::bad_alloc&) {
    mp4_dmx_io_free(mem);
    return fail(kErrNoMem);
  }
  hu_call_gate_init(&m->gate);
  uint32_t o = 0;
  const uint32_t bits[6] = {0x01, 0x02, 0x04, 0x08, 0x20, 0x40};
  for (int i = 0; i < 6; i++)
    if (rec->opt[i] && !(op == 7 && i < 2)) o |= bits[i];
  if (op == 7) o |= 0x10;
  m->options = o;
  auto bail = [&](int32_t code) {
    close_instance(m);
    return fail(code);
  };
  // What the instance made so far goes with it when memory runs out.
  try {
    return open_instance(m, o, rec, out, hp, bail);
  } catch (const std::bad_alloc&) {
    return bail(kErrNoMem);
  }
}

template <typename Bail>
int32_t open_instance(Mp4Instance* m, uint32_t o, mp4_open_record* rec, mp4_info_record* out, Mp4Instance** hp,
                      Bail& bail) {
  if (!rec->name || !(m->files[0] = mp4_dmx_io_fopen(rec->name, "rb"))) return bail(kErrOpen);
  m->file_size = INT64_MAX;
  if (!(o & 0x08)) {
    void* f = m->files[0];
    if (mp4_dmx_io_fseek64 && mp4_dmx_io_ftell64) {
      if (mp4_dmx_io_fseek64(f, 0, SEEK_END) != 0) return bail(kErrSeek);
      m->file_size = mp4_dmx_io_ftell64(f);
      if (mp4_dmx_io_fseek64(f, 0, SEEK_SET) != 0) return bail(kErrSeek);
    } else {
      // Positions the 32-bit pair cannot give would be cut to their low word.
      if (fio_host_past_32bit(f, mp4_dmx_io_fseek, mp4_dmx_io_fread)) return bail(kErrPast32Bit);
      if (mp4_dmx_io_fseek(f, 0, SEEK_END) != 0) return bail(kErrSeek);
      m->file_size = mp4_dmx_io_ftell(f);
      if (mp4_dmx_io_fseek(f, 0, SEEK_SET) != 0) return bail(kErrSeek);
    }
    if (m->file_size < 0) return bail(kErrSeek);
  }
  uint32_t sizes[4] = {(uint32_t)rec->cache1, (uint32_t)rec->cache[0], (uint32_t)rec->cache[1], (uint32_t)rec->cache[2]};
  m->reader_count = (o & 0x20) ? 1 : 4;
  for (int i = 0; i < m->reader_count; i++) {
    if (i > 0) {
      m->files[i] = mp4_dmx_io_fopen(rec->name, "rb");
      if (!m->files[i]) {
        m->files[i] = m->files[0];
        m->on_shared_handle[0] = m->on_shared_handle[i] = 1;
      }
    }
    if (mp4_dmx_open_bitstream(&m->readers[i], sizes[i] ? sizes[i] : 1024, m->files[i]) != 0) {
      m->reader_count = i;
      return bail(kErrNoMem);
    }
    m->sources[i] = Source{&m->readers[i], 0, m->file_size, -1, 0, &m->gate};
    m->shared_sources[i] = SharedSource{&m->readers[i], 0, m->file_size, -1, 1, &m->gate};
  }
  m->fragmented = scan_fragmented(&m->sources[0]) ? 1 : 0;
  m->sources[0].pos = 0;
  m->sources[0].at = -1;
  avdmx_io io = source_io(m, 0);
  if (avdmx_open(&m->cores[0], &io, "mov") != AVDMX_OK) {
    m->cores[0] = nullptr;
    return bail(kErrParse);
  }
  int32_t r = build_table(m, rec->name);
  if (r) return bail(r);
  avdmx_read_direct(m->cores[0], 1);
  if (out) {
    *out = m->info;
    out->w[MP4I_PACKET] = (uintptr_t)m;
  }
  *hp = m;
  return 0;
}

int32_t current_stream(const Mp4Instance* m, int slot);

// A core's seek finds its key frame in the current video stream when it
// reads it (else in the first stream it reads).
int32_t seek_core(Mp4Instance* m, avdmx_core* c, int64_t ms, int32_t forward) {
  int32_t video = current_stream(m, 1);
  const avdmx_stream* s = video >= 0 ? avdmx_stream_at(c, video) : nullptr;
  avdmx_set_seek_stream(c, s ? video : -1);
  avdmx_set_seek_scan_limit(c, dmxio::kSeekScanBytes);
  return avdmx_seek(c, ms, forward);
}

// The core reading packets of one kind (1 video, 2 audio, 3 other).
avdmx_core* core_for(Mp4Instance* m, int slot) {
  if (m->cores[slot]) return m->cores[slot];
  if (m->reader_count <= slot) {
    // Only reader 1: the cores share it, each with its own position.
    m->sources[slot] = Source{&m->readers[0], 0, m->file_size, -1, 1, &m->gate};
    m->sources[0].shared = 1;
  }
  m->sources[slot].pos = 0;
  m->sources[slot].at = -1;
  m->shared_sources[slot].pos = 0;
  avdmx_io io = m->reader_count <= slot ? m->sources[slot].io() : source_io(m, slot);
  if (avdmx_open_packets(&m->cores[slot], &io, "mov") != AVDMX_OK) {
    m->cores[slot] = nullptr;
    return nullptr;
  }
  avdmx_read_direct(m->cores[slot], 1);
  // Each core reads the samples of its own kind only.
  int32_t want = slot == 1 ? AVDMX_KIND_VIDEO : (slot == 2 ? AVDMX_KIND_AUDIO : AVDMX_KIND_SUBTITLE);
  for (int32_t i = 0; i < avdmx_stream_count(m->cores[slot]); i++)
    avdmx_set_discard(m->cores[slot], i, avdmx_stream_at(m->cores[slot], i)->kind != want);
  if (slot < 3) {
    m->own_core[slot] = 1;
    if (m->seeked && seek_core(m, m->cores[slot], slot == 2 ? m->audio_seek_ms : m->seek_ms,
                               slot == 2 ? m->audio_seek_forward : m->seek_forward) != AVDMX_OK) {
      avdmx_close(m->cores[slot]);
      m->cores[slot] = nullptr;
      return nullptr;
    }
  }
  return m->cores[slot];
}

int32_t current_stream(const Mp4Instance* m, int slot) {
  int32_t cur = slot == 1 ? m->cur_video : m->cur_audio;
  return cur >= 0 ? m->stream_index[cur] : -1;
}

// The kind leaves the joint pass: what waits for it is dropped, and its own
// core (made on its next read) passes over what was handed out already.
void leave_joint(Mp4Instance* m, int slot) {
  if (m->own_core[slot]) return;
  m->own_core[slot] = 1;
  m->queue[slot].clear();
  m->skip[slot] = m->delivered[slot];
}

// The joint pass: the next packet of `slot`'s current stream, moved into
// the kind's held packet so that it outlives reads for the other kind. A
// packet of the other kind waits in that kind's queue.
int32_t joint_read(Mp4Instance* m, int slot, avdmx_packet* out) {
  PacketQueue& q = m->queue[slot];
  if (!q.empty()) {
    *out = q.pop();
    return AVDMX_OK;
  }
  int other = 3 - slot;
  for (;;) {
    avdmx_packet p{};
    int32_t r = avdmx_read(m->cores[0], &p);
    if (r != AVDMX_OK) return r;
    int to = p.stream == current_stream(m, slot) ? slot : (p.stream == current_stream(m, other) ? other : 0);
    if (to == 0 || (to == other && m->own_core[other])) continue;
    if (to == slot) {
      avdmx_held* h = avdmx_hold_into(m->cores[0], m->handed[slot]);
      if (!h) return AVDMX_NOMEM;
      m->handed[slot] = h;
      q.hand_elsewhere();
      *out = p;  // the data moved with the packet, it did not move in memory
      return AVDMX_OK;
    }
    if (m->queue[other].bytes() + (uint64_t)p.size > kQueueCap) {
      leave_joint(m, other);  // nobody reads it: it will read on its own
      continue;
    }
    if (!m->queue[other].push(p)) return AVDMX_NOMEM;
  }
}

int32_t get_packet(Mp4Instance* m, uintptr_t* in, mp4_packet_out* out) {
  uint32_t kind = in ? (uint32_t)in[2] : 1;
  int slot = kind == 1 ? 1 : (kind == 2 ? 2 : 3);
  int32_t cur = kind == 1 ? m->cur_video : (kind == 2 ? m->cur_audio : m->cur_sub);
  if (out) std::memset(out, 0, sizeof *out);
  int32_t end = kind == 1 ? -2 : (kind == 2 ? -3 : -1);
  if (cur < 0) {
    fail(kErrEnd);
    return end;
  }
  bool joint = slot < 3 && !m->own_core[slot];
  avdmx_core* c = joint ? m->cores[0] : core_for(m, slot);
  if (!c) return fail(kErrParse);
  if (joint && m->delivered[1] + m->delivered[2] == 0 && !m->queue[1].used() && !m->queue[2].used()) {
    // The pass reads only the current video and audio streams.
    for (int32_t i = 0; i < avdmx_stream_count(c); i++)
      avdmx_set_discard(c, i, i != current_stream(m, 1) && i != current_stream(m, 2));
  }
  for (;;) {
    avdmx_packet p{};
    int32_t r = joint ? joint_read(m, slot, &p) : avdmx_read(c, &p);
    if (r == AVDMX_EOF) {
      fail(kErrEnd);
      return end;
    }
    if (r == AVDMX_NOMEM) return fail(kErrNoMem);
    if (r != AVDMX_OK) return fail(kErrParse);
    if (p.stream != m->stream_index[cur]) continue;
    if (slot < 3 && m->skip[slot] > 0) {
      m->skip[slot]--;  // handed out before this kind had a core of its own
      continue;
    }
    if (slot < 3) m->delivered[slot]++;
    if (kind == 2 && m->audio_skip_before > 0) {
      int64_t at = p.pts_ms != INT64_MIN ? p.pts_ms : p.dts_ms;
      if (at != INT64_MIN && at < m->audio_skip_before) continue;
      m->audio_skip_before = 0;
    }
    if (out) {
      out->data = p.data;
      out->size = (uintptr_t)p.size;
      out->kind = kind;
      out->stream = (uintptr_t)cur;
      out->key = (uintptr_t)p.key;
      int64_t t = p.pts_ms != INT64_MIN ? p.pts_ms : p.dts_ms;
      out->time_lo = (uint32_t)t;
      out->time_hi = (uint32_t)((uint64_t)t >> 32);  // one 32-bit word each
    }
    int64_t t = p.pts_ms != INT64_MIN ? p.pts_ms : p.dts_ms;
    if (t != INT64_MIN && kind != 4) m->current_ms = t;
    return 0;
  }
}

// In word 1 the seek mode: bit 0 takes the key frame at or after the target
// instead of the one at or before it.
int32_t seek(Mp4Instance* m, uintptr_t* in, mp4_packet_out* out) {
  int64_t t = in ? (int64_t)(intptr_t)in[0] : 0;
  int32_t forward = in && (in[1] & 1) ? 1 : 0;
  if (t < 0) t = 0;
  bool joint = !m->own_core[1] || !m->own_core[2];
  // Video first: audio then starts at its first sample at or after the key
  // frame's time, whichever core reads it.
  avdmx_core* vc = m->cur_video < 0 ? nullptr : (m->own_core[1] ? m->cores[1] : m->cores[0]);
  int64_t audio_ms = t;
  int32_t audio_forward = forward;
  if (vc) {
    if (seek_core(m, vc, t, forward) != AVDMX_OK) return fail(kErrSeek);
    int64_t key = avdmx_seek_landing_ms(vc);
    if (key != INT64_MIN) {
      key -= avdmx_start_ms(vc);
      audio_ms = key < 0 ? 0 : key;
      audio_forward = 1;
    }
  }
  for (int slot = 1; slot < 4; slot++) {
    avdmx_core* c = m->cores[slot];
    if (!c || c == vc) continue;
    if (seek_core(m, c, slot == 2 ? audio_ms : t, slot == 2 ? audio_forward : forward) != AVDMX_OK)
      return fail(kErrSeek);
  }
  if (joint && m->cores[0] != vc && seek_core(m, m->cores[0], t, forward) != AVDMX_OK) return fail(kErrSeek);
  m->audio_seek_ms = audio_ms;
  m->audio_seek_forward = audio_forward;
  for (int k = 1; k < 3; k++) {
    m->queue[k].clear();
    m->delivered[k] = 0;
    m->skip[k] = 0;
  }
  m->seeked = 1;
  m->seek_ms = t;
  m->seek_forward = forward;
  m->current_ms = t;
  m->audio_skip_before = 0;
  if (!out) return 0;
  uintptr_t want[3] = {0, 0, (uintptr_t)(m->cur_video >= 0 ? 1 : 2)};
  int32_t r = get_packet(m, want, out);
  return r < 0 && r > -4 ? fail(kErrSeek) : r;
}

// Puts a newly selected stream's core at the current playing time: video on
// the key frame at or before it, audio on the first sample at or after it
// (earlier ones are passed over by the next op 2), subtitles on the sample
// at or before it.
int32_t sync_sampleidx_pts(Mp4Instance* m, int slot, int32_t stream) {
  if (slot < 3) {
    // A switched stream reads on its own core from the playing time.
    leave_joint(m, slot);
    m->skip[slot] = 0;
  }
  // Reading from the start is no seek: until a seek, or a packet past the
  // file's start, the stream starts with its first packet (one before zero,
  // an encoder's priming, included) on a core that has read nothing yet. A
  // seek would trim what lies before the key frame it lands on.
  bool none_past_start = m->delivered[1] + m->delivered[2] == 0 || m->current_ms <= avdmx_start_ms(m->cores[0]);
  if (!m->seeked && none_past_start) {
    if (m->cores[slot]) {
      avdmx_close(m->cores[slot]);
      m->cores[slot] = nullptr;
    }
    return core_for(m, slot) ? 0 : fail(kErrParse);
  }
  avdmx_core* c = core_for(m, slot);
  if (!c) return fail(kErrParse);
  // The playing time as packets carry it; seeks count from the start.
  int64_t t = m->current_ms - avdmx_start_ms(c);
  if (avdmx_seek(c, t > 0 ? t : 0, 0) != AVDMX_OK) return fail(kErrSeek);
  (void)stream;
  return 0;
}

int32_t select_stream(Mp4Instance* m, uintptr_t* in, mp4_info_record* out) {
  if (in) {
    uint32_t bits = (uint32_t)in[0];
    auto check = [&](uintptr_t idx, uint32_t kind) {
      return idx < m->table.count && m->table.streams[idx]->kind == kind;
    };
    if ((bits & 1) && !check(in[1], 1)) return fail(kErrVideoIndex);
    if ((bits & 2) && !check(in[2], 2)) return fail(kErrAudioIndex);
    if ((bits & 4) && !check(in[3], 4)) return fail(kErrSubIndex);
    if ((bits & 1) && (int32_t)in[1] != m->cur_video) {
      m->cur_video = (int32_t)in[1];
      int32_t r = sync_sampleidx_pts(m, 1, m->stream_index[m->cur_video]);
      if (r) return r;
      fill_video(m, m->cur_video);
    }
    if ((bits & 2) && (int32_t)in[2] != m->cur_audio) {
      m->cur_audio = (int32_t)in[2];
      int32_t r = sync_sampleidx_pts(m, 2, m->stream_index[m->cur_audio]);
      if (r) return r;
      m->audio_skip_before = m->current_ms;
      fill_audio(m, m->cur_audio);
    }
    if ((bits & 4) && (int32_t)in[3] != m->cur_sub) {
      m->cur_sub = (int32_t)in[3];
      int32_t r = sync_sampleidx_pts(m, 3, m->stream_index[m->cur_sub]);
      if (r) return r;
    }
  }
  if (out) {
    *out = m->info;
    out->w[MP4I_PACKET] = (uintptr_t)m;
  }
  return 0;
}

int32_t avcc(uintptr_t* in) {
  if (!in) return fail(kErrAvcc);
  const uint8_t* d = reinterpret_cast<const uint8_t*>(in[0]);
  uint32_t n = (uint32_t)in[1];
  if (!d || n <= 6 || d[0] != 1) return fail(kErrAvcc);
  uint32_t sps = d[5] & 0x1F, at = 6;
  for (uint32_t i = 0; i < sps; i++) {
    if (at + 2 > n) return fail(kErrAvcc);
    at += 2 + ((uint32_t)d[at] << 8 | d[at + 1]);
    if (at > n) return fail(kErrAvcc);
  }
  if (at >= n) return fail(kErrAvcc);
  uint32_t pps = d[at++], pps_at = at;
  for (uint32_t i = 0; i < pps; i++) {
    if (at + 2 > n) return fail(kErrAvcc);
    at += 2 + ((uint32_t)d[at] << 8 | d[at + 1]);
    if (at > n) return fail(kErrAvcc);
  }
  auto* r = static_cast<uintptr_t*>(mp4_dmx_io_malloc((5 + 2 * (sps + pps)) * sizeof(uintptr_t)));
  if (!r) {
    set_last_error(kErrNoMem);
    return kErrAvcc;
  }
  uintptr_t* se = r + 5;
  uintptr_t* pe = se + 2 * sps;
  r[0] = sps, r[1] = (uintptr_t)se, r[2] = pps, r[3] = (uintptr_t)pe, r[4] = (d[4] & 3) + 1;
  at = 6;
  for (uint32_t i = 0; i < sps; i++) {
    uint32_t len = (uint32_t)d[at] << 8 | d[at + 1];
    se[2 * i] = (uintptr_t)(d + at + 2), se[2 * i + 1] = len;
    at += 2 + len;
  }
  at = pps_at;
  for (uint32_t i = 0; i < pps; i++) {
    uint32_t len = (uint32_t)d[at] << 8 | d[at + 1];
    pe[2 * i] = (uintptr_t)(d + at + 2), pe[2 * i + 1] = len;
    at += 2 + len;
  }
  in[2] = (uintptr_t)r;
  return 0;
}

}  // namespace

// Frees an avcC record of op 100.
extern "C" void mp4_dmx_free_avcc(void* record) {
  if (record && mp4_dmx_io_free) mp4_dmx_io_free(record);
}

static int32_t entry(int32_t op, void* handle, void* in, void* out) {
  auto** hp = static_cast<Mp4Instance**>(handle);
  auto* iw = static_cast<uintptr_t*>(in);
  if (op == 4096) {
    static char version[sizeof "QVR_MP4DMX_V3.04.09"];
    static char date[sizeof "2016-05-26/15:20"];
    std::memcpy(version, "QVR_MP4DMX_V3.04.09", sizeof version);
    std::memcpy(date, "2016-05-26/15:20", sizeof date);
    if (in) *static_cast<char**>(in) = version;
    if (out) *static_cast<char**>(out) = date;
    return 0;
  }
  if (op == 0 || op == 7) return open(op, hp, static_cast<mp4_open_record*>(in), static_cast<mp4_info_record*>(out));
  if (op == 100) {
    set_last_error(0);
    return avcc(iw);
  }
  Mp4Instance* m = hp ? *hp : nullptr;
  if (op == 1) {
    if (!m) return 0;
    // A read or seek in progress on another thread ends at its next refill
    // (its sources fail from now on) and is waited for; calls that start
    // from now on are answered as without an instance. From inside a call
    // (the host's read closing), the last call out tears it down.
    const hu::CloseBy by = hu::close_owned(&m->gate, 0);
    if (by == hu::CloseBy::kOther) return 0;
    *hp = nullptr;
    if (by == hu::CloseBy::kNow) close_instance(m);
    return 0;
  }
  set_last_error(0);
  if (op != 2 && op != 3 && op != 4 && op != 4097) return fail(kErrBadOp);
  if (!m) return fail(kErrBadOp);
  hu::OwnHandleCall<Mp4Instance> call(m, &m->gate, close_instance);
  if (!call) return fail(kErrBadOp);
  switch (op) {
    case 2: return get_packet(m, iw, static_cast<mp4_packet_out*>(out));
    case 3: return seek(m, iw, static_cast<mp4_packet_out*>(out));
    case 4: return select_stream(m, iw, static_cast<mp4_info_record*>(out));
    default:
      m->core_value = iw ? iw[0] : 0;
      return 0;
  }
}

// Text of a result code of this front end (every code has one: a code
// added without text fails the build).
extern "C" const char* mp4_dmx_err_name(int32_t code) {
  switch (static_cast<Mp4DmxErr>(code)) {
    case kErrSeek: return "seek failed";
    case kErrPast32Bit: return "file past 2 GiB and the host has no 64-bit seek";
    case kErrEnd: return "end of file";
    case kErrOpen: return "cannot open the file";
    case kErrAudioIndex: return "bad audio index";
    case kErrVideoIndex: return "bad video index";
    case kErrSubIndex: return "bad subtitle index";
    case kErrNoMem: return "out of memory";
    case kErrBadOp: return "invalid operation";
    case kErrParse: return "reader without cache or unreadable file";
    case kErrAvcc: return "bad avcC record";
  }
  return "unknown";
}

// No exception leaves the library: an op that finds no memory for its own records
// answers kErrNoMem (an open leaves what it made for the close, as on any failure).
extern "C" int32_t QVR_MP4_DMX(int32_t op, void* handle, void* in, void* out) {
  try {
    return entry(op, handle, in, out);
  } catch (const std::bad_alloc&) {
    return kErrNoMem;
  }
}
