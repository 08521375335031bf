/* JPEG encoding through the JPEG unit: the default tables, the quantiser
 * values, the Huffman code tables, the header and the unit programming. */
#include "vpu_enc.h"

/* Encodes pictures with the JPEG unit and writes the matching file header. vpu_jpeg_enc_defaults
   fills the open parameters with tables, vpu_jpeg_enc_open derives the format and aligned size,
   and vpu_jpeg_enc_init_info turns the format into the unit's configuration, so they are needed in
   that order. vpu_jpeg_enc_start then builds the Huffman codes, loads the tables and starts the
   unit, and vpu_jpeg_enc_output tells where the finished stream lies. The header is produced
   separately by JpgEncEncodeHeader from the same parameters. The poll limit here and
   vpu_jpeg_wait_1080 also serve the decoder. */
u32 gVpuJpegPollLimit = VPU_POLL_LIMIT;

/* Rows are luma DC, luma AC, chroma DC and chroma AC, and column i counts the codes of length i +
   1. The DC rows add up to 12 and the AC rows to 162, the fixed value counts that put_dht writes. */
const u8 vpu_jpeg_default_huff_bits[4][16] = {
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
};

/* Values in order of rising code length. In the AC rows the high four bits are the run of zeros
   and the low four the size of the coefficient, so 0x00 ends a block and 0xF0 skips 16 zeros. The
   DC rows use 12 entries and the rest are 0. */
const u8 vpu_jpeg_default_huff_val[4][162] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
     0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
     0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
     0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
     0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
     0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
     0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1,
     0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
     0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
     0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
     0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
     0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
     0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA},
};

/* The quantisers stand in zigzag order, as the header's table segment needs them. Being macros,
   the lists feed both the byte tables and the quantiser values below, so the defaults in the two
   cannot drift apart. */
#define Q0_LIST 6, 4, 4, 4, 5, 4, 6, 5, 5, 6, 9, 6, 5, 6, 9, 11, 8, 6, 6, 8, 11, 12, 10, 10, 11, 10, 10, 12, 16, 12, \
    12, 12, 12, 12, 12, 16, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, \
    12, 12, 12, 12, 12, 12, 12
#define Q1_LIST 7, 7, 7, 13, 12, 13, 24, 16, 16, 24, 20, 14, 14, 14, 20, 20, 14, 14, 14, 14, 20, 17, 12, 12, 12, 12, \
    12, 17, 17, 12, 12, 12, 12, 12, 12, 17, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, \
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12

const u8 vpu_jpeg_default_qmat[2][64] = {{Q0_LIST}, {Q1_LIST}};

/*
 * Quantiser values: each entry's first word is 2^19 / q for the default
 * quantiser q of its position (the tables above, in their order), the
 * second word 0.  A format's 768 entries are 12 groups of 64; groups 0
 * and 6 follow table 0, the others table 1, so component 0 (group 6) uses
 * table 0 and components 1 and 2 (groups 7 and 8) table 1.
 */
#define QV(q) {0x80000u / (q), 0}
/* Each value is a rounded-down reciprocal: q = 6 gives 87381 and q = 12 gives 43690. A quantiser
   of 0 would divide by zero when compiled. */
#define QV8(a, b, c, d, e, f, g, h) QV(a), QV(b), QV(c), QV(d), QV(e), QV(f), QV(g), QV(h)
#define QV64_(a0, a1, a2, a3, a4, a5, a6, a7, b0, b1, b2, b3, b4, b5, b6, b7, c0, c1, c2, c3, c4, c5, c6, c7, d0, d1,  \
              d2, d3, d4, d5, d6, d7, e0, e1, e2, e3, e4, e5, e6, e7, f0, f1, f2, f3, f4, f5, f6, f7, g0, g1, g2, g3,  \
              g4, g5, g6, g7, h0, h1, h2, h3, h4, h5, h6, h7)                                                         \
    QV8(a0, a1, a2, a3, a4, a5, a6, a7), QV8(b0, b1, b2, b3, b4, b5, b6, b7), QV8(c0, c1, c2, c3, c4, c5, c6, c7),   \
        QV8(d0, d1, d2, d3, d4, d5, d6, d7), QV8(e0, e1, e2, e3, e4, e5, e6, e7),                                    \
        QV8(f0, f1, f2, f3, f4, f5, f6, f7), QV8(g0, g1, g2, g3, g4, g5, g6, g7), QV8(h0, h1, h2, h3, h4, h5, h6, h7)
