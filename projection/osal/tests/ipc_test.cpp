// Queues and shared memory across processes: this test process is the
// service's host (or a plain client), other processes run the scripted
// client program, and a real registry runs beside them.
#include <binder/IServiceManager.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/binderpeers.h>
#include <hu/testproc.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/plantedlink.h>
#include <hu/storagefault.h>
#include <hu/testroot.h>
#include <omra_osal_binder.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "osal_test_util.h"

using namespace android;

namespace {

constexpr const char* kMarker = "/sdcard/com.quelm.prandel/android.omra.osal";

using hu::test::spawn;
using hu::test::stop;

// Reads one line from fd within timeout_ms; "" on time-out or end. The
// first line of a program just started comes once it is up.
std::string read_line(int fd, std::string& buffer, int timeout_ms = hu::test::kStartMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return "";
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer.append(chunk, (size_t)n);
  }
}

// A client program in its own process, one command and one answer at a time.
class Client {
 public:
  explicit Client(std::vector<std::string> env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn(OMRA_CLIENT_BIN, {}, in[0], out[1], -1, std::move(env));
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Client() { finish(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), (ssize_t)l.size());
  }
  std::string answer(int timeout_ms = hu::test::kStartMs) { return read_line(out_, buf_, timeout_ms); }
  std::string cmd(const std::string& line) {
    send(line);
    return answer();
  }
  pid_t pid() const { return pid_; }
  void kill_now() {
    stop(pid_);
    close(in_);
    close(out_);
    pid_ = -1;
  }
  // Ends the client (it cleans up on end of input); its exit status.
  int finish() {
    if (pid_ <= 0) return -1;
    close(in_);
    int status = 0;
    bool ended = osaltest::eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10000);
    if (!ended) stop(pid_);
    close(out_);
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// The service's host in a process of its own, ready once it said so; its
// log goes to err_fd when one is given.
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args = {"4", "4"}, int err_fd = -1) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn(OMRA_HOST_BIN, std::move(args), -1, out[1], err_fd);
    close(out[1]);
    out_ = out[0];
    // The log preference parser talks on standard output too.
    std::string line;
    while ((line = read_line(out_, buf_)).rfind("omra_osal_init", 0) != 0 && !line.empty()) {
    }
    line_ = line;
    ready_ = line == "omra_osal_init 0x0";
  }
  ~HostProcess() { kill_now(); }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // What the start said ("omra_osal_init 0x0" when ready; "" when nothing).
  const std::string& init_line() const { return line_; }
  // The exit status once the host ended by itself, within timeout_ms; -1
  // when it did not.
  int exit_status(int timeout_ms = hu::test::kStartMs) {
    int status = 0;
    if (pid_ <= 0 || !hu::test::wait_started([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms))
      return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill_now() {
    stop(pid_);
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::string line_;
  bool ready_ = false;
};

// True while the process waits in the kernel to send (a put waiting for
// room: in the send itself, or polling for room beside the queue's wake-up).
bool waits_in_send(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/syscall", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  const std::string call(text);
  for (long nr : {(long)SYS_sendmsg, (long)SYS_poll, (long)SYS_ppoll})
    if (call.rfind(std::to_string(nr) + " ", 0) == 0) return true;
  return false;
}

class OsalIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A process has one binder endpoint for its life, named under the
    // abstract prefix in force when it opened: keep one prefix per process.
    setenv("HU_ABSTRACT_PREFIX", ("omraipc." + std::to_string(getpid()) + ".").c_str(), 1);
    ASSERT_EQ(hu_mkdirs("/sdcard", 0755), 0);
    sm_ = spawn(SERVICEMANAGER_BIN, {});
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  }
  void TearDown() override {
    property_set("omra.osal.allowed_uids", "");
    stop(sm_);
    __atomic_store_n(&g_uiMxEnabledLogLevel, 2u, __ATOMIC_RELAXED);
  }

  // This process becomes the service's host.
  OmraOsalService* host(unsigned max_queues = 8, unsigned max_blocks = 8) {
    EXPECT_EQ(omra_osal_init(max_queues, max_blocks), OMRA_SUCCESS);
    sp<IOmraBinder> s = omra_osal_get_service(nullptr);
    EXPECT_NE(s, nullptr);
    service_ = s;
    return dynamic_cast<OmraOsalService*>(s.get());
  }

  hu::test::TempRoot root_;
  pid_t sm_ = -1;
  sp<IOmraBinder> service_;
};

// ------------------------------------------------------------------ queues

TEST_F(OsalIpc, TwoProcessesShareOneQueueAndTheServiceCountsThem) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  Client a, b;
  EXPECT_EQ(a.cmd("init 42"), "init 42 0x0");
  EXPECT_EQ(b.cmd("init 42"), "init 42 0x0");
  EXPECT_EQ(svc->queue_refs(42), 2);

  EXPECT_EQ(a.cmd("put 42 hello from a"), "put 42 0x0");
  EXPECT_EQ(b.cmd("get 42"), "get 42 0x0 12 hello from a");
  EXPECT_EQ(b.cmd("put 42 and back"), "put 42 0x0");
  EXPECT_EQ(a.cmd("get 42"), "get 42 0x0 8 and back");
  // An empty message is a message.
  EXPECT_EQ(a.cmd("put 42 "), "put 42 0x0");
  EXPECT_EQ(b.cmd("get 42"), "get 42 0x0 0 ");

  EXPECT_EQ(a.cmd("destroy 42"), "destroy 42 0x0");
  EXPECT_EQ(svc->queue_refs(42), 1);
  EXPECT_EQ(b.cmd("put 42 still here"), "put 42 0x0");
  EXPECT_EQ(b.cmd("get 42"), "get 42 0x0 10 still here");
  EXPECT_EQ(b.cmd("destroy 42"), "destroy 42 0x0");
  EXPECT_EQ(svc->queue_refs(42), 0);
  EXPECT_EQ(svc->get_fd(42), -1);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(OsalIpc, HostConnectsToItsOwnServiceWithoutTakingItsDescriptors) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  Client a;
  EXPECT_EQ(a.cmd("init 42"), "init 42 0x0");
  OMRA_MsgQueueId id = 0;
  ASSERT_EQ(omra_msg_queue_init(42, &id), OMRA_SUCCESS);
  EXPECT_EQ(svc->queue_refs(42), 2);
  EXPECT_EQ(a.cmd("put 42 to the host"), "put 42 0x0");
  char buf[64] = {};
  OMRA_UINT32 len = sizeof buf;
  ASSERT_EQ(omra_msg_queue_get(id, buf, &len), OMRA_SUCCESS);
  EXPECT_EQ(std::string(buf, len), "to the host");
  ASSERT_EQ(omra_msg_queue_destroy(id), OMRA_SUCCESS);
  EXPECT_EQ(svc->queue_refs(42), 1);

  // The service's own pipe is intact: a newcomer still reaches the queue.
  Client b;
  EXPECT_EQ(b.cmd("init 42"), "init 42 0x0");
  EXPECT_EQ(a.cmd("put 42 after the host left"), "put 42 0x0");
  EXPECT_EQ(b.cmd("get 42"), "get 42 0x0 19 after the host left");
}

