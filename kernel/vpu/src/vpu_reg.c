/* Register protocol with the VPU's processor: instance pool, command issue,
 * the pending instance, software reset, the bounded wait, version read. */
#include "vpu_core.h"

/* Drives the VPU's processor through its registers and hands out the instance slots that commands
   run for. BitIssueCommand marks the processor busy, fills in the run registers and writes the
   command; the caller then polls with one of the bounded waits. Resets quiet the interrupt state,
   drain the bus where asked, and then reset the core. The pending instance and the owner of the
   pointer registers are single file-wide values, so callers have to take turns. */
CodecInst codecInstPool[VPU_MAX_INSTANCES];
static CodecInst *s_pendingInst;
/* The instance whose values the pointer registers are known to hold, or NULL when that is
   uncertain. */
static CodecInst *s_ptrOwner;

static uintptr_t reg_base(void)
{
    /* Before any initialisation the SoC's fixed mapping is the window. */
    return gVirtualRegBaseAddr ? gVirtualRegBaseAddr : (uintptr_t)hu_io_base(HU_IO_VPU);
}

u32 VpuReadReg(u32 offset) { return readl((const volatile void *)(reg_base() + offset)); }
void VpuWriteReg(u32 offset, u32 value) { writel(value, (volatile void *)(reg_base() + offset)); }
/* Takes the value first and the offset second, the reverse of VpuWriteReg. The read and the write
   are separate accesses, so another writer must not come between them. */
void set_register_bit(u32 value, u32 offset) { VpuWriteReg(offset, VpuReadReg(offset) | value); }

/* ---- instance pool ---- */
int GetCodecInstance(CodecInst **out)
{
    for (int i = 0; i < gMaxInstanceNum && i < VPU_MAX_INSTANCES; i++) {
        if (!codecInstPool[i].inUse) {
            /* Beyond inUse, the slot still holds what its last user left there. */
            codecInstPool[i].inUse = 1;
            *out = &codecInstPool[i];
            return 0;
        }
    }
    *out = NULL;
    return 1;
}

void FreeCodecInstance(CodecInst *inst)
{
    if (!inst)
        return;
    inst->inUse = 0;
    /* Without this, the slot's next user would pass for the owner of pointer registers it never
       set. */
    if (s_ptrOwner == inst)
        s_ptrOwner = NULL;
}

/* Compares addresses and reads inUse only after a match, so NULL or a foreign pointer is refused
   without being dereferenced. */
int CheckInstanceValidity(const CodecInst *inst)
{
    for (int i = 0; i < gMaxInstanceNum && i < VPU_MAX_INSTANCES; i++)
        if (inst == &codecInstPool[i])
            return inst->inUse ? RETCODE_SUCCESS : RETCODE_INVALID_HANDLE;
    return RETCODE_INVALID_HANDLE;
}

int CheckDecInstanceValidity(const CodecInst *inst)
{
    /* The pool check comes first because codecMode may be read only from a real slot. */
    int ret = CheckInstanceValidity(inst);
    if (ret)
        return ret;
    return inst->codecMode >= 0 && inst->codecMode <= VPU_STD_DEC_LAST ? RETCODE_SUCCESS : RETCODE_INVALID_HANDLE;
}

int CheckEncInstanceValidity(const CodecInst *inst)
{
    int ret = CheckInstanceValidity(inst);
    if (ret)
        return ret;
    switch (inst->codecMode) {
    case VPU_STD_AVC_ENC:
    case VPU_STD_MP4_ENC:
    case VPU_STD_MJPG_ENC:
        return RETCODE_SUCCESS;
    default:
        return RETCODE_INVALID_HANDLE;
    }
}

/* The pool is set up by the VPU start. */
int InitCodecInstancePool(void) { return 0; }

/* Setting the busy flag ahead of the command keeps a wait that starts at once from reading an old
   zero as completion. With a NULL instance the run registers get zeros and the work buffer
   register is left alone. */
