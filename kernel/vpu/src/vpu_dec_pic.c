/* Decoder picture commands: sequence initialisation, frame-buffer
 * registration, picture run and output collection (JPEG in vpu_jpeg_dec.c). */
#include "vpu_dec.h"

/* Carries one decoder instance through its command cycle: sequence initialisation, frame-buffer
   registration, then repeated picture start and output collection. Initialisation and registration
   wait for their command, while a picture start returns at once and marks the instance pending
   until its output is collected. The instance keeps what the shared registers cannot: stream
   pointers, run flags, display flags and the last sequence info, written out before a command and
   read back after it. Registers from 0x180 up serve as command arguments first and as results
   later, so results must be read before another command is prepared. */
static u32 bits(u32 v, int lo, int hi) { return (v >> lo) & (hi - lo >= 31 ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1)); }

/* Builds the frame memory control word, rewritten before both sequence init and each picture run.
   With map type 0, bits 9 to 11 stay clear. With map type 5, DOP_FRAME_BIT0 and interleave both 1
   and the other fields 0, the result is 0x600 | 4 | 1 = 0x605. */
u32 vpu_dec_frame_mem_value(const vpu_dec_inst_t *d)
{
    const u32 *op = d->head.openParam;
    u32 v = op[DOP_FRAME_BIT0] | op[DOP_CBCR_INTERLEAVE] << 2 | op[DOP_FRAME_BIT12] << 12;
    u32 map = op[DOP_MAP_TYPE];
    if (map)
        v |= (op[DOP_FRAME_BIT11] << 11) | ((map == 5 || map == 6) ? 0x600u : 0x400u);
    return v;
}

/* The end-of-stream bit is the instance's own (the register may hold
 * another instance's). */
static void run_flags(vpu_dec_inst_t *d)
{
    /* Bits 2 to 4 are rebuilt and the others kept from the register. A register value of 0x1D with
       a clear end bit and mode 1 becomes 1 | 8 = 9. */
    u32 f = (VpuReadReg(BIT_BIT_STREAM_PARAM) & ~0x1Cu) | (d->runFlags & 4u);
    if (d->mode == 1)
        f |= 8;
    else if (d->mode == 2 || d->escOnEmpty)
        f |= 16;
    d->runFlags = f;
    VpuWriteReg(BIT_BIT_STREAM_PARAM, f);
}

/* A frame rate as reported: doubled for H.264 when positive; a value that
 * does not fit doubled is no rate (0). */
static s32 avc_rate(s32 num)
{
    /* A negative value passes through unchanged, so sequence init can still detect it and
       substitute 0/1. */
    if (num <= 0)
        return num;
    /* 0x3FFFFFFF doubles to 0x7FFFFFFE, the last result that fits an s32; 0x40000000 would
       overflow and gives 0. */
    return num <= 0x3FFFFFFF ? num * 2 : 0;
}

/* Folds each outcome other than completion into RETCODE_CODEC_EXIT. A timeout also clears the
   interrupt state, so a late interrupt is not left for the next command. */
static int wait_reason(u32 *reason)
{
    int w = vpu_wait(VPU_WAIT_REASON, reason);
    if (w == VPU_WAIT_DONE)
        return RETCODE_SUCCESS;
    if (w == VPU_WAIT_TIMEOUT)
        vpu_clear_interrupt_state();
    return RETCODE_CODEC_EXIT;
}

/* Turns two packed words of edge offsets into a rectangle. An edge whose offset is zero is not
   written, so callers must zero the fields first and a right or bottom of 0 means no offset was
   given. With w 720 and a = 0x00080010, left is 8 and right is 720 - 16 = 704. */
static void mp2_display_ext(vpu_dec_initial_info_t *info, s32 *left, s32 *top, s32 *right, s32 *bottom, s32 w,
                            s32 h)
{
    u32 a = VpuReadReg(0x180), b = VpuReadReg(0x184);
    (void)info;
    if (a > 0xFFFF)
        *left = (s32)(a >> 16);
    if ((s32)(a & 0xFFFF) > 0)
        *right = w - (s32)(a & 0xFFFF);
    if ((s32)(b >> 16) > 0)
        *top = (s32)(b >> 16);
    if ((s32)(b & 0xFFFF) > 0)
        *bottom = h - (s32)(b & 0xFFFF);
}

