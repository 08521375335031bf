/* Encoder operations behind qvr_vpu_enc: open after the shared steps,
 * frame-buffer layout and registration, headers with the H.264 SPS rewrite,
 * encoding with parameter changes and reports, reset, close and free. */
#include "vpu_enc.h"

/* Serves encoder requests for a driver handle by turning each into calls on the instance
   interface. vpu_enc_open_continue builds the open parameters, opens and initialises the instance,
   and fills the handle entry that the later operations read. vpu_enc_operation then routes
   frame-buffer registration, headers, encoding and close. Encoding is synchronous: it applies
   changes, starts a picture, waits and returns the output. When the hardware stops answering, the
   recovery paths drop the state of all instances, not just the caller's. */
static vpu_enc_inst_t *E(vpu_handle_entry_t *e) { return ENC(e->inst); }
static u32 align16(u32 v) { return (v + 15) & ~15u; }

/* Also passed as a callback to vpu_common_operation. The value packs two things: bit 0 asks for
   the interrupt to be cleared, and bits 16 to 23 go to reset_vpu_global_var. So 0x10000 leaves the
   interrupt alone and passes 1. Frame buffers of every instance are released. */
void vpu_enc_clear_pending(vpu_handle_entry_t *e, u32 value)
{
    (void)e;
    if (value & 1) {
        VpuWriteReg(BIT_INT_REASON, 0);
        VpuWriteReg(BIT_INT_CLEAR, 1);
    }
    ClearPendingInst();
    for (int i = 0; i < VPU_MAX_INSTANCES; i++)
        FreeFrameBuffer(i);
    reset_vpu_global_var((int)((value >> 16) & 0xFF));
}

/* A hung VPU: reset it and forget every instance; the driver reopens. */
static int reset_library(vpu_handle_entry_t *e)
{
    VPU_SWReset(0);
    /* The reset has to settle before the software state is dropped. The result of the wait is
       ignored because the caller gets RETCODE_CODEC_EXIT in any case. */
    vpu_wait(VPU_WAIT_NOT_BUSY, NULL);
    vpu_enc_clear_pending(e, 0x10000);
    return RETCODE_CODEC_EXIT;
}

/* Translates the driver's request into open parameters. The block is zeroed first, so a field not
   set below is zero. Later steps override earlier ones, which makes their order matter. */
