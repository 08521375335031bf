#include "iap2testhost.h"

#include <hu/allocspare.h>
#include <hu/clock.h>

#include <errno.h>
#include <iap2vendor/iAP2FileSession.h>
#include <stdlib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace iap2test {

// ---- Recorder ----

struct Recorder::State {
  // Guards all the fields below; the getters hand out copies made under it, so a test can walk a
  // result while other threads go on recording.
  mutable std::mutex mu;
  std::vector<std::string> debug, error;
  std::vector<std::vector<uint8_t>> dumps;
  std::vector<Notice> notices;
  std::vector<FileCall> fileCalls;
  std::vector<int> gps;
  std::vector<std::vector<intptr_t>> global;
  int recvFinished = 0;
};

Recorder::Recorder() : s_(new State) {}

Recorder& Recorder::get() {
  static Recorder* r = new Recorder;  // outlives threads still logging at exit
  return *r;
}

// Also puts the receive result back to 0, so a test that wants another value sets it after the
// reset.
void Recorder::reset() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->debug.clear();
  s_->error.clear();
  s_->dumps.clear();
  s_->notices.clear();
  s_->fileCalls.clear();
  s_->gps.clear();
  s_->global.clear();
  s_->recvFinished = 0;
}

// Each getter returns by value: decltype of the plain member access gives the field's declared
// type, not a reference, so the copy is finished before the lock is released. The trailing form is
// needed because s_ can be named only after the parameter list.
#define RECORDER_GET(name, field)            \
  auto Recorder::name() const -> decltype(s_->field) { \
    std::lock_guard<std::mutex> l(s_->mu);   \
    return s_->field;                        \
  }
RECORDER_GET(debugLogs, debug)
RECORDER_GET(errorLogs, error)
RECORDER_GET(dumps, dumps)
RECORDER_GET(notices, notices)
RECORDER_GET(fileCalls, fileCalls)
RECORDER_GET(gpsCalls, gps)
RECORDER_GET(globalNotices, global)
#undef RECORDER_GET

void Recorder::setRecvFinished(int v) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->recvFinished = v;
}
int Recorder::recvFinished() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->recvFinished;
}
void Recorder::addDebug(std::string s) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->debug.push_back(std::move(s));
}
void Recorder::addError(std::string s) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->error.push_back(std::move(s));
}
void Recorder::addDump(std::vector<uint8_t> d) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->dumps.push_back(std::move(d));
}
void Recorder::addNotice(Notice n) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->notices.push_back(std::move(n));
}
void Recorder::addFileCall(FileCall c) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->fileCalls.push_back(std::move(c));
}
void Recorder::addGps(int on) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->gps.push_back(on);
}
void Recorder::addGlobal(std::vector<intptr_t> v) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->global.push_back(std::move(v));
}

std::unique_ptr<android::Parcel> Notice::reparcel() const {
  auto p = std::make_unique<android::Parcel>();
  // Writing moves the position to the end, hence the rewind below before the Parcel is handed out.
  if (!parcel.empty()) p->write(parcel.data(), parcel.size());
  p->setDataPosition(0);
  return p;
}