// A sender whose queue cannot have its wake-up counter (no descriptor for
// it) is refused, as a local queue is: a get on it would wait through its
// destroy. The service keeps no reference for it; the next init works.
TEST_F(OsalIpc, SenderInitWithoutAWakeUpCounterIsRefused) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  const char* asan = getenv("ASAN_OPTIONS");
  Client a({"LD_PRELOAD=" THREADFAIL_LIB, "HU_TEST_FAIL_CALLS=eventfd", "HU_TEST_FAIL_AT=1",
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"});
  EXPECT_EQ(a.cmd("init 42"), "init 42 0x9303");
  EXPECT_EQ(svc->queue_refs(42), 0);
  EXPECT_EQ(a.cmd("init 42"), "init 42 0x0");
  EXPECT_EQ(svc->queue_refs(42), 1);
  EXPECT_EQ(a.cmd("destroy 42"), "destroy 42 0x0");
  EXPECT_EQ(a.finish(), 0);
}

TEST_F(OsalIpc, MessageSizeLimitAcrossProcesses) {
  host();
  Client a, b;
  ASSERT_EQ(a.cmd("init 42"), "init 42 0x0");
  ASSERT_EQ(b.cmd("init 42"), "init 42 0x0");
  // 409600 bytes are more than the pipe holds: the reader drains as the writer writes.
  a.send("putn 42 409600");
  EXPECT_EQ(b.cmd("get 42"), "get 42 0x0 409600 pattern-ok");
  EXPECT_EQ(a.answer(), "put 42 0x0");
  EXPECT_EQ(a.cmd("putn 42 409601"), "put 42 0x9305");

  OMRA_MsgQueueId id = 0;
  ASSERT_EQ(omra_msg_queue_init(42, &id), OMRA_SUCCESS);
  std::vector<uint8_t> big(409601, 1);
  EXPECT_EQ(omra_msg_queue_put(id, big.data(), (OMRA_UINT32)big.size()), OMRA_MQ_MSG_TOO_LARGE);
  EXPECT_EQ(omra_msg_queue_put(id, nullptr, 4), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_msg_queue_put(0, big.data(), 4), OMRA_MQ_INVALID_HANDLE);
  // Nothing of the refused ones reached the queue.
  EXPECT_EQ(omra_msg_queue_object(id)->omra_android_msg_queue_is_empty(), 1);
  EXPECT_EQ(omra_msg_queue_destroy(id), OMRA_SUCCESS);
}

TEST_F(OsalIpc, LongerMessageThanTheBufferIsConsumedNotWritten) {
  host();
  Client a, b;
  ASSERT_EQ(a.cmd("init 42"), "init 42 0x0");
  ASSERT_EQ(b.cmd("init 42"), "init 42 0x0");
  EXPECT_EQ(a.cmd("put 42 twenty characters..."), "put 42 0x0");
  EXPECT_EQ(a.cmd("put 42 next"), "put 42 0x0");
  EXPECT_EQ(b.cmd("get 42 10"), "get 42 0x9303");
  // The long one is gone whole; the next starts at its boundary.
  EXPECT_EQ(b.cmd("get 42 10"), "get 42 0x0 4 next");
}

TEST_F(OsalIpc, CreationBeyondTheMaximaIsRefused) {
  OmraOsalService* svc = host(2, 2);
  ASSERT_NE(svc, nullptr);
  hu::LogCapture cap;
  Client a, b;
  EXPECT_EQ(a.cmd("init 1"), "init 1 0x0");
  EXPECT_EQ(a.cmd("init 2"), "init 2 0x0");
  EXPECT_EQ(a.cmd("init 3"), "init 3 0x9306");
  EXPECT_EQ(svc->queue_refs(3), 0);
  EXPECT_EQ(b.cmd("init 2"), "init 2 0x0");  // an existing key still connects
  EXPECT_EQ(svc->queue_refs(2), 2);

  EXPECT_EQ(a.cmd("shm 1 4096"), "shm 1 0x0");
  EXPECT_EQ(a.cmd("shm 2 4096"), "shm 2 0x0");
  EXPECT_EQ(a.cmd("shm 3 4096"), "shm 3 0x9001");
  EXPECT_TRUE(cap.contains("Max number of memory blocks allocated already\n", "OMRA_OSAL_SHARED_MEM"));
  EXPECT_EQ(svc->shared_mem_refs(3), 0);
  EXPECT_EQ(b.cmd("shm 2 4096"), "shm 2 0x0");
  EXPECT_EQ(svc->shared_mem_refs(2), 2);
}

TEST_F(OsalIpc, ConcurrentClientsKeepTheTablesConsistent) {
  OmraOsalService* svc = host(4, 4);
  ASSERT_NE(svc, nullptr);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; i++) clients.push_back(std::make_unique<Client>());
  std::string script;
  for (int i = 0; i < 25; i++) script += "init 42\ninit 43\ndestroy 42\nshm 9 4096\ndestroy 43\nshmdelete 9\n";
  script += "echo done";
  for (auto& c : clients) c->send(script);
  for (auto& c : clients) {
    std::string line;
    int bad = 0;
    while ((line = c->answer()) != "done" && !line.empty())
      if (line.find(" 0x0") == std::string::npos) bad++;
    EXPECT_EQ(line, "done");
    EXPECT_EQ(bad, 0);
  }
  EXPECT_EQ(svc->queue_refs(42), 0);
  EXPECT_EQ(svc->queue_refs(43), 0);
  EXPECT_EQ(svc->shared_mem_refs(9), 0);
  EXPECT_EQ(svc->get_fd(42), -1);
}

// ------------------------------------------------------------- queue ids

TEST_F(OsalIpc, DestroyedNeverIssuedAndForeignIdsAreRefusedAndTouchNothing) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  Client a, b;
  ASSERT_EQ(a.cmd("init 42"), "init 42 0x0");
  ASSERT_EQ(b.cmd("init 42"), "init 42 0x0");
  const std::string a_id = a.cmd("id 42").substr(6);
  ASSERT_FALSE(a_id.empty());
  // a's id means nothing in b; any other number means nothing anywhere.
  for (const std::string& id : {a_id, std::string("1"), std::string("12345"), std::string("0x7ffd12345678"),
                                std::to_string(1LL << 62), std::string("-7")}) {
    EXPECT_EQ(b.cmd("putid " + id + " x"), "putid 0x9306") << id;
    EXPECT_EQ(b.cmd("getid " + id), "getid 0x9306") << id;
    if (id != "-7") {
      EXPECT_EQ(b.cmd("destroyid " + id), "destroyid 0x9306") << id;
    }
  }
  EXPECT_EQ(b.cmd("destroyid -7"), "destroyid 0x9001");  // not above zero
  EXPECT_EQ(svc->queue_refs(42), 2);

  // Destroyed twice: the second is refused and gives back nothing more.
  EXPECT_EQ(a.cmd("destroyid " + a_id), "destroyid 0x0");
  EXPECT_EQ(a.cmd("destroyid " + a_id), "destroyid 0x9306");
  EXPECT_EQ(a.cmd("putid " + a_id + " late"), "putid 0x9306");
  EXPECT_EQ(a.cmd("getid " + a_id), "getid 0x9306");
  EXPECT_EQ(svc->queue_refs(42), 1);
  EXPECT_EQ(b.cmd("put 42 b still has it"), "put 42 0x0");
  EXPECT_EQ(b.cmd("get 42"), "get 42 0x0 14 b still has it");

  // The same in this process, with the log line.
  hu::LogCapture cap;
  OMRA_MsgQueueId shared = 0, local = 0;
  ASSERT_EQ(omra_msg_queue_init(42, &shared), OMRA_SUCCESS);
  ASSERT_EQ(omra_android_msg_queue_init(&local), OMRA_SUCCESS);
  for (OMRA_MsgQueueId id : {shared, local}) {
    EXPECT_EQ(omra_msg_queue_destroy(id), OMRA_SUCCESS);
    EXPECT_EQ(omra_msg_queue_destroy(id), OMRA_MQ_NOT_AVAILABLE);
    EXPECT_EQ(omra_msg_queue_put(id, "x", 1), OMRA_MQ_NOT_AVAILABLE);
    EXPECT_EQ(omra_msg_queue_object(id), nullptr);
  }
  int on_stack = 0;
  const OMRA_MsgQueueId address = (OMRA_MsgQueueId)(intptr_t)&on_stack;
  EXPECT_EQ(omra_msg_queue_put(address, "x", 1), OMRA_MQ_NOT_AVAILABLE);
  OMRA_UINT8 buf[4];
  OMRA_UINT32 n = sizeof buf;
  EXPECT_EQ(omra_msg_queue_get(address, buf, &n), OMRA_MQ_NOT_AVAILABLE);
  EXPECT_EQ(omra_msg_queue_destroy(address), OMRA_MQ_NOT_AVAILABLE);
  EXPECT_EQ(on_stack, 0);
  EXPECT_TRUE(cap.contains("is not a live queue of this process", "MSGQUEUE_BINDER"));
  EXPECT_EQ(svc->queue_refs(42), 1);
  EXPECT_EQ(a.finish(), 0);  // neither crashed
  EXPECT_EQ(b.finish(), 0);
}

// ------------------------------------------------------- whole messages

TEST_F(OsalIpc, FourSendersOfLargeMessagesAtOnceDeliverEveryMessageWhole) {
  host();
  Client reader;
  std::vector<std::unique_ptr<Client>> senders;
  ASSERT_EQ(reader.cmd("init 45"), "init 45 0x0");
  for (int i = 0; i < 4; i++) {
    senders.push_back(std::make_unique<Client>());
    ASSERT_EQ(senders.back()->cmd("init 45"), "init 45 0x0");
  }
  reader.send("getmany 45 48");
  for (int i = 0; i < 4; i++) senders[i]->send("putmany 45 12 70000 400000 " + std::to_string(i + 1));
  for (auto& s : senders) EXPECT_EQ(s->answer(60000), "putmany 45 0x0");
  EXPECT_EQ(reader.answer(60000), "getmany 45 whole 48 bad 0 out-of-order 0 senders 4");
}

