// The hands-free PCM device: card 0 device 2 (the Bluetooth PCM link) and
// device 0 (microphone and loudspeaker), with the echo canceller between.
//
// Channels: the devices are opened with the count given to setChannelCount,
// 1 or 2, and read and written in it: mono devices carry the canceller's
// frames and the phone's samples as they are, stereo ones through the left
// channel (each sample written to both). Any other count is refused with -1.
// Every pass moves one period (S / 4 frames) of each stream either way.
//
// Samples: 16-bit, or 32-bit words after setAudioType(1). The rings and the
// canceller carry 16-bit samples either way: a word's high half, rounded,
// going in, a sample shifted into the high half coming out.
//
// A stream whose device went away (-ENODEV, -EBADFD, or -EIO that a reopen
// did not cure) is closed and reopened once a period until it is back or the
// call is closed; the loss is logged once and no thread spins meanwhile.
//
// Close from another thread than a call in progress: close marks the
// device's gate (calls that start then answer -1), stops the streams so a
// transfer waiting for frames ends and the open's retries stop, waits for
// the calls to leave, then ends the call's threads and frees what the call
// held. Closes run one at a time; a closed device opens again.
#pragma once
#include <hu/callgate.h>
#include <tinyalsa/asoundlib.h>
#include <utils/Mutex.h>
#include <utils/Thread.h>

#include <atomic>
#include <mutex>

#include "BTHardwareInterface.h"
#include "qv_aec.h"
#include "ring.h"

namespace android {

class BTHardwareStub : public BTHardwareInterface {
 public:
  static BTHardwareInterface* create();
  ~BTHardwareStub() override;

  int open() override;
  int close() override;
  int start() override;
  int write_audio0(const void* buffer, unsigned size) override;
  int read_audio0(const void* buffer, unsigned size) override;
  int write_audio1(const void* buffer, unsigned size) override;
  int read_audio1(const void* buffer, unsigned size) override;
  int stop() override;
  int flush() override;
  int pause() override;
  int setSampleRate(int rate) override;
  int setAudioType(int type) override;
  int setChannelCount(int count) override;
  int setFrameSize(int size) override;
  int getPcmBufferSize() override;

  static void pcm_stereo_to_mono(void* stereo, void* mono, int bytes);
  static void pcm_mono_to_stereo(void* mono, void* stereo, int bytes);
  // 32-bit frames of `channels` words to mono 16-bit samples (the first
  // word's high half rounded, the top saturating) and back (each sample
  // shifted into the high half of every word). `bytes` is the mono size.
  static void pcm_words_to_mono(const void* words, void* mono, int bytes, unsigned channels);
  static void pcm_mono_to_words(const void* mono, void* words, int bytes, unsigned channels);

  static constexpr int kRingSize = 20480;

 private:
  BTHardwareStub();

  class PlayThread : public Thread {
   public:
    explicit PlayThread(BTHardwareStub* dev) : Thread(false), mDev(dev) {}
    status_t readyToRun() override;
    bool PlayThreadLoop();

   private:
    bool threadLoop() override { return PlayThreadLoop(); }
    BTHardwareStub* mDev;
  };
  class AECThread : public Thread {
   public:
    explicit AECThread(BTHardwareStub* dev) : Thread(false), mDev(dev) {}
    status_t readyToRun() override;
    bool AecThreadLoop();

   private:
    bool threadLoop() override { return AecThreadLoop(); }
    BTHardwareStub* mDev;
  };

  // Handle slots: device 0 capture, device 0 playback, device 2 capture,
  // device 2 playback. A slot's lock is held across each transfer and while
  // its handle changes, so a handle is never closed under a transfer.
  enum { kIn0, kOut0, kIn2, kOut2, kSlots };
  static unsigned slotDevice(int slot) { return slot < kIn2 ? 0 : 2; }
  static unsigned slotFlags(int slot);
  pcm* openSlot(int slot);
  void closeSlot(int slot);
  // Sets a slot's handle; the caller holds the slot's lock.
  void setSlot(int slot, pcm* p);
  // A pause of the open's retries: false once a close began.
  bool retryPause(int ms);
  int closeCall();
  int transfer(int slot, void* data, unsigned size);
  int writePlayback(int slot, const void* buffer, unsigned size);
  bool reopenSlot(int slot);
  bool callOpen();
  void undoOpen();
  int frameBytes() const;
  unsigned deviceBytes() const;
  int pushPaired(R_Obj* ring, char* data, int n, int* dropped);

  int init_qvr_aec();
  void createThread();
  void playThread();
  void aecThread();

  std::atomic<pcm*> mPcm[kSlots];
  std::mutex mSlotLock[kSlots];
  hu::CallGate mGate;
  std::mutex mCloseLock;
  // Held while a handle changes (inside its slot's lock) and while a close
  // stops the streams, never across a transfer: a handle is not closed
  // under a stop.
  std::mutex mStopLock;
  // The open's retries wait here; a close wakes them.
  pthread_mutex_t mWakeLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t mWake = PTHREAD_COND_INITIALIZER;
  pcm_config mConfig;
  // The configuration of the open call: its threads and reopens use this,
  // so the setters never change a running call under them.
  pcm_config mOpened;
  Mutex mLock;
  int mBufferSize;
  char* mBuf0;
  char* mBuf2;
  sp<PlayThread> mPlayThread;
  std::atomic<bool> mPlayRunning;
  char* mAecOut;
  R_Obj* mFarRing;
  R_Obj* mNearRing;
  R_Obj* mOutRing;
  QV_AEC_Instance* mAec;
  sp<AECThread> mAecThread;
  std::atomic<bool> mAecRunning;
  // Held while a frame pair leaves the far-end and near-end rings and while
  // a period is pushed (and the oldest pair dropped to make room), so the
  // two rings only ever lose matching samples.
  std::mutex mPairLock;
  // Set by the PlayThread while a device is gone: the AecThread then idles
  // a period at a time instead of a millisecond.
  std::atomic<bool> mDevicesLost;
};

}  // namespace android
