#include <dab/encoders.h>
#include <dab/link.h>

#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <hu/timestill.h>
#include <husim/dabchip.h>
#include <husim/miscctrl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using hu::sim::Bytes;
using hu::sim::DabChip;
namespace codec = hu::sim::dabcodec;

namespace {

struct Received {
  uint8_t type;
  Bytes msg;
};
std::mutex g_mu;
std::vector<Received> g_received;

void handler(uint8_t type, const uint8_t* msg, int len) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_received.push_back({type, Bytes(msg, msg + len)});
}

std::vector<Received> received() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_received;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_received.clear();
    ASSERT_EQ(0, dab::SYS_Open(handler));
  }
  void TearDown() override { dab::SYS_Close(); }
  // Resets the chip on the virtual clock; returns the time the reset line was held low.
  int64_t reset() {
    hu::VirtualClock clock;
    int64_t start = hu_clock_monotonic_ns();
    std::thread ticker([&] {
      if (clock.wait_sleepers(1)) clock.advance_ms(25);
    });
    dab::SN_Reset();
    ticker.join();
    return hu_clock_monotonic_ns() - start;
  }
  void ready() {
    reset();
    chip.clear();
  }
  int send(const Bytes& m) { return dab::SYS_SendMessage(int(m.size()), m.data()); }

  hu::test::TempRoot root;
  DabChip chip;
};

TEST_F(LinkTest, OpensDevicesAndResetsChip) {
  EXPECT_EQ(1, chip.spi_mode() & 1);  // clock phase set
  EXPECT_EQ(8000000u, chip.spi_speed());
  ASSERT_FALSE(chip.cs_levels().empty());
  EXPECT_EQ(1, chip.cs_levels().back());  // released after the open
  EXPECT_EQ(25000000, reset());
  EXPECT_EQ((std::vector<int>{0, 1}), chip.reset_levels());
}

TEST_F(LinkTest, QueuedMessageBecomesThirteenByteFrame) {
  ready();
  ASSERT_EQ(0, send(codec::unhex("05 01 03 49 00 00")));
  dab::SYS_Process();
  auto t = chip.transfers();
  ASSERT_EQ(1u, t.size());
  EXPECT_EQ("A8 00 00 07 00 01 01 03 49 00 00 E0 05", codec::hex(t[0].tx));
  EXPECT_TRUE(t[0].selected);
  EXPECT_EQ(8000000u, t[0].speed);
  EXPECT_EQ(8, t[0].bits);
  EXPECT_EQ(1, t[0].cs_change);
  EXPECT_FALSE(chip.selected());
  ASSERT_EQ(1u, chip.messages().size());
  EXPECT_EQ(3, chip.messages()[0].group());
  EXPECT_EQ(0x49, chip.messages()[0].id());
}

TEST_F(LinkTest, SequenceNumberCountsFrames) {
  ready();
  for (int i = 0; i < 3; i++) send({2, 1, 0xA5});
  dab::SYS_Process();
  auto m = chip.messages();
  ASSERT_EQ(3u, m.size());
  for (int i = 0; i < 3; i++) EXPECT_EQ(i, m[i].seq);
  EXPECT_TRUE(chip.bad_frames().empty());
}

TEST_F(LinkTest, NothingMovesBeforeReset) {
  send({2, 1, 0xA5});
  chip.notify({1, 0x13, 0});
  dab::SYS_Process();
  EXPECT_TRUE(chip.messages().empty());
  EXPECT_TRUE(received().empty());
}

TEST_F(LinkTest, TwentyFirstMessageIsDropped) {
  hu::LogCapture log;
  for (int i = 0; i < 21; i++) EXPECT_EQ(0, send({2, 1, uint8_t(i)}));
  EXPECT_TRUE(log.contains("[Error] SYS_SendMessage Error consumer : 0, producer : 20"));
  EXPECT_EQ(20, dab::SYS_QueuedMessages());
  ready();
  dab::SYS_Process();
  auto m = chip.messages();
  ASSERT_EQ(20u, m.size());
  for (int i = 0; i < 20; i++) EXPECT_EQ(i, m[i].msg[1]);
  // The ring wraps: indices run on past the slots.
  for (int i = 0; i < 30; i++) send({2, 1, uint8_t(100 + i)});
  dab::SYS_Process();
  EXPECT_EQ(40u, chip.messages().size());
}

TEST_F(LinkTest, RefusesMessagesThatCannotBeFramed) {
  hu::LogCapture log;
  Bytes big(513, 0);
  EXPECT_EQ(1, dab::SYS_SendMessage(513, big.data()));
  EXPECT_TRUE(log.contains("[Error] SYS_SendMessage Error 2"));
  Bytes over(250, 0x11);  // 249 message bytes
  over[0] = 249;
  EXPECT_EQ(1, send(over));
  Bytes fits(249, 0x22);  // 248 message bytes: the largest frame
  fits[0] = 248;
  EXPECT_EQ(0, send(fits));
  ready();
  dab::SYS_Process();
  ASSERT_EQ(1u, chip.messages().size());
  EXPECT_EQ(248u, chip.messages()[0].msg.size());
  EXPECT_EQ(256u, chip.transfers()[0].len);
}