static void build_open_param(vpu_handle_entry_t *e, const VpuEncInitParams *p, vpu_enc_open_param_t *op)
{
    vpu_local_mem_set(op, 0, sizeof *op, 0);
    int codec = p->m_iBitstreamFormat;
    op->bitstreamBuffer = p->m_BitstreamBufferAddr;
    op->bitstreamBufferSize = (u32)p->m_iBitstreamBufferSize;
    op->bitstreamFormat = codec;
    op->picWidth = p->m_iPicWidth;
    op->picHeight = p->m_iPicHeight;
    op->frameRateInfo = p->m_iFrameRate;
    op->bitRate = p->m_iTargetKbps;
    op->gopSize = p->m_iKeyInterval;
    if (p->m_bTiledMode) {
        op->mapType = VPU_MAP_MB_RASTER;
        op->tiledFlag = 1;
    }
    /* Minus one means no fixed intra quantiser. Zero would not do, because VPU_EncGetInitialInfo
       takes any value from zero up as given. */
    op->intraQp = -1;
    op->gamma = 0x6000;
    if (p->m_iUseSpecificRcOption) {
        op->avc76 = p->m_iVbvBufferSize76;
        op->rcBufSize = p->m_iRcBufSize;
        op->searchRange = p->m_iSearchRange;
        op->searchOption = p->m_iPVMDisable;
        op->intraWeight = p->m_iIntraWeight;
        op->rcIntervalMode = p->m_iRcIntervalMode;
        op->rcInterval = p->m_iRcInterval;
        op->intraRefresh = p->m_iIntraRefreshNum;
        op->sliceMode = p->m_iSliceMode;
        op->sliceSizeMode = p->m_iSliceSizeMode;
        op->sliceSize = p->m_iSliceSize;
        /* The limit is stored as a distance from 51, so a maximum of 40 becomes 11. Zero or less
           leaves the limit off. */
        op->qpLimit = p->m_iMaxQpLimit > 0 ? 51 - p->m_iMaxQpLimit : 0;
    } else {
        op->rcIntervalMode = 1;
        op->avc76 = 23;
        op->searchRange = 3;
        op->searchOption = codec == 3 ? 1 : 0;
        op->intraWeight = 400;
    }
    /* This H.264 option must come after both branches above, because it replaces rate control
       values that either may have set. */
    if (codec == 0 && (p->m_uiEncOptFlags & (1u << 10))) {
        op->rcIntervalMode = 0;
        op->rcBufSize = 0;
        op->initialDelay = 1000;
        op->gamma = 0;
        op->rcInterval = 0;
    }
    if (codec == 3) {
        /* The value 2 keeps bit 6 of the codec word clear during sequence initialisation; zero
           would set it. */
        op->codecParam[4] = 2;
    } else if (codec == 0) {
        if (p->m_iUseSpecificRcOption) {
            op->codecParam[0] = p->m_iConstrainedIntra;
            op->codecParam[1] = p->m_iDeblkDisable;
            op->codecParam[2] = p->m_iDeblkAlpha;
            op->codecParam[3] = p->m_iDeblkBeta;
            op->codecParam[4] = p->m_iDeblkChQpOffset;
        } else {
            op->codecParam[2] = 6;
            op->codecParam[4] = 10;
        }
        /* Pictures are coded in multiples of 16, and the crop hides the padding. A height of 1080
           leaves 8 over, so 8 lines are cropped at the bottom, while a width of 1920 needs none. */
        s32 rw = p->m_iPicWidth % 16, rh = p->m_iPicHeight % 16;
        op->cropRight = rw ? 16 - rw : 0;
        op->cropBottom = rh ? 16 - rh : 0;
        op->cropFlag = (op->cropRight || op->cropBottom) ? 1 : 0;
    } else if (codec == 10) {
        /* The header goes in front of the scan.  The buffer keeps its end:
         * it loses a kilobyte so the size stays whole kilobytes. */
        op->bitstreamBuffer += VPU_JPEG_SCAN_OFFSET;
        if (op->bitstreamBufferSize > 1024)
            op->bitstreamBufferSize -= 1024;
        op->jpgSourceFormat = p->m_iSourceFormat;
        vpu_jpeg_enc_defaults(op, p->m_iSourceFormat);
    }
    /* Each handle index has its own slice of the shared work area, so open instances do not
       overlap. */
    op->workBuf = p->m_BitWorkAddr_phys + VPU_INST_WORK_OFFSET + (u32)e->index * VPU_INST_WORK_SIZE;
    op->workBufSize = VPU_INST_WORK_SIZE;
    /* Drops any limit set above for codecs other than H.264. */
    if (codec != 0)
        op->qpLimit = 0;
    if (codec == 4)
        op->searchRange = 3;
}

/* One block serves every open and is still read after VPU_EncOpen returns, so two opens must not
   overlap. The instance keeps its own copy. */
static vpu_enc_open_param_t s_openParam;

/* Opens the instance, copies its geometry and registers into the handle entry, and runs sequence
   initialisation. The caller learns how many frame buffers to provide and how large each must be. */