/* The extra step is needed so that a list macro is expanded into its 64 values before they are
   matched to the parameters of QV64_. A list of any other length then fails to compile. */
#define QV64(...) QV64_(__VA_ARGS__)
#define QT0 QV64(Q0_LIST)
#define QT1 QV64(Q1_LIST)
#define QBLOCK QT0, QT1, QT1, QT1, QT1, QT1, QT0, QT1, QT1, QT1, QT1, QT1

/* One block of 768 entries for each of the five formats, all alike; the format still selects the
   block in JpgEncLoadQMatTab. */
const u32 vpu_jpeg_enc_quant[3840][2] = {QBLOCK, QBLOCK, QBLOCK, QBLOCK, QBLOCK};

/* code, components, blocks, P, R, S, alignment width, height */
const u8 vpu_jpeg_mcu[5][8] = {
    {2, 3, 6, 10, 5, 5, 16, 16},
    {3, 3, 4, 9, 5, 5, 16, 8},
    {3, 3, 4, 6, 5, 5, 8, 16},
    {4, 3, 3, 5, 5, 5, 8, 8},
    {4, 1, 1, 5, 0, 0, 8, 8},
};

/* Packs a table row into one word, with f already limited to 0 to 4 by vpu_jpeg_enc_open. Format 0
   gives 6 << 16 | 3 << 12 | 10 << 8 | 5 << 4 | 5 = 0x63A55. */
static u32 mcu_config(int f)
{
    const u8 *m = vpu_jpeg_mcu[f];
    return (u32)m[1] << 12 | (u32)m[2] << 16 | m[5] | (u32)m[3] << 8 | (u32)m[4] << 4;
}

void vpu_jpeg_enc_defaults(vpu_enc_open_param_t *p, int format)
{
    /* The first two numbers are the horizontal and vertical sampling factors of component 0. The
       other components use 1 and 1, so 2 and 2 mean chroma halved both ways. */
    static const u8 c0[5][3] = {{2, 2, 0}, {2, 1, 0}, {1, 2, 0}, {1, 1, 0}, {1, 1, 0}};
    for (int t = 0; t < 4; t++) {
        vpu_local_mem_set(p->huffVal[t], 0, sizeof p->huffVal[t], 0);
        for (int i = 0; i < 16; i++)
            p->huffBits[t][i] = vpu_jpeg_default_huff_bits[t][i];
        for (int i = 0; i < 162; i++)
            p->huffVal[t][i] = vpu_jpeg_default_huff_val[t][i];
        /* Tables 0 and 2 get the luma quantisers, and 1 and 3 the chroma ones. */
        for (int i = 0; i < 64; i++)
            p->qMat[t][i] = vpu_jpeg_default_qmat[t & 1][i];
    }
    int f = format >= 0 && format <= 4 ? format : 0;
    vpu_local_mem_set(p->compInfo, 0, sizeof p->compInfo, 0);
    p->compInfo[0][1] = c0[f][0];
    p->compInfo[0][2] = c0[f][1];
    for (int c = 1; c <= 3; c++) {
        p->compInfo[c][0] = (u8)c;
        /* Components 1 and 2 point to table 1 while component 0 keeps 0 from the clearing above.
           In format 4 these entries stay 0 because the picture has a single component. */
        if (f != 4 && c < 3)
            p->compInfo[c][1] = p->compInfo[c][2] = p->compInfo[c][3] = p->compInfo[c][4] = p->compInfo[c][5] = 1;
    }
}

