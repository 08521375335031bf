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
#include <hu/shortage.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <husim/wfdsink.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace android;
using hu::test::PeerHeap;

namespace {

constexpr uint32_t kWriteAudioFrame = 1004;
constexpr int32_t kMemory = 131072;  // a player's audio memory

// Forked before main, while this program has one thread: it forks the players.
hu::test::ForkServer g_forks;

class WfdPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
    calls_ = root_.dir() + "/pipeline-calls";
    // The daemon's log says what it refused: its standard error is read here.
    log_ = root_.dir() + "/wfdsourced.log";
    daemon_ = hu::test::spawn_logged(WFDSOURCED_BIN, {}, log_, {"WFD_SOURCE_DOUBLE_LOG=" + calls_});
    ASSERT_TRUE(hu::test::wait_started([this] {
      service_ = defaultServiceManager()->checkService(String16("qvr.wfd.source"));
      return service_ != nullptr;
    }));
    // Its RTSP listener's thread may bind after the registration: what the
    // daemon holds is counted from once it listens.
    ASSERT_TRUE(hu::test::wait_started([this] { return daemon_log().find("Wait TCP(accept) connection") != std::string::npos; }))
        << daemon_log();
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
  std::string daemon_log() { return hu::test::file_text(log_); }
  // A player's frame after whatever came before: answered 0 and passed on.
  void serves_next_frame() {
    size_t before = pipeline_calls();
    sp<InterfaceClient> player = new InterfaceClient();
    std::vector<uint8_t> pcm(3840, 0x11);
    EXPECT_EQ(player->WriteAudioFrame(pcm.data(), 3840, 1, nullptr), 0);
    EXPECT_EQ(pipeline_calls(), before + 1);
    EXPECT_TRUE(hu::test::client_running(daemon_)) << "wfdsourced is gone";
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
    hu::test::HeldClient stalled(g_forks, [](const sp<PeerHeap>& heap) {
      sp<IBinder> service = defaultServiceManager()->checkService(String16("qvr.wfd.source"));
      if (service == nullptr) return 10;
      audio_frame(service, 3840, hu::test::region(heap, 0, kMemory));  // served or given up: it ends
      return 0;
    });
    ASSERT_TRUE(stalled.asked());
    sp<InterfaceClient> player = new InterfaceClient();
    std::vector<uint8_t> pcm(3840, 0x22);
    EXPECT_EQ(hu::test::others_not_stalled(stalled, answers_late, [&](int i) {
                return player->WriteAudioFrame(pcm.data(), 3840, (unsigned)i, nullptr) == 0;
              }),
              "");
    serves_next_frame();
  }
}

// Players that each send a frame and leave, half of them without a word:
// every frame is answered 0, the daemon is back to the descriptors it held,
// and a sink is still served.
TEST_F(WfdPeers, PlayersThatComeAndGoLeaveTheDaemonItsDescriptors) {
  auto player = [](intptr_t i, const std::vector<int>&) {
    sp<InterfaceClient> client = new InterfaceClient();
    std::vector<uint8_t> pcm(3840, (uint8_t)i);
    if (client->WriteAudioFrame(pcm.data(), 3840, (unsigned)i, nullptr) != 0) return 1;
    if (i % 2) client.clear();  // an orderly end for half of them
    return 0;
  };
  EXPECT_EQ(hu::test::churn_leaves_descriptors(daemon_, 200, [&](int n, std::string* failed) { return g_forks.churn(n, 2, player, failed); }),
            "");
  EXPECT_EQ(pipeline_calls(), 200u);

  hu::sim::WfdSink sink;
  ASSERT_TRUE(sink.connect());
  hu::sim::RtspMessage m1;
  ASSERT_TRUE(sink.read(&m1, 20000));
  EXPECT_EQ(m1.first_line, "OPTIONS * RTSP/1.0");
  serves_next_frame();
}

// Out of descriptors when a sink calls, the RTSP listener rests (it used to
// end its thread, and no sink was greeted again), says so once, and greets
// the waiting sink once descriptors are back.
TEST_F(WfdPeers, RtspListenerRidesOutADescriptorShortage) {
  {
    hu::sim::WfdSink first;  // it is there, and back to listening after
    ASSERT_TRUE(first.connect());
    hu::sim::RtspMessage m1;
    ASSERT_TRUE(first.read(&m1, 20000));
  }
  ASSERT_TRUE(hu::test::eventually_true([&] { return daemon_log().find("Wait TCP(accept) connection") != daemon_log().rfind("Wait TCP(accept) connection"); }))
      << daemon_log();
  struct rlimit old;
  ASSERT_EQ(prlimit(daemon_, RLIMIT_NOFILE, nullptr, &old), 0);
  struct rlimit none = old;
  none.rlim_cur = (rlim_t)hu::test::lowest_free_fd(daemon_);  // no room for one more
  ASSERT_EQ(prlimit(daemon_, RLIMIT_NOFILE, &none, nullptr), 0);
  hu::sim::WfdSink waiting;
  ASSERT_TRUE(waiting.connect());
  EXPECT_TRUE(hu::test::eventually_true([&] { return hu::test::lines_with(daemon_log(), hu::test::kShortageBegins) == 1; }))
      << daemon_log();
  EXPECT_LT(hu::test::cpu_used_over(daemon_, 1500), 225 * 1000000LL);
  ASSERT_EQ(prlimit(daemon_, RLIMIT_NOFILE, &old, nullptr), 0);
  hu::sim::RtspMessage m1;
  ASSERT_TRUE(waiting.read(&m1, 20000)) << daemon_log();
  EXPECT_EQ(m1.first_line, "OPTIONS * RTSP/1.0");
  EXPECT_EQ(hu::test::lines_with(daemon_log(), hu::test::kShortageBegins), 1) << daemon_log();
  EXPECT_EQ(hu::test::lines_with(daemon_log(), hu::test::kShortageEnds), 1) << daemon_log();
  EXPECT_EQ(hu::test::lines_with(daemon_log(), "accept error"), 0) << daemon_log();
}

}  // namespace
