#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/ProcessState.h>
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <hu/forkserver.h>
#include <hu/testproc.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <csignal>
#include <mutex>
#include <fcntl.h>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

#include "test_codes.h"

using namespace android;

namespace {

using hu::test::eventually_true;
using hu::test::spawn;
using hu::test::stop;

// A test root with a running registry and, optionally, the echo service.
class BinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sm_ = spawn(SERVICEMANAGER_BIN, {});
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  }
  void TearDown() override {
    stop(service_);
    stop(sm_);
  }
  void start_service(const char* name = "test.echo") {
    service_ = spawn(TEST_SERVICE_BIN, {name});
    sp<IBinder> b;
    ASSERT_TRUE(hu::test::wait_started([&] { return (b = defaultServiceManager()->checkService(String16(name))) != nullptr; }));
    echo_ = b;
  }
  Parcel& token(Parcel& p) {
    p.writeInterfaceToken(String16(kEchoDescriptor));
    return p;
  }

  hu::test::TempRoot root_;
  pid_t sm_ = -1, service_ = -1;
  sp<IBinder> echo_;
};

struct Obituaries : public IBinder::DeathRecipient {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  IBinder* who = nullptr;
  void binderDied(const wp<IBinder>& w) override {
    std::lock_guard<std::mutex> lk(mu);
    calls++;
    who = w.unsafe_get();
    cv.notify_all();
  }
  bool told(int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return calls > 0; });
  }
  int count() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
};

int open_fds() {
  int n = 0;
  for (int fd = 0; fd < 1024; fd++) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

// A registry that takes the connection and never answers: a call fails at
// its deadline (5 s on the clock seam) with a line, and another thread's
// call that waited for the first fails by the same deadline; neither
// waits for ever.
TEST(ServiceManagerClient, CallsToARegistryThatNeverAnswersFailAtTheirDeadline) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/dev", 0755), 0);
  // Listening, never accepting: a connection waits in the backlog, and what
  // is sent to it is never read.
  int mute = socket_local_server("/dev/binder", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
  ASSERT_GE(mute, 0);
  hu::LogCapture log;
  hu::VirtualClock clock;
  std::atomic<int> ended{0};
  auto call = [&] {
    sp<IBinder> b = defaultServiceManager()->checkService(String16("test.mute"));
    ended++;
    return b == nullptr;
  };
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  ASSERT_TRUE(clock.wait_sleepers(2));
  clock.advance_ms(4999);
  ASSERT_TRUE(clock.wait_sleepers(2));
  EXPECT_EQ(ended.load(), 0);
  clock.advance_ms(1);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(log.contains("the registry did not answer within 5000 ms: call failed, connection closed",
                           "ServiceManager"));
  close(mute);
}

}  // namespace

// The registry ends the names a connection added when the connection
// ends. Cut at the call deadline while the registry stood still, the
// connection this process added a name over goes; the next call adds the
// name again, so the service is still found.
TEST_F(BinderTest, NamesOfThisProcessOutliveACutConnection) {
  sp<IBinder> local = new Callback();
  ASSERT_EQ(defaultServiceManager()->addService(String16("test.kept"), local), NO_ERROR);
  ASSERT_NE(defaultServiceManager()->checkService(String16("test.kept")), nullptr);
  hu::LogCapture log;
  ASSERT_EQ(kill(sm_, SIGSTOP), 0);
  {
    hu::VirtualClock clock;
    auto cut = std::async(std::launch::async, [] { return defaultServiceManager()->checkService(String16("other")); });
    ASSERT_TRUE(clock.wait_sleepers(1));
    clock.advance_ms(5000);
    EXPECT_EQ(cut.get(), nullptr);
  }
  ASSERT_EQ(kill(sm_, SIGCONT), 0);
  EXPECT_TRUE(log.contains("the registry did not answer within 5000 ms: call failed, connection closed",
                           "ServiceManager"));
  EXPECT_NE(defaultServiceManager()->checkService(String16("test.kept")), nullptr);
  EXPECT_TRUE(log.contains("new connection to the registry: 1 of this process's 1 names added again",
                           "ServiceManager"));
}

