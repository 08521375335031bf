/* Decoder instance: open and close, bitstream buffer pointers, flushes,
 * display flags and the decoder command switch. */
#include "vpu_dec.h"

/* Runs a decoder instance from open to close on registers that several instances share.
   VPU_DecOpen checks the parameters, claims a pool entry and sets both stream pointers to the
   buffer start; the update call then moves the write pointer while the unit moves the read
   pointer. The instance keeps software copies of its pointers and run flags, and the registers are
   touched only when pending state or pointer ownership allows it. Flushes, parameter sets and the
   end of a sequence issue a command and then poll or wait for its result. Most cases of
   VPU_DecGiveCommand only store settings in the instance. */
#define JPG_RD_PTR 0x3210
#define JPG_WR_PTR 0x320C
#define JPG_BS_END 0x3208
#define JPG_BS_START 0x3230
#define JPG_BS_CTRL 0x3234

/* Counts register polls, not time, so how long the limit lasts depends on the speed of the reads. */
u32 gVpuDecBusyPollLimit = 0x7FFFFFF;
/* Used by the flush inside VPU_DecSetRdPtr, which has its own loop because it reports running out
   differently from vpu_dec_busy_poll. */
u32 gVpuDecFlushPollLimit = 0x7FFFFFF0;

static int is_jpeg(const vpu_dec_inst_t *d) { return d->head.openParam[DOP_CODEC] == 10; }
static int is_pending(CodecInst *inst) { return GetPendingInst() == inst; }
/* False both when the unit is idle and when this instance's own picture is running, so a true
   result means the registers must be left alone. */
static int other_pending(CodecInst *inst) { return GetPendingInst() && GetPendingInst() != inst; }

/*
 * Every decoder shares the one pair of pointer registers: an instance reads
 * and writes them only while they hold its own pointers, and keeps its
 * copies otherwise.  The JPEG unit's pointer registers are its own.
 */
int vpu_dec_holds_ptr_regs(CodecInst *inst)
{
    if (is_jpeg(DEC(inst)))
        return !other_pending(inst);
    /* Ownership outlasts the picture: an idle instance still holds the pair until another one
       loads its own pointers. */
    return vpu_ptr_owner() == inst;
}

/* Returns 1 when both registers were loaded from the instance's copies and 0 when nothing was
   written. Callers use the 0 to know that they must still write a changed pointer themselves. */
int vpu_dec_take_ptr_regs(CodecInst *inst)
{
    vpu_dec_inst_t *d = DEC(inst);
    if (is_jpeg(d) || vpu_ptr_owner() == inst)
        return 0;
    /* The previous owner's values are overwritten without being read back, so its copies have to
       be current before another instance gets here. */
    VpuWriteReg(d->rdReg, d->readPtr);
    VpuWriteReg(d->wrReg, d->writePtr);
    vpu_set_ptr_owner(inst);
    return 1;
}

void vpu_dec_leave_unit(CodecInst *inst)
{
    vpu_dec_inst_t *d = DEC(inst);
    if (!is_jpeg(d) && vpu_ptr_owner() == inst) {
        d->readPtr = VpuReadReg(d->rdReg);
        /* A read pointer past the end is folded back by the buffer size: with start 0x100000 and
           end 0x180000, 0x180040 becomes 0x100040. A pointer equal to the end stays there;
           current_read folds that case in mode 0. */
        if (d->readPtr > d->end)
            d->readPtr -= d->end - d->start;
        /* Outside mode 0 the software write pointer is the one that counts, so the register is not
           copied over it. */
        if (d->mode == 0)
            d->writePtr = VpuReadReg(d->wrReg);
    }
    /* Pending is cleared last, after the pointers are saved, because an idle unit lets another
       instance overwrite the registers. */
    if (is_pending(inst))
        ClearPendingInst();
}

u32 vpu_dec_busy_poll(u32 limit)
{
    /* A zero BIT_CUR_PC means the processor is not running, so it is tested before the busy flag,
       which would otherwise read as finished. A limit of 0 returns RETCODE_CODEC_EXIT without any
       read. */
    for (u32 polls = 0; polls < limit; polls++) {
        if (!VpuReadReg(BIT_CUR_PC))
            return RETCODE_CODEC_EXIT;
        if (!VpuReadReg(BIT_BUSY_FLAG))
            return RETCODE_SUCCESS;
    }
    return RETCODE_CODEC_EXIT;
}

