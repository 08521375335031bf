// Start-up, the session thread, attach and detach, server properties and
// the wireless controllers.
#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/command.h>
#include <hu/utf8.h>
#include <log/log.h>

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "zim_internal.h"

#undef LOG_TAG
// Brings up the AirPlay receiver and runs it on its own thread. init publishes the manager hooks,
// reads the display settings, registers the screen and the HID devices, and then starts the
// thread. The thread waits until a device is attached and no stop is requested, or until an
// explicit start, then runs the servers around a run loop. Attach, detach, start and stop calls
// steer it through atomic flags, a condition variable and run loop stops. The current session is
// shared as a counted reference behind a mutex.
#define LOG_TAG "CARPLAY"

// Also set as displayUUID on the HID devices in hid.cpp. Keep both texts equal, as they tie the
// input devices to this screen.
static const char kDisplayUUID[] = "e5f7a68d-7b0f-4305-984b-974f677a150b";

extern "C" {
LogCategory gLogCategory_JxqZimClient = {"JxqZimClient", 0, 0};
JxqZimContext gZimContext;
// init replaces these with the persist.carplay.disp values. The touch descriptor and the range
// check in jxqReportPosition use the same width and height.
int32_t gVideoWidth = 800, gVideoHeight = 480, gVideoWidthPhysical = 154, gVideoHeightPhysical = 85,
        gVideoMaxFPS = 60;
AirPlayReceiverServerRef gAirPlayServer = nullptr;
// Holds a reference of its own. Use acquire_session instead of reading it, or the session may be
// freed while in use.
AirPlayReceiverSessionRef gAirPlaySession = nullptr;
AirPlayModeChanges gInitialModesRaw;
}

namespace zim {
std::atomic<int32_t> attached{0};
// Keeps an attached device from starting a session by itself. jxqZiMStartSession and a detach
// clear it.
std::atomic<int32_t> stop_requested{0};
std::atomic<int32_t> a2dp_connected{0};
// 1 after a take, 0 after a borrow. The release functions in requests.cpp read it to pick the
// matching type.
std::atomic<uint8_t> screen_take{0};
std::atomic<uint8_t> audio_take{0};
// Null until init runs or night mode is set; the property handler answers false in that case.
std::atomic<CFBooleanRef> night_mode{nullptr};
}  // namespace zim

namespace {
std::mutex g_session_mu;  // guards gAirPlaySession
// Through lock_modes it also covers the last-change records in the hooks, the delegate's duck
// callbacks and the ID texts in gZimContext.
std::mutex g_modes_mu;    // guards gInitialModesRaw
std::mutex g_bt_mu;       // guards the head-unit Bluetooth ID list
// Created by the first address that is added. While it is null, bluetoothIDs is answered as
// unsupported.
CFMutableArrayRef g_bt_ids = nullptr;
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;  // the session thread's wait
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
// A counter, so the thread can tell a real start request from a broadcast that merely asks it to
// look at the flags again.
uint64_t g_wake = 0;  // explicit start requests (under g_mu)
pthread_t g_thread;
CarPlayControlClientRef g_client = nullptr;
CFMutableArrayRef g_controllers = nullptr;
std::mutex g_addr_mu;
// Address of the controller added or updated last, empty before the first one.
char g_controller_addr[256] = "";

// Static storage, because gZimContext keeps pointers to both tables after jxqZimMain returns.
JxqAudioManagerHooks g_audio_hooks;
JxqScreenManagerHooks g_screen_hooks;

// An explicit start ends the thread's wait even if no device is attached. Counting under g_mu
// keeps the request from falling between the thread's check and its wait.
void wake_thread(bool explicit_start) {
  pthread_mutex_lock(&g_mu);
  if (explicit_start) g_wake++;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_mu);
}
}  // namespace

