/* Frame-buffer sizes, the encoder's linear and macroblock-raster tiled
 * layouts, the tiled address map and its software model. */
#include "vpu_core.h"

/* Sizes frame buffers, places an encoder instance's buffers in memory one behind another, and
   models how the tiled address map turns a pixel position into a bus address. The two layout
   functions append entries to the instance's area in gEncFbArea and advance gEncFbRunAddr, which
   is shared by all instances. SetTiledMapType fills s_map and writes the same tables to the
   registers, so that GetXY2AXI_ADDR can repeat the mapping in software. It therefore has to run
   before GetXY2AXI_ADDR, which also needs the three packed address words that
   AllocateMBRasterTiled stores in each entry. */
vpu_enc_fb_area_t gEncFbArea[VPU_MAX_INSTANCES];
u32 gEncFbRunAddr;

static struct {
    int mapType;
    int width, height;
    u16 xy2ca[16], xy2ba[4], xy2ra[16];
    u32 config;
    u16 rbc2axi[32];
    u32 frameBase;
} s_map;

/* The mask is right only when a is a power of two, and a sum past 2^32 wraps. */
#define ALIGN_UP(v, a) (((v) + (a) - 1) & ~((u32)(a) - 1))
#define SZ_16K 0x4000u

/* Formats 0 and 1 halve the chroma width; vdiv halves the height for 0 and 2. Every other number,
   unknown ones included, divides by 1. */
static int hdiv(int format) { return format == 0 || format == 1 ? 2 : 1; }
static int vdiv(int format) { return format == 0 || format == 2 ? 2 : 1; }

/* Both dimensions are rounded before any size is taken, so 1920x1080 counts as 1920x1088. Only the
   linear path answers 0 for an unknown format; the tiled paths take any format number. */
u32 GetFrameBufSize(int format, int width, int height, int mapType)
{
    u32 w = ALIGN_UP((u32)width, 16), h = ALIGN_UP((u32)height, 32);
    u32 luma = w * h;
    if (mapType >= 1 && mapType <= 4) {
        u32 v = (u32)vdiv(format);
        u32 rows = ((h / v + 1) >> 1);
        /* Map types 1 to 4 take 0xC0000 bytes per started group of 64 rows, whatever the width.
           1920x1080 in format 0 gives rows = (544 + 1) >> 1 = 272, hence 5 groups or 0x3C0000
           bytes. */
        return ALIGN_UP(((rows + 63) / 64) * 0xC0000u, 8);
    }
    if (mapType == 5 || mapType == 6) {
        u32 chroma = luma / (u32)hdiv(format) / (u32)vdiv(format);
        /* Each plane is rounded to 16 KB by itself because each starts on a 16 KB boundary in the
           tiled layout. 1920x1080 in format 0 needs 0x200000 + 2 * 0x80000 = 0x300000 bytes. */
        return ALIGN_UP(luma, SZ_16K) + 2 * ALIGN_UP(chroma, SZ_16K);
    }
    u32 hw = (w + 1) / 2, hh = (h + 1) / 2, size;
    switch (format) {
    case 0: size = 2 * hh * w + 2 * hw * hh; break;
    case 1: size = luma + 2 * hw * h; break;
    case 2: size = 4 * hh * w; break;
    case 3: size = 3 * luma; break;
    case 4: size = luma; break;
    default: return 0;
    }
    return ALIGN_UP(size, 8);
}

u32 GetMvColBufSize(int format, int width, int height, int mapType)
{
    u32 w = ALIGN_UP((u32)width, 16), h = ALIGN_UP((u32)height, 32);
    u32 luma = w * h;
    u32 chroma = format == 4 ? 0 : luma / (u32)hdiv(format) / (u32)vdiv(format);
    /* A fifth of the picture's bytes, rounded up to 8. For 1920x1080 in format 0 that is (2088960
       + 1044480 + 3) / 5 = 626688, and 638976 once map types 5 and 6 round it to 16 KB. */
    u32 size = ALIGN_UP((luma + 2 * chroma + 3) / 5, 8);
    if (mapType == 5 || mapType == 6)
        size = ALIGN_UP(size, SZ_16K);
    return size;
}