TEST_F(LinkTest, ReceivesChipMessages) {
  ready();
  chip.notify({1, 0x13, 0xC0, 0x00, 0x02, 0xAB, 0x50});
  chip.notify({2, 0x0E, 0x44, 0x00}, 0xAD);
  dab::SYS_Process();
  auto r = received();
  ASSERT_EQ(2u, r.size());
  // The handler sees the message's first byte as its type.
  EXPECT_EQ(0x01, r[0].type);
  EXPECT_EQ("01 13 C0 00 02 AB 50", codec::hex(r[0].msg));
  EXPECT_EQ(0x02, r[1].type);
  EXPECT_EQ("02 0E 44 00", codec::hex(r[1].msg));
  EXPECT_FALSE(chip.selected());
  EXPECT_EQ(0u, chip.pending());
}

struct BadFrame {
  const char* name;
  Bytes bytes;
  const char* log;
};

TEST_F(LinkTest, BadFramesAreDroppedAndNextFrameRead) {
  Bytes good = codec::chip_frame({1, 0x13, 7});
  Bytes badcheck = good;
  badcheck.back() ^= 0x01;
  Bytes l1 = good;
  l1[2] = 0, l1[3] = 1;  // L below 2
  Bytes huge = good;
  huge[2] = 0x20, huge[3] = 0x00;  // L + 6 beyond the receive buffer
  Bytes justover = good;
  justover[2] = 0x1F, justover[3] = 0xFB;  // L + 6 = 8193
  const BadFrame cases[] = {
      {"check bytes", badcheck, "MsgRcv: Checksum error"},
      {"four equal bytes", {0xAB, 0xAB, 0xAB, 0xAB, 1, 2, 3}, "MsgRcv: False positive"},
      {"frame type", {0x12, 0x00, 0x00, 0x04, 0, 0, 1, 2, 3, 4}, "Error MTYPE [12]"},
      {"length below 2", l1, "Message Buffer Overflow"},
      {"length beyond buffer", huge, "Message Buffer Overflow"},
      {"length one past buffer", justover, "Message Buffer Overflow"},
  };
  ready();
  for (const BadFrame& c : cases) {
    SCOPED_TRACE(c.name);
    g_received.clear();
    hu::LogCapture log;
    chip.send_raw(c.bytes);
    chip.notify({1, 0x13, 9});
    dab::SYS_Process();  // the dropped frame ends this pass
    dab::SYS_Process();
    EXPECT_TRUE(log.contains(c.log));
    auto r = received();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("01 13 09", codec::hex(r[0].msg));
    EXPECT_FALSE(chip.selected());
  }
}

TEST_F(LinkTest, ShortTransfersDropFrame) {
  struct Case {
    const char* name;
    size_t message;  // message bytes of the frame
    size_t short_len;  // transfers of at least this length come up short
    const char* log;
  };
  const Case cases[] = {
      {"header", 4, 3, "SPI Read Error"},
      {"remainder", 10, 5, "MsgRcv: read error !!!"},
      {"full piece", 3000, 2048, "MsgRcv_SPI_Saturn: SPI Read Error"},
  };
  ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_received.clear();
    hu::LogCapture log;
    Bytes m(c.message, 0x5A);
    m[0] = 1;
    chip.notify(m);
    chip.short_next(1, c.short_len);
    chip.notify({1, 0x13, 10});
    for (int i = 0; i < 3; i++) dab::SYS_Process();
    EXPECT_TRUE(log.contains(c.log));
    auto r = received();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("01 13 0A", codec::hex(r[0].msg));
    EXPECT_FALSE(chip.selected());
  }
}

TEST_F(LinkTest, LargeFramesReadInFullPieces) {
  ready();
  Bytes exact(2044);  // L = 2046: L + 2 = 2048, one full piece, no remainder
  for (size_t i = 0; i < exact.size(); i++) exact[i] = uint8_t(i * 7);
  exact[0] = 1;
  chip.notify(exact);
  dab::SYS_Process();
  auto t = chip.transfers();
  ASSERT_EQ(3u, t.size());  // 1, 3, 2048
  EXPECT_EQ(2048u, t[2].len);
  auto r = received();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(exact, r[0].msg);

  Bytes big(5000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 13 + 1);
  big[0] = 2;
  chip.clear();
  chip.notify(big);
  dab::SYS_Process();
  t = chip.transfers();
  ASSERT_EQ(5u, t.size());  // 1, 3, 2048, 2048, 908 (L + 2 = 5004)
  EXPECT_EQ(908u, t[4].len);
  ASSERT_EQ(2u, received().size());
  EXPECT_EQ(big, received()[1].msg);
}

