/*
 * Video processing unit library: the two entry points the kernel's VPU
 * decoder and encoder drivers call, their operation and result codes and
 * the initialisation records they pass.
 *
 * On the device everything is 32-bit: a handle is a 32-bit word holding a
 * pointer and the records carry addresses and callbacks in 32-bit words.
 * Here address fields are pointer-sized, so the same code runs in the 64-bit
 * host build; the layouts are checked where pointers are 32 bits.
 */
#ifndef VPU_LIB_H
#define VPU_LIB_H

#include "hukernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t codec_handle_t; /* holds a pointer to the handle entry */
typedef s32 codec_result_t;

/* Result codes (every layer returns these, as codec_result_t). */
typedef enum vpu_retcode {
    RETCODE_SUCCESS = 0,
    RETCODE_FAILURE = 1,
    RETCODE_INVALID_HANDLE = 2,
    RETCODE_INVALID_PARAM = 3,
    RETCODE_INVALID_COMMAND = 4,
    RETCODE_ROTATOR_OUTPUT_NOT_SET = 5,
    RETCODE_ROTATOR_STRIDE_NOT_SET = 6,
    RETCODE_FRAME_NOT_COMPLETE = 7,
    RETCODE_INVALID_FRAME_BUFFER = 8,
    RETCODE_INSUFFICIENT_FRAME_BUFFERS = 9,
    RETCODE_INVALID_STRIDE = 10,
    RETCODE_WRONG_CALL_SEQUENCE = 11,
    RETCODE_CALLED_BEFORE = 12,
    RETCODE_NOT_INITIALIZED = 13,
    RETCODE_USERDATA_BUF_NOT_SET = 14,
    RETCODE_CODEC_FINISH = 15,
    RETCODE_CODEC_EXIT = 16,
    RETCODE_NOT_SUPPORTED = 17,
    RETCODE_INSUFFICIENT_BITSTREAM = 20,
    RETCODE_INSUFFICIENT_BUFFER = 22,
    RETCODE_BOOT_FAILED = 23,
    RETCODE_NO_FREE_INSTANCE = 24,
    RETCODE_NO_FREE_HANDLE = 25,
    RETCODE_ENC_END_OF_PICTURE = -10,
} vpu_retcode_t;

/* Text of a result code, for log lines. */
const char *vpu_retcode_name(codec_result_t code);

/* Decoder operations. */
enum {
    VPU_DEC_OP_INIT = 0,
    VPU_DEC_OP_SEQ_HEADER = 1,
    VPU_DEC_OP_GET_INFO = 2,
    VPU_DEC_OP_REG_FRAME_BUFFER = 3,
    VPU_DEC_OP_REG_FRAME_BUFFER_EXT = 4,
    VPU_DEC_OP_DECODE = 16,
    VPU_DEC_OP_BUF_FLAG_CLEAR = 17,
    VPU_DEC_OP_FLUSH_OUTPUT = 18,
    VPU_DEC_OP_GET_BITSTREAM_BUF = 19,
    VPU_DEC_OP_FILL_BITSTREAM = 20,
    VPU_DEC_OP_SEQ_INIT = 21,
    VPU_DEC_OP_UPDATE_BITSTREAM = 22,
    VPU_DEC_OP_SW_RESET = 25,
    VPU_DEC_OP_CLOSE = 32,
    VPU_DEC_OP_FREE_HANDLE = 64,
    VPU_OP_GET_VERSION = 0x3000,
};

/* Encoder operations (25, 32 and 64 share the decoder's names). */
enum {
    VPU_ENC_OP_INIT = 0,
    VPU_ENC_OP_REG_FRAME_BUFFER = 1,
    VPU_ENC_OP_PUT_HEADER = 16,
    VPU_ENC_OP_ENCODE = 18,
};

#define VPU_VERSION_TEXT "QVR_VPU_C7_ARM32_V4.03.1.01"
#define VPU_VERSION_TEXT_LEN 27
#define VPU_BUILD_DATE_TEXT "2019/02/15/14:30"
#define VPU_BUILD_DATE_TEXT_LEN 16

