/* Entry points, global state, handle table and the shared first-time start. */
#include "hu/callgate.h"
#include "vpu_dec.h"
#include "vpu_enc.h"

uintptr_t gVirtualRegBaseAddr;
uintptr_t gVirtualBitWorkAddr;
s32 gInitFirst;
s32 gMaxInstanceNum = VPU_DEFAULT_INSTANCES;
u32 gParaBufPhys;
void *gParaBufVirt;
vpu_handle_entry_t gHandleTable[VPU_MAX_INSTANCES];

vpu_memcpy_fn vpu_memcpy = vpu_local_mem_cpy;
vpu_memset_fn vpu_memset = vpu_local_mem_set;
vpu_interrupt_fn vpu_interrupt;
vpu_ioremap_fn vpu_ioremap;
vpu_iounmap_fn vpu_iounmap;
vpu_read_reg_fn vpu_read_reg;
vpu_write_reg_fn vpu_write_reg;

void *vpu_local_mem_cpy(void *dst, const void *src, unsigned int len, unsigned int flag)
{
    (void)flag;
    u8 *d = dst;
    const u8 *s = src;
    int overlap = (d < s + len) && (s < d + len);
    if (len >= 4 && !(((uintptr_t)d | (uintptr_t)s) & 3) && !overlap) {
        u32 *dw = dst;
        const u32 *sw = src;
        unsigned int words = len / 4;
        for (unsigned int i = 0; i < words; i++)
            dw[i] = sw[i];
        for (unsigned int i = words * 4; i < len; i++)
            d[i] = s[i];
    } else if (d > s && overlap) {
        for (unsigned int i = len; i-- > 0;)
            d[i] = s[i];
    } else {
        for (unsigned int i = 0; i < len; i++)
            d[i] = s[i];
    }
    return dst;
}

void *vpu_local_mem_set(void *dst, int value, unsigned int len, unsigned int flag)
{
    (void)flag;
    u8 *d = dst;
    u8 b = (u8)value;
    unsigned int i = 0;
    while (i < len && ((uintptr_t)(d + i) & 3))
        d[i++] = b;
    u32 w = b * 0x01010101u;
    for (; i + 4 <= len; i += 4)
        *(u32 *)(void *)(d + i) = w;
    while (i < len)
        d[i++] = b;
    return dst;
}

void vpu_set_callbacks(vpu_memcpy_fn cpy, vpu_memset_fn set, vpu_interrupt_fn irq, vpu_ioremap_fn map,
                       vpu_iounmap_fn unmap, vpu_read_reg_fn rd, vpu_write_reg_fn wr)
{
    vpu_memcpy = cpy ? cpy : vpu_local_mem_cpy;
    vpu_memset = set ? set : vpu_local_mem_set;
    vpu_interrupt = irq;
    vpu_ioremap = map;
    vpu_iounmap = unmap;
    vpu_read_reg = rd;
    vpu_write_reg = wr;
}

/* ---- calls from more than one thread ----
 * A player closes its decoder from one thread while another is inside a
 * decode.  Every handle shares the one unit and the library's tables, so one
 * call works at a time (s_unit).  Each handle entry also has a gate, kept
 * outside the entry a close clears: a close waits there for the calls in
 * progress on its handle, and a call that starts once the close began is
 * refused with 2 without waiting for the unit.  A command the unit is running
 * is not cut short (the close needs the unit after it); its wait ends at the
 * driver's interrupt time-out or the library's poll limits.
 *
 * s_live holds the handle of each entry's open (0: none), so that a close
 * tells, without waiting for the unit, whether its handle is still the
 * entry's: only then does it mark the gate. */
static pthread_mutex_t s_unit = PTHREAD_MUTEX_INITIALIZER;
#define VPU_GATE HU_CALL_GATE_INITIALIZER
VPU_STATIC_ASSERT(VPU_MAX_INSTANCES == 8, "one gate per handle entry");
static hu_call_gate s_gates[VPU_MAX_INSTANCES] = {VPU_GATE, VPU_GATE, VPU_GATE, VPU_GATE,
                                                  VPU_GATE, VPU_GATE, VPU_GATE, VPU_GATE};
#undef VPU_GATE
static pthread_mutex_t s_live_mu = PTHREAD_MUTEX_INITIALIZER;
static codec_handle_t s_live[VPU_MAX_INSTANCES];

