#pragma once
#ifndef LOG_TAG
#define LOG_TAG "VideoCallIF"
#endif
#include <log/log.h>

#include <binder/IPCThreadState.h>

namespace android {
// Clears the caller's binder identity for a scope, so the camera and codec
// services see this process.
class ScopedIdentity {
 public:
  ScopedIdentity() : mToken(IPCThreadState::self()->clearCallingIdentity()) {}
  ~ScopedIdentity() { IPCThreadState::self()->restoreCallingIdentity(mToken); }
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;

 private:
  int64_t mToken;
};
}  // namespace android
