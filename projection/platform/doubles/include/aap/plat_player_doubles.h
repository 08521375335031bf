#pragma once
// Test doubles of the platform players: players that record every call
// (with a copy of the bytes) and answer with scripted results after scripted
// delays. A program registers them with the SDK at run time
// (doubles_install, or doubles_reset which installs too).
#include <aap/aap_plat_player.h>

#include <cstdint>
#include <string>
#include <vector>

namespace aaptest {

struct PlayerCall {
  std::string fn;  // e.g. "aap_plat_vplayer_process_data"
  uint32_t handle = 0;
  std::vector<uint8_t> bytes;  // data and player info
  uint64_t timeUs = 0;
  AAPVideoConfig video{};
  AAPAudioConfig audio{};
};

// Registers the doubles as the SDK's platform players.
void doubles_install();
// Installs them and forgets calls, scripts and delays; live handles too.
void doubles_reset();
std::vector<PlayerCall> doubles_calls();
size_t doubles_count(const std::string& fn);
// The next calls of fn return these results in turn, then 0 again.
void doubles_script(const std::string& fn, std::vector<int32_t> results);
// Every call of fn first sleeps this long on the clock seam.
void doubles_delay_ms(const std::string& fn, int64_t ms);
// Waits (real time) until fn was entered n times; false on time-out.
bool doubles_wait_calls(const std::string& fn, size_t n, int timeoutMs);
// Video players created and not yet deinitialised.
std::vector<uint32_t> doubles_live_video_handles();
// Video calls that ran while their player was being deinitialised.
size_t doubles_violations();
// Video calls that named a player that did not exist (or no longer did);
// they answer 0x101.
size_t doubles_stale_calls();

}  // namespace aaptest