TEST_F(BinderTest, EveryParcelTypeRoundTripsThroughAnotherProcess) {
  start_service();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  sp<IBinder> local = new Callback();
  Parcel data, reply;
  token(data);
  data.writeInt32(-123456);
  data.writeInt64(0x1122334455667788LL);
  data.write("raw!!", 5);
  data.writeCString("c string");
  data.writeString8(String8("string8 ü"));
  data.writeString16(String16("string16 \xF0\x9F\x8E\xB5"));
  data.writeNullString16();
  data.writeFileDescriptor(pipefd[1]);
  data.writeStrongBinder(local);
  ASSERT_EQ(echo_->transact(kEcho, data, &reply), NO_ERROR);
  EXPECT_EQ(reply.readInt32(), -123456);
  EXPECT_EQ(reply.readInt64(), 0x1122334455667788LL);
  char raw[5];
  ASSERT_EQ(reply.read(raw, 5), OK);
  EXPECT_EQ(memcmp(raw, "raw!!", 5), 0);
  EXPECT_STREQ(reply.readCString(), "c string");
  EXPECT_STREQ(reply.readString8().string(), "string8 ü");
  EXPECT_EQ(reply.readString16(), String16("string16 \xF0\x9F\x8E\xB5"));
  EXPECT_EQ(reply.readInt32(), 0);
  // The descriptor came back as a new one for the same pipe.
  int back = reply.readFileDescriptor();
  ASSERT_GE(back, 0);
  ASSERT_EQ(write(back, "x", 1), 1);
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  // Our own object came back as itself, not a proxy.
  EXPECT_EQ(reply.readStrongBinder().get(), local.get());
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST_F(BinderTest, TokenMismatchUnknownCodeAndDefaults) {
  start_service();
  Parcel bad, reply;
  bad.writeInterfaceToken(String16("wrong.token"));
  EXPECT_EQ(echo_->transact(kCaller, bad, &reply), -1);
  Parcel data, reply2;
  token(data);
  EXPECT_EQ(echo_->transact(0x4242, data, &reply2), UNKNOWN_TRANSACTION);
  EXPECT_EQ(reply2.readInt32(), 0);
  EXPECT_EQ(echo_->pingBinder(), NO_ERROR);
  EXPECT_EQ(echo_->getInterfaceDescriptor(), String16(kEchoDescriptor));
}

TEST_F(BinderTest, CallingIdentityComesFromTheConnection) {
  start_service();
  Parcel data, reply;
  token(data);
  ASSERT_EQ(echo_->transact(kCaller, data, &reply), NO_ERROR);
  EXPECT_EQ(reply.readInt32(), getpid());
  EXPECT_EQ((uid_t)reply.readInt32(), getuid());
  // Outside a transaction the identity is the process's own.
  EXPECT_EQ(IPCThreadState::self()->getCallingPid(), getpid());
}

TEST_F(BinderTest, LateServiceIsFoundKilledOneIsGone) {
  hu::VirtualClock vc;
  sp<IBinder> found;
  std::thread waiter([&] { found = defaultServiceManager()->getService(String16("late.svc")); });
  ASSERT_TRUE(vc.wait_sleepers(1));  // first lookup failed, now waiting a second
  EXPECT_EQ(defaultServiceManager()->checkService(String16("late.svc")), nullptr);
  service_ = spawn(TEST_SERVICE_BIN, {"late.svc"});
  ASSERT_TRUE(hu::test::wait_started([] { return defaultServiceManager()->listServices().size() == 1; }));
  vc.advance_ms(1000);
  waiter.join();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->pingBinder(), NO_ERROR);
  stop(service_);
  service_ = -1;
  Parcel data, reply;
  token(data);
  EXPECT_EQ(found->transact(kCaller, data, &reply), DEAD_OBJECT);
  EXPECT_TRUE(eventually_true([] { return defaultServiceManager()->listServices().size() == 0; }));
  EXPECT_EQ(defaultServiceManager()->listServices().size(), 0u);
  EXPECT_EQ(defaultServiceManager()->checkService(String16("late.svc")), nullptr);
}

