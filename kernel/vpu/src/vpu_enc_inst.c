/* Encoder instance interface: open and close, sequence initialisation,
 * frame-buffer registration, picture run and output, bitstream pointers,
 * encoder commands, stream headers and parameter changes. */
#include "vpu_enc.h"

/* Runs one encoder instance from open to close, keeping its state in the structure behind
   ENC(inst) and driving the hardware through a shared bank of command registers. The order is
   VPU_EncOpen, VPU_EncGetInitialInfo, VPU_EncRegisterFrameBuffer, then a start and an output call
   per picture, and VPU_EncClose. The pending instance marks whose picture is in flight, and
   commands that would disturb it are refused. Because the pointer registers are shared, each
   instance saves its read and write positions and writes them back before its next command. JPEG
   instances branch off early to their own routines. */
u32 gVpuEncBusyPollLimit = 0x7FFFFFF;

static int is_jpeg(const CodecInst *inst) { return inst->codecMode == VPU_STD_MJPG_ENC; }
static int is_avc(const CodecInst *inst) { return inst->codecMode == VPU_STD_AVC_ENC; }
static int is_mp4_or_263(const CodecInst *inst) { return inst->codecMode == VPU_STD_MP4_ENC; }
/* Rounds up to the next multiple of 16, so 1080 becomes 1095 & ~15 = 1088 while 1920 stays 1920. */
static u32 align16(u32 v) { return (v + 15) & ~15u; }

/* Spins without sleeping until the busy flag drops, for commands whose end is not awaited through
   an interrupt. A program counter of zero means the processor is not running, so waiting on would
   be pointless. The poll limit bounds the loop if the flag never drops. */
static int busy_poll(void)
{
    for (u32 polls = 0; polls < gVpuEncBusyPollLimit; polls++) {
        if (!VpuReadReg(BIT_CUR_PC))
            return RETCODE_CODEC_EXIT;
        if (!VpuReadReg(BIT_BUSY_FLAG))
            return RETCODE_SUCCESS;
    }
    printk("[VPU] encoder command did not finish\n");
    return RETCODE_CODEC_EXIT;
}

/* Waits for a reason: 0, or 16 (a callback time-out clears the interrupt state). */
static int wait_reason(u32 *reason)
{
    int w = vpu_wait(VPU_WAIT_REASON, reason);
    if (w == VPU_WAIT_DONE)
        return RETCODE_SUCCESS;
    /* A stopped wait leaves the interrupt state alone. Both kinds of failure return the same code,
       so callers cannot tell a stop from a time-out. */
    if (w != VPU_WAIT_STOPPED)
        vpu_clear_interrupt_state();
    return RETCODE_CODEC_EXIT;
}

/* Destroys the stored reason, so callers must have copied it out through wait_reason first. */
static void clear_reason(void)
{
    VpuWriteReg(BIT_INT_REASON, 0);
    VpuWriteReg(BIT_INT_CLEAR, 1);
}

static void reset_oldest(const CodecInst *inst)
{
    /* Only hardware kind 0 is reset before a command. The kind is stored in the instance after
       VPU_EncOpen returns, so it must be set before sequence initialisation for this test to work. */
    if (inst->hwKind == 0) {
        VPU_SWReset(0);
        vpu_wait(VPU_WAIT_NOT_BUSY, NULL);
    }
}

/* Checks the parameters without touching the hardware. Many limits exist because
   VPU_EncGetInitialInfo later packs the values into register fields without masking them. Casting
   a signed value to u32 makes a negative one huge, so one comparison rejects both ends of the
   range. */
