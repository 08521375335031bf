/*
 * Wraps the platform's video player calls so that none of them runs while the player is being
 * replaced for a new configuration. Each call made under a Use raises a count under mLock;
 * aap_videoplayer_update_config sets mReconfiguring, which holds back new calls, waits a limited
 * time for the count to reach zero, then tears the player down and creates it anew with the
 * callback and user pointer kept from construction. Ordinary calls may overlap one another.
 * Callers pass the handle themselves, and a successful update can change it.
 */
#include <aap/aap_video_player.h>
#include <aap/aap_player_platform.h>
#include <hu/clock.h>

#include <cstring>

#include "sdk_log.h"

namespace {
constexpr const char* kTag = "VD_PLR_IFACE";
constexpr uint32_t kModule = 0x100;
constexpr int kBusyRounds = 4;
constexpr int64_t kBusyRoundNs = 100 * 1000000LL;
#define VPI_LOG(level, ...) SDK_LOG((level), kModule, kTag, __VA_ARGS__)

// reserved is cleared in the copy only, so the platform gets 0 there whatever the caller left in
// it, and the caller's struct stays unchanged.
AAPVideoPlayerConfig copy_of(const AAPVideoPlayerConfig* c) {
  AAPVideoPlayerConfig copy;
  memcpy(&copy, c, sizeof copy);
  copy.reserved = 0;
  return copy;
}
}  // namespace

