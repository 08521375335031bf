#pragma once
// The board's service object: owns the board state, keeps the current
// channel and AV mode, and registers as "dirana_daemon" (dump only).
#include <binder/Binder.h>
#include <dspboard/dspboard.h>

#include <atomic>
#include <cstdint>

namespace dspd {

// Process-wide verbose flag ("diranac verbose").
extern std::atomic<bool> gVerbose;

// Channel numbers of the command protocol to routing masks (-1: none).
int channelToMask(int channel);

class DiranaService : public android::BBinder {
 public:
  DiranaService();

  const android::String16& getInterfaceDescriptor() const override;
  android::status_t dump(int fd, const std::vector<android::String16>& args) override;

  krv500_d3_dev* board() const { return mDev; }
  // Closes the board (orderly teardown of a daemon object; the daemon itself never does).
  void releaseBoard();

  int initHw(bool force);
  void changeMainChannel(int avmode, int channel, int volume);
  void setSubChannelOn(int channel, int volume);
  void setSubChannelOff(int channel);
  void setVolumeIndex(int stream, int index);
  void setMute(int mute);
  void setFader(int v);
  void setBalance(int v);
  void setBass(int v);
  void setMid(int v);
  void setTreble(int v);
  void setNavigationMixingMode(int mode);
  void setRearGearMixingMode(int mode);
  void setAudioOutputControl(int mode);
  void setAudioGpioControl(int function, int value);
  void setAudioMuteControl(int function, int attack, int release);
  void setRearSpeakerControl(int mode);
  void setSubWooferControl(int mode, int level, int phase);
  void setPeqPreset(int preset);
  void setPeqBand(int band, double freq, int q, int level, int group);
  void setCrossOver(int front, int rear, int sub);
  void setDelayLines(int fl, int fr, int rl, int rr, int swl, int swr);
  void setMxHd(int mode, int effect);
  void setChimeLevel(int level);
  void playBeep();

  int currentChannel() const { return mCurrentChannel; }
  int currentAVMode() const { return mCurrentAVMode; }
  bool inbandRinging() const { return mInbandRinging; }

 private:
  ~DiranaService() override;

  krv500_d3_dev* mDev = nullptr;
  // Read by binder threads for the dump.
  std::atomic<int> mCurrentChannel{0};
  std::atomic<int> mCurrentAVMode{0};
  std::atomic<uint8_t> mCheckQuickRadio{0};
  std::atomic<uint8_t> mInbandRinging{0};
};

}  // namespace dspd
