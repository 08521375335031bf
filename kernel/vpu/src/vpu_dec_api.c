/* Decoder operations behind qvr_vpu_dec after initialisation. */
#include "vpu_dec.h"

/* Runs the decoder operations on an open instance, from reading the sequence header to closing the
   handle. vpu_dec_operation lets the common operations answer first, then resolves the handle to
   its entry and passes it to one op_ function. A stream normally goes through the sequence header,
   frame-buffer registration, then repeated decode calls, with fill or update feeding the ring in
   bitstream mode 0. The handle entry carries the picture size, format and buffer tables, and the
   decoder instance behind it carries the stream pointers, mode and stop state. The layout table
   and the sequence information are static or global and so shared by the instances, which relies
   on one call working at a time. */
typedef struct dec_layout {
    s32 format, index;
    u32 lumaAddr, lumaSize, cbAddr, cbSize, crAddr, crSize;
    s32 lumaWidth, chromaWidth, height;
    u32 mvSize, mvAddr;
} dec_layout_t;
/* Scratch table: vpu_dec_frame_buffer_size rewrites it and op_register copies it into the handle
   entry in the same call, so nothing may rely on it afterwards. */
static dec_layout_t s_layout[VPU_MAX_FRAME_BUFFERS];

/* The mask works only when a is a power of two: align(13, 8) is 20 & ~7 = 16. */
static u32 align(u32 v, u32 a) { return (v + a - 1) & ~(a - 1); }
static vpu_dec_inst_t *D(vpu_handle_entry_t *e) { return DEC(e->inst); }

void vpu_dec_frame_buffer_size(u32 base, int codec, int format, int width, int height, int count);
/* Lays out count buffers back to back from base as luma, Cb, Cr and, except for codec 10, a
   motion-vector area. Only s_layout receives the result. A 1920x1080 picture in format 0 has
   2073600 bytes of luma, 518400 for each chroma plane and a 623104-byte motion-vector area, so the
   next buffer starts 3733504 bytes later. */
void vpu_dec_frame_buffer_size(u32 base, int codec, int format, int width, int height, int count)
{
    s32 w2 = (width + 1) & ~1, h2 = (height + 1) & ~1, w, h, div;
    switch (format) {
    case 0: w = w2; h = h2; div = 2; break;
    case 1: w = w2; h = height; div = 2; break;
    case 2: w = width; h = h2; div = 1; break;
    case 4: w = w2; h = h2; div = 1; break;
    default: w = width; h = height; div = 1; break;
    }
    u32 luma = (u32)(w * h);
    u32 chroma = (u32)((h / div) * ((format == 0 || format == 2) ? w / 2 : w));
    /* A fifth of the picture bytes, with 3 added before the division, then rounded up to 8; a
       further 1024 bytes are added when the area is placed. */
    u32 mv = align((luma + 2 * chroma + 3) / 5, 8);
    u32 addr = base;
    for (int i = 0; i < count && i < VPU_MAX_FRAME_BUFFERS; i++) {
        dec_layout_t *l = &s_layout[i];
        l->format = format;
        l->index = i;
        l->lumaAddr = addr;
        l->lumaSize = luma;
        l->cbAddr = addr + luma;
        l->cbSize = chroma;
        l->crAddr = l->cbAddr + chroma;
        l->crSize = chroma;
        l->lumaWidth = w;
        l->chromaWidth = (format == 0 || format == 2) ? w / 2 : w;
        l->height = h;
        u32 crEnd = l->crAddr + chroma;
        /* Codec 10 has no motion-vector area. Its zero address is what later makes op_register
           store a NULL mvcol. */
        if (codec == 10) {
            l->mvSize = 0;
            l->mvAddr = 0;
            addr = align(crEnd, 8);
        } else {
            l->mvAddr = align(crEnd, 8);
            l->mvSize = mv + 1024;
            addr = align(l->mvAddr + l->mvSize, 8);
        }
    }
}

