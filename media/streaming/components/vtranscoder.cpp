// "OMX.qvr.video_transcoder": encodes captured frames to H.264 access units
// through libvencdirect, loaded at run time.
#include <dlfcn.h>
#include <hu/repeatlog.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>
#include <venc_direct.h>

#include <mutex>
#include <string>

#include "comp_util.h"
#include "wfd_components.h"
#include "wfd_records.h"

using namespace wfdcomp;

namespace {

using InitFn = int32_t (*)(const VencH264InitParams*);
using EncFn = int32_t (*)(const VencH264EncodeInput*, VencH264EncodeOutput*);
using CloseFn = int32_t (*)();

// Process-wide, kept once loaded.
std::mutex g_lib_lock;
void* g_lib;
InitFn g_init;
EncFn g_enc;
CloseFn g_close;

// Loads the encoder library by name; a host build without it on the search
// path finds it beside this library.
bool load_encoder() {
  std::lock_guard<std::mutex> g(g_lib_lock);
  if (g_init && g_enc && g_close) return true;
  if (!g_lib) g_lib = dlopen("libvencdirect.so", RTLD_LAZY);
  if (!g_lib) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&load_encoder), &info) && info.dli_fname) {
      std::string dir(info.dli_fname);
      size_t slash = dir.rfind('/');
      if (slash != std::string::npos) g_lib = dlopen((dir.substr(0, slash) + "/libvencdirect.so").c_str(), RTLD_LAZY);
    }
  }
  if (!g_lib) {
    __android_log_print(ANDROID_LOG_ERROR, "", "Could not find libvencdirect.so.");
    return false;
  }
  g_init = reinterpret_cast<InitFn>(dlsym(g_lib, "QVR_VENC_Init_H264"));
  if (!g_init) __android_log_print(ANDROID_LOG_ERROR, "", "Could not find Symbol.");
  g_enc = reinterpret_cast<EncFn>(dlsym(g_lib, "QVR_VENC_Enc"));
  if (!g_enc) __android_log_print(ANDROID_LOG_ERROR, "", "Could not find Symbol.");
  g_close = reinterpret_cast<CloseFn>(dlsym(g_lib, "QVR_VENC_Close"));
  if (!g_close) __android_log_print(ANDROID_LOG_ERROR, "", "Could not find Symbol.");
  return g_init && g_enc && g_close;
}

// An encoder that fails fails for every frame until it is open again
// (the library rests between its re-opens): the first failure is written,
// the rest counted into a line a minute and one when a frame is encoded.
hu::RepeatLog& encode_failures() {
  static hu::RepeatLog log(ANDROID_LOG_ERROR, "", nullptr, 60000);
  return log;
}

struct VtransPriv {
  omx_base_component_PrivateType base;
  StartGate gate;
  pthread_mutex_t encode_lock;
  std::atomic<int> initialised;
  // Opening failed: frames are dropped instead of waiting for an encoder
  // that will not come, so the source gets its buffers back and can stop.
  std::atomic<int> open_failed;
  int second_flag;
  int32_t width, height, frame_rate;
  std::atomic<int32_t> current_bitrate;  // read by the caller's thread too
  std::atomic<int32_t> requested_bitrate;
  std::atomic<int> key_frame_request;
  int32_t key_frame_interval;
};

VtransPriv* priv(OMX_HANDLETYPE h) { return reinterpret_cast<VtransPriv*>(base_of(h)); }

// Releases a buffer thread waiting for the encoder that did not open.
OMX_ERRORTYPE fail_open(VtransPriv* v, OMX_ERRORTYPE e) {
  v->open_failed = 1;
  v->gate.open();
  return e;
}

