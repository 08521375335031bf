// Media playback status and media browsing adapters: the phone's playback
// state, metadata and browsing nodes to the session, the application's
// node requests and browse actions to the phone.
#include <aap/aap_advance_controller.h>
#include <aap/aap_api.h>
#include <aap/aap_media_adapters.h>
#include <aap/aap_util.h>

#include <cstring>
#include <new>
#include <string>

#include "sdk_endpoint.h"
#include "sdk_log.h"

namespace {
constexpr uint32_t kModule = 8;
#define MLOG(level, ...) SDK_LOG((level), kModule, "ADV_MD", __VA_ARGS__)
#define CLOG(level, ...) SDK_LOG((level), kModule, "AC_MD_CB", __VA_ARGS__)

// Both bounds are inclusive. The phone's numbering starts at 1, so send_media_action subtracts
// kFirstAction - 1: 0xD00 goes out as 1 and 0xD06 as 7.
constexpr AAP_ActionType kFirstAction = 0xD00;
constexpr AAP_ActionType kLastAction = 0xD06;

using namespace aap_browse;

// Writes in the machine's own byte order. memcpy is used so that the offset needn't be aligned,
// which matters in the metadata packet, where words follow strings of any length.
void put_word(uint8_t* p, uint32_t at, uint32_t v) { memcpy(p + at, &v, 4); }

// A text field of the record: valid UTF-8, cut between characters.
void put_text(uint8_t* rec, uint32_t at, const std::string& s) {
  aap_util_text_copy(reinterpret_cast<char*>(rec + at), s.data(), static_cast<uint32_t>(s.size()), kText);
}
// A node's path is the phone's key for it and goes back to the phone as it
// came: copied byte for byte, cut on a whole character where it must be.
void put_path(uint8_t* rec, uint32_t at, const std::string& s) {
  aap_util_buffer_copy(reinterpret_cast<char*>(rec + at), s.data(), static_cast<uint32_t>(s.size()), kText, 0);
}
// Album art and its length word; the length is what was copied. Bytes, not
// text: cut at the field's size less its last byte, as the layout has it.
uint32_t put_art(uint8_t* rec, uint32_t at, uint32_t length_at, const std::string& art) {
  // Art shorter than kArt is copied whole; from kArt bytes upward only kArt - 1 are kept. The
  // length word gets this reduced number, so a reader never counts bytes that aren't in the
  // record.
  const uint32_t n = art.size() < kArt ? static_cast<uint32_t>(art.size()) : kArt - 1;
  if (n > 0) memcpy(rec + at, art.data(), n);
  put_word(rec, length_at, n);
  return n;
}

// Turns the phone's signed count into one that fits the record: -1 becomes 0, and anything above
// the limit becomes the limit, with a log entry. The line must be a format taking two ints, the
// count and the limit in that order.
uint32_t clamp_count(int32_t count, uint32_t limit, int level, const char* line) {
  const uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0;
  if (n > limit) {
    CLOG(level, line, static_cast<int>(n), static_cast<int>(limit));
    return limit;
  }
  return n;
}

// Allocates one full record, zeroed, so fields and entries a callback doesn't fill read as zero.
// The caller owns it until publish takes it over.
uint8_t* new_record(const char* failure) {
  auto* rec = static_cast<uint8_t*>(omra_osal_mem_calloc(1, kRecordSize));
  if (rec == nullptr) CLOG(1, "%s", failure);
  return rec;
}
}  // namespace

// ------------------------------------------------------------- playback

AAPMediaPlayback::AAPMediaPlayback(const proj::shared_ptr<proj::ProjReceiver>& receiver)
    : mReceiver(receiver) {}

// The endpoint goes first, while the receiver it is registered with and the callbacks it was given
// are still held.
AAPMediaPlayback::~AAPMediaPlayback() {
  sdk_release_endpoint(mReceiver, mEndpoint);
  mCallbacks.reset();
  mReceiver.reset();
}