int CheckEncOpenParam(const vpu_enc_open_param_t *p)
{
    if (!p)
        return RETCODE_INVALID_PARAM;
    const s32 *cp = p->codecParam;
    s32 w = p->picWidth, h = p->picHeight;
    /* The start must be 8-byte aligned and the size a whole number of kilobytes, since the size
       register is given size / 1024. */
    if ((p->bitstreamBuffer & 7) || (p->bitstreamBufferSize & 1023) || p->bitstreamBufferSize < 1024 ||
        p->bitstreamBufferSize > 0xFFFFFFFu)
        return RETCODE_INVALID_PARAM;
    if ((p->workBuf & 7) || p->workBufSize < 81920)
        return RETCODE_INVALID_PARAM;
    /* The rate must fit 15 bits because it is placed in bits 1 to 15 of the rate control word,
       directly below the delay. */
    if (p->bitRate < 0 || p->bitRate > 0x7FFF)
        return RETCODE_INVALID_PARAM;
    /* The delay matters only with rate control on. It takes bits 16 to 30 of the same word, hence
       the limit of 0x7FFF, and a non-zero delay also needs a buffer size that is not negative. */
    if (p->bitRate && (p->initialDelay < 0 || p->initialDelay > 0x7FFF || (p->initialDelay && p->rcBufSize < 0)))
        return RETCODE_INVALID_PARAM;
    if ((u32)p->rcEnableInv >= 2 || p->gopSize < 0 || p->gopSize >= 0x8000)
        return RETCODE_INVALID_PARAM;
    if ((u32)p->sliceMode > 1)
        return RETCODE_INVALID_PARAM;
    /* The size fields are examined only when slicing is on, and a slice size of zero is refused
       only in size mode 1. */
    if (p->sliceMode == 1 && ((u32)p->sliceSizeMode > 1 || (p->sliceSizeMode == 1 && p->sliceSize == 0)))
        return RETCODE_INVALID_PARAM;
    if (p->intraRefresh < 0 || (u32)p->searchOption > 1 || (u32)p->intraWeight > 0xFFFE || (u32)p->searchRange > 3)
        return RETCODE_INVALID_PARAM;
    switch (p->bitstreamFormat) {
    case 3:
        if ((u32)cp[0] > 1 || (cp[0] && (u32)cp[1] > 1) || (u32)cp[2] > 7)
            return RETCODE_INVALID_PARAM;
        if (w < 96 || w > 2032 || h < 16 || h > 2032)
            return RETCODE_INVALID_PARAM;
        return RETCODE_SUCCESS;
    case 4: {
        if ((u32)cp[1] > 1 || (u32)cp[2] > 1 || (u32)cp[3] > 1)
            return RETCODE_INVALID_PARAM;
        if (w < 64 || w > 2032 || h < 16 || h > 2032)
            return RETCODE_INVALID_PARAM;
        /* The low half of the rate word is the numerator and the high half the denominator minus
           one. A plain 30 gives 30 / 1, and 30000 with 1000 in the high half gives 30000 / 1001 =
           29. The division truncates, so anything below 15 frames a second is refused. */
        u32 num = p->frameRateInfo & 0xFFFF, den = (p->frameRateInfo >> 16) + 1;
        if (num / den <= 14)
            return RETCODE_INVALID_PARAM;
        return RETCODE_SUCCESS;
    }
    case 10:
        return (w < 16 || w > 8192 || h < 16 || h > 8192) ? RETCODE_INVALID_PARAM : RETCODE_SUCCESS;
    case 0:
        /* The signed ranges match the register fields filled later: -6 to 6 fits in four bits and
           -12 to 12 in five. */
        if ((u32)cp[0] > 1 || (u32)cp[1] > 2 || cp[2] < -6 || cp[2] > 6 || cp[3] < -6 || cp[3] > 6 || cp[4] < -12 ||
            cp[4] > 12)
            return RETCODE_INVALID_PARAM;
        if ((u32)p->avcOption > 1 || (u32)p->cropFlag > 1)
            return RETCODE_INVALID_PARAM;
        /* Joining the four crop values with OR lets one test catch an odd value in any of them. */
        if ((p->cropLeft | p->cropRight | p->cropTop | p->cropBottom) & 1)
            return RETCODE_INVALID_PARAM;
        if (w < 64 || w > 2032 || h < 16 || h > 2032)
            return RETCODE_INVALID_PARAM;
        return RETCODE_SUCCESS;
    default:
        return RETCODE_INVALID_PARAM;
    }
}

/* Takes a free instance, copies the parameters into it and sets up an empty bitstream buffer. No
   encoder command is issued here; that waits for VPU_EncGetInitialInfo. */
int VPU_EncOpen(CodecInst **out, const vpu_enc_open_param_t *p)
{
    if (!out || !p)
        return RETCODE_INVALID_PARAM;
    /* Format 10, JPEG, may be opened without the initialisation check that the other formats need. */
    if (p->bitstreamFormat != 10 && !VPU_IsInit())
        return RETCODE_NOT_INITIALIZED;
    int ret = CheckEncOpenParam(p);
    if (ret)
        return ret;
    CodecInst *inst;
    /* The instance is taken only after the parameters have passed, so a refused open does not use
       up a slot. */
    if (GetCodecInstance(&inst))
        return RETCODE_NO_FREE_INSTANCE;
    vpu_enc_inst_t *c = ENC(inst);
    vpu_local_mem_set(c, 0, sizeof *c, 0);
    vpu_local_mem_cpy(&c->op, p, sizeof c->op, 0);
    c->workBuf = p->workBuf;
    /* Formats 3 and 4 share one codec mode and are told apart by codecModeAux. The default case
       can only be format 10, because the parameter check has rejected everything else. */
    switch (p->bitstreamFormat) {
    case 0: inst->codecMode = VPU_STD_AVC_ENC; inst->codecModeAux = 0; break;
    case 3: inst->codecMode = VPU_STD_MP4_ENC; inst->codecModeAux = 0; break;
    case 4: inst->codecMode = VPU_STD_MP4_ENC; inst->codecModeAux = 1; break;
    default: inst->codecMode = VPU_STD_MJPG_ENC; inst->codecModeAux = 0; break;
    }
    c->start = p->bitstreamBuffer;
    c->size = p->bitstreamBufferSize;
    /* The end is exclusive. Equal read and write positions mean the buffer is empty. */
    c->end = c->start + c->size;
    c->readPos = c->writePtr = c->start;
    if (is_jpeg(inst)) {
        c->rdReg = 0x3210;
        c->wrReg = 0x320C;
    } else {
        c->rdReg = BIT_RD_PTR;
        c->wrReg = BIT_WR_PTR;
    }
    /* The pointer registers are a decoder's while it has a picture in flight. */
    if (!GetPendingInst()) {
        /* Nothing is lost when these writes are skipped: the positions are held in the instance,
           and VPU_EncGetInitialInfo writes them again before its command. */
        VpuWriteReg(c->rdReg, c->start);
        VpuWriteReg(c->wrReg, c->start);
        if (!is_jpeg(inst))
            vpu_set_ptr_owner(NULL);
    }
    if (is_jpeg(inst))
        vpu_jpeg_enc_open(c);
    else
        VpuWriteReg(0x10AC, 0);
    *out = inst;
    return RETCODE_SUCCESS;
}

/* Builds the frame memory control word, with chroma order from bit 0, interleave from bit 2 and
   the tiled flag at bit 11. Map types 5 and 6 add bits 9 and 10, other non-zero types only bit 10.
   Map type 1 with the tiled flag set and no chroma bits gives 2048 + 1024 = 0xC00. */
