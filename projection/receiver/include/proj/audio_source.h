#pragma once
// Microphone audio to the phone: open and close on the phone's request,
// time-stamped buffers out, acknowledgements back.
#include <atomic>
#include <cstdint>

#include <proj/callbacks.h>
#include <proj/endpoint.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace projproto {
class Ack;
class MicrophoneRequest;
}  // namespace projproto

namespace proj {

class AudioSource : public ProtocolEndpointBase {
 public:
  AudioSource(MessageRouter* router, uint8_t serviceId, int mediaCodecType)
      : ProtocolEndpointBase(router, serviceId, false), mMediaCodecType(mediaCodecType) {}

  void registerCallbacks(const shared_ptr<IAudioSourceCallbacks>& callbacks) {
    mCallbacks = callbacks;
  }
  void setConfig(int sampleRate, int bitsPerSample, int channels);
  // One media data message: type 0, the time stamp, the buffer's window.
  void send(uint64_t timestamp, const shared_ptr<IoBuffer>& data);
  void microphoneResponse(int status, int sessionId);

  // Also tells the callbacks, so a microphone left open ends with its channel.
  bool onChannelClosed(uint8_t channelId) override;
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;
  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;
  void handleAck(const projproto::Ack& ack);
  MessageStatus handleMicrophoneRequest(const projproto::MicrophoneRequest& req);

 private:
  shared_ptr<IAudioSourceCallbacks> mCallbacks;
  int mMediaCodecType;
  std::atomic<int> mSampleRate{0};
  std::atomic<int> mBitsPerSample{0};
  std::atomic<int> mChannels{0};
};

}  // namespace proj
