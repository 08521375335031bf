#pragma once
// Shared state of the session client (inside the library and its tests).
#include <carplay/airplay.h>
#include <carplay/zimclient.h>

#include <atomic>

extern "C" {
extern LogCategory gLogCategory_JxqZimClient;
extern AirPlayReceiverServerRef gAirPlayServer;
extern AirPlayReceiverSessionDelegate gSessionDelegate;
extern AirPlayModeChanges gInitialModesRaw;
void _jxqZimAirPlayHandleSessionCreated(AirPlayReceiverServerRef server, AirPlayReceiverSessionRef session,
                                        void* context);
}

#define zlog(level, ...)                                                         \
  do {                                                                           \
    if (!gLogCategory_JxqZimClient.initialized)                                  \
      _LogCategory_Initialize(&gLogCategory_JxqZimClient, 50);                   \
    LogPrintF(&gLogCategory_JxqZimClient, __func__, (level), __VA_ARGS__);       \
  } while (0)

namespace zim {

// The current session, retained for the caller (release with CFRelease), or nullptr.
AirPlayReceiverSessionRef acquire_session();
// Replaces the current session (nullptr forgets it).
void set_session(AirPlayReceiverSessionRef s);
// Forgets the current session only when it is s (compared and cleared under
// the session lock); false when another session, or none, is current.
bool forget_session_if(AirPlayReceiverSessionRef s);
// Whether s is the current session.
bool is_current_session(AirPlayReceiverSessionRef s);
// As acquire_session, logging "<func>: gAirPlaySession is null." when there is none.
AirPlayReceiverSessionRef session_or_log(const char* func);

extern std::atomic<int32_t> attached;
extern std::atomic<int32_t> stop_requested;
extern std::atomic<int32_t> a2dp_connected;
extern std::atomic<uint8_t> screen_take;
extern std::atomic<uint8_t> audio_take;
extern std::atomic<CFBooleanRef> night_mode;

// Guards gInitialModesRaw.
void lock_modes();
void unlock_modes();
// Last controller address ("" when none).
std::string last_controller_address();

// Start-up steps 1-9 and, when start_thread, the session thread.
int init(JxqZimContext* ctx, bool start_thread);
int create_hid_devices();
const char* change_name(int32_t v, bool type);
void set_owner_screen(int32_t owner);
void set_owner_audio(int32_t owner);

// Callback slots.
void cb_session_started();
void cb_session_stopped();
void cb_session_died();
void cb_teardown();
void cb_mode_changed(int32_t a, int32_t s, int32_t w2, int32_t w5, int32_t w4);
void cb_disable_bluetooth(const char* id);
void cb_iap(const uint8_t* b, int32_t len);
int32_t cb_controller(const char* name, const char* addr);
void cb_request_home();

// Hooks.
void hook_duck();
void hook_unduck();
void hook_mute();
void hook_unmute();
void hook_accessory_has_screen();
void hook_controller_has_screen();

// The library's process-wide session state back to its start (tests).
void reset_for_test();

}  // namespace zim