TEST_F(LinkTest, FramesBackToBackInsideOneMessage) {
  ready();
  Bytes a = codec::chip_frame({1, 0x13, 1});
  Bytes b = codec::chip_frame({2, 0xC1, 2, 3}, 0xAD);
  Bytes inner = a;
  inner.insert(inner.end(), b.begin(), b.end());
  chip.notify(inner);
  dab::SYS_Process();
  auto r = received();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("01 13 01", codec::hex(r[0].msg));
  EXPECT_EQ(0xAD, r[1].type);  // inner frames keep their frame type
  EXPECT_EQ("02 C1 02 03", codec::hex(r[1].msg));

  // An inner frame claiming more than was received is dropped, never read past.
  g_received.clear();
  hu::LogCapture log;
  Bytes lying = a;
  lying[3] = 0x40;
  chip.notify(lying);
  dab::SYS_Process();
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(log.contains("SYS_Process: Checksum error"));
}

TEST_F(LinkTest, RawMessageGoesToHandlerWhole) {
  ready();
  chip.notify({0x01, 0xE0, 0x00, 0x01});
  dab::SYS_Process();
  auto r = received();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(0x01, r[0].type);
  EXPECT_EQ(4u, r[0].msg.size());
}

TEST_F(LinkTest, InterruptDuringTransmitKeepsMessageQueued) {
  ready();
  hu::LogCapture log;
  send({5, 1, 0xEA, 0, 2, 0xAB});
  chip.notify_on_select({1, 0x13, 0x80});
  dab::SYS_Process();
  EXPECT_TRUE(log.contains("TX Error: INT LOW"));
  EXPECT_TRUE(chip.messages().empty());
  EXPECT_TRUE(chip.selected());  // left asserted; the next receive releases it
  EXPECT_EQ(1, dab::SYS_QueuedMessages());
  dab::SYS_Process();
  ASSERT_EQ(1u, received().size());
  EXPECT_EQ("01 13 80", codec::hex(received()[0].msg));
  ASSERT_EQ(1u, chip.messages().size());
  EXPECT_EQ(0xEA, chip.messages()[0].id());
  EXPECT_FALSE(chip.selected());
}

TEST_F(LinkTest, ChipAskingToBeReadDefersTransmit) {
  ready();
  send({2, 1, 0xA5});
  chip.reply(0, 0xA5, {1, 0xA5, 0});
  chip.notify({1, 0x13, 0});
  dab::SYS_Process();
  ASSERT_EQ(1u, chip.messages().size());
  EXPECT_EQ(1u, received().size());  // the notification came first
  dab::SYS_Process();
  ASSERT_EQ(2u, received().size());
  EXPECT_EQ("01 A5 00", codec::hex(received()[1].msg));
}

