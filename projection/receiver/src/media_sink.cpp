/*
 * Receives media streams from the phone and hands them to the application's callbacks.
 * MediaSinkBase parses each message and drives the shared sequence: setup is answered with a
 * config listing the permitted configurations, start picks one of them and opens a session, data
 * and codec config follow, and stop ends playback. AudioSink and VideoSink supply the
 * configuration lists, the checks and the forwarding to their callbacks. The position of a
 * configuration in its list is its index everywhere, in discovery, in the config message and in
 * the phone's start. The configuration list and the list of allowed indices each have their own
 * lock.
 */
#include <proj/media_sink.h>
#include <proj/router.h>

#include <projproto/control.pb.h>
#include <projproto/services.pb.h>

#include "rxlog.h"

namespace proj {

// ---- MediaSinkBase ----

MessageStatus MediaSinkBase::routeMessage(uint8_t channelId, uint16_t type,
                                          const shared_ptr<IoBuffer>& message) {
  // The handlers below use the callbacks without testing them, so nothing may pass this point
  // without them. Success is returned because STATUS_UNEXPECTED_MESSAGE would make the router
  // answer the phone with an error.
  if (!hasCallbacks()) {
    ALOGW("Dropping media message type %d on channel %d: no callbacks", type, channelId);
    return STATUS_SUCCESS;
  }
  uint8_t* body = message->raw() + 2;
  const uint32_t length = message->length() - 2;
  switch (type) {
    case MEDIA_MESSAGE_SETUP: {
      projproto::Setup setup;
      PARSE_OR_UNEXPECTED(setup, body, length);
      return handleSetup(setup.type());
    }
    case MEDIA_MESSAGE_START: {
      projproto::Start start;
      PARSE_OR_UNEXPECTED(start, body, length);
      return handleStart(start);
    }
    case MEDIA_MESSAGE_STOP: {
      projproto::Stop stop;
      PARSE_OR_UNEXPECTED(stop, body, length);
      return handleStop(stop);
    }
    case MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST: {
      projproto::VideoFocusRequestNotification req;
      PARSE_OR_UNEXPECTED(req, body, length);
      return handleVideoFocusRequest(req) ? STATUS_SUCCESS : STATUS_UNEXPECTED_MESSAGE;
    }
    case MEDIA_MESSAGE_DATA: {
      // A message without its whole time stamp carries no data to speak of.
      if (message->length() < kMediaDataHeaderSize) {
        ALOGE("Media data message of %u bytes on channel %d", message->length(), channelId);
        return STATUS_UNEXPECTED_MESSAGE;
      }
      uint64_t timestamp = 0;
      // The time stamp is big-endian: each round shifts the earlier bytes up and adds the next.
      // Six zero bytes followed by 01 02 give 1 * 256 + 2 = 258.
      for (int i = 0; i < 8; i++) timestamp = (timestamp << 8) | body[i];
      // The offset counts from the start of the message, type included, not from body. The buffer
      // itself is passed along, so the payload needs no copy.
      handleDataAvailable(timestamp, message, kMediaDataHeaderSize);
      return STATUS_SUCCESS;
    }
    case MEDIA_MESSAGE_CODEC_CONFIG:
      handleCodecConfig(body, length);
      return STATUS_SUCCESS;
    default:
      ALOGE("Failed to dispatch message of type %d size=%zu", type,
            static_cast<size_t>(message->length()));
      return STATUS_UNEXPECTED_MESSAGE;
  }
}

// Answers a setup with the number of frames the phone may leave unacknowledged and the indices it
// may choose from. An empty allowed list stands for no restriction, so with three configurations
// 0, 1 and 2 are sent.
void MediaSinkBase::sendConfig(int status) {
  projproto::Config config;
  config.set_status(status);
  config.set_max_unacked(static_cast<uint32_t>(mMaxUnackedFrames.load()));
  {
    std::lock_guard<std::mutex> l(mAllowedLock);
    if (mAllowedConfigurations.empty()) {
      const int n = getNumberOfConfigurations();
      for (int i = 0; i < n; i++) config.add_configuration_indices(static_cast<uint32_t>(i));
    } else {
      for (uint32_t i : mAllowedConfigurations) config.add_configuration_indices(i);
    }
  }
  sendMessage(MEDIA_MESSAGE_CONFIG, config);
}

// Returns 0 on success and 1 on failure. A channel that is closed, or that closes between the
// check and the send, counts as success, since there is no one left to acknowledge to.
int MediaSinkBase::ackFrames(int sessionId, uint32_t count) {
  if (!isChannelOpen()) return 0;
  projproto::Ack ack;
  ack.set_session_id(sessionId);
  ack.set_ack(count);
  const MessageStatus r = sendMessage(MEDIA_MESSAGE_ACK, ack);
  return r == STATUS_SUCCESS || r == STATUS_INVALID_CHANNEL ? 0 : 1;
}

// Restricts the choice to the given indices. All of them are checked before the list is touched,
// so a refused call leaves the earlier restriction in force. A count of 0 empties the list and
// thereby allows every configuration again.
bool MediaSinkBase::resetAllowedConfigurations(const uint32_t* indices, uint32_t count) {
  const int n = getNumberOfConfigurations();
  if (count > static_cast<uint32_t>(n) || (count > 0 && indices == nullptr)) return false;
  for (uint32_t i = 0; i < count; i++) {
    if (indices[i] >= static_cast<uint32_t>(n)) return false;
  }
  std::lock_guard<std::mutex> l(mAllowedLock);
  mAllowedConfigurations.assign(indices, indices + count);
  return true;
}

// Applies the same rule as sendConfig: the index must lie in the list, and an empty allowed list
// admits all of them. With three configurations and 0 and 2 allowed, index 1 is refused and so is
// 3.
bool MediaSinkBase::configurationOffered(int configurationIndex) {
  if (configurationIndex < 0 || configurationIndex >= getNumberOfConfigurations()) return false;
  std::lock_guard<std::mutex> l(mAllowedLock);
  if (mAllowedConfigurations.empty()) return true;
  for (uint32_t i : mAllowedConfigurations)
    if (i == static_cast<uint32_t>(configurationIndex)) return true;
  return false;
}

MessageStatus MediaSinkBase::handleStart(const projproto::Start& start) {
  // Stored before the configuration is handled, so the new id is already in place for
  // playbackStart. A refused configuration returns before playback starts.
  mSessionId.store(start.session_id());
  const MessageStatus r = handleMediaConfiguration(static_cast<int>(start.configuration_index()));
  if (r != STATUS_SUCCESS) return r;
  playbackStart(mSessionId.load());
  return STATUS_SUCCESS;
}

MessageStatus MediaSinkBase::handleStop(const projproto::Stop&) {
  // The stop message is not consulted; the session ended is the one stored by the latest start.
  playbackStop(mSessionId.load());
  return STATUS_SUCCESS;
}

// ---- AudioSink ----

int AudioSink::addSupportedConfiguration(uint32_t sampleRate, uint32_t bitsPerSample,
                                         uint32_t channels) {
  projproto::AudioConfiguration c;
  c.set_sample_rate(sampleRate);
  c.set_bits_per_sample(bitsPerSample);
  c.set_channels(channels);
  std::lock_guard<std::mutex> l(mConfigLock);
  mConfigurations.push_back(c);
  // The new entry's position is its index. Entries are only appended in this code, so an index
  // handed out earlier keeps its meaning.
  return static_cast<int>(mConfigurations.size()) - 1;
}

int AudioSink::getNumberOfConfigurations() {
  std::lock_guard<std::mutex> l(mConfigLock);
  return static_cast<int>(mConfigurations.size());
}

void AudioSink::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  projproto::MediaSinkService* m = s->mutable_media_sink_service();
  m->set_available_type(mediaCodecType());
  m->set_audio_type(audioStreamType());
  std::lock_guard<std::mutex> l(mConfigLock);
  // Configurations are announced in list order, because the phone later names one by its position.
  for (const auto& c : mConfigurations) *m->add_audio_configs() = c;
}

