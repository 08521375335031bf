// The socket manager's data path with the kit confirming each frame at
// once: data socket -> RFCOMM frames, and kit data -> data socket.
#include <benchmark/benchmark.h>
#include <btservice/bsm.h>
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/peer_com.h>
#include <btservice/tasks.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <ovk/kittest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Guards g_framed and g_confirmed. The kit's rule callbacks raise them and the benchmark thread
// sleeps on g_cv until they reach a target. Both totals carry on from one Service to the next, so
// a wait must aim at the current value plus the expected growth, not at an absolute count.
std::mutex g_mu;
std::condition_variable g_cv;
uint64_t g_framed = 0;
// Raised by one for each Service, so a new connection does not repeat the number of an earlier
// one. BM_KitDataToSocket puts the same value into its indications.
uint32_t g_connection = 0;
// Filled in by the Service constructor once the scheduler is initialised; Inject may not be called
// before that.
uint16_t g_bsmQueue = 0;

template <class T>
void Inject(T e) {
  // The message is a heap copy because it is handed over with the injection; nothing here frees
  // it.
  auto* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  *m = e;
  ovk::test::KitInject(g_bsmQueue, OVK_BT_CM_PRIM, m);
}

// The kit takes each frame and confirms it at once.
void ConfirmFrame(const ovk::test::KitRequest& r) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Counts payload bytes, not frames, so the wait does not depend on how the manager cuts the
    // stream.
    g_framed += r.data.size();
  }
  g_cv.notify_all();
  // Runs after the lock is released, so a waiter woken by the notify is not held up by the
  // injection. The confirm repeats the connection number of the frame it answers.
  Inject(OvkBtCmPrim8009{0x8009, r.as<OvkBtCmPrim0209>().connection});
}

uint64_t g_confirmed = 0;
// The manager confirms delivered kit data.
void CountConfirm(const ovk::test::KitRequest&) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_confirmed++;
  }
  g_cv.notify_all();
}
// Gives true at once if the total is already reached, and false if it still is not after ten
// seconds.
bool WaitConfirmed(uint64_t n) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_confirmed >= n; });
}

bool WaitFramed(uint64_t n) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_framed >= n; });
}

// A service with one accepted connection on channel 12 of the given frame size.
struct Service {
  // Declared first and not reset in the destructor body, so the temporary root outlives the
  // sockets and the scheduler that use paths below it.
  std::unique_ptr<hu::test::TempRoot> root;
  std::unique_ptr<ovk::test::SchedRunner> runner;
  // A value of -1 means not open. The constructor returns early when a step of the handshake
  // fails, so callers must test passed before they use it.
  int listener = -1, announce = -1, passed = -1;
  explicit Service(uint16_t frame) {
    root = std::make_unique<hu::test::TempRoot>();
    hu_mkdirs("/data/meridal", 0775);
    ovk::test::KitReset();
    OvkSchedInit(0, 2, 8192);
    SetConverterRegistry(RegisterInterfaceConverters());
    peer_com_init();
    // Both rules are in place before the runner starts, so the first frame already finds its
    // confirm.
    ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0209, ConfirmFrame);
    ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x020a, CountConfirm);
    runner = std::make_unique<ovk::test::SchedRunner>();
    g_bsmQueue = ovk::test::KitQueueOf("OVK_ANDROID_BSM_HANDLER");
    // The benchmark plays the Android end. It has to listen before the accept request below is
    // posted, as the manager announces the connection by connecting here.
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string host = hu::path("/data/meridal/ovkspp65292");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, host.c_str(), host.size() + 1);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                       OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeReqNew(0xFFFF, 2, 0, 0));
    // Tries at most 50 times and recounts the kit's whole request record each time, hence n starts
    // again at zero. It stops once two registrations are seen, and goes on after the last try in
    // either case.
    for (int i = 0; i < 50; i++) {  // the built-in servers' registrations
      size_t n = 0;
      for (auto& r : ovk::test::KitRequests())
        n += r.primClass == OVK_BT_CM_PRIM && r.type == 0x0100;
      if (n >= 2) break;
      ovk::test::KitWaitIdle(200);
    }
    // Filled in here but posted only after the 0x8003 message, so the channel is registered before
    // the accept arrives.
    auto* accept = static_cast<Bsm0005*>(OvkMemAlloc(sizeof(Bsm0005)));
    *accept = {0x0005, 0x4000, 0xFF0C, 0};  // the answer goes to the (absent) Android side
    // Built-in channel 12 registered, then accepted by a phone.
    Inject(OvkBtCmPrim8003{0x8003, 0, 0x000C, 12});
    OvkSchedMessagePut(g_bsmQueue, OVK_ANDROID_BSM_PRIM, accept);
    OvkBtCmPrim8002 e{};
    e.type = 0x8002;
    // Supplier and channel repeat the values of the 0x8003 message above, which ties this
    // connection to that registration.
    e.supplier = 0x000C;
    e.addr = {0x123456, 0x78, 0x9abc};
    e.localChannel = 12;
    e.connection = ++g_connection;
    e.frameSize = frame;
    Inject(e);
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    announce = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    uint8_t head[20];
    iovec iov{head, sizeof head};
    // Room for exactly one descriptor, aligned so that the buffer can be read as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The announcement is a 20-byte head with the data socket's descriptor attached. MSG_WAITALL
    // lets the head arrive in pieces; any other length leaves passed at -1.
    if (recvmsg(announce, &msg, MSG_WAITALL) != 20) return;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (cm && cm->cmsg_type == SCM_RIGHTS) memcpy(&passed, CMSG_DATA(cm), sizeof(int));
  }
  ~Service() {
    if (passed >= 0) close(passed);
    if (announce >= 0) close(announce);
    close(listener);
    // The runner ends before the peer link and the scheduler are taken down, so no task runs on
    // freed state. The registry pointer is cleared before the registry itself is destroyed.
    runner.reset();
    peer_com_deinit();
    OvkSchedDeinit();
    SetConverterRegistry(nullptr);
    ConverterRegistryDestroy();
    ovk::test::KitReset();
  }
};

