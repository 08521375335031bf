/*
 * Declares a C interface for creating reference-counted objects, running the main loop and talking
 * to a receiver through tables of callbacks. A server gets its delegate first; that delegate's
 * sessionCreated_f presents each session, which takes a delegate of its own. Requests then go out
 * on the session and their answers come back through a completion callback. Settings and answers
 * travel as dictionaries. Nearly all handles point to the same opaque struct, so the compiler does
 * not notice when one kind of object is passed for another.
 */
#pragma once
// Host stand-in for the CarPlay receiver libraries: reference-counted
// objects, the main run loop, the screen, the receiver server and session,
// the wireless control client, virtual HID devices and the support library's
// log. Every call is recorded (see carplay/airplay_sim.h).
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OSStatus;
typedef long CFIndex;
typedef const void* CFTypeRef;
// Only the const tells the read-only handles from the mutable ones. A mutable array or dictionary
// therefore passes wherever the read-only type is expected, while the other direction needs a
// cast. In C++ a cast is also needed to get from the untyped CFTypeRef back to any of these.
typedef const struct CPObject* CFStringRef;
typedef const struct CPObject* CFDataRef;
typedef const struct CPObject* CFNumberRef;
typedef const struct CPObject* CFBooleanRef;
typedef const struct CPObject* CFArrayRef;
typedef struct CPObject* CFMutableArrayRef;
typedef const struct CPObject* CFDictionaryRef;
typedef struct CPObject* CFMutableDictionaryRef;
typedef const void* CFAllocatorRef;

// Zero is success and the errors are negative, so compare with kNoErr; a plain truth test on a
// status reads the wrong way round.
enum { kNoErr = 0, kNotFoundErr = -6727, kUnsupportedErr = -6714, kParamErr = -6705, kSizeErr = -6743 };
enum { kCFStringEncodingUTF8 = 0x08000100 };
enum { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4 };

typedef struct {
  // A start and a count, not a start and an end: {2, 3} covers the indexes 2, 3 and 4.
  CFIndex location;
  CFIndex length;
} CFRange;

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

// Objects.
CFTypeRef CFRetain(CFTypeRef obj);
// By the Core Foundation naming rule, a function with Create or Copy in its name gives the caller
// a reference to release here, while one with Get only lends the object.
void CFRelease(CFTypeRef obj);
// Compares contents, not addresses, as in Core Foundation: two separately created strings with the
// same text are equal.
int CFEqual(CFTypeRef a, CFTypeRef b);
CFIndex CFGetRetainCount(CFTypeRef obj);
// A constant text (never freed); CFSTR("x") names one.
CFStringRef CPConstantString(const char* text);
// This expands to a function call, not to a compile-time constant, so in C it cannot initialize a
// static variable.
#define CFSTR(s) CPConstantString(s)
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* text, uint32_t encoding);
// The text belongs to the string object; copy it if it has to outlive the caller's reference.
const char* CFStringGetCStringPtr(CFStringRef s, uint32_t encoding);
// Points *out at the text; *storage gets a copy to free (here always NULL).
OSStatus CFStringGetOrCopyCStringUTF8(CFStringRef s, const char** out, char** storage, size_t* len);
CFDataRef CFDataCreate(CFAllocatorRef alloc, const uint8_t* bytes, CFIndex len);
const uint8_t* CFDataGetBytePtr(CFDataRef d);
CFIndex CFDataGetLength(CFDataRef d);
// The type names the width of the variable behind value: an int32_t for kCFNumberSInt32Type, an
// int64_t for kCFNumberSInt64Type. The void pointer hides a mismatch from the compiler, and the
// same holds for out in CFNumberGetValue.
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, int type, const void* value);
int CFNumberGetValue(CFNumberRef n, int type, void* out);
int CFBooleanGetValue(CFBooleanRef b);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity, const void* callbacks);
void CFArrayAppendValue(CFMutableArrayRef a, CFTypeRef v);
CFIndex CFArrayGetCount(CFArrayRef a);
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef a, CFIndex i);
// To search the whole array, pass the range {0, CFArrayGetCount(a)}. As in Core Foundation, a miss
// is -1, so test for a negative index before using it to remove.
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef a, CFRange range, CFTypeRef v);
// The later elements move down by one: after index 0 of three is removed, the old index 1 is the
// new 0. A loop that removes while walking should go from the end.
void CFArrayRemoveValueAtIndex(CFMutableArrayRef a, CFIndex i);
// Creates *array when missing, then appends the text (len -1: NUL-terminated).
OSStatus CFArrayEnsureCreatedAndAppendCString(CFMutableArrayRef* array, const char* text, size_t len);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity, const void* kcb,
                                                 const void* vcb);
