/*
 * Carries events from the protocol endpoints to an implementation the application side supplies as
 * a shared pointer, such as the one given to AudioSource::registerCallbacks. Events mostly travel
 * one way, as plain arguments or as a record built for the call. Answers come back through return
 * values, as with setupCallback and microphoneRequestCallback, or through a record the callee
 * fills, as with the Wi-Fi credentials. Pure methods have to be defined by an implementation;
 * those with a body here are optional.
 */
#pragma once
// Interfaces through which the endpoints report to the session layer, and
// the plain records they hand over (valid only during the call).
#include <cstdint>
#include <string>
#include <vector>

#include <proj/iobuffer.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace proj {

// Focus type: 1 native, 2 projected.
enum NavFocusType : int32_t { NAV_FOCUS_NATIVE = 1, NAV_FOCUS_PROJECTED = 2 };
// Bye-bye reason, 1 to 5 as the phone sends it.
enum ByeByeReason : int32_t {};
// With a fixed underlying type and no enumerators, this can hold whatever int32_t is cast to it,
// so a value of 7 arrives as 7. Handlers compare numbers and need a default branch.
enum VoiceSessionStatus : int32_t {};
enum AudioFocusRequestType : int32_t {};
// Next-turn distance unit as the phone sends it.
enum NavDistanceUnit : int32_t {};

struct ConnectedDeviceStruct {
  std::string deviceName;
  int32_t deviceId = 0;
};

// Filled in by the callback rather than by the endpoint; a field left alone stays empty or 0.
struct CarWifiCredentialsStruct {
  std::string ssid;
  std::string password;
  int32_t securityMode = 0;
  std::vector<int32_t> channels;
};

struct PhoneCallStruct {
  int32_t state = 0;
  std::string callerNumber;
  std::string callerId;
  std::string callerNumberType;
  int32_t durationSeconds = 0;
  std::string thumbnail;
};

// calls and callCount belong together: the defaults, null and 0, make a loop up to callCount run
// zero times. The record has no destructor that frees the array, and copying it copies only the
// pointer. To keep the calls after the callback, copy the PhoneCallStruct elements themselves.
struct PhoneStatusStruct {
  PhoneCallStruct* calls = nullptr;
  int32_t callCount = 0;
  int32_t signalStrength = 0;
};

// Nothing in the type makes the three flags exclusive, so a reader has to decide what repeat and
// repeatOne mean when both are set.
struct MediaPlaybackStatusStruct {
  int32_t state = 0;
  std::string source;
  int32_t duration = 0;
  bool shuffle = false;
  bool repeat = false;
  bool repeatOne = false;
};

struct MediaPlaybackMetadataStruct {
  std::string song;
  std::string album;
  std::string artist;
  std::string albumArt;
  std::string playlist;
  int32_t duration = 0;
  int32_t rating = 0;
};

struct MediaSourceStruct {
  std::string path;
  std::string name;
  std::string albumArt;
};

struct MediaListStruct {
  std::string path;
  int32_t type = 0;
  std::string name;
  std::string albumArt;
};

struct MediaSongStruct {
  std::string path;
  std::string name;
  std::string artist;
  std::string album;
};

struct MediaRootNodeStruct {
  std::string path;
  MediaSourceStruct* sources = nullptr;
  int32_t sourceCount = 0;
};

// Loop over lists with listCount, not total: start and total are separate numbers that nothing
// here ties to the array's length.
struct MediaSourceNodeStruct {
  MediaSourceStruct source;
  int32_t start = 0;
  int32_t total = 0;
  MediaListStruct* lists = nullptr;
  int32_t listCount = 0;
};

// Same shape as the source node, one level down: songCount goes with songs, and a copy of the
// record still points to the same array.
struct MediaListNodeStruct {
  MediaListStruct list;
  int32_t start = 0;
  int32_t total = 0;
  MediaSongStruct* songs = nullptr;
  int32_t songCount = 0;
};

