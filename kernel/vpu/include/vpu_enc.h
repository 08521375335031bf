/*
 * Encoder layer of the VPU library: the encoder instance (kept in the codec
 * instance's area), its open parameters, the instance interface, the JPEG
 * encoder tables and header, and the driver-facing records of the encoder
 * operations.
 */
#ifndef VPU_ENC_H
#define VPU_ENC_H

#include "vpu_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encoder open parameters, copied whole into the instance. */
typedef struct vpu_enc_open_param {
    u32 bitstreamBuffer;
    u32 bitstreamBufferSize;
    s32 bitstreamFormat; /* 0 H.264, 3 MPEG-4, 4 H.263, 10 JPEG */
    u32 workBuf;
    u32 workBufSize;
    s32 ringBufferEnable;
    s32 picWidth, picHeight;
    s32 tiledFlag; /* frame-memory bit 11 value */
    s32 mapType;
    s32 avc76;     /* carried, not used */
    u32 frameRateInfo;
    s32 searchRange;
    s32 bitRate;
    s32 initialDelay;
    s32 rcBufSize;
    s32 rcEnableInv;
    s32 gopSize;
    s32 word0;
    s32 sliceMode, sliceSizeMode, sliceSize;
    s32 intraRefresh;
    s32 qpLimit;
    s32 searchOption;
    s32 intraWeight;
    s32 intraQp;
    s32 gamma;
    s32 rcIntervalMode, rcInterval;
    /* H.264: constrained intra, deblocking mode, alpha, beta, chroma QP offset;
     * MPEG-4: data partitioning, reversible VLC, intra DC VLC threshold,
     * header extension code, version; H.263: four option flags. */
    s32 codecParam[5];
    s32 avcOption;
    s32 cropFlag, cropLeft, cropRight, cropTop, cropBottom;
    /* JPEG */
    s32 jpgSourceFormat;
    u8 huffBits[4][16]; /* DC0, AC0, DC1, AC1 */
    u8 huffVal[4][256];
    u8 qMat[4][64];
    u8 compInfo[4][6];
    u8 reserved[580];
    s32 chromaInterleave, cbcrOrder, frameEndian;
} vpu_enc_open_param_t;

VPU_STATIC_ASSERT(sizeof(vpu_enc_open_param_t) == VPU_ENC_OPEN_PARAM_BYTES, "encoder open parameters are 2,128 bytes");

/* JPEG encoder state. */
typedef struct vpu_jpeg_enc {
    s32 restartInterval;
    u32 frameCounter;
    s32 width, height, format;
    s32 alignedWidth, alignedHeight;
    u16 huffCode[4][256];
    u8 huffSize[4][256];
    u32 mcuConfig, mcuCode;
} vpu_jpeg_enc_t;

typedef struct vpu_enc_inst {
    vpu_enc_open_param_t op;
    u32 workBuf; /* same place as vpu_enc_info_t's */
    u32 readPos, writePtr;
    u32 rdReg, wrReg;
    u32 start, end, size;
    s32 minFb;
    s32 seqInited;
    s32 fbRegistered, fbCount, stride;
    s32 rotEnable, rotAngle, mirEnable, mirDir;
    s32 secEnable[6];
    u32 secAddr[6];
    u32 secSize;
    u32 fbBusConfig;
    u8 subOpt[2];
    u32 cmd40[2], cmd41[2], cmd42[2], cmd43;
    u8 reserved192[192];
    u32 runFlags; /* 0x114 kept after each run */
    u32 hdrAddr, hdrLen;
    s32 openGop;
    vpu_jpeg_enc_t jpeg;
} vpu_enc_inst_t;

VPU_STATIC_ASSERT(sizeof(vpu_enc_inst_t) <= sizeof(((CodecInst *)0)->CodecInfo), "encoder state fits the instance");
VPU_STATIC_ASSERT(offsetof(vpu_enc_inst_t, workBuf) == offsetof(vpu_enc_info_t, workBuf), "work buffer in place");

static inline vpu_enc_inst_t *ENC(CodecInst *inst) { return (vpu_enc_inst_t *)(void *)&inst->CodecInfo; }

