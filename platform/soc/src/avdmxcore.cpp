// Container core over libavformat. Input comes only through the caller's
// read and seek functions (a custom I/O context), so the front end's cache is
// what reads the file.
#include "avdmxcore.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#ifndef AVDMX_FORMAT
#define AVDMX_FORMAT nullptr
#endif

// What the reads after a seek pass over: audio before the key frame's time,
// other video before a key frame of its own.
enum Trim : uint8_t { kTrimNone = 0, kTrimBeforeTime, kTrimUntilKey };

struct avdmx_core {
  avdmx_io io{};
  AVFormatContext* fmt = nullptr;
  AVIOContext* avio = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<avdmx_stream> streams;
  int64_t bytes_read = 0;
  int64_t scan_limit = AVDMX_SEEK_SCAN_BYTES;
  int64_t scan_stop_at = -1;  // while a seek scans: bytes_read past this ends it
  int32_t seek_stream = -1;   // named by the caller, -1 chosen here
  int64_t land_ms = INT64_MIN;  // the key frame the last seek landed on
  std::vector<uint8_t> trim;  // per stream, Trim
  bool trimming = false;
  // Read by the seek on its way to the key frame, handed out first: the key
  // frame and the audio at or after its time that comes before it.
  std::deque<AVPacket*> pending;
};

namespace {

constexpr int kIoBuffer = 32768;

bool io_stopped(const avdmx_core* c) { return c->io.stopped && c->io.stopped(c->io.opaque) != 0; }

bool over_scan_limit(const avdmx_core* c) { return c->scan_stop_at >= 0 && c->bytes_read > c->scan_stop_at; }

// libavformat's own loops (probing, a seek's search) ask this between reads;
// a seek past its scan limit stops them too.
int io_interrupt(void* opaque) {
  auto* c = static_cast<avdmx_core*>(opaque);
  return io_stopped(c) || over_scan_limit(c) ? 1 : 0;
}

int io_read(void* opaque, uint8_t* buf, int size) {
  auto* c = static_cast<avdmx_core*>(opaque);
  if (io_stopped(c) || over_scan_limit(c)) return AVERROR_EXIT;
  int32_t n = c->io.read(c->io.opaque, buf, size);
  if (n < 0) return AVERROR(EIO);
  c->bytes_read += n;
  return n == 0 ? AVERROR_EOF : n;
}

int64_t io_seek(void* opaque, int64_t pos, int whence) {
  auto* c = static_cast<avdmx_core*>(opaque);
  if (whence & AVSEEK_SIZE) return c->io.seek(c->io.opaque, 0, AVDMX_SEEK_SIZE);
  whence &= ~AVSEEK_FORCE;
  int64_t r = c->io.seek(c->io.opaque, pos, whence);
  return r < 0 ? AVERROR(EIO) : r;
}

int64_t to_ms(int64_t ts, AVRational tb) {
  if (ts == AV_NOPTS_VALUE) return INT64_MIN;
  return av_rescale_q(ts, tb, AVRational{1, 1000});
}

void fill_streams(avdmx_core* c) {
  for (unsigned i = 0; i < c->fmt->nb_streams; i++) {
    AVStream* st = c->fmt->streams[i];
    AVCodecParameters* p = st->codecpar;
    avdmx_stream s{};
    s.index = (int32_t)i;
    switch (p->codec_type) {
      case AVMEDIA_TYPE_VIDEO: s.kind = AVDMX_KIND_VIDEO; break;
      case AVMEDIA_TYPE_AUDIO: s.kind = AVDMX_KIND_AUDIO; break;
      case AVMEDIA_TYPE_SUBTITLE: s.kind = AVDMX_KIND_SUBTITLE; break;
      default: s.kind = AVDMX_KIND_OTHER; break;
    }
    s.codec_id = (int32_t)p->codec_id;
    s.codec_name = avcodec_get_name(p->codec_id);
    s.codec_tag = p->codec_tag;
    s.width = p->width;
    s.height = p->height;
    AVRational fr = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
    s.fps_num = fr.num;
    s.fps_den = fr.den;
    s.sample_rate = p->sample_rate;
    s.channels = p->ch_layout.nb_channels;
    s.bits_per_sample = p->bits_per_coded_sample ? p->bits_per_coded_sample : p->bits_per_raw_sample;
    s.block_align = p->block_align;
    s.bit_rate = p->bit_rate;
    s.duration_ms = st->duration == AV_NOPTS_VALUE ? -1 : to_ms(st->duration, st->time_base);
    s.start_ms = to_ms(st->start_time, st->time_base);
    s.extra = p->extradata;
    s.extra_size = p->extradata_size;
    c->streams.push_back(s);
  }
}

}  // namespace

