/*
 * Runs many timers on a single wake-up of the run loop. Pending timers sit in a slot list sorted
 * by expiry, and only the earliest needs a queued wake-up. Starting or cancelling edits the list
 * and then calls reschedule; when the wake-up arrives, everything due is taken off the front,
 * reported, and the next wake-up is queued.
 */
#include "iap2link/iAP2Timer.h"

#include <stdlib.h>

#include "iap2link/iAP2LinkRunLoop.h"
#include "iap2link/iAP2Log.h"

namespace {

// Expiry 5 against 0xFFFFFFF0 gives +21, so 5 correctly sorts later.
int compareExpiry(const void* a, const void* b) {
  auto* x = (const iAP2TimerItem*)a;
  auto* y = (const iAP2TimerItem*)b;
  // Signed difference: ordering survives the 32-bit clock's wrap.
  int32_t d = (int32_t)(x->expiry - y->expiry);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Tells only equal from unequal, which suits a find but not a sorted insert.
int compareId(const void* item, const void* key) {
  return ((const iAP2TimerItem*)item)->id == *(const uint8_t*)key ? 0 : 1;
}

bool threadRunning(const iAP2Timer* t) {
  return t->runLoop && t->runLoop->thread.running.load();
}

void reschedule(iAP2Timer* t) {
  if (!threadRunning(t)) return;
  uint8_t head = iAP2SlotListHead(t->list);
  if (head == kiAP2ListIndexNone) return;
  uint32_t expiry = ((iAP2TimerItem*)iAP2SlotListItem(t->list, head))->expiry;
  // A wake-up that is already early enough stays queued, even after its timer was cancelled. With
  // 1000 queued and the head now at 1500, it fires at 1000, finds nothing due and queues 1500.
  if (t->scheduledValid && !((int32_t)(expiry - t->scheduled) < 0)) return;
  if (t->scheduledValid) iAP2LinkRunLoopRemoveTimer(&t->runLoop->thread, t);
  t->scheduledValid = 1;
  t->scheduled = expiry;
  if (!iAP2LinkRunLoopQueueTimer(&t->runLoop->thread, t, expiry, iAP2TimerFired))
    t->scheduledValid = 0;
}

}  // namespace

iAP2Timer* iAP2TimerCreate(const char* name, uint8_t capacity, iAP2LinkRunLoop* runLoop,
                           iAP2TimerExpiredCB cb, void* context) {
  auto* t = (iAP2Timer*)iAP2Alloc(sizeof(iAP2Timer), "a timer list");
  if (!t) return nullptr;
  t->list = iAP2SlotListCreate(capacity, sizeof(iAP2TimerItem));
  if (!t->list) {
    free(t);
    return nullptr;
  }
  t->nextId = 0;
  t->scheduledValid = 0;
  t->scheduled = 0xFFFFFFFFu;
  t->expiredCB = cb;
  t->context = context;
  t->runLoop = runLoop;
  t->name = name;
  return t;
}

void iAP2TimerDelete(iAP2Timer* t) {
  if (!t) return;
  // The run loop holds t as the callback argument, so the wake-up goes before the memory does.
  if (t->scheduledValid && t->runLoop) iAP2LinkRunLoopRemoveTimer(&t->runLoop->thread, t);
  iAP2SlotListDelete(t->list, nullptr);
  free(t);
}

uint8_t iAP2TimerStart(iAP2Timer* t, uint8_t type, uint32_t ms) {
  if (!t || !threadRunning(t)) return kiAP2TimerIdNone;
  // The requested delay only selects between two fixed ones: 8 becomes 5, 22 becomes 10.
  if (type == kiAP2LinkTimerTypeDelayedAck) ms = ms <= 10 ? 5 : 10;
  iAP2TimerItem item{iAP2TimeGetCurrentTimeMs() + ms, t->nextId, type};
  if (iAP2SlotListInsertSorted(t->list, &item, compareExpiry) == kiAP2ListIndexNone) {
    IAP2LOG_ERROR("%s:%d '%s' timer list full (type=%u)\n", __FUNCTION__, __LINE__, t->name, type);
    return kiAP2TimerIdNone;
  }
  // Ids run from 0 to 254 and start over; a failed insert uses none up.
  t->nextId = t->nextId >= 254 ? 0 : (uint8_t)(t->nextId + 1);
  reschedule(t);
  return item.id;
}

void iAP2TimerCancel(iAP2Timer* t, uint8_t id) {
  if (!t || id == kiAP2TimerIdNone) return;
  uint8_t i = iAP2SlotListFind(t->list, &id, compareId);
  if (i == kiAP2ListIndexNone) return;
  iAP2SlotListRemove(t->list, i, nullptr);
  reschedule(t);
}

void iAP2TimerFired(void* arg, uint32_t now) {
  auto* t = (iAP2Timer*)arg;
  t->scheduledValid = 0;
  for (;;) {
    uint8_t head = iAP2SlotListHead(t->list);
    if (head == kiAP2ListIndexNone) break;
    // Copied because the slot is released before the callback, which may start a timer that reuses
    // it.
    iAP2TimerItem item = *(iAP2TimerItem*)iAP2SlotListItem(t->list, head);
    if (!iAP2TimeNotAfter(item.expiry, now)) break;
    iAP2SlotListRemove(t->list, head, nullptr);
    // The callback may start or cancel timers, since the head is read afresh on each pass, but it
    // must leave t itself alive.
    if (t->expiredCB) t->expiredCB(t->context, item.id, item.type, now);
  }
  reschedule(t);
}
