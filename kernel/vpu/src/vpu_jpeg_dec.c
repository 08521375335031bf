/* JPEG decoding through the JPEG unit: initial information, picture start
 * with the unit's tables and bitstream window, and the picture's output. */
#include "vpu_dec.h"
#include "vpu_enc.h"

/* Decodes JPEG pictures with the JPEG unit, either one buffer per picture or from a ring that the
   caller keeps filling. vpu_jpeg_dec_initial_info parses a header to report the picture size,
   vpu_jpeg_dec_start parses the next header, loads tables and the bitstream window and starts the
   unit, and vpu_jpeg_dec_output reads the results once the unit has finished. The state in d->jpeg
   carries the parse offset, header length and picture counter from call to call. A negative parse
   offset marks the end of a ring stream, which start sets and output reports. */
static int pic_at_a_time(const vpu_dec_inst_t *d) { return d->head.openParam[DOP_PIC_AT_A_TIME] != 0; }

static vpu_handle_entry_t *handle_of(const CodecInst *inst)
{
    /* The entry is looked up by instance because the physical buffer addresses are kept in the
       handle table. */
    for (int i = 0; i < VPU_MAX_INSTANCES; i++)
        if (gHandleTable[i].inUse && gHandleTable[i].inst == inst)
            return &gHandleTable[i];
    return NULL;
}

/* A hung JPEG unit: reset and forget every instance, as for the other hangs. */
static int jpeg_hang(void)
{
    VPU_SWReset(0);
    vpu_wait(VPU_WAIT_NOT_BUSY, NULL);
    ClearPendingInst();
    reset_vpu_global_var(1);
    return RETCODE_CODEC_EXIT;
}

/* The bytes from the parse offset to the write pointer, or to the buffer
 * end when the write pointer is at the start or behind the offset. */
static int parse_ring(vpu_dec_inst_t *d)
{
    vpu_jpeg_state_t *j = &d->jpeg;
    u32 from = d->start + (u32)j->parseOffset;
    u32 to = d->writePtr;
    j->wrapped = 0;
    if (to == d->start || to <= from) {
        to = d->end;
        /* With a ring of 0x1000 to 0x2000, offset 0x800 and the write pointer at 0x1200, the bytes
           0x1800 to 0x2000 are parsed and wrapped is 1. It stays 0 when the write pointer is the
           buffer end itself. */
        j->wrapped = to != d->writePtr;
    }
    const u8 *p = hu_phys_to_virt(from);
    j->ringMode = 1;
    j->picOffset = (u32)j->parseOffset;
    /* -2 says that nothing is left before the buffer end while the write pointer lies elsewhere,
       so a second try from offset 0 makes sense; -1 offers no such hope. */
    if (!p || to <= from)
        return j->wrapped ? -2 : -1;
    return JpegDecodeHeader(j, p, (s32)(to - from));
}

static int parse_picture(vpu_dec_inst_t *d, u32 addr, s32 size)
{
    vpu_jpeg_state_t *j = &d->jpeg;
    const u8 *p = hu_phys_to_virt(addr);
    j->ringMode = 0;
    j->wrapped = 0;
    /* The offset is taken from the ring start even though the picture may lie elsewhere, since the
       window setup adds its block addresses to d->start. The difference is modulo 2^32, so a lower
       address works too. */
    j->picOffset = addr - d->start;
    if (!p || size <= 0)
        return -1;
    return JpegDecodeHeader(j, p, size);
}

int vpu_jpeg_dec_initial_info(CodecInst *inst, vpu_dec_initial_info_t *info)
{
    vpu_dec_inst_t *d = DEC(inst);
    vpu_jpeg_state_t *j = &d->jpeg;
    int ret;
    if (pic_at_a_time(d)) {
        ret = parse_picture(d, d->start, (s32)d->size);
    } else {
        /* The ring is parsed from its start, so the first header must already be there when this
           is called. */
        j->parseOffset = 0;
        j->skipCount = 0;
        ret = parse_ring(d);
    }
    /* Nothing to size the buffers by without a frame header and a scan. */
    if (ret <= 0)
        return RETCODE_FAILURE;
    info->picWidth = j->picWidth;
    info->picHeight = j->picHeight;
    /* JPEG pictures do not refer to one another, so one buffer is enough. */
    info->minFrameBufferCount = 1;
    info->jpgSourceFormat = j->format;
    info->jpgFlag = (s32)j->headerLen;
    vpu_local_mem_cpy(&d->info, info, sizeof d->info, 0);
    d->seqInited = 1;
    return RETCODE_SUCCESS;
}