void CFDictionarySetValue(CFMutableDictionaryRef d, CFTypeRef key, CFTypeRef value);
// The value is only lent, so retain it if it must survive a change to the dictionary. A missing
// key gives NULL.
CFTypeRef CFDictionaryGetValue(CFDictionaryRef d, CFTypeRef key);
CFIndex CFDictionaryGetCount(CFDictionaryRef d);
// Copies a text value into buf (NUL-terminated, cut to fit); *err set.
char* CFDictionaryGetCString(CFDictionaryRef d, CFTypeRef key, char* buf, size_t max, OSStatus* err);
// Copies a byte value into buf; *len gets its length; *err set.
uint8_t* CFDictionaryGetData(CFDictionaryRef d, CFTypeRef key, void* buf, size_t max, size_t* len,
                             OSStatus* err);

// Run loop: CFRunLoopRun blocks until CFRunLoopStop of the main loop. A stop
// that comes while the loop is not running ends the next run at once.
typedef struct CPRunLoop* CFRunLoopRef;
void CFRunLoopRun(void);
CFRunLoopRef CFRunLoopGetMain(void);
// A stop is remembered when no loop runs, so one sent after the loop has ended makes a later run
// return at once.
void CFRunLoopStop(CFRunLoopRef rl);

// Screen.
typedef struct CPObject* ScreenRef;
// _ScreenSetProperty has exactly this signature and can be passed as the setter of
// CFObjectSetPropertyInt64. HIDDeviceSetProperty takes a HIDDeviceRef first, so its type does not
// match.
typedef OSStatus (*CFObjectSetPropertyFunc)(CFTypeRef obj, CFStringRef key, CFTypeRef qualifier, CFTypeRef value);
OSStatus ScreenCreate(ScreenRef* out, CFDictionaryRef options);
OSStatus _ScreenSetProperty(CFTypeRef screen, CFStringRef key, CFTypeRef qualifier, CFTypeRef value);
OSStatus CFObjectSetPropertyInt64(CFTypeRef obj, CFObjectSetPropertyFunc setter, CFStringRef key,
                                  CFTypeRef qualifier, int64_t value);
OSStatus ScreenRegister(ScreenRef screen);

// Receiver server.
typedef struct CPObject* AirPlayReceiverServerRef;
typedef struct CPObject* AirPlayReceiverSessionRef;
// The returned value is a copy in the sense of the naming rule: the callback gives away a
// reference, so an object it wants to keep must be retained before it is returned.
typedef CFTypeRef (*AirPlayReceiverServerCopyProperty_f)(AirPlayReceiverServerRef server, CFStringRef key,
                                                         CFTypeRef qualifier, OSStatus* err, void* ctx);
typedef void (*AirPlayReceiverSessionCreated_f)(AirPlayReceiverServerRef server,
                                                AirPlayReceiverSessionRef session, void* ctx);
// Members are found by position, so the untyped slots must stay even where nobody fills them: on a
// 64-bit target copyProperty_f lies at byte 32, after four pointers. Zero the struct before
// filling it, or unused slots hold stray pointers.
typedef struct {
  void* context;
  void* initialize_f;
  void* finalize_f;
  void* control_f;
  AirPlayReceiverServerCopyProperty_f copyProperty_f;
  void* setProperty_f;
  AirPlayReceiverSessionCreated_f sessionCreated_f;
  void* sessionFailed_f;
} AirPlayReceiverServerDelegate;