void BitIssueCommand(const CodecInst *inst, int cmd)
{
    u32 index = 0, std = 0, aux = 0;
    if (inst) {
        u32 work = inst->codecMode <= VPU_STD_DEC_LAST ? inst->CodecInfo.dec.workBuf : inst->CodecInfo.enc.workBuf;
        VpuWriteReg(BIT_WORK_BUF_ADDR, work);
        index = (u32)inst->instIndex;
        std = (u32)inst->codecMode;
        aux = (u32)inst->codecModeAux;
        /* Whoever did not take the pointer registers may have left other
         * values there, and the processor moves them. */
        if (inst != s_ptrOwner)
            s_ptrOwner = NULL;
    }
    /* The processor takes the command when 0x164 is written: it goes last. */
    VpuWriteReg(BIT_BUSY_FLAG, 1);
    VpuWriteReg(BIT_RUN_INDEX, index);
    VpuWriteReg(BIT_RUN_COD_STD, std);
    VpuWriteReg(BIT_RUN_AUX_STD, aux);
    VpuWriteReg(BIT_RUN_COMMAND, (u32)cmd);
}

CodecInst *GetPendingInst(void) { return s_pendingInst; }
void SetPendingInst(CodecInst *inst) { s_pendingInst = inst; }
void ClearPendingInst(void) { s_pendingInst = NULL; }
CodecInst **GetPendingInstPointer(void) { return &s_pendingInst; }
CodecInst *vpu_ptr_owner(void) { return s_ptrOwner; }
void vpu_set_ptr_owner(CodecInst *inst) { s_ptrOwner = inst; }

int VPU_IsBusy(void) { return VpuReadReg(BIT_BUSY_FLAG) != 0; }
u32 VPU_IsInit(void) { return VpuReadReg(BIT_CUR_PC); }
/* Busy means that both low status bits are clear: status 0 is busy, while 1 or 2 is not. */
int JPU_IsBusy(void) { return (VpuReadReg(JPU_STATUS) & 3) == 0; }
u32 JPU_GetStatus(void) { return VpuReadReg(JPU_STATUS); }
void JPU_ClrStatus(u32 bits)
{
    if (bits)
        VpuWriteReg(JPU_STATUS, bits);
}

/* No cache maintenance is needed for the VPU's buffers. */
void vpu_enable_video_cache(void) {}
void vpu_enable_video_cache_for_decoder(void) {}
void vpu_enable_video_cache_for_encoder(void) {}
void vpu_disable_video_cache(void) {}
void vpu_reset_video_cache(void) {}

void vpu_clear_interrupt_state(void)
{
    if (VpuReadReg(BIT_INT_STS)) {
        /* vpu_wait takes a nonzero reason as an event, so a leftover one would end the next wait
           at once. */
        VpuWriteReg(BIT_INT_REASON, 0);
        VpuWriteReg(BIT_INT_CLEAR, 1);
    } else {
        VpuWriteReg(BIT_INT_ENABLE, 0);
    }
}

/* Gives the hardware up to 32 reads to settle. Running out of them is not reported. */
void vpu_settle(void)
{
    for (int i = 0; i < 32; i++)
        if (VpuReadReg(BIT_SETTLE) == 0)
            break;
}

/* For VPU_WAIT_NOT_BUSY, a stopped processor also counts as done. Otherwise a round checks the
   processor, then the callback, then the interrupt reason, which is passed on but not cleared
   here. */
int vpu_wait(int what, u32 *reason)
{
    u32 polls = 0, empty_callbacks = 0;
    for (;;) {
        if (what == VPU_WAIT_NOT_BUSY) {
            if (!VpuReadReg(BIT_BUSY_FLAG) || !VpuReadReg(BIT_CUR_PC))
                return VPU_WAIT_DONE;
            if (++polls >= VPU_POLL_LIMIT)
                return VPU_WAIT_EXHAUSTED;
            continue;
        }
        if (!VpuReadReg(BIT_CUR_PC))
            return VPU_WAIT_STOPPED;
        if (vpu_interrupt && vpu_interrupt() == RETCODE_CODEC_EXIT)
            return VPU_WAIT_TIMEOUT;
        u32 r = VpuReadReg(BIT_INT_REASON);
        if (r) {
            if (reason)
                *reason = r;
            return VPU_WAIT_DONE;
        }
        /* With a callback installed, rounds without an event count against its own limit; without
           one, the plain poll limit applies. */
        if (vpu_interrupt ? ++empty_callbacks >= VPU_WAIT_CALLBACK_LIMIT : ++polls >= VPU_POLL_LIMIT)
            return VPU_WAIT_EXHAUSTED;
    }
}