// Builds the callbacks and the endpoint, then registers the endpoint with the receiver. Returns 0
// on success and -1 on any failure. It can be called again: the earlier endpoint is released
// before the new one is created.
int AAPMediaPlayback::media_playback_init(AAPAdvanceControllerCb* callbacks) {
  if (!mReceiver) {
    MLOG(1, "ProjReceiver Object is NULL\n");
    return -1;
  }
  mCallbacks = proj::shared_ptr<MediaPlayBackCallbacks>(new (std::nothrow) MediaPlayBackCallbacks(callbacks));
  if (!mCallbacks) {
    MLOG(1, "MediaPlayBackCallbacks instantiation failed\n");
    return -1;
  }
  sdk_release_endpoint(mReceiver, mEndpoint);
  mEndpoint = new (std::nothrow) proj::MediaPlaybackStatusEndpoint(&mReceiver->router());
  if (mEndpoint == nullptr) {
    MLOG(1, "Couldn't instantitiate MediaPlaybackStatusEndpoint\n");
    return -1;
  }
  // The callbacks are attached before the service is registered, so the endpoint has its receiver
  // of events by the time it goes into use.
  mEndpoint->registerCallbacks(mCallbacks);
  if (mReceiver->registerService(mEndpoint)) {
    MLOG(3, "Successfully registered Media playback status end point\n");
    return 0;
  }
  MLOG(1, "Failed to register Media playback status\n");
  return -1;
}

// Repacks the phone's status into an AAP_MediaPlaybackInfo for the application. The struct is
// freed as soon as the application's callback returns, so the application must copy what it wants
// to keep.
void MediaPlayBackCallbacks::mediaPlaybackStatusCallback(const proj::MediaPlaybackStatusStruct& status) {
  auto* info = static_cast<AAP_MediaPlaybackInfo*>(omra_osal_mem_calloc(1, sizeof(AAP_MediaPlaybackInfo)));
  if (info == nullptr) {
    CLOG(1, "Couldn't allocate mem for media playback info\n");
    return;
  }
  // Only states 1 to 3 are passed on; any other value leaves the zero from the allocation.
  if (status.state >= 1 && status.state <= 3) info->state = static_cast<uint32_t>(status.state);
  aap_util_text_copy(info->source, status.source.data(), static_cast<uint32_t>(status.source.size()),
                     sizeof info->source);
  info->duration = static_cast<uint32_t>(status.duration);
  info->shuffle = status.shuffle ? 1 : 0;
  info->repeat = status.repeat ? 1 : 0;
  info->repeat_one = status.repeatOne ? 1 : 0;
  CLOG(4, "Playback status::state=%u, source=%s, duration=%u, shuffle=%d, repeate=%d, repeateOne=%d\n",
       info->state, info->source, info->duration, info->shuffle, info->repeat, info->repeat_one);
  if (mCallbacks != nullptr) {
    mCallbacks->ac_get_media_playback_info_cb(info);
    CLOG(4, "Media playback status callback called\n");
  }
  omra_osal_mem_free(info);
}

// Builds one packed block: the total length, then song, album, artist, album art and playlist,
// each as a length word followed by its bytes, then duration and rating. The strings carry no
// terminator, so a reader has to walk the lengths. The block lives only until the application's
// callback returns.
void MediaPlayBackCallbacks::mediaPlaybackMetadataCallback(const proj::MediaPlaybackMetadataStruct& m) {
  const std::string* fields[] = {&m.song, &m.album, &m.artist, &m.albumArt, &m.playlist};
  // 32 is the fixed part: 4 for the total, 5 x 4 for the lengths, 4 each for duration and rating.
  // With the song "Hi" and the other fields empty the total is 34: the song's bytes start at 8,
  // the album length is at 10, duration at 26 and rating at 30.
  uint64_t total = 32;
  for (const std::string* f : fields) total += f->size();
  // The sum is kept in 64 bits so that sizes beyond a 32-bit length word are noticed and refused
  // instead of wrapping.
  auto* packet = total <= UINT32_MAX ? static_cast<uint8_t*>(omra_osal_mem_calloc(1, total)) : nullptr;
  if (packet == nullptr) {
    CLOG(1, "Couldn't allocate mem for media playback meta data\n");
    return;
  }
  uint32_t at = 0;
  put_word(packet, at, static_cast<uint32_t>(total));
  at += 4;
  // The order of the fields array is the order in the packet; changing it changes the layout the
  // application reads.
  for (const std::string* f : fields) {
    put_word(packet, at, static_cast<uint32_t>(f->size()));
    at += 4;
    if (!f->empty()) memcpy(packet + at, f->data(), f->size());
    at += static_cast<uint32_t>(f->size());
  }
  if (!m.song.empty()) CLOG(4, "Song Name:%s\n", m.song.c_str());
  if (!m.album.empty()) CLOG(4, "Album Name:%s\n", m.album.c_str());
  if (!m.artist.empty()) CLOG(4, "Artist Name:%s\n", m.artist.c_str());
  if (!m.playlist.empty()) CLOG(4, "Playlist Name:%s\n", m.playlist.c_str());
  put_word(packet, at, static_cast<uint32_t>(m.duration));
  put_word(packet, at + 4, static_cast<uint32_t>(m.rating));
  CLOG(4, "Duration:%d\n", static_cast<int>(m.duration));
  CLOG(4, "Rating:%d\n", static_cast<int>(m.rating));
  if (mCallbacks != nullptr) {
    mCallbacks->ac_get_media_playback_metadata_cb(packet, static_cast<uint32_t>(total));
    CLOG(3, "Media playback meta data callback called\n");
  }
  omra_osal_mem_free(packet);
}

