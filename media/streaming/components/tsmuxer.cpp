// "OMX.qvr.tsmuxer": multiplexes access units and audio frames into a
// transport stream and sends it in RTP packets from a thread of its own.
#undef LOG_TAG
#define LOG_TAG "OMX_TSMUXER"
#include <cutils/properties.h>
#include <hu/pathroot.h>
#include <log/log.h>
#include <omxhostbase.h>
#include <ortp/ortp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tsmux.h>

#include "cbuf.h"
#include "comp_util.h"
#include "wfd_components.h"
#include "wfd_records.h"

using namespace wfdcomp;

namespace {

constexpr uint8_t kLpcmHeader[4] = {0xA0, 0x06, 0x00, 0x11};

struct TsmuxPriv {
  omx_base_component_PrivateType base;
  StartGate gate;                // raised when the RTP session arrives
  pthread_mutex_t component_lock;  // one buffer at a time
  pthread_mutex_t* audio_lock;
  pthread_t sender;
  bool sender_started;
  // The ring and the sender's wait share one lock.
  pthread_mutex_t ring_lock;
  pthread_cond_t sender_cond;
  std::atomic<int> initialised;  // the RTP session has arrived
  bool muxer_ready;              // muxer, ring and sender made
  tsm_write_output mux_out;
  void* mux;
  uintptr_t audio_id, video_id;
  cbuf ring;
  std::atomic<int> sender_running;
  int sender_waiting;
  int32_t codec;
  uint8_t* lpcm_work;
  std::atomic<RtpSession*> session;
  // A stream starts (a new muxer, a resume): the receiver has nothing to
  // decode from until a key picture, which carries the parameter sets.
  // Pictures before it are dropped and one is asked of the encoder.
  std::atomic<bool> key_wanted;
  std::atomic<bool> paused;
};

TsmuxPriv* priv(OMX_HANDLETYPE h) { return reinterpret_cast<TsmuxPriv*>(base_of(h)); }

int32_t tsm_get_lasterror(void* handle) { return QVR_TS_MUX(TSM_OP_LAST_ERROR, handle, nullptr, nullptr); }

int32_t ts_mux_open(tsm_open_output* out) {
  tsm_open_record o{};
  o.packet_mode = 0;
  // Memory output, single program, PCR on the video stream, and the PCR the
  // decoding lead behind the time stamps.
  o.flags = TSM_FLAG_SINGLE_PROGRAM | TSM_FLAG_MEMORY | TSM_FLAG_PCR_VIDEO | TSM_FLAG_PCR_LEAD;
  o.pcr_lead_ms = WFD_DECODING_LEAD_MS;
  o.psi_interval_ms = 200;
  o.alloc = malloc;
  o.free = free;
  o.compare = memcmp;
  o.copy = memcpy;
  o.fill = memset;
  o.realloc = realloc;
  o.cache_size = 0x40000;
  return QVR_TS_MUX(TSM_OP_OPEN, nullptr, &o, out);
}
int32_t ts_mux_close(void* h) { return QVR_TS_MUX(TSM_OP_CLOSE, h, nullptr, nullptr); }

// Appends what one muxer write produced; a failed write adds nothing.
void append_written(TsmuxPriv* t, int32_t result) {
  if (result != 1 || !t->mux_out.address || t->mux_out.produced == 0) return;
  pthread_mutex_lock(&t->ring_lock);
  cbuf_write(&t->ring, static_cast<const uint8_t*>(t->mux_out.address), (uint32_t)t->mux_out.produced);
  if (t->sender_waiting) pthread_cond_signal(&t->sender_cond);
  pthread_mutex_unlock(&t->ring_lock);
}

// ticks90: the frame's capture time in 90 kHz ticks. Its time stamp is that
// plus the decoding lead; the muxer puts the capture clock in the PCR (a
// video frame's capture time) and moves it on between video frames by
// pcr_ms, when each audio frame was made.
int32_t tsm_write_es(TsmuxPriv* t, uintptr_t id, const void* data, uintptr_t len, int64_t ticks90, uintptr_t key,
                     int64_t pcr_ms = -1, bool restart = false) {
  tsm_frame_record r{};
  r.restart = restart ? 1 : 0;
  r.stream_id = id;
  r.length = len;
  r.data = data;
  r.time_ms = (uint32_t)(ticks90 / 90 + WFD_DECODING_LEAD_MS);
  r.time_sub_ms = (uintptr_t)(ticks90 % 90);
  r.pcr_ms = (uint32_t)(pcr_ms >= 0 ? pcr_ms : ticks90 / 90);
  r.key = key;
  memset(&t->mux_out, 0, sizeof t->mux_out);
  int32_t result = QVR_TS_MUX(TSM_OP_WRITE, t->mux, &r, &t->mux_out);
  append_written(t, result);
  return result;
}

void* wfd_packet_sender_cb(void* arg) {
  TsmuxPriv* t = priv(arg);
  char dump_flag[PROPERTY_VALUE_MAX] = {0};
  property_get("qvr.wfd.source.dump", dump_flag, "0");
  FILE* dump = nullptr;
  if (atoi(dump_flag) == 1) {
    hu_mkdirs("/data/wfd", 0700);
    dump = fopen(hu::path("/data/wfd/source.ts").c_str(), "wb");
  }
  uint8_t chunk[1316];
  for (;;) {
    pthread_mutex_lock(&t->ring_lock);
    uint32_t n;
    // Re-checked under the lock: a write just before the wait is not lost.
    while ((n = wfd_sender_chunk(&t->ring)) == 0 && t->sender_running.load()) {
      t->sender_waiting = 1;
      pthread_cond_wait(&t->sender_cond, &t->ring_lock);
      t->sender_waiting = 0;
    }
    if (!t->sender_running.load()) {
      pthread_mutex_unlock(&t->ring_lock);
      break;
    }
    n = cbuf_read(&t->ring, chunk, n);
    pthread_mutex_unlock(&t->ring_lock);
    RtpSession* s = t->session.load();
    if (n == 0 || !s) continue;
    if (dump) fwrite(chunk, 1, n, dump);
    mblk_t* body = allocb(n, 0);
    if (!body) continue;
    memcpy(body->b_wptr, chunk, n);
    body->b_wptr += n;
    mblk_t* pkt = rtp_session_create_packet(s, 12, nullptr, 0);
    if (!pkt) {
      freemsg(body);
      continue;
    }
    pkt->b_rptr[1] = (uint8_t)((pkt->b_rptr[1] & 0x80) | 33);
    pkt->b_cont = body;
    // 90 kHz ticks of the monotonic clock, as payload type 33 counts them.
    uint32_t ts = (uint32_t)((uint64_t)now_ms() * 90u);
    if (rtp_session_sendm_with_ts(s, pkt, ts) >= 0) wfd_rtp_log_sent();
  }
  if (dump) fclose(dump);
  return nullptr;
}

int initialise(TsmuxPriv* t) {
  if (t->mux) ts_mux_close(t->mux);
  t->mux = nullptr;
  memset(&t->mux_out, 0, sizeof t->mux_out);
  tsm_open_output oo{};
  if (ts_mux_open(&oo) != 1 || !oo.handle) {
    ALOGE("%s [MUXER_ERROR] %d \n", "omx_tsmuxer_component_Initialize", tsm_get_lasterror(nullptr));
    return -1;
  }
  t->mux = oo.handle;
  tsm_program_record prog{0};
  tsm_id_output pid{}, vid{}, aid{};
  tsm_descriptor vdesc{};
  vdesc.kind = TSM_DESC_AVC_TIMING;
  tsm_descriptor adesc{};
  bool ok = QVR_TS_MUX(TSM_OP_ADD_PROGRAM, t->mux, &prog, &pid) == 1;
  if (ok) {
    tsm_stream_record v{pid.id, TSM_KIND_H264, 1, &vdesc};
    ok = QVR_TS_MUX(TSM_OP_ADD_STREAM, t->mux, &v, &vid) == 1;
  }
  if (ok) {
    tsm_stream_record a{pid.id, TSM_KIND_AAC, 0, &vdesc};
    if (t->codec == WFD_AUDIO_CODEC_LPCM) {
      adesc.kind = TSM_DESC_LPCM;
      adesc.field[0] = 48000;
      adesc.field[1] = 16;
      adesc.field[2] = 2;
      a.kind = TSM_KIND_LPCM;
      a.descriptors = &adesc;
      free(t->lpcm_work);
      t->lpcm_work = static_cast<uint8_t*>(calloc(1, 4 + WFD_LPCM_FRAME));
      if (t->lpcm_work) memcpy(t->lpcm_work, kLpcmHeader, 4);
      else ok = false;
    }
    ok = ok && QVR_TS_MUX(TSM_OP_ADD_STREAM, t->mux, &a, &aid) == 1;
  }
  if (!ok) {
    ALOGE("%s [MUXER_ERROR] %d \n", "omx_tsmuxer_component_Initialize", tsm_get_lasterror(t->mux));
    ts_mux_close(t->mux);
    t->mux = nullptr;
    return -1;
  }
  t->video_id = vid.id;
  t->audio_id = aid.id;
  auto* storage = static_cast<uint8_t*>(QVR_calloc(1, WFD_TS_RING_SIZE));
  if (!storage) {
    ALOGE("WFD_TS_PACKET_BUFFER Allocation failed \n");
    ts_mux_close(t->mux);
    t->mux = nullptr;
    return -1;
  }
  cbuf_init(&t->ring, storage, WFD_TS_RING_SIZE);
  pthread_mutex_init(&t->ring_lock, nullptr);
  pthread_cond_init(&t->sender_cond, nullptr);
  pthread_mutex_init(&t->component_lock, nullptr);
  t->sender_running = 1;
  int rc = pthread_create(&t->sender, nullptr, wfd_packet_sender_cb, t->base.openmaxStandComp);
  if (rc != 0) {
    ALOGE("cannot create write thread return code  is [%i]", rc);
    t->sender_running = 0;
    pthread_mutex_destroy(&t->ring_lock);
    pthread_cond_destroy(&t->sender_cond);
    pthread_mutex_destroy(&t->component_lock);
    QVR_free(storage);
    memset(&t->ring, 0, sizeof t->ring);
    ts_mux_close(t->mux);
    t->mux = nullptr;
    return -1;
  }
  t->sender_started = true;
  t->key_wanted = true;
  t->muxer_ready = true;
  ALOGD("%s [MUXER_SUCCESS] %s \n", "omx_tsmuxer_component_Initialize", "/mnt/ext_sd/TSMUXER_TEST.ts");
  return 0;
}

// The encoder is the peer of the video port's tunnel: it takes the request
// with its next picture. Frames already on their way are dropped meanwhile.
void ask_key_frame(TsmuxPriv* t) {
  omx_base_PortType* port = t->base.ports ? t->base.ports[1] : nullptr;
  auto* encoder = port ? static_cast<OMX_COMPONENTTYPE*>(port->hTunneledComponent) : nullptr;
  if (!encoder || !encoder->SetConfig) return;
  int32_t one = 1;
  encoder->SetConfig(encoder, OMX_IndexWfdKeyFrameRequest, &one);
}

void stop_sender(TsmuxPriv* t) {
  if (!t->muxer_ready) return;
  pthread_mutex_lock(&t->ring_lock);
  t->sender_running = 0;
  pthread_cond_signal(&t->sender_cond);
  pthread_mutex_unlock(&t->ring_lock);
}

void deinitialise(TsmuxPriv* t) {
  if (!t->muxer_ready) return;
  stop_sender(t);
  if (t->sender_started) pthread_join(t->sender, nullptr);
  t->sender_started = false;
  QVR_free(t->ring.start);
  memset(&t->ring, 0, sizeof t->ring);
  ts_mux_close(t->mux);
  t->mux = nullptr;
  pthread_mutex_destroy(&t->ring_lock);
  pthread_cond_destroy(&t->sender_cond);
  pthread_mutex_destroy(&t->component_lock);
  t->gate.reset();
  free(t->lpcm_work);
  t->lpcm_work = nullptr;
  t->muxer_ready = false;
  t->initialised = 0;
  t->session = nullptr;
  t->paused = false;
}

void mux_audio(TsmuxPriv* t, queue_t* q) {
  pthread_mutex_lock(t->audio_lock);
  for (;;) {
    mblk_t* m = getq(q);
    if (!m) break;
    pthread_mutex_unlock(t->audio_lock);
    uint32_t len = m->reserved1;
    uint32_t avail = (uint32_t)(m->b_wptr - m->b_rptr);
    if (len > avail) len = avail;
    if (t->codec == WFD_AUDIO_CODEC_LPCM) {
      if (len > WFD_LPCM_FRAME) len = WFD_LPCM_FRAME;
      memset(t->lpcm_work + 4, 0, WFD_LPCM_FRAME);
      // Big-endian samples, left before right.
      for (uint32_t i = 0; i + 1 < len; i += 2) {
        t->lpcm_work[4 + i] = m->b_rptr[i + 1];
        t->lpcm_work[4 + i + 1] = m->b_rptr[i];
      }
      tsm_write_es(t, t->audio_id, t->lpcm_work, len + 4, wfd_audio_frame_time(m), 0, wfd_audio_frame_made(m));
    } else {
      tsm_write_es(t, t->audio_id, m->b_rptr, len, wfd_audio_frame_time(m), 0, wfd_audio_frame_made(m));
    }
    freemsg(m);
    pthread_mutex_lock(t->audio_lock);
  }
  pthread_mutex_unlock(t->audio_lock);
}

int buffer_callback(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b, OMX_BUFFERHEADERTYPE*) {
  TsmuxPriv* t = priv(h);
  if (!t->initialised.load() || !t->muxer_ready) {
    // Nothing can leave before the RTP session: hand the buffer back at
    // once rather than hold it, so that a stop before the session does not
    // wait for buffers parked here. Audio frames stay on their queue.
    b->nFilledLen = 0;
    b->nTimeStamp = 0;
    return 0;
  }
  pthread_mutex_lock(&t->component_lock);
  if (b->nInputPortIndex == 0) {
    queue_t* q = nullptr;
    if (b->nFilledLen >= sizeof q) memcpy(&q, b->pBuffer + b->nOffset, sizeof q);
    if (q) mux_audio(t, q);  // an empty audio buffer is ignored
  } else if (b->nFilledLen >= sizeof(WfdVideoAccessUnit)) {
    WfdVideoAccessUnit au;
    memcpy(&au, b->pBuffer + b->nOffset, sizeof au);
    uint64_t stamp = (uint64_t)b->nTimeStamp;
    uint32_t ts = (uint32_t)stamp, type = (uint32_t)(stamp >> 32);
    if (au.data && au.length) {
      const bool key = type == 0;
      if (!key && t->key_wanted.load()) {
        ask_key_frame(t);
      } else {
        // The first picture of a stream has the PSI right before it.
        const bool restart = key && t->key_wanted.exchange(false);
        if (tsm_write_es(t, t->video_id, au.data, au.length, (int64_t)ts * 90, key ? 1 : 0, -1, restart) != 1 &&
            restart)
          t->key_wanted = true;  // it never went out
      }
    }
  }
  b->nFilledLen = 0;
  b->nTimeStamp = 0;
  pthread_mutex_unlock(&t->component_lock);
  return 0;
}

OMX_ERRORTYPE set_parameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  TsmuxPriv* t = priv(h);
  if (index == OMX_IndexVendorWfdAudioInfo) {
    auto* info = static_cast<const WfdAudioInfo*>(param);
    if (!info->audio_lock) return OMX_ErrorBadParameter;
    if (t->muxer_ready) return OMX_ErrorIncorrectStateOperation;
    t->codec = info->audio_codec;
    t->audio_lock = static_cast<pthread_mutex_t*>(info->audio_lock);
    return (OMX_ERRORTYPE)initialise(t);
  }
  if (index == OMX_IndexVendorWfdRtpSession) {
    t->session = static_cast<RtpSession*>(param);
    t->initialised = 1;
    t->gate.open();
    return OMX_ErrorNone;
  }
  return omx_base_component_SetParameter(h, index, param);
}

