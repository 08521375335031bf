// Links the vehicle's micro-controller with the applications on the node bus. Entries in the
// buffer wake the looper, whose callback turns them into JSON texts and posts them through the
// notifier. Commands come the other way: those that use the serial line wait in a queue for a
// thread of their own, the others run on the bus thread. Until a sync command sets mReady,
// buffered entries are not published, and two kinds of key go to the kernel's input device
// instead. mMutex guards the reported state and stays held while its text is queued, so messages
// leave in the order of the changes.
#define LOG_TAG "MicomLinkDaemon"
#include <vlink/MicomLinkDaemon.h>

#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/command.h>
#include <hu/devfile.h>
#include <hu/fixedfile.h>
#include <hu/pathroot.h>
#include <hu/peercheck.h>
#include <log/log.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr const char* kMiscCtrl = "/dev/ruv_misc_ctrl";
constexpr const char* kKeyDevice = "/dev/external-input";
constexpr unsigned long kUsbControlRequest = 0xC0107483;
constexpr unsigned long kPinReadRequest = 0x80107400;
constexpr unsigned long kKeyRequest = 0x1000;
constexpr long kFirmwareMinSize = 4096;
constexpr int kTextSize = 513;
// What is still queued for "svc.micom" at a stop goes out within this.
constexpr int kNotifyStopMs = 500;

// Bus data has no promised alignment, so the word is copied out, in the machine's own byte order.
uint32_t word(const unsigned char* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

}  // namespace

// The buffer takes the looper and the thread takes the buffer, so the class must declare these
// members in that order: C++ initialises members as declared, not as listed here. mLastDirection
// starts at 1 so that a climate report has a direction in the range 1 to 10 even before a valid
// one came.
MicomLinkDaemon::MicomLinkDaemon()
    : mNotifier(new NotifySender(kNotifyNode)),
      mLooper(new NodeLooper(static_cast<INodeLooper*>(this))),
      mBuffer(new MicomBuffer(mLooper)),
      mThread(new MicomThread(mBuffer)),
      mAdapter(NodeBus::createLocalNodeAdapter(kNodeName, static_cast<INode*>(this))),
      mService(NodeBus::getDefaltServiceInterface()),
      mMonitor(new StorageMonitor(500)),
      mMutex(Lock::createMutex()),
      mKeyFd(-1),
      mReady(0),
      mBootCompleted(0),
      mLastDirection(1),
      mRvmView(0),
      mRvmType(0),
      mClimateSupported(0),
      mUsb{0, 0},
      mSd(0),
      mStarted(false),
      mShutdown(false) {}

// shutdown comes first, to stop the threads while the objects they use still exist. After that
// each user goes before what it uses: the thread before the buffer, the buffer before the looper.
// The shared device goes last, as the dispatch thread holds a pointer to it.
MicomLinkDaemon::~MicomLinkDaemon() {
  shutdown();
  delete mMonitor;
  delete mService;
  delete mAdapter;
  delete mThread;
  delete mBuffer;
  delete mLooper;
  delete mNotifier;
  if (mKeyFd >= 0) hu_dev_close(mKeyFd);
  Lock::deleteMutex(mMutex);
  MicomLinkDevice::destroyInstance();
}

// Gives 1 when running, 0 when it stays idle for a pending update check and -1 when a needed part
// cannot start. Receivers come up before sources: the notifier and the line thread before the
// node, the node before the dispatch thread and the storage monitor.
int MicomLinkDaemon::start() {
  if (mStarted) return 1;
  // The updater's folder is not this daemon's: only a regular file there
  // counts, a link is not opened through (nor a fifo waited on).
  int check = hu_fixed_open(hu::path("/cache/recovery/update_check").c_str(), O_RDONLY, 0,
                            HU_FIXED_ANY_OWNER | HU_FIXED_KEEP_LINK);
  if (check >= 0) {
    // An update check is pending: stay idle.
    close(check);
    return 0;
  }
  // Set only past the update check, so an idle start leaves it false and a later call can try
  // again.
  mStarted = true;
  // Without its line the daemon has nothing to serve: end, so init starts
  // it again and the line is opened anew.
  if (!mThread->device()->isOpen()) {
    ALOGE("Micom TTY not open: vehiclelinkd ends");
    return -1;
  }
  // Without its sender nothing the controller says reaches the
  // applications: end, so init starts it again.
  if (mNotifier->start() != 0) {
    ALOGE("no sender for %s: vehiclelinkd ends", kNotifyNode);
    return -1;
  }
  {
    // Before the node listens: the first command may use the line.
    std::lock_guard<std::mutex> lk(mLineMu);
    try {
      mLineThread = std::thread([this] { lineCommandMain(); });
      mLineRunning = true;
    } catch (const std::system_error&) {
      ALOGE("no line-command thread: line commands run on the bus thread");
    }
  }
  if (mAdapter->run() != 0) {
    // Without its node nobody reaches the link: end, so init starts it again.
    ALOGE("node %s cannot listen", kNodeName);
    return -1;
  }
  ALOGI("Join to nodebus");
  // Unjoined, the bus service neither lists the node nor passes it what is
  // broadcast: end, so init starts it again.
  if (mService->join(mAdapter) != 0) {
    ALOGE("node %s not joined to the bus: vehiclelinkd ends", kNodeName);
    return -1;
  }
  ALOGI("Start Micom Thread");
  mThread->setThreadName("micom_dispatch_thread");
  // The link and the storage reports are what the daemon is for: one that
  // cannot run ends it rather than leave it answering with neither.
  if (int r = mThread->start(); r != 0) {
    ALOGE("Micom Thread not started (%s): vehiclelinkd ends", strerror(r));
    return -1;
  }
  if (int r = mMonitor->start(); r != 0) {
    ALOGE("Storage monitor not started (%s): vehiclelinkd ends", strerror(r));
    return -1;
  }
  char value[PROPERTY_VALUE_MAX] = {0};
  property_get("persist.sys.support.climate", value, "0");
  // A missing property reads as "0"; any positive number counts as supported.
  mClimateSupported = atoi(value) > 0 ? 1 : 0;
  ALOGI("Ready to run vehiclelinkd");
  return 1;
}

