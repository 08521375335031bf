// Publishes the OS layer's service and keeps the process alive until
// SIGTERM, SIGINT or SIGHUP.
//   sim-osal-host [MAX_QUEUES [MAX_SHARED_MEMORY_BLOCKS]]
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <omra_osal_ipc.h>
#include <omra_osal_status.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-osal-host [MAX_QUEUES [MAX_SHARED_MEMORY_BLOCKS]]\n"
      "Publishes the OS layer's service (default 16 queues, 16 blocks) with the service\n"
      "manager of the root HU_ROOT; prints \"omra_osal_init 0x0\" when ready and runs\n"
      "until SIGTERM, SIGINT or SIGHUP.\n";
  hu_usage_check(argc, argv, kUsage, "");
  hu_require_sandbox(argv[0]);
  if (argc > 3) return hu_usage_unexpected(argv[0], argv[3], kUsage);
  unsigned limits[2] = {16, 16};
  for (int i = 1; i < argc; i++) {
    char* end = nullptr;
    const unsigned long v = strtoul(argv[i], &end, 10);
    if (end == argv[i] || *end || !isdigit((unsigned char)argv[i][0]) || v > 65536) {
      fprintf(stderr, "sim-osal-host: '%s' is not a count 0-65536\n", argv[i]);
      return 2;
    }
    limits[i - 1] = (unsigned)v;
  }
  unsigned max_queues = limits[0];
  unsigned max_blocks = limits[1];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocked before any thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  OMRA_Status st = omra_osal_init(max_queues, max_blocks);
  // The line a starter waits for: "omra_osal_init 0x0" when ready.
  if (st == OMRA_SUCCESS) printf("omra_osal_init 0x%x\n", st);
  else printf("omra_osal_init 0x%x (%s)\n", st, omra_status_name(st));
  fflush(stdout);
  if (st != OMRA_SUCCESS) return 1;
  int sig = 0;
  sigwait(&set, &sig);
  printf("host stopping on signal %d\n", sig);
  return 0;
}