TEST_F(LinkTest, SeveralProducersEachMessageOnceIntact) {
  ready();
  std::atomic<bool> stop{false};
  std::thread link([&] {
    while (!stop) dab::SYS_Process();
    dab::SYS_Process();
  });
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; t++) {
    producers.emplace_back([t] {
      for (int i = 0; i < kEach; i++) {
        while (dab::SYS_QueuedMessages() > dab::kRingSlots - kThreads - 1) std::this_thread::yield();
        // 40 message bytes naming the producer and the message in every byte pair.
        Bytes m(41);
        m[0] = 40;
        for (int k = 1; k < 41; k += 2) m[k] = uint8_t(t), m[k + 1] = uint8_t(i);
        dab::SYS_SendMessage(int(m.size()), m.data());
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(chip.wait_messages(kThreads * kEach, 10000));
  stop = true;
  link.join();
  std::set<std::pair<int, int>> seen;
  for (const auto& m : chip.messages()) {
    ASSERT_EQ(40u, m.msg.size());
    for (int k = 0; k < 40; k += 2) {
      ASSERT_EQ(m.msg[0], m.msg[k]);
      ASSERT_EQ(m.msg[1], m.msg[k + 1]);
    }
    EXPECT_TRUE(seen.insert({m.msg[0], m.msg[1]}).second) << "duplicate";
  }
  EXPECT_EQ(size_t(kThreads * kEach), seen.size());
  EXPECT_TRUE(chip.bad_frames().empty());
}

TEST_F(LinkTest, MissingSpiDeviceIsLoggedAndHarmless) {
  dab::SYS_Close();
  chip.unplug_spi();
  hu::LogCapture log;
  EXPECT_EQ(0, dab::SYS_Open(handler));
  EXPECT_TRUE(log.contains("Error SPI Handle"));
  reset();
  send({2, 1, 0xA5});
  chip.notify({1, 0x13, 0});
  dab::SYS_Process();
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(log.contains("SPI Read Error"));
  EXPECT_FALSE(chip.selected());
}

// A chip gone for three seconds while it has a frame to give fails every
// pass of the link thread (one each 100 us): its first failure is logged,
// then one line a second with the count, and one when it is back.
TEST_F(LinkTest, ChipGoneForSecondsLogsAHandfulOfLinesWithTheCount) {
  ready();
  hu::VirtualClock clock;
  hu::LogCapture log;
  chip.notify({1, 0x13, 0x21});
  chip.unplug_spi();
  constexpr int kPasses = 30000;  // 3 s
  for (int i = 0; i < kPasses; i++) {
    dab::SYS_Process();
    clock.advance(std::chrono::microseconds(100));
  }
  EXPECT_TRUE(received().empty());
  chip.plug();
  dab::SYS_Process();
  ASSERT_EQ(1u, received().size());
  EXPECT_EQ("01 13 21", codec::hex(received()[0].msg));

  const auto lines = log.find("SPI Read Error");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_LE(lines.size(), 6u);
  EXPECT_EQ(log.entries().size(), lines.size());
  EXPECT_EQ("SPI Read Error (-1)(1)\n", lines.front().text);
  for (size_t i = 1; i + 1 < lines.size(); i++) EXPECT_NE(std::string::npos, lines[i].text.find("[repeated ")) << i;
  EXPECT_EQ("SPI Read Error (-1)(1) [ended after " + std::to_string(kPasses) + " times]\n", lines.back().text);
}

// ---- reply wait ----

class WaitReplyTest : public ::testing::Test {
 protected:
  hu::VirtualClock clock;
  dab::ReplyStatus status{0xF0};  // armed by the caller before the send
};

struct StatusCase {
  uint8_t status;
  int result;
  const char* log;
};

TEST_F(WaitReplyTest, MapsStatuses) {
  const StatusCase cases[] = {
      {0, 0, nullptr},
      {4, 0, nullptr},
      {1, -1, "pReply = 1, invalid param"},
      {2, -1, "pReply = 2, invalid length"},
      {0x18, -1, "pReply = 24, Scanning"},
      {0x51, -1, "pReply = 81, Not in Announcement mode"},
      {0xFC, -1, "pReply = 252, invalid messgae version"},
      {0xFF, -1, "pReply = 255, invalid handle"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(int(c.status));
    hu::LogCapture log;
    std::atomic<int> result{99};
    status = 0xF0;
    std::thread waiter([&] { result = dab::SYS_WaitReply(&status, 2); });
    ASSERT_TRUE(clock.wait_sleepers(1));
    EXPECT_EQ(0xF0, status.load());
    status = c.status;
    clock.advance_ms(2);
    waiter.join();
    EXPECT_EQ(c.result, result.load());
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

// A reply that lands between the send and the wait is kept, not lost.
TEST_F(WaitReplyTest, KeepsReplyThatCameBeforeTheWait) {
  const StatusCase cases[] = {{0, 0, nullptr}, {0x18, -1, "pReply = 24, Scanning"}};
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(int(c.status));
    hu::LogCapture log;
    status = c.status;
    EXPECT_EQ(c.result, dab::SYS_WaitReply(&status, 2));
    EXPECT_EQ(c.status, status.load());
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

dab::ReplyStatus g_reply{0};
void reply_handler(uint8_t, const uint8_t* msg, int len) {
  if (len > 0) g_reply = msg[len - 1];
}

// The simulated chip answers at once: the link has read the reply before the
// command's wait begins, and the wait keeps it. Virtual time stands still: a
// wait that missed the reply already there would never end, whatever the
// load.
TEST_F(LinkTest, ReplyArrivingBeforeItsWaitIsKept) {
  ready();
  ASSERT_EQ(0, dab::SYS_Register(3, reply_handler));
  chip.reply(3, 0x49, {0x01, 0x03, 0x49, 0x04});
  hu::VirtualClock clock;
  bool ok = false;
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] {
    ok = dab::SYS_Command(
        [&] {
          int r = send({5, 0x01, 0x03, 0x49, 0x00, 0x00});
          for (int i = 0; i < 1000 && g_reply.load() == 0xF0; i++) dab::SYS_Process();
          return r;
        },
        &g_reply);
  })) << "waited for a reply already there";
  EXPECT_TRUE(ok);
  EXPECT_EQ(0x04, g_reply.load());
}

TEST_F(WaitReplyTest, TimesOutWithNoReply) {
  hu::LogCapture log;
  std::atomic<bool> done{false};
  std::atomic<int> result{99};
  int64_t start = hu_clock_monotonic_ns();
  std::atomic<int64_t> end{0};
  std::thread waiter([&] {
    result = dab::SYS_WaitReply(&status, 2);
    end = hu_clock_monotonic_ns();
    done = true;
  });
  // Still waiting after one second.
  for (int i = 0; i < 500; i++) {
    ASSERT_TRUE(clock.wait_sleepers(1));
    clock.advance_ms(2);
  }
  EXPECT_FALSE(done.load());
  while (!done) {
    if (clock.wait_sleepers(1, 100)) clock.advance_ms(10);
  }
  waiter.join();
  EXPECT_EQ(-1, result.load());
  EXPECT_EQ(0xF0, status.load());
  EXPECT_TRUE(log.contains("pReply = 240, no reply"));
  int64_t waited = end - start;
  EXPECT_GE(waited, 2000000000LL);
}

// ---- antenna power ----

TEST(AntennaPower, SwitchesThroughBoardDevice) {
  hu::test::TempRoot root;
  hu::sim::MiscCtrl misc;
  EXPECT_EQ(0, dab::set_dab_ant_power(1));
  EXPECT_EQ(0, dab::set_dab_ant_power(0));
  EXPECT_EQ((std::vector<uint32_t>{1, 0}), misc.values(0x40107469));
  EXPECT_EQ(16u, misc.calls()[0].in.size());
  EXPECT_EQ(0, misc.open_count());
  misc.fail_next(EIO);
  EXPECT_EQ(-1, dab::set_dab_ant_power(1));
  misc.unplug();
  hu::LogCapture log;
  EXPECT_EQ(1, dab::set_dab_ant_power(1));
  EXPECT_TRUE(log.contains("error set_dab_ant_power handle"));
}

// ---- the simulated chip's scripted air ----

std::string write_script(const std::string& text) {
  std::string p = hu::path("/air.txt");
  std::ofstream(p) << text;
  return p;
}

TEST_F(LinkTest, AirScriptNamesTheLineItCannotRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"service C221 0 1 1 Lone\n", ":1: service before any ensemble"},
      {"# air\nensemble 174928 E1\n", ":2: ensemble FREQ ECC EID LABEL"},
      {"ensemble 174928 E1 C181 A\nservice C221 0 64 1 Bad\n", ":2: service SID COMPONENT SUBCHID PTY LABEL"},
      {"ensemble 174928 E1 C181 A\nfig 05\n", ":2: fig of 2 to 32 bytes"},
      {"period_ms -1\n", ":1: period_ms N"},
      {"weather fine\n", ":1: unknown statement weather"},
      {"also 178352\n", ":1: also before any ensemble"},
      {"ensemble 174928 E1 C181 A\naq 101\n", ":2: aq N"},
      {"status 0 78\n", ":1: status GROUP ID N"},
      {"prep 10 70000 5\n", ":1: prep DELAY LEVEL CONFIDENCE"},
      {"ramp 0 1 -60 50 0\n", ":1: ramp AFTER_MS HANDLE RSSI AQ STEPS"},
      {"figat 0 - 05 13 01 00 02 06\n", ":1: figat before any ensemble"},
      {"ensemble 174928 E1 C181 A\nfigat -5 - 05 13\n", ":2: figat AFTER_MS FILE|- HEX..."},
      {"ensemble 174928 E1 C181 A\nfigat 0 -\n", ":2: fig of 2 to 32 bytes"},
      {"gone 0 -\n", ":1: gone before any ensemble"},
      {"ensemble 174928 E1 C181 A\ngone -1 -\n", ":2: gone AFTER_MS FILE|-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    hu::sim::DabAir air(chip);
    std::string err;
    EXPECT_FALSE(air.load_script(write_script(c.text), &err));
    EXPECT_NE(std::string::npos, err.find(c.error)) << err;
  }
  hu::sim::DabAir air(chip);
  std::string err;
  EXPECT_FALSE(air.load_script(hu::path("/none.txt"), &err));
  ASSERT_TRUE(air.load_script(write_script("tune_delay_ms 20  # quick\nperiod_ms 300\n"
                                           "ensemble 174928 E1 C181 Bench One\nservice C221 0 1 10 One Pop\n"),
                              &err))
      << err;
  EXPECT_EQ(20, air.script_tune_delay_ms());
  EXPECT_EQ(300, air.script_period_ms());
}

// Each tuner hears its own level; FIGs come as data notifications.
TEST_F(LinkTest, AirSendsQualityPerTunerAndFrequencyAndFigs) {
  ready();
  hu::sim::DabAir air(chip);
  std::string err;
  ASSERT_TRUE(air.load_script(write_script("ensemble 174928 E1 C181 One\nrssi -60\nfig 05 13 01 00 02 06\n"), &err));
  air.set_rssi(2, 174928, -95);
  auto pump_until = [&](size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received().size() < n && std::chrono::steady_clock::now() < end) dab::SYS_Process();
    return received().size() >= n;
  };
  ASSERT_EQ(0, dab::TuneTo_cmd(1, 174928, 0));
  ASSERT_EQ(0, dab::TuneTo_cmd(2, 174928, 0));
  ASSERT_TRUE(pump_until(2));  // the two replies
  EXPECT_EQ(174928u, air.tuned(2));
  g_received.clear();
  air.send_quality(1);
  air.send_quality(2);
  air.send_figs(1);
  air.send_figs(3);  // not tuned: nothing
  ASSERT_TRUE(pump_until(3));
  auto r = received();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ((Bytes{1, 0, 0x27, 0, 0, 0, 0, 0, 0x08, 0, uint8_t(-60), 0, 0, 0}), r[0].msg);
  EXPECT_EQ(uint8_t(-95), r[1].msg[10]);
  EXPECT_EQ((Bytes{1, 0xCC, 0, 0, 0x80, 0, 0, 0, 0, 6, 0x05, 0x13, 0x01, 0x00, 0x02, 0x06}), r[2].msg);

  // Run by itself, the tune flags follow a tune after the delay.
  g_received.clear();
  air.start(10, 10000);
  ASSERT_EQ(0, dab::TuneTo_cmd(1, 174928, 0));
  auto tune_flags = [] {
    for (const auto& m : received())
      if (m.msg.size() >= 3 && m.msg[1] == 0x13) return int(m.msg[2]);
    return -1;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tune_flags() < 0 && std::chrono::steady_clock::now() < end) dab::SYS_Process();
  EXPECT_EQ(0xE0, tune_flags());  // signal, MCI and service information
}

// A scripted ramp moves one tuner's level and AQ, a step per period.
TEST_F(LinkTest, AirRampsATunersLevelAndAq) {
  ready();
  hu::sim::DabAir air(chip);
  std::string err;
  ASSERT_TRUE(air.load_script(write_script("period_ms 10\nensemble 174928 E1 C181 One\nrssi -50\naq 90\n"
                                           "also 178352\nramp 0 2 -90 30 2\n"),
                              &err))
      << err;
  ASSERT_EQ(0, dab::TuneTo_cmd(1, 174928, 0));
  ASSERT_EQ(0, dab::TuneTo_cmd(2, 178352, 0));  // the same ensemble
  air.start(0, air.script_period_ms());
  auto last = [](uint8_t h, uint8_t id, size_t at) {
    int v = -1000;
    for (const auto& m : received())
      if (m.msg.size() > at && m.msg[0] == h && m.msg[2] == id) v = m.msg[at];
    return v;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (last(2, 0x44, 13) != (0x80 | 30) && std::chrono::steady_clock::now() < end) dab::SYS_Process();
  EXPECT_EQ(0x80 | 30, last(2, 0x44, 13));
  EXPECT_EQ(uint8_t(-90), last(2, 0x27, 10));
  EXPECT_EQ(0x80 | 90, last(1, 0x44, 13));  // the other tuner keeps its own
  EXPECT_EQ(uint8_t(-50), last(1, 0x27, 10));
}

// A scripted FIG change replaces the ensemble's FIG of the same extension on
// every frequency it is on, once its trigger file exists; another ensemble
// keeps its own.
TEST_F(LinkTest, AirChangesAnEnsemblesFigOnATrigger) {
  ready();
  hu::sim::DabAir air(chip);
  std::string err;
  std::string start = hu::path("/flash.start"), end = hu::path("/flash.end");
  ASSERT_TRUE(air.load_script(write_script("period_ms 10\nensemble 174928 E1 C181 One\n"
                                           "fig 07 12 C2 21 00 02 01 01\nfigat 0 " + start +
                                           " 05 13 01 00 02 07\nfigat 0 " + end +
                                           " 05 13 01 00 00 07\nalso 178352\n"
                                           "ensemble 183648 E1 C182 Two\nfig 05 13 01 00 02 06\n"),
                              &err))
      << err;
  ASSERT_EQ(0, dab::TuneTo_cmd(1, 174928, 0));
  ASSERT_EQ(0, dab::TuneTo_cmd(2, 178352, 0));
  ASSERT_EQ(0, dab::TuneTo_cmd(3, 183648, 0));
  air.start(0, air.script_period_ms());
  // The FIG 0/19 data of a handle's last FIG notification of that kind.
  auto fig19 = [](uint8_t h) {
    Bytes last;
    for (const auto& m : received())
      if (m.msg.size() >= 16 && m.msg[0] == h && m.msg[1] == 0xCC && (m.msg[11] & 0x1F) == 19)
        last.assign(m.msg.begin() + 10, m.msg.end());
    return last;
  };
  auto has18 = [](uint8_t h) {
    for (const auto& m : received())
      if (m.msg.size() >= 12 && m.msg[0] == h && m.msg[1] == 0xCC && (m.msg[11] & 0x1F) == 18) return true;
    return false;
  };
  auto pump = [](const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) dab::SYS_Process();
    return done();
  };
  ASSERT_TRUE(pump([&] { return has18(1) && has18(2) && !fig19(3).empty(); }));
  EXPECT_TRUE(fig19(1).empty());  // no trigger yet: no FIG 0/19
  std::ofstream(start).put('\n');
  const Bytes on{0x05, 0x13, 0x01, 0x00, 0x02, 0x07}, off{0x05, 0x13, 0x01, 0x00, 0x00, 0x07};
  ASSERT_TRUE(pump([&] { return fig19(1) == on && fig19(2) == on; }));
  std::ofstream(end).put('\n');
  ASSERT_TRUE(pump([&] { return fig19(1) == off && fig19(2) == off; }));
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_received.clear();
  }
  ASSERT_TRUE(pump([&] { return !fig19(1).empty() && !fig19(3).empty(); }));
  EXPECT_EQ(off, fig19(1));  // replaced, not added: one FIG 0/19
  EXPECT_EQ((Bytes{0x05, 0x13, 0x01, 0x00, 0x02, 0x06}), fig19(3));
}

// ---- the air's scans and the chip's record ----

// The sweep of a receiver: its grid table loaded, then a scan over the band.
// Returns the tune status notifications that came, up to the end report
// (none when it did not come within 10 s).
std::vector<Bytes> sweep(uint8_t h, const std::vector<uint32_t>& grid) {
  if (!grid.empty() && dab::LoadGridTable_cmd(h, 7, uint32_t(grid.size()), grid.data()) != 0) return {};
  if (dab::StartScan_cmd(h, 1, 174928, 239200, 174928, 1, 1, 0, 7, 0, 0, 1) != 0) return {};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<Bytes> out;
    for (const Received& r : received())
      if (r.msg.size() >= 16 && r.msg[0] == h && r.msg[1] == 3 && r.msg[2] == 0x4A) {
        out.push_back(r.msg);
        if (r.msg[7] == 0) {
          std::lock_guard<std::mutex> lk(g_mu);
          g_received.clear();
          return out;
        }
      }
    if (std::chrono::steady_clock::now() > end) return {};
    dab::SYS_Process();
  }
}