// A service whose process cannot start the thread that would answer its
// calls is not registered: the registration answers the thread's error
// and the name stays free, rather than one nobody answers on.
TEST_F(BinderTest, ServiceThatCannotBeAnsweredIsNotRegistered) {
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string log = root_.dir() + "/service.log";
  pid_t p = hu::test::spawn_logged(
      TEST_SERVICE_BIN, {"unanswered.svc"}, log,
      {std::string("LD_PRELOAD=") + THREADFAIL_LIB,
       std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"});
  int status = -1;
  bool registered = false;
  EXPECT_TRUE(hu::test::wait_started([&] {
    int st = 0;
    if (waitpid(p, &st, WNOHANG) == p) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    registered = defaultServiceManager()->checkService(String16("unanswered.svc")) != nullptr;
    return registered;
  })) << hu::test::file_text(log);
  if (status < 0) stop(p);
  EXPECT_FALSE(registered) << hu::test::file_text(log);
  EXPECT_EQ(3, status) << hu::test::file_text(log);
  EXPECT_NE(hu::test::file_text(log).find("refused 'unanswered.svc' (status -11)"), std::string::npos)
      << hu::test::file_text(log);
}

TEST_F(BinderTest, DescriptorsBothWaysAndSharedMemoryWrittenMidCall) {
  start_service();
  // Client -> service: the service writes into our pipe.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  Parcel d1, r1;
  token(d1);
  d1.writeFileDescriptor(pipefd[1]);
  d1.writeCString("from service");
  ASSERT_EQ(echo_->transact(kWriteToFd, d1, &r1), NO_ERROR);
  char buf[32] = {};
  ASSERT_EQ(read(pipefd[0], buf, sizeof buf), 12);
  EXPECT_STREQ(buf, "from service");
  close(pipefd[0]);
  close(pipefd[1]);
  // The service fills our memory during the call.
  sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
  sp<MemoryBase> mem = new MemoryBase(heap, 256, 512);
  Parcel d2, r2;
  token(d2);
  d2.writeStrongBinder(IInterface::asBinder(mem.get()));
  ASSERT_EQ(echo_->transact(kWriteMemory, d2, &r2), NO_ERROR);
  auto* base = static_cast<uint8_t*>(heap->getBase());
  EXPECT_EQ(base[255], 0);
  EXPECT_EQ(base[256], 0xA5);
  EXPECT_EQ(base[767], 0xA5);
  EXPECT_EQ(base[768], 0);
  // Service -> client: its heap, mapped once here.
  Parcel d3, r3;
  token(d3);
  ASSERT_EQ(echo_->transact(kGetMemory, d3, &r3), NO_ERROR);
  sp<IMemory> theirs = interface_cast<IMemory>(r3.readStrongBinder());
  ASSERT_NE(theirs, nullptr);
  auto* p = static_cast<uint8_t*>(theirs->pointer());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(theirs->size(), 2048u);
  EXPECT_EQ(p[0], 0x3C);
  EXPECT_EQ(p[3071 - 1024], 0x3C);
  EXPECT_EQ(theirs->pointer(), p);  // the same mapping
}

TEST_F(BinderTest, RegionOutsideItsHeapGivesNull) {
  sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
  sp<MemoryBase> inside = new MemoryBase(heap, 0, 4096);
  sp<MemoryBase> outside = new MemoryBase(heap, 4000, 200);
  sp<MemoryBase> negative = new MemoryBase(heap, -8, 16);
  EXPECT_NE(inside->pointer(), nullptr);
  EXPECT_EQ(outside->pointer(), nullptr);
  EXPECT_EQ(negative->pointer(), nullptr);
}

TEST_F(BinderTest, ServiceCallsBackIntoTheWaitingThread) {
  start_service();
  sp<Callback> cb = new Callback();
  Parcel data, reply;
  token(data);
  data.writeStrongBinder(cb);
  data.writeInt32(21);
  ASSERT_EQ(echo_->transact(kCallBack, data, &reply), NO_ERROR);
  EXPECT_EQ(reply.readInt32(), NO_ERROR);
  EXPECT_EQ(reply.readInt32(), 42);
  EXPECT_EQ(cb->calls, 1);
}

TEST_F(BinderTest, ObjectLivesWhileProxiedAnywhere) {
  start_service();
  auto live = [&] {
    Parcel d, r;
    token(d);
    EXPECT_EQ(echo_->transact(kLiveObjects, d, &r), NO_ERROR);
    return r.readInt32();
  };
  sp<IBinder> obj;
  {
    Parcel d, r;
    token(d);
    ASSERT_EQ(echo_->transact(kMakeObject, d, &r), NO_ERROR);
    obj = r.readStrongBinder();
  }
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(live(), 1);  // the service let go of it; our proxy keeps it
  Parcel d, r;
  ASSERT_EQ(obj->transact(kPingValue, d, &r), NO_ERROR);
  EXPECT_EQ(r.readInt32(), 77);
  obj.clear();
  int n = 1;
  EXPECT_TRUE(eventually_true([&] { return (n = live()) == 0; }));
  EXPECT_EQ(n, 0);
}

TEST_F(BinderTest, DumpIntoAPipeAndBinderdump) {
  start_service();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  ASSERT_EQ(echo_->dump(pipefd[1], {String16("-a"), String16("x")}), NO_ERROR);
  char buf[128] = {};
  ASSERT_GT(read(pipefd[0], buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "echo service dump -a x\n");
  close(pipefd[0]);
  close(pipefd[1]);
  auto run = [](std::vector<std::string> args) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      std::vector<char*> argv{const_cast<char*>(BINDERDUMP_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(BINDERDUMP_BIN, argv.data());
      _exit(127);
    }
    close(p[1]);
    std::string out;
    char b[256];
    ssize_t n;
    while ((n = read(p[0], b, sizeof b)) > 0) out.append(b, n);
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    return std::make_pair(WEXITSTATUS(st), out);
  };
  auto [st1, list] = run({});
  EXPECT_EQ(st1, 0);
  EXPECT_NE(list.find("test.echo"), std::string::npos);
  auto [st2, dump] = run({"test.echo", "now"});
  EXPECT_EQ(st2, 0);
  EXPECT_EQ(dump, "echo service dump now\n");
  auto [st3, none] = run({"no.such"});
  EXPECT_EQ(st3, 1);
}

TEST_F(BinderTest, MalformedFramesDropOnlyTheirConnection) {
  start_service();
  std::string ep = echo_->remoteBinder()->endpoint();
  // A header whose magic is right but whose payload is far over the limit.
  uint32_t overlong[4] = {0x48424e44, 2, 0x7fffffff, 0};
  const std::string junk[] = {std::string("garbage that is no frame at all!"),
                              std::string(reinterpret_cast<char*>(overlong), sizeof overlong)};
  for (const std::string& j : junk) {
    int fd = socket(AF_LOCAL, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    socklen_t alen;
    ASSERT_EQ(hu_abstract_addr(ep.c_str(), &addr, &alen), 0);
    ASSERT_EQ(connect(fd, (struct sockaddr*)&addr, alen), 0);
    ASSERT_EQ(send(fd, j.data(), j.size(), MSG_NOSIGNAL), (ssize_t)j.size());
    char b;
    EXPECT_LE(recv(fd, &b, 1, 0), 0);  // dropped (closed or reset)
    close(fd);
  }
  EXPECT_EQ(echo_->pingBinder(), NO_ERROR);  // others are still served
}

TEST_F(BinderTest, ConcurrentCallers) {
  start_service();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        Parcel d, r;
        token(d);
        if (echo_->transact(kCaller, d, &r) == NO_ERROR && r.readInt32() == getpid()) ok++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 300);
}

TEST_F(BinderTest, RemoteHeapMappingGoesWithItsProxy) {
  start_service();
  auto fetch = [&] {
    Parcel d, r;
    token(d);
    EXPECT_EQ(echo_->transact(kGetMemory, d, &r), NO_ERROR);
    return interface_cast<IMemory>(r.readStrongBinder());
  };
  {
    sp<IMemory> warm = fetch();  // connections in the pool from here on
    ASSERT_NE(warm->pointer(), nullptr);
  }
  int before = open_fds();
  for (int i = 0; i < 5; i++) {
    sp<IMemory> mem = fetch();
    auto* p = static_cast<uint8_t*>(mem->pointer());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0x3C);
  }
  // Each heap proxy took its descriptor and mapping with it.
  EXPECT_EQ(open_fds(), before);
}

// Out of descriptors, a death notice cannot be watched for: the link fails
// for now, and the service, alive, is not taken for dead; with descriptors
// back the link works and the service answers.
TEST_F(BinderTest, LinkShortOfDescriptorsIsNoDeath) {
  start_service();
  sp<Obituaries> obits = new Obituaries();
  // Converted while descriptors last: the sanitizers' checks of a cast
  // need one.
  sp<IBinder::DeathRecipient> linked = obits;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> held;
  struct rlimit few = old;
  few.rlim_cur = (rlim_t)open_fds() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
  const status_t link = echo_->linkToDeath(linked);
  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(link, NO_MEMORY);
  EXPECT_EQ(echo_->linkToDeath(linked), NO_ERROR);
  EXPECT_EQ(echo_->pingBinder(), NO_ERROR);
}

TEST_F(BinderTest, DeathNoticeReachesTheLinkedRecipientsOnce) {
  start_service();
  sp<Obituaries> linked = new Obituaries(), unlinked = new Obituaries();
  int cookie = 0;
  EXPECT_EQ(echo_->linkToDeath(linked), NO_ERROR);
  EXPECT_EQ(echo_->linkToDeath(unlinked, &cookie), NO_ERROR);
  EXPECT_EQ(echo_->unlinkToDeath(unlinked.get(), &cookie), NO_ERROR);
  EXPECT_EQ(echo_->unlinkToDeath(unlinked.get(), &cookie), NAME_NOT_FOUND);
  EXPECT_EQ(echo_->linkToDeath(nullptr), BAD_VALUE);
  // Only a proxy can be linked.
  sp<IBinder> local = new Callback();
  EXPECT_EQ(local->linkToDeath(linked), INVALID_OPERATION);
  EXPECT_EQ(echo_->pingBinder(), NO_ERROR);  // a watch alone disturbs nothing

  stop(service_);
  service_ = -1;
  ASSERT_TRUE(linked->told());
  EXPECT_EQ(linked->who, echo_.get());
  EXPECT_EQ(echo_->pingBinder(), DEAD_OBJECT);
  EXPECT_EQ(echo_->linkToDeath(linked), DEAD_OBJECT);
  EXPECT_EQ(linked->count(), 1);
  EXPECT_EQ(unlinked->count(), 0);
}

TEST_F(BinderTest, DroppedProxyEndsItsWatchWithoutTelling) {
  start_service();
  auto make = [&] {
    Parcel d, r;
    token(d);
    EXPECT_EQ(echo_->transact(kMakeObject, d, &r), NO_ERROR);
    return r.readStrongBinder();
  };
  make().clear();  // connections in the pool from here on
  const int before = open_fds();
  sp<Obituaries> obit = new Obituaries();
  sp<IBinder> obj = make();
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(obj->linkToDeath(obit), NO_ERROR);
  EXPECT_GT(open_fds(), before);  // the watch's connection
  obj.clear();
  // The watch's connection goes with its thread: from then on it cannot tell.
  int n = 0;
  EXPECT_TRUE(eventually_true([&] { return (n = open_fds()) == before; }));
  EXPECT_EQ(n, before);
  stop(service_);
  service_ = -1;
  EXPECT_EQ(obit->count(), 0);
}