extern "C" const char* avdmx_default_format(void) { return AVDMX_FORMAT; }

namespace {

int32_t open_core(avdmx_core** out, const avdmx_io* io, const char* format, bool probe_streams) {
  if (!out || !io || !io->read || !io->seek) return AVDMX_ERR;
  *out = nullptr;
  // Its members allocate as they are made: a failure throws, and nothing
  // that throws leaves this library.
  avdmx_core* c = nullptr;
  try {
    c = new avdmx_core;
  } catch (const std::bad_alloc&) {
    return AVDMX_NOMEM;
  }
  c->io = *io;
  auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  c->avio = buf ? avio_alloc_context(buf, kIoBuffer, 0, c, io_read, nullptr, io_seek) : nullptr;
  c->fmt = avformat_alloc_context();
  c->pkt = av_packet_alloc();
  if (!c->avio || !c->fmt || !c->pkt) {
    if (!c->avio) av_free(buf);
    avdmx_close(c);
    return AVDMX_NOMEM;
  }
  c->fmt->pb = c->avio;
  c->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  c->fmt->interrupt_callback.callback = io_interrupt;
  c->fmt->interrupt_callback.opaque = c;
  const char* name = format ? format : AVDMX_FORMAT;
  const AVInputFormat* f = name ? av_find_input_format(name) : nullptr;
  if (avformat_open_input(&c->fmt, nullptr, f, nullptr) < 0) {
    c->fmt = nullptr;  // freed by the failed open
    avdmx_close(c);
    return AVDMX_ERR;
  }
  if ((probe_streams && avformat_find_stream_info(c->fmt, nullptr) < 0) || c->fmt->nb_streams == 0) {
    avdmx_close(c);
    return AVDMX_ERR;
  }
  try {
    fill_streams(c);
    c->trim.assign(c->fmt->nb_streams, kTrimNone);
  } catch (const std::bad_alloc&) {
    avdmx_close(c);
    return AVDMX_NOMEM;
  }
  *out = c;
  return AVDMX_OK;
}

}  // namespace

extern "C" int32_t avdmx_open(avdmx_core** out, const avdmx_io* io, const char* format) {
  return open_core(out, io, format, true);
}

extern "C" int32_t avdmx_open_packets(avdmx_core** out, const avdmx_io* io, const char* format) {
  return open_core(out, io, format, false);
}

void drop_pending(avdmx_core* c);

extern "C" void avdmx_close(avdmx_core* c) {
  if (!c) return;
  drop_pending(c);
  av_packet_free(&c->pkt);
  if (c->fmt) avformat_close_input(&c->fmt);
  if (c->avio) {
    av_freep(&c->avio->buffer);
    avio_context_free(&c->avio);
  }
  delete c;
}

extern "C" int32_t avdmx_stream_count(const avdmx_core* c) { return c ? (int32_t)c->streams.size() : 0; }

extern "C" const avdmx_stream* avdmx_stream_at(const avdmx_core* c, int32_t i) {
  if (!c || i < 0 || i >= (int32_t)c->streams.size()) return nullptr;
  return &c->streams[(size_t)i];
}

extern "C" int64_t avdmx_duration_ms(const avdmx_core* c) {
  if (!c) return -1;
  if (c->fmt->duration != AV_NOPTS_VALUE) return c->fmt->duration / 1000;
  int64_t best = -1;
  for (auto& s : c->streams) best = s.duration_ms > best ? s.duration_ms : best;
  return best;
}

