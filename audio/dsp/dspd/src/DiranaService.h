#pragma once
// The board's service object: owns the board state, keeps the current
// channel and AV mode, and registers as "dirana_daemon" (dump only) once the
// daemon serves.
#include <binder/Binder.h>
#include <dspboard/dspboard.h>
#include <hu/callgate.h>
#include <hu/repeatlog.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace dspd {

// Process-wide verbose flag ("diranac verbose").
extern std::atomic<bool> gVerbose;

// Channel numbers of the command protocol to routing masks (-1: none).
int channelToMask(int channel);

class DiranaService : public android::BBinder {
 public:
  // Starts the binder thread pool, opens the board and starts the probe;
  // without the board or the probe there is no board to serve (initHw).
  DiranaService();
  // Adds it to the service manager as "dirana_daemon"; the status.
  android::status_t publish();

  const android::String16& getInterfaceDescriptor() const override;
  android::status_t dump(int fd, const std::vector<android::String16>& args) override;

  krv500_d3_dev* board() const { return mDev; }
  // Closes the board (orderly teardown of a daemon object; the daemon itself
  // never does), from any thread: the calls in progress stop at their next
  // pause, the probe ends, and the board goes once the last call has left;
  // calls from then on do nothing (initHw answers -1).
  void releaseBoard();

  // 0, or -1 when the board did not open (errno ENODEV) or its probe did
  // not start (its error): nothing to serve.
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

  // The daemon's per-command lines (a refusal that repeats, a volume asked
  // again): once, and again when they change; repeats counted.
  hu::RepeatSummary& lines() { return mLines; }

  int currentChannel() const { return mCurrentChannel; }
  int currentAVMode() const { return mCurrentAVMode; }
  bool inbandRinging() const { return mInbandRinging; }
  // Whether the chip holds the whole state the clients asked for (false from
  // a refused transfer or a fresh start of the chip until it is written again).
  bool stateOnChip() const { return mOnChip; }
  // Whether releaseBoard has begun.
  bool closing() const { return mGate.closing(); }

  // Interval of the probe that looks for a chip that started afresh or
  // answers again.
  static constexpr int64_t kProbeNs = 1000000000LL;
  // The board's debug level with the debug setting on (the chip library
  // dumps every transfer above 2), and off.
  static constexpr int kDebugLevel = 10;

 private:
  ~DiranaService() override;

  // A board write as a client asked for it, answering the board's result
  // (0: the chips took it); kept under a key (what it sets), the latest of
  // each key, in the order they were last asked for. While the state is on
  // the chip, replaying the list from the configuration gives what the chip
  // holds.
  using Write = std::function<int(krv500_d3_dev*)>;
  struct Wanted {
    std::string key;
    std::string args;   // the values it was asked with
    Write write;
    // Written, or replayed, since the last action, and taken by the chips
    // (a write that failed leaves it unknown).
    bool fresh = false;
  };
  // Keeps `w` under `key` (empty: an action, not state) and writes it now,
  // or with the whole state once the chip answers again. A setting asked
  // again with the values it holds (`args`), that nothing written since has
  // touched, changes nothing the chip holds: it is not written. mLock held.
  void runLocked(const std::string& key, const std::string& args, Write w);
  // Whether `key` asked again with `args` would write only what the chip
  // holds (see runLocked). mLock held.
  bool unchangedLocked(const std::string& key, const std::string& args) const;
  // The debug setting ("dspd.debug"): the board's debug level (every
  // transfer dumped) follows it. mLock held.
  void followDebugLocked();
  // The board's refused transfers since the last look: the state is no
  // longer on the chip. mLock held.
  void noteRefusedLocked();
  // When the chip answers: re-initialises the board and writes every wanted
  // value in order. True when the state is on the chip. mLock held.
  bool restoreLocked();
  void probeLoop();

  krv500_d3_dev* mDev = nullptr;
  int mStartError = 0;  // why there is no board
  // Per-command lines: once, and again when they change; repeats counted.
  hu::RepeatSummary mLines;
  int mDebugLevel = 0;  // the board's, under mLock
  hu::CallGate mGate;
  // The board's one caller at a time (the command thread, the probe).
  pthread_mutex_t mLock = PTHREAD_MUTEX_INITIALIZER;
  // The probe's sleep has a lock of its own: a timed wait must never wait
  // for a lock that a call holds across its pauses.
  pthread_mutex_t mProbeMu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t mProbeWake = PTHREAD_COND_INITIALIZER;
  std::atomic<bool> mStopping{false};  // set under mProbeMu
  std::thread mProbe;
  std::vector<Wanted> mWanted;  // under mLock
  std::atomic<bool> mOnChip{true};
  bool mFreshStart = false;     // the episode began with a chip that started afresh
  bool mEpisodeLogged = false;  // its "writing the whole state again" line
  int mRefusedSeen = 0;         // the board's count at the last look
  int64_t mEpisodeRefused = 0;  // transfers refused in this episode
  // Read by binder threads for the dump.
  std::atomic<int> mCurrentChannel{0};
  std::atomic<int> mCurrentAVMode{0};
  std::atomic<uint8_t> mCheckQuickRadio{0};
  std::atomic<uint8_t> mInbandRinging{0};
};

}  // namespace dspd
