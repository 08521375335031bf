/*
 * Bench demo of the VPU library on the register-level simulator: a scripted
 * driver boots the VPU, reads the library and firmware versions, opens
 * decoders and an encoder until the handle table is full, lets the
 * processor hang during a restart (time-out) and starts the VPU again,
 * decodes a synthetic stream, then encodes: an H.264 stream whose SPS gets
 * its timing information, a JPEG picture from a test pattern, and that
 * picture decoded again by the JPEG unit, with the kernel log as it happens.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hu/usage.h"
#include "hukernel_test.h"
#include "vpu_core.h"
#include "vpu_dec.h"
#include "vpu_enc.h"
#include "vpusim.h"

/* Physical ranges the simulated VPU is told about. They must not overlap, and main() puts a host
   buffer of the same size behind each one, so a size changed here changes both sides. */
#define WORK_PHYS 0x40000000u
#define BS_PHYS 0x48000000u
#define BS_SIZE 0x40000u
#define AVC_WORK_PHYS 0x4C000000u
#define AVC_WORK_SIZE 0x80000u
#define FRAME_PHYS 0x50000000u
#define FRAME_SIZE 0x400000u

static u8 *s_work, *s_bs, *s_avc, *s_frames;
/* Raised by check() and by the direct comparisons in the demos; main() turns it into the exit
   status. */
static int s_failures;

static void check(const char *what, int got, int want)
{
    printf("[demo] %-44s -> %d%s\n", what, got, got == want ? "" : "  (unexpected)");
    /* A mismatch is only counted, and the script runs on, so one run shows every failed step it
       reaches. */
    if (got != want)
        s_failures++;
}

/* Common decoder parameters, returned by value so that a caller can change them before opening.
   File play stays 0, which means the bitstream ring; the JPEG part of encode_demo() sets it to 1
   afterwards. */
static VpuDecInitParams dec_params(int codec, u32 options)
{
    VpuDecInitParams p;
    memset(&p, 0, sizeof p);
    p.m_BitWorkAddr_phys = WORK_PHYS;
    p.m_BitWorkAddr_virt = s_work;
    p.m_RegBaseVirtualAddr = (void *)vpusim_base();
    p.m_iBitstreamFormat = codec;
    p.m_BitstreamBufAddr_phys = BS_PHYS;
    p.m_BitstreamBufAddr_virt = s_bs;
    p.m_iBitstreamBufSize = BS_SIZE;
    p.m_uiDecOptFlags = options;
    p.m_Reg264WorkBufAddr_phys = AVC_WORK_PHYS;
    p.m_iReg264WorkBufSize = AVC_WORK_SIZE;
    p.m_Interrupt = vpusim_interrupt;
    return p;
}

static int dec_open(codec_handle_t *h, int codec, u32 options)
{
    VpuDecInitParams p = dec_params(codec, options);
    return qvr_vpu_dec(VPU_DEC_OP_INIT, h, &p, NULL);
}

static void fill(codec_handle_t *h, const u8 *data, int len)
{
    VpuDecFillSource src = {data, len};
    check("fill the bitstream ring", qvr_vpu_dec(VPU_DEC_OP_FILL_BITSTREAM, h, NULL, &src), RETCODE_SUCCESS);
}

static void fill_pictures(codec_handle_t *h, const u32 *orders, int n)
{
    /* One buffer serves each picture in turn, which relies on the fill operation having copied the
       data into the ring by the time it returns. */
    static u8 pic[1800];
    for (int i = 0; i < n; i++) {
        /* The first picture of a batch gets type 0 and the others type 1, so in decode_demo()
           pictures 0 and 6 are the ones with type 0. */
        vpusim_stream_pic(pic, i == 0 ? 0 : 1, orders[i], sizeof pic);
        fill(h, pic, sizeof pic);
    }
}

