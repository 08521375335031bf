// Head-unit requests towards the phone.
#include <cutils/properties.h>

#include <cstdio>
#include <cstring>

#include "zim_internal.h"

namespace {

// Sends the head unit's requests to the phone over the current AirPlay session. Each sending
// function obtains a counted session reference from session_or_log, gives up if there is none, and
// must release it on every later path. Screen and main audio requests fill an AirPlayModeChanges,
// send it, and then record the change in the manager hooks under the modes lock. Requests also
// note whether the resource was taken or borrowed, and the matching release call reads that flag
// to choose between untake and unborrow.
AirPlayResourceChange setup(int32_t take, int32_t kind) {
  if (take) {
    // The values are type, priority, takeConstraint and borrowOrUnborrowConstraint. Kind 1 thus
    // takes with userInitiated priority, a userInitiated take constraint and an anytime borrow
    // constraint.
    switch (kind) {
      case 0: return {kJxqTake, kJxqNiceToHave, kJxqAnytime, kJxqAnytime};
      case 1: return {kJxqTake, kJxqUserInitiated, kJxqUserInitiated, kJxqAnytime};
      case 2: return {kJxqTake, kJxqUserInitiated, kJxqNever, kJxqNever};
      // An unknown kind still takes the resource, with priority and constraints left as not
      // applicable.
      default: return {kJxqTake, 0, 0, 0};
    }
  }
  // A borrow leaves takeConstraint at 0 and sets just the last constraint.
  switch (kind) {
    case 0: return {kJxqBorrow, kJxqNiceToHave, 0, kJxqAnytime};
    case 1: return {kJxqBorrow, kJxqUserInitiated, 0, kJxqUserInitiated};
    case 2: return {kJxqBorrow, kJxqUserInitiated, 0, kJxqNever};
    default: return {kJxqBorrow, 0, 0, 0};
  }
}

// A null reason is sent as empty text. No completion handler is passed and the result is not
// checked, so callers do not learn of a failure.
void send(AirPlayReceiverSessionRef s, const AirPlayModeChanges& m, const char* reason) {
  CFStringRef r = CFStringCreateWithCString(nullptr, reason ? reason : "", kCFStringEncodingUTF8);
  AirPlayReceiverSessionChangeModes(s, &m, r, nullptr, nullptr);
  if (r) CFRelease(r);
}

// The hooks pointer is published atomically by init; before that it is null and the change is not
// recorded. The modes lock keeps readers from seeing a half-written record.
void copy_screen(const AirPlayResourceChange& c) {
  if (JxqScreenManagerHooks* t = std::atomic_ref<JxqScreenManagerHooks*>(gZimContext.screen).load()) {
    zim::lock_modes();
    std::memcpy(&t->lastScreenChange, &c, sizeof c);
    zim::unlock_modes();
  }
}
void copy_audio(const AirPlayResourceChange& c) {
  if (JxqAudioManagerHooks* t = std::atomic_ref<JxqAudioManagerHooks*>(gZimContext.audio).load()) {
    zim::lock_modes();
    std::memcpy(&t->lastMainAudioChange, &c, sizeof c);
    zim::unlock_modes();
  }
}

// Separate from cons because 100 and 500 have different names as a priority and as a constraint.
const char* prio(int32_t v) { return v == 0 ? "n/a" : v == 100 ? "niceToHave" : v == 500 ? "userInitiated" : "?"; }
const char* cons(int32_t v) {
  return v == 0 ? "n/a" : v == 100 ? "anytime" : v == 500 ? "userInitiated" : v == 1000 ? "never" : "?";
}

// Callers get the address of these buffers, not a copy, so they must stay at a fixed place for the
// life of the process.
struct Static {
  uint8_t track[512];
  uint8_t call[512];
};
Static g_static;

// The calling thread's copy of a text of the session record, taken under the
// lock the session's property requests write it under: a new session may
// rewrite the shared record at any time.
template <size_t N>
const char* kept_copy(const char (&field)[N], char (&kept)[N]) {
  zim::lock_modes();
  std::memcpy(kept, field, N);
  zim::unlock_modes();
  // Forces an end even if the field is completely full, at the cost of its last character.
  kept[N - 1] = 0;
  return kept;
}

}  // namespace

