/*
 * Decoder and encoder opens after the shared start and handle steps.  Here
 * the codec and hardware checks and the handle's first fields; the instance
 * opens of the decoder and encoder layers continue at the marked places.
 */
#include "vpu_dec.h"
#include "vpu_enc.h"

static int dec_codec_known(s32 codec) { return codec >= 0 && codec <= 14 && codec != 8; }

codec_result_t vpu_dec_open_instance(vpu_handle_entry_t *e, const VpuDecInitParams *p, void *pParam2)
{
    (void)pParam2;
    if (!dec_codec_known(p->m_iBitstreamFormat))
        return RETCODE_NOT_SUPPORTED;
    if (e->hwId[0] != 0) {
        if (p->m_iBitstreamFormat == 10 && e->hwId[1] != VPU_REV_363)
            return RETCODE_NOT_SUPPORTED;
        e->hwKind = e->hwId[1] == VPU_REV_319 ? 3 : 2;
    } else if (p->m_iBitstreamFormat == 12) {
        return RETCODE_NOT_SUPPORTED;
    }
    e->codec = p->m_iBitstreamFormat;
    e->handleFlag = p->m_iHandleFlag ? 1 : 0;
    e->resolution = p->m_iResolution;
    e->options = p->m_uiDecOptFlags;
    return vpu_dec_open_continue(e, p);
}

codec_result_t vpu_enc_open_instance(vpu_handle_entry_t *e, const VpuEncInitParams *p, void *pParam2)
{
    switch (p->m_iBitstreamFormat) {
    case 0: case 3: case 4: case 10:
        break;
    default:
        return RETCODE_INVALID_PARAM;
    }
    e->handleFlag = p->m_iHandleFlag ? 1 : 0;
    if (p->m_iBitstreamFormat == 10 && (e->hwId[1] == VPU_REV_319 || e->hwId[1] == VPU_REV_ADF))
        return RETCODE_NOT_SUPPORTED;
    if (e->hwId[0] != 0)
        e->hwKind = e->hwId[1] == VPU_REV_319 ? 3 : 2;
    e->codec = p->m_iBitstreamFormat;
    e->options = p->m_uiEncOptFlags;
    /* The driver's record learns the tiled layout chosen by option bit 0. */
    return vpu_enc_open_continue(e, (VpuEncInitParams *)(uintptr_t)p, pParam2);
}