// Only -1 from start ends the daemon here. On 0, the idle case, it still waits in the looper, so
// the process stays alive without opening its services.
int MicomLinkDaemon::run() {
  if (start() < 0) return -1;
  if (!mShutdown) mLooper->wait(-1);
  return 0;
}

// The sources stop before the sinks. The monitor ends first, then the device is closed so that the
// dispatch thread can finish within 3 seconds, then the line queue, the node and the looper. The
// notifier comes last, so what the earlier steps still post can be queued and sent.
void MicomLinkDaemon::shutdown() {
  // Only the first caller goes on. A second one, such as the destructor after an explicit
  // shutdown, returns at once.
  if (mShutdown.exchange(true)) return;
  mMonitor->stop();
  mThread->device()->close();
  mThread->waitDone(3000);
  // The closed line ends a command's wait at once.
  stopLineCommands();
  mAdapter->stop(3000);
  mLooper->exit();
  mNotifier->stop(kNotifyStopMs);
}

void MicomLinkDaemon::exitLoop() { mLooper->exit(); }

bool MicomLinkDaemon::ready() {
  pthread_mutex_lock(mMutex);
  bool r = mReady != 0;
  pthread_mutex_unlock(mMutex);
  return r;
}

// A wake-up with a null command or any other than "exit" delivers the entries that are new since
// the last take. "exit" delivers nothing.
int MicomLinkDaemon::looperCallback(const char* command) {
  if (command && memcmp(command, "exit", 4) == 0) return 0;
  flushNotifications(1);
  return 0;
}

int MicomLinkDaemon::nodeCallback(void* data, unsigned length, int type) {
  return handleNodeMessage(data, length, type);
}

// ---- notifications

void MicomLinkDaemon::flushNotifications(int fill) {
  // fill 0 is the sync's full report: device states first, then each stored entry, those already
  // delivered included. Any other value takes fresh entries only.
  if (fill == 0) sendDeviceStatus(true, -1);
  NBUS_CMD* list = nullptr;
  int count = mBuffer->takeEntries(&list, fill != 0);
  for (int i = 0; i < count; i++) deliverNotification(list[i], fill != 0);
  // takeEntries hands over an array made with new[], or null when there was nothing, which
  // delete[] accepts.
  delete[] list;
}

// Before the sync nobody is there to read the JSON, so two kinds of key are injected into the
// kernel's input device and the rest is passed over here. Nothing is lost by that: the buffer
// keeps the data of a taken entry, and the sync's full report picks it up.
void MicomLinkDaemon::deliverNotification(NBUS_CMD& entry, int fresh) {
  if (ready()) {
    sendNotification(entry, fresh);
    return;
  }
  if (!entry.data || entry.size < MICOM_FRAME_SIZE) return;
  if (entry.type == MICOM_NOTIFY_KNOB_KEY) injectKnobKey(entry.data);
  else if (entry.type == MICOM_NOTIFY_SWC_KEY) injectSwcKey(entry.data);
}

