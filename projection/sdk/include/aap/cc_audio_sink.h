#pragma once
// The audio sink adapter: one per audio stream. The phone's start is told to
// the session; frames are kept (at most four) until the application says its
// audio path is ready, then the player starts and every frame goes to the
// stream's worker, which pushes and acknowledges it.
#include <aap/aap_audio_player.h>
#include <aap/aap_workqueue.h>
#include <aap/cc_media_types.h>
#include <proj/media_sink.h>
#include <proj/receiver.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

// Implemented by the session; slots in this order.
class CcIfaceAudioSinkCb {
 public:
  virtual ~CcIfaceAudioSinkCb() = default;
  virtual void cc_audio_setup_cb(AAP_AudioCodecType eCodec, AAP_StreamType eStream) = 0;
  virtual void cc_audio_state_cb(AAP_StreamType eStream, uint32_t uiState) = 0;
  virtual void cc_audioplayer_status_cb(uint32_t uiCode, uint32_t uiValue, void* pvData,
                                        void* pvUser, AAP_StreamType eStream) = 0;
};

class AudioSinkCallbacks;

class CCAudioSink {
 public:
  // A frame that finds this many items stored is dropped (twice the window).
  static constexpr size_t kQueueBound = 8192;
  static constexpr int kMaxUnacked = 4096;

  CCAudioSink(const proj::shared_ptr<proj::ProjReceiver>& receiver, CcIfaceAudioSinkCb* iface,
              AAP_StreamType eStream, void* user, uint8_t serviceId);
  ~CCAudioSink();
  CCAudioSink(const CCAudioSink&) = delete;
  CCAudioSink& operator=(const CCAudioSink&) = delete;

  int cc_audiosink_init(AAP_AudioCodecType eCodec, unsigned uiBits, const char* pcName,
                        AAP_ASThreadConfig* psThreads);
  int cc_audiosink_start_noti(uint8_t ucReady);
  int cc_audiosink_stop();
  int cc_audiosink_update_playerinfo(void* pvInfo, unsigned uiLength);
  int cc_audiosink_destroy();

  static void audioplayer_status_cb(AAPPlayer_Events eEvent, uint32_t uiValue, void* pvData,
                                    void* pvUser);

  proj::AudioSink* endpoint() const { return mEndpoint; }
  uint32_t playerHandle() const { return mHandle; }
  const AAPAudioConfig& playerConfig() const { return mConfig; }
  // What the endpoint calls (null before init).
  proj::IAudioSinkCallbacks* callbacks() const { return mCallbacksRef.get(); }
  AapWorkQueue& workQueue() { return mQueue; }

 private:
  friend class AudioSinkCallbacks;
  friend class AudioDataWorkItem;

  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  CcIfaceAudioSinkCb* mIface;
  proj::AudioSink* mEndpoint = nullptr;
  void* mUser;
  uint8_t mServiceId;
  AAP_StreamType mStream;
  AAP_AudioCodecType mCodec = 0;
  uint32_t mBits = 0;
  AAPAudioConfig mConfig{};
  AAPAudioPlayer* mPlayer = nullptr;
  uint32_t mHandle = 0;
  sem_t mPlaybackSem;
  sem_t mStartSyncSem;
  bool mPlaybackSemCreated = false;
  bool mStartSyncSemCreated = false;
  AudioSinkCallbacks* mCallbacks = nullptr;  // the endpoint shares it
  proj::shared_ptr<proj::IAudioSinkCallbacks> mCallbacksRef;
  AapWorkQueue mQueue{1};
  proj::ProjMutex mStateLock;
  uint8_t bisPlayerReady = 0;  // guarded by mStateLock
  uint8_t bisPlaying = 0;      // guarded by mStateLock
  proj::shared_ptr<proj::WorkItem> mDelayedConfig;  // guarded by mStateLock
  AAP_ASThreadConfig mThreads{};
  uint8_t bDoneFinishWorkItem = 0;  // guarded by mStateLock
  // The platform player plays: started by a ready answer and not stopped
  // since, whatever start the phone sent after (guarded by mStateLock).
  uint8_t mPlayerPlaying = 0;
  // Destroy has begun: a channel close on the way out stops nothing more
  // (the worker is gone, the player goes with the sink).
  uint8_t mDestroying = 0;  // guarded by mStateLock
};
