// The simulated device's control session and its feature messages.
#include "iap2sim/phone.h"

#include <chrono>

namespace iap2sim {

// Bytes that do not yet make a whole message stay in buf_ for the next call, so a message may
// arrive in pieces or several at once. Each returned message still has its header.
std::vector<std::vector<uint8_t>> ControlStream::feed(const std::vector<uint8_t>& bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    // Resynchronise on the start of a message.
    size_t start = 0;
    while (start + 1 < buf_.size() && !(buf_[start] == 0x40 && buf_[start + 1] == 0x40)) start++;
    // With no 0x40 0x40 in the buffer, start ends on the last byte, which is kept because it may
    // be the first half of a marker still arriving.
    buf_.erase(buf_.begin(), buf_.begin() + long(start));
    if (buf_.size() < 4) break;
    size_t len = size_t(buf_[2] << 8 | buf_[3]);
    // Dropping the marker of a too short length moves the search on; otherwise the loop would find
    // the same bytes for ever.
    if (len < 6) {
      buf_.erase(buf_.begin(), buf_.begin() + 2);
      continue;
    }
    if (buf_.size() < len) break;
    out.emplace_back(buf_.begin(), buf_.begin() + long(len));
    buf_.erase(buf_.begin(), buf_.begin() + long(len));
  }
  return out;
}