static u32 frame_mem_value(const vpu_enc_inst_t *c)
{
    u32 v = (u32)c->op.cbcrOrder | (u32)c->op.chromaInterleave << 2;
    s32 map = c->op.mapType;
    if (map == 5 || map == 6)
        v |= (u32)c->op.tiledFlag * 2048 + 1536;
    else if (map)
        v |= (u32)c->op.tiledFlag * 2048 + 1024;
    return v;
}

/* Programs the sequence from the stored parameters, issues SEQ_INIT and waits for its interrupt.
   On success it reports how many frame buffers must be registered and marks the instance ready. A
   second call after success is refused. */
int VPU_EncGetInitialInfo(CodecInst *inst, s32 *minCount)
{
    int ret = CheckEncInstanceValidity(inst);
    if (ret)
        return ret;
    if (!minCount)
        return RETCODE_INVALID_PARAM;
    vpu_enc_inst_t *c = ENC(inst);
    const vpu_enc_open_param_t *p = &c->op;
    if (c->seqInited)
        return RETCODE_CALLED_BEFORE;
    /* A picture of any instance blocks this call, since the command registers written below are
       shared. */
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    if (is_jpeg(inst)) {
        vpu_jpeg_enc_init_info(c);
        *minCount = 0;
        /* JPEG needs no registered frame buffers and no SEQ_INIT, so the minimum is zero. */
        c->minFb = 0;
        c->seqInited = 1;
        return RETCODE_SUCCESS;
    }
    if (is_avc(inst))
        reset_oldest(inst);
    VpuWriteReg(0x180, c->start);
    VpuWriteReg(0x184, c->size / 1024);
    u32 w = align16((u32)p->picWidth), h = align16((u32)p->picHeight);
    /* A quarter turn swaps the coded width and height, so rotation must be chosen before this
       call. For 640x480 the word is 0x028001E0 upright and 0x01E00280 when rotated. */
    if (c->rotEnable && (c->rotAngle == 90 || c->rotAngle == 270))
        VpuWriteReg(0x190, h << 16 | w);
    else
        VpuWriteReg(0x190, w << 16 | h);
    VpuWriteReg(0x194, p->frameRateInfo);
    /* These three words belong to different codecs. All are cleared first, and then only the one
       for the current codec is filled. */
    VpuWriteReg(0x198, 0);
    VpuWriteReg(0x19C, 0);
    VpuWriteReg(0x1A0, 0);
    const s32 *cp = p->codecParam;
    if (inst->codecMode == VPU_STD_MP4_ENC && inst->codecModeAux == 0) {
        VpuWriteReg(0x18C, 3);
        /* Bit 6 is set unless cp[4] is 2, so a zeroed parameter block turns it on. A caller who
           wants it off must store 2. */
        VpuWriteReg(0x198, (u32)cp[0] | (u32)cp[1] << 1 | (u32)cp[2] << 2 | (u32)(cp[3] > 0) << 5 |
                               (u32)(cp[4] != 2) << 6);
    } else if (inst->codecMode == VPU_STD_MP4_ENC) {
        VpuWriteReg(0x18C, 11);
        VpuWriteReg(0x19C, (u32)cp[3] | (u32)cp[2] << 1 | (u32)cp[1] << 2 | (u32)cp[0] << 3);
    } else {
        VpuWriteReg(0x18C, 0);
        /* Masking keeps the two's complement bits of the signed values inside their fields: -6 &
           15 is 10. With cp[2] = 6, cp[4] = 10 and the rest zero the word is 0x60A. */
        VpuWriteReg(0x1A0, ((u32)cp[4] & 31) | (u32)cp[0] << 5 | (u32)cp[1] << 6 | ((u32)cp[2] & 15) << 8 |
                               ((u32)cp[3] & 15) << 12);
    }
    /* Mode is bit 0, size mode bit 1 and the size starts at bit 2. SetSliceMode packs its value
       the same way, so the two must stay in step. */
    VpuWriteReg(0x1A4, (u32)p->sliceMode | (u32)p->sliceSizeMode << 1 | (u32)p->sliceSize << 2);
    VpuWriteReg(0x1A8, (u32)p->gopSize);
    /* Bit 0 switches rate control on, and bit 31 is set when rcEnableInv is zero. A rate of 1000
       with a delay of 1000 gives 0x83E807D1. A rate of zero clears the whole word, and
       CheckEncParam then demands a valid quantiser for pictures. */
    if (p->bitRate)
        VpuWriteReg(0x1AC, (u32)p->bitRate << 1 | (u32)p->initialDelay << 16 | 1 | (u32)(p->rcEnableInv == 0) << 31);
    else
        VpuWriteReg(0x1AC, 0);
    VpuWriteReg(0x1B0, (u32)p->rcBufSize);
    VpuWriteReg(0x1B4, (u32)p->intraRefresh);
    /* Each optional value has its own bit here, telling the firmware which of the registers below
       hold something. A negative intraQp means not given, while for the other two zero does. */
    u32 opt = 0;
    if (p->intraQp >= 0) {
        VpuWriteReg(0x1C4, (u32)p->intraQp);
        opt |= 1u << 5;
    }
    if (p->qpLimit) {
        VpuWriteReg(0x1C8, (u32)p->qpLimit);
        opt |= 1u << 6;
    }
    if (p->gamma) {
        VpuWriteReg(0x1CC, (u32)p->gamma);
        opt |= 1u << 7;
    }
    VpuWriteReg(0x188, opt | (u32)p->avcOption << 2);
    VpuWriteReg(0x1D0, (u32)p->rcIntervalMode | (u32)p->rcInterval << 2);
    VpuWriteReg(0x1D4, (u32)p->intraWeight);
    VpuWriteReg(0x1D8, (u32)p->searchRange | (u32)p->searchOption << 2);
    /* Another instance may have moved the shared pointer registers since the open, so this
       instance's own positions are put back. */
    VpuWriteReg(c->rdReg, c->readPos);
    VpuWriteReg(c->wrReg, c->writePtr);
    VpuWriteReg(BIT_FRAME_MEM_CTRL, frame_mem_value(c));
    VpuWriteReg(BIT_BIT_STREAM_CTRL, (u32)p->frameEndian | (p->ringBufferEnable ? 8u : 48u));
    /* Old interrupt state must go before the command is issued, or the wait could return a reason
       left by an earlier one. */
    vpu_clear_interrupt_state();
    VpuWriteReg(BIT_INT_ENABLE, 0xC006);
    BitIssueCommand(inst, SEQ_INIT);
    u32 reason = 0;
    if (wait_reason(&reason))
        return RETCODE_CODEC_EXIT;
    clear_reason();
    if (reason & INT_BIT_SEQ_INIT) {
        /* The result is read as signed: negative and zero are different failures, and only a
           positive value means the sequence is set up. */
        s32 status = (s32)VpuReadReg(BIT_CMD_RET_VERSION);
        if (status < 0)
            return RETCODE_CODEC_FINISH;
        if (!status)
            return RETCODE_FAILURE;
        c->minFb = 2;
        *minCount = 2;
        c->seqInited = 1;
        /* The firmware may have moved the write pointer and the stream flags. Both are saved
           because other instances use the same registers, and VPU_EncStartOneFrame restores them. */
        c->writePtr = VpuReadReg(c->wrReg);
        c->runFlags = VpuReadReg(BIT_BIT_STREAM_PARAM);
        return RETCODE_SUCCESS;
    }
    if (reason & INT_BIT_BUF_EMPTY)
        return RETCODE_FRAME_NOT_COMPLETE;
    if (reason & INT_BIT_BUF_FULL)
        return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
    return RETCODE_FAILURE;
}

