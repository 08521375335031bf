/*
 * VPU library internals shared by its layers: the register map, the global
 * state, the handle table, the codec instance pool, command issue, reset,
 * firmware start-up and frame-buffer layout.  The decoder and encoder
 * operations build on these.
 */
#ifndef VPU_CORE_H
#define VPU_CORE_H

#include "vpu_lib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- register window (byte offsets) ---- */
#define BIT_CODE_RUN 0x000
#define BIT_CODE_DOWN 0x004
#define BIT_INT_CLEAR 0x00C
#define BIT_INT_STS 0x010
#define BIT_CUR_PC 0x018
#define BIT_SW_RESET 0x024
#define BIT_SW_RESET_STATUS 0x034
#define BIT_CODE_BUF_ADDR 0x100
#define BIT_WORK_BUF_ADDR 0x104
#define BIT_PARA_BUF_ADDR 0x108
#define BIT_BIT_STREAM_CTRL 0x10C
#define BIT_FRAME_MEM_CTRL 0x110
#define BIT_BIT_STREAM_PARAM 0x114
#define BIT_TEMP_BUF_ADDR 0x118
#define BIT_RESET_CTRL 0x128
#define BIT_RD_PTR 0x120
#define BIT_WR_PTR 0x124
#define BIT_AXI_SRAM_USE 0x140
#define BIT_FRM_DIS_FLG 0x150
#define BIT_BUSY_FLAG 0x160
#define BIT_RUN_COMMAND 0x164
#define BIT_RUN_INDEX 0x168
#define BIT_RUN_COD_STD 0x16C
#define BIT_INT_ENABLE 0x170
#define BIT_INT_REASON 0x174
#define BIT_RUN_AUX_STD 0x178
#define BIT_CMD_ARG0 0x180
#define BIT_CMD_RET_VERSION 0x1C0
#define BIT_CMD_REGS_END 0x1FC
#define BIT_EXT_CTRL_4A0 0x4A0
#define BIT_SETTLE 0x0FFC
#define BIT_HW_ID0 0x1050
#define BIT_HW_ID1 0x1054
#define BIT_HW_ID2 0x1058
#define BIT_BUS_CTRL 0x10F0
#define BIT_BUS_STATUS 0x10F4
#define GDI_XY2_CAS_0 0x1800
#define GDI_XY2_BA_0 0x1840
#define GDI_XY2_RAS_0 0x1850
#define GDI_XY2_RBC_CONFIG 0x1890
#define GDI_RBC2_AXI_0 0x18A0
#define GDI_TILEDBUF_BASE 0x1920
#define JPU_STATUS 0x3004

/* interrupt reason bits */
#define INT_BIT_INIT 0x0001
#define INT_BIT_SEQ_INIT 0x0002
#define INT_BIT_PIC_RUN 0x0008
#define INT_BIT_DEC_STOPPED 0x0400
#define INT_BIT_BUF_EMPTY 0x4000
#define INT_BIT_BUF_FULL 0x8000
#define INT_ENABLE_BOOT 0xE40B

/* commands */
enum {
    SEQ_INIT = 1,
    SEQ_END = 2,
    PIC_RUN = 3,
    SET_FRAME_BUF = 4,
    ENCODE_HEADER = 5,
    ENC_PARA_SET = 6,
    DEC_PARA_SET = 7,
    DEC_BUF_FLUSH = 8,
    RC_CHANGE_PARAMETER = 9,
    FIRMWARE_GET = 15,
};

/* hardware revisions (register 0x1054) */
#define VPU_REV_319 0x13352ADu
#define VPU_REV_ADF 0x1332ADFu
#define VPU_REV_363 0x1330363u

#define VPU_MAX_INSTANCES 8
#define VPU_DEFAULT_INSTANCES 4
#define VPU_MAX_FRAME_BUFFERS 32
#define VPU_WORK_CLEAR_BYTES 10240
#define VPU_PRELOADED_FW_ADDR 0x2D800000u
#define VPU_POLL_LIMIT 0x7FFFF
/* Interrupt-callback returns with no reason before a wait gives up. */
#define VPU_WAIT_CALLBACK_LIMIT 16

/* work buffer layout */
#define VPU_CODE_BUF_SIZE 0x42000u
#define VPU_TEMP_BUF_OFFSET 0x42000u
#define VPU_PARA_BUF_OFFSET 0xC2000u
#define VPU_SEC_AREA_OFFSET 0xC4800u
#define VPU_INST_WORK_OFFSET 0xE4800u
#define VPU_INST_WORK_SIZE 81920u
#define VPU_WORK_BUF_SIZE (VPU_INST_WORK_OFFSET + VPU_MAX_INSTANCES * VPU_INST_WORK_SIZE)