/* Secondary areas, 0x1B8 and the registration itself. */
static int register_buffers(vpu_handle_entry_t *e, int count, int stride, int height, const u32 *aux)
{
    CodecInst *inst = e->inst;
    vpu_dec_inst_t *d = D(e);
    if (e->codec != 10) {
        u32 sec[13];
        /* Command 12 takes 13 words: six enables, the six matching addresses, then the total size. */
        for (int k = 0; k < 6; k++) {
            sec[k] = (u32)d->secEnable[k];
            sec[6 + k] = d->secAddr[k];
        }
        sec[12] = d->secSize;
        VPU_DecGiveCommand(inst, 12, sec);
    }
    if ((e->options & (1u << 15)) || e->codec == 10) {
        VpuWriteReg(0x1B8, 0);
    } else {
        /* A is the height in 16-line rows, rounded up to an even number, and B the width in
           16-pixel columns. For 1920x1080, A is 34 * 2 = 68, B is 120 and the product 8160 goes in
           the upper half. */
        u32 A = (((u32)e->fbHeight + 31) >> 5) * 2, B = ((u32)e->fbWidth + 15) >> 4;
        VpuWriteReg(0x1B8, A | B << 8 | (A * B) << 16);
    }
    for (int i = 0; i < count; i++)
        e->fbPhys[i].index = i;
    return VPU_DecRegisterFrameBuffer(inst, e->fbPhys, count, stride, height, aux);
}

/* Applies the scale-down shift to fbWidth and fbHeight in the handle entry itself and returns the
   stride. Callers must therefore call it before they use those fields for plane sizes or the JPEG
   height. */
static int jpeg_stride(vpu_handle_entry_t *e, u32 shift, int roundOnly)
{
    shift &= 0xFF;
    /* Shifting a 32-bit value by 32 or more is undefined in C, hence the limit of 31. */
    if (shift > 31)
        shift = 31;
    /* The unit scales down by at most 8. */
    D(e)->jpeg.scaleH = D(e)->jpeg.scaleV = shift > 3 ? 3 : shift;
    e->fbWidth >>= shift;
    e->fbHeight >>= shift;
    u32 w = (u32)e->fbWidth;
    if (roundOnly)
        return (int)align(w, 16);
    /* Without roundOnly the width is first cut down, then the result is rounded up to 16. A scaled
       width of 508 becomes 504 and then 512 for formats 2 to 4, but 496 for the others; roundOnly
       gives 512 for both. */
    w = (e->format >= 2 && e->format <= 4) ? (w & ~7u) : (w & ~15u);
    return (int)align(w, 16);
}

/* Registers buffers carved from one contiguous block. The driver passes the physical and virtual
   start of the block, and each plane's virtual address is derived from the layout. */
static codec_result_t op_register(vpu_handle_entry_t *e, VpuDecFbRequest *r)
{
    vpu_dec_inst_t *d = D(e);
    if (!r)
        return RETCODE_INVALID_PARAM;
    if (e->codec == 3)
        d->info.level &= ~0x80;
    /* The count indexes s_layout and the entry's buffer tables, so it is bounded before anything
       is stored. Zero passes. */
    if (r->m_iFrameBufferCount > VPU_MAX_FRAME_BUFFERS || r->m_iFrameBufferCount < 0)
        return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
    int count = r->m_iFrameBufferCount;
    /* fbNeeded is only raised here, so a smaller request leaves the earlier requirement standing. */
    if (count > e->fbNeeded)
        e->fbNeeded = count;
    e->fbBasePhys = r->m_FrameBufferStartAddr_phys;
    int stride;
    if (e->codec == 10) {
        stride = jpeg_stride(e, r->m_uiScaleShift, 0);
        d->jpgStride = stride;
        d->jpgHeight = e->fbHeight;
        /* The layout height is rounded up to 32 and then gains 16 more lines, as bit 4 of a
           multiple of 32 is clear: 1080 becomes 1088, then 1104. The unpadded fbHeight is still
           what gets registered. */
        vpu_dec_frame_buffer_size(r->m_FrameBufferStartAddr_phys, 10, e->format, e->fbWidth,
                                  (int)(align((u32)e->fbHeight, 32) | 16), count);
    } else {
        stride = e->fbWidth;
        vpu_dec_frame_buffer_size(r->m_FrameBufferStartAddr_phys, e->codec, e->format, e->fbWidth, e->fbHeight,
                                  count);
        if (e->hwKind == 2 || e->hwKind == 3) {
            u32 v = d->head.openParam[DOP_MAP_TYPE] ? 2020 : 2016;
            VPU_DecGiveCommand(e->inst, 18, &v);
        }
    }
    /* Unsigned: 32-bit kernel addresses lie above 2 GiB, where a signed
     * difference from a physical address overflows. */
    uintptr_t off = (uintptr_t)r->m_FrameBufferStartAddr_phys - (uintptr_t)r->m_FrameBufferStartAddr_virt;
    for (int i = 0; i < count; i++) {
        const dec_layout_t *l = &s_layout[i];
        e->fbPhys[i] = (vpu_fb_phys_t){l->lumaAddr, l->cbAddr, l->crAddr, l->mvAddr, i};
        /* Subtracting the offset also works when it wrapped. With 32-bit pointers, physical
           0x20000000 and virtual 0xC0000000 give 0x60000000, and plane address 0x20001000 maps
           back to 0xC0001000. */
        e->fbVirt[i].luma = (void *)((uintptr_t)l->lumaAddr - off);
        e->fbVirt[i].cb = (void *)((uintptr_t)l->cbAddr - off);
        e->fbVirt[i].cr = (void *)((uintptr_t)l->crAddr - off);
        e->fbVirt[i].mvcol = l->mvAddr ? (void *)((uintptr_t)l->mvAddr - off) : NULL;
        e->fbVirt[i].index = i;
    }
    int ret = register_buffers(e, count, stride, e->fbHeight, r->m_Aux);
    if (ret == RETCODE_SUCCESS) {
        /* op_flush uses this count to know how many display flags to clear, so it changes only
           after a successful registration. */
        e->fbRegistered = count;
    } else if (ret == RETCODE_CODEC_EXIT) {
        VPU_SWReset(0);
        vpu_dec_clear_pending(e, 0x10000);
    }
    return ret;
}