codec_result_t vpu_enc_open_continue(vpu_handle_entry_t *e, VpuEncInitParams *p, VpuEncOpenOutput *out)
{
    if (p->m_uiEncOptFlags & VPU_ENC_OPT_TILED)
        p->m_bTiledMode = 1;
    set_register_bit((u32)p->m_bTiledMode << 2, BIT_FRAME_MEM_CTRL);
    build_open_param(e, p, &s_openParam);
    CodecInst *inst = NULL;
    int ret = VPU_EncOpen(&inst, &s_openParam);
    if (ret)
        return ret;
    e->inst = inst;
    e->picWidth = p->m_iPicWidth;
    e->picHeight = p->m_iPicHeight;
    /* Frame buffers use the padded size, while picWidth and picHeight keep the visible one. */
    e->fbWidth = (s32)align16((u32)p->m_iPicWidth);
    e->fbHeight = (s32)align16((u32)p->m_iPicHeight);
    e->format = p->m_iBitstreamFormat == 10 ? s_openParam.jpgSourceFormat : 0;
    vpu_enc_inst_t *c = ENC(inst);
    e->rdPtrReg = c->rdReg;
    e->wrPtrReg = c->wrReg;
    e->options = p->m_uiEncOptFlags;
    for (int k = 0; k < 6; k++) {
        c->secEnable[k] = 0;
        c->secAddr[k] = 0;
    }
    /* Must be set before the next call, because sequence initialisation uses it to decide whether
       the hardware is reset first. */
    inst->hwKind = e->hwKind;
    s32 minCount = 0;
    ret = VPU_EncGetInitialInfo(inst, &minCount);
    if (ret == RETCODE_CODEC_EXIT) {
        reset_library(e);
        return RETCODE_CODEC_EXIT;
    }
    if (ret)
        return ret;
    e->fbNeeded = minCount;
    int jpeg = p->m_iBitstreamFormat == 10;
    e->fbSize = GetFrameBufSize(jpeg ? e->format : 0, e->fbWidth, e->fbHeight, s_openParam.mapType);
    if (out) {
        /* Six buffers are added to the minimum, and two more for JPEG. That makes 2 + 6 = 8 for
           video and 0 + 6 + 2 = 8 for JPEG. */
        out->m_iFrameBufferCount = minCount + 6 + (jpeg ? 2 : 0);
        out->m_uiFrameBufferSize = e->fbSize;
    }
    e->bsPhysMinusVirt = (intptr_t)((uintptr_t)p->m_BitstreamBufferAddr - (uintptr_t)p->m_BitstreamBufferAddr_VA);
    return RETCODE_SUCCESS;
}

/* Lays out the caller's memory as frame buffers, copies the addresses into the handle entry and
   registers the first n as reference frames. The six after them serve as sources and work areas. */
static codec_result_t op_register(vpu_handle_entry_t *e, const VpuEncFbRequest *r)
{
    if (!r)
        return RETCODE_INVALID_PARAM;
    CodecInst *inst = e->inst;
    vpu_enc_inst_t *c = E(e);
    int idx = e->index;
    gEncFbRunAddr = r->m_FrameBufferStartAddr_phys;
    e->fbBasePhys = gEncFbRunAddr;
    int n = e->fbNeeded, map = c->op.mapType;
    int fmt = inst->codecMode == VPU_STD_MJPG_ENC ? c->jpeg.format : 0;
    int ret;
    /* Any layout from an earlier attempt is released first, so registration can be tried again. */
    FreeFrameBuffer(idx);
    if (map == VPU_MAP_MB_RASTER || map == VPU_MAP_MB_RASTER_FIELD) {
        /* With a tiled map only the n reference frames are tiled and the six extra buffers are
           allocated separately. Otherwise one call allocates all n + 6. */
        ret = AllocateMBRasterTiled(idx, e->codec, fmt, e->fbWidth, e->fbHeight, n, map, 0);
        if (!ret)
            ret = AllocateFrameBuffer_enc(idx, fmt, e->fbWidth, e->fbHeight, 6, c->op.chromaInterleave);
    } else {
        ret = AllocateFrameBuffer_enc(idx, fmt, e->fbWidth, e->fbHeight, n + 6, c->op.chromaInterleave);
    }
    if (ret)
        return ret;
    if (map) {
        SetTiledPicInfo(e->fbWidth, e->fbHeight);
        SetTiledMapType(map);
    }
    const vpu_enc_fb_area_t *a = &gEncFbArea[idx];
    for (int i = 0; i < n + 6 && i < VPU_MAX_FRAME_BUFFERS; i++) {
        e->fbPhys[i].luma = a->fb[i].lumaAddr;
        e->fbPhys[i].cb = a->fb[i].cbAddr;
        e->fbPhys[i].cr = a->fb[i].crAddr;
        e->fbPhys[i].mvcol = (u32)a->fb[i].lumaWidth;
        e->fbPhys[i].index = i;
    }
    /* The extra buffers have fixed roles. With n = 2, buffers 4 and 5 are passed as the two
       sub-sampled areas and buffer 6 as the data partition, paired with 0x100000. */
    u32 dp[2] = {a->fb[n + 4].lumaAddr, 0x100000};
    ret = VPU_EncRegisterFrameBuffer(inst, e->fbPhys, n, e->picWidth, a->fb[n + 2].lumaAddr, a->fb[n + 3].lumaAddr,
                                     inst->codecMode == VPU_STD_MP4_ENC ? dp : NULL);
    if (ret == RETCODE_CODEC_EXIT) {
        VPU_SWReset(0);
        ClearPendingInst();
        for (int i = 0; i < VPU_MAX_INSTANCES; i++)
            FreeFrameBuffer(i);
        reset_vpu_global_var(1);
        return RETCODE_CODEC_EXIT;
    }
    if (!ret)
        e->fbRegistered = n;
    return ret;
}

