#pragma once
// Session core: finds the library's sessions from a link, maps session
// identifiers to types, routes received payloads (optionally through one
// event thread per link) and keeps the reassembly pool.
#include <hu/callgate.h>
#include <iap2vendor/iAP2Host.h>

#include <atomic>

extern "C" {

// Payload copy that travels through the host queue.
typedef struct iAP2SessionMessage {
  uint32_t length;
  uint8_t sessionId;
  uint8_t* data;  // absent when length is 0
} iAP2SessionMessage;

typedef struct iAP2SessionThread_st {
  iAP2Link_st* link;
  std::atomic<int8_t> stop;
  pthread_t thread;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  void* queue;
  bool running;  // start handshake, guarded by mutex
  bool startFailed;  // the thread could not begin its turns (no memory)
  // Payloads being queued stay inside it: the stop frees the record only
  // once they have left, and refuses the ones that come later.
  hu_call_gate gate = HU_CALL_GATE_INITIALIZER;
} iAP2SessionThread_st;

// Wait limit of one event-thread turn, passed to get_cb.
#define IAP2_SESSION_THREAD_WAIT 300

struct iAP2ControlSession_t* iAP2SessionGetControlContext(iAP2Link_st* link);
struct iAP2FileSession_t* iAP2SessionGetFileContext(iAP2Link_st* link);
struct iAP2EASession_t* iAP2SessionGetEaContext(iAP2Link_st* link);
iAP2SessionThread_st* iAP2SessionGetSessionThreadContext(iAP2Link_st* link);
iAP2SessionInterface_st* iAP2SessionGetInterfContext(iAP2Link_st* link);
iAP2SessionPool* iAP2SessionGetPoolContext(iAP2Link_st* link);

int8_t iAP2SessionGetSessionIdByType(iAP2Link_st* link, uint8_t type, uint8_t* id);
int8_t iAP2SessionGetSessionTypeById(iAP2Link_st* link, uint8_t id, uint8_t* type);

iAP2SessionThread_st* iAP2SessionInit(iAP2Link_st* link);
int8_t iAP2SessionDeinit(iAP2SessionThread_st* thread);
int8_t iAP2SessionDispatchMsg(iAP2Link_st* link, uint8_t* data, uint32_t length, uint8_t sessionId);
int8_t iAP2SessionDispatchMsgFunc(iAP2Link_st* link, uint8_t* data, uint32_t length,
                                  uint8_t sessionId);
// 1 when the element reached the queue; 0 when it did not (the message is
// then still the caller's).
int8_t iAP2SessionThreadSignal(iAP2SessionThread_st* thread, iAP2SessionMessage* msg);
iAP2SessionMessage* iAP2SessionCreateEvent(const uint8_t* data, uint32_t length, uint8_t sessionId);
void iAP2SessionDeleteEvent(void* element);
void iAP2SessionRunFunc(iAP2SessionThread_st* thread);
void* _iAP2SessionRun(void* thread);
void iAP2SessionSetUsedThread(int8_t flag);
int8_t iAP2SessionGetUsedThread(void);
void iAP2SessionGetVersion(char* buffer, uint32_t bufferLen, uint32_t* outLen);

void iAP2SessionPoolInit(iAP2SessionPool* pool);
void iAP2SessionPoolClean(iAP2SessionPool* pool);
int8_t iAP2SessionPoolCreate(iAP2Link_st* link, const uint8_t* data, uint32_t length,
                             uint32_t capacity);
int32_t iAP2SessionPoolWrite(iAP2Link_st* link, const uint8_t* data, uint32_t length);
uint8_t* iAP2SessionPoolGet(iAP2Link_st* link, uint32_t* length);

}  // extern "C"
