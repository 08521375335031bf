// The Wi-Fi Display source control library: builds the component graph,
// moves it through its states, queues PCM for the audio path and owns the
// RTP session of the transport stream.
#undef LOG_TAG
#define LOG_TAG "WFD_Source"
#include <hu/callgate.h>
#include <hu/clock.h>
#include <log/log.h>
#include <malloc.h>
#include <omxhostbase.h>
#include <ortp/ortp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "wfd_components.h"
#include "wfd_records.h"
#include "wfd_srcctl_graph.h"

// Graph functions log without a tag.
#define GLOG(prio, ...) __android_log_print(prio, "", __VA_ARGS__)

namespace {

// Indexes shared by sems, handles, kNames and g_state_error, so a change to the order here has to
// be made in kNames too.
enum { AT = 0, VS = 1, VT = 2, TM = 3 };
const char* const kNames[4] = {"OMX.qvr.audio_transcoder", "OMX.qvr.video_source", "OMX.qvr.video_transcoder",
                               "OMX.qvr.tsmuxer"};

// Bounds of the PCM queue: a stalled audio path must not grow it without end.
constexpr int32_t kPcmMaxFrames = 512;
// Whichever bound is reached first counts. put_pcm_q also refuses a single frame larger than this,
// so emptying the queue is enough to make room for a frame it accepts.
constexpr int64_t kPcmMaxBytes = 1 << 20;

// State of one session. It comes from a zeroing allocation, so handles start out null and the PCM
// counters at 0; free_component relies on the null handles to skip components that were not
// created.
struct WfdSourcePriv {
  // One per component, created at 0. The component's event handler raises it, and the state
  // changes below wait on it after a command that went out.
  tsem_t sems[4];
  OMX_HANDLETYPE handles[4];
  // The state the graph as a whole has reached, one of the WFD_GRAPH_ values. The state changes
  // check it on entry and move it on once their waits are over.
  int32_t graph_state;
  // current_bitrate is the rate the video transcoder last accepted or reported, while
  // video_bitrate further down is the rate asked for.
  int32_t reserved0, reserved1, current_bitrate;
  int32_t capture_width, capture_height, output_width, output_height, video_bitrate, key_frame_interval, frame_rate;
  int32_t audio_codec, audio_bitrate, sample_rate, channel_count;
  int32_t reserved2[3];
  pthread_mutex_t pcm_lock;
  // Not taken in this library: its address goes to the audio transcoder and the muxer inside
  // WfdAudioInfo, so it has to outlive both components.
  pthread_mutex_t audio_lock;
  // Holds WfdPcmFrame blocks linked through their mblk member. The queue owns a frame and its data
  // until the frame is handed to the audio transcoder or dropped.
  queue_t* pcm_queue;
  int32_t running;  // under pcm_lock
  // Milliseconds from capture_start to the newest frame accepted by put_pcm_q.
  int32_t relative_ts;
  // Zero point of the PCM timestamps, in mono_ms() time, set when the video source reports that
  // capture started.
  int64_t capture_start;
  // Bound of the queue (under pcm_lock).
  int64_t pcm_bytes;
  // Total for the session; it is not reset when the queue has room again.
  uint32_t pcm_dropped;
  // Whether the last queued frame pushed older ones out. It limits the warning to one for a whole
  // run of drops.
  bool dropping;
};

RtpProfile* g_profile;  // the session's cloned profile

// A component's failed state change (its only error event) ends the wait
// for it as its completion does; the failure is kept for the waiter.
OMX_ERRORTYPE g_state_error[4];

// The one session against callers on other threads (the service's RTSP
// thread stops it while a client thread writes audio): every call of the
// API stays in the gate while it runs; Init and Stop, one at a time, wait
// for the calls inside before they take anything down, and refuse the
// calls that start meanwhile.
hu_call_gate g_api_gate = HU_CALL_GATE_INITIALIZER;
pthread_mutex_t g_api_life = PTHREAD_MUTEX_INITIALIZER;

class SessionHold : public hu::GateHold {
 public:
  SessionHold() : hu::GateHold(&g_api_gate, &g_api_life) {}
};

// Every session's threads are new, and each thread allocates from a malloc
// pool of its own; glibc raises its mapping threshold to the size of the
// largest mapped block freed, so from the second session on the megabyte
// frame buffers and rings come from those pools, where freed memory stays
// with the pool. Fixing the threshold keeps every block of 128 KiB or more
// mapped for itself and unmapped when freed, whichever thread frees it.
void keep_large_blocks_mapped() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  // The setting belongs to the process, not to a session, so later calls of Init skip it. mallopt
  // returns 1 on success; a failure is merely logged, as it affects memory use and not the
  // streaming.
  pthread_once(&once, [] {
    if (mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 1) ALOGI("malloc keeps its own mapping threshold");
  });
}

// Milliseconds of the monotonic clock, as the components count capture times.
int64_t mono_ms() { return hu_clock_monotonic_ns() / 1000000; }

OMX_CALLBACKTYPE* callbacks_for(int i) {
  switch (i) {
    case AT: return &atranscodercallbacks;
    case VS: return &vsourcecallbacks;
    case VT: return &vtranscodercallbacks;
    default: return &tsmuxercallbacks;
  }
}

// Frame and data come from calloc and malloc in put_pcm_q, so they go back through free and not
// through QVR_free.
void free_pcm_frame(WfdPcmFrame* f) {
  free(f->data);
  free(f);
}

}  // namespace

