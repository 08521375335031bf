#pragma once
#include <stdint.h>
#include <sys/types.h>

namespace android {

// Per-thread state: who is calling (from the connection's SO_PEERCRED,
// never from transaction data).
class IPCThreadState {
 public:
  static IPCThreadState* self();
  pid_t getCallingPid() const;
  uid_t getCallingUid() const;
  int64_t clearCallingIdentity();
  void restoreCallingIdentity(int64_t token);
  // Serves transactions; never returns while the process runs.
  void joinThreadPool(bool isMain = true);
  void flushCommands() {}
};

}  // namespace android
