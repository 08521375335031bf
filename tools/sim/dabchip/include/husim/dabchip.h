#pragma once
// Simulated DAB baseband chip: the pin device "/dev/pinctl" (reset, chip
// select, interrupt line) and the SPI device "/dev/spidev2.0", both through
// the device-file seam. The codec here is written on its own from the frame
// layouts, so a fault in the host link's codec cannot hide behind it.
//
// Host frames: A8 seq 00 N+2 00 01 <N message bytes> xorEven xorOdd.
// Chip frames: AB|AD x L(2, big-endian) x x <L-2 message bytes> xorEven xorOdd.
//
// While a chip frame is pending the interrupt line reads 0x11; the host reads
// it across any number of transfers during one chip-select assertion, and the
// frame is consumed when chip select is released after reading began.
#include <husim/record.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hu::sim {

using Bytes = std::vector<uint8_t>;

namespace dabcodec {
// Host-to-chip frame of a message (the bytes after the length byte).
Bytes host_frame(uint8_t seq, const Bytes& msg);
// Chip-to-host frame carrying msg.
Bytes chip_frame(const Bytes& msg, uint8_t type = 0xAB);
// Parses a host frame; false when header, length or check bytes are wrong.
bool parse_host_frame(const Bytes& frame, uint8_t* seq, Bytes* msg);
// "A8 00 00 07" form.
std::string hex(const Bytes& b);
Bytes unhex(const std::string& text);
}  // namespace dabcodec

// The air's data: MSC data groups carrying MOT objects, the chip's data
// notifications (chunks of collected data groups, MSC packets) and dynamic
// label notifications, each written from the frame layouts on its own.
namespace dabdata {
// CRC-16 (x^16 + x^12 + x^5 + 1, preset 0xFFFF, inverted) over n bytes.
uint16_t crc16(const uint8_t* d, size_t n);
// An MSC data group with segment field, user access field (transport id and
// an optional end-user address), segmentation header and CRC. Type 3 is a
// MOT header, 4 a MOT body segment.
Bytes data_group(uint8_t type, uint8_t continuity, uint8_t repetition, bool last, uint16_t segment,
                 uint16_t transport, const Bytes& segment_data, const Bytes& end_user_address = {});
// The 7-byte MOT header core and a ContentName extension.
Bytes mot_header(uint32_t body_size, uint8_t content_type, uint16_t subtype, const std::string& name = "");
struct MotObject {
  uint16_t transport = 1;
  uint8_t content_type = 2;  // 2 image; 0 general data, 1 text
  uint16_t subtype = 1;      // 1 JPEG, 3 PNG
  Bytes body;
  size_t segment_size = 1024;
  std::string name = "slide";
  uint8_t continuity = 0;    // of the first group; each group counts on
  Bytes end_user_address;
};
// The header data group, then the body data groups in segment order.
std::vector<Bytes> mot_groups(const MotObject& o);
// Chunk kinds of the chip's collected data groups.
enum ChunkPos : uint8_t { kMiddle = 0, kLast = 1, kFirst = 2, kWhole = 3 };
// A data group cut into chunk payloads of at most max_payload bytes (first
// with the group's length, middles, last: never a first chunk alone); one
// whole chunk when it fits and `whole` is set.
std::vector<Bytes> chunks(const Bytes& group, size_t max_payload, bool whole = false);
// A data group as MSC packets (packet length 24, 48, 72 or 96) with their
// continuity counted in *continuity.
std::vector<Bytes> packets(const Bytes& group, uint16_t address, uint8_t* continuity, size_t packet_len = 96);
// A data notification: kind 6 chunk (chunk kind 2), 3 packets, 9 label.
Bytes data_msg(uint8_t handle, uint8_t kind, uint8_t sink, const Bytes& payload, uint8_t chunk_kind = 2);
struct DlTag {
  uint8_t type = 1;   // 1 title, 2 album, 4 artist
  uint8_t start = 0;  // 1-based; 0 the first character
  uint8_t length = 0;
};
// A label notification payload (sink 96): text with DL Plus tags.
Bytes label(const std::string& text, const std::vector<DlTag>& tags = {}, bool toggle = false,
            bool running = true, uint8_t charset = 15);
// Tags only (no text) / the clear command.
Bytes label_tags(const std::vector<DlTag>& tags, bool toggle, bool running);
Bytes label_clear();
}  // namespace dabdata