TEST_F(OsalIpc, SenderKilledMidPutLeavesNothingBehind) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  Client a, b, c;
  for (Client* x : {&a, &b, &c}) ASSERT_EQ(x->cmd("init 44"), "init 44 0x0");
  OMRA_MsgQueueId own = 0;
  ASSERT_EQ(omra_msg_queue_init(44, &own), OMRA_SUCCESS);
  // Fill the queue with whole messages so that a's put must wait for room.
  const int wfd = omra_msg_queue_object(own)->omra_android_msg_queue_get_write_fd();
  std::vector<uint8_t> filler(4 + 65536, 'f');
  const int32_t filler_len = 65536;
  memcpy(filler.data(), &filler_len, 4);
  int fillers = 0;
  while (send(wfd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)filler.size()) fillers++;
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_GT(fillers, 0);

  a.send("putn 44 409600");
  ASSERT_TRUE(osaltest::eventually([&] { return waits_in_send(a.pid()); }, 10000));
  const pid_t a_pid = a.pid();
  a.kill_now();
  ASSERT_TRUE(osaltest::eventually([&] { return svc->client_queue_refs(a_pid, 44) == 0; }, 10000));

  // Room again; then b's message is the next one whole, and c's get returns.
  std::vector<uint8_t> buf(OMRA_MSG_QUEUE_MAX_MSG_SIZE);
  for (int i = 0; i < fillers; i++) {
    OMRA_UINT32 len = (OMRA_UINT32)buf.size();
    ASSERT_EQ(omra_msg_queue_get(own, buf.data(), &len), OMRA_SUCCESS);
    ASSERT_EQ(len, 65536u);
  }
  EXPECT_EQ(b.cmd("put 44 from b after a died"), "put 44 0x0");
  EXPECT_EQ(c.cmd("get 44"), "get 44 0x0 19 from b after a died");
  EXPECT_EQ(omra_msg_queue_object(own)->omra_android_msg_queue_is_empty(), 1);
  EXPECT_EQ(omra_msg_queue_destroy(own), OMRA_SUCCESS);
}

// ------------------------------------------------------- dead clients

TEST_F(OsalIpc, DeadClientGivesBackItsQueuesAndBlocks) {
  OmraOsalService* svc = host(2, 2);
  ASSERT_NE(svc, nullptr);
  hu::LogCapture cap;
  Client a, c, newcomer;
  // a takes every free slot; c shares queue 2 and block 2 with it.
  ASSERT_EQ(a.cmd("init 1"), "init 1 0x0");
  ASSERT_EQ(a.cmd("init 2"), "init 2 0x0");
  ASSERT_EQ(a.cmd("shm 1 4096"), "shm 1 0x0");
  ASSERT_EQ(a.cmd("shm 2 4096"), "shm 2 0x0");
  ASSERT_EQ(c.cmd("init 2"), "init 2 0x0");
  ASSERT_EQ(c.cmd("shm 2 4096"), "shm 2 0x0");
  ASSERT_EQ(c.cmd("shmwrite 2 kept by c"), "shmwrite 2 ok");
  EXPECT_EQ(newcomer.cmd("init 3"), "init 3 0x9306");
  EXPECT_EQ(newcomer.cmd("shm 3 4096"), "shm 3 0x9001");

  const pid_t a_pid = a.pid();
  a.kill_now();
  ASSERT_TRUE(osaltest::eventually([&] {
    return svc->queue_refs(1) == 0 && svc->queue_refs(2) == 1 && svc->shared_mem_refs(1) == 0 &&
           svc->shared_mem_refs(2) == 1;
  }, 10000));
  EXPECT_TRUE(cap.contains("Client " + std::to_string(a_pid) +
                               " is gone: 2 queue and 2 shared-memory references given back",
                           "MSGQUEUE_BINDER"));
  EXPECT_EQ(svc->get_fd(1), -1);  // closed with its queue

  // The slots are free again; what c shares is still there.
  EXPECT_EQ(newcomer.cmd("init 3"), "init 3 0x0");
  EXPECT_EQ(newcomer.cmd("shm 3 4096"), "shm 3 0x0");
  EXPECT_EQ(newcomer.cmd("init 2"), "init 2 0x0");
  EXPECT_EQ(newcomer.cmd("put 2 to c"), "put 2 0x0");
  EXPECT_EQ(c.cmd("get 2"), "get 2 0x0 4 to c");
  EXPECT_EQ(c.cmd("shmread 2"), "shmread 2 kept by c");
  // An orderly end that left a block undeleted gives it back the same way.
  EXPECT_EQ(c.finish(), 0);
  EXPECT_TRUE(osaltest::eventually([&] { return svc->shared_mem_refs(2) == 0; }, 10000));
  EXPECT_EQ(svc->queue_refs(2), 1);  // the newcomer's
}

TEST_F(OsalIpc, IdFromBeforeAServiceRestartCannotFreeAnothersQueue) {
  auto h1 = std::make_unique<HostProcess>();
  ASSERT_TRUE(h1->ready());
  Client c;
  ASSERT_EQ(c.cmd("init 140"), "init 140 0x0");
  h1.reset();
  HostProcess h2;
  ASSERT_TRUE(h2.ready());
  Client d, f, newcomer;
  ASSERT_EQ(d.cmd("init 140"), "init 140 0x0");
  ASSERT_EQ(f.cmd("init 140"), "init 140 0x0");
  // c's id is from the first service: the new one refuses it.
  EXPECT_EQ(c.cmd("destroy 140"), "destroy 140 0x9306");
  EXPECT_EQ(d.cmd("destroy 140"), "destroy 140 0x0");
  ASSERT_EQ(newcomer.cmd("init 140"), "init 140 0x0");
  EXPECT_EQ(newcomer.cmd("put 140 to f from a newcomer"), "put 140 0x0");
  EXPECT_EQ(f.cmd("get 140"), "get 140 0x0 20 to f from a newcomer");
}

// ----------------------------------------------------------- transactions

TEST_F(OsalIpc, TransactionsAsTheyStandOnTheWire) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  Client c;
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"raw 5 wrong.token 42", "raw -1 0 fd no"},   // token mismatch
      {"raw 9 omra.mq 42", "raw -74 0 fd no"},      // the platform's default
      {"raw 1 omra.mq 42", "raw -74 0 fd no"},
      {"raw 5 omra.mq 0", "raw 0 -1 fd no"},        // key 0
      {"raw 6 omra.mq 77", "raw 0 -1 fd no"},       // no such queue
      {"raw 8 omra.mq 77", "raw 0 0 fd no"},
      {"raw 7 omra.mq 77", "raw 0 0 fd no"},
      {"raw 3 omra.mq 5 0", "raw 0 0 fd no"},       // size 0: no heap
      {"raw 3 omra.mq 0 4096", "raw 0 0 fd no"},    // key 0: no heap
      {"raw 3 omra.mq 5 -1", "raw 0 0 fd no"},
      {"raw 4 omra.mq 0", "raw 0 36865 fd no"},     // 0x9001
      {"raw 4 omra.mq 5", "raw 0 0 fd no"},         // no record
      {"raw 5 omra.mq 42", "raw 0 0 fd no"},        // created at index 0
      {"raw 8 omra.mq 42", "raw 0 0 fd yes"},
      {"raw 7 omra.mq 42", "raw 0 0 fd yes"},
      {"raw 11 omra.mq 42", "raw 0 -1 fd no"},      // a release without the generation
      {"raw 6 omra.mq 42", "raw 0 0 fd no"},
      {"raw 6 omra.mq 42", "raw 0 -1 fd no"},       // gone
  };
  for (const auto& k : cases) EXPECT_EQ(c.cmd(k.request), k.answer) << k.request;
  // A client gives back only its own reference.
  Client other;
  EXPECT_EQ(c.cmd("raw 5 omra.mq 42"), "raw 0 0 fd no");
  EXPECT_EQ(other.cmd("raw 6 omra.mq 42"), "raw 0 -1 fd no");
  EXPECT_EQ(other.cmd("raw 4 omra.mq 5"), "raw 0 0 fd no");
  EXPECT_EQ(svc->queue_refs(42), 1);
  EXPECT_EQ(c.cmd("raw 6 omra.mq 42"), "raw 0 0 fd no");
  // Nothing of the refused or unknown ones touched a table.
  EXPECT_EQ(svc->queue_refs(42), 0);
  EXPECT_EQ(svc->shared_mem_refs(5), 0);
}

TEST_F(OsalIpc, RefusedCallerGetsTheFailureAnswers) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  hu::LogCapture cap;
  // A list without our uid (tests never assume which uid they run as).
  const std::string other = std::to_string(getuid() + 1);
  ASSERT_EQ(property_set("omra.osal.allowed_uids", other.c_str()), 0);
  Client c;
  EXPECT_EQ(c.cmd("init 42"), "init 42 0x9306");
  EXPECT_EQ(c.cmd("shm 7 4096"), "shm 7 0x9001");
  EXPECT_EQ(c.cmd("raw 9 omra.mq 42"), "raw -1 0 fd no");
  EXPECT_EQ(svc->queue_refs(42), 0);
  EXPECT_EQ(svc->shared_mem_refs(7), 0);
  EXPECT_TRUE(cap.contains("refused: uid " + std::to_string(getuid()), "BINDER_IFACE"));

  const std::string list = "0," + std::to_string(getuid());
  ASSERT_EQ(property_set("omra.osal.allowed_uids", list.c_str()), 0);
  EXPECT_EQ(c.cmd("init 42"), "init 42 0x0");
  EXPECT_EQ(c.cmd("shm 7 4096"), "shm 7 0x0");
  EXPECT_EQ(svc->queue_refs(42), 1);
}

