/*
 * Passes media browsing data from the channel to mCallbacks, and sends node requests and actions
 * the other way. routeMessage parses a body by its type and gives it to a handler, which copies it
 * into plain structs and calls the matching callback before returning. Without callbacks a parsed
 * node is dropped but still counts as handled. Outgoing paths go through hu::utf8_fix before they
 * are put in a message.
 */
#include <proj/media_browser.h>
#include <proj/router.h>

#include <projproto/control.pb.h>
#include <projproto/endpoints.pb.h>
#include <projproto/services.pb.h>

#include <vector>

#include <hu/utf8.h>

#include "rxlog.h"

namespace proj {

void MediaBrowserEndpoint::copySourceNode(const projproto::MediaSource& in,
                                          MediaSourceStruct* out) {
  // Absent fields leave the target as it was, unlike the list and song copies below, which
  // overwrite it with the protobuf default.
  if (in.has_path()) out->path = in.path();
  if (in.has_name()) out->name = in.name();
  if (in.has_album_art()) out->albumArt = in.album_art();
}

void MediaBrowserEndpoint::copyListNode(const projproto::MediaList& in, MediaListStruct* out) {
  out->path = in.path();
  out->type = in.type();
  out->name = in.name();
  out->albumArt = in.album_art();
}

void MediaBrowserEndpoint::copySongNode(const projproto::MediaSong& in, MediaSongStruct* out) {
  out->path = in.path();
  out->name = in.name();
  out->artist = in.artist();
  out->album = in.album();
}

void MediaBrowserEndpoint::handleRootNode(const projproto::MediaRootNode& node) {
  if (!mCallbacks) return;
  // Sized up front and owned by this call. The callback gets a bare pointer into it, so it must
  // copy whatever it wants to keep after returning.
  std::vector<MediaSourceStruct> sources(static_cast<size_t>(node.sources_size()));
  for (int i = 0; i < node.sources_size(); i++) {
    copySourceNode(node.sources(i), &sources[static_cast<size_t>(i)]);
  }
  MediaRootNodeStruct s;
  s.path = node.path();
  // No sources gives a null pointer with a count of 0, whatever data() returns for an empty
  // vector.
  s.sources = sources.empty() ? nullptr : sources.data();
  s.sourceCount = node.sources_size();
  mCallbacks->rootNodeCallback(s);
}

void MediaBrowserEndpoint::handleSourceNode(const projproto::MediaSourceNode& node) {
  if (!mCallbacks) return;
  std::vector<MediaListStruct> lists(static_cast<size_t>(node.lists_size()));
  for (int i = 0; i < node.lists_size(); i++) {
    copyListNode(node.lists(i), &lists[static_cast<size_t>(i)]);
  }
  MediaSourceNodeStruct s;
  // If the message has no source, this reads protobuf's default instance, whose fields are all
  // absent, so s.source stays untouched.
  copySourceNode(node.source(), &s.source);
  s.start = node.start();
  s.total = node.total();
  s.lists = lists.empty() ? nullptr : lists.data();
  // Counts the lists in this message, and is the bound for indexing s.lists. total is the sender's
  // own figure and may differ: 10 lists with a total of 50 give a listCount of 10.
  s.listCount = node.lists_size();
  mCallbacks->sourceNodeCallback(s);
}

void MediaBrowserEndpoint::handleListNode(const projproto::MediaListNode& node) {
  if (!mCallbacks) return;
  // As with the lists, this array ends with the call, so the callback must not keep s.songs.
  std::vector<MediaSongStruct> songs(static_cast<size_t>(node.songs_size()));
  for (int i = 0; i < node.songs_size(); i++) {
    copySongNode(node.songs(i), &songs[static_cast<size_t>(i)]);
  }
  MediaListNodeStruct s;
  copyListNode(node.list(), &s.list);
  s.start = node.start();
  s.total = node.total();
  s.songs = songs.empty() ? nullptr : songs.data();
  s.songCount = node.songs_size();
  mCallbacks->listNodeCallback(s);
}

void MediaBrowserEndpoint::handleSongNode(const projproto::MediaSongNode& node) {
  if (!mCallbacks) return;
  MediaSongNodeStruct s;
  copySongNode(node.song(), &s.song);
  // The art comes from the node, as copySongNode does not fill any.
  s.albumArt = node.album_art();
  s.duration = node.duration_seconds();
  mCallbacks->songNodeCallback(s);
}

// The result tells only whether the request was sent. The node itself arrives later through
// routeMessage and its callback.
int MediaBrowserEndpoint::mediaGetNode(const std::string& path, uint32_t start, bool getAlbumArt) {
  projproto::MediaGetNode msg;
  msg.set_path(hu::utf8_fix(path));
  msg.set_start(start);
  msg.set_get_album_art(getAlbumArt);
  // A request that never left (the channel is not open) is no success.
  return sendMessage(MEDIA_BROWSER_MESSAGE_GET_NODE, msg);
}

int MediaBrowserEndpoint::reportAction(const std::string& path, uint32_t action) {
  // Checked before the cast below, which would accept any number as an action.
  if (!isValidInstrumentClusterAction(action)) return STATUS_INVALID_INPUT;
  projproto::MediaBrowserInput msg;
  msg.mutable_input()->set_action(
      static_cast<projproto::InstrumentClusterInput_InstrumentClusterAction>(action));
  // An empty path leaves the field unset instead of sending an empty string.
  if (!path.empty()) msg.set_path(hu::utf8_fix(path));
  return sendMessage(MEDIA_BROWSER_MESSAGE_INPUT, msg);
}

MessageStatus MediaBrowserEndpoint::routeMessage(uint8_t /*channelId*/, uint16_t type,
                                                 const shared_ptr<IoBuffer>& message) {
  // Skips the two type bytes; a message of exactly two bytes gives an empty body.
  const uint8_t* body = message->raw() + 2;
  const uint32_t length = message->length() - 2;
  switch (type) {
    case MEDIA_BROWSER_MESSAGE_ROOT_NODE: {
      projproto::MediaRootNode m;
      PARSE_OR_UNEXPECTED(m, body, length);
      handleRootNode(m);
      return STATUS_SUCCESS;
    }
    case MEDIA_BROWSER_MESSAGE_SOURCE_NODE: {
      projproto::MediaSourceNode m;
      PARSE_OR_UNEXPECTED(m, body, length);
      handleSourceNode(m);
      return STATUS_SUCCESS;
    }
    case MEDIA_BROWSER_MESSAGE_LIST_NODE: {
      projproto::MediaListNode m;
      PARSE_OR_UNEXPECTED(m, body, length);
      handleListNode(m);
      return STATUS_SUCCESS;
    }
    case MEDIA_BROWSER_MESSAGE_SONG_NODE: {
      projproto::MediaSongNode m;
      PARSE_OR_UNEXPECTED(m, body, length);
      handleSongNode(m);
      return STATUS_SUCCESS;
    }
    // Types that this endpoint only sends, such as MEDIA_BROWSER_MESSAGE_GET_NODE, also end here
    // if received.
    default:
      return STATUS_UNEXPECTED_MESSAGE;
  }
}

void MediaBrowserEndpoint::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  // Called for its effect: it marks the empty submessage as present, which is what shows the
  // service to be a media browser.
  s->mutable_media_browser_service();
}

}  // namespace proj