struct DabHostMessage {
  uint8_t seq = 0;
  Bytes msg;  // message bytes, receiver handle first
  uint8_t handle() const { return msg.empty() ? 0 : msg[0]; }
  // Grouped when byte 1 is 0, 3, 8, 9, 10 or 14.
  bool grouped() const;
  uint8_t group() const { return grouped() ? msg[1] : 0; }
  uint8_t id() const;
};

struct DabSpiTransfer {
  size_t len = 0;
  int result = 0;
  bool selected = false;  // chip select asserted during the transfer
  uint32_t speed = 0;
  uint8_t bits = 0;
  uint8_t cs_change = 0;
  Bytes tx;
};

class DabChip {
 public:
  // Answer to a host message: chip messages to queue (each framed as 0xAB).
  using Rule = std::function<std::vector<Bytes>(const DabHostMessage&)>;

  DabChip();
  ~DabChip();
  DabChip(const DabChip&) = delete;
  DabChip& operator=(const DabChip&) = delete;

  // Scripted answers by (group, id); plain commands use group 0. A null rule
  // removes the script.
  void on(uint8_t group, uint8_t id, Rule rule);
  void reply(uint8_t group, uint8_t id, const Bytes& msg);
  // Commands without a rule get a reply with status 0 (header of the command
  // then 00) when on; off by default.
  void auto_ack(bool on);
  // The chip's start-up side: a start-up report (00 F3 00 00) each time the
  // reset line goes high; receiver handles 1, 2, ... counted from the last
  // reset in the replies to CreateReceiver_cmd; the version texts in the
  // reply to GetVersionNumbers_req. Rules set with on() still win.
  void answer_startup(bool on, const std::string& sw = "SIM-SW 1.0", const std::string& hw = "SIM-HW 1");

  // The chip starts afresh by itself, as after a brown-out or a watchdog:
  // its receivers are gone (the next CreateReceiver_cmd counts from 1 again),
  // every restart listener forgets what it held, and with answer_startup on
  // the chip sends its start-up report (00 F3 00 00) unasked.
  void restart();
  // Called (without the chip's lock) at every restart(); for as long as the
  // chip lives.
  void on_restart(std::function<void()> listener);

  // Queues a chip message as a frame (a notification).
  void notify(const Bytes& msg, uint8_t type = 0xAB);
  // Queues raw bytes as one pending chip frame (faults: bad check bytes,
  // lengths, four equal bytes ...).
  void send_raw(const Bytes& bytes);
  // The next chip-select assertion makes this message pending at once
  // (the chip asking to be read while the host is about to transmit).
  void notify_on_select(const Bytes& msg);

  // Faults: the next `count` SPI transfers of at least min_len bytes move one
  // byte fewer than asked / the next `count` transfers fail with errno err.
  void short_next(int count = 1, size_t min_len = 0);
  void fail_next(int err, int count = 1);
  void unplug_spi();
  void unplug_pins();
  void plug();

