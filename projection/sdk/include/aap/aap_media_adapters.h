#pragma once
// Media playback status and media browsing adapters of the advance
// controller.
#include <aap/aap_types.h>

#include <cstdint>

#include <proj/media_browser.h>
#include <proj/media_playback_status.h>
#include <proj/receiver.h>
#include <proj/shared_ptr.h>

class AAPAdvanceControllerCb;

class MediaPlayBackCallbacks : public proj::IMediaPlaybackStatusCallbacks {
 public:
  explicit MediaPlayBackCallbacks(AAPAdvanceControllerCb* callbacks) : mCallbacks(callbacks) {}
  void mediaPlaybackStatusCallback(const proj::MediaPlaybackStatusStruct& status) override;
  void mediaPlaybackMetadataCallback(const proj::MediaPlaybackMetadataStruct& metadata) override;

 private:
  AAPAdvanceControllerCb* mCallbacks;
};

class MediaBrowserCallbacks : public proj::IMediaBrowserCallbacks {
 public:
  explicit MediaBrowserCallbacks(AAPAdvanceControllerCb* callbacks) : mCallbacks(callbacks) {}
  void rootNodeCallback(const proj::MediaRootNodeStruct& node) override;
  void sourceNodeCallback(const proj::MediaSourceNodeStruct& node) override;
  void listNodeCallback(const proj::MediaListNodeStruct& node) override;
  void songNodeCallback(const proj::MediaSongNodeStruct& node) override;

 private:
  AAPAdvanceControllerCb* mCallbacks;
};

class AAPMediaPlayback {
 public:
  explicit AAPMediaPlayback(const proj::shared_ptr<proj::ProjReceiver>& receiver);
  ~AAPMediaPlayback();
  AAPMediaPlayback(const AAPMediaPlayback&) = delete;
  AAPMediaPlayback& operator=(const AAPMediaPlayback&) = delete;

  int media_playback_init(AAPAdvanceControllerCb* callbacks);
  void media_playback_shutdown() {}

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

  int media_browser_init(AAPAdvanceControllerCb* callbacks);
  int get_media_info(uint32_t start_index, char* path, uint8_t need_album_art);
  int send_media_action(char* path, AAP_ActionType action);
  void media_browser_shutdown() {}

 private:
  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  proj::MediaBrowserEndpoint* mEndpoint = nullptr;
  proj::shared_ptr<MediaBrowserCallbacks> mCallbacks;
};
