/*
 * Declares the C interface through which a JNI layer drives a phone session and hears back from
 * it. Requests go in as plain function calls; events come out through callbacks set with the
 * functions ending in CB and through the audio and screen hook tables that gZimContext points to.
 * gZimContext also carries the current phone's identity texts, which are cleared when a new
 * session is created. Callbacks may be set at any time, but an event that finds its slot empty is
 * dropped, not kept for later.
 */
#pragma once
// CarPlay session client: the exports the head unit's JNI layer calls.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A take at nice-to-have with both constraints at Anytime is {1, 100, 100, 100}; the type comes
// from the first enum below, the other fields from the second.
typedef struct {
  int32_t type;
  int32_t priority;
  int32_t takeConstraint;
  int32_t borrowOrUnborrowConstraint;
} JxqResourceChange;

enum { kJxqNone = 0, kJxqTake = 1, kJxqUntake = 2, kJxqBorrow = 3, kJxqUnborrow = 4 };
// Priorities and constraints share one enum, and NiceToHave and Anytime are both 100: only the
// field a value stands in tells them apart.
enum { kJxqNiceToHave = 100, kJxqUserInitiated = 500, kJxqAnytime = 100, kJxqNever = 1000 };
enum { kJxqOwnerNone = 0, kJxqOwnerPhone = 1, kJxqOwnerHeadUnit = 2 };

// The event handlers check Duck, Unduck, Mute and Unmute for null before they call them, so a
// table may leave those out.
typedef struct {
  intptr_t context;
  intptr_t (*Create)(void);
  void (*Destroy)(intptr_t context);
  void (*Duck)(void);
  void (*Unduck)(void);
  void (*Mute)(void);
  void (*Unmute)(void);
  int32_t mainAudioOwner;
  JxqResourceChange lastMainAudioChange;
} JxqAudioManagerHooks;

typedef struct {
  intptr_t context;
  intptr_t (*Create)(void);
  void (*Destroy)(intptr_t context);
  void (*AccessoryHasScreen)(void);
  void (*ControllerHasScreen)(void);
  int32_t screenOwner;
  JxqResourceChange lastScreenChange;
} JxqScreenManagerHooks;

// The handlers load the two table pointers atomically, while the texts are written under the modes
// lock; code that changes either has to do the same.
typedef struct {
  JxqAudioManagerHooks* audio;
  JxqScreenManagerHooks* screen;
  uint8_t ready;
  char osBuildVersion[32];
  // Six hex pairs from the session's device ID less one, 17 characters and the NUL: an ID of 0xab
  // gives "00:00:00:00:00:aa".
  char deviceID[32];
} JxqZimContext;

typedef struct {
  char countryCode[128];
  char productID[128];
  char vendorID[128];
  uint8_t descriptor[1024];
  int32_t descriptorLength;
} JxqHidDeviceRecord;

extern JxqZimContext gZimContext;
extern int32_t gVideoWidth, gVideoHeight, gVideoWidthPhysical, gVideoHeightPhysical, gVideoMaxFPS;
extern JxqHidDeviceRecord* gHidDeviceTouchScreen;
extern JxqHidDeviceRecord* gHidDeviceTelephony;
extern JxqHidDeviceRecord* gHidDeviceConsumer;

// Start-up and session.
int jxqZimMain(void);
int jxqZimInit(JxqZimContext* context);
void jxqZimDeviceAttached(int32_t attached, int32_t restricted, int32_t turnByTurnState, int32_t screenBorrow,
                          uint8_t screenNiceToHave, uint8_t audioNiceToHave);
void jxqZiMStartSession(void);
void jxqZiMStopSession(void);
void jxqZiMRestartSession(void);
void jxqZimNotifyConnectedBTwithA2DP(int32_t flag);
void jxqZimSetHeadUnitBluettoothMacAddr(const char* address);
int64_t _jxqGetCurrentMillitime(void);

