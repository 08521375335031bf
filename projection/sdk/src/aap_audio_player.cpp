/*
 * Puts the platform's audio player behind one class. The constructor checks the configuration and
 * has aplayer_init create a player; the playback methods then pass their arguments straight to the
 * platform's function table, turning a non-zero result into a log line and -1. The handle travels
 * through the caller: the constructor hands it out, and later calls use the handle they are given,
 * not mHandle.
 */
#include <aap/aap_audio_player.h>
#include <aap/aap_player_platform.h>

#include "sdk_log.h"

namespace {
constexpr const char* kTag = "AAP_AUD_PLAYER";
constexpr uint32_t kModule = 0x200;
#define API_LOG(level, ...) SDK_LOG((level), kModule, kTag, __VA_ARGS__)

// The platform player is made only for these; each refusal is logged.
bool config_ok(const AAPAudioConfig* c) {
  if (c->sample_rate != 16000 && c->sample_rate != 48000) {
    API_LOG(4, "Invalid audio frequency %d \n", (int)c->sample_rate);
    return false;
  }
  if (c->audio_type < 1 || c->audio_type > 3) {
    API_LOG(4, "Invalid audio type %d \n", (int)c->audio_type);
    return false;
  }
  if (c->bits_per_sample != 16 && c->bits_per_sample != 32) {
    API_LOG(4, "Invalid audio bps %d \n", (int)c->bits_per_sample);
    return false;
  }
  if (c->channels < 1 || c->channels > 2) {
    API_LOG(4, "Invalid audio channel num %d \n", (int)c->channels);
    return false;
  }
  return true;
}
}  // namespace

// A constructor can return no result, so success shows only in the caller's handle. It is written
// solely after aplayer_init has returned 0; a value the caller preset there survives a refused
// configuration or a failed init.
AAPAudioPlayer::AAPAudioPlayer(uint32_t* puiHandle, AAPAudioConfig* psConfig,
                               AAPPlayerStatusCb fpStatus, void* pvUser) {
  if (psConfig == nullptr) {
    API_LOG(1, "Audio config is NULL\n");
    return;
  }
  if (!config_ok(psConfig)) {
    API_LOG(1, "Invalid audio config\n");
    return;
  }
  int32_t r = aap_platform_players().aplayer_init(&mHandle, psConfig, fpStatus, pvUser);
  if (r != 0) {
    API_LOG(1, "Audio player init failed. iRet=%d\n", r);
    // aplayer_init was given the address of mHandle, so whatever it left there is dropped on
    // failure.
    mHandle = 0;
    return;
  }
  if (puiHandle != nullptr) {
    *puiHandle = mHandle;
  } else {
    API_LOG(1, "Can't copy the VP handle\n");
  }
}

int AAPAudioPlayer::aap_audioplayer_push_buffer(uint32_t uiHandle, uint8_t* pucData,
                                                uint32_t uiLength, uint64_t ulTimeUs) {
  if (aap_platform_players().aplayer_process_data(uiHandle, pucData, uiLength, ulTimeUs) != 0) {
    API_LOG(1, "Audio player is unable to push data\n");
    return -1;
  }
  return 0;
}

int AAPAudioPlayer::aap_audioplayer_play(uint32_t uiHandle) {
  if (aap_platform_players().aplayer_play(uiHandle) != 0) {
    API_LOG(1, "Audio player is unable to play\n");
    return -1;
  }
  return 0;
}

int AAPAudioPlayer::aap_audioplayer_pause(uint32_t uiHandle) {
  if (aap_platform_players().aplayer_pause(uiHandle) != 0) {
    API_LOG(1, "Audio player is unable to pause\n");
    return -1;
  }
  return 0;
}

int AAPAudioPlayer::aap_audioplayer_stop(uint32_t uiHandle) {
  if (aap_platform_players().aplayer_stop(uiHandle) != 0) {
    API_LOG(1, "Audio player is unable to stop\n");
    return -1;
  }
  return 0;
}

int AAPAudioPlayer::aap_audioplayer_deinit(uint32_t* puiHandle) {
  if (aap_platform_players().aplayer_deinit(puiHandle) != 0) {
    API_LOG(1, "Audio player is unable to deinitialize\n");
    return -1;
  }
  return 0;
}

// Answers -1 whatever the arguments are and never reaches the platform.
int AAPAudioPlayer::aap_audioplayer_update_info(uint32_t, void*, uint32_t) { return -1; }
