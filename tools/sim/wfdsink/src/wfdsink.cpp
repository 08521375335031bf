/*
 * Plays the sink's side of a Wi-Fi Display session over loopback TCP, captures the RTP payloads
 * and measures how early their frames came. The calls go in order: connect, negotiate, which opens
 * the UDP socket, start_capture if wanted, setup_and_play, then the single requests. All messages
 * come through read(), which cuts them from buf_. The capture thread writes the file and notes
 * each payload's offset and arrival time; decoding_lead() joins the two once stop_capture() has
 * ended the thread.
 */
#include <husim/wfdsink.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hu::sim {

namespace {

// The monotonic clock keeps deadlines right when the wall clock is set.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

int RtspMessage::cseq() const {
  auto it = headers.find("cseq");
  return it == headers.end() ? -1 : atoi(it->second.c_str());
}

// The name must be in lower case, as read() stores the keys. An absent header and an empty one
// look the same.
std::string RtspMessage::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

WfdSink::WfdSink(WfdSinkScript script) : script_(std::move(script)) {}

// The capture thread polls udp_ and stop_fd_, so it is joined before either is closed.
WfdSink::~WfdSink() {
  stop_capture();
  close();
  if (udp_ >= 0) ::close(udp_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool WfdSink::connect(int port) {
  int64_t deadline = now_ms() + script_.timeout_ms;
  while (now_ms() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (script_.receive_buffer > 0)  // before connecting: it sizes the window offered
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &script_.receive_buffer, sizeof script_.receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      // Bytes left from an earlier connection would be parsed as the start of this one's first
      // message.
      buf_.clear();
      next_cseq_ = 1;
      return true;
    }
    ::close(fd);
    // Retrying a refused connect while the source comes up.
    pollfd none{-1, 0, 0};
    // poll ignores a negative descriptor, so this is a plain 20 ms sleep.
    poll(&none, 0, 20);
  }
  return false;
}

void WfdSink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void WfdSink::note(const std::string& line) {
  std::lock_guard<std::mutex> lk(mu_);
  transcript_.add(line);
}

std::vector<std::string> WfdSink::transcript() const {
  std::lock_guard<std::mutex> lk(mu_);
  return transcript_.list();
}

uint64_t WfdSink::transcript_lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return transcript_.seen();
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the process.
bool WfdSink::send_raw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Makes one wait and one receive. False covers timeout, error and the peer's close alike, so a
// caller that must tell them apart has to look at the socket itself.
bool WfdSink::fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r <= 0) return false;
  char tmp[4096];
  ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Takes one message off the front of buf_ and receives more while it is incomplete. On false the
// bytes so far stay in buf_, so a later call can finish the same message, and bytes beyond a
// message wait for the next call.
bool WfdSink::read(RtspMessage* out, int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = script_.timeout_ms;
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    size_t end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      RtspMessage m;
      std::string head = buf_.substr(0, end);
      size_t pos = 0;
      bool first = true;
      while (pos <= head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        // Header lines split at their first colon, so a value holding a URL keeps its own. A
        // repeated header keeps its last value.
        if (first) m.first_line = line;
        else if (size_t c = line.find(':'); c != std::string::npos)
          m.headers[lower(trim(line.substr(0, c)))] = trim(line.substr(c + 1));
        first = false;
        pos = e + 2;
      }
      // Without the header this is atoi of an empty string, 0, and the message ends at the blank
      // line. With the head ending at 60 and a length of 17, the message takes 60 + 4 + 17 = 81
      // bytes.
      size_t len = static_cast<size_t>(atoi(m.header("content-length").c_str()));
      while (buf_.size() < end + 4 + len) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0 || !fill(left)) return false;
      }
      m.body = buf_.substr(end + 4, len);
      m.text = buf_.substr(0, end + 4 + len);
      buf_.erase(0, end + 4 + len);
      *out = m;
      return true;
    }
    int left = static_cast<int>(deadline - now_ms());
    if (left <= 0 || !fill(left)) return false;
  }
}

