// File-transfer session: the link's expected transfers (a host list of
// pointers to transfer records) and the setups the device announced before
// a feature created the transfer. Setups are kept per file session under one
// lock, so one link's session coming or going leaves other links' alone.
#include <cutils/properties.h>
#include <hu/callgate.h>
#include <iap2vendor/iAP2FileSession.h>
#include <iap2vendor/iAP2Session.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "control_internal.h"
#include "iap2_log.h"

// Keeps one link's incoming file transfers and pairs each with the setup the device sent for its
// buffer id, whichever comes first. A datagram enters through the receive call, which looks its
// first byte up in the transfer list: a known id goes to the transfer's receive slot, an unknown
// one may leave a setup behind. Creating a transfer adds it to the list and then starts it at once
// if such a setup is waiting. List and transfer work runs through slots copied from the link's
// session interface, so those have to be copied before the list is used. The gate decides whether
// a destroy frees the session itself or leaves that to the last call inside.
struct iAP2FileSession_t {
  iAP2Link_st* link;
  // Owned by the session and freed with it. Null when the interface gave no buffer size, so users
  // of the list test it first.
  void* xferList;
  iAP2SessionInterface_st slots;  // copies of the list, transfer and log slots
  // Logging needs exactly 1 here; both flags start at 0 and are set from system properties.
  int8_t debug;
  int8_t dataDebug;
  // Receiving, creating and deleting transfers stay inside; a destroy frees
  // the session once they have left. One made from the host's callbacks
  // they make (a transfer's data arriving) leaves that to the last one out.
  hu_call_gate gate;
};

namespace {

// Capacity handed to the list slots. With at most 128 entries, indices 0 to 127 can't collide with
// the 255 used for "no index".
constexpr uint8_t kMaxXfers = 128;
// Stands for "not found" from the find path and for "not added" from the add slot.
constexpr uint8_t kNoIndex = 255;

// One announced transfer. The control byte is kept whole, while type holds its low four bits; a
// control byte of 0x35 gives type 5.
struct Setup {
  uint8_t buffId;
  uint8_t control;
  uint8_t type;
  uint64_t size;
};

std::mutex& setupLock() {
  static std::mutex m;
  return m;
}
// file session -> (buffer id -> setup), ordered by buffer id.
std::map<const iAP2FileSession_t*, std::map<uint8_t, Setup>>& setups() {
  // Allocated once and not deleted, so the map stays usable while other static objects are torn
  // down at process exit.
  static auto* s = new std::map<const iAP2FileSession_t*, std::map<uint8_t, Setup>>();
  return *s;
}

// Looks at the first letter alone: "true" and "T" turn the flag on, while "1", "yes" or an unset
// property (default "f") leave it off.
int8_t propertyOn(const char* key) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(key, value, "f");
  return (value[0] == 'T' || value[0] == 't') ? 1 : 0;
}

void vlog(void (*sink)(const char*, va_list), const char* format, va_list ap) {
  if (sink != nullptr) sink(format, ap);
}

iAP2FileSession_t* fileSession(iAP2Link_st* link) {
  return link != nullptr ? iAP2SessionGetFileContext(link) : nullptr;
}

// Guards the set of registered user data. It is separate from the setup lock, and the code here
// doesn't hold both at once.
std::mutex& ownedLock() {
  static std::mutex m;
  return m;
}
std::set<void*>& owned() {
  static std::set<void*> o;
  return o;
}

// Removes the pointer and tells whether it was registered. Lookup and removal share one lock hold,
// so of two callers with the same pointer just one gets true, and that one may free it.
bool disown(void* p) {
  if (p == nullptr) return false;
  std::lock_guard<std::mutex> g(ownedLock());
  return owned().erase(p) != 0;
}