extern "C" {

// The current session, null when there is none. The graph functions and event handlers read it
// afresh on entry and treat null as "no session".
__attribute__((visibility("default"))) WfdSourcePriv* OMX_WFD_Source_Priv;

// Searched from the top by gethandle until the row with index -1, which has to stay last.
OmxComponentListEntry ComponentList[5] = {
    {0, "OMX.qvr.video_source", omx_vsource_component_Init},
    {2, "OMX.qvr.audio_transcoder", omx_atranscoder_component_Init},
    {1, "OMX.qvr.video_transcoder", omx_vtranscoder_component_Init},
    {7, "OMX.qvr.tsmuxer", omx_tsmuxer_component_Init},
    {-1, "", nullptr},
};

// In these four tables the two buffer callbacks stay null: buffers travel between the components
// through tunnels, and PCM is pulled by an event, so no buffer comes back to this library.
OMX_CALLBACKTYPE atranscodercallbacks = {qvr_omx_wfd_source_atranscoderEventHandler, nullptr, nullptr};
OMX_CALLBACKTYPE vsourcecallbacks = {qvr_omx_wfd_source_vsourceEventHandler, nullptr, nullptr};
OMX_CALLBACKTYPE vtranscodercallbacks = {qvr_omx_wfd_source_vtranscoderEventHandler, nullptr, nullptr};
OMX_CALLBACKTYPE tsmuxercallbacks = {qvr_omx_wfd_source_tsmuxerEventHandler, nullptr, nullptr};

// Creates the session record, or nothing: a failure frees whatever was made and leaves the global
// pointer alone. The settings are copied field by field, so the record keeps no pointer to the
// config, which must not be null here.
int32_t qvr_omx_wfd_source_omxil_init(const WfdSourceConfig* c) {
  auto* p = static_cast<WfdSourcePriv*>(QVR_calloc(1, sizeof(WfdSourcePriv)));
  queue_t* q = p ? static_cast<queue_t*>(QVR_calloc(1, sizeof(queue_t))) : nullptr;
  int made = 0;
  // made counts the semaphores that exist, so the error path below takes down exactly those. If
  // one of the allocations failed the loop is skipped and made stays 0.
  if (p && q)
    for (; made < 4; made++)
      if (tsem_init(&p->sems[made], 0) != 0) break;
  if (!p || !q || made < 4) {
    GLOG(ANDROID_LOG_ERROR, "qvr_omx_transcoder_omxil_init error [resource insufficient] \n");
    if (p)
      for (int i = 0; i < made; i++) tsem_deinit(&p->sems[i]);
    QVR_free(q);
    QVR_free(p);
    return WFD_ERROR_RESOURCES;
  }
  p->capture_width = c->capture_width;
  p->capture_height = c->capture_height;
  p->output_width = c->output_width;
  p->output_height = c->output_height;
  p->video_bitrate = c->video_bitrate;
  p->key_frame_interval = c->key_frame_interval;
  p->frame_rate = c->frame_rate;
  p->audio_codec = c->audio_codec;
  p->audio_bitrate = c->audio_bitrate;
  p->sample_rate = c->sample_rate;
  p->channel_count = c->channel_count;
  pthread_mutex_init(&p->pcm_lock, nullptr);
  pthread_mutex_init(&p->audio_lock, nullptr);
  qinit(q);
  p->pcm_queue = q;
  p->graph_state = WFD_GRAPH_NONE;
  // Published last, so whoever finds the pointer set also finds the locks, semaphores and queue
  // ready.
  OMX_WFD_Source_Priv = p;
  return 0;
}

// Counterpart of omxil_init. The components have to be freed first, because their event handlers
// use the semaphores, locks and queue destroyed here. A second call finds a null pointer and
// returns 0.
int32_t qvr_omx_wfd_source_omxil_deinit(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return 0;
  pthread_mutex_lock(&p->pcm_lock);
  // Cleared under the same lock that put_pcm_q takes, so no frame can be added once the draining
  // loop has begun.
  p->running = 0;
  while (mblk_t* m = getq(p->pcm_queue)) free_pcm_frame(reinterpret_cast<WfdPcmFrame*>(m));
  pthread_mutex_unlock(&p->pcm_lock);
  OMX_WFD_Source_Priv = nullptr;
  QVR_free(p->pcm_queue);
  pthread_mutex_destroy(&p->pcm_lock);
  pthread_mutex_destroy(&p->audio_lock);
  for (auto& s : p->sems) tsem_deinit(&s);
  QVR_free(p);
  return 0;
}

// Finds the component's row by name, lets its init function fill a zeroed handle and registers the
// callbacks. On success the handle belongs to the caller, who returns it through freehandle.
int32_t qvr_omx_wfd_source_gethandle(OMX_HANDLETYPE* out, const char* name, OMX_PTR app_data,
                                     OMX_CALLBACKTYPE* callbacks) {
  if (!out || !name) return OMX_ErrorBadParameter;
  auto* h = static_cast<OMX_COMPONENTTYPE*>(QVR_calloc(1, sizeof(OMX_COMPONENTTYPE)));
  if (!h) return OMX_ErrorInsufficientResources;
  // The comparison covers just the length of the requested name, so a prefix matches too and the
  // first such row wins: "OMX.qvr.video" would give the video source. The full names in kNames
  // each match one row.
  size_t n = strlen(name);
  const OmxComponentListEntry* row = ComponentList;
  for (; row->index != -1; row++)
    if (strncmp(row->name, name, n) == 0) break;
  if (row->index == -1 || !row->init) {
    QVR_free(h);
    return OMX_ErrorComponentNotFound;
  }
  OMX_ERRORTYPE e = row->init(h);
  if (e == OMX_ErrorNone) {
    *out = h;
    h->SetCallbacks(h, callbacks, app_data);
    return 0;
  }
  // Here the handle is neither freed nor given callbacks, but it is stored for the caller. With
  // load_component that means it lands in the session's handles, where free_component finds and
  // releases it.
  if (e == OMX_ErrorInsufficientResources) {
    *out = h;
    return e;
  }
  GLOG(ANDROID_LOG_ERROR, "Error during component construction\n");
  // The handle was zeroed before init, so a null pointer here means that construction stopped
  // before setting its clean-up function.
  if (h->ComponentDeInit) h->ComponentDeInit(h);
  QVR_free(h);
  return OMX_ErrorComponentNotFound;
}

// The handle's memory is released even when the component's own clean-up reports an error, so the
// caller must drop the pointer whatever is returned.
int32_t qvr_omx_wfd_source_freehandle(OMX_HANDLETYPE handle) {
  auto* h = static_cast<OMX_COMPONENTTYPE*>(handle);
  if (!h) return 0;
  OMX_ERRORTYPE e = h->ComponentDeInit ? h->ComponentDeInit(h) : OMX_ErrorNone;
  QVR_free(h);
  return e;
}

// Creates the four components in index order and stops at the first error. Those already made stay
// in the handles and graph_state stays as it was; the caller cleans up with stop, whose
// free_component works from the handles and not from the state.
int32_t qvr_omx_wfd_source_load_component(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return OMX_ErrorInvalidState;
  for (int i = 0; i < 4; i++) {
    // The application data is the address of the global pointer, not the session itself. The
    // handlers here ignore it and read the global.
    int32_t e = qvr_omx_wfd_source_gethandle(&p->handles[i], kNames[i], &OMX_WFD_Source_Priv, callbacks_for(i));
    if (e != 0) return e;
  }
  p->graph_state = WFD_GRAPH_LOADED;
  return 0;
}

// Frees whatever components exist and carries on past errors, returning the last one. The slots
// are nulled as it goes, so a repeated call has nothing to free and returns 0.
int32_t qvr_omx_wfd_source_free_component(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return 0;
  int32_t last = 0;
  for (int i = 0; i < 4; i++) {
    if (!p->handles[i]) continue;
    int32_t e = qvr_omx_wfd_source_freehandle(p->handles[i]);
    p->handles[i] = nullptr;
    if (e != 0) {
      GLOG(ANDROID_LOG_ERROR, "%s say : error %d\n", "qvr_omx_wfd_source_free_component", e);
      last = e;
    }
  }
  p->graph_state = WFD_GRAPH_NONE;
  return last;
}

// Joins the components into one graph: audio transcoder port 0 to muxer port 0, video source port
// 0 to video transcoder port 0, and video transcoder port 1 to muxer port 1. Needs the handles
// from load_component. Tunnels made before an error are left to the caller's clean-up.
int32_t qvr_omx_wfd_source_setup_tunnel(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return OMX_ErrorInvalidState;
  OMX_HANDLETYPE* h = p->handles;
  OMX_ERRORTYPE e = OMX_SetupTunnel(h[AT], 0, h[TM], 0);
  if (e != OMX_ErrorNone) {
    GLOG(ANDROID_LOG_ERROR, "Set up Tunnel btwn audio trans-coder and ts-muxer Failed\n");
    return WFD_ERROR_TUNNEL;
  }
  if ((e = OMX_SetupTunnel(h[VS], 0, h[VT], 0)) != OMX_ErrorNone) {
    GLOG(ANDROID_LOG_ERROR, "Set up Tunnel btwn video source and video trans-coder  Failed Error=%x\n", e);
    return WFD_ERROR_TUNNEL;
  }
  if ((e = OMX_SetupTunnel(h[VT], 1, h[TM], 1)) != OMX_ErrorNone) {
    GLOG(ANDROID_LOG_ERROR, "Set up Tunnel btwn video trans-coder and ts-muxer Failed Error=%x\n", e);
    return WFD_ERROR_TUNNEL;
  }
  // The sending end of each of the three tunnels, with the message to log if its setting is
  // refused.
  struct {
    int comp;
    OMX_U32 port;
    const char* msg;
  } const sup[3] = {{AT, 0, "In %s Setting Audio Decoder Input Port Buffer Supplier Error=%x\n"},
                    {VS, 0, "In %s Setting Video Decoder Input Port Buffer Supplier Error=%x\n"},
                    {VT, 1, "In %s Setting Video Decoder Input Port Buffer Supplier Error=%x\n"}};
  for (const auto& s : sup) {
    OMX_PARAM_BUFFERSUPPLIERTYPE bs;
    memset(&bs, 0, sizeof bs);
    setHeader(&bs, sizeof bs);
    bs.nPortIndex = s.port;
    // The sending port supplies the buffers of its tunnel, so the receiving component is given
    // buffers instead of allocating them.
    bs.eBufferSupplier = OMX_BufferSupplyOutput;
    auto* c = static_cast<OMX_COMPONENTTYPE*>(h[s.comp]);
    e = c->SetParameter(c, OMX_IndexParamCompBufferSupplier, &bs);
    if (e != OMX_ErrorNone) {
      GLOG(ANDROID_LOG_ERROR, s.msg, "qvr_omx_wfd_source_setup_tunnel", e);
      return e;
    }
  }
  return 0;
}

// Asks for a state change without waiting for it. After OMX_ErrorNone the outcome arrives as an
// event that raises sems[i]; after an error nothing was started, so a wait would have nothing to
// end it.
static OMX_ERRORTYPE send_state(WfdSourcePriv* p, int i, OMX_STATETYPE s) {
  auto* c = static_cast<OMX_COMPONENTTYPE*>(p->handles[i]);
  return c->SendCommand(c, OMX_CommandStateSet, s, nullptr);
}

static bool check_state(WfdSourcePriv* p, int32_t required, const char* fn) {
  if (p && p->graph_state == required) return true;
  GLOG(ANDROID_LOG_ERROR, "%s say : OMX_ErrorInvalidState", fn);
  return false;
}

// Reads and clears in one atomic step, so a failure is reported once and does not leak into the
// next state change. The acquire side pairs with the release store in raise_on_complete.
static OMX_ERRORTYPE take_state_error(int i) {
  return __atomic_exchange_n(&g_state_error[i], OMX_ErrorNone, __ATOMIC_ACQ_REL);
}

// Moves the graph from loaded to idle, which is when tunnelled components set up their buffers.
// One component may need its neighbour to be changing state too, so the commands go out to the
// whole graph before the first wait.
int32_t qvr_omx_wfd_source_makestate_idle(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!check_state(p, WFD_GRAPH_LOADED, "qvr_omx_wfd_source_makestate_idle")) return OMX_ErrorInvalidState;
  OMX_ERRORTYPE vs = OMX_ErrorNone;
  bool sent[4] = {};
  // Drops errors left from earlier events, so that whatever is read after the waits belongs to
  // this change.
  for (int i = 0; i < 4; i++) take_state_error(i);
  // Receivers come before the components that supply them: the muxer ahead of both transcoders,
  // and the video transcoder ahead of the video source.
  for (int i : {TM, AT, VT, VS}) {
    OMX_ERRORTYPE e = send_state(p, i, OMX_StateIdle);
    if (e != OMX_ErrorNone) GLOG(ANDROID_LOG_ERROR, "%s say : error %d\n", "qvr_omx_wfd_source_makestate_idle", e);
    sent[i] = e == OMX_ErrorNone;
    if (i == VS) vs = e;
  }
  // Only commands that went out complete (or fail).
  OMX_ERRORTYPE failed = OMX_ErrorNone;
  bool idle[4] = {};
  for (int i : {AT, VS, VT, TM}) {
    if (!sent[i]) continue;
    tsem_down(&p->sems[i]);
    // The semaphore is raised for success and failure alike; the stored error tells which of the
    // two it was.
    OMX_ERRORTYPE e = take_state_error(i);
    idle[i] = e == OMX_ErrorNone;
    if (e != OMX_ErrorNone) failed = e;
  }
  if (vs == OMX_ErrorNone && failed == OMX_ErrorNone && sent[AT] && sent[VT] && sent[TM]) {
    p->graph_state = WFD_GRAPH_IDLE;
    return 0;
  }
  // A graph that did not reach idle whole goes back to loaded whole (its
  // buffers freed), as a stop of a loaded graph expects.
  for (int i : {AT, VS, VT, TM})
    idle[i] = idle[i] && send_state(p, i, OMX_StateLoaded) == OMX_ErrorNone;
  // The waits form a loop of their own, so that the components have been told to go back before
  // the first of them is waited for.
  for (int i : {AT, VS, VT, TM})
    if (idle[i]) tsem_down(&p->sems[i]);
  if (failed != OMX_ErrorNone) GLOG(ANDROID_LOG_ERROR, "%s say : error %d\n", "qvr_omx_wfd_source_makestate_idle", failed);
  return vs != OMX_ErrorNone ? vs : failed;
}

