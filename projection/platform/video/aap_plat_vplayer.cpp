// The exported video player functions. Handles are ids into a table of
// players: a stale or made-up handle finds nothing instead of freed memory.
#include <aap/aap_plat_player.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "android_video_player.h"
#include "vplayer_log.h"

using android::AndroidVideoPlayer;
using android::sp;

namespace {

std::mutex g_lock;
std::map<uint32_t, sp<AndroidVideoPlayer>>& players() {
  static auto* m = new std::map<uint32_t, sp<AndroidVideoPlayer>>();
  return *m;
}
uint32_t g_next = 1;

sp<AndroidVideoPlayer> find(uint32_t handle) {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> l(g_lock);
  auto it = players().find(handle);
  return it == players().end() ? nullptr : it->second;
}

sp<AndroidVideoPlayer> find_or_log(uint32_t handle) {
  sp<AndroidVideoPlayer> p = find(handle);
  if (p == nullptr) VP_LOG(1, "Invalid player handle \n");
  return p;
}

// A call on the player of a handle: the player, held, and its stay in the
// player's gate (left before the player is let go). A player being closed
// answers like a stale handle.
struct Call {
  sp<AndroidVideoPlayer> player;
  std::optional<hu::GateCall> in;
  explicit Call(sp<AndroidVideoPlayer> p) : player(std::move(p)) {
    if (player != nullptr) in.emplace(player->gate());
    if (player != nullptr && !*in) VP_LOG(1, "Invalid player handle \n");
  }
  explicit operator bool() const { return in.has_value() && static_cast<bool>(*in); }
  AndroidVideoPlayer* operator->() const { return player.get(); }
};

}  // namespace

extern "C" int32_t aap_plat_vplayer_init(uint32_t* puiHandle, AAPPlayerStatusCb fpStatus,
                                         void* pvUser, AAPVideoConfig* psConfig) {
  VP_LOG(6, "++Entered.\n");
  VP_LOG(5, "Status function %p, user value %p\n", (void*)fpStatus, pvUser);
  if (puiHandle == nullptr || psConfig == nullptr) {
    VP_LOG(1, "Invalid parameters \n");
    VP_LOG(6, "--Exiting \n");
    return 0x101;
  }
  sp<AndroidVideoPlayer> p = new AndroidVideoPlayer(*psConfig);
  if (!p->valid()) {
    VP_LOG(6, "--Exiting \n");
    return 0x102;
  }
  uint32_t id;
  {
    std::lock_guard<std::mutex> l(g_lock);
    do {
      id = g_next++;
    } while (id == 0 || players().count(id) != 0);
    players()[id] = p;
  }
  *puiHandle = id;
  VP_LOG(5, "Player handle %u, video %ux%u\n", id, psConfig->video_width, psConfig->video_height);
  VP_LOG(6, "--Exiting \n");
  return 0;
}

extern "C" int32_t aap_plat_vplayer_play(uint32_t uiHandle) {
  Call p(find_or_log(uiHandle));
  if (!p) return 0x101;
  VP_LOG(3, "Starting video player \n");
  int32_t r = p->start();
  if (r == 0) {
    VP_LOG(3, "Video player started\n");
  } else {
    VP_LOG(1, "Video player start failed, Error = %d \n", r);
  }
  return r;
}

extern "C" int32_t aap_plat_vplayer_process_data(uint32_t uiHandle, uint8_t* pucData,
                                                 uint32_t uiLength, uint64_t ulTimeUs) {
  Call p(find_or_log(uiHandle));
  if (!p) return 0x101;
  if (pucData == nullptr && uiLength != 0) {
    VP_LOG(1, "Invalid parameters \n");
    return 0x101;
  }
  int32_t r = p->push_buffer(pucData, uiLength, (int64_t)ulTimeUs);
  if (r != 0) VP_LOG(1, "Failed to push data, Error = %d \n", r);
  return r;
}

extern "C" int32_t aap_plat_vplayer_update_info(uint32_t uiHandle, void* pvInfo,
                                                uint32_t uiLength) {
  Call p(find(uiHandle));
  if (!p || pvInfo == nullptr) {
    VP_LOG(1, "Either player handle:%p or player info:%p is NULL\n",
           (void*)(uintptr_t)uiHandle, pvInfo);
    return 0x101;
  }
  p->update_info(pvInfo, uiLength);
  VP_LOG(3, "Successfully updated the player info \n");
  return 0;
}

extern "C" int32_t aap_plat_vplayer_stop(uint32_t uiHandle) {
  Call p(find_or_log(uiHandle));
  if (!p) return 0x101;
  VP_LOG(3, "Stopping video player \n");
  p->stop();
  VP_LOG(3, "Video player stopped \n");
  return 0;
}

extern "C" int32_t aap_plat_vplayer_deinit(uint32_t uiHandle) {
  sp<AndroidVideoPlayer> p;
  {
    std::lock_guard<std::mutex> l(g_lock);
    auto it = players().find(uiHandle);
    if (it != players().end()) {
      p = it->second;
      players().erase(it);
    }
  }
  if (p == nullptr) {
    VP_LOG(1, "Invalid player handle \n");
    return 0x101;
  }
  // Calls in progress leave first (a push waiting for the codec gives up);
  // then a started player is stopped: its rendering thread must not
  // outlive it.
  p->close();
  VP_LOG(3, "Video player deinitialized \n");
  return 0;  // freed when the last reference goes
}
