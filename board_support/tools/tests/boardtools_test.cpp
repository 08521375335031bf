// The register tools and the BMP converter run as real programs; the board
// control device reaches the register tools through a preloaded install
// library that keeps the registers in a state file under the path root.
#include <husim/miscctrl.h>

#include <hu/testproc.h>
#include <hu/testroot.h>

#include <gtest/gtest.h>
#include <sys/file.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using hu::sim::MiscCtrl;

struct ToolRun {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out;
};

// Runs a program to its end and collects what it writes to the pipe. With preload, the register
// tools find the simulated device; without it they meet a root that has no such node.
ToolRun run(const char* bin, std::vector<std::string> args, bool preload = true) {
  int p[2];
  EXPECT_EQ(0, pipe2(p, O_CLOEXEC));
  // Copied into a string, because a later setenv may invalidate the pointer that getenv returned.
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  if (preload) {
    setenv("LD_PRELOAD", REGS_AUTO_LIB, 1);
    // AddressSanitizer stops a program when another library is loaded ahead of its runtime, as
    // LD_PRELOAD does; this option turns that check off. Options already set are kept, joined by a
    // colon.
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  }
  pid_t pid = hu::test::spawn(bin, std::move(args), -1, p[1]);
  // Undone right after the spawn, so programs started later do not inherit the preload.
  unsetenv("LD_PRELOAD");
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  // While the parent still held this writing end, the read below would never report the end of the
  // output.
  close(p[1]);
  ToolRun r;
  char buf[4096];
  for (;;) {
    pollfd pfd{p[0], POLLIN, 0};
    // The limit applies to each wait for output, not to the whole run. On a timeout the program is
    // stopped and status stays -1.
    if (poll(&pfd, 1, hu::test::kStartMs) <= 0) {  // its start-up included
      ADD_FAILURE() << bin << " timed out";
      hu::test::stop(pid);
      close(p[0]);
      return r;
    }
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st = 0;
  // Waited for after the output has ended, so the program cannot be stuck on a full pipe
  // meanwhile.
  waitpid(pid, &st, 0);
  // Only the low 8 bits of an exit code survive, so a tool that returns -1 shows as 255. Death by
  // a signal leaves status at -1.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// A file that does not exist reads as "", which lets a test check that no call was logged.
std::string text_of(const std::string& host_path) {
  std::ifstream f(host_path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class RegToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = hu::path("/misc.log");
    hu_mkdirs("/data/sim", 0700);
    // Set before a tool runs, since the log path reaches the device library through the
    // environment.
    setenv("HU_SIM_MISC_LOG", log_.c_str(), 1);
  }
  void TearDown() override { unsetenv("HU_SIM_MISC_LOG"); }
  std::string state() const { return hu::path("/data/sim/board-regs"); }
  std::string calls() const { return text_of(log_); }

  hu::test::TempRoot root_;
  std::string log_;
};

TEST_F(RegToolsTest, HdmiBlocksUseTheirOwnRequests) {
  // The numbers rise by two per block, the write even and the read odd.
  struct Case {
    const char* block;
    unsigned long write, read;
  } cases[] = {{"io", 0x40107422, 0xC0107423},   {"cec", 0x40107424, 0xC0107425},
               {"info", 0x40107426, 0xC0107427}, {"dpll", 0x40107428, 0xC0107429},
               {"rep", 0x4010742A, 0xC010742B},  {"edid", 0x4010742C, 0xC010742D},
               {"hdmi", 0x4010742E, 0xC010742F}, {"cp", 0x40107430, 0xC0107431}};
  // Each block stores a value of its own, 0x11 up to 0x88, so a request sent to the wrong block
  // would show. All of them fit an exit status.
  int value = 0x11;
  for (const auto& c : cases) {
    char v_text[8];
    snprintf(v_text, sizeof v_text, "%X", value);
    std::string v = v_text;
    ToolRun w = run(HDMIRXREG_BIN, {c.block, "4c", v});
    EXPECT_EQ(0, w.status) << c.block;
    EXPECT_EQ("[WRITE] 0x4C : 0x" + v + "\r\n", w.out) << c.block;
    // Written as "4c" and read as "0x4C": the x counts as a 0 digit, so both name the same
    // register.
    ToolRun r = run(HDMIRXREG_BIN, {c.block, "0x4C"});
    EXPECT_EQ("[READ] 0x4C : 0x" + v + "\r\n", r.out) << c.block;
    EXPECT_EQ(value, r.status) << c.block;  // the exit status is the value
    char line[96];
    // The log has the register in decimal: 0x4C is 76.
    snprintf(line, sizeof line, "ioctl 0x%08lX value 76 -> 0", c.write);
    EXPECT_NE(std::string::npos, calls().find(line)) << c.block;
    snprintf(line, sizeof line, "ioctl 0x%08lX value 76 -> 0", c.read);
    EXPECT_NE(std::string::npos, calls().find(line)) << c.block;
    value += 0x11;
  }
  // Each block is its own register file.
  for (int block = 0; block < 8; block++)
    EXPECT_EQ(0x11 * (block + 1), MiscCtrl::register_byte(state(), 1 + block, 0x4C)) << block;
}

TEST_F(RegToolsTest, EdidTenReadsRegisterSixteen) {
  // "edid" is block 5, hence register file 6. The tool's argument "10" is hexadecimal and means
  // register 16.
  MiscCtrl::set_register_byte(state(), 1 + 5, 0x10, 0xA5);
  ToolRun r = run(HDMIRXREG_BIN, {"edid", "10"});
  EXPECT_EQ(0xA5, r.status);
  EXPECT_EQ("[READ] 0x10 : 0xA5\r\n", r.out);
  EXPECT_NE(std::string::npos, calls().find("ioctl 0xC010742D value 16 -> 0"));
}

TEST_F(RegToolsTest, HdmiArgumentErrors) {
  // 0x100 is the first register past the range.
  ToolRun high = run(HDMIRXREG_BIN, {"cp", "100", "1"});
  EXPECT_EQ(255, high.status);
  EXPECT_EQ("[ERROR] invalid arg : 0x100(MAX : 0xFF)\r\n", high.out);
  ToolRun bad = run(HDMIRXREG_BIN, {"vga", "10"});
  EXPECT_EQ(255, bad.status);
  EXPECT_EQ("[ERROR] invalid parameter\r\n", bad.out);
  EXPECT_EQ("", calls());  // no request reached the device
  std::string usage = std::string("\r$ ") + HDMIRXREG_BIN + " show\r\n$ " + HDMIRXREG_BIN +
                      " [block] [reg] [value]             - register set\r\n$ " + HDMIRXREG_BIN +
                      " [block] [reg]                     - register get\r\n$ " + HDMIRXREG_BIN +
                      " block: io, hdmi, cp, cec, info, dpll, rep, edid \r\n";
  // No argument, one and four: the tool takes exactly two or three.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"io"}, {"io", "1", "2", "3"}}) {
    ToolRun u = run(HDMIRXREG_BIN, args);
    EXPECT_EQ(255, u.status);
    EXPECT_EQ(usage, u.out);
  }
}

TEST_F(RegToolsTest, DeviceFailuresAreReported) {
  // Without the preloaded device the node does not exist under the root.
  ToolRun r = run(HDMIRXREG_BIN, {"io", "1"}, false);
  EXPECT_EQ(255, r.status);
  // The read still prints its line, with the 255 that stands for a failure shown as 0xFF.
  EXPECT_EQ("file open error : /dev/ruv_misc_ctrl (No such file or directory)\r\n[READ] 0x1 : 0xFF\r\n", r.out);
  ToolRun w = run(VIDEODECREG_BIN, {"1", "2"}, false);
  EXPECT_EQ(255, w.status);
  // The write line appears in spite of the failure; the message and the status are what report it.
  EXPECT_EQ("file open error : /dev/ruv_misc_ctrl (No such file or directory)\r\n[WRITE] 0x01 : 0x02\r\n", w.out);
}

TEST_F(RegToolsTest, VideoDecoderReadWriteAndShow) {
  // 0xB9 is the last register of the dump, so the value written here also checks where the dump
  // ends.
  ToolRun w = run(VIDEODECREG_BIN, {"b9", "7e"});
  EXPECT_EQ(0, w.status);
  EXPECT_EQ("[WRITE] 0xB9 : 0x7E\r\n", w.out);
  EXPECT_EQ(0x7E, MiscCtrl::register_byte(state(), 0, 0xB9));
  EXPECT_EQ(0, MiscCtrl::register_byte(state(), 1, 0xB9));  // not a receiver register
  ToolRun r = run(VIDEODECREG_BIN, {"B9"});
  EXPECT_EQ(0x7E, r.status);
  EXPECT_EQ("[READ] 0xB9 : 0x7E\r\n", r.out);

  // With the last register already set, this marks the first one, so a dump that is off by one at
  // either end fails.
  MiscCtrl::set_register_byte(state(), 0, 0x00, 0x60);
  ToolRun show = run(VIDEODECREG_BIN, {"show"});
  EXPECT_EQ(255, show.status);
  std::string expect;
  // The expected dump has 186 lines, with 0 for the registers that were never set.
  for (int reg = 0; reg <= 0xB9; reg++) {
    char line[32];
    snprintf(line, sizeof line, "0x%02X : 0x%02X\r\n", reg, reg == 0 ? 0x60 : reg == 0xB9 ? 0x7E : 0);
    expect += line;
  }
  EXPECT_EQ(expect, show.out);
  std::string log = calls();
  size_t reads = 0;
  // Moves one character past each match so that the next search finds the following one.
  for (size_t at = 0; (at = log.find("ioctl 0xC0107421", at)) != std::string::npos; at++) reads++;
  EXPECT_EQ(186u + 1u, reads);  // the dump and the single read before it
}

TEST_F(RegToolsTest, VideoDecoderArgumentErrors) {
  ToolRun high = run(VIDEODECREG_BIN, {"1ff", "1"});
  EXPECT_EQ(255, high.status);
  EXPECT_EQ("[ERROR] invalid arg : 0x1FF(MAX : 0xFF)\r\n", high.out);
  // Without arguments the tool returns before it prints anything, unlike with too many.
  ToolRun none = run(VIDEODECREG_BIN, {});
  EXPECT_EQ(255, none.status);
  EXPECT_EQ("", none.out);
  ToolRun many = run(VIDEODECREG_BIN, {"1", "2", "3"});
  EXPECT_EQ(255, many.status);
  EXPECT_EQ(std::string("\r$ ") + VIDEODECREG_BIN + " show\r\n$ " + VIDEODECREG_BIN +
                " [reg] [value]             - codec register set\r\n$ " + VIDEODECREG_BIN +
                " [reg]                     - codec register get\r\n",
            many.out);
  EXPECT_EQ("", calls());
}

// ---- bmp2fb

std::string le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// Built from a list of characters, so zero bytes are kept: 1078 becomes 36 04 00 00.
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A picture file made from its header fields and a body. The fields are written as they stand even
// when they contradict the body, which is how the broken inputs are made. By default the body is
// empty and the file is just its 54 header bytes.
struct Bmp {
  int32_t width = 2, height = 2;
  unsigned bits = 8;
  // The headers and a palette of 256 entries of 4 bytes: 1078.
  uint32_t off_bits = 54 + 1024;
  std::string body;  // palette (8-bit) and pixels
  std::string bytes() const {
    std::string h = "BM" + le32(static_cast<uint32_t>(54 + body.size())) + le16(0) + le16(0) + le32(off_bits);
    h += le32(40) + le32(static_cast<uint32_t>(width)) + le32(static_cast<uint32_t>(height)) + le16(1) +
         le16(bits) + le32(0) + le32(0) + le32(2835) + le32(2835) + le32(0) + le32(0);
    return h + body;
  }
};

class Bmp2fbTest : public ::testing::Test {
 protected:
  std::string dir() const { return root_.dir(); }
  std::string put(const std::string& name, const Bmp& b) {
    std::string path = dir() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a tool reads it. An earlier file of that name is overwritten.
    std::ofstream(path, std::ios::binary) << b.bytes();
    return path;
  }
  hu::test::TempRoot root_;
};

TEST_F(Bmp2fbTest, EightBitRowsAreWrittenTopFirst) {
  Bmp b;
  b.width = 3;
  b.height = 2;
  // The palette is filled with 0x7f, a value no pixel has, so palette bytes taken for pixels would
  // be noticed.
  b.body = std::string(1024, '\x7f') + "\x01\x02\x03" "\x04\x05\x06";  // bottom row first
  std::string in = put("logo.bmp", b);
  ToolRun r = run(BMP2FB_BIN, {in}, false);
  EXPECT_EQ(0, r.status) << r.out;
  // The row stored first, 01 02 03, has to come out last.
  EXPECT_EQ(std::string("\x04\x05\x06\x01\x02\x03", 6), text_of(dir() + "/logo.raw"));
  EXPECT_NE(std::string::npos, r.out.find("| bfOffBits: 1078\n| biSize: 40\n| biWidth: 3\n| biHeight: 2\n"));
  EXPECT_NE(std::string::npos, r.out.find("It's Binary, Gray-Level or Indexed BitMaP image."));
  EXPECT_NE(std::string::npos, r.out.find("BitMaP image " + in + " is converted to " + dir() + "/logo.raw successfully.\n"));
}

TEST_F(Bmp2fbTest, TwentyFourBitPixelsBecomeGrey) {
  Bmp b;
  b.bits = 24;
  // No palette at this depth: the pixels follow the header directly.
  b.off_bits = 54;
  // Bottom row: blue, green; top row: red, white (blue, green, red bytes).
  b.body = std::string("\xff\x00\x00" "\x00\xff\x00" "\x00\x00\xff" "\x10\x20\x30", 12);
  // The doubled ending checks that each ".bmp" in the name is replaced.
  std::string in = put("a.bmp.bmp", b);
  ToolRun r = run(BMP2FB_BIN, {in}, false);
  EXPECT_EQ(0, r.status) << r.out;
  // red 76, grey of (0x30, 0x20, 0x10) 35; blue 28, green 150.
  EXPECT_EQ(std::string("\x4c\x23\x1c\x96", 4), text_of(dir() + "/a.raw.raw"));
  EXPECT_NE(std::string::npos, r.out.find("4444444444444444444444444\n55555555555555555555555555\n"
                                          "6666666666666666666666666\nIt's RGB BitMaP image.\n"));
}

TEST_F(Bmp2fbTest, RefusedInputsLeaveNoOutput) {
  Bmp ok;
  // Exactly enough for the default 2 x 2 picture, so each case below fails for the one thing it
  // changes.
  ok.body = std::string(1024 + 4, '\0');
  struct Case {
    const char* name;
    Bmp bmp;
    int status;
    const char* message;
  };
  Bmp off = ok;
  // 1080 divides by 4 without the remainder of 2 that the converter asks for, and this refusal has
  // a status of its own, 77.
  off.off_bits = 1080;
  Bmp bits = ok;
  bits.bits = 16;
  Bmp zero_w = ok;
  zero_w.width = 0;
  Bmp neg_h = ok;
  neg_h.height = -2;
  Bmp huge = ok;
  // 10^10 pixels from a file of about a kilobyte: has to be refused before memory is asked for.
  huge.width = 100000;
  huge.height = 100000;
  Bmp short8 = ok;
  // One pixel byte short: the pixels would end at 1078 + 4 = 1082, and the file has 1081 bytes.
  short8.body.resize(1024 + 3);
  Bmp low_off = ok;
  low_off.off_bits = 50;  // 50 % 4 == 2, but inside the header
  Bmp short24 = ok;
  short24.bits = 24;
  // One byte short of the 12 that four pixels of 3 bytes need.
  short24.body = std::string(11, '\0');
  Case cases[] = {
      {"offbits", off, 77, "bmfhdr.bfOffBits = 1080 Error."},
      {"bitcount", bits, 7, "bmihdr.biBitCount = 16 Error."},
      {"zero width", zero_w, 7, "has no pixels"},
      {"negative height", neg_h, 7, "has no pixels"},
      {"huge", huge, 7, "shorter than its header says"},
      {"short 8-bit", short8, 7, "shorter than its header says"},
      {"offbits in header", low_off, 7, "shorter than its header says"},
      {"short 24-bit", short24, 7, "shorter than its header says"},
  };
  // Without an output there before, and with a picture converted before,
  // which a refused input leaves as it was.
  for (bool before : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (before ? ", a picture there before" : ""));
      // Clears what the previous case left, so that each one starts from the state it names.
      std::filesystem::remove(dir() + "/pic.raw");
      if (before) std::ofstream(dir() + "/pic.raw", std::ios::binary) << "old picture";
      std::string in = put("pic.bmp", c.bmp);
      ToolRun r = run(BMP2FB_BIN, {in}, false);
      EXPECT_EQ(c.status, r.status) << r.out;
      EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
      if (before) {
        EXPECT_EQ("old picture", text_of(dir() + "/pic.raw"));
      } else {
        EXPECT_FALSE(std::filesystem::exists(dir() + "/pic.raw"));
      }
      for (const auto& e : std::filesystem::directory_iterator(dir())) {
        std::string f = e.path().filename().string();
        // rfind at position 0 tests for a prefix. With its final dot it matches the converter's
        // temporary files but not "pic.raw" itself.
        EXPECT_NE(0u, f.rfind("pic.raw.", 0)) << f << " left behind";
      }
    }
  }
  // Four pixels are fewer than the 54 bytes of the file, so the first size check passes; the one
  // that counts in the pixel offset refuses it.
  ToolRun header_only = run(BMP2FB_BIN, {put("cut.bmp", Bmp{})}, false);
  EXPECT_EQ(7, header_only.status);  // header but no palette or pixels
}

