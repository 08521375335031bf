/*
 * Defines the C function table through which a client drives a component, and the records passed
 * through it. A caller holds only an untyped handle, follows it to the table and passes the same
 * handle back as the first argument. Parameter calls take an index and an untyped pointer, so the
 * index alone tells the component which record the pointer leads to. Records passed this way start
 * with their size and version.
 */
#pragma once
// OpenMAX IL 1.1 component handle, indices, port definition and port-domain
// records (the subset this system uses).
#include <OMX_Core.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum OMX_INDEXTYPE {
  OMX_IndexComponentStartUnused = 0x01000000,
  OMX_IndexPortStartUnused = 0x02000000,
  OMX_IndexParamPortDefinition = 0x02000001,
  OMX_IndexParamCompBufferSupplier = 0x02000002,
  OMX_IndexVendorStartUnused = 0x7F000000,
  OMX_IndexMax = 0x7FFFFFFF
} OMX_INDEXTYPE;

typedef enum OMX_PORTDOMAINTYPE {
  OMX_PortDomainAudio = 0,
  OMX_PortDomainVideo = 1,
  OMX_PortDomainImage = 2,
  OMX_PortDomainOther = 3,
  OMX_PortDomainMax = 0x7FFFFFFF
} OMX_PORTDOMAINTYPE;

typedef enum OMX_AUDIO_CODINGTYPE {
  OMX_AUDIO_CodingUnused = 0,
  OMX_AUDIO_CodingAutoDetect = 1,
  OMX_AUDIO_CodingPCM = 2,
  OMX_AUDIO_CodingAAC = 4,
  OMX_AUDIO_CodingMax = 0x7FFFFFFF
} OMX_AUDIO_CODINGTYPE;

typedef enum OMX_VIDEO_CODINGTYPE {
  OMX_VIDEO_CodingUnused = 0,
  OMX_VIDEO_CodingAutoDetect = 1,
  OMX_VIDEO_CodingAVC = 7,
  OMX_VIDEO_CodingMax = 0x7FFFFFFF
} OMX_VIDEO_CODINGTYPE;

typedef enum OMX_COLOR_FORMATTYPE {
  OMX_COLOR_FormatUnused = 0,
  OMX_COLOR_FormatYUV420Planar = 19,
  // One plane of interleaved chroma pairs follows the luma, where the planar format has two chroma
  // planes. Unpadded, both need 3/2 bytes per pixel: 1280x720 takes 1382400.
  OMX_COLOR_FormatYUV420SemiPlanar = 21,
  OMX_COLOR_FormatMax = 0x7FFFFFFF
} OMX_COLOR_FORMATTYPE;

typedef struct OMX_AUDIO_PORTDEFINITIONTYPE {
  OMX_STRING cMIMEType;
  OMX_PTR pNativeRender;
  OMX_BOOL bFlagErrorConcealment;
  OMX_AUDIO_CODINGTYPE eEncoding;
} OMX_AUDIO_PORTDEFINITIONTYPE;

typedef struct OMX_VIDEO_PORTDEFINITIONTYPE {
  OMX_STRING cMIMEType;
  OMX_PTR pNativeRender;
  OMX_U32 nFrameWidth;
  OMX_U32 nFrameHeight;
  // Signed, unlike the dimensions, so that a row step can be negative.
  OMX_S32 nStride;
  OMX_U32 nSliceHeight;
  OMX_U32 nBitrate;
  OMX_U32 xFramerate;
  OMX_BOOL bFlagErrorConcealment;
  OMX_VIDEO_CODINGTYPE eCompressionFormat;
  OMX_COLOR_FORMATTYPE eColorFormat;
  OMX_PTR pNativeWindow;
} OMX_VIDEO_PORTDEFINITIONTYPE;

// Contains pointers through its union, so its size depends on the platform: 112 bytes with 8-byte
// pointers, 96 with 4-byte ones. Set nSize with sizeof, not with a number.
typedef struct OMX_PARAM_PORTDEFINITIONTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_DIRTYPE eDir;
  OMX_U32 nBufferCountActual;
  OMX_U32 nBufferCountMin;
  OMX_U32 nBufferSize;
  OMX_BOOL bEnabled;
  OMX_BOOL bPopulated;
  OMX_PORTDOMAINTYPE eDomain;
  // eDomain says which member is valid. The image and other domains have no record here.
  union {
    OMX_AUDIO_PORTDEFINITIONTYPE audio;
    OMX_VIDEO_PORTDEFINITIONTYPE video;
  } format;
  OMX_BOOL bBuffersContiguous;
  OMX_U32 nBufferAlignment;
} OMX_PARAM_PORTDEFINITIONTYPE;

