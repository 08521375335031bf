/*
 * Decoder layer of the VPU library: the decoder instance (kept in the codec
 * instance's area), bitstream buffer bookkeeping, decoder commands, the
 * picture commands and the sequence and picture bodies of the operations.
 */
#ifndef VPU_DEC_H
#define VPU_DEC_H

#include "vpu_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VPU_DEC_INFO_WORDS 129
#define VPU_DEC_OPEN_WORDS 31

/* open parameter words */
enum {
    DOP_CODEC, DOP_BS_START, DOP_BS_SIZE, DOP_DEBLOCK, DOP_UNUSED4, DOP_UNUSED5, DOP_EXTENSION, DOP_MP4_CLASS,
    DOP_MAP_TYPE, DOP_FRAME_BIT11, DOP_STD0_OPTION, DOP_WORK_ADDR, DOP_WORK_SIZE, DOP_CBCR_INTERLEAVE,
    DOP_FRAME_BIT12, DOP_FRAME_BIT0, DOP_BS_CTRL, DOP_BS_MODE, DOP_BS_VIRT, DOP_MP4_BIT3, DOP_PIC_AT_A_TIME,
    DOP_JPEG_WORD, DOP_AVC_OUTPUT_FLAG, DOP_REORDER, DOP_RECOVERY, DOP_RES25, DOP_RES26, DOP_RES27, DOP_RES28,
    DOP_SEQ_RECORD, DOP_OPT_BIT10,
};

/* Initial information kept by sequence initialisation. */
typedef struct vpu_dec_initial_info {
    s32 picWidth, picHeight;
    s32 frameRateNum, frameRateDen, frameRateNum2, frameRateDen2;
    s32 cropLeft, cropTop, cropRight, cropBottom;
    s32 mp4Flags[5];
    s32 minFrameBufferCount;
    s32 frameBufDelay;
    s32 avcSize[2];
    s32 profile, level;
    s32 streamFlags[7]; /* 0x1EC bits 16, 19, 20, 21, 22, 17, 18 */
    s32 avcBitDepthWord;
    s32 word1C8, word1B4;
    s32 vp8Scale[2], vp8Width, vp8Height;
    s32 support;
    s32 jpgSourceFormat, jpgFlag;
    u8 mp2Colour[3];
    u8 avcSignal[12];
    s32 avc1A8[2];
    u8 avc194[2];
} vpu_dec_initial_info_t;

/* JPEG state of the JPEG picture path (header parser and JPEG unit).  The
 * parser's byte reader is its own (the library parses one picture at a
 * time); the state keeps no pointers, as the instance is word-aligned. */
typedef struct vpu_jpeg_reader {
    const u8 *data; /* kernel virtual address of the parsed bytes */
    s32 pos, len;
} vpu_jpeg_reader_t;
typedef struct vpu_jpeg_thumb {
    u32 format;    /* 1 JPEG, 2 palette, 3 RGB, 4 Exif */
    u32 width, height;
    u32 jfifVersion, units, xDensity, yDensity;
    u32 bitsPerSample, compression, photometric, samplesPerPixel, planar, offset, subsampling;
    u8 palette[768];
} vpu_jpeg_thumb_t;
typedef struct vpu_jpeg_state {
    s32 readPos, readLen; /* where the last parse stopped */
    s32 picWidth, picHeight, alignedWidth, alignedHeight;
    s32 format;
    s32 restartInterval;
    u8 comp[3][6];
    u8 qtable[4][64];
    u8 huffBits[4][16];
    u8 huffVal[4][162];
    s32 userHuff;
    u16 huffMin[4][16], huffMax[4][16];
    u8 huffPtr[4][16];
    u32 qIdx, dcIdx, acIdx;
    u32 mcuConfig[4]; /* 0x3018 value, MCU code */
    u32 headerLen, blockNo, wordIdx, bitOffset;
    u32 picOffset;
    u32 thumbFormat, thumbSize;
    u32 pendingSize;
    s32 endFlag;
    /* parser control */
    s32 ringMode;   /* data from the parse offset to the write pointer */
    s32 wrapped;    /* the data ends at the buffer end, before the parse offset */
    s32 parseOffset; /* negative: waiting for data */
    s32 skipCount;
    s32 thumbEnable;
    s32 lastPrecision;
    u32 scaleH, scaleV;
    u32 picCounter;
    vpu_jpeg_thumb_t thumb;
} vpu_jpeg_state_t;