// The album art sits here because MediaSongStruct has none, so the songs inside a list node come
// without it.
struct MediaSongNodeStruct {
  MediaSongStruct song;
  std::string albumArt;
  int32_t duration = 0;
};

// The fuzz targets initialise the receiver with an empty pointer of this type, so an
// implementation is not always present.
class IControllerCallbacks {
 public:
  // Virtual so that deleting through the interface pointer also runs the implementation's
  // destructor.
  virtual ~IControllerCallbacks() = default;
  // Five strings of one type in a row: swapping two still compiles, so check the order on both
  // sides when changing this.
  virtual void serviceDiscoveryRequestCallback(const std::string& smallIcon,
                                               const std::string& mediumIcon,
                                               const std::string& largeIcon,
                                               const std::string& label,
                                               const std::string& deviceName) = 0;
  virtual void unrecoverableErrorCallback(MessageStatus err) = 0;
  virtual void bugreportRequestCallback(int64_t timestamp) = 0;
  virtual void pingResponseCallback(int64_t timestamp) = 0;
  virtual void navigationFocusCallback(NavFocusType type) = 0;
  virtual void byeByeRequestCallback(ByeByeReason reason) = 0;
  virtual void byeByeResponseCallback() = 0;
  virtual void voiceSessionNotificationCallback(VoiceSessionStatus status) = 0;
  virtual void audioFocusRequestCallback(AudioFocusRequestType request) = 0;
  virtual void carConnectedDevicesRequestCallback() = 0;
  virtual void userSwitchRequestCallback(const ConnectedDeviceStruct& device) = 0;
  virtual void batteryStatusNotificationCallback(int level, int timeRemaining, bool critical) = 0;
};

class IVideoSinkCallbacks {
 public:
  virtual ~IVideoSinkCallbacks() = default;
  // Stays pure even for a class that overrides the form with the buffer, which therefore has to
  // define both.
  virtual void dataAvailableCallback(int sessionId, uint64_t timestamp, uint8_t* data,
                                     uint32_t length) = 0;
  // By default drops the buffer and forwards the other four arguments, so a sink that reads the
  // data during the call, like Sinks in the fuzz target, needs only the short form. Override this
  // one to get at the IoBuffer itself. Overriding just one form hides the other when called on the
  // derived type; calls through the interface still find both.
  virtual void dataAvailableCallback(int sessionId, uint64_t timestamp,
                                     const shared_ptr<IoBuffer>& /*buffer*/, uint8_t* data,
                                     uint32_t length) {
    dataAvailableCallback(sessionId, timestamp, data, length);
  }
  virtual void codecConfigCallback(uint8_t* data, uint32_t length) = 0;
  virtual int setupCallback(int mediaCodecType) = 0;
  virtual void playbackStartCallback(int sessionId) = 0;
  virtual void playbackStopCallback(int sessionId) = 0;
  virtual void sourceVideoConfigCallback(int configurationIndex) = 0;
  virtual void videoFocusCallback(int focusMode, int reason) = 0;
};

// The methods shared with IVideoSinkCallbacks have identical signatures, so one class can derive
// from both and serve them with a single override, as Sinks does. Changing a signature in only one
// interface breaks that.
class IAudioSinkCallbacks {
 public:
  virtual ~IAudioSinkCallbacks() = default;
  virtual void dataAvailableCallback(int sessionId, uint64_t timestamp, uint8_t* data,
                                     uint32_t length) = 0;
  virtual void dataAvailableCallback(int sessionId, uint64_t timestamp,
                                     const shared_ptr<IoBuffer>& /*buffer*/, uint8_t* data,
                                     uint32_t length) {
    dataAvailableCallback(sessionId, timestamp, data, length);
  }
  virtual void codecConfigCallback(uint8_t* data, uint32_t length) = 0;
  virtual int setupCallback(int mediaCodecType) = 0;
  virtual void playbackStartCallback(int sessionId) = 0;
  virtual void playbackStopCallback(int sessionId) = 0;
  // The stream's channel closed (the phone's notification, the head unit's
  // close or the end of the link): a stream it carried ends with it.
  virtual void channelClosedCallback() {}
};

