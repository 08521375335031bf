#pragma once
// The platform players behind the SDK's player wrappers, chosen at run time:
// the real players (libprojvideo, libprojaudio) unless a program registers
// another set (the recording doubles of the tests and bench programs). The
// choice never depends on link order, so every build type behaves alike.
#include <aap/aap_plat_player.h>

#include <cstdint>

struct AAPPlatformPlayers {
  int32_t (*vplayer_init)(uint32_t* handle, AAPPlayerStatusCb status, void* user, AAPVideoConfig* config);
  int32_t (*vplayer_play)(uint32_t handle);
  int32_t (*vplayer_process_data)(uint32_t handle, uint8_t* data, uint32_t length, uint64_t time_us);
  int32_t (*vplayer_update_info)(uint32_t handle, void* info, uint32_t length);
  int32_t (*vplayer_stop)(uint32_t handle);
  int32_t (*vplayer_deinit)(uint32_t handle);
  int32_t (*aplayer_init)(uint32_t* handle, AAPAudioConfig* config, AAPPlayerStatusCb status, void* user);
  int32_t (*aplayer_process_data)(uint32_t handle, uint8_t* data, uint32_t length, uint64_t time_us);
  int32_t (*aplayer_play)(uint32_t handle);
  int32_t (*aplayer_pause)(uint32_t handle);
  int32_t (*aplayer_stop)(uint32_t handle);
  int32_t (*aplayer_deinit)(uint32_t* handle);
};

// Registers the players every wrapper calls from now on (kept, not copied);
// null goes back to the platform's own.
void aap_set_platform_players(const AAPPlatformPlayers* players);
// The players in use.
const AAPPlatformPlayers& aap_platform_players();
