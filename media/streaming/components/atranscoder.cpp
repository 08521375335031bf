// "OMX.qvr.audio_transcoder": pulls PCM frames from the control library and
// turns them into 10 ms LPCM frames or AAC frames on a queue that the TS
// muxer drains.
#include <aacenc.h>
#include <hu/repeatlog.h>
#include <log/log.h>
#include <omxhostbase.h>
#include <ortp/str_utils.h>
#include <stdlib.h>
#include <string.h>

#include "cbuf.h"
#include "comp_util.h"
#include "wfd_components.h"
#include "wfd_records.h"

using namespace wfdcomp;

namespace {

constexpr uint32_t kAacWork = 32768;
constexpr int kAccSamples = 2048;
constexpr uint32_t kAacFrameBytes = kAccSamples * 2;
// PCM that keeps arriving more than a frame ahead of its stamps for this
// many frames in a row means the client's clock runs fast (or the run was
// anchored to a late arrival): the stamps move back to the arrival.
constexpr int kDriftFrames = 5;
// A turn takes every PCM frame that has arrived, so that any frame size
// keeps real time however long a turn lasts; at most the control library's
// queue bound, so that a client sending without pause cannot hold it.
constexpr int kFramesPerTurn = 512;
// Stamps that would go back (the run moved to an earlier arrival) slew onto
// the clock instead: a frame then takes at least this share of its
// samples' time after the one before.
constexpr int64_t kSlewNum = 9, kSlewDen = 10;

// Encoder state, one per process as the core allows.
struct AacState {
  void* handle;
  void* work;
  AACEncConfig config;
  int16_t acc[kAccSamples];
  int acc_fill;
  int16_t left[1024], right[1024];
  uint8_t out[2048];
} g_aac;

struct AtransPriv {
  omx_base_component_PrivateType base;
  StartGate gate;
  std::atomic<int> running;
  std::atomic<int> initialised;
  queue_t out_queue;
  pthread_mutex_t callback_lock;
  pthread_mutex_t* audio_lock;
  int32_t sample_rate, channels, bitrate, codec;
  int64_t start_time;
  int32_t current_ts;  // arrival of the PCM frame taken last
  std::atomic<int> paused;
  std::atomic<bool> pause_seen;  // a pause ends the run of time stamps
  cbuf lpcm;
  // Time stamps count samples: the run's anchor is the arrival of one PCM
  // frame (90 kHz ticks) at its byte position in the PCM taken so far.
  bool anchored;
  int64_t anchor90, anchor_pos, fed;
  int64_t bytes_per_sec;
  int early;  // PCM frames in a row more than a frame ahead of their stamps
  // The last stamp given and the byte position it stamped.
  bool stamped;
  int64_t last_stamp, last_pos;
};

AtransPriv* priv(OMX_HANDLETYPE h) { return reinterpret_cast<AtransPriv*>(base_of(h)); }

// An encoder that fails keeps failing for every block (about 47 a second):
// the first failure is written, the rest counted into a line a minute and
// one when encoding works again or the stream ends.
hu::RepeatLog& encode_failures() {
  static hu::RepeatLog log(ANDROID_LOG_ERROR, "", nullptr, 60000);
  return log;
}

void aacenc_int(AtransPriv* a) {
  memset(&g_aac.config, 0, sizeof g_aac.config);
  g_aac.config.sample_rate = a->sample_rate;
  g_aac.config.channels = a->channels == 1 ? 1 : 2;
  g_aac.config.bit_rate = a->bitrate;
  g_aac.config.object_type = 1;
  g_aac.config.format = 2;
  __android_log_print(ANDROID_LOG_INFO, "", "aacenc Bitrate:%d channel:%d samplerate:%d", a->bitrate, a->channels,
                      a->sample_rate);
  g_aac.acc_fill = 0;
  if (g_aac.handle) AACEnc_Delete(g_aac.handle);
  g_aac.handle = nullptr;
  if (!g_aac.work) g_aac.work = QVR_calloc(1, kAacWork);
  int32_t r = AACEnc_Create(&g_aac.handle, g_aac.work, (int32_t)kAacWork);
  if (r < 0) {
    __android_log_print(ANDROID_LOG_ERROR, "", "ERROR:: %d = AACEnc_Create()", r);
    g_aac.handle = nullptr;
    return;
  }
  r = AACEnc_Init(g_aac.handle, &g_aac.config);
  if (r < 0) __android_log_print(ANDROID_LOG_ERROR, "", "ERROR:: %d = AACEnc_Init()", r);
}

// A client whose frames come unevenly re-anchors again and again: the
// first of each way in a session is written, the rest counted into a
// summary a minute ("wfdsrc.debug" set to 1: every one).
hu::RepeatSummary& reanchor_lines() {
  static hu::RepeatSummary lines(ANDROID_LOG_INFO, "", [] {
    hu::RepeatSummary::Options o;
    o.noun = "re-anchorings";
    o.debug_property = "wfdsrc.debug";
    return o;
  }());
  return lines;
}

void initialise(AtransPriv* a) {
  reanchor_lines().reset();
  a->start_time = now_ms();
  a->current_ts = 0;
  a->paused = 0;
  a->pause_seen = false;
  a->anchored = false;
  a->anchor90 = a->anchor_pos = a->fed = 0;
  a->early = 0;
  a->stamped = false;
  a->last_stamp = a->last_pos = 0;
  // Both framings take interleaved pairs of 16-bit samples.
  a->bytes_per_sec = (int64_t)(a->sample_rate > 0 ? a->sample_rate : 48000) * 4;
  if (a->codec == WFD_AUDIO_CODEC_LPCM) {
    auto* storage = static_cast<uint8_t*>(calloc(1, WFD_LPCM_RING_SIZE));
    cbuf_init(&a->lpcm, storage, storage ? WFD_LPCM_RING_SIZE : 0);
  } else {
    aacenc_int(a);
  }
  qinit(&a->out_queue);
  pthread_mutex_init(&a->callback_lock, nullptr);
  a->running = 1;
  a->initialised = 1;
  a->gate.open();
}

void deinitialise(AtransPriv* a) {
  if (!a->initialised.load()) return;
  a->running = 0;
  flushq(&a->out_queue, FLUSHALL);
  pthread_mutex_destroy(&a->callback_lock);
  a->gate.reset();
  a->paused = 0;
  a->anchored = false;
  if (a->codec == WFD_AUDIO_CODEC_LPCM) {
    free(a->lpcm.start);
    memset(&a->lpcm, 0, sizeof a->lpcm);
  }
  encode_failures().ok();
  if (g_aac.handle) AACEnc_Delete(g_aac.handle);
  g_aac.handle = nullptr;
  if (g_aac.work) QVR_free(g_aac.work);
  g_aac.work = nullptr;
  a->initialised = 0;
}

void free_pcm(WfdPcmFrame* f) {
  free(f->data);
  free(f);
}

// 90 kHz time of the sample at a byte position of the run.
int64_t stamp_at(const AtransPriv* a, int64_t pos) {
  return a->anchor90 + (pos - a->anchor_pos) * 90000 / a->bytes_per_sec;
}

// The stamp of the output frame whose first sample is at byte position pos:
// its place on the run's clock, but never at or below the stamp before it.
int64_t next_stamp(AtransPriv* a, int64_t pos) {
  int64_t t = stamp_at(a, pos);
  if (a->stamped) {
    int64_t least = a->last_stamp + (pos - a->last_pos) * 90000 * kSlewNum / (a->bytes_per_sec * kSlewDen);
    if (least <= a->last_stamp) least = a->last_stamp + 1;
    if (t < least) t = least;
  }
  a->stamped = true;
  a->last_stamp = t;
  a->last_pos = pos;
  return t;
}

// Appends one output frame stamped for its first sample at byte position
// pos; the shared audio lock guards the queue the TS muxer drains.
void queue_frame(AtransPriv* a, const uint8_t* bytes, uint32_t len, int64_t pos) {
  mblk_t* m = allocb(len, 0);
  if (!m) return;
  if (bytes) memcpy(m->b_wptr, bytes, len);
  else memset(m->b_wptr, 0, len);
  m->b_wptr += len;
  m->reserved1 = len;  // byte count
  wfd_audio_frame_set_time(m, next_stamp(a, pos));
  wfd_audio_frame_set_made(m, a->current_ts);
  pthread_mutex_lock(a->audio_lock);
  putq(&a->out_queue, m);
  pthread_mutex_unlock(a->audio_lock);
}

// Places a PCM frame of len bytes that arrived at time_ms on the run's
// sample clock. The first frame of a run takes its arrival time; later ones
// follow from the samples taken since, unless the two part by more than a
// frame. A frame arriving that late ends the run at once: its samples were
// not there to be played earlier. One arriving early is only ahead of its
// stamps (a client that sends ahead, a burst after a delay): the run ends
// only when that lasts.
void place_pcm(AtransPriv* a, int32_t time_ms, uint32_t len) {
  a->current_ts = time_ms;
  if (a->pause_seen.exchange(false)) a->anchored = false;
  int64_t arrival = (int64_t)time_ms * 90;
  const char* why = nullptr;
  int64_t apart = 0;
  if (a->anchored) {
    int64_t out_frame = a->codec == WFD_AUDIO_CODEC_LPCM ? WFD_LPCM_FRAME : kAacFrameBytes;
    int64_t frame = (int64_t)len > out_frame ? (int64_t)len : out_frame;
    int64_t limit = frame * 90000 / a->bytes_per_sec;
    apart = arrival - stamp_at(a, a->fed);
    if (apart > limit) {
      why = "late";
    } else if (apart < -limit) {
      if (++a->early >= kDriftFrames) why = "early";
    } else {
      a->early = 0;
    }
  }
  if (!a->anchored || why) {
    if (why)
      reanchor_lines().note(ANDROID_LOG_INFO, "", why, why, strlen(why), "audio time stamps re-anchored: PCM %lld ms %s",
                            (long long)(apart < 0 ? -apart : apart) / 90, why);
    a->anchored = true;
    a->anchor90 = arrival;
    a->anchor_pos = a->fed;
    a->early = 0;
  }
  a->fed += len;
}

// Each 10 ms frame takes the time of its first sample. `end` is the byte
// position just past the ring's last byte.
void lpcm_frames(AtransPriv* a, int64_t end) {
  uint8_t frame[WFD_LPCM_FRAME];
  while (getDataSize(&a->lpcm) >= WFD_LPCM_FRAME) {
    int64_t pos = end - getDataSize(&a->lpcm);
    uint32_t got = 0;
    while (got < WFD_LPCM_FRAME) {
      uint32_t k = lpcmbuf_read(&a->lpcm, frame + got, WFD_LPCM_FRAME - got);
      if (k == 0) break;
      got += k;
    }
    queue_frame(a, frame, WFD_LPCM_FRAME, pos);
  }
}

// A PCM frame goes through the ring in pieces of the room it has, each
// framed before the next is written: no sample of a frame larger than the
// ring is dropped. `start` is the frame's first byte position.
void lpcm_take(AtransPriv* a, const uint8_t* p, uint32_t len, int64_t start) {
  if (!a->lpcm.start) return;
  int64_t end = start;
  while (len > 0) {
    uint32_t k = getBufSize(&a->lpcm);
    if (k > len) k = len;
    lpcmbuf_write(&a->lpcm, p, k);
    p += k;
    len -= k;
    end += k;
    lpcm_frames(a, end);
  }
}

// An AAC frame takes the time of the first sample of the block whose
// encoding gave it.
void aac_frames(AtransPriv* a, const uint8_t* p, uint32_t len, int64_t start) {
  uint32_t samples = len / 2;
  for (uint32_t i = 0; i < samples; i++) {
    int16_t s;
    memcpy(&s, p + 2 * i, 2);
    g_aac.acc[g_aac.acc_fill++] = s;
    if (g_aac.acc_fill < kAccSamples) continue;
    for (int k = 0; k < 1024; k++) {
      g_aac.left[k] = g_aac.acc[2 * k];
      g_aac.right[k] = g_aac.acc[2 * k + 1];
    }
    int32_t len = (int32_t)sizeof g_aac.out;
    int32_t r = g_aac.handle ? AACEnc_EncodeFrame(g_aac.handle, g_aac.left, g_aac.right, g_aac.out, &len) : -1;
    if (r < 0) encode_failures().fail("ERROR:: %d = AACEnc_EncodeFrame()", r);
    else encode_failures().ok();
    if (r >= 0 && len > 0) queue_frame(a, g_aac.out, (uint32_t)len, start + 2 * (int64_t)(i + 1) - kAacFrameBytes);
    g_aac.acc_fill = 0;
  }
}

// Takes one PCM frame: places it on the run's clock and turns it into
// output frames.
void take_pcm(AtransPriv* a, WfdPcmFrame* f) {
  uint32_t len = f->length > 0 && f->data ? (uint32_t)f->length : 0;
  int64_t start = a->fed;
  place_pcm(a, f->time_ms, len);
  if (a->codec == WFD_AUDIO_CODEC_LPCM) lpcm_take(a, f->data, len, start);
  else aac_frames(a, f->data, len, start);
  free_pcm(f);
}

WfdPcmFrame* request_pcm(AtransPriv* a, OMX_HANDLETYPE h) {
  WfdPcmFrame* f = nullptr;
  if (a->base.callbacks && a->base.callbacks->EventHandler)
    a->base.callbacks->EventHandler(h, a->base.callbackData, OMX_EventVendorWfdPcmRequest, 0, 0, &f);
  return f;
}

int buffer_callback(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b, OMX_BUFFERHEADERTYPE*) {
  AtransPriv* a = priv(h);
  if (!a->running.load()) {
    a->gate.wait(h);
    return 0;
  }
  pthread_mutex_lock(&a->callback_lock);
  int taken = 0, dropped = 0;
  while (taken + dropped < kFramesPerTurn) {
    WfdPcmFrame* f = request_pcm(a, h);
    if (!f) break;
    if (a->paused.load()) {  // pulled and dropped, so that the queue does not grow
      a->anchored = false;
      free_pcm(f);
      dropped++;
    } else {
      take_pcm(a, f);
      taken++;
    }
  }
  if (taken > 0) {
    // Handed on at once: the next turn, which sleeps when it finds no PCM,
    // follows right away.
    queue_t* q = &a->out_queue;
    memcpy(b->pBuffer, &q, sizeof q);
    b->nFilledLen = sizeof q;
    b->nOffset = 0;
    b->nTimeStamp = 0;
    pthread_mutex_unlock(&a->callback_lock);
    return 0;
  }
  int result = 0;
  if (dropped > 0) {
    b->nFilledLen = 0;
    result = -1;
  }
  pthread_mutex_unlock(&a->callback_lock);
  hu_msleep(10);
  return result;
}

OMX_ERRORTYPE set_parameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  AtransPriv* a = priv(h);
  if (index == OMX_IndexVendorWfdAudioInfo) {
    auto* info = static_cast<const WfdAudioInfo*>(param);
    if (!info->audio_lock) return OMX_ErrorBadParameter;
    if (a->initialised.load()) return OMX_ErrorIncorrectStateOperation;
    a->codec = info->audio_codec;
    a->bitrate = info->audio_bitrate;
    a->sample_rate = info->sample_rate;
    a->channels = info->channels;
    a->audio_lock = static_cast<pthread_mutex_t*>(info->audio_lock);
    initialise(a);
    return OMX_ErrorNone;
  }
  return omx_base_component_SetParameter(h, index, param);
}

