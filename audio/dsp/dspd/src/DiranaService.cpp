#include "DiranaService.h"

#include <android/log.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/statusname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

#define TAG "DiranaService"
#define SV(...)                                                      \
  do {                                                               \
    if (gVerbose) __android_log_print(ANDROID_LOG_VERBOSE, TAG, __VA_ARGS__); \
  } while (0)

namespace dspd {

std::atomic<bool> gVerbose{false};

namespace {

constexpr unsigned long kQuickRadioState = 0x1001;

// Channel by stream type -1..22.
constexpr int kStreamChannel[24] = {2, 0, 2, 8, 2, 0, 0, 0, 0, 0, 5, 1, 4, 2, 2, 7, 5, 5, 3, 10, 2, 10, 5, 1};

// 1 running (also when the device cannot tell), 0 not running.
int quickRadioRunning() {
  int fd = hu_dev_open("/dev/q-radio", O_RDWR);
  if (fd < 0) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "qradio device open failed !!");
    return 1;
  }
  uint8_t state = 0;
  int r = hu_dev_ioctl(fd, kQuickRadioState, &state);
  hu_dev_close(fd);
  if (r < 0) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "qradio ioctl failed !!");
    return 1;
  }
  SV("getQuickRadioState = %d", state);
  return state != 0 ? 1 : 0;
}

hu::RepeatSummary::Options lineOptions() {
  hu::RepeatSummary::Options o;
  o.noun = "commands";
  o.debug_property = "dspd.debug";
  return o;
}

// What a kept setting writes, by its key. Two settings commute when neither
// writes what the other wrote nor changes what the other would write; only
// then may one asked again with the same values be left out after the other.
enum class Part { kOther, kTone, kMainVolume, kNavVolume, kPhoneVolume, kMute, kStateOnly };

Part partOf(const std::string& key) {
  // Tone bands (and the equaliser compensation, which each tone write leaves
  // as the highest level in use requires).
  if (key == "bass" || key == "mid" || key == "treble") return Part::kTone;
  // The main volume words, which balance and fader write again through it.
  if (key == "volume:main" || key == "balance" || key == "fader") return Part::kMainVolume;
  // The navigation channel and the phone channel (the latter written over
  // the pre-amplifier's main volume words).
  if (key == "volume:32" || key == "volume:128" || key == "volume:256") return Part::kNavVolume;
  if (key == "volume:4" || key == "volume:8" || key == "volume:16") return Part::kPhoneVolume;
  // The stream mute, which no volume or tone write touches.
  if (key == "mute:0" || key == "mute:1") return Part::kMute;
  // Fields of the board record that only the routing reads.
  if (key == "navi_mixing" || key == "rear_gear_mixing") return Part::kStateOnly;
  return Part::kOther;
}

// Whether `key`, written before `later`, still holds on the chip after it
// and would write the same again.
bool leavesAlone(const std::string& key, const std::string& later) {
  const Part k = partOf(key), l = partOf(later);
  if (k == Part::kOther || k == Part::kMute || k == Part::kStateOnly) return false;  // never left out
  if (l == Part::kMute || l == Part::kStateOnly) return true;
  switch (k) {
    case Part::kTone:
      return l == Part::kTone || l == Part::kMainVolume || l == Part::kNavVolume || l == Part::kPhoneVolume;
    case Part::kMainVolume:
      // Every write of these leaves the main volume words as the main
      // volume and the fields say; a phone volume writes over them.
      return l == Part::kTone || l == Part::kMainVolume || l == Part::kNavVolume;
    case Part::kNavVolume:
      return l == Part::kTone || l == Part::kMainVolume || l == Part::kPhoneVolume;
    case Part::kPhoneVolume:
      return l == Part::kNavVolume;
    default:
      return false;
  }
}

// The values a setting was asked with, as one text.
template <typename... A>
std::string argsOf(const A&... a) {
  std::ostringstream out;
  ((out << a << ','), ...);
  return out.str();
}

}  // namespace

int channelToMask(int channel) {
  switch (channel) {
    case 0: return 0;
    case 1: return 0x10000;
    case 2: return 0x20000;
    case 3: return 0x4;
    case 4: return 0x40000;
    case 5: return 0x20;
    case 6: return 0x10;
    case 7: return 0x8;
    case 8: return 0x80;
    case 10: return 0x100;
    case 11: return 0x400000;
    case 12: return 0x800000;
    case 13: return 0x1000000;
    case 14: return 0x2000000;
    default: return -1;  // 9 (in-band ringing) and unknown channels
  }
}

