// Closing a handle while other threads are inside calls on it: every call
// waiting there returns its error answer, the handle goes only once the last
// call has left, and a close from a callback or a second close is safe.
#include <appledev/jxq_ipod_client.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_internal.h"
#include "fake_daemon.h"

namespace appledev::test {
namespace {

using namespace std::chrono_literals;
using C = jxq_ipod_client*;

// Far beyond the read time-out a woken wait would otherwise sit out.
constexpr auto kDeadline = 20s;

// A pointer answer as a number: the error is none.
template <typename T>
long long present(T* p) {
  return p ? 1 : -1;
}

// The daemon answers HELLO and the sessions; every other request waits for
// the test (a reply after late_ms, or none).
class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon.set_handler([this](FakeDaemon& d, const Request& r) {
      if (r.code == JXQIPOD_FN_HELLO || r.code == JXQIPOD_FN_OPEN_SESSION) return false;
      if (const int ms = late_ms.load(); ms > 0) {
        std::lock_guard<std::mutex> lk(mu);
        // A request that comes while the test ends (a closing client's last
        // words) gets no late answer: no thread is started that nobody joins.
        if (ended) return true;
        repliers.emplace_back([&d, r, ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          d.reply(r.conn, r.tid, serialize_int(1));
        });
      }
      return true;
    });
    ASSERT_TRUE(daemon.listen_abstract());
  }
  void TearDown() override {
    std::vector<std::thread> started;
    {
      std::lock_guard<std::mutex> lk(mu);
      ended = true;
      started.swap(repliers);
    }
    for (std::thread& t : started) t.join();
  }

  // A handle with an open session whose waits would last a minute.
  C open() {
    C c = jxq_ipod_connect(nullptr);
    EXPECT_NE(c, nullptr);
    if (!c) return nullptr;
    EXPECT_EQ(jxq_ipod_open_session_sync(c, 0), 1);
    jxq_ipod_set_read_timeout(c, 60, 0);
    return c;
  }

  // Runs `call` on a thread of its own, closes the handle from this one once
  // the daemon holds the call's first request, and answers what the call
  // returned (or fails when it never returns).
  long long close_under(C c, const std::function<long long(C)>& call) {
    const size_t before = daemon.requests().size();
    auto result = std::async(std::launch::async, [&] { return call(c); });
    EXPECT_TRUE(daemon.wait_requests(before + 1, 10000)) << "the call sent nothing";
    jxq_ipod_close(c);
    if (result.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return after the close";
      std::abort();  // the thread still uses the handle: no way on
    }
    return result.get();
  }

  hu::test::TempRoot root;
  FakeDaemon daemon;
  std::atomic<int> late_ms{0};  // read on the daemon's thread
  std::mutex mu;
  std::vector<std::thread> repliers;  // under mu
  bool ended = false;                 // under mu
};

struct Row {
  const char* what;
  std::function<long long(C)> call;
  long long error;  // what the call answers when the handle closes under it
};

