/*
 * Exercises the record type, its bounded queue and stack, the mutex helpers, the message printer
 * and the thread base class directly, without a node or socket. Containers are fed records built
 * from text; they store copies, and a popped record is a heap object the test must delete. Printer
 * checks send descriptor 1 to a temporary file and compare what was written. Thread checks
 * contrast a launch that waits for the body with one that detaches it.
 */
#include <nbus/NBusCmd.h>
#include <nbus/Thread.h>

#include <gtest/gtest.h>
#include <hu/forkserver.h>
#include <hu/logcapture.h>

#include <atomic>
#include <set>
#include <stdio.h>
#include <string.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Copies the text without its terminator, so "abc" gives size 3. The default type 1 differs from
// the 18 of an empty record.
NBUS_CMD record(const char* text, int type = 1) {
  NBUS_CMD r((unsigned)strlen(text));
  memcpy(r.data, text, strlen(text));
  r.type = type;
  return r;
}

std::string textOf(const NBUS_CMD* r) {
  return std::string(reinterpret_cast<const char*>(r->data), r->size);
}

TEST(Records, DefaultsAndDeepCopies) {
  NBUS_CMD empty;
  EXPECT_EQ(nullptr, empty.data);
  EXPECT_EQ(0, empty.size);
  EXPECT_EQ(18, empty.type);

  NBUS_CMD a = record("abc", 12);
  a.spare = 7;
  NBUS_CMD b(a);
  // Changing the source after the copy shows that b has its own buffer; a shared one would read
  // "Xbc".
  a.data[0] = 'X';
  EXPECT_EQ("abc", textOf(&b));
  EXPECT_EQ(12, b.type);
  EXPECT_EQ(7, b.spare);
  // Index 3 is one past the size, so the buffer holds size + 1 bytes.
  EXPECT_EQ(0, b.data[3]) << "a zero byte follows the data";
  auto& same = b;
  b = same;  // self-assignment keeps the data
  EXPECT_EQ("abc", textOf(&b));
  b = empty;
  EXPECT_EQ(nullptr, b.data);
  EXPECT_EQ(0, b.size);
}

TEST(Queue, CapacityTwoRefusesThirdAndPopsOldest) {
  NBUS_CMD_QUEUE q(2);
  NBUS_CMD r1 = record("one"), r2 = record("two"), r3 = record("three");
  EXPECT_EQ(1, q.push(r1));
  EXPECT_EQ(2, q.push(r2));
  EXPECT_EQ(2, q.push(r3)) << "full: nothing stored, capacity returned";
  NBUS_CMD* p = q.pop();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("one", textOf(p));
  delete p;
  // Here 2 means stored (one left plus one new), the same value as the refusal above; only the
  // pops below tell them apart.
  EXPECT_EQ(2, q.push(r3)) << "room again after a pop";
  p = q.pop();
  EXPECT_EQ("two", textOf(p));
  delete p;
  p = q.pop();
  EXPECT_EQ("three", textOf(p));
  delete p;
  EXPECT_EQ(nullptr, q.pop());
}

// tryPush says whether it stored the record: push's result is the capacity
// both when it filled the queue and when it found it full.
TEST(Queue, TryPushSaysWhetherItStored) {
  NBUS_CMD_QUEUE q(2);
  NBUS_CMD r1 = record("one"), r2 = record("two"), r3 = record("three");
  EXPECT_TRUE(q.tryPush(r1));
  EXPECT_EQ(2, q.push(r2)) << "filled";
  EXPECT_FALSE(q.tryPush(r3));
  EXPECT_EQ(2, q.getSize());
  // Drops "one", so "two" is now the oldest and r3 goes in behind it.
  delete q.pop();
  EXPECT_TRUE(q.tryPush(r3));
  NBUS_CMD* p = q.pop();
  EXPECT_EQ("two", textOf(p));
  delete p;
  p = q.pop();
  EXPECT_EQ("three", textOf(p));
  delete p;
}

TEST(Queue, QueuedCopyIsIndependentAndWrapsAround) {
  NBUS_CMD_QUEUE q(3);
  // Five push-and-pop rounds on a capacity of 3 take the positions past the end of the storage.
  for (int round = 0; round < 5; round++) {
    NBUS_CMD r = record("abc");
    q.push(r);
    r.data[0] = 'Z';
    NBUS_CMD* p = q.pop();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("abc", textOf(p));
    delete p;
  }
  NBUS_CMD r = record("x");
  q.push(r);
  q.push(r);
  q.clear();
  EXPECT_EQ(0, q.getSize());
  EXPECT_EQ(nullptr, q.pop());
}

TEST(Queue, ConcurrentProducersLoseNothing) {
  constexpr int kThreads = 4, kEach = 500;
  // Room for all 2000 records, so no push can be refused however late the draining starts.
  NBUS_CMD_QUEUE q(kThreads * kEach);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; t++) {
    producers.emplace_back([&q, t] {
      for (int i = 0; i < kEach; i++) {
        NBUS_CMD r(4);
        // Unique across threads, and v / kEach gives back the producer: thread 2 with i = 5 sends
        // 1005, and 1005 / 500 is 2.
        int v = t * kEach + i;
        memcpy(r.data, &v, 4);
        q.push(r);
      }
    });
  }
  std::set<int> seen;
  // Starts at -1 so that producer 0's first value, 0, still counts as greater.
  std::vector<int> lastPerThread(kThreads, -1);
  auto drain = [&] {
    while (NBUS_CMD* p = q.pop()) {
      int v;
      memcpy(&v, p->data, 4);
      EXPECT_TRUE(seen.insert(v).second);
      // Each producer's records come out in its own order.
      EXPECT_GT(v, lastPerThread[v / kEach]);
      lastPerThread[v / kEach] = v;
      delete p;
    }
  };
  // Drains while the producers still run, so that push and pop overlap; yielding lets them fill an
  // empty queue.
  while (seen.size() < (size_t)kThreads * kEach) {
    drain();
    if (seen.size() < (size_t)kThreads * kEach) std::this_thread::yield();
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ((size_t)kThreads * kEach, seen.size());
}