static void std_of_codec(u32 codec, u32 ext, s32 *std, s32 *aux)
{
    /* Several codec numbers share one standard and aux tells some of them apart: 3, 4, 5 and 9 map
       to 3 with aux 1 for 5, and 11 to 13 map to 7 with aux 2 for 11. The -1 for codec 8 never
       reaches an instance, since check_open_param refuses that number. */
    static const s8 stds[14] = {0, 1, 2, 3, 3, 3, 4, 5, -1, 3, 6, 7, 7, 7};
    *std = codec < 14 ? stds[codec] : 0;
    *aux = 0;
    if (codec == 0)
        *aux = (s32)ext;
    else if (codec == 5)
        *aux = 1;
    else if (codec == 11)
        *aux = 2;
}

/* Runs before an instance is claimed, so a refusal leaves nothing to undo. */
static int check_open_param(const u32 *p)
{
    if (!p)
        return RETCODE_INVALID_PARAM;
    u32 codec = p[DOP_CODEC], size = p[DOP_BS_SIZE];
    if (p[DOP_BS_START] & 7)
        return RETCODE_INVALID_PARAM;
    if (codec != 10) {
        /* The buffer is a multiple of 1024 bytes, which makes 0xFFFFC00 the largest size that
           passes. */
        if ((size & 1023) || size < 1024 || size > 0xFFFFFFF)
            return RETCODE_INVALID_PARAM;
    } else if (!p[DOP_PIC_AT_A_TIME] && ((size & 1023) || size < 1024)) {
        /* Only a JPEG buffer without DOP_PIC_AT_A_TIME is held to the 1024-byte unit; with that
           word set the size is not checked here. */
        return RETCODE_INVALID_PARAM;
    }
    if ((p[DOP_WORK_ADDR] & 7) || p[DOP_WORK_SIZE] < VPU_INST_WORK_SIZE)
        return RETCODE_INVALID_PARAM;
    if (codec > 13 || codec == 8)
        return RETCODE_INVALID_PARAM;
    if (p[DOP_DEBLOCK] == 1 && codec != 2 && codec != 3 && codec != 5)
        return RETCODE_INVALID_PARAM;
    return RETCODE_SUCCESS;
}

int VPU_DecOpen(CodecInst **out, const u32 *op)
{
    /* Except for codec 10, the processor must already be running. A null parameter block skips
       this test and is refused by the next one. */
    if (op && op[DOP_CODEC] != 10 && !VpuReadReg(BIT_CUR_PC))
        return RETCODE_NOT_INITIALIZED;
    if (check_open_param(op))
        return RETCODE_INVALID_PARAM;
    CodecInst *inst;
    /* With the pool full *out is set to NULL, while the two earlier refusals leave it as the
       caller had it. */
    if (GetCodecInstance(&inst)) {
        *out = NULL;
        return RETCODE_NO_FREE_INSTANCE;
    }
    inst->instIndex = (s32)(inst - codecInstPool);
    vpu_dec_inst_t *d = DEC(inst);
    /* Clearing everything first gives the zeros that later checks rely on: no sequence
       initialised, no frame buffers, no rotator stride. */
    vpu_local_mem_set(d, 0, sizeof *d, 0);
    for (int i = 0; i < VPU_DEC_OPEN_WORDS; i++)
        d->head.openParam[i] = op[i];
    d->firstPic = 1;
    std_of_codec(op[DOP_CODEC], op[DOP_EXTENSION], &d->std, &d->aux);
    inst->codecMode = d->std;
    inst->codecModeAux = d->aux;
    d->head.workBuf = op[DOP_WORK_ADDR];
    /* Equal pointers mean an empty buffer, which is what DecBitstreamBufEmpty tests. */
    d->start = d->writePtr = d->readPtr = d->savedReadPtr = op[DOP_BS_START];
    d->size = op[DOP_BS_SIZE];
    d->end = d->start + d->size;
    d->mode = (s32)op[DOP_BS_MODE];
    d->reg1BC = -1;
    /* No picture index is held back yet; 0 would be a valid index, so -1 is used. */
    d->heldDisp = d->heldDec = -1;
    if (is_jpeg(d)) {
        d->rdReg = JPG_RD_PTR;
        d->wrReg = JPG_WR_PTR;
        d->dispReg = 0;
        VpuWriteReg(d->rdReg, d->start);
        VpuWriteReg(d->wrReg, d->start);
        VpuWriteReg(JPG_BS_START, d->start);
        VpuWriteReg(JPG_BS_END, d->end);
        VpuWriteReg(JPG_BS_CTRL, 0);
        d->runFlags = 0;
    } else {
        d->rdReg = BIT_RD_PTR;
        d->wrReg = BIT_WR_PTR;
        d->dispReg = BIT_FRM_DIS_FLG;
        /* While another instance has a picture in flight the registers are
         * its own: this one's go in when it first uses the unit. */
        if (!GetPendingInst()) {
            VpuWriteReg(d->rdReg, d->start);
            VpuWriteReg(d->wrReg, d->start);
            vpu_set_ptr_owner(inst);
            VpuWriteReg(d->dispReg, 0);
            /* Bit 2 is the end-of-stream flag. It is removed so that a flag left by an earlier
               stream does not end this one, and the other bits are kept. */
            d->runFlags = VpuReadReg(BIT_BIT_STREAM_PARAM) & ~4u;
            VpuWriteReg(BIT_BIT_STREAM_PARAM, d->runFlags);
            VpuWriteReg(0x10AC, 0);
        }
    }
    *out = inst;
    return RETCODE_SUCCESS;
}

