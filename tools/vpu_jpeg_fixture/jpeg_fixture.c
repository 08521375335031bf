/*
 * Test fixtures of the VPU library's JPEG path (a host program: there is no
 * 32-bit libjpeg, so both builds use this one).
 *   jpeg_fixture ppm W H OUT.ppm      a deterministic colour picture
 *   jpeg_fixture pgm W H OUT.pgm      the same in grey
 *   jpeg_fixture coefs IN.jpg OUT     libjpeg's quantised coefficients
 *   jpeg_fixture means IN.jpg OUT     the decoded picture's 8x8 block means
 *   jpeg_fixture noise W H OUT.ppm    a picture of noise (large coefficients,
 *   jpeg_fixture noiseg W H OUT.pgm   long Huffman codes at high quality)
 *   jpeg_fixture codelen IN.jpg OUT   the longest AC code the scan uses (bits)
 *   jpeg_fixture sampling IN.jpg OUT  the components' factors, "HxV,HxV,HxV"
 *   jpeg_fixture edit IN.jpg OUT.jpg EDIT...   byte edits of a baseline file:
 *       swap-huff    Huffman table ids 0 and 1 swapped (tables and scan)
 *       swap-quant   quantisation table ids 0 and 1 swapped (tables and frame)
 *       ids=A,B,C    component ids (frame and scan)
 *       extra-dht    an unused DC table 1 before the scan (tables then differ
 *                    from the defaults)
 * Coefficient file: per component (in frame order) its block columns and
 * rows (16-bit little-endian each), then every block in raster order as 64
 * 16-bit little-endian coefficients in natural order.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

static unsigned char pixel(int x, int y, int c)
{
    int v = (x * 5 + y * 3 + c * 60) % 256;
    if (((x / 8) + (y / 8)) % 3 == 0)
        v = (v + 90 + 10 * c) % 256;
    return (unsigned char)v;
}

static unsigned char noise(int x, int y, int c)
{
    unsigned v = (unsigned)(x * 73856093) ^ (unsigned)(y * 19349663) ^ (unsigned)(c * 83492791);
    v ^= v >> 13;
    v *= 0x5BD1E995u;
    v ^= v >> 15;
    return (unsigned char)v;
}

static int write_picture(int w, int h, const char *path, int grey, int noisy)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return 1;
    fprintf(f, "P%d\n%d %d\n255\n", grey ? 5 : 6, w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < (grey ? 1 : 3); c++)
                fputc(noisy ? noise(x, y, c) : pixel(x, y, c), f);
    return fclose(f) != 0;
}

static void put16(FILE *f, int v)
{
    fputc(v & 0xFF, f);
    fputc((v >> 8) & 0xFF, f);
}

/* One picture read by libjpeg with one output file beside it: every mode's
 * start and end. */
struct reader {
    FILE *fi, *fo;
    struct jpeg_decompress_struct d;
    struct jpeg_error_mgr err;
};

static int reader_open(struct reader *r, const char *in, const char *out, const char *mode)
{
    r->fi = fopen(in, "rb");
    r->fo = fopen(out, mode);
    if (!r->fi || !r->fo)
        return 1;
    r->d.err = jpeg_std_error(&r->err);
    jpeg_create_decompress(&r->d);
    jpeg_stdio_src(&r->d, r->fi);
    jpeg_read_header(&r->d, TRUE);
    return 0;
}

static int reader_close(struct reader *r)
{
    jpeg_destroy_decompress(&r->d);
    fclose(r->fi);
    return fclose(r->fo) != 0;
}

static int coefs(const char *in, const char *out)
{
    struct reader r;
    if (reader_open(&r, in, out, "wb"))
        return 1;
    FILE *const fo = r.fo;
    jvirt_barray_ptr *arr = jpeg_read_coefficients(&r.d);
    for (int c = 0; c < r.d.num_components; c++) {
        jpeg_component_info *ci = &r.d.comp_info[c];
        int bw = (int)ci->width_in_blocks, bh = (int)ci->height_in_blocks;
        put16(fo, bw);
        put16(fo, bh);
        for (int by = 0; by < bh; by++) {
            JBLOCKARRAY row = (*r.d.mem->access_virt_barray)((j_common_ptr)&r.d, arr[c], (JDIMENSION)by, 1, FALSE);
            for (int bx = 0; bx < bw; bx++)
                for (int k = 0; k < 64; k++)
                    put16(fo, row[0][bx][k]);
        }
    }
    jpeg_finish_decompress(&r.d);
    return reader_close(&r);
}