/* Hands the frame addresses to the firmware through the parameter buffer and issues SET_FRAME_BUF.
   It works once per instance, after sequence initialisation. The registered flag is set only on
   success, so a refused call can be repeated. */
int VPU_EncRegisterFrameBuffer(CodecInst *inst, const vpu_fb_phys_t *table, int count, int stride, u32 subA,
                               u32 subB, const u32 *dataPartition)
{
    int ret = CheckEncInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_enc_inst_t *c = ENC(inst);
    if (c->fbRegistered)
        return RETCODE_CALLED_BEFORE;
    if (!c->seqInited)
        return RETCODE_WRONG_CALL_SEQUENCE;
    if (!table)
        return RETCODE_INVALID_FRAME_BUFFER;
    /* The minimum is the one found at sequence initialisation: 2 for the video codecs and 0 for
       JPEG, which may therefore pass a count of zero. */
    if (count < c->minFb || count > VPU_MAX_FRAME_BUFFERS)
        return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
    if (stride <= 0 || (stride & 7))
        return RETCODE_INVALID_STRIDE;
    if (is_jpeg(inst)) {
        c->stride = stride;
        c->fbCount = count;
        c->fbRegistered = 1;
        return RETCODE_SUCCESS;
    }
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    /* The partition pair is checked before any register is written, because the code below reads
       both entries without a further test. */
    if (is_mp4_or_263(inst) && !dataPartition)
        return RETCODE_INVALID_PARAM;
    u32 *para = gParaBufVirt;
    int interleave = c->op.chromaInterleave != 0;
    for (int i = 0; i < count; i++) {
        /* The ^ 1 swaps the two words of each 64-bit pair. Frame 0 puts luma, cb and cr in words
           1, 0 and 3, and frame 1 puts them in words 2, 5 and 4. */
        u32 n = (u32)i * 3;
        para[(n + 0) ^ 1] = table[i].luma;
        para[(n + 1) ^ 1] = table[i].cb;
        para[(n + 2) ^ 1] = interleave ? 0 : table[i].cr;
    }
    VpuWriteReg(0x180, (u32)count);
    VpuWriteReg(0x184, (u32)stride);
    /* Entries 1 to 5 go to registers 0x190 to 0x1A0. Entry 0 is not passed on here. */
    for (int k = 1; k <= 5; k++)
        VpuWriteReg(0x190 + 4 * (u32)(k - 1), c->secAddr[k]);
    c->fbBusConfig = 0x10000003u;
    VpuWriteReg(0x1AC, c->fbBusConfig);
    VpuWriteReg(0x188, subA);
    VpuWriteReg(0x18C, subB);
    if (is_mp4_or_263(inst)) {
        VpuWriteReg(0x1B0, dataPartition[0]);
        VpuWriteReg(0x1B4, dataPartition[1]);
    }
    BitIssueCommand(inst, SET_FRAME_BUF);
    if (busy_poll())
        return RETCODE_CODEC_EXIT;
    if ((s32)VpuReadReg(BIT_CMD_RET_VERSION) < 0)
        return RETCODE_CODEC_FINISH;
    c->stride = stride;
    c->fbCount = count;
    c->fbRegistered = 1;
    return RETCODE_SUCCESS;
}

/* Validates one picture's parameters against how the instance was opened. It does not check the
   instance itself, so callers must do that first. */