// Moves the graph from idle to executing, sending commands until one is refused and then waiting
// for those that went out. On failure the components that did start are sent back and graph_state
// stays idle, so a later stop can go on from there.
int32_t qvr_omx_wfd_source_makestate_executing(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!check_state(p, WFD_GRAPH_IDLE, "qvr_omx_wfd_source_makestate_executing")) return OMX_ErrorInvalidState;
  int sent = 0;
  const int order[4] = {AT, VS, VT, TM};
  for (int i = 0; i < 4; i++) take_state_error(i);
  OMX_ERRORTYPE e = OMX_ErrorNone;
  for (; sent < 4; sent++)
    if ((e = send_state(p, order[sent], OMX_StateExecuting)) != OMX_ErrorNone) break;
  // Commands already sent still complete (or fail); wait for them so that
  // none is left behind.
  bool executing[4] = {};
  // The order of waiting differs from the order of sending, so the inner loop checks whether
  // component i is among the first "sent" entries. If the video transcoder refuses, sent is 2: the
  // video source and audio transcoder are waited for, the other two are not.
  for (int i : {VS, VT, AT, TM})
    for (int k = 0; k < sent; k++)
      if (order[k] == i) {
        tsem_down(&p->sems[i]);
        OMX_ERRORTYPE se = take_state_error(i);
        executing[i] = se == OMX_ErrorNone;
        // The first error is the one returned; a refusal already in e is not replaced by a failure
        // that arrives later.
        if (se != OMX_ErrorNone && e == OMX_ErrorNone) e = se;
      }
  if (e == OMX_ErrorNone) {
    p->graph_state = WFD_GRAPH_EXECUTING;
    return 0;
  }
  // A graph that did not start whole goes back to idle whole: no component
  // runs on alone.
  GLOG(ANDROID_LOG_ERROR, "%s say : error %d\n", "qvr_omx_wfd_source_makestate_executing", e);
  for (int i : {AT, VS, VT, TM}) {
    if (!executing[i]) continue;
    if (send_state(p, i, OMX_StateIdle) == OMX_ErrorNone) tsem_down(&p->sems[i]);
    // Whatever the way back reported is discarded: the caller gets the error that stopped the
    // start.
    take_state_error(i);
  }
  return e;
}