/* ---- H.264 SPS rewrite ---- */
int vpu_enc_sps_rewrite(vpu_handle_entry_t *e, u8 *h, u32 *len, u32 size)
{
    /* Replaces a known SPS with a prepared one for the same picture size and returns 1. If
       anything does not match exactly it returns 0 and leaves the header as it was. */
    vpu_enc_inst_t *c = E(e);
    u32 E3 = (e->options >> 4) & 3;
    if (!h || *len <= 3 || !E3)
        return 0;
    /* Option bits 4 and 5 multiply the frame rate, and zero there turns the rewrite off. A factor
       of 2 at 30 gives 60, which selects row 5. A rate with a denominator in its high half matches
       no entry. */
    u32 key = E3 * c->op.frameRateInfo;
    static const u32 rates[6] = {15, 24, 30, 48, 60, 120};
    int row = 0;
    for (int i = 0; i < 6; i++)
        if (rates[i] == key)
            row = i + 1;
    if (!row)
        return 0;
    /* Option bit 6 selects a second set of six rows, so row 5 becomes row 11. Row 0 is the
       reference the header is compared with. */
    if (e->options & (1u << 6))
        row += 6;
    static const s32 sizes[8][2] = {{176, 144}, {320, 240}, {352, 288},   {640, 480},
                                    {720, 480}, {1280, 720}, {1920, 1080}, {1920, 1088}};
    int block = -1;
    for (int b = 0; b < 8; b++)
        if (sizes[b][0] == c->op.picWidth && sizes[b][1] == c->op.picHeight)
            block = b;
    if (block < 0)
        return 0;
    const u8 *r0 = vpu_sps_rewrite[block][0];
    const u8 *rr = vpu_sps_rewrite[block][row];
    u32 from, newLen;
    const u8 *tmpl;
    /* Two lengths are accepted. If the header has exactly the recorded length, comparison starts
       one byte later in the template and replacement starts at byte 7. If it is one byte longer,
       both the starting point and the new length shift by one. */
    if (*len == r0[0]) {
        tmpl = r0 + 3;
        from = 7;
        newLen = r0[1];
    } else {
        tmpl = r0 + 2;
        from = 8;
        newLen = r0[1] + 1u;
        if (*len != r0[0] + 1u)
            return 0;
    }
    /* Every byte must agree before any is changed, so an unexpected header is never half
       rewritten. */
    for (u32 i = 0; i < *len; i++)
        if (h[i] != tmpl[i])
            return 0;
    /* The longer SPS must fit the caller's buffer. */
    if (newLen > size || newLen > VPU_SPS_ROW_BYTES + from - 8)
        return 0;
    /* The bytes before this point are the same in both versions and stay. The tail comes from byte
       8 of the chosen row, whichever length matched. */
    for (u32 i = from; i < newLen; i++)
        h[i] = rr[8 + (i - from)];
    *len = newLen;
    return 1;
}

/* Writes one stream header into the caller's buffer and returns its address and length in the same
   request. An H.264 SPS may then be exchanged for a longer one. */