// ------------------------------------------------------------- browsing

AAPMediaBrowsing::AAPMediaBrowsing(const proj::shared_ptr<proj::ProjReceiver>& receiver)
    : mReceiver(receiver) {}

AAPMediaBrowsing::~AAPMediaBrowsing() {
  // The endpoint leaves the router first: no node lands in the buffer after.
  sdk_release_endpoint(mReceiver, mEndpoint);
  mCallbacks.reset();
  // Detach only if this adapter holds the buffer. The callbacks object, which was given the
  // buffer's description, has already been let go.
  if (mAttached) aap_shared_buffer_detach(AAP_SHARED_MEDIA_BROWSE);
  mAttached = false;
  mReceiver.reset();
}

// Attaches the shared browse buffer, then sets up callbacks and endpoint as the playback adapter
// does. A missing buffer is only logged: setup goes on, and publish then reports node types
// without copying a record.
int AAPMediaBrowsing::media_browser_init(AAPAdvanceControllerCb* callbacks) {
  if (!mReceiver) {
    MLOG(1, "ProjReceiver Object is NULL\n");
    return -1;
  }
  AAP_SharedBuffer buffer;
  const bool got = aap_shared_buffer_attach(AAP_SHARED_MEDIA_BROWSE, &buffer) == 0;
  // A repeated init attaches again to get the buffer's description for the new callbacks object.
  // The first call leaves one hold; the second makes it two and gives one back here, so the
  // destructor's single detach matches.
  if (got && mAttached) aap_shared_buffer_detach(AAP_SHARED_MEDIA_BROWSE);  // one hold per adapter
  mAttached = mAttached || got;
  if (!mAttached) MLOG(2, "Shared media browse buffer is not available\n");
  mCallbacks = proj::shared_ptr<MediaBrowserCallbacks>(new (std::nothrow) MediaBrowserCallbacks(callbacks, buffer));
  if (!mCallbacks) {
    MLOG(1, "MediaBrowserCallbacks instantiation failed\n");
    return -1;
  }
  sdk_release_endpoint(mReceiver, mEndpoint);
  mEndpoint = new (std::nothrow) proj::MediaBrowserEndpoint(&mReceiver->router());
  if (mEndpoint == nullptr) {
    MLOG(1, "Couldn't instantiate MediaBrowserEndpoint\n");
    return -1;
  }
  mEndpoint->registerCallbacks(mCallbacks);
  if (mReceiver->registerService(mEndpoint)) {
    MLOG(3, "Successfully registered Media browsing end point\n");
    return 0;
  }
  MLOG(1, "Failed to register Media browsing\n");
  return -1;
}

// Reduces the endpoint's result to 0 or -1; the actual error number appears only in the log.
int AAPMediaBrowsing::request_result(const char* name, int result) {
  if (result == 0) {
    MLOG(3, "Request:%s successful\n", name);
    return 0;
  }
  MLOG(1, "Sending \" %s \" request failed. %d\n", name, result);
  return -1;
}

// Asks the phone for the node at path, from start_index on. A null path is sent as an empty
// string, and album art is requested only if the flag is exactly 1, not for other nonzero values.
int AAPMediaBrowsing::get_media_info(uint32_t start_index, char* path, uint8_t need_album_art) {
  MLOG(3, "Requesting media info\n");
  if (mEndpoint == nullptr) {
    MLOG(1, "Media browser obj is NULL\n");
    return -1;
  }
  const int r = mEndpoint->mediaGetNode(path != nullptr ? path : "", start_index, need_album_art == 1);
  return request_result("get_media_info", r);
}

