#pragma once
// A device with its control session: the link device on one end of a
// transport, the identification peer, whole control messages reassembled
// from session 1, and builders of the device's feature messages (now
// playing, telephony, Bluetooth, vehicle, location, power, Wi-Fi, EA, media
// library with playlist files). Its codec is the one in control.h.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iap2sim/control.h"
#include "iap2sim/device.h"

namespace iap2sim {

// Whole messages out of a session's byte stream.
class ControlStream {
 public:
  // Appends bytes; returns the messages completed by them.
  std::vector<std::vector<uint8_t>> feed(const std::vector<uint8_t>& bytes);

 private:
  std::vector<uint8_t> buf_;
};

namespace devmsg {
constexpr uint16_t kCallStateUpdate = 0x4155;
constexpr uint16_t kCommunicationsUpdate = 0x4158;
constexpr uint16_t kMediaLibraryInformation = 0x4C01;
constexpr uint16_t kMediaLibraryUpdate = 0x4C04;
constexpr uint16_t kBluetoothConnectionUpdate = 0x4E04;
constexpr uint16_t kWirelessCarPlayUpdate = 0x4E0D;
constexpr uint16_t kWiFiInformation = 0x5701;
constexpr uint16_t kRequestAccessoryWiFiConfiguration = 0x5702;
constexpr uint16_t kDeviceAudioInformation = 0xDA01;

struct NowPlaying {
  bool hasItem = false;
  std::string title, artist, album;
  int64_t durationMs = -1;  // -1: not carried
  int artworkBuffer = -1;
  bool hasPlayback = false;
  int status = -1, shuffle = -1, repeat = -1;
  int64_t elapsedMs = -1, queueIndex = -1, queueCount = -1, chapterIndex = -1;
};
std::vector<uint8_t> nowPlaying(const NowPlaying& n);

struct MediaItem {
  uint64_t id = 0;
  std::string title, artist, album, genre;
  uint64_t albumId = 0, artistId = 0, genreId = 0;  // 0: not carried
  std::vector<uint8_t> types;
  int artworkBuffer = -1;
};
struct Playlist {
  uint64_t id = 0;
  std::string name;
  int geniusMix = -1;   // -1: not carried
  int contentBuffer = -1;
  uint64_t parent = 0;
};
struct LibraryUpdate {
  std::string uid;  // empty: not carried
  std::string revision;
  std::vector<MediaItem> items;
  std::vector<Playlist> playlists;
  std::vector<uint64_t> deletedItems, deletedPlaylists;
  bool reset = false;
  int progress = -1;
};
Param mediaItem(const MediaItem& m);
std::vector<uint8_t> mediaLibraryUpdate(const LibraryUpdate& u);
// {name, uid} per library (type 0).
std::vector<uint8_t> mediaLibraryInformation(
    const std::vector<std::pair<std::string, std::string>>& libraries);
// The contents of a playlist file: u64 big-endian track ids.
std::vector<uint8_t> playlistFile(const std::vector<uint64_t>& tracks);
std::vector<uint8_t> callState(const std::vector<Param>& params);
std::vector<uint8_t> communications(const std::vector<Param>& params);
// Profile flag ids (0 hands-free, 4 audio distribution, ...) for component 23.
std::vector<uint8_t> bluetoothConnection(const std::vector<uint16_t>& profiles);
std::vector<uint8_t> wifiInformation(uint8_t status, uint8_t type, const std::string& ssid,
                                     const std::string& passphrase);
std::vector<uint8_t> carplayUpdate(uint8_t status);
std::vector<uint8_t> powerUpdate(uint16_t currentDraw, uint8_t chargeFlag);
std::vector<uint8_t> deviceAudio(uint8_t sampleRateIndex);
}  // namespace devmsg

// The device: link, identification peer and control messages.
class Phone {
 public:
  Phone(int fd, Config cfg = {});
  ~Phone();

  void start();  // starts the link device
  // Waits (real time) for the link, then sends StartIdentification.
  bool identify(int timeoutMs = 5000);
  void stop();
  Device& device() { return *dev_; }
  ControlPeer& peer() { return peer_; }

  // A control message to the accessory (session 1).
  void send(const std::vector<uint8_t>& message) { dev_->send(1, message); }
  // A whole file on the file-transfer session (2): setup, data, last.
  void sendFile(uint8_t buffer, const std::vector<uint8_t>& bytes, size_t chunk = 1000);
  void cancelFile(uint8_t buffer);
  // EA data on session 3.
  void sendEA(uint16_t sessionId, const std::vector<uint8_t>& data);

  // Control messages the accessory sent, in order (the newest, see
  // setRecordLimit).
  std::vector<ControlMessage> messages() const;
  std::vector<ControlMessage> messagesWithId(uint16_t id) const;
  // Control messages since the start, kept or not.
  size_t messageCount() const;
  // Its records and its link device's keep the newest n (0: none); before
  // start().
  void setRecordLimit(size_t n);
  // Raw bytes of session 3 payloads.
  std::vector<std::vector<uint8_t>> eaPayloads() const { return dev_->payloads(3); }
  // Waits (real time) until `count` messages with `id` came, kept or not.
  bool waitFor(uint16_t id, size_t count = 1, int timeoutMs = 5000) const;
  bool identified() const { return peer_.accepted(); }

 private:
  void onData(uint8_t session, const std::vector<uint8_t>& data);

  std::unique_ptr<Device> dev_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  ControlStream stream_;
  ControlPeer peer_;
  hu::sim::Record<ControlMessage> messages_;
  std::map<uint16_t, size_t> counts_;  // messages by id
};

}  // namespace iap2sim
