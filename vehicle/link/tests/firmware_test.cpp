// Firmware download from the USB stick to the simulated controller.
#include "daemon_helpers.h"

#include <cutils/android_reboot.h>
#include <hu/logcapture.h>

#include <algorithm>

using vlinksim::makeFrame;
using namespace vlinktest;

namespace {

const char* const kImage = "/storage/usb0/FW01_MICOM.bin";
// A download answers chunk by chunk over the pseudo-terminal in real time:
// seconds on a quiet machine, several times that on a loaded one.
constexpr int kDownloadBudgetMs = 120000;

class FirmwareTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    property_set("ro.ruv.version.prefix", "FW0100000");
  }
  std::vector<vlinksim::NodeMessage> toasts() { return ui.received(); }
  std::vector<int> progress() {
    std::vector<int> out;
    for (const std::string& t : textsWith(maskKey(16))) {
      size_t at = t.rfind(":\"");
      out.push_back(atoi(t.c_str() + at + 2));
    }
    return out;
  }
};

}  // namespace

TEST_F(FirmwareTest, DownloadSendsTheImageInTenByteChunksAndRestarts) {
  // The device itself takes any size; a multiple of ten still ends with a
  // chunk of zeros.
  for (size_t size : {4090u, 4096u}) {
    SCOPED_TRACE(size);
    writeFile(kImage, size);
    {
      MicomLinkDevice dev("/dev/ttyQVR4");
      ASSERT_EQ(0, dev.downloadFirmware());
      EXPECT_FALSE(dev.isOpen());
    }
    ASSERT_TRUE(waitUntil([&] { return sim.image().ended; }));
    vlinksim::Image img = sim.image();
    EXPECT_EQ(size, img.declared);
    EXPECT_EQ(fileBytes(kImage), img.bytes);
    // Chunks 0 to 409 in order (a chunk may go twice on a slow answer).
    std::vector<int> order = img.chunks;
    order.erase(std::unique(order.begin(), order.end()), order.end());
    std::vector<int> want;
    for (int i = 0; i <= 409; i++) want.push_back(i);
    EXPECT_EQ(want, order);
    EXPECT_TRUE(img.paddingZero);
    EXPECT_TRUE(img.ended);
    ASSERT_EQ(1, reboots.count());
    EXPECT_EQ(ANDROID_RB_RESTART, reboots.cmds[0]);
    std::lock_guard<std::mutex> lk(reboots.mu);
    reboots.cmds.clear();
  }
}

TEST_F(FirmwareTest, UpdateCommandReportsProgressAndRestarts) {
  writeFile(kImage, 4096);
  startDaemon();
  sync();
  ASSERT_EQ(0, vlinksim::castCommand("202"));
  ASSERT_TRUE(waitUntil([&] { return reboots.count() == 1 && sim.image().ended; }, kDownloadBudgetMs));
  EXPECT_EQ(fileBytes(kImage), sim.image().bytes);
  ASSERT_TRUE(waitText("{\"mask\":\"16\",\"SEND_BIN_PROGRESS\":\"100\"}"));
  std::vector<int> steps = progress();
  EXPECT_GT(steps.size(), 2u);
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  ASSERT_TRUE(ui.waitCount(1));
  EXPECT_EQ("fennor.node", toasts()[0].node);
  EXPECT_EQ(10, toasts()[0].type);
  EXPECT_EQ("{\"id\":\"10\",\"text\":\"Micom Firmware Update Started\"}", toasts()[0].data);
  EXPECT_FALSE(daemon->micomThread()->device()->isOpen());
}

TEST_F(FirmwareTest, UnusableFilesAreReportedAndNothingIsSent) {
  startDaemon();
  sync();
  std::string tooLongPrefix(40, 'p');
  struct Row {
    const char* prefix;
    long size;  // -1: no file
    const char* toast;
  } rows[] = {
      {"FW0100000", -1, "{\"id\":\"12\",\"text\":\"Micom Firmware File Not Exist\"}"},
      {"FW0100000", 4095, "{\"id\":\"12\",\"text\":\"Micom Firmware File Too Small\"}"},
      {"FW0100000", 655360, "{\"id\":\"12\",\"text\":\"Micom Firmware File Too Large\"}"},
      {tooLongPrefix.c_str(), 5000, "{\"id\":\"12\",\"text\":\"Micom Firmware File Not Exist\"}"},
  };
  size_t n = 0;
  for (const Row& r : rows) {
    property_set("ro.ruv.version.prefix", r.prefix);
    std::string path = micomFirmwarePath();
    unlink(hu::path(kImage).c_str());
    if (r.size >= 0) {
      hu_mkdirs("/storage/usb0", 0755);
      std::ofstream(hu::path(path), std::ios::binary) << std::string((size_t)r.size, 'x');
    }
    ASSERT_EQ(0, vlinksim::castCommand("202"));
    ASSERT_TRUE(ui.waitCount(++n)) << r.toast;
    EXPECT_EQ(r.toast, toasts().back().data);
    EXPECT_EQ("fennor.node", toasts().back().node);
  }
  EXPECT_TRUE(logs.contains("Micom file is too small"));
  EXPECT_EQ(0u, sim.count(0xFB, 0x01));
  EXPECT_EQ(0, reboots.count());
}

