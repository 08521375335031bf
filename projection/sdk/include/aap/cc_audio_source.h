#pragma once
// The microphone source: opens the recorder when the phone asks for the
// microphone, reads 2048-byte buffers on "THREAD_500" and sends each with a
// time stamp, never more ahead of the phone's acknowledgements than its
// window allows. An acknowledgement gives back at most the buffers still
// outstanding; the microphone's channel closing closes the microphone.
#include <aap/cc_media_types.h>
#include <proj/audio_source.h>
#include <proj/kit.h>
#include <proj/receiver.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

class CCAudioSourceMgr;

class Microphone {
 public:
  Microphone() = default;
  ~Microphone();
  int init(uint32_t format, uint32_t channels, uint32_t rate, uint8_t interleave,
           const char* name);
  int getData(uint8_t* buffer, uint32_t length);
  void deinit();
  uint32_t handle() const { return mHandle; }

 private:
  uint32_t mHandle = 0;
};

class MicrophoneReaderThread : public proj::Thread {
 public:
  explicit MicrophoneReaderThread(CCAudioSourceMgr* mgr) : mMgr(mgr) {}
  ~MicrophoneReaderThread() override { joinIfRunning(); }

 protected:
  void run() override;

 private:
  CCAudioSourceMgr* mMgr;
};

class AudioSourceCallbacks;

class CCAudioSourceMgr {
 public:
  static constexpr uint32_t kFragmentSize = 2048;

  CCAudioSourceMgr(const proj::shared_ptr<proj::ProjReceiver>& receiver, uint8_t serviceId,
                   int mediaCodecType);
  ~CCAudioSourceMgr();
  CCAudioSourceMgr(const CCAudioSourceMgr&) = delete;
  CCAudioSourceMgr& operator=(const CCAudioSourceMgr&) = delete;

  int init(uint32_t format, uint32_t channels, uint32_t rate, uint8_t interleave,
           const char* name, AAP_ARThreadConfig* psThread);
  void shutdown();
  proj::AudioSource* endpoint() const { return mEndpoint; }
  bool isOpen() const { return mOpen.load(); }
  // What the endpoint calls (null before init).
  proj::IAudioSourceCallbacks* callbacks() const;

 private:
  friend class AudioSourceCallbacks;
  friend class MicrophoneReaderThread;

  int request(bool open, int maxUnacked);
  void ack(int sessionId, uint32_t count);
  void channelClosed();
  void closeLocked();

  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  uint8_t mServiceId;
  int mMediaCodecType;
  proj::AudioSource* mEndpoint = nullptr;
  Microphone* mMic = nullptr;
  MicrophoneReaderThread* mReader = nullptr;
  int mSessionId = 0;
  std::atomic<bool> mOpen{false};
  sem_t mFlowSem;
  bool mFlowSemCreated = false;
  // Buffers sent (counted just before the send) and not yet acknowledged:
  // what an acknowledgement may give back. Raised by the reader, lowered
  // under mLock.
  std::atomic<uint32_t> mOutstanding{0};
  bool mClampLogged = false;  // once per open; guarded by mLock
  uint32_t mFragmentSize = kFragmentSize;
  uint32_t mFormat = 0;
  uint32_t mChannels = 0;
  uint32_t mRate = 0;
  uint8_t mInterleave = 1;
  char mName[128] = {};
  AudioSourceCallbacks* mCallbacks = nullptr;  // the endpoint shares it
  proj::ProjMutex mLock;
};

class CCAudioSource {
 public:
  CCAudioSource(const proj::shared_ptr<proj::ProjReceiver>& receiver, uint8_t serviceId,
                int mediaCodecType);
  ~CCAudioSource();
  CCAudioSource(const CCAudioSource&) = delete;
  CCAudioSource& operator=(const CCAudioSource&) = delete;

  int init(AAP_AudioCodecType eCodec, unsigned uiBits, const char* pcName,
           AAP_ARThreadConfig* psThread);
  int shutdown();
  CCAudioSourceMgr* manager() const { return mMgr; }

 private:
  CCAudioSourceMgr* mMgr = nullptr;
};
