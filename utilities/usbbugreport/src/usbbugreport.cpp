// usbbugreport: runs "bugreport" into a time-stamped file on the USB stick
// and tells the user interface how it went.
#define LOG_TAG "usbbugreport"
#include <errno.h>
#include <fcntl.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/pathroot.h>
#include <log/log.h>
#include <nbus/NodeBus.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

constexpr const char* kStick = "/storage/usb0";
constexpr const char* kUiNode = "node.fennor";
constexpr int kNoticeType = 10;
constexpr int kNoticeSize = 512;
constexpr int kReadSize = 8192;
constexpr int kPollMs = 100;
constexpr int kNameTries = 100;  // a name and its numbered alternatives

enum Notice { kNotReady = 2, kFailure = 4, kSaved = 5, kStarted = 6 };

const char* noticeText(int id) {
  switch (id) {
    case kNotReady: return "USB Storage Not Ready";
    case kStarted: return "Making report in USB. Wait.";
    case kSaved: return "Bugreport saved in USB Storage";
    default: return "Bugreport Failure";
  }
}

void sendNotice(INodeBusService* svc, int id) {
  char text[kNoticeSize];
  int n = snprintf(text, sizeof text, "{\"id\":\"%d\",\"text\":\"%s\"}", id, noticeText(id));
  if (n >= (int)sizeof text) n = (int)sizeof text - 1;
  if (svc->cast(kUiNode, text, (unsigned)n, kNoticeType) < 0) ALOGE("notice %d not delivered", id);
}

// Copies the pipe into the report file until the pipe ends, or until the
// exit flag is set and nothing more comes.
class ReportThread : public Thread {
 public:
  ReportThread(int pipeFd, int fileFd) : mPipe(pipeFd), mFile(fileFd), mExit(false), mFailed(fileFd < 0), mDone(false) {
    pthread_mutex_init(&mLock, nullptr);
    pthread_cond_init(&mCond, nullptr);
  }
  ~ReportThread() override {
    pthread_cond_destroy(&mCond);
    pthread_mutex_destroy(&mLock);
  }
  void setExit() {
    mExit = true;
    __android_log_print(ANDROID_LOG_INFO, "bugreport_thread", "Set ReportThread EXIT");
  }
  // Waits until the body has ended (pipe drained, file closed).
  void waitDone() {
    pthread_mutex_lock(&mLock);
    while (!mDone) pthread_cond_wait(&mCond, &mLock);
    pthread_mutex_unlock(&mLock);
  }
  bool failed() const { return mFailed; }

 protected:
  void threadBody() override {
    char* buf = new char[kReadSize];
    for (;;) {
      // The flag as it stood before this poll. Only a poll that began after
      // the report ended and saw nothing shows the pipe drained: one that
      // began before may have timed out just before the report's last
      // output, and the flag set since must not drop that output.
      bool ending = mExit;
      struct pollfd p = {mPipe, POLLIN, 0};
      int r = hu_dev_poll(&p, 1, kPollMs);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        ssize_t n = read(mPipe, buf, kReadSize);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        store(buf, (size_t)n);
        continue;
      }
      if (r < 0) break;
      if (ending) break;
    }
    delete[] buf;
    // "Saved" tells the user the stick may come out: the data must be on it.
    if (mFile >= 0 && fsync(mFile) != 0) {
      __android_log_print(ANDROID_LOG_ERROR, "bugreport_thread", "report file sync failed: %s", strerror(errno));
      mFailed = true;
    }
    if (mFile >= 0 && close(mFile) != 0) {
      __android_log_print(ANDROID_LOG_ERROR, "bugreport_thread", "report file close failed: %s", strerror(errno));
      mFailed = true;
    }
    mFile = -1;
    close(mPipe);
    __android_log_print(ANDROID_LOG_INFO, "bugreport_thread", "ReportThread Exited.");
    pthread_mutex_lock(&mLock);
    mDone = true;
    pthread_cond_broadcast(&mCond);
    pthread_mutex_unlock(&mLock);
  }

 private:
  void store(const char* data, size_t n) {
    if (mFile < 0) {
      __android_log_print(ANDROID_LOG_ERROR, "bugreport_thread", "Target file not exist");
      return;
    }
    while (n > 0) {
      ssize_t w = write(mFile, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        __android_log_print(ANDROID_LOG_ERROR, "bugreport_thread", "report file write failed: %s",
                            strerror(errno));
        mFailed = true;
        return;
      }
      data += w;
      n -= (size_t)w;
    }
  }

  int mPipe;
  int mFile;
  std::atomic<bool> mExit;
  std::atomic<bool> mFailed;
  pthread_mutex_t mLock;
  pthread_cond_t mCond;
  bool mDone;
};