/* Driver callbacks. */
typedef void *(*vpu_memcpy_fn)(void *dst, const void *src, unsigned int len, unsigned int flag);
typedef void *(*vpu_memset_fn)(void *dst, int value, unsigned int len, unsigned int flag);
typedef int (*vpu_interrupt_fn)(void);
typedef void *(*vpu_ioremap_fn)(unsigned int phys, unsigned int size);
typedef void (*vpu_iounmap_fn)(volatile void *virt);
typedef unsigned int (*vpu_read_reg_fn)(void *addr);
typedef void (*vpu_write_reg_fn)(void *addr, unsigned int value);

/* Decoder option bits (VpuDecInitParams.m_uiDecOptFlags). */
#define VPU_DEC_OPT_PRELOADED_FW (1u << 7)
#define VPU_OPT_INSTANCE_SHIFT 11
#define VPU_OPT_INSTANCE_MASK (0xFu << VPU_OPT_INSTANCE_SHIFT)
/* Encoder option bits (VpuEncInitParams.m_uiEncOptFlags). */
#define VPU_ENC_OPT_TILED (1u << 0)
#define VPU_ENC_OPT_PRELOADED_FW (1u << 7)

/* Decoder initialisation record (param1 of decoder operation 0). */
typedef struct VpuDecInitParams {
    u32 m_BitWorkAddr_phys;             /* common work buffer, VPU view */
    void *m_BitWorkAddr_virt;           /* the same, kernel virtual */
    u32 m_Reserved2[2];
    void *m_RegBaseVirtualAddr;         /* register window */
    s32 m_iBitstreamFormat;             /* codec number */
    u32 m_BitstreamBufAddr_phys;
    void *m_BitstreamBufAddr_virt;
    s32 m_iBitstreamBufSize;
    s32 m_iPicWidth;                    /* carried into the open parameters */
    s32 m_iPicHeight;
    u32 m_uiDecOptFlags;
    u32 m_Reg264WorkBufAddr_phys;       /* per-instance H.264 work buffer */
    s32 m_iReg264WorkBufSize;
    s32 m_bEnableUserData;
    s32 m_iHandleFlag;
    s32 m_bCbCrInterleaveMode;
    s32 m_iFilePlayEnable;              /* requested bitstream mode */
    s32 m_iResolution;
    vpu_memcpy_fn m_Memcpy;
    vpu_memset_fn m_Memset;
    vpu_interrupt_fn m_Interrupt;
    vpu_ioremap_fn m_Ioremap;
    vpu_iounmap_fn m_Iounmap;
    vpu_read_reg_fn m_reg_read;
    vpu_write_reg_fn m_reg_write;
    u32 m_Reserved26[7];
    u32 m_Reserved33;
} VpuDecInitParams;