extern "C" {

void jxqZimHeadUnitRequestScreen(int32_t take, int32_t kind, const char* reason) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "jxqZimHeadUnitRequestScreen : %s - %d", take ? "Take" : "Borrow", kind);
  // Remembered for jxqZimHeadUnitReleaseScreen, which has no argument telling how the screen was
  // obtained.
  zim::screen_take.store(take ? 1 : 0);
  // Zeroed fields mean no change, so main audio and the app states are left alone.
  AirPlayModeChanges m = {};
  m.screen = setup(take, kind);
  send(s, m, reason);
  copy_screen(m.screen);
  CFRelease(s);
}

void jxqZimHeadUnitReleaseScreen(const char* reason) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  // The flag follows the last screen request or the attach setup. Releasing does not change it, so
  // a second release sends the same type again.
  bool take = zim::screen_take.load();
  zlog(50, "jxqZimHeadUnitReleaseScreen : %s", take ? "UnTake" : "UnBorrow");
  AirPlayModeChanges m = {};
  m.screen.type = take ? kJxqUntake : kJxqUnborrow;
  send(s, m, reason);
  copy_screen(m.screen);
  CFRelease(s);
}

void jxqZimHeadUnitRequestMainAudio(int32_t take, int32_t kind, int32_t appMode, const char* reason) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "jxqZimHeadUnitRequestMainAudio : %s - %d", take ? "Take" : "Borrow", kind);
  AirPlayModeChanges m = {};
  // One mode sets one app state; a value outside 1 to 3 changes audio ownership alone.
  if (appMode == 1) m.phoneCall = 1;
  if (appMode == 2) m.speech = 1;
  if (appMode == 3) m.turnByTurn = 1;
  zim::audio_take.store(take ? 1 : 0);
  m.mainAudio = setup(take, kind);
  send(s, m, reason);
  copy_audio(m.mainAudio);
  CFRelease(s);
}

void jxqZimHeadUnitReleaseMainAudio(const char* reason) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "jxqZimHeadUnitReleaseMainAudio");
  AirPlayModeChanges m = {};
  // audio_take is kept apart from screen_take, as one resource may be taken while the other is
  // borrowed.
  m.mainAudio.type = zim::audio_take.load() ? kJxqUntake : kJxqUnborrow;
  send(s, m, reason);
  copy_audio(m.mainAudio);
  CFRelease(s);
}

void jxqZimHeadUnitRequestAlternateAudio(int32_t mode, const char* reason) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "jxqZimHeadUnitRequestAlternateAudio");
  AirPlayModeChanges m = {};
  if (mode == 3) m.turnByTurn = 1;
  send(s, m, reason);
  // The callback and its context are copied together so they belong to the same delegate. The call
  // happens after unlocking, since the mutex is not recursive and the callback may need it.
  zim::lock_modes();
  AirPlaySessionDuck_f duck = gSessionDelegate.duckAudio_f;
  void* ctx = gSessionDelegate.context;
  zim::unlock_modes();
  if (duck) duck(s, 0.5, 0.5, ctx);
  CFRelease(s);
}

void jxqZimHeadUnitReleaseAlternateAudio(const char* reason) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "jxqZimHeadUnitReleaseAlternateAudio");
  AirPlayModeChanges m = {};
  // -1 clears the state; 0 would leave turn-by-turn as it is.
  m.turnByTurn = -1;
  send(s, m, reason);
  zim::lock_modes();
  AirPlaySessionUnduck_f unduck = gSessionDelegate.unduckAudio_f;
  void* ctx = gSessionDelegate.context;
  zim::unlock_modes();
  if (unduck) unduck(s, 0.5, ctx);
  CFRelease(s);
}

