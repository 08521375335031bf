#pragma once
// The TMC data link of the radio tuner: a serial device read by a dispatch
// thread into a small message queue, raw writes back, and the parser of the
// tuner's "PLTCM" sentences.
#include <nbus/NodeBus.h>
#include <nbus/Thread.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#define RADIO_MSG_SIZE 100
#define RADIO_QUEUE_SIZE 10
#define RADIO_DEV_PATH "/dev/tnt0"
#define NMEA_NAME_SIZE 8
#define NMEA_DATA_SIZE 256
#define NMEA_MAX_FIELDS 25

class IRadioDevListener {
 public:
  virtual void devCallback(const uint8_t* bytes, int length) = 0;
  virtual ~IRadioDevListener() {}
};

struct RadioMessage {
  int32_t length;
  uint8_t data[RADIO_MSG_SIZE];
};

class RadioBuffer {
 public:
  RadioBuffer();
  ~RadioBuffer();
  RadioBuffer(const RadioBuffer&) = delete;
  RadioBuffer& operator=(const RadioBuffer&) = delete;

  void init();
  // 1 when stored; 0 when full or longer than a message.
  int push(const uint8_t* bytes, int length);
  // 1 with the oldest message in *out, 0 when empty.
  int pop(RadioMessage* out);
  bool isEmpty();

 private:
  RadioMessage mRing[RADIO_QUEUE_SIZE];
  int mHead;
  int mTail;
  pthread_mutex_t* mMutex;
};

class RadioDev {
 public:
  RadioDev(const char* path, int speed, IRadioDevListener* listener);
  virtual ~RadioDev();
  RadioDev(const RadioDev&) = delete;
  RadioDev& operator=(const RadioDev&) = delete;

  int mopen();
  int mconfig();
  int mconfig(int speed, int dataBits, int stopBits, int parity);
  int mreset();
  void mclose();
  int mwrite(const uint8_t* bytes, int length);
  int mread(uint8_t* buffer, int size);
  int mpoll(int timeoutMs);
  // The dispatch loop; returns when the device is closed.
  void mlisten();
  int sendMessage(const uint8_t* bytes, int length);
  // FD, six bytes, FE, CRC-8 of the eight.
  int sendResp(uint8_t a1, uint8_t a2, uint8_t a3, uint8_t a4, uint8_t a5, uint8_t a6);
  static uint8_t getCRC8(const uint8_t* bytes, int length, uint8_t seed = 2);
  static bool checkCRC(const uint8_t* bytes, int length);

  bool isOpen() const { return mFd >= 0; }

 private:
  int mFd;
  std::atomic<bool> mClose;
  char mPath[64];
  int mSpeed;
  int mDataBits;
  int mStopBits;
  int mParity;
  uint8_t mRecv[RADIO_MSG_SIZE];
  pthread_mutex_t mMutex;
  IRadioDevListener* mListener;
  // The listen loop's end, so the device outlives its reader.
  pthread_mutex_t mListenLock;
  pthread_cond_t mListenCond;
  bool mListening;
  // Readable once a close began: ends the listen loop's wait.
  int mWakeFd;
};

class RadioThread : public Thread {
 public:
  RadioThread(const char* path, IRadioDevListener* listener, RadioBuffer* buffer);
  ~RadioThread() override;
  // Launches the dispatch thread; 0 or the thread start's error.
  int run();
  int pushMessage(const uint8_t* bytes, int length);
  RadioDev& dev() { return mDev; }

 protected:
  void threadBody() override;

 private:
  RadioDev mDev;
  RadioBuffer* mBuffer;
};

class CNMEAParser {
 public:
  CNMEAParser();
  virtual ~CNMEAParser();
  // The first non-zero sentence result; 0 when none.
  int ParseBuffer(const uint8_t* bytes, int length);
  int ProcessNMEA(uint8_t byte);
  int sentences() const { return mCount; }

 protected:
  int ProcessCommand();
  int ProcessPLTCM(const char* data);
  // Splits a copy of data at ",": field pointers (missing ones ""), count.
  static int GetFields(char* data, const char* fields[NMEA_MAX_FIELDS]);
  static char GetFieldChar(const char* field, int index);

 private:
  int mState;
  uint8_t mChecksum;
  uint8_t mRecvChecksum;
  int mLength;
  char mName[NMEA_NAME_SIZE];
  char mData[NMEA_DATA_SIZE];
  int mCount;
};

class RadioDaemon : public IRadioDevListener, public CNMEAParser {
 public:
  explicit RadioDaemon(const char* path = RADIO_DEV_PATH);
  ~RadioDaemon() override;

  void devCallback(const uint8_t* bytes, int length) override;
  void start();
  int parseData(const uint8_t* bytes, int size);
  int getRecvStatus();
  void popData();
  // Copies the current message into the Java copy buffer; its length.
  int getRecvData(uint8_t* out);
  int getSize() const { return mCurrent.length; }
  void sendMessage(const uint8_t* bytes, int length);
  RadioThread& thread() { return mThread; }

 private:
  RadioBuffer mBuffer;
  RadioThread mThread;
  RadioMessage mCurrent;
  uint8_t mCopy[RADIO_MSG_SIZE];
  std::atomic<bool> mStarted;
};