// The session whose list is releasing transfers on this thread: the host
// may have let go of its record of a session freed as its last call left.
thread_local iAP2FileSession_t* t_releasing = nullptr;
// Marks a session for the length of a scope and puts the former mark back afterwards, so a release
// nested inside another on the same thread leaves the outer mark intact.
class Releasing {
 public:
  explicit Releasing(iAP2FileSession_t* s) : saved_(t_releasing) { t_releasing = s; }
  ~Releasing() { t_releasing = saved_; }
  Releasing(const Releasing&) = delete;
  Releasing& operator=(const Releasing&) = delete;

 private:
  iAP2FileSession_t* saved_;
};

// Release function of a listed transfer (gets the stored pointer's address).
void releaseXfer(void* item) {
  // The list stores pointers, so the item is the address of a slot holding the transfer's pointer
  // and needs one more dereference.
  auto* xfer = *static_cast<iAP2FileTransfer_st**>(item);
  if (xfer == nullptr) return;
  // The thread's mark comes first because a lookup through the link may no longer find a session
  // that is being freed.
  iAP2FileSession_t* s = t_releasing != nullptr ? t_releasing : fileSession(xfer->link);
  // Runs before the user data and the record are freed, as the cleanup slot still receives the
  // whole transfer.
  if (s != nullptr && s->slots.FileTransferCleanup_cb != nullptr) s->slots.FileTransferCleanup_cb(xfer);
  // The library's own user data of a transfer that never completed.
  if (disown(xfer->userInfo)) free(xfer->userInfo);
  xfer->userInfo = nullptr;
  free(xfer);
}

// Final teardown, reached from a destroy with no call inside or from the last call to leave. It
// must run once, after the gate has closed.
void freeFileSession(iAP2FileSession_t* s) {
  {
    std::lock_guard<std::mutex> g(setupLock());
    // Setups are keyed by the session's address, so they go before the memory does; a new session
    // could be given the same address.
    setups().erase(s);
  }
  if (s->xferList != nullptr) {
    // Lets the release function reach this session's slots while the list hands it each transfer.
    Releasing releasing(s);
    if (s->slots.ListArrayCleanup_cb != nullptr)
      s->slots.ListArrayCleanup_cb(s->xferList, releaseXfer);
    else
      iAP2FileSess_LogError(s, " %s[%d] can not find FileTransferCleanup_cb\n", "iAP2FileSessionDestroy", __LINE__);
    free(s->xferList);
  }
  // The gate lies inside the session's memory, so it is destroyed before that memory is freed.
  hu_call_gate_destroy(&s->gate);
  free(s);
}

// A call on a link's file session; without one the call goes on to its own
// "no session" answer.
class FileCall {
 public:
  // Enters the gate for the lifetime of this object. The free function is passed along so that
  // leaving last can finish a destroy that was left pending.
  explicit FileCall(iAP2FileSession_t* s) {
    if (s != nullptr) call_.emplace(s, &s->gate, freeFileSession);
  }
  // True just for a session whose gate turned the call away. A null session is not refused, so
  // callers still have to handle null themselves.
  bool refused() const { return call_.has_value() && !*call_; }

 private:
  std::optional<hu::OwnHandleCall<iAP2FileSession_t>> call_;
};

// Returns 0 for a match and 1 otherwise, as a comparison does; an empty list slot counts as no
// match.
int compareBuffId(void* item, void* key, uint8_t) {
  auto* xfer = *static_cast<iAP2FileTransfer_st**>(item);
  return (xfer != nullptr && xfer->buffId == *static_cast<uint8_t*>(key)) ? 0 : 1;
}

// Most significant byte first: 00 00 00 00 00 01 00 00 gives 1 after the sixth byte, then 256,
// then 65536.
uint64_t readBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" {

void iAP2FileSess_LogDbg(iAP2FileSession_t* s, const char* format, ...) {
  if (s == nullptr || s->debug != 1) return;
  va_list ap;
  va_start(ap, format);
  vlog(s->slots.LogDbg_cb, format, ap);
  va_end(ap);
}

