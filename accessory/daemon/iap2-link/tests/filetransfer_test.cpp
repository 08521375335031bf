// File transfers received over the link's file-transfer session.
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>

#include "harness.h"
#include "iap2link/iAP2FileTransfer.h"

namespace {

using namespace iap2test;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSession = 2;
constexpr uint8_t kBuffer = 0x21;

// Byte i is seed + 13 * i modulo 256, so seed 3 starts 3, 16, 29. A part that is lost, shifted or
// swapped therefore shows up in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 13);
  return b;
}

// A connected link whose file-transfer datagrams go to one transfer, as the
// daemon routes them by buffer id.
class FileTransfer : public ::testing::Test {
 protected:
  // Gives the simulated device the same window and packet size as the accessory, and installs the
  // hook before connecting because the hook runs on the link thread.
  void SetUp() override {
    hu::log_set_stderr(false);
    acc = paramsFor(Transport::Bluetooth);
    iap2sim::Config cfg;
    cfg.params.maxOutstanding = acc.maxOutstanding;
    cfg.params.maxPacketSize = acc.maxPacketSize;
    h = std::make_unique<Harness>(acc, cfg);
    h->onDataHook = [this](iAP2Link*, const uint8_t* d, uint32_t n, uint8_t s) {
      if (s != kSession || !ft || d[0] != kBuffer) return;
      // A nonzero result means the transfer is over. Its state is saved before the delete, and
      // clearing ft makes later datagrams fall through the check above.
      if (iAP2FileTransferHandleRecv(ft, d, n)) {
        finalState = ft->state;
        iAP2FileTransferDelete(ft);
        ft = nullptr;
        // Raised last, so a test that sees the count can read finalState and gotData.
        ended++;
      }
    };
    ASSERT_TRUE(h->connect());
  }
  // The harness goes first, as its link thread runs the hook that uses ft. A transfer that never
  // ended is still owned here and is deleted afterwards.
  void TearDown() override {
    h.reset();
    if (ft) iAP2FileTransferDelete(ft);
  }

  // Assigns ft under the run loop's lock, because the link thread reads it too.
  void create(iAP2FileTransferGotCB_t cb, bool stream = false) {
    iAP2LinkRunLoopLock(h->rl);
    ft = iAP2FileTransferCreate(h->rl->link, kSession, kBuffer, cb, this, stream, nullptr);
    iAP2LinkRunLoopUnlock(h->rl);
  }

  // Copies the bytes, since the buffer belongs to the transfer and the hook deletes that once it
  // ends.
  static int got(iAP2FileTransfer* t, void* user) {
    auto* self = (FileTransfer*)user;
    self->gotData.push_back(Bytes(t->pBuffer, t->pBuffer + t->buffLen));
    return 1;
  }

  // Control datagrams the accessory sent back on the file-transfer session.
  std::vector<Bytes> controls() { return h->dev->payloads(kSession); }
  bool waitEnded() { return iap2sim::Device::waitFor([&] { return ended.load() == 1; }); }

  // Declared ahead of the harness so that it is destroyed after it.
  hu::VirtualClock clock;
  iAP2LinkSynParams acc;
  std::unique_ptr<Harness> h;
  iAP2FileTransfer* ft = nullptr;
  std::atomic<int> ended{0};
  uint8_t finalState = 0;
  std::vector<Bytes> gotData;
};

// 600 and 400 bytes must reach the callback as a single block of 1000, not as two calls.
TEST_F(FileTransfer, AnnouncedSizeArrivesWholeInTwoParts) {
  create(&FileTransfer::got);
  Bytes file = pattern(1000, 3);
  h->dev->ftSetup(kSession, kBuffer, 1000);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return controls().size() == 1; }));
  EXPECT_EQ(controls()[0], (Bytes{kBuffer, 0x01})) << "Start after the setup";
  h->dev->ftData(kSession, kBuffer, Bytes(file.begin(), file.begin() + 600), true, false);
  h->dev->ftData(kSession, kBuffer, Bytes(file.begin() + 600, file.end()), false, true);
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(finalState, kiAP2FileTransferStateFinishRecv);
  ASSERT_EQ(gotData.size(), 1u);
  EXPECT_EQ(gotData[0], file);
}

// The parts hold 600 and 410 bytes, so the last 10 exceed the announced 1000. The transfer still
// finishes and the callback gets the first 1000.
TEST_F(FileTransfer, TooMuchDataIsCutToTheAnnouncedSize) {
  hu::LogCapture log;
  create(&FileTransfer::got);
  Bytes file = pattern(1010, 5);
  h->dev->ftSetup(kSession, kBuffer, 1000);
  h->dev->ftData(kSession, kBuffer, Bytes(file.begin(), file.begin() + 600), true, false);
  h->dev->ftData(kSession, kBuffer, Bytes(file.begin() + 600, file.end()), false, true);
  ASSERT_TRUE(waitEnded());
  ASSERT_EQ(gotData.size(), 1u);
  EXPECT_EQ(gotData[0], Bytes(file.begin(), file.begin() + 1000));
  EXPECT_TRUE(log.contains("Got too much data for fileXfer="));
  EXPECT_TRUE(log.contains("expected 1000 bytes, got 1010"));
}