int CheckEncParam(CodecInst *inst, const vpu_enc_param_t *p)
{
    if (!p)
        return RETCODE_INVALID_PARAM;
    vpu_enc_inst_t *c = ENC(inst);
    if ((u32)p->skip > 1)
        return RETCODE_INVALID_PARAM;
    /* A skipped picture has no source, so its address and the intra flag are not looked at. */
    if (!p->skip) {
        if (!p->srcLuma)
            return RETCODE_INVALID_FRAME_BUFFER;
        if ((u32)p->forceIntra > 1)
            return RETCODE_INVALID_PARAM;
    }
    /* The quantiser counts only when the instance was opened without a bit rate. The range is 0 to
       51 for H.264 and 1 to 31 for the others. */
    if (c->op.bitRate == 0 && !is_jpeg(inst)) {
        if (is_avc(inst) ? (p->quant < 0 || p->quant > 51) : (p->quant < 1 || p->quant > 31))
            return RETCODE_INVALID_PARAM;
    }
    /* Without a ring buffer each picture brings its own output area, which must start on an 8-byte
       boundary and not be empty. Ring mode ignores both fields. */
    if (!c->op.ringBufferEnable && ((p->outAddr & 7) || !p->outSize))
        return RETCODE_INVALID_PARAM;
    return RETCODE_SUCCESS;
}

/* Rotation takes bits 0 and 1 and the mirror direction bits 2 and 3. A 90 degree turn with
   direction 3 gives 1 + 12 = 13. Stored settings count only while their enable flag is set. */
static u32 rot_code(const vpu_enc_inst_t *c)
{
    u32 v = 0;
    if (c->rotEnable)
        v = c->rotAngle == 90 ? 1 : c->rotAngle == 180 ? 2 : c->rotAngle == 270 ? 3 : 0;
    if (c->mirEnable)
        v += (u32)(c->mirDir & 3) * 4;
    return v;
}

/* Starts a picture and returns without waiting. The caller must wait for the interrupt and then
   call VPU_EncGetOutputInfo, which frees the encoder for the next picture. */
int VPU_EncStartOneFrame(CodecInst *inst, const vpu_enc_param_t *p)
{
    int ret = CheckEncInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_enc_inst_t *c = ENC(inst);
    if (!is_jpeg(inst) && !c->fbRegistered)
        return RETCODE_WRONG_CALL_SEQUENCE;
    ret = CheckEncParam(inst, p);
    if (ret)
        return ret;
    if (is_jpeg(inst))
        return vpu_jpeg_enc_start(inst, p);
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    /* The registers still hold words from the last command. Clearing them means that fields not
       written below, such as the source addresses of a skipped picture, read as zero. */
    for (u32 r = 0x180; r <= BIT_CMD_REGS_END; r += 4)
        VpuWriteReg(r, 0);
    if (is_avc(inst))
        reset_oldest(inst);
    VpuWriteReg(0x190, rot_code(c));
    VpuWriteReg(0x18C, (u32)p->quant);
    u32 report = (u32)p->mbReport << 4 | (u32)p->mvReport << 5 | (u32)p->sliceReport << 3;
    if (p->skip) {
        VpuWriteReg(0x194, report | 1);
    } else {
        VpuWriteReg(0x180, (u32)p->srcIndex);
        VpuWriteReg(0x184, (u32)p->srcStride);
        VpuWriteReg(0x1A8, p->srcLuma);
        VpuWriteReg(0x1AC, p->srcCb);
        VpuWriteReg(0x1B0, c->op.chromaInterleave ? 0 : p->srcCr);
        VpuWriteReg(0x194, report | (u32)p->forceIntra << 1);
    }
    if (!c->op.ringBufferEnable) {
        VpuWriteReg(0x198, p->outAddr);
        VpuWriteReg(0x19C, p->outSize / 1024);
        VpuWriteReg(c->rdReg, p->outAddr);
        /* The saved position must follow the new output area, because the read register is written
           from it again further down. */
        c->readPos = p->outAddr;
    }
    if (report)
        VpuWriteReg(0x1A0, p->reportArea);
    u32 sec = 0;
    /* Each enabled entry sets two bits, k and k + 8. Entries 0 and 2 together give 0x505. */
    for (int k = 0; k < 6; k++)
        if (c->secEnable[k])
            sec |= 1u << k | 1u << (k + 8);
    VpuWriteReg(BIT_AXI_SRAM_USE, sec);
    /* Bits 1 to 7 of subOpt[0] move to bits 8 to 14 and bit 0 moves up to bit 15, with subOpt[1]
       in the low byte. A subOpt[0] of 3 contributes 0x8100. */
    VpuWriteReg(0x1A4, (u32)(c->subOpt[0] >> 1) << 8 | (u32)(c->subOpt[0] & 1) << 15 | c->subOpt[1]);
    VpuWriteReg(c->rdReg, c->readPos);
    VpuWriteReg(c->wrReg, c->writePtr);
    VpuWriteReg(BIT_BIT_STREAM_PARAM, c->runFlags);
    VpuWriteReg(BIT_FRAME_MEM_CTRL, frame_mem_value(c));
    VpuWriteReg(BIT_BIT_STREAM_CTRL, (u32)c->op.frameEndian | (c->op.ringBufferEnable ? 8u : 48u));
    VpuWriteReg(BIT_INT_ENABLE, 0xC00C);
    BitIssueCommand(inst, PIC_RUN);
    /* From here on other pictures and most setup calls are refused until the output is collected. */
    SetPendingInst(inst);
    return RETCODE_SUCCESS;
}

/* Collects the result of the picture in flight. Every exit, including the failures, clears the
   pending instance; otherwise later starts would keep returning RETCODE_FRAME_NOT_COMPLETE. */