int JpgDecHuffTabSetUp(vpu_dec_inst_t *d);
int JpgDecHuffTabSetUp(vpu_dec_inst_t *d)
{
    /* Tables are stored as DC0, AC0, DC1, AC1, so an odd index is an AC table, but the unit takes
       both DC tables first. */
    static const u8 order[4] = {0, 2, 1, 3}; /* DC0, DC1, AC0, AC1 */
    const vpu_jpeg_state_t *j = &d->jpeg;
    u32 sums[4];
    for (int t = 0; t < 4; t++) {
        u32 s = 0;
        for (int l = 0; l < ((t & 1) ? 16 : 12); l++)
            s += j->huffBits[t][l];
        /* All four tables are checked before the first register write, so a refused header leaves
           the unit's tables alone. 162 is the number of values an AC table can hold. */
        if (s > 162)
            return 0;
        sums[t] = s;
    }
    VpuWriteReg(0x3080, 3);
    /* Going through int16_t, a stored 0xFFFF is written as 0xFFFFFFFF, unlike in the table of
       maxima that follows. */
    for (int o = 0; o < 4; o++)
        for (int l = 0; l < 16; l++)
            VpuWriteReg(0x3088, (u32)(s32)(int16_t)j->huffMin[order[o]][l]);
    /* The maxima go unextended: sign-extended, those of 16-bit codes
     * (0x8000-0xFFFE) would read as negative, as no code.  0xFFFF marks a
     * length without codes; no code equals it, all-ones codes being reserved. */
    VpuWriteReg(0x3080, 0x403);
    VpuWriteReg(0x3084, 0x440);
    for (int o = 0; o < 4; o++)
        for (int l = 0; l < 16; l++)
            VpuWriteReg(0x3088, j->huffMax[order[o]][l]);
    VpuWriteReg(0x3080, 0x803);
    VpuWriteReg(0x3084, 0x880);
    for (int o = 0; o < 4; o++)
        for (int l = 0; l < 16; l++)
            VpuWriteReg(0x3088, j->huffPtr[order[o]][l]);
    VpuWriteReg(0x3080, 0xC03);
    for (int o = 0; o < 4; o++) {
        int t = order[o];
        /* The unit expects a fixed number of values per table, so slots beyond the codes in use
           are filled with ones. */
        u32 n = (t & 1) ? 162 : 12;
        for (u32 i = 0; i < n; i++)
            VpuWriteReg(0x3088, i < sums[t] ? j->huffVal[t][i] : 0xFFFFFFFFu);
    }
    VpuWriteReg(0x3080, 0);
    return 1;
}

int JpgDecQMatTabSetUp(vpu_dec_inst_t *d);
int JpgDecQMatTabSetUp(vpu_dec_inst_t *d)
{
    const vpu_jpeg_state_t *j = &d->jpeg;
    /* Tables are loaded per component and not per table number, so two components sharing a table
       get it twice. All three components are handled for gray pictures as well, so the unused ones
       must also have a table number of 0 to 3. */
    for (u32 c = 0; c < 3; c++) {
        u32 id = j->comp[c][3];
        if (id > 3)
            return 0;
        VpuWriteReg(0x3090, 0x03 + 0x40 * c);
        for (int k = 0; k < 64; k++)
            VpuWriteReg(0x3098, j->qtable[id][k]);
        VpuWriteReg(0x3090, 0);
    }
    return 1;
}

static int wait_3224(void)
{
    /* Any value other than 1 ends the wait. */
    for (u32 i = 0; i < gVpuJpegPollLimit; i++)
        if (VpuReadReg(0x3224) != 1)
            return RETCODE_SUCCESS;
    printk("[VPU] JPEG bitstream window did not load\n");
    return RETCODE_CODEC_EXIT;
}

