#include "iap2link/iAP2LinkRunLoop.h"

#include <android/log.h>
#include <errno.h>
#include <hu/clock.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <utility>

#include "iap2link/iAP2Log.h"

namespace {

void processCall(void* context, void* arg) {
  iAP2LinkRunLoopProcess((iAP2LinkRunLoop*)context, (iAP2Packet*)arg);
}

void processRequest(iAP2Link* link) {
  iAP2LinkRunLoopRequestProcess((iAP2LinkRunLoop*)link->context, nullptr);
}

// A detect time-out of this link: counted when it follows the previous one
// within 5 s. Past the limit the link gives up detecting, so one silent or
// misbehaving device never stops the daemon or another device's link.
bool detectTimeoutRule(iAP2LinkRunLoop* rl, uint32_t now) {
  if (!rl->detectLastValid || (int32_t)(now - rl->detectLast) > 5000) rl->detectTimeouts = 0;
  rl->detectLast = now;
  rl->detectLastValid = true;
  uint32_t count = ++rl->detectTimeouts;
  IAP2LOG_ERROR("ERROR : iap2 link detect timeout - %d, %d\n", (int)count, (int)now);
  if (count <= kiAP2LinkRunLoopDetectTimeoutsMax) return false;
  __android_log_print(ANDROID_LOG_ERROR, IAP2_LOG_TAG,
                      "iap2 link: no answer to %u detects in a row, the link stops detecting",
                      (unsigned)count);
  rl->detectTimeouts = 0;
  rl->detectLastValid = false;
  return true;
}

// Moves waiting messages into their send queues while they fit (mutex held).
void drainOutbox(iAP2LinkRunLoop* rl) {
  while (!rl->outbox.empty()) {
    iAP2RunLoopOutMessage& m = rl->outbox.front();
    int room = iAP2LinkSendQueueHasRoom(rl->link, (uint32_t)m.bytes.size(), m.session);
    if (room == 0) return;
    // No room for its session any more (the link was reset) or no memory
    // for its packets: it is refused there, with the link's own log line,
    // and its sender, told it was taken, learns it was not sent.
    iAP2RunLoopOutMessage taken = std::move(m);
    rl->outboxBytes -= taken.bytes.size();
    rl->outbox.pop_front();
    if (!iAP2LinkQueueSendData(rl->link, taken.bytes.data(), (uint32_t)taken.bytes.size(),
                               taken.session, taken.context, taken.cb) &&
        taken.cb)
      taken.cb(rl->link, taken.context, 0);
  }
}

void* threadMain(void* arg) {
  auto* rl = (iAP2LinkRunLoop*)arg;
  iAP2LinkRunLoopThread* t = &rl->thread;
  while (t->running.load()) {
    for (uint32_t i = 0;;) {
      pthread_mutex_lock(&t->mutex);
      if (i >= t->timerCount) {
        pthread_mutex_unlock(&t->mutex);
        break;
      }
      uint32_t now = iAP2TimeGetCurrentTimeMs();
      if (iAP2TimeNotAfter(t->timers[i].expiry, now)) {
        iAP2RunLoopTimerCall e = t->timers[i];
        memmove(&t->timers[i], &t->timers[i + 1], (t->timerCount - i - 1) * sizeof e);
        t->timerCount--;
        pthread_mutex_unlock(&t->mutex);
        e.fn(e.arg, now);
      } else {
        pthread_mutex_unlock(&t->mutex);
        i++;
      }
    }
    for (;;) {
      pthread_mutex_lock(&t->mutex);
      if (t->callCount == 0) {
        pthread_mutex_unlock(&t->mutex);
        break;
      }
      iAP2RunLoopCall c = t->calls[t->callHead];
      t->callHead = (t->callHead + 1) % kiAP2LinkRunLoopQueueSize;
      t->callCount--;
      pthread_mutex_unlock(&t->mutex);
      c.fn(c.context, c.arg);
    }
    iAP2LinkRunLoopProcess(rl, nullptr);
    pthread_mutex_lock(&t->mutex);
    if (!t->signalled && t->running.load())
      hu_cond_wait_for(&t->cond, &t->mutex, 12 * 1000000LL);
    t->signalled = 0;
    pthread_mutex_unlock(&t->mutex);
  }
  return nullptr;
}

}  // namespace

