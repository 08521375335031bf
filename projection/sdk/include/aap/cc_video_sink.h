#pragma once
// The video sink adapter: joins the receiver's video endpoint to the platform
// video player. Frames and the codec configuration go to "THREAD_400", which
// pushes them and acknowledges each one the player took.
#include <aap/aap_video_player.h>
#include <aap/aap_workqueue.h>
#include <aap/cc_media_types.h>
#include <proj/media_sink.h>
#include <proj/receiver.h>

#include <atomic>
#include <cstdint>

// Implemented by the session; slots in this order.
class CcIfaceVideoSinkCb {
 public:
  virtual ~CcIfaceVideoSinkCb() = default;
  virtual void cc_video_setup_error_cb() = 0;
  virtual void cc_video_setup_cb() = 0;
  virtual void cc_video_playback_start_cb(int iSessionId) = 0;
  virtual void cc_video_playback_stop_cb(int iSessionId) = 0;
  virtual void cc_source_video_config_cb(AAP_VideoResType eRes) = 0;
  virtual void cc_video_focus_req_cb(AAP_StreamRequest eRequest, int iReason) = 0;
  virtual void cc_videoplayer_status_cb(uint32_t uiCode, uint32_t uiValue, void* pvData,
                                        void* pvUser) = 0;
};

class VideoSinkCallbacks;

class CCVideoSink {
 public:
  CCVideoSink(const proj::shared_ptr<proj::ProjReceiver>& receiver, CcIfaceVideoSinkCb* iface,
              void* user, uint8_t serviceId, bool focusOnSetup);
  ~CCVideoSink();
  CCVideoSink(const CCVideoSink&) = delete;
  CCVideoSink& operator=(const CCVideoSink&) = delete;

  int cc_videosink_init(AAP_CcVSInitParams* psParams);
  int cc_videosink_setfocus(AAP_StreamState eState, bool bUnsolicited);
  int cc_videosink_update_playerinfo(void* pvInfo, unsigned uiLength);
  int cc_videosink_stop();
  int cc_videosink_destroy();

  static void videoplayer_status_cb(AAPPlayer_Events eEvent, uint32_t uiValue, void* pvData,
                                    void* pvUser);

  proj::VideoSink* endpoint() const { return mEndpoint; }
  uint32_t playerHandle() const { return mHandle.load(); }
  // What the endpoint calls (null before init).
  proj::IVideoSinkCallbacks* callbacks() const { return mCallbacksRef.get(); }

 private:
  friend class VideoSinkCallbacks;
  friend class VideoDataWorkItem;

  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  CcIfaceVideoSinkCb* mIface;
  void* mUser;
  proj::VideoSink* mEndpoint = nullptr;
  uint8_t mServiceId;
  bool mFocusOnSetup;
  uint32_t mFps = 0;
  uint32_t mNumResolutions = 0;
  AAP_CcVSResolution mResolutions[3]{};
  uint32_t mCodec = 0;
  uint32_t mDisplayWidth = 0;
  uint32_t mDisplayHeight = 0;
  uint32_t mDecoderAddDepth = 0;
  uint32_t mPixelAspectRatio = 0;
  uint64_t mWindow = 0;
  uint32_t mViewingDistance = 0;
  AapWorkQueue* mQueue = nullptr;
  AAPVideoPlayer* mPlayer = nullptr;
  uint8_t* mPendingInfo = nullptr;
  uint32_t mPendingInfoLength = 0;
  std::atomic<uint32_t> mHandle{0};
  AAP_CcVSResolution mConfigTable[3]{};
  std::atomic<bool> mPlayerInitialised{false};
  VideoSinkCallbacks* mCallbacks = nullptr;  // the endpoint shares it
  proj::shared_ptr<proj::IVideoSinkCallbacks> mCallbacksRef;
};
