// The OS layer's creates short of memory or descriptors: each answers its
// error (a status other than 0) and keeps nothing, or makes a whole object
// that is then destroyed; none lets an exception out.
#include <gtest/gtest.h>
#include <hu/failalloc.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <omra_osal.h>
#include <omra_osal_ipc.h>

#include <sys/socket.h>

#include <functional>
#include <string>

namespace {

// A table pairs each create with the destroy that undoes it, and two walkers call every create
// repeatedly, one with allocations failing and one with few descriptors free. After each call the
// shared check destroys what a successful create made, then waits for the process to hold as many
// descriptors as before that case. The lambdas hold the handles by reference in the test's frame,
// so one call's object must be gone before the next call writes the same handle.
void* idle(void*) { return nullptr; }

TEST(OsalShortage, CreatesShortOfMemoryOrDescriptors) {
  hu::test::TempRoot root;
  hu::test::start_hang_guard();
  struct Case {
    const char* what;
    std::function<OMRA_Status()> create;
    std::function<void()> destroy;  // after a create that answered 0
  };
  OMRA_ThreadHandle thread{};
  OMRA_MutexHandle mutex = nullptr;
  OMRA_CondHandle cond = nullptr;
  OMRA_EventHandle event = nullptr;
  OMRA_INT32 fd = -1;
  sem_t sem;
  OMRA_SemHandle named = 0;
  OMRA_MsgQueueId queue = 0;
  const Case cases[] = {
      {"omra_osal_thread_create_with_name",
       [&] { return omra_osal_thread_create_with_name(&thread, idle, nullptr, 0, "short"); },
       [&] { omra_osal_thread_join(thread); }},
      {"omra_osal_mutex_create", [&] { return omra_osal_mutex_create(&mutex); },
       [&] { omra_osal_mutex_destroy(&mutex); }},
      {"omra_osal_thread_condition_create", [&] { return omra_osal_thread_condition_create(&cond); },
       [&] { omra_osal_thread_condition_destroy(&cond); }},
      {"omra_osal_event_create", [&] { return omra_osal_event_create(&event); },
       [&] { omra_osal_event_destroy(&event); }},
      {"omra_osal_socket_create", [&] { return omra_osal_socket_create(AF_INET, SOCK_STREAM, 0, &fd); },
       [&] { omra_osal_socket_close(fd); }},
      {"omra_osal_semaphore_create", [&] { return omra_osal_semaphore_create(&sem, 0, 1); },
       [&] { omra_osal_semaphore_destroy(&sem); }},
      {"omra_semaphore_init", [&] { return omra_semaphore_init(4711, &named); },
       [&] { omra_semaphore_delete(named); }},
      {"omra_android_msg_queue_init", [&] { return omra_android_msg_queue_init(&queue); },
       [&] { omra_msg_queue_destroy(queue); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted once per case, before either walk, so a descriptor kept by any single call leaves
    // the count too high for the check that follows it.
    const int fds = hu::test::process_fds(getpid());
    // Only status 0 leads to the destroy; after an error the create must have released everything
    // itself. The count is polled rather than read once, and a mismatch prints what the open
    // descriptors point to.
    const auto check = [&](const std::string& at, OMRA_Status r) {
      if (r == 0) c.destroy();
      EXPECT_TRUE(hu::test::wait_started([&] { return hu::test::process_fds(getpid()) == fds; }, 10000))
          << at << ": " << hu::test::process_fd_targets(getpid());
    };
    hu::test::walk_failing_allocations(c.what, c.create,
                                       [&](long n, bool, OMRA_Status r) { check("allocation " + std::to_string(n), r); });
    hu::test::walk_descriptor_limits(c.what, c.create,
                                     [&](int extra, OMRA_Status r) { check(std::to_string(extra) + " free", r); });
  }
}

}  // namespace
