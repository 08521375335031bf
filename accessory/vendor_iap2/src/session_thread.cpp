// The per-link event thread: received payloads are copied once on the
// host's thread, queued through the host's queue and handled in queue order.
#include <iap2vendor/iAP2Session.h>

#include <stdlib.h>
#include <string.h>

#include <new>
#include <optional>

#include <hu/clock.h>

#include "iap2_log.h"

namespace {

// 1: received payloads go through the event thread; set before sessions exist.
std::atomic<int8_t> gUsedSessionThread{1};

void storeReleaseFunction(void* queue) {
  if (queue == nullptr) return;
  iAP2SessionQueueRelease release = iAP2SessionDeleteEvent;
  memcpy(static_cast<char*>(queue) + IAP2_QUEUE_RELEASE_WORD * sizeof(void*), &release,
         sizeof(release));
}

void freeMessage(iAP2SessionMessage* msg) {
  if (msg == nullptr) return;
  free(msg->data);
  free(msg);
}

// Queues {0, msg}; 1 when the host's queue took the element.
int8_t putElement(iAP2SessionInterface_st* interf, void* queue, iAP2SessionMessage* msg,
                  const char* func) {
  if (interf == nullptr || interf->put_cb == nullptr) {
    IAP2_LOGE(" %s put_cb null \n", func);
    return 0;
  }
  iAP2Event_st element{};
  element.kind = 0;
  element.msg = msg;
  if (interf->put_cb(queue, &element, 0) == 0) {
    IAP2_LOGE(" %s put_cb refused the element \n", func);
    return 0;
  }
  return 1;
}

void freeThread(iAP2SessionThread_st* thread);

// A payload's stay in its thread record's gate while it is queued, and a
// turn of the event thread: a stop made from inside one (the host's queue
// put, a callback of a handler on the event thread) waits for none of them,
// and the last one out frees the record.
class ThreadCall {
 public:
  explicit ThreadCall(iAP2SessionThread_st* thread) : thread_(thread), call_(&thread->gate) {}
  ~ThreadCall() { leave(); }
  ThreadCall(const ThreadCall&) = delete;
  ThreadCall& operator=(const ThreadCall&) = delete;
  explicit operator bool() const { return static_cast<bool>(call_); }
  // True when the record went with this call.
  bool leave() {
    if (!call_.leave()) return false;
    freeThread(thread_);
    return true;
  }

 private:
  iAP2SessionThread_st* thread_;
  hu::OwnCall call_;
};

// Ends the event thread (unless it is the caller: it ends as this returns)
// and frees the record and its queue.
void freeThread(iAP2SessionThread_st* thread) {
  iAP2SessionInterface_st* interf =
      thread->link != nullptr ? iAP2SessionGetInterfContext(thread->link) : nullptr;
  if (pthread_equal(thread->thread, pthread_self()))
    pthread_detach(thread->thread);
  else
    pthread_join(thread->thread, nullptr);
  pthread_cond_destroy(&thread->cond);
  pthread_mutex_destroy(&thread->mutex);
  if (interf != nullptr && interf->destroy_cb != nullptr) interf->destroy_cb(thread->queue);
  hu_call_gate_destroy(&thread->gate);
  thread->~iAP2SessionThread_st();
  free(thread);
  IAP2_LOGI(" iAP2SessionDeinit success \n");
}

}  // namespace

