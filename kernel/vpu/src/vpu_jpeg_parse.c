/* JPEG header parser: baseline sequential, 8-bit, up to three components,
 * with the JFIF, JFXX and Exif thumbnail segments when asked for. */
#include "vpu_dec.h"
#include "vpu_enc.h"

/* Walks the markers of a JPEG header with one shared byte reader and turns them into decode
   settings: picture size, sampling format, quantiser and Huffman tables, and the place where
   entropy-coded data starts. JpegDecodeHeader loads the reader, decode_header finds the markers,
   and the parse functions answer with a SEG_ code. The frame header has to come before the scan
   header, whose component ids are looked up in it. After the scan header the code tables and
   packed table selectors are derived. The result is 1 for a usable header, 0 for a picture that is
   not handled, and negative for bad or short data. */
void JpuGbuInit(vpu_jpeg_reader_t *r, const u8 *data, s32 len)
{
    r->data = data;
    r->pos = 0;
    r->len = len;
}

s32 JpuGbuGetUsedBitCount(const vpu_jpeg_reader_t *r) { return r->pos * 8; }
s32 JpuGbuGetLeftBitCount(const vpu_jpeg_reader_t *r) { return (r->len - r->pos) * 8; }

/* Peeks without moving, most significant byte first, so FF D8 reads as 0xFFD8. Short data gives
   -1, which no 8-bit or 16-bit value can equal, though 32 one bits do. Other widths give 0. */
int JpuGguShowBit(vpu_jpeg_reader_t *r, int width)
{
    if (width != 8 && width != 16 && width != 32)
        return 0;
    s32 n = width / 8;
    /* Comparing what is left with n avoids a sum of pos and n that could overflow. */
    if (r->pos < 0 || r->len - r->pos < n)
        return -1;
    u32 v = 0;
    for (s32 i = 0; i < n; i++)
        v = v << 8 | r->data[r->pos + i];
    return (int)v;
}

/* Moves on only after a successful peek, so a short read leaves the position where it was. */
int JpuGbuGetBit(vpu_jpeg_reader_t *r, int width)
{
    int v = JpuGguShowBit(r, width);
    if (v != -1 && (width == 8 || width == 16 || width == 32))
        r->pos += width / 8;
    return v;
}

/* Shared by the parse functions, so one header has to be finished before another is started. It
   still points into the caller's data after the call. */
static vpu_jpeg_reader_t s_rd;

static s32 left(const vpu_jpeg_reader_t *r) { return r->len - r->pos; }

