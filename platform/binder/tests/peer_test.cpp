// A service among clients that misbehave, all real processes: shared memory
// that is not what it claims, a client that answers a request for its heap
// late or never, and clients that come and go by the hundred.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/ProcessState.h>
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <hu/binderpeers.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/shortage.h>
#include <hu/testproc.h>
#include <hu/testroot.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "test_codes.h"

using namespace android;
using hu::test::PeerHeap;

namespace {

// Forked before main, while this program has one thread: it forks the clients.
hu::test::ForkServer g_forks;

// The echo service in its own process, its log in a file.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process's endpoint is named under the abstract prefix in force
    // when it opened: one prefix for the process's life.
    setenv("HU_ABSTRACT_PREFIX", ("binderpeers." + std::to_string(getpid()) + ".").c_str(), 1);
    sm_ = hu::test::spawn(SERVICEMANAGER_BIN, {});
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
    // The service logs what it refuses: its standard error is read here.
    log_ = root_.dir() + "/service.log";
    service_ = hu::test::spawn_logged(TEST_SERVICE_BIN, {"test.peers"}, log_);
    ASSERT_TRUE(hu::test::wait_started([this] {
      echo_ = defaultServiceManager()->checkService(String16("test.peers"));
      return echo_ != nullptr;
    }));
  }
  void TearDown() override {
    hu::test::stop(service_);
    hu::test::stop(sm_);
  }

  static Parcel& token(Parcel& p) {
    p.writeInterfaceToken(String16(kEchoDescriptor));
    return p;
  }
  // The service fills the region with 0xA5; the transaction's status.
  static status_t write_memory(const sp<IBinder>& service, const sp<IMemory>& mem) {
    Parcel d, r;
    token(d).writeStrongBinder(IInterface::asBinder(mem));
    return service->transact(kWriteMemory, d, &r);
  }
  // A frame on memory of our own: served, and the service wrote it.
  void serves_next_frame() {
    sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
    EXPECT_EQ(write_memory(echo_, hu::test::region(heap, 0, 4096)), NO_ERROR);
    EXPECT_EQ(static_cast<uint8_t*>(heap->getBase())[4095], 0xA5);
    EXPECT_TRUE(hu::test::client_running(service_)) << "the service is gone";
  }
  std::string service_log() { return hu::test::file_text(log_); }

  hu::test::TempRoot root_;
  pid_t sm_ = -1, service_ = -1;
  std::string log_;
  sp<IBinder> echo_;
};