static void set_live(int index, codec_handle_t handle)
{
    pthread_mutex_lock(&s_live_mu);
    s_live[index] = handle;
    pthread_mutex_unlock(&s_live_mu);
}

/* ---- handle table ---- */
/* Generations run from 1 and fit a 32-bit handle above the index bits. */
#define VPU_GENERATION_MASK (0xFFFFFFFFu >> VPU_HANDLE_INDEX_BITS)
static u32 s_generation;

codec_handle_t vpu_handle_of(const vpu_handle_entry_t *e)
{
    return (codec_handle_t)e->generation << VPU_HANDLE_INDEX_BITS | (codec_handle_t)e->index;
}

vpu_handle_entry_t *vpu_handle_slot(codec_handle_t h)
{
    return &gHandleTable[h & ((1u << VPU_HANDLE_INDEX_BITS) - 1)];
}

vpu_handle_entry_t *vpu_handle_lookup(const codec_handle_t *pHandle)
{
    if (!pHandle || !*pHandle)
        return NULL;
    vpu_handle_entry_t *e = vpu_handle_slot(*pHandle);
    if (e - gHandleTable >= gMaxInstanceNum || !e->inUse)
        return NULL;
    if (*pHandle >> VPU_HANDLE_INDEX_BITS != (codec_handle_t)e->generation)
        return NULL;
    if (!e->inst || CheckInstanceValidity(e->inst) != RETCODE_SUCCESS)
        return NULL;
    return e;
}

int get_vpu_handle(vpu_handle_entry_t **out)
{
    for (int i = 0; i < gMaxInstanceNum && i < VPU_MAX_INSTANCES; i++) {
        vpu_handle_entry_t *e = &gHandleTable[i];
        /* An entry whose close still waits for its calls is not taken yet. */
        if (e->inUse || hu_call_gate_closing(&s_gates[i]))
            continue;
        e->index = i;
        e->dispIdx = -1;
        e->prevDispIdx = -1;
        e->ringCount = 0;
        e->dispState = -3;
        e->dispValue = -1;
        e->dispWords[0] = e->dispWords[1] = 0;
        e->pendingSlot = GetPendingInstPointer();
        s_generation = (s_generation + 1) & VPU_GENERATION_MASK;
        if (!s_generation)
            s_generation = 1;
        e->generation = s_generation;
        e->inUse = 1;
        set_live(i, vpu_handle_of(e));
        *out = e;
        return 0;
    }
    *out = NULL;
    return 1;
}

void free_vpu_handle(vpu_handle_entry_t *entry)
{
    if (!entry)
        return;
    set_live((int)(entry - gHandleTable), 0);
    entry->inUse = 0;
    vpu_memset(entry, 0, sizeof *entry, 0);
    for (int i = 0; i < VPU_MAX_INSTANCES; i++)
        if (gHandleTable[i].inUse)
            return;
    /* The last one gone: the next initialisation starts the VPU afresh. */
    gInitFirst = 0;
}

int vpu_common_operation(int Op, codec_handle_t *pHandle, void (*clear_pending)(vpu_handle_entry_t *, u32),
                         codec_result_t *ret)
{
    if (Op != VPU_DEC_OP_SW_RESET && Op != VPU_DEC_OP_FREE_HANDLE)
        return 0;
    vpu_handle_entry_t *e = vpu_handle_lookup(pHandle);
    /* Both go without a handle; an old one reaches nothing. */
    if (pHandle && *pHandle && !e) {
        *ret = RETCODE_INVALID_HANDLE;
        return 1;
    }
    if (Op == VPU_DEC_OP_SW_RESET) {
        ClearPendingInst();
        if (VPU_SWReset(0) == RETCODE_SUCCESS)
            vpu_wait(VPU_WAIT_NOT_BUSY, NULL);
        *ret = RETCODE_SUCCESS;
        return 1;
    }
    clear_pending(e, 0x10001);
    if (e)
        free_vpu_handle(e);
    if (pHandle)
        *pHandle = 0;
    *ret = RETCODE_SUCCESS;
    return 1;
}

void reset_vpu_global_var(int what)
{
    if (what != 1)
        return;
    gInitFirst = 0;
    /* The instances go with their handles, or they would stay in use with
     * no handle left to free them until the next start clears the pool. */
    for (int i = 0; i < VPU_MAX_INSTANCES; i++)
        if (gHandleTable[i].inUse && gHandleTable[i].inst)
            FreeCodecInstance(gHandleTable[i].inst);
    vpu_memset(gHandleTable, 0, sizeof gHandleTable, 0);
    for (int i = 0; i < VPU_MAX_INSTANCES; i++)
        set_live(i, 0);
}