/* Programs the stream and codec options, issues SEQ_INIT and waits for it, then decodes the result
   registers. The caller's info and the instance's copy are written only on full success, while the
   stream pointer, display flags and run flags are taken over as soon as the command has completed. */
int VPU_DecGetInitialInfo(CodecInst *inst, vpu_dec_initial_info_t *info)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    if (!info)
        return RETCODE_INVALID_PARAM;
    vpu_dec_inst_t *d = DEC(inst);
    const u32 *op = d->head.openParam;
    if (op[DOP_CODEC] == 10)
        return vpu_jpeg_dec_initial_info(inst, info);
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    if (DecBitstreamBufEmpty(inst))
        return RETCODE_WRONG_CALL_SEQUENCE;
    VpuWriteReg(0x180, d->start);
    /* The buffer size is passed in units of 1024 bytes, so 0x100000 becomes 1024 and any remainder
       is dropped. */
    VpuWriteReg(0x184, d->size / 1024);
    if (d->userEnable) {
        VpuWriteReg(0x194, (u32)d->userMode << 10);
        VpuWriteReg(0x1AC, d->userAddr);
        VpuWriteReg(0x1B0, d->userSize);
    } else {
        /* Written as zeros rather than skipped, since the registers may still hold values from an
           earlier command. */
        VpuWriteReg(0x194, 0);
        VpuWriteReg(0x1AC, 0);
        VpuWriteReg(0x1B0, 0);
    }
    VpuWriteReg(0x188, op[DOP_DEBLOCK] | op[DOP_REORDER] << 1 | (u32)d->cmd24 << 2 | op[DOP_OPT_BIT10] << 9);
    if (d->std == 1) {
        VpuWriteReg(0x19C, 0);
    } else if (d->std == 3) {
        /* The combined class is stored back into the open parameters. Because bit 3 is merged with
           OR, repeating the initialisation gives the same value. */
        u32 cls = op[DOP_MP4_CLASS] | op[DOP_MP4_BIT3] << 3;
        d->head.openParam[DOP_MP4_CLASS] = cls;
        VpuWriteReg(0x19C, cls);
    } else if (d->std == 0) {
        VpuWriteReg(0x19C, op[DOP_STD0_OPTION]);
        VpuWriteReg(0x1A0, 512);
    }
    /* The pointer registers are shared between instances, so this instance's own values are loaded
       before it is recorded as their owner. */
    VpuWriteReg(d->wrReg, d->writePtr);
    VpuWriteReg(d->rdReg, d->readPtr);
    vpu_set_ptr_owner(inst);
    run_flags(d);
    VpuWriteReg(BIT_BIT_STREAM_CTRL, op[DOP_BS_CTRL]);
    VpuWriteReg(BIT_FRAME_MEM_CTRL, vpu_dec_frame_mem_value(d));
    VpuWriteReg(d->dispReg, 0);
    /* Old interrupt state is dropped before the command is issued, so the wait below cannot be
       ended by an earlier event. */
    vpu_clear_interrupt_state();
    VpuWriteReg(BIT_INT_ENABLE, 0xC006);
    BitIssueCommand(inst, SEQ_INIT);
    u32 reason = 0;
    if (wait_reason(&reason))
        return RETCODE_CODEC_EXIT;
    VpuWriteReg(BIT_INT_REASON, 0);
    VpuWriteReg(BIT_INT_CLEAR, 1);
    /* An interrupt other than sequence completion ends the call here. If both the empty and full
       bits are set, empty decides the return code. */
    if (!(reason & INT_BIT_SEQ_INIT))
        return (reason & INT_BIT_BUF_EMPTY) ? RETCODE_FRAME_NOT_COMPLETE
               : (reason & INT_BIT_BUF_FULL) ? RETCODE_INSUFFICIENT_FRAME_BUFFERS
                                             : RETCODE_FAILURE;
    /* escOnEmpty is a one-shot: run_flags set bit 4 for this command, and here the bit is removed
       from both register and instance so that later picture runs in mode 0 do not inherit it. */
    if (d->mode == 0 && d->escOnEmpty) {
        d->runFlags = VpuReadReg(BIT_BIT_STREAM_PARAM) & ~0x18u;
        VpuWriteReg(BIT_BIT_STREAM_PARAM, d->runFlags);
        d->escOnEmpty = 0;
    }
    /* Saved before the status is judged, so the instance follows the hardware's pointer even when
       the sequence is then refused. */
    d->dispFlags = VpuReadReg(d->dispReg);
    d->readPtr = VpuReadReg(d->rdReg);
    d->runFlags = VpuReadReg(BIT_BIT_STREAM_PARAM);
    /* The sign bit is tested first, then bit 4 for the modes other than 0, and finally a status of
       0 counts as failure. */
    s32 status = (s32)VpuReadReg(BIT_CMD_RET_VERSION);
    if (status < 0)
        return RETCODE_CODEC_FINISH;
    if (d->mode != 0 && (status & 0x10)) {
        ClearPendingInst();
        return RETCODE_FAILURE;
    }
    if (status == 0)
        return RETCODE_FAILURE;

    vpu_dec_initial_info_t in;
    vpu_local_mem_set(&in, 0, sizeof in, 0);
    u32 size = VpuReadReg(0x1C4);
    in.picWidth = (s32)(size >> 16);
    in.picHeight = (s32)(size & 0xFFFF);
    s32 num = (s32)VpuReadReg(0x1E4), den = (s32)VpuReadReg(0x1E8);
    if (d->std == 0)
        num = avc_rate(num);
    /* One negative half makes the whole rate unusable, so both are replaced and the denominator
       becomes 1. */
    if (num < 0 || den < 0) {
        num = 0;
        den = 1;
    }
    in.frameRateNum = in.frameRateNum2 = num;
    in.frameRateDen = in.frameRateDen2 = den;
    if (d->std == 0) {
        u32 a = VpuReadReg(0x1D8), b = VpuReadReg(0x1DC);
        /* Two zero words leave the crop rectangle all zero instead of the full picture. For
           1920x1088 with a = 0 and b = 8, right is 1920 and bottom is 1080. */
        if (a || b) {
            in.cropLeft = (s32)(a >> 16);
            in.cropRight = in.picWidth - (s32)(a & 0xFFFF);
            in.cropTop = (s32)(b >> 16);
            in.cropBottom = in.picHeight - (s32)(b & 0xFFFF);
        }
    } else if (d->std == 2) {
        mp2_display_ext(&in, &in.cropLeft, &in.cropTop, &in.cropRight, &in.cropBottom, in.picWidth, in.picHeight);
    }
    if (d->std == 3) {
        u32 f = VpuReadReg(0x1D4);
        in.mp4Flags[0] = (s32)(f & 1);
        /* Set only when bits 0 and 1 are both set; bit 1 alone does not count. */
        in.mp4Flags[1] = (f & 3) == 3;
        in.mp4Flags[2] = (s32)bits(f, 2, 2);
        in.mp4Flags[3] = (s32)bits(f, 8, 8);
        in.mp4Flags[4] = (s32)bits(f, 3, 3);
    }
    in.minFrameBufferCount = (s32)VpuReadReg(0x1CC);
    in.frameBufDelay = (s32)VpuReadReg(0x1D0);
    if (d->std == 0) {
        /* 16-bit sides: the product is formed in 64 bits, the result fits. */
        u64 units = (u64)(u32)in.picWidth * (u32)in.picHeight * 3 / 2048;
        /* For 1920x1088 units is 3060, giving sizes of 1530 and 765. */
        in.avcSize[0] = (s32)(units / 2);
        in.avcSize[1] = (s32)(units / 4);
    }
    u32 ec = VpuReadReg(0x1EC);
    in.profile = (s32)bits(ec, 0, 7);
    in.level = (s32)bits(ec, 8, 15);
    /* The array order is not the bit order: bits 17 and 18 come last. Entry 0, bit 16, is
       consulted again when a picture's type is collected. */
    static const u8 flagBits[7] = {16, 19, 20, 21, 22, 17, 18};
    for (int i = 0; i < 7; i++)
        in.streamFlags[i] = (s32)bits(ec, flagBits[i], flagBits[i]);
    in.support = (s32)bits(ec, 23, 24);
    if (d->std == 0)
        in.avcBitDepthWord = (s32)VpuReadReg(0x1FC);
    in.word1C8 = (s32)VpuReadReg(0x1C8);
    in.word1B4 = (s32)VpuReadReg(0x1B4);
    /* One word packs two 2-bit scales and two 14-bit sizes: 0x00B401E0 gives scales 0, width 720
       and height 480. */
    if (d->std == 7 && d->aux == 2) {
        u32 v = VpuReadReg(0x1D4);
        in.vp8Scale[0] = (s32)bits(v, 30, 31);
        in.vp8Scale[1] = (s32)bits(v, 28, 29);
        in.vp8Width = (s32)bits(v, 14, 27);
        in.vp8Height = (s32)bits(v, 0, 13);
    }
    if (d->std == 2) {
        u32 c = VpuReadReg(0x194);
        in.mp2Colour[0] = (u8)bits(c, 16, 23);
        in.mp2Colour[1] = (u8)bits(c, 8, 15);
        in.mp2Colour[2] = (u8)bits(c, 0, 7);
    }
    if (d->std == 0) {
        u32 s = VpuReadReg(0x18C);
        /* lo and hi are read in pairs, one pair per field, so they must keep the same length and
           order. Bits 9 to 15 belong to no field. */
        static const u8 lo[12] = {0, 1, 2, 5, 8, 16, 24, 25, 26, 27, 30, 31};
        static const u8 hi[12] = {0, 1, 4, 7, 8, 23, 24, 25, 26, 29, 30, 31};
        for (int i = 0; i < 12; i++)
            in.avcSignal[i] = (u8)bits(s, lo[i], hi[i]);
        u32 a8 = VpuReadReg(0x1A8);
        in.avc1A8[0] = (s32)(a8 & 1);
        in.avc1A8[1] = (s32)(a8 >> 1);
        u32 c = VpuReadReg(0x194);
        in.avc194[0] = (u8)bits(c, 8, 15);
        in.avc194[1] = (u8)bits(c, 0, 7);
    }
    *info = in;
    /* Registration checks its buffers against this copy, and output collection takes sizes and
       stream flags from it. */
    d->info = in;
    ClearPendingInst();
    d->seqInited = 1;
    return RETCODE_SUCCESS;
}