/* 1 parsed, 0 no scan or an unsupported marker, -1 error or short data,
 * -2 short data ending before the parse offset (parse again from 0). */
int JpegDecodeHeader(vpu_jpeg_state_t *j, const u8 *data, s32 len);
int JpuGbuGetBit(vpu_jpeg_reader_t *r, int width);
int JpuGguShowBit(vpu_jpeg_reader_t *r, int width);
void JpuGbuInit(vpu_jpeg_reader_t *r, const u8 *data, s32 len);
s32 JpuGbuGetUsedBitCount(const vpu_jpeg_reader_t *r);
s32 JpuGbuGetLeftBitCount(const vpu_jpeg_reader_t *r);

typedef struct vpu_dec_inst {
    vpu_dec_info_t head; /* open parameters and work buffer (core layout) */
    s32 std, aux;
    u32 writePtr, readPtr, savedReadPtr, picStartPtr;
    u32 rdReg, wrReg, dispReg;
    u32 dispFlags, clearMask;
    u32 start, end, size;
    s32 mode;
    u32 runFlags;
    s32 escOnEmpty;
    s32 seqInited;
    vpu_dec_initial_info_t info;
    u32 fbCount, stride;
    s32 fbTableSet; /* the table itself stays in the handle entry */
    s32 rotEnable, mirEnable, mirDir, rotAngle;
    u32 rotOut[8];
    s32 rotOutSet;
    u32 rotStride;
    s32 dering;
    s32 secEnable[6];
    u32 secAddr[6];
    u32 secSize;
    s32 userEnable;
    u32 userAddr, userSize;
    s32 userMode;
    s32 cmd24;
    u32 fbBusConfig;
    s32 reg1BC;
    s32 firstPic;
    u32 stopWord;
    u32 markedMask;
    s32 vc1StartSeen;
    s32 heldDisp, heldDec, heldValid;
    u32 consumed;
    s32 jpgStride, jpgHeight;
    u32 reserved[48];
    vpu_jpeg_state_t jpeg;
} vpu_dec_inst_t;

VPU_STATIC_ASSERT(VPU_DEC_OPEN_WORDS == VPU_DEC_OPEN_PARAM_WORDS, "31 open parameter words");
VPU_STATIC_ASSERT(VPU_DEC_INFO_WORDS * 4 == VPU_DEC_INFO_BYTES, "information record is 516 bytes");
VPU_STATIC_ASSERT(sizeof(vpu_dec_inst_t) <= sizeof(((CodecInst *)0)->CodecInfo), "decoder state fits the instance");
VPU_STATIC_ASSERT(__alignof__(vpu_dec_inst_t) <= 4, "decoder state needs no more than the instance alignment");

static inline vpu_dec_inst_t *DEC(CodecInst *inst) { return (vpu_dec_inst_t *)(void *)&inst->CodecInfo; }

/* Output information of a picture. */
typedef struct vpu_dec_output {
    s32 dispIdx, decIdx;
    s32 picType, picType2;
    s32 word1C8;
    s32 vc1Range[2];
    s32 avcFlags[2];
    s32 success;
    s32 interlaced;
    s32 repeat;
    s32 bit22, bit20;
    s32 picStruct;
    s32 decWidth, decHeight;
    s32 cropLeft, cropTop, cropRight, cropBottom;
    s32 aspect, frameRateNum, frameRateDen;
    u32 mp2Bytes[3];
    u32 word1CC, word1D8, word1FC, word1E0, word1E4, word1E8;
    s32 firstField;
    u32 consumed;
    u32 raw[3];
    u32 rdPtr, wrPtr;
    u32 err[2];
    u32 word1F0, vp8Header;                       /* standard 7 auxiliary 2 */
    s32 sei;                                      /* standard 0: 0x19C, -1 none */
    u32 word1A0, word1A4, word1AC, word1B0, word1B8; /* standard 0 */
} vpu_dec_output_t;