DiranaService::DiranaService() : mLines(ANDROID_LOG_INFO, TAG, lineOptions()) {
  android::ProcessState::self()->startThreadPool();
  // The debug level of the board (every transfer dumped at 3 and above)
  // comes from the debug setting, off by default.
  mDebugLevel = mLines.debug() ? kDebugLevel : 0;
  mDev = krv500_d3_open("/dev/i2c-0", 0, mDebugLevel);
  if (!mDev) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "krv500_d3_open failed: no board to serve");
    mStartError = ENODEV;
    return;
  }
  // The mark a fresh start of the chip clears, then the probe that looks for it.
  int up = 0;
  krv500_dirana_check_initialized(mDev, &up);
  mRefusedSeen = krv500_d3_refused_transfers(mDev);
  if (mRefusedSeen < 0) mRefusedSeen = 0;
  int err = 0;
  try {
    mProbe = std::thread([this] { probeLoop(); });
  } catch (const std::system_error& e) {
    err = e.code().value() > 0 ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  if (err != 0) {
    // Without it a chip that starts afresh would keep nothing it was given:
    // no board to serve, the start fails (initHw).
    __android_log_print(ANDROID_LOG_ERROR, TAG, "cannot start the chip probe thread (%s): no board to serve",
                        strerror(err));
    krv500_d3_close(mDev);
    mDev = nullptr;
    mStartError = err;
  }
}

android::status_t DiranaService::publish() {
  android::status_t st =
      android::defaultServiceManager()->addService(android::String16("dirana_daemon"), this, false);
  if (st != android::NO_ERROR)
    __android_log_print(ANDROID_LOG_ERROR, TAG, "addService(dirana_daemon) failed (%d %s)", st,
                        hu::status_t_name(st));
  return st;
}

DiranaService::~DiranaService() { releaseBoard(); }

void DiranaService::releaseBoard() {
  hu_call_gate* g = mGate.get();
  if (!hu_call_gate_begin_close(g)) {
    hu_call_gate_wait_calls(g, 0);
    return;  // another close frees it
  }
  // Calls that start from now on do nothing; the board's pauses end, so the
  // call in progress (a command, the probe) leaves soon.
  if (mDev) krv500_d3_shutdown(mDev);
  pthread_mutex_lock(&mProbeMu);
  mStopping = true;
  pthread_cond_broadcast(&mProbeWake);
  pthread_mutex_unlock(&mProbeMu);
  hu_call_gate_wait_calls(g, 0);
  if (mProbe.joinable()) mProbe.join();
  krv500_d3_close(mDev);
  mDev = nullptr;
}

void DiranaService::noteRefusedLocked() {
  const int n = krv500_d3_refused_transfers(mDev);
  if (n <= mRefusedSeen) return;
  if (mOnChip) {
    __android_log_print(ANDROID_LOG_ERROR, TAG,
                        "A chip refused a transfer: what the clients asked for is kept and written whole once the chips "
                        "answer");
  }
  mEpisodeRefused += n - mRefusedSeen;
  mRefusedSeen = n;
  mOnChip = false;
}

bool DiranaService::restoreLocked() {
  // Does it answer? One read, which also tells a fresh start.
  const int mark = krv500_d3_chip_check(mDev);
  noteRefusedLocked();
  if (mark < 0 || mStopping) return false;
  if (!mEpisodeLogged) {
    if (mFreshStart && mEpisodeRefused == 0)
      __android_log_print(ANDROID_LOG_WARN, TAG, "DSP started afresh: writing the whole state again");
    else
      __android_log_print(ANDROID_LOG_WARN, TAG,
                          "The chips did not answer (%lld transfers refused): writing the whole state again",
                          (long long)mEpisodeRefused);
    mEpisodeLogged = true;
  }
  // As the reset command: the board from the settings, then every value in
  // the order the clients last asked for it.
  const int before = mRefusedSeen;
  krv500_d3_config(mDev);
  for (Wanted& w : mWanted) {
    const int r = w.write(mDev);
    noteRefusedLocked();
    // Gone again: the next try writes it all, and the rest would only be
    // refused (a pre-amplifier that does not take writes while the DSP
    // answers costs the writes up to its first one, not the whole state).
    if (mRefusedSeen != before || mStopping) return false;
    w.fresh = r == 0;
  }
  int up = 0;
  krv500_dirana_check_initialized(mDev, &up);
  noteRefusedLocked();
  if (mRefusedSeen != before || mStopping) return false;  // gone again: the next try writes it all
  krv500_d3_view(mDev);
  mOnChip = true;
  mFreshStart = false;
  mEpisodeLogged = false;
  mEpisodeRefused = 0;
  return true;
}