namespace {

// Text beyond 2047 characters is cut, since vsnprintf keeps the last byte of the buffer for the
// terminator.
std::string vformat(const char* format, va_list ap) {
  char buf[2048];
  vsnprintf(buf, sizeof(buf), format, ap);
  return buf;
}

// ---- list container (slots 0-10) ----
// Buffer: {max items, item size, count}, padded so that pointer items stay
// aligned, then the items back to back.
struct alignas(8) ListHeader {
  // The alignment pads these three bytes to a header of 8, so the first item starts at offset 8.
  uint8_t max;
  uint8_t itemSize;
  uint8_t count;
};
// Stands for "not found" or "not added" in results, and for "insert at the front" as the index
// given to an add. A list therefore stops at 255 items, whose indices are 0 to 254.
constexpr uint8_t kNoIndex = 255;

// Does no bounds check; callers compare with count first. With 16-byte items, index 2 lies at 8 +
// 2 * 16 = 40 bytes from the start of the buffer.
uint8_t* itemAt(ListHeader* h, uint8_t i) {
  return reinterpret_cast<uint8_t*>(h + 1) + size_t(i) * h->itemSize;
}

// Writes the header only and leaves the item bytes as they are. The buffer must have at least the
// bytes that listSize gives for the same two numbers.
void listInit(void* buffer, uint8_t maxItems, uint8_t itemSize) {
  auto* h = static_cast<ListHeader*>(buffer);
  *h = ListHeader{maxItems, itemSize, 0};
}

uint8_t listAddAfter(void* list, uint8_t index, void* item) {
  auto* h = static_cast<ListHeader*>(list);
  if (h == nullptr || h->count >= h->max || h->count >= kNoIndex) return kNoIndex;
  // With three items, index 0 gives position 1 and moves two items up, while index 9 gives 10 and
  // is brought back to 3, an append.
  uint8_t pos = index == kNoIndex ? 0 : uint8_t(index + 1);
  if (pos > h->count) pos = h->count;
  // The ranges overlap, so this has to be memmove; for an append it moves zero bytes.
  memmove(itemAt(h, pos + 1), itemAt(h, pos), size_t(h->count - pos) * h->itemSize);
  memcpy(itemAt(h, pos), item, h->itemSize);
  h->count++;
  return pos;
}

// Keeps the maximum and the item size, so the emptied list can be filled again without a new init.
void listCleanup(void* list, iAP2ListArrayCleanupItemFunc release) {
  auto* h = static_cast<ListHeader*>(list);
  if (h == nullptr) return;
  for (uint8_t i = 0; i < h->count; ++i) {
    if (release != nullptr) release(itemAt(h, i));
  }
  h->count = 0;
}

void* listItem(void* list, uint8_t index) {
  auto* h = static_cast<ListHeader*>(list);
  if (h == nullptr || index >= h->count) return nullptr;
  return itemAt(h, index);
}

// Linear search that returns the first match. The comparison gets the stored item first and the
// key second, and 0 means equal.
uint8_t listFind(void* list, void* key, iAP2ListArrayCompareFunc cmp) {
  auto* h = static_cast<ListHeader*>(list);
  if (h == nullptr || cmp == nullptr) return kNoIndex;
  for (uint8_t i = 0; i < h->count; ++i) {
    if (cmp(itemAt(h, i), key, h->itemSize) == 0) return i;
  }
  return kNoIndex;
}

uint8_t listLast(void* list) {
  auto* h = static_cast<ListHeader*>(list);
  if (h == nullptr || h->count == 0) return kNoIndex;
  return uint8_t(h->count - 1);
}

void listDelete(void* list, uint8_t index, iAP2ListArrayCleanupItemFunc release) {
  auto* h = static_cast<ListHeader*>(list);
  if (h == nullptr || index >= h->count) return;
  // Release comes before the shift, which overwrites this item's bytes with those of the next one.
  if (release != nullptr) release(itemAt(h, index));
  memmove(itemAt(h, index), itemAt(h, index + 1), size_t(h->count - index - 1) * h->itemSize);
  h->count--;
}

uint8_t listCount(void* list) {
  auto* h = static_cast<ListHeader*>(list);
  return h == nullptr ? 0 : h->count;
}

// For 10 items of 16 bytes this is 8 + 160 = 168. Even 255 items of 255 bytes stay far below the
// 32-bit limit.
uint32_t listSize(uint8_t maxItems, uint8_t itemSize) {
  return uint32_t(sizeof(ListHeader)) + uint32_t(maxItems) * itemSize;
}

// ---- file-transfer doubles (slots 11-15) ----

// A small engine: a setup datagram (control type 4, u64 size) or the
// library's start gives the size (state 9); data datagrams (control type 1,
// bytes from byte 2 on) are collected until the size is reached (state 11),
// then the data callback runs and the transfer reports itself finished.
constexpr uint64_t kMaxXferSize = 64u << 20;

// pCurBuff owns the memory and pBuff is only a second pointer to it, so one free is enough and
// both must be cleared. Link, session and callback stay set.
void xferReset(iAP2FileTransfer_st* xfer) {
  free(xfer->pCurBuff);
  xfer->pCurBuff = nullptr;
  xfer->pBuff = nullptr;
  xfer->sent = xfer->total = xfer->buffSize = xfer->buffSentSize = 0;
  xfer->state = 0;
}

// Drops any earlier buffer first, so a second setup or start begins again with no bytes collected.
bool xferBegin(iAP2FileTransfer_st* xfer, uint64_t total) {
  free(xfer->pCurBuff);
  xfer->pCurBuff = nullptr;
  xfer->pBuff = nullptr;
  xfer->buffSize = 0;
  // A size it cannot hold is refused: the transfer is not started, and the
  // data that follows finds no buffer to go to.
  xfer->state = 0;
  if (total > kMaxXferSize) return false;
  // Asks for one byte when the size is 0, because malloc(0) may return null, which would look like
  // a failure here.
  xfer->pCurBuff = static_cast<uint8_t*>(malloc(total ? total : 1));
  if (xfer->pCurBuff == nullptr) return false;
  xfer->total = total;
  xfer->pBuff = xfer->pCurBuff;
  xfer->state = kiAP2FileXferStateStarting;
  return true;
}

// Needs the starting state, so completion is reported once per begin. The state changes before the
// callback runs, so the callback sees a received transfer, and the record is not touched after it
// returns.
int xferFinishIfWhole(iAP2FileTransfer_st* xfer) {
  if (xfer->state != kiAP2FileXferStateStarting || xfer->buffSize < xfer->total) return 0;
  xfer->state = kiAP2FileXferStateReceived;
  if (xfer->gotCallback != nullptr) xfer->gotCallback(xfer, xfer->userInfo);
  return 1;
}

// Fills the record the caller supplies and allocates none. A null record is still logged as a
// call, then answered with null.
iAP2FileTransfer_st* xferCreate(iAP2Link_st* link, uint8_t session, uint8_t bufferId,
                                iAP2FileTransferGotDataCB_t callback, void* userInfo,
                                uint8_t deleteBuff, iAP2FileTransfer_st* xfer) {
  {
    hu::AllocSpare spare;
    Recorder::get().addFileCall({"create", xfer, session, bufferId, {}});
  }
  if (xfer == nullptr) return nullptr;
  xfer->link = link;
  xfer->sess = session;
  xfer->buffId = bufferId;
  xfer->gotCallback = callback;
  xfer->userInfo = userInfo;
  xfer->flags = uint8_t(kiAP2FileXferFlagReceive | (deleteBuff ? kiAP2FileXferFlagDeleteBuff : 0));
  return xfer;
}
void xferCleanup(iAP2FileTransfer_st* xfer) {
  {
    hu::AllocSpare spare;
    Recorder::get().addFileCall({"cleanup", xfer, 0, 0, {}});
  }
  if (xfer != nullptr) xferReset(xfer);
}
// Logs every datagram before looking at it, including those that are too short or come in the
// wrong state and are then ignored.
int xferRecv(iAP2FileTransfer_st* xfer, const uint8_t* data, uint32_t len) {
  Recorder::get().addFileCall({"recv", xfer, 0, 0, std::vector<uint8_t>(data, data + len)});
  int done = 0;
  if (xfer != nullptr && len >= 2) {
    uint8_t type = data[1] & 0x0F;
    // Ten bytes are two of header and eight of size.
    if (type == kiAP2FileCtrlSetup && len >= 10) {
      uint64_t total = 0;
      // The size is big-endian: bytes ending in 01 02 give 0x0102 = 258.
      for (int i = 0; i < 8; ++i) total = (total << 8) | data[2 + i];
      // A setup with size 0 is already whole, so it completes here without a data datagram.
      if (xferBegin(xfer, total)) done = xferFinishIfWhole(xfer);
    } else if (type == 1 && xfer->state == kiAP2FileXferStateStarting) {
      // Bytes past the announced size are dropped. With a total of 10 and 8 collected, a datagram
      // of length 7 carries 5 bytes but only 2 are copied, which keeps the write inside the
      // buffer.
      uint64_t n = std::min<uint64_t>(len - 2, xfer->total - xfer->buffSize);
      if (n > 0) memcpy(xfer->pCurBuff + xfer->buffSize, data + 2, n);
      xfer->buffSize += n;
      done = xferFinishIfWhole(xfer);
    }
  }
  // The recorder's value can force a finished result for a transfer that is still incomplete; it
  // cannot hide one that is done.
  return done || Recorder::get().recvFinished();
}
void xferEnd(iAP2FileTransfer_st* xfer) { Recorder::get().addFileCall({"end", xfer, 0, 0, {}}); }
void xferStart(iAP2FileTransfer_st* xfer) {
  Recorder::get().addFileCall({"start", xfer, 0, 0, {}});
  // Acts only on a record already in the starting state with its total filled in; otherwise the
  // call is just logged.
  if (xfer != nullptr && xfer->state == kiAP2FileXferStateStarting) {
    if (xferBegin(xfer, xfer->total) && xfer->total == 0) {
      // Nothing will follow an empty announced transfer.
      xfer->state = kiAP2FileXferStateReceived;
      if (xfer->gotCallback != nullptr) xfer->gotCallback(xfer, xfer->userInfo);
    }
  }
}

// ---- logs (slots 17-19) ----

// What the host records for the tests is not the library's: it never fails
// under a failing-allocation walk.
void logDebug(const char* format, va_list ap) {
  hu::AllocSpare spare;
  Recorder::get().addDebug(vformat(format, ap));
}
void logError(const char* format, va_list ap) {
  hu::AllocSpare spare;
  Recorder::get().addError(vformat(format, ap));
}
void logDump(const uint8_t* data, uint32_t len) {
  hu::AllocSpare spare;
  Recorder::get().addDump(std::vector<uint8_t>(data, data + len));
}

// ---- link send (20), maximum payload (23), notify (24) ----

int linkSend(iAP2Link_st* link, const uint8_t* data, uint32_t len, uint8_t session, void* context,
             iAP2LinkDataSentCB_t callback) {
  Host* host = Host::fromLink(link);
  if (host == nullptr) return 0;
  // The hook runs before the hold and the failure check, so what it changes there already applies
  // to this send.
  host->runSendHook();
  host->pauseIfHeld(true);
  // A failed send leaves no datagram behind, though its hook has been used up.
  if (host->sendsFail()) return 0;
  Datagram d;
  d.data.assign(data, data + len);
  d.session = session;
  // Context and callback are only stored; nothing here calls the callback, so a test does that
  // itself from the recorded datagram.
  d.context = context;
  d.callback = callback;
  host->record(std::move(d));
  return 1;
}

uint32_t linkMaxPayload(iAP2Link_st* link) {
  Host* host = Host::fromLink(link);
  return host ? host->maxPayload() : 0;
}

void notify(int event, intptr_t a, intptr_t b, android::Parcel* parcel) {
  Notice n;
  n.event = event;
  n.a = a;
  n.b = b;
  if (parcel != nullptr) {
    n.hasParcel = true;
    // Copies the whole content whatever the read position, so the notice does not depend on the
    // Parcel after this call.
    n.parcel.assign(parcel->data(), parcel->data() + parcel->dataSize());
  }
  Recorder::get().addNotice(std::move(n));
}

// ---- queue (slots 31-34) ----
// Bounded and blocking; waits are in milliseconds on the clock seam.
struct Queue {
  void* words[6] = {};  // word 5: the library's element release function
  Host* host = nullptr;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t notEmpty = PTHREAD_COND_INITIALIZER;
  pthread_cond_t notFull = PTHREAD_COND_INITIALIZER;
  std::deque<iAP2Event_st> items;
  // Replaced at creation by the Host's value; later changes of that setting do not reach an
  // existing queue.
  size_t capacity = 64;
};
static_assert(offsetof(Queue, words) == 0, "release word at the start of the object");

// Steps back from the table to the session record that contains it, so it works only for a table
// embedded in an iAP2HostSession_st, not for a separate copy.
Host* hostOfInterface(void* interfaceTable) {
  auto* session = reinterpret_cast<iAP2HostSession_st*>(static_cast<char*>(interfaceTable) -
                                                        offsetof(iAP2HostSession_st, interface));
  return static_cast<Host*>(session->host[0]);
}

// Waits on cond until pred or waitLimit ms (seam clock) passed; pred result.
template <typename Pred>
bool waitFor(Queue* q, pthread_cond_t* cond, int waitLimit, Pred pred) {
  // The caller holds q->mu. A condition that is already true succeeds even with a limit of 0.
  if (pred()) return true;
  // Zero or a negative limit means a single try without waiting.
  if (waitLimit <= 0) return false;
  // A fixed end time keeps repeated wake-ups from stretching the wait. The cast comes first
  // because 3000 ms is already 3000000000 ns, too much for a 32-bit int.
  int64_t deadline = hu_clock_monotonic_ns() + int64_t(waitLimit) * 1000000;
  while (!pred()) {
    // Tests the condition once more after a timeout, as it may have become true before the mutex
    // was taken again.
    if (hu_cond_wait_until(cond, &q->mu, deadline) == ETIMEDOUT) return pred();
  }
  return true;
}

// Without memory for the queue the host answers none.
void* queueCreate(void* interfaceTable) {
  Queue* q = nullptr;
  try {
    q = new Queue;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  q->host = hostOfInterface(interfaceTable);
  if (q->host != nullptr) {
    q->capacity = q->host->queueCapacity();
    q->host->queuesCreated_++;
  }
  return q;
}

// Takes no lock, so no thread may still be inside a put or get of this queue.
void queueDestroy(void* queue) {
  auto* q = static_cast<Queue*>(queue);
  if (q == nullptr) return;
  iAP2SessionQueueRelease release = nullptr;
  // Read at destruction, so it picks up whatever release function the word holds by then; a null
  // one means the leftover elements are dropped unreleased.
  memcpy(&release, &q->words[IAP2_QUEUE_RELEASE_WORD], sizeof(release));
  for (iAP2Event_st& e : q->items) {
    if (q->host) q->host->queued_--;
    if (release != nullptr) {
      release(&e);
      if (q->host) q->host->elementsReleased_++;
    }
  }
  if (q->host) q->host->queuesDestroyed_++;
  pthread_cond_destroy(&q->notEmpty);
  pthread_cond_destroy(&q->notFull);
  pthread_mutex_destroy(&q->mu);
  delete q;
}

int queuePut(void* queue, void* element, int waitLimit) {
  auto* q = static_cast<Queue*>(queue);
  if (q == nullptr || element == nullptr) return 0;
  // Payloads only: the wake-up element of a stop is never held.
  if (q->host != nullptr && static_cast<iAP2Event_st*>(element)->msg != nullptr) {
    // Both calls come before the queue's lock, so a held put does not stop other threads from
    // getting elements.
    q->host->runPutHook();
    q->host->pauseIfHeld(false);
  }
  pthread_mutex_lock(&q->mu);
  bool room = waitFor(q, &q->notFull, waitLimit, [&] { return q->items.size() < q->capacity; });
  if (room) {
    iAP2Event_st e;
    // Copies the element's bytes; what msg points to is shared with the caller's element, not
    // duplicated.
    memcpy(&e, element, sizeof(e));
    q->items.push_back(e);
    if (q->host) q->host->queued_++;
    pthread_cond_signal(&q->notEmpty);
  }
  pthread_mutex_unlock(&q->mu);
  return room ? 1 : 0;
}

int queueGet(void* queue, void* element, int waitLimit) {
  auto* q = static_cast<Queue*>(queue);
  if (q == nullptr || element == nullptr) return 0;
  pthread_mutex_lock(&q->mu);
  // Raised under the mutex, which is given up only inside the wait. A test that sees this count
  // and then puts an element cannot get in before the getter is waiting. The count also rises
  // briefly when an element is ready at once.
  if (q->host) q->host->getWaiters_++;
  bool got = waitFor(q, &q->notEmpty, waitLimit, [&] { return !q->items.empty(); });
  if (q->host) q->host->getWaiters_--;
  if (got) {
    // On a timeout the caller's element is left untouched and the result is 0.
    memcpy(element, &q->items.front(), sizeof(iAP2Event_st));
    q->items.pop_front();
    if (q->host) q->host->queued_--;
    pthread_cond_signal(&q->notFull);
  }
  pthread_mutex_unlock(&q->mu);
  return got ? 1 : 0;
}

// Slots the library copies but never calls (5, 7, 21, 22, 25-30): a call
// would be a fault, so it is logged as an error where tests look.
void unexpectedSlot() { Recorder::get().addError("unexpected call of an unused slot"); }
void* unusedSlot() { return reinterpret_cast<void*>(&unexpectedSlot); }

// ---- global callback table ----

void gpsControl(int on) { Recorder::get().addGps(on); }
void globalNotify(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  Recorder::get().addGlobal({a, b, c, d});
}

}  // namespace

iAP2InterfaceGlobalCb_st* globalCallbacks() {
  static iAP2InterfaceGlobalCb_st table = {nullptr, gpsControl, globalNotify};
  return &table;
}

uint32_t listBufferSize(uint8_t maxItems, uint8_t itemSize) { return listSize(maxItems, itemSize); }

// ---- Host ----

struct Host::SentLog {
  // Guards the whole struct: the datagrams, the hold flags, the count and both hooks.
  mutable std::mutex mu;
  std::vector<Datagram> sent;
  std::condition_variable released;
  bool holdSends = false;
  bool holdPuts = false;
  int held = 0;
  std::function<void()> sendHook, putHook;
};

// Keeps one hook only; setting another before it has run replaces it.
void Host::onNextPut(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(sent_->mu);
  sent_->putHook = std::move(hook);
}

void Host::runPutHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(sent_->mu);
    // Swapping empties the stored hook, so it runs once. It is called after the lock ends because
    // the hook may use Host functions that take the same mutex, which would otherwise deadlock.
    hook.swap(sent_->putHook);
  }
  if (hook) hook();
}