/* A scripted driver decoding a synthetic stream through the bitstream ring. */
static void decode_demo(void)
{
    printf("[demo] decoding a synthetic H.264 stream, 320x240, pictures in coding order 0 3 1 2 | 6 4 5\n");
    codec_handle_t h = 0;
    check("decoder open (ring mode)", dec_open(&h, 0, 0), RETCODE_SUCCESS);
    vpusim_seq q;
    memset(&q, 0, sizeof q);
    q.width = 320;
    q.height = 240;
    q.rate_num = 30;
    q.rate_den = 1;
    q.min_buffers = 3;
    q.delay = 2;
    q.profile = 100;
    q.level = 40;
    q.support = 1;
    u8 seq[VPUSIM_SEQ_BYTES];
    vpusim_stream_seq(seq, &q);
    fill(&h, seq, sizeof seq);
    /* Coding order differs from display order on purpose: the decoder has to hold picture 3 back
       until 1 and 2 have been shown. */
    static const u32 first[] = {0, 3, 1, 2}, second[] = {6, 4, 5};
    /* Header and first batch are both in the ring before the sequence header is asked for; the
       second batch waits until the ring runs dry. */
    fill_pictures(&h, first, 4);
    u32 info[VPU_DEC_INFO_WORDS];
    memset(info, 0, sizeof info);
    check("sequence header", qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, NULL, info), RETCODE_SUCCESS);
    printf("[demo]   %ux%u, %u frame buffers of %u bytes\n", info[0], info[1], info[4], info[5]);
    VpuDecFbRequest r;
    memset(&r, 0, sizeof r);
    r.m_FrameBufferStartAddr_phys = FRAME_PHYS;
    r.m_FrameBufferStartAddr_virt = s_frames;
    /* The count comes from the sequence header just parsed, so registration cannot be moved before
       it. */
    r.m_iFrameBufferCount = (s32)info[4];
    check("register frame buffers", qvr_vpu_dec(VPU_DEC_OP_REG_FRAME_BUFFER, &h, &r, NULL), RETCODE_SUCCESS);
    int refilled = 0, flushing = 0;
    u32 expect = 0;
    /* The limit ends the loop even if the decoder never reports the end. Seven pictures, two dry
       rings and the flush calls fit well within 40. */
    for (int call = 0; call < 40; call++) {
        VpuDecInput in;
        VpuDecOutput out;
        memset(&in, 0, sizeof in);
        memset(&out, 0, sizeof out);
        /* The data itself is already in the ring, so the size only says whether there is any: 1
           while decoding, 0 while flushing. */
        in.m_iBitstreamDataSize = flushing ? 0 : 1;
        int ret = qvr_vpu_dec(flushing ? VPU_DEC_OP_FLUSH_OUTPUT : VPU_DEC_OP_DECODE, &h, &in, &out);
        if (ret == RETCODE_INSUFFICIENT_BITSTREAM) {
            /* The same return code is met twice: the first time more pictures are added, the
               second time the stream is over and the loop changes to flush calls. */
            if (!refilled) {
                printf("[demo]   the ring ran dry (20): the driver adds three more pictures\n");
                fill_pictures(&h, second, 3);
                refilled = 1;
            } else {
                printf("[demo]   the ring ran dry (20) at the end of the stream: flush\n");
                flushing = 1;
            }
            /* No picture came out of this call, so the output words are not looked at. */
            continue;
        }
        if (ret == RETCODE_CODEC_FINISH) {
            printf("[demo]   flush: nothing left to show (15)\n");
            break;
        }
        if (ret != RETCODE_SUCCESS) {
            check("decode", ret, RETCODE_SUCCESS);
            break;
        }
        int disp = out.m_Word[VPU_OUT_DISP_IDX];
        printf("[demo]   %s: decoded into buffer %d, shows buffer %d", flushing ? "flush" : "decode",
               out.m_Word[VPU_OUT_DEC_IDX], disp);
        if (out.m_Word[VPU_OUT_SHOW] && disp >= 0) {
            u32 order;
            /* The simulator leaves the picture's display order in the first four bytes of the
               buffer, which is how the demo knows what it was shown. */
            memcpy(&order, out.m_DispVirt[0], 4);
            printf(" at 0x%08x: picture %u in display order", out.m_DispPhys[0], order);
            if (order != expect)
                s_failures++;
            /* Counts pictures shown, right or wrong. If 2 came before 1, both comparisons would
               fail but the total would still be 7. */
            expect++;
            /* Hands the shown buffer back to the decoder, which needs it for later pictures. */
            qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, &h, &disp, NULL);
        }
        printf("\n");
    }
    check("all seven pictures shown in display order", (int)expect, 7);
    check("decoder close", qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, NULL, NULL), RETCODE_SUCCESS);
}

