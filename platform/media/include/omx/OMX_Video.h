/*
 * Defines the records that select a video port's format, rate control, bit rate and frame rate,
 * and that ask for a key frame. Each record goes with one of the indices below: the caller passes
 * the index together with the record's address and size to the IOMX calls. Param records go
 * through getParameter and setParameter, Config records through getConfig and setConfig.
 */
#pragma once
// OpenMAX IL 1.1 video parameter and configuration records and their
// indices (the subset the video call encoder uses).
#include <OMX_Component.h>

#ifdef __cplusplus
extern "C" {
#endif

// Video-domain indices (OMX_INDEXTYPE values of the video range).
#define OMX_IndexParamVideoPortFormat ((OMX_INDEXTYPE)0x06000001)
#define OMX_IndexParamVideoBitrate ((OMX_INDEXTYPE)0x06000004)
#define OMX_IndexConfigVideoBitrate ((OMX_INDEXTYPE)0x06000012)
#define OMX_IndexConfigVideoFramerate ((OMX_INDEXTYPE)0x06000013)
#define OMX_IndexConfigVideoIntraVOPRefresh ((OMX_INDEXTYPE)0x06000014)

typedef enum OMX_VIDEO_CONTROLRATETYPE {
  OMX_Video_ControlRateDisable = 0,
  OMX_Video_ControlRateVariable = 1,
  OMX_Video_ControlRateConstant = 2,
  OMX_Video_ControlRateMax = 0x7FFFFFFF
} OMX_VIDEO_CONTROLRATETYPE;

typedef struct OMX_VIDEO_PARAM_PORTFORMATTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  // Selects one of the formats the port supports; a caller can count up from 0 until the component
  // answers OMX_ErrorNoMore.
  OMX_U32 nIndex;
  OMX_VIDEO_CODINGTYPE eCompressionFormat;
  OMX_COLOR_FORMATTYPE eColorFormat;
  OMX_U32 xFramerate;
} OMX_VIDEO_PARAM_PORTFORMATTYPE;

typedef struct OMX_VIDEO_PARAM_BITRATETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_VIDEO_CONTROLRATETYPE eControlRate;
  OMX_U32 nTargetBitrate;
} OMX_VIDEO_PARAM_BITRATETYPE;

typedef struct OMX_VIDEO_CONFIG_BITRATETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nEncodeBitrate;
} OMX_VIDEO_CONFIG_BITRATETYPE;

typedef struct OMX_CONFIG_FRAMERATETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  // Frames per second times 65536: 30 is stored as 1966080.
  OMX_U32 xEncodeFramerate;  // Q16
} OMX_CONFIG_FRAMERATETYPE;

typedef struct OMX_CONFIG_INTRAREFRESHVOPTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_BOOL IntraRefreshVOP;
} OMX_CONFIG_INTRAREFRESHVOPTYPE;

#ifdef __cplusplus
// Seven fields of 4 bytes. These records hold no pointers, so their sizes are the same in 32-bit
// and 64-bit builds.
static_assert(sizeof(OMX_VIDEO_PARAM_PORTFORMATTYPE) == 28, "port format");
static_assert(sizeof(OMX_VIDEO_PARAM_BITRATETYPE) == 20, "bit rate");
static_assert(sizeof(OMX_VIDEO_CONFIG_BITRATETYPE) == 16, "bit rate config");
static_assert(sizeof(OMX_CONFIG_FRAMERATETYPE) == 16, "frame rate config");
static_assert(sizeof(OMX_CONFIG_INTRAREFRESHVOPTYPE) == 16, "intra refresh config");
}
#endif