static codec_result_t op_put_header(vpu_handle_entry_t *e, VpuEncHeaderRequest *r)
{
    if (!r)
        return RETCODE_INVALID_PARAM;
    CodecInst *inst = e->inst;
    int cmd, type;
    switch (r->m_iHeaderKind) {
    /* Kinds 0 to 2 are passed through as the header type, while 16 and 17 are mapped to types 0
       and 1. */
    case 0: case 1: case 2: cmd = 28; type = r->m_iHeaderKind; break;
    case 16: cmd = 29; type = 0; break;
    case 17: cmd = 29; type = 1; break;
    default: return RETCODE_INVALID_PARAM;
    }
    vpu_enc_header_t h = {type, r->m_Addr_phys, r->m_Addr_virt, r->m_uiSize};
    /* The command overwrites h.size with the header length, so the room is saved for the rewrite's
       size check. */
    u32 room = r->m_uiSize;
    int ret = VPU_EncGiveCommand(inst, cmd, &h);
    if (ret == RETCODE_CODEC_EXIT) {
        vpu_enc_clear_pending(e, 0x10000);
        return ret;
    }
    if (ret)
        return ret;
    if (r->m_iHeaderKind == 16 && r->m_Addr_virt) {
        /* The header may begin at a different physical address than requested, so the virtual
           pointer is moved by the same distance and the room shrinks with it. */
        u8 *virt = (u8 *)r->m_Addr_virt + (h.addr - r->m_Addr_phys);
        vpu_enc_sps_rewrite(e, virt, &h.size, room - (h.addr - r->m_Addr_phys));
    }
    r->m_uiSize = h.size;
    r->m_Addr_phys = h.addr;
    return RETCODE_SUCCESS;
}

/* Stores a 32-bit address as a 64-bit big-endian value: 0x12345678 becomes four zero bytes
   followed by 12 34 56 78. */
static void put_be64(u8 *p, u32 v)
{
    p[0] = p[1] = p[2] = p[3] = 0;
    p[4] = (u8)(v >> 24);
    p[5] = (u8)(v >> 16);
    p[6] = (u8)(v >> 8);
    p[7] = (u8)v;
}

/* Encodes one picture from start to finish. Parameter changes come first, then any header placed
   ahead of the picture, then the start, the wait and the output. A failed parameter change ends
   the call before a picture is started. */