// Errors depend on the same debug flag as debug lines, so with the property off they produce no
// output.
void iAP2FileSess_LogError(iAP2FileSession_t* s, const char* format, ...) {
  if (s == nullptr || s->debug != 1) return;
  va_list ap;
  va_start(ap, format);
  vlog(s->slots.LogError_cb, format, ap);
  va_end(ap);
}

void iAP2FileSess_LogDbgData(iAP2FileSession_t* s, const char* format, ...) {
  if (s == nullptr || s->dataDebug != 1) return;
  va_list ap;
  va_start(ap, format);
  vlog(s->slots.LogDbg_cb, format, ap);
  va_end(ap);
}

void iAP2FileSess_LogDump(iAP2FileSession_t* s, const uint8_t* data, uint32_t length) {
  if (s == nullptr || s->dataDebug != 1 || s->slots.LogDump_cb == nullptr) return;
  s->slots.LogDump_cb(data, length);
}

// Reads both properties anew without entering the gate; the caller must be creating the session or
// hold a call on it.
void iAP2FileSess_CheckControlLog(iAP2FileSession_t* s) {
  if (s == nullptr) return;
  s->debug = propertyOn("persist.iap2.debug.file");
  s->dataDebug = propertyOn("persist.iap2.debug.file.data");
}

void iAP2FileSessionCheckLog(iAP2FileSession_t* s) {
  FileCall call(s);
  if (!call.refused()) iAP2FileSess_CheckControlLog(s);
}

void iAP2FileSess_SetFileInterface(iAP2Link_st* link, iAP2FileSession_t* s) {
  iAP2SessionInterface_st* interf = iAP2SessionGetInterfContext(link);
  if (s == nullptr || interf == nullptr) return;
  // Copies the whole struct, so later changes to the link's interface don't reach this session
  // until this runs again. A missing interface leaves the earlier slots as they were.
  s->slots = *interf;
}

void iAP2FileSess_ClearSetupList(void) {
  std::lock_guard<std::mutex> g(setupLock());
  // Drops the waiting setups of all sessions, not just one link's.
  setups().clear();
}

uint32_t iAP2FileSess_SetupCount(iAP2FileSession_t* s) {
  std::lock_guard<std::mutex> g(setupLock());
  auto it = setups().find(s);
  return it == setups().end() ? 0 : uint32_t(it->second.size());
}

// Builds a session zeroed by calloc, so slots and flags start empty. Without an interface or with
// a buffer size of 0 it still returns a session, but one with no list, on which creating a
// transfer answers 0.
iAP2FileSession_t* iAP2FileSessionCreate(iAP2Link_st* link) {
  auto* s = static_cast<iAP2FileSession_t*>(calloc(1, sizeof(iAP2FileSession_t)));
  if (s == nullptr) return nullptr;
  hu_call_gate_init(&s->gate);
  iAP2SessionInterface_st* interf = iAP2SessionGetInterfContext(link);
  uint32_t size = 0;
  if (interf != nullptr && interf->ListArrayGetBuffSize_cb != nullptr)
    size = interf->ListArrayGetBuffSize_cb(kMaxXfers, sizeof(void*));
  if (size != 0) {
    s->link = link;
    s->xferList = calloc(1, size);
    if (s->xferList == nullptr) {
      IAP2_LOGE(" %s[%d] fileXferList malloc failed\n", __func__, __LINE__);
      iAP2FileSessionDestroy(s);
      return nullptr;
    }
    // The interface can't be null here: size became nonzero through one of its slots.
    if (interf->ListArrayInit_cb != nullptr)
      interf->ListArrayInit_cb(s->xferList, kMaxXfers, sizeof(void*));
    // Slots come first, then the flags, so that once logging is switched on its sinks are in
    // place.
    iAP2FileSess_SetFileInterface(link, s);
    iAP2FileSess_CheckControlLog(s);
  }
  {
    std::lock_guard<std::mutex> g(setupLock());
    // Clears anything still stored under this address, so the new session starts with no setups.
    setups().erase(s);
  }
  iAP2FileSess_LogDbg(s, " %s[%d] end\n", __func__, __LINE__);
  return s;
}