OMX_ERRORTYPE open_encoder(VtransPriv* v) {
  if (!load_encoder()) return fail_open(v, OMX_ErrorUndefined);
  VencH264InitParams p{};
  p.width = (uintptr_t)v->width;
  p.height = (uintptr_t)v->height;
  p.bit_rate = (uintptr_t)v->current_bitrate.load();
  p.frame_rate = (uintptr_t)v->frame_rate;
  p.key_interval = v->key_frame_interval == 0 ? 1000 : (uintptr_t)v->key_frame_interval;
  p.wfd = 1;
  int32_t r = g_init(&p);
  if (r < 0) {
    __android_log_print(ANDROID_LOG_ERROR, "", "QVR VENC Init Fail");
    return fail_open(v, (OMX_ERRORTYPE)r);
  }
  pthread_mutex_init(&v->encode_lock, nullptr);
  v->open_failed = 0;
  v->second_flag = 1;
  v->key_frame_request = 0;
  v->initialised = 1;
  v->gate.open();
  return (OMX_ERRORTYPE)r;
}

void deinitialise(VtransPriv* v) {
  if (!v->initialised.load()) return;
  g_close();
  v->initialised = 0;
  v->second_flag = 0;
  pthread_mutex_destroy(&v->encode_lock);
  v->gate.reset();
}

// The frame of an input buffer, taken out of it (null when it carries none).
WfdCapturedFrame* take_frame(OMX_BUFFERHEADERTYPE* in) {
  WfdCapturedFrame* f = nullptr;
  if (in->nFilledLen >= sizeof f) memcpy(&f, in->pBuffer + in->nOffset, sizeof f);
  in->nFilledLen = 0;
  in->nTimeStamp = 0;
  return f;
}

int buffer_callback(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  VtransPriv* v = priv(h);
  if (!v->initialised.load()) {
    if (v->open_failed.load()) free(take_frame(in));
    else v->gate.wait(h);
    return 0;
  }
  pthread_mutex_lock(&v->encode_lock);
  if (WfdCapturedFrame* f = take_frame(in)) {
    uintptr_t planes[3] = {f->planes[0], f->planes[1], f->planes[2]};
    VencH264EncodeInput ei{};
    ei.frame = reinterpret_cast<uintptr_t>(planes);
    ei.unused1 = (uintptr_t)v->width * (uintptr_t)v->height * 3 / 2;
    ei.copy = 0;
    int32_t wanted = v->requested_bitrate.load();
    if (wanted != v->current_bitrate) {
      v->current_bitrate = wanted;
      // The encoder takes a changed rate in kbit/s, as at its start.
      ei.new_bit_rate = (uintptr_t)((uint32_t)wanted >> 10);
      __android_log_print(ANDROID_LOG_DEBUG, "", "H264 Encoder Component : Bitrate is chenged to %d!!", wanted);
    }
    ei.key_request = v->key_frame_interval == 0 && f->key_hint == 1 ? 1 : 0;
    const bool asked = v->key_frame_request.exchange(0);
    if (asked) ei.key_request = 1;
    VencH264EncodeOutput eo{};
    if (g_enc(&ei, &eo) < 0) {
      encode_failures().fail("H264 Encoder Enc error.");
      // A key frame asked for is still owed by the next frame encoded.
      if (asked) v->key_frame_request = 1;
    } else {
      encode_failures().ok();
      if (out->nAllocLen >= sizeof(WfdVideoAccessUnit)) {
        WfdVideoAccessUnit au{reinterpret_cast<const uint8_t*>(eo.addr), eo.header_len ? eo.header_len : eo.pic_len};
        memcpy(out->pBuffer, &au, sizeof au);
        out->nFilledLen = sizeof au;
        out->nOffset = 0;
        out->nTimeStamp = (OMX_TICKS)(((uint64_t)(uint32_t)eo.type << 32) | f->time_ms);
      }
    }
    free(f);
  }
  pthread_mutex_unlock(&v->encode_lock);
  return 0;
}

