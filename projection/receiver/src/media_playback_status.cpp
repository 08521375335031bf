/*
 * Connects the phone's media playback service to the application's callbacks. Incoming status and
 * metadata messages reach routeMessage, which parses them and passes them to a handler that copies
 * the fields into a plain struct for the callback. Actions travel the other way through
 * reportAction, which checks the code before sending it to the phone.
 */
#include <proj/media_playback_status.h>
#include <proj/router.h>

#include <projproto/control.pb.h>
#include <projproto/endpoints.pb.h>
#include <projproto/services.pb.h>

#include "rxlog.h"

namespace proj {

void MediaPlaybackStatusEndpoint::handleMediaPlaybackStatus(
    const projproto::MediaPlaybackStatus& status) {
  // With no callbacks set the message is dropped here, after parsing, and routeMessage still
  // reports success.
  if (!mCallbacks) return;
  MediaPlaybackStatusStruct s;
  s.state = status.state();
  s.source = status.media_source();
  s.duration = status.playback_seconds();
  s.shuffle = status.shuffle();
  s.repeat = status.repeat();
  s.repeatOne = status.repeat_one();
  mCallbacks->mediaPlaybackStatusCallback(s);
}

void MediaPlaybackStatusEndpoint::handleMediaPlaybackMetadata(
    const projproto::MediaPlaybackMetadata& metadata) {
  if (!mCallbacks) return;
  MediaPlaybackMetadataStruct s;
  s.song = metadata.song();
  s.album = metadata.album();
  s.artist = metadata.artist();
  s.albumArt = metadata.album_art();
  s.playlist = metadata.playlist();
  s.duration = metadata.duration_seconds();
  s.rating = metadata.rating();
  mCallbacks->mediaPlaybackMetadataCallback(s);
}

int MediaPlaybackStatusEndpoint::reportAction(uint32_t action) {
  // The check comes before the cast, so an unknown number never becomes an enum value in a sent
  // message.
  if (!isValidInstrumentClusterAction(action)) return STATUS_INVALID_INPUT;
  projproto::InstrumentClusterInput msg;
  msg.set_action(static_cast<projproto::InstrumentClusterInput_InstrumentClusterAction>(action));
  sendMessage(MEDIA_PLAYBACK_MESSAGE_INPUT, msg);
  return STATUS_SUCCESS;
}

MessageStatus MediaPlaybackStatusEndpoint::routeMessage(uint8_t /*channelId*/, uint16_t type,
                                                        const shared_ptr<IoBuffer>& message) {
  // The first two bytes hold the message type, which the caller has already extracted, so the
  // protobuf body starts after them.
  const uint8_t* body = message->raw() + 2;
  const uint32_t length = message->length() - 2;
  if (type == MEDIA_PLAYBACK_MESSAGE_STATUS) {
    projproto::MediaPlaybackStatus m;
    PARSE_OR_UNEXPECTED(m, body, length);
    handleMediaPlaybackStatus(m);
    return STATUS_SUCCESS;
  }
  if (type == MEDIA_PLAYBACK_MESSAGE_METADATA) {
    projproto::MediaPlaybackMetadata m;
    PARSE_OR_UNEXPECTED(m, body, length);
    handleMediaPlaybackMetadata(m);
    return STATUS_SUCCESS;
  }
  return STATUS_UNEXPECTED_MESSAGE;
}

void MediaPlaybackStatusEndpoint::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  // Calling the mutable accessor is enough to mark this service as present; it has no options to
  // fill in.
  s->mutable_media_playback_status_service();
}

}  // namespace proj
