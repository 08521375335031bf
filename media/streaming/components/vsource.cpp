// "OMX.qvr.video_source": captures the display through "/dev/wdma" into
// eight rotating physical frame buffers and passes their addresses on.
#include <fcntl.h>
#include <hu/devfile.h>
#include <log/log.h>
#include <physmem.h>
#include <stdlib.h>
#include <string.h>

#include "comp_util.h"
#include "wfd_components.h"
#include "wfd_records.h"

using namespace wfdcomp;

namespace {

// Paces screen captures and hands each frame on as a pointer to a small heap record; no pixels are
// copied. Setting the video parameters opens the device, prepares the buffer addresses and opens
// the start gate, on which the buffer callback waits until then. The callback then runs one
// capture per turn, dropping the warm-up frames and those due while paused. Teardown closes the
// device and resets the gate, so new parameters can start the component again.
constexpr const char* kWdma = "/dev/wdma";
constexpr int kFrameBuffers = 8;
constexpr uint32_t kFrameBufferStride = 0x200000;

// The timing fields are in milliseconds. captured counts successful device captures and delivered
// only frames passed on, so the first frame to go out leaves them at 11 and 1.
struct VsourcePriv {
  omx_base_component_PrivateType base;  // first: the base library's part
  StartGate gate;
  pthread_mutex_t capture_lock;
  std::atomic<int> initialised;
  int32_t capture_width, capture_height, output_width, output_height;
  int32_t frame_interval;
  int64_t start_time, now, last_capture_time, relative_ts;
  int32_t frame_rate;
  int fd;
  int buffer_index;
  uint32_t frame_buffers[kFrameBuffers];
  uint32_t delivered;
  std::atomic<int> paused;
  uint32_t captured;
};

// The cast relies on base staying the first member of VsourcePriv.
VsourcePriv* priv(OMX_HANDLETYPE h) { return reinterpret_cast<VsourcePriv*>(base_of(h)); }

int initialise(VsourcePriv* v) {
  v->start_time = now_ms();
  v->relative_ts = v->last_capture_time = 0;
  int fd = hu_dev_open(kWdma, O_RDWR);
  // A descriptor of 0 counts as failure too, but it is open and so must be closed.
  if (fd <= 0) {
    if (fd == 0) hu_dev_close(fd);
    ALOGE("can't open[%s] ", kWdma);
    return -1;
  }
  pmap_t region{};
  // Eight buffers of 0x200000 bytes need 16 MiB; a smaller region would put the last addresses
  // outside it.
  if (pmap_get_info("overlay1", &region) != 0 || region.size < kFrameBuffers * kFrameBufferStride) {
    ALOGE("no overlay1 region for the capture buffers");
    hu_dev_close(fd);
    return -1;
  }
  v->fd = fd;
  for (int i = 0; i < kFrameBuffers; i++) v->frame_buffers[i] = region.base + (uint32_t)i * kFrameBufferStride;
  v->buffer_index = 0;
  pthread_mutex_init(&v->capture_lock, nullptr);
  v->delivered = v->captured = 0;
  v->paused = 0;
  // Set after the descriptor, addresses and lock are ready, and before the gate opens, because the
  // callback uses them all as soon as it sees this flag.
  v->initialised = 1;
  v->gate.open();
  return 0;
}

void deinitialise(VsourcePriv* v) {
  // Without a completed initialise there is no lock to destroy and no device to close.
  if (!v->initialised.load()) return;
  v->initialised = 0;
  v->delivered = v->captured = 0;
  v->paused = 0;
  hu_dev_close(v->fd);
  v->fd = -1;
  pthread_mutex_destroy(&v->capture_lock);
  v->gate.reset();
}

void mark_empty(OMX_BUFFERHEADERTYPE* b) {
  b->nFilledLen = 0;
  b->nOffset = 0;
}

int buffer_callback(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b, OMX_BUFFERHEADERTYPE*) {
  VsourcePriv* v = priv(h);
  if (!v->initialised.load()) {
    v->gate.wait(h);
    return 0;
  }
  pthread_mutex_lock(&v->capture_lock);
  v->now = now_ms();
  // At 30 frames a second the interval is 33 ms, so 20 ms after the last capture this gives 13.
  // Until a frame has been delivered there is no sleep, so the warm-up captures run back to back.
  int64_t wait = v->frame_interval - (v->now - v->last_capture_time);
  if (wait > 0 && v->delivered > 0) hu_msleep((uint64_t)wait);
  // Read again after the sleep, so the time stamp belongs to the capture and not to the start of
  // the turn.
  int64_t t = now_ms();
  // Ten captures have been dropped, so the next successful one goes out. Moving start_time here
  // makes that frame's relative time 0. The event handler runs with capture_lock held.
  if (v->captured == 10) {
    if (v->base.callbacks && v->base.callbacks->EventHandler)
      v->base.callbacks->EventHandler(h, v->base.callbackData, OMX_EventVendorWfdCaptureStarted, 0, 0, nullptr);
    v->start_time = t;
  }
  v->last_capture_time = t;
  v->relative_ts = v->last_capture_time - v->start_time;
  // Checked after the times are updated, so time stamps keep advancing through a pause and pacing
  // goes on.
  if (v->paused.load()) {
    mark_empty(b);
    pthread_mutex_unlock(&v->capture_lock);
    return -1;
  }
  if (v->buffer_index > kFrameBuffers - 1) v->buffer_index = 0;
  // The index moves on even if the capture fails or is dropped. An address comes round again after
  // eight requests, so a frame must be used before then.
  uint32_t addr = v->frame_buffers[v->buffer_index++];
  WfdCaptureRequest req{(uint32_t)v->capture_width, (uint32_t)v->capture_height, (uint32_t)v->output_width,
                        (uint32_t)v->output_height, 0, addr, 0, 0};
  if (hu_dev_ioctl(v->fd, WFD_WDMA_CAPTURE, &req) < 0) {
    __android_log_print(ANDROID_LOG_ERROR, "", " QVR_WDMA_IOCTRL Error !!!!");
    mark_empty(b);
    pthread_mutex_unlock(&v->capture_lock);
    return -1;
  }
  v->captured++;
  if (v->captured <= 10) {  // the first captures after start are thrown away
    mark_empty(b);
    pthread_mutex_unlock(&v->capture_lock);
    return -1;
  }
  // Allocated only for a frame that goes out, so no turn leaks one.
  auto* f = static_cast<WfdCapturedFrame*>(malloc(sizeof(WfdCapturedFrame)));
  if (!f || b->nAllocLen < sizeof f) {
    free(f);
    mark_empty(b);
    pthread_mutex_unlock(&v->capture_lock);
    return -1;
  }
  f->key_hint = 0;
  f->planes[0] = addr;
  // The chroma addresses are read back from the request after the device call; only the first
  // plane's address was chosen here.
  f->planes[1] = req.cb_phys;
  f->planes[2] = req.cr_phys;
  f->time_ms = (uint32_t)v->relative_ts;
  // Copies the pointer, not the record. Whoever takes it from the buffer must free it, as the
  // transcoder does after encoding.
  memcpy(b->pBuffer, &f, sizeof f);
  b->nFilledLen = sizeof f;
  b->nOffset = 0;
  b->nTimeStamp = 0;
  v->delivered++;
  pthread_mutex_unlock(&v->capture_lock);
  return 0;
}

OMX_ERRORTYPE set_parameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  VsourcePriv* v = priv(h);
  if (index == OMX_IndexVendorWfdVideoInfo) {
    auto* info = static_cast<const WfdVideoInfo*>(param);
    // Also keeps the division below from dividing by zero.
    if (info->frame_rate <= 0) return OMX_ErrorBadParameter;
    // A second initialise would overwrite the open descriptor and set up a lock that may be in
    // use.
    if (v->initialised.load()) return OMX_ErrorIncorrectStateOperation;
    v->capture_width = info->capture_width;
    v->capture_height = info->capture_height;
    v->output_width = info->output_width;
    v->output_height = info->output_height;
    v->frame_rate = info->frame_rate;
    v->frame_interval = 1000 / v->frame_rate;
    return (OMX_ERRORTYPE)initialise(v);
  }
  return omx_base_component_SetParameter(h, index, param);
}