/* Registers buffers the driver allocated one by one, each with its own physical and virtual
   address. Planes are computed directly from each address, without s_layout. */
static codec_result_t op_register_list(vpu_handle_entry_t *e, VpuDecFbList *r)
{
    vpu_dec_inst_t *d = D(e);
    if (!r)
        return RETCODE_INVALID_PARAM;
    if (e->codec == 3)
        d->info.level &= ~0x80;
    if (r->m_iCount > VPU_MAX_FRAME_BUFFERS || r->m_iCount < 0)
        return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
    int count = r->m_iCount;
    if (count > e->fbNeeded)
        e->fbNeeded = count;
    e->fbBasePhys = r->m_Phys[0];
    int stride;
    if (e->codec == 10) {
        stride = jpeg_stride(e, r->m_uiScaleShift, 1);
        d->jpgStride = stride;
        d->jpgHeight = e->fbHeight;
    } else {
        stride = e->fbWidth;
        if (e->hwKind == 2 || e->hwKind == 3) {
            u32 v = d->head.openParam[DOP_MAP_TYPE] ? 2020 : 2016;
            VPU_DecGiveCommand(e->inst, 18, &v);
        }
    }
    u32 w = (u32)e->fbWidth, h = (u32)e->fbHeight, f = (u32)e->format;
    u32 luma = w * h;
    /* Formats 0 and 1 halve the width and formats 0 and 2 halve the height, so format 0 has a
       quarter of the luma size per chroma plane, formats 1 and 2 half, and the others the full
       size. */
    u32 chroma = h * ((f == 0 || f == 1) ? w / 2 : w) / ((f == 0 || f == 2) ? 2 : 1);
    for (int i = 0; i < count; i++) {
        u32 p = r->m_Phys[i];
        u8 *v = r->m_Virt[i];
        u32 cb = p + luma, cr = cb + chroma, mv = e->codec == 10 ? 0 : cr + chroma;
        e->fbPhys[i] = (vpu_fb_phys_t){align(p, 8), align(cb, 8), align(cr, 8), mv, i};
        /* The virtual address moves by the same padding as the physical one, so both name the same
           byte: p = 0x1004 is rounded to 0x1008 and v advances by 4. A buffer without a virtual
           address keeps NULL planes. */
        e->fbVirt[i].luma = v ? v + (align(p, 8) - p) : NULL;
        e->fbVirt[i].cb = v ? v + (align(cb, 8) - p) : NULL;
        e->fbVirt[i].cr = v ? v + (align(cr, 8) - p) : NULL;
        e->fbVirt[i].mvcol = (v && mv) ? v + (mv - p) : NULL;
        e->fbVirt[i].index = i;
    }
    int ret = register_buffers(e, count, stride, e->fbHeight, r->m_Aux);
    if (ret == RETCODE_SUCCESS) {
        VPU_DecGiveCommand(e->inst, 14, NULL);
        e->fbRegistered = count;
    }
    return ret;
}

