// Session delegate: the receiver's events for one phone session.
#include <hu/fixedfile.h>
#include <hu/pathroot.h>
#include <hu/utf8.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zim_internal.h"

extern "C" {
AirPlayReceiverSessionDelegate gSessionDelegate;
}

namespace {
CFDictionaryRef g_modes = nullptr;  // the last modes answer (guarded by the modes lock)
const char kKnownDevices[] = "/data/bt_mac_addr.txt";

// Writes one of the phone's identity texts (n bytes, NUL included), unless a
// newer session has started since s was read: it would be this phone's text
// beside the next phone's. Checked under the lock the texts are read under.
void set_identity_text(AirPlayReceiverSessionRef s, char* field, const char* text, size_t n) {
  zim::lock_modes();
  if (zim::is_current_session(s)) std::memcpy(field, text, n);
  zim::unlock_modes();
}
}  // namespace

extern "C" {

static void _jxqZimAirPlayHandleSessionStarted(AirPlayReceiverSessionRef session, void*, const char* version) {
  zlog(50, "[CARPLAY_CONNECT] AirPlay Session Started - ver : %s\n", version ? version : "");
  OSStatus err = 0;
  CFTypeRef t = AirPlayReceiverSessionCopyProperty(session, 0, CFSTR("transportType"), nullptr, &err);
  int32_t type = 0;
  if (t) {
    CFNumberGetValue(static_cast<CFNumberRef>(t), kCFNumberSInt32Type, &type);
    CFRelease(t);
  }
  if (err == 0 && t && (type == 2 || type == 64)) zlog(50, "[CARPLAY_CONNECT] Transport Type is Wi-Fi.");
  zim::cb_session_started();
}

// An older session may end after a newer one has started: only the session
// that ended is forgotten, the live one stays current.
static void _jxqZimAirPlayHandleSessionFinalized(AirPlayReceiverSessionRef session, void*) {
  zlog(50, "AirPlay session ended inSession(%p)\n", static_cast<const void*>(session));
  if (!zim::forget_session_if(session))
    zlog(50, "Ended session (%p) is not the current one: the current session stays\n",
         static_cast<const void*>(session));
  zim::cb_session_stopped();
}

static void _jxqZimAirPlayHandleDie(AirPlayReceiverSessionRef session, void*) {
  zlog(50, "AirPlay Session Died\n");
  // The screen and the server belong to the current session: an older one
  // that dies leaves them alone.
  if (!zim::is_current_session(session)) {
    zlog(50, "Died session (%p) is not the current one: the current session stays\n",
         static_cast<const void*>(session));
    zim::cb_session_died();
    return;
  }
  if (JxqScreenManagerHooks* t = std::atomic_ref<JxqScreenManagerHooks*>(gZimContext.screen).load())
    if (t->AccessoryHasScreen) t->AccessoryHasScreen();
  zim::set_owner_screen(kJxqOwnerHeadUnit);
  CFRunLoopStop(CFRunLoopGetMain());
  zim::stop_requested.store(0);
  zim::cb_session_died();
}

static void _jxqZimAirPlayHandleSessionTearDown(AirPlayReceiverSessionRef, void*) {
  zlog(50, "AirPlay Session TearDown\n");
  zim::cb_teardown();
}

static void _jxqZimAirPlayHandleRequestUI(AirPlayReceiverSessionRef, void*) {
  zlog(50, "Request accessory UI\n");
  zim::cb_request_home();
}

static void _jxqZimAirPlayHandleDuck(AirPlayReceiverSessionRef, double seconds, double volume, void*) {
  zlog(50, "Duck main audio duration=%f  volume=%f\n", seconds, volume);
  if (JxqAudioManagerHooks* t = std::atomic_ref<JxqAudioManagerHooks*>(gZimContext.audio).load())
    if (t->Duck) t->Duck();
}

static void _jxqZimAirPlayHandleUnduck(AirPlayReceiverSessionRef, double seconds, void*) {
  zlog(50, "Unduck main audio duration=%f\n", seconds);
  if (JxqAudioManagerHooks* t = std::atomic_ref<JxqAudioManagerHooks*>(gZimContext.audio).load())
    if (t->Unduck) t->Unduck();
}

static OSStatus _jxqZimAirPlayHandleSessionControl(AirPlayReceiverSessionRef, CFStringRef command, CFTypeRef,
                                                   CFDictionaryRef params, CFDictionaryRef* result, void*) {
  if (result) *result = nullptr;
  OSStatus err = 0;
  // A value that could not be read is answered with the read's error and
  // goes no further: what the buffer holds then is not the phone's message.
  if (CFEqual(command, CFSTR("disableBluetooth"))) {
    zlog(50, "Disable Bluetooth session control request %@ \n", static_cast<CFTypeRef>(params));
    char id[128];
    std::memset(id, 0, sizeof id);
    CFDictionaryGetCString(params, CFSTR("deviceID"), id, sizeof id, &err);
    if (err) {
      zlog(60, "disableBluetooth: \"deviceID\" could not be read (%d): not passed on\n", static_cast<int>(err));
      return err;
    }
    zim::cb_disable_bluetooth(id);
    return err;
  }
  if (CFEqual(command, CFSTR("iAPSendMessage"))) {
    static thread_local uint8_t buf[65536];
    std::memset(buf, 0, sizeof buf);
    size_t len = 0;
    CFDictionaryGetData(params, CFSTR("data"), buf, sizeof buf, &len, &err);
    if (err) {
      zlog(60, "iAPSendMessage: \"data\" could not be read (%d): not passed on\n", static_cast<int>(err));
      return err;
    }
    zim::cb_iap(buf, static_cast<int32_t>(len > sizeof buf ? sizeof buf : len));
    return err;
  }
  if (CFEqual(command, CFSTR("flushAudio"))) return 0;
  const char* k = CFStringGetCStringPtr(command, kCFStringEncodingUTF8);
  zlog(50, "Unsupported session control request : %s\n", k ? k : "");
  return kUnsupportedErr;
}

static void log_take_nice(const char* what) {
  zlog(50, "  %s : type = Take, priority = Nice-To-Have, borrowOrUnborrowConstraint = Anytime, takeConstraint = Anytime",
       what);
}

// Known-device file: a controller address seen for the first time is
// recorded and the phone is offered the screen and audio as nice-to-have.
// "/data" may be written by others (the group): the file is read and
// appended to only as this process's own regular file with one name. A link
// found there is removed unread and the file made anew; another user's file
// is neither read nor written.
static void first_device_step(const std::string& addr) {
  std::string path = hu::path(kKnownDevices);
  int rfd = hu_fixed_open(path.c_str(), O_RDONLY, 0, 0);
  FILE* f = rfd >= 0 ? fdopen(rfd, "r") : nullptr;
  if (rfd >= 0 && !f) ::close(rfd);
  if (f) {
    char line[256];
    bool known = false;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, addr.c_str(), 17) == 0) {
        known = true;
        break;
      }
    }
    std::fclose(f);
    if (known) return;
  }
  zlog(50, "new Device BT Address : %s", addr.c_str());
  int fd = hu_fixed_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640, 0);
  if (fd < 0) {
    zlog(50, "file open(%s) fail!!", kKnownDevices);
  } else {
    std::string line = addr + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      zlog(60, "file write(%s) fail!!", kKnownDevices);
    ::close(fd);
  }
  if (gInitialModesRaw.screen.type != kJxqBorrow) {
    const AirPlayResourceChange takeNice = {kJxqTake, kJxqNiceToHave, kJxqAnytime, kJxqAnytime};
    gInitialModesRaw.screen = takeNice;
    gInitialModesRaw.mainAudio = takeNice;
    log_take_nice("Screen");
    log_take_nice("Audio(Main)");
  }
}