TEST_F(FirmwareTest, CorruptedAckMakesTheChunkGoAgain) {
  writeFile(kImage, 4200);
  startDaemon();
  sync();
  sim.corruptChunkAck(17);
  ASSERT_EQ(0, vlinksim::castCommand("202"));
  ASSERT_TRUE(waitUntil([&] { return reboots.count() == 1 && sim.image().ended; }, kDownloadBudgetMs));
  vlinksim::Image img = sim.image();
  EXPECT_GE(std::count(img.chunks.begin(), img.chunks.end(), 17), 2);
  EXPECT_TRUE(logs.contains("check crc fail"));
  EXPECT_EQ(fileBytes(kImage), img.bytes);
}

TEST_F(FirmwareTest, SilentControllerFailsTheDownloadButTheLinkLivesOn) {
  writeFile(kImage, 4096);
  startDaemon();
  sync();
  sim.silenceAtChunk(100);
  ASSERT_EQ(0, vlinksim::castCommand("202"));
  ASSERT_TRUE(waitText("{\"mask\":\"16\",\"SEND_BIN_PROGRESS\":\"255\"}", 1, kDownloadBudgetMs));
  EXPECT_TRUE(logs.contains("send bin resp error"));
  size_t sends = 0;
  for (const vlinksim::Frame& f : sim.received())
    if (f[0] == 0xFC && f[1] == 0 && f[2] == 100) sends++;
  EXPECT_EQ(10u, sends);
  EXPECT_EQ(0, reboots.count());

  // The loop runs again and re-synchronises once the controller talks.
  size_t versions = sim.count(0xF9, 0x02);
  sim.setSilent(false);
  ASSERT_TRUE(sim.waitCount(0xF9, 0x02, versions + 1, 10000));
  sendAndAck(makeFrame(0xF9, 0xB2, {0, 77}), 0xF9, 0xB2);
  EXPECT_TRUE(waitText("{\"mask\":\"16384\",\"CPU_TEMP\":\"77\"}"));
  EXPECT_TRUE(daemon->micomThread()->device()->isOpen());
}

// A download's progress is a run of entries of one kind: the buffer logs the
// run once, and again only when another kind comes between.
TEST_F(FirmwareTest, ARunOfProgressEntriesLogsOnce) {
  MicomBuffer buffer(nullptr);
  hu::LogCapture log;
  auto entry = [](int mask, int value) {
    NBUS_CMD e(MICOM_FRAME_SIZE);
    e.type = mask;
    e.data[1] = (unsigned char)value;
    return e;
  };
  for (int percent = 0; percent <= 100; percent++) {
    NBUS_CMD e = entry(MICOM_NOTIFY_PROGRESS, percent);
    buffer.pushBack(e);
    if (percent % 10 == 0) {  // the daemon takes entries as it goes
      NBUS_CMD* list = nullptr;
      ASSERT_EQ(1, buffer.takeEntries(&list, 1));
      EXPECT_EQ(percent, list[0].data[1]);
      delete[] list;
    }
  }
  EXPECT_EQ(1u, log.find("Micom Buffer pushback ...", "MicomBuffer").size());
  NBUS_CMD status = entry(MICOM_NOTIFY_CAR_STATUS, 1), progress = entry(MICOM_NOTIFY_PROGRESS, 0);
  buffer.pushBack(status);
  buffer.pushBack(progress);
  EXPECT_EQ(3u, log.find("Micom Buffer pushback ...", "MicomBuffer").size());
  NBUS_CMD* list = nullptr;
  EXPECT_EQ(2, buffer.takeEntries(&list, 1));
  delete[] list;
}

TEST_F(FirmwareTest, ProgressFollowsTheChunkIndex) {
  // A 10000-byte image: index 500 is half way; a repeated index changes nothing.
  MicomBuffer buffer(nullptr);
  MicomLinkDevice dev("/dev/ttyQVR4");
  MicomThread thread(&buffer, &dev);
  // No download known yet: progress frames are ignored.
  thread.onMicomFrame(makeFrame(0xFC, 0x01, {0xF4}).data());
  NBUS_CMD* list = nullptr;
  EXPECT_EQ(0, buffer.takeEntries(&list, 1));

  // The download itself fails at once (no file); the size stays for the progress rule.
  thread.startFirmwareUpdate(10000);
  EXPECT_EQ(1, buffer.takeEntries(&list, 1));
  EXPECT_EQ(0xFF, list[0].data[1]);
  delete[] list;
  thread.onMicomFrame(makeFrame(0xFC, 0x01, {0xF4}).data());  // index 500
  thread.onMicomFrame(makeFrame(0xFC, 0x01, {0xF4}).data());
  ASSERT_EQ(1, buffer.takeEntries(&list, 1));
  EXPECT_EQ(16, list[0].type);
  EXPECT_EQ(50, list[0].data[1]);
  delete[] list;
  EXPECT_EQ(0, buffer.takeEntries(&list, 1));
}
