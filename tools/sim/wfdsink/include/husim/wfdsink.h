#pragma once
// Scripted Wi-Fi Display sink: connects to the source's RTSP port on
// loopback, answers and sends the session's messages step by step, captures
// the RTP stream into a file, and misbehaves on demand (raw bytes, stalls,
// silence). Every wait has a time-out (real time).
#include <husim/record.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hu::sim {

struct RtspMessage {
  std::string first_line;
  std::map<std::string, std::string> headers;  // lower-case names, trimmed values
  std::string body;
  bool is_request() const { return first_line.rfind("RTSP/1.0", 0) != 0; }
  int cseq() const;
  std::string header(const std::string& name) const;
  std::string text;  // as received
};

// How far ahead of their presentation time the frames of a capture were
// whole in the sink: each video and audio PES's PTS less the sink's clock
// when its last byte arrived (the last PCR, moved on by the time since the
// packet that carried it arrived), in ms.
struct DecodingLead {
  size_t video_frames = 0, audio_frames = 0;
  double video_least = 0, video_median = 0, audio_least = 0, audio_median = 0;
  // The audio backlog: how much later, against its time stamps, the audio
  // came than the earliest audio frame did (ms); a source that falls behind
  // the client shows it growing. The most, and the median of the last 50
  // frames (0.5 s of 10 ms frames).
  double audio_backlog_most = 0, audio_backlog_end = 0;
  // Frames, in arrival order, whose PTS was not above the one before in
  // their stream (time stamps that stall or go back).
  size_t video_unordered = 0, audio_unordered = 0;
};

struct WfdSinkScript {
  std::string audio_codecs = "LPCM 00000002 00, AAC 00000001 00";
  std::string video_formats = "00 00 01 01 00000021 00000000 00000000 00 0000 0000 00 none none";
  // Empty: the sink opens a UDP port on loopback and announces it.
  int rtp_port = 0;
  // When set, the wfd_client_rtp_ports value sent as it stands.
  std::string rtp_ports;
  std::string public_header = "org.wfa.wfd1.0, GET_PARAMETER, SET_PARAMETER";
  bool answer_m16 = true;
  int timeout_ms = 20000;
  // Receive buffer of the RTSP socket in bytes (0: the system's).
  int receive_buffer = 0;
};

class WfdSink {
 public:
  explicit WfdSink(WfdSinkScript script = {});
  ~WfdSink();
  WfdSink(const WfdSink&) = delete;
  WfdSink& operator=(const WfdSink&) = delete;

  // Connects to 127.0.0.1:port, retrying until the time-out.
  bool connect(int port = 7236);
  void close();
  int fd() const { return fd_; }

  // Raw access.
  bool send_raw(const std::string& bytes);
  // Reads one message; false on time-out, close or a malformed message.
  bool read(RtspMessage* out, int timeout_ms = -1);
  // True when the source closed (or reset) the connection within timeout_ms.
  bool wait_closed(int timeout_ms = -1);
  // Sends a request with the next CSeq of the sink; returns that CSeq.
  int request(const std::string& method, const std::string& body = {},
              const std::string& extra_headers = {});
  bool answer(const RtspMessage& req, int status = 200, const std::string& extra_headers = {},
              const std::string& body = {});

  // Steps. Each logs what it saw into transcript().
  // M1 (answered with Public), M2 (sent and answered), M3 (answered with the
  // script's capabilities), M4 (answered), M5 SETUP trigger (answered).
  bool negotiate();
  // SETUP and PLAY, each answered with 200.
  bool setup_and_play();
  // Waits for an M16 and answers it when the script says so.
  bool handle_keepalive();
  bool pause();
  bool play();
  bool idr_request();
  bool teardown();
  // Answers a trigger M5 from the source; the trigger method's value.
  bool answer_trigger(std::string* method);
  // A sink that stops reading: sends IDR requests and reads nothing until
  // the source drops the connection (true) or timeout_ms pass (false).
  // `stalled`, when given, runs whenever the source has taken nothing for
  // 50 ms (a test moves a virtual clock there); *sent counts the requests.
  bool flood_without_reading(int timeout_ms, size_t* sent, const std::function<void()>& stalled = nullptr);

  // RTP capture into `path` (RTP payloads, i.e. the transport stream).
  // When each packet came is kept for the newest kArrivalLimit packets.
  static constexpr size_t kArrivalLimit = 1 << 18;
  bool start_capture(const std::string& path);
  void stop_capture();
  size_t captured_packets() const { return packets_.load(); }
  // Bytes of transport stream in the capture so far.
  size_t captured_bytes() const { return bytes_.load(); }
  // From the capture after stop_capture: the part whose arrivals are kept.
  DecodingLead decoding_lead() const;
  int rtp_port() const { return rtp_port_; }

  const RtspMessage& last_m4() const { return m4_; }
  // The newest lines (see Record), oldest first, and the number of lines
  // written since the start, kept or not.
  std::vector<std::string> transcript() const;
  uint64_t transcript_lines() const;
  WfdSinkScript& script() { return script_; }

 private:
  bool expect_request(const char* method, RtspMessage* out);
  void note(const std::string& line);
  bool fill(int timeout_ms);

  WfdSinkScript script_;
  int fd_ = -1;
  int udp_ = -1;
  int rtp_port_ = 0;
  int next_cseq_ = 1;
  std::string buf_;
  RtspMessage m4_;
  std::string session_;
  mutable std::mutex mu_;
  Record<std::string> transcript_;
  std::thread capture_;
  std::atomic<bool> capturing_{false};
  int stop_fd_ = -1;  // an eventfd: wakes the capture for its stop
  std::atomic<size_t> packets_{0};
  std::atomic<size_t> bytes_{0};
  std::string capture_path_;
  // Per captured RTP packet: its first byte in the capture and when it came.
  Record<std::pair<size_t, int64_t>> arrivals_{kArrivalLimit};
};

}  // namespace hu::sim

namespace hu::sim {

// The display DMA "/dev/wdma" as far as the source's negotiation uses it:
// request 0x9003 with a capture record (eight 32-bit words) gets the
// display's size in words 0 and 1. Requests are recorded (the newest, see
// set_record_limit); a missing device
// is hu_dev_unplug's. (The capture pipeline brings the full simulation.)
class WdmaStandIn {
 public:
  static constexpr unsigned long kCapture = 0x9003;
  WdmaStandIn(uint32_t width, uint32_t height, std::string path = "/dev/wdma");
  ~WdmaStandIn();
  WdmaStandIn(const WdmaStandIn&) = delete;
  WdmaStandIn& operator=(const WdmaStandIn&) = delete;
  // The next capture requests fail with EIO.
  void fail(bool on);
  // Target width and height of each request, in order.
  std::vector<std::pair<uint32_t, uint32_t>> requests() const;
  void set_record_limit(size_t n);
  void set_log_file(const std::string& host_path);
  int handle_ioctl(unsigned long req, void* arg);

 private:
  std::string path_;
  uint32_t width_, height_;
  mutable std::mutex mu_;
  bool fail_ = false;
  Record<std::pair<uint32_t, uint32_t>> requests_;
  std::string log_file_;
};

}  // namespace hu::sim