/* Even-rounded width and height per chroma format. */
static void plane_size(int format, int width, int height, u32 *w, u32 *h)
{
    /* A dimension that chroma halves is made even so that the later division by hdiv or vdiv loses
       nothing. The coarser 16 and 32 rounding of GetFrameBufSize is not applied here, so callers
       wanting it must pass aligned dimensions. */
    u32 w2 = ALIGN_UP((u32)width, 2), h2 = ALIGN_UP((u32)height, 2);
    switch (format) {
    case 0: case 4: *w = w2; *h = h2; break;
    case 1: *w = w2; *h = (u32)height; break;
    case 2: *w = (u32)width; *h = h2; break;
    default: *w = (u32)width; *h = (u32)height; break;
    }
}

static int layout_refused(int handleIdx, int count)
{
    if (handleIdx < 0 || handleIdx >= VPU_MAX_INSTANCES || count < 0)
        return RETCODE_INVALID_PARAM;
    /* The subtraction is unsigned and relies on count never exceeding the maximum, which holds
       while both allocators make this check before they append. A count of 0 passes. */
    if ((u32)count > VPU_MAX_FRAME_BUFFERS - gEncFbArea[handleIdx].count) {
        printk("[VPU] frame-buffer layout of %d buffers beyond %d entries refused\n", count, VPU_MAX_FRAME_BUFFERS);
        return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
    }
    return 0;
}

/* Appends count linear buffers behind those the instance already has. For 1920x1080 in format 0,
   luma is 2073600 bytes and each chroma plane 518400, so Cb starts at +2073600, Cr at +2592000 and
   the next buffer at +3110400. */
int AllocateFrameBuffer_enc(int handleIdx, int format, int width, int height, int count, int interleave)
{
    int ret = layout_refused(handleIdx, count);
    if (ret)
        return ret;
    vpu_enc_fb_area_t *a = &gEncFbArea[handleIdx];
    u32 w, h;
    plane_size(format, width, height, &w, &h);
    u32 luma = w * h, cw = w / (u32)hdiv(format), q = cw * (h / (u32)vdiv(format));
    u32 addr = gEncFbRunAddr;
    /* Only the first layout after a free sets the start; later calls extend the same area. */
    if (a->count == 0)
        a->start = addr;
    for (int i = 0; i < count; i++) {
        vpu_enc_fb_t *e = &a->fb[a->count];
        e->format = format;
        e->index = (s32)a->count;
        e->mapType = VPU_MAP_LINEAR;
        e->lumaSize = luma;
        e->lumaAddr = addr;
        e->cbSize = q;
        e->crSize = q;
        e->cbAddr = addr + luma;
        /* An interleaved plane carries Cb and Cr together. */
        e->crAddr = interleave ? 0 : e->cbAddr + q;
        e->lumaWidth = (s32)w;
        e->chromaWidth = (s32)cw;
        e->height = (s32)h;
        e->mvSize = e->mvAddr = 0;
        /* Space for both chroma planes is skipped even when interleaved, since the one plane then
           holds the bytes of both. */
        addr = ALIGN_UP(e->cbAddr + 2 * q, 8);
        a->count++;
    }
    /* The total covers this call's buffers only and replaces the earlier value; the padding to 8
       bytes between buffers is not in it. */
    a->total = (u32)count * (format == 4 ? luma : luma + 2 * q);
    a->next = addr;
    gEncFbRunAddr = addr;
    return RETCODE_SUCCESS;
}