namespace zim {

// The retain happens under the lock, so set_session cannot drop the last reference between the
// read and the retain. A non-null result must be released by the caller.
AirPlayReceiverSessionRef acquire_session() {
  std::lock_guard<std::mutex> lk(g_session_mu);
  if (gAirPlaySession) CFRetain(gAirPlaySession);
  return gAirPlaySession;
}

void set_session(AirPlayReceiverSessionRef s) {
  AirPlayReceiverSessionRef old;
  {
    std::lock_guard<std::mutex> lk(g_session_mu);
    // The new session is retained before the old one is released, so setting the same session
    // again does not destroy it.
    if (s) CFRetain(s);
    old = gAirPlaySession;
    gAirPlaySession = s;
  }
  // Released outside the lock, since dropping the last reference can run cleanup that calls back
  // into these functions.
  if (old) CFRelease(old);
}

// Clears the session only if s is still the current one, so a late end of an old session cannot
// remove its successor. For concurrent calls with the same s, one gets true.
bool forget_session_if(AirPlayReceiverSessionRef s) {
  AirPlayReceiverSessionRef old = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_session_mu);
    if (!s || gAirPlaySession != s) return false;
    old = gAirPlaySession;
    gAirPlaySession = nullptr;
  }
  CFRelease(old);
  return true;
}

// The answer may be outdated once the lock is released; to compare and clear in one step, use
// forget_session_if.
bool is_current_session(AirPlayReceiverSessionRef s) {
  std::lock_guard<std::mutex> lk(g_session_mu);
  return s && gAirPlaySession == s;
}

// Passes on the reference from acquire_session, so the caller owns it. func names the calling
// function in the log.
AirPlayReceiverSessionRef session_or_log(const char* func) {
  AirPlayReceiverSessionRef s = acquire_session();
  if (!s) zlog(50, "%s: gAirPlaySession is null.\n", func);
  return s;
}

// Lets the other source files share the mutex. It is not recursive, and each lock needs its unlock
// on every path.
void lock_modes() { g_modes_mu.lock(); }
void unlock_modes() { g_modes_mu.unlock(); }

// Returns a string built while the lock is held, so a later controller event cannot alter it.
std::string last_controller_address() {
  std::lock_guard<std::mutex> lk(g_addr_mu);
  return g_controller_addr;
}

// With type false the field is unknown, so 100 is given both of its names.
const char* change_name(int32_t v, bool type) {
  if (v == 0) return "n/a";
  if (type) {
    switch (v) {
      case kJxqTake: return "take";
      case kJxqUntake: return "untake";
      case kJxqBorrow: return "borrow";
      case kJxqUnborrow: return "unborrow";
    }
    return "?";
  }
  switch (v) {
    case 100: return "niceToHave / anytime";
    case kJxqUserInitiated: return "userInitiated";
    case kJxqNever: return "never";
  }
  return "?";
}

// Ignored before init has published the hooks. The owner is a plain integer in the record, so it
// is written through an atomic_ref.
void set_owner_screen(int32_t owner) {
  if (JxqScreenManagerHooks* t = std::atomic_ref<JxqScreenManagerHooks*>(gZimContext.screen).load())
    std::atomic_ref<int32_t>(t->screenOwner).store(owner);
}
void set_owner_audio(int32_t owner) {
  if (JxqAudioManagerHooks* t = std::atomic_ref<JxqAudioManagerHooks*>(gZimContext.audio).load())
    std::atomic_ref<int32_t>(t->mainAudioOwner).store(owner);
}

}  // namespace zim

// Value names: priorities and constraints share 100 and 500, so the name
// depends on the field.
static const char* prio_name(int32_t v) {
  switch (v) {
    case 0: return "n/a";
    case 100: return "niceToHave";
    case 500: return "userInitiated";
  }
  return "?";
}
static const char* cons_name(int32_t v) {
  switch (v) {
    case 0: return "n/a";
    case 100: return "anytime";
    case 500: return "userInitiated";
    case 1000: return "never";
  }
  return "?";
}