int VPU_DecClose(CodecInst *inst)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_dec_inst_t *d = DEC(inst);
    /* Codec 10 has no sequence to end on the bit processor, so no command is sent. */
    if (is_jpeg(d)) {
        FreeCodecInstance(inst);
        return RETCODE_SUCCESS;
    }
    /* This instance's picture stopped half way. The unit is reset and its interrupt state cleared
       first, so that SEQ_END below does not meet an unfinished picture. */
    if (d->mode != 0 && (VpuReadReg(BIT_INT_REASON) & INT_BIT_DEC_STOPPED) && is_pending(inst)) {
        VpuWriteReg(d->rdReg, d->start);
        VpuWriteReg(d->wrReg, d->start);
        if (VPU_SWReset(0) == RETCODE_SUCCESS)
            vpu_wait(VPU_WAIT_NOT_BUSY, NULL);
        vpu_clear_interrupt_state();
    }
    /* SEQ_END would go to a unit that is busy with another instance's picture, so only the pool
       entry is released. */
    if (other_pending(inst)) {
        FreeCodecInstance(inst);
        return RETCODE_SUCCESS;
    }
    if (d->seqInited) {
        VpuWriteReg(BIT_INT_REASON, 0);
        BitIssueCommand(inst, SEQ_END);
        if (vpu_dec_busy_poll(gVpuDecBusyPollLimit))
            return RETCODE_CODEC_EXIT;
    }
    ClearPendingInst();
    vpu_clear_interrupt_state();
    FreeCodecInstance(inst);
    return RETCODE_SUCCESS;
}

int VPU_DecSetRdPtr(CodecInst *inst, u32 addr, int alsoWrite)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_dec_inst_t *d = DEC(inst);
    d->readPtr = addr;
    if (alsoWrite)
        d->writePtr = addr;
    /* The copies are already updated, so when the registers are taken over here they receive the
       new address. If this instance already owned them, only the read register is written; the
       write register follows with the next update. */
    if (!other_pending(inst) && !vpu_dec_take_ptr_regs(inst))
        VpuWriteReg(d->rdReg, addr);
    if (d->mode == 2)
        return RETCODE_SUCCESS;
    /* The new pointers are already stored when this is returned; only the flush has not been done. */
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    BitIssueCommand(inst, DEC_BUF_FLUSH);
    /* Same order of tests as vpu_dec_busy_poll, but running out of polls gives
       RETCODE_CODEC_FINISH, and RETCODE_CODEC_EXIT is kept for a processor that is not running. */
    for (u32 polls = 0;; polls++) {
        if (!VpuReadReg(BIT_CUR_PC))
            return RETCODE_CODEC_EXIT;
        if (!VpuReadReg(BIT_BUSY_FLAG))
            break;
        if (polls >= gVpuDecFlushPollLimit)
            return RETCODE_CODEC_FINISH;
    }
    return (s32)VpuReadReg(BIT_CMD_RET_VERSION) < 0 ? RETCODE_CODEC_FINISH : RETCODE_SUCCESS;
}

