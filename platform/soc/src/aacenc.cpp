// AAC-LC encoder core over libavcodec's encoder; each frame gets an ADTS
// header of its own.
#include "aacenc.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <cstdlib>
#include <cstring>

namespace {

// The libavcodec objects stay null until AACEnc_Init; a null ctx is how AACEnc_EncodeFrame
// recognises a handle that is not ready.
struct Enc {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  int rate_index = 0;
  int channels = 2;
};

// The position in this table is the rate code written to the ADTS header (44100 gives 4), so the
// order must not change.
constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The libavcodec calls also null the pointers, so a repeated call does no harm. The Enc itself
// stays allocated.
void release(Enc* e) {
  if (!e) return;
  av_packet_free(&e->pkt);
  av_frame_free(&e->frame);
  avcodec_free_context(&e->ctx);
}

// frame_len counts these 7 bytes too and is split over h[3] to h[5] as 13 bits: 300 gives 0, 0x25
// and 0x80 in their length bits.
void adts(uint8_t* h, int rate_index, int channels, int frame_len) {
  h[0] = 0xFF;
  h[1] = 0xF9;  // sync, MPEG-2, layer 0, no CRC
  h[2] = (uint8_t)((1 << 6) | (rate_index << 2) | ((channels >> 2) & 1));  // profile LC (1)
  h[3] = (uint8_t)(((channels & 3) << 6) | ((frame_len >> 11) & 3));
  h[4] = (uint8_t)((frame_len >> 3) & 0xFF);
  h[5] = (uint8_t)(((frame_len & 7) << 5) | 0x1F);
  h[6] = 0xFC;
}

}  // namespace

extern "C" {

int32_t AACEnc_Create(void** handle, void* work, int32_t work_size) {
  if (!handle || !work || work_size < 32768) return -1;
  auto* e = new (std::nothrow) Enc;
  if (!e) return -2;
  *handle = e;
  return 0;
}

int32_t AACEnc_Init(void* handle, const AACEncConfig* c) {
  auto* e = static_cast<Enc*>(handle);
  if (!e || !c) return -1;
  if (c->object_type != 1 || c->format != 2 || (c->channels != 1 && c->channels != 2) || c->bit_rate <= 0) return -2;
  int idx = -1;
  for (int i = 0; i < 13; i++)
    if (kRates[i] == c->sample_rate) idx = i;
  if (idx < 0) return -3;
  // The checks above come first, so a rejected configuration leaves an earlier encoder working. A
  // failure from here on leaves the handle uninitialised.
  release(e);
  av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics are noise here
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return -4;
  e->ctx = avcodec_alloc_context3(codec);
  e->frame = av_frame_alloc();
  e->pkt = av_packet_alloc();
  if (!e->ctx || !e->frame || !e->pkt) return release(e), -5;
  // Planar float keeps each channel in its own plane, which is why AACEnc_EncodeFrame fills
  // data[0] and data[1] separately.
  e->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e->ctx->sample_rate = c->sample_rate;
  av_channel_layout_default(&e->ctx->ch_layout, c->channels);
  e->ctx->bit_rate = c->bit_rate;
  e->ctx->profile = FF_PROFILE_AAC_LOW;
  if (avcodec_open2(e->ctx, codec, nullptr) < 0) return release(e), -6;
  // Must match the 1024-sample loops in AACEnc_EncodeFrame; av_frame_get_buffer sizes the planes
  // from this, the format and the channel layout.
  e->frame->nb_samples = 1024;
  e->frame->format = AV_SAMPLE_FMT_FLTP;
  e->frame->sample_rate = c->sample_rate;
  if (av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout) < 0 || av_frame_get_buffer(e->frame, 0) < 0)
    return release(e), -7;
  e->rate_index = idx;
  e->channels = c->channels;
  return 0;
}

// Takes 1024 samples per channel; right must be non-null even for mono, where it is not read.
// *length brings the room in out and returns the bytes written; 0 with a return of 0 means no
// packet is ready yet.
int32_t AACEnc_EncodeFrame(void* handle, const int16_t* left, const int16_t* right, uint8_t* out, int32_t* length) {
  auto* e = static_cast<Enc*>(handle);
  if (!e || !e->ctx || !left || !right || !out || !length || *length < 7) return -1;
  int32_t room = *length;
  *length = 0;
  // The encoder may still hold a reference to the samples sent last time; writing in place would
  // change them under it.
  if (av_frame_make_writable(e->frame) < 0) return -2;
  auto* l = reinterpret_cast<float*>(e->frame->data[0]);
  for (int i = 0; i < 1024; i++) l[i] = (float)left[i] / 32768.0f;
  if (e->channels == 2) {
    auto* r = reinterpret_cast<float*>(e->frame->data[1]);
    for (int i = 0; i < 1024; i++) r[i] = (float)right[i] / 32768.0f;
  }
  if (avcodec_send_frame(e->ctx, e->frame) < 0) return -3;
  int rc = avcodec_receive_packet(e->ctx, e->pkt);
  if (rc == AVERROR(EAGAIN)) return 0;  // priming
  if (rc < 0) return -4;
  int total = e->pkt->size + 7;
  // 8191 is the largest length 13 bits can hold. The packet has already left the encoder, so it is
  // lost here and a repeated call with more room will not bring it back.
  if (total > room || total > 8191) {
    av_packet_unref(e->pkt);
    return -5;
  }
  adts(out, e->rate_index, e->channels, total);
  memcpy(out + 7, e->pkt->data, (size_t)e->pkt->size);
  av_packet_unref(e->pkt);
  *length = total;
  return 0;
}

void AACEnc_Delete(void* handle) {
  auto* e = static_cast<Enc*>(handle);
  release(e);
  delete e;
}

}  // extern "C"
