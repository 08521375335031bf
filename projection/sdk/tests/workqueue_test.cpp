// The media work queue: order and release rules, surplus wake-ups, shutdown.
#include <aap/aap_workqueue.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kWait = std::chrono::seconds(10);

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  std::atomic<int> destroyed{0};

  void add(const std::string& n) {
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(n);
    cv.notify_all();
  }
  bool waitRan(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kWait, [&] { return ran.size() >= n; });
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> l(mu);
    return ran;
  }
};

class Item : public proj::WorkItem {
 public:
  Item(Recorder* r, std::string name) : r_(r), name_(std::move(name)) {}
  ~Item() override { r_->destroyed++; }
  void run() override { r_->add(name_); }

 private:
  Recorder* r_;
  std::string name_;
};

// A step of a scenario: b X buffer, f X buffer at front, q X queue,
// F finish all, d drop oldest, w N wait until N items ran.
struct Scenario {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> order;  // what ran, at the end
  size_t left;                     // items still stored at the end
};

class WorkQueueOrder : public ::testing::TestWithParam<Scenario> {};

TEST_P(WorkQueueOrder, RunsWhatWasReleasedInStoredOrder) {
  const Scenario& s = GetParam();
  Recorder rec;
  AapWorkQueue q(1);
  ASSERT_TRUE(q.start());
  for (const std::string& st : s.steps) {
    const std::string arg = st.size() > 2 ? st.substr(2) : "";
    proj::shared_ptr<proj::WorkItem> item(new Item(&rec, arg));
    switch (st[0]) {
      case 'b': q.bufferWorkItem(item); break;
      case 'f': q.bufferWorkItemAtFront(item); break;
      case 'q': q.queueWork(item); break;
      case 'F': q.finishAllWorkItems(); break;
      case 'd': q.deQueueOldestFrame(); break;
      case 'w': ASSERT_TRUE(rec.waitRan(std::stoul(arg))) << st; break;
      default: FAIL() << st;
    }
  }
  ASSERT_TRUE(rec.waitRan(s.order.size()));
  EXPECT_EQ(rec.order(), s.order);
  EXPECT_EQ(q.currentBufferSize(), s.left);
  q.shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkQueueOrder,
    ::testing::Values(
        Scenario{"BufferedThenReleased", {"b A", "b B", "b C", "F"}, {"A", "B", "C"}, 0},
        // A queued item releases the oldest stored one, not itself.
        Scenario{"QueueBehindBuffered",
                 {"b A", "b B", "q C", "w 1", "q D", "w 2"},
                 {"A", "B"},
                 2},
        Scenario{"QueueBehindBufferedThenFinish",
                 {"b A", "b B", "q C", "w 1", "q D", "w 2", "F"},
                 {"A", "B", "C", "D"},
                 0},
        Scenario{"FrontOfEmpty", {"f X", "b A", "F"}, {"X", "A"}, 0},
        Scenario{"FrontOfStored", {"b A", "b B", "f X", "F"}, {"X", "A", "B"}, 0},
        Scenario{"DropOnEmptyDoesNothing", {"d", "q A"}, {"A"}, 0},
        Scenario{"DropOldestUnreleased", {"b A", "b B", "d", "F"}, {"B"}, 0},
        Scenario{"PlainQueue", {"q A", "q B", "q C"}, {"A", "B", "C"}, 0}),
    [](const auto& p) { return std::string(p.param.name); });

class Gate : public proj::WorkItem {
 public:
  explicit Gate(Recorder* r) : r_(r) {}
  void run() override {
    r_->add("gate");
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, kWait, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }

