// Reports at each period whether the two USB controllers and the SD slot have a block device, as
// code messages to the daemon's node. threadBody waits on the looper's descriptor; a timeout or a
// command other than "exit" leads to checkStorage. stop asks the looper to exit and waits for
// markDone.
#define LOG_TAG "MicomLinkDaemon"
#include <vlink/MicomLinkDaemon.h>

#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/pathroot.h>
#include <log/log.h>

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const char* const kUsbControllers[2] = {"/dev/block/platform/qvr-dwc3.0",
                                        "/dev/block/platform/qvr-ehci"};

// True when the folder holds an entry that is neither a folder nor hidden.
bool holdsDevice(const char* systemDir) {
  std::string dir = hu::path(systemDir);
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems give no type, so stat is asked. If that fails, the entry counts as a
    // device.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

StorageMonitor::StorageMonitor(int periodMs)
    : mLooper(static_cast<INodeLooper*>(this)), mPeriodMs(periodMs) {}

StorageMonitor::~StorageMonitor() {
  stop();
}

int StorageMonitor::looperCallback(const char* command) { return checkStorage(command); }

int StorageMonitor::checkStorage(const char* command) {
  (void)command;
  for (int index = 0; index < 2; index++) {
    // The state is sent on every check, changed or not: 100 or 101 with the controller's index as
    // a second word, while the SD card's 102 or 103 goes alone.
    int32_t words[2] = {holdsDevice(kUsbControllers[index]) ? 100 : 101, index};
    NodeNetwork::sendNodeMessage(MicomLinkDaemon::kNodeName, words, sizeof words, NBUS_MSG_NOTIFY);
  }
  struct stat st;
  int32_t sd = stat(hu::path("/dev/block/mmcblk1").c_str(), &st) == 0 ? 102 : 103;
  NodeNetwork::sendNodeMessage(MicomLinkDaemon::kNodeName, &sd, sizeof sd, NBUS_MSG_NOTIFY);
  return 0;
}

// False means the time ran out and the thread may still be using this object.
bool StorageMonitor::stop(int timeoutMs) {
  if (!isRunning()) return true;
  mLooper.exit();
  return waitDone(timeoutMs);
}

void StorageMonitor::threadBody() {
  // The looper's wait, with the period taken from the clock seam.
  bool running = true;
  while (running) {
    struct pollfd p = {mLooper.getReadFd(), POLLIN, 0};
    int r = hu_dev_poll(&p, 1, mPeriodMs);
    // A poll error or a descriptor without input is handled like a timeout.
    if (r <= 0 || !(p.revents & POLLIN)) {
      looperCallback("tout");
      continue;
    }
    char buf[64];
    ssize_t n = read(mLooper.getReadFd(), buf, sizeof buf);
    // One read may hold several four-byte commands. A shorter rest is ignored, a failed read (-1)
    // runs no round, and commands behind "exit" are dropped.
    for (ssize_t i = 0; i + 4 <= n; i += 4) {
      if (memcmp(buf + i, "exit", 4) == 0) {
        running = false;
        break;
      }
      looperCallback(buf + i);
    }
  }
  markDone();
}
