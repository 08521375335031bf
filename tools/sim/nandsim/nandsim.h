/*
 * Page-level NAND simulator: implements the chip layer's page operations
 * (NAND_IO_*) for the FTL on the host, with failure injection, power cuts
 * and protocol checks.  One simulated device at a time.
 */
#ifndef NANDSIM_H
#define NANDSIM_H

#include "nand_io.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nandsim_config {
    const char *chip;    /* a row of the supported-chip table, e.g. "K9F1G08U0D" */
    u32 blocks;          /* blocks per die; 0 = the row's */
    u32 chip_selects;    /* 1 or 2; 0 = 1 */
    u64 seed;            /* 0 = from the clock; printed at creation */
    int paired_damage;   /* MLC: a cut upper-page program may damage its lower page */
    u32 factory_bad;     /* factory-bad blocks per die, placed by the seed */
    u32 reclaim_bits;    /* corrected bits that ask for read reclaim; 0 = 12 */
} nandsim_config;

typedef struct nandsim_counters {
    u64 reads, spare_reads, programs, two_plane_programs, erases, raw_reads, raw_writes;
    u64 read_failures, program_failures, erase_failures;
    /* Protocol checks: tests keep these at zero. */
    u64 program_not_erased, program_out_of_order, bad_two_plane_pair, write_while_protected;
} nandsim_counters;

enum nandsim_fail { NANDSIM_FAIL_PROGRAM, NANDSIM_FAIL_ERASE, NANDSIM_FAIL_READ };
#define NANDSIM_LASTING 0xFFFFFFFFu

enum nandsim_page_state { NANDSIM_ERASED = 0, NANDSIM_PROGRAMMED = 1, NANDSIM_UNREADABLE = 2 };

int nandsim_create(const nandsim_config *cfg);
void nandsim_destroy(void);
u64 nandsim_seed(void);

/* Failure injection. addr is a page (program, read) or a block (erase) of
 * the die; times is how often it fails (NANDSIM_LASTING: always). */
void nandsim_inject(enum nandsim_fail kind, u32 die, u32 addr, u32 times);
void nandsim_clear_injections(void);
void nandsim_set_factory_bad(u32 die, u32 block);
void nandsim_set_bitflips(u32 die, u32 page, u32 bits);

/* A wear model of the caller's own, asked on every program, erase and read
 * (page or spare) of the array: program and erase return non-zero to fail
 * the operation (as an injection does); read gives the bits of a programmed
 * page that read wrong this time, added to those of nandsim_set_bitflips.
 * More than fail_bits and the read fails; fewer are corrected and reported
 * (read reclaim from reclaim_bits on). Null hooks are not called. */
typedef struct nandsim_wear {
    void *ctx;
    int (*program)(void *ctx, u32 die, u32 page, u32 erase_count);
    int (*erase)(void *ctx, u32 die, u32 block, u32 erase_count);
    u32 (*read)(void *ctx, u32 die, u32 page, u32 erase_count);
    u32 fail_bits;
} nandsim_wear;
/* Null takes the model away. */
void nandsim_set_wear(const nandsim_wear *w);

/* Power: the n-th program or erase from now is torn and the device goes
 * dead until nandsim_power_cycle(). 0 disarms. */
void nandsim_cut_after(u64 n);
int nandsim_powered(void);
void nandsim_power_cycle(void);
u64 nandsim_ops(void); /* programs and erases since creation */
/* Operation number of the last program whose tag type byte (byte 3) was `type`; 0 none. */
u64 nandsim_last_program_of_type(u8 type);

/* The board's power-check input (GPIO A22); low holds programs and erases.
 * With release_after set, it goes high again after that many delays. */
void nandsim_set_power_input(int high, u32 release_after);

void nandsim_get_counters(nandsim_counters *out);
u64 nandsim_protocol_errors(void);
int nandsim_page_state(u32 die, u32 page);
u32 nandsim_erase_count(u32 die, u32 block);
u32 nandsim_dies(void);
u32 nandsim_blocks(void);
u32 nandsim_pages_per_block(void);
u32 nandsim_page_size(void);
int nandsim_is_lower_page(u32 page_in_block);
/* Time spent inside the simulator's operations (off by default). */
void nandsim_set_timing(int on);
u64 nandsim_time_ns(void);
/* Raw page content for tests (data then spare), null if never written. */
const u8 *nandsim_raw(u32 die, u32 page);

/* The flash array alone, for the register-level controller simulator
 * (tools/sim/nfcsim), which keeps its own bus state and page layout: `row`
 * gives pages per block, page and spare size as the bus sees them; the tag
 * type byte for nandsim_last_program_of_type sits at tag_offset + 3. The
 * GPIO window, injections, power cut and counters work as above. */
int nandsim_array_create(const NAND_IO_FEATURE *row, u32 dies, u32 blocks, u32 tag_offset, u64 seed);
u32 nandsim_array_page_bytes(void);
/* The paired-page damage and reclaim settings of cfg for an array. */
void nandsim_array_configure(const nandsim_config *cfg);
/* Counts a two-plane program (its pages are counted by nandsim_array_program). */
void nandsim_array_note_two_plane(void);
/* 0 done; -1 failed (injected, write-protected, cut or dead; counted). A
 * program of a page not erased counts as a protocol error. */
int nandsim_array_program(u32 die, u32 page, const u8 *full);
int nandsim_array_erase(u32 die, u32 block);
/* 0 delivered (erased pages as 0xFF); -1 unreadable (noise). */
int nandsim_array_read(u32 die, u32 page, u8 *full);

/* Chip unique ID: every one of the eight 32-byte copies holds these 16
 * bytes and their complements; a broken copy has one complement wrong. */
void nandsim_set_uid(const u8 *uid16);
void nandsim_break_uid_copy(u32 copy);
/* The ECC block's boot status word (read by NAND_IO_GetBootStatus). */
void nandsim_set_boot_status(u32 v);
void nandsim_power_calls(u64 *resets, u64 *ups, u64 *downs);

#ifdef __cplusplus
}
#endif
#endif
