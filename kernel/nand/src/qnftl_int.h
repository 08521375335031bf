/* Helpers shared by the FTL's source files. */
#ifndef QNFTL_INT_H
#define QNFTL_INT_H

#include "nand_io.h"
#include "qnftl.h"

#define NONE 0xFFFFFFFFu
/* A map slot whose logical page lost its newest copy: reads answer an error. */
#define QNFTL_MAP_LOST 0xFFFFFFFEu

void qnftl_assert(QNFTL_OBJECT_T *obj, const char *func, int line);
#define ASRT(obj, cond)                                                                                       \
    do {                                                                                                      \
        if (!(cond))                                                                                          \
            qnftl_assert((obj), __func__, __LINE__);                                                          \
    } while (0)

static inline QNFTL_DIE_T *DIE(QNFTL_OBJECT_T *o) { return o->pvDie[o->uiCurrentDieIndex]; }
QNFTL_BLOCK_FEATURE_T *BF(QNFTL_OBJECT_T *o, u32 block);

static inline u32 PPB(QNFTL_OBJECT_T *o) { return o->uiPagesPerBlock; }
static inline u32 PSH(QNFTL_OBJECT_T *o) { return o->uiPagesPerBlockShift; }
static inline u32 PAGE_WORDS(QNFTL_OBJECT_T *o) { return o->uiBytesPerPage / 4; }
static inline u32 BLOCK_OF(QNFTL_OBJECT_T *o, u32 page) { return page >> o->uiPagesPerBlockShift; }
static inline u32 DIE_PAGES(QNFTL_OBJECT_T *o) { return o->uiBlocksPerDie << o->uiPagesPerBlockShift; }
static inline int COLLECTED(QNFTL_OBJECT_T *o) { return (o->uiFlags & QNFTL_F_RW_BLOCK_COLLECTED) != 0; }
static inline u32 TOTAL_PAGES(QNFTL_OBJECT_T *o) { return o->uiTotalDataBlockCount << o->uiPagesPerBlockShift; }

/* Tag words: byte 3 type, bytes 4-7 version, bytes 8-11 index. */
static inline u32 TAG_TYPE(const u32 *t) { return t[0] >> 24; }
static inline void TAG_MAKE(u32 *t, u32 type, u32 version, u32 index)
{
    t[0] = 0x00FFFFFFu | (type << 24);
    t[1] = version;
    t[2] = index;
}
static inline int TAG_ERASED(const u32 *t) { return t[0] == NONE && t[1] == NONE && t[2] == NONE; }
/* A cache page whose tag has byte 2 cleared records that the newest copy of
 * its logical page could not be read: reads of it answer an error until the
 * page is written again. Byte 2 is 0xFF in every other tag. */
static inline int TAG_LOST(const u32 *t) { return (t[0] & 0x00FF0000u) == 0; }
static inline void TAG_SET_LOST(u32 *t) { t[0] &= ~0x00FF0000u; }

int page_bit(QNFTL_OBJECT_T *o, u32 page);
void set_page_bit(QNFTL_OBJECT_T *o, u32 page);

/* Logical page placement. */
u32 qnftl_die_of(QNFTL_OBJECT_T *o, u32 L);
u32 qnftl_die_page(QNFTL_OBJECT_T *o, u32 L);
u32 qnftl_map_index(QNFTL_OBJECT_T *o, u32 L);
u32 qnftl_map_slot(QNFTL_OBJECT_T *o, u32 L);
static inline void SET_DIE(QNFTL_OBJECT_T *o, u32 d) { o->uiCurrentDieIndex = d; }