// ----------------------------------------------------------- shared memory

TEST_F(OsalIpc, TwoProcessesShareMemoryByKey) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  Client a, b;
  EXPECT_EQ(a.cmd("shm 7 4096"), "shm 7 0x0");
  EXPECT_EQ(a.cmd("shmwrite 7 written by a"), "shmwrite 7 ok");
  EXPECT_EQ(b.cmd("shm 7 4096"), "shm 7 0x0");
  EXPECT_EQ(b.cmd("shmread 7"), "shmread 7 written by a");
  EXPECT_EQ(b.cmd("shmwrite 7 answered by b"), "shmwrite 7 ok");
  EXPECT_EQ(a.cmd("shmread 7"), "shmread 7 answered by b");
  EXPECT_EQ(svc->shared_mem_refs(7), 2);

  // The host sees the same block.
  OMRA_ShmHandle* h = nullptr;
  ASSERT_EQ(omra_shm_init(7, &h, 4096), OMRA_SUCCESS);
  void* base = nullptr;
  ASSERT_EQ(omra_shm_acquire(h, &base), OMRA_SUCCESS);
  EXPECT_STREQ(static_cast<const char*>(base), "answered by b");
  EXPECT_EQ(omra_shm_release(base), OMRA_SUCCESS);
  EXPECT_EQ(omra_shm_delete(h), OMRA_SUCCESS);

  EXPECT_EQ(a.cmd("shmdelete 7"), "shmdelete 7 0x0");
  EXPECT_EQ(svc->shared_mem_refs(7), 1);
  EXPECT_EQ(b.cmd("shmdelete 7"), "shmdelete 7 0x0");
  EXPECT_EQ(svc->shared_mem_refs(7), 0);
  // Gone for good: the next request makes a new, larger block.
  EXPECT_EQ(a.cmd("shm 7 65536"), "shm 7 0x0");
  EXPECT_EQ(a.cmd("shmread 7"), "shmread 7 ");
}

TEST_F(OsalIpc, AcquireRefusesASmallerBlockAndA26thHeap) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  Client a, b;
  EXPECT_EQ(a.cmd("shm 7 4096"), "shm 7 0x0");
  // The first request's size stands; a larger one is refused and its
  // reference given back, a smaller one shares the block.
  EXPECT_EQ(b.cmd("shm 7 8192"), "shm 7 0x9001");
  EXPECT_EQ(svc->shared_mem_refs(7), 1);
  EXPECT_EQ(b.cmd("shm 7 100"), "shm 7 0x0");
  EXPECT_EQ(svc->shared_mem_refs(7), 2);
  EXPECT_EQ(b.cmd("shmdelete 7"), "shmdelete 7 0x0");

  std::string script;
  for (int i = 0; i < 26; i++) script += "shm 7 4096\n";
  b.send(script);
  for (int i = 0; i < 25; i++) EXPECT_EQ(b.answer(), "shm 7 0x0") << i;
  EXPECT_EQ(b.answer(), "shm 7 0x9001");
  EXPECT_EQ(svc->shared_mem_refs(7), 26);  // a's and b's 25
  EXPECT_EQ(b.cmd("shmrelease 7"), "shmrelease 7 0x0");
  EXPECT_EQ(b.cmd("shm 7 4096"), "shm 7 0x0");
}

TEST_F(OsalIpc, SecondRequestWithAnotherSizeGetsTheExistingHeap) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  sp<IMemoryHeap> first = svc->get_shared_mem(9, 4096);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(svc->get_shared_mem(9, 100000).get(), first.get());
  EXPECT_EQ(svc->shared_mem_refs(9), 2);
  EXPECT_EQ(svc->delete_shared_mem(9), 0);
  EXPECT_EQ(svc->delete_shared_mem(9), 0);
  EXPECT_EQ(svc->shared_mem_refs(9), 0);
  EXPECT_EQ(svc->delete_shared_mem(9), 0);  // no record any more
  EXPECT_EQ(svc->delete_shared_mem(0), (OMRA_INT32)OMRA_FAILURE);
  EXPECT_EQ(svc->delete_shared_mem(-3), 0);  // no record
}

// ------------------------------------------------------ shared-memory keys

constexpr const char* kIndexFile = "/sdcard/shm_key_index_file.txt";
constexpr const char* kKeyFile = "/sdcard/shm_key_gen_file.txt";

// The key of a "shmkey" answer; 0 (no key) when it failed.
int key_of(const std::string& answer) {
  int key = 0;
  return sscanf(answer.c_str(), "shmkey 0x0 %d", &key) == 1 ? key : 0;
}