void MicomLinkDaemon::sendNotification(NBUS_CMD& entry, int fresh) {
  // The cases below index bytes as far as b[13], so an entry shorter than a frame is dropped
  // whole.
  if (!entry.data || entry.size < MICOM_FRAME_SIZE) return;
  const int mask = entry.type;
  const unsigned char* b = entry.data;
  // Keys and the show request are momentary events. Repeating a stored one in the sync's full
  // report would replay an old press, perhaps one already injected, so only fresh ones pass.
  if (!fresh && (mask == MICOM_NOTIFY_CLIMATE_SHOW || mask == MICOM_NOTIFY_SWC_KEY ||
                 mask == MICOM_NOTIFY_HW_KEY || mask == MICOM_NOTIFY_KNOB_KEY))
    return;
  // The arrival of a climate frame shows that the car has climate data, so support is stored and
  // announced ahead of the first climate report. This stays before the lock, since postJson takes
  // mMutex itself.
  if (mask == MICOM_NOTIFY_CLIMATE && !mClimateSupported) sendClimateSupport(1, 1);

  char text[kTextSize];
  // An empty text marks a mask that no case handles; nothing is posted for it.
  text[0] = 0;
  pthread_mutex_lock(mMutex);
  switch (mask) {
    case MICOM_NOTIFY_CLIMATE: {
      int dir = b[1] >> 4;
      // The high half of b[1] is the direction, the low half the fan speed plus one. 0x35 reports
      // direction 3 and speed 4; 0xF5 gives 15, out of range, so the last valid direction is
      // reported again.
      if (dir >= 1 && dir <= 10) mLastDirection = dir;
      int tempMode = (b[10] >> 4) & 3;
      // In mode 2 the unit sits in bits 2 and 3 of b[10], because b[11] then carries the rear fan
      // and off state. b[10] = 0x24 gives mode 2 and unit 1. In the other modes b[11] is the unit
      // itself.
      int tempUnit = tempMode == 2 ? (b[10] >> 2) & 3 : b[11];
      float d = 0.0f, p = 0.0f, r = 0.0f;
      if (tempMode == 2) {
        if (tempUnit == 1) {
          // Unit 1 counts steps of 0.5 from 14, so 17 becomes 22.5.
          d = 14 + b[3] * 0.5f;
          p = 14 + b[4] * 0.5f;
          r = 14 + b[12] * 0.5f;
        } else if (tempUnit == 2) {
          // Unit 2 reads other bytes and counts whole steps from 56, so 16 becomes 72.0. A unit
          // other than 1 or 2 leaves the temperatures at 0.0.
          d = (float)(b[5] + 56);
          p = (float)(b[6] + 56);
          r = (float)(b[13] + 56);
        }
      } else if (b[11] == 1) {
        // Outside mode 2, unit 1 is in tenths above 15: 70 becomes 22.0. Unit 2 is taken as it is,
        // and the rear temperature stays 0.0.
        d = b[3] / 10.0f + 15;
        p = b[4] / 10.0f + 15;
      } else if (b[11] == 2) {
        d = (float)b[5];
        p = (float)b[6];
      }
      // The rear fan and off fields are read only in mode 2: b[11] = 0x34 gives speed 2 and off 1,
      // any other mode gives 0 for both. UPDATE is 1 for a fresh entry and 0 for one repeated by
      // the sync, so a receiver can tell them apart.
      snprintf(text, sizeof text,
               "{\"mask\":\"%d\",\"BDIRECTION\":\"%d\",\"BFAN_SPEED\":\"%d\",\"SELF_DIAG\":\"%d\","
               "\"D_TEMP\":\"%3.1f\",\"P_TEMP\":\"%3.1f\",\"DIAG_MODE\":\"%d\",\"AIRCON\":\"%d\","
               "\"AUTOMODE\":\"%d\",\"AIRMODE\":\"%d\",\"SYNC\":\"%d\",\"OFF\":\"%d\","
               "\"DEFROSTER\":\"%d\",\"ADS\":\"%d\",\"AUTODEFOG\":\"%d\",\"DUALMODE\":\"%d\","
               "\"IONCLEAN\":\"%d\",\"TEMPMODE\":\"%d\",\"TEMPUNIT\":\"%d\",\"REAR_D_TEMP\":\"%3.1f\","
               "\"REAR_BFAN_SPEED\":\"%d\",\"REAR_OFF\":\"%d\",\"UPDATE\":\"%d\"}",
               mask, mLastDirection, (b[1] & 0x0F) - 1, b[2], d, p, (b[7] >> 6) & 3,
               (b[7] >> 4) & 3, (b[7] >> 2) & 3, b[7] & 3, b[8] >> 4, b[8] & 0x0F,
               (b[9] >> 6) & 3, (b[9] >> 4) & 3, (b[9] >> 2) & 3, b[9] & 3, (b[10] >> 6) & 3,
               tempMode, tempUnit, r, tempMode == 2 ? (b[11] >> 4) - 1 : 0,
               tempMode == 2 ? (b[11] >> 2) & 3 : 0, fresh ? 1 : 0);
      break;
    }
    case MICOM_NOTIFY_CAR_STATUS:
      snprintf(text, sizeof text,
               "{\"mask\":\"%d\",\"CAR_STATUS_DOOR_LOCK\":\"%d\",\"CAR_STATUS_DOOR_OPEN\":\"%d\","
               "\"CAR_STATUS_ALT\":\"%d\",\"CAR_STATUS_P_BRAKE\":\"%d\",\"CAR_STATUS_C_DETENT\":\"%d\"}",
               mask, b[2], b[3], b[4], b[5], b[6]);
      break;
    case MICOM_NOTIFY_CLIMATE_SHOW:
      snprintf(text, sizeof text, "{\"mask\":\"%d\",\"CLIMATE_SHOW_OSD\":\"%d\"}", mask, b[2]);
      break;
    case MICOM_NOTIFY_PROGRESS:
      snprintf(text, sizeof text, "{\"mask\":\"%d\",\"SEND_BIN_PROGRESS\":\"%d\"}", mask, b[1]);
      break;
    case MICOM_NOTIFY_SWC_KEY:
      // b[4] to b[6] hold two keys each, one per half byte: b[4] = 0x21 reports WHKEY_HFON 2 and
      // WHKEY_HFOFF 1.
      snprintf(text, sizeof text,
               "{\"mask\":\"%d\",\"WHKEY_VOLUP\":\"%d\",\"WHKEY_VOLDOWN\":\"%d\",\"WHKEY_HFON\":\"%d\","
               "\"WHKEY_HFOFF\":\"%d\",\"WHKEY_MODE\":\"%d\",\"WHKEY_MUTE\":\"%d\","
               "\"WHKEY_SEEKUP\":\"%d\",\"WHKEY_SEEKDOWN\":\"%d\",\"WHKEY_VOICEREG\":\"%d\"}",
               mask, b[2], b[3], b[4] >> 4, b[4] & 0x0F, b[5] >> 4, b[5] & 0x0F, b[6] >> 4,
               b[6] & 0x0F, b[7]);
      break;
    case MICOM_NOTIFY_HW_KEY:
      snprintf(text, sizeof text,
               "{\"mask\":\"%d\",\"HWKEY_RADIO\":\"%d\",\"HWKEY_MEDIA\":\"%d\",\"HWKEY_PHONE\":\"%d\","
               "\"HWKEY_SEEK\":\"%d\",\"HWKEY_TRACK\":\"%d\",\"HWKEY_MAP\":\"%d\",\"HWKEY_INFO\":\"%d\","
               "\"HWKEY_SETUP\":\"%d\",\"HWKEY_CUSTOM\":\"%d\",\"HWKEY_NAV\":\"%d\"}",
               mask, b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
      break;
    case MICOM_NOTIFY_KNOB_KEY:
      snprintf(text, sizeof text,
               "{\"mask\":\"%d\",\"HWKEY_POWER\":\"%d\",\"HWKEY_KNOBRIGHT\":\"%d\","
               "\"HWKEY_KNOBLEFT\":\"%d\",\"HWKEY_ENTER\":\"%d\",\"HWKEY_TUNEUP\":\"%d\","
               "\"HWKEY_TUNEDOWN\":\"%d\"}",
               mask, b[2], b[3], b[4], b[5], b[6], b[7]);
      break;
    case MICOM_NOTIFY_AVM:
      // A view above 22 is reported as 0. The door fields are two-bit groups of b[6] reduced to 0
      // or 1: 0x54 is at least 64, so the driver's door is open, and the next two groups are both
      // 1, so the assistant's door and the trunk are open too.
      snprintf(text, sizeof text,
               "{\"mask\":\"%d\",\"AVM_VIEW\":\"%d\",\"AVM_DISP_MSG\":\"%d\",\"AVM_H_DIR_OPTION\":\"%d\","
               "\"AVM_BACKWARN_OPTION\":\"%d\",\"AVM_BTN_SHOW\":\"%d\",\"AVM_REARVIEW_OPTION\":\"%d\","
               "\"AVM_FRONTVIEW_OPTION\":\"%d\",\"DRIVER_DOOR_OPEN\":\"%d\",\"ASSIST_DOOR_OPEN\":\"%d\","
               "\"TRUNK_OPEN\":\"%d\",\"MIRROR_STATUS\":\"%d\"}",
               mask, b[2] <= 22 ? b[2] : 0, b[3], (b[4] >> 4) & 1, (b[4] >> 5) & 1,
               (b[4] & 0x0F) ? 1 : 0, b[5] >> 4, b[5] & 0x0F, b[6] >= 64 ? 1 : 0,
               ((b[6] >> 4) & 3) ? 1 : 0, ((b[6] >> 2) & 3) ? 1 : 0, (b[7] >> 4) == 1 ? 1 : 0);
      break;
    case MICOM_NOTIFY_RVM:
      // Kept so that MICOM_CMD_RVM_CURRENT_VIEW can answer at once, without asking the controller.
      mRvmView = b[2];
      mRvmType = b[3];
      snprintf(text, sizeof text, "{\"mask\":\"%d\",\"RVM_VIEW\":\"%d\",\"RVM_TYPE\":\"%d\"}", mask,
               b[2], b[3]);
      break;
    case MICOM_NOTIFY_DRIVE_MODE:
      snprintf(text, sizeof text, "{\"mask\":\"%d\",\"DRIVE_MODE\":\"%d\"}", mask, b[12]);
      break;
    case MICOM_NOTIFY_TEMPERATURE:
      // The high byte comes first: b[2] = 1 and b[3] = 44 give 300.
      snprintf(text, sizeof text, "{\"mask\":\"%d\",\"CPU_TEMP\":\"%d\"}", mask, b[2] * 256 + b[3]);
      break;
    case MICOM_NOTIFY_IRDA:
      snprintf(text, sizeof text, "{\"mask\":\"%d\",\"IRDA_DATA\":\"%d\"}", mask, b[2] * 256 + b[3]);
      break;
    default:
      break;
  }
  if (text[0]) postJsonLocked(text);
  pthread_mutex_unlock(mMutex);
}

// With store set, the flag is also written to the property and to mClimateSupported; the sync
// passes 0 to announce the present value only. The caller must not hold mMutex, because postJson
// takes it.
void MicomLinkDaemon::sendClimateSupport(int support, int store) {
  if (store) {
    // Settings read at the next start: written again until they hold.
    hu_property_set_state("persist.sys.support.climate", support ? "1" : "0");
    mClimateSupported = support ? 1 : 0;
  }
  char text[kTextSize];
  snprintf(text, sizeof text, "{\"mask\":\"%d\",\"CLIMATE_SUPPORT\":\"%d\"}",
           MICOM_NOTIFY_CLIMATE_SUPPORT, support);
  postJson(text);
}

// The caller holds mMutex, which keeps the queue in the order of the state changes. post does not
// wait for the receiver, so the lock is held briefly. A message refused during a stop is lost, as
// its result is not looked at.
void MicomLinkDaemon::postJsonLocked(const char* text) {
  mNotifier->post(text, (unsigned)strlen(text), NBUS_MSG_NOTIFY);
}

void MicomLinkDaemon::postJson(const char* text) {
  pthread_mutex_lock(mMutex);
  postJsonLocked(text);
  pthread_mutex_unlock(mMutex);
}

// Goes straight to the toast node instead of through mNotifier, which serves one node only. The
// text is put into the JSON as it is, so it must contain no quotes or backslashes.
int MicomLinkDaemon::sendToast(int id, const char* text) {
  char buf[512];
  int n = snprintf(buf, sizeof buf, "{\"id\":\"%d\",\"text\":\"%s\"}", id, text ? text : "");
  if (n < 0) return -1;
  // snprintf returns the length the whole text would have had: 600 becomes 511, the bytes really
  // in buf without the final zero.
  if (n >= (int)sizeof buf) n = (int)sizeof buf - 1;
  return NodeNetwork::sendNodeMessage(kToastNode, buf, (unsigned)n, NBUS_MSG_TEXT);
}

// Full: the sync's report of all three devices. Otherwise one change:
// which 0/1 is a USB controller, 2 the SD card. Daemon mutex held for one change.
void MicomLinkDaemon::sendDeviceStatus(bool full, int which) {
  char text[kTextSize];
  if (full) pthread_mutex_lock(mMutex);
  for (int i = 0; i < 3; i++) {
    if (!full && i != which) continue;
    if (i < 2) {
      snprintf(text, sizeof text, "{\"mask\":\"%d\", \"status\":\"%d\", \"index\":\"%d\"}",
               MICOM_NOTIFY_USB_STATUS, mUsb[i], i);
      if (full) ALOGD("USB Device Status: %s", text);
      else ALOGD("USB Device Status Report: %s", text);
    } else {
      snprintf(text, sizeof text, "{\"mask\":\"%d\", \"status\":\"%d\"}",
               MICOM_NOTIFY_SDCARD_STATUS, mSd);
      if (full) ALOGD("SDCARD Device Status: %s", text);
      else ALOGD("SDCARD Device Status Report: %s", text);
    }
    postJsonLocked(text);
  }
  if (full) pthread_mutex_unlock(mMutex);
}

// ---- keys before the bus side is ready

int MicomLinkDaemon::injectKey(const ExternalKeyRecord& record) {
  // The device is opened at the first key and kept open. After a failed request it is closed and
  // mKeyFd reset, so that key is lost but the next one opens the device again.
  if (mKeyFd < 0) {
    mKeyFd = hu_dev_open(kKeyDevice, O_RDWR | O_CLOEXEC);
    if (mKeyFd < 0) {
      ALOGE("Cannot open kernel external input key device");
      return -1;
    }
  }
  unsigned char rec[2] = {record.code, record.value};
  if (hu_dev_ioctl(mKeyFd, kKeyRequest, rec) < 0) {
    ALOGE("External input keyboard device ioctl error");
    hu_dev_close(mKeyFd);
    mKeyFd = -1;
    return -1;
  }
  return 0;
}

// Only the first non-zero field is injected, as one record with the field as its value: f[3] = 3
// sends code 0x20 with value 3.
int MicomLinkDaemon::injectKnobKey(const unsigned char* f) {
  if (f[2]) return injectKey({0x10, f[2]});
  if (f[3]) return injectKey({0x20, f[3]});
  if (f[4]) return injectKey({0x21, f[4]});
  return 0;
}

// Unlike the knob, a count here becomes that many records of value 1: f[2] = 3 sends code 0x20
// three times. f[3] is looked at only when f[2] is 0, and the first failed record ends the series.
int MicomLinkDaemon::injectSwcKey(const unsigned char* f) {
  unsigned char code = 0, times = 0;
  if (f[2]) {
    code = 0x20;
    times = f[2];
  } else if (f[3]) {
    code = 0x21;
    times = f[3];
  }
  for (int i = 0; i < times; i++)
    if (injectKey({code, 1}) < 0) return -1;
  return 0;
}

// ---- bus messages

int MicomLinkDaemon::handleNodeMessage(void* data, unsigned length, int type) {
  if (!data) return -1;
  uid_t uid = 0;
  pid_t pid = 0;
  // When the sender cannot be told, uid keeps its initial 0, which is root's number. It means
  // nothing without haveUid, so the two must travel together.
  const bool haveUid = mAdapter->getSenderCredentials(&uid, &pid) == 0;
  if (type == NBUS_MSG_NOTIFY) {
    // Storage codes come from this daemon's own monitor; another process
    // could make it report a stick or card that is not there.
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // A message too short for a code is checked as -1, which serves the refusal's log line;
    // handleStorageCode drops it if it passes.
    if (!storageCodeAllowed(length >= 4 ? (int)word(bytes) : -1, uid, pid, haveUid)) return 0;
    handleStorageCode(bytes, length);
    return 0;
  }
  if (type == NBUS_MSG_COMMAND) {
    // The copy ends at the first zero byte or at length, whichever comes first, so handleCommand
    // gets a terminated text even when the message has no zero.
    std::string text(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), length));
    return handleCommand(text.c_str(), uid, haveUid);
  }
  return 0;
}

