// Transport: message forms, the transfer's error paths, dumps, opening.
#include "chip.h"

#include <hu/failalloc.h>
#include <hu/testproc.h>

#include <dlfcn.h>
#include <pty.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dsptest {
namespace {

using hu::sim::hex;

TEST_F(Chip, WordFormsFollowTheAddressWidth) {
  struct Case {
    uint32_t addr;
    int value;
    const char* line;
  } cases[] = {
      {0xF40732, 0x7FFFFF, "1C W F4 07 32 7F FF FF"},
      {0xF4409B, 0x07FF, "1C W F4 40 9B 07 FF"},
      {0xF40003, 0x123456, "1C W F4 00 03 12 34 56"},
      {0xF44724, 0x1, "1C W F4 47 24 00 01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d3_i2c_write_mem_one(h, c.addr, c.value), 0);
    EXPECT_EQ(take(), Lines{c.line}) << std::hex << c.addr;
  }
}

TEST_F(Chip, DoubleWriteSplitsTwentyFourBitWordsOnly) {
  EXPECT_EQ(d3_i2c_write_mem_double(h, 0xF4072A, 0x7DA253), 0);
  EXPECT_EQ(take(), Lines{"1C W F4 07 2A 00 07 DA 00 01 29"});
  EXPECT_EQ(d3_i2c_write_mem_double(h, 0xF44039, 0x7DA253), -22);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(lines().empty());
}

TEST_F(Chip, ManyWordsGoOutAsOneTransfer) {
  const uint32_t addrs[3] = {0xF40732, 0xF4409B, 0xF44088};
  const int values[3] = {0x7FFFFF, 0x7FF, 0x123};
  EXPECT_EQ(d3_i2c_write_mem_many(h, 3, addrs, values), 0);
  auto t = board.dsp_bus.transcript();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].nmsgs, 3u);
  EXPECT_EQ(hu::sim::to_string(t[0]), "1C W F4 07 32 7F FF FF ; 1C W F4 40 9B 07 FF ; 1C W F4 40 88 01 23");

  const uint8_t a[2] = {0x20, 0x02}, b[3] = {0xAC, 0x01, 0x29};
  const uint8_t* bufs[2] = {a, b};
  const int lens[2] = {2, 3};
  board.dsp_bus.clear();
  EXPECT_EQ(d3_i2c_write_many(h, 2, bufs, lens), 0);
  EXPECT_EQ(lines(), Lines{"1C W 20 02 ; 1C W AC 01 29"});
}

