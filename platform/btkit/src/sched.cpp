// Cooperative scheduler of the host stack kit.
#include <ovk/kittest.h>
#include <ovk/sched.h>
#include <ovk/types.h>

#include <hu/clock.h>
#include <log/log.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

#include "kit_internal.h"

#undef LOG_TAG
// Runs tasks as message handlers, one thread per segment, so tasks of one segment never run at the
// same time and share their queues without a lock. OvkSchedInit builds a segment from the task
// table, OvkSchedStart runs the segments and blocks until they end, and OvkSchedDeinit then frees
// them. On its thread a segment loops over messages from other threads, due timers, raised bgints
// and one handler call, and waits on its condition variable when nothing is left. Other threads
// reach it only through the cross queue, under mu, or through atomics and the waker thread. The
// thread-local t_task and t_current tell the API calls which task is running.
#define LOG_TAG "ovk_sched"

#pragma weak RegisterSchedulerTasks

namespace {

struct Msg {
  uint16_t primClass;
  void* message;
};

// One row of the task table plus its queue. t_task points into OvkSched::tasks, so that vector
// must be complete before the segment's thread starts: a later push_back could move the entries.
struct Task {
  uint16_t* queueVar = nullptr;
  OvkSchedTaskFn init = nullptr, deinit = nullptr, handler = nullptr;
  std::string name;
  uint16_t queue = OVK_SCHED_QUEUE_NONE;
  void* instance = nullptr;
  std::deque<Msg> messages;  // touched only on the segment's thread
};

// A one-shot timer. owner is the queue that was current when it was set, and order breaks ties
// between equal deadlines.
struct Timer {
  uint32_t id;
  int64_t deadline;
  uint64_t order;
  OvkSchedTimerFn callback;
  uint16_t value;
  void* pointer;
  uint16_t owner;
};

// An interrupt-like callback with a pending flag. Raises that arrive before the segment gets to it
// merge into one call of fn.
struct Bgint {
  uint16_t segment;
  OvkSchedBgintFn fn;
  void* argument;
  std::atomic<int> pending{0};
};

}  // namespace

// State of one segment. Fields marked "under mu" are shared with senders, the waker and
// KitWaitIdle; tasks' messages and timers belong to the segment's thread and take no lock.
struct OvkSched {
  uint16_t segment = 0;
  int pass = 0;  // 0 counting, 1 recording
  uint16_t counted = 0;
  std::vector<Task> tasks;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  std::deque<std::pair<uint16_t, Msg>> cross;  // under mu
  bool idle = false;                           // under mu
  bool sleeping = false;                       // under mu: in OvkThreadSleep
  int64_t idleUntil = INT64_MAX;               // under mu: next timer while idle
  bool running = false;                        // under mu
  // Quick check for RunBgints: set after some Bgint::pending of this segment, so a round without
  // raises skips the scan of g_bgints.
  std::atomic<int> bgRaised{0};
  std::vector<Timer> timers;  // on the thread only
  uint64_t timerOrder = 0;
  size_t next = 0;  // round-robin position
  pthread_t thread{};
};