uint32_t freq_of(const Bytes& m) { return uint32_t(m[3]) << 24 | uint32_t(m[4]) << 16 | uint32_t(m[5]) << 8 | m[6]; }

// "FREQ:FLAGS" for each report of a sweep.
std::string reports(const std::vector<Bytes>& sweep) {
  std::string out;
  char t[32];
  for (const Bytes& m : sweep) {
    snprintf(t, sizeof t, "%s%u:%02X", out.empty() ? "" : " ", freq_of(m), m[7]);
    out += t;
  }
  return out;
}

// A sweep reports every frequency of the receiver's grid table: an ensemble
// it hears as found, every other one as changed with nothing found (one the
// receiver is deaf to, or whose ensemble left the air, too), then the end on
// the first channel; each receiver keeps its own table.
TEST_F(LinkTest, AirSweepReportsEveryGridFrequencyFoundOrEmpty) {
  ready();
  hu::sim::DabAir air(chip);
  std::string err;
  const std::string left = hu::path("/left-the-region");
  ASSERT_TRUE(air.load_script(write_script("period_ms 10\n"
                                           "ensemble 174928 E1 C181 National\nservice C221 0 1 10 One\n"
                                           "ensemble 178352 E1 C182 Regional\nservice C301 0 5 10 Two\n"
                                           "gone 0 " + left + "\n"
                                           "ensemble 181936 E1 C183 Far\nservice C401 0 6 10 Three\n"),
                              &err))
      << err;
  air.deafen(2, 181936);
  air.set_rssi(2, 180064, -98);
  const std::vector<uint32_t> grid{174928, 176640, 178352, 180064, 181936};
  EXPECT_EQ("174928:81 176640:01 178352:81 180064:01 181936:01 174928:00", reports(sweep(2, grid)));
  // The level measured on an empty frequency comes with it.
  auto second = sweep(2, {});
  ASSERT_EQ(6u, second.size());
  EXPECT_EQ(0x80, second[3][11] & 0x80);
  EXPECT_EQ(uint8_t(-98), second[3][12]);
  EXPECT_EQ(uint8_t(-120), second[1][12]);
  // Another receiver with a table of its own; one with none hears only the
  // air's frequencies.
  EXPECT_EQ("178352:81 181936:81 209936:01 174928:00", reports(sweep(1, {209936, 181936, 178352})));
  EXPECT_EQ("174928:81 178352:81 181936:81 174928:00", reports(sweep(3, {})));
  // The car leaves the regional ensemble's region.
  air.start(0, air.script_period_ms());
  std::ofstream(left).put('\n');
  std::string now;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((now = reports(sweep(2, {}))).find("178352:01") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
  }
  EXPECT_EQ("174928:81 176640:01 178352:01 180064:01 181936:01 174928:00", now);
}