// Anyone can bring a stick, so nothing on it is trusted: the stick's folder
// is opened without following a link, and every file is created new below
// that descriptor, so a planted link or file never leads a write elsewhere.
int openStick() {
  int fd = open(hu::path(kStick).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ALOGE("%s is not a folder: %s", kStick, strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ALOGE("%s is not a folder", kStick);
    close(fd);
    return -1;
  }
  return fd;
}

// Creates stem + ext in the stick's folder, or stem_1 + ext, stem_2 + ext ...
// when the name is taken (an existing entry is never opened). The name used
// goes to *name; -1 when none could be created.
int createNew(int dir, const std::string& stem, const char* ext, std::string* name) {
  for (int i = 0; i < kNameTries; i++) {
    std::string n = stem;
    if (i) n.append("_").append(std::to_string(i));
    n.append(ext);
    int fd = openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name = n;
      return fd;
    }
    if (errno != EEXIST) {
      ALOGE("cannot create %s/%s: %s", kStick, n.c_str(), strerror(errno));
      return -1;
    }
  }
  ALOGE("cannot create %s/%s%s: the name and its alternatives are taken", kStick, stem.c_str(), ext);
  return -1;
}

bool stickWritable(int dir) {
  std::string name;
  int fd = createNew(dir, "_b", ".log", &name);
  if (fd < 0) return false;
  close(fd);
  unlinkat(dir, name.c_str(), 0);
  return true;
}

std::string reportStem() {
  time_t now = (time_t)(hu_clock_realtime_ns() / 1000000000LL);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &tmv);
  return std::string("bugreport_") + stamp;
}

}  // namespace

int main() {
  // A file-size limit fails the report's write (EFBIG), reported as a
  // failure, instead of killing the tool before its last notice.
  signal(SIGXFSZ, SIG_IGN);
  INodeBusService* svc = NodeBus::getDefaltServiceInterface();
  int stick = openStick();
  if (stick < 0 || !stickWritable(stick)) {
    sendNotice(svc, kNotReady);
    if (stick >= 0) close(stick);
    delete svc;
    return 1;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    ALOGE("RedirectLogCat Fork Failure");
    close(stick);
    delete svc;
    return 1;
  }
  // Closed on a successful exec: anything read from it is the exec's errno.
  int execFds[2];
  if (pipe2(execFds, O_CLOEXEC) != 0) execFds[0] = execFds[1] = -1;
  pid_t pid = fork();
  if (pid < 0) {
    ALOGE("RedirectLogCat Fork Failure");
    close(fds[0]);
    close(fds[1]);
    if (execFds[0] >= 0) close(execFds[0]), close(execFds[1]);
    close(stick);
    delete svc;
    return 1;
  }
  if (pid == 0) {
    signal(SIGXFSZ, SIG_DFL);  // the report tool as the tool itself was started
    close(fds[0]);
    if (execFds[0] >= 0) close(execFds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    execlp("bugreport", "bugreport", (char*)nullptr);
    int err = errno;
    ALOGE("bugreport exec failed");
    if (execFds[1] >= 0) {
      ssize_t w = write(execFds[1], &err, sizeof err);
      (void)w;
    }
    _exit(1);
  }
  close(fds[1]);
  bool execFailed = false;
  if (execFds[0] >= 0) {
    close(execFds[1]);
    int err = 0;
    ssize_t r;
    do r = read(execFds[0], &err, sizeof err);
    while (r < 0 && errno == EINTR);
    execFailed = r == (ssize_t)sizeof err;
    close(execFds[0]);
  }

  std::string name;
  int file = createNew(stick, reportStem(), ".log", &name);
  if (file >= 0) ALOGI("report into %s/%s", kStick, name.c_str());
  ReportThread* thread = new ReportThread(fds[0], file);
  if (int r = thread->launch(); r != 0) {
    // Nobody would read the report: the tool ends it and leaves no empty
    // report on the stick.
    ALOGE("report not copied: no thread (%s)", strerror(r));
    delete thread;
    close(fds[0]);
    kill(pid, SIGTERM);
    if (file >= 0) {
      close(file);
      unlinkat(stick, name.c_str(), 0);
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(stick);
    sendNotice(svc, kFailure);
    delete svc;
    return 1;
  }
  sendNotice(svc, kStarted);

  int status = 0;
  pid_t w;
  do w = waitpid(pid, &status, WUNTRACED);
  while (w < 0 && errno == EINTR);
  thread->setExit();
  thread->waitDone();
  bool good = !execFailed && w == pid && WIFEXITED(status) && WEXITSTATUS(status) != 1 && !thread->failed();
  // The report's name is on the stick only once its folder is: without that
  // a power cut or a pulled stick can leave no report after "saved".
  if (good && file >= 0 && fsync(stick) != 0 && errno != EINVAL) {
    ALOGE("%s not synced: %s", kStick, strerror(errno));
    good = false;
  }
  close(stick);
  sendNotice(svc, good ? kSaved : kFailure);
  delete thread;
  delete svc;
  return execFailed ? 1 : 0;
}