codec_result_t vpu_open_failed(vpu_handle_entry_t *entry, codec_handle_t *pHandle, codec_result_t code)
{
    if (entry->inst)
        FreeCodecInstance(entry->inst);
    free_vpu_handle(entry);
    *pHandle = 0;
    return code;
}

/* ---- first-time start and handle steps ---- */
codec_result_t vpu_start_and_get_handle(const vpu_start_args_t *a, codec_handle_t *pHandle,
                                        vpu_handle_entry_t **out)
{
    *out = NULL;
    if (!a->encoder) {
        gVirtualBitWorkAddr = a->workVirt;
        gVirtualRegBaseAddr = a->regBase;
    }
    if (!(gInitFirst == 1 && VpuReadReg(BIT_CUR_PC) != 0)) {
        u32 count = (a->options & VPU_OPT_INSTANCE_MASK) >> VPU_OPT_INSTANCE_SHIFT;
        gMaxInstanceNum = VPU_DEFAULT_INSTANCES;
        /* Refused before the started flag is set, so nothing claims a start. */
        if (count > VPU_MAX_INSTANCES) {
            printk("[VPU] instance count %u above %d\n", (unsigned)count, VPU_MAX_INSTANCES);
            return RETCODE_INVALID_PARAM;
        }
        /* A restart empties the instance pool: the handles into it go too. */
        for (int i = 0; i < VPU_MAX_INSTANCES; i++) {
            if (gHandleTable[i].inUse) {
                reset_vpu_global_var(1);
                break;
            }
        }
        if (count)
            gMaxInstanceNum = (s32)count;
        gInitFirst = 1;
        if (a->encoder) {
            gVirtualBitWorkAddr = a->workVirt;
            gVirtualRegBaseAddr = a->regBase;
        }
        vpu_memset((void *)gVirtualBitWorkAddr, 0, VPU_WORK_CLEAR_BYTES, 0);
        int ret = VPU_Init(a->workPhys, VPU_PRELOADED_FW_ADDR, (a->options >> 7) & 1);
        if (ret == RETCODE_CODEC_EXIT) {
            gInitFirst = 0;
            VPU_SWReset(0);
            vpu_wait(VPU_WAIT_NOT_BUSY, NULL);
            ClearPendingInst();
            reset_vpu_global_var(1);
            printk("[VPU] start failed: %s (%d), library reset\n", vpu_retcode_name(ret), ret);
            return RETCODE_CODEC_EXIT;
        }
        if (ret != RETCODE_SUCCESS && ret != RETCODE_CALLED_BEFORE) {
            /* Not booted: the next initialisation must boot it again. */
            gInitFirst = 0;
            printk("[VPU] start failed: %s (%d)\n", vpu_retcode_name(ret), ret);
            return ret;
        }
    }
    vpu_handle_entry_t *e;
    if (get_vpu_handle(&e)) {
        *pHandle = 0;
        return RETCODE_NO_FREE_HANDLE;
    }
    u32 version = 0;
    if (VPU_GetVersionInfo(&version) != RETCODE_SUCCESS)
        version = 0;
    e->fwVersion = version;
    e->hwId[0] = VpuReadReg(BIT_HW_ID0);
    e->hwId[1] = VpuReadReg(BIT_HW_ID1);
    e->hwId[2] = VpuReadReg(BIT_HW_ID2);
    e->hwKind = e->hwId[0] == 0 ? 0 : e->hwId[1] == VPU_REV_319 ? 3 : 2;
    *out = e;
    return RETCODE_SUCCESS;
}

/* ---- dispatchers ---- */
static codec_result_t dec_init(codec_handle_t *pHandle, const VpuDecInitParams *p, void *pParam2)
{
    if (!pHandle)
        return RETCODE_INVALID_HANDLE;
    if (!p)
        return RETCODE_INVALID_PARAM;
    vpu_set_callbacks(p->m_Memcpy, p->m_Memset, p->m_Interrupt, p->m_Ioremap, p->m_Iounmap, p->m_reg_read,
                      p->m_reg_write);
    vpu_start_args_t a = {p->m_BitWorkAddr_phys, (uintptr_t)p->m_BitWorkAddr_virt,
                          (uintptr_t)p->m_RegBaseVirtualAddr, p->m_uiDecOptFlags, 0};
    vpu_handle_entry_t *e;
    codec_result_t ret = vpu_start_and_get_handle(&a, pHandle, &e);
    if (ret)
        return ret;
    ret = vpu_dec_open_instance(e, p, pParam2);
    if (ret)
        return vpu_open_failed(e, pHandle, ret);
    *pHandle = vpu_handle_of(e);
    return RETCODE_SUCCESS;
}