static VpuEncInitParams enc_params(int codec, int w, int h, u32 rate, u32 options, u32 bs, u32 bsSize)
{
    VpuEncInitParams e;
    memset(&e, 0, sizeof e);
    e.m_BitWorkAddr_phys = WORK_PHYS;
    e.m_BitWorkAddr_virt = s_work;
    e.m_RegBaseVirtualAddr = (void *)vpusim_base();
    e.m_iBitstreamFormat = codec;
    e.m_iPicWidth = w;
    e.m_iPicHeight = h;
    e.m_iFrameRate = rate;
    e.m_iKeyInterval = 30;
    e.m_BitstreamBufferAddr = bs;
    /* Applies the physical offset to the host buffer: 0x48020000 becomes s_bs + 0x20000. So bs
       must lie inside the bitstream range. */
    e.m_BitstreamBufferAddr_VA = s_bs + (bs - BS_PHYS);
    e.m_iBitstreamBufferSize = (s32)bsSize;
    e.m_uiEncOptFlags = options;
    e.m_Interrupt = vpusim_interrupt;
    return e;
}

/* The source picture sits in the last megabyte of the frame range, and the output in the second
   half of the bitstream range, clear of the 64 KB the H.264 encoder gets at BS_PHYS. */
#define SRC_PHYS (FRAME_PHYS + 0x300000u)
#define OUT_PHYS (BS_PHYS + 0x20000u)

