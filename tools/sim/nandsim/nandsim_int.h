/* nandsim internals shared by the flash array (nandflash.c) and the page
 * operations (nandsim.c). */
#ifndef NANDSIM_INT_H
#define NANDSIM_INT_H

#include <stdio.h>
#include <stdlib.h>

#include "hukernel_test.h"
#include "nandsim.h"

#define SPARE_TAG_OFFSET 16
#define MAX_INJECT 64


struct block {
    u8 *mem;   /* pages x (page + spare), allocated on first program */
    u8 *state; /* per page */
    u8 *flips; /* corrected bits reported per page */
    int last_programmed;
    u32 erase_count;
};

struct inject {
    enum nandsim_fail kind;
    u32 die, addr, times;
};

struct nandsim_state {
    int live;
    NAND_IO_DEVINFO dev;
    u8 uid[256];
    u32 boot_status;
    u64 resets, power_ups, power_downs;
    u32 dies, blocks, ppb, page, spare, pagefull, safe;
    const u8 *lower;
    u8 *is_lower;   /* per page in block */
    u8 *paired;     /* upper page -> its lower page */
    struct block *blk; /* dies x blocks */
    u64 seed, rng;
    int paired_damage;
    u32 reclaim_bits;
    nandsim_counters c;
    struct inject inj[MAX_INJECT];
    u32 ninj;
    u64 ops, cut_at;
    int dead;
    NAND_IO_ERROR_T last_error;
    u32 last_flips;
    int skip_random, suppress;
    /* pending first half of a two-plane program */
    int pending;
    u32 pend_die, pend_page;
    u8 *pend_buf;
    u8 *prog_buf; /* the page being programmed, composed */
    /* GPIO window */
    u32 gpio[64];
    u32 release_after, delays;
    u64 last_of_type[256];
    u32 tag_offset; /* of the tag in a stored page, for last_of_type */
    nandsim_wear wear;
    int has_wear;
};
extern struct nandsim_state nandsim_S;
#define S nandsim_S
extern u64 nandsim_trace_from;

u64 nsf_rnd(void);
struct block *nsf_block(u32 die, u32 block);
u8 *nsf_page_mem(u32 die, u32 page);
int nsf_wp_released(void);
int nsf_injected(enum nandsim_fail kind, u32 die, u32 addr);
/* Injection or wear model: 1 when this program (page) or erase (block) fails. */
int nsf_fails(enum nandsim_fail kind, u32 die, u32 addr);
/* Bits of a programmed page that read wrong on this read (injected and worn);
 * above the wear model's limit the read fails: UINT32_MAX. */
u32 nsf_read_bits(u32 die, u32 page);
/* Counts a program or erase; 1 when this one is the one cut. */
int nsf_count_op(void);
void nsf_tear_page(u32 die, u32 page);
void nsf_store_page(u32 die, u32 page, const u8 *src_full);
void nsf_noise(void *dst, u32 n);
/* Clears a block; a cut erase leaves some pages unreadable. */
void nsf_erase(u32 die, u32 block, int cut);

#endif
