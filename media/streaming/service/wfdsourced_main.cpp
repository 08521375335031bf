// wfdsourced: the Wi-Fi Display source started by init.
#define LOG_TAG "WFD_Source"
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include <hu/instance.h>
#include <hu/statusname.h>
#include <hu/stopsignals.h>
#include <log/log.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wfd_service.h"
#include "wfd_session.h"

#ifdef HU_SANDBOX_ONLY
#include <hu/pathroot.h>
#include <hu/usage.h>
#endif

using namespace android;

namespace {

// Without its RTSP port no sink reaches the source: end, so init starts it
// again, rather than stay registered and useless. From the RTSP thread: no
// clean-up runs beside the binder threads.
void end_unbound() {
  ALOGE("RTSP port %d cannot be listened on: wfdsourced ends", wfd::kRtspPort);
  _exit(1);
}

}  // namespace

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
  // Before any thread starts: each keeps the stop signals blocked, and this
  // thread takes them once the source serves.
  if (hu_stop_signals_block() != 0) {
    ALOGE("cannot block the stop signals (%s)", strerror(errno));
    return 1;
  }
  // Before anything else: init may start this while the last copy still
  // holds the name.
  if (hu_instance_lock("wfdsourced") < 0) return 1;
  wfd::set_rtsp_unbound_handler(end_unbound);
  sp<ProcessState> proc = ProcessState::self();
  sp<IServiceManager> sm = defaultServiceManager();
  // Unregistered, no one could reach the source: end, so init starts it again.
  if (status_t r = register_wfd_source_service(); r != NO_ERROR) {
    ALOGE("qvr.wfd.source not registered (%d %s): wfdsourced ends", r, hu::status_t_name(r));
    _exit(1);  // the RTSP thread runs: no clean-up beside it
  }
  ProcessState::self()->startThreadPool();
  // The pool's threads serve the binder calls; this one waits for a stop
  // signal. The stop: the RTSP and keep-alive threads end, what is queued
  // for the sink goes out within a short bound, the session stops as any
  // other (the pipeline with it) and the port is closed.
  const int sig = hu_stop_signals_wait();
  ALOGI("wfdsourced stopping (signal %d)", sig);
  wfd::shutdown_wfd_source();
  ALOGI("wfdsourced stopped");
  // The binder pool's threads still run: no clean-up of the process's
  // objects beside them.
  fflush(nullptr);
  _exit(0);
}