 private:
  Recorder* r_;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// Released items stand ahead of kept ones and stay released: storing at the
// front, dropping and releasing all act on the kept items only, so a second
// release does not let a later kept item slip out, and a drop never takes an
// item the worker was given.
TEST(WorkQueue, KeptItemsStayBehindReleasedOnes) {
  hu::LogCapture log;
  Recorder rec;
  auto* gate = new Gate(&rec);
  AapWorkQueue q(1);
  ASSERT_TRUE(q.start());
  q.queueWork(proj::shared_ptr<proj::WorkItem>(gate));
  ASSERT_TRUE(rec.waitRan(1));  // the worker is held inside the gate
  auto item = [&](const char* n) { return proj::shared_ptr<proj::WorkItem>(new Item(&rec, n)); };
  q.queueWork(item("A"));  // released, waiting for the worker
  q.bufferWorkItem(item("B"));
  q.bufferWorkItem(item("C"));
  EXPECT_EQ(q.keptCount(), 2u);
  q.deQueueOldestFrame();  // B, not A
  q.bufferWorkItemAtFront(item("X"));  // behind A, ahead of C
  q.finishAllWorkItems();
  q.finishAllWorkItems();  // nothing left to release
  EXPECT_EQ(q.keptCount(), 0u);
  q.bufferWorkItem(item("D"));  // kept: the second release gave it nothing
  gate->release();
  ASSERT_TRUE(rec.waitRan(4));
  EXPECT_EQ(q.currentBufferSize(), 1u);
  EXPECT_EQ(q.keptCount(), 1u);
  q.finishAllWorkItems();
  ASSERT_TRUE(rec.waitRan(5));
  EXPECT_EQ(rec.order(), (std::vector<std::string>{"gate", "A", "X", "C", "D"}));
  EXPECT_FALSE(log.contains("woke up without a released item"));
  q.shutdown();
  EXPECT_TRUE(log.contains("Shutting down audio data work queue\n", "AAP_WORKQUEUE"));
}

TEST(WorkQueue, ShutdownRunsNothingStillQueued) {
  Recorder rec;
  auto* gate = new Gate(&rec);
  proj::shared_ptr<proj::WorkItem> gateRef(gate);
  {
    AapWorkQueue q(1);
    ASSERT_TRUE(q.start());
    q.queueWork(gateRef);
    ASSERT_TRUE(rec.waitRan(1));  // the worker is inside the gate
    q.queueWork(proj::shared_ptr<proj::WorkItem>(new Item(&rec, "B")));
    q.queueWork(proj::shared_ptr<proj::WorkItem>(new Item(&rec, "C")));
    q.bufferWorkItem(proj::shared_ptr<proj::WorkItem>(new Item(&rec, "D")));
    std::thread opener([&] {
      const auto end = std::chrono::steady_clock::now() + kWait;
      while (!q.isShuttingDown() && std::chrono::steady_clock::now() < end) sched_yield();
      gate->release();
    });
    q.shutdown();
    opener.join();
    EXPECT_EQ(rec.order(), std::vector<std::string>{"gate"});
    EXPECT_EQ(q.getWorkqueueThreadId(), pthread_t{});
    EXPECT_EQ(rec.destroyed.load(), 0);  // the queue still holds them
  }
  EXPECT_EQ(rec.destroyed.load(), 3);
}

TEST(WorkQueue, StartTwiceNamesAndDestructorShutsDown) {
  hu::LogCapture log;
  Recorder rec;
  {
    AapWorkQueue q(1);
    EXPECT_EQ(q.getWorkqueueThreadId(), pthread_t{});
    ASSERT_TRUE(q.start());
    const pthread_t id = q.getWorkqueueThreadId();
    EXPECT_NE(id, pthread_t{});
    EXPECT_TRUE(q.start());
    EXPECT_TRUE(log.contains("Already created the WorkQueue thread\n"));
    EXPECT_EQ(q.getWorkqueueThreadId(), id);  // one set of workers
    q.setName("THREAD_400");
    char name[32] = {0};
    ASSERT_EQ(pthread_getname_np(id, name, sizeof name), 0);
    EXPECT_STREQ(name, "THREAD_400-0");
    q.queueWork(proj::shared_ptr<proj::WorkItem>(new Item(&rec, "A")));
    ASSERT_TRUE(rec.waitRan(1));
  }
  EXPECT_TRUE(log.contains("Workqueue went out of scope without calling shutdown!\n"));
  EXPECT_TRUE(log.contains("Shutting down audio data work queue\n"));
}

}  // namespace