// Sends a browse action for the node at path. An out-of-range action is refused before the
// endpoint is touched, and a missing endpoint also gives -1. A null path goes out as an empty
// string.
int AAPMediaBrowsing::send_media_action(char* path, AAP_ActionType action) {
  const bool valid = action >= kFirstAction && action <= kLastAction;
  if (!valid) MLOG(1, "Wrong action received %d\n", static_cast<int>(action));
  if (!valid || mEndpoint == nullptr) {
    MLOG(1, "Failed to send media action\n");
    return -1;
  }
  MLOG(3, "Sending action=%d for media, and data=%s\n", static_cast<int>(action), path ? path : "");
  const int r = mEndpoint->reportAction(path != nullptr ? path : "", action - (kFirstAction - 1));
  return request_result("send_media_action", r);
}

// Last step of the four node callbacks. It takes ownership of rec, copies it to the shared buffer
// and frees it, so callers mustn't use rec afterwards. The application's callback gets only the
// node type and has to read the content from the buffer.
void MediaBrowserCallbacks::publish(uint8_t* rec, uint32_t type, const char* line) {
  if (mBuffer.words != nullptr) {
    // The application side copies under the same lock.
    const bool locked = mBuffer.sem == -1 || aap_shared_buffer_acquire(mBuffer.sem) == OMRA_SUCCESS;
    if (!locked) CLOG(1, "Couldn't get lock on shared memory for media browsing\n");
    // The whole record is copied, whatever its node type, so the zeroed remainder wipes what a
    // larger earlier node left behind.
    memcpy(mBuffer.words, rec, kRecordSize);
    // A semaphore of -1 means the buffer has none; locked is true in that case too, hence the
    // second test. Releasing before the callback lets the application take the same lock inside
    // it.
    if (locked && mBuffer.sem != -1) aap_shared_buffer_release(mBuffer.sem);
  }
  omra_osal_mem_free(rec);
  AAP_MediaDataComm comm{type};
  if (mCallbacks != nullptr) {
    mCallbacks->ac_get_media_browsing_cb(&comm);
    CLOG(3, "%s", line);
  }
}

// Fills a record with the root's path and its media sources, then publishes it. Every field sits
// at a fixed offset, so unlike the metadata packet nothing shifts with the length of a string.
void MediaBrowserCallbacks::rootNodeCallback(const proj::MediaRootNodeStruct& node) {
  uint8_t* rec = new_record("Couldn't allocate mem for media data for root node\n");
  if (rec == nullptr) return;
  put_word(rec, 0, kRoot);
  put_path(rec, kPath, node.path);
  // A null array counts as no entries, whatever count came with it. The clamped n is both stored
  // and used for the loop, so the count in the record matches the entries written.
  const uint32_t n = clamp_count(node.sources ? node.sourceCount : 0, kMaxSources, 2,
                                 "Got more no of media source %d than expected %d\n");
  put_word(rec, kRootSourceCount, n);
  CLOG(4, "Source list::Path=%s, NumSource=%u\n", node.path.c_str(), n);
  for (uint32_t i = 0; i < n; i++) {
    const proj::MediaSourceStruct& s = node.sources[i];
    // Start of entry i: entry 0 lies at kRootSources, entry 2 two entry sizes further. The path
    // opens the entry; name, art length and art are offsets from e.
    const uint32_t e = kRootSources + i * kRootSourceSize;
    put_path(rec, e, s.path);
    put_text(rec, e + kEntryName, s.name);
    const uint32_t art = put_art(rec, e + kEntryArt, e + kEntryArtLength, s.albumArt);
    CLOG(4, "Source list::Path=%s, name=%s, AlbumArtLen=%u\n", s.path.c_str(), s.name.c_str(), art);
  }
  publish(rec, kRoot, "Media browsing root node callback called\n");
}