// One platform call: counted, and never beside a reconfiguration.
class AAPVideoPlayer::Use {
 public:
  explicit Use(AAPVideoPlayer* p) : p_(p) { p_->enter(); }
  // Runs on every way out of the scope, so an early error return can't leave the count raised and
  // block later updates.
  ~Use() { p_->leave(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  AAPVideoPlayer* p_;
};

// A thread must not take a second Use while holding one, nor call aap_videoplayer_update_config
// from inside: the update would wait for a count that this same thread keeps up, and give up after
// 400 ms.
void AAPVideoPlayer::enter() {
  pthread_mutex_lock(&mLock);
  while (mReconfiguring) pthread_cond_wait(&mCond, &mLock);
  mUseCount.fetch_add(1);
  pthread_mutex_unlock(&mLock);
}

void AAPVideoPlayer::leave() {
  pthread_mutex_lock(&mLock);
  // fetch_sub gives the old value, so 1 means the last call has just left. Broadcast, because
  // updates and held-back calls wait on the same condition and a single signal could wake the
  // wrong one.
  if (mUseCount.fetch_sub(1) == 1) pthread_cond_broadcast(&mCond);
  pthread_mutex_unlock(&mLock);
}

AAPVideoPlayer::AAPVideoPlayer(uint32_t* puiHandle, AAPPlayerStatusCb fpStatus, void* pvUser,
                               AAPVideoPlayerConfig* psConfig) {
  if (psConfig == nullptr) {
    VPI_LOG(1, "Video player config handle is NULL\n");
    return;
  }
  mStatus = fpStatus;
  mUser = pvUser;
  AAPVideoPlayerConfig copy = copy_of(psConfig);
  uint32_t h = 0;
  int32_t r;
  {
    Use u(this);
    r = aap_platform_players().vplayer_init(&h, fpStatus, pvUser, &copy);
  }
  if (r != 0) {
    VPI_LOG(1, "Video player init failed. iRet=%d\n", r);
    return;
  }
  mHandle.store(h);
  if (puiHandle != nullptr) {
    *puiHandle = h;
  } else {
    VPI_LOG(1, "Can't copy the VP handle\n");
  }
}

AAPVideoPlayer::~AAPVideoPlayer() {
  pthread_mutex_destroy(&mLock);
  pthread_cond_destroy(&mCond);
}

int AAPVideoPlayer::aap_videoplayer_update_config(uint32_t* puiHandle,
                                                  AAPVideoPlayerConfig* psConfig) {
  if (puiHandle == nullptr || psConfig == nullptr) {
    VPI_LOG(1, "Either Video player handle %p or config %p is NULL\n", (void*)puiHandle,
            (void*)psConfig);
    return -1;
  }
  AAPVideoPlayerConfig copy = copy_of(psConfig);
  pthread_mutex_lock(&mLock);
  while (mReconfiguring) pthread_cond_wait(&mCond, &mLock);
  // New calls wait from here on; the running ones get four rounds of 100 ms.
  mReconfiguring = true;
  // Rounds end on a fixed schedule: four of them never take longer than 400 ms.
  const int64_t begin = hu_clock_monotonic_ns();
  for (int round = 0; round < kBusyRounds && mUseCount.load() != 0; round++) {
    VPI_LOG(2, "Video player handle is getting used by others. Count=%d\n", mUseCount.load());
    // Counted from begin, not from now: round 0 ends at 100 ms and round 3 at 400 ms, however
    // often the wait was woken in between.
    const int64_t deadline = begin + (round + 1) * kBusyRoundNs;
    while (mUseCount.load() != 0) {
      if (hu_cond_wait_until(&mCond, &mLock, deadline) != 0) break;
    }
  }
  if (mUseCount.load() != 0) {
    VPI_LOG(1, "Video player is still in use, configuration not changed\n");
    mReconfiguring = false;
    pthread_cond_broadcast(&mCond);
    pthread_mutex_unlock(&mLock);
    return -1;
  }
  // The lock is free during the platform calls below; mReconfiguring alone keeps other calls and a
  // second update out.
  pthread_mutex_unlock(&mLock);

  int ret = 0;
  int32_t r = aap_platform_players().vplayer_deinit(*puiHandle);
  if (r != 0) VPI_LOG(1, "Video player is unable to deinit. iRet=%d\n", r);
  uint32_t h = 0;
  r = aap_platform_players().vplayer_init(&h, mStatus, mUser, &copy);
  if (r != 0) {
    VPI_LOG(1, "Video player init failed. iRet=%d\n", r);
    // The old player is gone either way: no handle may name it any more.
    mHandle.store(0);
    *puiHandle = 0;
    ret = -1;
  } else {
    mHandle.store(h);
    *puiHandle = h;
    VPI_LOG(3, "Successfully reinitialized\n");
  }
  pthread_mutex_lock(&mLock);
  mReconfiguring = false;
  pthread_cond_broadcast(&mCond);
  pthread_mutex_unlock(&mLock);
  return ret;
}

int AAPVideoPlayer::aap_videoplayer_push_buffer(uint32_t uiHandle, uint8_t* pucData,
                                                uint32_t uiLength, uint64_t ulTimeUs) {
  Use u(this);
  if (aap_platform_players().vplayer_process_data(uiHandle, pucData, uiLength, ulTimeUs) != 0) {
    VPI_LOG(1, "Video player is unable to push data\n");
    return -1;
  }
  return 0;
}

int AAPVideoPlayer::aap_videoplayer_play(uint32_t uiHandle) {
  Use u(this);
  if (aap_platform_players().vplayer_play(uiHandle) != 0) {
    VPI_LOG(1, "Video player is unable to play\n");
    return -1;
  }
  return 0;
}

int AAPVideoPlayer::aap_videoplayer_stop(uint32_t uiHandle) {
  Use u(this);
  if (aap_platform_players().vplayer_stop(uiHandle) != 0) {
    VPI_LOG(1, "Video player is unable to stop\n");
    return -1;
  }
  return 0;
}

int AAPVideoPlayer::aap_videoplayer_deinit(uint32_t uiHandle) {
  Use u(this);
  if (aap_platform_players().vplayer_deinit(uiHandle) != 0) {
    VPI_LOG(1, "Video player is unable to deinitialize\n");
    return -1;
  }
  // Another player's handle leaves mHandle alone. The Use still held keeps an update from storing
  // a new handle between the load and the store.
  if (mHandle.load() == uiHandle) mHandle.store(0);
  return 0;
}

int AAPVideoPlayer::aap_videoplayer_update_info(uint32_t uiHandle, void* pvInfo,
                                                uint32_t uiLength) {
  if (pvInfo == nullptr) {
    VPI_LOG(1, "Video player is unable to update the info\n");
    return -1;
  }
  // Excluded from reconfiguration like every platform call.
  Use u(this);
  if (aap_platform_players().vplayer_update_info(uiHandle, pvInfo, uiLength) != 0) {
    VPI_LOG(1, "Video player is unable to update the info\n");
    return -1;
  }
  return 0;
}