// Stops the components one after another, waiting for each before the next is told. The two that
// feed the graph, audio transcoder and video source, stop ahead of the video transcoder and muxer
// that they feed.
int32_t qvr_omx_wfd_source_makestate_executingtoidle(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!check_state(p, WFD_GRAPH_EXECUTING, "qvr_omx_wfd_source_makestate_executingtoidle"))
    return OMX_ErrorInvalidState;
  for (int i : {AT, VS, VT, TM}) {
    OMX_ERRORTYPE e = send_state(p, i, OMX_StateIdle);
    if (e != OMX_ErrorNone) return e;
    tsem_down(&p->sems[i]);
  }
  p->graph_state = WFD_GRAPH_IDLE;
  return 0;
}

int32_t qvr_omx_wfd_source_makestate_loaded(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!check_state(p, WFD_GRAPH_IDLE, "qvr_omx_wfd_source_makestate_loaded")) return OMX_ErrorInvalidState;
  for (int i : {AT, VS, VT, TM}) {
    OMX_ERRORTYPE e = send_state(p, i, OMX_StateLoaded);
    if (e != OMX_ErrorNone) {
      GLOG(ANDROID_LOG_ERROR, "%s say : error %d\n", "qvr_omx_wfd_source_makestate_loaded", e);
      // A command that was refused raises no semaphore, so waiting for it would hang. The others
      // are still taken to loaded, ready for free_component.
      continue;
    }
    tsem_down(&p->sems[i]);
  }
  p->graph_state = WFD_GRAPH_LOADED;
  return 0;
}

// Brings a fresh session to idle: components, then tunnels, then the state change, as tunnels need
// the handles and the buffers need the tunnels. It stops at the first error and undoes nothing
// itself; Init does that.
int32_t qvr_omx_wfd_source_prepare(void) {
  int32_t r = qvr_omx_wfd_source_load_component();
  if (r != 0) {
    GLOG(ANDROID_LOG_ERROR, "Fail : qvr_omx_transcoder_load_component");
    return r;
  }
  r = qvr_omx_wfd_source_setup_tunnel();
  if (r != 0) {
    GLOG(ANDROID_LOG_ERROR, "Fail : qvr_omx_transcoder_setup_tunnel");
    return r;
  }
  r = qvr_omx_wfd_source_makestate_idle();
  if (r != 0) GLOG(ANDROID_LOG_ERROR, "Fail : qvr_omx_transcoder_makestate_idle");
  return r;
}

