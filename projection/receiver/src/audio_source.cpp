/*
 * Carries microphone audio to the phone and lets the phone open or close the microphone. The audio
 * format is kept in atomics by setConfig and advertised by addDiscoveryInfo. Requests and
 * acknowledgements arrive through routeMessage and go on to the callbacks, whose answer to a
 * request becomes the microphone response. Captured buffers leave through send as hand-built media
 * data messages while the channel is open.
 */
#include <proj/audio_source.h>
#include <proj/channel_manager.h>
#include <proj/media_sink.h>
#include <proj/router.h>

#include <projproto/control.pb.h>
#include <projproto/media.pb.h>
#include <projproto/services.pb.h>

#include <cstring>

#include "rxlog.h"

namespace proj {

void AudioSource::setConfig(int sampleRate, int bitsPerSample, int channels) {
  mSampleRate.store(sampleRate);
  mBitsPerSample.store(bitsPerSample);
  mChannels.store(channels);
}

bool AudioSource::onChannelClosed(uint8_t channelId) {
  // The base class decides whether this close counts; when it returns false the callbacks are not
  // told.
  if (!ProtocolEndpointBase::onChannelClosed(channelId)) return false;
  if (mCallbacks) mCallbacks->channelClosedCallback();
  return true;
}

void AudioSource::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  projproto::MediaSourceService* m = s->mutable_media_source_service();
  m->set_available_type(mMediaCodecType);
  projproto::AudioConfiguration* c = m->mutable_audio_config();
  c->set_sample_rate(static_cast<uint32_t>(mSampleRate.load()));
  c->set_bits_per_sample(static_cast<uint32_t>(mBitsPerSample.load()));
  c->set_channels(static_cast<uint32_t>(mChannels.load()));
}

void AudioSource::send(uint64_t timestamp, const shared_ptr<IoBuffer>& data) {
  if (!isChannelOpen()) return;
  const uint32_t n = data ? data->length() : 0;
  // Subtracting the header from the limit, instead of adding it to n, keeps a huge n from wrapping
  // past the check.
  if (n > kMaxMessageSize - kMediaDataHeaderSize) {
    ALOGE("Microphone buffer of %u bytes dropped", n);
    return;
  }
  IoBuffer msg(kMediaDataHeaderSize + n);
  uint8_t* p = msg.data();
  p[0] = 0x00;
  p[1] = MEDIA_MESSAGE_DATA;
  // Big-endian timestamp in bytes 2 to 9: i = 0 shifts by 56 and stores the highest byte, i = 7
  // shifts by 0 and stores the lowest.
  for (int i = 0; i < 8; i++) p[2 + i] = static_cast<uint8_t>(timestamp >> (56 - 8 * i));
  if (n > 0) memcpy(p + kMediaDataHeaderSize, data->raw(), n);
  queueOutgoing(msg.raw(), msg.length());
}

void AudioSource::microphoneResponse(int status, int sessionId) {
  projproto::MicrophoneResponse resp;
  resp.set_status(status);
  if (status == STATUS_SUCCESS) resp.set_session_id(sessionId);
  sendMessage(MEDIA_MESSAGE_MICROPHONE_RESPONSE, resp);
}

MessageStatus AudioSource::routeMessage(uint8_t channelId, uint16_t type,
                                        const shared_ptr<IoBuffer>& message) {
  if (!mCallbacks) {
    ALOGW("Dropping microphone message type %d on channel %d: no callbacks", type, channelId);
    return STATUS_SUCCESS;
  }
  // The first two bytes are the message type, so the message must hold at least two or the length
  // below wraps.
  const uint8_t* body = message->raw() + 2;
  const uint32_t length = message->length() - 2;
  if (type == MEDIA_MESSAGE_ACK) {
    projproto::Ack ack;
    PARSE_OR_UNEXPECTED(ack, body, length);
    handleAck(ack);
    return STATUS_SUCCESS;
  }
  if (type == MEDIA_MESSAGE_MICROPHONE_REQUEST) {
    projproto::MicrophoneRequest req;
    PARSE_OR_UNEXPECTED(req, body, length);
    return handleMicrophoneRequest(req);
  }
  return STATUS_UNEXPECTED_MESSAGE;
}

void AudioSource::handleAck(const projproto::Ack& ack) {
  mCallbacks->ackCallback(ack.session_id(), ack.ack());
}

MessageStatus AudioSource::handleMicrophoneRequest(const projproto::MicrophoneRequest& req) {
  // The callback's result has two meanings: 7 opens session 7 and is sent as success, while -1 is
  // sent to the phone as the status and makes this method return STATUS_INTERNAL_ERROR. A close
  // passes neutral values for the other arguments.
  const int r = req.open()
                    ? mCallbacks->microphoneRequestCallback(true, req.noise_cancellation(),
                                                            req.echo_cancellation(),
                                                            req.max_unacked())
                    : mCallbacks->microphoneRequestCallback(false, false, false, 0);
  if (r >= 0) {
    microphoneResponse(STATUS_SUCCESS, r);
  } else {
    microphoneResponse(r, 0);
  }
  return r < 0 ? STATUS_INTERNAL_ERROR : STATUS_SUCCESS;
}

}  // namespace proj