/* ---- firmware images (16-bit code words) ---- */
extern const u16 bit_code_111[];
extern const u16 bit_code_319[];
extern const u16 bit_code_213[];
#define BIT_CODE_111_WORDS 0x1F000u
#define BIT_CODE_319_WORDS 0x1C800u
#define BIT_CODE_213_WORDS 0x1F000u
#define BIT_BOOT_WORDS 2048u
extern const u16 *bit_code;
extern u32 bit_code_size;

/* ---- codec instances ---- */
#define VPU_CODEC_INST_SIZE_32 10828
#define VPU_DEC_OPEN_PARAM_WORDS 31
#define VPU_ENC_OPEN_PARAM_BYTES 2128

/* The head of each direction's state; the decoder and encoder layers own
 * the rest of the area. */
typedef struct vpu_dec_info {
    u32 openParam[VPU_DEC_OPEN_PARAM_WORDS];
    u32 workBuf; /* per-instance work buffer, VPU view */
} vpu_dec_info_t;
typedef struct vpu_enc_info {
    u8 openParam[VPU_ENC_OPEN_PARAM_BYTES];
    u32 workBuf;
} vpu_enc_info_t;

typedef struct CodecInst {
    s32 instIndex;
    s32 inUse;
    s32 codecMode;    /* standard: 0-7 decoders, 8, 11, 13 encoders */
    s32 codecModeAux;
    union {
        vpu_dec_info_t dec;
        vpu_enc_info_t enc;
        u8 raw[VPU_CODEC_INST_SIZE_32 - 5 * 4];
    } CodecInfo;
    s32 hwKind;
} CodecInst;

#define VPU_STD_DEC_LAST 7
#define VPU_STD_AVC_ENC 8
#define VPU_STD_MP4_ENC 11
#define VPU_STD_MJPG_ENC 13

extern CodecInst codecInstPool[VPU_MAX_INSTANCES];

/* ---- handle table ---- */
#define VPU_HANDLE_ENTRY_SIZE_32 2204

typedef struct vpu_fb_phys {
    u32 luma, cb, cr, mvcol;
    s32 index;
} vpu_fb_phys_t;
typedef struct vpu_fb_virt {
    void *luma, *cb, *cr, *mvcol;
    s32 index;
} vpu_fb_virt_t;

typedef struct vpu_handle_entry {
    s32 index;
    s32 inUse;
    CodecInst *inst;
    s32 handleFlag;
    s32 codec;
    s32 picWidth, picHeight;
    s32 fbWidth, fbHeight;
    s32 format;
    s32 resolution;
    u32 options;
    s32 fbNeeded, fbRegistered;
    u32 fbSize;
    u32 fbBasePhys;
    vpu_fb_phys_t fbPhys[VPU_MAX_FRAME_BUFFERS];
    vpu_fb_virt_t fbVirt[VPU_MAX_FRAME_BUFFERS];
    u32 rdPtrReg, wrPtrReg;
    intptr_t bsPhysMinusVirt;
    u32 workPhys;
    void *workVirt;
    s32 bsMode;
    u32 fwVersion;
    u32 hwId[3]; /* registers 0x1050, 0x1054, 0x1058 at open */
    s32 hwKind;  /* 0 oldest, 2 newer, 3 revision 0x13352AD */
    s32 dispIdx, prevDispIdx;
    s32 ringCount;
    s32 dispState;
    s32 dispValue;
    u32 dispWords[2];
    CodecInst **pendingSlot;
    u32 generation; /* of the open that took the entry; the handle carries it */
    /* decoder or encoder bookkeeping of the later layers */
    u8 dirState[VPU_HANDLE_ENTRY_SIZE_32 - 356 * 4];
} vpu_handle_entry_t;

#if UINTPTR_MAX == 0xFFFFFFFFu
VPU_STATIC_ASSERT(sizeof(CodecInst) == VPU_CODEC_INST_SIZE_32, "codec instance is 10,828 bytes");
VPU_STATIC_ASSERT(sizeof(vpu_handle_entry_t) == VPU_HANDLE_ENTRY_SIZE_32, "handle entry is 2,204 bytes");
#endif

extern vpu_handle_entry_t gHandleTable[VPU_MAX_INSTANCES];

