// wfdsourced (on the recording double) among media players that misbehave
// or come and go, each a process of its own: audio memory that is not what
// it claims, a player that answers the request for its memory late or
// never, and players by the hundred.
#include <InterfaceClient.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryHeapBase.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <hu/binderpeers.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <husim/wfdsink.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace android;
using hu::test::PeerHeap;
using hu::test::Signal;

namespace {

constexpr uint32_t kWriteAudioFrame = 1004;
constexpr int32_t kMemory = 131072;  // a player's audio memory

class WfdPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
    ASSERT_TRUE(hu::test::eventually_true([] { return access(hu::path("/dev/binder").c_str(), F_OK) == 0; }));
    calls_ = root_.dir() + "/pipeline-calls";
    log_ = root_.dir() + "/wfdsourced.log";
    int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    // The daemon's log says what it refused: its standard error is read here.
    const char* quiet = getenv("HU_LOG_QUIET");
    std::string was = quiet ? quiet : "";
    unsetenv("HU_LOG_QUIET");
    daemon_ = hu::test::spawn(WFDSOURCED_BIN, {}, -1, -1, err, {"WFD_SOURCE_DOUBLE_LOG=" + calls_});
    if (quiet) setenv("HU_LOG_QUIET", was.c_str(), 1);
    close(err);
    ASSERT_TRUE(hu::test::eventually_true([this] {
      service_ = defaultServiceManager()->checkService(String16("qvr.wfd.source"));
      return service_ != nullptr;
    }));
  }
  void TearDown() override {
    hu::test::stop(daemon_);
    hu::test::stop(sm_);
  }

  // Code 1004 by hand: the service's answer (1 refused), or -1 when the
  // transaction failed.
  static int32_t audio_frame(const sp<IBinder>& service, int32_t length, const sp<IMemory>& mem) {
    Parcel data, reply;
    data.writeInt32(length);
    data.writeStrongBinder(IInterface::asBinder(mem));
    data.writeInt32(7);
    if (service->transact(kWriteAudioFrame, data, &reply, 0) != NO_ERROR) return -1;
    return reply.readInt32();
  }
  size_t pipeline_calls() {
    std::ifstream in(calls_);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n++;
    return n;
  }
  std::string daemon_log() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A player's frame after whatever came before: answered 0 and passed on.
  void serves_next_frame() {
    size_t before = pipeline_calls();
    sp<InterfaceClient> player = new InterfaceClient();
    std::vector<uint8_t> pcm(3840, 0x11);
    EXPECT_EQ(player->WriteAudioFrame(pcm.data(), 3840, 1, nullptr), 0);
    EXPECT_EQ(pipeline_calls(), before + 1);
    EXPECT_EQ(kill(daemon_, 0), 0) << "wfdsourced is gone";
  }

  hu::test::TempRoot root_;
  pid_t sm_ = -1, daemon_ = -1;
  std::string calls_, log_;
  sp<IBinder> service_;
};

