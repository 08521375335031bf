/*
 * Test fixtures of the VPU library's JPEG path (a host program: there is no
 * 32-bit libjpeg, so both builds use this one).
 *   jpeg_fixture ppm W H OUT.ppm      a deterministic colour picture
 *   jpeg_fixture pgm W H OUT.pgm      the same in grey
 *   jpeg_fixture coefs IN.jpg OUT     libjpeg's quantised coefficients
 *   jpeg_fixture means IN.jpg OUT     the decoded picture's 8x8 block means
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

static int write_picture(int w, int h, const char *path, int grey)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return 1;
    fprintf(f, "P%d\n%d %d\n255\n", grey ? 5 : 6, w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < (grey ? 1 : 3); c++)
                fputc(pixel(x, y, c), f);
    return fclose(f) != 0;
}

static void put16(FILE *f, int v)
{
    fputc(v & 0xFF, f);
    fputc((v >> 8) & 0xFF, f);
}

static int coefs(const char *in, const char *out)
{
    FILE *fi = fopen(in, "rb"), *fo = fopen(out, "wb");
    if (!fi || !fo)
        return 1;
    struct jpeg_decompress_struct d;
    struct jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, fi);
    jpeg_read_header(&d, TRUE);
    jvirt_barray_ptr *arr = jpeg_read_coefficients(&d);
    for (int c = 0; c < d.num_components; c++) {
        jpeg_component_info *ci = &d.comp_info[c];
        int bw = (int)ci->width_in_blocks, bh = (int)ci->height_in_blocks;
        put16(fo, bw);
        put16(fo, bh);
        for (int by = 0; by < bh; by++) {
            JBLOCKARRAY row = (*d.mem->access_virt_barray)((j_common_ptr)&d, arr[c], (JDIMENSION)by, 1, FALSE);
            for (int bx = 0; bx < bw; bx++)
                for (int k = 0; k < 64; k++)
                    put16(fo, row[0][bx][k]);
        }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    fclose(fi);
    return fclose(fo) != 0;
}

static int means(const char *in, const char *out)
{
    FILE *fi = fopen(in, "rb"), *fo = fopen(out, "w");
    if (!fi || !fo)
        return 1;
    struct jpeg_decompress_struct d;
    struct jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, fi);
    jpeg_read_header(&d, TRUE);
    d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_start_decompress(&d);
    int w = (int)d.output_width, h = (int)d.output_height, n = d.output_components;
    unsigned char *img = malloc((size_t)w * h * n);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = img + (size_t)d.output_scanline * w * n;
        jpeg_read_scanlines(&d, &r, 1);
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
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    free(img);
    fclose(fi);
    return fclose(fo) != 0;
}

int main(int argc, char **argv)
{
    if (argc == 5 && (!strcmp(argv[1], "ppm") || !strcmp(argv[1], "pgm")))
        return write_picture(atoi(argv[2]), atoi(argv[3]), argv[4], argv[1][1] == 'g');
    if (argc == 4 && !strcmp(argv[1], "coefs"))
        return coefs(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "means"))
        return means(argv[2], argv[3]);
    fprintf(stderr, "usage: jpeg_fixture ppm|pgm W H OUT | coefs IN OUT | means IN OUT\n");
    return 2;
}