/* Picture parameters of VPU_EncStartOneFrame. */
typedef struct vpu_enc_param {
    u32 srcLuma, srcCb, srcCr;
    s32 srcIndex, srcStride;
    s32 skip, forceIntra, quant;
    u32 outAddr, outSize;
    s32 mbReport, mvReport, sliceReport;
    u32 reportArea;
} vpu_enc_param_t;

/* Output of VPU_EncGetOutputInfo. */
typedef struct vpu_enc_output {
    u32 bsAddr, bsSize;
    s32 picType;
    u32 word14C, sliceCount, eop, word1C8;
} vpu_enc_output_t;

/* Header request of encoder commands 27 to 29 and 31. */
typedef struct vpu_enc_header {
    s32 type;
    u32 addr;  /* physical; out: where the header starts */
    void *virt; /* kernel virtual (the JPEG header is written through it) */
    u32 size;  /* in: room; out: header length */
} vpu_enc_header_t;

/* Poll limit of the encoder's busy polls (0x7FFFFFF); tests lower it. */
extern u32 gVpuEncBusyPollLimit;
/* Reads of the JPEG unit's handshakes before giving up (0x7FFFF). */
extern u32 gVpuJpegPollLimit;

int CheckEncOpenParam(const vpu_enc_open_param_t *p);
int VPU_EncOpen(CodecInst **out, const vpu_enc_open_param_t *p);
int VPU_EncClose(CodecInst *inst);
int VPU_EncGetInitialInfo(CodecInst *inst, s32 *minCount);
int VPU_EncRegisterFrameBuffer(CodecInst *inst, const vpu_fb_phys_t *table, int count, int stride, u32 subA,
                               u32 subB, const u32 *dataPartition);
int CheckEncParam(CodecInst *inst, const vpu_enc_param_t *p);
int VPU_EncStartOneFrame(CodecInst *inst, const vpu_enc_param_t *p);
int VPU_EncGetOutputInfo(CodecInst *inst, vpu_enc_output_t *out);
int VPU_EncGetBitstreamBuffer(CodecInst *inst, u32 *rd, u32 *wr, u32 *size);
int VPU_EncUpdateBitstreamBuffer(CodecInst *inst, int consumed);
int VPU_EncGiveCommand(CodecInst *inst, int cmd, void *arg);
int GetEncHeader(CodecInst *inst, vpu_enc_header_t *h);
int EncParaSet(CodecInst *inst, int type);
void EncSetHostParaAddr(u32 a, u32 b);
int SetGopNumber(CodecInst *inst, u32 v);
int SetIntraQp(CodecInst *inst, u32 v);
int SetBitrate(CodecInst *inst, u32 v);
int SetFramerate(CodecInst *inst, u32 v);
int SetIntraRefreshNum(CodecInst *inst, u32 v);
int SetSliceMode(CodecInst *inst, u32 mode, u32 sizeMode, u32 size);
int SetHecMode(CodecInst *inst, u32 v);

/* JPEG encoder tables and unit programming. */
extern const u8 vpu_jpeg_default_huff_bits[4][16];
extern const u8 vpu_jpeg_default_huff_val[4][162];
extern const u8 vpu_jpeg_default_qmat[2][64];
extern const u32 vpu_jpeg_enc_quant[3840][2];
/* MCU table by format: code, components, blocks, P, R, S, alignment width, height. */
extern const u8 vpu_jpeg_mcu[5][8];
void vpu_jpeg_enc_defaults(vpu_enc_open_param_t *p, int format);
void vpu_jpeg_enc_open(vpu_enc_inst_t *c);
void vpu_jpeg_enc_init_info(vpu_enc_inst_t *c);
int JpgEncGenHuffTab(vpu_enc_inst_t *c, int index);
int JpgEncLoadHuffTab(vpu_enc_inst_t *c);
int JpgEncLoadQMatTab(vpu_enc_inst_t *c);
/* The scan starts this far into the output buffer, whatever the header's
 * length; the bytes between are FF fill, which a decoder skips before a marker. */
#define VPU_JPEG_SCAN_OFFSET 600u
/* The header into out (at most size bytes), FF fill up to a multiple of 8:
 * its length, 0 when it does not fit. */
