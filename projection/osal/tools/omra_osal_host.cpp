// Publishes the OS layer's service and keeps the process alive until
// SIGTERM or SIGINT.
//   sim-osal-host [MAX_QUEUES [MAX_SHARED_MEMORY_BLOCKS]]
#include <hu/pathroot.h>
#include <omra_osal_ipc.h>
#include <omra_osal_status.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  hu_require_sandbox(argv[0]);
  unsigned max_queues = argc > 1 ? (unsigned)strtoul(argv[1], nullptr, 10) : 16;
  unsigned max_blocks = argc > 2 ? (unsigned)strtoul(argv[2], nullptr, 10) : 16;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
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