  // What happened, kept per kind (host messages, bad frames, transfers,
  // each pin's levels) as a ring of the newest `n` entries: kRecordLimit
  // unless set, 0 keeps none. The bench's chip keeps none: it lives as long
  // as the daemon it is preloaded into, and its log file is its record.
  static constexpr size_t kRecordLimit = Record<int>::kDefaultLimit;
  void set_record_limit(size_t n);
  std::vector<DabHostMessage> messages() const;
  std::vector<Bytes> bad_frames() const;  // host frames that did not parse
  std::vector<DabSpiTransfer> transfers() const;
  std::vector<int> reset_levels() const;  // values written to SN_RST
  std::vector<int> cs_levels() const;     // values written to SN_SPI_CS
  bool selected() const;                  // chip select asserted now
  size_t pending() const;                 // chip frames not yet read
  uint8_t spi_mode() const;
  uint32_t spi_speed() const;
  void clear();
  // Waits (real time) until at least n host messages have arrived since
  // the last clear(), kept or not.
  bool wait_messages(size_t n, int timeout_ms = 5000) const;
  // Waits (real time) until no chip frame is pending.
  bool wait_drained(int timeout_ms = 5000) const;
  void set_log_file(const std::string& host_path);

  // Device-file seam entry points.
  int pin_ioctl(unsigned long req, void* arg);
  int spi_ioctl(unsigned long req, void* arg);

 private:
  void host_bytes_locked(const Bytes& tx);
  void log_locked(const std::string& line);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<uint16_t, Rule> rules_;
  std::vector<std::function<void()>> restart_listeners_;
  bool auto_ack_ = false;
  bool startup_ = false;
  std::string sw_, hw_;
  uint8_t next_receiver_ = 1;
  int last_reset_ = -1;
  std::deque<Bytes> out_;      // pending chip frames
  std::deque<Bytes> on_select_;
  size_t pos_ = 0;             // read position in out_.front()
  bool selected_ = false;
  int short_count_ = 0;
  size_t short_min_ = 0;
  uint8_t mode_ = 0;
  uint32_t speed_ = 500000;
  Record<DabHostMessage> messages_;  // seen(): host messages since clear()
  Record<Bytes> bad_;
  Record<DabSpiTransfer> transfers_;
  Record<int> reset_levels_;
  Record<int> cs_levels_;
  std::string log_file_;
};

