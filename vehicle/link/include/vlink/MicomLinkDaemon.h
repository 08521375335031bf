#pragma once
// vehiclelinkd: joins the bus as "node.micom", runs the frame dispatch,
// watches storage, turns buffered frames into JSON notifications for
// "svc.micom" (or key events before the bus side has synchronised) and
// carries out the text commands of application nodes.
#include <nbus/NodeBus.h>
#include <vlink/MicomBuffer.h>
#include <vlink/MicomThread.h>
#include <vlink/NotifySender.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#ifndef VLINK_LTE_MODEL
#define VLINK_LTE_MODEL "LT"
#endif

// Text commands of application nodes (type 14): the decimal code before '-'.
enum MicomCommand {
  MICOM_CMD_SYNC = 200,
  MICOM_CMD_UPDATE_FIRMWARE = 202,
  MICOM_CMD_POWER = 203,
  MICOM_CMD_CLIMATE_UNSUPPORTED = 204,
  MICOM_CMD_BOOT_COMPLETED = 205,
  MICOM_CMD_MIC_ACTIVITY = 206,
  MICOM_CMD_RVM_CAMERA_OFF = 209,
  MICOM_CMD_FAN_CONTROL = 210,
  MICOM_CMD_RVM_CURRENT_VIEW = 211,
  MICOM_CMD_IRDA_DATA = 212,
  MICOM_CMD_TEMP_STATUS = 213,
  MICOM_CMD_CHANGE_AUX_REMOTE_OUT = 214,
  MICOM_CMD_NEC_REVERSE = 215,
  MICOM_CMD_USB_CONTROL = 216,
  MICOM_CMD_AMP_POWER_OFF = 217,
  MICOM_CMD_GET_IOCTL = 218,
  MICOM_CMD_AVM_CAL = 300,
  MICOM_CMD_AVM_FRONTVIEW_OPTION = 301,
  MICOM_CMD_AVM_REARVIEW_OPTION = 302,
  MICOM_CMD_AVM_OPTION = 303,
  MICOM_CMD_AVM_POINT = 304,
  MICOM_CMD_AVM_SELECTED_MENU = 305,
  MICOM_CMD_AVM_CAMERA_OFF = 306,
};
// The command's name for log lines ("MICOM_CMD_POWER"), "unknown" for a
// code that is none.
const char* micomCommandName(int code);
// Commands that only report what the daemon knows (211, 218) and change
// nothing: open to every sender. Every other code needs an allowed uid.
bool micomCommandReadOnly(int code);
// Commands that write to the controller's line (the around-view ones wait
// for its answer, 202 downloads firmware): they run on the line-command
// thread in the order they came, never on the bus's dispatcher.
bool micomCommandUsesLine(int code);

class MicomNotificationSink {
 public:
  virtual void flushNotifications(int fill) = 0;
  virtual ~MicomNotificationSink() {}
};

struct ExternalKeyRecord {
  unsigned char code;
  unsigned char value;
};

class StorageMonitor : public TrackedThread, public INodeLooper {
 public:
  explicit StorageMonitor(int periodMs = 1000);
  ~StorageMonitor() override;
  int looperCallback(const char* command) override;
  virtual int checkStorage(const char* command);
  // Ends the thread; true once it has left its body.
  bool stop(int timeoutMs = 2000);

 protected:
  void threadBody() override;

 private:
  NodeLooper mLooper;
  int mPeriodMs;
};

class MicomLinkDaemon : public INodeLooper, public INode, public MicomNotificationSink {
 public:
  static constexpr const char* kNodeName = "node.micom";
  static constexpr const char* kNotifyNode = "svc.micom";
  static constexpr const char* kToastNode = "fennor.node";
  static constexpr const char* kAllowedUidsProp = "vehiclelinkd.allowed_uids";
  // Line commands waiting for their thread; more are dropped with a line.
  static constexpr size_t kLineQueueMax = 64;

  MicomLinkDaemon();
  ~MicomLinkDaemon() override;
  MicomLinkDaemon(const MicomLinkDaemon&) = delete;
  MicomLinkDaemon& operator=(const MicomLinkDaemon&) = delete;

  // Start-up, then the looper; returns only after shutdown (0), or -1 at
  // once when the start-up failed.
  int run();
  // The start-up steps alone: 1 running, 0 idle (update check pending), -1
  // when the node cannot listen (the destructor stops what did start).
  int start();
  // Stops every thread and ends run (tests, orderly exit).
  void shutdown();
  // Ends run's loop, from any thread (a stop signal): run returns 0, also
  // when this comes before the loop began; the destructor then shuts down.
  void exitLoop();

  int looperCallback(const char* command) override;
  int nodeCallback(void* data, unsigned length, int type) override;
  int handleNodeMessage(void* data, unsigned length, int type);
  void flushNotifications(int fill) override;

  void deliverNotification(NBUS_CMD& entry, int fresh);
  void sendNotification(NBUS_CMD& entry, int fresh);
  void sendClimateSupport(int support, int store);
  int sendToast(int id, const char* text);
  int controlUsb(int option);
  int readIoPin(int pin);
  int injectKey(const ExternalKeyRecord& record);
  int injectKnobKey(const unsigned char* frame);
  int injectSwcKey(const unsigned char* frame);

  MicomThread* micomThread() { return mThread; }
  MicomBuffer* buffer() { return mBuffer; }
  NotifySender* notifier() { return mNotifier; }
  bool ready();

 private:
  void handleStorageCode(const unsigned char* data, unsigned length);
  int handleCommand(const char* text, uid_t uid, bool haveUid);
  // Carries out one checked command (on the dispatcher, or on the
  // line-command thread for those that use the line).
  void runCommand(int code, int option);
  bool queueLineCommand(int code, int option);
  void lineCommandMain();
  void stopLineCommands();
  bool commandAllowed(int code, uid_t uid, bool haveUid);
  // Storage codes: from this process (its monitor) or an allowed uid.
  bool storageCodeAllowed(int code, uid_t uid, pid_t pid, bool haveUid);
  void bootCompleted();
  void power(int option);
  void updateFirmware();
  void setPin(const char* pin, bool active);
  // Queues a text for "svc.micom" (sent by the notifier's own thread, never
  // under the daemon mutex); the caller holds the mutex, which keeps the
  // texts in the order the daemon's state changed.
  void postJsonLocked(const char* text);
  void postJson(const char* text);
  void sendDeviceStatus(bool full, int which);

  // "svc.micom": its connection, queue and thread.
  NotifySender* mNotifier;
  NodeLooper* mLooper;
  MicomBuffer* mBuffer;
  MicomThread* mThread;
  NodeAdapter* mAdapter;
  INodeBusService* mService;
  StorageMonitor* mMonitor;
  pthread_mutex_t* mMutex;
  int mKeyFd;
  unsigned char mReady;
  unsigned char mBootCompleted;
  int mLastDirection;
  unsigned char mRvmView;
  unsigned char mRvmType;
  std::atomic<int> mClimateSupported;
  int mUsb[2];
  int mSd;
  bool mStarted;
  std::atomic<bool> mShutdown;

  // The line-command thread and its queue (code, option).
  std::mutex mLineMu;
  std::condition_variable mLineCv;
  std::deque<std::pair<int, int>> mLineQueue;
  bool mLineStop = false;
  bool mLineRunning = false;
  std::thread mLineThread;
};