/* Unlike vpu_wait, reports a stopped processor as an error. The busy flag is read first, so a
   finished command still succeeds. */
int vpu_wait_busy_cleared(void)
{
    for (u32 polls = 0; polls < VPU_POLL_LIMIT; polls++) {
        if (!VpuReadReg(BIT_BUSY_FLAG))
            return RETCODE_SUCCESS;
        if (!VpuReadReg(BIT_CUR_PC))
            return RETCODE_CODEC_EXIT;
    }
    printk("[VPU] command did not finish\n");
    return RETCODE_CODEC_EXIT;
}

/* Drain the bus: 0 or 16. */
static int bus_drain(void)
{
    VpuWriteReg(BIT_BUS_CTRL, 0x11);
    vpu_settle();
    u32 polls;
    for (polls = 0; polls < VPU_POLL_LIMIT; polls++)
        if (VpuReadReg(BIT_BUS_STATUS) == 0x77)
            break;
    /* The count reaches the limit only if the loop never saw 0x77. */
    if (polls == VPU_POLL_LIMIT) {
        printk("[VPU] bus did not drain\n");
        return RETCODE_CODEC_EXIT;
    }
    VpuWriteReg(BIT_BUS_CTRL, 0);
    return RETCODE_SUCCESS;
}

/* Reset value written, then wait for the status: 0 or 16. */
static int reset_core(u32 value)
{
    VpuWriteReg(BIT_SW_RESET, value);
    vpu_settle();
    for (u32 polls = 0; polls < VPU_POLL_LIMIT; polls++) {
        if (VpuReadReg(BIT_SW_RESET_STATUS) == 0) {
            /* The reset value is withdrawn only after the status reads zero, and an interrupt left
               pending is then cleared. */
            VpuWriteReg(BIT_SW_RESET, 0);
            if (VpuReadReg(BIT_INT_STS)) {
                VpuWriteReg(BIT_INT_REASON, 0);
                VpuWriteReg(BIT_INT_CLEAR, 1);
            }
            return RETCODE_SUCCESS;
        }
        if (!VpuReadReg(BIT_CUR_PC))
            return RETCODE_CODEC_EXIT;
    }
    printk("[VPU] software reset did not finish\n");
    return RETCODE_CODEC_EXIT;
}

/* Modes 0 and 2 drain the bus first and give up if that fails; other modes go straight to the core
   reset. Mode 2 writes 0x1E0, the others 0x78. */
int VPU_SWReset(int mode)
{
    /* A decode that stopped early may resume: keep its interrupt state. */
    if (!(VpuReadReg(BIT_INT_REASON) & INT_BIT_DEC_STOPPED)) {
        vpu_clear_interrupt_state();
        vpu_settle();
    }
    if (mode == 0 || mode == 2) {
        int ret = bus_drain();
        if (ret)
            return ret;
    }
    return reset_core(mode == 2 ? 0x1E0 : 0x78);
}

/* Clears the interrupt state even after a decode that stopped early, which VPU_SWReset would
   preserve. */
int VPU_SWReset2(void)
{
    vpu_clear_interrupt_state();
    vpu_settle();
    int ret = bus_drain();
    if (ret)
        return ret;
    return reset_core(0x08);
}

int VPU_GetVersionInfo(u32 *version)
{
    if (!VpuReadReg(BIT_CUR_PC))
        return RETCODE_NOT_INITIALIZED;
    /* The query uses the same run registers as other commands, so it is refused while an instance
       is pending. */
    if (GetPendingInst())
        return RETCODE_FRAME_NOT_COMPLETE;
    /* Zeroed beforehand so that a nonzero value afterwards must be this command's answer; a zero
       is reported as failure. */
    VpuWriteReg(BIT_CMD_RET_VERSION, 0);
    BitIssueCommand(NULL, FIRMWARE_GET);
    int ret = vpu_wait_busy_cleared();
    if (ret)
        return ret;
    u32 v = VpuReadReg(BIT_CMD_RET_VERSION);
    if (!v)
        return RETCODE_FAILURE;
    if (version)
        *version = v;
    return RETCODE_SUCCESS;
}
