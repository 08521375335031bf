// The radio's queue, device, CRC and sentence parser against a
// pseudo-terminal standing in for the tuner.
#include <gtest/gtest.h>
#include <hu/failalloc.h>
#include <hu/logcapture.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <tmcradio/radio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The checksum is the XOR of the body without '$' and '*': "PLTCM,+" gives "$PLTCM,+*41\r\n". A
// nonzero checksumDelta makes it wrong on purpose.
std::string sentence(const std::string& body, int checksumDelta = 0) {
  uint8_t x = 0;
  for (char c : body) x ^= (uint8_t)c;
  char tail[8];
  snprintf(tail, sizeof tail, "*%02X\r\n", (uint8_t)(x + checksumDelta));
  return "$" + body + tail;
}

TEST(RadioBuffer, HoldsNineAndRefusesTheTenthUntilOneIsPopped) {
  hu::LogCapture logs;
  RadioBuffer b;
  EXPECT_TRUE(b.isEmpty());
  uint8_t msg[RADIO_MSG_SIZE];
  // Message i is i + 1 bytes of value i, so length and content both show which message a pop
  // returned.
  for (int i = 0; i < 9; i++) {
    memset(msg, i, sizeof msg);
    EXPECT_EQ(1, b.push(msg, i + 1)) << i;
  }
  // Nine pushes put the tail at 9; one step more would meet the head at 0, which would look like
  // an empty queue.
  EXPECT_EQ(0, b.push(msg, 100)) << "the tenth is refused";
  EXPECT_TRUE(logs.contains("push failed. msg queue is full!!", "RadioBuffer"));
  RadioMessage m;
  ASSERT_EQ(1, b.pop(&m));
  EXPECT_EQ(1, m.length);
  EXPECT_EQ(0, m.data[0]);
  // This message goes into the last slot and moves the tail round to 0, so the pops below also
  // cover the wrap.
  memset(msg, 0x77, sizeof msg);
  EXPECT_EQ(1, b.push(msg, 100)) << "room again";
  for (int i = 1; i < 9; i++) {
    ASSERT_EQ(1, b.pop(&m));
    EXPECT_EQ(i + 1, m.length);
    EXPECT_EQ(i, m.data[0]);
  }
  ASSERT_EQ(1, b.pop(&m));
  EXPECT_EQ(100, m.length);
  EXPECT_EQ(0x77, m.data[99]);
  EXPECT_TRUE(b.isEmpty());
  // Popping an empty queue returns 0 and logs, without blocking.
  EXPECT_EQ(0, b.pop(&m));
  EXPECT_TRUE(logs.contains("pop failed. msg queue is empty!!", "RadioBuffer"));
}

TEST(RadioBuffer, RefusesOversizeAndNegativeLengths) {
  hu::LogCapture logs;
  RadioBuffer b;
  // One byte over the limit, so the first push tests the exact boundary.
  uint8_t big[RADIO_MSG_SIZE + 1] = {};
  EXPECT_EQ(0, b.push(big, RADIO_MSG_SIZE + 1));
  EXPECT_EQ(0, b.push(big, -1));
  EXPECT_TRUE(b.isEmpty());
  EXPECT_TRUE(logs.contains("push failed. data size is too big!!", "RadioBuffer"));
}

// Each message carries its own number, so a lost, repeated or torn one shows up as a mismatch with
// the next number expected.
TEST(RadioBuffer, ConcurrentReaderSeesEveryMessageInOrder) {
  RadioBuffer b;
  constexpr int kCount = 5000;
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (int i = 0; i < kCount; i++) {
      uint8_t msg[4];
      memcpy(msg, &i, 4);
      while (!b.push(msg, 4)) std::this_thread::yield();
    }
  });
  int next = 0;
  // Bounds the reading loop, so a lost message ends in a failed count instead of an endless wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (next < kCount && std::chrono::steady_clock::now() < deadline) {
    if (b.isEmpty()) {
      std::this_thread::yield();
      continue;
    }
    RadioMessage m;
    // This thread is the only one that pops, so a queue seen as not empty must still have a
    // message here.
    if (!b.pop(&m)) {
      failed = true;
      break;
    }
    int v;
    memcpy(&v, m.data, 4);
    if (v != next || m.length != 4) failed = true;
    next++;
  }
  writer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(kCount, next);
}

