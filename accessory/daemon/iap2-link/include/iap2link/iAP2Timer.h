#pragma once
// Per-link timer list ("mainTimer"), scheduled on the link's run loop.
#include <stdint.h>

#include "iAP2SlotList.h"

struct iAP2LinkRunLoop;

enum {
  kiAP2TimerIdNone = 255,
  kiAP2LinkTimerTypeRetransmit = 7,
  kiAP2LinkTimerTypeDelayedAck = 8,
  kiAP2LinkTimerTypeDetect = 20,
};

struct iAP2TimerItem {
  uint32_t expiry;
  uint8_t id;
  uint8_t type;
};

typedef void (*iAP2TimerExpiredCB)(void* context, uint8_t id, uint8_t type, uint32_t now);

struct iAP2Timer {
  iAP2SlotList* list;
  uint8_t nextId;
  uint8_t scheduledValid;  // a run-loop timer is queued for `scheduled`
  uint32_t scheduled;
  iAP2TimerExpiredCB expiredCB;
  void* context;
  struct iAP2LinkRunLoop* runLoop;
  const char* name;
};

iAP2Timer* iAP2TimerCreate(const char* name, uint8_t capacity, struct iAP2LinkRunLoop* runLoop,
                           iAP2TimerExpiredCB cb, void* context);
void iAP2TimerDelete(iAP2Timer* timer);
// Timer id, or 255 when refused (no running thread, list full).
uint8_t iAP2TimerStart(iAP2Timer* timer, uint8_t type, uint32_t ms);
void iAP2TimerCancel(iAP2Timer* timer, uint8_t id);
// Run-loop timer function for this list.
void iAP2TimerFired(void* timer, uint32_t now);