// Codes 100 and 101 attach and detach the USB controller whose index is in the second word; 102
// and 103 do so for the SD card. Only a change counts: a second 100 for index 0 finds mUsb[0] at 1
// and reports nothing. Before the sync no code has an effect.
void MicomLinkDaemon::handleStorageCode(const unsigned char* data, unsigned length) {
  if (length < 4) return;
  const uint32_t code = word(data);
  int which = -1;
  pthread_mutex_lock(mMutex);
  if (mReady) {
    if ((code == 100 || code == 101) && length >= 8) {
      uint32_t index = word(data + 4);
      // The index is unsigned, so a negative number arrives as a huge one and this single test
      // keeps it inside mUsb.
      if (index < 2) {
        if (code == 100 && mUsb[index] == 0) {
          ALOGD("USB%u Device Status Notification: ATTACHED", index);
          mUsb[index] = 1;
          which = (int)index;
        } else if (code == 101 && mUsb[index] == 1) {
          mUsb[index] = 0;
          ALOGD("USB%u Device Status Notification: DETACHED", index);
          which = (int)index;
        }
      }
    } else if (code == 102 && mSd == 0) {
      ALOGD("SDCARD Device Status Notification: ATTACHED");
      mSd = 1;
      which = 2;
    } else if (code == 103 && mSd == 1) {
      mSd = 0;
      ALOGD("SDCARD Device Status Notification: DETACHED");
      which = 2;
    }
  }
  // Still under the mutex, so the report matches the state just stored and two changes cannot swap
  // places.
  if (which >= 0) sendDeviceStatus(false, which);
  pthread_mutex_unlock(mMutex);
}