int AllocateMBRasterTiled(int handleIdx, int codec, int format, int width, int height, int count, int mapType,
                          int withMv)
{
    int ret = layout_refused(handleIdx, count);
    if (ret)
        return ret;
    vpu_enc_fb_area_t *a = &gEncFbArea[handleIdx];
    u32 w, h;
    plane_size(format, width, height, &w, &h);
    u32 luma = w * h, cw = w / (u32)hdiv(format), q = cw * (h / (u32)vdiv(format));
    u32 lt = ALIGN_UP(luma, SZ_16K), qt = ALIGN_UP(q, SZ_16K);
    /* The packed words drop the low 12 address bits, so every plane base must be a multiple of 4
       KB. Starting on 16 KB and adding sizes that are multiples of 16 KB keeps this true for every
       buffer of the loop. */
    u32 addr = ALIGN_UP(gEncFbRunAddr, SZ_16K);
    u32 first = a->count;
    if (first == 0)
        a->start = addr;
    for (int i = 0; i < count; i++) {
        vpu_enc_fb_t *e = &a->fb[a->count];
        /* yb is the base of the second field's luma, half way into the luma plane; lt / 2 is still
           a multiple of 8 KB. With y = 0x10000000 and 1920x1080 in format 0, cb is 0x101FC000, cr
           0x1027C000 and yb 0x100FE000. */
        u32 y = addr, cb = y + lt, cr = cb + qt, yb = y + lt / 2;
        e->format = format;
        e->index = (s32)a->count;
        e->mapType = mapType;
        e->lumaSize = lt;
        e->cbSize = qt;
        e->crSize = qt;
        /* The tiled map unit takes the plane bases packed in three words. */
        e->lumaAddr = (y & 0xFFFFF000u) | ((cb >> 20) & 0xFFFu);
        /* The Cb base is split between the first two words and the Cr base between the last two.
           The bases above pack to 0x10000101, 0xFC100FE1 and 0x027C0000. GetXY2AXI_ADDR undoes
           exactly this split, so the two must change together. */
        e->cbAddr = ((yb >> 12) & 0xFFFFFu) << 4 | ((cb >> 12) & 0xFFu) << 24 | ((cr >> 28) & 0xFu);
        e->crAddr = ((cr >> 12) & 0xFFFFu) << 16;
        e->lumaWidth = (s32)w;
        e->chromaWidth = (s32)cw;
        e->height = (s32)h;
        e->mvSize = e->mvAddr = 0;
        addr = y + lt + 2 * qt;
        a->count++;
    }
    a->total = (u32)count * (lt + 2 * qt);
    /* Motion buffers are laid out only for these codec numbers; for others the entries keep the
       zero address and size set above. */
    int mv = withMv && (codec == 0 || codec == 1 || codec == 3 || codec == 6 || codec == 7);
    if (mv) {
        u32 size = ALIGN_UP(ALIGN_UP((luma + 2 * q + 3) / 5, 8), SZ_16K);
        addr = ALIGN_UP(addr, 8);
        /* Motion buffers follow all frames of this call, and starting at first leaves the entries
           of earlier calls alone. */
        for (u32 i = first; i < a->count; i++) {
            a->fb[i].mvAddr = addr;
            a->fb[i].mvSize = size;
            addr += size;
        }
        a->total += (u32)count * size;
    }
    addr = ALIGN_UP(addr, 8);
    a->next = addr;
    gEncFbRunAddr = addr;
    return RETCODE_SUCCESS;
}

/* Forgets the layout but does not move gEncFbRunAddr back, so a later layout gets new addresses.
   The start is left stale and is set again by the next allocation, which sees a count of 0. */
void FreeFrameBuffer(int handleIdx)
{
    if (handleIdx < 0 || handleIdx >= VPU_MAX_INSTANCES)
        return;
    gEncFbArea[handleIdx].total = 0;
    gEncFbArea[handleIdx].count = 0;
    gEncFbArea[handleIdx].next = 0;
}

/* ---- tiled address map ---- */
void SetTiledPicInfo(int width, int height)
{
    s_map.width = width;
    s_map.height = height;
}

/* Each entry describes one address bit, with luma in the high byte and chroma in the low byte, as
   map_bit decodes them. 0x1415 means y bit 4 for luma and y bit 5 for chroma. */
static const u16 s_map1_cas[9] = {0x1010, 0x1111, 0x1212, 0x1313, 0x0303, 0x0404, 0x0505, 0x0606, 0x1415};
static const u16 s_map1_ras[13] = {0x0808, 0x0909, 0x0A0A, 0x1616, 0x1717, 0x1818, 0x1919,
                                   0x1A1A, 0x1B1B, 0x1C1C, 0x1D1D, 0x1E1E, 0x1F1F};