// Over a long run (hundreds of sweeps, virtual seconds of the air's quality
// and FIG notifications) the chip keeps only the newest entries of each
// record, or none; what is not kept still counts for the waits.
TEST_F(LinkTest, ChipRecordKeepsTheNewestOverManySweeps) {
  ready();
  constexpr size_t kKeep = 100;
  constexpr int kSweeps = 500;
  chip.set_record_limit(kKeep);
  hu::VirtualClock clock;
  hu::sim::DabAir air(chip);
  std::string err;
  ASSERT_TRUE(air.load_script(write_script("period_ms 200\nensemble 174928 E1 C181 One\nservice C221 0 1 10 One\n"
                                           "fig 05 13 01 00 02 06\n"),
                              &err))
      << err;
  ASSERT_EQ(0, dab::TuneTo_cmd(1, 174928, 0));  // the main receiver plays: quality and FIGs come
  air.start(0, air.script_period_ms());
  std::vector<uint32_t> grid;
  for (uint32_t f = 174928; grid.size() < 41; f += 1600) grid.push_back(f);
  ASSERT_EQ(42u, sweep(2, grid).size());
  for (int i = 1; i < kSweeps; i++) {
    ASSERT_EQ(42u, sweep(2, {}).size()) << "sweep " << i;
    if (i % 10 == 0) {
      ASSERT_TRUE(clock.wait_sleepers(1));  // the air's runner
      clock.advance_ms(200);
    }
  }
  EXPECT_EQ(kKeep, chip.messages().size());
  EXPECT_EQ(0x48, chip.messages().back().id());  // the newest: the last sweep
  EXPECT_EQ(kKeep, chip.transfers().size());
  EXPECT_EQ(kKeep, chip.cs_levels().size());
  // The tune, the grid table and every sweep arrived.
  EXPECT_TRUE(chip.wait_messages(2 + kSweeps, 0));
  EXPECT_FALSE(chip.wait_messages(3 + kSweeps, 0));
  chip.set_record_limit(0);
  EXPECT_TRUE(chip.messages().empty());
  ASSERT_EQ(42u, sweep(2, {}).size());  // the chip still answers
  EXPECT_TRUE(chip.messages().empty());
  EXPECT_TRUE(chip.transfers().empty());
  EXPECT_TRUE(chip.cs_levels().empty());
  EXPECT_TRUE(chip.reset_levels().empty());
  air.stop();  // at once, time standing still
}