namespace {

OvkSched* g_segments[OVK_SCHED_SEGMENTS];
std::atomic<OvkSchedExternalSendFn> g_external{nullptr};
std::atomic<OvkSchedMessageFreeFn> g_free{nullptr};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_wakerExit{false};
std::atomic<uint32_t> g_timerId{0};
sem_t g_wakeSem;
std::once_flag g_semOnce;

constexpr int kMaxBgints = 32;
Bgint g_bgints[kMaxBgints];
std::atomic<int> g_bgintCount{0};
std::mutex g_bgintMu;

// Set on segment threads only. t_segment decides whether a put may skip the lock and whether
// timers and sleep are available; t_task and t_current are set around each init, handler, deinit
// and timer callback.
thread_local OvkSched* t_segment = nullptr;
thread_local Task* t_task = nullptr;
thread_local uint16_t t_current = OVK_SCHED_QUEUE_NONE;

// Test bindings and table override.
struct Binding {
  OvkSchedTaskFn init, deinit, handler;
};
std::mutex g_testMu;
std::map<std::string, Binding> g_bindings;
void (*g_table)(OvkSched*) = nullptr;

void InitSem() {
  std::call_once(g_semOnce, [] { sem_init(&g_wakeSem, 0, 0); });
}

// Ends the life of a message that cannot be delivered: it is logged and freed, so the sender never
// gets it back.
void DropMessage(uint16_t queue, uint16_t primClass, void* message, const char* why) {
  ALOGE("message class 0x%04x to queue 0x%04x dropped: %s", primClass, queue, why);
  OvkSchedMessageFree(primClass, message);
}

// Wakes every segment thread; runs apart from the signal context.
void* WakerMain(void*) {
  for (;;) {
    while (sem_wait(&g_wakeSem) != 0 && errno == EINTR) {
    }
    if (g_wakerExit.load()) break;
    for (auto* s : g_segments) {
      if (!s) continue;
      pthread_mutex_lock(&s->mu);
      pthread_cond_broadcast(&s->cv);
      pthread_mutex_unlock(&s->mu);
    }
  }
  return nullptr;
}

// Ids come from one counter shared by the segments. It wraps after 32 bits, so the two reserved
// values are skipped on each lap.
uint32_t NextTimerId() {
  for (;;) {
    uint32_t id = ++g_timerId;
    if (id != OVK_SCHED_TIMER_INVALID && id != 0xFFFFFFFFu) return id;
  }
}

// Runs due timers by deadline, then by order of setting. With deadlines 5 ms (order 3), 5 ms
// (order 1) and 4 ms (order 7), the callbacks run as order 7, 1, 3. The list is searched anew
// after each callback, because a callback may set or cancel timers.
void RunTimers(OvkSched* s) {
  for (;;) {
    if (s->timers.empty()) return;
    int64_t now = hu_clock_monotonic_ns();
    size_t best = s->timers.size();
    for (size_t i = 0; i < s->timers.size(); i++) {
      const Timer& t = s->timers[i];
      if (t.deadline > now) continue;
      if (best == s->timers.size() || t.deadline < s->timers[best].deadline ||
          (t.deadline == s->timers[best].deadline && t.order < s->timers[best].order))
        best = i;
    }
    if (best == s->timers.size()) return;
    // Copied and erased before the callback runs: the callback may change the vector, and
    // cancelling its own id then finds nothing and returns 0.
    Timer t = s->timers[best];
    s->timers.erase(s->timers.begin() + best);
    // The callback runs as the task that set the timer, so OvkSchedCurrentQueue and
    // OvkSchedMessageGet inside it act on that task's queue.
    t_current = t.owner;
    t_task = nullptr;
    for (auto& task : s->tasks)
      if (task.queue == t.owner) t_task = &task;
    t.callback(t.value, t.pointer);
    t_task = nullptr;
    t_current = OVK_SCHED_QUEUE_NONE;
  }
}

void RunBgints(OvkSched* s) {
  // Cleared before the scan. OvkSchedBgintSet stores pending first and bgRaised second, so a raise
  // during the scan leaves bgRaised set for the next round; clearing it afterwards could lose that
  // raise.
  if (!s->bgRaised.exchange(0)) return;
  int n = g_bgintCount.load();
  for (int i = 0; i < n; i++) {
    Bgint& b = g_bgints[i];
    if (b.segment == s->segment && b.pending.exchange(0)) b.fn(b.argument);
  }
}

// Swaps the whole queue out under the lock and hands it out after unlocking. DropMessage may call
// the installed free function, which must not run with mu held, since it could put a message
// itself.
void MoveCrossMessages(OvkSched* s) {
  std::deque<std::pair<uint16_t, Msg>> taken;
  pthread_mutex_lock(&s->mu);
  taken.swap(s->cross);
  pthread_mutex_unlock(&s->mu);
  for (auto& [queue, m] : taken) {
    size_t index = queue & 0x7FF;
    if (index < s->tasks.size())
      s->tasks[index].messages.push_back(m);
    else
      DropMessage(queue, m.primClass, m.message, "no such task");
  }
}

// Calls at most one handler, so cross messages, timers and bgints get their turn between two
// calls. The search starts after the last task served: with four tasks, next at 2 and messages for
// tasks 1 and 3, task 3 runs first, next becomes 0, and task 1 follows. Without tasks the loop
// body, and so the modulo, is not reached.
bool RunOneHandler(OvkSched* s) {
  size_t n = s->tasks.size();
  for (size_t k = 0; k < n; k++) {
    size_t i = (s->next + k) % n;
    Task& task = s->tasks[i];
    if (task.messages.empty()) continue;
    s->next = (i + 1) % n;
    // A task without a handler would never take its message, and the loop would spin on it; it is
    // removed here instead.
    if (!task.handler) {
      Msg m = task.messages.front();
      task.messages.pop_front();
      DropMessage(task.queue, m.primClass, m.message, "task without handler");
      return true;
    }
    t_task = &task;
    t_current = task.queue;
    // A handler may leave its message for a later call (the control task
    // serves its deferred requests first); it is called again next round.
    task.handler(&task.instance);
    t_task = nullptr;
    t_current = OVK_SCHED_QUEUE_NONE;
    return true;
  }
  return false;
}

bool AnyQueued(OvkSched* s) {
  for (auto& t : s->tasks)
    if (!t.messages.empty()) return true;
  return false;
}

void* SegmentMain(void* arg) {
  OvkSched* s = static_cast<OvkSched*>(arg);
  t_segment = s;
  char name[16];
  snprintf(name, sizeof name, "sched-%u", s->segment);
  pthread_setname_np(pthread_self(), name);

  // Inits run in table order before any message is handled. What an init puts to a task of its own
  // segment waits in that task's queue until the last init has returned.
  for (auto& task : s->tasks) {
    t_task = &task;
    t_current = task.queue;
    if (task.init) task.init(&task.instance);
  }
  t_task = nullptr;
  t_current = OVK_SCHED_QUEUE_NONE;

  for (;;) {
    MoveCrossMessages(s);
    RunTimers(s);
    RunBgints(s);
    // Tested after timers and bgints but before handlers: a stop leaves queued messages where they
    // are, for the deinits to take or FreeSegment to drop.
    if (g_stop.load()) break;
    if (RunOneHandler(s)) continue;

    pthread_mutex_lock(&s->mu);
    // Tested again under mu, since a sender or a raise may have come in after the calls above.
    // From here to the wait mu is held, so a later one has to signal a thread that is already
    // waiting.
    bool work = !s->cross.empty() || s->bgRaised.load() || g_stop.load() || AnyQueued(s);
    int64_t deadline = INT64_MAX;
    for (auto& t : s->timers) deadline = std::min(deadline, t.deadline);
    // A timer already due skips the wait and goes round again. idleUntil tells KitWaitIdle when
    // this wait will end by itself.
    if (!work && deadline > hu_clock_monotonic_ns()) {
      s->idle = true;
      s->idleUntil = deadline;
      if (deadline == INT64_MAX)
        pthread_cond_wait(&s->cv, &s->mu);
      else
        hu_cond_wait_until(&s->cv, &s->mu, deadline);
      s->idle = false;
    }
    pthread_mutex_unlock(&s->mu);
  }

  // t_task is set here too, so a deinit can drain its own queue with OvkSchedMessageGet.
  for (auto& task : s->tasks) {
    t_task = &task;
    t_current = task.queue;
    if (task.deinit) task.deinit(&task.instance);
  }
  t_task = nullptr;
  t_current = OVK_SCHED_QUEUE_NONE;
  pthread_mutex_lock(&s->mu);
  s->running = false;
  pthread_mutex_unlock(&s->mu);
  t_segment = nullptr;
  return nullptr;
}

// Frees what was still queued, then the segment. It takes no lock, so the segment's thread must
// have ended.
void FreeSegment(OvkSched* s) {
  for (auto& task : s->tasks) {
    for (auto& m : task.messages) DropMessage(task.queue, m.primClass, m.message, "left queued");
    task.messages.clear();
  }
  for (auto& [queue, m] : s->cross) DropMessage(queue, m.primClass, m.message, "left queued");
  pthread_cond_destroy(&s->cv);
  pthread_mutex_destroy(&s->mu);
  delete s;
}

}  // namespace