static const u16 s_map2_first[8] = {0x0303, 0x0404, 0x0505, 0x0606, 0x1010, 0x1111, 0x1212, 0x1313};
static const u16 s_map4_first[4] = {0x1111, 0x1212, 0x1313, 0x1010};
static const u16 s_map5_cas[5] = {0x1010, 0x1111, 0x1212, 0x1303, 0x0340};
static const u16 s_map6_cas[4] = {0x1010, 0x1111, 0x1203, 0x0340};
static const u32 s_map_config[7] = {0, 0x3F0F0, 0x2FFFF, 0xFFFFF, 0x77777, 0x3F070, 0xF7733};

/* Each entry picks the source of one address bit: for luma, bits 10-11 give the source and 6-9 the
   index; for chroma, bits 4-5 and 0-3. Sources 0, 1 and 2 are column, bank and row, and 3 gives 0.
   So 0xC30 clears the bit for both, and the first three entries make addresses multiples of 8.
   Every path must fill exactly 32 entries. */
static void fill_axi_table(int mapType, u16 *t)
{
    int n = 0;
    t[n++] = 0xC30;
    t[n++] = 0xC30;
    t[n++] = 0xC30;
    t[n++] = 0x000;
    if (mapType <= 4) {
        for (int k = 1; k <= 8; k++)
            t[n++] = (u16)(0x041 * k);
        t[n++] = 0x410;
        t[n++] = 0x451;
        for (int k = 0; k < 16; k++)
            t[n++] = (u16)(0x820 + 0x041 * k);
        t[n++] = 0xC30;
        t[n++] = 0xC30;
        return;
    }
    t[n++] = 0x041;
    t[n++] = 0x082;
    t[n++] = mapType == 5 ? 0x0C3 : 0x0C8;
    if (mapType == 5)
        t[n++] = 0x108;
    for (int k = 0; k < 7; k++)
        t[n++] = (u16)(0x209 + 0x041 * k);
    t[n++] = 0x3E0;
    /* Chroma runs one row bit ahead of luma here. In the last step the sum 0xBF0 carries chroma
       into source 3, which reads as 0, as there is no row bit 16. */
    for (int k = 0; k < 16; k++)
        t[n++] = (u16)(0x821 + 0x041 * k);
    if (mapType == 6)
        t[n++] = 0xC30;
}

int SetTiledMapType(int mapType)
{
    if (mapType < 0 || mapType > 6)
        return 0;
    u16 tab[36]; /* column 0-15, bank 16-19, row 20-35 as the registers hold them */
    /* 0x4040 yields a constant 0 for luma and chroma, so bits that a map type does not fill in
       stay clear. */
    for (int i = 0; i < 36; i++)
        tab[i] = 0x4040;
    switch (mapType) {
    case 1: case 2: case 3: case 4:
        for (int i = 0; i < 9; i++)
            tab[i] = s_map1_cas[i];
        tab[16] = 0x0787;
        /* Type 3 differs from 1, 2 and 4 by the 0x20 flags, which mix the field into bank bit 1. */
        tab[17] = mapType == 3 ? 0x35B4 : 0x1594;
        for (int i = 0; i < 13; i++)
            tab[20 + i] = s_map1_ras[i];
        if (mapType == 2)
            for (int i = 0; i < 8; i++)
                tab[i] = s_map2_first[i];
        if (mapType == 4)
            for (int i = 0; i < 4; i++)
                tab[i] = s_map4_first[i];
        break;
    case 5:
        for (int i = 0; i < 5; i++)
            tab[i] = s_map5_cas[i];
        break;
    case 6:
        for (int i = 0; i < 4; i++)
            tab[i] = s_map6_cas[i];
        break;
    default:
        break;
    }
    s_map.mapType = mapType;
    for (int i = 0; i < 16; i++) {
        s_map.xy2ca[i] = tab[i];
        s_map.xy2ra[i] = tab[20 + i];
    }
    for (int i = 0; i < 4; i++)
        s_map.xy2ba[i] = tab[16 + i];
    s_map.config = s_map_config[mapType];
    fill_axi_table(mapType, s_map.rbc2axi);

    /* The 36 registers follow each other in the order of tab, so one loop covers columns, banks
       and rows. */
    for (int i = 0; i < 36; i++)
        VpuWriteReg(GDI_XY2_CAS_0 + 4 * (u32)i, tab[i]);
    VpuWriteReg(GDI_XY2_RBC_CONFIG, s_map.config);
    for (int i = 0; i < 32; i++)
        VpuWriteReg(GDI_RBC2_AXI_0 + 4 * (u32)i, s_map.rbc2axi[i]);
    return 1;
}

