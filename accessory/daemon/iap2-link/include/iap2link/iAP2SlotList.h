#pragma once
// Fixed-capacity doubly linked list in one array with byte indices.
#include <stdint.h>

static const uint8_t kiAP2ListIndexNone = 255;

struct iAP2SlotList {
  uint8_t count;
  uint8_t capacity;
  uint8_t head;
  uint8_t tail;
  uint8_t freeHead;
  uint8_t itemSize;
  uint8_t* entries;  // {next, prev, item bytes} each
};

typedef int (*iAP2SlotListCompare)(const void* a, const void* b);  // <0, 0, >0
typedef void (*iAP2SlotListItemFn)(void* item);

// NULL for capacity 0 or an item size above 253.
iAP2SlotList* iAP2SlotListCreate(uint8_t capacity, uint8_t itemSize);
void iAP2SlotListDelete(iAP2SlotList* list, iAP2SlotListItemFn fn);
// After `after` (255 = at the head); 255 when full.
uint8_t iAP2SlotListInsertAfter(iAP2SlotList* list, uint8_t after, const void* item);
uint8_t iAP2SlotListAppend(iAP2SlotList* list, const void* item);
// Past every item comparing lower or equal: equal keys keep arrival order.
uint8_t iAP2SlotListInsertSorted(iAP2SlotList* list, const void* item, iAP2SlotListCompare cmp);
void iAP2SlotListRemove(iAP2SlotList* list, uint8_t index, iAP2SlotListItemFn fn);
uint8_t iAP2SlotListFind(iAP2SlotList* list, const void* key, iAP2SlotListCompare cmp);
uint8_t iAP2SlotListHead(const iAP2SlotList* list);
uint8_t iAP2SlotListTail(const iAP2SlotList* list);
uint8_t iAP2SlotListNext(const iAP2SlotList* list, uint8_t index);
void* iAP2SlotListItem(const iAP2SlotList* list, uint8_t index);
uint8_t iAP2SlotListCount(const iAP2SlotList* list);
void iAP2SlotListClear(iAP2SlotList* list, iAP2SlotListItemFn fn);