namespace devmsg {

// A negative number or an empty string means unknown and is left out, while 0 is sent. The two
// groups are independent, so an update can carry the playback state alone.
std::vector<uint8_t> nowPlaying(const NowPlaying& n) {
  std::vector<Param> ps;
  if (n.hasItem) {
    std::vector<Param> g;
    if (!n.title.empty()) g.push_back(Param::text(1, n.title));
    if (n.durationMs >= 0) g.push_back(Param::u32(4, uint32_t(n.durationMs)));
    if (!n.album.empty()) g.push_back(Param::text(6, n.album));
    if (!n.artist.empty()) g.push_back(Param::text(12, n.artist));
    if (n.artworkBuffer >= 0) g.push_back(Param::u8(26, uint8_t(n.artworkBuffer)));
    ps.push_back(Param::group(0, g));
  }
  if (n.hasPlayback) {
    std::vector<Param> g;
    if (n.status >= 0) g.push_back(Param::u8(0, uint8_t(n.status)));
    if (n.elapsedMs >= 0) g.push_back(Param::u32(1, uint32_t(n.elapsedMs)));
    if (n.queueIndex >= 0) g.push_back(Param::u32(2, uint32_t(n.queueIndex)));
    if (n.queueCount >= 0) g.push_back(Param::u32(3, uint32_t(n.queueCount)));
    if (n.chapterIndex >= 0) g.push_back(Param::u32(4, uint32_t(n.chapterIndex)));
    if (n.shuffle >= 0) g.push_back(Param::u8(5, uint8_t(n.shuffle)));
    if (n.repeat >= 0) g.push_back(Param::u8(6, uint8_t(n.repeat)));
    ps.push_back(Param::group(1, g));
  }
  return message(kNowPlayingUpdate, ps);
}

// The item's own id goes out even when 0, but an album, artist or genre id of 0 means none. Each
// entry of types becomes a parameter of its own, all with id 2.
Param mediaItem(const MediaItem& m) {
  std::vector<Param> g{Param::u64(0, m.id)};
  if (!m.title.empty()) g.push_back(Param::text(1, m.title));
  for (uint8_t t : m.types) g.push_back(Param::u8(2, t));
  if (m.albumId) g.push_back(Param::u64(5, m.albumId));
  if (!m.album.empty()) g.push_back(Param::text(6, m.album));
  if (m.artistId) g.push_back(Param::u64(11, m.artistId));
  if (!m.artist.empty()) g.push_back(Param::text(12, m.artist));
  if (m.genreId) g.push_back(Param::u64(15, m.genreId));
  if (!m.genre.empty()) g.push_back(Param::text(16, m.genre));
  if (m.artworkBuffer >= 0) g.push_back(Param::u8(26, uint8_t(m.artworkBuffer)));
  return Param::group(2, g);
}

std::vector<uint8_t> mediaLibraryUpdate(const LibraryUpdate& u) {
  std::vector<Param> ps;
  if (!u.uid.empty()) ps.push_back(Param::text(0, u.uid));
  if (!u.revision.empty()) ps.push_back(Param::text(1, u.revision));
  for (const MediaItem& m : u.items) ps.push_back(mediaItem(m));
  for (const Playlist& p : u.playlists) {
    std::vector<Param> g{Param::u64(0, p.id), Param::text(1, p.name), Param::u64(2, p.parent)};
    if (p.geniusMix >= 0) g.push_back(Param::u8(3, uint8_t(p.geniusMix)));
    // Ties the playlist to a file sent separately with sendFile on the same buffer number;
    // playlistFile builds its bytes.
    if (p.contentBuffer >= 0) g.push_back(Param::u8(5, uint8_t(p.contentBuffer)));
    ps.push_back(Param::group(3, g));
  }
  for (uint64_t id : u.deletedItems) ps.push_back(Param::u64(4, id));
  for (uint64_t id : u.deletedPlaylists) ps.push_back(Param::u64(5, id));
  // Carries no value: its presence is the whole signal.
  if (u.reset) ps.push_back(Param::none(6));
  if (u.progress >= 0) ps.push_back(Param::u8(7, uint8_t(u.progress)));
  return message(kMediaLibraryUpdate, ps);
}

std::vector<uint8_t> mediaLibraryInformation(
    const std::vector<std::pair<std::string, std::string>>& libraries) {
  std::vector<Param> ps;
  for (auto& [name, uid] : libraries)
    ps.push_back(Param::group(0, {Param::text(0, name), Param::text(1, uid), Param::u8(2, 0)}));
  return message(kMediaLibraryInformation, ps);
}

// Writes each id as 8 bytes, highest first, with no header or separator: {1, 2, 3} gives 24 bytes,
// the first eight being 00 00 00 00 00 00 00 01.
std::vector<uint8_t> playlistFile(const std::vector<uint64_t>& tracks) {
  std::vector<uint8_t> out;
  for (uint64_t t : tracks)
    for (int i = 7; i >= 0; i--) out.push_back(uint8_t(t >> (8 * i)));
  return out;
}

std::vector<uint8_t> callState(const std::vector<Param>& params) {
  return message(kCallStateUpdate, params);
}
std::vector<uint8_t> communications(const std::vector<Param>& params) {
  return message(kCommunicationsUpdate, params);
}
std::vector<uint8_t> bluetoothConnection(const std::vector<uint16_t>& profiles) {
  std::vector<Param> flags;
  // The profile number itself serves as the parameter id, with no value behind it.
  for (uint16_t p : profiles) flags.push_back(Param::none(p));
  return message(kBluetoothConnectionUpdate, {Param::u16(0, 23), Param::group(1, flags)});
}
std::vector<uint8_t> wifiInformation(uint8_t status, uint8_t type, const std::string& ssid,
                                     const std::string& passphrase) {
  std::vector<Param> ps{Param::u8(0, status)};
  // Only status 0 carries the network's details; any other status goes out alone.
  if (status == 0)
    ps.insert(ps.end(), {Param::u8(1, type), Param::text(2, ssid), Param::text(3, passphrase)});
  return message(kWiFiInformation, ps);
}
std::vector<uint8_t> carplayUpdate(uint8_t status) {
  return message(kWirelessCarPlayUpdate, {Param::u8(0, status)});
}
std::vector<uint8_t> powerUpdate(uint16_t currentDraw, uint8_t chargeFlag) {
  return message(kPowerUpdate, {Param::u16(0, currentDraw), Param::u8(1, chargeFlag)});
}
std::vector<uint8_t> deviceAudio(uint8_t index) {
  return message(kDeviceAudioInformation, {Param::u8(0, index)});
}

}  // namespace devmsg