// Number of ports of one domain and the first port's index.
typedef struct OMX_PORT_PARAM_TYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPorts;
  // The ports are numbered consecutively from here: a start of 2 with nPorts 2 means ports 2 and
  // 3.
  OMX_U32 nStartPortNumber;
} OMX_PORT_PARAM_TYPE;

// The order of the members is the binary interface between client and component, so entries that
// go unused must keep their place.
typedef struct OMX_COMPONENTTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_PTR pComponentPrivate;
  OMX_PTR pApplicationPrivate;
  OMX_ERRORTYPE (*GetComponentVersion)(OMX_HANDLETYPE hComponent, OMX_STRING pComponentName,
                                       OMX_VERSIONTYPE* pComponentVersion,
                                       OMX_VERSIONTYPE* pSpecVersion,
                                       OMX_UUIDTYPE* pComponentUUID);
  // Returns before the command has finished; completion arrives as OMX_EventCmdComplete through
  // the EventHandler callback.
  OMX_ERRORTYPE (*SendCommand)(OMX_HANDLETYPE hComponent, OMX_COMMANDTYPE Cmd, OMX_U32 nParam1,
                               OMX_PTR pCmdData);
  // The caller fills nSize, nVersion and, for a port's record, nPortIndex before the call, also
  // when reading.
  OMX_ERRORTYPE (*GetParameter)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nParamIndex,
                                OMX_PTR pComponentParameterStructure);
  OMX_ERRORTYPE (*SetParameter)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nIndex,
                                OMX_PTR pComponentParameterStructure);
  OMX_ERRORTYPE (*GetConfig)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nIndex,
                             OMX_PTR pComponentConfigStructure);
  OMX_ERRORTYPE (*SetConfig)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nIndex,
                             OMX_PTR pComponentConfigStructure);
  OMX_ERRORTYPE (*GetExtensionIndex)(OMX_HANDLETYPE hComponent, OMX_STRING cParameterName,
                                     OMX_INDEXTYPE* pIndexType);
  OMX_ERRORTYPE (*GetState)(OMX_HANDLETYPE hComponent, OMX_STATETYPE* pState);
  OMX_ERRORTYPE (*ComponentTunnelRequest)(OMX_HANDLETYPE hComp, OMX_U32 nPort,
                                          OMX_HANDLETYPE hTunneledComp, OMX_U32 nTunneledPort,
                                          OMX_TUNNELSETUPTYPE* pTunnelSetup);
  // Wraps memory the caller supplies in a header, while AllocateBuffer has the component supply
  // the memory too. FreeBuffer ends either kind.
  OMX_ERRORTYPE (*UseBuffer)(OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE** ppBufferHdr,
                             OMX_U32 nPortIndex, OMX_PTR pAppPrivate, OMX_U32 nSizeBytes,
                             OMX_U8* pBuffer);
  OMX_ERRORTYPE (*AllocateBuffer)(OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE** ppBuffer,
                                  OMX_U32 nPortIndex, OMX_PTR pAppPrivate, OMX_U32 nSizeBytes);
  OMX_ERRORTYPE (*FreeBuffer)(OMX_HANDLETYPE hComponent, OMX_U32 nPortIndex,
                              OMX_BUFFERHEADERTYPE* pBuffer);
  // Hands the buffer to the component. The caller leaves it alone until EmptyBufferDone, or
  // FillBufferDone for FillThisBuffer, gives it back.
  OMX_ERRORTYPE (*EmptyThisBuffer)(OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE* pBuffer);
  OMX_ERRORTYPE (*FillThisBuffer)(OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE* pBuffer);
  OMX_ERRORTYPE (*SetCallbacks)(OMX_HANDLETYPE hComponent, OMX_CALLBACKTYPE* pCallbacks,
                                OMX_PTR pAppData);
  OMX_ERRORTYPE (*ComponentDeInit)(OMX_HANDLETYPE hComponent);
  OMX_ERRORTYPE (*UseEGLImage)(OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE** ppBufferHdr,
                               OMX_U32 nPortIndex, OMX_PTR pAppPrivate, void* eglImage);
  OMX_ERRORTYPE (*ComponentRoleEnum)(OMX_HANDLETYPE hComponent, OMX_U8* cRole, OMX_U32 nIndex);
} OMX_COMPONENTTYPE;

#ifdef __cplusplus
}
#endif