// Each heap the service cannot rely on is refused with the transaction's
// error and a line in its log; the service serves the next frame.
TEST_F(PeerTest, SharedMemoryThatCouldFailTheServiceIsRefused) {
  const std::string file = root_.dir() + "/plain-file";
  struct Case {
    const char* name;
    std::function<int()> fd;
    int32_t claimed;
    ssize_t offset;
    size_t length;
    const char* logged;  // null: refused before the heap is mapped
  } cases[] = {
      {"size that lies", [] { return hu::test::memory_file(4096, true); }, 131072, 0, 131072,
       "refused: 4096 bytes, 131072 claimed"},
      {"negative size", [] { return hu::test::memory_file(4096, true); }, -4096, 0, 16,
       "refused: 4096 bytes, -4096 claimed"},
      {"not sealed", [] { return hu::test::memory_file(131072, false); }, 131072, 0, 131072,
       "not a memory file sealed against shrinking"},
      {"not a memory file",
       [&] {
         int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         return fd >= 0 && ftruncate(fd, 131072) == 0 ? fd : -1;
       },
       131072, 0, 131072, "not a memory file sealed against shrinking"},
      {"sealed against writing", [] { return hu::test::memory_file(4096, true, F_SEAL_WRITE); }, 4096, 0, 4096,
       "refused: Operation not permitted"},
      {"region past its heap", [] { return hu::test::memory_file(4096, true); }, 4096, 4000, 200, nullptr},
      {"region before its heap", [] { return hu::test::memory_file(4096, true); }, 4096, -8, 16, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.fd();
    ASSERT_GE(fd, 0);
    sp<PeerHeap> heap = new PeerHeap(fd, c.claimed);
    EXPECT_EQ(write_memory(echo_, hu::test::region(heap, c.offset, c.length)), BAD_VALUE);
    if (c.logged) {
      EXPECT_NE(service_log().find(c.logged), std::string::npos) << service_log();
    }
    serves_next_frame();
  }
}

TEST_F(PeerTest, RegionTruncatedAfterAGoodFrameIsRefused) {
  // Our own heaps cannot shrink at all once made.
  sp<MemoryHeapBase> own = new MemoryHeapBase(131072);
  EXPECT_EQ(write_memory(echo_, hu::test::region(own, 0, 131072)), NO_ERROR);
  EXPECT_EQ(ftruncate(own->getHeapID(), 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(write_memory(echo_, hu::test::region(own, 0, 131072)), NO_ERROR);

  // A peer's region, whole for one frame and cut to nothing for the next.
  sp<PeerHeap> heap = new PeerHeap(hu::test::memory_file(131072, true), 131072);
  EXPECT_EQ(write_memory(echo_, hu::test::region(heap, 0, 131072)), NO_ERROR);
  heap->answer(hu::test::memory_file(0, true), 131072);
  EXPECT_EQ(write_memory(echo_, hu::test::region(heap, 0, 3840)), BAD_VALUE);
  EXPECT_NE(service_log().find("refused: 0 bytes, 131072 claimed"), std::string::npos) << service_log();
  // An unsealed one is refused whole or cut.
  int loose = hu::test::memory_file(131072, false);
  heap->answer(dup(loose), 131072);
  EXPECT_EQ(write_memory(echo_, hu::test::region(heap, 0, 3840)), BAD_VALUE);
  ASSERT_EQ(ftruncate(loose, 0), 0);
  EXPECT_EQ(write_memory(echo_, hu::test::region(heap, 0, 3840)), BAD_VALUE);
  close(loose);
  serves_next_frame();
}

// A client that holds back its heap's descriptor holds up nobody else: the
// other client's frames are answered at once, many times over, while it is
// still held (seconds, or for ever).
TEST_F(PeerTest, ClientAnsweringItsHeapLateOrNeverStallsNoOther) {
  for (bool answers_late : {true, false}) {
    SCOPED_TRACE(answers_late ? "late" : "never");
    hu::test::HeldClient stalled(g_forks, [](const sp<PeerHeap>& heap) {
      sp<IBinder> service = defaultServiceManager()->checkService(String16("test.peers"));
      if (service == nullptr) return 10;
      write_memory(service, hu::test::region(heap, 0, 4096));  // served or given up: it ends
      return 0;
    });
    ASSERT_TRUE(stalled.asked());
    sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
    EXPECT_EQ(hu::test::others_not_stalled(stalled, answers_late, [&](int) {
                return write_memory(echo_, hu::test::region(heap, 0, 4096)) == NO_ERROR;
              }),
              "");
    serves_next_frame();
  }
}

// A connection that names another process's endpoint as its own: a call
// back into that process does not go over it, but to the process itself.
// Sends the frames in fds[0] to the endpoint in PEER_ENDPOINT: 0 when the
// first frame back is the answer (the call back went elsewhere) and says
// the call back doubled 21.
int send_as_another(intptr_t, const std::vector<int>& fds) {
  std::string bytes;
  char buf[4096];
  ssize_t n;
  while ((n = pread(fds[0], buf, sizeof buf, (off_t)bytes.size())) > 0) bytes.append(buf, (size_t)n);
  int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  socklen_t alen;
  if (hu_abstract_addr(getenv("PEER_ENDPOINT"), &addr, &alen) != 0 || connect(fd, (struct sockaddr*)&addr, alen) != 0)
    return 10;
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size()) return 11;
  uint32_t h[4] = {};
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1 || recv(fd, h, sizeof h, MSG_WAITALL) != (ssize_t)sizeof h) return 12;
  if (h[1] != 3) return 13;  // not an answer: the call back came here
  std::vector<uint8_t> reply(h[2]);
  if (recv(fd, reply.data(), reply.size(), MSG_WAITALL) != (ssize_t)reply.size() || reply.size() < 20) return 14;
  // Status, data size, object count, then the reply's data.
  int32_t st = -1, called = -1, doubled = 0;
  memcpy(&st, reply.data(), 4);
  memcpy(&called, reply.data() + 12, 4);
  memcpy(&doubled, reply.data() + 16, 4);
  return st == NO_ERROR && called == NO_ERROR && doubled == 42 ? 0 : 15;
}

TEST_F(PeerTest, ConnectionNamingAnotherProcessCarriesNoCallBackForIt) {
  sp<Callback> mine = new Callback();
  Parcel data;
  token(data).writeStrongBinder(mine);  // this process's endpoint opens here
  data.writeInt32(21);
  const std::string own = ProcessState::self()->endpoint();
  ASSERT_FALSE(own.empty());
  // The transport's frames by hand (magic, type, length, descriptors): a
  // hello naming this process's endpoint, then a call passing our object.
  auto frame = [](uint32_t type, const std::vector<uint8_t>& payload) {
    uint32_t h[4] = {0x48424e44, type, (uint32_t)payload.size(), 0};
    std::string f(reinterpret_cast<const char*>(h), sizeof h);
    return f + std::string(payload.begin(), payload.end());
  };
  std::vector<int> fds;
  std::vector<uint8_t> call(16);
  const uint64_t id = echo_->remoteBinder()->objectId();
  const uint32_t code = kCallBack, flags = 0;
  memcpy(call.data(), &id, 8);
  memcpy(call.data() + 8, &code, 4);
  memcpy(call.data() + 12, &flags, 4);
  std::vector<uint8_t> blob = data.flatten(&fds, service_);
  call.insert(call.end(), blob.begin(), blob.end());
  const std::string bytes = frame(1, std::vector<uint8_t>(own.begin(), own.end())) + frame(2, call);
  int frames = hu::test::memory_file(0, false);
  ASSERT_EQ(write(frames, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  setenv("PEER_ENDPOINT", echo_->remoteBinder()->endpoint().c_str(), 1);
  EXPECT_EQ(g_forks.wait(g_forks.start(send_as_another, 0, {frames})), 0);
  unsetenv("PEER_ENDPOINT");
  close(frames);
  EXPECT_EQ(mine->calls, 1);
}

// A service in this process asks a client for its heap; the client does not
// answer. The wait ends at the peer time-out on the clock seam (2 s of
// virtual time, none of real time): that call alone is refused, the same
// client's next call is served.
struct Mapper : public BBinder {
  std::atomic<int> calls{0}, mapped{0};
  status_t onTransact(uint32_t code, const Parcel& d, Parcel* r, uint32_t f) override {
    if (code != kWriteMemory) return BBinder::onTransact(code, d, r, f);
    sp<IMemory> mem = interface_cast<IMemory>(d.readStrongBinder());
    bool ok = mem != nullptr && mem->pointer() != nullptr;
    r->writeInt32(ok);
    mapped += ok;
    calls++;
    return NO_ERROR;
  }
};

TEST_F(PeerTest, PeerThatNeverAnswersIsGivenUpAtTheTimeOut) {
  hu::LogCapture cap;
  hu::VirtualClock clock;
  sp<Mapper> mapper = new Mapper();
  ASSERT_EQ(defaultServiceManager()->addService(String16("test.mapper"), mapper), NO_ERROR);
  ProcessState::self()->startThreadPool();
  hu::test::HeldClient client(g_forks, [](const sp<PeerHeap>& heap) {
    sp<IBinder> service = defaultServiceManager()->checkService(String16("test.mapper"));
    if (service == nullptr) return 10;
    Parcel d1, r1;
    d1.writeStrongBinder(IInterface::asBinder(hu::test::region(heap, 0, 4096)));
    // Given up: the call fails, or is answered "not mapped".
    if (service->transact(kWriteMemory, d1, &r1) == NO_ERROR && r1.readInt32() != 0) return 11;
    // The service still serves this client.
    Parcel d2, r2;
    d2.writeStrongBinder(IInterface::asBinder(hu::test::region(heap, 0, 4096)));
    if (service->transact(kWriteMemory, d2, &r2) != NO_ERROR) return 12;
    return r2.readInt32() == 1 ? 0 : 13;
  });
  ASSERT_TRUE(client.asked());
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(1999);
  ASSERT_TRUE(clock.wait_sleepers(1));
  EXPECT_EQ(mapper->calls, 0);  // still waiting
  clock.advance_ms(1);
  ASSERT_TRUE(hu::test::eventually_true([&] { return mapper->calls == 1; }));
  EXPECT_EQ(mapper->mapped, 0);
  EXPECT_TRUE(cap.contains("did not answer transaction 1 within 2000 ms", "binder"));
  EXPECT_EQ(client.answer_late(), 0);
  EXPECT_EQ(mapper->calls, 2);
  EXPECT_EQ(mapper->mapped, 1);
}

// Clients that come and go, some leaving objects behind in the service and
// their own in it: once they are gone the service holds the descriptors it
// held before, and no object of theirs.
TEST_F(PeerTest, ClientsThatComeAndGoLeaveTheServiceItsDescriptors) {
  auto client = [](intptr_t i, const std::vector<int>&) {
    sp<IBinder> service = defaultServiceManager()->checkService(String16("test.peers"));
    if (service == nullptr) return 10;
    sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
    if (write_memory(service, hu::test::region(heap, 0, 4096)) != NO_ERROR) return 11;
    if (i % 2) {
      // An object of the service held here, and one of ours held there
      // while it calls back.
      Parcel d, r;
      if (service->transact(kMakeObject, token(d), &r) != NO_ERROR || r.readStrongBinder() == nullptr) return 12;
      Parcel d2, r2;
      token(d2).writeStrongBinder(new BBinder());
      d2.writeInt32(1);
      service->transact(kCallBack, d2, &r2);
    }
    return 0;
  };
  EXPECT_EQ(hu::test::churn_leaves_descriptors(service_, 200, [&](int n, std::string* failed) { return g_forks.churn(n, 2, client, failed); }),
            "");
  Parcel d, r;
  ASSERT_EQ(echo_->transact(kLiveObjects, token(d), &r), NO_ERROR);
  EXPECT_EQ(r.readInt32(), 0);
  serves_next_frame();
}

// ---- peers that speak the endpoint's wire themselves: u32 magic, type,
// length, descriptor count, then the payload.

constexpr uint32_t kWireMagic = 0x48424e44;

bool send_wire(int fd, uint32_t type, const std::vector<uint8_t>& payload, uint32_t announced) {
  std::vector<uint8_t> f(16);
  const uint32_t h[4] = {kWireMagic, type, announced, 0};
  memcpy(f.data(), h, sizeof h);
  f.insert(f.end(), payload.begin(), payload.end());
  return send(fd, f.data(), f.size(), MSG_NOSIGNAL) == (ssize_t)f.size();
}

// A connection to the endpoint, taken into its backlog; -1 when none could
// be made now (the backlog is full).
int wire_connect(const std::string& endpoint) {
  return hu::test::connect_nowait(endpoint.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT);
}

// The hello that opens a connection; false when the endpoint has closed it
// already.
bool wire_hello(int fd) {
  const std::string hello = "binder." + std::to_string(getpid()) + ".99";
  return send_wire(fd, 1, std::vector<uint8_t>(hello.begin(), hello.end()), (uint32_t)hello.size());
}

// A connection to the endpoint that has said hello; -1 when none could be
// made now (its backlog is full) or the endpoint closed it at once.
int wire_peer(const std::string& endpoint) {
  int fd = wire_connect(endpoint);
  if (fd < 0) return -1;
  if (!wire_hello(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool read_all(int fd, void* p, size_t n, int timeout_ms) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    struct pollfd q = {fd, POLLIN, 0};
    if (poll(&q, 1, timeout_ms) != 1) return false;
    ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= (size_t)r;
  }
  return true;
}

// A ping of object `id` over the peer's connection: true when answered
// NO_ERROR.
bool wire_ping(int fd, uint64_t id) {
  std::vector<uint8_t> p(8 + 4 + 4 + 8, 0);  // id, code, flags, an empty parcel
  const uint32_t code = IBinder::PING_TRANSACTION;
  memcpy(p.data(), &id, 8);
  memcpy(p.data() + 8, &code, 4);
  if (!send_wire(fd, 2, p, (uint32_t)p.size())) return false;
  uint32_t h[4];
  if (!read_all(fd, h, sizeof h, 10000) || h[0] != kWireMagic || h[1] != 3 || h[2] < 4 || h[2] > 4096) return false;
  std::vector<uint8_t> reply(h[2]);
  if (!read_all(fd, reply.data(), reply.size(), 10000)) return false;
  uint32_t status;
  memcpy(&status, reply.data(), 4);
  return status == NO_ERROR;
}

// True when the endpoint closes the connection within timeout_ms: its end
// of file, or a reset for what it left unread.
bool closed_by_endpoint(int fd, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, (int)left.count()) != 1) return false;
    char c;
    const ssize_t r = recv(fd, &c, 1, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Resident memory of pid (VmRSS), and its peak so far (VmHWM), in KB.
long status_kb(pid_t pid, const char* field) {
  std::istringstream in(hu::test::file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string l; std::getline(in, l);)
    if (l.rfind(field, 0) == 0) return std::stol(l.substr(strlen(field)));
  return -1;
}
long rss_kb(pid_t pid) { return status_kb(pid, "VmRSS:"); }
long peak_kb(pid_t pid) { return status_kb(pid, "VmHWM:"); }

// Short of descriptors, the service's endpoint rests while peers wait in
// its backlog, serves the peers it has, and takes new ones once
// descriptors are back.
TEST_F(PeerTest, EndpointShortOfDescriptorsRestsAndServesAgain) {
  const std::string ep = echo_->remoteBinder()->endpoint();
  const uint64_t id = echo_->remoteBinder()->objectId();
  hu::test::ShortageCheck check;
  check.pid = service_;
  check.connect = [&] { return wire_peer(ep); };
  check.answered = [&](int fd) { return wire_ping(fd, id); };
  check.log = [&] { return service_log(); };
  EXPECT_EQ(hu::test::ride_out_descriptor_shortage(check), "") << service_log();
  serves_next_frame();
}

// An object served by a process of its own whose threads a process limit
// can hold: as root it drops to nobody first (root is not held to it, and
// only the process itself may change the limit of another uid). It writes
// its object's flat form (id, endpoint) to fds[0], then takes orders from
// fds[2]: 'l' lowers its process limit below what its user runs, 'r' puts it
// back; each answered with a byte on fds[0]. Its log goes to fds[1].
int thread_limited_service(intptr_t, const std::vector<int>& fds) {
  dup2(fds[1], 2);
  hu::log_set_stderr(true);
  if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // a change of user cleared it
  sp<BBinder> object = new BBinder();  // it answers pings
  Parcel p;
  if (p.writeStrongBinder(object) != NO_ERROR || p.dataSize() < 80) return 11;
  if (write(fds[0], p.data(), 80) != 80) return 12;
  struct rlimit normal;
  if (getrlimit(RLIMIT_NPROC, &normal) != 0) return 13;
  char order;
  while (read(fds[2], &order, 1) == 1) {
    struct rlimit lim = normal;
    if (order == 'l') lim.rlim_cur = 1;
    if (setrlimit(RLIMIT_NPROC, &lim) != 0 || write(fds[0], "k", 1) != 1) return 14;
  }
  return 0;
}

// A peer whose thread cannot start is refused with a line; the process goes
// on, and serves the next peer once threads can start again.
TEST(EndpointThreads, PeerWhoseThreadCannotStartIsRefusedAndTheNextServed) {
  hu::test::TempRoot root;
  const std::string logPath = root.dir() + "/service.log";
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int told[2], orders[2];
  ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(orders, O_CLOEXEC), 0);
  pid_t pid = g_forks.start(thread_limited_service, 0, {told[1], logFd, orders[0]});
  for (int fd : {told[1], logFd, orders[0]}) close(fd);
  ASSERT_GT(pid, 0);
  struct Ends {
    pid_t pid;
    int fds[2];
    ~Ends() {
      for (int fd : fds) close(fd);
      g_forks.stop(pid);
    }
  } ends{pid, {told[0], orders[1]}};
  auto order = [&](char o) {
    char k;
    return write(orders[1], &o, 1) == 1 && read_all(told[0], &k, 1, 10000);
  };
  uint8_t flat[80];
  ASSERT_TRUE(read_all(told[0], flat, sizeof flat, 30000)) << "service ended with " << g_forks.wait(pid, 1000);
  uint64_t id;
  memcpy(&id, flat + 8, 8);
  const std::string ep(reinterpret_cast<const char*>(flat + 16), strnlen(reinterpret_cast<const char*>(flat + 16), 64));
  auto log = [&] { return hu::test::file_text(logPath); };
  int first = wire_peer(ep);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(wire_ping(first, id));
  ASSERT_TRUE(order('l'));
  // The connection itself is made (the backlog has room); the endpoint then
  // closes it unanswered, which may come before its hello is even sent.
  int refused = wire_connect(ep);
  ASSERT_GE(refused, 0) << "the endpoint's backlog took no connection";
  wire_hello(refused);
  EXPECT_FALSE(wire_ping(refused, id));
  EXPECT_TRUE(closed_by_endpoint(refused, 10000));
  const std::string line = "cannot start a thread for pid " + std::to_string(getpid()) +
                           " (Resource temporarily unavailable): connection refused";
  EXPECT_TRUE(hu::test::eventually_true([&] { return log().find(line) != std::string::npos; })) << log();
  EXPECT_TRUE(wire_ping(first, id));  // the peer it had is still served
  ASSERT_TRUE(order('r'));
  int next = wire_peer(ep);
  ASSERT_GE(next, 0);
  EXPECT_TRUE(wire_ping(next, id));
  EXPECT_TRUE(g_forks.running(pid));
  EXPECT_EQ(hu::test::lines_with(log(), "cannot serve a connection: Resource temporarily unavailable"), 1) << log();
  EXPECT_EQ(hu::test::lines_with(log(), hu::test::kShortageEnds), 1) << log();
  for (int fd : {first, refused, next}) close(fd);
}

// A peer process: opens up to `arg` connections to the endpoint named in
// PEERS_ENDPOINT, each announcing a frame of 1 MB and sending none of it,
// and holds them until fds[0] (the test's) reads its end.
int announces_large_frames(intptr_t arg, const std::vector<int>& fds) {
  const char* ep = getenv("PEERS_ENDPOINT");
  if (!ep) return 2;
  auto released = [&] {
    struct pollfd p = {fds[0], POLLIN, 0};
    return poll(&p, 1, 0) != 0;
  };
  std::vector<int> held;
  while ((intptr_t)held.size() < arg && !released()) {
    int fd = wire_peer(ep);
    if (fd < 0) {
      // The backlog is full: the service serves all it may, the rest
      // cannot even connect.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (send_wire(fd, 2, {}, 1u << 20))
      held.push_back(fd);
    else
      close(fd);
  }
  char b;
  while (read(fds[0], &b, 1) > 0) {
  }
  for (int fd : held) close(fd);
  return 0;
}

// 200 peers from four processes each announce a frame of 1 MB and send
// nothing of it: what the service holds grows by what arrived, not by what
// was announced; the threads it starts are bounded (the rest wait), and
// once the peers gave up or were given up it serves as before.
TEST_F(PeerTest, PeersAnnouncingLargeFramesCostWhatTheySent) {
  const std::string ep = echo_->remoteBinder()->endpoint();
  const int before_fds = hu::test::process_fds(service_);
  const long before_kb = rss_kb(service_);
  ASSERT_GT(before_kb, 0);
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  setenv("PEERS_ENDPOINT", ep.c_str(), 1);
  std::vector<pid_t> peers;
  for (int i = 0; i < 4; i++) peers.push_back(g_forks.start(announces_large_frames, 50, {release[0]}));
  close(release[0]);
  // The service serves as many as it may at once (each for the 2 s its
  // frame may take).
  EXPECT_TRUE(hu::test::eventually_true(
      [&] { return service_log().find("serves 128 connections: the next waits until one ends") != std::string::npos; }))
      << service_log();
  // Its peak of resident memory meanwhile.
  EXPECT_LT(peak_kb(service_) - before_kb, 48 * 1024);
  EXPECT_EQ(hu::test::lines_with(service_log(), "serves 128 connections: the next waits"), 1);
  close(release[1]);
  for (pid_t pid : peers) EXPECT_EQ(g_forks.wait(pid), 0) << "pid " << pid;
  EXPECT_TRUE(hu::test::eventually_true([&] { return hu::test::process_fds(service_) <= before_fds; }, 30000))
      << hu::test::process_fds(service_) << " descriptors, " << before_fds << " before";
  serves_next_frame();
}

// A ping of the object in PEERS_OBJECT over a new connection to the
// endpoint in PEERS_ENDPOINT: 0 when answered.
int pings_once(intptr_t, const std::vector<int>&) {
  const char* ep = getenv("PEERS_ENDPOINT");
  const char* id = getenv("PEERS_OBJECT");
  if (!ep || !id) return 2;
  int fd = wire_peer(ep);
  if (fd < 0) return 3;
  const bool ok = wire_ping(fd, strtoull(id, nullptr, 10));
  close(fd);
  return ok ? 0 : 4;
}

// One process opens connections by the hundred and keeps them: it is served
// up to its share, its next connections are refused (with one line, not
// one each), and another process is served at once meanwhile.
TEST_F(PeerTest, OnePeerHoldsAtMostItsShare) {
  const std::string ep = echo_->remoteBinder()->endpoint();
  const uint64_t id = echo_->remoteBinder()->objectId();
  const int before_fds = hu::test::process_fds(service_);
  std::vector<int> mine;
  for (int i = 0; i < 100; i++) {
    int fd = -1;
    ASSERT_TRUE(hu::test::eventually_true([&] { return (fd = wire_connect(ep)) >= 0; })) << i;
    wire_hello(fd);  // one over its share may be closed before it says hello
    mine.push_back(fd);
  }
  const std::string line = "pid " + std::to_string(getpid()) + " holds 64 connections to endpoint";
  EXPECT_TRUE(hu::test::eventually_true([&] { return service_log().find(line) != std::string::npos; }))
      << service_log();
  // Those over its share were closed unanswered; the others are served.
  int served = 0, refused = 0;
  for (int fd : mine) {
    if (wire_ping(fd, id))
      served++;
    else
      refused++;
  }
  // Its share counts the connection this process had already (its proxy's).
  EXPECT_LE(served, 64);
  EXPECT_GE(served, 60);
  EXPECT_EQ(served + refused, 100);
  EXPECT_LE(hu::test::lines_with(service_log(), "holds 64 connections"), 2);
  setenv("PEERS_ENDPOINT", ep.c_str(), 1);
  setenv("PEERS_OBJECT", std::to_string(id).c_str(), 1);
  EXPECT_EQ(g_forks.wait(g_forks.start(pings_once)), 0);
  for (int fd : mine) close(fd);
  EXPECT_TRUE(hu::test::eventually_true([&] { return hu::test::process_fds(service_) <= before_fds; }, 30000));
  serves_next_frame();
}

// A peer that drips a frame, a byte every 0.2 s, always well inside the
// 2 s a frame may take between two reads: the frame as a whole is given up
// (with a line) and the connection ends, instead of holding the thread.
TEST_F(PeerTest, PeerThatDripsAFrameIsGivenUpAtTheFramesTimeOut) {
  const std::string ep = echo_->remoteBinder()->endpoint();
  int fd = -1;
  ASSERT_TRUE(hu::test::eventually_true([&] { return (fd = wire_peer(ep)) >= 0; }));
  ASSERT_TRUE(send_wire(fd, 2, {}, 64));
  const std::string line = "pid " + std::to_string(getpid()) + " stopped within a frame: dropped";
  bool ended = false;
  for (int sent = 0; sent < 64 && !ended; sent++) {
    const uint8_t b = 0;
    ended = send(fd, &b, 1, MSG_NOSIGNAL) != 1 || service_log().find(line) != std::string::npos;
    struct pollfd p = {fd, POLLIN, 0};
    if (!ended && poll(&p, 1, 200) == 1) {
      char c;
      ended = recv(fd, &c, 1, MSG_DONTWAIT) == 0;  // the service closed it
    }
  }
  EXPECT_TRUE(ended) << "the whole frame was dripped through";
  EXPECT_TRUE(hu::test::eventually_true([&] { return service_log().find(line) != std::string::npos; }))
      << service_log();
  close(fd);
  serves_next_frame();
}

}  // namespace