int32_t qvr_omx_wfd_source_start(void) { return qvr_omx_wfd_source_makestate_executing(); }

// Takes down whatever graph exists, from executing, idle or loaded.
int32_t qvr_omx_wfd_source_stop(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return 0;
  int32_t r;
  // These steps run on from each other: a successful change updates graph_state, which the next
  // test reads again. A running graph thus passes through idle and loaded in a single call, while
  // one that was just loaded goes straight to being freed.
  if (p->graph_state == WFD_GRAPH_EXECUTING && (r = qvr_omx_wfd_source_makestate_executingtoidle()) != 0) {
    GLOG(ANDROID_LOG_ERROR, "Fail : qvr_omx_transcoder_makestate_executingtoidle");
    return r;
  }
  if (p->graph_state == WFD_GRAPH_IDLE && (r = qvr_omx_wfd_source_makestate_loaded()) != 0) {
    GLOG(ANDROID_LOG_ERROR, "Fail : qvr_omx_transcoder_makestate_loaded");
    return r;
  }
  if ((r = qvr_omx_wfd_source_free_component()) != 0) {
    GLOG(ANDROID_LOG_ERROR, "Fail : qvr_omx_transcoder_free_component");
    return r;
  }
  // Reached only when the components were freed without error. After an early return above, the
  // session pointer is still set.
  return qvr_omx_wfd_source_omxil_deinit();
}

// Hands a value to one component, as a config or as a parameter. In OpenMAX IL a config may be set
// at any time, while a parameter is meant for set-up, mainly in the loaded state; pause and key
// frame requests therefore go as configs.
static OMX_ERRORTYPE set_on(WfdSourcePriv* p, int i, OMX_INDEXTYPE index, OMX_PTR value, bool config) {
  auto* c = static_cast<OMX_COMPONENTTYPE*>(p->handles[i]);
  if (!c) return OMX_ErrorInvalidState;
  return config ? c->SetConfig(c, index, value) : c->SetParameter(c, index, value);
}

int32_t qvr_omx_wfd_source_pause(int32_t flag) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return OMX_ErrorInvalidState;
  // The muxer first: a resumed stream starts at a key picture, asked for
  // before the first capture after the pause.
  OMX_ERRORTYPE e0 = set_on(p, TM, OMX_IndexVendorWfdPause, &flag, true);
  OMX_ERRORTYPE e = set_on(p, VS, OMX_IndexVendorWfdPause, &flag, true);
  // Each of the three is told whatever the others answered. The error returned is the video
  // source's if there is one, then the audio transcoder's, then the muxer's.
  OMX_ERRORTYPE e2 = set_on(p, AT, OMX_IndexVendorWfdPause, &flag, true);
  return e != OMX_ErrorNone ? e : e2 != OMX_ErrorNone ? e2 : e0;
}

int32_t qvr_omx_wfd_source_set_video_recovery(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return OMX_ErrorInvalidState;
  int32_t one = 1;
  return set_on(p, VT, OMX_IndexWfdKeyFrameRequest, &one, true);
}

int32_t qvr_omx_wfd_source_set_rtp_session_parameters(RtpSession* session) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return OMX_ErrorInvalidState;
  // The session pointer itself is the value. The muxer works with a session it does not own, so
  // the graph has to be gone before destroy_session runs.
  return set_on(p, TM, OMX_IndexVendorWfdRtpSession, session, false);
}

int32_t qvr_omx_wfd_source_set_audioinfo_parameters(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return OMX_ErrorInvalidState;
  // The structure lives on the stack for the length of this call, but the lock it points to is the
  // session's and lasts until omxil_deinit.
  WfdAudioInfo info{p->audio_codec, p->audio_bitrate, p->sample_rate, p->channel_count, &p->audio_lock};
  for (int i : {AT, TM}) {
    OMX_ERRORTYPE e = set_on(p, i, OMX_IndexVendorWfdAudioInfo, &info, false);
    if (e != OMX_ErrorNone) {
      GLOG(ANDROID_LOG_ERROR, "%s say : error %d", "qvr_omx_wfd_source_set_audioinfo_parameters", e);
      return e;
    }
  }
  return 0;
}

// Gives the video settings to the source and the transcoder, stopping at the first refusal. The
// rate counts as current only after both have accepted.
int32_t qvr_omx_wfd_source_set_frameinfo_parameters(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return OMX_ErrorInvalidState;
  WfdVideoInfo info{p->capture_width, p->capture_height, p->output_width, p->output_height,
                    p->video_bitrate, p->frame_rate,     p->key_frame_interval};
  for (int i : {VS, VT}) {
    OMX_ERRORTYPE e = set_on(p, i, OMX_IndexVendorWfdVideoInfo, &info, false);
    if (e != OMX_ErrorNone) {
      GLOG(ANDROID_LOG_ERROR, "%s say : error %d", "qvr_omx_wfd_source_set_frameinfo_parameters", e);
      return e;
    }
  }
  p->current_bitrate = p->video_bitrate;
  return 0;
}

int32_t qvr_omx_wfd_source_set_bitrate(int32_t bitrate) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return OMX_ErrorInvalidState;
  // Stored before the transcoder is asked, so a later set_frameinfo_parameters sends this rate as
  // well. current_bitrate waits for the transcoder's consent.
  p->video_bitrate = bitrate;
  OMX_ERRORTYPE e = set_on(p, VT, OMX_IndexWfdVideoBitrate, &bitrate, false);
  if (e != OMX_ErrorNone) {
    GLOG(ANDROID_LOG_ERROR, "%s say : error %d", "qvr_omx_wfd_source_set_bitrate", e);
    return e;
  }
  p->current_bitrate = bitrate;
  return 0;
}