// A run killed while it wrote leaves its new file; the next conversion of
// that name removes it, but never the file of a run still writing.
TEST_F(Bmp2fbTest, ANewFileOfAKilledRunGoesWithTheNextRun) {
  Bmp b;
  b.body = std::string(1024 + 4, '\x11');
  std::string in = put("pic.bmp", b);
  // Both names begin with "pic.raw.new.", the prefix the converter gives its own new files, so
  // both are candidates for removal.
  const std::string dead = dir() + "/pic.raw.new.dead01", live = dir() + "/pic.raw.new.live01";
  std::ofstream(dead, std::ios::binary) << "half a picture";
  std::ofstream(live, std::ios::binary) << "being written";
  // O_CLOEXEC keeps the descriptor, and the lock with it, out of the tool started below.
  int held = open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX));  // its writer is alive
  ToolRun r = run(BMP2FB_BIN, {in}, false);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::string(4, '\x11'), text_of(dir() + "/pic.raw"));
  EXPECT_FALSE(std::filesystem::exists(dead)) << "the killed run's file is still there";
  EXPECT_EQ("being written", text_of(live));
  // Held until after the checks, as closing it releases the lock.
  close(held);
}

TEST_F(Bmp2fbTest, OutputNamesThatWouldOverwriteOrOverflowAreRefused) {
  Bmp b;
  b.body = std::string(1024 + 4, '\x09');
  std::string plain = put("picture.BMP", b);  // no ".bmp": the output would be the input
  std::string before = text_of(plain);
  ToolRun r = run(BMP2FB_BIN, {plain}, false);
  EXPECT_EQ(7, r.status);
  EXPECT_EQ(before, text_of(plain));
  // 76 characters are accepted, 77 are not.
  std::string rel76 = std::string(72, 'n') + ".bmp";
  std::string rel77 = std::string(73, 'n') + ".bmp";
  std::string cwd = std::filesystem::current_path();
  // The limit counts the path as given, so the names have to be relative: the folder in front
  // would use up part of the 76. The tool starts in this process's current folder.
  std::filesystem::current_path(dir());
  put(rel76, b);
  put(rel77, b);
  ToolRun fits = run(BMP2FB_BIN, {rel76}, false);
  ToolRun over = run(BMP2FB_BIN, {rel77}, false);
  // Restored before the checks and before the fixture removes the folder.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(0, fits.status) << fits.out;
  EXPECT_EQ(7, over.status) << over.out;
  EXPECT_FALSE(std::filesystem::exists(dir() + "/" + std::string(73, 'n') + ".raw"));
}

TEST_F(Bmp2fbTest, MissingInputAndWrongArgumentCount) {
  ToolRun missing = run(BMP2FB_BIN, {dir() + "/none.bmp"}, false);
  EXPECT_EQ(7, missing.status);
  // This message is the whole output: no header is printed for an input that does not open.
  EXPECT_EQ("Cannot open file " + dir() + "/none.bmp.\n", missing.out);
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"a.bmp", "b.bmp"}}) {
    ToolRun u = run(BMP2FB_BIN, args, false);
    EXPECT_EQ(0, u.status);  // usage is an answer, not a failure
    EXPECT_EQ(std::string("Arguments Error.\nUsage:\n\t\t") + BMP2FB_BIN + " <inputBMP.bmp>\n", u.out);
  }
}

}  // namespace