OMX_ERRORTYPE get_parameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  return omx_base_component_GetParameter(h, index, param);
}

OMX_ERRORTYPE set_config(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR config) {
  if (index == OMX_IndexVendorWfdPause) {
    AtransPriv* a = priv(h);
    if (!config || !a) return OMX_ErrorBadParameter;
    int32_t on = *static_cast<const int32_t*>(config);
    if (on) a->pause_seen = true;
    a->paused = on;
    return OMX_ErrorNone;
  }
  return omx_base_component_SetConfig(h, index, config);
}

OMX_ERRORTYPE message_handler(OMX_HANDLETYPE h, internalRequestMessageType* m) {
  return gated_message_handler<AtransPriv, deinitialise>(h, m);
}

OMX_ERRORTYPE destructor(OMX_HANDLETYPE h) { return gated_destructor<AtransPriv, deinitialise, omx_base_source_Destructor>(h); }

}  // namespace

extern "C" OMX_ERRORTYPE omx_atranscoder_component_Init(OMX_HANDLETYPE handle) {
  OMX_ERRORTYPE e = construct<AtransPriv>(handle, omx_base_source_Constructor, "OMX.qvr.audio_transcoder", destructor);
  if (e != OMX_ErrorNone) return e;
  auto* h = static_cast<OMX_COMPONENTTYPE*>(handle);
  AtransPriv* a = priv(h);
  a->base.sPortTypesParam[OMX_PortDomainAudio].nPorts = 1;
  a->base.sPortTypesParam[OMX_PortDomainAudio].nStartPortNumber = 0;
  a->base.ports = static_cast<omx_base_PortType**>(calloc(1, sizeof(omx_base_PortType*)));
  if (!a->base.ports) return OMX_ErrorInsufficientResources;
  if ((e = base_audio_port_Constructor(h, &a->base.ports[0], 0, OMX_FALSE)) != OMX_ErrorNone) return e;
  a->base.ports[0]->sPortParam.nBufferCountActual = a->base.ports[0]->sPortParam.nBufferCountMin = 4;
  a->base.ports[0]->sPortParam.nBufferSize = 1048576;
  a->base.BufferMgmtFunction = omx_base_source_BufferMgmtFunction;
  a->base.BufferMgmtCallback = buffer_callback;
  a->base.messageHandler = message_handler;
  h->GetParameter = get_parameter;
  h->SetParameter = set_parameter;
  h->GetConfig = omx_base_component_GetConfig;
  h->SetConfig = set_config;
  a->running = 0;
  a->initialised = 0;
  return e;
}