/* Checks the buffers against the sequence info, writes their addresses to the parameter buffer and
   hands them over with SET_FRAME_BUF. JPEG only has its stride and count recorded, with no command
   issued. A non-zero fbCount is what later allows a picture start for the other codecs. */
int VPU_DecRegisterFrameBuffer(CodecInst *inst, const vpu_fb_phys_t *table, int count, int stride, int height,
                               const u32 *aux)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_dec_inst_t *d = DEC(inst);
    if (!d->seqInited && d->head.openParam[DOP_CODEC] != 10)
        return RETCODE_WRONG_CALL_SEQUENCE;
    if (!table)
        return RETCODE_INVALID_FRAME_BUFFER;
    if (count < d->info.minFrameBufferCount || count > VPU_MAX_FRAME_BUFFERS)
        return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
    /* Zero too: a refused sequence left no frame-buffer width. */
    if (stride <= 0 || stride < d->info.picWidth / 8 || (stride & 7))
        return RETCODE_INVALID_STRIDE;
    if (d->head.openParam[DOP_CODEC] == 10) {
        d->stride = (u32)stride;
        d->fbTableSet = 1;
        d->fbCount = (u32)count;
        return RETCODE_SUCCESS;
    }
    if (stride < d->info.picWidth || height < d->info.picHeight)
        return RETCODE_INVALID_STRIDE;
    /* Checked before any instance field changes, so a refusal here leaves an earlier registration
       as it was. */
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    d->fbTableSet = 1;
    d->fbCount = (u32)count;
    d->stride = (u32)stride;
    u32 *para = gParaBufVirt;
    int interleave = d->head.openParam[DOP_CBCR_INTERLEAVE] != 0;
    for (int i = 0; i < count; i++) {
        u32 n = (u32)i * 3;
        /* The index XOR 1 swaps the two words of each pair. Buffer 0 puts luma in word 1, cb in
           word 0 and cr in word 3; buffer 1 uses words 2, 5 and 4. The mvcol list starts at word
           96, which leaves room for 32 address triples. */
        para[(n + 0) ^ 1] = table[i].luma;
        para[(n + 1) ^ 1] = table[i].cb;
        para[(n + 2) ^ 1] = interleave ? 0 : table[i].cr;
        para[(96 + (u32)i) ^ 1] = table[i].mvcol;
    }
    VpuWriteReg(0x180, (u32)count);
    VpuWriteReg(0x184, (u32)stride);
    for (int k = 0; k < 6; k++)
        VpuWriteReg(0x190 + 4 * (u32)k, d->secAddr[k]);
    VpuWriteReg(0x1BC, (u32)d->reg1BC);
    int newer = inst->hwKind == 2 || inst->hwKind == 3;
    VpuWriteReg(0x1AC, newer ? d->fbBusConfig : 0x10000000u);
    /* aux may be null, which writes zeros. Otherwise it needs three words for this case and two
       for std 0, where the second is converted to units of 1024. */
    if (d->std == 7 && d->aux == 2)
        VpuWriteReg(0x1B0, aux ? aux[2] : 0);
    if (d->std == 0) {
        VpuWriteReg(0x188, aux ? aux[0] : 0);
        VpuWriteReg(0x18C, aux ? aux[1] / 1024 : 0);
    }
    BitIssueCommand(inst, SET_FRAME_BUF);
    if (vpu_dec_busy_poll(gVpuDecBusyPollLimit))
        return RETCODE_CODEC_EXIT;
    return (s32)VpuReadReg(BIT_CMD_RET_VERSION) < 0 ? RETCODE_CODEC_FINISH : RETCODE_SUCCESS;
}