void iAP2LinkRunLoopLock(iAP2LinkRunLoop* rl) { pthread_mutex_lock(&rl->thread.mutex); }
void iAP2LinkRunLoopUnlock(iAP2LinkRunLoop* rl) { pthread_mutex_unlock(&rl->thread.mutex); }

namespace {

// Queues a call and wakes the loop; while the queue is full it waits 10 ms
// at a time, `waits` times. False when it stayed full. With `drops`, a run
// of such refusals is counted there (its length after this one, 0 once one
// is queued).
bool enqueueCall(iAP2LinkRunLoopThread* t, iAP2RunLoopCallFn fn, void* arg, void* context, int waits,
                 uint32_t* drops) {
  pthread_mutex_lock(&t->mutex);
  bool ok = true;
  // A bare processing request needs no entry: the wake-up runs a pass.
  if (!(fn == processCall && arg == nullptr)) {
    for (int tries = 0; t->callCount >= kiAP2LinkRunLoopQueueSize && tries < waits; tries++) {
      pthread_mutex_unlock(&t->mutex);
      hu_msleep(10);
      pthread_mutex_lock(&t->mutex);
    }
    if (t->callCount >= kiAP2LinkRunLoopQueueSize) {
      ok = false;
    } else {
      t->calls[(t->callHead + t->callCount) % kiAP2LinkRunLoopQueueSize] = {fn, arg, context};
      t->callCount++;
    }
    if (drops) *drops = t->offersDropped = ok ? 0 : t->offersDropped + 1;
  }
  t->signalled = 1;
  pthread_cond_signal(&t->cond);
  pthread_mutex_unlock(&t->mutex);
  return ok;
}

}  // namespace

int iAP2LinkRunLoopQueueCall(iAP2LinkRunLoopThread* t, iAP2RunLoopCallFn fn, void* arg,
                             void* context) {
  const bool ok = enqueueCall(t, fn, arg, context, 10, nullptr);
  if (!ok) {
    iAP2LogLock();
    IAP2LOG_ERROR("UNABLE TO DISPATCH FUNTION CALL. TO MANY FUNCTIONS IN QUEUE.");
    iAP2LogUnlock();
  }
  return ok;
}

int iAP2LinkRunLoopQueueTimer(iAP2LinkRunLoopThread* t, void* arg, uint32_t expiry,
                              iAP2RunLoopTimerFn fn) {
  pthread_mutex_lock(&t->mutex);
  for (int tries = 0; t->timerCount >= kiAP2LinkRunLoopQueueSize && tries < 10; tries++) {
    pthread_mutex_unlock(&t->mutex);
    hu_msleep(100);
    pthread_mutex_lock(&t->mutex);
  }
  int ok = 1;
  if (t->timerCount >= kiAP2LinkRunLoopQueueSize)
    ok = 0;
  else
    t->timers[t->timerCount++] = {arg, expiry, fn};
  t->signalled = 1;
  pthread_cond_signal(&t->cond);
  pthread_mutex_unlock(&t->mutex);
  if (!ok) {
    iAP2LogLock();
    IAP2LOG_ERROR("UNABLE TO DISPATCH TIMER CALL. TO MANY TIMERS IN QUEUE.");
    iAP2LogUnlock();
  }
  return ok;
}

void iAP2LinkRunLoopRemoveTimer(iAP2LinkRunLoopThread* t, void* arg) {
  pthread_mutex_lock(&t->mutex);
  uint32_t k = 0;
  for (uint32_t i = 0; i < t->timerCount; i++)
    if (t->timers[i].arg != arg) t->timers[k++] = t->timers[i];
  t->timerCount = k;
  pthread_mutex_unlock(&t->mutex);
}