/* Read pointer as the bookkeeping sees it; mode 0 folds one past the end. */
static u32 current_read(CodecInst *inst, int registerOnlyWhenPending)
{
    vpu_dec_inst_t *d = DEC(inst);
    u32 rd;
    /* The second update variant uses the register only during its own picture; the first also uses
       it while the instance is idle but still the owner. */
    if (registerOnlyWhenPending)
        rd = is_pending(inst) ? VpuReadReg(d->rdReg) : d->readPtr;
    else
        rd = vpu_dec_holds_ptr_regs(inst) ? VpuReadReg(d->rdReg) : d->readPtr;
    if (d->mode == 0 && rd >= d->end)
        rd -= d->end - d->start;
    return rd;
}

/* A size of 0 marks the end of the stream, -1 takes that mark back, and other sizes advance the
   write pointer past data the caller has already placed in the buffer. */
static int update(CodecInst *inst, int size, int variant2, int writeFlag)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_dec_inst_t *d = DEC(inst);
    int mine = variant2 ? is_pending(inst) : !other_pending(inst);
    int holds = vpu_dec_holds_ptr_regs(inst);
    /* The end-of-stream bit of the run flags is the instance's own, like
     * its pointers: it goes into the register with the next picture. */
    u32 flags = holds ? VpuReadReg(BIT_BIT_STREAM_PARAM) : d->runFlags;
    if (size == 0) {
        if (is_jpeg(d)) {
            /* The filled length goes in as 256-byte units, rounded up, with bit 31 set: 1000 bytes
               give (1000 + 255) >> 8 = 4, so 0x80000004 is written. */
            if (mine)
                VpuWriteReg(JPG_BS_CTRL, (((d->writePtr - d->start) + 255) >> 8) | 0x80000000u);
            d->jpeg.endFlag = 1;
        } else {
            d->runFlags = flags | 4u;
            if (mine && holds)
                VpuWriteReg(BIT_BIT_STREAM_PARAM, d->runFlags);
        }
        return RETCODE_SUCCESS;
    }
    if (size == -1) {
        /* The register is changed only during this instance's own picture; otherwise the cleared
           bit waits in runFlags. */
        d->runFlags = flags & ~4u;
        if (is_pending(inst))
            VpuWriteReg(BIT_BIT_STREAM_PARAM, d->runFlags);
        return RETCODE_SUCCESS;
    }
    u32 wr = d->writePtr;
    u32 nw = wr + (u32)size;
    if (is_jpeg(d)) {
        if (nw == d->end)
            nw = d->start;
        if (is_pending(inst) && VpuReadReg(JPG_RD_PTR) == d->end) {
            VpuWriteReg(0x322C, 0);
            VpuWriteReg(0x3118, 0);
            VpuWriteReg(0x311C, 0);
        }
        d->writePtr = nw;
        if (!variant2 || mine) {
            VpuWriteReg(JPG_WR_PTR, nw);
            /* After a wrap the unit must be able to read up to the real end of the buffer;
               otherwise the end register follows the write pointer. */
            VpuWriteReg(JPG_BS_END, nw == d->start ? d->end : nw);
        }
        return RETCODE_SUCCESS;
    }
    u32 rd = current_read(inst, variant2);
    /* Refuse what would overrun unread data, also after wrapping. */
    if (wr < rd) {
        /* Reaching the read pointer is refused too, because equal pointers would read as empty.
           With the write pointer at 0x101000 and the read pointer at 0x101800, 0x7FF bytes pass
           and 0x800 do not. */
        if (nw >= rd)
            return RETCODE_INVALID_PARAM;
    } else if (nw >= d->end && nw - (d->end - d->start) >= rd) {
        return RETCODE_INVALID_PARAM;
    }
    d->readPtr = rd;
    /* In mode 2 the second variant leaves the write pointer unfolded, so it may lie at or beyond
       the end. */
    if (!variant2 || d->mode != 2) {
        if (nw > d->end)
            nw -= d->end - d->start;
        else if (nw == d->end)
            nw = d->start;
    }
    d->writePtr = nw;
    /* An instance that does not hold the registers keeps the new pointer in its copy until
       vpu_dec_take_ptr_regs loads it. */
    if ((!variant2 || writeFlag) && !other_pending(inst) && holds)
        VpuWriteReg(d->wrReg, nw);
    return RETCODE_SUCCESS;
}

