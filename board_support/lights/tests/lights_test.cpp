// The lights module loaded through the module loader, its brightness files
// FIFOs under the path root so every write is read back as it was sent.
#include <hardware/lights.h>
#include <hu/failalloc.h>
#include <hu/logcapture.h>
#include <hu/testproc.h>
#include <hu/testroot.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kLcd = "/sys/class/leds/lcd-backlight/brightness";
constexpr const char* kButtons = "/sys/class/leds/button-backlight/brightness";

class LightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu_mkdirs(HU_HAL_MODULE_DIR, 0755);
    // The link has to exist before hw_get_module runs, since the loader looks for the module in
    // this directory under the path root.
    ASSERT_EQ(0, symlink(LIGHTS_MODULE_LIB, hu::path(HU_HAL_MODULE_DIR "/lights.qvr741x.so").c_str()));
    ASSERT_EQ(0, hw_get_module(LIGHTS_HARDWARE_MODULE_ID, &module_));
  }
  void TearDown() override {
    for (int fd : readers_) close(fd);
  }

  // A FIFO at the brightness file; returns its reading end.
  int fifo(const char* path) {
    // mkfifo does not create missing parents, so the part before the last '/' is made first:
    // ".../lcd-backlight" for kLcd.
    hu_mkdirs(std::string(path).substr(0, std::string(path).rfind('/')).c_str(), 0755);
    EXPECT_EQ(0, mkfifo(hu::path(path).c_str(), 0600));
    // A blocking open of a FIFO's reading end would wait for a writer, and the writer here is a
    // light opened later by the same thread. O_NONBLOCK returns at once and also lets drain stop
    // when the FIFO is empty.
    int fd = open(hu::path(path).c_str(), O_RDONLY | O_NONBLOCK);
    readers_.push_back(fd);
    return fd;
  }
  // Takes what the FIFO holds now and does not wait for more. The loop ends on 0 (no writer has it
  // open) or on -1 (a writer has it open but nothing is buffered), so nothing written gives "".
  static std::string drain(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Null on failure, with the module's result in *err when the caller asks for it. The cast relies
  // on the hw_device_t being the first member of light_device_t. The caller closes the device
  // through common.close.
  light_device_t* open_light(const char* name, int* err = nullptr) {
    hw_device_t* dev = nullptr;
    int r = module_->methods->open(module_, name, &dev);
    if (err) *err = r;
    return r == 0 ? reinterpret_cast<light_device_t*>(dev) : nullptr;
  }
  static int set(light_device_t* dev, unsigned color) {
    // Zeroed, so the colour is the one field that differs between calls.
    light_state_t state{};
    state.color = color;
    return dev->set_light(dev, &state);
  }

  // Built with the fixture, before SetUp makes its directories and link, and destroyed after
  // TearDown has closed the readers.
  hu::test::TempRoot root_;
  const hw_module_t* module_ = nullptr;
  std::vector<int> readers_;
};

TEST_F(LightsTest, LoaderFindsTheModuleRecordByIdOnly) {
  EXPECT_EQ(HARDWARE_MODULE_TAG, module_->tag);
  EXPECT_STREQ("lights", module_->id);
  const hw_module_t* other = nullptr;
  // An unknown id and an id holding a path get different errors, and neither call sets the out
  // pointer.
  EXPECT_EQ(-ENOENT, hw_get_module("gralloc-missing", &other));
  EXPECT_EQ(-EINVAL, hw_get_module("../lights", &other));
  EXPECT_EQ(nullptr, other);
}