// Run by itself, the air sleeps until its next period, or until a held
// tune is due; it stops at once.
TEST_F(LinkTest, AirSleepsUntilItHasSomethingToSend) {
  ready();
  hu::VirtualClock clock;
  hu::sim::DabAir air(chip);
  std::string err;
  ASSERT_TRUE(air.load_script(write_script("ensemble 174928 E1 C181 One\nservice C221 0 1 10 One\n"), &err)) << err;
  air.start(150, 500);
  auto sleeps_for_ms = [&] {
    if (!clock.wait_sleepers(1)) return int64_t(-1);
    return (hu_clock_next_deadline_ns(nullptr) - hu_clock_monotonic_ns()) / 1000000;
  };
  EXPECT_EQ(500, sleeps_for_ms());
  clock.advance_ms(200);
  ASSERT_EQ(0, dab::TuneTo_cmd(1, 174928, 0));
  dab::SYS_Process();  // the tune is sent; its notification is held for 150 ms
  EXPECT_EQ(150, sleeps_for_ms());
  clock.advance_ms(150);
  EXPECT_EQ(150, sleeps_for_ms());  // then the next period
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto released = [] {
    for (const Received& r : received())
      if (r.msg.size() >= 3 && r.msg[1] == 0x13) return true;
    return false;
  };
  while (!released() && std::chrono::steady_clock::now() < until) dab::SYS_Process();
  EXPECT_TRUE(released());
  air.stop();  // time standing still
}

// The bench's chip, preloaded into the daemon for as long as it runs,
// keeps no record of what it sees.
TEST(BenchChip, KeepsNoRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto none_kept = [] {
    hu::test::TempRoot root;
    DabChip* chip = hu_sim_dab_install(nullptr);
    if (dab::SYS_Open(handler) != 0) return 2;
    {
      hu::VirtualClock clock;
      std::thread ticker([&] {
        if (clock.wait_sleepers(1)) clock.advance_ms(25);
      });
      dab::SN_Reset();
      ticker.join();
    }
    for (int i = 0; i < 10; i++) dab::AbortScan_cmd(2);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!chip->wait_messages(10, 0) && std::chrono::steady_clock::now() < end) dab::SYS_Process();
    int rc = !chip->wait_messages(10, 0) ? 3
             : chip->messages().empty() && chip->transfers().empty() && chip->cs_levels().empty() &&
                     chip->reset_levels().empty()
                 ? 0
                 : 1;
    dab::SYS_Close();
    return rc;
  };
  EXPECT_EXIT(_exit(none_kept()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