#define VPU_DEC_OUT_WORDS 172
#define VPU_DEC_OUT_CLEAR_BYTES 616

/* Poll limits of the decoder's busy polls; tests lower them. */
extern u32 gVpuDecBusyPollLimit;  /* 0x7FFFFFF */
extern u32 gVpuDecFlushPollLimit; /* 0x7FFFFFF0 */

extern u32 gVpuDecInfo[VPU_DEC_INFO_WORDS];

int VPU_DecOpen(CodecInst **out, const u32 *openParam);
int VPU_DecClose(CodecInst *inst);
int VPU_DecSetRdPtr(CodecInst *inst, u32 addr, int alsoWrite);
int VPU_DecUpdateBitstreamBuffer(CodecInst *inst, int size);
int VPU_DecUpdateBitstreamBuffer2(CodecInst *inst, int size, int writeFlag);
int VPU_DecGetBitstreamBuffer(CodecInst *inst, u32 *rd, u32 *wr, s32 *room);
int VPU_DecBitBufferFlush(CodecInst *inst);
int VPU_DecFrameBufferFlush(CodecInst *inst);
int VPU_DecClrDispFlag(CodecInst *inst, int index);
int VPU_DecSetEscSeqInit(CodecInst *inst, int flag);
int DecBitstreamBufEmpty(CodecInst *inst);
/*
 * The pointer registers and the instance's own pointers: whether the
 * registers hold this instance's; its copies written into them when they
 * held another's (1 when written; the caller has checked that no other
 * instance is pending); and, when it leaves the unit without a collected
 * picture, its pointers kept as the processor left them and the pending
 * slot cleared.
 */
int vpu_dec_holds_ptr_regs(CodecInst *inst);
int vpu_dec_take_ptr_regs(CodecInst *inst);
void vpu_dec_leave_unit(CodecInst *inst);
/* Argument of decoder commands 8 and 9 (sequence and picture parameter set). */
typedef struct vpu_dec_param_set {
    const void *data;
    u32 size;
} vpu_dec_param_set_t;
int VPU_DecGiveCommand(CodecInst *inst, int cmd, void *arg);
u32 vpu_dec_busy_poll(u32 limit); /* 0 done, 16 stopped or exhausted */

int VPU_DecGetInitialInfo(CodecInst *inst, vpu_dec_initial_info_t *info);
int VPU_DecRegisterFrameBuffer(CodecInst *inst, const vpu_fb_phys_t *table, int count, int stride, int height,
                               const u32 *aux);
typedef struct vpu_dec_param {
    s32 skipMode, skipValue, stdWord;
    u32 jpegAddr;      /* JPEG picture-at-a-time: the picture */
    s32 jpegSize;
    s32 scaleH, scaleV; /* JPEG scale-down shifts, 0 to 3 */
} vpu_dec_param_t;
int VPU_DecStartOneFrame(CodecInst *inst, const vpu_dec_param_t *param);
int VPU_DecGetOutputInfo(CodecInst *inst, vpu_dec_output_t *out);
/* The JPEG picture path of the three calls. */
int vpu_jpeg_dec_initial_info(CodecInst *inst, vpu_dec_initial_info_t *info);
int vpu_jpeg_dec_start(CodecInst *inst, const vpu_dec_param_t *p);
int vpu_jpeg_dec_output(CodecInst *inst, vpu_dec_output_t *o);
u32 vpu_dec_frame_mem_value(const vpu_dec_inst_t *d);

int vpu_dec_seq_init(vpu_handle_entry_t *e, u32 *info);
int vpu_dec_decode_frame(vpu_handle_entry_t *e, VpuDecInput *in, VpuDecOutput *out);
codec_result_t vpu_dec_open_continue(vpu_handle_entry_t *e, const VpuDecInitParams *p);
void vpu_dec_clear_pending(vpu_handle_entry_t *e, u32 value);
int IsSupportInterlaceMode(int std, const vpu_dec_initial_info_t *info);

/* The decoder operations after initialisation (dispatcher's cases). */
codec_result_t vpu_dec_operation(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2);

#ifdef __cplusplus
}
#endif
#endif