TEST(RadioCrc, FrameOfSendRespCarriesItsCrc) {
  EXPECT_EQ(2, RadioDev::getCRC8(nullptr, 0)) << "no bytes give the seed";
  // Reference: bitwise, least significant bit first, polynomial 0xB2.
  auto slow = [](const std::vector<uint8_t>& v) {
    // The default seed 2 inverted, as getCRC8 starts its register.
    uint8_t reg = 0xFD;
    for (uint8_t b : v) {
      reg ^= b;
      for (int i = 0; i < 8; i++) reg = (reg & 1) ? (uint8_t)((reg >> 1) ^ 0xB2) : (uint8_t)(reg >> 1);
    }
    return (uint8_t)(reg ^ 0xFF);
  };
  std::vector<uint8_t> frame = {0xFD, 1, 2, 3, 4, 5, 6, 0xFE};
  uint8_t crc = RadioDev::getCRC8(frame.data(), 8);
  EXPECT_EQ(slow(frame), crc);
  frame.push_back(crc);
  EXPECT_TRUE(RadioDev::checkCRC(frame.data(), 9));
  // One flipped bit must change the CRC.
  frame[3] ^= 0x10;
  EXPECT_FALSE(RadioDev::checkCRC(frame.data(), 9));
  // With length 0 there is no CRC byte to compare, so the check fails before reading anything.
  EXPECT_FALSE(RadioDev::checkCRC(frame.data(), 0));

  hu::test::TempRoot root;
  tmctest::TunerPty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(0, pty.linkAt("/dev/tnt0"));
  // No listener is needed, since this part only writes and mlisten is not run.
  RadioDev dev("/dev/tnt0", 13, nullptr);
  ASSERT_TRUE(dev.isOpen());
  ASSERT_EQ(9, dev.sendResp(1, 2, 3, 4, 5, 6));
  // Raw output mode matters here: the tuner's side must get the nine bytes exactly as they were
  // framed.
  auto got = pty.read(9);
  std::vector<uint8_t> want = {0xFD, 1, 2, 3, 4, 5, 6, 0xFE, crc};
  EXPECT_EQ(want, got);
  EXPECT_TRUE(RadioDev::checkCRC(got.data(), (int)got.size()));
}

