// wfdsourced: the Wi-Fi Display source started by init.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include "wfd_service.h"

using namespace android;

int main() {
  sp<ProcessState> proc = ProcessState::self();
  sp<IServiceManager> sm = defaultServiceManager();
  register_wfd_source_service();
  ProcessState::self()->startThreadPool();
  IPCThreadState::self()->joinThreadPool(true);
  return 0;
}
