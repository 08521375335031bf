#include "DiranaService.h"

#include <android/log.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <hu/devfile.h>
#include <hu/statusname.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

DiranaService::DiranaService() {
  android::ProcessState::self()->startThreadPool();
  android::status_t st =
      android::defaultServiceManager()->addService(android::String16("dirana_daemon"), this, false);
  if (st != android::NO_ERROR)
    __android_log_print(ANDROID_LOG_ERROR, TAG, "addService(dirana_daemon) failed (%d %s)", st,
                        hu::status_t_name(st));
  mDev = krv500_d3_open("/dev/i2c-0", 0, 10);
  if (!mDev) __android_log_print(ANDROID_LOG_ERROR, TAG, "krv500_d3_open failed: serving without the board");
}

DiranaService::~DiranaService() { releaseBoard(); }

void DiranaService::releaseBoard() {
  krv500_d3_close(mDev);
  mDev = nullptr;
}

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
  mCurrentChannel = 0;
  mCurrentAVMode = 0;
  mInbandRinging = 0;
  mCheckQuickRadio = 1;
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "DiranaService - initHw(force = %d)", force ? 1 : 0);
  if (force && mDev) {
    krv500_d3_config(mDev);
    krv500_d3_view(mDev);
  }
  return 0;
}

void DiranaService::changeMainChannel(int avmode, int channel, int volume) {
  mCurrentAVMode = avmode;
  mCurrentChannel = channel;
  if (!mDev) return;
  int apply = 1;
  if (mCheckQuickRadio) {
    const bool running = quickRadioRunning() != 0;
    if (running) {
      __android_log_print(ANDROID_LOG_DEBUG, TAG, "DiranaService::Quick Radio Running\n");
      mDev->amp_status = 1;
      mDev->preamp_status = 1;
      apply = 0;
    }
    mCheckQuickRadio = 0;
    mDev->is_first_mode = 0;
    if (running && mDev->hdradio_feature > 1) {
      __android_log_print(ANDROID_LOG_DEBUG, TAG, "DiranaService::Quick Radio Running -> Mute for HDRadio\n");
      mDev->main_mute |= KRV500_MAIN_MUTE_HDRADIO;
    } else {
      mDev->main_mute &= ~KRV500_MAIN_MUTE_HDRADIO;
    }
  } else {
    mDev->main_mute &= ~KRV500_MAIN_MUTE_HDRADIO;
  }
  SV("DiranaService::changeMainChannel avmode=%d channel=%d volume=%d mCurrentChannel=%d", avmode, channel, volume,
     mCurrentChannel.load());
  krv500_d3_route_change_main(mDev, channelToMask(channel), volume, apply);
}

void DiranaService::setSubChannelOn(int channel, int volume) {
  if (channel == 9) {
    mInbandRinging = 1;
    return;
  }
  SV("DiranaService::setSubChannelOn channel=%d volume=%d", channel, volume);
  if (mDev) krv500_d3_route_subch_mixon(mDev, channelToMask(channel), volume);
}

void DiranaService::setSubChannelOff(int channel) {
  SV("setSubChannelOff");
  if (channel == 9) {
    mInbandRinging = 0;
    return;
  }
  SV("DiranaService::setSubChannelOff channel=%d", channel);
  if (mDev) krv500_d3_route_subch_mixoff(mDev, channelToMask(channel));
}

void DiranaService::setVolumeIndex(int stream, int index) {
  const int c = (stream >= -1 && stream <= 22) ? kStreamChannel[stream + 1] : 0;
  if (c == 0) {
    SV("DiranaService::setVolumeIndex channel off");
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "stream %d doesn't support", stream);
    return;
  }
  __android_log_print(ANDROID_LOG_INFO, TAG,
                      "setVolume stream=%d, ch=%d idx=%d mCurrentAVMode=%d, mCurrentChannel=%d inband=%d", stream, c,
                      index, mCurrentAVMode.load(), mCurrentChannel.load(), (int)mInbandRinging.load());
  if (!mDev) return;
  auto trace = [&] { SV("DiranaService::setVolumeIndex channel=%d volume=%d", c, index); };
  switch (c) {
    case 1: case 2: case 4: case 11: case 12: case 13: case 14:
      trace();
      if (mCurrentChannel != 0) krv500_d3_main_volume(mDev, index);
      break;
    case 3:
      trace();
      if (mInbandRinging) krv500_d3_main_volume(mDev, index);
      else krv500_d3_subch_volume(mDev, 0x4, index);
      break;
    case 5:
      trace();
      krv500_d3_subch_volume(mDev, 0x20, index);
      break;
    case 7:
      trace();
      krv500_d3_subch_volume(mDev, 0x8, index);
      break;
    case 8:
      if (mInbandRinging) {
        SV("DiranaService::setVolumeIndex channel=%d volume=%d (InbandRing)", c, index);
        krv500_d3_subch_volume(mDev, 0x8, index);
      } else {
        trace();
        krv500_d3_subch_volume(mDev, 0x80, index);
      }
      break;
    case 10:
      trace();
      krv500_d3_subch_volume(mDev, 0x100, index);
      break;
    default:
      trace();
      break;
  }
}