int VPU_DecUpdateBitstreamBuffer(CodecInst *inst, int size) { return update(inst, size, 0, 1); }
int VPU_DecUpdateBitstreamBuffer2(CodecInst *inst, int size, int writeFlag)
{
    return update(inst, size, 1, writeFlag);
}

int VPU_DecGetBitstreamBuffer(CodecInst *inst, u32 *rdOut, u32 *wrOut, s32 *room)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    if (!rdOut || !wrOut || !room)
        return RETCODE_INVALID_PARAM;
    vpu_dec_inst_t *d = DEC(inst);
    /* JPEG room is the straight run up to the buffer end, not a ring distance; with the write
       pointer at the start, a non-zero pendingSize is reported instead. */
    if (is_jpeg(d)) {
        *rdOut = other_pending(inst) ? d->readPtr : VpuReadReg(JPG_RD_PTR);
        *wrOut = d->writePtr;
        *room = (d->writePtr == d->start && d->jpeg.pendingSize) ? (s32)d->jpeg.pendingSize
                                                                  : (s32)(d->end - d->writePtr);
        return RETCODE_SUCCESS;
    }
    u32 rd = is_pending(inst) ? VpuReadReg(d->rdReg) : d->readPtr;
    if (d->mode == 0 && rd >= d->end)
        rd -= d->end - d->start;
    u32 wr = d->writePtr;
    /* Free space less 2049 bytes, rounded down to 512 in mode 0: an empty 524288-byte ring gives
       522239, then 521728. The result is negative when fewer than 2049 bytes are free, so callers
       must treat it as signed. */
    s32 r = wr < rd ? (s32)(rd - wr) - 2049 : (s32)((d->end - d->start) - (wr - rd)) - 2049;
    if (d->mode == 0)
        r &= ~511;
    *rdOut = rd;
    *wrOut = wr;
    *room = r;
    return RETCODE_SUCCESS;
}

int VPU_DecBitBufferFlush(CodecInst *inst)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    vpu_dec_inst_t *d = DEC(inst);
    /* The read side is moved before the command so that the processor flushes from the buffer
       start. The write pointer follows only after success, so a failed flush keeps its old value. */
    d->readPtr = d->savedReadPtr = d->start;
    if (!vpu_dec_take_ptr_regs(inst))
        VpuWriteReg(d->rdReg, d->start);
    /* The interrupt sources are enabled before the command, since vpu_wait below depends on the
       reason they report. */
    VpuWriteReg(BIT_INT_ENABLE, 0xC10C);
    BitIssueCommand(inst, DEC_BUF_FLUSH);
    u32 reason = 0;
    int w = vpu_wait(VPU_WAIT_REASON, &reason);
    if (w == VPU_WAIT_TIMEOUT) {
        vpu_clear_interrupt_state();
        return RETCODE_CODEC_EXIT;
    }
    if (w != VPU_WAIT_DONE)
        return RETCODE_CODEC_EXIT;
    VpuWriteReg(BIT_INT_REASON, 0);
    VpuWriteReg(BIT_INT_CLEAR, 1);
    if (!(reason & 0x108))
        return RETCODE_FAILURE;
    if ((s32)VpuReadReg(BIT_CMD_RET_VERSION) < 0)
        return RETCODE_CODEC_FINISH;
    VpuWriteReg(d->dispReg, 0);
    d->dispFlags = 0;
    d->writePtr = d->start;
    VpuWriteReg(d->wrReg, d->start);
    return RETCODE_SUCCESS;
}

