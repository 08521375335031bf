/* Helpers shared by the FTL's source files. */
#ifndef QNFTL_INT_H
#define QNFTL_INT_H

#include "nand_io.h"
#include "qnftl.h"

#define NONE 0xFFFFFFFFu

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
void QNFTL_Convert_for_old_CurrentCacheBlock(QNFTL_OBJECT_T *obj, u32 block, u32 type);
u32 QNFTL_ChooseVictimInfoBlock(QNFTL_OBJECT_T *obj, u32 type, u32 *out, u32 reference);

/* Map lookup that tells a lost map page from a page never written. */
u32 qnftl_map_lookup(QNFTL_OBJECT_T *obj, u32 L, int *lost);
/* Current physical page of L (cache, then map); sets *lost when the map page is gone. */
u32 qnftl_locate(QNFTL_OBJECT_T *obj, u32 L, int *lost);
/* Reads the map page of index k into buf (the map table buffer when it holds k). */
int qnftl_load_map_page(QNFTL_OBJECT_T *obj, u32 k, u32 *buf, u32 *tag);
int qnftl_wp_refused(QNFTL_OBJECT_T *obj);
int in_current_cold_block(QNFTL_DIE_T *D, u32 b);
/* QNFTL_FW_GetNextFreeBlock within [from, end) and never block 0 (the golden
 * block): nothing outside the range is erased. NONE when none is there. */
u32 qnftl_fw_free_block_in(QNFTL_OBJECT_T *obj, u32 from, u32 end);

#endif
