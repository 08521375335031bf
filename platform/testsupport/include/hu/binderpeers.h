#pragma once
// Peers of a binder service for tests: clients forked from the test that
// come and go, shared memory that is not what it claims, and a heap whose
// owner answers a request for it late or never. Every wait is for a
// condition (a byte on a pipe, a child's exit, a count), bounded in real
// time. Include only in programs that link binder.
#include <binder/IMemory.h>
#include <binder/MemoryBase.h>
#include <binder/Parcel.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hu::test {

// The descriptors process pid holds; -1 when it cannot be read.
inline int process_fds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Polls cond in real time; false when it did not hold within timeout_ms.
inline bool eventually_true(const std::function<bool()>& cond, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A client forked from the test: it runs fn and ends with _exit(fn()), so
// nothing of the test is torn down twice. Its binder state starts afresh.
inline pid_t fork_client(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    _exit(fn());
  }
  return pid;
}

// The child's exit status within timeout_ms; -1 (and the child killed) when
// it did not end or did not exit.
inline int wait_client(pid_t pid, int timeout_ms = 30000) {
  int status = 0;
  bool ended = eventually_true([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True while the child has not ended.
inline bool client_running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// n clients, `parallel` at a time, client i running fn(i); how many exited 0.
inline int churn(int n, int parallel, const std::function<int(int)>& fn) {
  int ok = 0;
  for (int first = 0; first < n; first += parallel) {
    std::vector<pid_t> wave;
    for (int i = first; i < n && i < first + parallel; i++) wave.push_back(fork_client([&fn, i] { return fn(i); }));
    for (pid_t pid : wave) ok += pid > 0 && wait_client(pid) == 0;
  }
  return ok;
}

// A memory file of `size` bytes, sealed against shrinking and growing
// (`extra` seals added) or not sealed at all.
inline int memory_file(size_t size, bool sealed, int extra = 0) {
  int fd = memfd_create("peer-heap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0) return -1;
  if (sealed && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | extra) != 0) return -1;
  return fd;
}

// A byte from one process to another over a pipe made before the fork.
struct Signal {
  int fds[2] = {-1, -1};
  Signal() {
    if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~Signal() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void raise() const { (void)!write(fds[1], "x", 1); }
  // True once a byte came (or every writer is gone) within timeout_ms.
  bool wait(int timeout_ms = 30000) const {
    struct pollfd p = {fds[0], POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
  }
};

// A heap of this process whose answer to a peer asking for its descriptor
// the test sets: any descriptor, any claimed size; optionally held back,
// telling `asked` when a request arrives and answering once `released`
// came (never, if it never does).
class PeerHeap : public android::BnMemoryHeap {
 public:
  PeerHeap(int fd, int32_t claimed) : fd_(fd), claimed_(claimed) {}
  // Answers from now on with this descriptor (taken) and size.
  void answer(int fd, int32_t claimed) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    claimed_ = claimed;
  }
  void hold(const Signal* asked, const Signal* released) {
    asked_ = asked;
    released_ = released;
  }
  int getHeapID() const override { return fd_; }
  void* getBase() const override { return nullptr; }
  size_t getSize() const override { return (size_t)claimed_; }
  uint32_t getFlags() const override { return 0; }

 protected:
  ~PeerHeap() override {
    if (fd_ >= 0) close(fd_);
  }
  android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                               uint32_t flags) override {
    if (code == HEAP_ID && asked_) {
      const Signal* released = released_;
      asked_->raise();
      asked_ = nullptr;
      while (!released->wait(60000)) {
      }
    }
    if (code != HEAP_ID) return BnMemoryHeap::onTransact(code, data, reply, flags);
    // The size as claimed, negative ones too.
    if (!data.enforceInterface(IMemoryHeap::descriptor)) return android::PERMISSION_DENIED;
    reply->writeFileDescriptor(fd_);
    reply->writeInt32(claimed_);
    reply->writeUint32(0);
    return android::NO_ERROR;
  }

 private:
  int fd_;
  int32_t claimed_;
  const Signal* asked_ = nullptr;
  const Signal* released_ = nullptr;
};

// A region of a heap, as a client hands it to a service.
inline android::sp<android::IMemory> region(const android::sp<android::IMemoryHeap>& heap, ssize_t offset,
                                            size_t size) {
  return new android::MemoryBase(heap, offset, size);
}

}  // namespace hu::test