int VPU_EncGetOutputInfo(CodecInst *inst, vpu_enc_output_t *out)
{
    int ret = CheckEncInstanceValidity(inst);
    if (ret) {
        ClearPendingInst();
        return ret;
    }
    if (!out) {
        ClearPendingInst();
        return RETCODE_INVALID_PARAM;
    }
    if (GetPendingInst() != inst) {
        ClearPendingInst();
        return RETCODE_WRONG_CALL_SEQUENCE;
    }
    if (is_jpeg(inst)) {
        ret = vpu_jpeg_enc_output(inst, out);
        ClearPendingInst();
        return ret;
    }
    vpu_enc_inst_t *c = ENC(inst);
    if ((s32)VpuReadReg(0x1D8) < 0) {
        ClearPendingInst();
        return RETCODE_CODEC_FINISH;
    }
    out->picType = (s32)VpuReadReg(0x1C4);
    out->word14C = VpuReadReg(0x14C);
    /* With a linear buffer the picture lies between the two pointers. In ring mode the address and
       size are left untouched, and callers ask VPU_EncGetBitstreamBuffer instead. */
    if (!c->op.ringBufferEnable) {
        u32 rd = VpuReadReg(c->rdReg), wr = VpuReadReg(c->wrReg);
        out->bsAddr = rd;
        out->bsSize = wr - rd;
    }
    out->sliceCount = VpuReadReg(0x1CC);
    out->eop = VpuReadReg(0x1D0);
    out->word1C8 = VpuReadReg(0x1C8);
    /* Saved for this instance's next picture, since another instance may use the registers in
       between. */
    c->writePtr = VpuReadReg(c->wrReg);
    c->runFlags = VpuReadReg(BIT_BIT_STREAM_PARAM);
    ClearPendingInst();
    return RETCODE_SUCCESS;
}

int VPU_EncGetBitstreamBuffer(CodecInst *inst, u32 *rd, u32 *wr, u32 *size)
{
    int ret = CheckEncInstanceValidity(inst);
    if (ret)
        return ret;
    if (!rd || !wr || !size)
        return RETCODE_INVALID_PARAM;
    vpu_enc_inst_t *c = ENC(inst);
    if (is_jpeg(inst)) {
        u32 w = VpuReadReg(c->wrReg);
        *rd = c->readPos;
        *wr = w;
        *size = w - c->readPos;
        return RETCODE_SUCCESS;
    }
    CodecInst *pending = GetPendingInst();
    /* While another instance has a picture in flight, the write register follows that stream, so
       the saved position is used instead. */
    u32 w = (pending && pending != inst) ? c->writePtr : VpuReadReg(c->wrReg);
    u32 r = c->readPos;
    /* In a ring the data may wrap. In a 4096-byte buffer, reading at offset 3072 and writing at
       1024 leaves 4096 - 2048 = 2048 bytes. Equal positions count as empty. */
    if (c->op.ringBufferEnable) {
        *size = w >= r ? w - r : (c->end - c->start) - (r - w);
    } else {
        if (r != c->start || w < r)
            return RETCODE_INVALID_PARAM;
        *size = w - r;
    }
    *rd = r;
    *wr = w;
    return RETCODE_SUCCESS;
}

/* Tells the encoder that the caller has taken bytes out of the buffer. JPEG and linear buffers go
   back to the start whatever the count; only a ring moves forward by it. */
int VPU_EncUpdateBitstreamBuffer(CodecInst *inst, int consumed)
{
    int ret = CheckEncInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_enc_inst_t *c = ENC(inst);
    if (is_jpeg(inst)) {
        c->readPos = c->start;
        VpuWriteReg(0x322C, 0);
        VpuWriteReg(0x3214, c->start);
        VpuWriteReg(c->rdReg, c->start);
        VpuWriteReg(c->wrReg, c->start);
        return RETCODE_SUCCESS;
    }
    CodecInst *pending = GetPendingInst();
    u32 w = (pending && pending != inst) ? c->writePtr : VpuReadReg(c->wrReg);
    u32 r = c->readPos, n = r + (u32)consumed;
    /* When the data does not wrap, the caller cannot consume past the write position: reading at
       0x100 and writing at 0x300, a count of 0x300 is refused. */
    if (r < w && w < n)
        return RETCODE_INVALID_PARAM;
    if (c->op.ringBufferEnable) {
        /* A position past the end wraps by the buffer length. In a 4096-byte ring, offset 3072
           plus 2048 becomes 1024. Landing exactly on the exclusive end becomes the start. */
        if (n > c->end)
            n -= c->end - c->start;
        else if (n == c->end)
            n = c->start;
    } else {
        n = c->start;
    }
    c->writePtr = w;
    c->readPos = n;
    /* The register is left alone while another instance is encoding; the saved position is written
       at this instance's next start. */
    if (!pending || pending == inst) {
        VpuWriteReg(c->rdReg, n);
        vpu_set_ptr_owner(NULL);
    }
    return RETCODE_SUCCESS;
}

int VPU_EncClose(CodecInst *inst)
{
    int ret = CheckEncInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_enc_inst_t *c = ENC(inst);
    CodecInst *pending = GetPendingInst();
    if (pending) {
        /* Another instance's frame in flight is not ours to stop. */
        if (pending != inst) {
            FreeCodecInstance(inst);
            return RETCODE_SUCCESS;
        }
        /* The instance stays allocated here. The caller has to stop the picture, clear the pending
           instance and close again. */
        return RETCODE_FRAME_NOT_COMPLETE;
    }
    if (is_jpeg(inst)) {
        VpuWriteReg(0x3238, 0);
    } else if (c->seqInited) {
        /* SEQ_END is sent only if SEQ_INIT succeeded, and with this instance's own pointers in the
           shared registers. */
        VpuWriteReg(c->rdReg, c->readPos);
        VpuWriteReg(c->wrReg, c->writePtr);
        VpuWriteReg(BIT_INT_REASON, 0);
        BitIssueCommand(inst, SEQ_END);
        if (busy_poll())
            return RETCODE_CODEC_EXIT;
        c->writePtr = VpuReadReg(c->wrReg);
    }
    ClearPendingInst();
    vpu_clear_interrupt_state();
    FreeCodecInstance(inst);
    return RETCODE_SUCCESS;
}