// With no default case, a compiler's switch warnings can point out a command missing here. Codes
// outside the enum end at "unknown".
const char* micomCommandName(int code) {
  switch (static_cast<MicomCommand>(code)) {
    case MICOM_CMD_SYNC:
      return "MICOM_CMD_SYNC";
    case MICOM_CMD_UPDATE_FIRMWARE:
      return "MICOM_CMD_UPDATE_FIRMWARE";
    case MICOM_CMD_POWER:
      return "MICOM_CMD_POWER";
    case MICOM_CMD_CLIMATE_UNSUPPORTED:
      return "MICOM_CMD_CLIMATE_UNSUPPORTED";
    case MICOM_CMD_BOOT_COMPLETED:
      return "MICOM_CMD_BOOT_COMPLETED";
    case MICOM_CMD_MIC_ACTIVITY:
      return "MICOM_CMD_MIC_ACTIVITY";
    case MICOM_CMD_RVM_CAMERA_OFF:
      return "MICOM_CMD_RVM_CAMERA_OFF";
    case MICOM_CMD_FAN_CONTROL:
      return "MICOM_CMD_FAN_CONTROL";
    case MICOM_CMD_RVM_CURRENT_VIEW:
      return "MICOM_CMD_RVM_CURRENT_VIEW";
    case MICOM_CMD_IRDA_DATA:
      return "MICOM_CMD_IRDA_DATA";
    case MICOM_CMD_TEMP_STATUS:
      return "MICOM_CMD_TEMP_STATUS";
    case MICOM_CMD_CHANGE_AUX_REMOTE_OUT:
      return "MICOM_CMD_CHANGE_AUX_REMOTE_OUT";
    case MICOM_CMD_NEC_REVERSE:
      return "MICOM_CMD_NEC_REVERSE";
    case MICOM_CMD_USB_CONTROL:
      return "MICOM_CMD_USB_CONTROL";
    case MICOM_CMD_AMP_POWER_OFF:
      return "MICOM_CMD_AMP_POWER_OFF";
    case MICOM_CMD_GET_IOCTL:
      return "MICOM_CMD_GET_IOCTL";
    case MICOM_CMD_AVM_CAL:
      return "MICOM_CMD_AVM_CAL";
    case MICOM_CMD_AVM_FRONTVIEW_OPTION:
      return "MICOM_CMD_AVM_FRONTVIEW_OPTION";
    case MICOM_CMD_AVM_REARVIEW_OPTION:
      return "MICOM_CMD_AVM_REARVIEW_OPTION";
    case MICOM_CMD_AVM_OPTION:
      return "MICOM_CMD_AVM_OPTION";
    case MICOM_CMD_AVM_POINT:
      return "MICOM_CMD_AVM_POINT";
    case MICOM_CMD_AVM_SELECTED_MENU:
      return "MICOM_CMD_AVM_SELECTED_MENU";
    case MICOM_CMD_AVM_CAMERA_OFF:
      return "MICOM_CMD_AVM_CAMERA_OFF";
  }
  return "unknown";
}

