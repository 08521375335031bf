/* Firmware selection, loading and start of the VPU's processor. */
#include "vpu_core.h"

/* Picks the firmware image for the hardware revision, places it in memory and brings the VPU's
   processor up. VPU_Init drives it all: it resets the instance bookkeeping, clears the command
   registers, loads the image that choose_image left in bit_code, and writes the buffer addresses.
   A processor that is already running is restarted before and after the load, while a stopped one
   is started and must report its boot through an interrupt reason. */
const u16 *bit_code;
u32 bit_code_size;

static void copy_reversed(void *dst, const u16 *image, u32 words)
{
    u16 *d = dst;
    /* The destination must have room for the word count rounded up to 4. With 5 words, the second
       group is written as 0, 0, 0, image[4]. */
    u32 rounded = (words + 3) & ~3u;
    /* The processor fetches each 64-bit group with its words swapped. */
    for (u32 i = 0; i < rounded; i += 4)
        for (u32 j = 0; j < 4; j++)
            d[i + j] = i + 3 - j < words ? image[i + 3 - j] : 0;
}

static void download_boot_words(const u16 *image)
{
    /* The index goes in the upper half of the register and the word in the lower half, in image
       order and not swapped as in memory. */
    for (u32 i = 0; i < BIT_BOOT_WORDS; i++)
        VpuWriteReg(BIT_CODE_DOWN, i << 16 | image[i]);
}

/* Copies without touching a register, for a processor that is already running and needs no boot
   words. */
void BitLoadFirmware_qv(void *dst, const u16 *image, u32 words) { copy_reversed(dst, image, words); }

void BitLoadFirmware(void *dst, const u16 *image, u32 words)
{
    copy_reversed(dst, image, words);
    VpuWriteReg(BIT_INT_ENABLE, 0);
    /* The processor is halted before its boot words are replaced. */
    VpuWriteReg(BIT_CODE_RUN, 0);
    download_boot_words(image);
}

/* Restart of a running processor: drain, reset, wait.  0 or 16. */
static int restart_running(void)
{
    if (!(VpuReadReg(BIT_INT_REASON) & INT_BIT_DEC_STOPPED)) {
        vpu_clear_interrupt_state();
        vpu_settle();
    }
    VpuWriteReg(BIT_BUS_CTRL, 0x11);
    vpu_settle();
    u32 polls;
    /* The loop leaves polls equal to the limit only when the status never read 0x77, which is how
       the next test tells a timeout from success. */
    for (polls = 0; polls < VPU_POLL_LIMIT && VpuReadReg(BIT_BUS_STATUS) != 0x77; polls++)
        ;
    if (polls == VPU_POLL_LIMIT) {
        printk("[VPU] restart: bus did not drain\n");
        return RETCODE_CODEC_EXIT;
    }
    VpuWriteReg(BIT_BUS_CTRL, 0);
    VpuWriteReg(BIT_SW_RESET, 0x78);
    vpu_settle();
    for (polls = 0; polls < VPU_POLL_LIMIT; polls++) {
        if (VpuReadReg(BIT_SW_RESET_STATUS) == 0)
            break;
        /* A program counter of 0 during the reset means the processor is gone, so waiting out the
           limit would be pointless. */
        if (!VpuReadReg(BIT_CUR_PC))
            return RETCODE_CODEC_EXIT;
    }
    if (polls == VPU_POLL_LIMIT) {
        printk("[VPU] restart: reset did not finish\n");
        return RETCODE_CODEC_EXIT;
    }
    VpuWriteReg(BIT_SW_RESET, 0);
    vpu_clear_interrupt_state();
    if (vpu_wait(VPU_WAIT_NOT_BUSY, NULL) != VPU_WAIT_DONE)
        return RETCODE_CODEC_EXIT;
    return RETCODE_SUCCESS;
}

/* Any revision that matches neither test gets the 213 image. The choice is needed even with
   preloaded firmware, as the boot words come from bit_code. */
static void choose_image(void)
{
    if (VpuReadReg(BIT_HW_ID0) == 0) {
        bit_code = bit_code_111;
        bit_code_size = BIT_CODE_111_WORDS;
    } else if (VpuReadReg(BIT_HW_ID1) == VPU_REV_319) {
        bit_code = bit_code_319;
        bit_code_size = BIT_CODE_319_WORDS;
    } else {
        bit_code = bit_code_213;
        bit_code_size = BIT_CODE_213_WORDS;
    }
}