/* Has the firmware write a stream header to h->addr. On entry h->size is the room available, and
   on return it is the length written. */
int GetEncHeader(CodecInst *inst, vpu_enc_header_t *h)
{
    vpu_enc_inst_t *c = ENC(inst);
    const vpu_enc_open_param_t *p = &c->op;
    reset_oldest(inst);
    if (!p->ringBufferEnable) {
        VpuWriteReg(0x184, h->addr);
        VpuWriteReg(0x188, h->size / 1024);
    }
    u32 type = (u32)h->type;
    /* With cropping on, an H.264 header of type 0 is requested as type 8, which goes with the crop
       words written here. Left and top take the upper halves. */
    if (is_avc(inst) && h->type == 0 && p->cropFlag) {
        type += 8;
        VpuWriteReg(0x18C, (u32)p->cropLeft << 16 | (u32)p->cropRight);
        VpuWriteReg(0x190, (u32)p->cropTop << 16 | (u32)p->cropBottom);
    }
    VpuWriteReg(0x180, type);
    VpuWriteReg(c->rdReg, h->addr);
    VpuWriteReg(c->wrReg, h->addr);
    /* Only bit 0x20 is enabled, the same bit that is tested after the wait. */
    VpuWriteReg(BIT_INT_ENABLE, 0x20);
    BitIssueCommand(inst, ENCODE_HEADER);
    u32 reason = 0;
    if (wait_reason(&reason))
        return RETCODE_CODEC_EXIT;
    clear_reason();
    if (!(reason & 0x20))
        return RETCODE_FAILURE;
    if (p->ringBufferEnable) {
        /* In a ring the start is read back from the hardware, so h->addr may change and callers
           must use the returned value. */
        u32 rd = VpuReadReg(c->rdReg);
        h->addr = rd;
        h->size = VpuReadReg(c->wrReg) - rd;
    } else {
        h->size = VpuReadReg(c->wrReg) - h->addr;
    }
    c->hdrAddr = h->addr;
    c->hdrLen = h->size;
    return RETCODE_SUCCESS;
}

/* Issues a parameter set command and polls for its end, returning no address or length. The crop
   variant adds 4 to the type, where GetEncHeader adds 8. */
int EncParaSet(CodecInst *inst, int type)
{
    vpu_enc_inst_t *c = ENC(inst);
    u32 t = (u32)type;
    if (is_avc(inst) && type == 0 && c->op.cropFlag) {
        t += 4;
        VpuWriteReg(0x18C, (u32)c->op.cropLeft << 16 | (u32)c->op.cropRight);
        VpuWriteReg(0x190, (u32)c->op.cropTop << 16 | (u32)c->op.cropBottom);
    }
    VpuWriteReg(0x180, t);
    BitIssueCommand(inst, ENC_PARA_SET);
    return busy_poll();
}

void EncSetHostParaAddr(u32 a, u32 b)
{
    (void)a;
    (void)b;
}

/* Changes one running parameter. The mask bit says which value register is valid, and the two run
   in parallel: bit 0 goes with 0x184, bit 1 with 0x188, up to bit 6 with 0x19C. A new setter must
   keep that pairing. */
static int change(CodecInst *inst, u32 mask, u32 reg, u32 value)
{
    VpuWriteReg(0x180, mask);
    VpuWriteReg(reg, value);
    BitIssueCommand(inst, RC_CHANGE_PARAMETER);
    return busy_poll();
}

int SetGopNumber(CodecInst *inst, u32 v) { return change(inst, 1, 0x184, v); }
int SetIntraQp(CodecInst *inst, u32 v) { return change(inst, 2, 0x188, v); }
int SetBitrate(CodecInst *inst, u32 v) { return change(inst, 4, 0x18C, v); }
int SetFramerate(CodecInst *inst, u32 v) { return change(inst, 8, 0x190, v); }
int SetIntraRefreshNum(CodecInst *inst, u32 v) { return change(inst, 16, 0x194, v); }
int SetSliceMode(CodecInst *inst, u32 mode, u32 sizeMode, u32 size)
{
    return change(inst, 32, 0x198, mode | sizeMode << 1 | size << 2);
}
int SetHecMode(CodecInst *inst, u32 v) { return change(inst, 64, 0x19C, v); }

/* Dispatches a numbered command whose argument type depends on the number. Some commands only
   store a setting for a later call, while others issue a firmware command at once and return its
   result. */