void DiranaService::followDebugLocked() {
  const int level = mLines.debug() ? kDebugLevel : 0;
  if (level == mDebugLevel || !mDev) return;
  krv500_debug_level(mDev, level);
  d3_debug_level(mDev->dsp, level);
  mDebugLevel = level;
}

bool DiranaService::unchangedLocked(const std::string& key, const std::string& args) const {
  if (key.empty() || !mOnChip) return false;
  auto it = std::find_if(mWanted.begin(), mWanted.end(), [&](const Wanted& x) { return x.key == key; });
  if (it == mWanted.end() || !it->fresh || it->args != args) return false;
  // The chip holds the list replayed in order: the setting may stay where it
  // is only when it commutes with everything written after it.
  for (auto later = it + 1; later != mWanted.end(); ++later)
    if (!leavesAlone(key, later->key)) return false;
  return true;
}

void DiranaService::runLocked(const std::string& key, const std::string& args, Write w) {
  followDebugLocked();
  // Nothing the chip holds would change: nothing is sent (nor dumped), and
  // the kept list stays as it is, which is still what the chip holds.
  if (unchangedLocked(key, args)) return;
  if (!key.empty()) {
    auto it = std::find_if(mWanted.begin(), mWanted.end(), [&](const Wanted& x) { return x.key == key; });
    if (it != mWanted.end()) mWanted.erase(it);
    mWanted.push_back(Wanted{key, args, w, false});
  }
  if (!mOnChip) {
    // Kept meanwhile; written with the whole state once the chip answers.
    if (!restoreLocked() || !key.empty()) return;
  }
  // An action (a chime, a request the board refuses) may change what the
  // board does with anything kept: each is written again when next asked.
  if (key.empty())
    for (Wanted& x : mWanted) x.fresh = false;
  const int before = mRefusedSeen;
  const int r = w(mDev);
  noteRefusedLocked();
  // Only what the chips took may be left out when asked again: a write that
  // failed, or whose transfers were refused, leaves the value unknown, so
  // the next command for it is written whole.
  if (!key.empty()) mWanted.back().fresh = r == 0 && mRefusedSeen == before;
}

void DiranaService::probeLoop() {
  int64_t next = hu_clock_monotonic_ns() + kProbeNs;
  for (;;) {
    pthread_mutex_lock(&mProbeMu);
    while (!mStopping && hu_cond_wait_until(&mProbeWake, &mProbeMu, next) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&mProbeMu);
    if (mStopping) return;
    pthread_mutex_lock(&mLock);
    if (!mStopping) {
      followDebugLocked();
      if (!mOnChip) {
        restoreLocked();
      } else {
        const int mark = krv500_d3_chip_check(mDev);
        noteRefusedLocked();
        if (mark == 0 && mOnChip) {
          // A chip that started afresh holds nothing it was given.
          mOnChip = false;
          mFreshStart = true;
        }
        if (!mOnChip) restoreLocked();
      }
    }
    pthread_mutex_unlock(&mLock);
    next += kProbeNs;
    const int64_t now = hu_clock_monotonic_ns();
    if (next <= now) next = now + kProbeNs;  // a probe that took long: no burst after it
  }
}

// One client call on the service: refused once the close began; the board
// taken for the whole call.
#define SERVICE_CALL(...)          \
  hu::GateCall call_(mGate.get()); \
  if (!call_) return __VA_ARGS__;  \
  Locked locked_(&mLock)

namespace {
struct Locked {
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  pthread_mutex_t* m_;
};
std::string keyOf(const char* what, long long a) { return std::string(what) + ":" + std::to_string(a); }
}  // namespace

const android::String16& DiranaService::getInterfaceDescriptor() const {
  static const android::String16 kDescriptor("com.brackmoor.DiranaService");
  return kDescriptor;
}