/* Makes the stream data visible to the unit, then parses the header into gVpuDecInfo, which the
   get-info operation copies out later. Depending on the open parameters, p1 is either a record,
   with the read address in word 0 and the byte count in word 2, or the byte count itself cast to a
   pointer. */
static codec_result_t op_seq_header(vpu_handle_entry_t *e, void *p1, void *p2)
{
    CodecInst *inst = e->inst;
    vpu_dec_inst_t *d = D(e);
    vpu_local_mem_set(gVpuDecInfo, 0, sizeof gVpuDecInfo, 0);
    s32 count;
    int record = d->head.openParam[DOP_SEQ_RECORD] != 0;
    if (record) {
        if (!p1)
            return RETCODE_INVALID_PARAM;
        count = (s32)((u32 *)p1)[2];
    } else {
        count = (s32)(intptr_t)p1;
    }
    /* Mode 2 starts each header from the beginning of the buffer. The register is written only
       while this instance owns the pointer registers, since otherwise it would change another
       instance's position. */
    if (d->mode == 2) {
        d->readPtr = d->start;
        if (vpu_dec_holds_ptr_regs(inst))
            VpuWriteReg(d->rdReg, d->start);
    }
    if (record && d->mode == 2) {
        int ret = VPU_DecSetRdPtr(inst, ((u32 *)p1)[0], 0);
        d->savedReadPtr = ((u32 *)p1)[0];
        if (ret)
            return ret;
    }
    if (d->mode == 1 || d->mode == 2) {
        /* A count below 1 announces one byte less than the whole buffer. Mode 0 skips this step,
           as its data arrives through op_fill or op_update. */
        int ret = VPU_DecUpdateBitstreamBuffer(inst, count < 1 ? (int)d->size - 1 : count);
        if (ret)
            return ret;
    }
    int ret = vpu_dec_seq_init(e, gVpuDecInfo);
    /* The information is copied even when parsing failed, so the caller must check the result code
       before using it. The earlier error returns leave p2 untouched. */
    if (p2)
        vpu_memcpy(p2, gVpuDecInfo, sizeof gVpuDecInfo, 0);
    return ret;
}

static codec_result_t op_decode(vpu_handle_entry_t *e, VpuDecInput *in, VpuDecOutput *out)
{
    if (!in || !out)
        return RETCODE_INVALID_PARAM;
    CodecInst *inst = e->inst;
    vpu_dec_inst_t *d = D(e);
    int ret = vpu_dec_decode_frame(e, in, out);
    if (ret == RETCODE_CODEC_EXIT)
        return ret;
    /* Only this instance's unfinished decode: another's stays in flight. */
    CodecInst *pending = GetPendingInst();
    /* With option bit 4 in mode 0, a decode left unfinished is abandoned and the read pointer goes
       back to savedReadPtr, so the same data can be decoded again. A busy unit with no recorded
       owner is handled the same way. */
    if ((e->options & 0x10) && d->mode == 0 &&
        (pending == inst || (!pending && VpuReadReg(BIT_BUSY_FLAG)))) {
        d->readPtr = d->savedReadPtr;
        ClearPendingInst();
        VPU_SWReset(0);
        vpu_wait(VPU_WAIT_NOT_BUSY, NULL);
        /* Written after the reset and the wait, once the unit has stopped working on the stream. */
        VpuWriteReg(d->rdReg, d->savedReadPtr);
        s32 idx = (s32)VpuReadReg(0x1DC);
        if (idx >= 0)
            VPU_DecClrDispFlag(inst, idx);
        /* Clears the flags collected in clearMask, then empties the mask so they are not applied a
           second time. */
        VpuWriteReg(d->dispReg, VpuReadReg(d->dispReg) & ~d->clearMask);
        d->clearMask = 0;
    }
    return ret;
}

