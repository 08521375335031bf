// Firmware download from the USB stick to the simulated controller.
#include "daemon_helpers.h"

#include <cutils/android_reboot.h>
#include <hu/logcapture.h>
#include <hu/plantedlink.h>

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

// Anyone can bring a stick: a link on it at the firmware's name, to a file
// only root may read, is not read through, by the update command or by the
// download itself; nothing goes to the controller and the target keeps its
// bytes.
TEST_F(FirmwareTest, ALinkAtTheFirmwaresNameIsNotReadThrough) {
  using hu::test::Plant;
  startDaemon();
  sync();
  const std::string at = hu::path(kImage);
  size_t toasts_seen = 0;
  for (Plant p : {Plant::kSymlink, Plant::kHardLink}) {
    SCOPED_TRACE(hu::test::plant_name(p));
    hu::test::Secret secret("store", hu::test::Secret::default_bytes() + std::string(5000, 's'));
    ASSERT_TRUE(secret.ok());
    hu_mkdirs("/storage/usb0", 0777);
    ASSERT_TRUE(hu::test::plant(p, secret, at));
    ASSERT_EQ(0, vlinksim::castCommand("202"));
    ASSERT_TRUE(ui.waitCount(++toasts_seen));
    EXPECT_EQ("{\"id\":\"12\",\"text\":\"Micom Firmware File Not Exist\"}", toasts().back().data);
    {
      MicomLinkDevice dev("/dev/ttyQVR4");
      EXPECT_EQ(-1, dev.downloadFirmware());
    }
    EXPECT_EQ(0u, sim.count(0xFB, 0x01));
    EXPECT_TRUE(sim.image().bytes.empty());
    EXPECT_EQ(0, reboots.count());
    EXPECT_EQ(hu::test::plant_name(p), hu::test::what_is(at));  // the stick's, left on it
    EXPECT_EQ("", secret.changed());
  }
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
// kind once, also when another kind comes between (a car's status does).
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
  for (int i = 0; i < 50; i++) {
    buffer.pushBack(status);
    buffer.pushBack(progress);
  }
  EXPECT_EQ(2u, log.find("Micom Buffer pushback ...", "MicomBuffer").size());
  NBUS_CMD* list = nullptr;
  EXPECT_EQ(2, buffer.takeEntries(&list, 1));
  delete[] list;
}

// Every progress entry the dispatch stores, in order (the daemon's buffer
// keeps only the latest of a kind).
class RecordingBuffer : public MicomBuffer {
 public:
  RecordingBuffer() : MicomBuffer(nullptr) {}
  void pushBack(NBUS_CMD& entry) override {
    if (entry.type == MICOM_NOTIFY_PROGRESS) {
      std::lock_guard<std::mutex> lk(mu);
      progress.push_back(entry.data[1]);
    }
    MicomBuffer::pushBack(entry);
  }
  std::vector<int> taken() {
    std::lock_guard<std::mutex> lk(mu);
    return progress;
  }
  std::mutex mu;
  std::vector<int> progress;
};

vlinksim::Frame chunkAnswer(int index) {
  return makeFrame(0xFC, (uint8_t)(index >> 8), {(uint8_t)(index & 0xFF)});
}

TEST_F(FirmwareTest, ProgressFollowsTheChunkAwaited) {
  // A 10000-byte image: index 500 is half way, each percent comes once and
  // in order. In the middle the controller also answers chunk 300 before it
  // was sent and chunk 100 a second time: neither is progress.
  writeFile(kImage, 10000);
  RecordingBuffer buffer;
  MicomLinkDevice dev("/dev/ttyQVR4");
  MicomThread thread(&buffer, &dev);
  // No download running: answers are ignored.
  thread.onMicomFrame(chunkAnswer(500).data());
  EXPECT_TRUE(buffer.taken().empty());
  sim.attachToAnswer(0xFC, 0x01, chunkAnswer(300));  // after chunk 256's answer
  sim.attachToAnswer(0xFC, 0x01, chunkAnswer(100));  // after chunk 257's answer
  ASSERT_EQ(0, thread.startFirmwareUpdate(10000));
  std::vector<int> want;
  for (int p = 0; p <= 100; p++) want.push_back(p);
  EXPECT_EQ(want, buffer.taken());
  EXPECT_TRUE(logs.contains("SOD_SEND_BIN, chunk 300 not awaited: answer ignored"));
  EXPECT_TRUE(logs.contains("SOD_SEND_BIN, chunk 100 not awaited: answer ignored"));
  EXPECT_EQ(1, reboots.count());
}