android::status_t DiranaService::dump(int fd, const std::vector<android::String16>&) {
  auto put = [fd](const char* text) {
    size_t n = strlen(text);
    while (n > 0) {
      ssize_t w = ::write(fd, text, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      text += w;
      n -= (size_t)w;
    }
  };
  char buf[256];
  put("\nDiranaService dump\n");
  snprintf(buf, sizeof buf, "Current avmode : %d\n", mCurrentAVMode.load());
  put(buf);
  snprintf(buf, sizeof buf, "Current channel : %d\n", mCurrentChannel.load());
  put(buf);
  snprintf(buf, sizeof buf, "Inband Ringing: %d\n", (int)mInbandRinging.load());
  put(buf);
  return android::NO_ERROR;
}

int DiranaService::initHw(bool force) {
  SERVICE_CALL(-1);
  // Every command is a board write: without the board the daemon would
  // answer clients for audio it never set, so its start fails instead and
  // init starts it again.
  if (!mDev) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "DiranaService - initHw: no board (/dev/i2c-0 not opened)");
    errno = mStartError != 0 ? mStartError : ENODEV;
    return -1;
  }
  mCurrentChannel = 0;
  mCurrentAVMode = 0;
  mInbandRinging = 0;
  mCheckQuickRadio = 1;
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "DiranaService - initHw(force = %d)", force ? 1 : 0);
  if (force && mDev) {
    // What the clients asked for starts over from the settings; the
    // configuration writes nothing to the chip.
    mWanted.clear();
    krv500_d3_config(mDev);
    krv500_d3_view(mDev);
  }
  return 0;
}

void DiranaService::changeMainChannel(int avmode, int channel, int volume) {
  SERVICE_CALL();
  mCurrentAVMode = avmode;
  mCurrentChannel = channel;
  if (!mDev) return;
  const bool first = mCheckQuickRadio != 0;
  bool running = false;
  if (first) {
    running = quickRadioRunning() != 0;
    if (running) __android_log_print(ANDROID_LOG_DEBUG, TAG, "DiranaService::Quick Radio Running\n");
    mCheckQuickRadio = 0;
  }
  SV("DiranaService::changeMainChannel avmode=%d channel=%d volume=%d mCurrentChannel=%d", avmode, channel, volume,
     mCurrentChannel.load());
  const int mask = channelToMask(channel);
  // The first change after a start or reset is kept apart from the later
  // ones: it ends the board's first mode, and what came before it is only
  // stored, when written again too.
  runLocked(first ? "route:first" : "route", argsOf(avmode, channel, volume), [first, running, mask, volume](krv500_d3_dev* d) -> int {
    int apply = 1;
    if (first) {
      if (running) {
        d->amp_status = 1;
        d->preamp_status = 1;
        apply = 0;
      }
      d->is_first_mode = 0;
      if (running && d->hdradio_feature > 1) {
        __android_log_print(ANDROID_LOG_DEBUG, TAG, "DiranaService::Quick Radio Running -> Mute for HDRadio\n");
        d->main_mute |= KRV500_MAIN_MUTE_HDRADIO;
      } else {
        d->main_mute &= ~KRV500_MAIN_MUTE_HDRADIO;
      }
    } else {
      d->main_mute &= ~KRV500_MAIN_MUTE_HDRADIO;
    }
    return krv500_d3_route_change_main(d, mask, volume, apply);
  });
}

void DiranaService::setSubChannelOn(int channel, int volume) {
  SERVICE_CALL();
  if (channel == 9) {
    mInbandRinging = 1;
    return;
  }
  SV("DiranaService::setSubChannelOn channel=%d volume=%d", channel, volume);
  if (!mDev) return;
  const int mask = channelToMask(channel);
  // An unknown channel changes nothing: no state to keep.
  runLocked(mask == -1 ? "" : keyOf("mixon", mask), argsOf(volume), [mask, volume](krv500_d3_dev* d) {
    return krv500_d3_route_subch_mixon(d, mask, volume);
  });
}

void DiranaService::setSubChannelOff(int channel) {
  SERVICE_CALL();
  SV("setSubChannelOff");
  if (channel == 9) {
    mInbandRinging = 0;
    return;
  }
  SV("DiranaService::setSubChannelOff channel=%d", channel);
  if (!mDev) return;
  const int mask = channelToMask(channel);
  runLocked(mask == -1 ? "" : keyOf("mixoff", mask), "",
            [mask](krv500_d3_dev* d) { return krv500_d3_route_subch_mixoff(d, mask); });
}