// Returns the existing segment on a second call, and null for a segment out of range. Without a
// table the segment is still created, with no tasks.
extern "C" OvkSched* OvkSchedInit(uint16_t segment, uint32_t priority, uint32_t stackSize) {
  (void)priority;
  (void)stackSize;  // host threads keep the default stack: the sanitizers need more
  InitSem();
  if (segment >= OVK_SCHED_SEGMENTS) {
    ALOGE("OvkSchedInit: bad segment %u", segment);
    return nullptr;
  }
  if (g_segments[segment]) return g_segments[segment];
  // Only the choice of table is made under g_testMu. The table calls OvkSchedTaskRegister, which
  // takes the same non-recursive mutex, so calling it with the lock held would deadlock.
  void (*table)(OvkSched*);
  {
    std::lock_guard<std::mutex> lock(g_testMu);
    table = g_table ? g_table : RegisterSchedulerTasks;
  }
  OvkSched* s = new OvkSched();
  s->segment = segment;
  if (!table) {
    ALOGE("OvkSchedInit: no task table");
  } else {
    // The table runs twice: the first pass numbers the queues and fills the queue variables, the
    // second records the tasks. Both passes must register the same tasks in the same order, or the
    // numbers in the variables would point to other tasks.
    s->pass = 0;
    table(s);
    s->pass = 1;
    table(s);
  }
  g_segments[segment] = s;
  return s;
}