void iAP2LinkRunLoopRequestProcess(iAP2LinkRunLoop* rl, iAP2Packet* packet) {
  if (!iAP2LinkRunLoopQueueCall(&rl->thread, processCall, packet, rl) && packet)
    iAP2PacketDelete(packet);
}

void iAP2LinkRunLoopSetEvent(iAP2LinkRunLoop* rl, uint8_t flag) {
  pthread_mutex_lock(&rl->thread.mutex);
  rl->thread.eventFlags |= flag;
  pthread_mutex_unlock(&rl->thread.mutex);
}

uint8_t iAP2LinkRunLoopTakeEvents(iAP2LinkRunLoop* rl) {
  pthread_mutex_lock(&rl->thread.mutex);
  uint8_t f = rl->thread.eventFlags;
  rl->thread.eventFlags = 0;
  pthread_mutex_unlock(&rl->thread.mutex);
  return f;
}

int iAP2LinkRunLoopProcess(iAP2LinkRunLoop* rl, iAP2Packet* packet) {
  if (!rl) return 0;
  if (!rl->deviceSession) {
    if (packet) iAP2PacketDelete(packet);
    return 0;
  }
  uint8_t flags = iAP2LinkRunLoopTakeEvents(rl);
  pthread_mutex_lock(&rl->thread.mutex);
  iAP2Link* link = rl->link;
  if (flags & kiAP2LinkRunLoopEventAttach) iAP2LinkAttach(link);
  if (flags & kiAP2LinkRunLoopEventDetach) iAP2LinkDetach(link);
  if (flags & kiAP2LinkRunLoopEventSuspend) iAP2LinkHandleSuspend(link);
  if (packet) iAP2LinkHandleRecvPacket(link, packet);
  if (flags & kiAP2LinkRunLoopEventDetect) {
    printf("!! iAP2LinkHandleWaitDetectTimeoutLink ");
    fflush(stdout);
    iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventDetectTimeout);
  }
  if (flags & kiAP2LinkRunLoopEventDetectGiveUp) iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventLinkFailure);
  if (flags & kiAP2LinkRunLoopEventRetransmit)
    iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventRetransmitTimeout);
  if (flags & kiAP2LinkRunLoopEventDelayedAck)
    iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventCumAckTimeout);
  drainOutbox(rl);
  int pending = iAP2LinkCheckSendQueues(link);
  pthread_mutex_unlock(&rl->thread.mutex);
  return pending;
}

void iAP2LinkRunLoopTimeout(iAP2LinkRunLoop* rl, uint8_t id, uint8_t type, uint32_t now) {
  if (!rl) return;
  pthread_mutex_lock(&rl->thread.mutex);
  iAP2LinkTimerFired(rl->link, id, type);
  pthread_mutex_unlock(&rl->thread.mutex);
  switch (type) {
    case kiAP2LinkTimerTypeRetransmit:
      iAP2LinkRunLoopSetEvent(rl, kiAP2LinkRunLoopEventRetransmit);
      break;
    case kiAP2LinkTimerTypeDelayedAck:
      iAP2LinkRunLoopSetEvent(rl, kiAP2LinkRunLoopEventDelayedAck);
      break;
    case kiAP2LinkTimerTypeDetect:
      iAP2LinkRunLoopSetEvent(rl, detectTimeoutRule(rl, now) ? kiAP2LinkRunLoopEventDetectGiveUp
                                                             : kiAP2LinkRunLoopEventDetect);
      break;
    default:
      break;
  }
  iAP2LinkRunLoopRequestProcess(rl, nullptr);
}

