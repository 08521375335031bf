// logforward: the kernel log, then the Android log for good, into one pipe
// whose contents go to the bus router.
#define LOG_TAG "logforward"
#include <errno.h>
#include <log/log.h>
#include <logforward/LogCatThread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// In the forked child: output into the pipe, then the command.
void runInto(int fds[2], const char* file, char* const argv[], const char* failure) {
  close(fds[0]);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  signal(SIGPIPE, SIG_DFL);  // the commands end as usual when the reader has gone
  execvp(file, argv);
  ALOGE("%s", failure);
  _exit(0);
}
}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (pipe(fds) != 0) {
    ALOGE("RedirectLogCat Fork Failure");
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ALOGE("RedirectLogCat Fork Failure");
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    pid_t dmesg = fork();
    if (dmesg < 0) {
      ALOGE("dmesg fork failure");
      close(fds[0]);
      close(fds[1]);
      _exit(-1);
    }
    if (dmesg == 0) {
      char* const argv[] = {const_cast<char*>("dmesg"), nullptr};
      runInto(fds, "dmesg", argv, "dmesg exec failed");
    }
    while (waitpid(dmesg, nullptr, 0) < 0 && errno == EINTR) {
    }
    char* const argv[] = {const_cast<char*>("logcat"), const_cast<char*>("-v"), const_cast<char*>("time"), nullptr};
    runInto(fds, "logcat", argv, "logcat exec failed");
  }
  // Only the children write: the pipe ends when they have.
  close(fds[1]);
  LogCatThread* thread = new LogCatThread(fds[0]);
  if (int r = thread->launch(); r != 0) {
    // Nothing would be forwarded: the tool ends the commands and itself.
    ALOGE("LogCatThread not started (%s): nothing is forwarded", strerror(r));
    delete thread;
    close(fds[0]);
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFSTOPPED(status)) return 0;  // the stopped child still holds the pipe
  // What the thread still holds goes out before the process ends.
  thread->waitDone();
  delete thread;
  return 0;
}