static int means(const char *in, const char *out)
{
    struct reader r;
    if (reader_open(&r, in, out, "w"))
        return 1;
    FILE *const fo = r.fo;
    r.d.out_color_space = r.d.num_components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_start_decompress(&r.d);
    int w = (int)r.d.output_width, h = (int)r.d.output_height, n = r.d.output_components;
    unsigned char *img = malloc((size_t)w * h * n);
    while (r.d.output_scanline < r.d.output_height) {
        JSAMPROW row = img + (size_t)r.d.output_scanline * w * n;
        jpeg_read_scanlines(&r.d, &row, 1);
    }
    fprintf(fo, "%d %d %d\n", w, h, n);
    for (int c = 0; c < n; c++)
        for (int by = 0; by < h / 8; by++)
            for (int bx = 0; bx < w / 8; bx++) {
                int s = 0;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        s += img[((size_t)(by * 8 + y) * w + bx * 8 + x) * n + c];
                fprintf(fo, "%d\n", (s + 32) / 64);
            }
    jpeg_finish_decompress(&r.d);
    free(img);
    return reader_close(&r);
}

/* Natural position of each zig-zag index. */
static const unsigned char zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

/* Code length of a symbol in a table, 0 when the table has none. */
static int code_length(const JHUFF_TBL *t, int sym)
{
    int k = 0;
    for (int l = 1; l <= 16; l++)
        for (int i = 0; i < t->bits[l]; i++, k++)
            if (t->huffval[k] == sym)
                return l;
    return 0;
}

/* The AC symbols follow from the coefficients alone (runs of zeros, sizes,
 * the end of block), so their codes' lengths are known without the scan. */
static int codelen(const char *in, const char *out)
{
    struct reader r;
    if (reader_open(&r, in, out, "w"))
        return 1;
    FILE *const fo = r.fo;
    /* The tables as read from the file, before the coefficients are read. */
    JHUFF_TBL ac[NUM_HUFF_TBLS];
    for (int t = 0; t < NUM_HUFF_TBLS; t++)
        if (r.d.ac_huff_tbl_ptrs[t])
            ac[t] = *r.d.ac_huff_tbl_ptrs[t];
    jvirt_barray_ptr *arr = jpeg_read_coefficients(&r.d);
    int longest = 0;
    for (int c = 0; c < r.d.num_components; c++) {
        jpeg_component_info *ci = &r.d.comp_info[c];
        const JHUFF_TBL *t = &ac[ci->ac_tbl_no];
        for (JDIMENSION by = 0; by < ci->height_in_blocks; by++) {
            JBLOCKARRAY row = (*r.d.mem->access_virt_barray)((j_common_ptr)&r.d, arr[c], by, 1, FALSE);
            for (JDIMENSION bx = 0; bx < ci->width_in_blocks; bx++) {
                const JCOEF *b = row[0][bx];
                int run = 0, len;
                for (int k = 1; k < 64; k++) {
                    int v = b[zigzag[k]];
                    if (!v) {
                        run++;
                        continue;
                    }
                    for (; run > 15; run -= 16)
                        if ((len = code_length(t, 0xF0)) > longest)
                            longest = len;
                    int size = 0;
                    for (int m = v < 0 ? -v : v; m; m >>= 1)
                        size++;
                    if ((len = code_length(t, run << 4 | size)) > longest)
                        longest = len;
                    run = 0;
                }
                if (run && (len = code_length(t, 0x00)) > longest)
                    longest = len;
            }
        }
    }
    fprintf(fo, "%d\n", longest);
    jpeg_finish_decompress(&r.d);
    return reader_close(&r);
}

static int sampling(const char *in, const char *out)
{
    struct reader r;
    if (reader_open(&r, in, out, "w"))
        return 1;
    FILE *const fo = r.fo;
    for (int c = 0; c < r.d.num_components; c++)
        fprintf(fo, "%s%dx%d", c ? "," : "", r.d.comp_info[c].h_samp_factor, r.d.comp_info[c].v_samp_factor);
    fprintf(fo, "\n");
    return reader_close(&r);
}

static unsigned char *read_all(const char *path, long *n)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    unsigned char *b = NULL;
    long cap = 0;
    *n = 0;
    for (int ch; (ch = fgetc(f)) != EOF;) {
        if (*n == cap) {
            cap = cap ? cap * 2 : 65536;
            unsigned char *p = realloc(b, (size_t)cap);
            if (!p) {
                free(b);
                fclose(f);
                return NULL;
            }
            b = p;
        }
        b[(*n)++] = (unsigned char)ch;
    }
    fclose(f);
    return b;
}