iAP2LinkRunLoop* iAP2LinkRunLoopOpenForDevice(const iAP2LinkSynParams* params, void* deviceSession,
                                              iAP2LinkSendPacketCB_t sendPacketCB,
                                              iAP2LinkDataReadyCB_t recvDataCB,
                                              iAP2LinkConnectedCB_t connectedCB,
                                              iAP2LinkSendDetectCB_t sendDetectCB, int validate,
                                              uint8_t listCapacity) {
  // Short of memory or of a thread: none, with errno saying which.
  iAP2LinkRunLoop* rl = nullptr;
  try {
    rl = new iAP2LinkRunLoop();
  } catch (const std::bad_alloc&) {
    iAP2LogNoMemory("a link's run loop", sizeof(iAP2LinkRunLoop));
    errno = ENOMEM;
    return nullptr;
  }
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&rl->thread.mutex, &ma);
  pthread_mutexattr_destroy(&ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&rl->thread.cond, &ca);
  pthread_condattr_destroy(&ca);
  rl->deviceSession = deviceSession;
  rl->link = iAP2LinkCreate(params, validate, listCapacity, sendPacketCB, recvDataCB, connectedCB,
                            sendDetectCB, processRequest, rl);
  int err = ENOMEM;
  if (rl->link) {
    rl->link->bValid |= kiAP2LinkFlagTimersToRunLoop;
    iAP2FSMHandleEvent(rl->link->fsm, kiAP2LinkEventInitialise);
    rl->thread.running = 1;
    err = pthread_create(&rl->thread.thread, nullptr, threadMain, rl);
    if (err == 0) {
      rl->thread.threadStarted = 1;
      return rl;
    }
    rl->thread.running = 0;
    iAP2LinkFree(rl->link);
  }
  pthread_mutex_destroy(&rl->thread.mutex);
  pthread_cond_destroy(&rl->thread.cond);
  delete rl;
  errno = err;
  return nullptr;
}

void iAP2LinkRunLoopStopThread(iAP2LinkRunLoop* rl) {
  iAP2LinkRunLoopThread* t = &rl->thread;
  if (!t->threadStarted) return;
  // The stop is marked before the lock is taken, so a pass in progress (a
  // handler of the device's messages) sees it; the thread looks at the flag
  // under the lock before it waits, so the wake-up below is never lost.
  t->running = 0;
  pthread_mutex_lock(&t->mutex);
  t->signalled = 1;
  pthread_cond_signal(&t->cond);
  pthread_mutex_unlock(&t->mutex);
  pthread_join(t->thread, nullptr);
  t->threadStarted = 0;
  // Only now is what the thread's handlers set (identification accepted,
  // the stop hook) final: read before the join, a device accepted at that
  // moment could have its hook skipped.
  if (rl->identificationAccepted && rl->stopHook && rl->identificationAccepted(rl->deviceSession))
    rl->stopHook(rl);
  // Packets still waiting in the call queue go back to their pool.
  pthread_mutex_lock(&t->mutex);
  while (t->callCount) {
    iAP2RunLoopCall c = t->calls[t->callHead];
    t->callHead = (t->callHead + 1) % kiAP2LinkRunLoopQueueSize;
    t->callCount--;
    if (c.fn == processCall && c.arg) iAP2PacketDelete((iAP2Packet*)c.arg);
  }
  t->timerCount = 0;
  if (rl->link && rl->link->mainTimer) rl->link->mainTimer->scheduledValid = 0;
  // Messages still waiting for room go with the link, like its queues.
  rl->outbox.clear();
  rl->outboxBytes = 0;
  pthread_mutex_unlock(&t->mutex);
}

void iAP2LinkRunLoopRelease(iAP2LinkRunLoop* rl) {
  if (!rl) {
    IAP2LOG_ERROR("%s:%d NULL linkRunLoop!\n", __FUNCTION__, __LINE__);
    return;
  }
  // The stop's own wake-up stands for the processing request: one taken
  // first would wait out a pass in progress before the stop could begin.
  iAP2LinkRunLoopStopThread(rl);
  iAP2LinkFree(rl->link);
  rl->link = nullptr;
  pthread_mutex_destroy(&rl->thread.mutex);
  pthread_cond_destroy(&rl->thread.cond);
  delete rl;
}

void iAP2LinkRunLoopOnAttach(iAP2LinkRunLoop* rl) {
  if (!rl) return;
  iAP2LinkRunLoopSetEvent(rl, kiAP2LinkRunLoopEventAttach);
  iAP2LinkRunLoopRequestProcess(rl, nullptr);
}