void vpu_jpeg_enc_open(vpu_enc_inst_t *c)
{
    vpu_jpeg_enc_t *j = &c->jpeg;
    j->restartInterval = 0;
    j->frameCounter = 0;
    j->width = c->op.picWidth;
    j->height = c->op.picHeight;
    /* An unknown format falls back to 0 just as in the defaults, so the sampling factors and the
       unit's configuration describe the same picture. It also keeps every index into the format
       tables in range. */
    j->format = c->op.jpgSourceFormat >= 0 && c->op.jpgSourceFormat <= 4 ? c->op.jpgSourceFormat : 0;
    u32 aw = vpu_jpeg_mcu[j->format][6], ah = vpu_jpeg_mcu[j->format][7];
    /* The masks need alignments that are powers of two, and the table holds only 8 and 16.
       1920x1080 becomes 1920x1088 in format 0 but stays as it is in format 1. */
    j->alignedWidth = (s32)(((u32)j->width + aw - 1) & ~(aw - 1));
    j->alignedHeight = (s32)(((u32)j->height + ah - 1) & ~(ah - 1));
}

/* Reads the format, so vpu_jpeg_enc_open must have run. */
void vpu_jpeg_enc_init_info(vpu_enc_inst_t *c)
{
    c->jpeg.mcuConfig = mcu_config(c->jpeg.format);
    c->jpeg.mcuCode = vpu_jpeg_mcu[c->jpeg.format][0];
}

/* Code and size tables of one Huffman table (ITU-T T.81 Annex C). */
int JpgEncGenHuffTab(vpu_enc_inst_t *c, int index)
{
    if (index < 0 || index > 3)
        return 0;
    const u8 *bits = c->op.huffBits[index];
    const u8 *val = c->op.huffVal[index];
    u32 range = (index & 1) ? 256 : 16;
    u8 size[257];
    u32 n = 0;
    for (int l = 1; l <= 16; l++) {
        u32 cnt = bits[l - 1];
        /* The first limit is the number of distinct symbols, the second the number of values
           stored per table. Both are tested before size is written, so neither array is overrun. */
        if (n + cnt > range || n + cnt > 162)
            return 0;
        while (cnt--)
            size[n++] = (u8)l;
    }
    u16 *code = c->jpeg.huffCode[index];
    u8 *sz = c->jpeg.huffSize[index];
    vpu_local_mem_set(code, 0, sizeof c->jpeg.huffCode[index], 0);
    vpu_local_mem_set(sz, 0, sizeof c->jpeg.huffSize[index], 0);
    u32 cd = 0, k = 0;
    /* Numbering starts with code 0 at the shortest length in use. With no codes at all the loop is
       skipped, and the empty table is accepted. */
    u32 si = n ? size[0] : 0;
    while (k < n) {
        /* Codes of one length are consecutive, and each step to a longer length doubles the next
           code. The default DC luma table gets 00 at length 2, then 010 to 110 at length 3, then
           1110, since (6 + 1) << 1 = 14. */
        while (k < n && size[k] == si) {
            u32 v = val[k];
            /* A size already set shows that the symbol appeared before; a second code for it would
               overwrite the first. */
            if (v >= range || sz[v])
                return 0;
            code[v] = (u16)cd;
            sz[v] = (u8)si;
            cd++;
            k++;
        }
        /* More codes than a length can hold means that the counts are not a valid prefix code. */
        if (cd > (1u << si))
            return 0;
        cd <<= 1;
        si++;
    }
    return 1;
}

