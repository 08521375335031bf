#pragma once
// The video sink's way to the platform video player: creates it, keeps its
// handle, turns every platform failure into -1 with a log line, and lets a
// reconfiguration replace the player only while no other call runs.
#include <aap/aap_plat_player.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

typedef AAPVideoConfig AAPVideoPlayerConfig;

class AAPVideoPlayer {
 public:
  AAPVideoPlayer(uint32_t* puiHandle, AAPPlayerStatusCb fpStatus, void* pvUser,
                 AAPVideoPlayerConfig* psConfig);
  ~AAPVideoPlayer();
  AAPVideoPlayer(const AAPVideoPlayer&) = delete;
  AAPVideoPlayer& operator=(const AAPVideoPlayer&) = delete;

  // Replaces the player with one of the new configuration; -1 when the
  // arguments are null, the player stays busy for 400 ms, or init fails.
  int aap_videoplayer_update_config(uint32_t* puiHandle, AAPVideoPlayerConfig* psConfig);
  int aap_videoplayer_push_buffer(uint32_t uiHandle, uint8_t* pucData, uint32_t uiLength,
                                  uint64_t ulTimeUs);
  int aap_videoplayer_play(uint32_t uiHandle);
  int aap_videoplayer_stop(uint32_t uiHandle);
  int aap_videoplayer_deinit(uint32_t uiHandle);
  int aap_videoplayer_update_info(uint32_t uiHandle, void* pvInfo, uint32_t uiLength);

  uint32_t handle() const { return mHandle.load(); }
  int32_t useCount() const { return mUseCount.load(); }

 private:
  class Use;
  void enter();
  void leave();

  std::atomic<uint32_t> mHandle{0};
  AAPPlayerStatusCb mStatus = nullptr;
  void* mUser = nullptr;
  std::atomic<int32_t> mUseCount{0};  // platform calls in progress
  pthread_mutex_t mLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t mCond = PTHREAD_COND_INITIALIZER;
  bool mReconfiguring = false;  // guarded by mLock
};