static CFTypeRef _jxqZimAirPlayHandleSessionCopyProperty(AirPlayReceiverSessionRef, CFStringRef key, CFTypeRef,
                                                         OSStatus* err, void*) {
  AirPlayReceiverSessionRef s = zim::acquire_session();
  if (!s) zlog(50, "%s: gAirPlaySession is null.\n", "_jxqZimGetOSBuildVersion");
  if (s && zim::attached.load()) {
    const char* build = AirPlayReceiverSessionGetOSBuildVersion(s);
    // The record holds 31 bytes and the NUL: the phone's text as valid
    // UTF-8, cut between characters. A phone that reports none leaves it
    // empty, never with an earlier phone's text.
    char tmp[sizeof gZimContext.osBuildVersion] = {};
    if (build) hu_utf8_fix(build, std::strlen(build), tmp, sizeof tmp);
    else zlog(50, "AirPlayReceiverSessionGetOSBuildVersion is null!\n");
    set_identity_text(s, gZimContext.osBuildVersion, tmp, sizeof tmp);
  }
  if (!s) zlog(50, "%s: gAirPlaySession is null.\n", "_jxqZimGetDeviceID");
  if (s && zim::attached.load()) {
    uint64_t id = AirPlayReceiverSessionGetDeviceID(s) - 1;
    char tmp[sizeof gZimContext.deviceID];
    std::snprintf(tmp, sizeof tmp, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned((id >> 40) & 0xFF),
                  unsigned((id >> 32) & 0xFF), unsigned((id >> 24) & 0xFF), unsigned((id >> 16) & 0xFF),
                  unsigned((id >> 8) & 0xFF), unsigned(id & 0xFF));
    set_identity_text(s, gZimContext.deviceID, tmp, sizeof tmp);
    zlog(50, "Contoller's device id : %s", tmp);
  }
  if (s) CFRelease(s);
  if (!CFEqual(key, CFSTR("modes"))) {
    if (err) *err = kUnsupportedErr;
    return nullptr;
  }
  std::string addr = zim::last_controller_address();
  zim::lock_modes();
  if (!addr.empty()) first_device_step(addr);
  if (zim::a2dp_connected.load()) {
    zlog(50, "Connected IPhone with A2DP of BT !!!! ");
    gInitialModesRaw.mainAudio = {kJxqTake, kJxqNiceToHave, kJxqAnytime, kJxqAnytime};
    log_take_nice("Audio(Main)");
    zim::a2dp_connected.store(0);
  }
  OSStatus e = 0;
  CFDictionaryRef d = AirPlayCreateModesDictionary(&gInitialModesRaw, nullptr, &e);
  if (g_modes) CFRelease(g_modes);
  g_modes = d;
  CFTypeRef answer = d ? CFRetain(d) : nullptr;
  zim::unlock_modes();
  if (!answer) {
    if (err) *err = kUnsupportedErr;
    return nullptr;
  }
  zlog(50, "Create Property Modes (gInitialModesRaw) for Info Response");
  if (err) *err = 0;
  return answer;
}

