// The service "qvr.wfd.source" in a spawned wfdsourced (on the recording
// double) and the client InterfaceClient, each against a real registry; a
// second copy of the program, and copies that cannot serve.
#include <InterfaceClient.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/forkserver.h>
#include <hu/secondcopy.h>
#include <hu/callfail.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <husim/wfdsink.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace android;

namespace {

// The service of a program just started, once it has registered.
sp<IBinder> wait_service(const char* name) {
  sp<IBinder> b;
  hu::test::wait_started([&] { return (b = defaultServiceManager()->checkService(String16(name))) != nullptr; });
  return b;
}

class WithRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  }
  void TearDown() override {
    hu::test::stop(daemon_);
    hu::test::stop(sm_);
  }
  hu::test::TempRoot root_;
  pid_t sm_ = -1, daemon_ = -1;
};

// wfdsourced as a process; what it passes to the pipeline lands in a file.
class Service : public WithRegistry {
 protected:
  void SetUp() override {
    WithRegistry::SetUp();
    log_ = root_.dir() + "/pipeline-calls";
    setenv("WFD_SOURCE_DOUBLE_LOG", log_.c_str(), 1);
    daemon_ = hu::test::spawn(WFDSOURCED_BIN);
    unsetenv("WFD_SOURCE_DOUBLE_LOG");
    service_ = wait_service("qvr.wfd.source");
    ASSERT_NE(service_, nullptr);
  }
  std::vector<std::string> pipeline_calls() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Sends code 1004 by hand.
  int32_t audio_frame(int32_t length, const sp<IMemory>& mem, status_t* st = nullptr) {
    Parcel data, reply;
    data.writeInt32(length);
    data.writeStrongBinder(mem != nullptr ? IInterface::asBinder(mem) : nullptr);
    data.writeInt32(7);
    status_t s = service_->transact(1004, data, &reply, 0);
    if (st) *st = s;
    return reply.readInt32();
  }
  std::string log_;
  sp<IBinder> service_;
};

TEST_F(Service, AudioFramesFromTheClientReachThePipeline) {
  sp<InterfaceClient> client = new InterfaceClient();
  std::vector<uint8_t> pcm(131073);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(client->WriteAudioFrame(pcm.data(), 131072, 1234, nullptr), 0);
  EXPECT_EQ(client->WriteAudioFrame(pcm.data(), 131073, 1235, nullptr), 1);
  EXPECT_EQ(client->WriteAudioFrame(pcm.data(), 4, 1236, nullptr), 0);
  EXPECT_EQ(pipeline_calls(), (std::vector<std::string>{"WriteAudioFrame 131072 1234", "WriteAudioFrame 4 1236"}));
}

TEST_F(Service, CodesWithoutHandlerGetDefaultHandling) {
  sp<InterfaceClient> client = new InterfaceClient();
  uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  WfdSubtitleRecord rec{{1, 2, 3, 4, 0, 6}, nullptr};
  // The service does not answer them: the client reports 1.
  EXPECT_EQ(client->WriteAudioInfo(1, 2), 1);
  EXPECT_EQ(client->WriteVideoFrameInfo(1, 2, 3), 1);
  EXPECT_EQ(client->WriteVideoFrame(bytes, 8, 1, 2, nullptr), 1);
  EXPECT_EQ(client->WriteSubtitleFrame(&rec, 0, nullptr), 1);
  EXPECT_EQ(client->WriteTrsStream(bytes, 16, 99, nullptr), 1);
  EXPECT_EQ(client->TrsPrepare("x", nullptr), 1);
  EXPECT_TRUE(pipeline_calls().empty());
  // Still serving.
  EXPECT_EQ(client->WriteAudioFrame(bytes, 16, 1, nullptr), 0);
  EXPECT_EQ(pipeline_calls().size(), 1u);
}