static codec_result_t op_encode(vpu_handle_entry_t *e, VpuEncInput *in, VpuEncOutput *out)
{
    if (!in || !out)
        return RETCODE_INVALID_PARAM;
    CodecInst *inst = e->inst;
    vpu_enc_inst_t *c = E(e);
    int jpeg = inst->codecMode == VPU_STD_MJPG_ENC;
    u32 pre = 0;
    int ret;
    u32 fl = in->m_uiChangeFlags;
    /* Bit 0 must be set for any other change bit to count. Bit rate and frame rate are
       alternatives, and the bit rate wins if both are flagged. */
    if (fl & 1) {
        if (fl & 2) {
            u32 v = (u32)in->m_iNewBitRate;
            ret = VPU_EncGiveCommand(inst, 38, &v);
            if (ret)
                return ret;
        } else if (fl & 4) {
            u32 v = (u32)in->m_iNewFrameRate;
            ret = VPU_EncGiveCommand(inst, 39, &v);
            if (ret)
                return ret;
            /* For codec 3 a new frame rate also needs a new header, which is written at the start
               of the output so that the picture follows it. */
            if (e->codec == 3) {
                vpu_enc_header_t h = {0, in->m_OutAddr_phys, in->m_OutAddr_virt, in->m_uiOutSize};
                ret = VPU_EncGiveCommand(inst, 28, &h);
                if (ret)
                    return ret;
                pre = h.size;
                /* The picture must start on an 8-byte boundary or CheckEncParam refuses it. A
                   29-byte header gets 3 zero bytes and the picture starts at 32. */
                if (!c->op.ringBufferEnable && (pre & 7) && in->m_OutAddr_virt) {
                    u32 pad = 8 - (pre & 7);
                    vpu_memset((u8 *)in->m_OutAddr_virt + pre, 0, pad, 1);
                    pre += pad;
                }
            }
        }
        if (fl & 8) {
            u32 v = (u32)in->m_iNewGop;
            ret = VPU_EncGiveCommand(inst, 36, &v);
            if (ret)
                return ret;
        }
    }
    vpu_enc_param_t pp;
    vpu_local_mem_set(&pp, 0, sizeof pp, 0);
    pp.srcLuma = in->m_SrcLuma;
    pp.srcCb = in->m_SrcCb;
    pp.srcCr = in->m_SrcCr;
    /* The source index is the first one after the registered reference frames. */
    pp.srcIndex = e->fbNeeded;
    pp.srcStride = e->fbWidth;
    pp.forceIntra = in->m_iForceIntra;
    pp.quant = in->m_iQuant;
    pp.outAddr = in->m_OutAddr_phys + pre;
    pp.outSize = in->m_uiOutSize;
    if (jpeg) {
        /* The JPEG header is written before the start so that its length is known and the output
           address can be moved past it. */
        vpu_enc_header_t h = {0, in->m_OutAddr_phys, in->m_OutAddr_virt, in->m_uiOutSize};
        ret = VPU_EncGiveCommand(inst, 31, &h);
        if (ret)
            return ret;
        /* Up to the scan: fill, not what the buffer held (a shorter grey
         * header would leave an earlier picture's tables and frame there). */
        u32 scan = in->m_uiOutSize < VPU_JPEG_SCAN_OFFSET ? in->m_uiOutSize : VPU_JPEG_SCAN_OFFSET;
        if (h.size < scan)
            vpu_memset((u8 *)in->m_OutAddr_virt + h.size, 0xFF, scan - h.size, 1);
        pp.outAddr += h.size;
    }
    if ((fl & 1) && (fl & 16)) {
        u32 v = (u32)in->m_iQuant;
        ret = VPU_EncGiveCommand(inst, 37, &v);
        if (ret)
            return ret;
    }
    if (in->m_bMbReport && in->m_MbArea_virt) {
        pp.reportArea = hu_virt_to_phys(in->m_MbArea_virt);
        /* The first 32 bytes of the report area are a control block holding the address of the
           data, which begins right after it. */
        put_be64((u8 *)in->m_MbArea_virt + 8, in->m_MbReport_phys + 32);
        pp.mbReport = 1;
    }
    if (in->m_bSliceReport && in->m_SliceArea_virt) {
        pp.reportArea = hu_virt_to_phys(in->m_SliceArea_virt);
        put_be64((u8 *)in->m_SliceArea_virt + 16, in->m_SliceReport_phys + 32);
        pp.sliceReport = 1;
    }
    ret = VPU_EncStartOneFrame(inst, &pp);
    if (ret)
        return ret;
    if (jpeg) {
        if (vpu_jpeg_wait_done(4))
            return reset_library(e);
    } else {
        u32 reason = 0;
        int w = vpu_wait(VPU_WAIT_REASON, &reason);
        /* A stopped wait drops the software state without resetting the hardware. The other
           failures below also reset the VPU and clear the interrupt. */
        if (w == VPU_WAIT_STOPPED) {
            ClearPendingInst();
            for (int i = 0; i < VPU_MAX_INSTANCES; i++)
                FreeFrameBuffer(i);
            reset_vpu_global_var(1);
            return RETCODE_CODEC_EXIT;
        }
        if (w != VPU_WAIT_DONE) {
            VPU_SWReset(0);
            ClearPendingInst();
            for (int i = 0; i < VPU_MAX_INSTANCES; i++)
                FreeFrameBuffer(i);
            reset_vpu_global_var(1);
            VpuWriteReg(BIT_INT_REASON, 0);
            VpuWriteReg(BIT_INT_CLEAR, 1);
            return RETCODE_CODEC_EXIT;
        }
        /* The interrupt came for something other than a finished picture. The reason is
           acknowledged first, so that it is not left for the next wait. */
        if (!(reason & INT_BIT_PIC_RUN)) {
            VpuWriteReg(BIT_INT_REASON, 0);
            VpuWriteReg(BIT_INT_CLEAR, 1);
            if (reason & INT_BIT_BUF_EMPTY) {
                ClearPendingInst();
                return RETCODE_FRAME_NOT_COMPLETE;
            }
            if (reason & INT_BIT_BUF_FULL)
                return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
            return RETCODE_FAILURE;
        }
    }
    if (!jpeg) {
        VpuWriteReg(BIT_INT_REASON, 0);
        VpuWriteReg(BIT_INT_CLEAR, 1);
    }
    vpu_enc_output_t o;
    vpu_local_mem_set(&o, 0, sizeof o, 0);
    ret = VPU_EncGetOutputInfo(inst, &o);
    if (ret)
        return ret;
    u32 addr = o.bsAddr, bytes = o.bsSize;
    /* The hardware reports only the picture, so the range is widened backwards to cover the header
       and padding written in front of it. */
    if (pre) {
        addr -= pre;
        bytes += pre;
    }
    vpu_local_mem_set(out, 0, sizeof *out, 0);
    out->m_Addr_phys = addr;
    /* The virtual address keeps the same offset from the start of the output buffer as the
       physical one. */
    out->m_Addr_virt = (u8 *)in->m_OutAddr_virt + ((intptr_t)addr - (intptr_t)in->m_OutAddr_phys);
    out->m_uiBytes = bytes;
    out->m_iPicType = o.picType;
    out->m_uiSliceCount = o.sliceCount;
    out->m_uiWord14C = o.word14C;
    if (in->m_bSliceReport && in->m_SliceArea_virt && o.sliceCount > 1) {
        const u32 *area = in->m_SliceArea_virt;
        out->m_uiSliceEntries = area[5] & 0xFFFF;
        if (area[4] >= in->m_SliceReport_phys + 32)
            out->m_SliceReport = (u8 *)in->m_SliceArea_virt + (area[4] - in->m_SliceReport_phys);
    }
    if (in->m_bMbReport) {
        out->m_MbReport = (u8 *)in->m_MbArea_virt + 32;
        /* Four bytes for each 16x16 block, counting partial blocks as whole. A 1920x1080 picture
           gives 120 * 68 * 4 = 32640. */
        out->m_uiMbReportSize = ((u32)e->picWidth + 15) / 16 * (((u32)e->picHeight + 15) / 16) * 4;
    }
    /* The output structure is complete in both cases, so RETCODE_ENC_END_OF_PICTURE is not a
       failure. */
    return o.eop ? RETCODE_ENC_END_OF_PICTURE : RETCODE_SUCCESS;
}