void Host::onNextSend(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(sent_->mu);
  sent_->sendHook = std::move(hook);
}

void Host::runSendHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(sent_->mu);
    hook.swap(sent_->sendHook);
  }
  if (hook) hook();
}

void Host::holdSends(bool on) {
  std::lock_guard<std::mutex> l(sent_->mu);
  sent_->holdSends = on;
  // Wakes every waiter, as held sends and held puts share this condition and each rechecks its own
  // flag.
  sent_->released.notify_all();
}

void Host::holdPuts(bool on) {
  std::lock_guard<std::mutex> l(sent_->mu);
  sent_->holdPuts = on;
  sent_->released.notify_all();
}

int Host::held() const {
  std::lock_guard<std::mutex> l(sent_->mu);
  return sent_->held;
}

// Polls until at least n calls are held; sends and puts count together.
bool Host::waitHeld(int n, int timeout_ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (held() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Returns at once when its kind is not held. Otherwise it blocks with no time limit, so a test has
// to release the hold before it joins the thread.
void Host::pauseIfHeld(bool send) {
  std::unique_lock<std::mutex> l(sent_->mu);
  auto holding = [&] { return send ? sent_->holdSends : sent_->holdPuts; };
  if (!holding()) return;
  sent_->held++;
  sent_->released.wait(l, [&] { return !holding(); });
  sent_->held--;
}

Host::Host() : sent_(new SentLog) {
  init({{1, kiAP2SessionTypeControl, 1}, {2, kiAP2SessionTypeFileTransfer, 1},
        {3, kiAP2SessionTypeEA, 1}});
}

Host::Host(const std::vector<iAP2LinkSessionInfo_st>& sessions) : sent_(new SentLog) {
  init(sessions);
}

void Host::clearSent() {
  std::lock_guard<std::mutex> g(sent_->mu);
  sent_->sent.clear();
}

void Host::init(const std::vector<iAP2LinkSessionInfo_st>& sessions) {
  // This pointer and the ones in the other two records lead the slots back to this object.
  link_.host[0] = this;
  link_.context = &runLoop_;
  link_.numSessionInfo = uint8_t(sessions.size());
  for (size_t i = 0; i < sessions.size() && i < IAP2_LINK_MAX_SESSION_INFO; ++i) {
    link_.sessionInfo[i] = sessions[i];
  }
  runLoop_.host[0] = this;
  runLoop_.context = &session_;
  runLoop_.link = &link_;
  session_.host[0] = this;

  iAP2SessionInterface_st& t = session_.interface;
  t.ListArrayInit_cb = listInit;
  t.ListArrayAddItemAfter_cb = listAddAfter;
  t.ListArrayCleanup_cb = listCleanup;
  t.ListArrayItemForIndex_cb = listItem;
  t.ListArrayFindItem_cb = listFind;
  t.ListArrayGetLastItemIndex_cb = listLast;
  t.ListArrayDeleteItem_cb = listDelete;
  t.ListArrayGetCount_cb = listCount;
  t.ListArrayGetBuffSize_cb = listSize;
  t.FileTransferCreate_cb = xferCreate;
  t.FileTransferCleanup_cb = xferCleanup;
  t.FileTransferHandleRecv_cb = xferRecv;
  t.FileTransferEnd_cb = xferEnd;
  t.FileTransferStart_cb = xferStart;
  t.debug = 1;
  t.LogDbg_cb = logDebug;
  t.LogError_cb = logError;
  t.LogDump_cb = logDump;
  t.iAP2LinkQueueSendData = linkSend;
  t.GetMaxPayload_cb = linkMaxPayload;
  t.Notify_cb = notify;
  t.create_cb = queueCreate;
  t.destroy_cb = queueDestroy;
  t.put_cb = queuePut;
  t.get_cb = queueGet;
  // Gives the slots without a function here a logging one, so that a call shows up in the error
  // log instead of jumping through null.
  t.slot5 = t.slot7 = t.slot21 = t.slot22 = unusedSlot();
  for (void*& r : t.reserved) r = unusedSlot();
}

Host::~Host() {
  // Uses free, so the pool buffer must come from malloc or its relatives; null is fine.
  free(session_.pool.buffer);
  session_.pool.buffer = nullptr;
}

Host* Host::fromLink(iAP2Link_st* link) {
  return link != nullptr ? static_cast<Host*>(link->host[0]) : nullptr;
}

std::vector<Datagram> Host::sent() const {
  std::lock_guard<std::mutex> l(sent_->mu);
  return sent_->sent;
}

void Host::record(Datagram d) {
  std::lock_guard<std::mutex> l(sent_->mu);
  sent_->sent.push_back(std::move(d));
}

// Waits for exactly n, so a count that only passes through n between two polls can be missed.
bool Host::waitQueued(int n, int timeout_ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (queued_.load() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Accepts n or more waiting threads, unlike the exact match used for queued elements.
bool Host::waitGetWaiters(int n, int timeout_ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (getWaiters_.load() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace iap2test
