// RTSP transport of wfdsourced: the listening socket, the byte and line
// readers with their stall rule, message parsing and sending.
#define LOG_TAG "WFD_Source"
#include <arpa/inet.h>
#include <cutils/properties.h>
#include <errno.h>
#include <hu/acceptrest.h>
#include <hu/clock.h>
#include <log/log.h>
#include <fcntl.h>
#include <hu/devfile.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wfd_session_internal.h"

namespace wfd {

// Every message's lines and headers at debug priority: written only with
// the debug setting ("wfdsrc.debug"), or a keep-alive a minute logs them.
#define RTSP_DEBUG(...)                                \
  do {                                                 \
    if (steady_lines().debug()) ALOGD(__VA_ARGS__);    \
  } while (0)

// ---------------------------------------------------------------- text utilities

int find_text(const char* text, const char* pattern) {
  const char* p = strstr(text, pattern);
  return p ? static_cast<int>(p - text) : -1;
}

void copy_range(char* dest, const char* src, int first, int last) {
  int n = last - first + 1;
  if (n < 0) n = 0;
  if (n > kBufSize - 1) n = kBufSize - 1;
  memmove(dest, src + first, static_cast<size_t>(n));
  dest[n] = 0;
}

void erase_range(char* text, int position, int count) {
  int len = static_cast<int>(strnlen(text, kBufSize - 1));
  if (position < 0 || position >= len || count <= 0) return;
  if (position + count > len) count = len - position;
  memmove(text + position, text + position + count, static_cast<size_t>(len - position - count + 1));
}

bool insert_text(char* text, const char* insertion, int position) {
  size_t len = strnlen(text, kBufSize - 1);
  size_t ins = strlen(insertion);
  if (position < 0 || static_cast<size_t>(position) > len || len + ins > kBufSize - 1) return false;
  memmove(text + position + ins, text + position, len - static_cast<size_t>(position) + 1);
  memcpy(text + position, insertion, ins);
  return true;
}

void to_lower_ascii(char* text) {
  for (int i = 0; i < kBufSize && text[i]; i++)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
}

void trim_one_blank(char* text) {
  size_t len = strnlen(text, kBufSize - 1);
  if (len > 0 && text[0] == ' ') {
    memmove(text, text + 1, len);
    len--;
  }
  if (len > 0 && text[len - 1] == ' ') text[len - 1] = 0;
}

void clear_line_buffer(char* buffer) { memset(buffer, 0, kBufSize); }

void next_token(int* start, int* end, const char* text, char* out) {
  int i = *end;
  while (i < kBufSize - 1 && text[i] == ' ') i++;
  *start = i;
  while (i < kBufSize - 1 && text[i] != ' ' && text[i] != 0) i++;
  *end = i;
  copy_range(out, text, *start, *end - 1);
}

void blank_range(int* start, int end, char* text) {
  for (int i = *start; i <= end && i < kBufSize - 1; i++) {
    if (text[i] == 0) break;  // never blank past the end of the text
    text[i] = ' ';
  }
  *start = end;
}

void format_hex(uint32_t value, char* out, int n) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = n - 1; i >= 0; i--) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  out[n] = 0;
}

void parse_hex(uint32_t* out, const char* text, int n) {
  uint32_t v = 0;
  bool ended = false;
  for (int i = 0; i < n; i++) {
    char c = ended ? 0 : text[i];
    if (c == 0) ended = true;
    uint32_t d = 0;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    v = (v << 4) | d;
  }
  *out = v;
}

void parse_decimal(const char* text, int32_t* out) {
  *out = static_cast<int32_t>(strtoul(text, nullptr, 10));
}

const char* packet_header(const WFDRTSPPacket* packet, const char* name) {
  for (const WfdRtspHeader& h : packet->headers)
    if (h.name[0] && strcmp(h.name, name) == 0) return h.value;
  return nullptr;
}

// ---------------------------------------------------------------- connection

namespace {
std::atomic<void (*)()> g_unbound_handler{nullptr};
void rtsp_unbound() {
  if (void (*h)() = g_unbound_handler.load()) h();
}
}  // namespace