// However a download ended, answers that come after it (late, doubled, or
// for a chunk never sent) are no progress: each is ignored with a line.
TEST_F(FirmwareTest, AnswersAfterADownloadEndedAreNoProgress) {
  struct Row {
    const char* name;
    int silenceAt;    // -1: the controller answers every chunk
    int result;       // of the download
    std::vector<int> progressAfter;  // what the download itself stored
  } rows[] = {
      {"failed at chunk 41", 41, -1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 255}},
      {"finished", -1, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    writeFile(kImage, 4096);  // chunks 0 to 409: chunk 41 is 10 %, 300 is 73 %
    sim.clear();
    sim.setSilent(false);
    if (r.silenceAt >= 0) sim.silenceAtChunk(r.silenceAt);
    RecordingBuffer buffer;
    MicomLinkDevice dev("/dev/ttyQVR4");
    MicomThread thread(&buffer, &dev);
    ASSERT_EQ(r.result, thread.startFirmwareUpdate(4096));
    std::vector<int> stored = buffer.taken();
    if (!r.progressAfter.empty()) {
      EXPECT_EQ(r.progressAfter, stored);
    } else {
      ASSERT_FALSE(stored.empty());
      EXPECT_EQ(100, stored.back());
    }
    logs.clear();
    for (int index : {41, 41, 300, 409}) thread.onMicomFrame(chunkAnswer(index).data());
    EXPECT_EQ(stored, buffer.taken());
    EXPECT_EQ(2u, logs.find("SOD_SEND_BIN, no download running: answer for chunk 41 ignored", "MicomThread").size());
    EXPECT_TRUE(logs.contains("SOD_SEND_BIN, no download running: answer for chunk 300 ignored"));
    EXPECT_TRUE(logs.contains("SOD_SEND_BIN, no download running: answer for chunk 409 ignored"));
  }
}

// Through the daemon: the controller gives no answer for chunk 41, the
// download fails (255); its late answers for chunk 41, twice, and one for
// chunk 300 that was never sent then publish nothing.
TEST_F(FirmwareTest, LateAnswersAfterAFailedDownloadPublishNothing) {
  writeFile(kImage, 4096);
  startDaemon();
  sync();
  sim.silenceAtChunk(41);
  ASSERT_EQ(0, vlinksim::castCommand("202"));
  ASSERT_TRUE(waitText("{\"mask\":\"16\",\"SEND_BIN_PROGRESS\":\"255\"}", 1, kDownloadBudgetMs));
  size_t versions = sim.count(0xF9, 0x02);
  sim.setSilent(false);
  ASSERT_TRUE(sim.waitCount(0xF9, 0x02, versions + 1, 10000));  // the loop listens again
  std::vector<std::string> before = textsWith(maskKey(16));
  for (int index : {41, 41, 300}) sim.send(chunkAnswer(index));
  ASSERT_TRUE(waitUntil([&] {
    return logs.find("SOD_SEND_BIN, no download running: answer for chunk", "MicomThread").size() >= 3;
  }));
  // Notifications go out in order: once the temperature is out, a progress
  // entry stored before it would be out too.
  sendAndAck(makeFrame(0xF9, 0xB2, {0, 61}), 0xF9, 0xB2);
  ASSERT_TRUE(waitText("{\"mask\":\"16384\",\"CPU_TEMP\":\"61\"}"));
  EXPECT_EQ(before, textsWith(maskKey(16)));
  EXPECT_EQ("{\"mask\":\"16\",\"SEND_BIN_PROGRESS\":\"255\"}", before.back());
  EXPECT_EQ(0, reboots.count());
}
