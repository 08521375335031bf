/*
 * Defines the vocabulary shared by a component and its client: results, states, commands, events
 * and the header that travels with each buffer. Commands and buffers go in through the function
 * table of OMX_Component.h, and their outcome comes back through the callbacks declared here. The
 * two headers include each other, and OMX_Component.h needs the types below. Its include therefore
 * has to stay at the end, after they are defined.
 */
#pragma once
// OpenMAX IL 1.1 core: states, commands, events, error codes, buffer header,
// callbacks and the core calls this system makes.
#include <OMX_Types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The casts turn the codes into negative 32-bit numbers: 0x80001000 becomes -2147479552. A failure
// thus tests as below zero and fits a signed status, as the OMXNode calls return it.
typedef enum OMX_ERRORTYPE {
  OMX_ErrorNone = 0,
  OMX_ErrorInsufficientResources = (OMX_S32)0x80001000,
  OMX_ErrorUndefined = (OMX_S32)0x80001001,
  OMX_ErrorInvalidComponentName = (OMX_S32)0x80001002,
  OMX_ErrorComponentNotFound = (OMX_S32)0x80001003,
  OMX_ErrorInvalidComponent = (OMX_S32)0x80001004,
  OMX_ErrorBadParameter = (OMX_S32)0x80001005,
  OMX_ErrorNotImplemented = (OMX_S32)0x80001006,
  OMX_ErrorUnderflow = (OMX_S32)0x80001007,
  OMX_ErrorOverflow = (OMX_S32)0x80001008,
  OMX_ErrorHardware = (OMX_S32)0x80001009,
  OMX_ErrorInvalidState = (OMX_S32)0x8000100A,
  OMX_ErrorStreamCorrupt = (OMX_S32)0x8000100B,
  OMX_ErrorPortsNotCompatible = (OMX_S32)0x8000100C,
  OMX_ErrorResourcesLost = (OMX_S32)0x8000100D,
  OMX_ErrorNoMore = (OMX_S32)0x8000100E,
  OMX_ErrorVersionMismatch = (OMX_S32)0x8000100F,
  OMX_ErrorNotReady = (OMX_S32)0x80001010,
  OMX_ErrorTimeout = (OMX_S32)0x80001011,
  OMX_ErrorSameState = (OMX_S32)0x80001012,
  OMX_ErrorResourcesPreempted = (OMX_S32)0x80001013,
  OMX_ErrorPortUnresponsiveDuringAllocation = (OMX_S32)0x80001014,
  OMX_ErrorPortUnresponsiveDuringDeallocation = (OMX_S32)0x80001015,
  OMX_ErrorPortUnresponsiveDuringStop = (OMX_S32)0x80001016,
  OMX_ErrorIncorrectStateTransition = (OMX_S32)0x80001017,
  OMX_ErrorIncorrectStateOperation = (OMX_S32)0x80001018,
  OMX_ErrorUnsupportedSetting = (OMX_S32)0x80001019,
  OMX_ErrorUnsupportedIndex = (OMX_S32)0x8000101A,
  OMX_ErrorBadPortIndex = (OMX_S32)0x8000101B,
  OMX_ErrorPortUnpopulated = (OMX_S32)0x8000101C,
  OMX_ErrorComponentSuspended = (OMX_S32)0x8000101D,
  OMX_ErrorDynamicResourcesUnavailable = (OMX_S32)0x8000101E,
  OMX_ErrorMbErrorsInFrame = (OMX_S32)0x8000101F,
  OMX_ErrorFormatNotDetected = (OMX_S32)0x80001020,
  OMX_ErrorContentPipeOpenFailed = (OMX_S32)0x80001021,
  OMX_ErrorContentPipeCreationFailed = (OMX_S32)0x80001022,
  OMX_ErrorSeperateTablesUsed = (OMX_S32)0x80001023,
  OMX_ErrorTunnelingUnsupported = (OMX_S32)0x80001024,
  OMX_ErrorMax = 0x7FFFFFFF
} OMX_ERRORTYPE;

// Target states are requested with OMX_CommandStateSet, the wanted state being nParam1 of
// SendCommand.
typedef enum OMX_STATETYPE {
  OMX_StateInvalid = 0,
  OMX_StateLoaded = 1,
  OMX_StateIdle = 2,
  OMX_StateExecuting = 3,
  OMX_StatePause = 4,
  OMX_StateWaitForResources = 5,
  OMX_StateMax = 0x7FFFFFFF
} OMX_STATETYPE;

// The meaning of nParam1 depends on the command: a state for OMX_CommandStateSet, a port index for
// the others. Flush, disable and enable also accept OMX_ALL to address all ports.
typedef enum OMX_COMMANDTYPE {
  OMX_CommandStateSet = 0,
  OMX_CommandFlush = 1,
  OMX_CommandPortDisable = 2,
  OMX_CommandPortEnable = 3,
  OMX_CommandMarkBuffer = 4,
  OMX_CommandMax = 0x7FFFFFFF
} OMX_COMMANDTYPE;