int VPU_Init(u32 workPhys, u32 preloadedAddr, int preloaded)
{
    int n = gMaxInstanceNum < VPU_MAX_INSTANCES ? gMaxInstanceNum : VPU_MAX_INSTANCES;
    vpu_memset(codecInstPool, 0, (unsigned)(n * (int)sizeof(CodecInst)), 0);
    /* Runs over the whole pool, although only the first gMaxInstanceNum entries were cleared
       above. */
    for (int i = 0; i < VPU_MAX_INSTANCES; i++) {
        codecInstPool[i].instIndex = i;
        codecInstPool[i].inUse = 0;
    }
    ClearPendingInst();
    vpu_set_ptr_owner(NULL);

    VpuWriteReg(BIT_EXT_CTRL_4A0, 0);
    /* The buffer address registers lie in this range as well, so they can be written only after
       it, further down. */
    for (u32 off = BIT_CODE_BUF_ADDR; off <= BIT_CMD_REGS_END; off += 4)
        VpuWriteReg(off, 0);
    VpuWriteReg(BIT_FRM_DIS_FLG, 0);
    VpuWriteReg(BIT_RESET_CTRL, 0);

    /* A preloaded image replaces only the code buffer; the temporary and parameter buffers still
       lie in the work area. */
    u32 codeBuf = preloaded ? preloadedAddr : workPhys;
    u32 tempBuf = workPhys + VPU_TEMP_BUF_OFFSET;
    gParaBufPhys = workPhys + VPU_PARA_BUF_OFFSET;
    gParaBufVirt = (void *)(gVirtualBitWorkAddr + VPU_PARA_BUF_OFFSET);

    int running = VpuReadReg(BIT_CUR_PC) != 0;
    if (running) {
        int ret = restart_running();
        if (ret)
            return ret;
        /* A program counter from 0 to 15 after the restart counts as not running. */
        if (VpuReadReg(BIT_CUR_PC) < 16) {
            printk("[VPU] processor did not come back after the restart\n");
            return RETCODE_CODEC_EXIT;
        }
    }

    choose_image();
    if (!preloaded) {
        if (running)
            BitLoadFirmware_qv((void *)gVirtualBitWorkAddr, bit_code, bit_code_size);
        else
            BitLoadFirmware((void *)gVirtualBitWorkAddr, bit_code, bit_code_size);
    } else if (!running) {
        /* The rest of the firmware is already at the preloaded address. */
        VpuWriteReg(BIT_INT_ENABLE, 0);
        VpuWriteReg(BIT_CODE_RUN, 0);
        download_boot_words(bit_code);
    }

    VpuWriteReg(BIT_PARA_BUF_ADDR, gParaBufPhys);
    VpuWriteReg(BIT_CODE_BUF_ADDR, codeBuf);
    VpuWriteReg(BIT_TEMP_BUF_ADDR, tempBuf);
    VpuWriteReg(BIT_BIT_STREAM_CTRL, 0);
    VpuWriteReg(BIT_FRAME_MEM_CTRL, 0);
    VpuWriteReg(BIT_BIT_STREAM_PARAM, 0);
    VpuWriteReg(BIT_AXI_SRAM_USE, 0);
    VpuWriteReg(BIT_INT_ENABLE, 0);
    VpuWriteReg(BIT_RESET_CTRL, 0);

    if (running) {
        VpuWriteReg(BIT_INT_CLEAR, 1);
        /* This second restart comes after the new code and the buffer addresses are in place. No
           boot interrupt is awaited on this path. */
        int ret = restart_running();
        if (ret)
            return ret;
        return RETCODE_SUCCESS;
    }

    VpuWriteReg(BIT_INT_ENABLE, INT_ENABLE_BOOT);
    VpuWriteReg(BIT_INT_CLEAR, 1);
    /* The busy flag is raised before the processor is let go, so a wait cannot mistake the time
       before the boot for idleness. */
    VpuWriteReg(BIT_BUSY_FLAG, 1);
    VpuWriteReg(BIT_CODE_RUN, 1);
    u32 reason = 0;
    int w = vpu_wait(VPU_WAIT_REASON, &reason);
    if (w != VPU_WAIT_DONE) {
        if (w != VPU_WAIT_STOPPED)
            vpu_clear_interrupt_state();
        printk("[VPU] firmware boot: %s\n", w == VPU_WAIT_STOPPED ? "processor stopped" : "no answer");
        return RETCODE_CODEC_EXIT;
    }
    /* The interrupt is acknowledged before the reason is judged, so that failed boots leave none
       behind either. */
    VpuWriteReg(BIT_INT_REASON, 0);
    VpuWriteReg(BIT_INT_CLEAR, 1);
    /* The init bit decides alone; other bits set beside it are ignored. */
    if (reason & INT_BIT_INIT)
        return RETCODE_SUCCESS;
    printk("[VPU] firmware boot failed, reason 0x%x\n", (unsigned)reason);
    if (reason & INT_BIT_BUF_EMPTY)
        return RETCODE_FRAME_NOT_COMPLETE;
    if (reason & INT_BIT_BUF_FULL)
        return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
    return RETCODE_BOOT_FAILED;
}
