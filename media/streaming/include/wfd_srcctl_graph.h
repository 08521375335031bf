/*
 * Declares the steps that bring an OpenMAX graph up, run it and take it down. No step takes a
 * graph handle, so callers share one graph per process. OpenMAX fixes the order: handles first,
 * then tunnels, idle and executing, with teardown going back through idle. Component events come
 * back through the four handlers, which have the signature OpenMAX expects.
 */
#pragma once
// The graph functions of libwfdsrcctl behind the QVR_WFD_SOURCE API, for
// tests and tools that drive the graph step by step.
#include <OMX_Core.h>
#include <wfd_source.h>
#include <wfdgraphcore.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the graph functions beside 0 and the OMX errors.
enum wfd_graph_err {
  // Negative once cast (0x90000011 becomes -1879048175), so a test for below zero catches it.
  WFD_ERROR_RESOURCES = (int32_t)0x90000011,
  WFD_ERROR_TUNNEL = (int32_t)0x90000013,
};
// Text of a WFD_ERROR_* code ("unknown" for another value).
const char* wfd_graph_err_name(int32_t code);

typedef struct OmxComponentListEntry {
  int32_t index;
  char name[256];
  // Same signature as the omx_*_component_Init entries, which can be stored here without a cast.
  OMX_ERRORTYPE (*init)(OMX_HANDLETYPE handle);
} OmxComponentListEntry;
extern OmxComponentListEntry ComponentList[5];

extern OMX_CALLBACKTYPE atranscodercallbacks, vsourcecallbacks, vtranscodercallbacks, tsmuxercallbacks;

enum { WFD_GRAPH_NONE = 0, WFD_GRAPH_LOADED = 1, WFD_GRAPH_IDLE = 2, WFD_GRAPH_EXECUTING = 3 };

// The only step that is handed the configuration; the later ones have no parameter for it.
int32_t qvr_omx_wfd_source_omxil_init(const WfdSourceConfig* config);
int32_t qvr_omx_wfd_source_omxil_deinit(void);
int32_t qvr_omx_wfd_source_gethandle(OMX_HANDLETYPE* handle, const char* name, OMX_PTR app_data,
                                     OMX_CALLBACKTYPE* callbacks);
int32_t qvr_omx_wfd_source_freehandle(OMX_HANDLETYPE handle);
int32_t qvr_omx_wfd_source_load_component(void);
int32_t qvr_omx_wfd_source_free_component(void);
// Belongs before the move to idle, since OpenMAX allocates a tunnel's buffers during that
// transition.
int32_t qvr_omx_wfd_source_setup_tunnel(void);
int32_t qvr_omx_wfd_source_makestate_idle(void);
int32_t qvr_omx_wfd_source_makestate_loaded(void);
int32_t qvr_omx_wfd_source_makestate_executing(void);
// OpenMAX has no direct way from executing to loaded, so this comes before makestate_loaded.
int32_t qvr_omx_wfd_source_makestate_executingtoidle(void);
int32_t qvr_omx_wfd_source_prepare(void);
int32_t qvr_omx_wfd_source_start(void);
int32_t qvr_omx_wfd_source_stop(void);
int32_t qvr_omx_wfd_source_pause(int32_t flag);
int32_t qvr_omx_wfd_source_set_video_recovery(void);
int32_t qvr_omx_wfd_source_set_rtp_session_parameters(RtpSession* session);
int32_t qvr_omx_wfd_source_set_audioinfo_parameters(void);
int32_t qvr_omx_wfd_source_set_frameinfo_parameters(void);
int32_t qvr_omx_wfd_source_set_bitrate(int32_t bitrate);
int32_t qvr_omx_wfd_source_get_bitrate(void);
int32_t qvr_omx_wfd_source_get_state(void);
void qvr_omx_wfd_source_set_state(int32_t state);
// Takes no time stamp, in line with QVR_WFD_SOURCE_WriteAudioFrame ignoring its caller's.
int32_t qvr_omx_wfd_source_put_pcm_q(const void* data, int32_t length);
// PCM frames waiting and frames dropped because the queue was full.
int32_t qvr_omx_wfd_source_pcm_queued(void);
uint32_t qvr_omx_wfd_source_pcm_dropped(void);

OMX_ERRORTYPE qvr_omx_wfd_source_atranscoderEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32,
                                                         OMX_PTR);
OMX_ERRORTYPE qvr_omx_wfd_source_vsourceEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32,
                                                     OMX_PTR);
OMX_ERRORTYPE qvr_omx_wfd_source_vtranscoderEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32,
                                                         OMX_PTR);
OMX_ERRORTYPE qvr_omx_wfd_source_tsmuxerEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32,
                                                     OMX_PTR);

#ifdef __cplusplus
}
#endif