// HID.
void parseHidDeviceConf(void);
int _jxqHIDSimpleFillReport(uint8_t* report, int32_t usagePage, int32_t usage, int32_t down);
void jxqZimSendHidTelephonyButtonEvent(int32_t usage);
void jxqZimSendHidTelephonyButtonStatusEvent(int32_t usage, int32_t state);
void jxqZimSendHidConsumerButtonEvent(int32_t usage);
void jxqZimSendHidConsumerButtonStatusEvent(int32_t usage, int32_t state);
void jxqReportPosition(int32_t x, int32_t y, int32_t buttons);
int32_t jxqGetPointerEvent(int32_t a, int32_t b, int32_t c, int32_t d);

// Callbacks.
typedef void (*JxqVoidCB)(void);
typedef void (*JxqModeChangedCB)(int32_t mainAudioOwner, int32_t screenOwner, int32_t w2, int32_t w5, int32_t w4);
typedef void (*JxqTextCB)(const char* text);
// The bytes lie in a buffer that the same thread reuses for its next message, so a callback that
// needs them later must copy them. The length is at most 65536.
typedef void (*JxqBytesCB)(const uint8_t* bytes, int32_t length);
typedef int32_t (*JxqControllerCB)(const char* name, const char* address);
typedef int32_t (*JxqPullHidCB)(int32_t b, int32_t c, int32_t d);
// 1 starts ducking or muting, 0 ends it.
typedef void (*JxqFlagCB)(int32_t flag);
extern JxqPullHidCB jxqZimAndroidPullHIDData;
extern JxqFlagCB jxqZimAndroidDuckUnduck;
extern JxqFlagCB jxqZimAndroidMuteUnmute;
extern JxqVoidCB jxqZimAndroidAccessoryHasScreen;
extern JxqVoidCB jxqZimAndroidControllerHasScreen;
void jxqZimAndroidAirPlaySessionStartedCB(JxqVoidCB cb);
void jxqZimAndroidAirPlaySessionStoppedCB(JxqVoidCB cb);
void jxqZimAndroidModeChangedCB(JxqModeChangedCB cb);
void jxqZimAndroidAirPlaySessionDiedCB(JxqVoidCB cb);
void jxqZimAndroidAirPlaySessionTearDownCB(JxqVoidCB cb);
void jxqZimAndroidDisableBluetoothCB(JxqTextCB cb);
void jxqZIMAndroidiAPSendMessageCB(JxqBytesCB cb);
void jxqCarPlayControlAddOrUpdateControllerCB(JxqControllerCB cb);
void jxqZimAndroidRequestOEMHomeCB(JxqVoidCB cb);
void jxqZimAndroidPullHIDDataCB(JxqPullHidCB cb);
void jxqZimAndroidDuckUnduckCB(JxqFlagCB cb);
void jxqZimAndroidMuteUnmuteCB(JxqFlagCB cb);
void jxqZimAndroidAccessoryHasScreenCB(JxqVoidCB cb);
void jxqZimAndroidControllerHasScreenCB(JxqVoidCB cb);

// Head-unit requests.
void jxqZimHeadUnitRequestScreen(int32_t take, int32_t kind, const char* reason);
void jxqZimHeadUnitReleaseScreen(const char* reason);
void jxqZimHeadUnitRequestMainAudio(int32_t take, int32_t kind, int32_t appMode, const char* reason);
void jxqZimHeadUnitReleaseMainAudio(const char* reason);
void jxqZimHeadUnitRequestAlternateAudio(int32_t mode, const char* reason);
void jxqZimHeadUnitReleaseAlternateAudio(const char* reason);
void jxqZimChangeResourceState(int32_t resource, int32_t type, int32_t priority, int32_t takeConstraint,
                               int32_t borrowOrUnborrowConstraint);
void jxqZimChangeAppState(int32_t speech, int32_t phoneCall, int32_t turnByTurn, const char* reason);
void jxqZimRequestZiMApp(int32_t code, const char* text);
void jxqZimRequestZiMSiri(int32_t action);
void jxqZiMSendiAPMessage(const uint8_t* bytes, int32_t length);
void jxqZimSetNightMode(int32_t on);
// The calling thread's copy: valid until this thread asks for the same text again.
const char* jxqZimGetDeviceID(void);
const char* jxqZimGetOSBuildVersion(void);
void* jxqIap2GetCurrentTrackInfo(void);
void* jxqIap2GetCallInfo(void);
int32_t jxqIap2IsLocationServiceActive(void);

#ifdef __cplusplus
}
#endif
