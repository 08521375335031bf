#pragma once
// Records that the outside host owns and lays out for the library: the link,
// its run loop, the host session record with the interface table, the
// queue element and the reassembly pool. Every member is a pointer-sized
// word in the host's order, so the word numbers hold on 32- and 64-bit hosts.
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace android {
class Parcel;
}

extern "C" {

// Session types as the link negotiated them.
enum {
  kiAP2SessionTypeControl = 0,
  kiAP2SessionTypeFileTransfer = 1,
  kiAP2SessionTypeEA = 2,
};

// Most sessions one link negotiates (the link layer's own bound).
#define IAP2_LINK_MAX_SESSION_INFO 10

typedef struct iAP2LinkSessionInfo_st {
  uint8_t id;
  uint8_t type;
  uint8_t version;
} iAP2LinkSessionInfo_st;

// Link record: word 9 points to the link run loop record. The negotiated
// session list follows the words the library relies on.
typedef struct iAP2Link_st {
  void* host[9];  // words 0-8: the host's own
  void* context;  // word 9: link run loop record
  uint8_t numSessionInfo;
  iAP2LinkSessionInfo_st sessionInfo[IAP2_LINK_MAX_SESSION_INFO];
} iAP2Link_st;

// Link run loop record; also the handle of the public entry points.
typedef struct iAP2LinkRunLoop_st {
  void* host[2];      // words 0-1
  void* context;      // word 2: host session record
  iAP2Link_st* link;  // word 3
} iAP2LinkRunLoop_st;

struct iAP2FileTransfer_st;
struct iAP2SessionPacketParam_st;

// List items are single pointers; a release function gets the address of the
// stored pointer; a compare function gets (stored item address, key, ignored).
typedef void (*iAP2ListArrayCleanupItemFunc)(void* item);
typedef int (*iAP2ListArrayCompareFunc)(void* item, void* key, uint8_t dataSize);

typedef void (*iAP2FileTransferGotDataCB_t)(struct iAP2FileTransfer_st* xfer, void* userInfo);
typedef void (*iAP2LinkDataSentCB_t)(iAP2Link_st* link, void* context);
// Notify a and b are pointer-sized: event 39 passes an address in b.
typedef void (*iAP2InterfaceNotifyFunc)(int event, intptr_t a, intptr_t b, android::Parcel* parcel);

// The 35-slot interface table (host session record words 10-44).
typedef struct iAP2SessionInterface_st {
  void (*ListArrayInit_cb)(void* buffer, uint8_t maxItemCount, uint8_t itemSize);  // 0
  uint8_t (*ListArrayAddItemAfter_cb)(void* list, uint8_t index, void* item);      // 1
  void (*ListArrayCleanup_cb)(void* list, iAP2ListArrayCleanupItemFunc release);   // 2
  void* (*ListArrayItemForIndex_cb)(void* list, uint8_t index);                    // 3
  uint8_t (*ListArrayFindItem_cb)(void* list, void* key, iAP2ListArrayCompareFunc cmp);  // 4
  void* slot5;                                                                     // 5
  uint8_t (*ListArrayGetLastItemIndex_cb)(void* list);                             // 6
  void* slot7;                                                                     // 7
  void (*ListArrayDeleteItem_cb)(void* list, uint8_t index, iAP2ListArrayCleanupItemFunc release);  // 8
  uint8_t (*ListArrayGetCount_cb)(void* list);                                     // 9
  uint32_t (*ListArrayGetBuffSize_cb)(uint8_t maxItemCount, uint8_t itemSize);     // 10
  struct iAP2FileTransfer_st* (*FileTransferCreate_cb)(
      iAP2Link_st* link, uint8_t session, uint8_t bufferID, iAP2FileTransferGotDataCB_t callback,
      void* userInfo, uint8_t deleteBuffAfterCallback, struct iAP2FileTransfer_st* xfer);  // 11
  void (*FileTransferCleanup_cb)(struct iAP2FileTransfer_st* xfer);                // 12
  int (*FileTransferHandleRecv_cb)(struct iAP2FileTransfer_st* xfer, const uint8_t* data,
                                   uint32_t len);                                  // 13
  void (*FileTransferEnd_cb)(struct iAP2FileTransfer_st* xfer);                    // 14
  void (*FileTransferStart_cb)(struct iAP2FileTransfer_st* xfer);                  // 15
  uintptr_t debug;                                                                 // 16
  void (*LogDbg_cb)(const char* format, va_list ap);                               // 17
  void (*LogError_cb)(const char* format, va_list ap);                             // 18
  void (*LogDump_cb)(const uint8_t* data, uint32_t len);                           // 19
  int (*iAP2LinkQueueSendData)(iAP2Link_st* link, const uint8_t* data, uint32_t len,
                               uint8_t session, void* context,
                               iAP2LinkDataSentCB_t callback);                     // 20
  void* slot21;                                                                    // 21
  void* slot22;                                                                    // 22
  uint32_t (*GetMaxPayload_cb)(iAP2Link_st* link);                                 // 23
  iAP2InterfaceNotifyFunc Notify_cb;                                               // 24
  void* reserved[6];                                                               // 25-30
  void* (*create_cb)(void* interfaceTable);                                        // 31
  void (*destroy_cb)(void* queue);                                                 // 32
  // Copies one queue element in; non-zero when the queue took it. The last
  // argument is how long a full queue may be waited on (milliseconds).
  int (*put_cb)(void* queue, void* element, int waitLimit);                        // 33
  // Copies one element out into *element; non-zero when one was taken.
  int (*get_cb)(void* queue, void* element, int waitLimit);                        // 34
} iAP2SessionInterface_st;

// Word of the host's queue object into which the library stores its element
// release function (a iAP2SessionQueueRelease).
#define IAP2_QUEUE_RELEASE_WORD 5
typedef void (*iAP2SessionQueueRelease)(void* element);

struct iAP2SessionMessage;

// Queue element; the host queue copies it in and out by value.
typedef struct iAP2Event_st {
  uint32_t kind;  // always 0
  struct iAP2SessionMessage* msg;  // absent for the wake-up element
} iAP2Event_st;

// Reassembly pool: capacity, bytes held, buffer (one word each).
typedef struct iAP2SessionPool {
  uint32_t capacity;
  uint32_t reserved0;
  uint32_t count;
  uint32_t reserved1;
  uint8_t* buffer;
} iAP2SessionPool;

struct iAP2ControlSession_t;
struct iAP2FileSession_t;
struct iAP2EASession_t;
struct iAP2SessionThread_st;

// Host session record, reached through linkRunLoop->context.
typedef struct iAP2HostSession_st {
  void* host[6];                                    // words 0-5
  struct iAP2ControlSession_t* controlSession;      // word 6
  struct iAP2FileSession_t* fileSession;            // word 7
  struct iAP2EASession_t* eaSession;                // word 8
  struct iAP2SessionThread_st* sessionThread;       // word 9
  iAP2SessionInterface_st interface;                // words 10-44
  iAP2SessionPool pool;                             // words 45-47
} iAP2HostSession_st;

}  // extern "C"