int32_t stored_index() {
  int32_t v = 0;
  int fd = open(hu::path(kIndexFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, &v, sizeof v);
  close(fd);
  return n == (ssize_t)sizeof v ? v : -1;
}

void store_index(int32_t v) {
  int fd = open(hu::path(kIndexFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, &v, sizeof v), (ssize_t)sizeof v);
  close(fd);
}

// A creator whose write of the key index fails (a full disk or folder, a
// failed sync or rename) gets no key; the index keeps the last key handed
// out, so the next creator gets a fresh key and a block of its own.
TEST_F(OsalIpc, FailedWriteOfTheKeyIndexNeverHandsOutAKeyInUse) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  Client c0, c1, next;
  const int k0 = key_of(c0.cmd("shmkey"));
  const int k1 = key_of(c1.cmd("shmkey"));
  ASSERT_NE(k0, 0);
  ASSERT_NE(k1, 0);
  ASSERT_NE(k0, k1);
  const std::string s0 = std::to_string(k0), s1 = std::to_string(k1);
  ASSERT_EQ(c0.cmd("shm " + s0 + " 64"), "shm " + s0 + " 0x0");
  ASSERT_EQ(c0.cmd("shmwrite " + s0 + " text of creator 0"), "shmwrite " + s0 + " ok");
  ASSERT_EQ(c1.cmd("shm " + s1 + " 64"), "shm " + s1 + " 0x0");
  ASSERT_EQ(c1.cmd("shmwrite " + s1 + " text of creator 1"), "shmwrite " + s1 + " ok");
  std::vector<int> handed_out = {k0, k1};

  const std::string index = kIndexFile;
  struct Case {
    const char* name;
    std::string setup, ready;
  } cases[] = {
      {"file-size limit", "limit fsize 0", "limit fsize 0"},
      {"full folder", "fault " + index + " open 28", "fault open"},  // ENOSPC
      {"failed sync", "fault " + index + " sync 5", "fault sync"},   // EIO
      {"failed rename", "fault " + index + " rename 28", "fault rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t before = stored_index();
    Client failing;
    ASSERT_EQ(failing.cmd(c.setup), c.ready);
    EXPECT_EQ(failing.cmd("shmkey"), "shmkey 0x9001");
    EXPECT_EQ(stored_index(), before);  // whole, and not moved on

    const int k = key_of(next.cmd("shmkey"));
    ASSERT_NE(k, 0);
    for (int held : handed_out) EXPECT_NE(k, held);
    handed_out.push_back(k);
    const std::string sk = std::to_string(k);
    ASSERT_EQ(next.cmd("shm " + sk + " 64"), "shm " + sk + " 0x0");
    EXPECT_EQ(next.cmd("shmread " + sk), "shmread " + sk + " ");  // a new block
    EXPECT_EQ(svc->shared_mem_refs(k), 1);
    ASSERT_EQ(next.cmd("shmwrite " + sk + " text of the next creator"), "shmwrite " + sk + " ok");
  }
  EXPECT_EQ(c0.cmd("shmread " + s0), "shmread " + s0 + " text of creator 0");
  EXPECT_EQ(c1.cmd("shmread " + s1), "shmread " + s1 + " text of creator 1");
}

// What clients do without the card: two share a queue and a block; a
// shared-memory key, which moves the index on the card, is refused (after
// key_fault, a command that fails the key maker's write, when given). The
// answers that differ from a sound card's.
std::string work_without_the_card(const std::string& key_fault = "") {
  std::string out;
  Client a, b;
  auto expect = [&](Client& c, const std::string& command, const std::string& want) {
    const std::string got = c.cmd(command);
    if (got != want) out += command + ": \"" + got + "\"; ";
  };
  expect(a, "init 42", "init 42 0x0");
  expect(b, "init 42", "init 42 0x0");
  expect(a, "put 42 past the card", "put 42 0x0");
  expect(b, "get 42", "get 42 0x0 13 past the card");
  expect(a, "shm 7 4096", "shm 7 0x0");
  expect(a, "shmwrite 7 in memory only", "shmwrite 7 ok");
  expect(b, "shm 7 4096", "shm 7 0x0");
  expect(b, "shmread 7", "shmread 7 in memory only");
  if (!key_fault.empty()) a.cmd(key_fault);
  expect(a, "shmkey", "shmkey 0x9001");
  expect(a, "destroy 42", "destroy 42 0x0");
  expect(b, "destroy 42", "destroy 42 0x0");
  return out;
}

// A card that is read-only or full when the service starts: the key index
// cannot be reset, and the start says so, but queues and blocks need
// nothing from the card, so the start succeeds and clients work as on a
// sound card; only a new shared-memory key is refused. Host and clients run
// in one mount namespace where the card is a read-only bind mount or a full
// tmpfs; where the kernel allows neither, the file seam fails the reset in
// a host of the test's own.
TEST_F(OsalIpc, ServiceOnAReadOnlyOrFullCardStillServesItsQueues) {
  using Fault = hu::test::StorageFault;
  const std::string dir = hu::path("/sdcard");
  // What an earlier start left: the marker and an index.
  ASSERT_EQ(hu_mkdirs("/sdcard/com.quelm.prandel", 0755), 0);
  ASSERT_TRUE(hu::test::write_file(kMarker, ""));
  store_index(6);
  const std::string log = hu::path("/host.log");  // beside the card, not on it
  struct Case {
    Fault fault;
    int err;
  } cases[] = {{Fault::kReadOnly, EROFS}, {Fault::kFullDisk, ENOSPC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(hu::test::fault_name(c.fault));
    const std::string failed = std::string(": ") + strerror(c.err) + "\n";
    const auto before = hu::test::folder_files(dir);
    std::string r = hu::test::in_child_text([&]() -> std::string {
      std::string why = hu::test::impose(c.fault, dir);
      if (!why.empty()) return "skip: " + why;
      unsetenv("HU_LOG_QUIET");
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      HostProcess h({"4", "4"}, err);
      close(err);
      if (!h.ready()) return "the host said \"" + h.init_line() + "\"";
      std::string out = work_without_the_card();
      const std::string text = hu::test::file_text(log);
      const size_t at = text.find("Resetting the key index failed at ");
      const std::string line = at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at + 1);
      if (line.size() < failed.size() || line.compare(line.size() - failed.size(), failed.size(), failed) != 0)
        out += "no line naming the failed reset; ";
      return out;
    }, 60);
    if (r.rfind("skip: ", 0) == 0) {
      printf("%s: %s here; the file seam fails the reset instead\n", hu::test::fault_name(c.fault), r.c_str() + 6);
      hu::LogCapture cap;
      ASSERT_EQ(hu_dev_fail_next(kIndexFile, HU_DEV_OPEN, c.err, 1), 0);
      ASSERT_NE(host(), nullptr);
      EXPECT_TRUE(cap.contains("Resetting the key index failed at open" + failed, "OMRA_OSAL_SHARED_MEM"));
      EXPECT_EQ("", work_without_the_card("fault " + std::string(kIndexFile) + " open " + std::to_string(c.err)));
      EXPECT_EQ(stored_index(), 6);
      continue;
    }
    EXPECT_EQ("", r);
    EXPECT_EQ(before, hu::test::folder_files(dir));  // the index too: the tmpfs went with the namespace
  }
}

// A start that cannot make its tables (no room for a queue or a block)
// fails with its error and publishes nothing, where it used to say 0 and
// answer every client with an error.
TEST_F(OsalIpc, StartWithoutRoomForQueuesOrBlocksFails) {
  for (const std::vector<std::string>& maxima : {std::vector<std::string>{"0", "4"}, {"4", "0"}}) {
    SCOPED_TRACE(maxima[0] + " " + maxima[1]);
    HostProcess h(maxima);
    EXPECT_EQ(h.init_line(), "omra_osal_init 0x9001 (OMRA_FAILURE)");
    if (h.ready()) continue;
    EXPECT_EQ(h.exit_status(), 1);
  }
  EXPECT_EQ(omra_osal_init(0, 4), OMRA_FAILURE);
  EXPECT_EQ(defaultServiceManager()->checkService(String16("android.omra.osal")), nullptr);
}

TEST_F(OsalIpc, WithoutTheKeyFileEveryCreatorGetsAKeyAndABlockOfItsOwn) {
  host();
  ASSERT_NE(access(hu::path(kKeyFile).c_str(), F_OK), 0);
  Client a, b;
  const int ka = key_of(a.cmd("shmkey"));
  const int kb = key_of(b.cmd("shmkey"));
  EXPECT_NE(ka, 0);
  EXPECT_NE(ka, -1);  // never the all-ones "no key"
  EXPECT_NE(kb, -1);
  EXPECT_NE(ka, kb);
  EXPECT_EQ(access(hu::path(kKeyFile).c_str(), F_OK), 0);  // made on first use
  const std::string sa = std::to_string(ka), sb = std::to_string(kb);
  ASSERT_EQ(a.cmd("shm " + sa + " 64"), "shm " + sa + " 0x0");
  ASSERT_EQ(a.cmd("shmwrite " + sa + " a's"), "shmwrite " + sa + " ok");
  ASSERT_EQ(b.cmd("shm " + sb + " 64"), "shm " + sb + " 0x0");
  EXPECT_EQ(b.cmd("shmread " + sb), "shmread " + sb + " ");
}

// Keys come round again after 256 indices: one a live block holds is
// passed over; once no block holds it, it is handed out again. Keys with
// the top bit set name blocks that can be deleted like any other.
TEST_F(OsalIpc, KeyOfALiveBlockIsPassedOverWhenItComesRound) {
  OmraOsalService* svc = host();
  ASSERT_NE(svc, nullptr);
  Client a, b;
  const int ka = key_of(a.cmd("shmkey"));  // index 2
  ASSERT_NE(ka, 0);
  const std::string sa = std::to_string(ka);
  ASSERT_EQ(a.cmd("shm " + sa + " 64"), "shm " + sa + " 0x0");
  store_index(257);  // as after 255 more keys: the next is index 2's again
  const int kb = key_of(b.cmd("shmkey"));
  EXPECT_NE(kb, 0);
  EXPECT_NE(kb, ka);
  EXPECT_EQ(stored_index(), 259);
  EXPECT_EQ(a.cmd("shmdelete " + sa), "shmdelete " + sa + " 0x0");
  EXPECT_EQ(svc->shared_mem_refs(ka), 0);
  store_index(257);
  EXPECT_EQ(key_of(b.cmd("shmkey")), ka);

  store_index(129);  // index 130: the key's top bit is set
  const int kn = key_of(b.cmd("shmkey"));
  ASSERT_LT(kn, 0);
  const std::string sn = std::to_string(kn);
  ASSERT_EQ(b.cmd("shm " + sn + " 64"), "shm " + sn + " 0x0");
  EXPECT_EQ(svc->shared_mem_refs(kn), 1);
  EXPECT_EQ(b.cmd("shmdelete " + sn), "shmdelete " + sn + " 0x0");
  EXPECT_EQ(svc->shared_mem_refs(kn), 0);
}

// ------------------------------------------------------ clients that churn

// Clients that take a queue and a block and leave, half with an orderly end
// and half without a word (forked by a client program, each a process of
// its own): the service is back to the descriptors it held, and holds
// nothing of theirs.
TEST_F(OsalIpc, ClientsThatComeAndGoLeaveTheServiceItsDescriptors) {
  HostProcess h({"8", "8"});
  ASSERT_TRUE(h.ready());
  Client driver;
  auto run = [&](int n, std::string* failed) {
    driver.send("churn " + std::to_string(n) + " 2");
    const std::string answer = driver.answer(600000);
    int done = -1;
    if (sscanf(answer.c_str(), "churn %d", &done) != 1 || done != n) *failed += answer + "; ";
    return done;
  };
  EXPECT_EQ(hu::test::churn_leaves_descriptors(h.pid(), 200, run), "");
  // Every queue and block went with its clients: all eight of each are free.
  Client c;
  for (int k = 200; k < 208; k++) {
    const std::string sk = std::to_string(k);
    EXPECT_EQ(c.cmd("init " + sk), "init " + sk + " 0x0");
    EXPECT_EQ(c.cmd("shm " + sk + " 64"), "shm " + sk + " 0x0");
  }
}

// ------------------------------------------------------- service lookup

TEST_F(OsalIpc, WithoutTheMarkerFileNothingIsAsked) {
  hu::LogCapture cap;
  OMRA_MsgQueueId id = 0;
  EXPECT_EQ(omra_msg_queue_init(42, &id), 1u);
  EXPECT_EQ(id, 0);
  OMRA_ShmHandle* h = nullptr;
  ASSERT_EQ(omra_shm_init(7, &h, 4096), OMRA_SUCCESS);
  void* base = nullptr;
  EXPECT_EQ(omra_shm_acquire(h, &base), OMRA_FAILURE);
  EXPECT_EQ(omra_shm_delete(h), OMRA_FAILURE);
  free(h);
  EXPECT_TRUE(cap.contains("Service is not available\n", "MSGQUEUE_BINDER"));
  EXPECT_TRUE(cap.contains("omra_osal_get_service() failed\n", "MSGQUEUE_BINDER"));

  EXPECT_EQ(omra_msg_queue_sender_init(nullptr, &id), OMRA_MQ_INVALID_HANDLE);
  EXPECT_EQ(omra_msg_queue_destroy(0), OMRA_FAILURE);
  EXPECT_EQ(omra_shm_init(7, &h, 0), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_shm_init(7, nullptr, 4096), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_shm_acquire(nullptr, &base), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_shm_release(nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_shm_delete(nullptr), OMRA_INVALID_PARAM);
}

TEST_F(OsalIpc, HostGoneLeavesTheMarkerAndClientsGiveUpAfterWaiting) {
  HostProcess h;
  ASSERT_TRUE(h.ready());
  Client a, b;
  ASSERT_EQ(a.cmd("init 42"), "init 42 0x0");
  ASSERT_EQ(b.cmd("init 42"), "init 42 0x0");
  h.kill_now();
  // Connected clients keep their queue; nobody can connect any more.
  EXPECT_EQ(a.cmd("put 42 after the host"), "put 42 0x0");
  EXPECT_EQ(b.cmd("get 42"), "get 42 0x0 14 after the host");
  ASSERT_EQ(access(hu::path(kMarker).c_str(), R_OK), 0);

  hu::LogCapture cap;
  hu::VirtualClock clock;
  auto r = std::async(std::launch::async, [] {
    OMRA_MsgQueueId id = 0;
    return omra_msg_queue_init(42, &id);
  });
  // The lookup waits five virtual seconds for the name; other threads may
  // sleep on the clock too, so advance until it gives up (30 s of real time
  // at most).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (r.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < end) {
    clock.wait_sleepers(1, 100);
    clock.advance_ms(1000);
  }
  ASSERT_EQ(r.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(r.get(), 1u);
  EXPECT_TRUE(cap.contains("Failed to get service (android.omra.osal)", "MSGQUEUE_BINDER"));
  // Their clean-up would wait for the service in real time.
  a.kill_now();
  b.kill_now();
}

// Links another user planted on the card before the service starts, at the
// marker's folder, the marker and the key index: each is replaced by this
// user's own folder or file, none is followed (a link's target keeps its
// bytes, a folder it names stays empty), and clients find the service.
TEST_F(OsalIpc, LinksPlantedAtTheServicesNamesAreReplaced) {
  using hu::test::Plant;
  const std::string dir = hu::path("/sdcard/com.quelm.prandel");
  const std::string marker = hu::path(kMarker);
  const std::string index = hu::path("/sdcard/shm_key_index_file.txt");
  struct Row {
    const char* what;
    std::string at;
    Plant plant;
    bool folder;  // the link names the secret's folder
  } rows[] = {
      {"the marker's folder", dir, Plant::kSymlink, true},
      {"the marker", marker, Plant::kSymlink, false},
      {"the marker", marker, Plant::kHardLink, false},
      {"the key index", index, Plant::kSymlink, false},
      {"the key index", index, Plant::kHardLink, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + ": " + hu::test::plant_name(row.plant));
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(hu::path("/data/secret"));
    unlink(index.c_str());
    hu::test::Secret secret;
    ASSERT_TRUE(secret.ok());
    const std::string secret_dir = secret.path().substr(0, secret.path().rfind('/'));
    if (row.at == marker) {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    if (row.folder) {
      ASSERT_EQ(symlink(secret_dir.c_str(), row.at.c_str()), 0);
    } else {
      ASSERT_TRUE(hu::test::plant(row.plant, secret, row.at));
    }
    {
      HostProcess h;
      ASSERT_TRUE(h.ready());
      Client c;
      EXPECT_EQ(c.cmd("init 42"), "init 42 0x0");
      EXPECT_EQ(c.finish(), 0);
    }
    EXPECT_EQ("", secret.changed());
    std::vector<std::string> in_secret_dir;
    for (auto& e : std::filesystem::directory_iterator(secret_dir)) in_secret_dir.push_back(e.path().filename());
    EXPECT_EQ(in_secret_dir, std::vector<std::string>{"store"});
    EXPECT_EQ("folder", hu::test::what_is(dir));
    EXPECT_EQ("file", hu::test::what_is(marker));
    EXPECT_EQ("file", hu::test::what_is(index));
    int32_t one = 1;
    EXPECT_EQ(hu::test::bytes_of(index), std::string(reinterpret_cast<const char*>(&one), 4));
  }
}

class OsalIpcModes : public OsalIpc, public ::testing::WithParamInterface<mode_t> {};

TEST_P(OsalIpcModes, FilesGetTheirModesWhateverTheUmask) {
  const mode_t mask = GetParam();
  mode_t old = umask(mask);
  // A stale index from an earlier run is reset to 1.
  int fd = open(hu::path("/sdcard/shm_key_index_file.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  int32_t stale = 77;
  ASSERT_EQ(write(fd, &stale, 4), 4);
  close(fd);
  host();
  EXPECT_EQ(umask(old), mask);  // left as it was
  struct stat st;
  ASSERT_EQ(stat(hu::path("/sdcard/com.quelm.prandel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(hu::path(kMarker).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(hu::path("/sdcard/shm_key_index_file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_size, 4);
  FILE* f = fopen(hu::path("/sdcard/shm_key_index_file.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  int32_t index = 0;
  EXPECT_EQ(fread(&index, 4, 1, f), 1u);
  fclose(f);
  EXPECT_EQ(index, 1);
  // The next shared-memory key takes index 2.
  key_t key = 0;
  EXPECT_EQ(omra_osal_shared_memory_key_create(&key), OMRA_SUCCESS);
  f = fopen(hu::path("/sdcard/shm_key_index_file.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fread(&index, 4, 1, f), 1u);
  fclose(f);
  EXPECT_EQ(index, 2);
}
INSTANTIATE_TEST_SUITE_P(Umask, OsalIpcModes, ::testing::Values(0000, 0022, 0077));

// --------------------------------------------------------- queue object

int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

// A queue of this process only: its id and its object.
struct LocalQueue {
  OMRA_MsgQueueId id = 0;
  std::shared_ptr<OMRA_MessageQueue> q;
  OMRA_MessageQueue* operator->() const { return q.get(); }
  OMRA_MessageQueue* get() const { return q.get(); }
};

LocalQueue local_queue() {
  LocalQueue l;
  EXPECT_EQ(omra_android_msg_queue_init(&l.id), OMRA_SUCCESS);
  l.q = omra_msg_queue_object(l.id);
  EXPECT_NE(l.q, nullptr);
  return l;
}

// Records written straight on the write descriptor, as any holder of it
// could: one that is no message is dropped alone, the next is got whole.
TEST(OsalQueueObject, RecordsThatAreNoMessageAreDroppedOneByOne) {
  LocalQueue q = local_queue();
  const int wfd = q->omra_android_msg_queue_get_write_fd();
  auto record = [](int32_t prefix, const std::string& body, size_t prefix_bytes = 4) {
    std::string r(reinterpret_cast<const char*>(&prefix), prefix_bytes);
    return r + body;
  };
  struct Case {
    std::string rec;
    int32_t logged;
  } cases[] = {
      {record(409601, "junk that follows"), 409601},  // above the maximum
      {record(-5, "junk"), -5},
      {record(INT32_MIN, ""), INT32_MIN},
      {record(8, "abc"), 8},          // says more than it carries
      {record(2, "abcdef"), 2},       // says less
      {record(0, "", 2), -1},         // not even a length
  };
  for (const auto& c : cases) {
    hu::LogCapture cap;
    ASSERT_EQ(write(wfd, c.rec.data(), c.rec.size()), (ssize_t)c.rec.size());
    ASSERT_EQ(q->omra_android_msg_queue_put((const OMRA_UINT8*)"next", 4), 0);
    OMRA_UINT8 buf[64];
    OMRA_UINT32 n = sizeof buf;
    EXPECT_EQ(omra_msg_queue_get(q.id, buf, &n), OMRA_MQ_NOT_CREATED) << c.logged;
    EXPECT_TRUE(cap.contains("Invalid message length " + std::to_string(c.logged), "MSGQUEUE")) << c.logged;
    n = sizeof buf;
    ASSERT_EQ(omra_msg_queue_get(q.id, buf, &n), OMRA_SUCCESS) << c.logged;
    EXPECT_EQ(std::string((char*)buf, n), "next");
    EXPECT_EQ(q->omra_android_msg_queue_is_empty(), 1);
  }
  // The queue runs one way: the read end takes no writes.
  EXPECT_LT(send(q->omra_android_msg_queue_get_fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), 0);
  EXPECT_EQ(q->omra_android_msg_queue_is_empty(), 1);
  EXPECT_EQ(omra_msg_queue_destroy(q.id), OMRA_SUCCESS);
}

TEST(OsalQueueObject, BoundedGetNeverWritesPastTheCapacity) {
  LocalQueue q = local_queue();
  const OMRA_MsgQueueId id = q.id;
  std::string msg(100, 'x');
  ASSERT_EQ(omra_msg_queue_put(id, msg.data(), 100), OMRA_SUCCESS);
  ASSERT_EQ(omra_msg_queue_put(id, "fits", 4), OMRA_SUCCESS);
  uint8_t buf[64];
  memset(buf, 0xEE, sizeof buf);
  OMRA_UINT32 n = 10;
  EXPECT_EQ(omra_msg_queue_get(id, buf, &n), OMRA_MQ_NOT_CREATED);
  for (size_t i = 0; i < sizeof buf; i++) ASSERT_EQ(buf[i], 0xEE) << i;
  n = 4;  // exactly the capacity
  EXPECT_EQ(omra_msg_queue_get(id, buf, &n), OMRA_SUCCESS);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(memcmp(buf, "fits", 4), 0);
  EXPECT_EQ(buf[4], 0xEE);
  EXPECT_EQ(omra_msg_queue_get(id, nullptr, &n), OMRA_MQ_NOT_CREATED);
  EXPECT_EQ(omra_msg_queue_destroy(id), OMRA_SUCCESS);
}

TEST(OsalQueueObject, EmptinessCountAndClear) {
  LocalQueue q = local_queue();
  EXPECT_EQ(q->omra_android_msg_queue_is_empty(), 1);
  EXPECT_EQ(q->omra_android_msg_queue_get_msg(), 0);
  ASSERT_EQ(q->omra_android_msg_queue_put((const OMRA_UINT8*)"hello", 5), 0);
  ASSERT_EQ(q->omra_android_msg_queue_put((const OMRA_UINT8*)"abc", 3), 0);
  OMRA_INT32 bytes = 0;
  EXPECT_EQ(q->omra_android_get_num_of_messages(&bytes), OMRA_SUCCESS);
  EXPECT_EQ(bytes, 4 + 5 + 4 + 3);
  EXPECT_EQ(q->omra_android_msg_queue_is_empty(), 0);
  EXPECT_EQ(q->omra_android_msg_queue_get_msg(), 1);
  q->omra_android_msg_queue_clear();
  EXPECT_EQ(q->omra_android_msg_queue_is_empty(), 1);
  EXPECT_EQ(q->omra_android_get_num_of_messages(&bytes), OMRA_SUCCESS);
  EXPECT_EQ(bytes, 0);
  q->omra_android_msg_queue_set_service_name(std::string(100, 'n').c_str());
  EXPECT_EQ(strlen(q->omra_android_msg_queue_get_service_name()), 63u);
  q->omra_android_msg_queue_set_service_name("");
  EXPECT_EQ(omra_msg_queue_destroy(q.id), OMRA_SUCCESS);
}

// Destroy while gets wait on the queue: each ends with 0x9306 instead of
// waiting for ever on an id that names nothing, and a get after answers
// the same.
TEST(OsalQueueObject, DestroyEndsTheGetsWaitingOnIt) {
  __atomic_store_n(&g_uiMxEnabledLogLevel, 4u, __ATOMIC_RELAXED);
  hu::LogCapture cap;
  LocalQueue q = local_queue();
  const OMRA_MsgQueueId id = q.id;
  auto get = [id] {
    uint8_t buf[64];
    OMRA_UINT32 n = sizeof buf;
    return omra_msg_queue_get(id, buf, &n);
  };
  std::vector<std::future<OMRA_Status>> gets;
  for (int i = 0; i < 2; i++) gets.push_back(std::async(std::launch::async, get));
  ASSERT_TRUE(osaltest::eventually([&] { return cap.find("Going to Read message", "MSGQUEUE").size() == 2; }));
  EXPECT_EQ(omra_msg_queue_destroy(id), OMRA_SUCCESS);
  for (auto& g : gets) {
    ASSERT_EQ(g.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(g.get(), OMRA_MQ_NOT_AVAILABLE);
  }
  EXPECT_EQ(get(), OMRA_MQ_NOT_AVAILABLE);
  // The object itself, still held here, refuses too.
  uint8_t buf[8];
  OMRA_UINT32 n = sizeof buf;
  EXPECT_EQ(q->omra_android_msg_queue_get(buf, &n), -1);
  EXPECT_EQ(errno, EIDRM);
  __atomic_store_n(&g_uiMxEnabledLogLevel, 2u, __ATOMIC_RELAXED);
}

// Destroy while calls wait on a full queue (puts of 150 kB fill it) or in
// the multi-queue wait: each is woken and answers its error (a put 0x9306,
// the wait -EIDRM), whether the destroy comes as the put enters or once it
// sleeps for room; a third thread putting (or getting) during the destroy
// gets 0 or 0x9306, never a wait without end.
TEST(OsalQueueObject, DestroyEndsThePutsWaitingForRoom) {
  enum class Call { Put, WaitForMsg };
  enum class Moment { Entering, Asleep, AsleepThenMore };
  struct Case {
    const char* name;
    Call call;
    Moment moment;
  } cases[] = {
      {"put, as it enters", Call::Put, Moment::Entering},
      {"put, asleep for room", Call::Put, Moment::Asleep},
      {"put, a little after", Call::Put, Moment::AsleepThenMore},
      {"multi-queue wait, asleep", Call::WaitForMsg, Moment::Asleep},
      {"multi-queue wait, a little after", Call::WaitForMsg, Moment::AsleepThenMore},
  };
  const std::vector<uint8_t> big(150 * 1024, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalQueue q = local_queue();
    const OMRA_MsgQueueId id = q.id;
    std::atomic<pid_t> tid{0};
    std::atomic<int> put_before{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> odd{0};
    auto call = std::async(std::launch::async, [&]() -> int {
      if (c.call == Call::WaitForMsg) {
        tid = osaltest::self_tid();
        return OMRA_MessageQueue::omra_android_msg_queue_wait_for_msg(q.get(), nullptr, nullptr, -1);
      }
      // Fills the queue; the put that finds no room waits for it.
      for (int i = 0; i < 64; i++) {
        if (i == 0) tid = osaltest::self_tid();
        const OMRA_Status st = omra_msg_queue_put(id, big.data(), (OMRA_UINT32)big.size());
        if (st != OMRA_SUCCESS) return (int)st;
        put_before++;
      }
      return -1;  // never found the queue full
    });
    auto third = std::async(std::launch::async, [&] {
      // Beside a put asleep for room, its puts start once the big one's
      // first went in: ahead of it they could fill the queue with small
      // ones, and the big put sleep for room with none of its own in.
      if (c.call == Call::Put && c.moment != Moment::Entering)
        while (put_before.load() == 0 && !destroyed) std::this_thread::yield();
      while (!destroyed) {
        // Beside a wait for messages, a get (a put would end that wait).
        uint8_t buf[8];
        OMRA_UINT32 n = sizeof buf;
        const OMRA_Status st = c.call == Call::Put ? omra_msg_queue_put(id, "x", 1) : omra_msg_queue_get(id, buf, &n);
        if (st != OMRA_SUCCESS && st != OMRA_MQ_NOT_AVAILABLE) odd++;
      }
    });
    // However the case ends (a wait below that failed, too), the queue is
    // destroyed before the futures are: their threads end rather than hold
    // the test for ever; ones a destroy does not end fail the program.
    struct Ender {
      const OMRA_MsgQueueId id;
      std::atomic<bool>& destroyed;
      std::future<int>& call;
      std::future<void>& third;
      ~Ender() {
        if (!destroyed) {
          omra_msg_queue_destroy(id);
          destroyed = true;
        }
        const auto limit = std::chrono::seconds(30);
        const auto ends = [&](auto& f) { return !f.valid() || f.wait_for(limit) == std::future_status::ready; };
        if (!ends(call) || !ends(third)) {
          ADD_FAILURE() << "a call the destroy did not end";
          fflush(stdout);
          std::_Exit(1);
        }
      }
    } ender{id, destroyed, call, third};
    if (c.moment == Moment::Entering) {
      ASSERT_TRUE(osaltest::eventually([&] { return tid.load() != 0; }));
    } else {
      // A put asleep for room: not on the lock the third thread's puts
      // share, nor before its first put went in.
      if (c.call == Call::Put) {
        ASSERT_TRUE(osaltest::eventually(
            [&] { return put_before.load() > 0 && osaltest::thread_asleep_in_poll(tid.load()); }));
      }
      ASSERT_TRUE(osaltest::blocked_in_call(tid));
      if (c.moment == Moment::AsleepThenMore) usleep(2000);
    }
    EXPECT_EQ(omra_msg_queue_destroy(id), OMRA_SUCCESS);
    destroyed = true;
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the call was not woken";
    ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the third put was not woken";
    third.get();
    EXPECT_EQ(odd.load(), 0);
    if (c.call == Call::Put) {
      EXPECT_EQ(call.get(), (int)OMRA_MQ_NOT_AVAILABLE);
      if (c.moment != Moment::Entering) {
        EXPECT_GT(put_before.load(), 0);
      }
    } else {
      EXPECT_EQ(call.get(), -EIDRM);
    }
    // The object, still held here, refuses a put after.
    EXPECT_EQ(q->omra_android_msg_queue_put((const OMRA_UINT8*)"late", 4), -1);
    EXPECT_EQ(errno, EIDRM);
  }
}

// The wait's time-out runs on the clock seam.
TEST(OsalQueueObject, TimedWaitFollowsTheClock) {
  LocalQueue q = local_queue();
  hu::VirtualClock clock;
  auto r = std::async(std::launch::async,
                      [&] { return OMRA_MessageQueue::omra_android_msg_queue_wait_for_msg(q.get(), nullptr, nullptr, 60000); });
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(60000);
  ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(r.get(), 0);
  EXPECT_EQ(omra_msg_queue_destroy(q.id), OMRA_SUCCESS);
}

TEST(OsalQueueObject, WaitPollsExactlyTheGivenQueues) {
  __atomic_store_n(&g_uiMxEnabledLogLevel, 3u, __ATOMIC_RELAXED);
  LocalQueue l1 = local_queue(), l2 = local_queue(), l3 = local_queue();
  OMRA_MessageQueue *q1 = l1.get(), *q2 = l2.get(), *q3 = l3.get();
  using Q = OMRA_MessageQueue;
  {
    hu::LogCapture cap;
    EXPECT_EQ(Q::omra_android_msg_queue_wait_for_msg(q1, nullptr, q3, 0), 0);
    EXPECT_TRUE(cap.contains("queue3 not-null", "MSGQUEUE"));
    EXPECT_FALSE(cap.contains("queue2 not-null", "MSGQUEUE"));
  }
  // A message on queue 2, which is not given, wakes nothing.
  ASSERT_EQ(q2->omra_android_msg_queue_put((const OMRA_UINT8*)"x", 1), 0);
  EXPECT_EQ(Q::omra_android_msg_queue_wait_for_msg(q1, nullptr, q3, 20), 0);
  ASSERT_EQ(q3->omra_android_msg_queue_put((const OMRA_UINT8*)"y", 1), 0);
  EXPECT_EQ(Q::omra_android_msg_queue_wait_for_msg(q1, nullptr, q3, 5000), 1);
  EXPECT_EQ(q3->omra_android_msg_queue_get_msg(), 1);
  EXPECT_EQ(q1->omra_android_msg_queue_get_msg(), 0);
  EXPECT_EQ(q2->omra_android_msg_queue_get_msg(), 0);
  ASSERT_EQ(q1->omra_android_msg_queue_put((const OMRA_UINT8*)"z", 1), 0);
  EXPECT_EQ(Q::omra_android_msg_queue_wait_for_msg(q1, q2, q3, -1), 3);

  EXPECT_EQ(Q::omra_android_msg_queue_wait_for_msg(nullptr, q2, q3, 0), -22);
  q2->omra_android_msg_queue_set_fd(-1);
  EXPECT_EQ(Q::omra_android_msg_queue_wait_for_msg(q1, q2, nullptr, 0), -19);
  for (const LocalQueue* l : {&l1, &l2, &l3}) EXPECT_EQ(omra_msg_queue_destroy(l->id), OMRA_SUCCESS);
  __atomic_store_n(&g_uiMxEnabledLogLevel, 2u, __ATOMIC_RELAXED);
}

TEST(OsalQueueObject, WithoutAPipeNothingIsClosedNotEvenDescriptorZero) {
  {
    // Once with descriptors: what the process sets up on first use (the
    // sanitizers' type checks open files) is not the queue's.
    OMRA_MsgQueueId id = 0;
    ASSERT_EQ(OMRA_SUCCESS, omra_android_msg_queue_init(&id));
    ASSERT_EQ(OMRA_SUCCESS, omra_msg_queue_destroy(id));
  }
  // In a child: a descriptor limit that leaves no room for a pipe.
  int rc = osaltest::in_child([] {
    if (fcntl(0, F_GETFD) < 0 && open("/dev/null", O_RDONLY) != 0) return 10;
    int lowest = dup(0);
    if (lowest < 0) return 11;
    close(lowest);
    struct rlimit rl = {(rlim_t)lowest, (rlim_t)lowest};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 12;
    // No queue is issued that would fail every put and get.
    OMRA_MsgQueueId id = 0;
    if (omra_android_msg_queue_init(&id) != OMRA_MQ_NOT_CREATED || id != 0) return 13;
    {
      // The object made without its pipe refuses, and closes nothing.
      OMRA_MessageQueue q;
      if (q.omra_android_msg_queue_get_fd() != -1 || q.omra_android_msg_queue_get_write_fd() != -1) return 14;
      if (q.omra_android_msg_queue_is_empty() != 237) return 15;
      if (q.omra_android_msg_queue_put(reinterpret_cast<const OMRA_UINT8*>("x"), 1) != (OMRA_INT32)OMRA_MQ_NOT_AVAILABLE) return 16;
      OMRA_UINT8 buf[4];
      OMRA_UINT32 n = sizeof buf;
      if (q.omra_android_msg_queue_get(buf, &n) != -1) return 17;
      q.omra_android_msg_queue_set_fd(-1);
    }
    return fcntl(0, F_GETFD) >= 0 ? 0 : 19;
  });
  EXPECT_EQ(rc, 0);
}

// A process-local queue short of descriptors for its pipe or its wake-up
// counter is not issued (a queue that failed every put and get, or whose
// destroy could not end a waiting get, never answers 0); with them it
// carries a message. Nothing is kept either way.
TEST(OsalQueueObject, InitShortOfDescriptorsIssuesNoQueue) {
  {
    // Once with descriptors: what the process sets up on first use (the
    // sanitizers' type checks open files) is not the queue's.
    OMRA_MsgQueueId id = 0;
    ASSERT_EQ(OMRA_SUCCESS, omra_android_msg_queue_init(&id));
    ASSERT_EQ(OMRA_SUCCESS, omra_msg_queue_destroy(id));
  }
  const int fds = hu::test::process_fds(getpid());
  int issued = 0;
  for (int extra = 0; extra <= 4; extra++) {
    SCOPED_TRACE(std::to_string(extra) + " free");
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    struct rlimit low = old;
    low.rlim_cur = (rlim_t)(lowest + extra);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    OMRA_MsgQueueId id = 0;
    const OMRA_Status st = omra_android_msg_queue_init(&id);
    setrlimit(RLIMIT_NOFILE, &old);
    if (st == OMRA_SUCCESS) {
      issued++;
      EXPECT_EQ(OMRA_SUCCESS, omra_msg_queue_put(id, "x", 1));
      char got[4] = {};
      OMRA_UINT32 n = sizeof got;
      EXPECT_EQ(OMRA_SUCCESS, omra_msg_queue_get(id, got, &n));
      EXPECT_EQ(1u, n);
      EXPECT_EQ(OMRA_SUCCESS, omra_msg_queue_destroy(id));
    } else {
      EXPECT_EQ(OMRA_MQ_NOT_CREATED, st);
      EXPECT_EQ(0, id);
    }
    EXPECT_EQ(fds, hu::test::process_fds(getpid()));
  }
  EXPECT_GE(issued, 1);
}

TEST(OsalServiceObject, TeardownFreesEveryQueueAndBlock) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/sdcard", 0755), 0);
  const int before = open_fds();
  {
    sp<OmraOsalService> svc = new OmraOsalService();
    hu::LogCapture cap;
    EXPECT_EQ(svc->OmraOsalServiceInit(0, 4), OMRA_FAILURE);
    EXPECT_EQ(svc->create_message_queue(5), -1);
    EXPECT_TRUE(cap.contains("NO LIST\n", "MSGQUEUE_BINDER"));
    EXPECT_EQ(svc->get_shared_mem(5, 4096), nullptr);

    ASSERT_EQ(svc->OmraOsalServiceInit(4, 4), OMRA_SUCCESS);
    EXPECT_EQ(svc->create_message_queue(5), 0);
    EXPECT_EQ(svc->create_message_queue(6), 1);
    EXPECT_EQ(svc->create_message_queue(5), 0);
    EXPECT_EQ(svc->delete_message_queue(5), 0);
    EXPECT_EQ(svc->delete_message_queue(5), 0);
    EXPECT_EQ(svc->create_message_queue(7), 1);  // 6 moved up
    EXPECT_EQ(svc->delete_message_queue(0), -1);
    ASSERT_NE(svc->get_shared_mem(5, 4096), nullptr);
    ASSERT_NE(svc->get_shared_mem(6, 1), nullptr);
    EXPECT_GT(open_fds(), before);
  }
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