// The event decides how nData1 and nData2 of EventHandler are read. For OMX_EventError nData1
// holds the error code as an unsigned number, so cast it back to OMX_ERRORTYPE before comparing.
typedef enum OMX_EVENTTYPE {
  OMX_EventCmdComplete = 0,
  OMX_EventError = 1,
  OMX_EventMark = 2,
  OMX_EventPortSettingsChanged = 3,
  OMX_EventBufferFlag = 4,
  OMX_EventResourcesAcquired = 5,
  OMX_EventComponentResumed = 6,
  OMX_EventDynamicResourcesAvailable = 7,
  OMX_EventPortFormatDetected = 8,
  OMX_EventVendorStartUnused = 0x7F000000,
  OMX_EventMax = 0x7FFFFFFF
} OMX_EVENTTYPE;

typedef enum OMX_BUFFERSUPPLIERTYPE {
  OMX_BufferSupplyUnspecified = 0,
  OMX_BufferSupplyInput = 1,
  OMX_BufferSupplyOutput = 2,
  OMX_BufferSupplyMax = 0x7FFFFFFF
} OMX_BUFFERSUPPLIERTYPE;

// These are bits that can be combined: the end of a key frame carries 0x10 | 0x20 = 0x30. They
// differ from MediaCodec::BufferFlags, where 1 is a sync frame and 4 the end of stream, so flags
// must be translated between the two.
#define OMX_BUFFERFLAG_EOS 0x00000001
#define OMX_BUFFERFLAG_STARTTIME 0x00000002
#define OMX_BUFFERFLAG_SYNCFRAME 0x00000020
#define OMX_BUFFERFLAG_ENDOFFRAME 0x00000010

// Tunnel flags returned with a tunnel request.
#define OMX_PORTTUNNELFLAG_READONLY 0x00000001

// The valid bytes start at pBuffer + nOffset and number nFilledLen; their end must not pass
// nAllocLen. With offset 16 and length 100 they are bytes 16 to 115.
typedef struct OMX_BUFFERHEADERTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U8* pBuffer;
  OMX_U32 nAllocLen;
  OMX_U32 nFilledLen;
  OMX_U32 nOffset;
  // Belongs to the client: the value it passed to UseBuffer or AllocateBuffer.
  OMX_PTR pAppPrivate;
  OMX_PTR pPlatformPrivate;
  OMX_PTR pInputPortPrivate;
  OMX_PTR pOutputPortPrivate;
  // Component that raises OMX_EventMark, with pMarkData, once it has processed this buffer.
  OMX_HANDLETYPE hMarkTargetComponent;
  OMX_PTR pMarkData;
  OMX_U32 nTickCount;
  OMX_TICKS nTimeStamp;
  OMX_U32 nFlags;
  OMX_U32 nOutputPortIndex;
  OMX_U32 nInputPortIndex;
} OMX_BUFFERHEADERTYPE;

// The buffer-supplier parameter.
typedef struct OMX_PARAM_BUFFERSUPPLIERTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_BUFFERSUPPLIERTYPE eBufferSupplier;
} OMX_PARAM_BUFFERSUPPLIERTYPE;

// Passed to ComponentTunnelRequest so that the two ports can agree on which of them supplies the
// buffers.
typedef struct OMX_TUNNELSETUPTYPE {
  OMX_U32 nTunnelFlags;
  OMX_BUFFERSUPPLIERTYPE eSupplier;
} OMX_TUNNELSETUPTYPE;

// pAppData is the pointer given to SetCallbacks, by which a client finds its own object again. The
// handlers may run on a component's thread, so they should return quickly.
typedef struct OMX_CALLBACKTYPE {
  OMX_ERRORTYPE (*EventHandler)(OMX_HANDLETYPE hComponent, OMX_PTR pAppData, OMX_EVENTTYPE eEvent,
                                OMX_U32 nData1, OMX_U32 nData2, OMX_PTR pEventData);
  OMX_ERRORTYPE (*EmptyBufferDone)(OMX_HANDLETYPE hComponent, OMX_PTR pAppData,
                                   OMX_BUFFERHEADERTYPE* pBuffer);
  OMX_ERRORTYPE (*FillBufferDone)(OMX_HANDLETYPE hComponent, OMX_PTR pAppData,
                                  OMX_BUFFERHEADERTYPE* pBuffer);
} OMX_CALLBACKTYPE;

// Tunnels output port nPortOutput of hOutput to input port nPortInput of hInput.
OMX_ERRORTYPE OMX_SetupTunnel(OMX_HANDLETYPE hOutput, OMX_U32 nPortOutput, OMX_HANDLETYPE hInput,
                              OMX_U32 nPortInput);

#ifdef __cplusplus
}
#endif

#include <OMX_Component.h>