// A scripted air: ensembles by frequency that the chip "receives" once a
// receiver is tuned there. Installs rules for tuning (reply, then a tune
// frequency notification with signal, MCI and service information flags;
// none on an empty frequency), the ensemble, service, component, component
// property and sub-channel information, the service selection, the grid
// table and the scans (a sweep reports each frequency of the receiver's grid
// table as found or as empty).
struct DabAirService {
  uint32_t sid = 0;
  std::string label;     // up to 16 characters
  uint16_t component = 0;  // the primary component's id
  uint8_t subchid = 0;
  uint8_t pty = 0;
};
struct DabAirEnsemble {
  uint32_t freq = 0;  // kHz
  uint8_t ecc = 0;
  uint16_t eid = 0;
  std::string label;
  std::vector<DabAirService> services;
  int8_t rssi = -50;        // dBm in the quality notifications
  std::vector<Bytes> figs;  // FIG 0 data (type/length byte first) while tuned
  uint8_t aq = 95;          // audio quality (0-100) in the audio notifications
  // Data notifications sent after the FIGs while tuned (message byte 0, the
  // handle, is set when sent).
  std::vector<Bytes> data{};
  uint8_t charset = 0;  // of its and its services' labels: 0 EBU Latin, 15 UTF-8
};
// The chip's blending preparation report sent after PrepareForBlending_cmd.
struct DabAirPrepReport {
  int32_t delay = 0;
  uint16_t level = 4096;
  uint8_t confidence = 100;  // 7 bits
  uint8_t conf_state = 2;    // 2: good
  bool found = true;
};
class DabAir {
 public:
  explicit DabAir(DabChip& chip);
  ~DabAir();
  DabAir(const DabAir&) = delete;
  DabAir& operator=(const DabAir&) = delete;
  DabChip& chip() { return chip_; }
  void add(const DabAirEnsemble& e);
  // Every ensemble's service `sid` is called `label` from now on.
  void relabel(uint32_t sid, const std::string& label);
  // Received level of one tuner on one frequency (over the ensemble's own).
  void set_rssi(uint8_t handle, uint32_t freq, int8_t rssi);
  // One tuner hears nothing on one frequency (out of its reach): its sweeps
  // report the frequency empty and a tune there finds no signal.
  void deafen(uint8_t handle, uint32_t freq, bool on = true);
  // Queues a quality notification / the ensemble's FIGs as data
  // notifications / an audio notification with the AQ for what the handle
  // is tuned to (nothing off the air).
  void send_quality(uint8_t handle);
  void send_figs(uint8_t handle);
  void send_audio(uint8_t handle);
  void send_data(uint8_t handle);
  // Runs the air by itself: tune notifications released after
  // tune_delay_ms, quality and FIGs of every tuned receiver every
  // period_ms (on the clock seam); trigger files are looked at once a
  // period. Between, it sleeps. Stopped by the destructor.
  void start(int tune_delay_ms, int period_ms);
  // Stops the runner.
  void stop();
  // Loads an air script (see husim/dabchip.h's file comment in the source);
  // false with a message on a line it cannot read.
  bool load_script(const std::string& host_path, std::string* error);
  int script_tune_delay_ms() const;
  int script_period_ms() const;
  // Status of the chip's reply to SelectService2_cmd (0 by default).
  void set_select_status(uint8_t st);
  // Status of the replies to a command by (group, id): AbortScan_cmd (21,
  // no scan running, by default), StartScan_cmd, the blending, cancel,
  // alignment, stretch, drift tracking and announcement switching commands
  // (0 by default). A failed reply sends no report after it.
  void set_status(uint8_t group, uint8_t id, uint8_t st);
  // The report after the next (and every later) PrepareForBlending_cmd;
  // until set, the chip reports that it found no delay.
  void set_prep_report(const DabAirPrepReport& r);
  // Moves a tuner's received level and audio quality in `steps` even steps,
  // one per quality period, starting after `after_ms` (from start()) and,
  // with `when_file` (a host path), once that file exists.
  void ramp(uint8_t handle, int after_ms, int8_t rssi, uint8_t aq, int steps, const std::string& when_file = "");
  // The ensemble `eid`'s FIG of the same extension as `fig` (FIG 0 data,
  // type/length byte first) is replaced by it, or it is added, after
  // `after_ms` (from start()) and, with `when_file`, once that file exists:
  // an announcement that starts and ends is two FIG 0/19 changes.
  void change_fig(uint16_t eid, int after_ms, const Bytes& fig, const std::string& when_file = "");
  // The ensemble on `freq` leaves the air after `after_ms` (from start())
  // and, with `when_file`, once that file exists: the car drove out of its
  // region, no receiver hears it there any more.
  void off_air(uint32_t freq, int after_ms, const std::string& when_file = "");
  // No notification after a tune (the chip keeps searching).
  void set_silent(bool on);
  uint32_t tuned(uint8_t handle) const;
  // The tune frequency notification is held until released (the chip
  // needs a while to find the signal; the host clears its flags after the
  // reply). False when nothing is held for the handle.
  bool release_tune(uint8_t handle);
  // The chip restarts by itself (DabChip::restart) after `after_ms` (from
  // start()) and, with `when_file` (a host path), once that file exists.
  // A chip restart makes the air forget what every receiver was tuned to.
  void restart_at(int after_ms, const std::string& when_file = "");
  // The next scan (sweep or living band) of `handle` is cut by a chip
  // restart: its reply comes, then instead of its results the chip restarts
  // by itself (from the runner of start()).
  void restart_mid_scan(uint8_t handle);

 private:
  struct State;
  DabChip& chip_;
  std::shared_ptr<State> st_;
};

}  // namespace hu::sim

// Bench install: one process-wide chip acknowledging every command (and the
// board control device) and answering the start-up; host messages logged
// to log_path (may be NULL).
hu::sim::DabChip* hu_sim_dab_install(const char* log_path);
// Bench air on the installed chip from a script (a host path), running by
// itself; NULL (reported on stderr) when the script does not load.
hu::sim::DabAir* hu_sim_dab_air(const char* script_path);