TEST_F(CloseTest, EverySyncFormWaitingForItsReplyAnswersTheError) {
  const uint8_t uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint64_t uids[2] = {1, 2};
  const std::vector<Row> rows = {
      {"keep alive", [](C c) { return jxq_ipod_keep_alive_sync(c); }, -1},
      {"close session", [](C c) { return jxq_ipod_close_session_sync(c); }, -1},
      {"play", [](C c) { return jxq_ipod_play_sync(c); }, -1},
      {"playpause", [](C c) { return jxq_ipod_playpause_sync(c); }, -1},
      {"stop", [](C c) { return jxq_ipod_stop_sync(c); }, -1},
      {"pause", [](C c) { return jxq_ipod_pause_sync(c); }, -1},
      {"next", [](C c) { return jxq_ipod_next_track_sync(c); }, -1},
      {"prev", [](C c) { return jxq_ipod_prev_track_sync(c); }, -1},
      {"mute", [](C c) { return jxq_ipod_mute_sync(c); }, -1},
      {"inc", [](C c) { return jxq_ipod_inc_sync(c); }, -1},
      {"dec", [](C c) { return jxq_ipod_dec_sync(c); }, -1},
      {"audio route start", [](C c) { return jxq_ipod_start_device_audio_info_sync(c); }, -1},
      {"audio route stop", [](C c) { return jxq_ipod_stop_device_audio_info_sync(c); }, -1},
      {"tracking dec", [](C c) { return jxq_ipod_start_tracking_dec_sync(c); }, -1},
      {"tracking inc", [](C c) { return jxq_ipod_start_tracking_inc_sync(c); }, -1},
      {"tracking normal", [](C c) { return jxq_ipod_start_tracking_normal_sync(c); }, -1},
      {"ffw", [](C c) { return jxq_ipod_start_ffw_sync(c); }, -1},
      {"rew", [](C c) { return jxq_ipod_start_rew_sync(c); }, -1},
      {"stop ffwrew", [](C c) { return jxq_ipod_stop_ffwrew_sync(c); }, -1},
      {"voice command", [](C c) { return jxq_ipod_voice_command_sync(c); }, -1},
      {"promote", [](C c) { return jxq_ipod_promote_sync(c); }, -1},
      {"demote", [](C c) { return jxq_ipod_demote_sync(c); }, -1},
      {"add to cart", [](C c) { return jxq_ipod_add_to_cart_sync(c); }, -1},
      {"set position", [](C c) { return jxq_ipod_set_position_sync(c, 1000); }, -1},
      {"set track", [](C c) { return jxq_ipod_set_track_sync(c, 2); }, -1},
      {"track index", [](C c) { return jxq_ipod_get_current_track_index_sync(c); }, -1},
      {"set shuffle", [](C c) { return jxq_ipod_set_shuffle_sync(c, 1); }, -1},
      {"get shuffle", [](C c) { return jxq_ipod_get_shuffle_sync(c); }, -1},
      {"get shuffle, inner form", [](C c) { return _jxq_ipod_get_shuffle_sync(c); }, -1},
      {"set repeat", [](C c) { return jxq_ipod_set_repeat_sync(c, 1); }, -1},
      {"get repeat", [](C c) { return jxq_ipod_get_repeat_sync(c); }, -1},
      {"get repeat, inner form", [](C c) { return _jxq_ipod_get_repeat_sync(c); }, -1},
      {"set category", [](C c) { return jxq_ipod_set_category_sync(c, 2); }, -1},
      {"set hierarchy", [](C c) { return jxq_ipod_set_hierarchy_sync(c, 1); }, -1},
      {"select db", [](C c) { return jxq_ipod_select_db_sync(c, 1, 3); }, -1},
      {"set ipod preference", [](C c) { return jxq_ipod_set_ipod_preference_sync(c, 1, 2); }, -1},
      {"get ipod preference", [](C c) { return jxq_ipod_get_ipod_preference_sync(c, 1); },
       JXQIPOD_PREFVAL_UNKNOWN},
      {"set preference", [](C c) { return jxq_ipod_set_preference_sync(c, 1, 2); }, -1},
      {"get preference", [](C c) { return jxq_ipod_get_preference_sync(c, 1); },
       JXQIPOD_PREFVAL_UNKNOWN},
      {"write tag", [](C c) { return jxq_ipod_write_tag_sync(c); }, -1},
      {"statechange", [](C c) { return jxq_ipod_set_statechange_sync(c, 1); }, -1},
      {"enter video out", [](C c) { return jxq_ipod_enter_videooutmode_sync(c); }, -1},
      {"exit video out", [](C c) { return jxq_ipod_exit_videooutmode_sync(c); }, -1},
      {"video out options", [](C c) { return jxq_ipod_get_videooutoptions_sync(c, 1); }, -1},
      {"set video out options", [](C c) { return jxq_ipod_set_videooutoptions_sync(c, 1); }, -1},
      {"navigate", [](C c) { return jxq_ipod_navigate_videoout_sync(c, 1); }, -1},
      {"mode", [](C c) { return jxq_ipod_get_mode_sync(c); }, -1},
      {"launch", [](C c) { return jxq_ipod_launchapplication_sync(c, "com.example.app"); }, -1},
      {"context button", [](C c) { return jxq_ipod_simple_contextbutton_sync(c, 1); }, -1},
      {"video button", [](C c) { return jxq_ipod_simple_videobutton_sync(c, 1); }, -1},
      {"audio button", [](C c) { return jxq_ipod_simple_audiobutton_sync(c, 1); }, -1},
      {"radio button", [](C c) { return jxq_ipod_simple_radiobutton_sync(c, 1); }, -1},
      {"camera button", [](C c) { return jxq_ipod_simple_camerabutton_sync(c, 1); }, -1},
      {"prepare uid list", [&](C c) { return jxq_ipod_prepare_uid_list_sync(c, 0, 1, 8, uid); }, -1},
      {"play uid list", [&](C c) { return jxq_ipod_play_uid_list_sync(c, uid); }, -1},
      {"video delay", [](C c) { return jxq_ipod_set_video_delay_sync(c, 40); }, -1},
      {"available current", [](C c) { return jxq_ipod_set_available_current_sync(c, 2100); }, -1},
      {"battery charging", [](C c) { return jxq_ipod_set_internal_battery_charging_state_sync(c, 1); }, -1},
      {"rotation input", [](C c) { return jxq_ipod_rotation_input_sync(c, 1, 2, 3, 4, 5, 6, 7, 8); }, -1},
      {"wifi info", [](C c) { return jxq_ipod_request_wifi_connection_info_sync(c); }, -1},
      {"voiceover event", [](C c) { return jxq_ipod_voiceover_event_sync(c, 1, 2, 3, 4, 5, 6, "x"); }, -1},
      {"get voiceover parameter", [](C c) { return jxq_ipod_get_voiceover_parameter_sync(c, 1); }, -1},
      {"set voiceover parameter", [](C c) { return jxq_ipod_set_voiceover_parameter_sync(c, 1, 2); }, -1},
      {"voiceover item", [](C c) { return jxq_ipod_get_current_voiceover_itemproperty_sync(c, 1); }, -1},
      {"voiceover context", [](C c) { return jxq_ipod_set_voiceover_context_sync(c, 1); }, -1},
      {"register descriptor", [](C c) { return jxq_ipod_register_descriptor_sync(c, 1, 2, 3, 4, 5); }, -1},
      {"hid report", [](C c) { return jxq_ipod_ipod_hid_report_sync(c, 1, 2, 3); }, -1},
      {"unregister descriptor", [](C c) { return jxq_ipod_unregister_descriptor_sync(c, 1); }, -1},
      {"create genius", [](C c) { return jxq_ipod_create_genius_playlist_sync(c, 1, 2); }, -1},
      {"refresh genius", [](C c) { return jxq_ipod_refresh_genius_playlist_sync(c, 1); }, -1},
      {"genius available", [](C c) { return jxq_ipod_is_genius_availablefortrack_sync(c, 1, 2); }, 0},
      {"playlist info",
       [](C c) {
         uint8_t data[64] = {};
         return jxq_ipod_get_playlist_info_sync(c, 1, 2, data);
       },
       -1},
      {"bt component", [](C c) { return jxq_ipod_send_bluetooth_component_information_sync(c, 1); }, -1},
      {"bt updates start", [](C c) { return jxq_ipod_start_bt_connection_updates_sync(c); }, -1},
      {"bt updates stop", [](C c) { return jxq_ipod_stop_bt_connection_updates_sync(c); }, -1},
      {"bt status",
       [](C c) {
         char* s = jxq_ipod_bt_connection_status_sync(c);
         long long r = present(s);
         free(s);
         return r;
       },
       -1},
      {"eap datagram", [&](C c) { return jxq_ipod_send_eap_datagram_sync(c, 1, uid, 8); }, -1},
      {"location", [](C c) { return jxq_ipod_send_location_information_sync(c, "$GPGGA"); }, -1},
      {"eq index", [](C c) { return jxq_ipod_get_current_eqprofile_index_sync(c); }, -1},
      {"set eq index", [](C c) { return jxq_ipod_set_current_eqprofile_index_sync(c, 1, 2); }, -1},
      {"eq count", [](C c) { return jxq_ipod_get_num_eqprofiles_sync(c); }, -1},
      {"eq name",
       [](C c) {
         char name[256] = {};
         return jxq_ipod_get_indexed_eqprofile_name_sync(c, 1, name);
       },
       -1},
      {"battery",
       [](C c) {
         int state = 0, level = 0;
         return jxq_ipod_get_power_battery_state_sync(c, &state, &level);
       },
       -1},
      {"sound check", [](C c) { return jxq_ipod_get_sound_check_state_sync(c); }, -1},
      {"set sound check", [](C c) { return jxq_ipod_set_sound_check_state_sync(c, 1, 0); }, -1},
      {"callstate start", [](C c) { return jxq_ipod_start_telephony_callstate_information_sync(c, 1); }, -1},
      {"callstate stop", [](C c) { return jxq_ipod_stop_telephony_callstate_information_sync(c); }, -1},
      {"vehicle status", [](C c) { return jxq_ipod_send_vehicle_status_update_sync(c, 1, 2, 3, -4, 5); }, -1},
      {"telephony start", [](C c) { return jxq_ipod_start_telephony_update_sync(c); }, -1},
      {"telephony stop", [](C c) { return jxq_ipod_stop_telephony_update_sync(c); }, -1},
      {"chapter index", [](C c) { return jxq_ipod_get_chapter_index_sync(c); }, -1},
      {"chapter index, inner form", [](C c) { return _jxq_ipod_get_chapter_index_sync(c); }, -1},
      {"chapter count", [](C c) { return jxq_ipod_get_chapter_count_sync(c); }, -1},
      {"chapter count, inner form", [](C c) { return _jxq_ipod_get_chapter_count_sync(c); }, -1},
      {"set chapter", [](C c) { return jxq_ipod_set_current_playing_track_chapter_sync(c, 1); }, -1},
      {"lingo options", [](C c) { return static_cast<long long>(jxq_ipod_get_lingo_options_sync(c, 4)); }, 0},
      {"lingo version", [](C c) { return jxq_ipod_request_lingo_version_sync(c, 10); }, -1},
      {"localization", [](C c) { return jxq_ipod_localization_info_sync(c, 1); }, -1},
      {"power source", [](C c) { return jxq_ipod_device_power_source_update_sync(c, 1, 2); }, 0},
      {"track info", [](C c) { return jxq_ipod_current_track_info_sync(c); }, -1},
      {"sample rate", [](C c) { return jxq_ipod_current_track_sample_rate_sync(c); }, -1},
      {"audiobook", [](C c) { return jxq_ipod_current_track_is_audiobook_sync(c); }, -1},
      {"video", [](C c) { return jxq_ipod_current_track_contains_video_sync(c); }, -1},
      {"artwork", [](C c) { return jxq_ipod_current_track_artwork_sync(c, 1); }, -1},
      {"pos artwork", [](C c) { return jxq_ipod_current_track_pos_artwork_sync(c, 1, 2); }, -1},
      {"artwork times",
       [](C c) {
         int* times = nullptr;
         int count = 0;
         int r = jxq_ipod_current_track_artwork_times_sync(c, 0, &times, &count);
         free(times);
         return r;
       },
       -1},
      {"artwork by uid", [](C c) { return jxq_ipod_track_artwork_by_uid_sync(c, 0x0102030405060708ULL); }, -1},
      {"play state", [](C c) { return jxq_ipod_get_play_state_sync(c); }, -1},
      {"current draw", [](C c) { return jxq_ipod_device_current_draw_sync(c); }, -1},
      {"if charge", [](C c) { return jxq_ipod_device_charge_if_power_sync(c); }, -1},
      {"image limits", [](C c) { return jxq_ipod_get_color_display_image_limits_sync(c); }, 0},
      {"chapter status", [](C c) { return jxq_ipod_get_current_playing_track_chapter_play_status_sync(c, 1); }, -1},
      {"library uid",
       [](C c) {
         char id[128] = {};
         return jxq_ipod_get_media_library_unique_id_sync(c, id, sizeof id);
       },
       0},
      {"records", [](C c) { return jxq_ipod_get_records_sync(c, 0, 3); }, -1},
      {"indexed track", [](C c) { return jxq_ipod_indexed_track_info_sync(c, 1); }, -1},
      {"db info", [](C c) { return jxq_ipod_get_db_itunes_info_sync(c, 1); }, -1},
      {"db tracks", [](C c) { return jxq_ipod_get_db_track_info_sync(c, 0, 10, 0xFF); }, -1},
      {"pb tracks", [](C c) { return jxq_ipod_get_pb_track_info_sync(c, 0, 2, 1); }, -1},
      {"play items", [&](C c) { return jxq_play_items_sync(c, uids, 2, 1); }, -1},
      {"play collection", [](C c) { return jxq_play_collection_sync(c, 7, 1, 0, "ML1"); }, -1},
      {"update items", [&](C c) { return jxq_ipod_set_update_items_sync(c, "a", "ML1", uid, 8); }, 0},
      {"start update", [](C c) { return jxq_ipod_start_library_update_sync(c, "ML1"); }, 0},
      {"stop update", [](C c) { return jxq_ipod_stop_library_update_sync(c, "ML1"); }, 0},
      {"resume update", [](C c) { return jxq_ipod_resume_library_update_sync(c, "ML1", "rev"); }, 0},
      {"collection id", [](C c) { return present(jxq_ipod_get_collection_identifier_sync(c, "PLAYLIST", 3)); }, -1},
      {"set config", [](C c) { return jxq_ipod_set_config_sync(c, "acc_model", "M2"); }, -1},
      {"get config",
       [](C c) {
         char value[JXQIPOD_CONFIG_VALUE_SIZE] = {};
         return jxq_ipod_get_config_sync(c, "acc_model", value);
       },
       -2},
      {"count items", [](C c) { return jxq_ipod_count_items_current_category_sync(c); }, -1},
      {"items",
       [](C c) {
         char** a = jxq_ipod_get_items_current_category_sync(c, 0, 3);
         for (char** p = a; p && *p; p++) free(*p);
         long long r = present(a);
         free(a);
         return r;
       },
       -1},
      {"count identifiers", [](C c) { return jxq_ipod_count_item_identifiers_current_filter_sync(c); }, -1},
      {"identifiers",
       [](C c) {
         char** a = jxq_ipod_get_item_identifiers_current_filter_sync(c, 0, 3, 1);
         long long r = present(a);
         free(a);
         return r;
       },
       -1},
      {"health examine",
       [](C c) {
         serialize_value* t = jxq_ipod_health_examine(c, "check", nullptr);
         long long r = present(t);
         serialize_free(t);
         return r;
       },
       -1},
      {"media-library reset (its category request)",
       [](C c) { return jxq_ipod_media_lib_reset_selection(c, 1); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    C c = open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(close_under(c, row.call), row.error);
  }
}

// The reported case: the daemon answers 400 ms later, the close comes while
// the request is out. The late answer finds the connection gone.
TEST_F(CloseTest, SetShuffleAnsweredLateAndClosedMeanwhile) {
  late_ms = 400;
  for (int round = 0; round < 3; round++) {
    C c = open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(close_under(c, [](C h) { return jxq_ipod_set_shuffle_sync(h, 1); }), -1);
  }
}

// Several threads wait at once, one of them the event thread; the daemon
// answers after a moment that differs per round, so the close meets the
// calls before, during and after their replies.
TEST_F(CloseTest, CloseAtVariedMomentsWithSeveralWaitersAndTheEventThread) {
  std::atomic<int> events{0};
  for (int round = 0; round < 60; round++) {
    late_ms = round % 4;
    C c = open();
    ASSERT_NE(c, nullptr);
    jxq_ipod_set_event_cb(
        c, [](C, jxq_ipod_event*, void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); },
        &events);
    jxq_ipod_set_loopthread(c, 1);
    const size_t before = daemon.requests().size();
    std::vector<std::future<int>> calls;
    for (int i = 0; i < 3; i++)
      calls.push_back(std::async(std::launch::async, [c] { return jxq_ipod_play_sync(c); }));
    daemon.push_event("play_state_changed", "SERIAL-A", serialize_int(1));
    ASSERT_TRUE(daemon.wait_requests(before + 3, 10000));
    jxq_ipod_close(c);
    for (auto& f : calls) {
      ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
      int r = f.get();
      EXPECT_TRUE(r == -1 || r == 1) << r;
    }
  }
}

// The callback's last touch of its Closer (the flag, the wake-up) is under
// the Closer's mutex, which the test's wait takes too: once the wait has
// seen the flag the event thread is out of the Closer, and the next round
// builds its own in the same place.
struct Closer {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  static void on_event(C c, jxq_ipod_event*, void* user) {
    auto* self = static_cast<Closer*>(user);
    {
      std::lock_guard<std::mutex> lk(self->mu);
      if (self->closed) return;
    }
    jxq_ipod_close(c);
    std::lock_guard<std::mutex> lk(self->mu);
    self->closed = true;
    self->cv.notify_all();
  }
  bool wait_closed() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kDeadline, [&] { return closed; });
  }
};