/* Drains the pictures still held by decoding with a data size of 0, which marks the end of the
   stream. The size is overwritten in the caller's own record. */
static codec_result_t op_flush(vpu_handle_entry_t *e, VpuDecInput *in, VpuDecOutput *out)
{
    if (!in || !out)
        return RETCODE_INVALID_PARAM;
    in->m_iBitstreamDataSize = 0;
    /* For codec 10 there is nothing to drain, so the end is reported without starting the unit. */
    if (e->codec == 10) {
        out->m_Word[VPU_OUT_DISP_IDX] = -1;
        out->m_Word[VPU_OUT_DEC_IDX] = -1;
        out->m_Word[VPU_OUT_STATUS] = -2;
        out->m_Word[VPU_OUT_SHOW] = 1;
        return RETCODE_CODEC_FINISH;
    }
    int ret = vpu_dec_decode_frame(e, in, out);
    /* Once the last picture is out, the display flags of all registered buffers are released and
       the frame buffers flushed. The caller still gets RETCODE_CODEC_FINISH. */
    if (ret == RETCODE_CODEC_FINISH) {
        VPU_DecUpdateBitstreamBuffer(e->inst, -1);
        for (int i = 0; i < e->fbRegistered; i++)
            VPU_DecClrDispFlag(e->inst, i);
        VPU_DecFrameBufferFlush(e->inst);
    }
    return ret;
}

/* Copies the driver's data into the instance's own bitstream buffer. */
static codec_result_t op_fill(vpu_handle_entry_t *e, const VpuDecFillSource *src)
{
    if (!src || src->m_iSize < 0 || (src->m_iSize && !src->m_Data))
        return RETCODE_INVALID_PARAM;
    CodecInst *inst = e->inst;
    vpu_dec_inst_t *d = D(e);
    u32 rd, wr;
    s32 room;
    int ret = VPU_DecGetBitstreamBuffer(inst, &rd, &wr, &room);
    if (ret)
        return ret;
    u32 n = (u32)src->m_iSize;
    if (!n)
        return VPU_DecUpdateBitstreamBuffer(inst, 0) == RETCODE_SUCCESS ? RETCODE_SUCCESS : RETCODE_INVALID_PARAM;
    /* Room first: data that would reach unread bytes is refused whole. */
    u32 ringSize = d->end - d->start;
    /* Free space is the gap up to the read pointer, going round the ring if needed. A size equal
       to it is refused too, because the write pointer would land on the read pointer and a full
       ring would look empty. */
    u32 freeBytes = wr < rd ? rd - wr : ringSize - (wr - rd);
    if (n >= freeBytes || n > ringSize)
        return RETCODE_INVALID_PARAM;
    u8 *virtStart = (u8 *)((uintptr_t)d->start - (uintptr_t)e->bsPhysMinusVirt);
    const u8 *data = src->m_Data;
    /* Data crossing the end is split. With a ring from 0x1000 to 0x2000, a write pointer of 0x1E00
       and 0x300 bytes, 0x200 go to the end and 0x100 to the start. */
    if (wr + n > d->end) {
        u32 first = d->end - wr;
        vpu_memcpy(virtStart + (wr - d->start), data, first, 0);
        vpu_memcpy(virtStart, data + first, n - first, 0);
    } else {
        vpu_memcpy(virtStart + (wr - d->start), data, n, 0);
    }
    /* The write pointer moves only after the copy, so the unit is never told of bytes that are not
       there yet. */
    return VPU_DecUpdateBitstreamBuffer(inst, (int)n);
}

