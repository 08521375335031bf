/*
 * Builds the VPU library's SPS rewrite table (kernel/vpu/src/vpu_sps_table.c)
 * from the sequence parameter sets the simulated VPU emits for each size:
 * the same SPS with VUI timing information added (no aspect, overscan,
 * video-signal or chroma-location information; num_units_in_tick 1001,
 * time_scale = rate x 1001; fixed_frame_rate_flag 0 for rows 1-6, 1 for
 * rows 7-12; the bitstream restriction of the device's own SPS).
 *   hu-vpu-sps-gen > kernel/vpu/src/vpu_sps_table.c
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hu/usage.h"
#include "vpusim.h"

typedef struct {
    const unsigned char *p;
    size_t n, bit;
} reader;

static unsigned rd_bit(reader *r)
{
    if (r->bit >= r->n * 8) {
        fprintf(stderr, "hu-vpu-sps-gen: SPS ends early\n");
        exit(1);
    }
    unsigned b = (r->p[r->bit >> 3] >> (7 - (r->bit & 7))) & 1;
    r->bit++;
    return b;
}
static unsigned rd_bits(reader *r, int n)
{
    unsigned v = 0;
    while (n--)
        v = v << 1 | rd_bit(r);
    return v;
}
static unsigned rd_ue(reader *r)
{
    int z = 0;
    while (!rd_bit(r))
        z++;
    return (1u << z) - 1 + rd_bits(r, z);
}

typedef struct {
    unsigned char p[64];
    size_t bit;
} writer;
static void wr_bits(writer *w, unsigned v, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        if (!(w->bit & 7))
            w->p[w->bit >> 3] = 0;
        if ((v >> i) & 1)
            w->p[w->bit >> 3] |= (unsigned char)(0x80 >> (w->bit & 7));
        w->bit++;
    }
}
static void wr_ue(writer *w, unsigned v)
{
    unsigned x = v + 1;
    int n = 0;
    while ((x >> n) > 1)
        n++;
    wr_bits(w, 0, n);
    wr_bits(w, x, n + 1);
}

static size_t unescape(const unsigned char *in, size_t n, unsigned char *out)
{
    size_t o = 0;
    int zeros = 0;
    for (size_t i = 0; i < n; i++) {
        if (zeros >= 2 && in[i] == 3) {
            zeros = 0;
            continue;
        }
        out[o++] = in[i];
        zeros = in[i] == 0 ? zeros + 1 : 0;
    }
    return o;
}
static size_t escape(const unsigned char *in, size_t n, unsigned char *out)
{
    size_t o = 0;
    int zeros = 0;
    for (size_t i = 0; i < n; i++) {
        if (zeros >= 2 && in[i] <= 3) {
            out[o++] = 3;
            zeros = 0;
        }
        out[o++] = in[i];
        zeros = in[i] == 0 ? zeros + 1 : 0;
    }
    return o;
}

/* The SPS (4-byte start code) with VUI timing added. */
static size_t with_timing(const unsigned char *sps, size_t n, unsigned rate, int fixed, unsigned char *out)
{
    unsigned char rbsp[64];
    size_t rn = unescape(sps + 5, n - 5, rbsp);
    reader r = {rbsp, rn, 0};
    writer w = {{0}, 0};
    wr_bits(&w, rd_bits(&r, 8), 8);
    wr_bits(&w, rd_bits(&r, 8), 8);
    wr_bits(&w, rd_bits(&r, 8), 8);
    wr_ue(&w, rd_ue(&r)); /* id */
    wr_ue(&w, rd_ue(&r)); /* log2_max_frame_num_minus4 */
    unsigned poc = rd_ue(&r);
    wr_ue(&w, poc);
    if (poc != 2) {
        fprintf(stderr, "hu-vpu-sps-gen: unexpected picture order type %u\n", poc);
        exit(1);
    }
    wr_ue(&w, rd_ue(&r));      /* max_num_ref_frames */
    wr_bits(&w, rd_bit(&r), 1); /* gaps */
    wr_ue(&w, rd_ue(&r));
    wr_ue(&w, rd_ue(&r));
    unsigned fmo = rd_bit(&r);
    wr_bits(&w, fmo, 1);
    if (!fmo)
        exit(1);
    wr_bits(&w, rd_bit(&r), 1); /* direct_8x8 */
    unsigned crop = rd_bit(&r);
    wr_bits(&w, crop, 1);
    if (crop)
        for (int i = 0; i < 4; i++)
            wr_ue(&w, rd_ue(&r));
    if (rd_bit(&r)) {
        fprintf(stderr, "hu-vpu-sps-gen: SPS already has VUI\n");
        exit(1);
    }
    wr_bits(&w, 1, 1); /* vui_parameters_present */
    wr_bits(&w, 0, 4); /* aspect, overscan, video signal, chroma location */
    wr_bits(&w, 1, 1); /* timing_info_present */
    wr_bits(&w, 1001, 32);
    wr_bits(&w, rate * 1001, 32);
    wr_bits(&w, fixed ? 1 : 0, 1);
    wr_bits(&w, 0, 3); /* nal hrd, vcl hrd, pic_struct */
    wr_bits(&w, 1, 1); /* bitstream_restriction */
    wr_bits(&w, 1, 1); /* motion_vectors_over_pic_boundaries */
    wr_ue(&w, 2);      /* max_bytes_per_pic_denom */
    wr_ue(&w, 1);      /* max_bits_per_mb_denom */
    wr_ue(&w, 16);
    wr_ue(&w, 16);
    wr_ue(&w, 0);      /* max_num_reorder_frames */
    wr_ue(&w, 1);      /* max_dec_frame_buffering */
    wr_bits(&w, 1, 1); /* stop bit */
    while (w.bit & 7)
        wr_bits(&w, 0, 1);
    memcpy(out, "\0\0\0\1\x67", 5);
    return 5 + escape(w.p, w.bit / 8, out + 5);
}