MessageStatus AudioSink::handleSetup(int mediaCodecType) {
  // Discovery announced one codec: the phone may not set up another.
  if (mediaCodecType != this->mediaCodecType()) {
    ALOGE("Audio codec type %d not offered (%d is)", mediaCodecType, this->mediaCodecType());
    return STATUS_INVALID_MEDIA_CONFIGURATION;
  }
  // The application can refuse the codec by returning nonzero. No config message is sent then, and
  // the error goes back to the router.
  if (mCallbacks->setupCallback(mediaCodecType) != 0) return STATUS_INVALID_MEDIA_CONFIGURATION;
  sendConfig(kMediaConfigReady);
  return STATUS_SUCCESS;
}

// Audio only validates the choice; unlike video, it does not tell the application which index was
// chosen.
MessageStatus AudioSink::handleMediaConfiguration(int configurationIndex) {
  if (!configurationOffered(configurationIndex)) {
    ALOGE("Audio configuration %d not offered", configurationIndex);
    return STATUS_INVALID_MEDIA_CONFIGURATION;
  }
  return STATUS_SUCCESS;
}

int AudioSink::handleCodecConfig(uint8_t* data, uint32_t length) {
  mCallbacks->codecConfigCallback(data, length);
  return 0;
}

int AudioSink::handleDataAvailable(uint64_t timestamp, const shared_ptr<IoBuffer>& message,
                                   uint32_t dataOffset) {
  // The callback gets the shared buffer as well as a pointer into it. The pointer is valid only as
  // long as the buffer lives, so whoever uses the data later must hold on to the buffer.
  mCallbacks->dataAvailableCallback(sessionId(), timestamp, message, message->raw() + dataOffset,
                                    message->length() - dataOffset);
  return 0;
}

void AudioSink::playbackStart(int sessionId) { mCallbacks->playbackStartCallback(sessionId); }
void AudioSink::playbackStop(int sessionId) { mCallbacks->playbackStopCallback(sessionId); }