// An event callback on the event thread closes the handle while another
// thread waits in a call: the waiter gets the error, the thread that runs
// the callback frees the handle when its turn ends.
TEST_F(CloseTest, EventCallbackClosesWhileAnotherThreadWaits) {
  for (int round = 0; round < 10; round++) {
    C c = open();
    ASSERT_NE(c, nullptr);
    Closer closer;
    jxq_ipod_set_event_cb(c, Closer::on_event, &closer);
    jxq_ipod_set_loopthread(c, 1);
    const size_t before = daemon.requests().size();
    auto waiting = std::async(std::launch::async, [c] { return jxq_ipod_keep_alive_sync(c); });
    ASSERT_TRUE(daemon.wait_requests(before + 1, 10000));
    daemon.push_event("media_changed", "SERIAL-A", nullptr);
    ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
    EXPECT_TRUE(closer.wait_closed()) << "the close in the callback returned";
  }
}

// A reply callback, run by the pending-packet pass at the end of a `_sync`
// call of the same thread, closes the handle: calls made after that (still
// in the callback) answer their error at once, and the handle goes as the
// outermost call leaves.
struct ReplyCloser {
  bool closed = false;
  int refused = 0;
  static void cb(C c, uint16_t, int, const char*, void* user) {
    auto* self = static_cast<ReplyCloser*>(user);
    if (self->closed) return;
    jxq_ipod_close(c);
    self->closed = true;
    self->refused += jxq_ipod_play(c) == 0;
    self->refused += jxq_ipod_keep_alive_sync(c) == -1;
    self->refused += jxq_ipod_current_track_title(c) == nullptr;
    self->refused += jxq_ipod_current_track_length(c) == -1;
    self->refused += jxq_ipod_is_session_opened(c) == 0;
    self->refused += jxq_ipod_fd(c) == -1;
    jxq_ipod_close(c);  // once more: the close has begun, nothing happens
  }
};