/* ---- global state ---- */
extern uintptr_t gVirtualRegBaseAddr;
extern uintptr_t gVirtualBitWorkAddr;
extern s32 gInitFirst;
extern s32 gMaxInstanceNum;
extern u32 gParaBufPhys;   /* parameter buffer, VPU view */
extern void *gParaBufVirt; /* the same, kernel virtual */

extern vpu_memcpy_fn vpu_memcpy;
extern vpu_memset_fn vpu_memset;
extern vpu_interrupt_fn vpu_interrupt;
extern vpu_ioremap_fn vpu_ioremap;
extern vpu_iounmap_fn vpu_iounmap;
extern vpu_read_reg_fn vpu_read_reg;
extern vpu_write_reg_fn vpu_write_reg;

void *vpu_local_mem_cpy(void *dst, const void *src, unsigned int len, unsigned int flag);
void *vpu_local_mem_set(void *dst, int value, unsigned int len, unsigned int flag);

/* Stores the driver's callbacks, the local routines for missing ones. */
void vpu_set_callbacks(vpu_memcpy_fn cpy, vpu_memset_fn set, vpu_interrupt_fn irq, vpu_ioremap_fn map,
                       vpu_iounmap_fn unmap, vpu_read_reg_fn rd, vpu_write_reg_fn wr);

/* ---- registers ---- */
u32 VpuReadReg(u32 offset);
void VpuWriteReg(u32 offset, u32 value);
void set_register_bit(u32 value, u32 offset);

/* ---- handles ---- */
int get_vpu_handle(vpu_handle_entry_t **out);
void free_vpu_handle(vpu_handle_entry_t *entry);
void reset_vpu_global_var(int what);

/*
 * A handle is the entry's index (low 3 bits) and the generation of the open
 * that took it (the bits above): every open and every restart of the unit
 * starts a new generation, so a handle kept from before names no entry.
 */
#define VPU_HANDLE_INDEX_BITS 3
VPU_STATIC_ASSERT(VPU_MAX_INSTANCES <= 1 << VPU_HANDLE_INDEX_BITS, "an index fits the handle's low bits");
codec_handle_t vpu_handle_of(const vpu_handle_entry_t *entry);
/* The entry the driver's handle names, when it is still open with its
 * instance in use; otherwise null. */
vpu_handle_entry_t *vpu_handle_lookup(const codec_handle_t *pHandle);
/* The table slot a handle points into, checked or not (tests, the demo). */
vpu_handle_entry_t *vpu_handle_slot(codec_handle_t handle);
/* Whether a close of the entry the handle points into has begun and waits
 * for the calls in progress on it (tests). */
int vpu_handle_closing(codec_handle_t handle);

/* ---- codec instances, commands, pending instance ---- */
int GetCodecInstance(CodecInst **out);
void FreeCodecInstance(CodecInst *inst);
int CheckInstanceValidity(const CodecInst *inst);
int CheckDecInstanceValidity(const CodecInst *inst);
int CheckEncInstanceValidity(const CodecInst *inst);
int InitCodecInstancePool(void);
void BitIssueCommand(const CodecInst *inst, int cmd);
CodecInst *GetPendingInst(void);
void SetPendingInst(CodecInst *inst);
void ClearPendingInst(void);
CodecInst **GetPendingInstPointer(void);
/*
 * The instance whose bitstream pointers the read and write pointer registers
 * (0x120, 0x124) hold, or null.  A decoder instance keeps its own pointers
 * and writes them back into the registers when it takes the unit again; a
 * command issued for another instance, or freeing the instance, ends this.
 */
CodecInst *vpu_ptr_owner(void);
void vpu_set_ptr_owner(CodecInst *inst);
int VPU_IsBusy(void);
u32 VPU_IsInit(void);
int JPU_IsBusy(void);
u32 JPU_GetStatus(void);
void JPU_ClrStatus(u32 bits);
int VPU_SWReset(int mode);
int VPU_SWReset2(void);
int VPU_GetVersionInfo(u32 *version);
void vpu_enable_video_cache(void);
void vpu_enable_video_cache_for_decoder(void);
void vpu_enable_video_cache_for_encoder(void);
void vpu_disable_video_cache(void);
void vpu_reset_video_cache(void);

/* Interrupt state: through the status register as the reset does it. */
void vpu_clear_interrupt_state(void);
/* Reads the settling register up to 32 times until it reads 0. */
void vpu_settle(void);