bool AudioSink::onChannelClosed(uint8_t channelId) {
  // The base class decides whether this channel was the endpoint's to close. If it says no, the
  // application hears nothing.
  if (!ProtocolEndpointBase::onChannelClosed(channelId)) return false;
  if (mCallbacks) mCallbacks->channelClosedCallback();
  return true;
}

// ---- VideoSink ----

int VideoSink::addSupportedConfiguration(int resolutionCode, int framesPerSecond,
                                         int widthMargin, int heightMargin, int density,
                                         int realDensity, int decoderAdditionalDepth,
                                         int pixelAspectRatio) {
  projproto::VideoConfiguration c;
  c.set_codec_resolution(resolutionCode);
  // The frame rate is sent as a code, not a number: 60 becomes 1 and anything else becomes 2, so
  // both 30 and 45 are announced as 2.
  c.set_frame_rate(framesPerSecond == 60 ? 1 : 2);
  c.set_width_margin(widthMargin);
  c.set_height_margin(heightMargin);
  c.set_density(density);
  c.set_decoder_additional_depth(decoderAdditionalDepth);
  c.set_pixel_aspect_ratio(pixelAspectRatio);
  c.set_real_density(realDensity);
  std::lock_guard<std::mutex> l(mConfigLock);
  mConfigurations.push_back(c);
  return static_cast<int>(mConfigurations.size()) - 1;
}

int VideoSink::getNumberOfConfigurations() {
  std::lock_guard<std::mutex> l(mConfigLock);
  return static_cast<int>(mConfigurations.size());
}

void VideoSink::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  projproto::MediaSinkService* m = s->mutable_media_sink_service();
  m->set_available_type(mediaCodecType());
  const int distance = mViewingDistance.load();
  std::lock_guard<std::mutex> l(mConfigLock);
  for (const auto& c : mConfigurations) {
    projproto::VideoConfiguration* v = m->add_video_configs();
    *v = c;
    // The distance belongs to the whole sink but is carried in each configuration, so it is
    // written into the copies and not the stored list. Zero means unset and leaves the field out.
    if (distance != 0) v->set_viewing_distance(distance);
  }
}

MessageStatus VideoSink::handleSetup(int mediaCodecType) {
  if (mediaCodecType != 3) return STATUS_INVALID_MEDIA_CONFIGURATION;
  mCallbacks->setupCallback(mediaCodecType);
  sendConfig(kMediaConfigReady);
  // The focus notice follows the config answer and is marked unsolicited, because no focus request
  // from the phone led to it.
  if (mFocusOnSetup) setVideoFocus(1, true);
  return STATUS_SUCCESS;
}

MessageStatus VideoSink::handleMediaConfiguration(int configurationIndex) {
  // The phone's choice indexes the adapter's tables: only offered ones.
  if (!configurationOffered(configurationIndex)) {
    ALOGE("Video configuration %d not offered", configurationIndex);
    return STATUS_INVALID_MEDIA_CONFIGURATION;
  }
  mCallbacks->sourceVideoConfigCallback(configurationIndex);
  return STATUS_SUCCESS;
}

bool VideoSink::handleVideoFocusRequest(const projproto::VideoFocusRequestNotification& req) {
  // A request without a reason is reported to the application as reason 0.
  mCallbacks->videoFocusCallback(req.focus_mode(), req.has_reason() ? req.reason() : 0);
  return true;
}

void VideoSink::setVideoFocus(int focus, bool unsolicited) {
  projproto::VideoFocusNotification n;
  n.set_focus(focus);
  n.set_unsolicited(unsolicited);
  sendMessage(MEDIA_MESSAGE_VIDEO_FOCUS_NOTIFICATION, n);
}

// Translates a resolution code to pixels, for example 2 to 1280 by 720. For an unknown code width
// and height are left untouched, so the caller must check the status before reading them.
MessageStatus VideoSink::codecResolutionToPixels(int resolutionCode, int* width, int* height) {
  switch (resolutionCode) {
    case 1: *width = 800; *height = 480; return STATUS_SUCCESS;
    case 2: *width = 1280; *height = 720; return STATUS_SUCCESS;
    case 3: *width = 1920; *height = 1080; return STATUS_SUCCESS;
    default: return STATUS_INVALID_MEDIA_CONFIGURATION;
  }
}

int VideoSink::handleCodecConfig(uint8_t* data, uint32_t length) {
  mCallbacks->codecConfigCallback(data, length);
  return 0;
}

int VideoSink::handleDataAvailable(uint64_t timestamp, const shared_ptr<IoBuffer>& message,
                                   uint32_t dataOffset) {
  mCallbacks->dataAvailableCallback(sessionId(), timestamp, message, message->raw() + dataOffset,
                                    message->length() - dataOffset);
  return 0;
}

void VideoSink::playbackStart(int sessionId) { mCallbacks->playbackStartCallback(sessionId); }
void VideoSink::playbackStop(int sessionId) { mCallbacks->playbackStopCallback(sessionId); }

}  // namespace proj