// The commands named here skip the uid check in handleCommand, so one may be added only if it
// changes nothing.
bool micomCommandReadOnly(int code) {
  return code == MICOM_CMD_RVM_CURRENT_VIEW || code == MICOM_CMD_GET_IOCTL;
}

// Decides which thread runs a command: true sends it to the line queue, false leaves it on the bus
// thread. A new command that talks to the controller and waits belongs here, or it would hold up
// the other bus clients.
bool micomCommandUsesLine(int code) {
  switch (code) {
    case MICOM_CMD_UPDATE_FIRMWARE:
    case MICOM_CMD_MIC_ACTIVITY:
    case MICOM_CMD_RVM_CAMERA_OFF:
    case MICOM_CMD_FAN_CONTROL:
    case MICOM_CMD_IRDA_DATA:
    case MICOM_CMD_TEMP_STATUS:
    case MICOM_CMD_NEC_REVERSE:
    case MICOM_CMD_AMP_POWER_OFF:
      return true;
    default:
      // The AVM commands are taken as one range, so a code placed between these two ends is queued
      // as well.
      return code >= MICOM_CMD_AVM_CAL && code <= MICOM_CMD_AVM_CAMERA_OFF;
  }
}

// True means accepted, not carried out: the command's own result never reaches the sender.
bool MicomLinkDaemon::queueLineCommand(int code, int option) {
  {
    std::lock_guard<std::mutex> lk(mLineMu);
    if (mLineRunning && !mLineStop) {
      // A full queue refuses the new command and keeps the older ones, whose senders were already
      // told they were accepted.
      if (mLineQueue.size() >= kLineQueueMax) {
        ALOGE("Command %d (%s) dropped: %zu line commands wait", code, micomCommandName(code), mLineQueue.size());
        return false;
      }
      mLineQueue.emplace_back(code, option);
      mLineCv.notify_one();
      return true;
    }
  }
  // No thread (it could not start, or the daemon stops): here, as before.
  if (!mShutdown) runCommand(code, option);
  return true;
}

// Takes one command at a time in order of arrival, so two never share the line from this queue. A
// stop is looked at before the queue, so waiting commands are not run once it begins.
void MicomLinkDaemon::lineCommandMain() {
  std::unique_lock<std::mutex> lk(mLineMu);
  for (;;) {
    mLineCv.wait(lk, [this] { return mLineStop || !mLineQueue.empty(); });
    if (mLineStop) break;
    auto [code, option] = mLineQueue.front();
    mLineQueue.pop_front();
    // Released while the command runs, as it may wait for the controller; otherwise
    // queueLineCommand would block the bus thread for as long.
    lk.unlock();
    runCommand(code, option);
    lk.lock();
  }
}

// The flag is set under the lock, so the thread cannot miss it between its test and its wait. The
// join lasts until the running command returns, which is why shutdown closes the device first. It
// must not be called from the line thread, which cannot join itself.
void MicomLinkDaemon::stopLineCommands() {
  {
    std::lock_guard<std::mutex> lk(mLineMu);
    mLineStop = true;
    if (!mLineQueue.empty()) ALOGD("%zu line commands dropped at the stop", mLineQueue.size());
    mLineQueue.clear();
  }
  mLineCv.notify_one();
  if (mLineThread.joinable()) mLineThread.join();
}

// This process passes by its pid, whatever its uid. Others need a uid on the property's list, and
// a sender without credentials is refused.
bool MicomLinkDaemon::storageCodeAllowed(int code, uid_t uid, pid_t pid, bool haveUid) {
  if (haveUid && pid == getpid()) return true;
  char list[PROPERTY_VALUE_MAX] = {0};
  property_get(kAllowedUidsProp, list, "");
  if (haveUid && hu_uid_allowed(uid, list)) return true;
  ALOGE("Storage code %d from uid %d refused", code, haveUid ? (int)uid : -1);
  return false;
}

bool MicomLinkDaemon::commandAllowed(int code, uid_t uid, bool haveUid) {
  char list[PROPERTY_VALUE_MAX] = {0};
  // Read anew for each command, so a changed list counts from the next one without a restart.
  property_get(kAllowedUidsProp, list, "");
  if (haveUid && hu_uid_allowed(uid, list)) return true;
  ALOGE("Command %d (%s) from uid %d refused", code, micomCommandName(code), haveUid ? (int)uid : -1);
  return false;
}

// The pin name becomes part of the command text, so it must be a fixed name, as the callers here
// pass. "AMP_MUTE" with false runs "echo inactive > /sys/kernel/debug/iopin/output/AMP_MUTE".
void MicomLinkDaemon::setPin(const char* pin, bool active) {
  std::string line = std::string("echo ") + (active ? "active" : "inactive") +
                     " > /sys/kernel/debug/iopin/output/" + pin;
  hu_run_command(line.c_str());
}

// Reached from both the sync and the boot command, but acts once. The flag is tested and set in
// one hold of the mutex, so two callers cannot both pass. The buffer is emptied before the resync
// is asked for; the other way round, clearing could throw away the new answers.
void MicomLinkDaemon::bootCompleted() {
  pthread_mutex_lock(mMutex);
  bool already = mBootCompleted != 0;
  mBootCompleted = 1;
  pthread_mutex_unlock(mMutex);
  if (already) return;
  mBuffer->clearAll();
  mThread->requestResync();
}