TEST_F(Chip, RunsAndRawArrays) {
  const int words[3] = {0x7FF, 0, 0x800};
  EXPECT_EQ(d3_i2c_write_mem_ext(h, 0xF4409C, words, 3), 0);
  EXPECT_EQ(d3_i2c_write_mem_ext(h, 0xF4072A, words, 2), 0);
  uint8_t bytes[31] = {1, 2, 3, 4};
  EXPECT_EQ(d3_i2c_write_mem_array(h, 0xF443BE, bytes, 4), 0);
  EXPECT_EQ(take(), (Lines{"1C W F4 40 9C 07 FF 00 00 08 00", "1C W F4 07 2A 00 07 FF 00 00 00",
                           "1C W F4 43 BE 01 02 03 04"}));
  // The raw form is limited to 30 data bytes: a longer block is refused whole.
  EXPECT_EQ(d3_i2c_write_mem_array(h, 0xF44039, bytes, 30), 0);
  EXPECT_EQ(d3_i2c_write_mem_array(h, 0xF44039, bytes, 31), -22);
  EXPECT_EQ(d3_i2c_write_mem_array(h, 0xF44039, bytes, 0), -22);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(Chip, ReadsCombineTheWordsBytes) {
  board.dsp.set_word(0xF44725, 0xABCD);
  board.dsp.set_word(0xF40010, 0x123456);
  int v = -1;
  EXPECT_EQ(d3_i2c_read_mem_one(h, 0xF44725, &v), 0);
  EXPECT_EQ(v, 0xABCD);
  EXPECT_EQ(d3_i2c_read_mem_one(h, 0xF40010, &v), 0);
  EXPECT_EQ(v, 0x123456);
  EXPECT_EQ(take(), (Lines{"1C W F4 47 25 ; 1C R AB CD", "1C W F4 00 10 ; 1C R 12 34 56"}));
  v = -1;
  board.dsp_bus.fail_next(EREMOTEIO);
  EXPECT_EQ(d3_i2c_read_mem_one(h, 0xF44725, &v), -1);
  EXPECT_EQ(v, -1);  // untouched on failure
}

TEST_F(Chip, RegisterFormsTruncateToBytes) {
  EXPECT_EQ(__d3_write_simple2(h, 0x13F, 0x1A5), 0);
  EXPECT_EQ(__d3_write_simple3(h, 0xA9, 0x31, 0x102), 0);
  EXPECT_EQ(__d3_write_simple3_ext(h, 0xC0, 5, 0x12, 0x34), 0);
  EXPECT_EQ(lines(), (Lines{"1C W 3F A5", "1C W A9 31 02", "1C W C0 05 12 34"}));
}

TEST_F(Chip, TransferFailureKeepsErrnoAndReportsIt) {
  EXPECT_EQ(d3_i2c_refused(h), 0);
  board.dsp_bus.fail_next(EREMOTEIO);
  EXPECT_EQ(d3_i2c_write_mem_one(h, 0xF40732, 1), -1);
  EXPECT_EQ(errno, EREMOTEIO);
  auto e = log.find("I2C_RDWR: ", "LIBDSPCHIP");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(e[0].text, std::string("I2C_RDWR: ") + strerror(EREMOTEIO) + "\n");

  log.clear();
  board.dsp_bus.short_next();
  EXPECT_EQ(d3_adsp_P_channel_gain_scaler(h, 1, 2, 3), -5);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(log.contains("I2C_RDWR: incomplete!\n", "LIBDSPCHIP"));
  // Callers OR results: any failure keeps the combined result negative.
  board.dsp_bus.fail_next(EIO);
  EXPECT_LT(d3_adsp_fader_db_0_to_66(h, 1, 2), 0);
  // Each refused or incomplete transfer is counted on the handle, for an
  // owner that writes the chip's state again; the transfers that went out are not.
  EXPECT_EQ(d3_i2c_refused(h), 3);
  EXPECT_EQ(d3_i2c_refused(nullptr), -EINVAL);
}

// A chip gone for many commands: its failures are printed when they start,
// then counted, and once when a transfer works again.
TEST_F(Chip, RepeatedTransferFailuresAreCounted) {
  hu::VirtualClock clock;  // stands still: no count line falls due
  ASSERT_EQ(d3_i2c_write_mem_one(h, 0xF40732, 1), 0);
  log.clear();
  board.dsp_bus.fail_next(ENXIO, 500);
  for (int i = 0; i < 500; i++) ASSERT_EQ(d3_i2c_write_mem_one(h, 0xF40732, i), -1);
  EXPECT_EQ(errno, ENXIO);
  ASSERT_EQ(d3_i2c_write_mem_one(h, 0xF40732, 1), 0);
  auto e = log.find("I2C_RDWR: ", "LIBDSPCHIP");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].text, std::string("I2C_RDWR: ") + strerror(ENXIO) + "\n");
  EXPECT_EQ(e[1].text, std::string("I2C_RDWR: ") + strerror(ENXIO) + " [ended after 500 times]\n");
  EXPECT_EQ(e[1].priority, ANDROID_LOG_ERROR);
}

