#pragma once
// A simulated Apple device that speaks iAP1 over a stream socket (socketpair
// or pseudo-terminal). It has its own framing and checksum code, answers the
// accessory's identification as configured, and sends frames of its own on
// request: well formed, with or without leading byte, in the long form,
// split into pieces, or malformed.
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iap1sim {

struct Frame {
  uint8_t lingo = 0;
  uint16_t command = 0;
  bool has_tid = false;
  uint16_t tid = 0;
  std::vector<uint8_t> payload;  // after the transaction id
};

struct EncodeOptions {
  int lead = -1;            // a leading byte before 0x55, or none
  bool long_form = false;   // 0x00 and two length bytes even for short frames
  int checksum_delta = 0;   // added to the right checksum (malformed frames)
};

// Wire bytes of a frame (two-byte command for lingo 0x04).
std::vector<uint8_t> encode(const Frame& f, const EncodeOptions& o = {});
uint8_t checksum(const std::vector<uint8_t>& covered);

// Cuts frames out of a byte stream; frames with a wrong checksum are
// counted and dropped.
class Decoder {
 public:
  // Raw frames: lingo, command and the payload with any transaction id.
  std::vector<Frame> feed(const uint8_t* bytes, size_t count);
  int bad_checksums() const { return bad_; }

 private:
  std::vector<uint8_t> buf_;
  int bad_ = 0;
};

// How the device treats one command (lingo, command) of the accessory.
enum class Fault {
  None,
  Refuse,     // an ACK with status 4 in place of the answer
  Malform,    // the answer with its payload cut to one byte
  Omit,       // no answer at all
  Hold,       // the answer is kept until release_held()
  Pending,    // an ACK with status 6 (pending) first, then the answer
};

struct Track {
  std::string title, artist, album;
  uint32_t length_ms = 180000;
  std::vector<std::string> chapters;  // names; empty: no chapters
  bool artwork = true;
  uint16_t artwork_format = 1;
  uint64_t uid = 0;
};

struct ArtFormat {
  uint16_t id;
  uint8_t pixel_format;
  uint16_t width, height;
};

// The device's music library and player state.
struct Media {
  uint8_t play_state = 0;  // 0 stop, 1 play, 2 pause
  int32_t track_index = 0;
  uint32_t position_ms = 0;
  uint32_t chapter_index = 0;
  uint8_t shuffle = 0, repeat = 0;
  std::vector<Track> tracks;
  std::map<uint8_t, std::vector<std::string>> categories;
  // 0x001B answers skip these record indices.
  std::vector<uint32_t> skip_records;
  std::vector<ArtFormat> formats = {{1, 2, 64, 64}, {2, 2, 128, 128}};
  uint32_t image_segment = 1000;  // image bytes per artwork segment
  int extra_image_bytes = 0;      // added to the last segment (malformed images)
  std::vector<uint32_t> artwork_times = {0, 30000, 60000};
  uint8_t mode = 0;
  std::string playing_app = "com.example.music";
  bool database_changed = false;
  uint64_t ipod_out_options = 0x0123;
  uint16_t max_image_width = 320, max_image_height = 240;
  uint8_t image_pixel_format = 2;
  std::map<uint8_t, uint8_t> preferences;
  std::map<uint8_t, std::pair<uint8_t, uint8_t>> lingo_versions = {{0x00, {1, 9}}, {0x03, {1, 5}},
                                                                   {0x04, {1, 12}}, {0x0A, {1, 0}}};
  std::vector<std::string> eq_profiles = {"Flat", "Rock", "Jazz"};
  uint32_t eq_index = 1;
  uint8_t battery_state = 1, battery_level = 80, sound_check = 0;
  std::map<uint8_t, std::string> localization = {{0, "en"}, {1, "en_GB"}};
  std::map<uint8_t, uint8_t> voiceover = {{0, 50}};
  uint16_t storage_max_write = 64;
  uint8_t file_handle = 3;
  std::vector<uint8_t> stored;  // bytes written through the storage lingo
  std::vector<uint32_t> storage_offsets;
};

struct Config {
  bool accept_idps = true;
  // Options the device reports per lingo; a lingo absent here is refused.
  std::map<uint8_t, uint64_t> lingo_options = {{0x00, 0}, {0x02, 0}, {0x03, 0}, {0x04, 0}};
  bool accept_tokens = true;
  uint8_t idps_status = 0;              // status of the IDPS end (0x3C)
  bool accept_general_identify = true;  // ACK of the General-only identify
  bool accept_full_identify = true;     // ACK of the full identify
  uint16_t max_payload = 0x1000;
  // The sync byte (0xFF) before each frame on serial links; -1: none.
  int lead = -1;
  Media media{};
};

class DeviceSim {
 public:
  DeviceSim(int fd, Config config);
  ~DeviceSim();
  DeviceSim(const DeviceSim&) = delete;
  DeviceSim& operator=(const DeviceSim&) = delete;

  void start();
  void stop();

  // Frames the accessory sent (transaction id split off when in use).
  std::vector<Frame> received() const;
  size_t received_count() const;
  // First received frame of (lingo, command) from index `from`; -1 when none.
  long find(uint8_t lingo, uint16_t command, size_t from = 0) const;
  // The payload of the last FID token list, after its transaction id.
  std::vector<uint8_t> tokens() const;
  bool tid_mode() const { return tid_mode_; }
  int bad_checksums() const;

  // A frame of the device's own; it carries the device's next transaction id
  // while the accessory uses them (unless f.has_tid is set already).
  Frame make(uint8_t lingo, uint16_t command, std::vector<uint8_t> payload);
  // Writes a frame; `splits` cuts its bytes into separate writes.
  void send(Frame f, const EncodeOptions& o = {}, const std::vector<size_t>& splits = {});
  void send_raw(const std::vector<uint8_t>& bytes);

  // Faults for a command; `times` < 0: for every one, else for the next ones.
  void fault(uint8_t lingo, uint16_t command, Fault f, int times = -1);
  // Sends the answers kept by Fault::Hold; answers how many frames went.
  size_t release_held();
  size_t held_count() const;
  // Replaces the device's answer to a command.
  using Hook = std::function<void(DeviceSim&, const Frame&)>;
  void on(uint8_t lingo, uint16_t command, Hook hook);
  // The media state, under the simulator's lock.
  template <class F>
  auto with_media(F f) {
    std::lock_guard<std::mutex> l(mutex_);
    return f(config_.media);
  }
  // Answers `to` (its transaction id mirrored); ACK with status for its lingo.
  void reply(uint8_t lingo, uint16_t command, std::vector<uint8_t> payload, const Frame& to);
  void ack(const Frame& to, uint8_t status);

 private:
  void run();
  void handle(Frame f);
  // The media answers to a command; none when the device does not answer.
  std::vector<Frame> media_answers(const Frame& f);
  std::vector<uint8_t> ack_payload(const Frame& to, uint8_t status) const;
  void write_all(const uint8_t* p, size_t n);

  int fd_;
  Config config_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> tid_mode_{false};
  uint16_t own_tid_ = 0x4000;
  uint32_t remote_events_ = 0;  // display remote event mask (0x03 0x08)
  mutable std::mutex mutex_;
  std::mutex write_mutex_;
  std::vector<Frame> received_;
  std::vector<uint8_t> tokens_;
  Decoder decoder_;
  int stop_pipe_[2] = {-1, -1};
  struct FaultRule {
    Fault fault;
    int times;
  };
  std::map<uint32_t, FaultRule> faults_;
  std::map<uint32_t, Hook> hooks_;
  std::vector<Frame> held_;
};

}  // namespace iap1sim