/* Encoder initialisation record (param1 of encoder operation 0). */
typedef struct VpuEncInitParams {
    u32 m_BitWorkAddr_phys;             /* 0 */
    void *m_BitWorkAddr_virt;           /* 4 */
    u32 m_Reserved8[2];                 /* 8, 12 */
    void *m_RegBaseVirtualAddr;         /* 16 */
    s32 m_iBitstreamFormat;             /* 20: 0 H.264, 3 MPEG-4, 4 H.263, 10 JPEG */
    s32 m_iPicWidth;                    /* 24 */
    s32 m_iPicHeight;                   /* 28 */
    u32 m_iFrameRate;                   /* 32: numerator | (denominator - 1) << 16 */
    s32 m_iTargetKbps;                  /* 36 */
    s32 m_iKeyInterval;                 /* 40 */
    s32 m_iSourceFormat;                /* 44: JPEG source chroma format */
    s32 m_iUseSpecificRcOption;         /* 48 */
    s32 m_iDeblkDisable;                /* 52 */
    s32 m_iDeblkAlpha;                  /* 56 */
    s32 m_iDeblkBeta;                   /* 60 */
    s32 m_iDeblkChQpOffset;             /* 64 */
    s32 m_iReserved68;                  /* 68 */
    s32 m_iConstrainedIntra;            /* 72 */
    s32 m_iVbvBufferSize76;             /* 76 */
    s32 m_iRcBufSize;                   /* 80 */
    s32 m_iSearchRange;                 /* 84 */
    s32 m_iPVMDisable;                  /* 88 */
    s32 m_iIntraWeight;                 /* 92 */
    s32 m_iRcIntervalMode;              /* 96 */
    s32 m_iRcInterval;                  /* 100 */
    s32 m_iIntraRefreshNum;             /* 104 */
    s32 m_iSliceMode;                   /* 108 */
    s32 m_iSliceSizeMode;               /* 112 */
    s32 m_iSliceSize;                   /* 116 */
    s32 m_iMaxQpLimit;                  /* 120 */
    s32 m_iHandleFlag;                  /* 124 */
    s32 m_bTiledMode;                   /* 128 */
    u32 m_BitstreamBufferAddr;          /* 132 */
    void *m_BitstreamBufferAddr_VA;     /* 136 */
    s32 m_iBitstreamBufferSize;         /* 140 */
    u32 m_uiEncOptFlags;                /* 144 */
    vpu_memcpy_fn m_Memcpy;             /* 148 */
    vpu_memset_fn m_Memset;
    vpu_interrupt_fn m_Interrupt;
    vpu_ioremap_fn m_Ioremap;
    vpu_iounmap_fn m_Iounmap;
    vpu_read_reg_fn m_reg_read;
    vpu_write_reg_fn m_reg_write;       /* 172 */
} VpuEncInitParams;

/* Frame-buffer request (param1 of decoder operation 3). */
typedef struct VpuDecFbRequest {
    u32 m_FrameBufferStartAddr_phys;
    void *m_FrameBufferStartAddr_virt;
    s32 m_iFrameBufferCount;
    u32 m_Aux[4];      /* slice-save address and size, VP8 buffer, unused */
    u32 m_uiScaleShift; /* JPEG scale-down shift (low byte) */
} VpuDecFbRequest;

/* Frame-buffer address list (param1 of decoder operation 4). */
typedef struct VpuDecFbList {
    u32 m_Phys[32];
    void *m_Virt[32];
    s32 m_iCount;
    u32 m_Aux[4];
    u32 m_uiScaleShift;
} VpuDecFbList;

/* Decode input (param1 of decoder operations 16 and 18). */
typedef struct VpuDecInput {
    u32 m_BitstreamRdPtr;     /* modes 1 and 2 */
    u32 m_JpegPicAddr;
    s32 m_iBitstreamDataSize; /* 0 marks the end of the stream */
    u32 m_UserDataAddr_phys;
    void *m_UserDataAddr_virt;
    s32 m_iUserDataBufferSize;
    s32 m_iSkipMode;
    s32 m_iSkipValue;
} VpuDecInput;

/* Decode output (param2 of decoder operations 16 and 18). */
typedef struct VpuDecOutput {
    s32 m_Word[117];              /* bytes 0-467, see VPU_OUT_* */
    u32 m_UserDataAddr_phys;      /* 468 */
    void *m_UserDataAddr_virt;    /* 472 */
    s32 m_Word2[35];              /* bytes 476-615 */
    u32 m_DispPhys[3];            /* 616: luma, Cb, Cr */
    void *m_DispVirt[3];
    u32 m_DecPhys[3];             /* 640 */
    void *m_DecVirt[3];
    u32 m_PrevDispPhys[3];        /* 664 */
    void *m_PrevDispVirt[3];
} VpuDecOutput;

/* Word indexes (byte offset / 4) of the first part of the decode output.
 * VP8 header (codec 11), from byte 328: 0x1F0 bits 30-31 and 28-29 (the
 * two scale values), bits 14-27 and 0-13 (the two sizes); then 0x1E8 bytes
 * 0 to 3 (low byte first) at 344 to 356; 360 stays 0.
 * H.264 with the extension flag, from byte 364: 0x1B8 bits 0 and 1 (the
 * two extension flags); 372 the SEI word 0x19C (-1 none, and the SEI
 * fields stay 0); 376 to 416 the 0x1A0 fields bits 0-5, 6-12, 13 ... 21;
 * 420 to 436 the 0x1A4 fields bits 0-14, 16-19, 20-23, 24-27, 28-31; 440
 * 0x1B8 bits 2-31.  The field order values 0x1AC and 0x1B0 give the
 * picture order at byte 532 (every H.264 picture): the smaller of the two
 * for interlaced pictures, else 0x1AC. */