// Data that comes before the close is kept for read(). A reset counts as closed too.
bool WfdSink::wait_closed(int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = script_.timeout_ms;
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int left = static_cast<int>(deadline - now_ms());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char tmp[4096];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

// Returns the CSeq that the answer must echo, or -1 when sending failed. extra must consist of
// whole header lines, each with its CRLF, because the next header or the blank line follows
// directly.
int WfdSink::request(const std::string& method, const std::string& body, const std::string& extra) {
  int cseq = next_cseq_++;
  std::string t = method + " rtsp://localhost/wfd1.0/streamid=0 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                  "\r\n" + extra;
  if (!session_.empty()) t += "Session: " + session_ + "\r\n";
  if (!body.empty()) t += "Content-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  t += "\r\n" + body;
  note("sink> " + method);
  return send_raw(t) ? cseq : -1;
}

bool WfdSink::answer(const RtspMessage& req, int status, const std::string& extra, const std::string& body) {
  std::string t = "RTSP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                  "\r\nCSeq: " + std::to_string(req.cseq()) + "\r\n" + extra;
  if (!body.empty()) t += "Content-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  t += "\r\n" + body;
  return send_raw(t);
}

// Each read gets the script's full timeout, so skipped messages can make the whole wait longer
// than that.
bool WfdSink::expect_request(const char* method, RtspMessage* out) {
  for (;;) {
    if (!read(out)) {
      note(std::string("sink: no ") + method);
      return false;
    }
    note("source> " + out->first_line);
    if (!out->is_request()) continue;  // answers to the sink's own requests
    // Checked before the keep-alive case, so a caller waiting for GET_PARAMETER gets an empty one
    // too; handle_keepalive() depends on this.
    if (out->first_line.rfind(method, 0) == 0) return true;
    // A keep-alive in between is answered when the script says so.
    if (out->first_line.rfind("GET_PARAMETER", 0) == 0 && out->body.empty()) {
      if (script_.answer_m16) answer(*out);
      continue;
    }
    note(std::string("sink: expected ") + method);
    return false;
  }
}

// Runs M1 to M5 in their fixed order and stops at the first message that does not fit. True means
// that the source has asked for SETUP, so setup_and_play() can follow.
bool WfdSink::negotiate() {
  RtspMessage m;
  if (!expect_request("OPTIONS", &m)) return false;  // M1
  if (!answer(m, 200, "Public: " + script_.public_header + "\r\n")) return false;
  int m2 = request("OPTIONS", {}, "Require: org.wfa.wfd1.0\r\n");
  // The answer to M2 comes before M3.
  RtspMessage a;
  if (!read(&a)) return false;
  note("source> " + a.first_line);
  if (a.cseq() != m2 || a.header("public").find("SET_PARAMETER") == std::string::npos) return false;
  if (!expect_request("GET_PARAMETER", &m)) return false;  // M3
  // Port 0 lets the kernel pick a free port, which getsockname reads back for the capabilities and
  // SETUP. With a port given by the script no socket is opened here, and start_capture() then
  // refuses for want of one.
  if (udp_ < 0 && script_.rtp_port == 0) {
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in u{};
    u.sin_family = AF_INET;
    u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(udp_, reinterpret_cast<sockaddr*>(&u), sizeof u);
    socklen_t ul = sizeof u;
    getsockname(udp_, reinterpret_cast<sockaddr*>(&u), &ul);
    rtp_port_ = ntohs(u.sin_port);
  } else if (script_.rtp_port != 0) {
    rtp_port_ = script_.rtp_port;
  }
  std::string caps = "wfd_video_formats: " + script_.video_formats + "\r\nwfd_audio_codecs: " +
                     script_.audio_codecs + "\r\nwfd_client_rtp_ports: " +
                     (script_.rtp_ports.empty() ? "RTP/AVP/UDP;unicast " + std::to_string(rtp_port_) + " 0 mode=play"
                                                : script_.rtp_ports) +
                     "\r\n";
  if (!answer(m, 200, {}, caps)) return false;
  if (!expect_request("SET_PARAMETER", &m4_)) return false;  // M4
  note("source M4: " + m4_.body);
  if (!answer(m4_)) return false;
  std::string method;
  if (!answer_trigger(&method)) return false;  // M5
  return method == "SETUP";
}

bool WfdSink::answer_trigger(std::string* method) {
  RtspMessage m;
  if (!expect_request("SET_PARAMETER", &m)) return false;
  // The name with its colon is 19 characters. In "wfd_trigger_method: SETUP" the CRLF stands at
  // 25, so 25 - 0 - 19 = 6 characters are taken and trimmed to "SETUP". Without a CRLF, substr
  // stops at the body's end.
  size_t p = m.body.find("wfd_trigger_method:");
  if (p == std::string::npos) return false;
  *method = trim(m.body.substr(p + 19, m.body.find("\r\n", p) - p - 19));
  note("source trigger: " + *method);
  return answer(m);
}

bool WfdSink::setup_and_play() {
  int c = request("SETUP", {},
                  "Transport: RTP/AVP/UDP;unicast;client_port=" + std::to_string(rtp_port_) + "\r\n");
  RtspMessage a;
  for (;;) {
    if (!read(&a)) return false;
    note("source> " + a.first_line);
    // The source may send a request of its own before its answer to SETUP, so requests are passed
    // over until an answer comes.
    if (a.is_request()) {
      if (script_.answer_m16) answer(a);
      continue;
    }
    break;
  }
  if (a.cseq() != c || a.first_line.find("200") == std::string::npos) return false;
  std::string s = a.header("session");
  // Drops parameters after the id: "1234;timeout=60" becomes "1234". It must be stored before
  // play(), since request() adds the Session header from it.
  session_ = s.substr(0, s.find(';'));
  note("source session: " + a.header("session") + " transport: " + a.header("transport"));
  return play();
}

namespace {
// The first answer read decides: another CSeq or a first line without 200 gives false. One request
// must therefore be settled before the next is sent.
bool await_answer(WfdSink* sink, int cseq) {
  RtspMessage a;
  for (;;) {
    if (!sink->read(&a)) return false;
    if (a.is_request()) {
      if (sink->script().answer_m16 && a.first_line.rfind("GET_PARAMETER", 0) == 0) sink->answer(a);
      continue;
    }
    return a.cseq() == cseq && a.first_line.find("200") != std::string::npos;
  }
}
}  // namespace

bool WfdSink::play() { return await_answer(this, request("PLAY")); }
bool WfdSink::pause() { return await_answer(this, request("PAUSE")); }
bool WfdSink::idr_request() {
  return await_answer(this, request("SET_PARAMETER", "wfd_idr_request\r\n"));
}
bool WfdSink::teardown() { return await_answer(this, request("TEARDOWN")); }

// Returns true once the source ends the connection and false when it is still open at the
// deadline. *sent counts requests in whole batches only: after two and a half batches it says 128.
bool WfdSink::flood_without_reading(int timeout_ms, size_t* sent, const std::function<void()>& stalled) {
  note("sink> SET_PARAMETER flood, reading nothing");
  const std::string body = "wfd_idr_request\r\n";
  // Many requests per send: the source answers each with about 30 bytes.
  std::string batch;
  size_t in_batch = 0;
  for (; in_batch < 64; in_batch++)
    batch += "SET_PARAMETER rtsp://localhost/wfd1.0/streamid=0 RTSP/1.0\r\nCSeq: " +
             std::to_string(next_cseq_++) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Keeps the place in a partly sent batch, so the next send goes on in mid-request and the source
  // still sees well-formed messages.
  size_t off = 0;
  if (sent) *sent = 0;
  int64_t deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    // Without MSG_DONTWAIT a full send buffer would block here, past the deadline and without
    // stalled() being called.
    ssize_t w = ::send(fd_, batch.data() + off, batch.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      off += static_cast<size_t>(w);
      if (off == batch.size()) {
        off = 0;
        if (sent) *sent += in_batch;
      }
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      // stalled() runs after each 50 ms in which the socket took nothing, so it can be called many
      // times.
      if (poll(&p, 1, 50) == 0 && stalled) stalled();
      if (p.revents & (POLLERR | POLLHUP)) return true;
      continue;
    }
    return true;  // reset or closed by the source
  }
  return false;
}