/*
 * The one bounded wait.  VPU_WAIT_REASON: until the interrupt reason is
 * nonzero (through the driver's interrupt callback when there is one), the
 * reason in *reason.  VPU_WAIT_NOT_BUSY: while the busy flag is set and the
 * program counter nonzero.  Results: VPU_WAIT_DONE, VPU_WAIT_STOPPED (the
 * program counter read 0), VPU_WAIT_TIMEOUT (the callback reported a
 * time-out) or VPU_WAIT_EXHAUSTED (0x7FFFF reads, or the callback returned
 * that many times with no reason).  Callers treat the last two alike.
 */
enum { VPU_WAIT_REASON, VPU_WAIT_NOT_BUSY };
enum { VPU_WAIT_DONE, VPU_WAIT_STOPPED, VPU_WAIT_TIMEOUT, VPU_WAIT_EXHAUSTED };
int vpu_wait(int what, u32 *reason);
/* Issue-and-poll for commands that finish on the busy flag: 0, or 16 when
 * the processor stopped or the poll ran out. */
int vpu_wait_busy_cleared(void);

/* ---- firmware and start-up ---- */
int VPU_Init(u32 workPhys, u32 preloadedAddr, int preloaded);
void BitLoadFirmware(void *dst, const u16 *image, u32 words);
void BitLoadFirmware_qv(void *dst, const u16 *image, u32 words);

/* Shared first-time start and handle steps of the two initialisation
 * operations; on success *out holds the new entry. */
typedef struct vpu_start_args {
    u32 workPhys;
    uintptr_t workVirt;
    uintptr_t regBase;
    u32 options;
    int encoder; /* the encoder stores the window and work buffer late */
} vpu_start_args_t;
codec_result_t vpu_start_and_get_handle(const vpu_start_args_t *args, codec_handle_t *pHandle,
                                        vpu_handle_entry_t **out);
/* Deviation from the device's library: a failed open gives its entry back. */
codec_result_t vpu_open_failed(vpu_handle_entry_t *entry, codec_handle_t *pHandle, codec_result_t code);
/* Software reset (25) and freeing a handle (64), answered alike by the decoder
 * and the encoder; returns 1 when Op was one of them, its result in *ret.
 * Both go with a null handle; one that names no open entry gets 2 and
 * nothing is done. */
int vpu_common_operation(int Op, codec_handle_t *pHandle, void (*clear_pending)(vpu_handle_entry_t *, u32),
                         codec_result_t *ret);

/* The opens after the shared steps (decoder and encoder layers). */
codec_result_t vpu_dec_open_instance(vpu_handle_entry_t *entry, const VpuDecInitParams *p, void *pParam2);
codec_result_t vpu_enc_open_instance(vpu_handle_entry_t *entry, const VpuEncInitParams *p, void *pParam2);

codec_result_t QVR_VPU_DEC(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2);
codec_result_t QVR_VPU_ENC(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2);

/* ---- frame-buffer layout ---- */
typedef struct vpu_enc_fb {
    s32 format, index, mapType;
    u32 lumaSize, lumaAddr;
    u32 cbSize, crSize, cbAddr, crAddr;
    s32 lumaWidth, chromaWidth, height;
    u32 mvSize, mvAddr;
} vpu_enc_fb_t;
typedef struct vpu_enc_fb_area {
    vpu_enc_fb_t fb[VPU_MAX_FRAME_BUFFERS];
    u32 total, start, count, next;
} vpu_enc_fb_area_t;
extern vpu_enc_fb_area_t gEncFbArea[VPU_MAX_INSTANCES];
extern u32 gEncFbRunAddr;

enum { VPU_MAP_LINEAR = 0, VPU_MAP_MB_RASTER = 5, VPU_MAP_MB_RASTER_FIELD = 6 };

u32 GetFrameBufSize(int format, int width, int height, int mapType);
u32 GetMvColBufSize(int format, int width, int height, int mapType);
/* Both refuse (9, nothing laid out) a count that would take the handle
 * beyond its 32 entries, and 3 for a bad handle index. */
int AllocateFrameBuffer_enc(int handleIdx, int format, int width, int height, int count, int interleave);
int AllocateMBRasterTiled(int handleIdx, int codec, int format, int width, int height, int count, int mapType,
                          int withMv);
void FreeFrameBuffer(int handleIdx);
void SetTiledPicInfo(int width, int height);
int SetTiledMapType(int mapType);
void SetTiledFrameBase(u32 addr);
u32 GetXY2AXI_ADDR(int plane, int y, int x, int stride, u32 word1, u32 word2, u32 word3);

#ifdef __cplusplus
}
#endif
#endif