extern "C" int64_t avdmx_start_ms(const avdmx_core* c) {
  return c && c->fmt->start_time != AV_NOPTS_VALUE ? to_ms(c->fmt->start_time, AVRational{1, AV_TIME_BASE}) : 0;
}

namespace {

avdmx_packet packet_fields(const AVFormatContext* fmt, const AVPacket* p) {
  avdmx_packet out{};
  AVStream* st = fmt->streams[p->stream_index];
  out.data = p->data;
  out.size = p->size;
  out.stream = p->stream_index;
  out.pts_ms = to_ms(p->pts, st->time_base);
  out.dts_ms = to_ms(p->dts, st->time_base);
  out.key = (p->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
  out.pos = p->pos;
  return out;
}

}  // namespace

namespace {

int64_t packet_ms(const AVStream* st, const AVPacket* p) {
  return to_ms(p->pts != AV_NOPTS_VALUE ? p->pts : p->dts, st->time_base);
}

// Whether a read after a seek hands this packet out; ends the stream's trim
// at its first packet handed out.
bool keep_after_seek(avdmx_core* c, const AVPacket* p) {
  // A container may add streams as it reads (a program stream does): one
  // that appears after the seek has nothing to trim.
  if ((size_t)p->stream_index >= c->trim.size()) {
    try {
      c->trim.resize((size_t)p->stream_index + 1, kTrimNone);
    } catch (const std::bad_alloc&) {
      return true;  // without memory to follow it, handed out untrimmed
    }
  }
  uint8_t& t = c->trim[(size_t)p->stream_index];
  bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
  switch (t) {
    case kTrimBeforeTime: {
      int64_t ms = packet_ms(c->fmt->streams[p->stream_index], p);
      if (ms != INT64_MIN && ms < c->land_ms) return false;
      break;
    }
    case kTrimUntilKey:
      if (!key) return false;
      break;
    default:
      return true;
  }
  t = kTrimNone;
  c->trimming = false;
  for (uint8_t x : c->trim) c->trimming = c->trimming || x != kTrimNone;
  return true;
}

}  // namespace

extern "C" int32_t avdmx_read(avdmx_core* c, avdmx_packet* pkt) {
  if (!c || !pkt) return AVDMX_ERR;
  if (!c->pending.empty()) {
    av_packet_unref(c->pkt);
    av_packet_move_ref(c->pkt, c->pending.front());
    av_packet_free(&c->pending.front());
    c->pending.pop_front();
    *pkt = packet_fields(c->fmt, c->pkt);
    return AVDMX_OK;
  }
  for (;;) {
    av_packet_unref(c->pkt);
    int r = av_read_frame(c->fmt, c->pkt);
    if (r == AVERROR_EOF) return AVDMX_EOF;
    if (r < 0) return AVDMX_ERR;
    if (!c->trimming || keep_after_seek(c, c->pkt)) break;
  }
  *pkt = packet_fields(c->fmt, c->pkt);
  return AVDMX_OK;
}

struct avdmx_held {
  AVPacket* pkt;
  AVFormatContext* fmt;  // for the stream's time base
};

extern "C" avdmx_held* avdmx_hold(avdmx_core* c) {
  if (!c) return nullptr;
  auto* h = new (std::nothrow) avdmx_held{av_packet_alloc(), c->fmt};
  if (!h || !h->pkt) {
    delete h;
    return nullptr;
  }
  av_packet_move_ref(h->pkt, c->pkt);  // the data moves, it is not copied
  return h;
}

extern "C" avdmx_held* avdmx_hold_into(avdmx_core* c, avdmx_held* h) {
  if (!h) return avdmx_hold(c);
  if (!c) return nullptr;
  av_packet_unref(h->pkt);
  av_packet_move_ref(h->pkt, c->pkt);
  h->fmt = c->fmt;
  return h;
}

extern "C" avdmx_packet avdmx_held_packet(const avdmx_held* h) {
  avdmx_packet p{};
  p.stream = -1;
  if (h) p = packet_fields(h->fmt, h->pkt);
  return p;
}

extern "C" void avdmx_release(avdmx_held* h) {
  if (!h) return;
  av_packet_free(&h->pkt);
  delete h;
}

namespace {

bool usable(const AVStream* st) {
  return st->discard < AVDISCARD_ALL && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// The stream a seek finds its key frame in: the first video stream read,
// else the first audio stream, else the first stream read.
int reference_stream(const avdmx_core* c) {
  if (c->seek_stream >= 0 && (unsigned)c->seek_stream < c->fmt->nb_streams &&
      c->fmt->streams[c->seek_stream]->discard < AVDISCARD_ALL)
    return c->seek_stream;
  for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_UNKNOWN})
    for (unsigned i = 0; i < c->fmt->nb_streams; i++) {
      const AVStream* st = c->fmt->streams[i];
      if (usable(st) && (type == AVMEDIA_TYPE_UNKNOWN || st->codecpar->codec_type == type)) return (int)i;
    }
  return -1;
}

int64_t start_us(const avdmx_core* c) { return c->fmt->start_time != AV_NOPTS_VALUE ? c->fmt->start_time : 0; }

// Containers whose packets carry their own time stamps wherever reading
// starts: a byte position is a coarse estimate of a time.
bool byte_seekable(const avdmx_core* c) {
  const char* name = c->fmt->iformat->name;
  return (std::strcmp(name, "mpegts") == 0 || std::strcmp(name, "mpeg") == 0) && c->fmt->duration > 0 &&
         avio_size(c->fmt->pb) > 0;
}

// Puts the input at the start of scan window k for a target (ms from the
// start): window 0 at the target (by the container's index) or a second
// before it (by a byte estimate), each next one twice as far back, the last
// at the start. from_start tells that the window starts at the start.
bool place_window(avdmx_core* c, int ref, int64_t target_ms, int k, bool* from_start) {
  bool bytes = byte_seekable(c);
  int64_t back = bytes ? (int64_t)1000 << k : (k == 0 ? 0 : (int64_t)1000 << (k - 1));
  int64_t t = target_ms - back;
  *from_start = t <= 0 || k >= 40;
  AVStream* st = c->fmt->streams[ref];
  if (bytes) {
    int64_t pos = 0;
    if (!*from_start) {
      int64_t size = avio_size(c->fmt->pb);
      pos = (int64_t)((double)size * (double)t * 1000.0 / (double)c->fmt->duration);
      if (pos >= size) pos = size - 1;
      if (pos <= 0) *from_start = true, pos = 0;
    }
    return av_seek_frame(c->fmt, -1, pos, AVSEEK_FLAG_BYTE) >= 0;
  }
  int64_t first = av_rescale_q(start_us(c), AVRational{1, AV_TIME_BASE}, st->time_base);
  if (*from_start) return avformat_seek_file(c->fmt, ref, INT64_MIN, first, first, 0) >= 0;
  int64_t ts = first + av_rescale_q(t, AVRational{1, 1000}, st->time_base);
  if (avformat_seek_file(c->fmt, ref, INT64_MIN, ts, ts, 0) >= 0) return true;
  *from_start = true;
  return avformat_seek_file(c->fmt, ref, INT64_MIN, first, first, 0) >= 0;
}

enum class Scan { kFound, kEarlier, kNoTimes, kError };

// Reads on from a window's start for the reference stream's key frame at or
// before target (ms as packets carry them; forward: the first at or after
// it). A window that starts past the target, or holds no such key frame,
// answers kEarlier; a window from the start lands on the first key frame
// when none lies before the target.
Scan scan_window(avdmx_core* c, int ref, int64_t target, bool forward, bool from_start, AVPacket* found) {
  AVStream* st = c->fmt->streams[ref];
  AVPacket* p = c->pkt;
  bool have = false, timed = false;
  for (;;) {
    av_packet_unref(p);
    int r = av_read_frame(c->fmt, p);
    if (r == AVERROR_EOF) break;
    if (r < 0) return Scan::kError;
    if (p->stream_index != ref) continue;
    int64_t ms = packet_ms(st, p);
    int64_t dms = p->dts != AV_NOPTS_VALUE ? to_ms(p->dts, st->time_base) : ms;
    if (ms == INT64_MIN) continue;
    if (!timed && !from_start && dms > target) return Scan::kEarlier;
    timed = true;
    if (p->flags & AV_PKT_FLAG_KEY) {
      bool at_or_after = ms >= target;
      if (forward || ms <= target || (!have && from_start)) {
        av_packet_unref(found);
        av_packet_ref(found, p);
        have = true;
        if (forward ? at_or_after : ms > target) return Scan::kFound;
      } else if (!have) {
        return Scan::kEarlier;
      }
    }
    // Decode order: every later key frame is shown after this one.
    if (!forward && dms > target) {
      if (have) break;
      if (!from_start) return Scan::kEarlier;
    }
  }
  if (have) return Scan::kFound;
  return from_start && !timed ? Scan::kNoTimes : Scan::kEarlier;
}

void set_trim(avdmx_core* c, int ref) {
  if (c->trim.size() < c->fmt->nb_streams) {
    try {
      c->trim.resize(c->fmt->nb_streams, kTrimNone);
    } catch (const std::bad_alloc&) {
      return;  // without memory to follow them, nothing is trimmed
    }
  }
  for (unsigned i = 0; i < c->fmt->nb_streams; i++) {
    AVMediaType type = c->fmt->streams[i]->codecpar->codec_type;
    c->trim[i] = kTrimNone;
    if ((int)i == ref) continue;
    if (type == AVMEDIA_TYPE_AUDIO)
      c->trim[i] = kTrimBeforeTime;
    else if (type == AVMEDIA_TYPE_VIDEO && !(c->fmt->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
      c->trim[i] = kTrimUntilKey;
  }
  c->trimming = true;
}

// Reads again from window k's start up to the key frame found, keeping it
// and what the reads after the seek hand out before it. False when the
// reads pass the key frame without meeting it (the container's seek landed
// elsewhere this time) or fail.
// Keeps a packet for the reads after a seek; false (the packet freed)
// without memory to keep it.
bool keep_pending(avdmx_core* c, AVPacket* p) {
  try {
    c->pending.push_back(p);
    return true;
  } catch (const std::bad_alloc&) {
    av_packet_free(&p);
    return false;
  }
}

bool replay(avdmx_core* c, int ref, int64_t ms, int k, const AVPacket* found) {
  drop_pending(c);
  set_trim(c, ref);
  bool from_start = false;
  if (!place_window(c, ref, ms, k, &from_start)) return false;
  int64_t land_dts = found->dts != AV_NOPTS_VALUE ? found->dts : found->pts;
  for (;;) {
    AVPacket* p = av_packet_alloc();
    if (!p) return false;
    if (av_read_frame(c->fmt, p) < 0) {
      av_packet_free(&p);
      return false;
    }
    bool keep = false;
    if (p->stream_index == ref) {
      int64_t dts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
      bool landing = (p->flags & AV_PKT_FLAG_KEY) && p->pts == found->pts && dts == land_dts;
      if (!landing && dts != AV_NOPTS_VALUE && land_dts != AV_NOPTS_VALUE && dts > land_dts) {
        av_packet_free(&p);
        return false;
      }
      if (landing) return keep_pending(c, p);
    } else {
      keep = !c->trimming || keep_after_seek(c, p);
    }
    if (!keep) {
      av_packet_free(&p);
    } else if (!keep_pending(c, p)) {
      return false;
    }
  }
}

void clear_trim(avdmx_core* c) {
  std::fill(c->trim.begin(), c->trim.end(), (uint8_t)kTrimNone);
  c->trimming = false;
}

}  // namespace

void drop_pending(avdmx_core* c) {
  for (AVPacket*& p : c->pending) av_packet_free(&p);
  c->pending.clear();
}

namespace {

}  // namespace

extern "C" int32_t avdmx_seek(avdmx_core* c, int64_t ms, int32_t forward) {
  if (!c || ms < 0) return AVDMX_ERR;
  clear_trim(c);
  drop_pending(c);
  c->land_ms = INT64_MIN;
  int ref = reference_stream(c);
  if (ref < 0) return AVDMX_ERR;
  AVStream* st = c->fmt->streams[ref];
  int64_t target = ms + avdmx_start_ms(c);  // as packets carry it
  AVPacket* found = av_packet_alloc();
  if (!found) return AVDMX_NOMEM;
  c->scan_stop_at = c->bytes_read + c->scan_limit;
  Scan r = Scan::kError;
  int k = 0;
  for (bool from_start = false;; k++) {
    if (!place_window(c, ref, ms, k, &from_start)) {
      r = Scan::kError;
      break;
    }
    r = scan_window(c, ref, target, forward != 0, from_start, found);
    if (r != Scan::kEarlier || from_start || over_scan_limit(c)) break;
  }
  if (r == Scan::kFound && !over_scan_limit(c)) {
    c->land_ms = packet_ms(st, found);
    // Read again from the window's start to the key frame; should the
    // container land elsewhere this time, from the start.
    if (!replay(c, ref, ms, k, found) && (over_scan_limit(c) || !replay(c, ref, ms, 40, found))) r = Scan::kError;
  }
  bool over = over_scan_limit(c);
  c->scan_stop_at = -1;
  av_packet_free(&found);
  if (r == Scan::kNoTimes && !over) {
    // No time stamps to find a key frame by: the container's own seek.
    int64_t ts = ms * 1000 + start_us(c);
    int rr = forward ? avformat_seek_file(c->fmt, -1, ts, ts, INT64_MAX, 0)
                     : avformat_seek_file(c->fmt, -1, INT64_MIN, ts, ts, 0);
    return rr < 0 ? AVDMX_ERR : AVDMX_OK;
  }
  if (r != Scan::kFound || over) {
    clear_trim(c);
    drop_pending(c);
    c->land_ms = INT64_MIN;
    // A read that stopped at the limit left the input in error.
    c->fmt->pb->error = 0;
    c->fmt->pb->eof_reached = 0;
    return AVDMX_ERR;
  }
  return AVDMX_OK;
}

extern "C" int32_t avdmx_set_seek_stream(avdmx_core* c, int32_t stream) {
  if (!c || stream < -1 || (stream >= 0 && (unsigned)stream >= c->fmt->nb_streams)) return AVDMX_ERR;
  c->seek_stream = stream;
  return AVDMX_OK;
}

extern "C" int32_t avdmx_set_seek_scan_limit(avdmx_core* c, int64_t bytes) {
  if (!c) return AVDMX_ERR;
  c->scan_limit = bytes < 65536 ? 65536 : bytes;
  return AVDMX_OK;
}

extern "C" int64_t avdmx_seek_landing_ms(const avdmx_core* c) { return c ? c->land_ms : INT64_MIN; }

extern "C" int32_t avdmx_add_index_entry(avdmx_core* c, int32_t stream, int64_t pos, int64_t ms) {
  if (!c || stream < 0 || (unsigned)stream >= c->fmt->nb_streams || pos < 0 || ms < 0) return AVDMX_ERR;
  AVStream* st = c->fmt->streams[stream];
  int64_t ts = av_rescale_q(ms, AVRational{1, 1000}, st->time_base);
  return av_add_index_entry(st, pos, ts, 0, 0, AVINDEX_KEYFRAME) < 0 ? AVDMX_NOMEM : AVDMX_OK;
}

extern "C" const char* avdmx_metadata(const avdmx_core* c, const char* key) {
  if (!c || !key) return nullptr;
  const AVDictionaryEntry* e = av_dict_get(c->fmt->metadata, key, nullptr, 0);
  return e ? e->value : nullptr;
}

extern "C" int32_t avdmx_read_direct(avdmx_core* c, int32_t direct) {
  if (!c) return AVDMX_ERR;
  c->avio->direct = direct ? 1 : 0;
  return AVDMX_OK;
}

extern "C" int32_t avdmx_set_discard(avdmx_core* c, int32_t stream, int32_t discard) {
  if (!c || stream < 0 || (unsigned)stream >= c->fmt->nb_streams) return AVDMX_ERR;
  c->fmt->streams[stream]->discard = discard ? AVDISCARD_ALL : AVDISCARD_DEFAULT;
  return AVDMX_OK;
}