extern "C" void OvkSchedTaskRegister(uint16_t* queueVar, OvkSchedTaskFn init,
                                     OvkSchedTaskFn deinit, OvkSchedTaskFn handler,
                                     const char* name, OvkSched* instance, uint16_t segment) {
  // Entries for other segments are skipped, so one table can serve several segments and each
  // counts its own tasks from 0.
  if (!instance || segment != instance->segment) return;
  if (instance->pass == 0) {
    uint16_t queue = (uint16_t)(instance->counted++ | segment << OVK_SCHED_SEGMENT_SHIFT);
    if (queueVar) *queueVar = queue;
    return;
  }
  Task task;
  task.queueVar = queueVar;
  // The index is the low part of the queue number and the segment sits above it: the third task of
  // segment 0 gets queue 2. OvkSchedMessagePut takes the number apart again, with 0x7FF as the
  // index mask.
  task.queue = (uint16_t)(instance->tasks.size() | segment << OVK_SCHED_SEGMENT_SHIFT);
  task.name = name ? name : "";
  task.init = init;
  task.deinit = deinit;
  task.handler = handler;
  {
    std::lock_guard<std::mutex> lock(g_testMu);
    // A binding made with KitBindTask replaces the three functions of the task of that name. It is
    // looked up only here, so it must be set before OvkSchedInit.
    auto it = g_bindings.find(task.name);
    if (it != g_bindings.end()) {
      task.init = it->second.init;
      task.deinit = it->second.deinit;
      task.handler = it->second.handler;
    }
  }
  instance->tasks.push_back(std::move(task));
}

// Blocks its caller for the whole run. g_stop is not cleared here, so a stop requested before the
// threads exist still takes effect: the segments run their inits and leave.
extern "C" void OvkSchedStart(void) {
  InitSem();
  g_wakerExit = false;
  pthread_t waker;
  // Without the waker no stop would reach the segments: nothing runs.
  if (int r = pthread_create(&waker, nullptr, WakerMain, nullptr); r != 0) {
    ALOGE("OvkSchedStart: cannot start the waker (%s): the scheduler does not run", strerror(r));
    return;
  }
  std::vector<OvkSched*> started;
  for (auto* s : g_segments) {
    if (!s) continue;
    pthread_mutex_lock(&s->mu);
    s->running = true;
    pthread_mutex_unlock(&s->mu);
    if (int r = pthread_create(&s->thread, nullptr, SegmentMain, s); r != 0) {
      // The stack without one segment's tasks is no stack: the segments
      // already running stop (their deinits run) and the start ends.
      ALOGE("OvkSchedStart: cannot start segment %u (%s): the scheduler stops", s->segment, strerror(r));
      s->running = false;
      OvkSchedStop();
      break;
    }
    started.push_back(s);
  }
  for (auto* s : started) pthread_join(s->thread, nullptr);
  // The waker ends last, after the joins, because the segments need it to learn of a stop while
  // they wait.
  g_wakerExit = true;
  sem_post(&g_wakeSem);
  pthread_join(waker, nullptr);
}

extern "C" void OvkSchedStop(void) {
  g_stop.store(true);
  sem_post(&g_wakeSem);  // async-signal-safe; the waker does the rest
}

// Call it once OvkSchedStart has returned. Clearing g_stop is what allows another run, and bgint
// ids start again at 0, so ids from the previous run are no longer valid.
extern "C" void OvkSchedDeinit(void) {
  for (auto*& s : g_segments) {
    if (!s) continue;
    FreeSegment(s);
    s = nullptr;
  }
  g_stop = false;
  ovk::kit::StackReadyReset();  // the next run's stack starts up again
  std::lock_guard<std::mutex> lock(g_bgintMu);
  g_bgintCount = 0;
}

extern "C" void OvkSchedExternalSendSet(OvkSchedExternalSendFn hook) { g_external = hook; }

extern "C" void OvkSchedMessageFreeSet(OvkSchedMessageFreeFn fn) { g_free = fn; }

