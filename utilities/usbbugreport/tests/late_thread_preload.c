// Preloaded into usbbugreport by its tests: the copy thread is made late.
// A poll of the report pipe that times out is held until the main thread
// logs that it set the exit flag, so the whole report is written (and its
// writer has ended) while the thread is away between its poll and its look
// at the flag. The file named by HU_TEST_POLL_HELD is made once a poll is
// held, for the fake report to wait on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static int g_exit_logged;
static char g_mark[4096];

// The report's writer is a child of the tool: it must run without this.
__attribute__((constructor)) static void late_thread_init(void) {
  const char* mark = getenv("HU_TEST_POLL_HELD");
  if (mark) strncpy(g_mark, mark, sizeof g_mark - 1);
  unsetenv("LD_PRELOAD");
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap);

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  static int (*next)(int, const char*, const char*, va_list);
  if (!next) next = (int (*)(int, const char*, const char*, va_list))dlsym(RTLD_NEXT, "__android_log_vprint");
  va_list ap;
  va_start(ap, fmt);
  int r = next ? next(prio, tag, fmt, ap) : 0;
  va_end(ap);
  if (fmt && strcmp(fmt, "Set ReportThread EXIT") == 0) {
    pthread_mutex_lock(&g_mu);
    g_exit_logged = 1;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
  }
  return r;
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
  static int (*real)(struct pollfd*, nfds_t, int);
  if (!real) real = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
  int r = real(fds, n, timeout);
  struct stat st;
  if (r != 0 || n != 1 || timeout <= 0 || fstat(fds[0].fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return r;
  pthread_mutex_lock(&g_mu);
  if (!g_exit_logged) {
    if (g_mark[0]) {
      int fd = open(g_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    while (!g_exit_logged) pthread_cond_wait(&g_cv, &g_mu);
  }
  pthread_mutex_unlock(&g_mu);
  return r;
}