int JpgEncLoadHuffTab(vpu_enc_inst_t *c)
{
    /* All four tables are built before the first register write, so a bad one leaves the unit
       untouched. */
    for (int t = 0; t < 4; t++)
        if (!JpgEncGenHuffTab(c, t))
            return 0;
    /* Both AC tables go first, the opposite of the decoder's order. */
    static const u8 order[4] = {1, 3, 0, 2};
    VpuWriteReg(0x3080, 3);
    for (int o = 0; o < 4; o++) {
        int t = order[o];
        u32 n = (t & 1) ? 256 : 16;
        for (u32 i = 0; i < n; i++) {
            u32 s = c->jpeg.huffSize[t][i], cd = c->jpeg.huffCode[t][i];
            /* Each word holds the length less one above the code, so a 2-bit code 00 is sent as
               0x10000. Symbols without a code are sent as 0, which also avoids subtracting 1 from
               a length of 0. */
            VpuWriteReg(0x3088, (s == 0 && cd == 0) ? 0 : ((s - 1) << 16 | cd));
        }
    }
    VpuWriteReg(0x3080, 0);
    return 1;
}

int JpgEncLoadQMatTab(vpu_enc_inst_t *c)
{
    int f = c->jpeg.format;
    for (u32 comp = 0; comp < 3; comp++) {
        /* Only table numbers 0 to 3 exist, and the header writes this same number for the
           component. */
        if (c->op.compInfo[comp][3] > 3)
            return 0;
        VpuWriteReg(0x3090, 0x03 + 0x40 * comp);
        for (u32 k = 0; k < 64; k++)
            VpuWriteReg(0x3098, vpu_jpeg_enc_quant[(u32)f * 768 + 384 + comp * 64 + k][0]);
        VpuWriteReg(0x3090, 0x40 * comp);
    }
    return 1;
}

typedef struct hdr_writer {
    u8 *p;
    u32 len, size;
    /* Once set it stays set, so a whole header can be written without testing each byte and
       checked once at the end. */
    int full;
} hdr_writer_t;

static void put8(hdr_writer_t *w, u32 v)
{
    if (w->len >= w->size) {
        w->full = 1;
        return;
    }
    w->p[w->len++] = (u8)v;
}
static void put16(hdr_writer_t *w, u32 v)
{
    /* JPEG stores two-byte numbers with the high byte first. */
    put8(w, v >> 8);
    put8(w, v);
}

/* The length counts itself, the class byte, 16 counts and the values: 2 + 1 + 16 + 12 = 0x1F for
   DC and 2 + 1 + 16 + 162 = 0xB5 for AC. As these are fixed, the counts in huffBits must add up to
   12 or 162 for the segment to be readable. */
static void put_dht(hdr_writer_t *w, const vpu_enc_inst_t *c, int t, u32 len, u32 classId)
{
    put16(w, 0xFFC4);
    put16(w, len);
    put8(w, classId);
    for (int i = 0; i < 16; i++)
        put8(w, c->op.huffBits[t][i]);
    u32 n = (t & 1) ? 162 : 12;
    for (u32 i = 0; i < n; i++)
        put8(w, c->op.huffVal[t][i]);
}

/* Writes everything up to the frame header and returns its length, or 0 if out is null or too
   small. The scan header is not part of it. A colour picture without restart interval takes 597
   bytes, padded to 600. */