/* Finishing a picture the VPU stopped for data, then nothing pending. */
static int finish_pending(vpu_handle_entry_t *e)
{
    CodecInst *inst = e->inst;
    vpu_dec_inst_t *d = D(e);
    if (e->codec == 10)
        return 0;
    /* Another instance's picture is not this one's to finish. */
    if (GetPendingInst() && GetPendingInst() != inst)
        return RETCODE_FRAME_NOT_COMPLETE;
    if (GetPendingInst()) {
        u32 reason = VpuReadReg(BIT_INT_REASON);
        if ((reason & 0x4400) || d->stopWord) {
            /* Setting the write pointer to the read pointer leaves no unread data, so the stopped
               picture can end instead of waiting for more. */
            VpuWriteReg(d->wrReg, VpuReadReg(d->rdReg));
            if (reason & 0x400) {
                VpuWriteReg(BIT_INT_REASON, 0);
                VpuWriteReg(BIT_INT_CLEAR, 1);
            } else {
                int w = vpu_wait(VPU_WAIT_REASON, &reason);
                if (w == VPU_WAIT_STOPPED || w == VPU_WAIT_TIMEOUT) {
                    vpu_dec_clear_pending(e, 0x10000);
                    return RETCODE_CODEC_EXIT;
                }
                VpuWriteReg(BIT_INT_REASON, 0);
                VpuWriteReg(BIT_INT_CLEAR, 1);
            }
            int w = vpu_wait(VPU_WAIT_REASON, &reason);
            if (w == VPU_WAIT_STOPPED || w == VPU_WAIT_TIMEOUT) {
                vpu_dec_clear_pending(e, 0x10000);
                return RETCODE_CODEC_EXIT;
            }
            /* Only bits 2, 3 and 8 (0x10C) count as the end of the picture; another reason is
               reported as RETCODE_CODEC_EXIT. */
            if (w != VPU_WAIT_DONE || !(reason & 0x10C))
                return RETCODE_CODEC_EXIT;
            ClearPendingInst();
            VpuWriteReg(BIT_INT_REASON, 0);
            VpuWriteReg(BIT_INT_CLEAR, 1);
        }
    }
    ClearPendingInst();
    d->stopWord = 0;
    for (int i = 0; i < 32; i++)
        if (d->clearMask & (1u << i))
            VPU_DecClrDispFlag(inst, i);
    return VPU_DecBitBufferFlush(inst) ? RETCODE_FAILURE : RETCODE_SUCCESS;
}

/* Announces size bytes the driver has already placed in the ring; only mode 0 accepts it. A
   non-zero how first finishes the pending picture and flushes the bit buffer. With how 1 and no
   size that is the whole operation, while with a size the update follows. */
static codec_result_t op_update(vpu_handle_entry_t *e, intptr_t size, intptr_t how)
{
    CodecInst *inst = e->inst;
    vpu_dec_inst_t *d = D(e);
    if (d->mode != 0)
        return RETCODE_INVALID_PARAM;
    if (how) {
        int empty = d->stopWord == 0x4000 && VPU_IsBusy();
        if (empty) {
            /* Bits 3 and 4 are set to binary 10 only while finish_pending runs, and are cleared
               again before its result is examined, so an error return does not leave them set. */
            VpuWriteReg(BIT_BIT_STREAM_PARAM, (VpuReadReg(BIT_BIT_STREAM_PARAM) & ~0x18u) | 0x10u);
            VpuWriteReg(BIT_INT_REASON, 0);
            d->stopWord = 0;
        }
        int ret = finish_pending(e);
        if (empty)
            VpuWriteReg(BIT_BIT_STREAM_PARAM, VpuReadReg(BIT_BIT_STREAM_PARAM) & ~0x18u);
        if (ret == RETCODE_CODEC_EXIT || ret == RETCODE_FRAME_NOT_COMPLETE)
            return ret;
        if (size < 1 && how == 1)
            return ret;
    }
    if (size >= 1 || how == 1) {
        /* An instance stopped for data (0x4000) may always be fed. Otherwise an outstanding
           interrupt reason other than a decoder stop refuses the update. */
        if (d->stopWord != 0x4000) {
            u32 reason = VpuReadReg(BIT_INT_REASON);
            if (reason && !(reason & INT_BIT_DEC_STOPPED))
                return RETCODE_FAILURE;
        }
        return VPU_DecUpdateBitstreamBuffer2(inst, (int)size, !GetPendingInst() || GetPendingInst() == inst);
    }
    return RETCODE_INVALID_PARAM;
}

/* Ends the stream, drops references to the instance, closes it and frees the handle. Apart from
   RETCODE_CODEC_EXIT, which resets the unit, the handle is freed even if the close reports an
   error, so it must not be used again. */