TEST_F(Service, SetClientAndRefusals) {
  Parcel data, reply;
  data.writeInt32(4321);
  data.writeStrongBinder(new BBinder());
  ASSERT_EQ(service_->transact(1000, data, &reply, 0), NO_ERROR);
  EXPECT_EQ(reply.readInt32(), 0);

  sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
  sp<IMemory> mem = new MemoryBase(heap, 0, 4096);
  struct Case {
    const char* name;
    int32_t length;
    bool with_memory;
  } cases[] = {{"longer than the memory", 4097, true}, {"negative", -1, true}, {"no memory", 16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_t st = UNKNOWN_ERROR;
    EXPECT_EQ(audio_frame(c.length, c.with_memory ? mem : nullptr, &st), 1);
    EXPECT_EQ(st, NO_ERROR);
  }
  EXPECT_TRUE(pipeline_calls().empty());
  EXPECT_EQ(audio_frame(4096, mem), 0);
  EXPECT_EQ(pipeline_calls().size(), 1u);

  // A caller whose uid is not allowed changes nothing.
  char other[32];
  snprintf(other, sizeof other, "%u", getuid() + 1);
  ASSERT_EQ(property_set("wfdsourced.allowed_uids", other), 0);
  EXPECT_EQ(audio_frame(16, mem), 1);
  Parcel d2, r2;
  d2.writeInt32(1);
  d2.writeStrongBinder(new BBinder());
  ASSERT_EQ(service_->transact(1000, d2, &r2, 0), NO_ERROR);
  EXPECT_EQ(r2.readInt32(), 1);
  EXPECT_EQ(pipeline_calls().size(), 1u);
  char mine[32];
  snprintf(mine, sizeof mine, "%u", getuid());
  ASSERT_EQ(property_set("wfdsourced.allowed_uids", mine), 0);
  EXPECT_EQ(audio_frame(16, mem), 0);
  EXPECT_EQ(pipeline_calls().size(), 2u);
}

// A restarted source binds its port again while the old connection lingers.
TEST_F(Service, RestartedDaemonListensAgain) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    hu::sim::WfdSink sink;
    ASSERT_TRUE(sink.connect());
    hu::sim::RtspMessage m1;
    ASSERT_TRUE(sink.read(&m1));
    EXPECT_EQ(m1.cseq(), 0);
    if (round == 0) {
      hu::test::stop(daemon_);
      EXPECT_TRUE(sink.wait_closed());
      daemon_ = hu::test::spawn(WFDSOURCED_BIN);
    }
  }
}

// A sink that floods requests and never reads fills both socket buffers;
// the source's answers then cannot go out. It is dropped at the send
// deadline, and the next sink gets its M1.
TEST_F(Service, SinkThatStopsReadingIsDroppedAndTheNextServed) {
  hu::sim::WfdSinkScript script;
  script.receive_buffer = 4096;
  hu::sim::WfdSink stalled(script);
  ASSERT_TRUE(stalled.connect());
  size_t sent = 0;
  EXPECT_TRUE(stalled.flood_without_reading(60000, &sent)) << sent << " requests, never dropped";
  EXPECT_GT(sent, 0u);
  hu::sim::WfdSink next;
  ASSERT_TRUE(next.connect());
  hu::sim::RtspMessage m1;
  ASSERT_TRUE(next.read(&m1, 20000));
  EXPECT_EQ(m1.first_line, "OPTIONS * RTSP/1.0");
}

