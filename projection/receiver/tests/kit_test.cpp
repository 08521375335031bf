// Threading kit, ring buffer, reference counting and the transport threads.
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/testproc.h>
#include <hu/timestill.h>

#include <condition_variable>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include "support.h"

using namespace proj;
using namespace projtest;

namespace {

// ---- CircularBuffer ----

struct RingCase {
  const char* name;
  int capacity;
  std::vector<std::pair<char, std::string>> ops;  // 'p' put text / 'g' get count
  std::vector<std::string> results;               // per op: count put, or text got
};

TEST(CircularBuffer, PutAndGetFollowTheRing) {
  const RingCase cases[] = {
      {"simple", 8, {{'p', "abc"}, {'g', "3"}}, {"3", "abc"}},
      {"full buffer takes nothing", 4, {{'p', "abcdef"}, {'p', "x"}, {'g', "9"}},
       {"4", "0", "abcd"}},
      {"empty buffer yields nothing", 4, {{'g', "2"}, {'p', "a"}, {'g', "2"}, {'g', "1"}},
       {"", "1", "a", ""}},
      {"put crosses the end", 6,
       {{'p', "abcd"}, {'g', "3"}, {'p', "efgh"}, {'g', "5"}},
       {"4", "abc", "4", "defgh"}},
      {"get crosses the end", 5,
       {{'p', "abcde"}, {'g', "4"}, {'p', "123"}, {'g', "2"}, {'g', "9"}},
       {"5", "abcd", "3", "e1", "23"}},
      {"no storage", 0, {{'p', "abc"}, {'g', "3"}}, {"0", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CircularBuffer ring(c.capacity);
    for (size_t i = 0; i < c.ops.size(); i++) {
      const auto& [op, arg] = c.ops[i];
      if (op == 'p') {
        uint32_t n = ring.put(reinterpret_cast<const uint8_t*>(arg.data()),
                              static_cast<uint32_t>(arg.size()));
        EXPECT_EQ(std::to_string(n), c.results[i]) << "op " << i;
      } else {
        std::string out(static_cast<size_t>(std::stoi(arg)), '\0');
        uint32_t n = ring.get(reinterpret_cast<uint8_t*>(out.data()),
                              static_cast<uint32_t>(out.size()));
        out.resize(n);
        EXPECT_EQ(out, c.results[i]) << "op " << i;
      }
    }
  }
}

// ---- shared_ptr ----

struct Counted {
  static std::atomic<int> live;
  Counted() { live++; }
  virtual ~Counted() { live--; }
  shared_ptr<Counted> next;
};
std::atomic<int> Counted::live{0};
struct Derived : Counted {};

TEST(SharedPtr, AssignmentTakesTheNewReferenceFirst) {
  {
    shared_ptr<Counted> a(new Counted);
    shared_ptr<Counted>& same = a;
    a = same;  // self-assignment keeps the object
    ASSERT_TRUE(a);
    EXPECT_EQ(a.useCount(), 1);
    EXPECT_EQ(Counted::live.load(), 1);

    // The only reference to the new target lives inside the old one.
    a->next = shared_ptr<Counted>(new Counted);
    Counted* second = a->next.get();
    a = a->next;
    EXPECT_EQ(a.get(), second);
    EXPECT_EQ(a.useCount(), 1);
    EXPECT_EQ(Counted::live.load(), 1);

    shared_ptr<Counted> base = shared_ptr<Derived>(new Derived);
    EXPECT_EQ(base.useCount(), 1);
    EXPECT_EQ(Counted::live.load(), 2);

    shared_ptr<Counted> empty(nullptr);
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.useCount(), 1);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(SharedPtr, CopiesOnManyThreadsDeleteOnce) {
  for (int round = 0; round < 20; round++) {
    shared_ptr<Counted> p(new Counted);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([copy = p] {
        for (int i = 0; i < 500; i++) {
          shared_ptr<Counted> c = copy;
          shared_ptr<Counted> d;
          d = c;
        }
      });
    }
    p.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(Counted::live.load(), 0);
  }
}

// ---- Thread and WorkQueue ----

class BlockingThread : public Thread {
 public:
  ~BlockingThread() override { joinIfRunning(); }
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};

 protected:
  void run() override {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  }
};

TEST(Thread, DestroyedWhileRunningWarnsThenJoins) {
  hu::LogCapture log;
  auto t = std::make_unique<BlockingThread>();
  ASSERT_TRUE(t->start());
  EXPECT_FALSE(t->start());  // a running thread is not started twice
  std::atomic<bool>* release = &t->release;
  std::thread releaser([release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release->store(true);
  });
  t.reset();  // blocks in the join until the releaser lets run() end
  releaser.join();
  EXPECT_TRUE(log.contains("went out of scope while running!", "ProjReceiver"));
}

TEST(Thread, JoinOnlyAfterStart) {
  BlockingThread t;
  EXPECT_FALSE(t.join());
  ASSERT_TRUE(t.start());
  t.release = true;
  EXPECT_TRUE(t.join());
  EXPECT_TRUE(t.finished.load());
  EXPECT_FALSE(t.join());
}

struct Rendezvous : WorkItem {
  std::atomic<int>* arrived;
  std::atomic<int>* ran;
  void run() override {
    (*arrived)++;
    // Both workers must be inside an item at once.
    waitFor([&] { return arrived->load() >= 2; }, 2000);
    (*ran)++;
  }
};

TEST(WorkQueue, TwoWorkersRunItemsTogetherAndShutDown) {
  std::atomic<int> arrived{0}, ran{0};
  WorkQueue q(2);
  ASSERT_TRUE(q.start());
  q.setName("THREAD_101");
  for (int i = 0; i < 2; i++) {
    auto* item = new Rendezvous;
    item->arrived = &arrived;
    item->ran = &ran;
    q.queueWork(shared_ptr<WorkItem>(item));
  }
  ASSERT_TRUE(waitFor([&] { return ran.load() == 2; }));
  EXPECT_EQ(arrived.load(), 2);
  auto done = std::async(std::launch::async, [&] { q.shutdown(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Work queued after shutdown stays queued and is released with the queue.
  auto* late = new Rendezvous;
  late->arrived = &arrived;
  late->ran = &ran;
  q.queueWork(shared_ptr<WorkItem>(late));
  EXPECT_EQ(ran.load(), 2);
}

TEST(WorkQueue, DestroyedWithoutShutdownWarnsAndStops) {
  hu::LogCapture log;
  {
    WorkQueue q(1);
    ASSERT_TRUE(q.start());
  }
  EXPECT_TRUE(log.contains("Workqueue went out of scope without calling shutdown!"));
}

// ---- Transport ----

// Replays scripted read results.
class ScriptTransport : public Transport {
 public:
  explicit ScriptTransport(std::vector<int> script)
      : Transport(shared_ptr<ProjReceiver>(new ProjReceiver)), mScript(std::move(script)) {}
  void abortReads() override {}
  int read(uint8_t* buf, size_t len) override {
    calls++;
    if (stopAfter >= 0 && calls > stopAfter) requestStop();
    if (mScript.empty()) return -2;
    int r = mScript.front();
    mScript.erase(mScript.begin());
    if (r > 0) {
      r = std::min<int>(r, static_cast<int>(len));
      memset(buf, 'x', static_cast<size_t>(r));
    }
    return r;
  }
  int write(const uint8_t*, size_t len) override { return static_cast<int>(len); }
  int calls = 0;
  int stopAfter = -1;

 private:
  std::vector<int> mScript;
};

TEST(Transport, ReadOrFailRetriesUntilDataErrorOrStop) {
  struct Case {
    const char* name;
    std::vector<int> script;
    int stopAfter;
    bool ok;
    int calls;
    bool fatalLine;
  } cases[] = {
      {"retries -2 until data", {-2, -2, -2, 2, -2, 2}, -1, true, 6, false},
      {"fatal error", {-2, 1, -1}, -1, false, 3, true},
      {"stop while retrying", {-2, -2, -2, -2, -2, -2, -2, -2}, 3, false, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture log;
    ScriptTransport t(c.script);
    t.stopAfter = c.stopAfter;
    uint8_t buf[4];
    EXPECT_EQ(t.readOrFail(buf, sizeof(buf)), c.ok);
    EXPECT_EQ(t.calls, c.calls);
    EXPECT_EQ(log.contains("Encountered fatal error on read."), c.fatalLine);
  }
}

TEST(Transport, StartIsTrueOnlyWithBothThreads) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  WiredReceiver w;
  SocketTransport t(w.rx, fds[1]);
  // The writer is already running, so starting it again fails.
  ASSERT_TRUE(t.writerThread().start());
  EXPECT_FALSE(t.start());
  EXPECT_TRUE(t.isStopRequested());
  EXPECT_FALSE(t.readerThread().isRunning());  // the one that started was joined
  close(fds[0]);
}

TEST(Transport, ZeroPayloadLengthStopsTheReader) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  hu::LogCapture log;
  WiredReceiver w;
  SocketTransport t(w.rx, fds[1]);
  ASSERT_TRUE(t.start());
  const uint8_t header[4] = {0, FRAG_UNFRAGMENTED, 0, 0};
  ASSERT_EQ(write(fds[0], header, 4), 4);
  ASSERT_TRUE(waitFor([&] { return t.isStopRequested(); }));
  t.waitForExit();
  EXPECT_TRUE(log.contains(
      "Bad payload length 0. Shutting down due to potential framing error.", "ProjReceiver"));
  EXPECT_TRUE(log.contains("Reader thread exiting."));
  EXPECT_TRUE(log.contains("Writer thread exiting."));
  EXPECT_TRUE(log.contains("Reader thread joined"));
  close(fds[0]);
}

// Holds the writer in its first write until released; then writes at most
// `step` bytes a call, or answers `result` (-1 refused, -2 stalled). Keeps
// every byte written.
class GatedTransport : public Transport {
 public:
  explicit GatedTransport(const shared_ptr<ProjReceiver>& rx) : Transport(rx) {}
  ~GatedTransport() override {
    requestStop();
    release();
    waitForExit();
  }
  void abortReads() override { mAborted.store(true); }
  int read(uint8_t*, size_t) override {
    if (mAborted.load()) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return -2;
  }
  int write(const uint8_t* buf, size_t len) override {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    if (result != 0) return result;
    const size_t n = std::min(len, step);
    written.insert(written.end(), buf, buf + n);
    return static_cast<int>(n);
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return entered; });
  }
  void release(int r = 0) {
    std::lock_guard<std::mutex> l(mu);
    result = r;
    open = true;
    cv.notify_all();
  }
  std::vector<fakephone::WireFrame> frames() {
    std::lock_guard<std::mutex> l(mu);
    fakephone::FrameDecoder d;
    d.feed(written.data(), written.size());
    std::vector<fakephone::WireFrame> out;
    fakephone::WireFrame f;
    while (d.next(&f)) out.push_back(f);
    EXPECT_EQ(d.buffered(), 0u) << "a frame cut short";
    return out;
  }

  size_t step = 100;

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  int result = 0;
  Bytes written;
  std::atomic<bool> mAborted{false};
};

// The stop comes while the writer holds half of a frame of channel 3: that
// frame is finished, then what waits on the control channel goes, and the
// rest of channel 3's message stays behind.
TEST(Transport, StopFinishesTheFrameInHandThenSendsTheControlQueue) {
  hu::LogCapture log;
  WiredReceiver w;
  ASSERT_EQ(w.cm().registerChannel(3, 0), STATUS_SUCCESS);
  const Bytes big(20000, 0x33);  // two frames
  const Bytes bye{0x00, 0x0F, 0x08, 0x01};
  const Bytes more{0x00, 0x0B, 0x08, 0x02};
  ASSERT_EQ(w.cm().queueOutgoingUnencrypted(3, false, big.data(), big.size()), STATUS_SUCCESS);
  GatedTransport t(w.rx);
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.waitEntered());
  ASSERT_EQ(w.cm().queueOutgoingUnencrypted(0, false, bye.data(), bye.size()), STATUS_SUCCESS);
  ASSERT_EQ(w.cm().queueOutgoingUnencrypted(0, false, more.data(), more.size()), STATUS_SUCCESS);
  t.requestStop();
  t.release();
  t.waitForExit();
  const auto frames = t.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].channel, 3);
  EXPECT_EQ(frames[0].frag(), fakephone::kFragFirst);
  EXPECT_EQ(frames[0].payload, Bytes(big.begin(), big.begin() + fakephone::kMaxFramePayload));
  EXPECT_EQ(frames[1].channel, 0);
  EXPECT_EQ(frames[1].payload, bye);
  EXPECT_EQ(frames[2].channel, 0);
  EXPECT_EQ(frames[2].payload, more);
  EXPECT_TRUE(log.contains("Stop: the queued control frames went out before closing."));
}