u32 JpgEncEncodeHeader(vpu_enc_inst_t *c, u8 *out, u32 size);
int vpu_jpeg_enc_start(CodecInst *inst, const vpu_enc_param_t *p);
int vpu_jpeg_enc_output(CodecInst *inst, vpu_enc_output_t *out);
/* Polls the JPEG unit while busy: 0, or 16 when the poll ran out. */
int vpu_jpeg_wait_done(u32 clearBits);
/* Waits until 0x1080 is nonzero: 0 or 16. */
int vpu_jpeg_wait_1080(void);

/* ---- operations (driver-facing records) ---- */
typedef struct VpuEncOpenOutput {
    s32 m_iFrameBufferCount;
    u32 m_uiFrameBufferSize;
} VpuEncOpenOutput;

typedef struct VpuEncFbRequest {
    u32 m_FrameBufferStartAddr_phys;
} VpuEncFbRequest;

typedef struct VpuEncHeaderRequest {
    s32 m_iHeaderKind;   /* 0-2 MPEG-4, 16 SPS, 17 PPS */
    u32 m_uiSize;        /* in: room; out: header length */
    u32 m_Addr_phys;     /* in: output; out: header start */
    void *m_Addr_virt;   /* needed for the SPS rewrite */
} VpuEncHeaderRequest;

typedef struct VpuEncInput {
    u32 m_SrcLuma, m_SrcCb, m_SrcCr; /* 0, 4, 8 */
    s32 m_iForceIntra;               /* 12 */
    s32 m_Reserved16;                /* 16 */
    s32 m_iQuant;                    /* 20 */
    u32 m_OutAddr_phys;              /* 24 */
    void *m_OutAddr_virt;            /* 28 */
    u32 m_uiOutSize;                 /* 32 */
    u32 m_uiChangeFlags;             /* 36 */
    s32 m_iNewBitRate;               /* 40 */
    s32 m_iNewFrameRate;             /* 44 */
    s32 m_iNewGop;                   /* 48 */
    s32 m_bSliceReport;              /* 52 */
    u32 m_SliceReport_phys;          /* 56 */
    void *m_SliceArea_virt;          /* 60 */
    s32 m_bMbReport;                 /* 64 */
    u32 m_MbReport_phys;             /* 68 */
    void *m_MbArea_virt;             /* 72 */
} VpuEncInput;

typedef struct VpuEncOutput {
    u32 m_Addr_phys;      /* 0 */
    void *m_Addr_virt;    /* 1 */
    u32 m_uiBytes;        /* 2 */
    s32 m_iPicType;       /* 3 */
    u32 m_uiSliceCount;   /* 4 */
    u32 m_uiSliceEntries; /* 5 */
    void *m_SliceReport;  /* 6 */
    u32 m_uiMbReportSize; /* 7 */
    void *m_MbReport;     /* 8 */
    u32 m_uiWord14C;      /* 9 */
} VpuEncOutput;

#if UINTPTR_MAX == 0xFFFFFFFFu
VPU_STATIC_ASSERT(sizeof(VpuEncInput) == 76, "encode input is 19 words");
VPU_STATIC_ASSERT(sizeof(VpuEncOutput) == 40, "encode output is 10 words");
VPU_STATIC_ASSERT(sizeof(VpuEncHeaderRequest) == 16, "header request is 4 words");
#endif

/* SPS rewrite table: 8 size blocks of 13 rows of 28 bytes. */
#define VPU_SPS_BLOCKS 8
#define VPU_SPS_ROWS 13
#define VPU_SPS_ROW_BYTES 28
extern const u8 vpu_sps_rewrite[VPU_SPS_BLOCKS][VPU_SPS_ROWS][VPU_SPS_ROW_BYTES];
/* Rewrites the SPS of h (length *len, room size) for the instance: 1 when it did. */
int vpu_enc_sps_rewrite(vpu_handle_entry_t *e, u8 *h, u32 *len, u32 size);

void vpu_enc_clear_pending(vpu_handle_entry_t *e, u32 value);
codec_result_t vpu_enc_open_continue(vpu_handle_entry_t *e, VpuEncInitParams *p, VpuEncOpenOutput *out);
codec_result_t vpu_enc_operation(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2);

#ifdef __cplusplus
}
#endif
#endif