TEST_F(LightsTest, BacklightWritesTheBrightnessOfEachColour) {
  int rd = fifo(kLcd);
  light_device_t* dev = open_light(LIGHT_ID_BACKLIGHT);
  ASSERT_NE(nullptr, dev);
  EXPECT_EQ(HARDWARE_DEVICE_TAG, dev->common.tag);
  EXPECT_EQ(0u, dev->common.version);
  EXPECT_EQ(module_, dev->common.module);
  // The levels fit (77 R + 150 G + 29 B) / 256 rounded down once, after the sum: red alone is 77 *
  // 255 / 256 = 76.7, so 76, while white reaches the full 255. The last case has white with a zero
  // top byte and still expects 255, so that byte must not count.
  struct Case {
    unsigned color;
    const char* text;
  } cases[] = {{0xFFFFFFFF, "255\n"}, {0xFFFF0000, "76\n"}, {0xFF00FF00, "149\n"},
               {0xFF0000FF, "28\n"},  {0x00000000, "0\n"},  {0x00FFFFFF, "255\n"}};
  for (const auto& c : cases) {
    EXPECT_EQ(0, set(dev, c.color));
    // Drained after each set, so the text compared is that of one write.
    EXPECT_EQ(c.text, drain(rd)) << std::hex << c.color;
  }
  EXPECT_EQ(0, dev->common.close(&dev->common));
}

TEST_F(LightsTest, ButtonsLogTheLevelAndWriteTheirOwnFile) {
  // This FIFO gets no write: it is there to show that the button light leaves the backlight's file
  // alone.
  int lcd = fifo(kLcd);
  int buttons = fifo(kButtons);
  // Capturing starts before the open, whose own message is checked below.
  hu::LogCapture log;
  light_device_t* dev = open_light(LIGHT_ID_BUTTONS);
  ASSERT_NE(nullptr, dev);
  EXPECT_EQ(0, set(dev, 0xFF0000FF));
  EXPECT_EQ("28\n", drain(buttons));
  EXPECT_EQ("", drain(lcd));
  EXPECT_TRUE(log.contains("set_light_buttons: level=28"));
  EXPECT_TRUE(log.contains(" (light_device_open) fd:"));
  dev->common.close(&dev->common);
  EXPECT_TRUE(log.contains(" (light_device_close) fd:"));
}

TEST_F(LightsTest, LightsWithoutAFileAcceptAndDoNothing) {
  // No brightness file exists in this test, so these four must open and accept a colour without
  // one.
  for (const char* name : {LIGHT_ID_KEYBOARD, LIGHT_ID_BATTERY, LIGHT_ID_NOTIFICATIONS, LIGHT_ID_ATTENTION}) {
    light_device_t* dev = open_light(name);
    ASSERT_NE(nullptr, dev) << name;
    EXPECT_EQ(0, set(dev, 0xFFFFFFFF)) << name;
    EXPECT_EQ(0, dev->common.close(&dev->common));
  }
}

TEST_F(LightsTest, UnknownNamesAndMissingFilesAreRefused) {
  int err = 0;
  // Names match whole and by case: "backlight2" catches a prefix comparison, "Backlight" one that
  // ignores case.
  for (const char* name : {"flashlight", "", "backlight2", "Backlight"}) {
    EXPECT_EQ(nullptr, open_light(name, &err)) << name;
    EXPECT_EQ(-EINVAL, err) << name;
  }
  hu::LogCapture log;
  EXPECT_EQ(nullptr, open_light(LIGHT_ID_BACKLIGHT, &err));  // no brightness file
  EXPECT_EQ(-EINVAL, err);
  // The cause appears in the log alone, as the result is -EINVAL and not -ENOENT. The message has
  // the path without the root in front.
  EXPECT_TRUE(log.contains("can't open file '/sys/class/leds/lcd-backlight/brightness' (No such file or directory)"));
}