// A link that takes nothing more, or refuses the write: the stop ends within
// its bound either way, and says why the control frames stayed behind. The
// bound is on the clock seam: virtual time is moved to it for the stalled
// link and stands still there; a refused write ends the stop with no time at
// all. A stop that waited longer would never end, whatever the load.
TEST(Transport, StopOnAStalledOrFailedLinkEndsWithinTheBound) {
  struct Case {
    const char* name;
    int result;
    const char* line;
  } cases[] = {
      {"stalled", -2, "Stop: queued control frames not sent within 500 ms, closing anyway."},
      {"refused", -1, "Stop: the link failed before the queued control frames went out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu::VirtualClock clock;
    hu::LogCapture log;
    WiredReceiver w;
    const Bytes bye{0x00, 0x0F, 0x08, 0x01};
    ASSERT_EQ(w.cm().queueOutgoingUnencrypted(0, false, bye.data(), bye.size()), STATUS_SUCCESS);
    GatedTransport t(w.rx);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.waitEntered());
    t.requestStop();
    t.release(c.result);
    if (c.result == -2) clock.advance_ms(Transport::kStopSendMs);
    int64_t ms = 0;
    EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { t.waitForExit(); }, &ms))
        << "the stop waited past its bound";
    printf("%s: the stop took %lld ms of real time\n", c.name, (long long)ms);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(t.frames().empty());
  }
}