void SetTiledFrameBase(u32 addr)
{
    s_map.frameBase = addr;
    VpuWriteReg(GDI_TILEDBUF_BASE, addr);
}

/* One address bit from a map entry: luma reads the high byte, chroma the low. */
static u32 map_bit(u16 entry, int chroma, u32 x, u32 y, u32 field)
{
    u32 b = chroma ? (entry & 0xFFu) : (u32)(entry >> 8);
    if (b & 0x40)
        return 0;
    u32 v = (((b & 0x10) ? y : x) >> (b & 0xF)) & 1;
    /* The field flips the bit before the inversion flag is applied. Chroma entry 0xB4 with y = 16
       and field 1 gives 1, then 0, then 1. */
    if (b & 0x20)
        v ^= field;
    if (b & 0x80)
        v ^= 1;
    return v;
}

/*
 * Address of the 8-byte bus word holding pixel (x, y) of a plane (0 luma,
 * 2 Cb, 3 Cr) in the current map, from a buffer's three packed words.
 */
u32 GetXY2AXI_ADDR(int plane, int y, int x, int stride, u32 word1, u32 word2, u32 word3)
{
    int chroma = plane != 0;
    u32 ux = (u32)x, uy = (u32)y, field = 0;
    /* Bit 19 is set for map types 3 and 6. Lines are then split by parity, and y counts lines
       within the field from here on. */
    if (s_map.config & (1u << 19)) {
        field = uy & 1;
        uy >>= 1;
    }
    u32 top, bottom; /* plane bases in 4 KB units */
    if (plane == 0) {
        top = word1 >> 12;
        bottom = (word2 >> 4) & 0xFFFFFu;
    } else if (plane == 2) {
        top = bottom = ((word1 & 0xFFFu) << 8) | (word2 >> 24);
    } else {
        top = bottom = ((word2 & 0xFu) << 16) | (word3 >> 16);
    }
    u32 base = (field ? bottom : top) << 12;

    u32 col = 0, bank = 0, row = 0;
    if (s_map.mapType == 5 || s_map.mapType == 6) {
        /* Types 5 and 6 number the macroblocks in raster order. For luma at x = 100, y = 50 with
           stride 1920 in type 5, mb is 6 + 120 * 3 = 366 and the low column bits are 2, giving
           offset 366 * 256 + 2 * 8 = 0x16E10. */
        u32 mb = ux / 16 + ((u32)stride / 16) * (uy / (chroma ? 8u : 16u));
        for (int i = 0; i < 8; i++)
            col |= map_bit(s_map.xy2ca[i], chroma, ux, uy, field) << i;
        /* Column bits 5 to 7 are 0 in these maps, so the number's low byte can sit at bit 8 with
           the rest in the row. */
        col |= (mb & 0xFFu) << 8;
        row = mb >> 8;
    } else {
        for (int i = 0; i < 16; i++) {
            col |= map_bit(s_map.xy2ca[i], chroma, ux, uy, field) << i;
            row |= map_bit(s_map.xy2ra[i], chroma, ux, uy, field) << i;
        }
        for (int i = 0; i < 4; i++)
            bank |= map_bit(s_map.xy2ba[i], chroma, ux, uy, field) << i;
    }
    u32 addr = 0;
    for (int n = 0; n < 32; n++) {
        u32 e = s_map.rbc2axi[n];
        u32 src = chroma ? (e >> 4) & 3 : (e >> 10) & 3;
        u32 idx = chroma ? e & 0xF : (e >> 6) & 0xF;
        u32 v = src == 0 ? col >> idx : src == 1 ? bank >> idx : src == 2 ? row >> idx : 0;
        addr |= (v & 1) << n;
    }
    /* The frame base register counts only for the other map types; here the plane bases are
       complete addresses. */
    if (s_map.mapType == 5 || s_map.mapType == 6)
        return addr + base;
    return addr + base + s_map.frameBase;
}
