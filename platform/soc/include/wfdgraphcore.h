#pragma once
// Stand-in for the SoC vendor's OpenMAX base component library: base source,
// filter and sink components, ports, counting semaphores and tunnels.
//
// A component allocates its private record (this base part first), runs one
// of the base constructors, declares its ports per domain, builds them with
// the port constructors and overwrites the hooks it needs. Each component
// has a message thread that carries out commands and, while executing, a
// buffer thread that moves buffers through its ports: a buffer left filled
// goes to the tunnelled peer, a consumed one (filled length 0) goes back to
// where it came from.
#include <OMX_Core.h>
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

// Counting semaphore in a record the caller allocates.
typedef struct tsem_t {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  unsigned int semval;
} tsem_t;
int tsem_init(tsem_t* tsem, unsigned int count);
void tsem_deinit(tsem_t* tsem);
void tsem_down(tsem_t* tsem);
void tsem_up(tsem_t* tsem);
void tsem_reset(tsem_t* tsem);

// A command for the message thread: the command and its parameter.
typedef struct internalRequestMessageType {
  int messageType;   // OMX_COMMANDTYPE
  int messageParam;  // e.g. the target state
} internalRequestMessageType;

typedef struct omx_base_PortType omx_base_PortType;
struct omx_base_PortType {
  OMX_PARAM_PORTDEFINITIONTYPE sPortParam;
  OMX_HANDLETYPE hComponent;          // owner
  OMX_HANDLETYPE hTunneledComponent;  // peer, or null
  OMX_U32 nTunneledPort;
  OMX_U32 nTunnelFlags;
  OMX_BUFFERSUPPLIERTYPE eBufferSupplier;
  // Buffers of this port's tunnel (or of the port alone), known once the
  // port is populated; the supplying side allocated them.
  OMX_BUFFERHEADERTYPE** pBuffers;
  OMX_U32 nNumBuffers;
  OMX_BOOL bAllocated;  // this port allocated pBuffers' buffers
  // Buffers waiting at this port (ring of nNumBuffers slots).
  OMX_BUFFERHEADERTYPE** pQueue;
  OMX_U32 nQueueHead;
  OMX_U32 nQueueCount;
  OMX_ERRORTYPE (*PortDestructor)(omx_base_PortType* port);
};

// Buffer callback: source (handle, output buffer, null), filter (handle,
// input, output), sink (handle, input buffer of either port, null). The
// buffer's filled length after the call decides where it goes.
typedef int (*omx_base_BufferMgmtCallbackType)(OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE* first,
                                               OMX_BUFFERHEADERTYPE* second);

typedef struct omx_base_component_PrivateType {
  OMX_COMPONENTTYPE* openmaxStandComp;
  char* name;
  OMX_STATETYPE state;  // read with omx_base_component_GetState from other threads
  OMX_CALLBACKTYPE* callbacks;
  OMX_PTR callbackData;
  // Ports per domain (OMX_PortDomainAudio .. OMX_PortDomainOther): count and
  // first port index, set by the component.
  OMX_PORT_PARAM_TYPE sPortTypesParam[4];
  omx_base_PortType** ports;  // by port index; table allocated by the component
  void* (*BufferMgmtFunction)(void* hComponent);
  omx_base_BufferMgmtCallbackType BufferMgmtCallback;
  OMX_ERRORTYPE (*messageHandler)(OMX_HANDLETYPE hComponent, internalRequestMessageType* message);
  OMX_ERRORTYPE (*destructor)(OMX_HANDLETYPE hComponent);
  void* internal;  // the base's own state
} omx_base_component_PrivateType;

OMX_ERRORTYPE omx_base_source_Constructor(OMX_COMPONENTTYPE* hComponent, OMX_STRING cComponentName);
OMX_ERRORTYPE omx_base_filter_Constructor(OMX_COMPONENTTYPE* hComponent, OMX_STRING cComponentName);
OMX_ERRORTYPE omx_base_sink_Constructor(OMX_COMPONENTTYPE* hComponent, OMX_STRING cComponentName);
OMX_ERRORTYPE omx_base_source_Destructor(OMX_COMPONENTTYPE* hComponent);
OMX_ERRORTYPE omx_base_filter_Destructor(OMX_COMPONENTTYPE* hComponent);
OMX_ERRORTYPE omx_base_sink_Destructor(OMX_COMPONENTTYPE* hComponent);

// Builds a port into *ppPort (allocated when null); the component then sets
// buffer counts and size.
OMX_ERRORTYPE base_audio_port_Constructor(OMX_COMPONENTTYPE* hComponent, omx_base_PortType** ppPort,
                                          OMX_U32 nPortIndex, OMX_BOOL isInput);
OMX_ERRORTYPE base_video_port_Constructor(OMX_COMPONENTTYPE* hComponent, omx_base_PortType** ppPort,
                                          OMX_U32 nPortIndex, OMX_BOOL isInput);
OMX_ERRORTYPE base_port_Destructor(omx_base_PortType* port);

void* omx_base_source_BufferMgmtFunction(void* hComponent);
void* omx_base_filter_BufferMgmtFunction(void* hComponent);
void* omx_base_sink_twoport_BufferMgmtFunction(void* hComponent);

OMX_ERRORTYPE omx_base_component_SetParameter(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nParamIndex,
                                              OMX_PTR pParam);
OMX_ERRORTYPE omx_base_component_GetParameter(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nParamIndex,
                                              OMX_PTR pParam);
OMX_ERRORTYPE omx_base_component_SetConfig(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nIndex, OMX_PTR pConfig);
OMX_ERRORTYPE omx_base_component_GetConfig(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nIndex, OMX_PTR pConfig);
OMX_ERRORTYPE omx_base_component_GetState(OMX_HANDLETYPE hComponent, OMX_STATETYPE* pState);
OMX_ERRORTYPE omx_base_component_MessageHandler(OMX_HANDLETYPE hComponent, internalRequestMessageType* message);

// Fills an OpenMAX record's size and version fields.
void setHeader(OMX_PTR header, OMX_U32 size);

#ifdef __cplusplus
}
#endif