OMX_ERRORTYPE get_parameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  return omx_base_component_GetParameter(h, index, param);
}

// Pause and resume: the resumed stream starts again at a key picture, as a
// receiver that let go of its pictures while paused needs.
OMX_ERRORTYPE set_config(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR config) {
  if (index == OMX_IndexVendorWfdPause) {
    if (!config) return OMX_ErrorBadParameter;
    TsmuxPriv* t = priv(h);
    const bool pause = *static_cast<const int32_t*>(config) != 0;
    if (t->paused.exchange(pause) && !pause) {
      t->key_wanted = true;
      ask_key_frame(t);
    }
    return OMX_ErrorNone;
  }
  return omx_base_component_SetConfig(h, index, config);
}

OMX_ERRORTYPE get_extension_index(OMX_HANDLETYPE, OMX_STRING, OMX_INDEXTYPE*) { return OMX_ErrorNone; }

OMX_ERRORTYPE message_handler(OMX_HANDLETYPE h, internalRequestMessageType* m) {
  TsmuxPriv* t = priv(h);
  t->gate.on_command(h, m);
  if (m->messageType == OMX_CommandStateSet) {
    OMX_STATETYPE cur = state_of(h);
    if (m->messageParam == OMX_StateIdle && cur == OMX_StateExecuting) stop_sender(t);
    if (m->messageParam == OMX_StateLoaded && cur == OMX_StateIdle) deinitialise(t);
  }
  return omx_base_component_MessageHandler(h, m);
}

