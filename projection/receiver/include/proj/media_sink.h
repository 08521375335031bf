/*
 * Splits a media sink into a shared base, which holds the protocol state common to audio and
 * video, and two forms, which add their own configurations and callbacks. Messages enter through
 * routeMessage in the base and reach a form through the pure virtual handlers. The state is set up
 * from outside while messages come in on the reader thread, so single values are atomics and each
 * list has a mutex beside it. The callbacks pointer has no such protection and must be in place
 * before messages arrive.
 */
#pragma once
// Endpoints that receive a media stream from the phone: the sink side of the
// media protocol (setup, start, stop, configuration, acknowledgements, data)
// and its audio and video forms.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <proj/callbacks.h>
#include <proj/endpoint.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

#include <projproto/media.pb.h>

namespace proj {

// Message types on a media channel.
enum : uint16_t {
  // The two low values carry media bytes; the values from 0x8000 up carry control messages.
  // MessageRouter::extractType reads the high byte first, so the bytes 80 04 give (0x80 << 8) |
  // 0x04 = 0x8004, an acknowledgement.
  MEDIA_MESSAGE_DATA = 0,
  MEDIA_MESSAGE_CODEC_CONFIG = 1,
  MEDIA_MESSAGE_SETUP = 0x8000,
  MEDIA_MESSAGE_START = 0x8001,
  MEDIA_MESSAGE_STOP = 0x8002,
  MEDIA_MESSAGE_CONFIG = 0x8003,
  MEDIA_MESSAGE_ACK = 0x8004,
  MEDIA_MESSAGE_MICROPHONE_REQUEST = 0x8005,
  MEDIA_MESSAGE_MICROPHONE_RESPONSE = 0x8006,
  MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST = 0x8007,
  MEDIA_MESSAGE_VIDEO_FOCUS_NOTIFICATION = 0x8008,
};

// Type, then a 64-bit big-endian time stamp, then the data.
constexpr uint32_t kMediaDataHeaderSize = 10;

// Status of a Config answer that accepts the setup.
constexpr int kMediaConfigReady = 2;

class MediaSinkBase : public ProtocolEndpointBase {
 public:
  MediaSinkBase(MessageRouter* router, uint8_t serviceId)
      : ProtocolEndpointBase(router, serviceId, false) {}

  // Neither form overrides this, so a change here affects audio and video alike.
  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;

  // Routing runs on the reader thread, so a handler that blocks holds up the messages of the
  // link's other channels too.
  virtual MessageStatus handleSetup(int mediaCodecType) = 0;
  // Only a raw pointer is passed, with no share in the buffer; copy the bytes if they are needed
  // after the call.
  virtual int handleCodecConfig(uint8_t* data, uint32_t length) = 0;
  // The whole message is handed over with an offset to the media bytes, so an implementation can
  // keep a reference instead of copying. The header is 2 type bytes plus 8 time stamp bytes, 10 in
  // all.
  virtual int handleDataAvailable(uint64_t timestamp, const shared_ptr<IoBuffer>& message,
                                  uint32_t dataOffset) = 0;
  virtual void playbackStart(int sessionId) = 0;
  virtual void playbackStop(int sessionId) = 0;
  virtual MessageStatus handleMediaConfiguration(int configurationIndex) = 0;
  virtual bool handleVideoFocusRequest(const projproto::VideoFocusRequestNotification& req) = 0;
  virtual int getNumberOfConfigurations() = 0;

  void sendConfig(int status);
  // 0 when queued or the channel is closed, 1 when queueing failed.
  int ackFrames(int sessionId, uint32_t count);
  bool resetAllowedConfigurations(const uint32_t* indices, uint32_t count);
  // The index is one the Config answer lists (an announced configuration,
  // and an allowed one when a list was set).
  bool configurationOffered(int configurationIndex);
  // Not virtual, like handleStop: a form reacts to the session's start and end through
  // playbackStart and playbackStop.
  MessageStatus handleStart(const projproto::Start& start);
  MessageStatus handleStop(const projproto::Stop& stop);

  void setMediaCodecType(int type) { mMediaCodecType.store(type); }
  int mediaCodecType() const { return mMediaCodecType.load(); }
  void setMaxUnackedFrames(int n) { mMaxUnackedFrames.store(n); }
  int maxUnackedFrames() const { return mMaxUnackedFrames.load(); }
  int sessionId() const { return mSessionId.load(); }

 protected:
  // Without callbacks inbound messages are dropped.
  virtual bool hasCallbacks() const = 0;