TEST_F(Chip, DebugLevelThreeDumpsEachMessage) {
  d3_debug_level(h, 3);
  log.clear();
  EXPECT_EQ(d3_i2c_write_mem_one(h, 0xF40732, 0x7FFFFF), 0);
  auto dump = log.find(" msg[", "LIBDSPCHIP");
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0].text, " msg[0/1] : W :  6 : 0xF4 0x07 0x32 0x7F 0xFF 0xFF \n");
  EXPECT_EQ(dump[0].priority, ANDROID_LOG_INFO);

  log.clear();
  board.dsp.set_word(0xF44725, 0xFFF);
  int v;
  EXPECT_EQ(d3_i2c_read_mem_one(h, 0xF44725, &v), 0);
  auto rd = log.find(" msg[", "LIBDSPCHIP");
  ASSERT_EQ(rd.size(), 2u);
  EXPECT_EQ(rd[0].text, " msg[0/2] : W :  3 : 0xF4 0x47 0x25 \n");
  EXPECT_EQ(rd[1].text, " msg[1/2] : R :  2 : 0x0F 0xFF \n");

  d3_debug_level(h, 2);
  log.clear();
  EXPECT_EQ(d3_i2c_write_mem_one(h, 0xF40732, 0x7FFFFF), 0);
  EXPECT_FALSE(log.contains(" msg["));
}

TEST_F(Chip, OperationsPrintTheirNamesWhenDebugging) {
  d3_debug_level(h, 1);
  d3_adsp_chime_start(h);
  d3_ll_stream_source_select(h, 32, 2);
  EXPECT_TRUE(log.contains("d3_adsp_chime_start()\n", "LIBDSPCHIP"));
  EXPECT_TRUE(log.contains("d3_ll_stream_source_select()\n"));
  EXPECT_TRUE(log.contains("__d3_write_simple2()\n"));
  EXPECT_FALSE(log.contains(" msg["));
  d3_debug_level(h, 0);
  log.clear();
  d3_adsp_chime_start(h);
  EXPECT_TRUE(log.entries().empty());
}

TEST(Open, ReadsTheVersionAndLogsUnderTheLibraryTag) {
  hu::test::TempRoot root;
  hu::sim::Board board;
  hu::LogCapture log;
  d3_handle* h = d3_open("/dev/i2c-0", 0x1C, 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->addr, 0x1C);
  EXPECT_EQ(h->debug, 10);
  EXPECT_EQ(board.dsp_bus.lines(), (Lines{"1C W F4 00 03 ; 1C R 03 02 01", "1C W F4 00 04 ; 1C R 00 0A 01"}));
  auto open = log.find("d3_open(): ", "LIBDSPCHIP");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].text, "d3_open(): /dev/i2c-0, 0x1C, 10\n");
  EXPECT_EQ(open[0].priority, ANDROID_LOG_INFO);
  EXPECT_TRUE(log.contains("BAU_Version: 030201 000A01\n", "LIBDSPCHIP"));
  EXPECT_EQ(board.dsp_bus.open_count(), 1);
  d3_close(h);
  EXPECT_EQ(board.dsp_bus.open_count(), 0);
  d3_close(nullptr);
}

