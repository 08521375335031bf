// wfdsourced: the Wi-Fi Display source started by init.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include "wfd_service.h"

#ifdef HU_SANDBOX_ONLY
#include <hu/pathroot.h>
#endif

using namespace android;

int main() {
#ifdef HU_SANDBOX_ONLY
  // The build on the recording double is a bench program: sandbox only.
  hu_require_sandbox("sim-wfdsourced");
#endif
  sp<ProcessState> proc = ProcessState::self();
  sp<IServiceManager> sm = defaultServiceManager();
  register_wfd_source_service();
  ProcessState::self()->startThreadPool();
  IPCThreadState::self()->joinThreadPool(true);
  return 0;
}
