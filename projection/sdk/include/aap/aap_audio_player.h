#pragma once
// The audio sinks' way to the platform audio player: checks the
// configuration, creates the player, keeps its handle and turns every
// platform failure into -1 with a log line.
#include <aap/aap_plat_player.h>

#include <cstdint>

class AAPAudioPlayer {
 public:
  AAPAudioPlayer(uint32_t* puiHandle, AAPAudioConfig* psConfig, AAPPlayerStatusCb fpStatus,
                 void* pvUser);
  int aap_audioplayer_push_buffer(uint32_t uiHandle, uint8_t* pucData, uint32_t uiLength,
                                  uint64_t ulTimeUs);
  int aap_audioplayer_play(uint32_t uiHandle);
  int aap_audioplayer_pause(uint32_t uiHandle);
  int aap_audioplayer_stop(uint32_t uiHandle);
  int aap_audioplayer_deinit(uint32_t* puiHandle);
  // The audio player takes no player info: always -1.
  int aap_audioplayer_update_info(uint32_t uiHandle, void* pvInfo, uint32_t uiLength);
  uint32_t handle() const { return mHandle; }

 private:
  uint32_t mHandle = 0;
};