QNFTL_ERROR_T QNFTL_AllocateInfoBlock(QNFTL_OBJECT_T *obj, u32 *out, u32 type, u32 version);
QNFTL_ERROR_T QNFTL_AllocateBlockFromCBA(QNFTL_OBJECT_T *obj, u32 *out, u32 type, u32 version);
QNFTL_ERROR_T QNFTL_AllocateColdBlock(QNFTL_OBJECT_T *obj, QNFTL_COLD_BLOCK_T *cold, u32 version);
void QNFTL_RegisterBadBlock(QNFTL_OBJECT_T *obj, u32 block);
QNFTL_ERROR_T QNFTL_TestAndEraseBlock(QNFTL_OBJECT_T *obj, u32 block);
u32 qnftl_tables_in_use(QNFTL_OBJECT_T *obj);
/* Counts the current die's bad blocks; past the allowance the device is worn out. */
void qnftl_check_worn_out(QNFTL_OBJECT_T *obj);
static inline int WORN_OUT(QNFTL_OBJECT_T *o) { return (o->uiFlags & QNFTL_F_WORN_OUT) != 0; }
/* Page buffers not lent now. */
u32 qnftl_page_buffers_free(QNFTL_OBJECT_T *obj);
void QNFTL_Convert_for_old_CurrentCacheBlock(QNFTL_OBJECT_T *obj, u32 block, u32 type);
u32 QNFTL_ChooseVictimInfoBlock(QNFTL_OBJECT_T *obj, u32 type, u32 *out, u32 reference);

/* Map lookup that tells a lost map page from a page never written. */
u32 qnftl_map_lookup(QNFTL_OBJECT_T *obj, u32 L, int *lost);
/* Current physical page of L (cache, then map); sets *lost when the map page is gone. */
u32 qnftl_locate(QNFTL_OBJECT_T *obj, u32 L, int *lost);
/* The map's page for L as stored, without recovering a map page that does
 * not read (QNFTL_MAP_LOST then). */
u32 qnftl_map_peek(QNFTL_OBJECT_T *obj, u32 L);
/* Reads the map page of index k into buf (the map table buffer when it holds k). */
int qnftl_load_map_page(QNFTL_OBJECT_T *obj, u32 k, u32 *buf, u32 *tag);
int qnftl_wp_refused(QNFTL_OBJECT_T *obj);
/* QNFTL_WritePage; `lost` stamps the pages as records of lost data. */
QNFTL_ERROR_T qnftl_write(QNFTL_OBJECT_T *obj, u32 L, const u32 *data, u32 n, int lost);
/* The logical page whose newest copy is `page` of the current die (its cache
 * table, else the map pages); NONE when nothing refers to it, QNFTL_OWNER_UNKNOWN
 * when the map pages could not be searched. */
#define QNFTL_OWNER_UNKNOWN 0xFFFFFFFEu
u32 qnftl_owner_of(QNFTL_OBJECT_T *obj, u32 page);
/* The same without looking at map index `skip`. */
u32 qnftl_owner_of_except(QNFTL_OBJECT_T *obj, u32 page, u32 skip);
/* After the cache tables of the current die are rebuilt at mount: map
 * indexes a lost map page may have been are rebuilt from the pages' tags,
 * and map blocks with broken pages compacted. */
void qnftl_map_after_collection(QNFTL_OBJECT_T *obj);
/* At mount, for every die before any die's tables are used: map indexes
 * whose newest copy unreadable blocks kept out of use may have held are put
 * in doubt, so no work on another die stores them as never written or as an
 * older version. */
void qnftl_map_doubts_at_mount(QNFTL_OBJECT_T *obj);
/* The blocks of the current die the mount scan erased as unreadable. */
u32 qnftl_scan_erased(QNFTL_OBJECT_T *obj, const u32 **blocks);
/* 1 when the scan kept unreadable blocks out of use on the current die. */
int qnftl_scan_kept_unreadable(QNFTL_OBJECT_T *obj);
/* L's newest copy is gone: a copy stamped lost takes its place. */
QNFTL_ERROR_T qnftl_record_loss(QNFTL_OBJECT_T *obj, u32 L);
/* Cache entries that name an older copy in `block` forget it (the block is
 * about to be erased, and its reuse must keep its own live bits). */
void qnftl_forget_old_copies_in(QNFTL_OBJECT_T *obj, u32 block);
/* Blocks whose pages are being moved or reclaimed: out of reclaim's reach. */
int qnftl_moving(QNFTL_OBJECT_T *obj, u32 block);
void qnftl_moving_push(QNFTL_OBJECT_T *obj, u32 block);
void qnftl_moving_pop(void);
int in_current_cold_block(QNFTL_DIE_T *D, u32 b);
/* QNFTL_FW_GetNextFreeBlock within [from, end) and never block 0 (the golden
 * block): nothing outside the range is erased. NONE when none is there. */
u32 qnftl_fw_free_block_in(QNFTL_OBJECT_T *obj, u32 from, u32 end);

#endif
