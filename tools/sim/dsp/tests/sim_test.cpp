// The simulated adapter and DSP model on their own, driven with raw requests.
#include <husim/dsp.h>

#include <gtest/gtest.h>
#include <hu/devfile.h>
#include <hu/testroot.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>

namespace {

using hu::sim::hex;

// Members are built in this order, so the board is there before its node is opened, and the
// destructor body closes fd while the board still exists.
struct Bus {
  hu::test::TempRoot root;
  hu::sim::Board board;
  int fd = hu_dev_open("/dev/i2c-0", O_RDWR);
  ~Bus() { hu_dev_close(fd); }

  int xfer(std::vector<i2c_msg> msgs) {
    i2c_rdwr_ioctl_data rq{msgs.data(), (uint32_t)msgs.size()};
    return hu_dev_ioctl(fd, I2C_RDWR, &rq);
  }
  // Success is 1, the number of messages done, not the number of bytes.
  int write(uint16_t addr, std::vector<uint8_t> bytes) {
    return xfer({{addr, 0, (uint16_t)bytes.size(), bytes.data()}});
  }
};

TEST(DspModel, WordWidthFollowsAddressAndRunsIncrement) {
  Bus b;
  // After the three address bytes F4 07 2A come three bytes a word: 000005 lands at F4072A and
  // 000009 at F4072B.
  ASSERT_EQ(b.write(0x1C, hex("F4 07 2A 00 00 05 00 00 09")), 1);  // two 24-bit words
  // At F4409C a word takes two bytes, so six data bytes fill three addresses: 07FF, 0000 and 0123.
  ASSERT_EQ(b.write(0x1C, hex("F4 40 9C 07 FF 00 00 01 23")), 1);  // three 16-bit words
  EXPECT_EQ(b.board.dsp.word(0xF4072A), 5u);
  EXPECT_EQ(b.board.dsp.word(0xF4072B), 9u);
  EXPECT_EQ(b.board.dsp.word(0xF4409C), 0x7FFu);
  EXPECT_EQ(b.board.dsp.word(0xF4409D), 0u);
  EXPECT_EQ(b.board.dsp.word(0xF4409E), 0x123u);
}

TEST(DspModel, UploadCopiesBufferToTargetAndCommandsAreKept) {
  Bus b;
  // An upload takes three steps: the words 001, 400 and ABC go into the buffer at F44039, the
  // target 0x179 to F40092, and the count 3 to F40093, which sets off the copy.
  b.write(0x1C, hex("F4 40 39 00 01 04 00 0A BC"));
  b.write(0x1C, hex("F4 00 92 00 01 79"));
  b.write(0x1C, hex("F4 00 93 00 00 03"));
  // The same address as the count, but 0xDC is kept as command 220, while the 3 above is missing
  // from commands().
  b.write(0x1C, hex("F4 00 93 00 00 DC"));  // graphic equaliser on
  EXPECT_EQ(b.board.dsp.coef(0x179, 3), (std::vector<uint16_t>{0x001, 0x400, 0xABC}));
  ASSERT_EQ(b.board.dsp.uploads().size(), 1u);
  EXPECT_EQ(b.board.dsp.commands(), std::vector<uint32_t>{220});
}

TEST(DspModel, ReadsServeVersionRunCheckAndGpioBlock) {
  Bus b;
  b.board.dsp.set_gpio_levels(0x80000001);
  uint8_t a1[3] = {0xF4, 0x00, 0x03}, r1[3];
  uint8_t a2[3] = {0xF4, 0x47, 0x25}, r2[2];
  uint8_t a3[1] = {0xC0}, r3[4];
  // Each request writes the address and reads in the same transfer, hence a result of 2 messages.
  ASSERT_EQ(b.xfer({{0x1C, 0, 3, a1}, {0x1C, I2C_M_RD, 3, r1}}), 2);
  ASSERT_EQ(b.xfer({{0x1C, 0, 3, a2}, {0x1C, I2C_M_RD, 2, r2}}), 2);
  ASSERT_EQ(b.xfer({{0x1C, 0, 1, a3}, {0x1C, I2C_M_RD, 4, r3}}), 2);
  EXPECT_EQ(std::vector<uint8_t>(r1, r1 + 3), hex("03 02 01"));
  EXPECT_EQ(std::vector<uint8_t>(r2, r2 + 2), hex("0F FF"));
  // The levels 0x80000001 come out highest byte first.
  EXPECT_EQ(std::vector<uint8_t>(r3, r3 + 4), hex("80 00 00 01"));
  EXPECT_EQ(b.board.dsp_bus.lines().back(), "1C W C0 ; 1C R 80 00 00 01");
}

TEST(I2cAdapter, FaultsAreInjectedPerRequest) {
  Bus b;
  b.board.dsp_bus.fail_next(EREMOTEIO);
  EXPECT_EQ(b.write(0x1C, hex("F4 00 93 00 00 01")), -1);
  EXPECT_EQ(errno, EREMOTEIO);
  uint8_t m1[2] = {0x20, 0x02}, m2[2] = {0x28, 0x03};
  b.board.dsp_bus.short_next();
  EXPECT_EQ(b.xfer({{0x1C, 0, 2, m1}, {0x1C, 0, 2, m2}}), 1);
  EXPECT_EQ(b.board.dsp.registers().size(), 1u);  // the second never reached the chip
  EXPECT_EQ(b.write(0x22, hex("00")), -1);         // nobody at that address
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(b.write(0x1C, hex("20 02")), 1);       // faults were one-shot
  auto t = b.board.dsp_bus.transcript();
  // The refused, the short, the unanswered and the final good write are all recorded, as failed
  // attempts count too.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].error, EREMOTEIO);
  // nmsgs holds what was asked, result what was done.
  EXPECT_EQ(t[1].nmsgs, 2u);
  EXPECT_EQ(t[1].result, 1);
}

// A brown-out: from the transfer it strikes at, the chip refuses the number
// asked for and is back at its power-on state; the state compared between
// two boards leaves out what only passes through.
TEST(DspModel, BrownOutRefusesFromItsTransferAndStartsAfresh) {
  Bus b;
  ASSERT_EQ(b.write(0x1C, hex("F4 40 9C 07 FF")), 1);
  ASSERT_EQ(b.write(0x1C, hex("20 1C")), 1);     // a register
  ASSERT_EQ(b.write(0x1C, hex("AC 00 16")), 1);  // a register with its item
  const hu::sim::Board::State before = b.board.state();
  EXPECT_EQ(before.dsp.mem.at(0xF4409C), 0x7FFu);
  EXPECT_EQ(before.dsp.regs.at(hex("20")), hex("1C"));
  EXPECT_EQ(before.dsp.regs.at(hex("AC 00")), hex("16"));
  EXPECT_EQ(before.dsp.mem.count(0xF40003), 1u);  // the version words are what it holds too
  // What passes through changes nothing: run check, upload buffer, command word.
  ASSERT_EQ(b.write(0x1C, hex("F4 47 24 00 01")), 1);
  ASSERT_EQ(b.write(0x1C, hex("F4 40 39 01 23")), 1);
  ASSERT_EQ(b.write(0x1C, hex("F4 00 93 00 00 DC")), 1);
  EXPECT_EQ(b.board.state(), before);

  // Strikes at the write to F4409D; the 2 counts that transfer as well.
  b.board.brown_out(2, [](const std::vector<hu::sim::I2cMessage>& m) { return m[0].data == hex("F4 40 9D 07 FF"); });
  ASSERT_EQ(b.write(0x1C, hex("F4 40 9E 00 05")), 1);  // before its transfer: taken
  EXPECT_EQ(b.board.dsp.word(0xF4409E), 5u);
  // Armed but not yet struck, so both refusals are still to come.
  EXPECT_EQ(b.board.dsp_bus.failing(), 2);
  EXPECT_EQ(b.write(0x1C, hex("F4 40 9D 07 FF")), -1);
  EXPECT_EQ(errno, EREMOTEIO);
  // Refused although it does not match: after the strike the count alone decides.
  EXPECT_EQ(b.write(0x1C, hex("20 1D")), -1);
  EXPECT_EQ(b.board.dsp_bus.failing(), 0);
  ASSERT_EQ(b.write(0x1C, hex("F4 40 9F 00 02")), 1);
  EXPECT_EQ(b.board.dsp.word(0xF4409C), 0u);
  EXPECT_EQ(b.board.dsp.word(0xF4409E), 0u);
  EXPECT_EQ(b.board.dsp.word(0xF4409F), 2u);
  // The chip returns to its power-on contents, which are not all zeros: the version and the run
  // check are back.
  EXPECT_EQ(b.board.dsp.word(0xF40003), 0x030201u);
  EXPECT_EQ(b.board.dsp.word(0xF44725), 0xFFFu);
  // Each entry shows the state now, then the state before, with "-" for absent. F4409E is not
  // listed: it was written after the snapshot and lost in the brown-out, so neither side has it.
  EXPECT_EQ(hu::sim::differences(b.board.state(), before),
            (std::vector<std::string>{"mem F4409C: - / 7FF", "mem F4409F: 2 / -", "reg 20: - / 1C", "reg AC 00: - / 16"}));
  // The limit of 1 shows one entry and sums up the other 3 of the 4.
  EXPECT_EQ(hu::sim::differences(b.board.state(), before, 1),
            (std::vector<std::string>{"mem F4409C: - / 7FF", "... 3 more, 4 in all"}));

  // A fresh start between two transfers refuses nothing.
  b.board.brown_out(0);
  // With count 0 the reset is immediate and needs no transfer to set it off.
  EXPECT_EQ(b.board.dsp.word(0xF4409F), 0u);
  EXPECT_EQ(b.write(0x1C, hex("F4 40 9F 00 03")), 1);
  EXPECT_EQ(b.board.dsp_bus.failing(), 0);
}

TEST(I2cAdapter, UnpluggedNodeIsMissing) {
  hu::test::TempRoot root;
  hu::sim::I2cAdapter bus("/dev/i2c-0");
  int held = hu_dev_open("/dev/i2c-0", O_RDWR);
  ASSERT_GE(held, 0);
  bus.unplug();
  EXPECT_LT(hu_dev_open("/dev/i2c-0", O_RDWR), 0);
  EXPECT_EQ(errno, ENOENT);
  // A descriptor opened before the removal fails as a removed device does.
  uint8_t b = 0;
  i2c_msg m{0x1C, 0, 1, &b};
  i2c_rdwr_ioctl_data rq{&m, 1};
  EXPECT_EQ(hu_dev_ioctl(held, I2C_RDWR, &rq), -1);
  EXPECT_EQ(errno, ENODEV);
  // The request failed before it reached the adapter's handler, so nothing was recorded.
  EXPECT_TRUE(bus.transcript().empty());
  bus.plug();
  int fd = hu_dev_open("/dev/i2c-0", O_RDWR);
  ASSERT_GE(fd, 0);
  // The held descriptor still counts until it is closed, while the open refused during the removal
  // never did.
  EXPECT_EQ(bus.open_count(), 2);
  hu_dev_close(fd);
  hu_dev_close(held);
  EXPECT_EQ(bus.open_count(), 0);
}

// Plain reads and writes go to the descriptor's own slave address; the
// write-then-read mode joins the next write and read into one transfer.
TEST(I2cAdapter, PlainTransfersFollowTheDescriptorsAddressAndMode) {
  // Remembers the first byte written and reads back a run counting up from it. Returning 0 means
  // success; the byte counts come from the adapter.
  struct Echo : hu::sim::I2cDevice {
    uint8_t reg = 0;
    int write(const uint8_t* d, size_t n) override {
      if (n) reg = d[0];
      return 0;
    }
    int read(uint8_t* d, size_t n) override {
      for (size_t i = 0; i < n; i++) d[i] = (uint8_t)(reg + i);
      return 0;
    }
  } dev;
  hu::test::TempRoot root;
  hu::sim::I2cAdapter bus("/dev/i2c-3");
  // The adapter keeps only the pointer, so dev is declared ahead of bus and outlives it.
  bus.attach(0x50, &dev);
  int a = hu_dev_open("/dev/i2c-3", O_RDWR), b = hu_dev_open("/dev/i2c-3", O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(0, hu_dev_ioctl(a, I2C_SLAVE_FORCE, (void*)0x50));
  EXPECT_EQ(0, hu_dev_ioctl(b, I2C_SLAVE, (void*)0x51));
  uint8_t w[2] = {0x10, 0x99}, r[3] = {};
  EXPECT_EQ(2, hu_dev_write(a, w, 2));
  EXPECT_EQ(3, hu_dev_read(a, r, 3));
  // The write set reg to 0x10, so the third byte is 0x10 + 2.
  EXPECT_EQ(0x12, r[2]);
  EXPECT_EQ(-1, hu_dev_read(b, r, 1)) << "nobody at 0x51";
  EXPECT_EQ(ENXIO, errno);
  EXPECT_EQ(0, hu_dev_ioctl(a, 0x731, (void*)0));
  EXPECT_EQ(1, hu_dev_write(a, w, 1)) << "held for the read";
  EXPECT_EQ(2, hu_dev_read(a, r, 2));
  EXPECT_EQ(1, hu_dev_write(a, w + 1, 1)) << "one transfer per mode request";
  // Three bytes asked, two given: 99 and 9A.
  bus.short_next();
  EXPECT_EQ(2, hu_dev_read(a, r, 3));
  EXPECT_EQ(-1, hu_dev_ioctl(a, I2C_SLAVE_FORCE, (void*)0x800));
  // The held write has no line of its own but shares one with its read, and the refused address
  // 0x800 is listed as well.
  EXPECT_EQ((std::vector<std::string>{"SLAVE 50", "SLAVE 51", "50 W 10 99", "50 R 10 11 12", "51 R 00",
                                      "WRRD 0", "50 W 10 ; 50 R 10 11", "50 W 99", "50 R 99 9A", "SLAVE 800"}),
            bus.lines());
  hu_dev_close(a);
  hu_dev_close(b);
}

}  // namespace

namespace {

TEST(Install, BoardAdaptersLogEachTransferToAFile) {
  hu::test::TempRoot root;
  std::string log = root.dir() + "/i2c.log";
  // The installed board lives for the whole process: keep it in a child.
  pid_t pid = fork();
  if (pid == 0) {
    hu_sim_dsp_install(log.c_str());
    hu_sim_dsp_install(nullptr);  // idempotent
    int a = hu_dev_open("/dev/i2c-0", O_RDWR), b = hu_dev_open("/dev/i2c-1", O_RDWR);
    std::vector<uint8_t> w1 = hex("F4 00 93 00 00 8A"), w2 = hex("33 A4");
    i2c_msg m1{0x1C, 0, (uint16_t)w1.size(), w1.data()}, m2{0x40, 0, (uint16_t)w2.size(), w2.data()};
    i2c_rdwr_ioctl_data r1{&m1, 1}, r2{&m2, 1};
    bool ok = hu_dev_ioctl(a, I2C_RDWR, &r1) == 1 && hu_dev_ioctl(b, I2C_RDWR, &r2) == 1;
    hu_dev_close(a);
    hu_dev_close(b);
    // Leaves without running the destructors and exit handlers the child inherited from the test
    // process.
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  FILE* f = fopen(log.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  // Both adapters append to the one file, in the order of the requests, each line led by its
  // node's path.
  EXPECT_EQ(std::string(buf, n), "/dev/i2c-0 1C W F4 00 93 00 00 8A\n/dev/i2c-1 40 W 33 A4\n");
}

}  // namespace

namespace {

// The direction file of an exported line takes only a kernel's words.
TEST(SysfsGpio, DirectionFileTakesKernelWords) {
  hu::test::TempRoot root;
  hu::sim::SysfsGpio sysfs({4});
  int ex = hu_dev_open("/sys/class/gpio/export", O_WRONLY);
  ASSERT_GE(ex, 0);
  ASSERT_EQ(hu_dev_write(ex, "4\n", 2), 2);
  hu_dev_close(ex);
  // The rows run in order on the same line, and a refused word must leave the state of the row
  // before: after "in" the rest stay at "in" and 0.
  struct Case {
    const char* word;
    bool ok;
    const char* direction;  // file afterwards
    const char* value;
  };
  // One trailing newline is optional, a second is refused, and case matters. "high" and "low" set
  // direction and level together.
  const Case cases[] = {
      {"out\n", true, "out\n", "0\n"}, {"in\n", true, "in\n", "0\n"},   {"high\n", true, "out\n", "1\n"},
      {"low", true, "out\n", "0\n"},   {"in", true, "in\n", "0\n"},     {"1\n", false, "in\n", "0\n"},
      {"0\n", false, "in\n", "0\n"},   {"OUT\n", false, "in\n", "0\n"}, {"out\n\n", false, "in\n", "0\n"},
  };
  for (const Case& c : cases) {
    int fd = hu_dev_open("/sys/class/gpio/gpio4/direction", O_RDWR);
    ASSERT_GE(fd, 0);
    // Cleared so that an EINVAL left from an earlier row cannot pass for this one's.
    errno = 0;
    ssize_t n = hu_dev_write(fd, c.word, strlen(c.word));
    hu_dev_close(fd);
    if (c.ok) {
      EXPECT_EQ(n, (ssize_t)strlen(c.word)) << c.word;
    } else {
      EXPECT_EQ(n, -1) << c.word;
      EXPECT_EQ(errno, EINVAL) << c.word;
    }
    EXPECT_EQ(hu::sim::SysfsGpio::read_file(4, "direction"), c.direction) << c.word;
    EXPECT_EQ(hu::sim::SysfsGpio::read_file(4, "value"), c.value) << c.word;
  }
}

}  // namespace