OMX_ERRORTYPE set_parameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  VtransPriv* v = priv(h);
  if (index == OMX_IndexVendorWfdVideoInfo) {
    auto* info = static_cast<const WfdVideoInfo*>(param);
    if (v->initialised.load()) return OMX_ErrorIncorrectStateOperation;
    v->width = info->output_width;
    v->height = info->output_height;
    v->frame_rate = info->frame_rate;
    v->current_bitrate = info->video_bitrate;
    v->requested_bitrate = info->video_bitrate;
    v->key_frame_interval = info->key_frame_interval;
    return open_encoder(v);
  }
  if (index == OMX_IndexWfdVideoBitrate) {
    v->requested_bitrate = *static_cast<const int32_t*>(param);
    return OMX_ErrorNone;
  }
  return omx_base_component_SetParameter(h, index, param);
}

OMX_ERRORTYPE get_parameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  if (index == OMX_IndexWfdVideoBitrate) {
    VtransPriv* v = priv(h);
    // The rate in force once the next frame has taken a pending change.
    *static_cast<int32_t*>(param) = v->initialised.load() ? v->current_bitrate.load() : v->requested_bitrate.load();
    return OMX_ErrorNone;
  }
  return omx_base_component_GetParameter(h, index, param);
}

OMX_ERRORTYPE set_config(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR config) {
  if (index == OMX_IndexWfdKeyFrameRequest) {
    priv(h)->key_frame_request = 1;
    return OMX_ErrorNone;
  }
  return omx_base_component_SetConfig(h, index, config);
}

OMX_ERRORTYPE get_extension_index(OMX_HANDLETYPE, OMX_STRING, OMX_INDEXTYPE*) { return OMX_ErrorNone; }

OMX_ERRORTYPE message_handler(OMX_HANDLETYPE h, internalRequestMessageType* m) {
  return gated_message_handler<VtransPriv, deinitialise>(h, m);
}

OMX_ERRORTYPE destructor(OMX_HANDLETYPE h) { return gated_destructor<VtransPriv, deinitialise, omx_base_filter_Destructor>(h); }

}  // namespace

extern "C" OMX_ERRORTYPE omx_vtranscoder_component_Init(OMX_HANDLETYPE handle) {
  OMX_ERRORTYPE e = construct<VtransPriv>(handle, omx_base_filter_Constructor, "OMX.qvr.video_transcoder", destructor);
  if (e != OMX_ErrorNone) return e;
  auto* h = static_cast<OMX_COMPONENTTYPE*>(handle);
  VtransPriv* v = priv(h);
  v->base.sPortTypesParam[OMX_PortDomainVideo].nPorts = 2;
  v->base.sPortTypesParam[OMX_PortDomainVideo].nStartPortNumber = 0;
  v->base.ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(omx_base_PortType*)));
  if (!v->base.ports) return OMX_ErrorInsufficientResources;
  if ((e = base_video_port_Constructor(h, &v->base.ports[0], 0, OMX_TRUE)) != OMX_ErrorNone) return e;
  if ((e = base_video_port_Constructor(h, &v->base.ports[1], 1, OMX_FALSE)) != OMX_ErrorNone) return e;
  v->base.ports[0]->sPortParam.nBufferCountActual = v->base.ports[0]->sPortParam.nBufferCountMin = 8;
  v->base.ports[0]->sPortParam.nBufferSize = 1048576;
  v->base.ports[1]->sPortParam.nBufferCountActual = v->base.ports[1]->sPortParam.nBufferCountMin = 4;
  v->base.ports[1]->sPortParam.nBufferSize = 1048576;
  v->base.BufferMgmtFunction = omx_base_filter_BufferMgmtFunction;
  v->base.BufferMgmtCallback = buffer_callback;
  v->base.messageHandler = message_handler;
  h->GetParameter = get_parameter;
  h->SetParameter = set_parameter;
  h->GetConfig = omx_base_component_GetConfig;
  h->SetConfig = set_config;
  h->GetExtensionIndex = get_extension_index;
  return e;
}