void set_rtsp_unbound_handler(void (*handler)()) { g_unbound_handler = handler; }

int setup_rtsp_connection() {
  Session& s = session();
  ALOGI("[QVR_WFD_SOU]: setup  connection....");
  if (s.listen_fd == 0) {
    // Short of descriptors or memory for the socket, it rests (one line as
    // it begins, one as it ends) and makes it once that passes; a stop ends
    // the rest. Only a port it cannot have ends the daemon.
    hu::AcceptRest making(LOG_TAG, "RTSP listener");
    int fd;
    while ((fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)) < 0) {
      const int e = errno;
      if (e != EMFILE && e != ENFILE && e != ENOMEM && e != ENOBUFS) {
        ALOGE("[QVR_WFD_SOU]: socket fail %d", fd);
        rtsp_unbound();
        return -1;
      }
      making.shortOf("make its listening socket", e);
      pthread_mutex_lock(&s.mu);
      while (s.rtsp_run == 1 && making.resting()) hu_cond_wait_until(&s.cv, &s.mu, making.restUntilNs());
      pthread_mutex_unlock(&s.mu);
      if (s.rtsp_run != 1) return -1;
    }
    making.accepted();
    // A restarted daemon must bind while old connections linger.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ALOGI("[QVR_WFD_SOU]: Socket bind....");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(kRtspPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ALOGE("[QVR_WFD_SOU]: bind error");
      close(fd);
      rtsp_unbound();
      return -1;
    }
    ALOGI("[QVR_WFD_SOU]: Socket listen....");
    if (listen(fd, 1) != 0) {
      ALOGE("[QVR_WFD_SOU]: listen error");
      close(fd);
      rtsp_unbound();
      return -1;
    }
    s.listen_fd = fd;
    pthread_mutex_lock(&s.mu);
    s.listening = 1;
    pthread_cond_broadcast(&s.cv);
    pthread_mutex_unlock(&s.mu);
  }
  ALOGI("[QVR_WFD_SOU]: Wait TCP(accept) connection....");
  // The RTSP thread's alone. Short of descriptors or memory it rests and
  // tries again (the sink waits in the backlog); only a stop (the socket
  // shut) or a socket that cannot serve ends it.
  static hu::AcceptRest rest(LOG_TAG, "RTSP listener");
  sockaddr_in peer{};
  int c;
  for (;;) {
    // A sink first: accept fails for want of a descriptor before it looks
    // for one. A stop shuts the socket, which ends the wait.
    struct pollfd p = {s.listen_fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
    socklen_t plen = sizeof peer;
    c = accept4(s.listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (c >= 0) break;
    const hu::AcceptRest::Outcome o = rest.failed(errno);
    if (o == hu::AcceptRest::kEnd || s.rtsp_run != 1) {
      ALOGE("[QVR_WFD_SOU]: accept error (%s)", strerror(errno));
      // Only a stop shuts the socket: one that cannot serve while the
      // source runs leaves no sink a way in.
      if (s.rtsp_run == 1) rtsp_unbound();
      return -1;
    }
    // Woken early by a stop, which shuts the socket.
    if (o == hu::AcceptRest::kRest) rest.waitOut(s.listen_fd, 0);
  }
  rest.accepted();
  setsockopt(c, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  session_lock();
  s.conn_fd = c;
  inet_ntop(AF_INET, &peer.sin_addr, s.sink_addr, sizeof s.sink_addr);
  ALOGI("[QVR_WFD_SOU]: connected client ip...:%s", s.sink_addr);
  snprintf(s.presentation_url, sizeof s.presentation_url, "rtsp://%s/wfd1.0/streamid=0", s.sink_addr);
  // Written again until it holds, unless the connection ends first.
  hu_property_set_state("qvr.wifi.display.connect", "1");
  s.state = WFD_ST_CONNECTED;
  session_unlock();
  ALOGI("[QVR_WFD_SOU]: Complete TCP Connection....");
  // A new sink's lines are written again as they first come.
  steady_lines().reset();
  return 1;
}

void qvr_wfd_source_close_connection(int sock) {
  ALOGI("[QVR_WFD_SOU]: qvr_wfd_source_close_connection start");
  if (sock != 0 && sock != -1) {
    linger l{1, 0};  // reset, not a graceful close
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    shutdown(sock, SHUT_RDWR);
    close(sock);
  }
  hu_property_state_drop("qvr.wifi.display.connect");
  if (property_set("qvr.wifi.display.command", "disconnect_ok") != 0)
    ALOGE("[QVR_WFD_SOU]: cannot set qvr.wifi.display.command to disconnect_ok: %s", strerror(errno));
  ALOGI("[QVR_WFD_SOU]: qvr_wfd_source_close_connection end");
}

// ---------------------------------------------------------------- readers

namespace {

// Reads n bytes. Lines (stall_ends_line) follow the stall rule; a body keeps
// waiting up to 5 s and then fails.
int read_bytes(char* dest, int n, int sock, bool stall_ends_line) {
  Session& s = session();
  int got = 0;
  int empty_polls = 0;
  while (got < n) {
    ssize_t r = recv(sock, dest + got, static_cast<size_t>(n - got), MSG_DONTWAIT);
    if (r == 0) {
      ALOGE("Server unexpectedly closed the connection. <recv>");
      return -1;
    }
    if (r > 0) {
      got += static_cast<int>(r);
      continue;
    }
    int e = errno;
    if (e != EINTR && e != EAGAIN && e != EWOULDBLOCK) {
      ALOGE("Error reading rtsp response. errno %d (%s)", e, strerror(e));
      return -e;
    }
    s.read_sleeping = true;
    hu_msleep(100);
    s.read_sleeping = false;
    s.read_sleeps++;
    empty_polls++;
    if (!stall_ends_line) {
      if (empty_polls >= 50) return -ETIMEDOUT;
      continue;
    }
    if (s.stall_mark == 1) {
      dest[0] = '\n';
      s.stall_mark = 0;
      return 0;
    }
    if (empty_polls > 11) {
      dest[0] = '\r';
      s.stall_mark = 1;
      return 0;
    }
  }
  return 0;
}

}  // namespace

int receive_exact(char* dest, int n, int sock) { return read_bytes(dest, n, sock, true); }

namespace {

// Reads a line that must hold its CR too: a 2047-character line arrives as
// 2048 bytes, one more than the buffer keeps; so read into a larger one.
int receive_bounded_line(char* dest, int sock) {
  char wide[kBufSize + 1];
  memset(wide, 0, sizeof wide);
  int len = 0;
  for (;;) {
    char c = 0;
    if (receive_exact(&c, 1, sock) != 0) return 0;
    if (c == '\n' && len > 0 && wide[len - 1] == '\r') {
      wide[--len] = 0;
      memcpy(dest, wide, kBufSize);
      return 1;
    }
    if (c == '$' && len == 1) {
      memcpy(dest, wide, kBufSize);
      return 1;
    }
    if (len >= kBufSize) {
      ALOGE("[QVR_WFD_SOU] line longer than %d characters", kBufSize - 1);
      return 0;
    }
    wide[len++] = c;
  }
}

}  // namespace

int receive_line(char* dest, int sock) {
  clear_line_buffer(dest);
  return receive_bounded_line(dest, sock);
}

int receive_rtsp_message(int sock, WFDRTSPPacket* packet) {
  char line[kBufSize];
  if (!receive_line(line, sock)) {
    ALOGE("receiveLine failed line");
    stop_wfd_source();
    return -1;
  }
  // The first line says which message (a keep-alive's answer, a request):
  // written when it differs from the last of its kind (its first word).
  char kind[16];
  snprintf(kind, sizeof kind, "%.*s", static_cast<int>(strcspn(line, " ")), line);
  steady_lines().note(ANDROID_LOG_INFO, LOG_TAG, "receive", "", 0, "[QVR_WFD_SOU] receive Message start");
  steady_lines().note(ANDROID_LOG_INFO, LOG_TAG, kind, nullptr, 0, "command: '%s'", line);
  int len = static_cast<int>(strlen(line));
  if (len < 6) return 0;

  int sp1 = find_text(line, " ");
  int sp2 = -1;
  if (sp1 < 0) {
    ALOGW("Malford packet(not found space1)");
  } else {
    int rel = find_text(line + sp1 + 1, " ");
    if (rel < 0) ALOGW("Malford packet(not found space2)");
    else sp2 = sp1 + 1 + rel;
  }
  char first[kBufSize], second[kBufSize], third[kBufSize];
  first[0] = second[0] = third[0] = 0;
  if (sp1 >= 0) copy_range(first, line, 0, sp1 - 1);
  else copy_range(first, line, 0, len - 1);
  if (sp1 >= 0) copy_range(second, line, sp1 + 1, (sp2 >= 0 ? sp2 : len) - 1);
  if (sp2 >= 0) copy_range(third, line, sp2 + 1, len - 1);

  memset(packet, 0, sizeof *packet);
  if (find_text(first, "RTSP/1.0") >= 0) {
    int32_t code = 0;
    parse_decimal(second, &code);
    if (code < 100 || code > 999) {
      ALOGE("mStatusCode error");
      stop_wfd_source();
      return -1;
    }
    packet->status_code = code;
    strcpy(packet->status_line, line);
    packet->is_response = 1;
  } else if (find_text(third, "RTSP/1.0") >= 0) {
    strcpy(packet->request_line, line);
    packet->is_response = 0;
  } else {
    strcpy(packet->status_line, line);
    packet->is_response = 1;
    packet->status_code = 0;
  }

  int last = -1;
  for (;;) {
    if (!receive_line(line, sock)) {
      ALOGE("receiveLine failed line");
      stop_wfd_source();
      return -1;
    }
    if (line[0] == 0) break;
    RTSP_DEBUG("      '%s'", line);
    if (line[0] == ' ' || line[0] == '\t') {
      if (last < 0) {
        ALOGE("[QVR_WFD_SOU] First line cannot be a continuation of the previous one.");
        stop_wfd_source();
        return -1;
      }
      char* v = packet->headers[last].value;
      if (strlen(v) + strlen(line) > kBufSize - 1) {
        ALOGE("[QVR_WFD_SOU] header value longer than %d characters", kBufSize - 1);
        stop_wfd_source();
        return -1;
      }
      strcat(v, line);
      continue;
    }
    int colon = find_text(line, ":");
    if (colon < 0) {
      ALOGE("[QVR_WFD_SOU] Malformed header line.");
      stop_wfd_source();
      return -1;
    }
    if (last + 1 >= kMaxHeaders) {
      ALOGE("[QVR_WFD_SOU] more than %d header lines", kMaxHeaders);
      stop_wfd_source();
      return -1;
    }
    last++;
    WfdRtspHeader& h = packet->headers[last];
    if (colon > 0) copy_range(h.name, line, 0, colon - 1);
    else h.name[0] = 0;
    trim_one_blank(h.name);
    to_lower_ascii(h.name);
    copy_range(h.value, line, colon + 1, static_cast<int>(strlen(line)) - 1);
    RTSP_DEBUG("[QVR_WFD_SOU] key : %s, value = %s, lastDictIndex = %d", h.name, h.value, last);
  }

  if (const char* cl = packet_header(packet, "content-length")) {
    // Bounded before use: no number, negative or beyond the buffer.
    const char* p = cl;
    while (*p == ' ' || *p == '\t') p++;
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    while (end && (*end == ' ' || *end == '\t')) end++;
    if (end == p || (end && *end) || errno != 0 || v < 0 || v > kBufSize - 1) {
      ALOGE("[QVR_WFD_SOU] bad content length '%s'", cl);
      stop_wfd_source();
      return -1;
    }
    packet->body_length = static_cast<int32_t>(v);
  }
  if (packet->body_length != 0) {
    if (read_bytes(packet->body, packet->body_length, sock, false) != 0) {
      ALOGE("content receive error");
      stop_wfd_source();
      return -1;
    }
    RTSP_DEBUG("[QVR_WFD_SOU] Content :\r\n'%s'", packet->body);
  }
  return 1;
}

// ---------------------------------------------------------------- sending

void send_rtsp_message(int sock, char* text, int is_request, const WFDRTSPPacket* received) {
  Session& s = session();
  int32_t cseq = 0;
  if (is_request) {
    cseq = s.cseq_counter++;
  } else {
    const char* v = received ? packet_header(received, "cseq") : nullptr;
    if (v) {
      parse_decimal(v, &cseq);
    } else {
      ALOGW("[QVR_WFD_SOU] request without CSeq, answered with CSeq 0");
    }
  }
  int pos = find_text(text, "\r\n\r\n");
  char line[32];
  snprintf(line, sizeof line, "CSeq: %d", cseq);
  if (pos < 0 || !insert_text(text, line, pos + 2)) {
    ALOGE("[QVR_WFD_SOU] message does not fit, not sent");
    stop_wfd_source();
    return;
  }
  RTSP_DEBUG("[QVR_WFD_SOU] Send Message start");
  RTSP_DEBUG("'%s'", text);
  RTSP_DEBUG("[QVR_WFD_SOU] Send Message end");
  size_t len = strlen(text);
  // Written by flush_rtsp_output once the caller let go of the session lock.
  (void)sock;
  s.outbox.append(text, len);
  if (is_request) {
    RTSP_DEBUG("This message is request so add function. call");
    RtspPendingRequest& r = s.ring[s.ring_index];
    r.cseq = cseq;
    r.length = static_cast<int32_t>(len);
    copy_range(r.text, text, 0, static_cast<int>(len) - 1);
    s.ring_index = (s.ring_index + 1) % kRingSize;
    RTSP_DEBUG("add function. end i = %d", -1);
  }
}

namespace {

enum class WriteResult { kDone, kClosed, kFailed, kTimedOut };

// All of bytes on fd, waiting for room through the clock seam until the
// deadline (monotonic ns of the seam).
WriteResult write_with_deadline(int fd, const std::string& bytes, int64_t deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t w = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w == 0) return WriteResult::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteResult::kFailed;
    int64_t left = deadline - hu_clock_monotonic_ns();
    if (left <= 0) return WriteResult::kTimedOut;
    pollfd p{fd, POLLOUT, 0};
    if (hu_dev_poll(&p, 1, static_cast<int>((left + 999999) / 1000000)) < 0 && errno != EINTR)
      return WriteResult::kFailed;
  }
  return WriteResult::kDone;
}

}  // namespace