extern "C" void OvkSchedMessageFree(uint16_t primClass, void* message) {
  if (!message) return;
  if (OvkSchedMessageFreeFn fn = g_free.load())
    fn(primClass, message);
  else
    OvkKitMessageFree(primClass, message);
}

// Takes over the message whatever happens: it is queued, handed to the external hook or freed. A
// queue number whose segment lies outside the kit goes to the hook.
extern "C" void OvkSchedMessagePut(uint16_t queue, uint16_t primClass, void* message) {
  unsigned segment = (queue >> OVK_SCHED_SEGMENT_SHIFT) & 0xF;
  if (segment >= OVK_SCHED_SEGMENTS) {
    OvkSchedExternalSendFn hook = g_external.load();
    if (hook)
      hook(queue, primClass, message);
    else
      DropMessage(queue, primClass, message, "no external-put hook");
    return;
  }
  OvkSched* s = g_segments[segment];
  size_t index = queue & 0x7FF;
  if (!s || index >= s->tasks.size()) {
    DropMessage(queue, primClass, message, "no such task");
    return;
  }
  // On the segment's own thread the queue needs no lock, and no signal, as the loop looks at it
  // before waiting.
  if (t_segment == s) {
    s->tasks[index].messages.push_back(Msg{primClass, message});
    return;
  }
  pthread_mutex_lock(&s->mu);
  s->cross.emplace_back(queue, Msg{primClass, message});
  // Cleared by the sender so that KitWaitIdle does not count the segment as idle before its thread
  // has woken up.
  s->idle = false;
  pthread_cond_signal(&s->cv);
  pthread_mutex_unlock(&s->mu);
}

// Takes the oldest message of the running task, and the caller then owns it. Returns 0 on an empty
// queue or outside a task.
extern "C" int OvkSchedMessageGet(uint16_t* primClass, void** message) {
  if (!t_task || t_task->messages.empty()) return 0;
  Msg m = t_task->messages.front();
  t_task->messages.pop_front();
  if (primClass) *primClass = m.primClass;
  if (message) *message = m.message;
  return 1;
}

extern "C" uint16_t OvkSchedCurrentQueue(void) { return t_current; }

extern "C" uint32_t OvkSchedTimerSet(uint32_t delayUs, OvkSchedTimerFn callback, uint16_t value,
                                     void* pointer) {
  OvkSched* s = t_segment;
  if (!s || !callback) {
    ALOGE("OvkSchedTimerSet off a scheduler thread");
    return OVK_SCHED_TIMER_INVALID;
  }
  if (s->timers.size() >= OVK_SCHED_TIMERS_PER_THREAD) {
    OvkPanic(OVK_TECH_KIT, OVK_PANIC_TOO_MANY_TIMERS, "too many timers");
    return OVK_SCHED_TIMER_INVALID;
  }
  Timer t;
  t.id = NextTimerId();
  // Widened before multiplying: in 32 bits a delay from 4,294,968 us (about 4.3 s) on would
  // overflow.
  t.deadline = hu_clock_monotonic_ns() + (int64_t)delayUs * 1000;
  t.order = s->timerOrder++;
  t.callback = callback;
  t.value = value;
  t.pointer = pointer;
  t.owner = t_current;
  s->timers.push_back(t);
  return t.id;
}

// Searches the calling segment's timers only. Returns 0 for an id that has fired, is unknown or
// belongs to another segment; value and pointer are then left untouched.
extern "C" int OvkSchedTimerCancel(uint32_t id, uint16_t* value, void** pointer) {
  OvkSched* s = t_segment;
  if (!s) return 0;
  for (size_t i = 0; i < s->timers.size(); i++) {
    if (s->timers[i].id != id) continue;
    if (value) *value = s->timers[i].value;
    if (pointer) *pointer = s->timers[i].pointer;
    s->timers.erase(s->timers.begin() + i);
    return 1;
  }
  return 0;
}

// Returns the slot number, 0 to 31, or 0xFFFF when the slots are used up or fn is null.
extern "C" uint16_t OvkSchedBgintReg(uint16_t segment, OvkSchedBgintFn fn, void* argument) {
  std::lock_guard<std::mutex> lock(g_bgintMu);
  int n = g_bgintCount.load();
  if (n >= kMaxBgints || !fn) return 0xFFFF;
  g_bgints[n].segment = segment;
  g_bgints[n].fn = fn;
  g_bgints[n].argument = argument;
  g_bgints[n].pending = 0;
  // Raised last, so RunBgints and OvkSchedBgintSet, which read the count without the mutex, see
  // only filled slots.
  g_bgintCount = n + 1;
  return (uint16_t)n;
}

