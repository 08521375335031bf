/*
 * Register-level model of the VPU as its library sees it: the embedded
 * processor (run register, program counter, firmware download and boot),
 * command issue and completion, interrupt reason, clear and status, software
 * reset, bus drain, the settling register and the identification registers,
 * with an ordered log of register writes and knobs for faults.
 *
 * One simulator at a time.  It registers its register window with the
 * kernel-services layer and reads library memory by physical address.
 */
#ifndef VPUSIM_H
#define VPUSIM_H

#include <stddef.h>

#include "hukernel_test.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VPUSIM_WINDOW_SIZE 0x4000u

enum vpusim_revision {
    VPUSIM_REV_OLDEST = 0, /* identification 0x1050 reads 0 */
    VPUSIM_REV_352AD,      /* 0x1054 = 0x13352AD */
    VPUSIM_REV_32ADF,      /* 0x1054 = 0x1332ADF */
    VPUSIM_REV_30363,      /* 0x1054 = 0x1330363 */
};

enum vpusim_boot_end {
    VPUSIM_BOOT_DONE = 0,  /* reason bit 0 */
    VPUSIM_BOOT_BIT14,     /* reason 0x4000 instead */
    VPUSIM_BOOT_BIT15,     /* reason 0x8000 instead */
    VPUSIM_BOOT_NO_BOOT_BIT, /* a reason without the boot bit (0x2) */
};

#define VPUSIM_STOP_NONE (-1)
#define VPUSIM_STOP_AT_BOOT 0x100 /* stop_on_command: the processor never starts */

typedef struct vpusim_config {
    int revision;
    /* The firmware sits at the preloaded address: the code buffer is not
     * checked at boot (the boot words still are). */
    int preloaded;
    u32 version;          /* command 15's answer (0: version 0) */
    unsigned latency;     /* register reads until a command or the boot ends */
    unsigned reset_reads; /* reads of the reset status until the reset is done */
    unsigned drain_reads; /* reads of the bus status until the bus drained */
    unsigned settle_reads; /* reads of 0x0FFC until it reads 0 */
    int reset_never, drain_never, busy_stuck;
    int irq_timeout;      /* the interrupt callback reports a time-out */
    unsigned irq_wait_steps; /* steps the interrupt callback waits for a reason */
    int boot_end;
    int stop_on_command;  /* command that stops the processor, VPUSIM_STOP_AT_BOOT, or none */
    long stop_after_reads; /* the processor stops after this many more reads; -1 never */
    u32 pc_running;       /* program counter while running */
    u32 pc_after_reset;   /* program counter after a software reset of a running processor; 0: pc_running */
    int start_running;    /* the processor already runs firmware from before */
    hu_ioaddr_t base;     /* window address; 0: hu_io_base(HU_IO_VPU) */
    /* decoder knobs */
    u32 seq_error_flags;  /* sequence initialisation fails with these flags in 0x1E0 */
    int seq_status_negative; /* 0x1C0 reads negative after commands 1, 4 and 8 */
    int pic_status_negative; /* 0x1D8 reads negative after a picture */
    int bad_index;        /* pictures report decoded and display index 40 */
    int stop_early;       /* every picture first stops early (reason bit 10) */
    u32 user_entries;     /* user-data entries written per picture (8 bytes each) */
    u32 repeat_orders;    /* bit n: the picture of display order n reports the repeat flag (0x1D8 bit 16) */
    u32 fail_orders;      /* bit n: the picture of display order n fails: its record is consumed, nothing
                             is decoded and the run ends with reason 0x4 */
    unsigned pic_reg_count; /* result registers set after every picture (up to 8) */
    struct {
        u32 offset, value;
    } pic_regs[8];
    /* encoder knobs */
    u32 enc_reason;       /* commands 1 and 3 end with this reason instead (0x4000, 0x8000) */
    int enc_seq_zero;     /* sequence initialisation answers 0 in 0x1C0 */
    u32 enc_slices;       /* slice count per picture (0: 1) */
    int enc_eop;          /* pictures set the end-of-picture flag 0x1D0 */
    /* JPEG unit knobs */
    int jpeg_never_done;  /* the unit never finishes */
    u32 jpeg_error;       /* the unit ends with this error word (status bit 1) */
    int jpeg_1080_never;  /* 0x1080 never becomes nonzero */
    int jpeg_3224_stuck;  /* 0x3224 stays 1 */
} vpusim_config;