int main(int argc, char **argv)
{
    static const char usage[] =
        "usage: hu-vpu-sps-gen > kernel/vpu/src/vpu_sps_table.c\n"
        "Writes the VPU library's SPS rewrite table to standard output: the simulated\n"
        "VPU's SPS for each size with VUI timing added.\n";
    hu_usage_check(argc, argv, usage, "");
    if (argc > 1)
        return hu_usage_unexpected(argv[0], argv[1], usage);
    static const unsigned sizes[8][2] = {{176, 144}, {320, 240}, {352, 288},   {640, 480},
                                         {720, 480}, {1280, 720}, {1920, 1080}, {1920, 1088}};
    static const unsigned rates[6] = {15, 24, 30, 48, 60, 120};
    printf("/* Generated by tools/vpu_sps_gen from the simulated VPU's SPS per size: do not edit. */\n");
    printf("#include \"vpu_enc.h\"\n\n");
    printf("const u8 vpu_sps_rewrite[VPU_SPS_BLOCKS][VPU_SPS_ROWS][VPU_SPS_ROW_BYTES] = {\n");
    for (int b = 0; b < 8; b++) {
        unsigned wd = sizes[b][0], ht = sizes[b][1];
        unsigned cr = wd % 16 ? 16 - wd % 16 : 0, cb = ht % 16 ? 16 - ht % 16 : 0;
        unsigned char sps3[64], sps4[64], rows[13][28];
        size_t n3 = vpusim_avc_sps(wd, ht, cr, cb, cr || cb, sps3);
        memset(rows, 0, sizeof rows);
        sps4[0] = 0;
        memcpy(sps4 + 1, sps3, n3);
        size_t n4 = n3 + 1, rlen = 0;
        if (n4 > 26) {
            fprintf(stderr, "hu-vpu-sps-gen: SPS of %ux%u too long\n", wd, ht);
            return 1;
        }
        memcpy(&rows[0][2], sps4, n4);
        for (int row = 1; row <= 12; row++) {
            unsigned char out[64];
            size_t n = with_timing(sps4, n4, rates[(row - 1) % 6], row > 6, out);
            if (n > 28 || (rlen && n != rlen)) {
                fprintf(stderr, "hu-vpu-sps-gen: replacement of %ux%u row %d is %zu bytes\n", wd, ht, row, n);
                return 1;
            }
            rlen = n;
            memcpy(rows[row], out, n);
        }
        rows[0][0] = (unsigned char)n3;
        rows[0][1] = (unsigned char)(rlen - 1);
        printf("    /* %u x %u */\n    {\n", wd, ht);
        for (int row = 0; row < 13; row++) {
            printf("        {");
            for (int i = 0; i < 28; i++)
                printf("0x%02X%s", rows[row][i], i < 27 ? (i % 14 == 13 ? ",\n         " : ", ") : "");
            printf("},\n");
        }
        printf("    },\n");
    }
    printf("};\n");
    return 0;
}