static codec_result_t enc_init(codec_handle_t *pHandle, VpuEncInitParams *p, void *pParam2)
{
    if (!pHandle)
        return RETCODE_INVALID_HANDLE;
    if (!p)
        return RETCODE_INVALID_PARAM;
    vpu_set_callbacks(p->m_Memcpy, p->m_Memset, p->m_Interrupt, p->m_Ioremap, p->m_Iounmap, p->m_reg_read,
                      p->m_reg_write);
    vpu_start_args_t a = {p->m_BitWorkAddr_phys, (uintptr_t)p->m_BitWorkAddr_virt,
                          (uintptr_t)p->m_RegBaseVirtualAddr, p->m_uiEncOptFlags, 1};
    vpu_handle_entry_t *e;
    codec_result_t ret = vpu_start_and_get_handle(&a, pHandle, &e);
    if (ret)
        return ret;
    ret = vpu_enc_open_instance(e, p, pParam2);
    if (ret)
        return vpu_open_failed(e, pHandle, ret);
    *pHandle = vpu_handle_of(e);
    return RETCODE_SUCCESS;
}

static codec_result_t get_version(codec_handle_t *pHandle, void *text, void *date)
{
    if (!text || !date)
        return RETCODE_INVALID_PARAM;
    vpu_memcpy(text, VPU_VERSION_TEXT, VPU_VERSION_TEXT_LEN, 0);
    vpu_memcpy(date, VPU_BUILD_DATE_TEXT, VPU_BUILD_DATE_TEXT_LEN, 0);
    return vpu_handle_lookup(pHandle) ? RETCODE_SUCCESS : RETCODE_INVALID_HANDLE;
}

codec_result_t QVR_VPU_DEC(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2)
{
    switch (Op) {
    case VPU_DEC_OP_INIT:
        return dec_init(pHandle, pParam1, pParam2);
    case VPU_OP_GET_VERSION:
        return get_version(pHandle, pParam1, pParam2);
    case VPU_DEC_OP_SEQ_HEADER:
    case VPU_DEC_OP_GET_INFO:
    case VPU_DEC_OP_REG_FRAME_BUFFER:
    case VPU_DEC_OP_REG_FRAME_BUFFER_EXT:
    case VPU_DEC_OP_DECODE:
    case VPU_DEC_OP_BUF_FLAG_CLEAR:
    case VPU_DEC_OP_FLUSH_OUTPUT:
    case VPU_DEC_OP_GET_BITSTREAM_BUF:
    case VPU_DEC_OP_FILL_BITSTREAM:
    case VPU_DEC_OP_SEQ_INIT:
    case VPU_DEC_OP_UPDATE_BITSTREAM:
    case VPU_DEC_OP_SW_RESET:
    case VPU_DEC_OP_CLOSE:
    case VPU_DEC_OP_FREE_HANDLE:
        return vpu_dec_operation(Op, pHandle, pParam1, pParam2);
    default:
        return RETCODE_INVALID_COMMAND;
    }
}

codec_result_t QVR_VPU_ENC(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2)
{
    switch (Op) {
    case VPU_ENC_OP_INIT:
        return enc_init(pHandle, pParam1, pParam2);
    case VPU_ENC_OP_REG_FRAME_BUFFER:
    case VPU_ENC_OP_PUT_HEADER:
    case VPU_ENC_OP_ENCODE:
    case VPU_DEC_OP_SW_RESET:
    case VPU_DEC_OP_CLOSE:
    case VPU_DEC_OP_FREE_HANDLE:
        return vpu_enc_operation(Op, pHandle, pParam1, pParam2);
    default:
        return RETCODE_INVALID_COMMAND;
    }
}

int vpu_handle_closing(codec_handle_t handle)
{
    return handle && hu_call_gate_closing(&s_gates[vpu_handle_slot(handle) - gHandleTable]);
}