int VPU_DecFrameBufferFlush(CodecInst *inst)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    vpu_dec_inst_t *d = DEC(inst);
    /* The result can be ignored: neither pointer has changed, so it does not matter whether they
       were just loaded or already there. */
    vpu_dec_take_ptr_regs(inst);
    /* Releases collected by VPU_DecClrDispFlag take effect here: flags 0x0F with mask 0x02 give
       0x0D. */
    VpuWriteReg(d->dispReg, d->dispFlags & ~d->clearMask);
    d->clearMask = 0;
    BitIssueCommand(inst, DEC_BUF_FLUSH);
    if (vpu_dec_busy_poll(gVpuDecBusyPollLimit))
        return RETCODE_CODEC_EXIT;
    if ((s32)VpuReadReg(BIT_CMD_RET_VERSION) < 0)
        return RETCODE_CODEC_FINISH;
    /* The processor may change the flags during the flush, so the copy is read back from the
       register. */
    d->dispFlags = VpuReadReg(d->dispReg);
    return RETCODE_SUCCESS;
}

int VPU_DecClrDispFlag(CodecInst *inst, int index)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_dec_inst_t *d = DEC(inst);
    if (is_jpeg(d))
        return RETCODE_SUCCESS;
    if (!d->fbCount)
        return RETCODE_WRONG_CALL_SEQUENCE;
    /* The limit of 32 keeps the shift below inside the 32-bit mask, whatever fbCount says. */
    if (index < 0 || (u32)index >= d->fbCount || index >= 32)
        return RETCODE_INVALID_PARAM;
    /* Only notes the release. The register belongs to the unit while a picture runs, so the mask
       is applied later, as VPU_DecFrameBufferFlush does. */
    d->clearMask |= 1u << index;
    return RETCODE_SUCCESS;
}

int VPU_DecSetEscSeqInit(CodecInst *inst, int flag)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_dec_inst_t *d = DEC(inst);
    if (d->mode != 0)
        return RETCODE_INVALID_PARAM;
    d->escOnEmpty = flag;
    return RETCODE_SUCCESS;
}

int DecBitstreamBufEmpty(CodecInst *inst)
{
    vpu_dec_inst_t *d = DEC(inst);
    /* Compares the software copies, so bytes the unit has read since they were last refreshed are
       not seen. */
    return d->readPtr == d->writePtr;
}

static int send_param_set(CodecInst *inst, int which, const vpu_dec_param_set_t *arg)
{
    vpu_dec_inst_t *d = DEC(inst);
    if (d->std != 0)
        return RETCODE_INVALID_COMMAND;
    if (!arg)
        return RETCODE_INVALID_PARAM;
    const void *src = arg->data;
    u32 len = arg->size;
    /* The parameter buffer ends where the secondary areas begin. */
    if (!src || len > VPU_SEC_AREA_OFFSET - VPU_PARA_BUF_OFFSET)
        return RETCODE_INVALID_PARAM;
    /* The buffer and the command registers are a picture's while it runs. */
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    vpu_memcpy(gParaBufVirt, src, len, 0);
    VpuWriteReg(BIT_CMD_ARG0, (u32)which);
    VpuWriteReg(BIT_CMD_ARG0 + 4, len);
    /* Data, kind and length must all be in place before the command starts the processor. */
    BitIssueCommand(inst, DEC_PARA_SET);
    return (int)vpu_dec_busy_poll(gVpuDecBusyPollLimit);
}