void flush_rtsp_output(bool wait, int deadline_ms) {
  Session& s = session();
  // Another thread writing takes these bytes too: it looks at the outbox
  // under the session lock before it lets go of the writer's lock.
  if (wait) {
    pthread_mutex_lock(&s.write_mu);
  } else if (pthread_mutex_trylock(&s.write_mu) != 0) {
    return;
  }
  for (;;) {
    pthread_mutex_lock(&s.mu);
    if (s.outbox.empty() || s.conn_fd <= 0) {
      s.outbox.clear();
      pthread_mutex_unlock(&s.write_mu);
      pthread_mutex_unlock(&s.mu);
      return;
    }
    std::string bytes;
    bytes.swap(s.outbox);
    uint32_t stops = s.stops;
    // A descriptor of our own: a stop meanwhile shuts the socket down (the
    // write then fails at once) but cannot hand its number to a new sink.
    int fd = fcntl(s.conn_fd, F_DUPFD_CLOEXEC, 0);
    pthread_mutex_unlock(&s.mu);
    WriteResult r = fd < 0 ? WriteResult::kFailed
                           : write_with_deadline(fd, bytes, hu_clock_monotonic_ns() + deadline_ms * 1000000LL);
    int e = errno;
    if (fd >= 0) close(fd);
    if (r == WriteResult::kDone) continue;
    pthread_mutex_lock(&s.mu);
    if (s.stops == stops) {
      if (r == WriteResult::kClosed) ALOGE("Server unexpectedly closed the connection <send>.");
      else if (r == WriteResult::kTimedOut) ALOGE("[QVR_WFD_SOU] the sink took nothing for %d ms, dropped", deadline_ms);
      else ALOGE("Error sending rtsp request. errno %d (%s)", e, strerror(e));
      stop_wfd_source();
    }
    pthread_mutex_unlock(&s.mu);
  }
}

}  // namespace wfd
