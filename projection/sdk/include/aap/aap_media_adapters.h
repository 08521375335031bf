#pragma once
// Media playback status and media browsing adapters of the advance
// controller.
#include <aap/aap_shared_buffers.h>
#include <aap/aap_types.h>

#include <cstdint>

#include <proj/media_browser.h>
#include <proj/media_playback_status.h>
#include <proj/receiver.h>
#include <proj/shared_ptr.h>

class AAPAdvanceControllerCb;

// The media-browsing record the application reads from the shared
// media-browse buffer: one fixed-size block, zero-filled for every node,
// whose first u32 is the node type. Offsets in bytes; texts hold at most
// 255 bytes and a NUL, album art at most 204799 bytes.
namespace aap_browse {
constexpr uint32_t kRecordSize = 4311732;
constexpr uint32_t kText = 256;
constexpr uint32_t kArt = 204800;
constexpr uint32_t kRoot = 0x300, kSource = 0x301, kList = 0x302, kSong = 0x303;
constexpr uint32_t kMaxSources = 10, kMaxLists = 20, kMaxSongs = 500;
// Every node: type at 0, path at 4.
constexpr uint32_t kPath = 4;
// Root: sources from 260 (entry: path, name, art, art length), count.
constexpr uint32_t kRootSources = 260, kRootSourceSize = 205316, kRootSourceCount = 2053420;
// Entries of roots and sources: path +0, name +256, art +512, art length +205312.
constexpr uint32_t kEntryName = 256, kEntryArt = 512, kEntryArtLength = 205312;
// Source: its own name and art, total, start, lists (entry as above plus
// the list type at +205316), count.
constexpr uint32_t kNodeName = 260, kNodeArt = 516, kNodeArtLength = 205316;
constexpr uint32_t kSourceTotal = 205320, kSourceStart = 205324, kSourceLists = 205328,
                   kSourceListSize = 205320, kSourceListType = 205316, kSourceListCount = 4311728;
// List: name and art as a source's, type, total, start, songs (path, name,
// artist, album of 256 bytes each), count.
constexpr uint32_t kListType = 205320, kListTotal = 205324, kListStart = 205328, kListSongs = 205332,
                   kListSongSize = 1024, kListSongCount = 717332;
// Song: name, artist, album, art, art length, duration.
constexpr uint32_t kSongName = 260, kSongArtist = 516, kSongAlbum = 772, kSongArt = 1028,
                   kSongArtLength = 205828, kSongDuration = 205832;
}  // namespace aap_browse

class MediaPlayBackCallbacks : public proj::IMediaPlaybackStatusCallbacks {
 public:
  explicit MediaPlayBackCallbacks(AAPAdvanceControllerCb* callbacks) : mCallbacks(callbacks) {}
  void mediaPlaybackStatusCallback(const proj::MediaPlaybackStatusStruct& status) override;
  // Packet: total length, then length and bytes of song, album, artist,
  // album art and playlist, then duration and rating (u32 each).
  void mediaPlaybackMetadataCallback(const proj::MediaPlaybackMetadataStruct& metadata) override;

 private:
  AAPAdvanceControllerCb* mCallbacks;
};

// Builds each node's record, writes it into the shared buffer (under its
// semaphore when it has one) and then tells the session the node type.
class MediaBrowserCallbacks : public proj::IMediaBrowserCallbacks {
 public:
  // buffer may be empty (no shared buffer: the event still goes out).
  MediaBrowserCallbacks(AAPAdvanceControllerCb* callbacks, const AAP_SharedBuffer& buffer)
      : mCallbacks(callbacks), mBuffer(buffer) {}
  void rootNodeCallback(const proj::MediaRootNodeStruct& node) override;
  void sourceNodeCallback(const proj::MediaSourceNodeStruct& node) override;
  void listNodeCallback(const proj::MediaListNodeStruct& node) override;
  void songNodeCallback(const proj::MediaSongNodeStruct& node) override;

 private:
  void publish(uint8_t* record, uint32_t type, const char* line);
  AAPAdvanceControllerCb* mCallbacks;
  AAP_SharedBuffer mBuffer;
};

class AAPMediaPlayback {
 public:
  explicit AAPMediaPlayback(const proj::shared_ptr<proj::ProjReceiver>& receiver);
  ~AAPMediaPlayback();
  AAPMediaPlayback(const AAPMediaPlayback&) = delete;
  AAPMediaPlayback& operator=(const AAPMediaPlayback&) = delete;

  int media_playback_init(AAPAdvanceControllerCb* callbacks);
  void media_playback_shutdown() {}
  proj::MediaPlaybackStatusEndpoint* endpoint() const { return mEndpoint; }

 private:
  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  proj::MediaPlaybackStatusEndpoint* mEndpoint = nullptr;
  proj::shared_ptr<MediaPlayBackCallbacks> mCallbacks;
};

class AAPMediaBrowsing {
 public:
  explicit AAPMediaBrowsing(const proj::shared_ptr<proj::ProjReceiver>& receiver);
  ~AAPMediaBrowsing();
  AAPMediaBrowsing(const AAPMediaBrowsing&) = delete;
  AAPMediaBrowsing& operator=(const AAPMediaBrowsing&) = delete;

  // Attaches the shared media-browse buffer (when the OS layer's service
  // runs) and registers the endpoint.
  int media_browser_init(AAPAdvanceControllerCb* callbacks);
  // Album art is asked for only when need_album_art is 1.
  int get_media_info(uint32_t start_index, char* path, uint8_t need_album_art);
  // Actions 0xD00 to 0xD06 go out as 1 to 7.
  int send_media_action(char* path, AAP_ActionType action);
  void media_browser_shutdown() {}
  proj::MediaBrowserEndpoint* endpoint() const { return mEndpoint; }

 private:
  static int request_result(const char* name, int result);
  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  proj::MediaBrowserEndpoint* mEndpoint = nullptr;
  proj::shared_ptr<MediaBrowserCallbacks> mCallbacks;
  bool mAttached = false;
};