int JpgDecGramSetup(vpu_dec_inst_t *d);
int JpgDecGramSetup(vpu_dec_inst_t *d)
{
    const vpu_jpeg_state_t *j = &d->jpeg;
    /* The window has two halves of 64 words, each filled with one 256-byte block of the stream.
       Even blocks go to offset 0 and odd ones to 64: for N = 5, the block at start + 1280 goes to
       64 and the one at start + 1536 to 0. */
    u32 N = j->blockNo, E = d->head.openParam[DOP_BS_CTRL], odd = N & 1;
    VpuWriteReg(0x322C, N);
    VpuWriteReg(0x3214, d->start + N * 256);
    VpuWriteReg(0x3218, odd ? 64 : 0);
    VpuWriteReg(0x321C, 64);
    VpuWriteReg(0x3220, E << 1);
    if (wait_3224())
        return RETCODE_CODEC_EXIT;
    VpuWriteReg(0x322C, N + 1);
    VpuWriteReg(0x3214, d->start + N * 256 + 256);
    VpuWriteReg(0x3218, odd ? 0 : 64);
    VpuWriteReg(0x321C, 64);
    VpuWriteReg(0x3220, E << 1);
    if (wait_3224())
        return RETCODE_CODEC_EXIT;
    /* Two blocks are loaded, so the next one to fetch is N + 2. */
    VpuWriteReg(0x322C, N + 2);
    VpuWriteReg(0x3228, (E & 3) * 2 + 1);
    /* The word index and the bit offset place the unit at the first scan bit inside the block just
       loaded. */
    VpuWriteReg(0x3114, j->wordIdx);
    VpuWriteReg(0x3140, 0);
    VpuWriteReg(0x3144, 127);
    VpuWriteReg(0x3148, odd ? 0 : 64);
    VpuWriteReg(0x314C, odd ? 0 : 64);
    VpuWriteReg(0x3100, 4);
    VpuWriteReg(0x3160, j->bitOffset);
    return RETCODE_SUCCESS;
}

static u32 rot_mode(const vpu_dec_inst_t *d)
{
    if (!d->rotEnable && !d->mirEnable)
        return 0;
    u32 v = 0;
    if (d->rotEnable)
        v = d->rotAngle == 90 ? 1 : d->rotAngle == 180 ? 2 : d->rotAngle == 270 ? 3 : 0;
    if (d->mirEnable)
        v += (u32)(d->mirDir & 3) * 4;
    /* Bit 4 switches the turning on, bits 0-1 hold the angle and bits 2-3 the mirror direction.
       270 degrees with direction 2 gives 3 + 8 + 0x10 = 0x1B. */
    return v | 0x10;
}

static u32 map_bits(u32 mapType)
{
    if (mapType == 5 || mapType == 6)
        return 0x300000;
    return mapType ? 0x200000 : 0;
}