// Audio memory the source cannot rely on: each frame on it is answered 1,
// with a line in the daemon's log, and nothing reaches the pipeline.
TEST_F(WfdPeers, AudioMemoryThatCouldFailTheSourceIsRefused) {
  // Whole for one frame, cut to nothing for the next.
  sp<PeerHeap> heap = new PeerHeap(hu::test::memory_file(kMemory, true), kMemory);
  EXPECT_EQ(audio_frame(service_, 3840, hu::test::region(heap, 0, kMemory)), 0);
  EXPECT_EQ(pipeline_calls(), 1u);
  heap->answer(hu::test::memory_file(0, true), kMemory);
  EXPECT_EQ(audio_frame(service_, 3840, hu::test::region(heap, 0, kMemory)), 1);
  EXPECT_NE(daemon_log().find("refused: 0 bytes, 131072 claimed"), std::string::npos) << daemon_log();
  serves_next_frame();

  // A size that lies: 4,096 bytes claimed as 131,072, a frame of all of it.
  heap->answer(hu::test::memory_file(4096, true), kMemory);
  EXPECT_EQ(audio_frame(service_, kMemory, hu::test::region(heap, 0, kMemory)), 1);
  EXPECT_NE(daemon_log().find("refused: 4096 bytes, 131072 claimed"), std::string::npos) << daemon_log();
  serves_next_frame();

  // Not sealed: it could be cut at any time, so it is refused whole too.
  heap->answer(hu::test::memory_file(kMemory, false), kMemory);
  EXPECT_EQ(audio_frame(service_, 3840, hu::test::region(heap, 0, kMemory)), 1);
  EXPECT_NE(daemon_log().find("not a memory file sealed against shrinking"), std::string::npos) << daemon_log();
  serves_next_frame();

  // A player's own memory cannot be cut once made.
  sp<MemoryHeapBase> own = new MemoryHeapBase(kMemory);
  EXPECT_EQ(audio_frame(service_, 3840, hu::test::region(own, 0, kMemory)), 0);
  EXPECT_EQ(ftruncate(own->getHeapID(), 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(audio_frame(service_, 3840, hu::test::region(own, 0, kMemory)), 0);
  EXPECT_EQ(pipeline_calls(), 6u);
}

// A player that holds back its memory's descriptor holds up no other
// player: their frames are answered at once while it is still held.
TEST_F(WfdPeers, PlayerAnsweringLateOrNeverStallsNoOther) {
  for (bool answers_late : {true, false}) {
    SCOPED_TRACE(answers_late ? "late" : "never");
    Signal asked, released;
    pid_t stalled = hu::test::fork_client([&] {
      sp<IBinder> service = defaultServiceManager()->checkService(String16("qvr.wfd.source"));
      if (service == nullptr) return 10;
      sp<PeerHeap> heap = new PeerHeap(hu::test::memory_file(kMemory, true), kMemory);
      heap->hold(&asked, &released);
      audio_frame(service, 3840, hu::test::region(heap, 0, kMemory));  // served or given up: it ends
      return 0;
    });
    ASSERT_GT(stalled, 0);
    ASSERT_TRUE(asked.wait());
    // Five frames of another player; the fastest answer in ms, -1 when one
    // was not answered 0.
    auto frames = std::async(std::launch::async, [] {
      sp<InterfaceClient> player = new InterfaceClient();
      std::vector<uint8_t> pcm(3840, 0x22);
      auto fastest = std::chrono::milliseconds::max();
      for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (player->WriteAudioFrame(pcm.data(), 3840, (unsigned)i, nullptr) != 0) return (int64_t)-1;
        fastest = std::min(fastest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0));
      }
      return (int64_t)fastest.count();
    });
    EXPECT_EQ(frames.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "other frames were held up";
    EXPECT_TRUE(hu::test::client_running(stalled)) << "the stalled player was not held";
    if (answers_late) {
      released.raise();
      EXPECT_EQ(hu::test::wait_client(stalled), 0);  // its own frame ended
    } else {
      hu::test::stop(stalled);
    }
    const int64_t fastest = frames.get();
    EXPECT_GE(fastest, 0);
    EXPECT_LT(fastest, 100);
    serves_next_frame();
  }
}

// Players that each send a frame and leave, half of them without a word:
// every frame is answered 0, the daemon is back to the descriptors it held,
// and a sink is still served.
TEST_F(WfdPeers, PlayersThatComeAndGoLeaveTheDaemonItsDescriptors) {
  auto player = [](int i) {
    sp<InterfaceClient> client = new InterfaceClient();
    std::vector<uint8_t> pcm(3840, (uint8_t)i);
    if (client->WriteAudioFrame(pcm.data(), 3840, (unsigned)i, nullptr) != 0) return 1;
    if (i % 2) client.clear();  // an orderly end for half of them
    return 0;
  };
  const int before = hu::test::process_fds(daemon_);
  ASSERT_GT(before, 0);
  EXPECT_EQ(hu::test::churn(3, 3, player), 3);
  // The watch over idle connections comes with the first one.
  ASSERT_TRUE(hu::test::eventually_true([&] { return hu::test::process_fds(daemon_) <= before + 1; }))
      << hu::test::process_fds(daemon_) << " descriptors, " << before << " before";
  const int base = hu::test::process_fds(daemon_);

  EXPECT_EQ(hu::test::churn(200, 4, player), 200);
  EXPECT_TRUE(hu::test::eventually_true([&] { return hu::test::process_fds(daemon_) <= base; }))
      << hu::test::process_fds(daemon_) << " descriptors, " << base << " before";
  EXPECT_EQ(pipeline_calls(), 203u);

  hu::sim::WfdSink sink;
  ASSERT_TRUE(sink.connect());
  hu::sim::RtspMessage m1;
  ASSERT_TRUE(sink.read(&m1, 20000));
  EXPECT_EQ(m1.first_line, "OPTIONS * RTSP/1.0");
  serves_next_frame();
}

}  // namespace