static codec_result_t op_close(vpu_handle_entry_t *e)
{
    if (!gInitFirst)
        return RETCODE_NOT_INITIALIZED;
    CodecInst *inst = e->inst;
    int ret = VPU_EncClose(inst);
    if (ret == RETCODE_CODEC_EXIT) {
        VPU_SWReset(0);
        vpu_enc_clear_pending(e, 0x10000);
        return ret;
    }
    if (ret == RETCODE_FRAME_NOT_COMPLETE) {
        /* Our own frame is in flight: stop it and close again. */
        VPU_SWReset2();
        /* While the instance is still pending the second close would be refused like the first. */
        ClearPendingInst();
        VPU_EncClose(inst);
    }
    /* The slot's layout is emptied before the handle is freed, while e->index may still be read. */
    gEncFbArea[e->index].total = 0;
    gEncFbArea[e->index].count = 0;
    gEncFbArea[e->index].next = 0;
    free_vpu_handle(e);
    return ret;
}

/* Entry point for encoder requests. Operations shared with other codecs are taken by
   vpu_common_operation first, and the rest need a valid handle with a live instance. The meaning
   of p1 depends on the operation, and p2 is passed on only for encoding. */
codec_result_t vpu_enc_operation(int Op, codec_handle_t *pHandle, void *p1, void *p2)
{
    codec_result_t common;
    if (vpu_common_operation(Op, pHandle, vpu_enc_clear_pending, &common))
        return common;
    vpu_handle_entry_t *e = vpu_handle_lookup(pHandle);
    if (!e || CheckEncInstanceValidity(e->inst))
        return RETCODE_INVALID_HANDLE;
    switch (Op) {
    case VPU_ENC_OP_REG_FRAME_BUFFER:
        return op_register(e, p1);
    case VPU_ENC_OP_PUT_HEADER:
        return op_put_header(e, p1);
    case VPU_ENC_OP_ENCODE:
        return op_encode(e, p1, p2);
    case VPU_DEC_OP_CLOSE:
        return op_close(e);
    default:
        return RETCODE_INVALID_COMMAND;
    }
}