// May be called from any thread: it sets flags and posts the semaphore, and fn itself runs later
// on the segment's thread.
extern "C" void OvkSchedBgintSet(uint16_t id) {
  if (id >= g_bgintCount.load()) return;
  Bgint& b = g_bgints[id];
  b.pending.store(1);
  if (b.segment < OVK_SCHED_SEGMENTS && g_segments[b.segment])
    g_segments[b.segment]->bgRaised.store(1);
  InitSem();
  sem_post(&g_wakeSem);
}

namespace ovk::kit {
std::string CurrentTaskName() { return t_task ? t_task->name : std::string(); }

bool SchedulerSleep(uint32_t ms) {
  OvkSched* s = t_segment;
  if (!s) return false;
  // The whole segment waits on the clock and takes nothing meanwhile; on
  // the virtual clock it counts as idle until then, so a test knows it is
  // time to move the clock.
  int64_t deadline = hu_clock_monotonic_ns() + (int64_t)ms * 1000000;
  // New messages and the waker also signal cv, so the wait repeats until the deadline has really
  // passed. A stop does not shorten the sleep.
  pthread_mutex_lock(&s->mu);
  s->sleeping = true;
  s->idleUntil = deadline;
  while (hu_clock_monotonic_ns() < deadline) hu_cond_wait_until(&s->cv, &s->mu, deadline);
  s->sleeping = false;
  s->idleUntil = INT64_MAX;
  pthread_mutex_unlock(&s->mu);
  return true;
}
}  // namespace ovk::kit

// ---- test access -----------------------------------------------------------
namespace ovk::test {

void KitBindTask(const std::string& name, OvkSchedTaskFn init, OvkSchedTaskFn deinit,
                 OvkSchedTaskFn handler) {
  std::lock_guard<std::mutex> lock(g_testMu);
  g_bindings[name] = Binding{init, deinit, handler};
}

void KitTableSet(void (*table)(OvkSched*)) {
  std::lock_guard<std::mutex> lock(g_testMu);
  g_table = table;
}

// Affects later OvkSchedInit calls; segments already built keep their tasks and functions.
void KitResetScheduler() {
  std::lock_guard<std::mutex> lock(g_testMu);
  g_bindings.clear();
  g_table = nullptr;
}

// Gives the first match in segment order, or OVK_SCHED_QUEUE_NONE. Segments must have been built
// by OvkSchedInit.
uint16_t KitQueueOf(const std::string& name) {
  for (auto* s : g_segments) {
    if (!s) continue;
    for (auto& t : s->tasks)
      if (t.name == name) return t.queue;
  }
  return OVK_SCHED_QUEUE_NONE;
}

// True once each existing segment runs and waits with nothing to do. With no segment, any stays
// false and the call fails at the timeout, which is measured on CLOCK_MONOTONIC directly so that
// it also passes while the kit's clock is virtual.
bool KitWaitIdle(int timeout_ms) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    bool all = true, any = false;
    for (auto* s : g_segments) {
      if (!s) continue;
      pthread_mutex_lock(&s->mu);
      if (s->running) any = true;
      // Asleep on the virtual clock counts: only a move of the clock ends it.
      bool waiting = (s->sleeping && hu_clock_is_virtual()) ||
                     (s->idle && s->cross.empty() && !s->bgRaised.load());
      // A deadline already reached means the thread is about to wake for a timer or the end of a
      // sleep, so it counts as busy even if it has not moved yet.
      if (!s->running || !waiting || s->idleUntil <= hu_clock_monotonic_ns()) all = false;
      pthread_mutex_unlock(&s->mu);
    }
    if (any && all) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > timeout_ms)
      return false;
    struct timespec nap = {0, 100000};
    nanosleep(&nap, nullptr);
  }
}

struct SchedRunner::Impl {
  std::thread thread;
};

SchedRunner::SchedRunner() : impl_(new Impl) {
  impl_->thread = std::thread([] { OvkSchedStart(); });
}

SchedRunner::~SchedRunner() {
  stop();
  delete impl_;
}

// A second call finds the thread already joined and does nothing, so the destructor may follow an
// explicit stop. The segments remain until OvkSchedDeinit.
void SchedRunner::stop() {
  if (!impl_->thread.joinable()) return;
  OvkSchedStop();
  impl_->thread.join();
}

}  // namespace ovk::test