void DiranaService::setMute(int mute) {
  SV("DiranaService::setMute=%d", mute);
  if (mDev) krv500_d3_mute(mDev, mute ? 1 : 0);
}
void DiranaService::setFader(int v) {
  SV("DiranaService::setFaderder=%d", v);
  if (mDev) krv500_d3_fader(mDev, v);
}
void DiranaService::setBalance(int v) {
  SV("DiranaService::setBalance=%d", v);
  if (mDev) krv500_d3_balance(mDev, v);
}
void DiranaService::setBass(int v) {
  SV("DiranaService::setBass=%d", v);
  if (mDev) krv500_d3_main_tone_bass(mDev, v);
}
void DiranaService::setMid(int v) {
  SV("DiranaService::setMid=%d", v);
  if (mDev) krv500_d3_main_tone_mid(mDev, v);
}
void DiranaService::setTreble(int v) {
  SV("DiranaService::setTreble=%d", v);
  if (mDev) krv500_d3_main_tone_treble(mDev, v);
}
void DiranaService::setNavigationMixingMode(int mode) {
  SV("DiranaService::setNavigationMixingMode=%d", mode);
  if (mDev) mDev->mixing_mode = mode;
}
void DiranaService::setRearGearMixingMode(int mode) {
  SV("DiranaService::setRearGearMixingMode=%d", mode);
  if (mDev) mDev->rear_gear_mixing_mode = mode;
}
void DiranaService::setAudioOutputControl(int mode) {
  SV("DiranaService::setAudioOutputControl mode=%d", mode);
  if (mDev) krv500_d3_audio_output_mode(mDev, mode);
}
void DiranaService::setAudioGpioControl(int function, int value) {
  SV("DiranaService::setAudioGpioControl function=%d value=%d", function, value);
  if (mDev) krv500_d3_audio_gpio_control(mDev, function, value);
}
void DiranaService::setAudioMuteControl(int function, int attack, int release) {
  SV("DiranaService::setAudioMuteControl function=%d attack=%d release=%d ", function, attack, release);
  if (mDev) krv500_d3_audio_mute_control(mDev, function, attack, release);
}
void DiranaService::setRearSpeakerControl(int mode) {
  SV("DiranaService::setRearSpeakerControl mode=%d ", mode);
  if (mDev) krv500_d3_rear_speaker_control(mDev, mode);
}
void DiranaService::setSubWooferControl(int mode, int level, int phase) {
  SV("DiranaService::setSubWooferControl mode=%d level=%d phase=%d ", mode, level, phase);
  if (mDev) krv500_d3_subwoofer_control(mDev, mode, level, phase);
}
void DiranaService::setPeqPreset(int preset) {
  SV("DiranaService::setPeqPreset preset=%d", preset);
  if (mDev) krv500_d3_peq_preset(mDev, preset);
}
void DiranaService::setPeqBand(int band, double freq, int q, int level, int group) {
  SV("DiranaService::setPeqBand band=%d freq=%lf Q=%d lev=%d ch=%d", band, freq, q, level, group);
  if (mDev) krv500_d3_peq_band(mDev, band, freq, q, level, group);
}
void DiranaService::setCrossOver(int front, int rear, int sub) {
  SV("DiranaService::setCrossOver f_hpf=%d r_hpf=%d sw_lpf=%d", front, rear, sub);
  if (mDev) krv500_d3_cross_over(mDev, front, rear, sub);
}
void DiranaService::setDelayLines(int fl, int fr, int rl, int rr, int swl, int swr) {
  SV("DiranaService::setDelayLines fl=%d fr=%d rl=%d rr=%d, swl=%d, swr=%d", fl, fr, rl, rr, swl, swr);
  if (mDev) krv500_d3_delay_lines(mDev, fl, fr, rl, rr, swl, swr);
}
void DiranaService::setMxHd(int mode, int effect) {
  SV("DiranaService::setMxHd mode=%d effect=%d", mode, effect);
  if (mDev) krv500_d3_mx_hd(mDev, mode, effect);
}
void DiranaService::setChimeLevel(int level) {
  SV("DiranaService::setChimeLevel level=%d", level);
  if (mDev) krv500_d3_chime_level(mDev, level);
}
void DiranaService::playBeep() {
  SV("playBeep");
  if (mDev) krv500_d3_chime(mDev);
}

}  // namespace dspd