void DiranaService::setVolumeIndex(int stream, int index) {
  SERVICE_CALL();
  const int c = (stream >= -1 && stream <= 22) ? kStreamChannel[stream + 1] : 0;
  if (c == 0) {
    SV("DiranaService::setVolumeIndex channel off");
    mLines.note(ANDROID_LOG_DEBUG, TAG, "unsupported stream", nullptr, 0, "stream %d doesn't support", stream);
    return;
  }
  // Once per stream and again when it says something new: a client that
  // applies the volume it holds every second logs a summary a minute.
  char kind[32];
  snprintf(kind, sizeof kind, "setVolume %d", stream);
  mLines.note(ANDROID_LOG_INFO, TAG, kind, nullptr, 0,
              "setVolume stream=%d, ch=%d idx=%d mCurrentAVMode=%d, mCurrentChannel=%d inband=%d", stream, c, index,
              mCurrentAVMode.load(), mCurrentChannel.load(), (int)mInbandRinging.load());
  if (!mDev) return;
  auto trace = [&] { SV("DiranaService::setVolumeIndex channel=%d volume=%d", c, index); };
  auto mainVolume = [&] {
    runLocked("volume:main", argsOf(index), [index](krv500_d3_dev* d) { return krv500_d3_main_volume(d, index); });
  };
  auto subVolume = [&](int mask) {
    runLocked(keyOf("volume", mask), argsOf(index),
              [mask, index](krv500_d3_dev* d) { return krv500_d3_subch_volume(d, mask, index); });
  };
  switch (c) {
    case 1: case 2: case 4: case 11: case 12: case 13: case 14:
      trace();
      if (mCurrentChannel != 0) mainVolume();
      break;
    case 3:
      trace();
      if (mInbandRinging) mainVolume();
      else subVolume(0x4);
      break;
    case 5:
      trace();
      subVolume(0x20);
      break;
    case 7:
      trace();
      subVolume(0x8);
      break;
    case 8:
      if (mInbandRinging) {
        SV("DiranaService::setVolumeIndex channel=%d volume=%d (InbandRing)", c, index);
        subVolume(0x8);
      } else {
        trace();
        subVolume(0x80);
      }
      break;
    case 10:
      trace();
      subVolume(0x100);
      break;
    default:
      trace();
      break;
  }
}

// Settings that forward to one board operation, whose result says whether
// the chips took it; `key` names what it sets.
#define BOARD_SETTING(key, call, ...)                                                             \
  do {                                                                                           \
    if (mDev) runLocked(key, argsOf(__VA_ARGS__), [__VA_ARGS__](krv500_d3_dev* d) { return call; }); \
  } while (0)