// A stand-in service in this process records what the client sends.
struct Recorder : public BBinder {
  struct Tx {
    uint32_t code;
    std::vector<int32_t> ints;
    std::string raw;
  };
  std::mutex mu;
  std::vector<Tx> txs;
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    Tx tx{code, {}, {}};
    switch (code) {
      case 1003: {
        int32_t n = data.readInt32();
        tx.ints.push_back(n);
        for (int32_t i = 0; i < n + 2; i++) tx.ints.push_back(data.readInt32());
        break;
      }
      case 1005: {
        int32_t n = data.readInt32();
        tx.ints.push_back(n);
        if (n > 0) {
          std::string b(static_cast<size_t>(n), 0);
          data.read(b.data(), b.size());
          tx.raw = b;
        }
        for (int i = 0; i < 6; i++) tx.ints.push_back(data.readInt32());
        break;
      }
      case 1006: {
        tx.ints.push_back(data.readInt32());
        sp<IMemory> m = interface_cast<IMemory>(data.readStrongBinder());
        tx.ints.push_back(static_cast<int32_t>(data.readInt64()));
        if (m != nullptr) tx.raw.assign(static_cast<const char*>(m->pointer()), static_cast<size_t>(tx.ints[0]));
        break;
      }
      case 1007:
        tx.raw = data.readCString();
        break;
      default:
        for (int i = 0; i < 3; i++) tx.ints.push_back(data.readInt32());
    }
    std::lock_guard<std::mutex> lk(mu);
    txs.push_back(tx);
    reply->writeInt32(0);
    return NO_ERROR;
  }
};

