#pragma once
// One thread per link: bounded call and timer queues, event flags and the
// processing pass; the daemon core enters only through these entry points.
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <vector>

#include "iAP2Link.h"

struct iAP2LinkRunLoop;

typedef void (*iAP2RunLoopCallFn)(void* context, void* arg);
typedef void (*iAP2RunLoopTimerFn)(void* arg, uint32_t now);

enum {
  kiAP2LinkRunLoopQueueSize = 256,
  kiAP2LinkRunLoopEventAttach = 0x01,
  kiAP2LinkRunLoopEventDetach = 0x02,
  kiAP2LinkRunLoopEventSuspend = 0x04,
  kiAP2LinkRunLoopEventRetransmit = 0x10,
  kiAP2LinkRunLoopEventDelayedAck = 0x20,
  kiAP2LinkRunLoopEventDetect = 0x40,
  kiAP2LinkRunLoopEventDetectGiveUp = 0x80,
  // Detect time-outs in a row, each within 5 s of the one before, after
  // which a link stops detecting: its device is taken as silent.
  kiAP2LinkRunLoopDetectTimeoutsMax = 10,
  // Messages (and bytes) that may wait for room in a session send queue.
  kiAP2LinkRunLoopOutboxMessages = 4096,
  kiAP2LinkRunLoopOutboxBytes = 8 * 1024 * 1024,
};

struct iAP2RunLoopCall {
  iAP2RunLoopCallFn fn;
  void* arg;
  void* context;
};

struct iAP2RunLoopTimerCall {
  void* arg;
  uint32_t expiry;
  iAP2RunLoopTimerFn fn;
};

struct iAP2LinkRunLoopThread {
  pthread_t thread;
  uint8_t threadStarted;
  pthread_mutex_t mutex;  // recursive
  pthread_cond_t cond;
  std::atomic<uint8_t> running;
  uint8_t eventFlags;
  uint8_t signalled;  // a wake-up arrived while the thread was busy
  uint32_t callHead;
  uint32_t callCount;
  iAP2RunLoopCall calls[kiAP2LinkRunLoopQueueSize];
  uint32_t timerCount;
  iAP2RunLoopTimerCall timers[kiAP2LinkRunLoopQueueSize];
  uint32_t offersDropped;  // received packets dropped in a row for a full queue
};

// A message waiting for room in its session's send queue.
struct iAP2RunLoopOutMessage {
  std::vector<uint8_t> bytes;
  uint8_t session;
  void* context;
  iAP2PacketSentCB_t cb;
};

// What the link may know of the daemon's device session.
typedef int (*iAP2LinkIdentificationAcceptedFn)(void* deviceSession);
typedef void (*iAP2LinkRunLoopStopHook)(iAP2LinkRunLoop* runLoop);

struct iAP2LinkRunLoop {
  void* deviceSession;
  iAP2Link* link;
  iAP2LinkRunLoopThread thread;
  // Set while the thread runs, under thread.mutex (the setters below); the
  // stop reads the last two once it has joined the thread.
  void* device;  // back-reference that the daemon core sets
  iAP2LinkIdentificationAcceptedFn identificationAccepted;
  iAP2LinkRunLoopStopHook stopHook;
  // Messages in arrival order that found their send queue full (thread.mutex);
  // each processing pass moves what fits.
  std::deque<iAP2RunLoopOutMessage> outbox;
  size_t outboxBytes;
  // This link's detect time-out count and the time of the last one (the
  // link's thread only).
  uint32_t detectTimeouts;
  uint32_t detectLast;
  bool detectLastValid;
};

iAP2LinkRunLoop* iAP2LinkRunLoopOpenForDevice(const iAP2LinkSynParams* params, void* deviceSession,
                                              iAP2LinkSendPacketCB_t sendPacketCB,
                                              iAP2LinkDataReadyCB_t recvDataCB,
                                              iAP2LinkConnectedCB_t connectedCB,
                                              iAP2LinkSendDetectCB_t sendDetectCB, int validate,
                                              uint8_t listCapacity);
void iAP2LinkRunLoopRelease(iAP2LinkRunLoop* runLoop);
void iAP2LinkRunLoopOnAttach(iAP2LinkRunLoop* runLoop);
void iAP2LinkRunLoopPassPacket(iAP2LinkRunLoop* runLoop, iAP2Packet* packet);
// The same without ever waiting (for a thread that serves others): when the
// link's call queue is full, which only a peer sending past its window
// brings about, the packet is dropped as a lost one and the peer sends it
// again. 1 when the link took it.
int iAP2LinkRunLoopOfferPacket(iAP2LinkRunLoop* runLoop, iAP2Packet* packet);
// Queues a message; it leaves as the link's window allows, never paced by a
// sleep, and the caller never waits. 1 when taken (queued, or waiting for
// room in its session's send queue); 0 when refused (no run loop, an
// unknown session, or too much waiting already): no completion then.
int iAP2LinkRunLoopSendMessage(iAP2LinkRunLoop* runLoop, const uint8_t* data, uint32_t len,
                               uint8_t session, void* context, iAP2PacketSentCB_t cb);
// Messages waiting for room in their send queue.
size_t iAP2LinkRunLoopOutboxCount(iAP2LinkRunLoop* runLoop);
void iAP2LinkRunLoopTimeout(iAP2LinkRunLoop* runLoop, uint8_t id, uint8_t type, uint32_t now);

void iAP2LinkRunLoopSetDevice(iAP2LinkRunLoop* runLoop, void* device);
void iAP2LinkRunLoopSetIdentificationAccepted(iAP2LinkRunLoop* runLoop,
                                              iAP2LinkIdentificationAcceptedFn fn);
void iAP2LinkRunLoopSetStopHook(iAP2LinkRunLoop* runLoop, iAP2LinkRunLoopStopHook hook);

// Internal operations, visible for the link code and tests.
int iAP2LinkRunLoopQueueCall(iAP2LinkRunLoopThread* thread, iAP2RunLoopCallFn fn, void* arg,
                             void* context);
int iAP2LinkRunLoopQueueTimer(iAP2LinkRunLoopThread* thread, void* arg, uint32_t expiry,
                              iAP2RunLoopTimerFn fn);
void iAP2LinkRunLoopRemoveTimer(iAP2LinkRunLoopThread* thread, void* arg);
void iAP2LinkRunLoopRequestProcess(iAP2LinkRunLoop* runLoop, iAP2Packet* packet);
void iAP2LinkRunLoopSetEvent(iAP2LinkRunLoop* runLoop, uint8_t flag);
uint8_t iAP2LinkRunLoopTakeEvents(iAP2LinkRunLoop* runLoop);
int iAP2LinkRunLoopProcess(iAP2LinkRunLoop* runLoop, iAP2Packet* packet);
// Marks the stop (a pass in progress sees it), joins the thread, then calls
// the stop hook when identified; idempotent.
void iAP2LinkRunLoopStopThread(iAP2LinkRunLoop* runLoop);
void iAP2LinkRunLoopLock(iAP2LinkRunLoop* runLoop);
void iAP2LinkRunLoopUnlock(iAP2LinkRunLoop* runLoop);