void BM_SocketToFrames(benchmark::State& state) {
  Service svc((uint16_t)state.range(0));
  if (svc.passed < 0) {
    state.SkipWithError("no connection announced");
    return;
  }
  std::vector<uint8_t> block(16384, 0x5a);
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // Taken before the first byte is sent. The previous pass waited for all its bytes, so only
      // this block can raise the total. At 127 bytes a frame, 16384 bytes need at least 130
      // frames, the last holding a single byte.
      target = g_framed + block.size();
    }
    size_t off = 0;
    while (off < block.size()) {
      // A stream socket may take only part of the block, so the rest is offered again.
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal that would end
      // the process; the wait below then reports the stall.
      ssize_t n = send(svc.passed, block.data() + off, block.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += (size_t)n;
    }
    if (!WaitFramed(target)) {
      state.SkipWithError("frames stalled");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)block.size());
}
// Wall time, because the framing happens outside the benchmark thread and its CPU time would miss
// it.
BENCHMARK(BM_SocketToFrames)->Arg(127)->Arg(1000)->UseRealTime();

// One kit data indication to the Android end: the per-frame round trip.
void BM_KitDataToSocket(benchmark::State& state) {
  const uint16_t frame = (uint16_t)state.range(0);
  Service svc(frame);
  if (svc.passed < 0) {
    state.SkipWithError("no connection announced");
    return;
  }
  std::vector<uint8_t> got(frame);
  uint64_t confirms;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Starts from the running total, which may already hold confirms from earlier runs. Each pass
    // then expects exactly one more.
    confirms = g_confirmed;
  }
  for (auto _ : state) {
    // A new buffer for each pass, since it leaves with the indication and is not freed here.
    auto* data = static_cast<uint8_t*>(OvkMemAlloc(frame));
    memset(data, 0x33, frame);
    Inject(OvkBtCmPrim8008{0x8008, g_connection, frame, data});
    size_t have = 0;
    // One indication may reach the socket in several reads, so they are gathered until the frame
    // is complete; ten silent seconds or a closed socket end the loop early.
    while (have < frame) {
      pollfd p{svc.passed, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      ssize_t n = recv(svc.passed, got.data() + have, frame - have, 0);
      if (n <= 0) break;
      have += (size_t)n;
    }
    if (have < frame) {
      state.SkipWithError("data did not arrive");
      break;
    }
    // The next indication only after this one's confirm went to the kit.
    if (!WaitConfirmed(++confirms)) {
      state.SkipWithError("no confirm");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * frame);
}
BENCHMARK(BM_KitDataToSocket)->Arg(127)->Arg(1000)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
