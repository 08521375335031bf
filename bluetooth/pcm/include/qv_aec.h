// Echo canceller with speech enhancement: the exported C interface of libscopcm.
#ifndef QV_AEC_H
#define QV_AEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_AEC_EXPORT __attribute__((visibility("default")))

// Parameter record: 24 signed 32-bit words, passed by value.
typedef struct QV_AEC_Params {
    int32_t ns_level;        // 0: noise suppression, dB (negative)
    int32_t echo_level;      // 1: residual-echo suppression while the near end is silent, dB
    int32_t active_echo_level; // 2: residual-echo suppression during near-end speech, dB
    int32_t nes_gain;        // 3: near-end gain, percent
    int32_t flags;           // 4: QV_AEC_MODE_* and QV_AEC_F_*
    int32_t shelf_hz;        // 5: low-shelf corner, 0..300 Hz
    int32_t shelf_gain;      // 6: low-shelf gain, percent
    int32_t frame_len;       // 7: N samples per frame
    int32_t sample_rate;     // 8: Hz
    int32_t tail_len;        // 9: echo tail in samples
    int32_t out_gain;        // 10: output gain, percent
    int32_t cap_exp;         // 11: gain cap exponent, 0..15
    int32_t cng_level;       // 12: comfort-noise level, percent
    int32_t reserved[11];
} QV_AEC_Params;

// Hook record: 32 pointer-sized words, passed by value; unused words stay null.
typedef struct QV_AEC_Hooks {
    void *(*alloc)(size_t size);                              // 0
    void *unused1;
    void (*release)(void *ptr);                               // 2
    void *unused3;
    void *(*copy)(void *dst, const void *src, size_t n);      // 4
    void *(*fill)(void *ptr, int value, size_t n);            // 5
    void *unused6;
    void *unused7;
    void *(*alloc_zeroed)(size_t count, size_t size);         // 8
    void *unused9[23];
} QV_AEC_Hooks;

// Flags word (parameter word 4).
#define QV_AEC_MODE_MASK 0x3
#define QV_AEC_MODE_AEC_NS 0
#define QV_AEC_MODE_NS 1
#define QV_AEC_MODE_AEC 2
#define QV_AEC_MODE_BYPASS 3
#define QV_AEC_F_NO_NES_ADAPT 0x4
#define QV_AEC_F_NO_PLACEMENT 0x10
#define QV_AEC_F_FAR_DITHER 0x20
#define QV_AEC_F_OUT_DITHER 0x40
#define QV_AEC_F_EXPANSION 0x80
#define QV_AEC_F_NO_ECHO_CAP 0x100
#define QV_AEC_F_CNG 0x200

// Results of QV_AEC_Init: an enumeration, so that a result added without a
// name below fails the build.
typedef enum QV_AEC_InitResult {
    QV_AEC_OK = 0,
    QV_AEC_ERR_NOMEM_INSTANCE = -1,
    QV_AEC_ERR_NOMEM = -117001,
    QV_AEC_ERR_CAP_EXP = -117005,
    QV_AEC_ERR_SHELF = -117006,
    QV_AEC_ERR_NO_CALLOC = -117008,
} QV_AEC_InitResult;

// The name of a QV_AEC_Init result, for log lines.
static inline const char *qv_aec_init_result_name(int32_t code) {
    switch ((QV_AEC_InitResult)code) {
    case QV_AEC_OK: return "QV_AEC_OK";
    case QV_AEC_ERR_NOMEM_INSTANCE: return "QV_AEC_ERR_NOMEM_INSTANCE";
    case QV_AEC_ERR_NOMEM: return "QV_AEC_ERR_NOMEM";
    case QV_AEC_ERR_CAP_EXP: return "QV_AEC_ERR_CAP_EXP";
    case QV_AEC_ERR_SHELF: return "QV_AEC_ERR_SHELF";
    case QV_AEC_ERR_NO_CALLOC: return "QV_AEC_ERR_NO_CALLOC";
    }
    return "unknown";
}

typedef struct QV_AEC_Instance QV_AEC_Instance;

QV_AEC_EXPORT int32_t QV_AEC_Init(QV_AEC_Instance **handle, QV_AEC_Params params, QV_AEC_Hooks hooks);
QV_AEC_EXPORT void QV_AEC_Process(QV_AEC_Instance *handle, const int16_t *near_frame, int16_t *far_frame,
                                  int16_t *out);
QV_AEC_EXPORT int32_t QV_AEC_Control(QV_AEC_Instance *handle, int32_t id, int32_t value);
QV_AEC_EXPORT void QV_AEC_Finish(QV_AEC_Instance *handle);

// Library-wide hook slots, written by every QV_AEC_Init and by the DFT set-up.
QV_AEC_EXPORT extern void *(*gfpCalloc)(size_t count, size_t size);
QV_AEC_EXPORT extern void (*gfpFree)(void *ptr);
QV_AEC_EXPORT extern void *(*gfpMemset)(void *ptr, int value, size_t n);
QV_AEC_EXPORT extern void *(*gfpMemcpy)(void *dst, const void *src, size_t n);
QV_AEC_EXPORT extern void *(*gfpDFTMalloc)(size_t size);
QV_AEC_EXPORT extern void (*gfpDFTFree)(void *ptr);

QV_AEC_EXPORT void *gfpMalloc(size_t size);
QV_AEC_EXPORT int maximize_range(void);
// Frame length of an echo canceller state.
QV_AEC_EXPORT int get_vad_size(const void *aec_state);

#ifdef __cplusplus
}
#endif

#endif