// A socket to a phone that reads nothing: a write that would block answers
// -2 at once; the writer may wait on the socket (writeFd) or not.
class DontWaitTransport : public Transport {
 public:
  DontWaitTransport(const shared_ptr<ProjReceiver>& rx, int fd, bool namesFd)
      : Transport(rx), mFd(fd), mNamesFd(namesFd) {}
  ~DontWaitTransport() override {
    requestStop();
    waitForExit();
  }
  void abortReads() override { mAborted.store(true); }
  int read(uint8_t*, size_t) override {
    if (mAborted.load()) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return -2;
  }
  int write(const uint8_t* buf, size_t len) override {
    ssize_t n = send(mFd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN ? -2 : -1;
  }
  int writeFd() const override { return mNamesFd ? mFd : -1; }

 private:
  int mFd;
  bool mNamesFd;
  std::atomic<bool> mAborted{false};
};

int64_t threadCpuNs(pthread_t t) {
  clockid_t c;
  timespec ts{};
  if (pthread_getcpuclockid(t, &c) != 0 || clock_gettime(c, &ts) != 0) return -1;
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A phone that reads nothing fills the socket: the writer waits for room
// (or the stop) instead of trying again at once, and a stop's last sends
// wait out their bound the same way; then it ends.
TEST(Transport, WriterWaitsForRoomOrTheStopWithoutSpinning) {
  struct Case {
    const char* name;
    bool namesFd;
    bool beforeStop;  // the writer waits on the socket before the stop too
  } cases[] = {{"names its socket", true, true}, {"waits in its write", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture log;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int small = 4096;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    WiredReceiver w;
    ASSERT_EQ(w.cm().registerChannel(3, 0), STATUS_SUCCESS);
    const Bytes big(200000, 0x33);
    ASSERT_EQ(w.cm().queueOutgoingUnencrypted(3, false, big.data(), big.size()), STATUS_SUCCESS);
    DontWaitTransport t(w.rx, fds[1], c.namesFd);
    ASSERT_TRUE(t.start());
    // The socket is full: the writer has nowhere to put the rest.
    ASSERT_TRUE(waitFor([&] {
      pollfd p{fds[1], POLLOUT, 0};
      return poll(&p, 1, 0) == 0;
    }));
    const pthread_t writer = t.writerThread().id();
    if (c.beforeStop) {
      const int64_t before = threadCpuNs(writer);
      ASSERT_GE(before, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_LT(threadCpuNs(writer) - before, 50 * 1000000LL) << "before the stop";
    }
    const int64_t before = threadCpuNs(writer);
    ASSERT_GE(before, 0);
    const auto stopped = std::chrono::steady_clock::now();
    t.requestStop();
    // Read within the stop's 500 ms bound, while the writer still waits
    // (once it ended its CPU clock can no longer be read).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t during = threadCpuNs(writer);
    const auto read_after = std::chrono::steady_clock::now() - stopped;
    // The last sends' bound passes.
    ASSERT_TRUE(waitFor([&] { return log.contains("Stop: queued control frames not sent within 500 ms"); }, 10000));
    if (during >= 0)
      EXPECT_LT(during - before, 60 * 1000000LL) << "during the stop";
    else  // only a machine so loaded that the bound passed meanwhile
      EXPECT_GE(read_after, std::chrono::milliseconds(500)) << "the writer ended before its stop's bound";
    t.waitForExit();
    close(fds[0]);
    close(fds[1]);
  }
}

// A receiver shut down before its link stops hands the writer nothing more:
// the writer sleeps until the stop instead of waking on a period to look,
// and the stop still ends it.
TEST(Transport, WriterOfAStoppedReceiverSleepsUntilTheStop) {
  hu::LogCapture log;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  WiredReceiver w;
  w.cm().shutdown();
  SocketTransport t(w.rx, fds[1]);
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.writerThread().setName("idle-writer"));
  const long before = hu::test::process_wakeups(getpid(), "idle-writer");
  ASSERT_GE(before, 0);
  // The window only bounds the watch: what fails is a count of wake-ups.
  EXPECT_FALSE(waitFor([&] { return hu::test::process_wakeups(getpid(), "idle-writer") - before >= 10; }, 500))
      << "the writer woke while nothing came";
  t.requestStop();
  t.waitForExit();
  EXPECT_TRUE(log.contains("Writer thread exiting."));
  close(fds[0]);
}

}  // namespace

// Frame-sized blocks are reused, not handed back to the allocator each time;
// small and oversized blocks are plain allocations.
TEST(IoBufferBlocks, FrameSizedBlocksAreReused) {
  IoBuffer a(16136);
  ASSERT_NE(a.data(), nullptr);
  uint8_t* block = a.data();
  memset(block, 0x5A, a.size());
  a.reset();
  IoBuffer b(8000);
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(b.size(), 8000u);
  EXPECT_EQ(b.length(), 8000u);
  ASSERT_TRUE(b.setWindow(100, 200));
  EXPECT_EQ(b.raw(), block + 100);
  EXPECT_FALSE(b.setWindow(0, 8001));
  IoBuffer small(16), big(70000);
  EXPECT_NE(small.data(), nullptr);
  EXPECT_NE(big.data(), nullptr);
  big.data()[69999] = 1;  // the whole block is there
}