OMX_ERRORTYPE destructor(OMX_HANDLETYPE h) {
  TsmuxPriv* t = priv(h);
  deinitialise(t);
  t->gate.deinit();
  free_ports(&t->base);
  return omx_base_sink_Destructor(static_cast<OMX_COMPONENTTYPE*>(h));
}

}  // namespace

extern "C" OMX_ERRORTYPE omx_tsmuxer_component_Init(OMX_HANDLETYPE handle) {
  OMX_ERRORTYPE e = construct<TsmuxPriv>(handle, omx_base_sink_Constructor, "OMX.qvr.tsmuxer", destructor);
  if (e != OMX_ErrorNone) return e;
  auto* h = static_cast<OMX_COMPONENTTYPE*>(handle);
  TsmuxPriv* t = priv(h);
  t->base.sPortTypesParam[OMX_PortDomainAudio].nPorts = 1;
  t->base.sPortTypesParam[OMX_PortDomainAudio].nStartPortNumber = 0;
  t->base.sPortTypesParam[OMX_PortDomainVideo].nPorts = 1;
  t->base.sPortTypesParam[OMX_PortDomainVideo].nStartPortNumber = 1;
  t->base.ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(omx_base_PortType*)));
  if (!t->base.ports) return OMX_ErrorInsufficientResources;
  if ((e = base_audio_port_Constructor(h, &t->base.ports[0], 0, OMX_TRUE)) != OMX_ErrorNone) return e;
  if ((e = base_video_port_Constructor(h, &t->base.ports[1], 1, OMX_TRUE)) != OMX_ErrorNone) return e;
  for (int i = 0; i < 2; i++) {
    t->base.ports[i]->sPortParam.nBufferCountActual = t->base.ports[i]->sPortParam.nBufferCountMin = 4;
    t->base.ports[i]->sPortParam.nBufferSize = 1048576;
  }
  t->base.BufferMgmtFunction = omx_base_sink_twoport_BufferMgmtFunction;
  t->base.BufferMgmtCallback = buffer_callback;
  t->base.messageHandler = message_handler;
  h->GetParameter = get_parameter;
  h->SetParameter = set_parameter;
  h->GetConfig = omx_base_component_GetConfig;
  h->SetConfig = set_config;
  h->GetExtensionIndex = get_extension_index;
  t->audio_id = t->video_id = 65535;
  t->mux = nullptr;
  return e;
}