int8_t iAP2FileSessionDestroy(iAP2FileSession_t* s) {
  if (s == nullptr) return 1;
  // Frees at once when the gate says so. Otherwise the pending call object does it on leaving, and
  // the caller must treat the pointer as gone either way.
  if (hu::close_owned(&s->gate, 0) == hu::CloseBy::kNow) freeFileSession(s);
  return 1;
}

// The top bit of the id decides: 0x7F gives 1, 0x80 gives 0.
int8_t iAP2FileSessionGetXferTypeByBuffId(uint8_t buffId) { return (buffId & 0x80) == 0 ? 1 : 0; }

// Takes no gate call of its own; callers inside the session already hold one. A missing session,
// list or slot reads as "not found".
uint8_t iAP2FileSessionGetIndexOfXferFromList(iAP2Link_st* link, uint8_t buffId) {
  iAP2FileSession_t* s = fileSession(link);
  if (s == nullptr || s->xferList == nullptr || s->slots.ListArrayFindItem_cb == nullptr)
    return kNoIndex;
  return s->slots.ListArrayFindItem_cb(s->xferList, &buffId, compareBuffId);
}

iAP2FileTransfer_st* iAP2FileSessionXferForIndex(iAP2Link_st* link, uint8_t index) {
  iAP2FileSession_t* s = fileSession(link);
  if (s == nullptr || s->xferList == nullptr) return nullptr;
  if (s->slots.ListArrayItemForIndex_cb == nullptr) {
    iAP2FileSess_LogError(s, " %s[%d] can not find ListArrayItemForIndex_cb\n", __func__, __LINE__);
    return nullptr;
  }
  // The slot yields the address of the stored pointer, hence the extra dereference after the null
  // test.
  auto* item = static_cast<iAP2FileTransfer_st**>(s->slots.ListArrayItemForIndex_cb(s->xferList, index));
  return item != nullptr ? *item : nullptr;
}

// Handles a datagram for an id with no transfer yet: a setup is remembered, a failure or cancel
// forgets it, and other types are ignored.
void iAP2FileSessionCheckSetup(iAP2FileSession_t* s, const uint8_t* data, uint32_t length) {
  if (s == nullptr || data == nullptr || length < 2) return;
  FileCall call(s);
  if (call.refused()) return;
  uint8_t buffId = data[0];
  uint8_t type = data[1] & 0x0F;
  if (type == kiAP2FileCtrlSetup) {
    // Two header bytes plus an eight-byte size make 10, so a shorter setup can't be read in full.
    if (length < 10) {
      iAP2FileSess_LogError(s, " %s[%d] short setup buffId %d len %u\n", __func__, __LINE__, buffId,
                            length);
      return;
    }
    Setup setup{buffId, data[1], type, readBe64(data + 2)};
    {
      std::lock_guard<std::mutex> g(setupLock());
      // A second setup for the same id replaces the first, so the newest size wins.
      setups()[s][buffId] = setup;
    }
    iAP2FileSess_LogDbg(s, " %s[%d] setup %p\n", __func__, __LINE__, static_cast<void*>(s));
    iAP2FileSess_LogDbg(s, " %s[%d] BuffId %d size %ld\n", __func__, __LINE__, buffId,
                        long(setup.size));
  } else if (type == kiAP2FileCtrlFailure || type == kiAP2FileCtrlCancel) {
    iAP2FileSess_LogDbg(s, type == kiAP2FileCtrlFailure ? " %s[%d] failure buffId %d\n"
                                                         : " %s[%d] cancel buffId %d\n",
                        __func__, __LINE__, buffId);
    iAP2FileSessionRemoveSetup(s, buffId);
  }
}

// Registers user data that releaseXfer may free, so it must come from malloc or calloc.
// Registering a pointer twice keeps one entry.
void iAP2FileSessionOwnUserInfo(void* userInfo) {
  if (userInfo == nullptr) return;
  std::lock_guard<std::mutex> g(ownedLock());
  owned().insert(userInfo);
}

