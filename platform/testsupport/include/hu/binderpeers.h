#pragma once
// Peers of a binder service for tests: clients in processes of their own
// that come and go, shared memory that is not what it claims, and a heap
// whose owner answers a request for it late or never. Every wait is for a
// condition (a byte on a pipe, a client's exit, a count), bounded in real
// time. Include only in programs that link binder.
#include <binder/IMemory.h>
#include <binder/MemoryBase.h>
#include <binder/Parcel.h>
#include <hu/forkserver.h>
#include <hu/testproc.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hu::test {

// What went wrong when n clients came and went around the process `pid`:
// "" when every one did its part and `pid` holds no more descriptors than
// before them. run(k, failed) runs k clients, gives how many did their part
// and says in *failed how the others ended.
inline std::string churn_leaves_descriptors(pid_t pid, int n, const std::function<int(int, std::string*)>& run) {
  const int before = process_fds(pid);
  if (before <= 0) return "no process " + std::to_string(pid);
  const std::string before_targets = process_fd_targets(pid);
  std::string failed;
  const int done = run(n, &failed);
  if (done != n) return std::to_string(n - done) + " of " + std::to_string(n) + " clients failed: " + failed;
  // The last clients' connections close as the service's threads see them
  // end: on a loaded machine that can take a while.
  if (!eventually_true([&] { return process_fds(pid) <= before; }, 30000))
    return std::to_string(process_fds(pid)) + " descriptors after " + std::to_string(n) + " clients, " +
           std::to_string(before) + " before (" + before_targets + "): " + process_fd_targets(pid);
  return "";
}

// A memory file of `size` bytes, sealed against shrinking and growing
// (`extra` seals added) or not sealed at all.
inline int memory_file(size_t size, bool sealed, int extra = 0) {
  int fd = memfd_create("peer-heap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0) return -1;
  if (sealed && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | extra) != 0) return -1;
  return fd;
}

// A byte from one process to another over a pipe.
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
  void raise() const { raise(fds[1]); }
  static void raise(int write_fd) { (void)!write(write_fd, "x", 1); }
  // True once a byte came (or every writer is gone) within timeout_ms.
  bool wait(int timeout_ms = 30000) const { return wait(fds[0], timeout_ms); }
  static bool wait(int read_fd, int timeout_ms) {
    struct pollfd p = {read_fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
  }
};

// A heap of this process whose answer to a peer asking for its descriptor
// the test sets: any descriptor, any claimed size; optionally held back,
// raising `asked` when a request arrives and answering once `released` is
// raised (never, if it never is).
class PeerHeap : public android::BnMemoryHeap {
 public:
  PeerHeap(int fd, int32_t claimed) : fd_(fd), claimed_(claimed) {}
  // Answers from now on with this descriptor (taken) and size.
  void answer(int fd, int32_t claimed) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    claimed_ = claimed;
  }
  // The write end of `asked`, the read end of `released`.
  void hold(int asked, int released) {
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
    if (code != HEAP_ID) return BnMemoryHeap::onTransact(code, data, reply, flags);
    if (asked_ >= 0) {
      const int released = released_;
      Signal::raise(asked_);
      asked_ = -1;  // only the first request is held
      while (!Signal::wait(released, 60000)) {
      }
    }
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
  int asked_ = -1;
  int released_ = -1;
};

// A region of a heap, as a client hands it to a service.
inline android::sp<android::IMemory> region(const android::sp<android::IMemoryHeap>& heap, ssize_t offset,
                                            size_t size) {
  return new android::MemoryBase(heap, offset, size);
}

// A client whose heap (131,072 bytes), asked for by a service, is held
// back: `calls` hands it to a service and gives the client's exit status.
// The heap answers late (answer_late) or never; later requests for it are
// answered at once.
class HeldClient {
 public:
  using Calls = int (*)(const android::sp<PeerHeap>& heap);
  HeldClient(ForkServer& forks, Calls calls) : forks_(forks) {
    pid_ = forks.start(run, reinterpret_cast<intptr_t>(calls), {asked_.fds[1], released_.fds[0]});
  }
  ~HeldClient() { stop(); }
  HeldClient(const HeldClient&) = delete;
  HeldClient& operator=(const HeldClient&) = delete;
  // True once a service asked for the heap.
  bool asked() const { return pid_ > 0 && asked_.wait(); }
  bool held() { return pid_ > 0 && forks_.running(pid_); }
  // Lets the heap answer; the client's exit status once its calls ended.
  int answer_late() {
    released_.raise();
    int st = forks_.wait(pid_);
    pid_ = -1;
    return st;
  }
  void stop() {
    if (pid_ > 0) forks_.stop(pid_);
    pid_ = -1;
  }

 private:
  static int run(intptr_t calls, const std::vector<int>& fds) {
    android::sp<PeerHeap> heap = new PeerHeap(memory_file(131072, true), 131072);
    heap->hold(fds[0], fds[1]);
    return reinterpret_cast<Calls>(calls)(heap);
  }
  ForkServer& forks_;
  Signal asked_, released_;
  pid_t pid_ = -1;
};

// `count` calls of call(i) on a thread of their own: the fastest in ms, or
// -1 when one failed.
inline std::future<int64_t> timed_calls(int count, std::function<bool(int)> call) {
  return std::async(std::launch::async, [count, call = std::move(call)] {
    auto fastest = std::chrono::milliseconds::max();
    for (int i = 0; i < count; i++) {
      auto t0 = std::chrono::steady_clock::now();
      if (!call(i)) return (int64_t)-1;
      fastest = std::min(fastest,
                         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    }
    return (int64_t)fastest.count();
  });
}

// What went wrong while `stalled` held its heap back (it must have been
// asked already) and another client made five calls, call(i) true for each
// that succeeded: "" when every call succeeded, the fastest within 100 ms,
// and all of them ended while the stalled client was still held. Then the
// stalled client answers late (its calls must end, with 0) or never (it is
// stopped).
inline std::string others_not_stalled(HeldClient& stalled, bool answers_late, std::function<bool(int)> call) {
  std::string wrong;
  auto calls = timed_calls(5, std::move(call));
  if (calls.wait_for(std::chrono::seconds(30)) != std::future_status::ready) wrong += "the calls were held up; ";
  if (!stalled.held()) wrong += "the stalled client was not held; ";
  if (answers_late) {
    int st = stalled.answer_late();
    if (st != 0) wrong += "the stalled client ended with " + std::to_string(st) + "; ";
  } else {
    stalled.stop();
  }
  const int64_t fastest = calls.get();
  if (fastest < 0) wrong += "a call failed; ";
  else if (fastest >= 100) wrong += "the fastest call took " + std::to_string(fastest) + " ms; ";
  return wrong;
}

}  // namespace hu::test
