// The registry of the platform players behind the player wrappers.
#include <aap/aap_player_platform.h>

#include <atomic>

namespace {

// The entries are positional and must keep the order of the struct's fields: play precedes
// process_data for video but follows it for audio.
const AAPPlatformPlayers kPlatform = {
    aap_plat_vplayer_init,  aap_plat_vplayer_play,         aap_plat_vplayer_process_data,
    aap_plat_vplayer_update_info, aap_plat_vplayer_stop,   aap_plat_vplayer_deinit,
    aap_plat_aplayer_init,  aap_plat_aplayer_process_data, aap_plat_aplayer_play,
    aap_plat_aplayer_pause, aap_plat_aplayer_stop,         aap_plat_aplayer_deinit,
};

std::atomic<const AAPPlatformPlayers*> g_players{&kPlatform};

}  // namespace

// Null restores kPlatform, so readers can dereference without a check. Only the pointer is kept,
// so the table must outlive its use.
void aap_set_platform_players(const AAPPlatformPlayers* players) {
  g_players.store(players != nullptr ? players : &kPlatform);
}

const AAPPlatformPlayers& aap_platform_players() { return *g_players.load(); }