extern "C" {

// Manager hooks.
intptr_t jxqAndroidAudioManagerCreate(void) { return 0; }
void jxqAndroidAudioManagerDestory(intptr_t) {}
void jxqAndroidMainAudioDuck(void) { zim::hook_duck(); }
void jxqAndroidMainAudioUnduck(void) { zim::hook_unduck(); }
void jxqAndroidMainAudioMute(void) { zim::hook_mute(); }
void jxqAndroidMainAudioUnmute(void) { zim::hook_unmute(); }
intptr_t jxqAndroidScreenManagerCreate(void) { return 0; }
void jxqAndroidScreenManagerDestroy(intptr_t) {}
void jxqAccesoryHasScreen(void) { zim::hook_accessory_has_screen(); }
void jxqZimHasScreen(void) { zim::hook_controller_has_screen(); }

// Wall-clock time, which can jump when the clock is set. 1700000000123456789 ns splits into
// 1700000000 s and 123456 us and gives 1700000000123.
int64_t _jxqGetCurrentMillitime(void) {
  int64_t ns = hu_clock_realtime_ns();
  int64_t sec = ns / 1000000000;
  int64_t usec = (ns % 1000000000) / 1000;
  return sec * 1000 + usec / 1000;
}

// Follows the copy rule: a non-null result carries a reference that the caller must release. An
// unknown key gives null and kUnsupportedErr.
static CFTypeRef _jxqZimAirPlayHandleServerCopyProperty(AirPlayReceiverServerRef, CFStringRef key, CFTypeRef,
                                                        OSStatus* err, void*) {
  CFTypeRef value = nullptr;
  OSStatus e = kUnsupportedErr;
  if (CFEqual(key, CFSTR("bluetoothIDs"))) {
    // A copy: the Java side may append while the receiver reads the answer.
    std::lock_guard<std::mutex> lk(g_bt_mu);
    if (g_bt_ids) {
      CFMutableArrayRef copy = CFArrayCreateMutable(nullptr, 0, nullptr);
      for (CFIndex i = 0; i < CFArrayGetCount(g_bt_ids); ++i) CFArrayAppendValue(copy, CFArrayGetValueAtIndex(g_bt_ids, i));
      value = copy;
      e = 0;
    }
  } else if (CFEqual(key, CFSTR("rightHandDrive"))) {
    char v[PROPERTY_VALUE_MAX];
    // Read at each query, so a new setting takes effect without a restart. Only the exact text "1"
    // means right-hand drive.
    property_get("persist.carplay.rightHandDrive", v, "0");
    zlog(50, "right hand drive status : %s.\n", v);
    bool rhd = std::strcmp(v, "1") == 0;
    zlog(50, "jxqZimAirPlayHandleServerCopyProperty, right_hand_drive '%d'\n", rhd ? 1 : 0);
    // Even the constant booleans are retained, so the caller can release every answer in the same
    // way.
    value = CFRetain(rhd ? kCFBooleanTrue : kCFBooleanFalse);
    e = 0;
  } else if (CFEqual(key, CFSTR("nightMode"))) {
    CFBooleanRef nm = zim::night_mode.load();
    value = CFRetain(nm ? nm : kCFBooleanFalse);
    e = 0;
  }
  if (err) *err = e;
  return value;
}

void _jxqZimAirPlayHandleSessionCreated(AirPlayReceiverServerRef server, AirPlayReceiverSessionRef session,
                                        void* context);

void CarPlayControlClientEventCallback(CarPlayControlClientRef client, uint32_t event, void* controllerPtr, void*) {
  auto controller = static_cast<CarPlayControllerRef>(controllerPtr);
  zlog(50, "CarPlayControlClientEvent event received\n");
  if (event == kCarPlayControlClientEvent_AddOrUpdateController) {
    zlog(50, "CarPlayControlClientEvent Add/Update event received\n");
    CFStringRef nameObj = nullptr;
    const char* name = "";
    char* storage = nullptr;
    if (CarPlayControllerCopyName(controller, &nameObj) == 0 && nameObj)
      CFStringGetOrCopyCStringUTF8(nameObj, &name, &storage, nullptr);
    // name may point into nameObj or storage, so the text is copied before both are given up.
    std::string nameText = hu::utf8_fix(name ? name : "");
    std::free(storage);
    if (nameObj) CFRelease(nameObj);
    zlog(50, "Adding CarPlayController '%s'\n", nameText.c_str());
    if (g_controllers) {
      CFArrayAppendValue(g_controllers, controller);
      zlog(50, "CarPlayController Count : %d", static_cast<int>(CFArrayGetCount(g_controllers)));
    }
    // Zeroed first because the call's result is not checked; if nothing is filled in, the address
    // reads 00:00:00:00:00:00.
    uint8_t mac[6] = {};
    CarPlayControllerGetBluetoothMacAddress(controller, mac);
    char addr[256];
    std::snprintf(addr, sizeof addr, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    {
      std::lock_guard<std::mutex> lk(g_addr_mu);
      std::memcpy(g_controller_addr, addr, sizeof addr);
    }
    zlog(50, "Controller Address : %s", addr);
    // The address lock is already released here, so the callback may call last_controller_address.
    // A result other than 1 means no connection attempt.
    if (zim::cb_controller(nameText.c_str(), addr) == 1) {
      // Up to five attempts with a second after each failure, so an unreachable controller holds
      // this callback for at least five seconds.
      for (int i = 0; i < 5; ++i) {
        OSStatus e = CarPlayControlClientConnect(client, controller);
        zlog(50, "CarPlayControlClientConnect %s: %#m\n", e == 0 ? "succeeded" : "failed", static_cast<int>(e));
        if (e == 0) break;
        hu_msleep(1000);
      }
    }
  } else if (event == kCarPlayControlClientEvent_RemoveController) {
    zlog(50, "CarPlayControlClientEvent Remove event received\n");
    CFStringRef nameObj = nullptr;
    const char* name = "";
    if (CarPlayControllerCopyName(controller, &nameObj) == 0 && nameObj)
      CFStringGetOrCopyCStringUTF8(nameObj, &name, nullptr, nullptr);
    zlog(50, "Removing CarPlayController '%s'\n", name ? name : "");
    if (nameObj) CFRelease(nameObj);
    if (g_controllers) {
      CFIndex n = CFArrayGetCount(g_controllers);
      zlog(50, "CarPlayController Count : %d", static_cast<int>(n));
      CFIndex i = CFArrayGetFirstIndexOfValue(g_controllers, CFRange{0, n}, controller);
      // A negative index means the controller is not in the list, and nothing is removed.
      if (i >= 0) CFArrayRemoveValueAtIndex(g_controllers, i);
    }
  } else {
    zlog(50, "CarPlayControlClientEvent event type %d received\n", static_cast<int>(event));
  }
}

static void* _jxqZimAirPlayThread(void* context) {
  zlog(50, "\n\n>>>>>>>>>> AirPlay - Thread start - 0\n\n");
  AirPlayReceiverServerDelegate d;
  // Callbacks that are not assigned below must be null rather than stack contents.
  std::memset(&d, 0, sizeof d);
  if (AirPlayReceiverServerCreate(&gAirPlayServer) != 0 || !gAirPlayServer) goto fail;
  d.context = context;
  d.copyProperty_f = _jxqZimAirPlayHandleServerCopyProperty;
  d.sessionCreated_f = _jxqZimAirPlayHandleSessionCreated;
  AirPlayReceiverServerSetDelegate(gAirPlayServer, &d);
  // The client is built on the server, so the server has to exist first.
  if (CarPlayControlClientCreateWithServer(&g_client, gAirPlayServer, CarPlayControlClientEventCallback, nullptr) !=
          0 ||
      !g_client)
    goto fail;
  g_controllers = CFArrayCreateMutable(nullptr, 0, nullptr);
  if (!g_controllers) goto fail;
  zlog(50, "\n\n>>>>>>>>>> START - 1..2\n\n");
  for (;;) {
    pthread_mutex_lock(&g_mu);
    // The flags are checked under the lock so an attach between the check
    // and the wait is not lost.
    if (!(zim::attached.load() && !zim::stop_requested.load())) {
      zlog(50, "\n\n>>>>>>>>>> AirPlay - Waiting device connection\n\n");
      // Taken under the lock, so only start requests made from now on count. One made while the
      // servers were running has no effect here.
      uint64_t seen = g_wake;
      // Tested in a loop because a condition wait can return without a signal, and because a
      // broadcast may come when the flags still forbid a start.
      while (g_wake == seen && !(zim::attached.load() && !zim::stop_requested.load()))
        pthread_cond_wait(&g_cond, &g_mu);
    }
    pthread_mutex_unlock(&g_mu);
    zlog(50, "\n\n>>>>>>>>>> AirPlay - Starting server\n\n");
    // Runs before every server start and deletes the .pcm files directly under /data.
    hu_run_command("rm /data/*.pcm");
    AirPlayReceiverServerControl(gAirPlayServer, 1, CFSTR("startServer"), nullptr, nullptr, nullptr);
    CarPlayControlClientStart(g_client);
    // Blocks while the servers are in use. Once the loop ends, they are stopped in reverse order
    // and the thread goes back to its check.
    CFRunLoopRun();
    CarPlayControlClientStop(g_client);
    AirPlayReceiverServerControl(gAirPlayServer, 1, CFSTR("stopServer"), nullptr, nullptr, nullptr);
    zlog(50, "\n\n>>>>>>>>>> AirPlay - Stopped server\n\n");
  }
// Reached only from the set-up steps, as the loop above has no exit. The globals are cleared
// because jxqZiMRestartSession tests them before use.
fail:
  if (g_controllers) CFRelease(g_controllers);
  g_controllers = nullptr;
  if (g_client) CFRelease(g_client);
  g_client = nullptr;
  if (gAirPlayServer) CFRelease(gAirPlayServer);
  gAirPlayServer = nullptr;
  return nullptr;
}

int jxqZimInit(JxqZimContext* context) { return zim::init(context, true); }

// Set-up with the built-in hooks. Both tables are cleared first, so a repeated call starts without
// old owners or changes.
int jxqZimMain(void) {
  g_audio_hooks = {};
  g_audio_hooks.Create = jxqAndroidAudioManagerCreate;
  g_audio_hooks.Destroy = jxqAndroidAudioManagerDestory;
  g_audio_hooks.Duck = jxqAndroidMainAudioDuck;
  g_audio_hooks.Unduck = jxqAndroidMainAudioUnduck;
  g_audio_hooks.Mute = jxqAndroidMainAudioMute;
  g_audio_hooks.Unmute = jxqAndroidMainAudioUnmute;
  g_screen_hooks = {};
  g_screen_hooks.Create = jxqAndroidScreenManagerCreate;
  g_screen_hooks.Destroy = jxqAndroidScreenManagerDestroy;
  g_screen_hooks.AccessoryHasScreen = jxqAccesoryHasScreen;
  g_screen_hooks.ControllerHasScreen = jxqZimHasScreen;
  gZimContext.audio = &g_audio_hooks;
  gZimContext.screen = &g_screen_hooks;
  gZimContext.ready = 1;
  return jxqZimInit(&gZimContext);
}

// Works on the caller's copy of the modes, so no lock is needed while logging.
static void log_change(const char* what, const AirPlayResourceChange& c) {
  zlog(50, "  %s : type = %s, priority = %s, borrowOrUnborrowConstraint = %s, takeConstraint = %s", what,
       zim::change_name(c.type, true), prio_name(c.priority), cons_name(c.borrowOrUnborrowConstraint),
       cons_name(c.takeConstraint));
}

// Any non-zero attachedFlag prepares the initial modes and wakes the thread. Zero drops the
// session and stops the run loop, and the other arguments are then ignored.
void jxqZimDeviceAttached(int32_t attachedFlag, int32_t restricted, int32_t turnByTurnState, int32_t screenBorrow,
                          uint8_t screenNiceToHave, uint8_t audioNiceToHave) {
  zim::attached.store(attachedFlag);
  if (attachedFlag) {
    zlog(50, "jxqZimDeviceAttached\n");
    zlog(50, "Initialize Mode Setup.");
    // The fields are type, priority, takeConstraint and borrowOrUnborrowConstraint, the same order
    // as in setup of requests.cpp.
    const AirPlayResourceChange borrowNever = {kJxqBorrow, kJxqUserInitiated, kJxqNone, kJxqNever};
    const AirPlayResourceChange takeNice = {kJxqTake, kJxqNiceToHave, kJxqAnytime, kJxqAnytime};
    const AirPlayResourceChange takeUser = {kJxqTake, kJxqUserInitiated, kJxqUserInitiated, kJxqAnytime};
    zim::lock_modes();
    std::memset(&gInitialModesRaw, 0, sizeof gInitialModesRaw);
    gInitialModesRaw.speech = -1;
    gInitialModesRaw.phoneCall = restricted;
    gInitialModesRaw.turnByTurn = turnByTurnState;
    // Both resources are only borrowed here, so the take flags become 0 and a later release sends
    // unborrow. Speech changes from -1 to 1.
    if (restricted == 1) {
      gInitialModesRaw.screen = borrowNever;
      gInitialModesRaw.mainAudio = borrowNever;
      gInitialModesRaw.speech = 1;
      zim::screen_take.store(0);
      zim::audio_take.store(0);
      zlog(50, "    Start with RESTRICT state.");
    } else {
      // In the normal state main audio is taken in either case; the flag selects only the priority
      // and constraints. screenNiceToHave matters just when the screen is not borrowed.
      gInitialModesRaw.mainAudio = audioNiceToHave == 1 ? takeNice : takeUser;
      if (screenBorrow == 1) {
        gInitialModesRaw.screen = borrowNever;
        zim::screen_take.store(0);
        zim::audio_take.store(1);
      } else {
        gInitialModesRaw.screen = screenNiceToHave == 1 ? takeNice : takeUser;
        zim::screen_take.store(1);
        zim::audio_take.store(1);
      }
      zlog(50, "    Start with NORMAL(none-RESTRICT) state.");
    }
    // Copied under the lock, so logging works on a consistent state without holding it.
    AirPlayModeChanges m = gInitialModesRaw;
    zim::unlock_modes();
    log_change("Screen", m.screen);
    log_change("Sound(Main)", m.mainAudio);
    // The flag was stored without g_mu, so the lock is needed here: the thread has either seen the
    // flag or is already waiting when the broadcast comes.
    pthread_mutex_lock(&g_mu);
    zlog(50, "Signal IPod attached");
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_mu);
    return;
  }
  JxqScreenManagerHooks* screen = std::atomic_ref<JxqScreenManagerHooks*>(gZimContext.screen).load();
  // Without hooks init has not run, so there is nothing to stop. The attached flag is already
  // cleared.
  if (!screen) {
    zlog(50, "jxqZimDeviceDisconnected but not ready gZimContext.");
    return;
  }
  zlog(50, "jxqZimDeviceDisconnected - Stopping Event Loop");
  // An earlier stop request ends with the detach, so the next attach can start a session on its
  // own.
  zim::stop_requested.store(0);
  zim::set_session(nullptr);
  // The hook is optional. The session reference is dropped before it runs, so acquire_session
  // already returns null inside it.
  if (screen->AccessoryHasScreen) screen->AccessoryHasScreen();
  zim::set_owner_screen(kJxqOwnerHeadUnit);
  CFRunLoopStop(CFRunLoopGetMain());
}

void jxqZiMStartSession(void) {
  zlog(50, "jxqZiMStartSession");
  // The flag is cleared before the wake so the woken thread sees it.
  zim::stop_requested.store(0);
  // Counts as an explicit start, so the thread leaves its wait even when no device is attached.
  wake_thread(true);
}

void jxqZiMStopSession(void) {
  zlog(50, "jxqZiMStopSession");
  // Set before the loop is stopped. Otherwise the thread could return to its check, find the
  // device attached and start again at once.
  zim::stop_requested.store(1);
  CFRunLoopStop(CFRunLoopGetMain());
}

void jxqZiMRestartSession(void) {
  zlog(50, "jxqZiMRestartSession");
  // May run before the thread has created these objects, hence the null checks.
  if (g_client) CarPlayControlClientStop(g_client);
  if (gAirPlayServer) AirPlayReceiverServerControl(gAirPlayServer, 1, CFSTR("stopServer"), nullptr, nullptr, nullptr);
  CFRunLoopStop(CFRunLoopGetMain());
  if (!zim::stop_requested.load()) {
    // Gives the thread time to shut down and reach its wait, because a wake counted before the
    // wait begins is not noticed. The stop flag is tested again since a stop may arrive during
    // this second.
    hu_msleep(1000);
    if (!zim::stop_requested.load()) wake_thread(true);
  }
}

void jxqZimNotifyConnectedBTwithA2DP(int32_t flag) {
  zlog(50, "jxqZimNotifyConnectedBTwithA2DP : %d", flag);
  zim::a2dp_connected.store(flag);
}

void jxqZimSetHeadUnitBluettoothMacAddr(const char* address) {
  if (!address) return;
  zlog(50, "jxqZimSetHeadUnitBluettoothMacAddr: %s", address);
  zlog(50, "Setup Bluetooth(H/U) mac address : %s\n", address);
  // The server may be reading the list on another thread to answer bluetoothIDs.
  std::lock_guard<std::mutex> lk(g_bt_mu);
  CFArrayEnsureCreatedAndAppendCString(&g_bt_ids, address, static_cast<size_t>(-1));
}

}  // extern "C"