static void encode_demo(void)
{
    printf("[demo] encoding H.264 320x240 at 30 fps, SPS timing information on (option bits 4-5 = 1)\n");
    VpuEncInitParams e = enc_params(0, 320, 240, 30, 1u << 4, BS_PHYS, 0x10000);
    VpuEncOpenOutput o;
    codec_handle_t h = 0;
    check("encoder open (H.264)", qvr_vpu_enc(VPU_ENC_OP_INIT, &h, &e, &o), RETCODE_SUCCESS);
    printf("[demo]   %d frame buffers of %u bytes\n", o.m_iFrameBufferCount, o.m_uiFrameBufferSize);
    VpuEncFbRequest fr = {FRAME_PHYS};
    check("register frame buffers", qvr_vpu_enc(VPU_ENC_OP_REG_FRAME_BUFFER, &h, &fr, NULL), RETCODE_SUCCESS);
    /* The call writes the header's length back into m_uiSize, which is why the request is built
       afresh for the PPS below. */
    VpuEncHeaderRequest hr = {16, 1024, OUT_PHYS, s_bs + (OUT_PHYS - BS_PHYS)};
    check("SPS", qvr_vpu_enc(VPU_ENC_OP_PUT_HEADER, &h, &hr, NULL), RETCODE_SUCCESS);
    printf("[demo]   SPS rewritten: %u bytes (the VPU's own has 11)\n", hr.m_uiSize);
    check("SPS with timing information", (int)hr.m_uiSize, 24);
    hr = (VpuEncHeaderRequest){17, 1024, OUT_PHYS, s_bs + (OUT_PHYS - BS_PHYS)};
    check("PPS", qvr_vpu_enc(VPU_ENC_OP_PUT_HEADER, &h, &hr, NULL), RETCODE_SUCCESS);
    for (int i = 0; i < 4; i++) {
        VpuEncInput in;
        VpuEncOutput out;
        memset(&in, 0, sizeof in);
        in.m_SrcLuma = SRC_PHYS;
        /* Planar 4:2:0: luma takes 76800 bytes and each chroma plane a quarter of that, so Cb
           starts at 76800 and Cr at 76800 * 5 / 4 = 96000. */
        in.m_SrcCb = SRC_PHYS + 320 * 240;
        in.m_SrcCr = SRC_PHYS + 320 * 240 * 5 / 4;
        in.m_iQuant = 25;
        in.m_OutAddr_phys = OUT_PHYS;
        in.m_OutAddr_virt = s_bs + (OUT_PHYS - BS_PHYS);
        in.m_uiOutSize = 0x10000;
        /* Asks for several changes at once in the third picture only. The check after the loop
           expects the VPU to have seen a single change. */
        if (i == 2) {
            in.m_uiChangeFlags = 1 | 2 | 4;
            in.m_iNewBitRate = 800;
            in.m_iNewFrameRate = 25;
        }
        int ret = qvr_vpu_enc(VPU_ENC_OP_ENCODE, &h, &in, &out);
        printf("[demo]   picture %d%s: type %d, %u bytes at 0x%08x -> %d\n", i,
               i == 2 ? " (bit rate 800 and frame rate 25 asked: the bit rate wins)" : "", out.m_iPicType,
               out.m_uiBytes, out.m_Addr_phys, ret);
        if (ret != RETCODE_SUCCESS)
            s_failures++;
    }
    vpusim_enc_stats st;
    /* Read while the encoder is still open, because the instance number is taken from its handle
       slot. */
    vpusim_enc_stats_get(vpu_handle_slot(h)->inst->instIndex, &st);
    check("parameter changes the VPU saw", (int)st.changes, 1);
    check("encoder close", qvr_vpu_enc(VPU_DEC_OP_CLOSE, &h, NULL, NULL), RETCODE_SUCCESS);

    printf("[demo] JPEG: a 64x32 4:2:0 test pattern encoded, then decoded by the JPEG unit\n");
    u8 *y = s_frames + (SRC_PHYS - FRAME_PHYS);
    /* Each 8x8 block is flat, so its only nonzero coefficient is the DC one. Values run from 16 to
       16 + 168 + 24 = 208 and so fit in a byte. */
    for (int r = 0; r < 32; r++)
        for (int c = 0; c < 64; c++)
            y[r * 64 + c] = (u8)(16 + 24 * (c / 8) + 8 * (r / 8));
    /* Both chroma planes, 1024 bytes together, at the neutral value 128. */
    memset(y + 64 * 32, 128, 64 * 32 / 2);
    e = enc_params(10, 64, 32, 30, 0, OUT_PHYS, 0x10000);
    check("encoder open (JPEG)", qvr_vpu_enc(VPU_ENC_OP_INIT, &h, &e, &o), RETCODE_SUCCESS);
    VpuEncInput in;
    VpuEncOutput out;
    memset(&in, 0, sizeof in);
    in.m_SrcLuma = SRC_PHYS;
    in.m_SrcCb = SRC_PHYS + 64 * 32;
    in.m_SrcCr = SRC_PHYS + 64 * 32 + 64 * 32 / 4;
    in.m_OutAddr_phys = OUT_PHYS;
    in.m_OutAddr_virt = s_bs + (OUT_PHYS - BS_PHYS);
    in.m_uiOutSize = 600;
    check("encode the picture", qvr_vpu_enc(VPU_ENC_OP_ENCODE, &h, &in, &out), RETCODE_SUCCESS);
    printf("[demo]   JPEG of %u bytes (header %u, scan %u)\n", out.m_uiBytes, 600u, out.m_uiBytes - 600u);
    u32 bytes = out.m_uiBytes;
    check("encoder close", qvr_vpu_enc(VPU_DEC_OP_CLOSE, &h, NULL, NULL), RETCODE_SUCCESS);
    /* The decoder is opened on BS_PHYS and told to read the picture there, so the encoded bytes
       are moved to the start of the range. */
    memmove(s_bs, s_bs + (OUT_PHYS - BS_PHYS), bytes);

    VpuDecInitParams p = dec_params(10, 0);
    p.m_iFilePlayEnable = 1;
    check("decoder open (JPEG, a picture at a time)", qvr_vpu_dec(VPU_DEC_OP_INIT, &h, &p, NULL), RETCODE_SUCCESS);
    u32 info[VPU_DEC_INFO_WORDS];
    /* With a picture at a time there is no ring to fill: the pointer argument carries the byte
       count, and the data is read from the start of the buffer. */
    check("picture header", qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, (void *)(uintptr_t)bytes, info), RETCODE_SUCCESS);
    printf("[demo]   %ux%u, source format %u\n", info[0], info[1], info[92]);
    VpuDecFbRequest r;
    memset(&r, 0, sizeof r);
    r.m_FrameBufferStartAddr_phys = FRAME_PHYS;
    r.m_FrameBufferStartAddr_virt = s_frames;
    r.m_iFrameBufferCount = 2;
    check("register frame buffers", qvr_vpu_dec(VPU_DEC_OP_REG_FRAME_BUFFER, &h, &r, NULL), RETCODE_SUCCESS);
    VpuDecInput din;
    VpuDecOutput dout;
    memset(&din, 0, sizeof din);
    din.m_JpegPicAddr = BS_PHYS;
    din.m_iBitstreamDataSize = (s32)bytes;
    check("decode the picture", qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &din, &dout), RETCODE_SUCCESS);
    /* Each luma block's DC coefficient sits at its top-left: 8 x (mean - 128)
     * over the DC quantiser 6, rounded, and saturated to 8 bits there. */
    const s8 *coef = (const s8 *)dout.m_DecVirt[0];
    /* A null pointer makes the check below fail and skips the loop, so nothing is read through it. */
    int good = coef != NULL;
    printf("[demo]   luma DC per block:");
    for (int b = 0; b < 8 && coef; b++) {
        /* Only the top row of blocks is checked, so the pattern's row term is 0. Block 5 has mean
           136: 8 * 8 = 64, and (64 + 3) / 6 = 11. Negative values are rounded on their magnitude
           because C division truncates towards zero. Block 0 gives -896, which becomes -149. */
        int dc = 8 * (16 + 24 * b - 128), want = dc >= 0 ? (dc + 3) / 6 : -((-dc + 3) / 6);
        /* Saturated as the output is: the -149 of block 0 is expected as -128. */
        want = want < -128 ? -128 : want > 127 ? 127 : want;
        printf(" %d", coef[b * 8]);
        good &= coef[b * 8] == want;
    }
    printf("\n");
    check("decoded DC values are the pattern's", good, 1);
    check("decoder close", qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, NULL, NULL), RETCODE_SUCCESS);
}

