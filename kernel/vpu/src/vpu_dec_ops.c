/* Decoder operations: the open after the shared steps, sequence
 * initialisation, picture decoding, registration and the bitstream and
 * life-cycle operations behind qvr_vpu_dec. */
#include "vpu_dec.h"
#include "vpu_enc.h"

/* Takes a handle entry from open parameters to decoded pictures. The open step turns the caller's
   options into parameter words and work areas; sequence initialisation reports the stream's
   properties and stores the frame-buffer size and count in the entry; decoding positions the
   stream, starts or resumes a picture, waits for the unit and fills the output. They run in that
   order, because decoding checks pictures and indexes against what initialisation and registration
   left in the entry. A decode call can return with a picture unfinished, and the next call then
   continues it. */
u32 gVpuDecInfo[VPU_DEC_INFO_WORDS];

static vpu_dec_inst_t *D(vpu_handle_entry_t *e) { return DEC(e->inst); }
static int codec_of(vpu_handle_entry_t *e) { return (int)D(e)->head.openParam[DOP_CODEC]; }
/* The alignment must be a power of two; align(1080, 16) is 1095 with the low four bits cleared,
   which is 1088. */
static u32 align(u32 v, u32 a) { return (v + a - 1) & ~(a - 1); }

void vpu_dec_clear_pending(vpu_handle_entry_t *e, u32 value)
{
    (void)e;
    /* Bit 0 asks for the interrupt to be acknowledged, and bits 16 to 23 are handed to
       reset_vpu_global_var. The 0x10000 from reset_library therefore passes 1 and leaves the
       interrupt alone. */
    if (value & 1) {
        VpuWriteReg(BIT_INT_REASON, 0);
        VpuWriteReg(BIT_INT_CLEAR, 1);
    }
    ClearPendingInst();
    reset_vpu_global_var((int)((value >> 16) & 0xFF));
}

/* A hung VPU: reset it and forget every instance; the driver reopens. */
static int reset_library(vpu_handle_entry_t *e)
{
    /* The reset has to finish before the bookkeeping is cleared, or a new user could start on a
       unit that is still resetting. */
    VPU_SWReset(0);
    vpu_wait(VPU_WAIT_NOT_BUSY, NULL);
    vpu_dec_clear_pending(e, 0x10000);
    return RETCODE_CODEC_EXIT;
}

int IsSupportInterlaceMode(int std, const vpu_dec_initial_info_t *info)
{
    switch (std) {
    /* Profile 66 is H.264 Baseline, which has no interlaced coding. */
    case 0: return info->profile != 66;
    case 1: return info->profile > 1;
    case 2: case 7: return 1;
    case 3:
        /* Bit 7 of the level selects a different rule and is then removed from the caller's
           structure, so the level read after this call lacks it: 0x88 becomes 8, and with profile
           0 the answer is no. */
        if (info->level & 0x80) {
            ((vpu_dec_initial_info_t *)info)->level &= ~0x80;
            return !(info->level == 8 && info->profile == 0);
        }
        return info->profile != 1;
    case 6: return info->profile != 8;
    default: return 0;
    }
}

