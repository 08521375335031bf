// Context lookups, session identifiers and routing of received payloads.
#include <iap2vendor/iAP2Session.h>
#include <iap2vendor/iAP2SessionHandlers.h>

#include <string.h>

#include "iap2_log.h"

namespace {

// Finds the per-link records of a session and routes received payloads to the handler for their
// session type. The context getters share one walk, link to run loop to host record, which logs
// where a null stops it. Dispatch turns a session id into a type through the link's session table,
// then calls the control, file or EA handler and passes its result back. Nothing here takes a lock
// or owns what it returns.
const char kVersion[] = "V161026.1";
constexpr uint32_t kVersionLen = sizeof(kVersion) - 1;

// Host session record behind the link, or nothing (logged) when the chain breaks.
iAP2HostSession_st* hostSession(iAP2Link_st* link, const char* func, int line,
                                const char* lastTail = "") {
  // Each hop is checked before the next is read, since a link can exist with no run loop or host
  // record set. The func and line in the log come from the getter, so the message names the lookup
  // that failed.
  if (link == nullptr) {
    IAP2_LOGE("  %s(%d)  link is NULL", func, line);
    return nullptr;
  }
  auto* runLoop = static_cast<iAP2LinkRunLoop_st*>(link->context);
  if (runLoop == nullptr) {
    IAP2_LOGE("  %s(%d)  link->context is NULL", func, line);
    return nullptr;
  }
  auto* host = static_cast<iAP2HostSession_st*>(runLoop->context);
  if (host == nullptr) {
    IAP2_LOGE("  %s(%d)  linkRunLoop->context is NULL%s", func, line, lastTail);
    return nullptr;
  }
  return host;
}

// Clamps the count to the size of the sessionInfo table, so loops over it stay inside the array
// even when the link reports more entries.
uint8_t sessionCount(const iAP2Link_st* link) {
  return link->numSessionInfo < IAP2_LINK_MAX_SESSION_INFO ? link->numSessionInfo
                                                           : IAP2_LINK_MAX_SESSION_INFO;
}

}  // namespace

extern "C" {

iAP2ControlSession_t* iAP2SessionGetControlContext(iAP2Link_st* link) {
  iAP2HostSession_st* host = hostSession(link, __func__, __LINE__);
  return host ? host->controlSession : nullptr;
}

iAP2FileSession_t* iAP2SessionGetFileContext(iAP2Link_st* link) {
  iAP2HostSession_st* host = hostSession(link, __func__, __LINE__, " ");
  return host ? host->fileSession : nullptr;
}

iAP2EASession_t* iAP2SessionGetEaContext(iAP2Link_st* link) {
  iAP2HostSession_st* host = hostSession(link, __func__, __LINE__);
  return host ? host->eaSession : nullptr;
}

iAP2SessionThread_st* iAP2SessionGetSessionThreadContext(iAP2Link_st* link) {
  iAP2HostSession_st* host = hostSession(link, __func__, __LINE__);
  return host ? host->sessionThread : nullptr;
}

iAP2SessionInterface_st* iAP2SessionGetInterfContext(iAP2Link_st* link) {
  iAP2HostSession_st* host = hostSession(link, __func__, __LINE__);
  // Points into the host record itself, so callers must not free it or keep it longer than that
  // record.
  return host ? &host->interface : nullptr;
}

iAP2SessionPool* iAP2SessionGetPoolContext(iAP2Link_st* link) {
  iAP2HostSession_st* host = hostSession(link, __func__, __LINE__);
  return host ? &host->pool : nullptr;
}

// Returns the first entry of the given type; on failure *id keeps its old value.
int8_t iAP2SessionGetSessionIdByType(iAP2Link_st* link, uint8_t type, uint8_t* id) {
  if (link != nullptr && id != nullptr) {
    uint8_t n = sessionCount(link);
    for (uint8_t i = 0; i < n; ++i) {
      if (link->sessionInfo[i].type == type) {
        *id = link->sessionInfo[i].id;
        return 1;
      }
    }
  }
  IAP2_LOGE("%s %d can not find the type %d", __func__, __LINE__, type);
  return 0;
}

int8_t iAP2SessionGetSessionTypeById(iAP2Link_st* link, uint8_t id, uint8_t* type) {
  if (link == nullptr || type == nullptr) return 0;
  int8_t found = 0;
  uint8_t n = sessionCount(link);
  for (uint8_t i = 0; i < n; ++i) {
    if (link->sessionInfo[i].id == id) {  // the last match wins
      *type = link->sessionInfo[i].type;
      found = 1;
    }
  }
  return found;
}

int8_t iAP2SessionDispatchMsgFunc(iAP2Link_st* link, uint8_t* data, uint32_t length,
                                  uint8_t sessionId) {
  uint8_t type = 0;
  if (!iAP2SessionGetSessionTypeById(link, sessionId, &type)) {
    IAP2_LOGE("%s %d invalid session %d", __func__, __LINE__, sessionId);
    return 0;
  }
  // A type without a handler is logged and answered with 0, the same result as an unknown session
  // id.
  switch (type) {
    case kiAP2SessionTypeControl:
      return iAP2ControlSessionHandleMsg(link, data, length, sessionId);
    case kiAP2SessionTypeFileTransfer:
      return iAP2FileSessionHandleMsg(link, data, length);
    case kiAP2SessionTypeEA:
      return iAP2EASessionHandleMsg(link, data, length, sessionId);
    default:
      IAP2_LOGE("%s %d sessionType = %d", __func__, __LINE__, type);
      return 0;
  }
}

// The text is 9 characters, so a 10-byte buffer also holds the NUL left by the memset. A buffer
// under 9 bytes is only zeroed and outLen stays unset, so callers should preset it.
void iAP2SessionGetVersion(char* buffer, uint32_t bufferLen, uint32_t* outLen) {
  if (buffer == nullptr) return;
  memset(buffer, 0, bufferLen);
  if (bufferLen >= kVersionLen) {
    memcpy(buffer, kVersion, kVersionLen);
    if (outLen != nullptr) *outLen = kVersionLen;
  }
}

}  // extern "C"