// The cancel comes with 600 of 1000 bytes received; that partial data must not reach the callback.
TEST_F(FileTransfer, CancelEndsWithoutCallback) {
  create(&FileTransfer::got);
  h->dev->ftSetup(kSession, kBuffer, 1000);
  h->dev->ftData(kSession, kBuffer, pattern(600, 1), true, false);
  h->dev->ftControl(kSession, kBuffer, kiAP2FileTransferPacketTypeCancel);
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(finalState, kiAP2FileTransferStateCancel);
  EXPECT_TRUE(gotData.empty());
}

TEST_F(FileTransfer, WithoutCallbackTheDeviceHearsSuccess) {
  create(nullptr);
  h->dev->ftSetup(kSession, kBuffer, 4);
  h->dev->ftData(kSession, kBuffer, {1, 2, 3, 4}, true, true);
  ASSERT_TRUE(waitEnded());
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return controls().size() == 2; }));
  // Index 0 holds the Start that answered the setup, so the success report is the second datagram.
  EXPECT_EQ(controls()[1], (Bytes{kBuffer, 0x05}));
}

// These control types must neither deliver data nor end the transfer, which stays open until
// TearDown deletes it.
TEST_F(FileTransfer, SuccessFromTheDeviceIsNotAGotCallback) {
  create(&FileTransfer::got);
  h->dev->ftSetup(kSession, kBuffer, 10);
  h->dev->ftControl(kSession, kBuffer, kiAP2FileTransferPacketTypeSuccess);
  h->dev->ftControl(kSession, kBuffer, kiAP2FileTransferPacketTypeFailure);
  h->dev->ftControl(kSession, kBuffer, 0x0E);  // unknown type: logged only
  h->dev->send(1, {0x55});  // a marker behind them on another session
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return !h->stream(1).empty(); }));
  // A callback that should not happen cannot be waited for, so a late one gets a short time to
  // appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gotData.empty());
  EXPECT_EQ(ended.load(), 0);
}

TEST_F(FileTransfer, PauseAndStartToggle) {
  create(&FileTransfer::got);
  h->dev->ftSetup(kSession, kBuffer, 8);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return controls().size() == 1; }));
  // Reads the state under the lock, and gives -1 once the hook has deleted the transfer.
  auto state = [&] {
    iAP2LinkRunLoopLock(h->rl);
    int s = ft ? ft->state : -1;
    iAP2LinkRunLoopUnlock(h->rl);
    return s;
  };
  EXPECT_EQ(state(), kiAP2FileTransferStateRecv);
  h->dev->ftControl(kSession, kBuffer, kiAP2FileTransferPacketTypePause);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return state() == kiAP2FileTransferStateWaitStart; }));
  h->dev->ftControl(kSession, kBuffer, kiAP2FileTransferPacketTypeStart);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return state() == kiAP2FileTransferStateRecv; }));
  // Sent only after the state is back to receiving, so the data cannot overtake the Start.
  h->dev->ftData(kSession, kBuffer, pattern(8, 2), true, true);
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(gotData.at(0), pattern(8, 2));
}

// The limit is 16 MiB inclusive: 16777216 is accepted and 16777217 refused. The last case would
// look like 5 bytes if the size were cut to 32 bits, so it checks that all 64 bits count.
TEST_F(FileTransfer, OversizedSetupIsRefusedWithoutAllocating) {
  struct Case {
    uint64_t size;
    bool refused;
  } cases[] = {{16u * 1024 * 1024, false}, {16u * 1024 * 1024 + 1, true}, {0xFFFFFFFFull, true},
               {(1ull << 32) + 5, true}};
  for (auto& c : cases) {
    iAP2FileTransfer* t = iAP2FileTransferCreate(nullptr, kSession, kBuffer, nullptr, nullptr, 0, nullptr);
    Bytes setup = {kBuffer, 0x04};
    // Writes the size as eight bytes, highest first: 16777217 becomes 00 00 00 00 01 00 00 01.
    for (int i = 7; i >= 0; i--) setup.push_back((uint8_t)(c.size >> (8 * i)));
    int r = iAP2FileTransferHandleRecv(t, setup.data(), (uint32_t)setup.size());
    EXPECT_EQ(r, c.refused ? 1 : 0) << c.size;
    // Holds for the accepted size as well, because a setup alone allocates no buffer.
    EXPECT_EQ(t->pBuffer, nullptr) << c.size;
    EXPECT_EQ(t->state, c.refused ? kiAP2FileTransferStateCancel : kiAP2FileTransferStateRecv);
    iAP2FileTransferDelete(t);
  }
  // Over the link the device hears Cancel {buffer id, 0x02}.
  create(&FileTransfer::got);
  h->dev->ftSetup(kSession, kBuffer, 17u * 1024 * 1024);
  ASSERT_TRUE(waitEnded());
  // One datagram in total, so no Start went out before the Cancel.
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return controls().size() == 1; }));
  EXPECT_EQ(controls()[0], (Bytes{kBuffer, 0x02}));
}

// Each part arrives in a callback of its own, in order and unmerged. Different lengths and seeds
// make a joined or swapped part visible.
TEST_F(FileTransfer, StreamModeHandsOverEachPart) {
  create(&FileTransfer::got, /*stream=*/true);
  h->dev->ftSetup(kSession, kBuffer, 0);  // size unknown
  h->dev->ftData(kSession, kBuffer, pattern(300, 1), true, false);
  h->dev->ftData(kSession, kBuffer, pattern(200, 2), false, false);
  h->dev->ftData(kSession, kBuffer, pattern(100, 3), false, true);
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(gotData, (std::vector<Bytes>{pattern(300, 1), pattern(200, 2), pattern(100, 3)}));
}

}  // namespace