/* ---- open, after the codec and hardware checks ---- */
codec_result_t vpu_dec_open_continue(vpu_handle_entry_t *e, const VpuDecInitParams *p)
{
    u32 opt = p->m_uiDecOptFlags;
    int codec = p->m_iBitstreamFormat;
    u32 op[VPU_DEC_OPEN_WORDS];
    vpu_local_mem_set(op, 0, sizeof op, 0);
    /* Codec 14 is opened as codec 0 with the extension word set. The word ends up as the
       instance's aux value, which later selects the extension output in fill_extra. */
    op[DOP_CODEC] = codec == 14 ? 0 : (u32)codec;
    op[DOP_EXTENSION] = codec == 14;
    op[DOP_BS_START] = p->m_BitstreamBufAddr_phys;
    op[DOP_BS_SIZE] = (u32)p->m_iBitstreamBufSize;
    op[DOP_BS_VIRT] = (u32)(uintptr_t)p->m_BitstreamBufAddr_virt;
    if (codec == 3)
        op[DOP_DEBLOCK] = opt & 1;
    if (codec == 3) {
        /* Bits 23 to 25 carry the class. The values 4 and 7 are not passed on and leave the word
           at 0, as no class does. */
        u32 cls = (opt >> 23) & 7;
        if (cls == 1 || cls == 2 || cls == 3 || cls == 5 || cls == 6)
            op[DOP_MP4_CLASS] = cls;
        op[DOP_MP4_BIT3] = (opt & 2) ? 0 : 1;
    } else if (codec == 9) {
        op[DOP_MP4_CLASS] = 256;
    }
    if ((codec == 0 || codec == 14) && (opt & 8))
        op[DOP_AVC_OUTPUT_FLAG] = 1;
    /* Reordering is on unless option bit 2 turns it off, and that bit counts only for codecs 0, 1
       and 14. */
    op[DOP_REORDER] = ((codec == 0 || codec == 14 || codec == 1) && (opt & 4)) ? 0 : 1;
    op[DOP_RECOVERY] = (opt >> 4) & 1;
    if (p->m_iFilePlayEnable)
        op[DOP_SEQ_RECORD] = (opt >> 26) & 1;
    op[DOP_OPT_BIT10] = (opt >> 10) & 1;
    op[DOP_CBCR_INTERLEAVE] = (u32)p->m_bCbCrInterleaveMode;
    op[DOP_FRAME_BIT12] = 1;
    op[DOP_PIC_AT_A_TIME] = (u32)p->m_iFilePlayEnable;
    /* File play 0 becomes mode 0, where the stream buffer is a ring; 2 becomes mode 1 and other
       values mode 2, where each call supplies its own data. */
    s32 mode = p->m_iFilePlayEnable == 0 ? 0 : p->m_iFilePlayEnable == 2 ? 1 : 2;
    op[DOP_BS_MODE] = (u32)mode;
    if (codec == 0 || codec == 14) {
        /* Codecs 0 and 14 work in a buffer of the caller's own, at least 512 KB long. The others
           get a slice of the common work area chosen by the handle index, so two open handles with
           different indexes do not overlap. */
        if (p->m_iReg264WorkBufSize < 0x80000)
            return RETCODE_INSUFFICIENT_BUFFER;
        op[DOP_WORK_ADDR] = p->m_Reg264WorkBufAddr_phys;
        op[DOP_WORK_SIZE] = (u32)p->m_iReg264WorkBufSize;
    } else {
        op[DOP_WORK_ADDR] = p->m_BitWorkAddr_phys + VPU_INST_WORK_OFFSET + (u32)e->index * VPU_INST_WORK_SIZE;
        op[DOP_WORK_SIZE] = VPU_INST_WORK_SIZE;
    }
    CodecInst *inst = NULL;
    /* The entry is changed only after this succeeds, so a failed open leaves its previous
       contents. */
    int ret = VPU_DecOpen(&inst, op);
    if (ret)
        return ret;
    inst->hwKind = e->hwKind;
    vpu_dec_inst_t *d = DEC(inst);
    e->inst = inst;
    /* Holds the translated number, so a handle opened with codec 14 shows 0 here. */
    e->codec = (s32)op[DOP_CODEC];
    e->rdPtrReg = d->rdReg;
    e->wrPtrReg = d->wrReg;
    d->userEnable = p->m_bEnableUserData;
    e->resolution = p->m_iResolution;
    e->options = opt;
    /* In unsigned arithmetic: in 32 bits a buffer mapped above 2 GB would
     * overflow a signed difference. */
    e->bsPhysMinusVirt = (intptr_t)((uintptr_t)p->m_BitstreamBufAddr_phys - (uintptr_t)p->m_BitstreamBufAddr_virt);
    e->bsMode = mode;
    e->format = 0;
    /* Has to happen at open, because command 24 is refused once the sequence has been initialised. */
    if (e->codec == 0 && (opt & 0x20)) {
        u32 v = 6;
        VPU_DecGiveCommand(inst, 24, &v);
    }
    if (e->codec != 10) {
        for (int k = 0; k < 6; k++) {
            d->secEnable[k] = 0;
            d->secAddr[k] = 0;
        }
        /* The base is rounded up to 256 bytes, and the areas placed in the work buffer are offsets
           from it. */
        u32 B = align(p->m_BitWorkAddr_phys + VPU_SEC_AREA_OFFSET, 256);
        u32 sel = (opt >> 21) & 3;
        for (int k = 0; k < 4; k++)
            d->secEnable[k] = 1;
        /* Selection 1 puts the first two areas at fixed addresses and keeps the third in the work
           buffer; selection 2 puts all three at fixed addresses. The fourth stays in the work
           buffer in each case. */
        if (sel == 1 || sel == 2) {
            d->secAddr[0] = 0x10001000u;
            d->secAddr[1] = 0x10005400u;
            d->secAddr[2] = sel == 1 ? B + 0x8000 : 0x10009000u;
        } else {
            d->secAddr[0] = B;
            d->secAddr[1] = B + 0x4400;
            d->secAddr[2] = B + 0x8000;
        }
        d->secAddr[3] = B + 0xF800;
        /* Standard 1 needs two more areas; for the others their enables stay 0 from the loop
           above. */
        if (d->std == 1) {
            d->secEnable[4] = d->secEnable[5] = 1;
            d->secAddr[4] = B + 0x17000;
            d->secAddr[5] = B + 0x1C000;
        }
        d->secSize = 0x1D800;
    }
    return RETCODE_SUCCESS;
}

/* ---- sequence initialisation ---- */
static int error_detail(int std, int codec, u32 flags, int *mapped)
{
    /* The first matching row wins, so the order matters: standard 0 with flags 0x2020 gives 110
       from the 0x20 row, not 102 from the 0x2000 row. */
    static const struct {
        s8 std, codec; /* codec -1: any, -2: any but 4 */
        u32 flag;
        s16 detail;
    } table[] = {
        {0, -1, 0x20, 110}, {0, -1, 0x40, 110}, {0, -1, 0x40000, 110}, {0, -1, 0x80000, 110},
        {0, -1, 0x2000, 102}, {0, -1, 0x4000, 102}, {0, -1, 0x20000, 102},
        {1, -1, 0x8, 120},
        {2, -1, 0x40, 150}, {2, -1, 0x80, 150}, {2, -1, 0x100, 150}, {2, -1, 0x10000, 151},
        {2, -1, 0x20000, 152}, {2, -1, 0x40000, 153},
        {3, 4, 0x8, 130}, {3, 4, 0x10, 131}, {3, 4, 0x40, 132}, {3, 4, 0x80, 133}, {3, 4, 0x100, 134},
        {3, 4, 0x200, 135}, {3, 4, 0x800, 136}, {3, 4, 0x10000, 137}, {3, 4, 0x20000, 138},
        {3, 4, 0x40000000, 139},
        {3, -2, 0x200, 140}, {3, -2, 0x400, 141}, {3, -2, 0x2000, 142}, {3, -2, 0x200000, 144},
        {3, -2, 0x400000, 145}, {3, -2, 0x800000, 146}, {3, -2, 0x40000000, 148},
        {4, -1, 0x2, 160}, {4, -1, 0x4, 161},
        {5, -1, 0x2, 170},
    };
    *mapped = 0;
    if (std > 7)
        return 17;
    for (unsigned i = 0; i < sizeof table / sizeof table[0]; i++) {
        if (table[i].std != std || !(flags & table[i].flag))
            continue;
        /* Codec 4 shares standard 3 with other codecs but has its own meaning for the flags: 0x200
           is 135 for codec 4 and 140 for the rest. */
        if (table[i].codec == 4 && codec != 4)
            continue;
        if (table[i].codec == -2 && codec == 4)
            continue;
        *mapped = 1;
        return table[i].detail;
    }
    /* With *mapped still 0 the caller works out a detail of its own from the raw flags. */
    return 0;
}