// A keep-alive that the script leaves unanswered still counts as handled.
bool WfdSink::handle_keepalive() {
  RtspMessage m;
  if (!expect_request("GET_PARAMETER", &m)) return false;
  if (script_.answer_m16) return answer(m);
  return true;
}

// Needs the UDP socket from negotiate(). Once the thread starts it owns the file and closes it;
// the offsets and the flag are set before that, as the thread uses them at once.
bool WfdSink::start_capture(const std::string& path) {
  if (udp_ < 0) return false;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  if (stop_fd_ < 0) stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    fclose(f);
    return false;
  }
  capture_path_ = path;
  arrivals_.clear();
  bytes_ = 0;
  capturing_ = true;
  capture_ = std::thread([this, f] {
    uint8_t pkt[65536];
    size_t written = 0;
    while (capturing_) {
      // Sleeps until a packet or the stop comes (a paused stream sends none).
      pollfd p[2] = {{udp_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || !(p[0].revents & POLLIN)) continue;
      ssize_t n = recv(udp_, pkt, sizeof pkt, 0);
      if (n < 12) continue;
      // The RTP header is 12 bytes plus 4 for each contributing source, counted in the low four
      // bits: a first byte of 0x80 gives 12, 0x82 gives 20.
      size_t off = 12 + 4 * (pkt[0] & 0x0F);
      if (pkt[0] & 0x10) {  // header extension
        if (static_cast<size_t>(n) < off + 4) continue;
        // The extension's length counts 32-bit words after its own 4-byte head: with off at 12 and
        // a length of 1, the payload starts at 20.
        off += 4 + 4 * ((pkt[off + 2] << 8) | pkt[off + 3]);
      }
      if (static_cast<size_t>(n) <= off) continue;
      int64_t came = now_ns();
      size_t len = static_cast<size_t>(n) - off;
      if (fwrite(pkt + off, 1, len, f) != len) continue;
      // Pairs the payload's offset in the file with its arrival. Payloads of 1316 bytes give
      // offsets 0, 1316, 2632.
      arrivals_.emplace(written, came);
      written += len;
      bytes_ = written;
      packets_++;
    }
    fclose(f);
  });
  return true;
}