/* Builds the picture option word. A non-zero skip mode excludes both the skip value and the
   user-data bit, and the user-data bit also needs a skip value of 0. For std 0 only modes 1 and
   513 add bits (0x804 and 4); for other codecs the lowest bit of the mode decides, so mode 2 adds
   nothing. */
static u32 picture_option(const vpu_dec_inst_t *d, const vpu_dec_param_t *p)
{
    u32 S = (u32)p->skipMode, V = (u32)p->skipValue, W = (u32)p->stdWord;
    u32 v = (u32)d->userMode << 10;
    if (S) {
        if (d->std != 0)
            v |= (S & 1) << 2;
        if (d->std == 0) {
            if (S == 1)
                v |= 0x804;
            else if (S == 513)
                v |= 4;
        }
    } else {
        v |= V << 3;
        if (!V)
            v |= (u32)d->userEnable << 5;
    }
    if (d->std == 2)
        v |= (W & 1) << 15;
    if (d->std == 4)
        v |= (W & 0xF) << 16;
    return v;
}

/* Loads the instance's state into the registers and issues PIC_RUN without waiting. The instance
   then stays pending until VPU_DecGetOutputInfo collects the picture. p may be null except for
   JPEG. */
int VPU_DecStartOneFrame(CodecInst *inst, const vpu_dec_param_t *p)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_dec_inst_t *d = DEC(inst);
    if (d->head.openParam[DOP_CODEC] == 10)
        return p ? vpu_jpeg_dec_start(inst, p) : RETCODE_INVALID_PARAM;
    if (!d->fbCount)
        return RETCODE_WRONG_CALL_SEQUENCE;
    /* Bit 4 enables the stage, bits 0 and 1 hold the angle in quarter turns, bits 2 and 3 the
       mirror direction, and bit 5 deringing. Rotation by 90 with mirror direction 1 gives 17 + 4 =
       21; mirror direction 2 alone gives 16 + 8 = 24. */
    u32 mode = 0;
    if (d->rotEnable)
        mode = 16 + (u32)d->rotAngle / 90;
    if (d->mirEnable) {
        if (!mode)
            mode = 16;
        mode += (u32)d->mirDir * 4;
    }
    if (d->dering)
        mode += 32;
    /* Deringing alone also makes mode non-zero, so it needs the separate output buffer just as
       rotation does. */
    if (mode && !d->rotOutSet)
        return RETCODE_ROTATOR_OUTPUT_NOT_SET;
    if (GetPendingInst() && GetPendingInst() != inst)
        return RETCODE_FRAME_NOT_COMPLETE;
    /* Clears all 32 argument registers, so this must precede the writes below; optional arguments
       not written later then read as 0. */
    for (u32 r = 0x180; r <= 0x1FC; r += 4)
        VpuWriteReg(r, 0);
    VpuWriteReg(0x180, mode);
    if (mode & 0x30) {
        VpuWriteReg(0x184, d->rotOut[4]);
        VpuWriteReg(0x188, d->rotOut[0]);
        VpuWriteReg(0x18C, d->rotOut[1]);
        VpuWriteReg(0x190, d->rotOut[2]);
        VpuWriteReg(0x1B8, d->rotStride);
    }
    VpuWriteReg(0x1AC, d->userEnable ? d->userAddr : 0);
    VpuWriteReg(0x1B0, d->userEnable ? d->userSize : 0);
    /* Static storage is zeroed, so a null p acts as a parameter block with every option off. */
    static const vpu_dec_param_t none;
    VpuWriteReg(0x194, picture_option(d, p ? p : &none));
    u32 sram = 0;
    /* Each enabled unit sets two bits eight apart: units 0 and 2 give 0x0505. */
    for (u32 k = 0; k < 6; k++)
        if (d->secEnable[k])
            sram |= 1u << k | 1u << (k + 8);
    VpuWriteReg(BIT_AXI_SRAM_USE, sram);
    VpuWriteReg(d->wrReg, d->writePtr);
    VpuWriteReg(d->rdReg, d->readPtr);
    vpu_set_ptr_owner(inst);
    /* Flags queued in clearMask are released once: the register and the cached copy get the same
       value, then the mask is emptied so that it cannot clear flags set by a later picture. */
    VpuWriteReg(d->dispReg, d->dispFlags & ~d->clearMask);
    d->dispFlags &= ~d->clearMask;
    d->clearMask = 0;
    run_flags(d);
    VpuWriteReg(BIT_FRAME_MEM_CTRL, vpu_dec_frame_mem_value(d));
    VpuWriteReg(BIT_BIT_STREAM_CTRL, d->head.openParam[DOP_BS_CTRL]);
    VpuWriteReg(BIT_INT_ENABLE, 0xC40C);
    /* Kept as the starting point from which output collection measures the bytes consumed. */
    d->picStartPtr = d->readPtr;
    u32 c = d->head.openParam[DOP_CODEC];
    d->savedReadPtr = (d->mode == 2 && (c == 5 || c == 6 || c == 12)) ? VpuReadReg(d->rdReg) : d->readPtr;
    BitIssueCommand(inst, PIC_RUN);
    SetPendingInst(inst);
    return RETCODE_SUCCESS;
}