int VPU_EncGiveCommand(CodecInst *inst, int cmd, void *arg)
{
    int ret = CheckEncInstanceValidity(inst);
    if (ret)
        return ret;
    vpu_enc_inst_t *c = ENC(inst);
    const u32 *a = arg;
    /* True for the video codecs; the parameter changes below have no JPEG counterpart. */
    int rc_std = !is_jpeg(inst);
    switch (cmd) {
    case 0: c->rotEnable = 1; return RETCODE_SUCCESS;
    case 1: c->rotEnable = 0; return RETCODE_SUCCESS;
    case 2: c->mirEnable = 1; return RETCODE_SUCCESS;
    case 3: c->mirEnable = 0; return RETCODE_SUCCESS;
    case 4:
        if (!a || a[0] > 3)
            return RETCODE_INVALID_PARAM;
        c->mirDir = (s32)a[0];
        return RETCODE_SUCCESS;
    case 5: {
        if (!a)
            return RETCODE_INVALID_PARAM;
        u32 angle = a[0];
        if (angle != 0 && angle != 90 && angle != 180 && angle != 270)
            return RETCODE_INVALID_PARAM;
        /* Sequence initialisation has already fixed the coded width and height, so a quarter turn
           can no longer be chosen. A half turn keeps the dimensions and is still accepted. */
        if (c->seqInited && (angle == 90 || angle == 270))
            return RETCODE_INVALID_PARAM;
        c->rotAngle = (s32)angle;
        return RETCODE_SUCCESS;
    }
    case 12:
        if (!a)
            return RETCODE_INVALID_PARAM;
        /* The argument is 13 words: six enable flags, six addresses and one size. */
        for (int k = 0; k < 6; k++) {
            c->secEnable[k] = (s32)a[k];
            c->secAddr[k] = a[6 + k];
        }
        c->secSize = a[12];
        return RETCODE_SUCCESS;
    case 18:
        if (!a)
            return RETCODE_INVALID_PARAM;
        c->fbBusConfig = a[0];
        return RETCODE_SUCCESS;
    case 21:
        if (!arg)
            return RETCODE_INVALID_PARAM;
        vpu_memcpy(c->reserved192, arg, sizeof c->reserved192, 0);
        return RETCODE_SUCCESS;
    /* The three numbers behave alike; the header type inside the argument decides what is written.
       The checks here matter because GetEncHeader makes none of its own. */
    case 27: case 28: case 29: {
        vpu_enc_header_t *h = arg;
        if (!h)
            return RETCODE_INVALID_PARAM;
        if (is_mp4_or_263(inst) ? (u32)h->type >= 3 : (u32)h->type >= 2)
            return RETCODE_INVALID_PARAM;
        if (!c->op.ringBufferEnable && ((h->addr & 7) || !h->size))
            return RETCODE_INVALID_PARAM;
        return GetEncHeader(inst, h);
    }
    case 31: {
        vpu_enc_header_t *h = arg;
        if (!is_jpeg(inst))
            return RETCODE_INVALID_COMMAND;
        if (!h || !h->virt)
            return RETCODE_INVALID_PARAM;
        /* The JPEG header is written through the virtual address without a firmware command. A
           length of zero means failure, and h->size is overwritten either way. */
        u32 len = JpgEncEncodeHeader(c, h->virt, h->size);
        h->size = len;
        return len ? RETCODE_SUCCESS : RETCODE_INVALID_PARAM;
    }
    case 32:
        if (!rc_std)
            return RETCODE_INVALID_COMMAND;
        if (!a)
            return RETCODE_INVALID_PARAM;
        return SetIntraRefreshNum(inst, a[0]);
    case 33: case 34:
        if (!is_mp4_or_263(inst))
            return RETCODE_INVALID_COMMAND;
        return SetHecMode(inst, cmd == 33 ? 1 : 0);
    case 35:
        if (!rc_std)
            return RETCODE_INVALID_COMMAND;
        if (!a || a[0] > 1 || a[1] > 1)
            return RETCODE_INVALID_PARAM;
        return SetSliceMode(inst, a[0], a[1], a[2]);
    case 36:
        if (!rc_std)
            return RETCODE_INVALID_COMMAND;
        if (!a || a[0] > 60)
            return RETCODE_INVALID_PARAM;
        /* The stored parameters are updated along with the firmware. The limit here is 60, tighter
           than the one applied at open. */
        c->openGop = (s32)a[0];
        c->op.gopSize = (s32)a[0];
        return SetGopNumber(inst, a[0]);
    case 37:
        if (!rc_std)
            return RETCODE_INVALID_COMMAND;
        if (!a || (is_avc(inst) ? a[0] > 51 : (a[0] < 1 || a[0] > 31)))
            return RETCODE_INVALID_PARAM;
        return SetIntraQp(inst, a[0]);
    case 38:
        if (!rc_std)
            return RETCODE_INVALID_COMMAND;
        /* The same 15-bit limit as at open. */
        if (!a || a[0] > 0x7FFF)
            return RETCODE_INVALID_PARAM;
        return SetBitrate(inst, a[0]);
    case 39:
        if (!rc_std)
            return RETCODE_INVALID_COMMAND;
        if (!a || a[0] == 0)
            return RETCODE_INVALID_PARAM;
        return SetFramerate(inst, a[0]);
    case 40: case 41: case 42:
        if (!a)
            return RETCODE_INVALID_PARAM;
        (cmd == 40 ? c->cmd40 : cmd == 41 ? c->cmd41 : c->cmd42)[0] = a[0];
        (cmd == 40 ? c->cmd40 : cmd == 41 ? c->cmd41 : c->cmd42)[1] = a[1];
        return RETCODE_SUCCESS;
    case 43:
        if (!a)
            return RETCODE_INVALID_PARAM;
        c->cmd43 = a[0];
        return RETCODE_SUCCESS;
    case 44: {
        if (!a)
            return RETCODE_INVALID_PARAM;
        u32 v = a[0];
        c->subOpt[0] = (u8)((v & 0xFE) | (v & 1));
        c->subOpt[1] = (u8)(v >> 8);
        return RETCODE_SUCCESS;
    }
    case 45: c->subOpt[0] |= 1; return RETCODE_SUCCESS;
    case 46: c->subOpt[0] &= (u8)~1u; return RETCODE_SUCCESS;
    default:
        return RETCODE_INVALID_COMMAND;
    }
}