TEST_F(LightsTest, ConcurrentSettersWriteWholeLines) {
  int rd = fifo(kLcd);
  light_device_t* a = open_light(LIGHT_ID_BACKLIGHT);
  light_device_t* b = open_light(LIGHT_ID_BACKLIGHT);
  ASSERT_TRUE(a && b);
  std::string got;
  auto worker = [](light_device_t* dev, unsigned color) {
    for (int i = 0; i < 200; i++) set(dev, color);
  };
  // Both threads finish before the FIFO is read. Their output is 200 * 4 + 200 * 3 = 1400 bytes,
  // which fits a pipe's buffer, so no write has to wait for the reader.
  std::thread t1(worker, a, 0xFFFFFFFFu), t2(worker, b, 0xFF0000FFu);
  t1.join();
  t2.join();
  got = drain(rd);
  size_t lines = 0;
  // Splits at each newline. Mixed writes would show up as a line such as "25528", or as an end
  // without a newline.
  for (size_t pos = 0; pos < got.size();) {
    size_t nl = got.find('\n', pos);
    ASSERT_NE(std::string::npos, nl);
    std::string line = got.substr(pos, nl - pos);
    EXPECT_TRUE(line == "255" || line == "28") << line;
    lines++;
    pos = nl + 1;
  }
  // 200 lines from each thread: none lost, none added.
  EXPECT_EQ(400u, lines);
  a->common.close(&a->common);
  b->common.close(&b->common);
}

// Each light's open with each of its allocations failing, then with 0 to 5
// descriptors free: opened, or refused with its error (12 without memory,
// -22 when the file cannot be opened) and nothing kept: no device, no
// descriptor, the module's lock free for the next open.
TEST_F(LightsTest, OpenShortOfMemoryOrDescriptorsKeepsNothing) {
  // Started first, because a lock kept by a failed open would leave the next open or set waiting
  // forever.
  hu::test::start_hang_guard();
  for (const char* file : {kLcd, kButtons}) {
    hu_mkdirs(std::string(file).substr(0, std::string(file).rfind('/')).c_str(), 0755);
    // Plain files here, not FIFOs: opening them for writing needs no reader.
    int fd = open(hu::path(file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  for (const char* name : {LIGHT_ID_BACKLIGHT, LIGHT_ID_BUTTONS, LIGHT_ID_KEYBOARD}) {
    // Counted before the light's first open; each later check has to come back to this number.
    const int fds = hu::test::process_fds(getpid());
    // Keeps the result and the pointer together, so that check can see a device handed out along
    // with an error. open_light would hide that pointer.
    struct Opened {
      int r = 0;
      hw_device_t* dev = nullptr;
    };
    const auto open = [&] {
      Opened o;
      o.r = module_->methods->open(module_, name, &o.dev);
      return o;
    };
    const auto check = [&](const std::string& at, const Opened& o) {
      if (o.r == 0) {
        ASSERT_NE(nullptr, o.dev) << at;
        o.dev->close(o.dev);
      } else {
        // The two errors differ in sign, which is why success is told by r == 0 and not by r >= 0.
        EXPECT_TRUE(o.r == 12 || o.r == -EINVAL) << at << ": " << o.r;
        EXPECT_EQ(nullptr, o.dev) << at;
      }
      // Compared after the device is closed on success, and directly after a refusal, so both ways
      // must end with the starting count.
      EXPECT_EQ(fds, hu::test::process_fds(getpid())) << at << ": " << hu::test::process_fd_targets(getpid());
      // The module's lock is free: a set through a new device returns.
      light_device_t* again = open_light(name);
      ASSERT_NE(nullptr, again) << at;
      EXPECT_EQ(0, set(again, 0xffffff)) << at;
      again->common.close(&again->common);
    };
    const long made = hu::test::walk_failing_allocations(
        std::string("open ") + name, open,
        [&](long n, bool, const Opened& o) { check(std::string(name) + ", allocation " + std::to_string(n), o); });
    EXPECT_GE(made, 0) << name;
    hu::test::walk_descriptor_limits(std::string("open ") + name, open, [&](int extra, const Opened& o) {
      check(std::string(name) + ", " + std::to_string(extra) + " descriptors free", o);
    });
  }
}

}  // namespace