// The flag is cleared before the wake-up, so the thread finds it cleared when poll returns.
// Without the write it could sleep on for ever, as its poll has no timeout.
void WfdSink::stop_capture() {
  capturing_ = false;
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t w = ::write(stop_fd_, &one, sizeof one);
    (void)w;
  }
  if (capture_.joinable()) capture_.join();
  if (stop_fd_ >= 0) {
    uint64_t v;
    // A count left in the eventfd would keep the next capture's poll returning at once.
    ssize_t r = ::read(stop_fd_, &v, sizeof v);  // ready for the next capture
    (void)r;
  }
}

}  // namespace hu::sim

namespace hu::sim {

// A frame's lead is its PTS minus the source's clock at the arrival of its last byte, in
// milliseconds; a positive one came early. While a capture runs, or with nothing captured, the
// result keeps its defaults.
DecodingLead WfdSink::decoding_lead() const {
  DecodingLead out;
  if (capture_path_.empty() || capturing_) return out;
  if (arrivals_.empty()) return out;
  FILE* f = fopen(capture_path_.c_str(), "rb");
  if (!f) return out;
  // From the first packet whose arrival is kept; offsets in the capture.
  const size_t base = arrivals_[0].first;
  // Index 0 of ts is thus offset base in the file, which the arrival lookup adds back.
  if (fseeko(f, (off_t)base, SEEK_SET) != 0) {
    fclose(f);
    return out;
  }
  std::vector<uint8_t> ts;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) ts.insert(ts.end(), buf, buf + n);
  fclose(f);
  std::vector<double> video, audio;
  struct Open {
    bool video = false;
    int64_t pts = -1;
    double clock = -1;  // ms, when its last byte so far came
  };
  std::map<uint32_t, Open> open;
  auto close_pes = [&](Open& o) {
    // At 90 kHz a PTS of 180000 is 2000 ms; if the last byte came at clock 1700, the lead is 300
    // ms. Units without a PTS or a clock are dropped.
    if (o.pts >= 0 && o.clock >= 0) (o.video ? video : audio).push_back((double)o.pts / 90.0 - o.clock);
    o = Open{};
  };
  double pcr = -1, pcr_came = 0;  // ms
  int64_t last_video = -1, last_audio = -1;
  size_t a = 0;
  // Each transport packet takes the arrival of the last payload starting at or before it: with
  // payloads at 0 and 1316, the packet at 1128 uses the first and the one at 1316 the second.
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    while (a + 1 < arrivals_.size() && arrivals_[a + 1].first <= base + at) a++;
    double came = (double)arrivals_[a].second / 1e6;
    const uint8_t* p = &ts[at];
    if (p[0] != 0x47) continue;
    uint32_t pid = ((p[1] & 0x1F) << 8) | p[2];
    size_t k = 4;
    if (p[3] & 0x20) {
      // The PCR needs 7 bytes of adaptation field, the flags and six of its own. Only its 33-bit
      // 90 kHz base is used, not the finer extension.
      if (p[4] && (p[5] & 0x10) && p[4] >= 7) {
        int64_t base = ((int64_t)p[6] << 25) | ((int64_t)p[7] << 17) | ((int64_t)p[8] << 9) | ((int64_t)p[9] << 1) |
                       (p[10] >> 7);
        pcr = (double)base / 90.0;
        pcr_came = came;
      }
      k += 1 + (size_t)p[4];
    }
    // Skips packets without payload, and PID 0, which carries the program table.
    if (!(p[3] & 0x10) || k >= 188 || pid == 0) continue;
    Open& o = open[pid];
    if (p[1] & 0x40) {
      // A new unit starting on this PID shows that the one before it is complete.
      close_pes(o);
      const uint8_t* h = p + k;
      // A PES of a video (0xE0) or audio (0xC0, 0xBD) stream with a PTS.
      if (k + 14 <= 188 && h[0] == 0 && h[1] == 0 && h[2] == 1 && (h[3] == 0xE0 || h[3] == 0xC0 || h[3] == 0xBD) &&
          (h[7] & 0x80)) {
        o.video = h[3] == 0xE0;
        // The 33 bits lie in five bytes between marker bits. 21 00 0B 7E 41 gives 5 << 15 =
        // 163840, 126 << 7 = 16128 and 32, together 180000.
        o.pts = ((int64_t)(h[9] & 0x0E) << 29) | ((int64_t)h[10] << 22) | ((int64_t)(h[11] & 0xFE) << 14) |
                ((int64_t)h[12] << 7) | (h[13] >> 1);
        int64_t& last = o.video ? last_video : last_audio;
        // An equal time stamp counts as unordered too.
        if (last >= 0 && o.pts <= last) (o.video ? out.video_unordered : out.audio_unordered)++;
        last = o.pts;
      }
    }
    // Carries the last PCR forward by the time since it came: a PCR of 1000 ms that came at 50
    // makes 1012 for a packet at 62. Later packets overwrite it, leaving the last byte's time.
    if (o.pts >= 0 && pcr >= 0) o.clock = pcr + (came - pcr_came);
  }
  // A frame still open at the end may have been cut by the teardown.
  auto stats = [](std::vector<double>& v, double* least, double* median) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    *least = v.front();
    *median = v[v.size() / 2];
  };
  if (!audio.empty()) {
    // In arrival order, before the sort below.
    double ahead_most = *std::max_element(audio.begin(), audio.end());
    // The median of up to 50 last frames keeps one late frame from deciding the end value. With a
    // greatest lead of 200 ms, a least of 50 and a final median of 120, the backlog is 150 at most
    // and 80 at the end.
    std::vector<double> last(audio.end() - (long)std::min<size_t>(audio.size(), 50), audio.end());
    std::sort(last.begin(), last.end());
    out.audio_backlog_most = ahead_most - *std::min_element(audio.begin(), audio.end());
    out.audio_backlog_end = ahead_most - last[last.size() / 2];
  }
  out.video_frames = video.size();
  out.audio_frames = audio.size();
  stats(video, &out.video_least, &out.video_median);
  stats(audio, &out.audio_least, &out.audio_median);
  return out;
}

}  // namespace hu::sim