TEST(Open, MissingNodeOrSilentChipGivesNullAndNoDescriptor) {
  hu::test::TempRoot root;
  hu::sim::Board board;
  hu::LogCapture log;
  board.dsp_bus.unplug();
  EXPECT_EQ(d3_open("/dev/i2c-0", 0x1C, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(log.contains(std::string("/dev/i2c-0: ") + strerror(ENOENT) + "\n", "LIBDSPCHIP"));
  EXPECT_EQ(preamp_open("/dev/i2c-2", 0x40), nullptr);

  board.dsp_bus.plug();
  board.dsp.set_silent(true);
  EXPECT_EQ(d3_open("/dev/i2c-0", 0x1C, 0), nullptr);
  EXPECT_EQ(board.dsp_bus.open_count(), 0);
  board.dsp.set_silent(false);
  board.dsp_bus.short_next();  // a version read cut short
  d3_handle* h = d3_open("/dev/i2c-0", 0x1C, 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(board.dsp_bus.open_count(), 0);
}

TEST(Open, PreampWritesAndCloseIsOneFunctionWithTwoNames) {
  hu::test::TempRoot root;
  hu::sim::Board board;
  hu::LogCapture log;
  preamp_handle* p = preamp_open("/dev/i2c-1", 0x40);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(log.contains("preamp_open(): /dev/i2c-1, 0x40\n", "LIBDSPCHIP"));
  const uint8_t regs[3] = {0x33, 0xA4, 0x00};
  EXPECT_EQ(preamp_i2c_write(p, regs, 2), 0);
  EXPECT_EQ(board.preamp_bus.lines(), Lines{"40 W 33 A4"});
  EXPECT_EQ(preamp_i2c_refused(p), 0);
  board.preamp_bus.short_next();
  EXPECT_EQ(preamp_i2c_write(p, regs, 2), 5);
  EXPECT_EQ(errno, EIO);
  board.preamp_bus.fail_next(ENXIO);
  EXPECT_EQ(preamp_i2c_write(p, regs, 2), ENXIO);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(preamp_i2c_write(nullptr, regs, 2), ENODEV);
  // The incomplete and the refused write are counted, as the DSP's are.
  EXPECT_EQ(preamp_i2c_refused(p), 2);
  EXPECT_EQ(preamp_i2c_refused(nullptr), -EINVAL);

  void* self = dlopen(nullptr, RTLD_NOW);
  EXPECT_EQ(dlsym(self, "preamp_close"), dlsym(self, "d3_close"));
  dlclose(self);
  preamp_close(p);  // frees: the leak checker would see it otherwise
  EXPECT_EQ(board.preamp_bus.open_count(), 0);
}

// ---- Closing a handle while another thread is inside a call on it ----

// Moves the virtual clock one pause (5 ms) each time the thread under test
// waits in it, `steps` times or until done() holds; the steps taken.
int step_pauses(hu::VirtualClock& clock, int steps, const std::function<bool()>& done) {
  int taken = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (taken < steps && !done() && std::chrono::steady_clock::now() < until) {
    if (hu_clock_wait_sleepers(1, 20) != 0) continue;
    clock.advance_ms(5);
    taken++;
  }
  return taken;
}

TEST(Close, EndsAPauseOfACallInProgressAndNothingMoreReachesTheChip) {
  hu::test::TempRoot root;
  hu::sim::Board board;
  hu::LogCapture log;
  hu::VirtualClock clock;
  static const int pre[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Row {
    const char* name;
    std::function<int(d3_handle*)> call;
    bool ends_with_pause;  // nothing is refused after its last pause
    bool shutdown;         // d3_shutdown ends the pause, d3_close follows once the call left
  } rows[] = {
      {"MX control", [](d3_handle* h) { return d3_adsp_mx_plus_control(h, 2); }, true, false},
      {"pre-scaler", [](d3_handle* h) { return d3_adsp_P_pre_scaler(h, pre); }, false, false},
      {"post-scaler", [](d3_handle* h) { return d3_adsp_P_post_scaler(h, pre); }, false, false},
      {"MX control, shut down", [](d3_handle* h) { return d3_adsp_mx_plus_control(h, 2); }, true, true},
      {"pre-scaler, shut down", [](d3_handle* h) { return d3_adsp_P_pre_scaler(h, pre); }, false, true},
  };
  // How many pauses each call makes, from one run to its end.
  std::vector<int> pauses;
  for (const Row& row : rows) {
    d3_handle* h = d3_open("/dev/i2c-0", 0x1C, 0);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> done{false};
    int result = -1;
    std::thread t([&] {
      result = row.call(h);
      done = true;
    });
    pauses.push_back(step_pauses(clock, 1000, [&] { return done.load(); }));
    t.join();
    EXPECT_EQ(result, 0) << row.name;
    ASSERT_GT(pauses.back(), 0) << row.name;
    d3_close(h);
  }
  for (int round = 0; round < 100; round++) {
    const size_t i = (size_t)round % std::size(rows);
    const Row& row = rows[i];
    // The close comes at pause 1, 2, ... of the call, or after its end.
    const int at = round / (int)std::size(rows) % (pauses[i] + 1) + 1;
    SCOPED_TRACE(testing::Message() << row.name << " closed at pause " << at);
    d3_handle* h = d3_open("/dev/i2c-0", 0x1C, 0);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> done{false};
    int result = 1;
    std::thread t([&] {
      result = row.call(h);
      done = true;
    });
    step_pauses(clock, at - 1, [&] { return done.load(); });
    const bool waiting = at <= pauses[i];
    if (waiting) {
      ASSERT_EQ(hu_clock_wait_sleepers(1, 20000), 0);
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    const size_t before = board.dsp_bus.transcript().size();
    if (row.shutdown) {
      d3_shutdown(h);
      // The handle stays; calls from now on are refused as in a close.
      EXPECT_EQ(d3_debug_level(h, 0), -EINVAL);
      EXPECT_EQ(d3_i2c_write_mem_one(h, 0xF40732, 1), -EINVAL);
      // The call leaves by itself, the clock standing still.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    } else {
      d3_close(h);
    }
    // The close ended the pause: nothing is left to step.
    EXPECT_EQ(step_pauses(clock, 1000, [&] { return done.load(); }), 0);
    t.join();
    if (row.shutdown) d3_close(h);
    if (waiting) {
      EXPECT_EQ(result, at == pauses[i] && row.ends_with_pause ? 0 : -EINVAL)
          << "the writes after the pause are refused";
      EXPECT_EQ(board.dsp_bus.transcript().size(), before) << "nothing written after the close began";
    } else {
      EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(board.dsp_bus.open_count(), 0);
    if (HasFailure()) return;
  }
}

TEST(Close, WaitsForATransferInProgressAndRefusesCallsThatStartMeanwhile) {
  hu::test::TempRoot root;
  hu::sim::Board board;
  hu::LogCapture log;
  struct Row {
    const char* name;
    bool is_preamp;
    std::function<int(void*)> call;  // the transfer held in progress
    int answer;                      // what it gives once the device answers
    // A call made while the close waits, which must be refused at once (one
    // that never reaches the bus):
    std::function<int(void*)> probe;
    int open_answer, closing_answer;
  } rows[] = {
      {"DSP write", false, [](void* h) { return d3_i2c_write_mem_one((d3_handle*)h, 0xF40732, 0x7FFFFF); }, 0,
       [](void* h) { return d3_debug_level((d3_handle*)h, 0); }, 0, -EINVAL},
      {"DSP read", false,
       [](void* h) {
         int v = 0;
         return d3_i2c_read_xmem_one((d3_handle*)h, 0xF40003, &v);
       },
       0, [](void* h) { return d3_debug_level((d3_handle*)h, 0); }, 0, -EINVAL},
      {"pre-amplifier write", true, [](void* h) { return d3_preamp_ext1_vol((preamp_handle*)h, 0x10); }, 0,
       [](void* h) { return preamp_i2c_write((preamp_handle*)h, nullptr, 0); }, EINVAL, ENODEV},
      {"DSP write, its count of refused transfers asked", false,
       [](void* h) { return d3_i2c_write_mem_one((d3_handle*)h, 0xF40732, 0x7FFFFF); }, 0,
       [](void* h) { return d3_i2c_refused((d3_handle*)h); }, 0, -EINVAL},
  };
  for (int round = 0; round < 16; round++) {
    const Row& row = rows[(size_t)round % std::size(rows)];
    SCOPED_TRACE(row.name);
    void* h = row.is_preamp ? (void*)preamp_open("/dev/i2c-1", 0x40) : (void*)d3_open("/dev/i2c-0", 0x1C, 0);
    ASSERT_NE(h, nullptr);
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false;
    int before = 1, probe = 1;
    (row.is_preamp ? board.preamp_bus : board.dsp_bus).hold_next([&] {
      before = row.probe(h);
      {
        std::lock_guard<std::mutex> lk(mu);
        inside = true;
      }
      cv.notify_all();
      // Until the close has begun: calls are refused from then on.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((probe = row.probe(h)) == row.open_answer && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    int result = 1;
    std::thread t([&] { result = row.call(h); });
    {
      std::unique_lock<std::mutex> lk(mu);
      EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside; }));
    }
    d3_close((d3_handle*)h);  // returns once the held transfer has ended
    t.join();
    EXPECT_EQ(before, row.open_answer);
    EXPECT_EQ(probe, row.closing_answer) << "a call that started once the close began";
    EXPECT_EQ(result, row.answer) << "the transfer in progress ends as the device answered it";
    EXPECT_EQ((row.is_preamp ? board.preamp_bus : board.dsp_bus).open_count(), 0);
  }
}

// Printer switching happens once per process: check it in children that start
// with the printers the library had at load.
const d3_printer kLoadInfo = d3_print_info;
const d3_printer kLoadError = d3_print_error;

int in_child(const std::function<bool()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    d3_print_info = kLoadInfo;
    d3_print_error = kLoadError;
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Printers, StandardStreamsUntilAnOpenWithoutTerminal) {
  hu::test::TempRoot root;
  hu::sim::Board board;
  EXPECT_EQ(in_child([] {
              hu::LogCapture log;
              d3_print_info("before\n");
              preamp_handle* p = preamp_open("/dev/i2c-1", 0x40);
              d3_print_info("after %d\n", 1);
              d3_print_error("bad %s\n", "x");
              bool ok = !log.contains("before") && log.find("after 1\n", "LIBDSPCHIP").size() == 1 &&
                        log.find("after 1\n")[0].priority == ANDROID_LOG_INFO &&
                        log.find("bad x\n", "LIBDSPCHIP")[0].priority == ANDROID_LOG_ERROR;
              preamp_close(p);
              return ok;
            }),
            0);
  // With a terminal on standard input the standard streams stay in use.
  EXPECT_EQ(in_child([] {
              int master, slave;
              if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
              dup2(slave, STDIN_FILENO);
              hu::LogCapture log;
              d3_handle* h = d3_open("/dev/i2c-0", 0x1C, 0);
              d3_print_info("after\n");
              bool ok = h && !log.contains("after") && !log.contains("BAU_Version");
              d3_close(h);
              return ok;
            }),
            0);
}

}  // namespace
}  // namespace dsptest

namespace {

// The open with each of its allocations failing and with 0 to 5
// descriptors free: a handle (then closed) or null with errno set; never an
// exception, no descriptor kept, and the next open works.
TEST(DspOpenShortage, OpenShortOfMemoryOrDescriptorsKeepsNothing) {
  hu::test::TempRoot root;
  hu::sim::Board board;
  hu::test::start_hang_guard();
  const int fds = hu::test::process_fds(getpid());
  const auto open = [] { return d3_open("/dev/i2c-0", 0x1C, 0); };
  const auto check = [&](const std::string& at, d3_handle* h) {
    if (h) d3_close(h);
    EXPECT_EQ(fds, hu::test::process_fds(getpid())) << at;
  };
  const long made = hu::test::walk_failing_allocations(
      "d3_open", open, [&](long n, bool, d3_handle* h) { check("allocation " + std::to_string(n), h); });
  EXPECT_GT(made, 0);
  hu::test::walk_descriptor_limits("d3_open", open,
                                   [&](int extra, d3_handle* h) { check(std::to_string(extra) + " free", h); });
  d3_handle* h = open();
  ASSERT_NE(h, nullptr);
  d3_close(h);
}

}  // namespace
