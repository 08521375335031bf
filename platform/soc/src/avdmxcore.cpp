// Container core over libavformat. Input comes only through the caller's
// read and seek functions (a custom I/O context), so the front end's cache is
// what reads the file.
#include "avdmxcore.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <climits>
#include <cstdio>
#include <new>
#include <vector>

#ifndef AVDMX_FORMAT
#define AVDMX_FORMAT nullptr
#endif

struct avdmx_core {
  avdmx_io io{};
  AVFormatContext* fmt = nullptr;
  AVIOContext* avio = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<avdmx_stream> streams;
};

namespace {

constexpr int kIoBuffer = 32768;

bool io_stopped(const avdmx_core* c) { return c->io.stopped && c->io.stopped(c->io.opaque) != 0; }

// libavformat's own loops (probing, a seek's search) ask this between reads.
int io_interrupt(void* opaque) { return io_stopped(static_cast<avdmx_core*>(opaque)) ? 1 : 0; }

int io_read(void* opaque, uint8_t* buf, int size) {
  auto* c = static_cast<avdmx_core*>(opaque);
  if (io_stopped(c)) return AVERROR_EXIT;
  int32_t n = c->io.read(c->io.opaque, buf, size);
  if (n < 0) return AVERROR(EIO);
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
  auto* c = new (std::nothrow) avdmx_core;
  if (!c) return AVDMX_NOMEM;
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
  fill_streams(c);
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

extern "C" void avdmx_close(avdmx_core* c) {
  if (!c) return;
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

extern "C" int32_t avdmx_read(avdmx_core* c, avdmx_packet* pkt) {
  if (!c || !pkt) return AVDMX_ERR;
  av_packet_unref(c->pkt);
  int r = av_read_frame(c->fmt, c->pkt);
  if (r == AVERROR_EOF) return AVDMX_EOF;
  if (r < 0) return AVDMX_ERR;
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

extern "C" int32_t avdmx_seek(avdmx_core* c, int64_t ms, int32_t forward) {
  if (!c || ms < 0) return AVDMX_ERR;
  int64_t ts = ms * 1000;  // AV_TIME_BASE units
  if (c->fmt->start_time != AV_NOPTS_VALUE) ts += c->fmt->start_time;
  int r = forward ? avformat_seek_file(c->fmt, -1, ts, ts, INT64_MAX, 0)
                  : avformat_seek_file(c->fmt, -1, INT64_MIN, ts, ts, 0);
  if (r < 0) r = avformat_seek_file(c->fmt, -1, INT64_MIN, ts, INT64_MAX, 0);
  return r < 0 ? AVDMX_ERR : AVDMX_OK;
}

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
