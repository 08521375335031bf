/*
 * Fixes the width of the basic types so that records have the same field sizes wherever they are
 * compiled. The enums end in a 0x7FFFFFFF value that makes them at least 32 bits wide, even where
 * a compiler would choose a smaller type.
 */
#pragma once
// Basic types of the OpenMAX IL 1.1 interface, as far as this system uses it.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t OMX_U8;
typedef int8_t OMX_S8;
typedef uint16_t OMX_U16;
typedef int16_t OMX_S16;
typedef uint32_t OMX_U32;
typedef int32_t OMX_S32;
typedef uint64_t OMX_U64;
typedef int64_t OMX_S64;
typedef void* OMX_PTR;
typedef char* OMX_STRING;
typedef void* OMX_HANDLETYPE;
typedef unsigned char OMX_UUIDTYPE[128];
typedef OMX_S64 OMX_TICKS;

typedef enum OMX_BOOL { OMX_FALSE = 0, OMX_TRUE = 1, OMX_BOOL_MAX = 0x7FFFFFFF } OMX_BOOL;

typedef enum OMX_DIRTYPE { OMX_DirInput = 0, OMX_DirOutput = 1, OMX_DirMax = 0x7FFFFFFF } OMX_DIRTYPE;

typedef enum OMX_ENDIANTYPE { OMX_EndianBig = 0, OMX_EndianLittle = 1, OMX_EndianMax = 0x7FFFFFFF } OMX_ENDIANTYPE;

typedef enum OMX_NUMERICALDATATYPE {
  OMX_NumericalDataSigned = 0,
  OMX_NumericalDataUnsigned = 1,
  OMX_NumercialDataMax = 0x7FFFFFFF
} OMX_NUMERICALDATATYPE;

// Record version, filled by the caller of every parameter call.
typedef union OMX_VERSIONTYPE {
  struct {
    OMX_U8 nVersionMajor;
    OMX_U8 nVersionMinor;
    OMX_U8 nRevision;
    OMX_U8 nStep;
  } s;
  // Overlays the four bytes of s: 1, 1, 2, 0 read as 0x00020101 on a little-endian machine.
  OMX_U32 nVersion;
} OMX_VERSIONTYPE;

#define OMX_VERSION_MAJOR 1
#define OMX_VERSION_MINOR 1
#define OMX_VERSION_REVISION 2
#define OMX_VERSION_STEP 0

#define OMX_MAX_STRINGNAME_SIZE 128
#define OMX_ALL 0xFFFFFFFF

#ifdef __cplusplus
}
#endif