TEST_F(WithRegistry, ClientMessages) {
  ProcessState::self()->startThreadPool();
  sp<Recorder> rec = new Recorder();
  ASSERT_EQ(defaultServiceManager()->addService(String16("qvr.wfd.source"), rec), NO_ERROR);
  sp<InterfaceClient> client = new InterfaceClient();

  uint8_t words[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(client->WriteVideoFrame(words, 7, 10, 11, nullptr), 0);  // one whole word
  WfdSubtitleRecord empty{{1, 2, 3, 4, 0, 6}, words};                  // count 0: not freed
  EXPECT_EQ(client->WriteSubtitleFrame(&empty, 5, nullptr), 0);
  uint8_t* owned = static_cast<uint8_t*>(malloc(3));
  memcpy(owned, "abc", 3);
  WfdSubtitleRecord full{{1, 2, 3, 4, 3, 6}, owned};  // freed by the client
  EXPECT_EQ(client->WriteSubtitleFrame(&full, 5, nullptr), 0);
  std::vector<uint8_t> stream(262145, 0x47);
  EXPECT_EQ(client->WriteTrsStream(stream.data(), 262145, 5, nullptr), 1);  // bounded at the memory
  EXPECT_EQ(client->WriteTrsStream(stream.data(), 188, 5, nullptr), 0);
  EXPECT_EQ(client->TrsPrepare("prepare me", nullptr), 0);
  EXPECT_EQ(client->WriteAudioInfo(48000, 2), 0);

  std::lock_guard<std::mutex> lk(rec->mu);
  ASSERT_EQ(rec->txs.size(), 6u);
  EXPECT_EQ(rec->txs[0].code, 1003u);
  EXPECT_EQ(rec->txs[0].ints, (std::vector<int32_t>{1, 1, 10, 11}));
  EXPECT_EQ(rec->txs[1].ints, (std::vector<int32_t>{0, 6, 1, 2, 3, 4, 5}));
  EXPECT_EQ(rec->txs[1].raw, "");
  EXPECT_EQ(rec->txs[2].ints, (std::vector<int32_t>{3, 6, 1, 2, 3, 4, 5}));
  EXPECT_EQ(rec->txs[2].raw, "abc");
  EXPECT_EQ(rec->txs[3].code, 1006u);
  EXPECT_EQ(rec->txs[3].ints, (std::vector<int32_t>{188, 5}));
  EXPECT_EQ(rec->txs[3].raw, std::string(188, 0x47));
  EXPECT_EQ(rec->txs[4].raw, "prepare me");
  EXPECT_EQ(rec->txs[5].code, 1001u);
  EXPECT_EQ(rec->txs[5].ints[0], 48000);
}

TEST_F(WithRegistry, NoServiceMeansOneFromEveryMethod) {
  sp<InterfaceClient> client = new InterfaceClient();
  uint8_t b[8] = {};
  WfdSubtitleRecord rec{{0, 0, 0, 0, 0, 0}, nullptr};
  EXPECT_EQ(client->WriteAudioInfo(1, 2), 1);
  EXPECT_EQ(client->WriteVideoFrameInfo(1, 2, 3), 1);
  EXPECT_EQ(client->WriteVideoFrame(b, 8, 1, 2, nullptr), 1);
  EXPECT_EQ(client->WriteAudioFrame(b, 8, 1, nullptr), 1);
  EXPECT_EQ(client->WriteSubtitleFrame(&rec, 0, nullptr), 1);
  EXPECT_EQ(client->WriteTrsStream(b, 8, 1, nullptr), 1);
  EXPECT_EQ(client->TrsPrepare("x", nullptr), 1);
}

// A copy started while the first serves (init restarting it before the old
// one ended, or a script): it ends at the instance lock, and the first keeps
// its name, its answers and its RTSP port; after a kill a new copy registers
// and listens at once.
TEST_F(WithRegistry, SecondCopyLeavesTheFirstItsNameAndPort) {
  hu::test::SecondCopy c;
  c.daemon = "wfdsourced";
  c.start = [](const std::string& log) { return hu::test::spawn_logged(WFDSOURCED_BIN, {}, log); };
  // Its name answers a call, and a sink on the RTSP port gets its M1.
  c.serves = [](pid_t) {
    sp<IBinder> b = wait_service("qvr.wfd.source");
    sp<InterfaceClient> client = new InterfaceClient();
    uint8_t bytes[4] = {1, 2, 3, 4};
    if (b == nullptr || client->WriteAudioFrame(bytes, 4, 1, nullptr) != 0) return false;
    hu::sim::WfdSink sink;
    hu::sim::RtspMessage m1;
    return sink.connect() && sink.read(&m1, 20000) && m1.cseq() == 0;
  };
  EXPECT_EQ("", hu::test::second_copy_check(c, root_.dir()));
}

// The preload sits before the program's sanitizer runtime.
std::string asan_options() {
  const char* asan = getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
}

// A copy that cannot serve ends, non-zero and saying why, rather than
// staying up registered without its port or running without its name; init
// can then start it again. Without its port it never registers.
TEST(WfdCopies, CopyThatCannotServeEnds) {
  struct Case {
    const char* name;
    std::function<int()> take;  // takes what the copy needs; a descriptor to close after
    const char* line;
    // Up and registered, it meets the fault as a sink comes: its RTSP
    // socket's accept fails with EINVAL (one that cannot serve).
    bool accept_fails = false;
  } cases[] = {
      {"its name held by another process",
       [] {
         defaultServiceManager()->addService(String16("qvr.wfd.source"), new BBinder(), false);
         return -1;
       },
       "qvr.wfd.source not registered (-17 ALREADY_EXISTS): wfdsourced ends"},
      {"its RTSP port taken",
       [] {
         int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         int one = 1;  // over the connections of earlier cases still in TIME_WAIT
         setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_port = htons(7236);
         if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) ADD_FAILURE() << "port 7236";
         return fd;
       },
       "RTSP port 7236 cannot be listened on: wfdsourced ends"},
      {"its listening socket unable to accept as a sink comes", [] { return -1; },
       "RTSP port 7236 cannot be listened on: wfdsourced ends", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    hu::test::TempRoot root;  // a registry of its own
    pid_t sm = hu::test::spawn(SERVICEMANAGER_BIN);
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
    int held = k.take();
    std::string log = root.dir() + "/wfdsourced.log";
    std::vector<std::string> env;
    // One accept comes as it registers; a sink's, the second, fails.
    const std::string accepts = root.dir() + "/accepts";
    if (k.accept_fails)
      env = {std::string("LD_PRELOAD=") + THREADFAIL_LIB, "HU_TEST_FAIL_CALLS=accept", "HU_TEST_FAIL_AT=2",
             "HU_TEST_FAIL_ERRNO=" + std::to_string(EINVAL), "HU_TEST_FAIL_COUNTS=" + accepts, asan_options()};
    pid_t copy = hu::test::spawn_logged(WFDSOURCED_BIN, {}, log, env);
    if (k.accept_fails) {
      EXPECT_TRUE(hu::test::wait_started([&] {
        return defaultServiceManager()->checkService(String16("qvr.wfd.source")) != nullptr &&
               hu::test::callfail_counts(accepts)[HU_CALLFAIL_ACCEPT] == 1;
      }));
      hu::sim::WfdSink sink;
      sink.connect();
    }
    EXPECT_EQ(1, hu::test::wait_exit(copy, 60000)) << hu::test::file_text(log);
    EXPECT_NE(hu::test::file_text(log).find(k.line), std::string::npos) << hu::test::file_text(log);
    // Never registered meanwhile, reached by clients while no sink could.
    if (!k.accept_fails) {
      EXPECT_EQ(hu::test::file_text(log).find("service r = 0"), std::string::npos) << hu::test::file_text(log);
    }
    if (held >= 0) close(held);
    hu::test::stop(sm);
  }
}

// Each thread start of its start failing in turn (the RTSP thread, its
// keep-alive thread, the binder listener and its watch): the copy serves
// (its name answers and a sink gets its M1), or ends with status 1 and a
// line without ever having registered; never registered while no sink can
// reach it.
TEST(WfdCopies, ThreadThatCannotStartEndsTheCopyOrIsStartedAgain) {
  const std::string asanOptions = asan_options();
  int ended = 0;
  for (int n = 1; n <= 5; n++) {
    SCOPED_TRACE("thread start " + std::to_string(n));
    hu::test::TempRoot root;  // a registry of its own
    pid_t sm = hu::test::spawn(SERVICEMANAGER_BIN);
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
    const std::string log = root.dir() + "/wfdsourced.log";
    pid_t copy = hu::test::spawn_logged(
        WFDSOURCED_BIN, {}, log,
        {std::string("LD_PRELOAD=") + THREADFAIL_LIB, "HU_TEST_THREAD_FAIL_AT=" + std::to_string(n), asanOptions});
    int status = -1;
    sp<IBinder> b;
    EXPECT_TRUE(hu::test::wait_started([&] {
      int st = 0;
      if (waitpid(copy, &st, WNOHANG) == copy) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      return (b = defaultServiceManager()->checkService(String16("qvr.wfd.source"))) != nullptr;
    })) << hu::test::file_text(log);
    const std::string failed = "threadfail: thread start " + std::to_string(n) + " failed";
    if (status < 0) {
      // A sink gets its M1, and a client's frame is taken (a connection
      // refused short of a thread is the next one's to pass).
      hu::sim::WfdSink sink;
      hu::sim::RtspMessage m1;
      EXPECT_TRUE(sink.connect() && sink.read(&m1, 20000) && m1.cseq() == 0) << hu::test::file_text(log);
      uint8_t bytes[4] = {1, 2, 3, 4};
      EXPECT_TRUE(hu::test::wait_started([&] {
        sp<InterfaceClient> client = new InterfaceClient();
        return client->WriteAudioFrame(bytes, 4, 1, nullptr) == 0;
      }, 20000)) << hu::test::file_text(log);
      hu::test::stop(copy);
    } else {
      ended++;
      const std::string text = hu::test::file_text(log);
      EXPECT_EQ(1, status) << text;
      EXPECT_NE(text.find(failed), std::string::npos) << text;
      EXPECT_NE(text.find("wfdsourced ends"), std::string::npos) << text;
      EXPECT_EQ(text.find("service r = 0"), std::string::npos) << text;
    }
    hu::test::stop(sm);
  }
  // The RTSP thread's start at least.
  EXPECT_GE(ended, 1);
}

}  // namespace