static_assert(offsetof(iAP2Link_st, context) == 9 * sizeof(void*), "link context word");
static_assert(offsetof(iAP2LinkRunLoop_st, context) == 2 * sizeof(void*), "run loop context word");
static_assert(offsetof(iAP2LinkRunLoop_st, link) == 3 * sizeof(void*), "run loop link word");
static_assert(sizeof(iAP2SessionInterface_st) == 35 * sizeof(void*), "35 interface slots");
static_assert(offsetof(iAP2SessionInterface_st, debug) == 16 * sizeof(void*), "slot 16");
static_assert(offsetof(iAP2SessionInterface_st, iAP2LinkQueueSendData) == 20 * sizeof(void*), "slot 20");
static_assert(offsetof(iAP2SessionInterface_st, Notify_cb) == 24 * sizeof(void*), "slot 24");
static_assert(offsetof(iAP2SessionInterface_st, create_cb) == 31 * sizeof(void*), "slot 31");
static_assert(offsetof(iAP2SessionInterface_st, get_cb) == 34 * sizeof(void*), "slot 34");
static_assert(sizeof(iAP2SessionPool) == 3 * sizeof(void*), "pool words");
static_assert(offsetof(iAP2HostSession_st, controlSession) == 6 * sizeof(void*), "word 6");
static_assert(offsetof(iAP2HostSession_st, sessionThread) == 9 * sizeof(void*), "word 9");
static_assert(offsetof(iAP2HostSession_st, interface) == 10 * sizeof(void*), "word 10");
static_assert(offsetof(iAP2HostSession_st, pool) == 45 * sizeof(void*), "word 45");
static_assert(sizeof(iAP2HostSession_st) == 48 * sizeof(void*), "words 0-47");