void iAP2FileSessionDisownUserInfo(void* userInfo) { disown(userInfo); }

// Does nothing for an unknown session or id. It takes the setup lock, which isn't recursive, so
// callers must not hold it.
void iAP2FileSessionRemoveSetup(iAP2FileSession_t* s, uint8_t buffId) {
  std::lock_guard<std::mutex> g(setupLock());
  auto it = setups().find(s);
  if (it != setups().end()) it->second.erase(buffId);
}

void iAP2FileSessionCheckStart(iAP2FileSession_t* s, iAP2FileTransfer_st* xfer) {
  if (s == nullptr || xfer == nullptr) return;
  FileCall call(s);
  if (call.refused()) return;
  Setup setup{};
  {
    std::lock_guard<std::mutex> g(setupLock());
    auto it = setups().find(s);
    if (it == setups().end()) return;
    auto one = it->second.find(xfer->buffId);
    if (one == it->second.end()) return;
    setup = one->second;
    // Taken out under the same lock hold that found it, so one setup starts at most one transfer.
    // The slots below run after the lock is released and may therefore come back to functions that
    // take it.
    it->second.erase(one);
  }
  if (s->slots.FileTransferCleanup_cb != nullptr) s->slots.FileTransferCleanup_cb(xfer);
  // Total and state are written after the cleanup slot, which could otherwise overwrite them, and
  // before the start slot, which needs them.
  xfer->total = setup.size;
  xfer->state = kiAP2FileXferStateStarting;
  if (s->slots.FileTransferStart_cb != nullptr) s->slots.FileTransferStart_cb(xfer);
  iAP2FileSess_LogDbg(s, " %s[%d] BuffId %d size %ld\n", __func__, __LINE__, setup.buffId,
                      long(setup.size));
}

// Creates a transfer and hands it to the list. Until the list accepts it this function owns the
// record and frees it on failure; userInfo is left alone on those paths. It answers 1 whether or
// not a setup was waiting.
int8_t iAP2FileSessionCreateXfer(iAP2Link_st* link, uint8_t buffId, uint8_t,
                                 iAP2FileTransferGotDataCB_t callback, void* userInfo) {
  iAP2FileSession_t* s = fileSession(link);
  FileCall call(s);
  if (call.refused()) return 0;
  iAP2FileSess_LogDbg(s, " %s[%d] fileId[%d] \n", __func__, __LINE__, buffId);
  uint8_t sessId = 0;
  if (!iAP2SessionGetSessionIdByType(link, kiAP2SessionTypeFileTransfer, &sessId)) return 0;
  if (s == nullptr) {
    IAP2_LOGE("  %s(%d)  file session is NULL", __func__, __LINE__);
    return 0;
  }
  if (s->xferList == nullptr) {
    iAP2FileSess_LogError(s, "  %s(%d)  xfer list(%d) is NULL", __func__, __LINE__, buffId);
    return 0;
  }
  auto* xfer = static_cast<iAP2FileTransfer_st*>(calloc(1, sizeof(iAP2FileTransfer_st)));
  if (xfer == nullptr) {
    iAP2FileSess_LogError(s, "  %s(%d)  xfer  is NULL", __func__, __LINE__);
    return 0;
  }
  if (s->slots.FileTransferCreate_cb == nullptr) {
    iAP2FileSess_LogError(s, " %s[%d] can not find FileTransferCreate_cb\n", __func__, __LINE__);
    free(xfer);
    return 0;
  }
  s->slots.FileTransferCreate_cb(link, sessId, buffId, callback, userInfo, 0, xfer);
  if (s->slots.ListArrayAddItemAfter_cb == nullptr || s->slots.ListArrayGetLastItemIndex_cb == nullptr) {
    if (s->slots.FileTransferCleanup_cb != nullptr) s->slots.FileTransferCleanup_cb(xfer);
    free(xfer);
    iAP2FileSess_LogError(s, " %s[%d] can not find ListArrayAddItemAfter_cb\n", __func__, __LINE__);
    return 0;
  }
  uint8_t last = s->slots.ListArrayGetLastItemIndex_cb(s->xferList);
  // The address of the local pointer is passed because the list copies pointer-sized items.
  if (s->slots.ListArrayAddItemAfter_cb(s->xferList, last, &xfer) == kNoIndex) {
    // A full list: the transfer would be lost without an owner.
    if (s->slots.FileTransferCleanup_cb != nullptr) s->slots.FileTransferCleanup_cb(xfer);
    free(xfer);
    iAP2FileSess_LogError(s, "  %s(%d)  xfer list full (buffId %d)", __func__, __LINE__, buffId);
    return 0;
  }
  // Comes after the add, so a transfer that starts at once can already be found by its buffer id.
  iAP2FileSessionCheckStart(s, xfer);
  return 1;
}