/* A refused sequence leaves no frame-buffer geometry to register with. */
static int refuse_sequence(vpu_handle_entry_t *e, u32 *info, u32 detail, int ret)
{
    e->fbWidth = e->fbHeight = 0;
    e->fbSize = 0;
    info[91] = detail;
    return ret;
}

static u32 jpeg_scale_size(u32 w, u32 h, u32 f)
{
    /* Formats 0 and 1 halve the chroma width, and 0 and 2 halve its height. For 640x480, format 0
       gives 307200 + 153600 = 460800 bytes, formats 1 and 2 give 614400, and others 921600. */
    u32 u = (f == 0 || f == 1) ? 2 : 1, v = (f == 0 || f == 2) ? 2 : 1;
    return h * (w / u) / v * 2 + w * h;
}

int vpu_dec_seq_init(vpu_handle_entry_t *e, u32 *info)
{
    CodecInst *inst = e->inst;
    vpu_dec_inst_t *d = DEC(inst);
    /* 0x1E0 is a result register of the picture another instance runs. */
    if (!GetPendingInst() || GetPendingInst() == inst)
        VpuWriteReg(0x1E0, 0);
    /* The setter refuses modes other than 0, so it is called only there. */
    if (d->mode == 0)
        VPU_DecSetEscSeqInit(inst, 1);
    vpu_dec_initial_info_t ii;
    vpu_local_mem_set(&ii, 0, sizeof ii, 0);
    int ret = VPU_DecGetInitialInfo(inst, &ii);
    /* A hung unit is reset and the library state cleared, so the instance cannot be used
       afterwards. Detail 103 reports this case. */
    if (ret == RETCODE_CODEC_EXIT) {
        VPU_SWReset(0);
        vpu_wait(VPU_WAIT_NOT_BUSY, NULL);
        ClearPendingInst();
        reset_vpu_global_var(1);
        info[91] = 103;
        return RETCODE_CODEC_EXIT;
    }
    /* Returned before the entry or the info words are touched, so earlier results stay as they
       were. */
    if (ret == RETCODE_FRAME_NOT_COMPLETE)
        return ret;
    /* Placed before the error check so that the picture size is kept even when initialisation
       fails. */
    if (d->std == 7 && d->aux == 0) {
        d->info.picWidth = ii.picWidth;
        d->info.picHeight = ii.picHeight;
    }
    if (ret) {
        /* Unless another instance had the unit, the register was zeroed before the call, so bits
           found here come from this attempt. */
        u32 flags = VpuReadReg(0x1E0);
        int mapped;
        int detail = error_detail(d->std, codec_of(e), flags, &mapped);
        if (mapped) {
            info[91] = (u32)detail;
            if (d->std == 1)
                info[87] = 5;
            /* A recognised flag replaces the library's own code with RETCODE_NOT_SUPPORTED; the
               detail word carries the exact cause. */
            return RETCODE_NOT_SUPPORTED;
        }
        /* Cases without a table row go from the specific to the general: bit 31, the size bits
           0x16000, a bad stride, and finally the raw flags themselves. */
        if (d->std > 7)
            info[91] = 17;
        else if ((s32)flags < 0)
            info[91] = 31;
        else if (flags & 0x16000)
            info[91] = 102;
        else if (ret == RETCODE_INVALID_STRIDE)
            info[91] = 100;
        else
            info[91] = flags;
        return ret;
    }
    int jpeg = codec_of(e) == 10;
    if (!jpeg && ii.support != 1)
        return refuse_sequence(e, info, 104, RETCODE_NOT_SUPPORTED);
    /* A count the frame-buffer tables cannot hold is refused before it is
     * added to. */
    if (ii.minFrameBufferCount < 0 || ii.minFrameBufferCount > VPU_MAX_FRAME_BUFFERS)
        return refuse_sequence(e, info, 0, RETCODE_INSUFFICIENT_FRAME_BUFFERS);
    s32 F = ii.minFrameBufferCount;
    s32 interlace = ii.streamFlags[0];
    s32 profile = ii.profile, level = ii.level;
    /* Spare buffers are added to the stream's minimum. A progressive standard 0 stream with
       minimum 4 and no output flag gets 4 + 1, then 1 more for being below 16, so 6; with the
       output flag it gets 9. */
    if (d->std == 0) {
        if (!interlace)
            F += d->head.openParam[DOP_AVC_OUTPUT_FLAG] ? 4 : 1;
        if (F < 16)
            F += 1;
    } else if (d->std >= 1 && d->std <= 3) {
        F += 1;
    } else if (d->std == 5) {
        /* Standard 5 codes its profile and level differently, so they are turned into small
           indexes: level 34 becomes 2, and unlisted values become 5. Its interlace flag has the
           opposite sense and is inverted. */
        profile = profile == 32 ? 0 : 1;
        switch (level) {
        case 16: level = 0; break;
        case 32: level = 1; break;
        case 34: level = 2; break;
        case 64: level = 3; break;
        case 66: level = 4; break;
        default: level = 5; break;
        }
        interlace = !interlace;
    }
    info[0] = (u32)ii.picWidth;
    info[1] = (u32)ii.picHeight;
    info[2] = (u32)ii.frameRateNum;
    info[3] = (u32)ii.frameRateDen;
    info[6] = (u32)ii.avcSize[0];
    info[7] = (u32)ii.avcSize[1];
    /* With no cropping at all the four words are left as the caller had them, so they should be
       set before the call. */
    if (ii.cropLeft || ii.cropTop || ii.cropRight || ii.cropBottom) {
        info[8] = (u32)ii.cropLeft;
        info[9] = (u32)ii.cropTop;
        info[10] = (u32)ii.cropRight;
        info[11] = (u32)ii.cropBottom;
    }
    info[12] = ii.avcSignal[8];
    info[13] = ii.avcSignal[5];
    info[14] = ii.avc194[0];
    info[15] = ii.avc194[1];
    for (int i = 0; i < 5; i++)
        info[44 + i] = (u32)ii.streamFlags[1 + i];
    info[49] = (u32)ii.frameBufDelay;
    for (int i = 0; i < 3; i++)
        info[50 + i] = ii.mp2Colour[i];
    info[82] = (u32)ii.mp4Flags[0];
    info[83] = (u32)ii.mp4Flags[1];
    info[84] = (u32)ii.mp4Flags[2];
    info[85] = (u32)ii.mp4Flags[4];
    info[86] = (u32)ii.streamFlags[6];
    info[87] = (u32)profile;
    info[88] = (u32)level;
    info[89] = (u32)interlace;
    info[90] = (u32)ii.word1C8;
    info[92] = jpeg ? (u32)ii.jpgSourceFormat : 0;
    info[103] = d->std == 0 ? (u32)ii.avcBitDepthWord : 0xFFFFFFFFu;
    e->picWidth = ii.picWidth;
    e->picHeight = ii.picHeight;
    e->dirState[0] = (u8)ii.frameBufDelay;
    if (jpeg)
        e->format = ii.jpgSourceFormat;
    /* The checks on size come after the info words are filled, so a refused stream still reports
       its dimensions. This minimum holds for JPEG too, while the maximum below does not. */
    if (ii.picWidth < 48 || ii.picHeight < 32)
        return refuse_sequence(e, info, 101, RETCODE_INVALID_STRIDE);
    s32 maxW = e->resolution == 1 ? 1280 : e->resolution == 2 ? 720 : 2032;
    if (!jpeg && (ii.picWidth > maxW || ii.picHeight > 4096))
        return refuse_sequence(e, info, 102, RETCODE_INVALID_STRIDE);
    if (d->head.openParam[DOP_DEBLOCK]) {
        /* Takes off the spare buffer added above and doubles the rest: a minimum of 3 gives F = 4,
           then 2 * 3 = 6. The cap is 32. */
        F = 2 * (F - 1);
        if (F > 32)
            F = 32;
    }
    info[4] = (u32)F;
    e->fbNeeded = F;
    /* The height is rounded to 32 lines, not 16, so 1920x1080 is stored as 1920x1088. */
    u32 W = align((u32)ii.picWidth, 16), H = align((u32)ii.picHeight, 32);
    /* With option bit 16, standards 0 to 2 get buffers of one fixed size for the chosen resolution
       instead of the picture's own. A picture with a larger area is refused. */
    if (d->std <= 2 && (e->options & (1u << 16))) {
        u32 cw, ch, area;
        if (e->resolution == 1) {
            cw = 1280; ch = 736; area = 0xE6000;
        } else if (e->resolution == 2) {
            cw = 720; ch = 576; area = 414720;
        } else {
            cw = 1920; ch = 1088; area = 0x1FE000;
        }
        if (W * H > area)
            return refuse_sequence(e, info, 102, RETCODE_INVALID_STRIDE);
        W = cw;
        H = ch;
    }
    u32 S;
    if (jpeg) {
        u32 f = info[92];
        u32 sizes[4];
        /* One size for each scale from full down to an eighth, with 16 extra lines in each. */
        sizes[0] = jpeg_scale_size(W & 0xFFF0, H + 16, f);
        for (int s = 1; s <= 3; s++) {
            u32 w = W >> s;
            /* Formats 2 to 4 round the scaled width up to 16 and the others round it down: for W =
               1008 at half scale, 504 becomes 512 or 496. */
            w = (f >= 2 && f <= 4) ? align(w & ~7u, 16) : (w & ~15u);
            u32 h = s == 1 ? (H >> 1) + 16 : align(H >> s, 16) + 16;
            sizes[s] = jpeg_scale_size(w, h, f);
        }
        for (int s = 0; s < 4; s++)
            info[94 + s] = sizes[s];
        S = sizes[0];
    } else {
        u32 hh = (H + 1) / 2, hw = (W + 1) / 2;
        S = align(2 * hh * W + 2 * hw * hh, 8);
    }
    /* Adds about a fifth of the picture size and 1024 bytes. For 1920x1088, S is 3133440, the
       fifth is 626688 and the total is 3761152. */
    u32 size = S + align((S + 3) / 5, 8) + 1024;
    info[5] = size;
    /* Stored only once the checks have passed; decoding later compares picture sizes with these
       dimensions. */
    e->fbSize = size;
    e->fbWidth = (s32)W;
    e->fbHeight = (s32)H;
    return RETCODE_SUCCESS;
}