// Returns the rate or an error through the same number. OpenMAX error codes start at 0x80001000
// and are therefore negative as int32_t, which is how a caller tells them from a rate.
int32_t qvr_omx_wfd_source_get_bitrate(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return OMX_ErrorInvalidState;
  auto* c = static_cast<OMX_COMPONENTTYPE*>(p->handles[VT]);
  if (!c) return OMX_ErrorInvalidState;
  int32_t rate = 0;
  OMX_ERRORTYPE e = c->GetParameter(c, OMX_IndexWfdVideoBitrate, &rate);
  if (e != OMX_ErrorNone) {
    GLOG(ANDROID_LOG_ERROR, "%s say : error %d", "qvr_omx_wfd_source_get_bitrate", e);
    return e;
  }
  p->current_bitrate = rate;
  return rate;
}

int32_t qvr_omx_wfd_source_get_state(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  return p ? p->graph_state : WFD_GRAPH_NONE;
}

// Changes the record alone; no component is told. The state changes and stop will go by the value
// given here, so it has to match what the components are really doing.
void qvr_omx_wfd_source_set_state(int32_t state) {
  if (WfdSourcePriv* p = OMX_WFD_Source_Priv) p->graph_state = state;
}

// Copies one block of PCM into the queue, stamped with its time since capture started. Bad
// arguments, a missing session, too little memory and audio from before the start all drop the
// block, and the result is 0 in those cases too. The caller keeps its own buffer.
int32_t qvr_omx_wfd_source_put_pcm_q(const void* data, int32_t length) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p || !data || length <= 0 || length > kPcmMaxBytes) return 0;
  pthread_mutex_lock(&p->pcm_lock);
  if (!p->running) {  // before capture started
    pthread_mutex_unlock(&p->pcm_lock);
    return 0;
  }
  // The time is that of arrival here. With capture_start at 5000 ms and the clock at 5250 ms the
  // frame gets 250.
  p->relative_ts = (int32_t)(mono_ms() - p->capture_start);
  auto* f = static_cast<WfdPcmFrame*>(calloc(1, sizeof(WfdPcmFrame)));
  auto* bytes = static_cast<uint8_t*>(malloc((size_t)length));
  // Either allocation may be the one that failed; free accepts null, so both are released without
  // asking which.
  if (!f || !bytes) {
    free(f);
    free(bytes);
    pthread_mutex_unlock(&p->pcm_lock);
    return 0;
  }
  memcpy(bytes, data, (size_t)length);
  f->data = bytes;
  f->length = length;
  f->time_ms = p->relative_ts;
  bool dropped = false;
  // Drops from the old end until the new frame fits. With 54 frames of 19200 bytes queued, 1036800
  // in total, another would make 1056000, over the 1048576 allowed; dropping one leaves 1017600
  // and the new total is 1036800 again. By count, the 513th frame pushes out the first.
  while (p->pcm_queue->q_mcount > 0 &&
         (p->pcm_queue->q_mcount >= kPcmMaxFrames || p->pcm_bytes + length > kPcmMaxBytes)) {
    // The cast from the queue's block back to the frame needs mblk to stay the first member of
    // WfdPcmFrame.
    auto* old = reinterpret_cast<WfdPcmFrame*>(getq(p->pcm_queue));
    p->pcm_bytes -= old->length;
    free_pcm_frame(old);
    p->pcm_dropped++;
    dropped = true;
  }
  // Warns on the first drop after a frame that fitted. While the queue stays full, further drops
  // are counted but not logged.
  if (dropped && !p->dropping) ALOGW("PCM queue full: oldest frames dropped (%u so far)", p->pcm_dropped);
  p->dropping = dropped;
  // From here the queue owns the frame; f must not be touched after the lock is released, as the
  // audio transcoder may already have taken it.
  putq(p->pcm_queue, &f->mblk);
  p->pcm_bytes += length;
  pthread_mutex_unlock(&p->pcm_lock);
  return 0;
}

// Takes the lock because the count is changed by the thread that writes audio and by the event
// that fetches it. The number may be out of date as soon as it is returned.
int32_t qvr_omx_wfd_source_pcm_queued(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return 0;
  pthread_mutex_lock(&p->pcm_lock);
  int32_t n = p->pcm_queue->q_mcount;
  pthread_mutex_unlock(&p->pcm_lock);
  return n;
}

uint32_t qvr_omx_wfd_source_pcm_dropped(void) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return 0;
  pthread_mutex_lock(&p->pcm_lock);
  uint32_t n = p->pcm_dropped;
  pthread_mutex_unlock(&p->pcm_lock);
  return n;
}

// The link between the components' events and the waits in the state changes. An error and a
// completion each raise the component's semaphore once, so a waiter wakes in either case and then
// looks at g_state_error. Other events pass through without effect.
static void raise_on_complete(int i, OMX_EVENTTYPE event, OMX_U32 data1) {
  WfdSourcePriv* p = OMX_WFD_Source_Priv;
  if (!p) return;
  if (event == OMX_EventError) {
    // Stored before the semaphore is raised: a waiter that woke first would read no error and take
    // the change as done.
    __atomic_store_n(&g_state_error[i], static_cast<OMX_ERRORTYPE>(data1), __ATOMIC_RELEASE);
    tsem_up(&p->sems[i]);
  } else if (event == OMX_EventCmdComplete && data1 <= 3) {
    tsem_up(&p->sems[i]);
  }
}