int main(int argc, char **argv)
{
    static const char usage[] =
        "usage: vpu-demo\n"
        "Drives the VPU library on the register-level simulator in memory: boot, versions,\n"
        "a full handle table, a restart through a time-out, a decoded stream, an H.264\n"
        "header rewritten, encoded pictures and a JPEG picture encoded and decoded.\n";
    hu_usage_check(argc, argv, usage, "");
    if (argc > 1)
        return hu_usage_unexpected(argv[0], argv[1], usage);
    /* Unbuffered, so that the demo's lines and the echoed kernel log come out in the order they
       happen. */
    setvbuf(stdout, NULL, _IONBF, 0);
    hu_kernel_reset();
    hu_klog_echo(1);
    s_work = aligned_alloc(4096, (VPU_WORK_BUF_SIZE + 4095) & ~4095u);
    s_bs = aligned_alloc(4096, BS_SIZE);
    s_avc = aligned_alloc(4096, AVC_WORK_SIZE);
    s_frames = aligned_alloc(4096, FRAME_SIZE);
    if (!s_work || !s_bs || !s_avc || !s_frames)
        return 1;
    /* The ranges are registered before the simulator is created and before any library call uses
       an address in them. */
    hu_phys_register(FRAME_PHYS, s_frames, FRAME_SIZE);
    hu_phys_register(AVC_WORK_PHYS, s_avc, AVC_WORK_SIZE);
    hu_phys_register(WORK_PHYS, s_work, VPU_WORK_BUF_SIZE);
    hu_phys_register(BS_PHYS, s_bs, BS_SIZE);
    vpusim_config cfg;
    vpusim_default_config(&cfg);
    if (vpusim_create(&cfg))
        return 1;

    printf("[demo] VPU on the simulator, revision 0x%x, work buffer 0x%x (%u bytes)\n", 0x1330363u, WORK_PHYS,
           (unsigned)VPU_WORK_BUF_SIZE);
    codec_handle_t h[8] = {0};
    /* No start-up call comes before this: the first open boots the VPU, and the line after it
       reports what was downloaded. */
    check("decoder open (H.264): first start and boot", dec_open(&h[0], 0, 0), RETCODE_SUCCESS);
    printf("[demo]   boot words downloaded %u, code buffer %s, firmware version 0x%08x\n", vpusim_download_count(),
           vpusim_code_buffer_ok() ? "matches" : "WRONG", vpu_handle_slot(h[0])->fwVersion);

    /* Zeroed, so the printout below still has terminated strings if the call fails. */
    char text[28] = {0}, date[17] = {0};
    check("version operation", qvr_vpu_dec(VPU_OP_GET_VERSION, &h[0], text, date), RETCODE_SUCCESS);
    printf("[demo]   library \"%s\" built \"%s\"\n", text, date);

    VpuEncInitParams e;
    memset(&e, 0, sizeof e);
    e.m_BitWorkAddr_phys = WORK_PHYS;
    e.m_BitWorkAddr_virt = s_work;
    e.m_RegBaseVirtualAddr = (void *)vpusim_base();
    e.m_iBitstreamFormat = 0;
    e.m_iPicWidth = 1280;
    e.m_iPicHeight = 720;
    e.m_iFrameRate = 30;
    e.m_BitstreamBufferAddr = BS_PHYS;
    e.m_BitstreamBufferAddr_VA = s_bs;
    e.m_iBitstreamBufferSize = BS_SIZE;
    e.m_Interrupt = vpusim_interrupt;
    u32 out[2];
    check("encoder open (H.264) on the running VPU", qvr_vpu_enc(VPU_ENC_OP_INIT, &h[1], &e, out), RETCODE_SUCCESS);
    /* The refused open must not use up a handle: h[2] is opened again on the next line, and the
       count of four below depends on it. */
    check("decoder open (codec 8, unsupported)", dec_open(&h[2], 8, 0), RETCODE_NOT_SUPPORTED);
    check("decoder open (MPEG-4)", dec_open(&h[2], 3, 0), RETCODE_SUCCESS);
    check("decoder open (VP8)", dec_open(&h[3], 11, 0), RETCODE_SUCCESS);
    /* One encoder and three decoders are open by now, which fills the table. */
    check("fifth open with four handles", dec_open(&h[4], 0, 0), RETCODE_NO_FREE_HANDLE);

    printf("[demo] all handles closed; the processor hangs at the next restart\n");
    /* Frees the slots directly instead of going through the close operation, so the next open
       starts from an empty table. */
    for (int i = 0; i < 4; i++)
        free_vpu_handle(vpu_handle_slot(h[i]));
    /* Set before the processor is stopped: the next open has to restart it, waits for an interrupt
       that does not come and returns RETCODE_CODEC_EXIT. */
    vpusim_cfg()->irq_timeout = 1;
    vpusim_stop_processor();
    check("decoder open while the VPU does not answer", dec_open(&h[0], 0, 0), RETCODE_CODEC_EXIT);
    printf("[demo]   library started: %d\n", gInitFirst);

    printf("[demo] the VPU answers again; eight instances this time\n");
    vpusim_cfg()->irq_timeout = 0;
    /* Stops the processor once more, so that the open below boots it from the start and does not
       build on the failed attempt. */
    vpusim_stop_processor();
    /* The option bits ask for eight instances, where the opens above passed 0 and got four. The
       same value is passed with each open until the table is full. */
    check("decoder open: restart and boot", dec_open(&h[0], 0, 8u << VPU_OPT_INSTANCE_SHIFT), RETCODE_SUCCESS);
    printf("[demo]   boot words downloaded %u, code buffer %s\n", vpusim_download_count(),
           vpusim_code_buffer_ok() ? "matches" : "WRONG");
    for (int i = 1; i < 8; i++)
        check("decoder open", dec_open(&h[i], 1, 8u << VPU_OPT_INSTANCE_SHIFT), RETCODE_SUCCESS);
    codec_handle_t extra = 1;
    check("ninth open", dec_open(&extra, 1, 8u << VPU_OPT_INSTANCE_SHIFT), RETCODE_NO_FREE_HANDLE);

    printf("[demo] the driver drops every handle (operation 64)\n");
    /* A single call on h[0] is enough to empty the table. The demos below depend on it, since they
       open handles of their own. */
    check("free handle", qvr_vpu_dec(VPU_DEC_OP_FREE_HANDLE, &h[0], NULL, NULL), RETCODE_SUCCESS);
    decode_demo();
    encode_demo();

    vpusim_stats st;
    /* The figures are copied out before the simulator is destroyed; the exit status below still
       needs them. */
    vpusim_get_stats(&st);
    printf("[demo] simulator: %u boots, %u commands, %u resets, %llu register reads, %llu writes, "
           "%u protocol errors\n",
           st.boots, st.commands, st.resets, st.reads, st.writes, st.protocol_errors);
    vpusim_destroy();
    free(s_work);
    free(s_bs);
    free(s_avc);
    free(s_frames);
    /* A protocol error seen by the simulator fails the run even when each return code was as
       expected. */
    if (s_failures || st.protocol_errors) {
        printf("[demo] FAILED\n");
        return 1;
    }
    printf("[demo] done\n");
    return 0;
}