OMX_ERRORTYPE get_parameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  return omx_base_component_GetParameter(h, index, param);
}

OMX_ERRORTYPE set_config(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR config) {
  if (index == OMX_IndexVendorWfdPause) {
    if (!config) return OMX_ErrorBadParameter;
    // Any nonzero value pauses. It takes effect at the callback's next check, and initialise
    // clears it, so a pause set before the video parameters is lost.
    priv(h)->paused = *static_cast<const int32_t*>(config);
    return OMX_ErrorNone;
  }
  return omx_base_component_SetConfig(h, index, config);
}

OMX_ERRORTYPE get_extension_index(OMX_HANDLETYPE, OMX_STRING, OMX_INDEXTYPE*) { return OMX_ErrorNone; }

OMX_ERRORTYPE message_handler(OMX_HANDLETYPE h, internalRequestMessageType* m) {
  return gated_message_handler<VsourcePriv, deinitialise>(h, m);
}

OMX_ERRORTYPE destructor(OMX_HANDLETYPE h) { return gated_destructor<VsourcePriv, deinitialise, omx_base_source_Destructor>(h); }

}  // namespace

extern "C" OMX_ERRORTYPE omx_vsource_component_Init(OMX_HANDLETYPE handle) {
  OMX_ERRORTYPE e = construct<VsourcePriv>(handle, omx_base_source_Constructor, "OMX.qvr.video_source", destructor);
  if (e != OMX_ErrorNone) return e;
  auto* h = static_cast<OMX_COMPONENTTYPE*>(handle);
  VsourcePriv* v = priv(h);
  v->fd = -1;
  v->base.sPortTypesParam[OMX_PortDomainVideo].nPorts = 1;
  v->base.sPortTypesParam[OMX_PortDomainVideo].nStartPortNumber = 0;
  v->base.ports = static_cast<omx_base_PortType**>(calloc(1, sizeof(omx_base_PortType*)));
  if (!v->base.ports) return OMX_ErrorInsufficientResources;
  e = base_video_port_Constructor(h, &v->base.ports[0], 0, OMX_FALSE);
  if (e != OMX_ErrorNone) return e;
  // One port buffer for each physical frame buffer; keep in step with kFrameBuffers.
  v->base.ports[0]->sPortParam.nBufferCountActual = 8;
  v->base.ports[0]->sPortParam.nBufferCountMin = 8;
  v->base.ports[0]->sPortParam.nBufferSize = 1048576;
  v->base.BufferMgmtFunction = omx_base_source_BufferMgmtFunction;
  v->base.BufferMgmtCallback = buffer_callback;
  v->base.messageHandler = message_handler;
  h->GetParameter = get_parameter;
  h->SetParameter = set_parameter;
  h->GetConfig = omx_base_component_GetConfig;
  h->SetConfig = set_config;
  h->GetExtensionIndex = get_extension_index;
  v->initialised = 0;
  return e;
}