void MicomLinkDaemon::power(int option) {
  char prefix[PROPERTY_VALUE_MAX] = {0};
  property_get("ro.ruv.version.prefix", prefix, "");
  // The length is tested first so that the comparison covers two real characters: with an empty
  // model strncmp would find every prefix equal.
  if (strlen(VLINK_LTE_MODEL) == 2 && strncmp(prefix, VLINK_LTE_MODEL, 2) == 0) {
    ALOGD("############# LTE POWER OFF ############");
    setPin("LTE_PWR_ON", false);
    hu_msleep(100);
  }
  // Any option but 0 switches the system off, also the -1 that stands for a command without an
  // option.
  if (option != 0) {
    ALOGD("############# SYSTEM POWER OFF ############");
    setPin("MCU_PWR_OFF", true);
  } else {
    ALOGD("############# CANCEL POWER OFF ############");
    setPin("MCU_PWR_OFF", false);
  }
}

// Checks the file and reports each refusal as toast 12, then passes only its size on. The
// descriptor is closed before the update starts.
void MicomLinkDaemon::updateFirmware() {
  std::string path = micomFirmwarePath();
  int fd = -1;
  // Anyone can bring the stick: only a regular file with one name there is
  // taken, a link is not read through.
  if (path.size() <= MICOM_FIRMWARE_PATH_MAX)
    fd = hu_fixed_open(hu::path(path).c_str(), O_RDONLY, 0, HU_FIXED_ANY_OWNER | HU_FIXED_KEEP_LINK);
  struct stat st;
  // The test is made on the opened descriptor, not on the path, so it covers the very file that
  // was opened. st is filled only when fstat succeeds, so its size may be read only after regular
  // has proved true.
  bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) close(fd);
  if (!regular) {
    ALOGE("Micom file open failed");
    sendToast(12, "Micom Firmware File Not Exist");
    return;
  }
  // 4095 bytes are refused, 4096 are accepted.
  if (st.st_size < kFirmwareMinSize) {
    ALOGE("Micom file is too small");
    sendToast(12, "Micom Firmware File Too Small");
    return;
  }
  if (st.st_size > MICOM_FIRMWARE_MAX_SIZE) {
    ALOGE("Micom file is too large");
    sendToast(12, "Micom Firmware File Too Large");
    return;
  }
  ALOGE("Micom file update started");
  sendToast(10, "Micom Firmware Update Started");
  mThread->startFirmwareUpdate((int)st.st_size);
}

int MicomLinkDaemon::controlUsb(int option) {
  int fd = hu_dev_open(kMiscCtrl, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    printf("file open error : %s (%s)\r\n", kMiscCtrl, strerror(errno));
    fflush(stdout);
    return -1;
  }
  // The option travels in the first of four words, the rest are zero.
  int32_t rec[4] = {option, 0, 0, 0};
  int r = hu_dev_ioctl(fd, kUsbControlRequest, rec);
  hu_dev_close(fd);
  return r;
}

int MicomLinkDaemon::readIoPin(int pin) {
  // The pin number travels in the request's low byte.
  if (pin < 0 || pin > 255) return -1;
  int fd = hu_dev_open(kMiscCtrl, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    printf("file open error : %s (%s)\r\n", kMiscCtrl, strerror(errno));
    fflush(stdout);
    return -1;
  }
  int32_t rec[4] = {0, 0, 0, 0};
  // Pin 5 makes the request 0x80107405. A number above 255 would spill into the request's other
  // bits, hence the range test above.
  int r = hu_dev_ioctl(fd, kPinReadRequest | (unsigned long)pin, rec);
  hu_dev_close(fd);
  // A negative result is the failure itself; otherwise the driver's answer is in the first word.
  // MICOM_CMD_GET_IOCTL reports either as the status.
  return r < 0 ? r : rec[0];
}

// The text is a code, or a code and an option joined by a dash: "12-3" gives 12 and 3, "12--3"
// gives 12 and -3, and "12" alone leaves the option at -1. The search starts at the second
// character so that a minus sign before the code is not taken for the separator; the test of
// text[0] keeps that start inside an empty text.
int MicomLinkDaemon::handleCommand(const char* text, uid_t uid, bool haveUid) {
  const char* dash = text[0] ? strchr(text + 1, '-') : nullptr;
  const int code = (int)strtol(text, nullptr, 10);
  int option = -1;
  // Read as 64 bits and cut to 32, so "4294967295" and "-1" give the same option. Packed values
  // such as the AVM point can thus be written unsigned.
  if (dash) option = (int)(uint32_t)strtoll(dash + 1, nullptr, 10);

  // Everything but the two reports changes the vehicle, the controller's
  // settings, the board or a stored value, and unknown codes are refused
  // too: a code added later is guarded until it is known to be harmless.
  if (!micomCommandReadOnly(code) && !commandAllowed(code, uid, haveUid)) return -1;
  // A command that waits for the controller holds up only the line: the
  // bus's other clients, the reports included, are answered meanwhile.
  if (micomCommandUsesLine(code)) return queueLineCommand(code, option) ? 0 : -1;
  runCommand(code, option);
  return 0;
}

