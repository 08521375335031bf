/*
 * Gives media adapter tests a link to work over, recorders for what the adapters report and a way
 * to wait for results. VideoIface and AudioIface turn the session callbacks into entries of the
 * EventLog they are given, so that a test can compare calls and arguments in order. AdapterLink
 * raises the log level and captures log lines from its construction on, and resets the player
 * doubles before the link is set up. Its helpers build setup and start messages and check
 * acknowledgements.
 */
#pragma once
// The media adapters over a real receiver and the fake phone, with session
// interfaces that record what reaches them.
#include <aap/cc_audio_sink.h>
#include <aap/cc_audio_source.h>
#include <aap/cc_video_sink.h>
#include <aap/plat_player_doubles.h>
#include <hu/logcapture.h>
#include <omra_osal.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "link_fixture.h"

namespace adaptertest {

using projtest::Bytes;
using projtest::ev;
using projtest::EventLog;

// Only a failing wait spends this long, since eventually returns as soon as its predicate holds.
constexpr int kWaitMs = 10000;

// Checks pred until it holds, sleeping a little longer each time (up to
// 2 ms) so that the clock can settle meanwhile; false after timeoutMs of
// real time.
inline bool eventually(const std::function<bool()>& pred, int timeoutMs = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::microseconds(50);
  // The predicate runs before the deadline is looked at, so a condition that came true during the
  // last sleep still counts, and a time-out of 0 still gets one check.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
    // The pauses run 50, 100, 200, 400, 800, 1600 and from then on 2000 microseconds.
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  return true;
}

class AllLogLevels {
 public:
  // The level is a global, so the old value is kept here and put back by the destructor; otherwise
  // later tests would inherit level 6.
  AllLogLevels() : saved_(g_uiMxEnabledLogLevel) { g_uiMxEnabledLogLevel = 6; }
  ~AllLogLevels() { g_uiMxEnabledLogLevel = saved_; }

 private:
  uint32_t saved_;
};

class VideoIface : public CcIfaceVideoSinkCb {
 public:
  // The log is borrowed, not owned, and has to outlive this object.
  explicit VideoIface(EventLog* log) : log(log) {}
  void cc_video_setup_error_cb() override { log->add("v-setup-error"); }
  void cc_video_setup_cb() override { log->add("v-setup"); }
  void cc_video_playback_start_cb(int s) override { log->add(ev("v-start", s)); }
  void cc_video_playback_stop_cb(int s) override { log->add(ev("v-stop", s)); }
  void cc_source_video_config_cb(AAP_VideoResType r) override { log->add(ev("v-config", r)); }
  void cc_video_focus_req_cb(AAP_StreamRequest r, int reason) override {
    log->add(ev("v-focus", r, reason));
  }
  void cc_videoplayer_status_cb(uint32_t code, uint32_t value, void*, void* user) override {
    log->add(ev("v-status", code, value, user));
  }
  EventLog* log;
};

class AudioIface : public CcIfaceAudioSinkCb {
 public:
  explicit AudioIface(EventLog* log) : log(log) {}
  void cc_audio_setup_cb(AAP_AudioCodecType c, AAP_StreamType s) override {
    log->add(ev("a-setup", c, s));
  }
  void cc_audio_state_cb(AAP_StreamType s, uint32_t state) override {
    log->add(ev("a-state", s, state));
  }
  void cc_audioplayer_status_cb(uint32_t code, uint32_t value, void*, void* user,
                                AAP_StreamType s) override {
    log->add(ev("a-status", code, value, user, s));
  }
  EventLog* log;
};

inline AAP_ARThreadConfig noThreadChanges() { return AAP_ARThreadConfig{}; }

class AdapterLink : public projtest::LinkFixture {
 protected:
  // Declared before logs, so it is built first and destroyed last, and the capture runs at the
  // raised level throughout.
  AllLogLevels levels;
  hu::LogCapture logs;

  void SetUp() override {
    aaptest::doubles_reset();
    LinkFixture::SetUp();
  }

  static projproto::Setup setup(int type) {
    projproto::Setup s;
    s.set_type(type);
    return s;
  }
  static projproto::Start start(int session, uint32_t index) {
    projproto::Start s;
    s.set_session_id(session);
    s.set_configuration_index(index);
    return s;
  }
  // The next message must be an acknowledgement on the channel.
  void expectAck(uint8_t channel, int session, uint32_t count = 1) {
    auto ack = expect<projproto::Ack>(channel, proj::MEDIA_MESSAGE_ACK);
    EXPECT_EQ(ack.session_id(), session);
    EXPECT_EQ(ack.ack(), count);
  }
};

}  // namespace adaptertest