int8_t iAP2FileSessionDeleteXfer(iAP2Link_st* link, uint8_t buffId) {
  iAP2FileSession_t* s = fileSession(link);
  FileCall call(s);
  if (call.refused()) return 0;
  // A null session also yields "not found" here, so past the next test the session and its list
  // exist.
  uint8_t index = iAP2FileSessionGetIndexOfXferFromList(link, buffId);
  if (index == kNoIndex) {
    iAP2FileSess_LogError(s, "  %s(%d)  index", __func__, __LINE__);
    return 0;
  }
  if (s->slots.ListArrayDeleteItem_cb == nullptr) {
    iAP2FileSess_LogError(s, " %s[%d] can not find ListArrayDeleteItem_cb\n", __func__, __LINE__);
    return 0;
  }
  Releasing releasing(s);
  s->slots.ListArrayDeleteItem_cb(s->xferList, index, releaseXfer);
  return 1;
}

}  // extern "C"

// Received datagram of the file-transfer session.
int8_t iAP2FileSessionRecv(iAP2Link_st* link, uint8_t* data, uint32_t length) {
  // Answers 0 on each path, including after a finished transfer. Two bytes are the least it
  // accepts, since the id and the control byte are both read.
  iAP2FileSession_t* s = fileSession(link);
  FileCall call(s);
  if (call.refused()) return 0;
  if (data == nullptr || length < 2) {
    iAP2FileSess_LogError(s, " %s %d data %p dataLen %d", __func__, __LINE__,
                          static_cast<void*>(data), int(length));
    return 0;
  }
  iAP2FileSess_LogDump(s, data, length);
  uint8_t index = iAP2FileSessionGetIndexOfXferFromList(link, data[0]);
  if (index == kNoIndex) {
    iAP2FileSessionCheckSetup(s, data, length);
    iAP2FileSess_LogDbg(s, "  %s(%d)  can not find index %d", __func__, __LINE__, data[0]);
    return 0;
  }
  iAP2FileTransfer_st* xfer = iAP2FileSessionXferForIndex(link, index);
  if (xfer == nullptr) {
    iAP2FileSess_LogError(s, "  %s(%d)  can not find xfer(buffId %d)", __func__, __LINE__, data[0]);
    return 0;
  }
  if (s->slots.FileTransferHandleRecv_cb == nullptr) {
    iAP2FileSess_LogError(s, " %s[%d] can not find FileTransferHandleRecv_cb\n", __func__, __LINE__);
    return 0;
  }
  // A nonzero result ends the transfer. Its current buffer is freed and both buffer pointers are
  // cleared before the list releases the record, so the cleanup slot doesn't see the freed buffer.
  if (s->slots.FileTransferHandleRecv_cb(xfer, data, length) != 0) {
    free(xfer->pCurBuff);
    xfer->pCurBuff = nullptr;
    xfer->pBuff = nullptr;
    Releasing releasing(s);
    if (s->slots.ListArrayDeleteItem_cb != nullptr)
      s->slots.ListArrayDeleteItem_cb(s->xferList, index, releaseXfer);
  }
  return 0;
}