/* ---- picture decoding ---- */
#define OUT1(o, byte) ((o)->m_Word[(byte) / 4])
/* The second word array starts at byte 476 of the output, so offset 504 selects element 7. Offsets
   are in bytes and must be multiples of 4. */
#define OUT2(o, byte) ((o)->m_Word2[((byte) - 476) / 4])

/* VP8 header fields and H.264 extension values; layout in vpu_lib.h. */
static void fill_extra(const vpu_dec_inst_t *d, const vpu_dec_output_t *o, VpuDecOutput *out, s32 interlaced)
{
    if (d->std == 7 && d->aux == 2) {
        /* Each field is given by its lowest bit and its width, so the third one is the 14 bits
           from bit 14 to bit 27. */
        static const u8 lo[4] = {30, 28, 14, 0}, w[4] = {2, 2, 14, 14};
        for (int i = 0; i < 4; i++)
            OUT1(out, 328 + 4 * i) = (s32)((o->word1F0 >> lo[i]) & ((1u << w[i]) - 1));
        for (int i = 0; i < 4; i++)
            OUT1(out, 344 + 4 * i) = (s32)((o->vp8Header >> (8 * i)) & 0xFF);
    }
    if (d->std != 0)
        return;
    if (d->aux) {
        OUT1(out, 364) = (s32)(o->word1B8 & 1);
        OUT1(out, 368) = (s32)((o->word1B8 >> 1) & 1);
        OUT1(out, 372) = o->sei;
        /* The same scheme for the extension word: 6 bits, then 7 bits from bit 6, then nine single
           flags from bit 13 on. */
        static const u8 alo[11] = {0, 6, 13, 14, 15, 16, 17, 18, 19, 20, 21};
        static const u8 aw[11] = {6, 7, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        for (int i = 0; i < 11; i++)
            OUT1(out, 376 + 4 * i) = (s32)((o->word1A0 >> alo[i]) & ((1u << aw[i]) - 1));
        static const u8 blo[5] = {0, 16, 20, 24, 28}, bw[5] = {15, 4, 4, 4, 4};
        for (int i = 0; i < 5; i++)
            OUT1(out, 420 + 4 * i) = (s32)((o->word1A4 >> blo[i]) & ((1u << bw[i]) - 1));
        OUT1(out, 440) = (s32)(o->word1B8 >> 2);
    }
    s32 top = (s32)o->word1AC, bottom = (s32)o->word1B0;
    /* An interlaced picture reports the smaller of its two field values, whichever field comes
       first; a progressive one reports the first value. */
    OUT2(out, 532) = interlaced && bottom < top ? bottom : top;
}

static void fill_addresses(vpu_handle_entry_t *e, int idx, u32 *phys, void **virt)
{
    /* Indexes come from the VPU: only registered buffers select an entry. */
    if (idx < 0 || idx >= e->fbRegistered || idx >= VPU_MAX_FRAME_BUFFERS)
        return;
    /* When the index is rejected above, the output keeps the zeros written at the start of
       vpu_dec_decode_frame. */
    phys[0] = e->fbPhys[idx].luma;
    phys[1] = e->fbPhys[idx].cb;
    phys[2] = e->fbPhys[idx].cr;
    virt[0] = e->fbVirt[idx].luma;
    virt[1] = e->fbVirt[idx].cb;
    virt[2] = e->fbVirt[idx].cr;
}

static u32 be16(const u8 *p) { return (u32)p[0] << 8 | p[1]; }

/* Trims the user-data entries to what the buffer holds; returns the first
 * entry's value. */
static u32 user_data(const VpuDecInput *in)
{
    /* The block starts with a big-endian entry count and a total size, followed by 8-byte entry
       headers that hold their size in bytes 2 and 3. */
    u8 *buf = in->m_UserDataAddr_virt;
    s32 bufSize = in->m_iUserDataBufferSize;
    if (!buf || bufSize < 4)
        return 0;
    u32 count = be16(buf), total = be16(buf + 2);
    u32 value = 0;
    if (count && bufSize >= 12)
        value = be16(buf + 4 + 4);
    /* Everything fits behind the 136 bytes set aside, so the entries are left untouched. */
    if ((u32)bufSize >= total + 136)
        return value;
    s32 room = bufSize - 136;
    u32 sum = 0;
    for (u32 i = 0; i < count; i++) {
        u32 off = 4 + i * 8;
        if ((s32)(off + 8) > bufSize)
            break; /* headers only inside the buffer */
        u8 *h = buf + off;
        /* Entry data is counted in steps of 8 bytes, so a size of 13 takes 16. */
        u32 sz = (be16(h + 2) + 7) & ~7u;
        sum += sz;
        /* The first entry that does not fit is cleared along with those after it. With a 236-byte
           buffer, room is 100: sizes 60 and 50 add up to 64 and then 120, so the second is cleared
           and the total drops from 110 to 60. The entry count is not changed. */
        if (room < 0 || (s32)sum > room) {
            for (u32 j = i; j < count && (s32)(4 + j * 8 + 8) <= bufSize; j++) {
                u8 *hj = buf + 4 + j * 8;
                u32 s = be16(hj + 2);
                /* Stops at 0 when the entry sizes add up to more than the stated total. */
                total = total > s ? total - s : 0;
                for (int b = 0; b < 8; b++)
                    hj[b] = 0;
            }
            buf[2] = (u8)(total >> 8);
            buf[3] = (u8)total;
            break;
        }
    }
    return value;
}

int vpu_dec_decode_frame(vpu_handle_entry_t *e, VpuDecInput *in, VpuDecOutput *out)
{
    CodecInst *inst = e->inst;
    vpu_dec_inst_t *d = DEC(inst);
    int codec = codec_of(e);
    /* Cleared before the first return, so an early exit gives zeros and not the previous picture's
       values. */
    vpu_local_mem_set(out, 0, 616, 0);
    if (in->m_iBitstreamDataSize > (s32)d->size)
        return RETCODE_INVALID_PARAM;
    vpu_dec_param_t prm = {in->m_iSkipMode, in->m_iSkipValue, 0, in->m_JpegPicAddr, in->m_iBitstreamDataSize,
                           (s32)d->jpeg.scaleH, (s32)d->jpeg.scaleV};
    /* Skipping overrides the skip value and forgets which buffers are on display, since the
       pictures before the skip point no longer count. */
    if (prm.skipMode) {
        prm.skipValue = 0;
        /* Only this instance's stopped picture: another's would be lost. */
        CodecInst *pending = GetPendingInst();
        if (d->mode == 2 && codec == 2 && (!pending || pending == inst) && VpuReadReg(BIT_INT_STS) &&
            (VpuReadReg(BIT_INT_REASON) & 0x400))
            VPU_SWReset2();
        d->dispFlags = 0;
    }
    /* A picture held back from before the skip must not come out after it. */
    if (d->mode == 2 && (prm.skipMode == 1 || prm.skipMode == 513 || prm.skipValue == 1))
        d->heldValid = 0;
    if (d->mode == 1 || d->mode == 2) {
        /* For these codecs the first picture is decoded from where the pointers already stand, and
           the read address in the input is not used. */
        int first = d->firstPic && (codec == 5 || codec == 6 || codec == 11 || codec == 12 || codec == 13);
        if (!first) {
            /* Both pointers go to the start of the new data first, then the update adds its
               length, so the buffer holds exactly this call's bytes. The other order would lose
               the length. */
            VPU_DecSetRdPtr(inst, in->m_BitstreamRdPtr, 1);
            VPU_DecUpdateBitstreamBuffer(inst, in->m_iBitstreamDataSize);
        }
        d->firstPic = 0;
    } else if (in->m_iBitstreamDataSize != 0) {
        /* At the end of the stream what is left is decoded whatever its size. */
        u32 rd, wr;
        s32 room;
        VPU_DecGetBitstreamBuffer(inst, &rd, &wr, &room);
        u32 filled = rd < wr ? wr - rd : wr + d->size - rd;
        /* In ring mode a picture is started only with more than 1024 unread bytes; 0x300 bytes,
           for instance, are refused and the caller has to add data. */
        if (filled <= 1024)
            return RETCODE_INSUFFICIENT_BITSTREAM;
    }
    if (in->m_iBitstreamDataSize == 0) {
        VPU_DecUpdateBitstreamBuffer(inst, 0);
        /* The write pointer is taken from the register; the read pointer
         * stays, so what is still unread gets decoded. */
        if (d->mode == 0 && vpu_dec_holds_ptr_regs(inst))
            d->writePtr = VpuReadReg(d->wrReg);
    }
    if (d->userEnable) {
        /* The caller may pass a different user-data buffer with each picture, so address and size
           are refreshed before the start. */
        d->userAddr = in->m_UserDataAddr_phys;
        d->userSize = (u32)in->m_iUserDataBufferSize;
        out->m_UserDataAddr_phys = in->m_UserDataAddr_phys;
        out->m_UserDataAddr_virt = in->m_UserDataAddr_virt;
    }
    if (codec == 10) {
        u32 zero = 0, stride = (u32)e->fbWidth;
        VPU_DecGiveCommand(inst, 5, &zero);
        VPU_DecGiveCommand(inst, 4, &zero);
        VPU_DecGiveCommand(inst, 7, &stride);
        if (e->fbRegistered) {
            /* JPEG output goes through the registered buffers in turn. The counter moves on only
               when a picture is shown, so a failed one leaves its buffer for the next call. */
            const vpu_fb_phys_t *f = &e->fbPhys[e->ringCount % e->fbRegistered];
            u32 rec[8] = {f->luma, f->cb, f->cr, 0, (u32)f->index, 0, 0, 0};
            VPU_DecGiveCommand(inst, 6, rec);
        }
    }
    vpu_dec_output_t o;
    int repeats = 0;
    s32 pairBit = 0;
again:;
    int resume = 0;
    /* The previous call ran out of data in mode 0 and left its picture pending. Only the new write
       pointer is supplied; starting a frame again would abandon the half-decoded picture. */
    if (d->mode == 0 && GetPendingInst() == inst && d->stopWord == 0x4000) {
        VpuWriteReg(d->wrReg, d->writePtr);
        /* The picture goes on with the new data: the stop is over. */
        d->stopWord = 0;
        resume = 1;
    } else if (VpuReadReg(BIT_INT_REASON) & INT_BIT_DEC_STOPPED) {
        /* The stop belongs to another instance, so its reason is left in place for that instance
           to find, and status 7 tells the caller that nothing was decoded. */
        if (GetPendingInst() && GetPendingInst() != inst) {
            OUT1(out, 16) = 7;
            return RETCODE_SUCCESS;
        }
        VpuWriteReg(BIT_INT_REASON, 0);
        VpuWriteReg(BIT_INT_CLEAR, 1);
        resume = 1;
    }
    if (!resume) {
        int ret = VPU_DecStartOneFrame(inst, &prm);
        if (ret) {
            /* A JPEG unit that hung has reset the library: that stays 16. */
            if (codec == 10 && ret == RETCODE_CODEC_EXIT)
                return gInitFirst ? RETCODE_CODEC_FINISH : RETCODE_CODEC_EXIT;
            return ret;
        }
        d->stopWord = 0;
    }
    if (codec == 10) {
        /* JPEG completion has its own wait and skips the bit processor's interrupt reasons handled
           below. */
        if (vpu_jpeg_wait_done(0xC))
            return reset_library(e);
        goto picture_done;
    }
    for (;;) {
        u32 reason = 0;
        int w = vpu_wait(VPU_WAIT_REASON, &reason);
        /* A stopped wait clears the library state without resetting the hardware; other failures
           below go through the full reset. */
        if (w == VPU_WAIT_STOPPED) {
            ClearPendingInst();
            reset_vpu_global_var(1);
            return RETCODE_CODEC_EXIT;
        }
        if (w != VPU_WAIT_DONE)
            return reset_library(e);
        if (reason & 0x108)
            break;
        /* The reason is consumed here; an instance that ends without a
         * picture leaves the unit, keeping its pointers as the processor
         * left them (the next call decodes again). */
        if (reason & (INT_BIT_BUF_EMPTY | INT_BIT_BUF_FULL | 0x2B6)) {
            VpuWriteReg(BIT_INT_REASON, 0);
            VpuWriteReg(BIT_INT_CLEAR, 1);
            /* The instance stays pending here, unlike in the cases below, because the next call
               resumes this picture. The stop word is what tells it to. */
            if ((reason & INT_BIT_BUF_EMPTY) && d->mode == 0) {
                d->stopWord = 0x4000;
                return RETCODE_INSUFFICIENT_BITSTREAM;
            }
            vpu_dec_leave_unit(inst);
            return (reason & INT_BIT_BUF_EMPTY)  ? RETCODE_FRAME_NOT_COMPLETE
                   : (reason & INT_BIT_BUF_FULL) ? RETCODE_INSUFFICIENT_FRAME_BUFFERS
                                                 : RETCODE_FAILURE;
        }
        if (reason & INT_BIT_DEC_STOPPED) {
            /* The reason register has not been cleared yet, so the code at the label sees the
               stop, acknowledges it and goes on waiting without a new start. */
            if (d->mode == 0)
                goto again;
            if (d->mode == 1) {
                VpuWriteReg(BIT_INT_REASON, 0);
                VpuWriteReg(BIT_INT_CLEAR, 1);
                continue;
            }
            /* Mode 2 hands the stop to the caller as status 5 with no picture to show. The
               interrupt is not acknowledged, which is how the next call knows that it must resume. */
            u32 cc = VpuReadReg(0x1CC);
            s32 type = (s32)(cc & 7);
            if (d->std == 0 && d->head.openParam[DOP_AVC_OUTPUT_FLAG])
                type |= (s32)(cc & 0x8000);
            OUT1(out, 0) = type;
            OUT1(out, 16) = 5;
            OUT1(out, 4) = -3;
            OUT1(out, 8) = (s32)VpuReadReg(0x1DC);
            OUT1(out, 20) = 1;
            OUT1(out, 24) = -1;
            OUT1(out, 292 + 24) = (s32)((cc >> 21) & 1);
            u32 rdp = VpuReadReg(d->rdReg);
            /* Bytes read since the picture began, allowing for a wrap: with start 0x17F000,
               pointer 0x100800 and size 0x80000, the result is 0x1800. */
            OUT2(out, 476) = (s32)(rdp >= d->picStartPtr ? rdp - d->picStartPtr : rdp + d->size - d->picStartPtr);
            return RETCODE_SUCCESS;
        }
        /* Reasons that none of the tests above handle are acknowledged, and the wait goes on. */
        VpuWriteReg(BIT_INT_REASON, 0);
        VpuWriteReg(BIT_INT_CLEAR, 1);
    }
    VpuWriteReg(BIT_INT_REASON, 0);
    VpuWriteReg(BIT_INT_CLEAR, 1);
picture_done:;
    int ret = VPU_DecGetOutputInfo(inst, &o);
    if (ret)
        return ret;
    if (codec == 10 && !o.success)
        o.decIdx = -1; /* the unit's error: nothing decoded */
    if (o.word1CC & 0x30000) {
        /* Remembers the buffer in a 32-bit mask so that the end of this function can withhold it
           from display. On hardware kind 3 the decoded buffer is marked, on others the displayed
           one. */
        s32 m = inst->hwKind == 3 ? o.decIdx : o.dispIdx;
        if (m >= 0 && m < 32)
            d->markedMask |= 1u << m;
    }
    if (d->userEnable)
        OUT2(out, 504) = (s32)user_data(in);
    /* A missing decode index comes before the two flags, so status 4 wins even when one of them is
       set. */
    s32 status = o.decIdx == -1 ? 4 : o.avcFlags[0] ? 2 : o.avcFlags[1] ? 3 : 1;
    s32 interlaced = o.interlaced, firstField = o.firstField, thirdField = 0;
    s32 decIdx = o.decIdx;
    if (!(e->options & (1u << 15))) {
        if (status == 1 && o.bit20 && (decIdx == -1 || decIdx == -2)) {
            decIdx = -1;
            status = 4;
        }
        /* A picture larger than the buffers gets status 6. Its decoded addresses then stay zero,
           because only status 1 fills them below. */
        int check = status == 1 || (decIdx == -2 && (d->std == 0 || d->std == 2));
        if (check && ((o.decHeight > 0 && o.decHeight > e->fbHeight) || (o.decWidth > 0 && o.decWidth > e->fbWidth)))
            status = 6;
    }
    /* A progressive picture by its own frame bit (0x1CC bit 18): the
     * structure code has set the interlace flag by now. The values below are
     * the code as reported, plus 1 (pic_struct 1, top field, is 2). */
    if (d->std == 0 && !d->info.streamFlags[0] && !(o.word1CC & (1u << 18)) && o.picStruct) {
        s32 p = o.picStruct;
        /* Even codes start with the top field and odd ones with the bottom field; 6 and 7 also
           repeat the first field, so pic_struct 5 arrives as 6 and sets all three values. */
        if (p == 2 || p == 4 || p == 6) {
            interlaced = 1;
            firstField = 1;
        } else if (p == 3 || p == 5 || p == 7) {
            interlaced = 1;
            firstField = 0;
        }
        if (p == 6 || p == 7)
            thirdField = 1;
    }
    s32 dispIdx = o.dispIdx;
    /* Here the decode index moves one buffer on, wrapping at the number needed: with 6 buffers, 5
       becomes 0. A negative index takes the display index instead. */
    if (d->head.openParam[DOP_DEBLOCK] && d->std == 3) {
        if (decIdx < 0)
            decIdx = dispIdx;
        else if (++decIdx >= e->fbNeeded)
            decIdx = 0;
    }
    OUT1(out, 0) = o.picType | pairBit;
    OUT1(out, 4) = dispIdx;
    OUT1(out, 8) = decIdx;
    /* An index of -1 still counts as shown here; fill_addresses ignores it, and the function
       returns RETCODE_CODEC_FINISH further down. */
    s32 show = dispIdx != -2 && dispIdx != -3 && dispIdx != -4;
    /* A pair kept from an earlier pass replaces this pass's indexes, unless bit 6 of the status
       word postpones it again. */
    if (d->mode == 2 && d->heldValid && !(o.word1CC & 0x40)) {
        OUT1(out, 4) = dispIdx = d->heldDisp;
        OUT1(out, 8) = decIdx = d->heldDec;
        show = 1;
        d->heldValid = 0;
    }
    OUT1(out, 12) = show;
    OUT1(out, 16) = status;
    OUT1(out, 20) = interlaced;
    OUT1(out, 24) = o.word1C8;
    if (d->std == 0) {
        u32 ec = VpuReadReg(0x1EC);
        OUT1(out, 28) = (s32)((ec >> 26) & 1);
        OUT1(out, 32) = (s32)((ec >> 16) & 0xFF);
        u32 m7 = VpuReadReg(0x17C);
        OUT1(out, 36) = (s32)((m7 >> 8) & 0xFF);
        OUT1(out, 40) = (s32)(m7 & 0xFF);
    }
    OUT1(out, 156) = o.vc1Range[0];
    OUT1(out, 160) = o.vc1Range[1];
    OUT1(out, 164) = (s32)o.mp2Bytes[0];
    OUT1(out, 168) = (s32)o.mp2Bytes[1];
    OUT1(out, 172) = (s32)o.mp2Bytes[2];
    OUT1(out, 292) = (s32)((o.word1CC >> 23) & 3);
    OUT1(out, 296) = (s32)((o.word1CC >> 25) & 7);
    OUT1(out, 300) = (s32)((o.word1CC >> 29) & 1);
    /* The firmware's words: no quotient that does not fit. */
    OUT1(out, 304) = o.frameRateDen && !(o.frameRateNum == INT32_MIN && o.frameRateDen == -1)
                         ? o.frameRateNum / o.frameRateDen
                         : 0;
    OUT1(out, 308) = o.aspect;
    OUT1(out, 312) = (s32)((o.word1CC >> 19) & 3);
    OUT1(out, 316) = firstField;
    OUT1(out, 320) = (s32)((o.word1CC >> 22) & 1) | thirdField;
    if (d->std == 4)
        OUT1(out, 324) = (s32)o.word1E8;
    OUT1(out, 444) = o.decHeight;
    OUT1(out, 448) = o.decWidth;
    OUT1(out, 452) = o.cropLeft;
    OUT1(out, 456) = o.cropTop;
    OUT1(out, 460) = o.cropRight;
    OUT1(out, 464) = o.cropBottom;
    OUT2(out, 476) = (s32)o.consumed;
    OUT2(out, 508) = d->std == 0 ? (s32)o.word1FC : -1;
    OUT2(out, 536) = (s32)o.raw[0];
    fill_extra(d, &o, out, interlaced);
    if (show) {
        /* The order matters: the last shown index is saved before it is replaced, so the caller
           gets the addresses of both pictures. */
        if (e->fbRegistered)
            e->ringCount = (e->ringCount + 1) % e->fbRegistered;
        e->prevDispIdx = e->dispIdx;
        e->dispIdx = dispIdx;
        fill_addresses(e, dispIdx, out->m_DispPhys, out->m_DispVirt);
        fill_addresses(e, e->prevDispIdx, out->m_PrevDispPhys, out->m_PrevDispVirt);
    }
    if (status == 1)
        fill_addresses(e, decIdx, out->m_DecPhys, out->m_DecVirt);
    /* Checked only after the output has been filled, so the caller can still read the status and
       sizes of the final call. */
    if (dispIdx == -1 || dispIdx > e->fbNeeded)
        return RETCODE_CODEC_FINISH;
    /* At most four more passes follow the first, so a unit that keeps asking for a repeat cannot
       hold the caller here for ever. */
    if (o.repeat && repeats < 4) {
        repeats++;
        if (d->std == 0) {
            OUT1(out, 16) = 4;
            /* Without the output flag the picture is decoded again at once and the next pass
               overwrites these words. With it, the caller gets status 4 and the function returns. */
            if (!d->head.openParam[DOP_AVC_OUTPUT_FLAG]) {
                OUT1(out, 8) = -2;
                goto again;
            }
        } else if (d->std == 3) {
            /* The skip applied to the first pass only; the repeated pass decodes normally. */
            if (prm.skipValue == 2)
                prm.skipValue = 0;
            if (d->mode == 2) {
                /* An older pair is still waiting and is about to be replaced, so its buffer is
                   released first. Otherwise it would stay marked as on display with nobody to
                   return it. */
                if (d->heldValid && d->heldDisp >= 0)
                    VPU_DecClrDispFlag(inst, d->heldDisp);
                d->heldDisp = dispIdx;
                d->heldDec = decIdx;
                d->heldValid = 1;
            }
            /* the held pair comes out with the next picture */
            pairBit = 0x100;
            goto again;
        }
    }
    /* A buffer marked earlier in a progressive stream is released instead of shown: the output
       says no display, index -3. Its mark is removed so that the buffer can be shown when it is
       used again. */
    if (d->std == 0 && !d->info.streamFlags[0] && !d->head.openParam[DOP_AVC_OUTPUT_FLAG] && dispIdx >= 0 &&
        dispIdx < 32 && (d->markedMask & (1u << dispIdx))) {
        VPU_DecClrDispFlag(inst, dispIdx);
        OUT1(out, 12) = 0;
        OUT1(out, 4) = -3;
        d->markedMask &= ~(1u << dispIdx);
    }
    return RETCODE_SUCCESS;
}