// One request callback covers both directions, with open telling them apart. An implementation
// that holds a device should also override channelClosedCallback, since its default does nothing
// and the channel can close without a request to stop.
class IAudioSourceCallbacks {
 public:
  virtual ~IAudioSourceCallbacks() = default;
  virtual void ackCallback(int sessionId, uint32_t ack) = 0;
  // Returns the session id, or a negative value on failure.
  virtual int microphoneRequestCallback(bool open, bool noiseCancellation, bool echoCancellation,
                                        int maxUnacked) = 0;
  // The microphone's channel closed (the phone's notification, the head
  // unit's close or the end of the link): what it opened ends with it.
  virtual void channelClosedCallback() {}
};

class INavigationStatusCallbacks {
 public:
  virtual ~INavigationStatusCallbacks() = default;
  virtual void navigationStatusCallback(int status) = 0;
  virtual void navigationNextTurnCallback(const std::string& road, int turnSide, int event,
                                          const std::string& image, int turnAngle,
                                          int turnNumber) = 0;
  // Reported apart from the turn itself, so a display showing both has to remember the last value
  // of each.
  virtual void navigationNextTurnDistanceCallback(int distanceMeters, int timeSeconds,
                                                  int displayDistanceE3,
                                                  NavDistanceUnit unit) = 0;
};

class IWifiProjectionCallbacks {
 public:
  virtual ~IWifiProjectionCallbacks() = default;
  // The record belongs to the caller and is the answer itself: fill it before returning and do not
  // keep the pointer.
  virtual void onWifiCredentialsRequest(CarWifiCredentialsStruct* credentials) = 0;
};

class IBluetoothCallbacks {
 public:
  virtual ~IBluetoothCallbacks() = default;
  // Returns nothing because the answer goes out separately, through
  // BluetoothEndpoint::onReadyForPairing, requestDelayedPairing or sendPairingResponse. Copy the
  // address if it is needed after the call.
  virtual void onPairingRequest(const std::string& phoneAddress, int pairingType) = 0;
  virtual void onAuthenticationResult(int status) = 0;
};

class IPhoneStatusCallbacks {
 public:
  virtual ~IPhoneStatusCallbacks() = default;
  // The const covers the record but not the elements behind calls, which remain writable; treat
  // them as read-only.
  virtual void phoneStatusCallback(const PhoneStatusStruct& status) = 0;
};

class IMediaPlaybackStatusCallbacks {
 public:
  virtual ~IMediaPlaybackStatusCallbacks() = default;
  virtual void mediaPlaybackStatusCallback(const MediaPlaybackStatusStruct& status) = 0;
  virtual void mediaPlaybackMetadataCallback(const MediaPlaybackMetadataStruct& metadata) = 0;
};

// One callback for each level of the browsing tree: the root holds sources, a source holds lists,
// a list holds songs, and a song is a leaf.
class IMediaBrowserCallbacks {
 public:
  virtual ~IMediaBrowserCallbacks() = default;
  virtual void rootNodeCallback(const MediaRootNodeStruct& node) = 0;
  virtual void sourceNodeCallback(const MediaSourceNodeStruct& node) = 0;
  virtual void listNodeCallback(const MediaListNodeStruct& node) = 0;
  virtual void songNodeCallback(const MediaSongNodeStruct& node) = 0;
};

// Hands over raw bytes instead of parsed fields, so the implementation has to check length before
// reading any structure out of data.
class IVendorExtensionCallbacks {
 public:
  virtual ~IVendorExtensionCallbacks() = default;
  // The whole message as received.
  virtual int dataAvailable(uint8_t* data, uint32_t length) = 0;
};

}  // namespace proj