TEST_F(CloseTest, ReplyCallbackInsideASyncCallCloses) {
  daemon.set_handler([](FakeDaemon& d, const Request& r) {
    if (r.code != 8) return false;
    d.reply(r.conn, r.tid, serialize_int(1));
    return true;
  });
  C c = open();
  ASSERT_NE(c, nullptr);
  ReplyCloser closer;
  jxq_ipod_set_reply_cb(c, ReplyCloser::cb, &closer);
  ASSERT_GT(jxq_ipod_play(c), 0);
  // Its own reply came first: the call answers it, and the PLAY reply
  // reaches the callback on the way out.
  EXPECT_EQ(jxq_ipod_keep_alive_sync(c), 1);
  EXPECT_TRUE(closer.closed);
  EXPECT_EQ(closer.refused, 6);
}

// A second close while the first waits for a call (an event callback held
// on the event thread) returns at once and frees nothing; the first frees
// the handle once the callback has returned.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  static void cb(C, jxq_ipod_event*, void* user) {
    auto* self = static_cast<Held*>(user);
    std::unique_lock<std::mutex> lk(self->mu);
    self->inside = true;
    self->cv.notify_all();
    self->cv.wait(lk, [&] { return self->release; });
  }
};

TEST_F(CloseTest, SecondCloseWhileTheFirstWaitsReturnsAtOnce) {
  for (int round = 0; round < 10; round++) {
    C c = open();
    ASSERT_NE(c, nullptr);
    Held held;
    jxq_ipod_set_event_cb(c, Held::cb, &held);
    jxq_ipod_set_loopthread(c, 1);
    daemon.push_event("media_changed", "SERIAL-A", nullptr);
    {
      std::unique_lock<std::mutex> lk(held.mu);
      ASSERT_TRUE(held.cv.wait_for(lk, kDeadline, [&] { return held.inside; }));
    }
    auto first = std::async(std::launch::async, [c] { jxq_ipod_close(c); });
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!jxq_closing(c) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(jxq_closing(c));
    auto second = std::async(std::launch::async, [c] { jxq_ipod_close(c); });
    EXPECT_EQ(second.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first close waits for the callback";
    {
      std::lock_guard<std::mutex> lk(held.mu);
      held.release = true;
    }
    held.cv.notify_all();
    EXPECT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  }
}

// The event callback closes the handle while another thread stops the loop
// thread, and so joins the very thread the callback runs on: the close
// waits for neither, calls from a third thread meanwhile are refused, and
// the last call out (the stop) frees the handle. The stop is inside before
// the callback closes; the close comes at once or once the stop has had
// time to reach its join.
struct StopMeetsClose {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, go = false, closed = false, done = false;
  static void cb(C c, jxq_ipod_event*, void* user) {
    auto* self = static_cast<StopMeetsClose*>(user);
    {
      std::unique_lock<std::mutex> lk(self->mu);
      if (self->inside) return;
      self->inside = true;
      self->cv.notify_all();
      if (!self->cv.wait_for(lk, kDeadline, [&] { return self->go; })) return;
    }
    jxq_ipod_close(c);
    std::unique_lock<std::mutex> lk(self->mu);
    self->closed = true;
    self->cv.notify_all();
    self->cv.wait_for(lk, kDeadline, [&] { return self->done; });
  }
  bool wait(bool StopMeetsClose::*flag) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kDeadline, [&] { return this->*flag; });
  }
  void set(bool StopMeetsClose::*flag) {
    std::lock_guard<std::mutex> lk(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

TEST_F(CloseTest, EventCallbackClosesWhileAnotherThreadStopsTheLoop) {
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    C c = open();
    ASSERT_NE(c, nullptr);
    StopMeetsClose meet;
    jxq_ipod_set_event_cb(c, StopMeetsClose::cb, &meet);
    jxq_ipod_set_loopthread(c, 1);
    daemon.push_event("media_changed", "SERIAL-A", nullptr);
    ASSERT_TRUE(meet.wait(&StopMeetsClose::inside));
    auto stop = std::async(std::launch::async, [c] { jxq_ipod_set_loopthread(c, 0); });
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!c->stop.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(c->stop.load()) << "the stop never began";
    if (round % 2) {
      EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(round)), std::future_status::timeout);
    }
    meet.set(&StopMeetsClose::go);
    if (!meet.wait(&StopMeetsClose::closed)) {
      ADD_FAILURE() << "the close in the callback waits for the stop that joins its thread";
      std::abort();  // both threads still use the handle: no way on
    }
    auto third = std::async(std::launch::async, [c] {
      return std::make_pair(jxq_ipod_fd(c), jxq_ipod_keep_alive_sync(c));
    });
    ASSERT_EQ(third.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(third.get(), std::make_pair(-1, -1));
    EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout) << "the stop ended before the callback";
    meet.set(&StopMeetsClose::done);
    EXPECT_EQ(stop.wait_for(kDeadline), std::future_status::ready);
  }
}

}  // namespace
}  // namespace appledev::test