TEST(Stack, LastInFirstOutAndPopclear) {
  NBUS_CMD_STACK s(3);
  NBUS_CMD a = record("a"), b = record("b"), c = record("c"), d = record("d");
  EXPECT_EQ(1, s.push(a));
  EXPECT_EQ(2, s.push(b));
  EXPECT_EQ(3, s.push(c));
  // Full: the capacity comes back and d is not stored, so the next pop gives "c".
  EXPECT_EQ(3, s.push(d));
  NBUS_CMD* p = s.pop();
  EXPECT_EQ("c", textOf(p));
  delete p;
  s.push(c);
  // Returns the top record and discards "a" and "b" beneath it.
  p = s.popclear();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("c", textOf(p));
  delete p;
  EXPECT_EQ(0, s.getSize());
  EXPECT_EQ(nullptr, s.pop());
  EXPECT_EQ(nullptr, s.popclear());
}

TEST(LockHelpers, CreateLockedIsHeldByCreator) {
  pthread_mutex_t* m = Lock::createMutex(true);
  int otherTry = 0;
  // Tried from another thread because the creator already holds it; the join makes otherTry
  // readable here without a race.
  std::thread([&] { otherTry = pthread_mutex_trylock(m); }).join();
  EXPECT_EQ(EBUSY, otherTry);
  EXPECT_EQ(0, Lock::unlockMutex(m));
  std::thread([&] {
    otherTry = pthread_mutex_trylock(m);
    if (otherTry == 0) pthread_mutex_unlock(m);
  }).join();
  EXPECT_EQ(0, otherTry);
  EXPECT_EQ(0, Lock::deleteMutex(m));
  EXPECT_EQ(0, Lock::deleteMutex(Lock::createMutex(true))) << "a held mutex is released first";
}

// Runs fn with standard output going to a file; returns what was printed.
std::string captureStdout(const std::function<void()>& fn) {
  // Text buffered earlier must go to the real output, not into the capture.
  fflush(stdout);
  char path[] = "/tmp/nbus-stdout-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  // Must come before descriptor 1 is restored, or buffered text would miss the file.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buf[4096];
  // Descriptor 1 shared this file offset, so it stands at the end of what was printed.
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  close(fd);
  unlink(path);
  return out;
}

TEST(PrintMessage, PrefixTableAndLinesDoNotInterleave) {
  struct Case {
    int level;
    const char* word;
  } cases[] = {{-1, "ERROR"}, {0, "WARN"}, {1, "INFO"}, {2, "DEBUG"}, {7, ""}};
  for (const Case& c : cases) {
    std::string out = captureStdout([&] { NBUS_PrintMessage(c.level, "bus.cpp", 7, "v=%d", 42); });
    EXPECT_EQ(std::string("[") + c.word + " line 7 at bus.cpp] v=42\n", out);
  }
  std::string longFile(200, 'f');
  std::string out = captureStdout([&] { NBUS_PrintMessage(1, longFile.c_str(), 1, "x"); });
  // 79 characters of prefix, then "x" and the newline: 81.
  EXPECT_EQ(79u + 2u, out.size()) << "prefix cut to 79 characters";

  out = captureStdout([] {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
      ts.emplace_back([t] {
        for (int i = 0; i < 50; i++) NBUS_PrintMessage(2, "t.cpp", t, "%s", "abcdefghij");
      });
    for (auto& t : ts) t.join();
  });
  size_t lines = 0, pos = 0;
  while ((pos = out.find('\n', pos)) != std::string::npos) {
    lines++;
    pos++;
  }
  EXPECT_EQ(200u, lines);
  // Four threads print 50 lines each; a prefix directly after another message's text would mean
  // its newline came late.
  EXPECT_EQ(std::string::npos, out.find("abcdefghij[")) << "lines interleaved";
}

// Name and detach mode are set in the constructor, so both are in place before launch.
class Named : public Thread {
 public:
  explicit Named(bool detach) {
    setThreadName("unit-thread");
    mDetach = detach;
  }
  // Atomic because a detached body writes it while the test reads it.
  std::atomic<bool> ran{false};

 protected:
  void threadBody() override { ran = true; }
};

TEST(ThreadBase, DetachedLogsStartAndJoinedBlocks) {
  hu::LogCapture cap;
  Named joined(false);
  EXPECT_EQ(0, joined.launch());
  EXPECT_TRUE(joined.ran) << "a joined thread has finished when launch returns";
  EXPECT_FALSE(cap.contains("Start Thread"));

  Named detached(true);
  EXPECT_EQ(0, detached.launch());
  auto found = cap.find("Start Thread, Object: unit-thread, ID: ");
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(ANDROID_LOG_INFO, found[0].priority);
  EXPECT_NE(std::string::npos,
            found[0].text.find(std::to_string((unsigned long)detached.getThreadId())));
  // The wait also keeps the object alive until its detached body has set the flag.
  EXPECT_TRUE(hu::test::eventually_true([&] { return detached.ran.load(); }));
}

}  // namespace