// Runs on the line thread for queued commands and on the bus thread for the others, so two calls
// can overlap. State shared between them needs mMutex or an atomic.
void MicomLinkDaemon::runCommand(int code, int option) {
  // A missing option, -1, becomes 255 here.
  const int low = option & 0xFF;
  char json[kTextSize];
  switch (code) {
    case MICOM_CMD_SYNC:
      // The order matters. mReady must be set first, or the flush would treat the entries as keys
      // to inject; the flush must come before bootCompleted, which on its first call empties the
      // buffer.
      pthread_mutex_lock(mMutex);
      mReady = 1;
      pthread_mutex_unlock(mMutex);
      sendClimateSupport(mClimateSupported.load(), 0);
      flushNotifications(0);
      bootCompleted();
      break;
    case MICOM_CMD_UPDATE_FIRMWARE:
      ALOGI("Update Micom Firmware");
      updateFirmware();
      break;
    case MICOM_CMD_POWER:
      power(option);
      break;
    case MICOM_CMD_CLIMATE_UNSUPPORTED:
      // Not final: the next climate frame finds the flag at 0 and turns support on again through
      // sendNotification.
      hu_property_set_state("persist.sys.support.climate", "0");
      mClimateSupported = 0;
      mBuffer->clearAll();
      mThread->requestResync();
      break;
    case MICOM_CMD_BOOT_COMPLETED:
      ALOGD("MICOM_BOOT_COMPLETED");
      bootCompleted();
      break;
    case MICOM_CMD_MIC_ACTIVITY:
      ALOGD("MICOM_MIC_ACTIVITY : %d", option);
      mThread->sendMicActivity(option);
      break;
    case MICOM_CMD_RVM_CAMERA_OFF:
      ALOGD("MICOM_RVM_CAMERA_OFF");
      mThread->sendRvmCameraOff();
      break;
    case MICOM_CMD_FAN_CONTROL:
      ALOGD("MICOM_FAN_CONTROL : %d", low);
      mThread->sendFanControl(low);
      break;
    case MICOM_CMD_RVM_CURRENT_VIEW:
      ALOGD("MICOM_RVM_CURRENT_VIEW");
      pthread_mutex_lock(mMutex);
      snprintf(json, sizeof json, "{\"mask\":\"%d\",\"RVM_VIEW\":\"%d\",\"RVM_TYPE\":\"%d\"}",
               MICOM_NOTIFY_RVM, mRvmView, mRvmType);
      postJsonLocked(json);
      pthread_mutex_unlock(mMutex);
      break;
    case MICOM_CMD_IRDA_DATA: {
      uint32_t v = (uint32_t)option;
      ALOGD("MICOM_IRDA_DATA : 0x%02x, 0x%02x, 0x%02x, 0x%02x", (v >> 24) & 0xFF, (v >> 16) & 0xFF,
            (v >> 8) & 0xFF, v & 0xFF);
      mThread->sendIrdaData(option);
      break;
    }
    case MICOM_CMD_TEMP_STATUS:
      ALOGD("MICOM_TEMP_STATUS");
      mThread->sendTempStatus(low);
      break;
    case MICOM_CMD_CHANGE_AUX_REMOTE_OUT:
      ALOGD("############ MICOM_CHANGE_AUX_REMOTE_OUT ############");
      // Each pin follows one bit: option 2 makes AUX_REM_SEL active and AUX_REM_SEL1 inactive.
      setPin("AUX_REM_SEL", (option & 2) != 0);
      setPin("AUX_REM_SEL1", (option & 1) != 0);
      break;
    case MICOM_CMD_NEC_REVERSE:
      ALOGD("MICOM_NEC_REVERSE : %d", low);
      mThread->sendNecReverse(low);
      break;
    case MICOM_CMD_USB_CONTROL:
      ALOGD("MICOM_USB_CONTROL : %d", option);
      controlUsb(option);
      break;
    case MICOM_CMD_AMP_POWER_OFF:
      ALOGD("MICOM_AMP_POWEWR_OFF : %d", option);
      // Only an explicit 0 acts; the command without an option arrives as -1 and does nothing.
      if (option == 0) {
        hu_property_set_state("persist.sys.amp.off", "true");
        setPin("AMP_MUTE", false);
        mThread->sendAmpPower(1);
      }
      break;
    case MICOM_CMD_GET_IOCTL: {
      int status = readIoPin(option);
      ALOGD("MICOM_GET_IOCTL pin(%d), status(%d)", option, status);
      pthread_mutex_lock(mMutex);
      snprintf(json, sizeof json, "{\"mask\":\"%d\",\"IOCTL_PIN\":\"%d\",\"IOCTL_STATUS\":\"%d\"}",
               MICOM_NOTIFY_IOPIN, option, status);
      postJsonLocked(json);
      pthread_mutex_unlock(mMutex);
      break;
    }
    case MICOM_CMD_AVM_CAL:
      ALOGD("MICOM_AVM_CAL_CMD : %d", option);
      // Position 8 is shared with MICOM_CMD_AVM_OPTION, each using one half of the byte and
      // filling the other with ones. Value 2 becomes 0x2F here and 0xF2 there; the mask drops what
      // the shift pushes past eight bits.
      mThread->sendAvmCommand(8, ((low << 4) | 0x0F) & 0xFF);
      break;
    case MICOM_CMD_AVM_FRONTVIEW_OPTION:
      ALOGD("MICOM_AVM_FRONTVIEW_OPTION : %d", option);
      // Position 9 is split the same way: value 3 becomes 0xF3 for the front view and 0x3F for the
      // rear view.
      mThread->sendAvmCommand(9, (low | 0xF0) & 0xFF);
      break;
    case MICOM_CMD_AVM_REARVIEW_OPTION:
      ALOGD("MICOM_AVM_REARVIEW_OPTION : %d", option);
      mThread->sendAvmCommand(9, ((low << 4) | 0x0F) & 0xFF);
      break;
    case MICOM_CMD_AVM_OPTION:
      ALOGD("MICOM_AVM_OPTION : %d", option);
      mThread->sendAvmCommand(8, (low | 0xF0) & 0xFF);
      break;
    case MICOM_CMD_AVM_POINT: {
      // x is the signed upper half, y the unsigned lower half: 655380 gives x 10 and y 20, while
      // 0xFFFE0064 gives x -2 and y 100.
      int x = (int16_t)(((uint32_t)option >> 16) & 0xFFFF);
      int y = (int)((uint32_t)option & 0xFFFF);
      ALOGD("MICOM_AVM_PT x : %d, y : %d", x, y);
      mThread->sendAvmPoint(x, y);
      break;
    }
    case MICOM_CMD_AVM_SELECTED_MENU:
      ALOGD("MICOM_AVM_SELECTED_MENU : %d", option);
      mThread->sendAvmCommand(6, low);
      break;
    case MICOM_CMD_AVM_CAMERA_OFF:
      ALOGD("MICOM_AVM_CAMERA_OFF : %d", option);
      mThread->sendAvmCommand(7, low);
      break;
    // An unknown code from an allowed sender ends here without effect, and handleCommand still
    // returns 0.
    default:
      break;
  }
}