int vpu_jpeg_dec_start(CodecInst *inst, const vpu_dec_param_t *p)
{
    vpu_dec_inst_t *d = DEC(inst);
    vpu_jpeg_state_t *j = &d->jpeg;
    const u32 *op = d->head.openParam;
    /* Only one instance may use the hardware at a time; output has to be collected before the next
       start. */
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    /* Two bits each, used in the output as right shifts, so a dimension can shrink to an eighth at
       most. */
    j->scaleH = (u32)p->scaleH & 3;
    j->scaleV = (u32)p->scaleV & 3;
    int ret;
    if (pic_at_a_time(d)) {
        if (j->endFlag)
            return RETCODE_CODEC_EXIT;
        if (p->jpegSize <= 0)
            return RETCODE_INVALID_PARAM;
        ret = parse_picture(d, p->jpegAddr, p->jpegSize);
        if (ret == 0)
            return RETCODE_FAILURE;
        if (ret < 0)
            return RETCODE_NOT_SUPPORTED;
        /* The unit reads the picture where it lies. */
        VpuWriteReg(0x320C, p->jpegAddr + (u32)p->jpegSize);
        VpuWriteReg(0x3208, p->jpegAddr + (u32)p->jpegSize);
        VpuWriteReg(0x3230, d->start);
    } else {
        /* The stream ended earlier. The instance is made pending all the same, so that the output
           call can follow and report the end with index -1. */
        if (j->parseOffset < 0) {
            SetPendingInst(inst);
            return RETCODE_CODEC_EXIT;
        }
        ret = parse_ring(d);
        /* The ring ran out at the buffer end, so parsing goes on at its start. */
        if (ret == -2) {
            j->parseOffset = 0;
            j->headerLen = 0;
            ret = parse_ring(d);
        }
        if (ret == 0)
            return RETCODE_FAILURE;
        if (ret < 0) {
            /* Without the end flag, a header that cannot be parsed is an error; with it, it is
               taken as the end of the stream and remembered in the offset. */
            if (!j->endFlag)
                return RETCODE_NOT_SUPPORTED;
            SetPendingInst(inst);
            j->parseOffset = -1;
            return RETCODE_CODEC_EXIT;
        }
        /* A read pointer standing at the buffer end restarts the block number and the bit counters
           for the next round of the ring. */
        if (VpuReadReg(0x3210) == d->end) {
            VpuWriteReg(0x322C, 0);
            VpuWriteReg(0x3118, 0);
            VpuWriteReg(0x311C, 0);
        }
        VpuWriteReg(0x320C, d->writePtr);
        /* A write pointer at the ring start means that the data reaches up to the buffer end, so
           that address is given as the limit. */
        VpuWriteReg(0x3208, d->writePtr == d->start ? d->end : d->writePtr);
        VpuWriteReg(0x3230, d->start);
        VpuWriteReg(0x3234, 0);
    }
    VpuWriteReg(0x3118, 0);
    VpuWriteReg(0x311C, 0);
    VpuWriteReg(0x3010, 4 | (u32)j->userHuff << 6 | j->dcIdx << 7 | j->acIdx << 10);
    VpuWriteReg(0x3014, (u32)j->alignedHeight | (u32)j->alignedWidth << 16);
    VpuWriteReg(0x301C, 0);
    VpuWriteReg(0x302C, j->mcuConfig[1]);
    VpuWriteReg(0x3018, j->mcuConfig[0]);
    /* Bit 4 enables scaling. scaleH = 1 with scaleV = 2 gives 0x10 | 4 | 2 = 0x16. */
    VpuWriteReg(0x3020, (j->scaleH || j->scaleV) ? (0x10 | ((j->scaleH << 2) & 0xC) | (j->scaleV & 3)) : 0);
    VpuWriteReg(0x3030, op[DOP_CBCR_INTERLEAVE] | op[DOP_FRAME_BIT0] << 1);
    VpuWriteReg(0x30B0, (u32)j->restartInterval);
    /* A table refused here returns before the instance becomes pending, so no output call is owed. */
    if (j->userHuff && !JpgDecHuffTabSetUp(d))
        return RETCODE_FAILURE;
    if (!JpgDecQMatTabSetUp(d))
        return RETCODE_FAILURE;
    if (JpgDecGramSetup(d))
        return jpeg_hang();
    VpuWriteReg(0x30B4, 0);
    VpuWriteReg(0x30B8, 0);
    VpuWriteReg(0x30F0, 0);
    VpuWriteReg(0x30F4, 0);
    VpuWriteReg(0x30F8, 0);
    VpuWriteReg(0x3160, j->bitOffset);
    VpuWriteReg(0x3100, 3);
    VpuWriteReg(0x301C, rot_mode(d));
    int turned = d->rotEnable && (d->rotAngle == 90 || d->rotAngle == 270);
    /* A quarter turn swaps the direction in which chroma is halved, so format 1 becomes 2 and 2
       becomes 1. */
    if (turned && (j->format == 1 || j->format == 2))
        j->format = 3 - j->format;
    /* The unit asks for the frame memory and may touch the frame registers once 0x1080 answers;
       the request is dropped again just before the start. */
    VpuWriteReg(0x1034, 1);
    if (vpu_jpeg_wait_1080())
        return jpeg_hang();
    /* The stride shares this word with the interleave flag at bit 16, the format from bit 17 and
       the map type from bit 20, so it must stay below 65536. */
    u32 base = op[DOP_CBCR_INTERLEAVE] << 16 | ((u32)j->format & 7) << 17 | map_bits(op[DOP_MAP_TYPE]);
    if (d->rotEnable || d->mirEnable) {
        VpuWriteReg(0x1400, d->rotStride | base);
        /* After a quarter turn the output is as wide as the source is high, so the halves change
           places. */
        VpuWriteReg(0x1404, turned ? ((u32)j->alignedWidth | (u32)j->alignedHeight << 16)
                                   : ((u32)j->alignedHeight | (u32)j->alignedWidth << 16));
        VpuWriteReg(0x1408, d->rotOut[0]);
        VpuWriteReg(0x140C, d->rotOut[1]);
        VpuWriteReg(0x1410, d->rotOut[2]);
    } else {
        VpuWriteReg(0x1400, d->stride | base);
        VpuWriteReg(0x1404, (u32)j->alignedHeight | (u32)j->alignedWidth << 16);
        vpu_handle_entry_t *e = handle_of(inst);
        /* Buffers are used in turn by picture number. The output call computes the index in the
           same way and only then advances the counter. */
        u32 n = d->fbCount ? j->picCounter % d->fbCount : 0;
        const vpu_fb_phys_t *f = e && n < VPU_MAX_FRAME_BUFFERS ? &e->fbPhys[n] : NULL;
        VpuWriteReg(0x1408, f ? f->luma : 0);
        VpuWriteReg(0x140C, f ? f->cb : 0);
        VpuWriteReg(0x1410, f ? f->cr : 0);
    }
    VpuWriteReg(0x3040, 0);
    /* The instance is marked pending before the unit runs, and the function returns without
       waiting for the picture. */
    SetPendingInst(inst);
    VpuWriteReg(0x1034, 0);
    VpuWriteReg(0x1038, 1);
    VpuWriteReg(0x3000, 1);
    return RETCODE_SUCCESS;
}