/* A 32-bit read that cannot be mistaken for the short-data answer. */
static int get32(vpu_jpeg_reader_t *r, u32 *v, int little)
{
    if (left(r) < 4)
        return 0;
    const u8 *p = r->data + r->pos;
    *v = little ? (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24
                : (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
    r->pos += 4;
    return 1;
}
/* Exif data comes in either byte order, while JPEG's own fields are big-endian, hence the flag.
   When data is short, *v is left untouched. */
static int get16(vpu_jpeg_reader_t *r, u32 *v, int little)
{
    if (left(r) < 2)
        return 0;
    const u8 *p = r->data + r->pos;
    *v = little ? (u32)p[0] | (u32)p[1] << 8 : (u32)p[0] << 8 | p[1];
    r->pos += 2;
    return 1;
}

/* Segment results: parsed, malformed, or the data ran out. */
enum { SEG_OK = 1, SEG_FAIL = -1, SEG_SHORT = -2 };

/* The stored length counts its own two bytes: 16 means 14 more to pass, and a value below 2 is
   malformed. */
static int skip_segment(vpu_jpeg_reader_t *r)
{
    int len = JpuGbuGetBit(r, 16);
    if (len < 0)
        return SEG_SHORT;
    if (len < 2)
        return SEG_FAIL;
    if (left(r) < len - 2)
        return SEG_SHORT;
    r->pos += len - 2;
    return SEG_OK;
}

/* Keeps four bytes for a component: its id, which parse_sos looks up later, the horizontal and
   vertical sampling, and the quantiser table number. */
static int parse_sof(vpu_jpeg_state_t *j)
{
    vpu_jpeg_reader_t *r = &s_rd;
    int len = JpuGbuGetBit(r, 16);
    if (len < 0)
        return SEG_SHORT;
    if (len < 8)
        return SEG_FAIL;
    if (left(r) < len - 2)
        return SEG_SHORT;
    s32 end = r->pos + len - 2;
    if (JpuGbuGetBit(r, 8) != 8)
        return SEG_FAIL;
    /* Declarators are evaluated left to right, so the reads follow the stream, height before
       width. As arguments of one call they would lose that order. */
    int h = JpuGbuGetBit(r, 16), w = JpuGbuGetBit(r, 16), n = JpuGbuGetBit(r, 8);
    /* Six bytes precede the component list, so three components need 6 + 9 = 15 bytes, a stored
       length of 17 or more. Together with the length test above, this keeps the component reads
       from running short. */
    if (h > 8192 || w > 8192 || n < 1 || n > 3 || 6 + 3 * n > len - 2)
        return SEG_FAIL;
    /* Nothing sizes the frame buffers of an empty picture (a height given
     * later by a DNL marker is not read either). */
    if (h == 0 || w == 0) {
        printk("[VPU] JPEG frame of %dx%d refused\n", w, h);
        return SEG_FAIL;
    }
    j->picHeight = h;
    j->picWidth = w;
    for (int i = 0; i < n; i++) {
        j->comp[i][0] = (u8)JpuGbuGetBit(r, 8);
        int hv = JpuGbuGetBit(r, 8);
        j->comp[i][1] = (u8)(hv >> 4);
        j->comp[i][2] = (u8)(hv & 15);
        j->comp[i][3] = (u8)JpuGbuGetBit(r, 8);
    }
    if (n == 1) {
        j->format = 4;
    } else {
        int H = j->comp[0][1], V = j->comp[0][2];
        /* Luma sampling selects the vpu_jpeg_mcu row used at the end of decode_header: 2x2 gives 0
           (4:2:0), 2x1 gives 1 (4:2:2), 1x2 gives 2 (4:4:0) and 1x1 gives 3 (4:4:4). In this
           branch 4 means an unknown layout, while a single component uses it as its regular
           format. */
        j->format = (H == 1 && V == 1) ? 3 : (H == 1 && V == 2) ? 2 : (H == 2 && V == 1) ? 1 : (H == 2 && V == 2) ? 0 : 4;
        /* The unit decodes three components, the two chroma ones one block
         * per MCU each; any other layout would come out as another one. */
        if (n != 3 || j->format == 4 || j->comp[1][1] != 1 || j->comp[1][2] != 1 || j->comp[2][1] != 1 ||
            j->comp[2][2] != 1) {
            const u8(*c)[6] = j->comp;
            if (n == 2)
                printk("[VPU] JPEG sampling %ux%u,%ux%u not supported\n", (unsigned)c[0][1], (unsigned)c[0][2],
                       (unsigned)c[1][1], (unsigned)c[1][2]);
            else
                printk("[VPU] JPEG sampling %ux%u,%ux%u,%ux%u not supported\n", (unsigned)c[0][1],
                       (unsigned)c[0][2], (unsigned)c[1][1], (unsigned)c[1][2], (unsigned)c[2][1],
                       (unsigned)c[2][2]);
            return SEG_FAIL;
        }
    }
    r->pos = end;
    return SEG_OK;
}

/* Reads one table after another and finds the end from the byte behind a table: 0xFF starts the
   next marker and cannot be a table header, whose upper half has to be 0 or 1. userHuff is raised
   as soon as a count or symbol differs from the default tables. */
static int parse_dht(vpu_jpeg_state_t *j)
{
    vpu_jpeg_reader_t *r = &s_rd;
    int len = JpuGbuGetBit(r, 16);
    if (len < 0)
        return SEG_SHORT;
    if (len < 2)
        return SEG_FAIL;
    for (;;) {
        int tc = JpuGbuGetBit(r, 8);
        if (tc < 0)
            return SEG_SHORT;
        int cls = tc >> 4, id = tc & 15;
        /* Only DC0, AC0, DC1 and AC1 exist: ids 2 and 3 would land past them. */
        if (cls > 1 || id > 1)
            return SEG_FAIL;
        /* The lower half of the header byte picks the pair and the upper half DC or AC: 0x11 gives
           1 * 2 + 1 = 3, which is AC1. */
        int idx = id * 2 + cls;
        if (left(r) < 16)
            return SEG_SHORT;
        u32 sum = 0;
        for (int i = 0; i < 16; i++) {
            j->huffBits[idx][i] = (u8)JpuGbuGetBit(r, 8);
            sum += j->huffBits[idx][i];
            if (j->huffBits[idx][i] != vpu_jpeg_default_huff_bits[idx][i])
                j->userHuff = 1;
        }
        /* A full baseline AC table has 16 * 10 + 2 = 162 symbols. Testing the sum first keeps the
           counts from driving the copy below beyond that. */
        if (sum > 162)
            return SEG_FAIL;
        if (left(r) < (s32)sum)
            return SEG_SHORT;
        for (u32 i = 0; i < sum; i++) {
            j->huffVal[idx][i] = (u8)JpuGbuGetBit(r, 8);
            if (j->huffVal[idx][i] != vpu_jpeg_default_huff_val[idx][i])
                j->userHuff = 1;
        }
        int next = JpuGguShowBit(r, 8);
        if (next < 0)
            return SEG_SHORT;
        if (next == 0xFF)
            return SEG_OK;
    }
}

/* Uses the same stop rule as parse_dht: after 64 values, 0xFF means the next marker, and another
   byte starts a further table. Values stay in stream order. */
static int parse_dqt(vpu_jpeg_state_t *j)
{
    vpu_jpeg_reader_t *r = &s_rd;
    int len = JpuGbuGetBit(r, 16);
    if (len < 0)
        return SEG_SHORT;
    if (len < 2)
        return SEG_FAIL;
    for (;;) {
        int pq = JpuGbuGetBit(r, 8);
        if (pq < 0)
            return SEG_SHORT;
        int id = pq & 15;
        j->lastPrecision = pq >> 4;
        if (id > 3)
            return SEG_FAIL;
        if (left(r) < 64)
            return SEG_SHORT;
        for (int i = 0; i < 64; i++)
            j->qtable[id][i] = (u8)JpuGbuGetBit(r, 8);
        int next = JpuGguShowBit(r, 8);
        if (next < 0)
            return SEG_SHORT;
        if (next == 0xFF)
            return j->lastPrecision == 0 ? SEG_OK : SEG_FAIL;
    }
}

static int parse_sos(vpu_jpeg_state_t *j)
{
    vpu_jpeg_reader_t *r = &s_rd;
    int len = JpuGbuGetBit(r, 16);
    if (len < 0)
        return SEG_SHORT;
    if (len < 6)
        return SEG_FAIL;
    if (left(r) < len - 2)
        return SEG_SHORT;
    /* Counts from the start of the reader's data. In ring mode that start has been moved to the
       start-of-image marker, and picOffset adds the distance back. */
    u32 headerLen = (u32)(r->pos + len - 2);
    j->headerLen = headerLen;
    u32 E = j->picOffset + headerLen;
    /* Splits E into a 256-byte block, a 4-byte word and a bit. An odd block adds 64 words, so
       words count within a pair of blocks. An odd word is then rounded down and its 32 bits go to
       the bit offset. E = 300 gives block 1, word 44 / 4 + 64 = 75 and bit 0, which becomes word
       74 and bit 32. */
    j->blockNo = E / 256;
    u32 word = (E % 256) / 4 + ((j->blockNo & 1) ? 64 : 0);
    u32 bit = (E % 4) * 8;
    if (word & 1) {
        word -= 1;
        bit += 32;
    }
    j->wordIdx = word;
    j->bitOffset = bit;
    int n = JpuGbuGetBit(r, 8);
    if (n < 1 || n > 3 || 1 + 2 * n + 3 > len - 2)
        return SEG_FAIL;
    for (int i = 0; i < n; i++) {
        int id = JpuGbuGetBit(r, 8), t = JpuGbuGetBit(r, 8);
        /* Matching goes by id, not by place in the scan's list, so the table numbers land in frame
           order. */
        for (int c = 0; c < 3; c++)
            if (j->comp[c][0] == id) {
                j->comp[c][4] = (u8)(t >> 4);
                j->comp[c][5] = (u8)(t & 15);
            }
    }
    int ss = JpuGbuGetBit(r, 8), se = JpuGbuGetBit(r, 8), a = JpuGbuGetBit(r, 8);
    /* A sequential scan covers coefficients 0 to 63 in one pass, without successive approximation. */
    if (ss != 0 || se != 63 || (a & 15) != 0)
        return SEG_FAIL;
    return SEG_OK;
}

/* ---- thumbnails ---- */
static int ParseJFIF(vpu_jpeg_state_t *j, s32 end)
{
    vpu_jpeg_reader_t *r = &s_rd;
    /* Version 2, units 1, densities 2 + 2 and thumbnail size 1 + 1 make nine bytes. */
    if (end - r->pos < 9)
        return SEG_FAIL;
    j->thumb.jfifVersion = (u32)JpuGbuGetBit(r, 16);
    j->thumb.units = (u32)JpuGbuGetBit(r, 8);
    j->thumb.xDensity = (u32)JpuGbuGetBit(r, 16);
    j->thumb.yDensity = (u32)JpuGbuGetBit(r, 16);
    j->thumb.width = (u32)JpuGbuGetBit(r, 8);
    j->thumb.height = (u32)JpuGbuGetBit(r, 8);
    j->thumb.format = 3;
    return SEG_OK;
}

/* Format becomes 1 for an embedded JPEG, 2 for palette pixels and 3 for three-byte pixels. An
   embedded JPEG returns early because its size stands in its own header. */
static int ParseJFXX(vpu_jpeg_state_t *j, s32 end)
{
    vpu_jpeg_reader_t *r = &s_rd;
    int code = JpuGbuGetBit(r, 8);
    if (code == 0x10) {
        j->thumb.format = 1;
        return SEG_OK;
    }
    if (code != 0x11 && code != 0x13)
        return SEG_FAIL;
    j->thumb.format = code == 0x11 ? 2 : 3;
    if (end - r->pos < 2)
        return SEG_FAIL;
    j->thumb.width = (u32)JpuGbuGetBit(r, 8);
    j->thumb.height = (u32)JpuGbuGetBit(r, 8);
    if (j->thumb.format == 2) {
        if (end - r->pos < 768)
            return SEG_FAIL;
        for (int i = 0; i < 768; i++)
            j->thumb.palette[i] = (u8)JpuGbuGetBit(r, 8);
    }
    /* The largest product is 255 * 255 * 3 = 195075, so it cannot overflow. A 10x8 thumbnail takes
       80 bytes with a palette and 240 without. */
    u32 pix = j->thumb.width * j->thumb.height * (j->thumb.format == 2 ? 1 : 3);
    if ((u32)(end - r->pos) < pix)
        return SEG_FAIL;
    r->pos += (s32)pix;
    return SEG_OK;
}

/* Steps over the first directory, follows the link behind it to the second, which describes the
   thumbnail, and copies the wanted tags. Offsets in the data count from the TIFF header, so tiff
   is their base. */
static int ParseEXIF(vpu_jpeg_state_t *j, s32 end)
{
    vpu_jpeg_reader_t *r = &s_rd;
    /* "Exif" was read; two zero bytes, then the TIFF header. */
    if (end - r->pos < 2 + 8)
        return SEG_FAIL;
    r->pos += 2;
    s32 tiff = r->pos;
    int little = r->data[r->pos] == 'I' && r->data[r->pos + 1] == 'I';
    r->pos += 4;
    /* Every offset and count stays inside the segment. */
    u32 off;
    /* The unsigned comparison comes before the cast, so a huge offset is refused instead of
       turning negative. The last test leaves room for the entry count. */
    if (!get32(r, &off, little) || off > (u32)(end - tiff) || end - tiff - (s32)off < 2)
        return SEG_FAIL;
    r->pos = tiff + (s32)off;
    u32 n;
    /* An entry takes 12 bytes: tag 2, type 2, count 4, value 4. With 30 bytes left, no more than 2
       entries pass. */
    if (!get16(r, &n, little) || n > (u32)(end - r->pos) / 12)
        return SEG_FAIL;
    r->pos += (s32)n * 12;
    u32 next;
    if (end - r->pos < 4 || !get32(r, &next, little))
        return SEG_FAIL;
    if (!next)
        return SEG_OK; /* no thumbnail directory */
    if (next > (u32)(end - tiff) || end - tiff - (s32)next < 2)
        return SEG_FAIL;
    r->pos = tiff + (s32)next;
    if (!get16(r, &n, little) || n > (u32)(end - r->pos) / 12)
        return SEG_FAIL;
    for (u32 i = 0; i < n; i++) {
        /* The count check keeps every entry inside the data, so no read
         * fails here; a failed one would leave its value unset. */
        u32 tag, type, count, value;
        if (!get16(r, &tag, little) || !get16(r, &type, little) || !get32(r, &count, little))
            return SEG_FAIL;
        /* Kept because get32 moves on: a big-endian short stored as 00 06 00 00 would otherwise
           come out as 0x60000 instead of 6. */
        const u8 *vp = r->data + r->pos;
        if (!get32(r, &value, little))
            return SEG_FAIL;
        /* Short values sit at the front of the field. */
        if (count == 1 && type == 1)
            value = vp[0];
        else if (count == 1 && type == 3)
            value = little ? (u32)vp[0] | (u32)vp[1] << 8 : (u32)vp[0] << 8 | vp[1];
        switch (tag) {
        case 256: j->thumb.width = value; break;
        case 257: j->thumb.height = value; break;
        case 258: j->thumb.bitsPerSample = value; break;
        case 259:
            j->thumb.compression = value;
            j->thumb.format = 4;
            break;
        case 262: j->thumb.photometric = value; break;
        case 277: j->thumb.samplesPerPixel = value; break;
        case 284: j->thumb.planar = value; break;
        case 513: j->thumb.offset = value; break;
        case 530: j->thumb.subsampling = value; break;
        default: break;
        }
    }
    /* Compression 6 is a JPEG stream. With the reader placed on it, decode_header goes on with the
       thumbnail's own markers, and the header it reports is the thumbnail's. */
    if (j->thumb.compression == 6 && j->thumb.offset < (u32)(end - tiff))
        r->pos = tiff + (s32)j->thumb.offset;
    return SEG_OK;
}

/* Chooses the parser by the identifier at the start of the payload. Other identifiers, and
   payloads too small for one, are passed over like ordinary segments. */
static int CheckThumbNail(vpu_jpeg_state_t *j)
{
    vpu_jpeg_reader_t *r = &s_rd;
    int len = JpuGbuGetBit(r, 16);
    if (len < 0)
        return SEG_SHORT;
    if (len < 2)
        return SEG_FAIL;
    if (left(r) < len - 2)
        return SEG_SHORT;
    s32 end = r->pos + len - 2;
    if (len < 5 + 2) {
        r->pos = end;
        return SEG_OK;
    }
    const u8 *p = r->data + r->pos;
    int ret = SEG_OK;
    if (p[0] == 'E' && p[1] == 'x' && p[2] == 'i' && p[3] == 'f' && p[1] < 0x80 && p[2] < 0x80 && p[3] < 0x80) {
        r->pos += 4;
        ret = ParseEXIF(j, end);
    } else if (p[0] == 'J' && p[1] == 'F' && p[2] == 'I' && p[3] == 'F') {
        r->pos += 5;
        ret = ParseJFIF(j, end);
    } else if (p[0] == 'J' && p[1] == 'F' && p[2] == 'X' && p[3] == 'X') {
        r->pos += 5;
        ret = ParseJFXX(j, end);
    }
    /* An embedded JPEG thumbnail leaves the reader inside the segment. */
    if (ret == SEG_OK && !(j->thumb.format == 4 && j->thumb.compression == 6))
        r->pos = end;
    return ret;
}

/* ---- decoding tables (ITU-T T.81 F.2.2.3) ---- */
static void build_tables(vpu_jpeg_state_t *j)
{
    for (int t = 0; t < 4; t++) {
        /* Codes of one length are consecutive, and the next free code doubles with each added bit.
           With counts 0, 1, 5 for lengths 1 to 3, length 2 gets code 0, the next free code 1
           doubles to 2, and length 3 runs from 2 to 6 with its first symbol at index 1. */
        u32 code = 0, k = 0;
        for (int l = 0; l < 16; l++) {
            u32 n = j->huffBits[t][l];
            if (n) {
                j->huffPtr[t][l] = (u8)k;
                j->huffMin[t][l] = (u16)code;
                code += n;
                k += n;
                j->huffMax[t][l] = (u16)(code - 1);
            } else {
                /* Marks a length without codes. For a table accepted by parse_dht, 0xFF is beyond
                   the last symbol index. */
                j->huffPtr[t][l] = 0xFF;
                j->huffMin[t][l] = 0;
                j->huffMax[t][l] = 0xFFFF;
            }
            code <<= 1;
        }
    }
}

/* Gives a ring buffer that has wrapped its own code, so the caller can tell that shortage from the
   plain one. */
static int short_data(const vpu_jpeg_state_t *j) { return j->ringMode && j->wrapped ? -2 : -1; }

static int decode_header(vpu_jpeg_state_t *j)
{
    vpu_jpeg_reader_t *r = &s_rd;
    if (!r->data || r->len <= 0)
        return short_data(j);
    if (j->ringMode) {
        /* The search for the start-of-image marker begins skipCount bytes in, or 2 bytes in when
           the count is negative. */
        s32 skip = j->skipCount < 0 ? 2 : j->skipCount;
        r->pos = skip;
        for (;;) {
            int m = JpuGguShowBit(r, 16);
            if (m < 0)
                return short_data(j);
            if (m == 0xFFD8)
                break;
            r->pos++;
        }
        /* Makes the marker position 0 of the reader. Both offsets take up the distance, which
           parse_sos needs for its place in the buffer. */
        j->parseOffset += r->pos;
        j->picOffset += (u32)r->pos;
        r->data += r->pos;
        r->len -= r->pos;
        r->pos = 0;
        j->skipCount = 0;
    }
    j->qIdx = j->dcIdx = j->acIdx = 0;
    j->userHuff = 0;
    int scan = 0, frame = 0;
    for (int done = 0; !done;) {
        int m;
        for (;;) {
            m = JpuGguShowBit(r, 16);
            if (m < 0)
                return scan ? 1 : short_data(j);
            /* FF00 is a stuffed data byte and FFFF is fill, so neither is a marker. Moving by one
               byte still finds FFD8 in FF FF D8. */
            if (m >= 0xFF01 && m <= 0xFFFE)
                break;
            r->pos++;
        }
        r->pos += 2;
        int seg = SEG_OK;
        switch (m) {
        case 0xFFC0:
            seg = parse_sof(j);
            frame = seg == SEG_OK;
            break;
        case 0xFFC4: seg = parse_dht(j); break;
        case 0xFFDB: seg = parse_dqt(j); break;
        case 0xFFDD: {
            int len = JpuGbuGetBit(r, 16);
            int ri = JpuGbuGetBit(r, 16);
            if (len < 0 || ri < 0)
                seg = SEG_SHORT;
            else if (len < 4)
                seg = SEG_FAIL;
            else
                j->restartInterval = ri;
            break;
        }
        case 0xFFDA:
            /* The size, format and components of a scan come from the frame
             * header before it: without one they would be another picture's. */
            if (!frame) {
                printk("[VPU] JPEG scan without a frame header refused\n");
                return -1;
            }
            seg = parse_sos(j);
            scan = seg == SEG_OK;
            /* Entropy-coded data follows the scan header, so the marker walk has to end here. */
            done = 1;
            break;
        case 0xFFD8: break;
        case 0xFFD9: done = 1; break;
        case 0xFFE0: case 0xFFE1:
            seg = j->thumbEnable ? CheckThumbNail(j) : skip_segment(r);
            break;
        default:
            if ((m & 0xFFF0) == 0xFFE0 || (m & 0xFFF0) == 0xFFF0)
                seg = skip_segment(r);
            else
                return 0; /* progressive, lossless, arithmetic and the like */
            break;
        }
        if (seg == SEG_SHORT)
            return short_data(j);
        if (seg != SEG_OK)
            return -1;
    }
    if (!scan)
        return 0;
    build_tables(j);
    for (int c = 0; c < 3; c++) {
        /* Component 0 goes to bit 2 and component 2 to bit 0. Luma on table 0 with both chroma on
           table 1 gives 0 + 2 + 1 = 3. */
        u32 bit = 2u - (u32)c;
        j->qIdx |= (u32)(j->comp[c][3] & 1) << bit;
        j->dcIdx |= (u32)(j->comp[c][4] & 1) << bit;
        j->acIdx |= (u32)(j->comp[c][5] & 1) << bit;
    }
    int f = j->format;
    u32 aw = vpu_jpeg_mcu[f][6], ah = vpu_jpeg_mcu[f][7];
    /* Rounds up to whole MCUs; the mask needs a power of two. With aw = 16, a width of 1918
       becomes (1918 + 15) & ~15 = 1920. */
    j->alignedWidth = (s32)(((u32)j->picWidth + aw - 1) & ~(aw - 1));
    j->alignedHeight = (s32)(((u32)j->picHeight + ah - 1) & ~(ah - 1));
    const u8 *mc = vpu_jpeg_mcu[f];
    j->mcuConfig[0] = (u32)mc[1] << 12 | (u32)mc[2] << 16 | mc[5] | (u32)mc[3] << 8 | (u32)mc[4] << 4;
    j->mcuConfig[1] = mc[0];
    return 1;
}

int JpegDecodeHeader(vpu_jpeg_state_t *j, const u8 *data, s32 len)
{
    JpuGbuInit(&s_rd, data, len);
    int ret = decode_header(j);
    /* Copied back after a failure too. In ring mode both values count from the start-of-image
       marker once it is found. */
    j->readPos = s_rd.pos;
    j->readLen = s_rd.len;
    return ret;
}
