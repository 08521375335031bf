#pragma once
// The UART to the vehicle micro-controller: framing, handshake, the receive
// loop, acknowledgement waits and the firmware download.
#include <vlink/MicomFrame.h>

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>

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
  // Frames waiting for the line, and how long the line may take nothing
  // before the frames that waited that long are dropped. The receive side
  // reads only while a buffer's worth of acknowledgements still fits, so a
  // controller that reads slowly is read no faster than it reads.
  static constexpr int kTxFrames = 256;
  static constexpr int kWriteWindowMs = 1000;
  // What is queued at a close goes out within this.
  static constexpr int kCloseDrainMs = 200;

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
  // Queues the bytes for the line's writer thread and returns at once: the
  // count, or -1 when the device is closed. Nobody waits on the line: what
  // it does not take within the write window is dropped and counted.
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
  // The chunk whose answer the download waits for; -1 while none is.
  int awaitedChunk() const { return mAwaitedChunk.load(); }

  // After a failed download: the thread that ran the loop starts it again
  // and the loop first re-runs the handshake.
  void resumeListening();
  // Parks the loop's thread until resumeListening (true) or close (false).
  bool waitResume();

  bool isOpen();
  bool isExiting() const { return mExit.load() != 0; }
  bool isListening() const { return mListening.load() != 0; }
  bool loopActive();
  // Frames dropped because the line took nothing for the write window or
  // the queue was full; frames waiting for the line now.
  uint64_t txDropped() const { return mTxDropped.load(); }
  int txQueued();

 private:
  bool sleepUnlessExit(int ms);
  void wake();
  // Reads what the tty has and hands each good frame on; mRxLock held.
  // False when the read failed (logged, counted while it lasts).
  bool readAndDispatchLocked();
  void extractFramesLocked();
  bool matchLocked(int group, int id) const;
  bool directReader() const;
  void stopLoop();
  // Room for the acknowledgements of one buffer of frames; waits (clock
  // seam) at most ms for it.
  bool txRoom();
  bool waitTxRoom(int ms);
  bool startWriter();  // true once the writer runs
  void stopWriter(int drainMs);
  void writerMain();
  // Drops frames not yet begun that waited the write window; mTxLock held.
  void expireLocked(int64_t now);
  void dropLocked(size_t index);
  // Writes what the line takes now; true when it took bytes. mTxLock held.
  bool writeSomeLocked(int64_t now);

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
  std::atomic<int> mAwaitedChunk;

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

  // Transmit side: one bounded queue, written by a thread of its own when
  // the line takes bytes; no lock a reader or a command needs is held while
  // it waits for the line.
  struct TxFrame {
    unsigned char bytes[MICOM_FRAME_SIZE];
    int len;
    int64_t queuedNs;
  };
  pthread_mutex_t mTxLock;
  pthread_cond_t mTxCond;      // frames queued, a stop
  pthread_cond_t mTxRoomCond;  // the queue shrank
  std::deque<TxFrame> mTx;
  int mTxOffset;         // bytes of the front frame already written
  int64_t mTxProgressNs; // when the line last took bytes
  bool mTxRunning;
  bool mTxStop;
  int64_t mTxStopDeadlineNs;
  int mTxWakeFd;         // eventfd: a stop began
  std::thread mTxThread;
  std::atomic<uint64_t> mTxDropped;
};