int vpu_jpeg_dec_output(CodecInst *inst, vpu_dec_output_t *o)
{
    vpu_dec_inst_t *d = DEC(inst);
    vpu_jpeg_state_t *j = &d->jpeg;
    vpu_local_mem_set(o, 0, sizeof *o, 0);
    if (j->parseOffset < 0) {
        o->dispIdx = o->decIdx = -1;
        o->success = 1;
        return RETCODE_SUCCESS;
    }
    /* These are the aligned dimensions after scaling, which can exceed the visible picture. An
       aligned width of 1920 with scaleH = 1 gives 960. */
    o->decWidth = j->alignedWidth >> j->scaleH;
    o->decHeight = j->alignedHeight >> j->scaleV;
    s32 idx;
    /* With rotation or mirroring the picture went to the caller's own buffer, so the caller's
       index is handed back and not one from the rotation of buffers. */
    if (d->rotEnable || d->mirEnable || d->head.openParam[DOP_FRAME_BIT11])
        idx = (s32)d->rotOut[4];
    else if ((s32)d->fbCount == -1)
        idx = 0;
    else if (d->fbCount)
        idx = (s32)(j->picCounter % d->fbCount);
    else
        idx = (s32)j->picCounter;
    o->dispIdx = o->decIdx = idx;
    /* The register counts bits. It has to be read here, since the next start clears it. */
    o->consumed = VpuReadReg(0x3118) / 8;
    o->rdPtr = VpuReadReg(0x3210);
    d->readPtr = o->rdPtr;
    /* Uses the header length, so this must come before that is reset below. 5000 consumed bytes
       with a header of 600 give 4384. */
    j->skipCount = (s32)o->consumed - (s32)j->headerLen - 16;
    j->picCounter++;
    if (pic_at_a_time(d))
        j->parseOffset = 0;
    j->headerLen = 0;
    u32 st = JPU_GetStatus();
    if (st & 1) {
        o->success = 1;
        JPU_ClrStatus(st);
    } else {
        o->success = 0;
        /* The error word is read before the status is cleared, and a status of 0 is reported as
           failure too. */
        o->err[0] = VpuReadReg(0x3008);
        if (st)
            JPU_ClrStatus(st);
    }
    return RETCODE_SUCCESS;
}
