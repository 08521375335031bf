// wfdsourced: the Wi-Fi Display source started by init.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include "wfd_service.h"

#ifdef HU_SANDBOX_ONLY
#include <hu/pathroot.h>
#include <hu/usage.h>
#endif

using namespace android;

int main(int argc, char** argv) {
#ifdef HU_SANDBOX_ONLY
  // The build on the recording double is a bench program: a usage, sandbox
  // only. The device's program takes no options.
  static const char kUsage[] =
      "usage: sim-wfdsourced\n"
      "The Wi-Fi Display source \"qvr.wfd.source\" on the recording pipeline double,\n"
      "registered with the service manager of the root HU_ROOT; runs until killed.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu_require_sandbox("sim-wfdsourced");
#else
  (void)argc;
  (void)argv;
#endif
  sp<ProcessState> proc = ProcessState::self();
  sp<IServiceManager> sm = defaultServiceManager();
  register_wfd_source_service();
  ProcessState::self()->startThreadPool();
  IPCThreadState::self()->joinThreadPool(true);
  return 0;
}