static int swap01(int id) { return id == 0 ? 1 : id == 1 ? 0 : id; }

/* Edits the segments up to the first scan; the rest is copied as it is. */
static int edit(const char *in, const char *out, int nedits, char **edits)
{
    long n;
    unsigned char *b = read_all(in, &n);
    if (!b || n < 4 || b[0] != 0xFF || b[1] != 0xD8)
        return 1;
    int swap_huff = 0, swap_quant = 0, extra_dht = 0, ids[3], nids = 0, old[3] = {-1, -1, -1};
    for (int i = 0; i < nedits; i++) {
        if (!strcmp(edits[i], "swap-huff"))
            swap_huff = 1;
        else if (!strcmp(edits[i], "swap-quant"))
            swap_quant = 1;
        else if (!strcmp(edits[i], "extra-dht"))
            extra_dht = 1;
        else if (sscanf(edits[i], "ids=%d,%d,%d", &ids[0], &ids[1], &ids[2]) == 3)
            nids = 3;
        else
            return 2;
    }
    FILE *f = fopen(out, "wb");
    if (!f)
        return 1;
    fwrite(b, 1, 2, f);
    long at = 2;
    while (at + 4 <= n && b[at] == 0xFF) {
        int m = b[at + 1];
        long len = b[at + 2] << 8 | b[at + 3], end = at + 2 + len;
        if (end > n)
            return 1;
        unsigned char *p = b + at + 4;
        if (m == 0xC4 && swap_huff) {
            for (long q = at + 4; q < end; ) {
                int cnt = 0;
                for (int i = 1; i <= 16; i++)
                    cnt += b[q + i];
                b[q] = (unsigned char)((b[q] & 0xF0) | swap01(b[q] & 15));
                q += 17 + cnt;
            }
        } else if (m == 0xDB && swap_quant) {
            for (long q = at + 4; q < end; q += 1 + ((b[q] >> 4) ? 128 : 64))
                b[q] = (unsigned char)((b[q] & 0xF0) | swap01(b[q] & 15));
        } else if (m == 0xC0) {
            for (int c = 0; c < p[5]; c++) {
                if (nids && c < 3) {
                    old[c] = p[6 + 3 * c];
                    p[6 + 3 * c] = (unsigned char)ids[c];
                }
                if (swap_quant)
                    p[8 + 3 * c] = (unsigned char)swap01(p[8 + 3 * c]);
            }
        } else if (m == 0xDA) {
            if (extra_dht) {
                /* DC table 1: one code of each length from 2 to 12. */
                static const unsigned char dht[] = {0xFF, 0xC4, 0x00, 0x1E, 0x01, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                    1, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
                fwrite(dht, 1, sizeof dht, f);
            }
            for (int c = 0; c < p[0]; c++) {
                unsigned char *s = p + 1 + 2 * c;
                for (int k = 0; k < nids; k++)
                    if (s[0] == old[k]) {
                        s[0] = (unsigned char)ids[k];
                        break;
                    }
                if (swap_huff)
                    s[1] = (unsigned char)(swap01(s[1] >> 4) << 4 | swap01(s[1] & 15));
            }
            fwrite(b + at, 1, (size_t)(n - at), f);
            free(b);
            return fclose(f) != 0;
        }
        fwrite(b + at, 1, (size_t)(end - at), f);
        at = end;
    }
    free(b);
    fclose(f);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc == 5 && (!strcmp(argv[1], "ppm") || !strcmp(argv[1], "pgm")))
        return write_picture(atoi(argv[2]), atoi(argv[3]), argv[4], argv[1][1] == 'g', 0);
    if (argc == 5 && (!strcmp(argv[1], "noise") || !strcmp(argv[1], "noiseg")))
        return write_picture(atoi(argv[2]), atoi(argv[3]), argv[4], argv[1][5] == 'g', 1);
    if (argc == 4 && !strcmp(argv[1], "codelen"))
        return codelen(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "sampling"))
        return sampling(argv[2], argv[3]);
    if (argc >= 5 && !strcmp(argv[1], "edit"))
        return edit(argv[2], argv[3], argc - 4, argv + 4);
    if (argc == 4 && !strcmp(argv[1], "coefs"))
        return coefs(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "means"))
        return means(argv[2], argv[3]);
    fprintf(stderr, "usage: jpeg_fixture ppm|pgm|noise|noiseg W H OUT | coefs|means|codelen|sampling IN OUT"
                    " | edit IN OUT EDIT...\n");
    return 2;
}