static void _jxqZimAirPlayHandleModesChanged(AirPlayReceiverSessionRef session, const AirPlayModeState* st, void*) {
  // The owners follow the current session only.
  if (!zim::is_current_session(session)) {
    zlog(50, "Modes of a session (%p) that is not the current one: ignored\n", static_cast<const void*>(session));
    return;
  }
  zim::set_owner_audio(0);
  zim::set_owner_screen(0);
  JxqAudioManagerHooks* a = std::atomic_ref<JxqAudioManagerHooks*>(gZimContext.audio).load();
  JxqScreenManagerHooks* sc = std::atomic_ref<JxqScreenManagerHooks*>(gZimContext.screen).load();
  int32_t audio = st->words[1], screen = st->words[0];
  if (audio == kJxqOwnerPhone) {
    if (a && a->Mute) a->Mute();
    zim::set_owner_audio(kJxqOwnerPhone);
  } else if (audio == kJxqOwnerHeadUnit) {
    if (a && a->Unmute) a->Unmute();
    zim::set_owner_audio(kJxqOwnerHeadUnit);
  }
  if (screen == kJxqOwnerPhone) {
    if (sc && sc->ControllerHasScreen) sc->ControllerHasScreen();
    zim::set_owner_screen(kJxqOwnerPhone);
  } else if (screen == kJxqOwnerHeadUnit) {
    if (sc && sc->AccessoryHasScreen) sc->AccessoryHasScreen();
    zim::set_owner_screen(kJxqOwnerHeadUnit);
  }
  zim::cb_mode_changed(audio, screen, st->words[2], st->words[5], st->words[4]);
}

void _jxqZimAirPlayHandleSessionCreated(AirPlayReceiverServerRef, AirPlayReceiverSessionRef session, void* context) {
  zlog(50, "[CARPLAY_CONNECT] AirPlay session created\n");
  zim::set_owner_screen(0);
  zim::set_session(session);
  // The identity texts are the current session's phone's: a new session
  // starts without the previous phone's.
  zim::lock_modes();
  std::memset(gZimContext.osBuildVersion, 0, sizeof gZimContext.osBuildVersion);
  std::memset(gZimContext.deviceID, 0, sizeof gZimContext.deviceID);
  zim::unlock_modes();
  AirPlayReceiverSessionDelegate d;
  std::memset(&d, 0, sizeof d);
  d.context = context;
  d.finalize_f = _jxqZimAirPlayHandleSessionFinalized;
  d.control_f = _jxqZimAirPlayHandleSessionControl;
  d.copyProperty_f = _jxqZimAirPlayHandleSessionCopyProperty;
  d.modesChanged_f = _jxqZimAirPlayHandleModesChanged;
  d.requestUI_f = _jxqZimAirPlayHandleRequestUI;
  d.duckAudio_f = _jxqZimAirPlayHandleDuck;
  d.unduckAudio_f = _jxqZimAirPlayHandleUnduck;
  d.died_f = _jxqZimAirPlayHandleDie;
  d.started_f = _jxqZimAirPlayHandleSessionStarted;
  d.tearDown_f = _jxqZimAirPlayHandleSessionTearDown;
  // Exports read the duck slots under the same lock.
  zim::lock_modes();
  gSessionDelegate = d;
  zim::unlock_modes();
  AirPlayReceiverSessionSetDelegate(session, &gSessionDelegate);
}

}  // extern "C"
