#pragma once
// The UART to the vehicle micro-controller: framing, handshake, the receive
// loop, acknowledgement waits and the firmware download.
#include <vlink/MicomFrame.h>

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <string>

class MicomFrameListener {
 public:
  // The frame is valid only during the call.
  virtual void onMicomFrame(const unsigned char* frame) = 0;
  virtual ~MicomFrameListener() {}
};

// Largest firmware image whose chunk indexes (size / 10) still fit 16 bits.
constexpr long MICOM_FIRMWARE_MAX_SIZE = 655359;
// Longest firmware path; a longer one counts as a missing file.
constexpr size_t MICOM_FIRMWARE_PATH_MAX = 49;

// "/storage/usb0/<prefix less its last five characters>_MICOM.bin".
std::string micomFirmwarePath();

class MicomLinkDevice {
 public:
  static constexpr int kSpeedCode = 4098;    // 115200 baud
  static constexpr int kCharSizeCode = 48;   // 8-bit characters
  static constexpr int kBufferSize = 512;
  // How long an acknowledgement may take: ten polls of 20 ms and one
  // 50 ms wait for the rest of a split frame.
  static constexpr int kAckBudgetMs = 250;

  // The one device of the process, made and opened on first use.
  static MicomLinkDevice* getInstance();
  // Closes and deletes it (shutdown and tests).
  static void destroyInstance();

  explicit MicomLinkDevice(const char* path = "/dev/ttyQVR4");
  virtual ~MicomLinkDevice();
  MicomLinkDevice(const MicomLinkDevice&) = delete;
  MicomLinkDevice& operator=(const MicomLinkDevice&) = delete;

  int open(const char* path, int speed, int charSize, int parity, int stopBits);
  int configure();
  int close();
  int write(const unsigned char* bytes, int count);
  int sendFrame(unsigned char* frame);
  int sendCommand(int group, int id);
  int sendBinStart(int size);
  int sendBinChunk(const unsigned char* data, int count, int index);
  int waitReadable(int timeoutMs);
  // For group 0xFC the id is the chunk index.
  int waitAck(int group, int id);
  int linkHandshake();
  int listen();
  int startListening();
  void requestResync();
  void setListening(int value);
  void setFrameListener(MicomFrameListener* listener);
  int downloadFirmware();

  // After a failed download: the thread that ran the loop starts it again
  // and the loop first re-runs the handshake.
  void resumeListening();
  // Parks the loop's thread until resumeListening (true) or close (false).
  bool waitResume();

  bool isOpen();
  bool isExiting() const { return mExit.load() != 0; }
  bool isListening() const { return mListening.load() != 0; }
  bool loopActive();

 private:
  bool sleepUnlessExit(int ms);
  void wake();
  // Reads what the tty has and hands each good frame on; mRxLock held.
  void readAndDispatchLocked();
  void extractFramesLocked();
  bool matchLocked(int group, int id) const;
  bool directReader() const;
  void stopLoop();

  std::atomic<unsigned char> mExit;
  std::atomic<unsigned char> mListening;
  pthread_mutex_t* mMutex;  // single reads and writes
  char mPath[64];
  int mSpeed;
  int mCharSize;
  int mParity;
  int mStopBits;
  std::atomic<int> mFd;
  std::atomic<unsigned char> mResync;
  unsigned char mBuffer[kBufferSize];
  int mFill;
  std::atomic<MicomFrameListener*> mListener;

  // Receive side shared by the loop and the acknowledgement waits.
  struct RecentFrame {
    uint64_t seq;
    unsigned char bytes[MICOM_FRAME_SIZE];
  };
  static constexpr int kRecent = 32;
  pthread_mutex_t mRxLock;
  pthread_cond_t mRxCond;
  RecentFrame mRecent[kRecent];
  int mRecentNext;
  bool mSlipping;
  bool mLoopActive;
  pthread_t mLoopThread;
  bool mResume;
  int mWakeFds[2];
};
