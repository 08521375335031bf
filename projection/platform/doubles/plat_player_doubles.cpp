// Recording doubles of the platform players (see plat_player_doubles.h).
#include <aap/plat_player_doubles.h>
#include <aap/aap_player_platform.h>
#include <aap/aap_types.h>
#include <hu/clock.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace aaptest {
namespace {

// Replaces the platform players with functions that record their arguments, hand back scripted
// results and watch how video handles are used. doubles_reset installs the table; player calls
// then pass through enter, which logs them and takes the next script entry, and tests read the
// outcome through the doubles_ functions. Video calls also hold a VideoUse for their whole length,
// so a deinit that overlaps another call on its handle is counted. g_lock guards the shared state
// and is released before a scripted delay, which lets calls on several threads overlap.
std::mutex g_lock;
std::condition_variable g_cond;
std::vector<PlayerCall> g_calls;
std::map<std::string, std::deque<int32_t>> g_scripts;
std::map<std::string, int64_t> g_delays;
std::map<std::string, size_t> g_entered;
std::set<uint32_t> g_live;
// 0 is idle, a positive number counts ordinary calls, -1 marks a deinit in progress.
std::map<uint32_t, int> g_busy;  // calls in progress per video handle
// Not restarted by doubles_reset, so a handle kept from before a reset is counted as stale instead
// of matching a new player.
uint32_t g_next = 0x500;
size_t g_violations = 0;
size_t g_stale = 0;

// Records the call, sleeps its delay; the scripted result.
int32_t enter(PlayerCall c) {
  int64_t delay;
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> l(g_lock);
    auto& s = g_scripts[c.fn];
    // An empty script leaves the result at 0, so unscripted calls succeed; each scripted value
    // serves one call.
    if (!s.empty()) {
      result = s.front();
      s.pop_front();
    }
    delay = g_delays.count(c.fn) ? g_delays[c.fn] : 0;
    g_entered[c.fn]++;
    // Moved last, because the script, delay and entry lookups above still need c.fn.
    g_calls.push_back(std::move(c));
  }
  // Waiters wake on entry, before the delay: with a delay of 200 ms a test can act while the call
  // is still running.
  g_cond.notify_all();
  if (delay > 0) hu_msleep((uint64_t)delay);
  return result;
}

// A video call on a player: it must exist and must not be being replaced.
class VideoUse {
 public:
  explicit VideoUse(uint32_t h, bool exclusive) : h_(h) {
    std::lock_guard<std::mutex> l(g_lock);
    ok_ = g_live.count(h) != 0;
    if (!ok_) {
      g_stale++;
      return;
    }
    int& busy = g_busy[h];
    // Two threads in process_data raise busy to 2; a deinit that enters then counts one violation.
    // An ordinary call entering while busy is -1 counts one too.
    if (exclusive ? busy != 0 : busy < 0) g_violations++;
    busy = exclusive ? -1 : busy + 1;
  }
  ~VideoUse() {
    if (!ok_) return;
    std::lock_guard<std::mutex> l(g_lock);
    int& busy = g_busy[h_];
    busy = busy < 0 ? 0 : busy - 1;
  }
  bool ok() const { return ok_; }

 private:
  uint32_t h_;
  bool ok_ = false;
};

PlayerCall call(const char* fn, uint32_t h) {
  PlayerCall c;
  c.fn = fn;
  c.handle = h;
  return c;
}

}  // namespace

void doubles_install();

void doubles_reset() {
  doubles_install();
  std::lock_guard<std::mutex> l(g_lock);
  g_calls.clear();
  g_scripts.clear();
  g_delays.clear();
  g_entered.clear();
  g_live.clear();
  g_busy.clear();
  g_violations = 0;
  g_stale = 0;
}

std::vector<PlayerCall> doubles_calls() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_calls;
}

size_t doubles_count(const std::string& fn) {
  std::lock_guard<std::mutex> l(g_lock);
  return (size_t)std::count_if(g_calls.begin(), g_calls.end(),
                               [&](const PlayerCall& c) { return c.fn == fn; });
}

void doubles_script(const std::string& fn, std::vector<int32_t> results) {
  std::lock_guard<std::mutex> l(g_lock);
  // Replaces whatever an earlier script had left over.
  g_scripts[fn].assign(results.begin(), results.end());
}

void doubles_delay_ms(const std::string& fn, int64_t ms) {
  std::lock_guard<std::mutex> l(g_lock);
  g_delays[fn] = ms;
}

// n counts entries since the last reset, not since the wait began, so calls already made can
// satisfy it at once. False means the time ran out.
bool doubles_wait_calls(const std::string& fn, size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> l(g_lock);
  return g_cond.wait_for(l, std::chrono::milliseconds(timeoutMs),
                         [&] { return g_entered[fn] >= n; });
}

std::vector<uint32_t> doubles_live_video_handles() {
  std::lock_guard<std::mutex> l(g_lock);
  return {g_live.begin(), g_live.end()};
}

size_t doubles_violations() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_violations;
}

size_t doubles_stale_calls() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_stale;
}

}  // namespace aaptest