OSStatus AirPlayReceiverServerCreate(AirPlayReceiverServerRef* out);
void AirPlayReceiverServerSetDelegate(AirPlayReceiverServerRef server, const AirPlayReceiverServerDelegate* d);
OSStatus AirPlayReceiverServerControl(CFTypeRef server, uint32_t flags, CFStringRef command, CFTypeRef qualifier,
                                      CFDictionaryRef params, CFDictionaryRef* result);

// Mode changes.
typedef struct {
  int32_t type;
  int32_t priority;
  int32_t takeConstraint;
  int32_t borrowOrUnborrowConstraint;
} AirPlayResourceChange;
// Two resource changes of 16 bytes and three 32-bit states make 44 bytes. The last three are the
// same states that AirPlayReceiverSessionChangeAppState takes as separate arguments.
typedef struct {
  AirPlayResourceChange screen;
  AirPlayResourceChange mainAudio;
  int32_t speech;
  int32_t phoneCall;
  int32_t turnByTurn;
} AirPlayModeChanges;
typedef struct {
  int32_t words[6];
} AirPlayModeState;
CFDictionaryRef AirPlayCreateModesDictionary(const AirPlayModeChanges* changes, CFStringRef reason, OSStatus* err);

// Receiver session.
typedef void (*AirPlayReceiverSessionCompletion_f)(OSStatus status, CFDictionaryRef response, void* ctx);
// Four slots of the session delegate share this signature (finalize_f, requestUI_f, died_f and
// tearDown_f), so the compiler cannot tell if two of them are swapped.
typedef void (*AirPlaySessionVoid_f)(AirPlayReceiverSessionRef s, void* ctx);
typedef OSStatus (*AirPlaySessionControl_f)(AirPlayReceiverSessionRef s, CFStringRef command, CFTypeRef qualifier,
                                            CFDictionaryRef params, CFDictionaryRef* result, void* ctx);
typedef CFTypeRef (*AirPlaySessionCopyProperty_f)(AirPlayReceiverSessionRef s, CFStringRef key,
                                                  CFTypeRef qualifier, OSStatus* err, void* ctx);
typedef void (*AirPlaySessionModesChanged_f)(AirPlayReceiverSessionRef s, const AirPlayModeState* state, void* ctx);
typedef void (*AirPlaySessionDuck_f)(AirPlayReceiverSessionRef s, double seconds, double volume, void* ctx);
// Unlike ducking, this carries no volume, so the handler has to know by itself which level to
// return to.
typedef void (*AirPlaySessionUnduck_f)(AirPlayReceiverSessionRef s, double seconds, void* ctx);
// Here ctx comes before the last argument, while the other session callbacks take it last.
typedef void (*AirPlaySessionStarted_f)(AirPlayReceiverSessionRef s, void* ctx, const char* version);
// Fourteen pointer-sized slots.
typedef struct {
  // The two reserved slots keep the callbacks in place: on a 64-bit target finalize_f lies at byte
  // 24 and the whole table takes 112 bytes.
  void* context;
  void* reserved1;
  void* reserved2;
  AirPlaySessionVoid_f finalize_f;
  AirPlaySessionControl_f control_f;
  AirPlaySessionCopyProperty_f copyProperty_f;
  void* setProperty_f;
  AirPlaySessionModesChanged_f modesChanged_f;
  AirPlaySessionVoid_f requestUI_f;
  AirPlaySessionDuck_f duckAudio_f;
  AirPlaySessionUnduck_f unduckAudio_f;
  AirPlaySessionVoid_f died_f;
  AirPlaySessionStarted_f started_f;
  AirPlaySessionVoid_f tearDown_f;
} AirPlayReceiverSessionDelegate;

void AirPlayReceiverSessionSetDelegate(AirPlayReceiverSessionRef s, const AirPlayReceiverSessionDelegate* d);
CFTypeRef AirPlayReceiverSessionCopyProperty(AirPlayReceiverSessionRef s, uint32_t flags, CFStringRef key,
                                             CFTypeRef qualifier, OSStatus* err);