typedef codec_result_t (*vpu_dispatch_fn)(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2);

static codec_result_t vpu_call(vpu_dispatch_fn dispatch, int Op, codec_handle_t *pHandle, void *pParam1,
                               void *pParam2)
{
    /* An initialisation only writes the handle, the version only looks it
     * up (and copies its texts whatever it names); a null one names no
     * entry. */
    hu_call_gate *g = NULL;
    if (Op != VPU_DEC_OP_INIT && Op != VPU_OP_GET_VERSION && pHandle && *pHandle)
        g = &s_gates[vpu_handle_slot(*pHandle) - gHandleTable];
    if (g && !hu_call_gate_enter(g))
        return RETCODE_INVALID_HANDLE;
    int closing = 0;
    if (g && (Op == VPU_DEC_OP_CLOSE || Op == VPU_DEC_OP_FREE_HANDLE)) {
        /* Only a live handle marks its gate: an old one would refuse the
         * calls of the open that took the entry since. */
        int first = 1;
        pthread_mutex_lock(&s_live_mu);
        if (s_live[g - s_gates] == *pHandle) {
            first = hu_call_gate_begin_close(g);
            closing = first;
        }
        pthread_mutex_unlock(&s_live_mu);
        if (!first) {
            /* Another close of this handle is under way. */
            hu_call_gate_leave(g);
            return RETCODE_INVALID_HANDLE;
        }
        if (closing)
            hu_call_gate_wait_calls(g, 1);
    }
    pthread_mutex_lock(&s_unit);
    codec_result_t ret = dispatch(Op, pHandle, pParam1, pParam2);
    /* Open again before the entry can be taken by the next open (a close the
     * unit refused leaves the handle as it was). */
    if (closing)
        hu_call_gate_reopen(g);
    pthread_mutex_unlock(&s_unit);
    if (g)
        hu_call_gate_leave(g);
    return ret;
}

codec_result_t qvr_vpu_dec(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2)
{
    return vpu_call(QVR_VPU_DEC, Op, pHandle, pParam1, pParam2);
}
EXPORT_SYMBOL(qvr_vpu_dec);

codec_result_t qvr_vpu_enc(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2)
{
    return vpu_call(QVR_VPU_ENC, Op, pHandle, pParam1, pParam2);
}
EXPORT_SYMBOL(qvr_vpu_enc);

/* No default: a code added without its text fails the build (-Wswitch). */
const char *vpu_retcode_name(codec_result_t code)
{
    switch ((vpu_retcode_t)code) {
    case RETCODE_SUCCESS: return "success";
    case RETCODE_FAILURE: return "failure";
    case RETCODE_INVALID_HANDLE: return "invalid handle";
    case RETCODE_INVALID_PARAM: return "invalid parameter";
    case RETCODE_INVALID_COMMAND: return "invalid command";
    case RETCODE_ROTATOR_OUTPUT_NOT_SET: return "rotator output not set";
    case RETCODE_ROTATOR_STRIDE_NOT_SET: return "rotator stride not set";
    case RETCODE_FRAME_NOT_COMPLETE: return "frame not complete";
    case RETCODE_INVALID_FRAME_BUFFER: return "invalid frame buffer";
    case RETCODE_INSUFFICIENT_FRAME_BUFFERS: return "too few frame buffers";
    case RETCODE_INVALID_STRIDE: return "invalid stride";
    case RETCODE_WRONG_CALL_SEQUENCE: return "wrong call sequence";
    case RETCODE_CALLED_BEFORE: return "called before";
    case RETCODE_NOT_INITIALIZED: return "not initialised";
    case RETCODE_USERDATA_BUF_NOT_SET: return "user-data buffer not set";
    case RETCODE_CODEC_FINISH: return "codec finished";
    case RETCODE_CODEC_EXIT: return "codec exit";
    case RETCODE_NOT_SUPPORTED: return "not supported";
    case RETCODE_INSUFFICIENT_BITSTREAM: return "too little bitstream";
    case RETCODE_INSUFFICIENT_BUFFER: return "buffer too small";
    case RETCODE_BOOT_FAILED: return "boot failed";
    case RETCODE_NO_FREE_INSTANCE: return "no free instance";
    case RETCODE_NO_FREE_HANDLE: return "no free handle";
    case RETCODE_ENC_END_OF_PICTURE: return "end of picture";
    }
    return "unknown";
}