int VPU_DecGiveCommand(CodecInst *inst, int cmd, void *argp)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_dec_inst_t *d = DEC(inst);
    u32 *arg = argp;
    /* Commands 0 to 18 are checked for a missing argument here, apart from the plain switches.
       Commands 8 and 9 are left to send_param_set, and those above 18 test their own argument. */
    if (cmd >= 0 && cmd <= 18 && cmd != 8 && cmd != 9 && !arg) {
        switch (cmd) {
        case 0: case 1: case 2: case 3: case 10: case 11: case 13: case 14:
            break;
        default:
            return RETCODE_INVALID_PARAM;
        }
    }
    switch (cmd) {
    case 0:
        if (!d->rotStride)
            return RETCODE_ROTATOR_STRIDE_NOT_SET;
        d->rotEnable = 1;
        return 0;
    case 1: d->rotEnable = 0; return 0;
    case 2:
        if (!d->rotStride)
            return RETCODE_ROTATOR_STRIDE_NOT_SET;
        d->mirEnable = 1;
        return 0;
    case 3: d->mirEnable = 0; return 0;
    case 4:
        if (arg[0] > 3)
            return RETCODE_INVALID_PARAM;
        d->mirDir = (s32)arg[0];
        return 0;
    case 5: {
        u32 a = arg[0];
        if (a != 0 && a != 90 && a != 180 && a != 270)
            return RETCODE_INVALID_PARAM;
        /* A quarter turn puts the picture height along a line: for 1280x720 the stride must be at
           least 720 at 90 degrees and 1280 at 0. Command 7 repeats the test, so angle and stride
           may be set in either order. */
        if (d->rotStride) {
            u32 need = (a == 90 || a == 270) ? (u32)d->info.picHeight : (u32)d->info.picWidth;
            if (d->rotStride < need)
                return RETCODE_INVALID_PARAM;
        }
        d->rotAngle = (s32)a;
        return 0;
    }
    case 6:
        /* The words are in the order vpu_dec_decode_frame builds them: the three plane addresses,
           then the buffer index in word 4. */
        for (int i = 0; i < 8; i++)
            d->rotOut[i] = arg[i];
        d->rotOutSet = 1;
        return 0;
    case 7: {
        u32 s = arg[0];
        if (!s || (s & 7))
            return RETCODE_INVALID_STRIDE;
        if (!is_jpeg(d)) {
            u32 need = (d->rotAngle == 90 || d->rotAngle == 270) ? (u32)d->info.picHeight : (u32)d->info.picWidth;
            if (s < need)
                return RETCODE_INVALID_STRIDE;
        }
        d->rotStride = s;
        return 0;
    }
    case 8: case 9:
        return send_param_set(inst, cmd - 8, argp);
    case 10:
        if (!d->rotStride)
            return RETCODE_ROTATOR_STRIDE_NOT_SET;
        d->dering = 1;
        return 0;
    case 11: d->dering = 0; return 0;
    case 12:
        /* The argument is 13 words long: six enables, six addresses, then the size. */
        for (int i = 0; i < 6; i++) {
            d->secEnable[i] = (s32)arg[i];
            d->secAddr[i] = arg[6 + i];
        }
        d->secSize = arg[12];
        return 0;
    case 13:
        /* Commands 15 and 16 must have supplied an address and a size before user data can be
           switched on. */
        if (!d->userAddr || !d->userSize)
            return RETCODE_USERDATA_BUF_NOT_SET;
        d->userEnable = 1;
        return 0;
    case 14: d->userEnable = 0; return 0;
    case 15:
        if (!arg[0] || (arg[0] & 7))
            return RETCODE_INVALID_PARAM;
        d->userAddr = arg[0];
        return 0;
    case 16: d->userSize = arg[0]; return 0;
    case 17:
        if (arg[0] > 1)
            return RETCODE_INVALID_PARAM;
        d->userMode = (s32)arg[0];
        return 0;
    case 18: d->fbBusConfig = arg[0]; return 0;
    case 21:
        if (!arg)
            return RETCODE_INVALID_PARAM;
        /* Copies the full size of the field, so the caller's block must be at least that long. */
        vpu_memcpy(d->reserved, arg, sizeof d->reserved, 0);
        return 0;
    case 23:
        if (d->mode != 0)
            return RETCODE_INVALID_COMMAND;
        /* Sets the two-bit field at bits 3 and 4 to 2 and keeps the other bits, among them the
           end-of-stream flag. */
        VpuWriteReg(BIT_BIT_STREAM_PARAM, (VpuReadReg(BIT_BIT_STREAM_PARAM) & ~0x18u) | 0x10u);
        return 0;
    case 24:
        if (d->std != 0)
            return RETCODE_INVALID_COMMAND;
        /* The value must be set before the sequence is initialised; after that the command is
           refused. */
        if (d->seqInited)
            return RETCODE_WRONG_CALL_SEQUENCE;
        d->cmd24 = arg ? (s32)arg[0] : 0;
        return 0;
    case 25:
        if (!arg)
            return RETCODE_INVALID_PARAM;
        arg[0] = VpuReadReg(0x1CC) & 0x1F;
        return 0;
    case 26:
        if (!arg)
            return RETCODE_INVALID_PARAM;
        d->reg1BC = (s32)arg[0];
        return 0;
    default:
        return RETCODE_INVALID_COMMAND;
    }
}