// Both callbacks capture this, and the peer's reaches dev_ only when it sends. The data hook is
// set here, before start(), so that early data already finds onData.
Phone::Phone(int fd, Config cfg)
    : dev_(std::make_unique<Device>(fd, cfg)), peer_([this](const std::vector<uint8_t>& m) {
        dev_->send(1, m);
      }) {
  dev_->setDataHook([this](uint8_t s, const std::vector<uint8_t>& d) { onData(s, d); });
}

Phone::~Phone() { stop(); }

void Phone::start() { dev_->start(); }
void Phone::stop() { dev_->stop(); }

// True means the link is up and the peer started, not that identification has finished; wait for
// the accessory's messages with waitFor. On a timeout the peer is not started.
bool Phone::identify(int timeoutMs) {
  if (!dev_->waitChange([&] { return dev_->connected(); }, timeoutMs)) return false;
  peer_.start();
  return true;
}

void Phone::onData(uint8_t session, const std::vector<uint8_t>& data) {
  if (session != 1) return;
  std::vector<std::vector<uint8_t>> whole;
  {
    std::lock_guard<std::mutex> lk(mu_);
    whole = stream_.feed(data);
  }
  // mu_ is free again here, so the peer can answer through dev_ without holding up the readers.
  // Messages that do not decode are neither passed on nor counted.
  for (auto& m : whole) {
    ControlMessage cm;
    if (!ControlMessage::decode(m, &cm)) continue;
    peer_.onAccessoryMessage(m);
    std::lock_guard<std::mutex> lk(mu_);
    // Counted after the peer has had the message, so a caller woken from waitFor knows it was
    // handed over. The counts are separate from messages_, which lets waitFor work with a record
    // limit of 0.
    counts_[cm.id]++;
    messages_.add(cm);
    cv_.notify_all();
  }
}

// Announces the full size, then sends pieces with the first and last ones flagged. With 4096 bytes
// and a chunk of 1500 the pieces are 1500, 1500 and 1096. The chunk must be above 0, or the loop
// would not advance.
void Phone::sendFile(uint8_t buffer, const std::vector<uint8_t>& bytes, size_t chunk) {
  dev_->ftSetup(2, buffer, bytes.size());
  // The loop below would send nothing for an empty file, so one empty piece goes out as both first
  // and last.
  if (bytes.empty()) {
    dev_->ftData(2, buffer, {}, true, true);
    return;
  }
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    size_t n = std::min(chunk, bytes.size() - at);
    dev_->ftData(2, buffer, std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + n)),
                 at == 0, at + n == bytes.size());
  }
}

void Phone::cancelFile(uint8_t buffer) { dev_->ftControl(2, buffer, 2); }

// Two different session numbers: 3 is the link session, while sessionId goes into the datagram.
void Phone::sendEA(uint16_t sessionId, const std::vector<uint8_t>& data) {
  dev_->send(3, devea::datagram(sessionId, data));
}

std::vector<ControlMessage> Phone::messages() const {
  std::lock_guard<std::mutex> lk(mu_);
  return messages_.list();
}

size_t Phone::messageCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return messages_.seen();
}

void Phone::setRecordLimit(size_t n) {
  dev_->setRecordLimit(n);
  peer_.setRecordLimit(n);  // the peer runs on the device's thread: before start()
  std::lock_guard<std::mutex> lk(mu_);
  messages_.set_limit(n);
}

// Looks only through the messages still recorded, so the record limit bounds what it can find;
// waitFor does not depend on that.
std::vector<ControlMessage> Phone::messagesWithId(uint16_t id) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<ControlMessage> out;
  for (const auto& m : messages_)
    if (m.id == id) out.push_back(m);
  return out;
}

// The count is the total since the phone was made, not since this call: a message that came
// earlier satisfies it at once, and waiting for a second one needs count 2. Returns false on a
// timeout.
bool Phone::waitFor(uint16_t id, size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    auto it = counts_.find(id);
    return it != counts_.end() && it->second >= count;
  });
}

}  // namespace iap2sim