// Passes raw values without the presets of setup. The take flags are untouched, so the release
// functions still follow the last request or attach. Any non-zero resource means the screen.
void jxqZimChangeResourceState(int32_t resource, int32_t type, int32_t priority, int32_t takeConstraint,
                               int32_t borrowOrUnborrowConstraint) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "  %s : type = %s, priority = %s, takeConstraint = %s, borrowOrUnborrowConstraint = %s",
       resource ? "Screen" : "Main audio", zim::change_name(type, true), prio(priority), cons(takeConstraint),
       cons(borrowOrUnborrowConstraint));
  AirPlayModeChanges m = {};
  AirPlayResourceChange c = {type, priority, takeConstraint, borrowOrUnborrowConstraint};
  (resource ? m.screen : m.mainAudio) = c;
  send(s, m, "Application request");
  if (resource)
    copy_screen(c);
  else
    copy_audio(c);
  CFRelease(s);
}

// Changes app states without touching screen or audio ownership, so nothing is copied to the
// hooks.
void jxqZimChangeAppState(int32_t speech, int32_t phoneCall, int32_t turnByTurn, const char* reason) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "jxqZimChangeAppState : speech = %d, phoneCall = %d, turnByTurn = %d", speech, phoneCall, turnByTurn);
  CFStringRef r = CFStringCreateWithCString(nullptr, reason ? reason : "", kCFStringEncodingUTF8);
  AirPlayReceiverSessionChangeAppState(s, speech, phoneCall, turnByTurn, r, nullptr, nullptr);
  if (r) CFRelease(r);
  CFRelease(s);
}

void jxqZimRequestZiMApp(int32_t code, const char* text) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  static const char* prefixes[] = {"", "maps:", "mobilephone:", "tel:", "music:", "nowplaying:"};
  // Checked before prefixes is indexed; the table has entries for codes 0 to 5.
  if (code < 0 || code > 5) {
    // No URL is defined for these codes.
    zlog(60, "jxqZimRequestZiMApp : unknown app code %d ignored", code);
    CFRelease(s);
    return;
  }
  char url[1024];
  // Code 3 with text "123" gives "tel:123". Code 0 gives an empty URL whatever the text, and
  // longer results are cut at 1023 characters.
  std::snprintf(url, sizeof url, "%s%s", prefixes[code], code == 0 ? "" : (text ? text : ""));
  if (code != 0) zlog(50, "URL : -%s-\n", url);
  CFStringRef u = CFStringCreateWithCString(nullptr, url, kCFStringEncodingUTF8);
  AirPlayReceiverSessionRequestUI(s, u, nullptr, nullptr);
  if (u) CFRelease(u);
  CFRelease(s);
}

void jxqZimRequestZiMSiri(int32_t action) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  AirPlayReceiverSessionRequestSiriAction(s, action, nullptr, nullptr);
  CFRelease(s);
}

void jxqZiMSendiAPMessage(const uint8_t* bytes, int32_t length) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  // Null bytes or a length of zero or less produce an empty message, which is still sent.
  CFDataRef d = CFDataCreate(nullptr, bytes, length > 0 && bytes ? length : 0);
  AirPlayReceiverSessionSendiAPMessage(s, d, nullptr, nullptr);
  CFRelease(d);
  CFRelease(s);
}

void jxqZimSetNightMode(int32_t on) {
  // The next session starts from it: written again until it holds.
  hu_property_set_state("sys.carplay.nightmode", on ? "true" : "false");
  // Stored before the session check, so a change made without a session is kept and given to the
  // server when it asks for nightMode.
  zim::night_mode.store(on ? kCFBooleanTrue : kCFBooleanFalse);
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "jxqZimSetNightMode : %d\n", on);
  AirPlayReceiverSessionSetNightMode(s, on ? 1 : 0, nullptr, nullptr);
  CFRelease(s);
}

const char* jxqZimGetDeviceID(void) {
  // One buffer per thread: the pointer stays valid while the thread lives, but that thread's next
  // call overwrites the text.
  thread_local char kept[sizeof gZimContext.deviceID];
  return kept_copy(gZimContext.deviceID, kept);
}
const char* jxqZimGetOSBuildVersion(void) {
  thread_local char kept[sizeof gZimContext.osBuildVersion];
  return kept_copy(gZimContext.osBuildVersion, kept);
}
void* jxqIap2GetCurrentTrackInfo(void) { return g_static.track; }
void* jxqIap2GetCallInfo(void) { return g_static.call; }
int32_t jxqIap2IsLocationServiceActive(void) { return 0; }

}  // extern "C"
