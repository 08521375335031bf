// The serial link on a real pseudo-terminal: framing, CRC, the receive loop,
// acknowledgement waits and the handshake.
#include "helpers.h"

#include <vlink/MicomBuffer.h>
#include <vlink/MicomThread.h>

#include <cutils/properties.h>
#include <hu/pathroot.h>

#include <cstring>
#include <random>

using vlinksim::Frame;
using vlinksim::makeFrame;
using namespace vlinktest;

namespace {

// Checks the serial link by running the device against a simulator that holds the other end of the
// line. Frames are 16 bytes with a CRC in the last one; those the device accepts reach a recorder
// under a mutex, as they may arrive on another thread. The fixture owns the device, the recorder
// and the optional receive thread. A test opens the device first, then either starts the loop or
// lets a handshake or acknowledgement wait read the line itself. Closing the device ends a running
// loop or handshake, and the thread is joined before the device is freed.
class Recorder : public MicomFrameListener {
 public:
  // Copies the bytes out, so the record does not depend on how long the caller's buffer lives.
  void onMicomFrame(const unsigned char* f) override {
    Frame c;
    memcpy(c.data(), f, 16);
    std::lock_guard<std::mutex> lk(mu);
    frames.push_back(c);
  }
  // Returns a copy made under the lock, so a test can index it while the receive thread goes on
  // adding frames.
  std::vector<Frame> all() {
    std::lock_guard<std::mutex> lk(mu);
    return frames;
  }
  // The lock is taken inside all(); taking mu here as well would deadlock, since std::mutex is not
  // recursive.
  size_t size() { return all().size(); }
  std::mutex mu;
  std::vector<Frame> frames;
};

// Joins frames into one buffer so that a single write can carry several of them, or be cut in the
// middle of one.
std::vector<uint8_t> bytesOf(std::initializer_list<Frame> frames) {
  std::vector<uint8_t> out;
  for (const Frame& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

}  // namespace

TEST(Crc8, KnownValuesAndSimulatorAgree) {
  EXPECT_EQ(0xF9, calcCrc8(9, reinterpret_cast<const unsigned char*>("abc"), 3));
  // With length 0 the seed comes back unchanged and the null pointer is not read.
  EXPECT_EQ(0x37, calcCrc8(0x37, nullptr, 0));
  unsigned char f[16] = {0xF9, 0x01};
  f[14] = 0xFE;
  // The CRC covers bytes 0 to 14 with seed 9 and is stored in byte 15. Bytes 2 to 13 are zero from
  // the initializer.
  f[15] = calcCrc8(9, f, 15);
  EXPECT_TRUE(checkCrc8(f));
  Frame sim = makeFrame(0xF9, 0x01);
  EXPECT_EQ(0, memcmp(f, sim.data(), 16));
  f[3] ^= 1;
  EXPECT_FALSE(checkCrc8(f));
  // The device's table and the simulator's bitwise form agree everywhere.
  std::mt19937 rng(7);
  // The generator's fixed seed gives the same 200 inputs on every run, so a mismatch can be
  // reproduced.
  for (int i = 0; i < 200; i++) {
    unsigned char buf[15];
    for (auto& b : buf) b = (unsigned char)rng();
    uint8_t seed = (uint8_t)rng();
    ASSERT_EQ(vlinksim::crc8(buf, 15, seed), calcCrc8(seed, buf, 15));
  }
}

TEST(FirmwarePath, PrefixLosesItsLastFiveCharacters) {
  hu::test::TempRoot root;
  struct Case {
    const char* prefix;
    const char* path;
  } cases[] = {
      {"", "/storage/usb0/_MICOM.bin"},
      {"abc", "/storage/usb0/abc_MICOM.bin"},
      {"ABCDE", "/storage/usb0/_MICOM.bin"},
      {"LT1234.01234", "/storage/usb0/LT1234._MICOM.bin"},
  };
  // LT1234.01234 has 12 characters and keeps the first 7, LT1234. with its dot. ABCDE has exactly
  // five and leaves nothing, while abc is shorter than five and stays whole.
  for (const Case& c : cases) {
    property_set("ro.ruv.version.prefix", c.prefix);
    EXPECT_EQ(c.path, micomFirmwarePath()) << c.prefix;
  }
}

class SerialTest : public LinkFixture {
 protected:
  // The loop thread uses dev, so it is joined first. dev is then released here while rec, its
  // listener, still exists; as members, rec would be destroyed before dev.
  void TearDown() override {
    stopLoop();
    dev.reset();
    LinkFixture::TearDown();
  }
  void openDevice() {
    dev = std::make_unique<MicomLinkDevice>("/dev/ttyQVR4");
    ASSERT_TRUE(dev->isOpen());
    dev->setFrameListener(&rec);
  }
  // startListening occupies the new thread, so the test waits for loopActive before it sends or
  // asks for anything.
  void startLoop() {
    loop = std::thread([this] { dev->startListening(); });
    ASSERT_TRUE(waitUntil([&] { return dev->loopActive(); }));
  }
  // Closing comes before the join, which waits for startListening to return. The joinable check
  // makes a second call harmless, even when dev has already been reset.
  void stopLoop() {
    if (!loop.joinable()) return;
    dev->close();
    loop.join();
  }

  std::unique_ptr<MicomLinkDevice> dev;
  Recorder rec;
  std::thread loop;
};

TEST_F(SerialTest, MissingLineIsReportedAndEveryOperationFails) {
  unlink(hu::path("/dev/ttyQVR4").c_str());
  MicomLinkDevice d("/dev/ttyQVR4");
  EXPECT_FALSE(d.isOpen());
  EXPECT_TRUE(logs.contains("Micom TTY Open Fail: /dev/ttyQVR4"));
  EXPECT_TRUE(logs.contains("Open: /dev/ttyQVR4 Failure."));
  EXPECT_EQ(0, d.linkHandshake());
  EXPECT_TRUE(logs.contains("Device Not Opened for init"));
  EXPECT_EQ(-1, d.listen());
  EXPECT_TRUE(logs.contains("Device Not Opened for listen"));
  EXPECT_EQ(-1, d.sendCommand(0xF9, 0x01));
}

TEST_F(SerialTest, HandshakeBringsTheVersionToTheListener) {
  openDevice();
  EXPECT_EQ(1, dev->linkHandshake());
  EXPECT_EQ(1u, sim.count(0xF9, 0x01));
  EXPECT_EQ(1u, sim.count(0xF9, 0x02));
  auto frames = rec.all();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(0xF9, frames.back()[0]);
  EXPECT_EQ(0x02, frames.back()[1]);
  EXPECT_EQ('A', frames.back()[2]);
}

TEST_F(SerialTest, HandshakeRetriesEveryTwoSecondsUntilAnswered) {
  openDevice();
  sim.setAnswerHandshake(false);
  // -1 is neither of the handshake's results, 1 and 0, so it shows that the thread has stored
  // nothing yet.
  std::atomic<int> result{-1};
  int64_t started = hu_clock_monotonic_ns();
  std::thread t([&] { result = dev->linkHandshake(); });
  ASSERT_TRUE(sim.waitCount(0xF9, 0x01, 3));
  // Three requests: two waits of 2 s (plus the acknowledgement windows) between them.
  EXPECT_GE(hu_clock_monotonic_ns() - started, 4000LL * 1000000);
  sim.setAnswerHandshake(true);
  t.join();
  EXPECT_EQ(1, result.load());
  EXPECT_GE(sim.count(0xF9, 0x02), 1u);
}

TEST_F(SerialTest, HandshakeStopsWhenTheDeviceCloses) {
  openDevice();
  sim.setAnswerHandshake(false);
  std::atomic<int> result{-1};
  std::thread t([&] { result = dev->linkHandshake(); });
  // A second request proves that the handshake is already retrying when the close comes.
  ASSERT_TRUE(sim.waitCount(0xF9, 0x01, 2));
  dev->close();
  t.join();
  EXPECT_EQ(0, result.load());
  EXPECT_TRUE(logs.contains("mbExit is set in mclose"));
}

TEST_F(SerialTest, ReceiveLoopFramesWhateverWayTheBytesArrive) {
  openDevice();
  startLoop();
  Frame a = makeFrame(0xF9, 0x06, {1, 2, 3});
  Frame b = makeFrame(0xF9, 0x07, {4});
  Frame c = makeFrame(0xFA, 0x10, {5, 6});

  // Split into two writes.
  sim.sendSplit(a, 5, 30);
  ASSERT_TRUE(waitUntil([&] { return rec.size() == 1; }));
  EXPECT_EQ(a, rec.all()[0]);

  // 40 bytes at once: two frames now, eight bytes kept for the next read.
  std::vector<uint8_t> glued = bytesOf({a, b, c});
  sim.sendRaw(std::vector<uint8_t>(glued.begin(), glued.begin() + 40));
  ASSERT_TRUE(waitUntil([&] { return rec.size() == 3; }));
  // The pause gives the loop time to deliver a wrong fourth frame from the eight bytes it holds.
  settle(30);
  EXPECT_EQ(3u, rec.size());
  // The last 8 bytes complete c. The count of 4 includes the frame a from the split write.
  sim.sendRaw(std::vector<uint8_t>(glued.begin() + 40, glued.end()));
  ASSERT_TRUE(waitUntil([&] { return rec.size() == 4; }));
  EXPECT_EQ(c, rec.all()[3]);
  EXPECT_FALSE(logs.contains("check crc fail"));
}

TEST_F(SerialTest, BadFrameCostsOnlyItsOwnBytes) {
  openDevice();
  startLoop();
  Frame good1 = makeFrame(0xF9, 0x06, {1});
  Frame bad = makeFrame(0xF9, 0x07, {2});
  // Inverting the CRC byte keeps the frame 16 bytes long but makes its check fail.
  bad[15] ^= 0xFF;
  Frame good2 = makeFrame(0xF9, 0x08, {3});
  std::vector<uint8_t> bytes = bytesOf({good1, bad, good2});
  // Stray bytes, then a frame glued to them.
  bytes.insert(bytes.end(), {0x13, 0x37, 0xFE});
  Frame good3 = makeFrame(0xF6, 0x01, {4});
  bytes.insert(bytes.end(), good3.begin(), good3.end());
  // 67 bytes go out at once: three good frames of 16, the bad one of 16 and 3 stray bytes. The
  // loop has to drop 19 bytes and find the frame boundary again twice.
  sim.sendRaw(bytes);
  ASSERT_TRUE(waitUntil([&] { return rec.size() == 3; }));
  auto frames = rec.all();
  EXPECT_EQ(good1, frames[0]);
  EXPECT_EQ(good2, frames[1]);
  EXPECT_EQ(good3, frames[2]);
  EXPECT_EQ(2u, logs.find("check crc fail").size());  // once per slip
}

TEST_F(SerialTest, AckWaitWhileTheLoopRunsTakesTheLoopsFrames) {
  openDevice();
  startLoop();
  // Another thread asks; the loop keeps reading and hands the answer over.
  std::atomic<int> got{-1};
  std::thread asker([&] {
    unsigned char f[16];
    memset(f, 0xFF, sizeof f);
    f[0] = 0xF8;
    f[1] = 0x02;
    f[14] = 0xFE;
    dev->sendFrame(f);
    got = dev->waitAck(0xF8, 0x02);
  });
  asker.join();
  EXPECT_EQ(1, got.load());
  EXPECT_EQ(1u, rec.size());  // the answer reached the listener exactly once

  // A corrupted answer does not count.
  sim.corruptAcks(1);
  std::thread asker2([&] {
    dev->sendCommand(0xFB, 0x01);
    got = dev->waitAck(0xFB, 0x01);
  });
  asker2.join();
  EXPECT_EQ(0, got.load());
}

TEST_F(SerialTest, DirectAckWaitTakesASplitFrameWhole) {
  openDevice();
  // No loop: the waiter reads the line itself.
  std::atomic<int> got{-1};
  std::thread waiter([&] {
    dev->sendCommand(0xF9, 0x05);  // nothing answers this
    got = dev->waitAck(0xF6, 0x02);
  });
  // Once the command has been seen, the only frame sent is the one the waiter expects, so the
  // result depends on that frame alone.
  ASSERT_TRUE(sim.waitCount(0xF9, 0x05, 1));
  sim.sendSplit(makeFrame(0xF6, 0x02), 9, 2);
  waiter.join();
  EXPECT_EQ(1, got.load());
  ASSERT_EQ(1u, rec.size());
  EXPECT_EQ(makeFrame(0xF6, 0x02), rec.all()[0]);
}

TEST_F(SerialTest, OldAnswersDoNotSatisfyANewWait) {
  openDevice();
  startLoop();
  std::atomic<int> first{-1}, second{-1};
  std::thread t([&] {
    dev->sendCommand(0xFB, 0x01);
    first = dev->waitAck(0xFB, 0x01);
    // The second request has the same codes as the first but gets no reply, so only a leftover of
    // the first answer could satisfy the wait. It must end with 0.
    sim.setSilent(true);
    dev->sendCommand(0xFB, 0x01);
    second = dev->waitAck(0xFB, 0x01);
  });
  t.join();
  EXPECT_EQ(1, first.load());
  EXPECT_EQ(0, second.load());
}

// The daemon's own listener acknowledges a car-status frame from inside the
// waiter's read; an answer read in the same go still counts, whichever of
// the two came first.
TEST_F(SerialTest, AnswerReadTogetherWithAFrameTheListenerAcknowledges) {
  openDevice();
  MicomBuffer buffer(nullptr);
  MicomThread listener(&buffer, dev.get());
  const Frame answer = makeFrame(0xF6, 0x02);
  const Frame status = makeFrame(0xF9, 0x04, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  for (bool answerFirst : {true, false}) {
    SCOPED_TRACE(answerFirst ? "answer first" : "status first");
    // The simulator's counts run on through both passes, so each pass compares with the values it
    // started from.
    size_t asked = sim.count(0xF9, 0x05), acks = sim.count(0xF9, 0x04);
    std::atomic<int> got{-1};
    std::thread waiter([&] {
      dev->sendCommand(0xF9, 0x05);  // nothing answers this by itself
      got = dev->waitAck(0xF6, 0x02);
    });
    ASSERT_TRUE(sim.waitCount(0xF9, 0x05, asked + 1));
    sim.sendRaw(answerFirst ? bytesOf({answer, status}) : bytesOf({status, answer}));
    waiter.join();
    EXPECT_EQ(1, got.load());
    EXPECT_TRUE(sim.waitCount(0xF9, 0x04, acks + 1));
  }
}

// A handshake answer that comes glued to a car-status frame brings the link
// up at the first request, at start-up and in a re-sync on the loop thread.
TEST_F(SerialTest, HandshakeAnswerWithAStatusFrameIsTakenAtOnce) {
  const Frame status = makeFrame(0xF9, 0x04, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  for (bool onLoop : {false, true}) {
    for (bool statusFirst : {false, true}) {
      SCOPED_TRACE(std::string(onLoop ? "re-sync" : "start-up") + (statusFirst ? ", status first" : ", answer first"));
      openDevice();
      {
        // The listener holds a pointer to dev, so this inner scope ends before dev is reset.
        MicomBuffer buffer(nullptr);
        MicomThread listener(&buffer, dev.get());
        // Each of the four passes starts its counts at zero, which lets the checks below ask for
        // exactly one.
        sim.clear();
        sim.attachToAnswer(0xF9, 0x01, status, statusFirst);
        if (onLoop) {
          startLoop();
          dev->requestResync();
          // requestResync hands back no result here, so the follow-up 0x02 request serves as the
          // sign that the 0x01 answer was taken.
          ASSERT_TRUE(sim.waitCount(0xF9, 0x02, 1));
        } else {
          EXPECT_EQ(1, dev->linkHandshake());
        }
        // A second 0x01 request would mean that the glued answer was missed and the handshake had
        // to retry.
        EXPECT_EQ(1u, sim.count(0xF9, 0x01));
        EXPECT_EQ(1u, sim.count(0xF9, 0x04));
        // The loop thread must end before the scope does, or it could call a listener that is
        // already destroyed.
        stopLoop();
      }
      dev.reset();
    }
  }
}