// Describes one source and the lists under it. The source's own path, name and art come first,
// then the list entries.
void MediaBrowserCallbacks::sourceNodeCallback(const proj::MediaSourceNodeStruct& node) {
  uint8_t* rec = new_record("Couldn't allocate mem for media data source node\n");
  if (rec == nullptr) return;
  put_word(rec, 0, kSource);
  put_path(rec, kPath, node.source.path);
  put_text(rec, kNodeName, node.source.name);
  const uint32_t art = put_art(rec, kNodeArt, kNodeArtLength, node.source.albumArt);
  // Total and start are the phone's figures, passed on unchanged. They are separate from the count
  // below, which covers just the entries in this record, so the total may be larger.
  put_word(rec, kSourceTotal, static_cast<uint32_t>(node.total));
  put_word(rec, kSourceStart, static_cast<uint32_t>(node.start));
  const uint32_t n = clamp_count(node.lists ? node.listCount : 0, kMaxLists, 1,
                                 "Got more no of playlist %d than expected %d\n");
  put_word(rec, kSourceListCount, n);
  CLOG(4, "Media list::Path=%s, name=%s, AlbumArtLen=%u, TotalNoList=%u, StartPos=%u, NumPlayList=%u\n",
       node.source.path.c_str(), node.source.name.c_str(), art, static_cast<unsigned>(node.total),
       static_cast<unsigned>(node.start), n);
  for (uint32_t i = 0; i < n; i++) {
    const proj::MediaListStruct& l = node.lists[i];
    const uint32_t e = kSourceLists + i * kSourceListSize;
    put_path(rec, e, l.path);
    put_text(rec, e + kEntryName, l.name);
    const uint32_t la = put_art(rec, e + kEntryArt, e + kEntryArtLength, l.albumArt);
    // List entries share the path, name and art offsets of the root's sources and add a type word,
    // which is why they have their own entry size.
    put_word(rec, e + kSourceListType, static_cast<uint32_t>(l.type));
    CLOG(4, "Media list::Path=%s, name=%s, AlbumArtLen=%u, Type=%u\n", l.path.c_str(), l.name.c_str(), la,
         static_cast<unsigned>(l.type));
  }
  publish(rec, kSource, "Media browsing source node callback called\n");
}

// Describes one list and the songs in it, with the same head fields as a source node plus the
// list's type.
void MediaBrowserCallbacks::listNodeCallback(const proj::MediaListNodeStruct& node) {
  uint8_t* rec = new_record("Couldn't allocate mem for media data list node\n");
  if (rec == nullptr) return;
  put_word(rec, 0, kList);
  put_path(rec, kPath, node.list.path);
  put_text(rec, kNodeName, node.list.name);
  const uint32_t art = put_art(rec, kNodeArt, kNodeArtLength, node.list.albumArt);
  put_word(rec, kListType, static_cast<uint32_t>(node.list.type));
  put_word(rec, kListTotal, static_cast<uint32_t>(node.total));
  put_word(rec, kListStart, static_cast<uint32_t>(node.start));
  const uint32_t n = clamp_count(node.songs ? node.songCount : 0, kMaxSongs, 1,
                                 "Got more no of songlist %d than expected %d\n");
  put_word(rec, kListSongCount, n);
  CLOG(4, "Track list::Path=%s, name=%s, AlbumArtLen=%u, Type=%u, Total=%u, Start=%u, NumSongs=%u\n",
       node.list.path.c_str(), node.list.name.c_str(), art, static_cast<unsigned>(node.list.type),
       static_cast<unsigned>(node.total), static_cast<unsigned>(node.start), n);
  for (uint32_t i = 0; i < n; i++) {
    const proj::MediaSongStruct& s = node.songs[i];
    // A song entry is four text fields of kText bytes in a row: path, name, artist, album. The
    // artist of song 2 is therefore at kListSongs + 2 * kListSongSize + 2 * kText. Songs carry no
    // art here; it comes with the song node.
    const uint32_t e = kListSongs + i * kListSongSize;
    put_path(rec, e, s.path);
    put_text(rec, e + kText, s.name);
    put_text(rec, e + 2 * kText, s.artist);
    put_text(rec, e + 3 * kText, s.album);
    CLOG(4, "Track list::Path=%s, name=%s, artistName=%s, albumName=%s\n", s.path.c_str(), s.name.c_str(),
         s.artist.c_str(), s.album.c_str());
  }
  publish(rec, kList, "Media browsing source node callback called\n");
}

// Describes a single song, so there is no array to clamp. This is where artwork and duration of a
// song reach the application; the art belongs to the node, not to the song struct inside it.
void MediaBrowserCallbacks::songNodeCallback(const proj::MediaSongNodeStruct& node) {
  uint8_t* rec = new_record("Couldn't allocate mem for media data song node\n");
  if (rec == nullptr) return;
  put_word(rec, 0, kSong);
  put_path(rec, kPath, node.song.path);
  put_text(rec, kSongName, node.song.name);
  put_text(rec, kSongArtist, node.song.artist);
  put_text(rec, kSongAlbum, node.song.album);
  const uint32_t art = put_art(rec, kSongArt, kSongArtLength, node.albumArt);
  put_word(rec, kSongDuration, static_cast<uint32_t>(node.duration));
  CLOG(4, "Song info::path=%s, name=%s, artist=%s, album=%s, AlbumArtLen=%u, duration=%u\n",
       node.song.path.c_str(), node.song.name.c_str(), node.song.artist.c_str(), node.song.album.c_str(), art,
       static_cast<unsigned>(node.duration));
  publish(rec, kSong, "Media browsing source node callback called\n");
}