 private:
  // Each atomic is consistent only by itself: a thread that reads two of them may see one old and
  // one new value.
  std::atomic<int> mMediaCodecType{0};
  // Has a public getter but no setter, so the forms can read the session but only the base can
  // change it.
  std::atomic<int> mSessionId{0};
  std::atomic<int> mMaxUnackedFrames{0};
  std::mutex mAllowedLock;
  std::vector<uint32_t> mAllowedConfigurations;  // empty: all allowed
};

class AudioSink : public MediaSinkBase {
 public:
  AudioSink(MessageRouter* router, uint8_t serviceId) : MediaSinkBase(router, serviceId) {}

  // Call before the endpoint is registered: the assignment takes no lock, while hasCallbacks and
  // the handlers read the same pointer.
  void registerCallbacks(const shared_ptr<IAudioSinkCallbacks>& callbacks) {
    mCallbacks = callbacks;
  }
  void setAudioStreamType(int type) { mAudioStreamType.store(type); }
  int audioStreamType() const { return mAudioStreamType.load(); }
  // The index of the new configuration.
  int addSupportedConfiguration(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels);

  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;
  MessageStatus handleSetup(int mediaCodecType) override;
  int handleCodecConfig(uint8_t* data, uint32_t length) override;
  int handleDataAvailable(uint64_t timestamp, const shared_ptr<IoBuffer>& message,
                          uint32_t dataOffset) override;
  void playbackStart(int sessionId) override;
  void playbackStop(int sessionId) override;
  MessageStatus handleMediaConfiguration(int configurationIndex) override;
  // Audio has no video focus to grant. The override is needed because the base declares the method
  // pure virtual, without which AudioSink could not be instantiated.
  bool handleVideoFocusRequest(const projproto::VideoFocusRequestNotification&) override {
    return false;
  }
  int getNumberOfConfigurations() override;
  // Only the audio form overrides this; VideoSink keeps the inherited behaviour when its channel
  // closes.
  bool onChannelClosed(uint8_t channelId) override;

 protected:
  // Tests the object, not the count: a shared_ptr built from a null pointer owns a count but still
  // reads as no callbacks.
  bool hasCallbacks() const override { return static_cast<bool>(mCallbacks); }

 private:
  shared_ptr<IAudioSinkCallbacks> mCallbacks;
  std::mutex mConfigLock;
  // An index returned by addSupportedConfiguration must go on naming the same entry, as the
  // allowed list and handleMediaConfiguration refer to configurations by index.
  std::vector<projproto::AudioConfiguration> mConfigurations;
  std::atomic<int> mAudioStreamType{0};
};

class VideoSink : public MediaSinkBase {
 public:
  VideoSink(MessageRouter* router, uint8_t serviceId, bool focusOnSetup = false)
      : MediaSinkBase(router, serviceId), mFocusOnSetup(focusOnSetup) {}

  void registerCallbacks(const shared_ptr<IVideoSinkCallbacks>& callbacks) {
    mCallbacks = callbacks;
  }
  // Millimetres; 0 leaves it out of discovery.
  void setViewingDistance(int mm) { mViewingDistance.store(mm); }
  // The index of the new configuration.
  int addSupportedConfiguration(int resolutionCode, int framesPerSecond, int widthMargin,
                                int heightMargin, int density, int realDensity,
                                int decoderAdditionalDepth, int pixelAspectRatio);
  void setVideoFocus(int focus, bool unsolicited);
  // Static, so a code can be turned into a size without a sink. Check the status before using
  // either output.
  static MessageStatus codecResolutionToPixels(int resolutionCode, int* width, int* height);

  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;
  MessageStatus handleSetup(int mediaCodecType) override;
  int handleCodecConfig(uint8_t* data, uint32_t length) override;
  int handleDataAvailable(uint64_t timestamp, const shared_ptr<IoBuffer>& message,
                          uint32_t dataOffset) override;
  void playbackStart(int sessionId) override;
  void playbackStop(int sessionId) override;
  MessageStatus handleMediaConfiguration(int configurationIndex) override;
  bool handleVideoFocusRequest(const projproto::VideoFocusRequestNotification& req) override;
  int getNumberOfConfigurations() override;

 protected:
  bool hasCallbacks() const override { return static_cast<bool>(mCallbacks); }

 private:
  bool mFocusOnSetup;
  shared_ptr<IVideoSinkCallbacks> mCallbacks;
  // Separate from the base's mAllowedLock. A std::mutex is not recursive, so code that holds it
  // must not call a method that locks it again.
  std::mutex mConfigLock;
  std::vector<projproto::VideoConfiguration> mConfigurations;
  // Starts at 0, so discovery carries no distance until one is set.
  std::atomic<int> mViewingDistance{0};
};

}  // namespace proj
