/*
 * Keeps a doubly linked list in one fixed array and names entries by 8-bit index instead of
 * pointer. A used entry sits on the chain from head to tail, a spare one on a singly linked free
 * chain that reuses the same next byte. Inserting pops the free chain and removing pushes back
 * onto it, so the array is allocated once and items never move. Append and sorted insert only
 * choose a position and leave the linking to the insert-after function.
 */
#include "iap2link/iAP2SlotList.h"

#include <stdlib.h>
#include <string.h>

#include "iap2link/iAP2Log.h"

namespace {

// Entry: next and prev indices, then the item at an 8-byte aligned offset.
constexpr size_t kItemOffset = 8;
// Rounds the item up to a multiple of 8 so that every entry starts aligned: a 12-byte item takes 8
// + 16 = 24 bytes.
inline size_t stride(const iAP2SlotList* l) { return kItemOffset + ((l->itemSize + 7u) & ~7u); }
inline uint8_t* entry(const iAP2SlotList* l, uint8_t i) { return l->entries + (size_t)i * stride(l); }
inline uint8_t& nextOf(const iAP2SlotList* l, uint8_t i) { return entry(l, i)[0]; }
inline uint8_t& prevOf(const iAP2SlotList* l, uint8_t i) { return entry(l, i)[1]; }

// Capacity 3 gives the free chain 0, 1, 2, none. Item bytes are left as they were.
void initChain(iAP2SlotList* l) {
  l->count = 0;
  l->head = l->tail = kiAP2ListIndexNone;
  l->freeHead = 0;
  for (uint8_t i = 0; i < l->capacity; i++) {
    nextOf(l, i) = (uint8_t)(i + 1 < l->capacity ? i + 1 : kiAP2ListIndexNone);
    prevOf(l, i) = kiAP2ListIndexNone;
  }
}

}  // namespace

iAP2SlotList* iAP2SlotListCreate(uint8_t capacity, uint8_t itemSize) {
  if (capacity == 0 || itemSize > 253) return nullptr;
  auto* l = (iAP2SlotList*)iAP2Alloc(sizeof(iAP2SlotList), "a list");
  if (!l) return nullptr;
  l->capacity = capacity;
  l->itemSize = itemSize;
  // The stride is computed from itemSize, so that field has to be set before this call.
  l->entries = (uint8_t*)iAP2Alloc((size_t)capacity * stride(l), "a list's entries");
  if (!l->entries) {
    free(l);
    return nullptr;
  }
  initChain(l);
  return l;
}

void iAP2SlotListDelete(iAP2SlotList* l, iAP2SlotListItemFn fn) {
  if (!l) return;
  iAP2SlotListClear(l, fn);
  free(l->entries);
  free(l);
}

// Here after is either none, meaning insert at the front, or the index of a linked entry. A full
// list returns none and stays unchanged.
uint8_t iAP2SlotListInsertAfter(iAP2SlotList* l, uint8_t after, const void* item) {
  if (!l || l->freeHead == kiAP2ListIndexNone) return kiAP2ListIndexNone;
  uint8_t i = l->freeHead;
  // Pop before linking, because the next byte is about to be overwritten.
  l->freeHead = nextOf(l, i);
  memcpy(entry(l, i) + kItemOffset, item, l->itemSize);
  if (after == kiAP2ListIndexNone) {
    nextOf(l, i) = l->head;
    prevOf(l, i) = kiAP2ListIndexNone;
    if (l->head != kiAP2ListIndexNone) prevOf(l, l->head) = i;
    l->head = i;
    if (l->tail == kiAP2ListIndexNone) l->tail = i;
  } else {
    uint8_t n = nextOf(l, after);
    nextOf(l, i) = n;
    prevOf(l, i) = after;
    nextOf(l, after) = i;
    if (n != kiAP2ListIndexNone)
      prevOf(l, n) = i;
    else
      l->tail = i;
  }
  l->count++;
  return i;
}

uint8_t iAP2SlotListAppend(iAP2SlotList* l, const void* item) {
  return iAP2SlotListInsertAfter(l, l ? l->tail : kiAP2ListIndexNone, item);
}

// Stops at the first item greater than the new one, so equal items keep their arrival order: 20
// put into 10, 20, 30 lands behind the existing 20.
uint8_t iAP2SlotListInsertSorted(iAP2SlotList* l, const void* item, iAP2SlotListCompare cmp) {
  if (!l) return kiAP2ListIndexNone;
  uint8_t after = kiAP2ListIndexNone;
  for (uint8_t i = l->head; i != kiAP2ListIndexNone; i = nextOf(l, i)) {
    if (cmp(entry(l, i) + kItemOffset, item) > 0) break;
    after = i;
  }
  return iAP2SlotListInsertAfter(l, after, item);
}

// The index must belong to a linked entry. Its next byte joins the free chain, so a caller walking
// the list reads the next index before removing.
void iAP2SlotListRemove(iAP2SlotList* l, uint8_t i, iAP2SlotListItemFn fn) {
  if (!l || i >= l->capacity || l->count == 0) return;
  uint8_t n = nextOf(l, i), p = prevOf(l, i);
  if (p != kiAP2ListIndexNone)
    nextOf(l, p) = n;
  else
    l->head = n;
  if (n != kiAP2ListIndexNone)
    prevOf(l, n) = p;
  else
    l->tail = p;
  l->count--;
  // Runs before the entry is freed, so an insert made by the callback cannot overwrite the item.
  if (fn) fn(entry(l, i) + kItemOffset);
  nextOf(l, i) = l->freeHead;
  prevOf(l, i) = kiAP2ListIndexNone;
  l->freeHead = i;
}

uint8_t iAP2SlotListFind(iAP2SlotList* l, const void* key, iAP2SlotListCompare cmp) {
  if (!l) return kiAP2ListIndexNone;
  for (uint8_t i = l->head; i != kiAP2ListIndexNone; i = nextOf(l, i))
    if (cmp(entry(l, i) + kItemOffset, key) == 0) return i;
  return kiAP2ListIndexNone;
}

uint8_t iAP2SlotListHead(const iAP2SlotList* l) { return l ? l->head : kiAP2ListIndexNone; }
uint8_t iAP2SlotListTail(const iAP2SlotList* l) { return l ? l->tail : kiAP2ListIndexNone; }
uint8_t iAP2SlotListNext(const iAP2SlotList* l, uint8_t i) {
  return (l && i < l->capacity) ? nextOf(l, i) : kiAP2ListIndexNone;
}
void* iAP2SlotListItem(const iAP2SlotList* l, uint8_t i) {
  return (l && i < l->capacity) ? entry(l, i) + kItemOffset : nullptr;
}
uint8_t iAP2SlotListCount(const iAP2SlotList* l) { return l ? l->count : 0; }

void iAP2SlotListClear(iAP2SlotList* l, iAP2SlotListItemFn fn) {
  if (!l) return;
  // The links stay intact until every item has been handed to fn.
  if (fn)
    for (uint8_t i = l->head; i != kiAP2ListIndexNone; i = nextOf(l, i)) fn(entry(l, i) + kItemOffset);
  initChain(l);
}