namespace zim {

// The process-wide state a session leaves behind: a test starts from none.
void reset_for_test() {
  set_session(nullptr);
  {
    std::lock_guard<std::mutex> lk(g_addr_mu);
    g_controller_addr[0] = 0;
  }
  // The list is emptied but kept, because the session thread creates it once and goes on using it.
  while (g_controllers && CFArrayGetCount(g_controllers) > 0)
    CFArrayRemoveValueAtIndex(g_controllers, 0);
  {
    std::lock_guard<std::mutex> lk(g_bt_mu);
    if (g_bt_ids) CFRelease(g_bt_ids);
    g_bt_ids = nullptr;
  }
  lock_modes();
  std::memset(&gInitialModesRaw, 0, sizeof gInitialModesRaw);
  std::memset(gZimContext.osBuildVersion, 0, sizeof gZimContext.osBuildVersion);
  std::memset(gZimContext.deviceID, 0, sizeof gZimContext.deviceID);
  unlock_modes();
  // Night mode, the video sizes and the start counter are not reset.
  attached.store(0);
  stop_requested.store(0);
  a2dp_connected.store(0);
  screen_take.store(0);
  audio_take.store(0);
}

// Returns 0 on success and 1 on failure. With start_thread false everything is set up except the
// thread, so no server is created.
int init(JxqZimContext* context, bool start_thread) {
  ALOGD("jxqZimInit");
  if (!context || !context->audio || !context->screen) {
    ALOGE("Error audio Context or ScreenContest is not exist");
    return 1;  // nothing was started
  }
  // The contexts are filled in before the tables are published, so other threads that load the
  // pointers find them complete. A missing Create gives context 0.
  context->audio->context = context->audio->Create ? context->audio->Create() : 0;
  context->screen->context = context->screen->Create ? context->screen->Create() : 0;
  std::atomic_ref<JxqAudioManagerHooks*>(gZimContext.audio).store(context->audio);
  std::atomic_ref<JxqScreenManagerHooks*>(gZimContext.screen).store(context->screen);
  zlog(50, "AirPlay starting version %s\n", "280.33.12");
  // A write to a connection closed by the other side then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  char v[PROPERTY_VALUE_MAX];
  property_get("sys.carplay.nightmode", v, "false");
  zlog(50, "night mode status : %s.\n", v);
  night_mode.store(std::strcmp(v, "true") == 0 ? kCFBooleanTrue : kCFBooleanFalse);

  struct {
    const char* key;
    const char* def;
    int32_t* out;
  } disp[] = {{"persist.carplay.disp.width", "800", &gVideoWidth},
              {"persist.carplay.disp.height", "480", &gVideoHeight},
              {"persist.carplay.disp.widthPhy", "154", &gVideoWidthPhysical},
              {"persist.carplay.disp.heightPhy", "85", &gVideoHeightPhysical},
              {"persist.carplay.disp.maxfps", "60", &gVideoMaxFPS}};
  // The defaults stand in for missing properties. Text without a leading number becomes 0, not the
  // default.
  for (auto& p : disp) {
    property_get(p.key, v, p.def);
    *p.out = static_cast<int32_t>(std::strtol(v, nullptr, 10));
  }

  // Keeps the screen alive after init returns. A repeated call releases the old screen only after
  // a new one was created.
  static ScreenRef g_screen = nullptr;  // the library keeps its screen
  ScreenRef screen = nullptr;
  OSStatus e = ScreenCreate(&screen, nullptr);
  if (e == 0 && screen) {
    if (g_screen) CFRelease(g_screen);
    g_screen = screen;
  }
  if (e == 0 && screen) {
    zlog(50, "Screen created\n");
    // Parsed as decimal, like the sizes above.
    property_get("persist.carplay.disp.features", v, "8");
    struct {
      const char* key;
      int64_t value;
    } props[] = {{"features", std::strtol(v, nullptr, 10)},
                 {"widthPixels", gVideoWidth},
                 {"heightPixels", gVideoHeight},
                 {"widthPhysical", gVideoWidthPhysical},
                 {"heightPhysical", gVideoHeightPhysical},
                 {"maxFPS", gVideoMaxFPS},
                 {"primaryInputDevice", 1}};
    for (auto& p : props) CFObjectSetPropertyInt64(screen, _ScreenSetProperty, CFSTR(p.key), nullptr, p.value);
    CFStringRef uuid = CFStringCreateWithCString(nullptr, kDisplayUUID, kCFStringEncodingUTF8);
    _ScreenSetProperty(screen, CFSTR("uuid"), nullptr, uuid);
    CFRelease(uuid);
    zlog(50,
         "gVideoWidth = %d, gVideoHeight = %d, gVideoWidthPhysical = %d, gVideoHeightPhysical = %d, gVideoMaxFPS = "
         "%d\n",
         gVideoWidth, gVideoHeight, gVideoWidthPhysical, gVideoHeightPhysical, gVideoMaxFPS);
    // Registration comes after the last property, so the screen is complete when it becomes
    // visible. The HID devices follow and are skipped if it fails.
    e = ScreenRegister(screen);
    if (e == 0) e = create_hid_devices();
    if (e == 0) {
      gZimContext.ready = 1;
      zlog(50, "Starting airplay thread\n");
      // With start_thread false the test short-circuits and reports success without creating a
      // thread.
      if (!start_thread || pthread_create(&g_thread, nullptr, _jxqZimAirPlayThread, context) == 0) return 0;
    }
  }
  // Shared exit for a failed screen, HID device or thread start; the text does not tell which step
  // it was.
  zlog(60, "Error while copy property.");
  return 1;
}

}  // namespace zim