u32 JpgEncEncodeHeader(vpu_enc_inst_t *c, u8 *out, u32 size)
{
    if (!out)
        return 0;
    const vpu_jpeg_enc_t *j = &c->jpeg;
    int gray = j->format == 4;
    hdr_writer_t w = {out, 0, size, 0};
    put16(&w, 0xFFD8);
    put16(&w, 0xFFE9);
    put16(&w, 4);
    /* An application segment carries the low 16 bits of the frame counter, which advances only
       after a complete header, so a failed attempt uses up no number. */
    put16(&w, j->frameCounter & 0xFFFF);
    if (j->restartInterval) {
        put16(&w, 0xFFDD);
        put16(&w, 4);
        put16(&w, (u32)j->restartInterval);
    }
    for (int t = 0; t < (gray ? 1 : 2); t++) {
        put16(&w, 0xFFDB);
        /* 0x43 is 67: two length bytes, the table number and 64 quantisers. */
        put16(&w, 0x43);
        put8(&w, (u32)t);
        for (int i = 0; i < 64; i++)
            put8(&w, c->op.qMat[t][i]);
    }
    put_dht(&w, c, 0, 0x1F, 0x00);
    put_dht(&w, c, 1, 0xB5, 0x10);
    if (!gray) {
        put_dht(&w, c, 2, 0x1F, 0x01);
        put_dht(&w, c, 3, 0xB5, 0x11);
    }
    u32 comps = gray ? 1 : 3;
    put16(&w, 0xFFC0);
    put16(&w, 3 * comps + 8);
    put8(&w, 8);
    /* The frame header gives height before width and describes the picture as stored, so a quarter
       turn swaps them. */
    int swap = c->rotEnable && (c->rotAngle == 90 || c->rotAngle == 270);
    put16(&w, (u32)(swap ? j->width : j->height));
    put16(&w, (u32)(swap ? j->height : j->width));
    put8(&w, comps);
    for (u32 i = 0; i < comps; i++) {
        put8(&w, i + 1);
        put8(&w, (u32)c->op.compInfo[i][1] << 4 | c->op.compInfo[i][2]);
        put8(&w, c->op.compInfo[i][3]);
    }
    /* JPEG allows extra 0xFF bytes in front of a marker, so they can pad the header to a multiple
       of 8. The test of full is needed to end the loop, because the length stops growing when the
       buffer is full. */
    while (!w.full && (w.len & 7))
        put8(&w, 0xFF);
    if (w.full)
        return 0;
    c->jpeg.frameCounter++;
    return w.len;
}

int vpu_jpeg_wait_1080(void)
{
    for (u32 i = 0; i < gVpuJpegPollLimit; i++)
        if (VpuReadReg(0x1080))
            return RETCODE_SUCCESS;
    printk("[VPU] JPEG unit did not take the frame memory\n");
    return RETCODE_CODEC_EXIT;
}

int vpu_jpeg_wait_done(u32 clearBits)
{
    for (u32 i = 0; i < gVpuJpegPollLimit; i++) {
        if (!JPU_IsBusy())
            return RETCODE_SUCCESS;
        /* The given status bits are acknowledged while waiting; with 0 the status is left for the
           caller to read. */
        if (clearBits && (JPU_GetStatus() & clearBits))
            JPU_ClrStatus(clearBits);
    }
    printk("[VPU] JPEG unit did not finish\n");
    return RETCODE_CODEC_EXIT;
}

static u32 map_bits(s32 mapType)
{
    if (mapType == 5 || mapType == 6)
        return 0x300000;
    return mapType ? 0x200000 : 0;
}