enum {
    VPU_OUT_PIC_TYPE = 0, VPU_OUT_DISP_IDX = 1, VPU_OUT_DEC_IDX = 2, VPU_OUT_SHOW = 3, VPU_OUT_STATUS = 4,
    VPU_OUT_INTERLACED = 5, VPU_OUT_WORD_1C8 = 6, VPU_OUT_AVC_FLAGS = 7, VPU_OUT_VC1_RANGE = 39,
    VPU_OUT_MP2 = 41, VPU_OUT_FIELD_INFO = 73, VPU_OUT_STD4_1E8 = 81, VPU_OUT_VP8 = 82, VPU_OUT_AVC_EXT = 91,
    VPU_OUT_DEC_HEIGHT = 111, VPU_OUT_DEC_WIDTH = 112, VPU_OUT_CROP = 113,
};
/* Word indexes (byte offset - 476) / 4 of the second part. */
enum { VPU_OUT2_CONSUMED = 0, VPU_OUT2_USER_ENTRY = 7, VPU_OUT2_1FC = 8, VPU_OUT2_POC = 14, VPU_OUT2_14C = 15 };

/* Bitstream status (param2 of decoder operation 19). */
typedef struct VpuDecBitstreamStatus {
    s32 m_iRoom;
    u32 m_RdPtr;
    u32 m_WrPtr;
} VpuDecBitstreamStatus;

/* Fill source (param2 of decoder operation 20). */
typedef struct VpuDecFillSource {
    const void *m_Data;
    s32 m_iSize;
} VpuDecFillSource;

#define VPU_DEC_INFO_BYTES 516

#ifdef __cplusplus
#define VPU_STATIC_ASSERT static_assert
#else
#define VPU_STATIC_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
VPU_STATIC_ASSERT(sizeof(codec_handle_t) == 4, "a handle is one 32-bit word");
VPU_STATIC_ASSERT(sizeof(VpuDecInitParams) == 136, "decoder record is 34 words");
VPU_STATIC_ASSERT(sizeof(VpuEncInitParams) == 176, "encoder record is 176 bytes");
VPU_STATIC_ASSERT(offsetof(VpuDecInitParams, m_Memcpy) == 19 * 4, "decoder callbacks from word 19");
VPU_STATIC_ASSERT(offsetof(VpuEncInitParams, m_uiEncOptFlags) == 144, "encoder options at 144");
VPU_STATIC_ASSERT(offsetof(VpuEncInitParams, m_Memcpy) == 148, "encoder callbacks from 148");
VPU_STATIC_ASSERT(sizeof(VpuDecOutput) == 688, "decode output record is 688 bytes");
VPU_STATIC_ASSERT(offsetof(VpuDecOutput, m_DispPhys) == 616, "display addresses from 616");
VPU_STATIC_ASSERT(offsetof(VpuDecOutput, m_Word2) == 476, "second part from 476");
VPU_STATIC_ASSERT(sizeof(VpuDecFbRequest) == 32, "frame-buffer request is 8 words");
VPU_STATIC_ASSERT(sizeof(VpuDecFbList) == 70 * 4, "frame-buffer list is 70 words");
VPU_STATIC_ASSERT(sizeof(VpuDecInput) == 32, "decode input is 8 words");
#endif
VPU_STATIC_ASSERT(sizeof(codec_handle_t) == sizeof(void *), "a handle holds a pointer");

/* Calls may come from several threads: one works on the unit at a time, and
 * a close (32) or free-handle (64) waits for the calls in progress on its
 * handle; one that starts on the handle meanwhile answers 2. */
codec_result_t qvr_vpu_dec(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2);
codec_result_t qvr_vpu_enc(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2);

#ifdef __cplusplus
}
#endif
#endif