// Collects the dispatch thread's messages.
struct Collector : IRadioDevListener {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> got;
  void devCallback(const uint8_t* b, int n) override {
    // The callback runs on the listening thread while the test waits on its own, so both go
    // through the lock.
    std::lock_guard<std::mutex> lk(mu);
    got.emplace_back(b, b + n);
    cv.notify_all();
  }
  bool wait(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate is checked before sleeping, so messages that came before the call count too.
    // False means ten seconds passed.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

TEST(RadioDevice, RawBurstArrivesInReadsOfAHundred) {
  hu::test::TempRoot root;
  tmctest::TunerPty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(0, pty.linkAt("/dev/tnt0"));
  Collector c;
  RadioDev dev("/dev/tnt0", 13, &c);
  ASSERT_TRUE(dev.isOpen());
  std::thread listener([&] { dev.mlisten(); });
  // CR, LF, XON and ^C pass untouched on a raw line.
  std::vector<uint8_t> burst(120);
  // The values 0 to 119 include the control bytes a terminal in its usual mode would translate or
  // act on.
  for (size_t i = 0; i < burst.size(); i++) burst[i] = (uint8_t)i;
  ASSERT_TRUE(pty.write(burst));
  ASSERT_TRUE(c.wait(2));
  // Close before the join: the listener sleeps without a timeout, and only the close ends its
  // loop.
  dev.mclose();
  listener.join();
  // The listener has been joined, so the messages can be read without the lock.
  ASSERT_EQ(2u, c.got.size());
  // The burst of 120 is larger than the receive buffer: the first read fills it with 100 bytes and
  // the next brings the other 20.
  EXPECT_EQ(std::vector<uint8_t>(burst.begin(), burst.begin() + 100), c.got[0]);
  EXPECT_EQ(std::vector<uint8_t>(burst.begin() + 100, burst.end()), c.got[1]);
}

// With nothing from the tuner the listener sleeps until input or the close,
// instead of waking on a period to look for the close; input and the close
// still reach it.
TEST(RadioDevice, IdleListenerSleepsUntilInputOrTheClose) {
  hu::test::TempRoot root;
  tmctest::TunerPty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(0, pty.linkAt("/dev/tnt0"));
  Collector c;
  RadioDev dev("/dev/tnt0", 13, &c);
  ASSERT_TRUE(dev.isOpen());
  std::atomic<bool> named{false};
  std::thread listener([&] {
    // The name comes before the flag, because the wake-ups are looked up by thread name as soon as
    // the flag is seen.
    pthread_setname_np(pthread_self(), "radio-listen");
    named = true;
    dev.mlisten();
  });
  while (!named) std::this_thread::yield();
  const long before = hu::test::process_wakeups(getpid(), "radio-listen");
  ASSERT_GE(before, 0);
  // The window only bounds the watch: what fails is a count of wake-ups.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  long woke = 0;
  // A listener polling every 100 ms would wake about ten times in this second and reach the limit
  // of five. The few wake-ups allowed cover the thread settling into its sleep.
  while (std::chrono::steady_clock::now() < end && woke < 5) {
    woke = hu::test::process_wakeups(getpid(), "radio-listen") - before;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LT(woke, 5) << "the listener woke while nothing came";
  // Two bytes are enough: the device passes on raw bytes and does not wait for a whole sentence.
  ASSERT_TRUE(pty.write(bytes("$X")));
  ASSERT_TRUE(c.wait(1));
  dev.mclose();
  listener.join();
}

TEST(RadioDevice, MissingDeviceIsLoggedAndNothingRuns) {
  hu::test::TempRoot root;
  hu::LogCapture logs;
  Collector c;
  // Nothing is linked at the path in the fresh root, so the open in the constructor fails.
  RadioDev dev("/dev/tnt0", 13, &c);
  EXPECT_FALSE(dev.isOpen());
  EXPECT_TRUE(logs.contains("Open: /dev/tnt0 Failure."));
  EXPECT_TRUE(logs.contains("TTY Open Fail: "));
  // Returns at once without a descriptor, so it can run on the test's own thread.
  dev.mlisten();
  EXPECT_TRUE(logs.contains("Device Not Opened for listen"));
  uint8_t b[2] = {1, 2};
  EXPECT_EQ(-1, dev.mwrite(b, 2));
  EXPECT_EQ(-1, dev.sendResp(1, 2, 3, 4, 5, 6));
}

// A start whose dispatch thread cannot start says so and counts as not
// started: the next start makes the thread, and what the tuner sends is
// read (it used to count as started, nothing read and every later start
// refused as a second one).
TEST(RadioDaemonStart, ThreadThatCannotStartLeavesItToTheNextStart) {
  hu::test::TempRoot root;
  tmctest::TunerPty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(0, pty.linkAt("/dev/tnt0"));
  RadioDaemon d("/dev/tnt0");
  ASSERT_TRUE(d.thread().dev().isOpen());
  hu::LogCapture logs;
  // Arms a failure of the next thread start; the 0 below disarms it, so that the second start can
  // succeed.
  hu::test::fail_thread_start_at(1);
  d.start();
  const bool failed = hu::test::thread_start_failed();
  hu::test::fail_thread_start_at(0);
  ASSERT_TRUE(failed);
  // The text in brackets is strerror of EAGAIN, which shows that the thread's error code is passed
  // through to the log.
  EXPECT_TRUE(logs.contains("RadioTMC not started: no dispatch thread (Resource temporarily unavailable)"));
  EXPECT_FALSE(logs.contains("==== Start RadioTMC ===="));
  d.start();
  EXPECT_FALSE(logs.contains("RadioTMC already started"));
  EXPECT_TRUE(logs.contains("==== Start RadioTMC ===="));
  // The daemon queues the bytes as they come and does not parse them, so the sentence's name and
  // checksum do not matter here.
  ASSERT_TRUE(pty.write(bytes("$GPZDA,1*00\r\n")));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (d.getRecvStatus() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(1, d.getRecvStatus()) << "the tuner's bytes were read";
  // Ends the dispatch thread's loop while the daemon it uses still exists.
  d.thread().dev().mclose();
}

TEST(RadioDevice, NonTerminalIsClosedAfterConfigFailure) {
  hu::test::TempRoot root;
  // A plain file opens, but the terminal calls fail on it, so this reaches the configuration step
  // that a missing device does not.
  hu::test::write_file("/dev/tnt0", "plain file");
  hu::LogCapture logs;
  RadioDev dev("/dev/tnt0", 13, nullptr);
  // The failed configuration has closed the descriptor again, so the device counts as not open.
  EXPECT_FALSE(dev.isOpen());
  EXPECT_TRUE(logs.contains("tcsetattr failed"));
  EXPECT_TRUE(logs.contains("TTY Config Failed: "));
}

// The expected value is what one ParseBuffer call returns for the whole input: the first nonzero
// result, or 0.
struct ParseCase {
  const char* what;
  std::string input;
  int want;
};

class Parser : public CNMEAParser {};

TEST(NmeaParser, SentenceResults) {
  // Longer than the data buffer, so the sentence is given up midway and its valid checksum never
  // counts.
  std::string big(300, '7');
  std::string fields;
  // Thirty more fields after "H2,2222" make 32, past the 25 that are kept.
  for (int i = 0; i < 30; i++) fields += ",x";
  std::vector<ParseCase> cases = {
      {"H2 with the right checksum", sentence("PLTCM,H2,1234"), 1234},
      {"H2 with a wrong checksum", sentence("PLTCM,H2,1234", 1), 0},
      {"plus", sentence("PLTCM,+"), 1},
      {"minus", sentence("PLTCM,-"), -1},
      {"two sentences: the first result", sentence("PLTCM,H2,5678") + sentence("PLTCM,+"), 5678},
      {"a zero result lets the next count", sentence("PLTCM,H2,12") + sentence("PLTCM,+"), 1},
      {"H2 with a short value", sentence("PLTCM,H2,123"), 0},
      {"no checksum, ended by CR", "$PLTCM,H2,4321\r", 4321},
      {"other sentence", sentence("GPGGA,1,2"), 0},
      {"unknown PLTCM field", sentence("PLTCM,Q9,1234"), 0},
      {"name of eight bytes is dropped", sentence("PLTCMXYZ,+"), 0},
      {"data of 256 bytes is dropped", sentence("PLTCM,H2," + big), 0},
      {"fields past the 25th are ignored", sentence("PLTCM,H2,2222" + fields), 2222},
      {"noise before the sentence", "garbage\r\n" + sentence("PLTCM,+"), 1},
  };
  for (const auto& c : cases) {
    // A new parser for each case, so an unfinished sentence cannot carry over into the next one.
    Parser p;
    auto b = bytes(c.input);
    EXPECT_EQ(c.want, p.ParseBuffer(b.data(), (int)b.size())) << c.what;
  }
}

TEST(NmeaParser, ChecksumErrorIsLoggedAndParsingGoesOn) {
  hu::LogCapture logs;
  Parser p;
  auto bad = bytes(sentence("PLTCM,H2,1234", 1));
  EXPECT_EQ(0, p.ParseBuffer(bad.data(), (int)bad.size()));
  EXPECT_TRUE(logs.contains("RX Checksum Error [PLTCM,H2,1234,", "NMEAParser"));
  // The same parser is used again: the error must have put it back to waiting for a '$'.
  auto good = bytes(sentence("PLTCM,H2,1234"));
  EXPECT_EQ(1234, p.ParseBuffer(good.data(), (int)good.size()));
  EXPECT_TRUE(logs.contains("RX Checksum OK [PLTCM,H2,1234,", "NMEAParser"));
  // The sentence with the wrong checksum is not counted, which leaves one.
  EXPECT_EQ(1, p.sentences());
}

}  // namespace