/*
 * The simulator's own stream format, written by tests into the bitstream
 * buffer.  Sequence header: 16 little-endian words, VPUSIM_SEQ_MAGIC first.
 * Picture record: 4 words (magic, type, display order, record byte size
 * including the 16 header bytes) and filler up to the size.  The type word
 * is the picture-information word the firmware reports (0x1CC): bits 0-2
 * the picture type, the other bits field and picture-structure flags.
 */
#define VPUSIM_SEQ_MAGIC 0x51455356u
#define VPUSIM_PIC_MAGIC 0x43495056u
#define VPUSIM_SEQ_BYTES 64u
typedef struct vpusim_seq {
    u32 standard, width, height, rate_num, rate_den, min_buffers, delay, profile, level, interlace, support;
} vpusim_seq;
/* Write a header or record to buf; the number of bytes written. */
size_t vpusim_stream_seq(unsigned char *buf, const vpusim_seq *seq);
size_t vpusim_stream_pic(unsigned char *buf, u32 type, u32 order, u32 bytes);

/* Decoder statistics of instance 0..7. */
typedef struct vpusim_dec_stats {
    unsigned seq_inits, pictures, stalls, drained, flushes, param_sets, registrations, held;
    u32 registered; /* buffers of the last registration */
    u32 luma[32];   /* their luma addresses as read from the parameter buffer */
} vpusim_dec_stats;
void vpusim_dec_stats_get(int instance, vpusim_dec_stats *out);

/* Encoder statistics of instance 0..7. */
typedef struct vpusim_enc_stats {
    unsigned seq_inits, seq_ends, registrations, headers, pictures, changes;
    u32 registered, stride, bytes;
    u32 luma[32];
    u32 change_mask[16], change_value[16]; /* command 9, in order */
} vpusim_enc_stats;
void vpusim_enc_stats_get(int instance, vpusim_enc_stats *out);

/* JPEG unit runs, pictures decoded and encoded.  Decoding writes each
 * block's quantised coefficients (natural order, saturated to 8 bits) into
 * the block's own 8 x 8 area of its component plane (the top-left corner
 * only at a scale-down); encoding writes a scan of DC values and ends of
 * block with the codes the library loaded, then the end of image. */
void vpusim_jpeg_stats_get(unsigned *runs, unsigned *decoded, unsigned *encoded);

/* The SPS the simulated firmware emits (3-byte start code); its length. */
size_t vpusim_avc_sps(u32 width, u32 height, u32 crop_lr, u32 crop_tb, int crop, unsigned char *out);

typedef struct vpusim_write {
    u32 offset, value;
} vpusim_write;

typedef struct vpusim_stats {
    unsigned long long reads, writes;
    unsigned boots, boots_done, boot_failures, commands, resets, drains;
    unsigned protocol_errors;
    unsigned long long sim_ns; /* time spent inside the simulator (when timed) */
} vpusim_stats;

void vpusim_default_config(vpusim_config *cfg);
int vpusim_create(const vpusim_config *cfg);
void vpusim_destroy(void);
/* The live configuration: knobs may change between operations. */
vpusim_config *vpusim_cfg(void);
hu_ioaddr_t vpusim_base(void);

/* The driver's interrupt callback: waits for a reason or reports 16. */
int vpusim_interrupt(void);

/* Register writes in order since creation or the last clear. */
size_t vpusim_write_count(void);
const vpusim_write *vpusim_writes(void);
void vpusim_clear_log(void);
/* Index of the first write at or after from to offset (with value, when
 * any_value is 0); -1 when none. */
long vpusim_find_write(size_t from, u32 offset, u32 value, int any_value);

u32 vpusim_peek(u32 offset); /* no side effects, no tick */
void vpusim_poke(u32 offset, u32 value);
int vpusim_running(void);
void vpusim_stop_processor(void);
/* Last boot: download words accepted (0..2048), image and code buffer checks. */
unsigned vpusim_download_count(void);
int vpusim_download_ok(void);
int vpusim_code_buffer_ok(void);
/* The image the simulator expects for its revision. */
const u16 *vpusim_expected_image(u32 *words);
const char *vpusim_last_error(void);

void vpusim_get_stats(vpusim_stats *s);
void vpusim_set_timing(int on);

#ifdef __cplusplus
}
#endif
#endif