int iAP2LinkRunLoopOfferPacket(iAP2LinkRunLoop* rl, iAP2Packet* packet) {
  if (!rl) {
    iAP2PacketDelete(packet);
    return 0;
  }
  uint32_t dropped = 0;
  if (enqueueCall(&rl->thread, processCall, packet, rl, 0, &dropped)) return 1;
  iAP2PacketDelete(packet);
  // Once per run of drops: the peer outruns its window.
  if (dropped == 1)
    __android_log_print(ANDROID_LOG_ERROR, IAP2_LOG_TAG,
                        "iap2 link: %d calls wait, received packets are dropped until they drain",
                        (int)kiAP2LinkRunLoopQueueSize);
  return 0;
}

void iAP2LinkRunLoopPassPacket(iAP2LinkRunLoop* rl, iAP2Packet* packet) {
  if (!rl) {
    iAP2PacketDelete(packet);
    return;
  }
  iAP2LinkRunLoopRequestProcess(rl, packet);
}

int iAP2LinkRunLoopSendMessage(iAP2LinkRunLoop* rl, const uint8_t* data, uint32_t len,
                               uint8_t session, void* context, iAP2PacketSentCB_t cb) {
  if (!rl) {
    IAP2LOG_ERROR("%s:%d NULL linkRunLoop!\n", __FUNCTION__, __LINE__);
    return 0;
  }
  if (!data || len == 0) return iAP2LinkQueueSendData(rl->link, data, len, session, context, cb);
  pthread_mutex_lock(&rl->thread.mutex);
  int ok;
  int room = rl->outbox.empty() ? iAP2LinkSendQueueHasRoom(rl->link, len, session) : 0;
  if (room != 0) {
    // Room now (or a session the link refuses, with its own log line).
    ok = iAP2LinkQueueSendData(rl->link, data, len, session, context, cb);
  } else if (rl->outbox.size() < kiAP2LinkRunLoopOutboxMessages &&
             rl->outboxBytes + len <= kiAP2LinkRunLoopOutboxBytes) {
    // Behind the others, in order: the link takes it as its window drains.
    try {
      rl->outbox.push_back({std::vector<uint8_t>(data, data + len), session, context, cb});
      rl->outboxBytes += len;
      ok = 1;
    } catch (const std::bad_alloc&) {
      iAP2LogNoMemory("a message waiting for room", len);
      ok = 0;
    }
  } else {
    IAP2LOG_ERROR("%s:%d %u bytes on session %u refused: %zu messages wait already\n",
                  __FUNCTION__, __LINE__, len, session, rl->outbox.size());
    ok = 0;
  }
  rl->thread.signalled = 1;
  pthread_cond_signal(&rl->thread.cond);
  pthread_mutex_unlock(&rl->thread.mutex);
  return ok;
}

size_t iAP2LinkRunLoopOutboxCount(iAP2LinkRunLoop* rl) {
  if (!rl) return 0;
  pthread_mutex_lock(&rl->thread.mutex);
  size_t n = rl->outbox.size();
  pthread_mutex_unlock(&rl->thread.mutex);
  return n;
}

// Set by the daemon core and the link's handlers while the thread runs;
// under the lock, like everything else the thread and others share.
void iAP2LinkRunLoopSetDevice(iAP2LinkRunLoop* rl, void* device) {
  pthread_mutex_lock(&rl->thread.mutex);
  rl->device = device;
  pthread_mutex_unlock(&rl->thread.mutex);
}
void iAP2LinkRunLoopSetIdentificationAccepted(iAP2LinkRunLoop* rl,
                                              iAP2LinkIdentificationAcceptedFn fn) {
  pthread_mutex_lock(&rl->thread.mutex);
  rl->identificationAccepted = fn;
  pthread_mutex_unlock(&rl->thread.mutex);
}
void iAP2LinkRunLoopSetStopHook(iAP2LinkRunLoop* rl, iAP2LinkRunLoopStopHook hook) {
  pthread_mutex_lock(&rl->thread.mutex);
  rl->stopHook = hook;
  pthread_mutex_unlock(&rl->thread.mutex);
}
