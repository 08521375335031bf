/*
 * Bench demo of the VPU library on the register-level simulator: a scripted
 * driver boots the VPU, reads the library and firmware versions, opens
 * decoders and an encoder until the handle table is full, lets the
 * processor hang during a restart (time-out) and starts the VPU again, with
 * the kernel log as it happens.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hukernel_test.h"
#include "vpu_core.h"
#include "vpusim.h"

#define WORK_PHYS 0x40000000u
#define BS_PHYS 0x48000000u
#define BS_SIZE 0x40000u
#define AVC_WORK_PHYS 0x4C000000u
#define AVC_WORK_SIZE 0x80000u

static u8 *s_work, *s_bs, *s_avc;
static int s_failures;

static void check(const char *what, int got, int want)
{
    printf("[demo] %-44s -> %d%s\n", what, got, got == want ? "" : "  (unexpected)");
    if (got != want)
        s_failures++;
}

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

int main(void)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    hu_kernel_reset();
    hu_klog_echo(1);
    s_work = aligned_alloc(4096, (VPU_WORK_BUF_SIZE + 4095) & ~4095u);
    s_bs = aligned_alloc(4096, BS_SIZE);
    s_avc = aligned_alloc(4096, AVC_WORK_SIZE);
    if (!s_work || !s_bs || !s_avc)
        return 1;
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
    check("decoder open (H.264): first start and boot", dec_open(&h[0], 0, 0), RETCODE_SUCCESS);
    printf("[demo]   boot words downloaded %u, code buffer %s, firmware version 0x%08x\n", vpusim_download_count(),
           vpusim_code_buffer_ok() ? "matches" : "WRONG", ((vpu_handle_entry_t *)h[0])->fwVersion);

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
    e.m_Interrupt = vpusim_interrupt;
    u32 out[2];
    check("encoder open (H.264) on the running VPU", qvr_vpu_enc(VPU_ENC_OP_INIT, &h[1], &e, out), RETCODE_SUCCESS);
    check("decoder open (codec 8, unsupported)", dec_open(&h[2], 8, 0), RETCODE_NOT_SUPPORTED);
    check("decoder open (MPEG-4)", dec_open(&h[2], 3, 0), RETCODE_SUCCESS);
    check("decoder open (VP8)", dec_open(&h[3], 11, 0), RETCODE_SUCCESS);
    check("fifth open with four handles", dec_open(&h[4], 0, 0), RETCODE_NO_FREE_HANDLE);

    printf("[demo] all handles closed; the processor hangs at the next restart\n");
    for (int i = 0; i < 4; i++)
        free_vpu_handle((vpu_handle_entry_t *)h[i]);
    vpusim_cfg()->irq_timeout = 1;
    vpusim_stop_processor();
    check("decoder open while the VPU does not answer", dec_open(&h[0], 0, 0), RETCODE_CODEC_EXIT);
    printf("[demo]   library started: %d\n", gInitFirst);

    printf("[demo] the VPU answers again; eight instances this time\n");
    vpusim_cfg()->irq_timeout = 0;
    vpusim_stop_processor();
    check("decoder open: restart and boot", dec_open(&h[0], 0, 8u << VPU_OPT_INSTANCE_SHIFT), RETCODE_SUCCESS);
    printf("[demo]   boot words downloaded %u, code buffer %s\n", vpusim_download_count(),
           vpusim_code_buffer_ok() ? "matches" : "WRONG");
    for (int i = 1; i < 8; i++)
        check("decoder open", dec_open(&h[i], 1, 8u << VPU_OPT_INSTANCE_SHIFT), RETCODE_SUCCESS);
    codec_handle_t extra = 1;
    check("ninth open", dec_open(&extra, 1, 8u << VPU_OPT_INSTANCE_SHIFT), RETCODE_NO_FREE_HANDLE);

    vpusim_stats st;
    vpusim_get_stats(&st);
    printf("[demo] simulator: %u boots, %u commands, %u resets, %llu register reads, %llu writes, "
           "%u protocol errors\n",
           st.boots, st.commands, st.resets, st.reads, st.writes, st.protocol_errors);
    vpusim_destroy();
    free(s_work);
    free(s_bs);
    free(s_avc);
    if (s_failures || st.protocol_errors) {
        printf("[demo] FAILED\n");
        return 1;
    }
    printf("[demo] done\n");
    return 0;
}