void DiranaService::setMute(int mute) {
  SERVICE_CALL();
  SV("DiranaService::setMute=%d", mute);
  const int on = mute ? 1 : 0;
  BOARD_SETTING(keyOf("mute", on), krv500_d3_mute(d, on), on);
}
void DiranaService::setFader(int v) {
  SERVICE_CALL();
  SV("DiranaService::setFaderder=%d", v);
  BOARD_SETTING("fader", krv500_d3_fader(d, v), v);
}
void DiranaService::setBalance(int v) {
  SERVICE_CALL();
  SV("DiranaService::setBalance=%d", v);
  BOARD_SETTING("balance", krv500_d3_balance(d, v), v);
}
void DiranaService::setBass(int v) {
  SERVICE_CALL();
  SV("DiranaService::setBass=%d", v);
  BOARD_SETTING("bass", krv500_d3_main_tone_bass(d, v), v);
}
void DiranaService::setMid(int v) {
  SERVICE_CALL();
  SV("DiranaService::setMid=%d", v);
  BOARD_SETTING("mid", krv500_d3_main_tone_mid(d, v), v);
}
void DiranaService::setTreble(int v) {
  SERVICE_CALL();
  SV("DiranaService::setTreble=%d", v);
  BOARD_SETTING("treble", krv500_d3_main_tone_treble(d, v), v);
}
void DiranaService::setNavigationMixingMode(int mode) {
  SERVICE_CALL();
  SV("DiranaService::setNavigationMixingMode=%d", mode);
  BOARD_SETTING("navi_mixing", (d->mixing_mode = mode, 0), mode);
}
void DiranaService::setRearGearMixingMode(int mode) {
  SERVICE_CALL();
  SV("DiranaService::setRearGearMixingMode=%d", mode);
  BOARD_SETTING("rear_gear_mixing", (d->rear_gear_mixing_mode = mode, 0), mode);
}
void DiranaService::setAudioOutputControl(int mode) {
  SERVICE_CALL();
  SV("DiranaService::setAudioOutputControl mode=%d", mode);
  // Each mode by itself: what the chip holds depends on the change from one
  // to the next, so the last change to each is written again in its order.
  BOARD_SETTING(keyOf("output", mode >= 1 && mode <= 5 ? mode : 0), krv500_d3_audio_output_mode(d, mode), mode);
}
void DiranaService::setAudioGpioControl(int function, int value) {
  SERVICE_CALL();
  SV("DiranaService::setAudioGpioControl function=%d value=%d", function, value);
  const bool line = function >= 0 && function <= 4;
  BOARD_SETTING(line ? keyOf("gpio", function) : "", krv500_d3_audio_gpio_control(d, function, value), function, value);
}
void DiranaService::setAudioMuteControl(int function, int attack, int release) {
  SERVICE_CALL();
  SV("DiranaService::setAudioMuteControl function=%d attack=%d release=%d ", function, attack, release);
  // The functions the board acts on, each by itself (a mute and its release
  // are two); others change nothing.
  const bool acts = function == 0x10 || function == 0x20 || function == 0x21 || function == 0x22 || function == 0x50;
  BOARD_SETTING(acts ? keyOf("mute_control", function) : "", krv500_d3_audio_mute_control(d, function, attack, release),
                function, attack, release);
}
void DiranaService::setRearSpeakerControl(int mode) {
  SERVICE_CALL();
  SV("DiranaService::setRearSpeakerControl mode=%d ", mode);
  BOARD_SETTING("rear_speaker", krv500_d3_rear_speaker_control(d, mode), mode);
}
void DiranaService::setSubWooferControl(int mode, int level, int phase) {
  SERVICE_CALL();
  SV("DiranaService::setSubWooferControl mode=%d level=%d phase=%d ", mode, level, phase);
  // The phase word is written only when the phase changes: each phase by itself.
  BOARD_SETTING(keyOf("subwoofer", (mode != 0 ? 2 : 0) + (phase != 0 ? 1 : 0)),
                krv500_d3_subwoofer_control(d, mode, level, phase), mode, level, phase);
}
void DiranaService::setPeqPreset(int preset) {
  SERVICE_CALL();
  SV("DiranaService::setPeqPreset preset=%d", preset);
  BOARD_SETTING("peq_preset", krv500_d3_peq_preset(d, preset), preset);
}
void DiranaService::setPeqBand(int band, double freq, int q, int level, int group) {
  SERVICE_CALL();
  SV("DiranaService::setPeqBand band=%d freq=%lf Q=%d lev=%d ch=%d", band, freq, q, level, group);
  // A band of a channel group; one the board refuses writes nothing.
  const bool fits = band >= 0 && band <= 8 && group >= 0 && group <= 2;
  BOARD_SETTING(fits ? "peq_band:" + std::to_string(band) + ":" + std::to_string(group) : std::string(),
                krv500_d3_peq_band(d, band, freq, q, level, group), band, freq, q, level, group);
}
void DiranaService::setCrossOver(int front, int rear, int sub) {
  SERVICE_CALL();
  SV("DiranaService::setCrossOver f_hpf=%d r_hpf=%d sw_lpf=%d", front, rear, sub);
  BOARD_SETTING("cross_over", krv500_d3_cross_over(d, front, rear, sub), front, rear, sub);
}
void DiranaService::setDelayLines(int fl, int fr, int rl, int rr, int swl, int swr) {
  SERVICE_CALL();
  SV("DiranaService::setDelayLines fl=%d fr=%d rl=%d rr=%d, swl=%d, swr=%d", fl, fr, rl, rr, swl, swr);
  BOARD_SETTING("delay_lines", krv500_d3_delay_lines(d, fl, fr, rl, rr, swl, swr), fl, fr, rl, rr, swl, swr);
}
void DiranaService::setMxHd(int mode, int effect) {
  SERVICE_CALL();
  SV("DiranaService::setMxHd mode=%d effect=%d", mode, effect);
  BOARD_SETTING("mx_hd", krv500_d3_mx_hd(d, mode, effect), mode, effect);
}
void DiranaService::setChimeLevel(int level) {
  SERVICE_CALL();
  SV("DiranaService::setChimeLevel level=%d", level);
  BOARD_SETTING("chime_level", krv500_d3_chime_level(d, level), level);
}
void DiranaService::playBeep() {
  SERVICE_CALL();
  SV("playBeep");
  // A sound, not a state: nothing to write again.
  BOARD_SETTING("", krv500_d3_chime(d));
}

}  // namespace dspd