static codec_result_t op_close(vpu_handle_entry_t *e)
{
    CodecInst *inst = e->inst;
    vpu_dec_inst_t *d = D(e);
    if (!gInitFirst)
        return RETCODE_NOT_INITIALIZED;
    if (d->mode == 0) {
        if (VPU_IsBusy() || d->stopWord == 0x4000) {
            VPU_DecUpdateBitstreamBuffer(inst, 0);
            if (GetPendingInst() == inst)
                ClearPendingInst();
        }
        d->stopWord = 0;
        /* The slot is emptied only if it still names this instance; it may by now belong to
           another. */
        if (e->pendingSlot && *e->pendingSlot == inst)
            *e->pendingSlot = NULL;
    } else if (VPU_IsBusy()) {
        VPU_DecUpdateBitstreamBuffer(inst, 0);
    }
    int ret = VPU_DecClose(inst);
    if (ret == RETCODE_CODEC_EXIT) {
        VPU_SWReset(0);
        ClearPendingInst();
        vpu_dec_clear_pending(e, 0x10000);
        return RETCODE_CODEC_EXIT;
    }
    free_vpu_handle(e);
    return ret;
}

/* Dispatches one decoder operation. The meaning of p1 and p2 depends on Op: records, output
   buffers or, for the bitstream update, plain integers cast to pointers. */
codec_result_t vpu_dec_operation(int Op, codec_handle_t *pHandle, void *p1, void *p2)
{
    codec_result_t common;
    if (vpu_common_operation(Op, pHandle, vpu_dec_clear_pending, &common))
        return common;
    /* Checked once here: no operation reaches an instance that is not in
     * use, nor one a handle from before a restart or a close names. */
    vpu_handle_entry_t *e = vpu_handle_lookup(pHandle);
    if (!e || CheckDecInstanceValidity(e->inst))
        return RETCODE_INVALID_HANDLE;
    switch (Op) {
    case VPU_DEC_OP_SEQ_HEADER:
        return op_seq_header(e, p1, p2);
    case VPU_DEC_OP_GET_INFO:
        /* Returns what op_seq_header last stored, whichever handle asks. A NULL p2 is accepted and
           copies nothing. */
        if (p2)
            vpu_memcpy(p2, gVpuDecInfo, sizeof gVpuDecInfo, 0);
        return RETCODE_SUCCESS;
    case VPU_DEC_OP_REG_FRAME_BUFFER:
        return op_register(e, p1);
    case VPU_DEC_OP_REG_FRAME_BUFFER_EXT:
        return op_register_list(e, p1);
    case VPU_DEC_OP_DECODE:
        return op_decode(e, p1, p2);
    case VPU_DEC_OP_BUF_FLAG_CLEAR: {
        if (!p1)
            return RETCODE_INVALID_PARAM;
        s32 idx = *(s32 *)p1;
        if (idx > 32)
            return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
        /* A negative index means there is no picture to release and counts as success, so a driver
           can pass back a display index of -1 unchanged. */
        if (idx < 0)
            return RETCODE_SUCCESS;
        return VPU_DecClrDispFlag(e->inst, idx);
    }
    case VPU_DEC_OP_FLUSH_OUTPUT:
        return op_flush(e, p1, p2);
    case VPU_DEC_OP_GET_BITSTREAM_BUF: {
        VpuDecBitstreamStatus *st = p2;
        if (!st)
            return RETCODE_INVALID_PARAM;
        s32 room = 0;
        int ret = VPU_DecGetBitstreamBuffer(e->inst, &st->m_RdPtr, &st->m_WrPtr, &room);
        /* On failure the room is reported as 0, so a caller that ignores the code does not write
           into the ring. */
        st->m_iRoom = ret ? 0 : room;
        return ret;
    }
    case VPU_DEC_OP_FILL_BITSTREAM:
        return op_fill(e, p2);
    case VPU_DEC_OP_SEQ_INIT:
        if (!p1)
            return RETCODE_INVALID_PARAM;
        /* Parses straight into the caller's buffer, without setting pointers or announcing data
           first; gVpuDecInfo is not passed, unlike in op_seq_header. */
        return vpu_dec_seq_init(e, p1);
    case VPU_DEC_OP_UPDATE_BITSTREAM:
        return op_update(e, (intptr_t)p1, (intptr_t)p2);
    case VPU_DEC_OP_CLOSE:
        return op_close(e);
    default:
        return RETCODE_INVALID_COMMAND;
    }
}