OMX_ERRORTYPE qvr_omx_wfd_source_atranscoderEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE event, OMX_U32 d1,
                                                         OMX_U32, OMX_PTR event_data) {
  raise_on_complete(AT, event, d1);
  // The audio transcoder fetches PCM through this event: event_data points to a frame pointer,
  // which receives the oldest queued frame. If the queue is empty the pointer is left untouched,
  // so the sender has to set it to null beforehand.
  if (event == OMX_EventVendorWfdPcmRequest) {
    WfdSourcePriv* p = OMX_WFD_Source_Priv;
    if (!p || !event_data) return OMX_ErrorNone;
    pthread_mutex_lock(&p->pcm_lock);
    auto* f = reinterpret_cast<WfdPcmFrame*>(getq(p->pcm_queue));
    if (f) {
      // The frame leaves the byte count together with the queue. From here the component owns it
      // and has to free both the data and the frame.
      p->pcm_bytes -= f->length;
      *static_cast<WfdPcmFrame**>(event_data) = f;
    }
    pthread_mutex_unlock(&p->pcm_lock);
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE qvr_omx_wfd_source_vsourceEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE event, OMX_U32 d1,
                                                     OMX_U32, OMX_PTR) {
  raise_on_complete(VS, event, d1);
  if (event == OMX_EventVendorWfdCaptureStarted) {
    WfdSourcePriv* p = OMX_WFD_Source_Priv;
    if (!p) return OMX_ErrorNone;
    // Both fields change under the lock put_pcm_q holds, so no frame is accepted with an old
    // starting time. A further event of this kind moves the zero point of the timestamps to that
    // moment.
    pthread_mutex_lock(&p->pcm_lock);
    p->running = 1;
    p->capture_start = mono_ms();
    pthread_mutex_unlock(&p->pcm_lock);
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE qvr_omx_wfd_source_vtranscoderEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE event, OMX_U32 d1,
                                                         OMX_U32, OMX_PTR) {
  raise_on_complete(VT, event, d1);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE qvr_omx_wfd_source_tsmuxerEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE event, OMX_U32 d1,
                                                     OMX_U32, OMX_PTR) {
  raise_on_complete(TM, event, d1);
  return OMX_ErrorNone;
}

// ---- API ----------------------------------------------------------------------

static bool have_priv(const char* fn) {
  if (OMX_WFD_Source_Priv) return true;
  ALOGE("%s: no session (not initialised)", fn);
  return false;
}

// Opens a session and leaves its graph idle, ready for the RTP session and the settings that come
// before Start. The error returned is the one that made it fail, not one from the clean-up.
int32_t QVR_WFD_SOURCE_Init(WfdSourceConfig* config) {
  if (!config) return OMX_ErrorBadParameter;
  SessionHold hold;
  keep_large_blocks_mapped();
  // A graph left over from a session that never played goes first.
  if (OMX_WFD_Source_Priv) qvr_omx_wfd_source_stop();
  ortp_init();
  ortp_set_log_level_mask(ORTP_LOG_DOMAIN, 30);
  wfd_rtp_log_install();
  // Enters H.264 as payload type 102 in oRTP's shared profile. Setup_RTP_Session clones that
  // profile and refuses to go on if 102 is missing, so this has to come first.
  rtp_profile_set_payload(&av_profile, 102, &payload_type_h264);
  int32_t r = qvr_omx_wfd_source_omxil_init(config);
  if (r != 0) {
    ALOGE("Fail : qvr_omx_transcoder_omxil_init");
    return r;
  }
  r = qvr_omx_wfd_source_prepare();
  if (r != 0) {
    // Nothing of a graph that could not be prepared is kept.
    ALOGE("Fail : qvr_omx_transcoder_prepare (0x%x)", (unsigned)r);
    qvr_omx_wfd_source_stop();
    // stop returns early when one of its steps fails, with the session pointer still set. This
    // second pass then frees the components that are left and the session record, without more
    // state changes.
    if (OMX_WFD_Source_Priv) {
      qvr_omx_wfd_source_free_component();
      qvr_omx_wfd_source_omxil_deinit();
    }
  }
  return r;
}

// Fits rtp_session_resync to the signature of a signal callback; the extra arguments are not
// needed.
static void resync(RtpSession* s, void*, void*, void*) { rtp_session_resync(s); }

// Expects config->rtp_session to be set and no graph to be using it. The event queue is
// unregistered before it is destroyed, and the profile goes after the session that refers to it.
static void destroy_session(WfdSourceConfig* config) {
  if (config->rtp_event_queue) {
    rtp_session_unregister_event_queue(config->rtp_session, config->rtp_event_queue);
    ortp_ev_queue_destroy(config->rtp_event_queue);
    config->rtp_event_queue = nullptr;
  }
  rtp_session_destroy(config->rtp_session);
  config->rtp_session = nullptr;
  if (g_profile) rtp_profile_destroy(g_profile);
  g_profile = nullptr;
}

// Builds a non-blocking, send-only RTP session towards the sink. Everything stays in local
// variables until the last step has worked, so after a failed set-up config holds no half-made
// session. It does not hand the session to the muxer; SetRTPSession does that.
int32_t QVR_WFD_SOURCE_Setup_RTP_Session(WfdSourceConfig* config, int32_t local_rtp_port, const char* sink_address,
                                         int32_t sink_rtp_port) {
  if (!config || !sink_address) return -1;
  hu::GateCall call(&g_api_gate);
  if (!call) return -1;
  if (config->rtp_session) {
    // A running graph may be sending through it: never replace it under
    // its feet. Otherwise the old session goes.
    if (qvr_omx_wfd_source_get_state() == WFD_GRAPH_EXECUTING) {
      ALOGE("RTP session already set up");
      return -1;
    }
    destroy_session(config);
  }
  // A clone, so that the session has a profile of its own and destroying it later leaves the
  // shared av_profile intact.
  RtpProfile* prof = rtp_profile_clone_full(&av_profile);
  if (!prof || !rtp_profile_get_payload(prof, 102)) {
    ALOGE("Error: no payload defined with number ");
    if (prof) rtp_profile_destroy(prof);
    return -1;
  }
  RtpSession* s = rtp_session_new(RTP_SESSION_SENDONLY);
  if (!s) {
    rtp_profile_destroy(prof);
    return -1;
  }
  // With scheduling and blocking both off, a send returns at once and is not held back to match
  // its timestamp; pacing is left to the sender.
  rtp_session_set_scheduling_mode(s, 0);
  rtp_session_set_blocking_mode(s, 0);
  rtp_session_enable_adaptive_jitter_compensation(s, FALSE);
  rtp_session_set_symmetric_rtp(s, TRUE);
  OrtpEvQueue* q = nullptr;
  // A port that cannot be bound or a sink address that does not resolve
  // fails the call; the session made so far goes with it.
  bool ok = rtp_session_set_local_addr(s, "0.0.0.0", local_rtp_port, -1) == 0 &&
            rtp_session_signal_connect(s, "timestamp_jump", resync, nullptr) == 0 &&
            rtp_session_signal_connect(s, "ssrc_changed", resync, nullptr) == 0;
  if (ok) {
    rtp_session_set_ssrc_changed_threshold(s, 0);
    q = ortp_ev_queue_new();
    ok = q != nullptr;
  }
  if (ok) {
    rtp_session_register_event_queue(s, q);
    rtp_session_set_profile(s, prof);
    // RTCP goes to the port after the RTP port, by the usual convention: 5004 for RTP gives 5005
    // for RTCP.
    ok = rtp_session_set_remote_addr_full(s, sink_address, sink_rtp_port, sink_address, sink_rtp_port + 1) == 0 &&
         rtp_session_set_payload_type(s, 102) == 0;
  }
  if (!ok) {
    ALOGE("Error: RTP session set-up failed");
    // A queue that exists was also registered, since both happen as soon as its creation succeeds,
    // so it is unregistered before it goes.
    if (q) {
      rtp_session_unregister_event_queue(s, q);
      ortp_ev_queue_destroy(q);
    }
    rtp_session_destroy(s);
    rtp_profile_destroy(prof);
    return -1;
  }
  config->rtp_session = s;
  config->rtp_event_queue = q;
  if (g_profile) rtp_profile_destroy(g_profile);
  g_profile = prof;
  return 0;
}

// A call that starts while Init or Stop runs finds no session.
#define API_CALL(refused)              \
  hu::GateCall call(&g_api_gate);      \
  if (!call) return (refused)

int32_t QVR_WFD_SOURCE_Start(void) {
  // Declares a local that keeps this call inside the gate until the function returns, and may
  // itself return. It therefore stands first, before the session pointer is looked at.
  API_CALL(OMX_ErrorInvalidState);
  if (!have_priv("QVR_WFD_SOURCE_Start")) return OMX_ErrorInvalidState;
  int32_t r = qvr_omx_wfd_source_start();
  if (r != 0) ALOGE("Fail : qvr_omx_transcoder_makestate_executing (0x%x)", (unsigned)r);
  return r;
}

// Calls in progress on other threads (a start waiting for the graph, an
// audio frame being queued) are waited for first.
int32_t QVR_WFD_SOURCE_Stop(WfdSourceConfig* config) {
  SessionHold hold;
  // A graph or an RTP session alone is enough to go on, because either can exist without the
  // other, for example after a failed Init.
  if (!OMX_WFD_Source_Priv && (!config || !config->rtp_session)) {
    ALOGD("already stoped!!");
    return 0;
  }
  // The graph goes first: its muxer may be sending through the RTP session that is destroyed next.
  if (OMX_WFD_Source_Priv) qvr_omx_wfd_source_stop();
  if (config && config->rtp_session) destroy_session(config);
  // The session's threads are gone; what their pools kept of the small
  // blocks goes back to the system.
  malloc_trim(0);
  return 0;
}

int32_t QVR_WFD_SOURCE_Pause(int32_t pause) {
  API_CALL(OMX_ErrorInvalidState);
  if (!have_priv("QVR_WFD_SOURCE_Pause")) return OMX_ErrorInvalidState;
  // The components' answers are not passed on: with a session present the caller gets 0.
  qvr_omx_wfd_source_pause(pause);
  return 0;
}

int32_t QVR_WFD_SOURCE_Video_Recovery(void) {
  API_CALL(OMX_ErrorInvalidState);
  if (!have_priv("QVR_WFD_SOURCE_Video_Recovery")) return OMX_ErrorInvalidState;
  qvr_omx_wfd_source_set_video_recovery();
  return 0;
}

int32_t QVR_WFD_SOURCE_SetRTPSession(RtpSession* session) {
  API_CALL(OMX_ErrorInvalidState);
  if (!have_priv("QVR_WFD_SOURCE_SetRTPSession")) return OMX_ErrorInvalidState;
  return qvr_omx_wfd_source_set_rtp_session_parameters(session);
}

int32_t QVR_WFD_SOURCE_SendVideoInfo(void) {
  API_CALL(OMX_ErrorInvalidState);
  if (!have_priv("QVR_WFD_SOURCE_SendVideoInfo")) return OMX_ErrorInvalidState;
  return qvr_omx_wfd_source_set_frameinfo_parameters();
}

int32_t QVR_WFD_SOURCE_SendAudioInfo(void) {
  API_CALL(OMX_ErrorInvalidState);
  if (!have_priv("QVR_WFD_SOURCE_SendAudioInfo")) return OMX_ErrorInvalidState;
  return qvr_omx_wfd_source_set_audioinfo_parameters();
}

// The caller's timestamp is ignored, as put_pcm_q stamps the frame on arrival. A missing session
// is handled there as well, without a log line for each audio frame.
int32_t QVR_WFD_SOURCE_WriteAudioFrame(const void* data, int32_t length, int64_t) {
  API_CALL(0);  // dropped, as without a session
  qvr_omx_wfd_source_put_pcm_q(data, length);
  return 0;
}

int32_t QVR_WFD_SOURCE_SetBitrate(int32_t bitrate) {
  API_CALL(OMX_ErrorInvalidState);
  if (!have_priv("QVR_WFD_SOURCE_SetBitrate")) return OMX_ErrorInvalidState;
  int32_t r = qvr_omx_wfd_source_set_bitrate(bitrate);
  if (r != 0) ALOGE("Fail : qvr_omx_transcoder_stop");
  return r;
}

int32_t QVR_WFD_SOURCE_GetBitrate(void) {
  API_CALL(OMX_ErrorInvalidState);
  if (!have_priv("QVR_WFD_SOURCE_GetBitrate")) return OMX_ErrorInvalidState;
  return qvr_omx_wfd_source_get_bitrate();
}

}  // extern "C"

// Every code has its text: a code added without one fails the build.
extern "C" const char* wfd_graph_err_name(int32_t code) {
  switch (static_cast<wfd_graph_err>(code)) {
    case WFD_ERROR_RESOURCES: return "not enough resources for a component";
    case WFD_ERROR_TUNNEL: return "components could not be tunnelled";
  }
  // Reached by numbers outside the enum, such as the OpenMAX errors that the graph functions also
  // return. The texts are constants and must not be freed.
  return "unknown";
}