int vpu_jpeg_enc_start(CodecInst *inst, const vpu_enc_param_t *p)
{
    vpu_enc_inst_t *c = ENC(inst);
    vpu_jpeg_enc_t *j = &c->jpeg;
    /* The unit is reset only when no instance is pending. This must come before the register
       writes below. */
    if (!GetPendingInst()) {
        if (VPU_SWReset(0))
            return RETCODE_CODEC_EXIT;
        vpu_wait(VPU_WAIT_NOT_BUSY, NULL);
    }
    VpuWriteReg(0x3230, c->start);
    VpuWriteReg(0x3208, c->end);
    /* The write pointer starts at the buffer start, and vpu_jpeg_enc_output later subtracts that
       address to learn the size. */
    VpuWriteReg(0x320C, c->start);
    VpuWriteReg(0x3210, c->start);
    VpuWriteReg(0x322C, 0);
    VpuWriteReg(0x321C, 64);
    VpuWriteReg(0x3214, c->start);
    VpuWriteReg(0x3218, 0);
    VpuWriteReg(0x3110, 0);
    VpuWriteReg(0x3114, 0);
    VpuWriteReg(0x3140, 0);
    VpuWriteReg(0x3144, 127);
    VpuWriteReg(0x3148, 64);
    VpuWriteReg(0x314C, 64);
    VpuWriteReg(0x3010, 24);
    VpuWriteReg(0x3014, (u32)j->alignedHeight | (u32)j->alignedWidth << 16);
    u32 rot = 0;
    if (c->rotEnable)
        rot = c->rotAngle == 90 ? 1 : c->rotAngle == 180 ? 2 : c->rotAngle == 270 ? 3 : 0;
    if (c->mirEnable)
        rot += (u32)(c->mirDir & 3) * 4;
    if (c->rotEnable || c->mirEnable)
        rot |= 0x10;
    VpuWriteReg(0x301C, rot);
    VpuWriteReg(0x3018, j->mcuConfig);
    VpuWriteReg(0x3020, 0);
    VpuWriteReg(0x3030, (u32)c->op.chromaInterleave | (u32)c->op.cbcrOrder << 1);
    VpuWriteReg(0x30B0, (u32)j->restartInterval);
    VpuWriteReg(0x3228, ((u32)c->op.frameEndian & 3) * 2 + 1);
    VpuWriteReg(0x302C, j->mcuCode);
    /* Both loads can refuse the caller's tables, and at this point neither the frame memory is
       requested nor the instance pending, so there is nothing to undo. */
    if (!JpgEncLoadHuffTab(c) || !JpgEncLoadQMatTab(c))
        return RETCODE_INVALID_PARAM;
    VpuWriteReg(0x1034, 1);
    if (vpu_jpeg_wait_1080())
        return RETCODE_CODEC_EXIT;
    /* The stride must stay below 65536, since the interleave flag begins at bit 16, followed by
       the format and the map type. */
    VpuWriteReg(0x1400, (u32)p->srcStride | (u32)c->op.chromaInterleave << 16 | ((u32)j->format & 7) << 17 |
                            map_bits(c->op.mapType));
    VpuWriteReg(0x1404, (u32)j->alignedHeight | (u32)j->alignedWidth << 16);
    VpuWriteReg(0x1408, p->srcLuma);
    VpuWriteReg(0x140C, p->srcCb);
    VpuWriteReg(0x1410, p->srcCr);
    /* Set before the unit is started in the last write, so a running picture always has its owner
       recorded. */
    SetPendingInst(inst);
    VpuWriteReg(0x3040, 0);
    VpuWriteReg(0x1034, 0);
    VpuWriteReg(0x1038, 1);
    VpuWriteReg(0x3000, 1);
    return RETCODE_SUCCESS;
}

int vpu_jpeg_enc_output(CodecInst *inst, vpu_enc_output_t *out)
{
    vpu_enc_inst_t *c = ENC(inst);
    u32 st = JPU_GetStatus();
    /* With bit 2 set the call is refused and the status stays as it is, uncleared. */
    if (st & 4)
        return RETCODE_WRONG_CALL_SEQUENCE;
    if (st)
        JPU_ClrStatus(st);
    /* The stream begins VPU_JPEG_SCAN_OFFSET bytes ahead of where the unit wrote, so c->start has
       to lie at least that far into the caller's buffer. The size includes this lead: 50000 bytes
       from the unit are reported as 50000 plus the offset. */
    out->bsAddr = c->start - VPU_JPEG_SCAN_OFFSET;
    out->bsSize = VpuReadReg(0x320C) - c->start + VPU_JPEG_SCAN_OFFSET;
    VpuWriteReg(0x3238, 0);
    out->picType = 0;
    out->sliceCount = 0;
    out->eop = 0;
    out->word14C = 0;
    out->word1C8 = 0;
    return RETCODE_SUCCESS;
}