namespace aaptest {
namespace {

int32_t d_vplayer_init(uint32_t* puiHandle, AAPPlayerStatusCb, void*,
                                         AAPVideoConfig* psConfig) {
  PlayerCall c = call("aap_plat_vplayer_init", 0);
  if (psConfig) c.video = *psConfig;
  int32_t r = enter(std::move(c));
  // A scripted failure creates no handle and leaves *puiHandle as it was.
  if (r != 0) return r;
  if (puiHandle == nullptr || psConfig == nullptr) return 0x101;
  std::lock_guard<std::mutex> l(g_lock);
  uint32_t h = g_next++;
  g_live.insert(h);
  *puiHandle = h;
  return 0;
}

int32_t d_vplayer_play(uint32_t h) {
  // Built before enter so that the scripted delay falls inside the guarded span. A stale handle is
  // still logged and still uses up a script entry, then answers 0x101.
  VideoUse u(h, false);
  int32_t r = enter(call("aap_plat_vplayer_play", h));
  return u.ok() ? r : 0x101;
}

int32_t d_vplayer_process_data(uint32_t h, uint8_t* data, uint32_t len,
                                                 uint64_t timeUs) {
  VideoUse u(h, false);
  PlayerCall c = call("aap_plat_vplayer_process_data", h);
  if (data) c.bytes.assign(data, data + len);
  c.timeUs = timeUs;
  int32_t r = enter(std::move(c));
  return u.ok() ? r : 0x101;
}

int32_t d_vplayer_update_info(uint32_t h, void* info, uint32_t len) {
  VideoUse u(h, false);
  PlayerCall c = call("aap_plat_vplayer_update_info", h);
  if (info) c.bytes.assign((uint8_t*)info, (uint8_t*)info + len);
  int32_t r = enter(std::move(c));
  return u.ok() ? r : 0x101;
}

int32_t d_vplayer_stop(uint32_t h) {
  VideoUse u(h, false);
  int32_t r = enter(call("aap_plat_vplayer_stop", h));
  return u.ok() ? r : 0x101;
}

int32_t d_vplayer_deinit(uint32_t h) {
  int32_t r;
  {
    // The inner block ends the exclusive mark before the erase below; a later destructor would put
    // the handle back into g_busy.
    VideoUse u(h, true);
    r = enter(call("aap_plat_vplayer_deinit", h));
    if (!u.ok()) return 0x101;
  }
  if (r != 0) return r;  // a scripted failure leaves the player
  std::lock_guard<std::mutex> l(g_lock);
  g_live.erase(h);
  g_busy.erase(h);
  return r;
}

int32_t d_aplayer_init(uint32_t* puiHandle, AAPAudioConfig* psConfig,
                                         AAPPlayerStatusCb, void*) {
  PlayerCall c = call("aap_plat_aplayer_init", 0);
  if (psConfig) c.audio = *psConfig;
  int32_t r = enter(std::move(c));
  if (puiHandle == nullptr || psConfig == nullptr) return -1;
  // Media gets handle 1 and guidance 2, or 0 when the script says failure; other stream types
  // leave the caller's value alone.
  if (psConfig->stream_type == AAP_AUDIO_STREAM_MEDIA) {
    *puiHandle = r == 0 ? 1 : 0;
  } else if (psConfig->stream_type == AAP_AUDIO_STREAM_GUIDANCE) {
    *puiHandle = r == 0 ? 2 : 0;
  }
  return r;
}

int32_t d_aplayer_process_data(uint32_t h, uint8_t* data, uint32_t len,
                                                 uint64_t timeUs) {
  PlayerCall c = call("aap_plat_aplayer_process_data", h);
  if (data) c.bytes.assign(data, data + len);
  c.timeUs = timeUs;
  int32_t r = enter(std::move(c));
  return h == 0 ? -1 : r;
}

int32_t d_aplayer_play(uint32_t h) {
  int32_t r = enter(call("aap_plat_aplayer_play", h));
  return h == 0 ? -1 : r;
}

int32_t d_aplayer_pause(uint32_t h) {
  int32_t r = enter(call("aap_plat_aplayer_pause", h));
  return h == 0 ? -1 : r;
}

int32_t d_aplayer_stop(uint32_t h) {
  int32_t r = enter(call("aap_plat_aplayer_stop", h));
  return h == 0 ? -1 : r;
}

// Clears the caller's handle even when the scripted result is a failure, unlike the video deinit,
// which then keeps its player.
int32_t d_aplayer_deinit(uint32_t* puiHandle) {
  int32_t r = enter(call("aap_plat_aplayer_deinit", puiHandle ? *puiHandle : 0));
  if (puiHandle == nullptr || *puiHandle == 0) return -1;
  *puiHandle = 0;
  return r;
}

// Filled by position, so the order must follow the members of AAPPlatformPlayers.
const AAPPlatformPlayers kDoubles = {
    d_vplayer_init,  d_vplayer_play,         d_vplayer_process_data, d_vplayer_update_info,
    d_vplayer_stop,  d_vplayer_deinit,       d_aplayer_init,         d_aplayer_process_data,
    d_aplayer_play,  d_aplayer_pause,        d_aplayer_stop,         d_aplayer_deinit,
};

}  // namespace

void doubles_install() { aap_set_platform_players(&kDoubles); }

}  // namespace aaptest