/* Reads the finished picture's results without waiting, so the run must have ended before this
   call. It then refreshes the instance's pointers and display flags for the next start, and
   normally releases the pending slot. */
int VPU_DecGetOutputInfo(CodecInst *inst, vpu_dec_output_t *o)
{
    int ret = CheckDecInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_dec_inst_t *d = DEC(inst);
    if (!o) {
        ClearPendingInst();
        return RETCODE_INVALID_PARAM;
    }
    if (GetPendingInst() != inst) {
        ClearPendingInst();
        return RETCODE_WRONG_CALL_SEQUENCE;
    }
    if (d->head.openParam[DOP_CODEC] == 10) {
        ret = vpu_jpeg_dec_output(inst, o);
        ClearPendingInst();
        return ret;
    }
    vpu_local_mem_set(o, 0, sizeof *o, 0);
    u32 d8 = VpuReadReg(0x1D8);
    /* With the sign bit set the picture failed; only the two error words are filled and the rest
       of the output stays zero. */
    if ((s32)d8 < 0) {
        ClearPendingInst();
        o->err[0] = VpuReadReg(0x10A4);
        o->err[1] = VpuReadReg(0x10A8);
        return RETCODE_CODEC_FINISH;
    }
    u32 cc = VpuReadReg(0x1CC);
    o->word1CC = cc;
    o->word1D8 = d8;
    o->dispIdx = (s32)VpuReadReg(0x1C4);
    o->decIdx = (s32)VpuReadReg(0x1DC);
    o->interlaced = (s32)bits(cc, 18, 18);
    o->picType = (s32)bits(cc, 0, 2);
    o->picType2 = o->interlaced ? (s32)bits(cc, 3, 5) : 6;
    o->firstField = (s32)bits(cc, 21, 21);
    o->word1C8 = (s32)VpuReadReg(0x1C8);
    o->success = (s32)(d8 & 1);
    /* In mode 1 success is more than a boolean: a status of 0x11 gives 0x11, so test bit 0 for
       completion. */
    if (d->mode == 1 && (d8 & 0x10))
        o->success |= 0x10;
    o->bit22 = (s32)bits(d8, 22, 22);
    o->bit20 = (s32)bits(d8, 20, 20);
    if (d->mode == 2 && (d->std == 0 || d->std == 3))
        o->repeat = o->decIdx == -1 ? 0 : (s32)bits(d8, 16, 16);
    u32 sz = VpuReadReg(0x1BC);
    o->decWidth = (s32)(sz >> 16);
    o->decHeight = (s32)(sz & 0xFFFF);
    if (d->std == 7 && d->aux == 0) {
        o->decWidth = d->info.picWidth;
        o->decHeight = d->info.picHeight;
    }
    if (d->std == 0) {
        o->avcFlags[0] = (s32)bits(d8, 2, 2);
        o->avcFlags[1] = (s32)bits(d8, 3, 3);
        /* Bit 27 says whether bits 28 to 31 are valid. picStruct is stored plus one, which keeps 0
           for "not reported". */
        if (cc & (1u << 27)) {
            u32 ps = bits(cc, 28, 31);
            o->picStruct = (s32)ps + 1;
            /* Values 1 to 6 force interlaced. Value 3 sets the first field to 1 and 4 sets it to
               0, while the others keep the register's bit. From 3 on, the picture type widens to
               six bits. */
            if (ps >= 1 && ps <= 6) {
                o->interlaced = 1;
                if (ps == 3)
                    o->firstField = 1;
                else if (ps == 4)
                    o->firstField = 0;
                if (ps >= 3)
                    o->picType = (s32)bits(cc, 0, 5);
            }
        }
        /* Must follow the structure step, which may have changed interlaced and so decides which
           of the two types is zeroed. */
        if (cc & 0x40) {
            if (o->interlaced)
                o->picType2 = 0;
            else
                o->picType = 0;
        }
        /* Merged after the zeroing above so that these two bits survive it; they keep positions 16
           and 17. */
        if (!d->info.streamFlags[0] && bits(cc, 16, 17))
            o->picType |= (s32)(bits(cc, 16, 17) << 16);
        u32 e0 = VpuReadReg(0x1E0), e4 = VpuReadReg(0x1E4);
        /* Here all ones in both words means no crop, unlike sequence init, where two zero words
           do. Zeros give the full decoded size. */
        if (!(e0 == 0xFFFFFFFFu && e4 == 0xFFFFFFFFu)) {
            o->cropLeft = (s32)(e0 >> 16);
            o->cropRight = o->decWidth - (s32)(e0 & 0xFFFF);
            o->cropTop = (s32)(e4 >> 16);
            o->cropBottom = o->decHeight - (s32)(e4 & 0xFFFF);
        }
        o->word1FC = VpuReadReg(0x1FC);
        s32 sei = (s32)VpuReadReg(0x19C);
        /* Any negative value is reported as -1, and the two words that go with it are then forced
           to 0. */
        o->sei = sei < 0 ? -1 : sei;
        o->word1A0 = sei < 0 ? 0 : VpuReadReg(0x1A0);
        o->word1A4 = sei < 0 ? 0 : VpuReadReg(0x1A4);
        o->word1AC = VpuReadReg(0x1AC);
        o->word1B0 = VpuReadReg(0x1B0);
        o->word1B8 = VpuReadReg(0x1B8);
    } else if (d->std == 2) {
        mp2_display_ext(&d->info, &o->cropLeft, &o->cropTop, &o->cropRight, &o->cropBottom, o->decWidth,
                        o->decHeight);
    } else if (d->std == 1) {
        u32 r = VpuReadReg(0x1D0);
        o->vc1Range[0] = (s32)bits(r, 1, 1);
        o->vc1Range[1] = (s32)bits(r, 2, 2);
        if (o->vc1Range[0] || o->vc1Range[1]) {
            o->decWidth = d->info.picWidth / 2;
            o->decHeight = d->info.picHeight / 2;
        }
        /* Until a picture of another type came, type 2 is not shown. */
        if (!d->vc1StartSeen) {
            if (o->picType == 2)
                o->dispIdx = -3;
            else
                d->vc1StartSeen = 1;
        }
    } else if (d->std == 3) {
        o->word1FC = VpuReadReg(0x1FC);
        o->word1E0 = VpuReadReg(0x1E0);
        o->word1E4 = VpuReadReg(0x1E4);
    } else if (d->std == 4) {
        o->word1E8 = VpuReadReg(0x1E8);
    } else if (d->std == 7 && d->aux == 2) {
        o->word1F0 = VpuReadReg(0x1F0);
        o->vp8Header = VpuReadReg(0x1E8);
        /* a header byte without bit 0 decoded nothing to show */
        if (!(o->vp8Header & 1))
            o->decIdx = -2;
    }
    /* For std 7 this register is not an aspect value; with aux 2 it was already taken as word1F0. */
    o->aspect = d->std == 7 ? 0 : (s32)VpuReadReg(0x1F0);
    o->frameRateNum = (s32)VpuReadReg(0x1F4);
    o->frameRateDen = (s32)VpuReadReg(0x1F8);
    if (d->std == 0)
        o->frameRateNum = avc_rate(o->frameRateNum);
    u32 m2 = VpuReadReg(0x17C);
    o->mp2Bytes[0] = bits(m2, 16, 23);
    o->mp2Bytes[1] = bits(m2, 8, 15);
    o->mp2Bytes[2] = bits(m2, 0, 7);
    o->raw[0] = VpuReadReg(0x14C);
    o->raw[1] = VpuReadReg(0x144);
    o->raw[2] = VpuReadReg(0x148);
    /* In mode 0 the write pointer is read back too; in the other modes the instance's own value
       stays in force. */
    if (d->mode == 0) {
        d->readPtr = VpuReadReg(d->rdReg);
        d->writePtr = VpuReadReg(d->wrReg);
    } else {
        d->readPtr = VpuReadReg(d->rdReg);
        if (d->mode == 1 && (d->std == 0 || d->std == 2))
            d->readPtr += 2;
    }
    /* Wraps the pointer, which the step of 2 may have pushed past the end. With start 0x1000 and
       end 0x2000, 0x2002 becomes 0x1002; a pointer exactly at the end is left there. */
    if (d->readPtr > d->end)
        d->readPtr -= d->end - d->start;
    d->dispFlags = VpuReadReg(d->dispReg);
    /* Allows for a wrap during the picture: start 0x1F00, read pointer 0x1100 and size 0x1000 give
       0x200 bytes. The modulo below turns a full buffer length into 0, and its size test avoids a
       division by zero. */
    u32 used = d->readPtr >= d->picStartPtr ? d->readPtr - d->picStartPtr : d->readPtr + d->size - d->picStartPtr;
    d->consumed = d->size ? used % d->size : used;
    o->consumed = d->consumed;
    o->rdPtr = d->readPtr;
    o->wrPtr = d->writePtr;
    /* In mode 0 with stopWord bit 0x4000 set, the instance stays pending: other instances are
       still refused, but this one may start its next picture. */
    if (d->mode != 0 || !(d->stopWord & 0x4000))
        ClearPendingInst();
    return RETCODE_SUCCESS;
}