extern "C" {

void iAP2SessionSetUsedThread(int8_t flag) { gUsedSessionThread.store(flag); }

int8_t iAP2SessionGetUsedThread(void) { return gUsedSessionThread.load(); }

iAP2SessionMessage* iAP2SessionCreateEvent(const uint8_t* data, uint32_t length,
                                           uint8_t sessionId) {
  if (length != 0 && data == nullptr) return nullptr;
  auto* msg = static_cast<iAP2SessionMessage*>(calloc(1, sizeof(iAP2SessionMessage)));
  if (msg == nullptr) return nullptr;
  msg->length = length;
  msg->sessionId = sessionId;
  if (length != 0) {
    msg->data = static_cast<uint8_t*>(malloc(length));
    if (msg->data == nullptr) {
      free(msg);
      return nullptr;
    }
    memcpy(msg->data, data, length);
  }
  return msg;
}

void iAP2SessionDeleteEvent(void* element) {
  if (element == nullptr) return;
  auto* event = static_cast<iAP2Event_st*>(element);
  freeMessage(event->msg);
  event->msg = nullptr;
}

int8_t iAP2SessionThreadSignal(iAP2SessionThread_st* thread, iAP2SessionMessage* msg) {
  if (!gUsedSessionThread.load() || thread == nullptr) return 0;
  ThreadCall call(thread);
  if (!call) return 0;  // the thread is being stopped
  iAP2SessionInterface_st* interf = iAP2SessionGetInterfContext(thread->link);
  return putElement(interf, thread->queue, msg, __func__);
}

int8_t iAP2SessionDispatchMsg(iAP2Link_st* link, uint8_t* data, uint32_t length,
                              uint8_t sessionId) {
  if (!gUsedSessionThread.load()) return iAP2SessionDispatchMsgFunc(link, data, length, sessionId);
  iAP2SessionThread_st* thread = iAP2SessionGetSessionThreadContext(link);
  if (thread == nullptr) {
    // No event thread for this link: handle it here rather than lose it.
    return iAP2SessionDispatchMsgFunc(link, data, length, sessionId);
  }
  ThreadCall call(thread);
  if (!call) return 0;  // the thread is being stopped: nothing is handled any more
  iAP2SessionMessage* msg = iAP2SessionCreateEvent(data, length, sessionId);
  if (msg == nullptr) {
    IAP2_LOGE(" %s %d can not make the message (len %u)\n", __func__, __LINE__, length);
    return 0;
  }
  if (!iAP2SessionThreadSignal(thread, msg)) {
    freeMessage(msg);
    return 0;
  }
  return 1;
}

void iAP2SessionRunFunc(iAP2SessionThread_st* thread) {
  iAP2SessionInterface_st* interf = iAP2SessionGetInterfContext(thread->link);
  if (interf == nullptr || interf->get_cb == nullptr) {
    IAP2_LOGE(" %s get_cb null \n", __func__);
    hu_msleep(IAP2_SESSION_THREAD_WAIT);  // the loop must not spin without a queue to wait on
    return;
  }
  iAP2Event_st element{};
  if (interf->get_cb(thread->queue, &element, IAP2_SESSION_THREAD_WAIT) == 0) return;
  if (thread->stop.load()) {
    iAP2SessionDeleteEvent(&element);  // taken, never handled: do not leak it
    return;
  }
  if (element.msg == nullptr) {
    IAP2_LOGE(" %s packet null \n", __func__);
    return;
  }
  iAP2SessionDispatchMsgFunc(thread->link, element.msg->data, element.msg->length,
                             element.msg->sessionId);
  iAP2SessionDeleteEvent(&element);
}

void* _iAP2SessionRun(void* arg) {
  auto* thread = static_cast<iAP2SessionThread_st*>(arg);
  // The first turn is entered before the start is reported: a thread that
  // cannot count its calls (no memory) is a start that failed, not an
  // event thread that ends unseen. Later turns find the room it made.
  std::optional<ThreadCall> turn;
  turn.emplace(thread);
  const bool entered = static_cast<bool>(*turn);
  pthread_mutex_lock(&thread->mutex);
  thread->startFailed = !entered;
  thread->running = true;
  pthread_cond_signal(&thread->cond);
  pthread_mutex_unlock(&thread->mutex);
  if (!entered) return nullptr;
  IAP2_LOGD(" %s start thread  \n", __func__);
  // Each turn is a call on the record: a stop from another thread waits for
  // it, one from a callback of the turn leaves the record to the last call.
  for (;;) {
    if (thread->stop.load()) break;
    iAP2SessionRunFunc(thread);
    if (turn->leave()) return nullptr;
    turn.emplace(thread);
    if (!*turn) break;
  }
  turn.reset();
  IAP2_LOGD(" %s end thread \n", __func__);
  return nullptr;
}

iAP2SessionThread_st* iAP2SessionInit(iAP2Link_st* link) {
  if (!gUsedSessionThread.load()) return nullptr;
  if (link == nullptr) {
    IAP2_LOGE(" %s link == NULL\n", __func__);
    return nullptr;
  }
  void* mem = calloc(1, sizeof(iAP2SessionThread_st));
  if (mem == nullptr) {
    IAP2_LOGE(" %s sessionThread fail malloc\n", __func__);
    return nullptr;
  }
  auto* thread = new (mem) iAP2SessionThread_st();
  thread->link = link;
  thread->stop.store(0);
  iAP2SessionInterface_st* interf = iAP2SessionGetInterfContext(link);
  if (interf == nullptr || interf->create_cb == nullptr) {
    thread->~iAP2SessionThread_st();
    free(mem);
    IAP2_LOGE(" %s fail create_cb null \n", __func__);
    return nullptr;
  }
  thread->queue = interf->create_cb(interf);
  if (thread->queue == nullptr) {
    // The host could not make the queue: no thread without one to wait on.
    thread->~iAP2SessionThread_st();
    free(mem);
    IAP2_LOGE(" %s fail create_cb answered no queue \n", __func__);
    return nullptr;
  }
  storeReleaseFunction(thread->queue);
  pthread_mutex_init(&thread->mutex, nullptr);
  pthread_cond_init(&thread->cond, nullptr);
  pthread_mutex_lock(&thread->mutex);
  if (pthread_create(&thread->thread, nullptr, _iAP2SessionRun, thread) != 0) {
    pthread_mutex_unlock(&thread->mutex);
    pthread_cond_destroy(&thread->cond);
    pthread_mutex_destroy(&thread->mutex);
    if (interf->destroy_cb != nullptr) interf->destroy_cb(thread->queue);
    thread->~iAP2SessionThread_st();
    free(mem);
    IAP2_LOGE(" %s fail to start the thread \n", __func__);
    return nullptr;
  }
  while (!thread->running) pthread_cond_wait(&thread->cond, &thread->mutex);
  const bool failed = thread->startFailed;
  pthread_mutex_unlock(&thread->mutex);
  if (failed) {
    pthread_join(thread->thread, nullptr);
    pthread_cond_destroy(&thread->cond);
    pthread_mutex_destroy(&thread->mutex);
    if (interf->destroy_cb != nullptr) interf->destroy_cb(thread->queue);
    hu_call_gate_destroy(&thread->gate);
    thread->~iAP2SessionThread_st();
    free(mem);
    IAP2_LOGE(" %s fail the thread has no memory \n", __func__);
    return nullptr;
  }
  IAP2_LOGI(" %s success \n", __func__);
  return thread;
}

int8_t iAP2SessionDeinit(iAP2SessionThread_st* thread) {
  int8_t used = gUsedSessionThread.load();
  if (!used || thread == nullptr) return used;
  // A second stop while the first waits returns: that one frees the record.
  // The event thread's turn ends on the wake-up element; payloads being
  // queued from other threads (the host's put does not wait) are in the
  // queue or refused when they leave. A stop from inside a turn or a put
  // (the host's callback) leaves the record to the last call out.
  const hu::CloseBy by = hu::close_owned(&thread->gate, 0, [thread] {
    thread->stop.store(1);
    iAP2SessionInterface_st* interf =
        thread->link != nullptr ? iAP2SessionGetInterfContext(thread->link) : nullptr;
    putElement(interf, thread->queue, nullptr, "iAP2SessionDeinit");  // wake-up element
  });
  if (by == hu::CloseBy::kNow) freeThread(thread);
  return used;
}

}  // extern "C"