const char* AirPlayReceiverSessionGetOSBuildVersion(AirPlayReceiverSessionRef s);
uint64_t AirPlayReceiverSessionGetDeviceID(AirPlayReceiverSessionRef s);
// The return value and the status given to cb are separate results, so check both. Whatever ctx
// points to has to live until the callback has run.
OSStatus AirPlayReceiverSessionChangeModes(AirPlayReceiverSessionRef s, const AirPlayModeChanges* changes,
                                           CFStringRef reason, AirPlayReceiverSessionCompletion_f cb, void* ctx);
OSStatus AirPlayReceiverSessionChangeAppState(AirPlayReceiverSessionRef s, int32_t speech, int32_t phoneCall,
                                              int32_t turnByTurn, CFStringRef reason,
                                              AirPlayReceiverSessionCompletion_f cb, void* ctx);
OSStatus AirPlayReceiverSessionRequestUI(AirPlayReceiverSessionRef s, CFStringRef url,
                                         AirPlayReceiverSessionCompletion_f cb, void* ctx);
OSStatus AirPlayReceiverSessionRequestSiriAction(AirPlayReceiverSessionRef s, int32_t action,
                                                 AirPlayReceiverSessionCompletion_f cb, void* ctx);
OSStatus AirPlayReceiverSessionSendiAPMessage(AirPlayReceiverSessionRef s, CFDataRef data,
                                              AirPlayReceiverSessionCompletion_f cb, void* ctx);
OSStatus AirPlayReceiverSessionSetNightMode(AirPlayReceiverSessionRef s, int on,
                                            AirPlayReceiverSessionCompletion_f cb, void* ctx);

// Wireless control client.
typedef struct CPObject* CarPlayControlClientRef;
typedef struct CPObject* CarPlayControllerRef;
typedef void (*CarPlayControlClientEventCallback_f)(CarPlayControlClientRef client, uint32_t event,
                                                    void* controller, void* ctx);
// Adding and updating share one event, so the same controller may be announced more than once;
// look it up before storing it as new.
enum { kCarPlayControlClientEvent_AddOrUpdateController = 0, kCarPlayControlClientEvent_RemoveController = 1 };
OSStatus CarPlayControlClientCreateWithServer(CarPlayControlClientRef* out, AirPlayReceiverServerRef server,
                                              CarPlayControlClientEventCallback_f cb, void* ctx);
OSStatus CarPlayControlClientStart(CarPlayControlClientRef c);
void CarPlayControlClientStop(CarPlayControlClientRef c);
OSStatus CarPlayControlClientConnect(CarPlayControlClientRef c, CarPlayControllerRef controller);
OSStatus CarPlayControllerCopyName(CarPlayControllerRef controller, CFStringRef* out);
// The 6 in the parameter is not enforced, since C passes a plain pointer; the caller must supply
// room for six bytes.
OSStatus CarPlayControllerGetBluetoothMacAddress(CarPlayControllerRef controller, uint8_t out[6]);

// Virtual HID devices.
typedef struct CPObject* HIDDeviceRef;
OSStatus HIDDeviceCreateVirtual(HIDDeviceRef* out, CFDictionaryRef options);
OSStatus HIDDeviceSetProperty(HIDDeviceRef d, CFStringRef key, CFTypeRef qualifier, CFTypeRef value);
OSStatus HIDRegisterDevice(HIDDeviceRef d);
// The length counts bytes, and the report has to follow the layout given by the device's HID
// descriptor.
OSStatus HIDDevicePostReport(HIDDeviceRef d, const void* report, size_t len);
// Allocated descriptors (malloc); the caller frees them.
OSStatus HIDTouchScreenSingleCreateDescriptor(uint8_t** desc, size_t* len, uint16_t width, uint16_t height);
OSStatus HIDTelephonyCreateDescriptor(uint8_t** desc, size_t* len);
OSStatus HIDButtonsCreateDescriptor(uint8_t** desc, size_t* len);

// Support log: LogPrintF takes printf formats plus %@ (an object) and %#m (an OSStatus).
typedef struct {
  const char* name;
  int level;
  int initialized;
} LogCategory;
void _LogCategory_Initialize(LogCategory* cat, int level);
// The two extra formats are unknown to a compiler's printf check, so matching the arguments to the
// format is left to the caller.
void LogPrintF(LogCategory* cat, const char* func, int level, const char* fmt, ...);

#ifdef __cplusplus
}
#endif
