// The Wi-Fi Display session of wfdsourced: negotiation with the sink, the
// session steps, the keep-alive and the head unit's commands.
#define LOG_TAG "WFD_Source"
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <log/log.h>
#include <media/AudioSystem.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wfd_session_internal.h"

namespace wfd {

hu::RepeatSummary& steady_lines() {
  // Built on the first call and shared by the threads of the session. stop_wfd_source flushes it,
  // so what was noted for one sink does not run on into the next sink's session.
  static hu::RepeatSummary lines(ANDROID_LOG_INFO, LOG_TAG, [] {
    hu::RepeatSummary::Options o;
    o.noun = "RTSP lines";
    o.debug_property = "wfdsrc.debug";
    return o;
  }());
  return lines;
}

namespace {

constexpr unsigned long kWdmaCapture = 0x9003;
constexpr const char* kWdmaPath = "/dev/wdma";
constexpr const char* kCommandProperty = "qvr.wifi.display.command";

// What the source writes into the command property (an answer, the sink's
// play or pause) shares it with the application's commands, so it is not
// written again over a later one; a failure is logged, then counted.
void set_command(const char* value) {
  // The log object is never deleted, so a thread that still sets the command while the process
  // exits finds it intact.
  static hu::RepeatLog& failures = *new hu::RepeatLog(ANDROID_LOG_ERROR, LOG_TAG, nullptr, 60000);
  if (property_set(kCommandProperty, value) == 0) {
    failures.ok();
    return;
  }
  failures.fail("[QVR_WFD_SOU] cannot set %s to %s: %s", kCommandProperty, value, strerror(errno));
}

struct SourceVideoRow {
  // choose_wfd_capabilities reads w[0], w[4] and w[6]. A CEA mask of 0x21 has bit 0, taken as
  // 640x480, and bit 5 (0x20), taken as 1280x720. Bit 0 of w[6], set in the third row alone,
  // stands for 800x480.
  uint32_t w[11];
};
// Profile, -, -, -, CEA mask, -, HH mask, ...; a row with profile 0 ends it.
constexpr SourceVideoRow kSourceVideoCaps[4] = {
    {{1, 4, 0, 0, 0x21, 0, 0, 0, 0, 0, 0}},
    {{1, 2, 0, 0, 0x21, 0x105, 0, 0, 0, 0, 0}},
    {{1, 1, 0, 0, 0x21, 0x105, 1, 0, 0, 0, 0}},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

// Milliseconds of the monotonic clock, kept modulo 2^32: the keep-alive
// time-out is a span, which no setting of the wall clock may move.
uint32_t now_ms() {
  // Spans are taken by unsigned subtraction, which stays right across the wrap after about 49.7
  // days: 0x00000010 minus 0xFFFFFFF0 is 0x20, or 32 ms. This holds as long as the span itself is
  // shorter than one wrap.
  return static_cast<uint32_t>(static_cast<uint64_t>(hu_clock_monotonic_ns() / 1000000));
}

bool property_is_true(const char* name) {
  char v[PROPERTY_VALUE_MAX];
  property_get(name, v, "");
  // "TRUE" and "True" count as well as "true", but of the numbers just "1" does: "01" or "2" reads
  // as false.
  return strcasecmp(v, "true") == 0 || strcmp(v, "1") == 0;
}

// Queues under the session lock (flush_rtsp_output writes it after the lock
// is released); false when the message stopped the session.
bool send_msg(char* text, int is_request, const WFDRTSPPacket* received = nullptr) {
  Session& s = session();
  // stop_wfd_source adds one to stops, so an unchanged count after the send means the session is
  // still up. Callers set their next state only on true; otherwise they would overwrite
  // WFD_ST_STOPPED, which tells the RTSP thread to wait for a new sink.
  uint32_t before = s.stops;
  send_rtsp_message(s.conn_fd, text, is_request, received);
  return s.stops == before;
}

// ------------------------------------------------------------ value parsers

void parse_audio_codecs(char* text) {
  Session& s = session();
  memset(s.sink_audio, 0, sizeof s.sink_audio);
  int start = 0, end = 0, n = 0;
  char tok[kBufSize];
  // An entry is three tokens: name, modes, latency. In "LPCM 00000002 00, AAC 00000001 00" the
  // comma at the end of the first latency token asks for another round, and its absence after the
  // second ends the loop. An unknown codec has its tokens consumed but takes no slot, since n
  // counts stored entries, at most five.
  while (n < 5) {
    tok[0] = 0;
    next_token(&start, &end, text, tok);
    if (!tok[0]) break;
    int32_t codec = 0;
    if (strcmp(tok, "LPCM") == 0) codec = WFD_CODEC_LPCM;
    else if (strcmp(tok, "AAC") == 0) codec = WFD_CODEC_AAC;
    else if (strcmp(tok, "AC3") == 0) codec = WFD_CODEC_AC3;
    else ALOGW("[QVR_WFD_SOU] unknown audio codec '%s'", tok);
    uint32_t modes = 0, latency = 0;
    tok[0] = 0;
    next_token(&start, &end, text, tok);
    parse_hex(&modes, tok, 8);
    tok[0] = 0;
    next_token(&start, &end, text, tok);
    parse_hex(&latency, tok, 2);
    if (codec != 0) s.sink_audio[n++] = {codec, modes, latency};
    size_t l = strlen(tok);
    if (l == 0 || tok[l - 1] != ',') break;
  }
}

void parse_video_formats(char* text) {
  Session& s = session();
  memset(s.sink_video, 0, sizeof s.sink_video);
  int start = 0, end = 0;
  char tok[kBufSize];
  // Reads the next token as a hex number. The token is cleared first, so that when the text runs
  // out the field before it is not read a second time.
  auto hex = [&](int digits) {
    uint32_t v = 0;
    tok[0] = 0;
    next_token(&start, &end, text, tok);
    parse_hex(&v, tok, digits);
    return v;
  };
  tok[0] = 0;
  next_token(&start, &end, text, tok);
  // "none" leaves the table as zeroed above. choose_wfd_capabilities then finds no format in it,
  // build_M4_request fails and the session ends.
  if (find_text(tok, "none") >= 0) {
    ALOGI("[QVR_WFD_SOU] Video Not support!!");
    return;
  }
  uint32_t native = 0;
  parse_hex(&native, tok, 2);
  s.sink_video[0].native = native;
  s.sink_video[0].frame_rate_control_support = hex(2);  // preferred display mode, overwritten below
  // The native and preferred mode fields stand once before the entries; from here on the fields
  // repeat for up to five entries. Entries that are not filled keep profile 0, which is where
  // choose_wfd_capabilities stops reading.
  for (int i = 0; i < 5; i++) {
    WfdSinkVideoEntry& e = s.sink_video[i];
    e.profile = hex(2);
    e.level = hex(2);
    e.cea = hex(8);
    e.vesa = hex(8);
    e.hh = hex(8);
    e.latency = hex(2);
    e.min_slice_size = hex(4);
    e.slice_enc_params = hex(4);
    e.frame_rate_control_support = hex(2);
    // With a zero here the two maximum sizes stay 0, and whatever tokens the entry still holds are
    // skipped by the search for the comma below.
    if (e.frame_rate_control_support != 0) {
      e.max_hres = hex(4);
      e.max_vres = hex(4);
    }
    // The offset is checked before text + end is formed. find_text counts from there, so with end
    // at 60 and a comma 12 characters on, end becomes 73, the character after the comma.
    int comma = end < kBufSize - 1 ? find_text(text + end, ",") : -1;
    if (comma < 0) break;
    end += comma + 1;
  }
}

void parse_trigger(char* text) {
  Session& s = session();
  // None of the four words contains another, so the order of the tests does not decide the result.
  // A text with none of them leaves the earlier trigger code as it was.
  if (find_text(text, "SETUP") >= 0) s.trigger_code = WFD_TRIGGER_SETUP;
  else if (find_text(text, "PAUSE") >= 0) s.trigger_code = WFD_TRIGGER_PAUSE;
  else if (find_text(text, "TEARDOWN") >= 0) s.trigger_code = WFD_TRIGGER_TEARDOWN;
  else if (find_text(text, "PLAY") >= 0) s.trigger_code = WFD_TRIGGER_PLAY;
  else ALOGE("[QVR_WFD_SOU] Trigger Method parse Error!!");
}

void parse_presentation_url(char* text) {
  Session& s = session();
  int start = 0, end = 0;
  char tok[kBufSize];
  tok[0] = 0;
  next_token(&start, &end, text, tok);
  // The first URL is read just to step over it. Clearing the token keeps it from being taken for
  // the second one when the value holds a single URL.
  tok[0] = 0;
  next_token(&start, &end, text, tok);
  // A URL cut short would be a wrong one: kept whole or not at all.
  if (!insert_text(s.secondary_url, tok, static_cast<int>(strlen(s.secondary_url))))
    ALOGE("[QVR_WFD_SOU] presentation URL does not fit, not kept");
}

// A UDP port number 0-65535; -1 for anything else (never narrowed).
int32_t port_number(const char* text) {
  while (*text == ' ' || *text == '\t') text++;
  // The first character must be a digit because strtoul would also take a sign and turn "-1" into
  // a huge number.
  if (*text < '0' || *text > '9') return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  // A blank, ';' or '-' may follow the number, so the range "19000-19001" gives 19000, while
  // "19000x" and "65536" both give -1. errno is cleared before the call because strtoul sets it on
  // overflow but does not reset it on success.
  if (errno != 0 || v > 65535 || (end && *end && *end != ' ' && *end != ';' && *end != '-')) return -1;
  return static_cast<int32_t>(v);
}

void parse_rtp_ports(char* text) {
  Session& s = session();
  int start = 0, end = 0;
  char tok[kBufSize];
  tok[0] = 0;
  // The first token, the transport profile, is dropped and the two ports follow:
  // "RTP/AVP/UDP;unicast 19000 0 mode=play" stores 19000 and 0. A second port of 0 is no obstacle,
  // as transport_ports_valid looks at the first one.
  next_token(&start, &end, text, tok);
  for (int i = 0; i < 2; i++) {
    tok[0] = 0;
    next_token(&start, &end, text, tok);
    int32_t port = port_number(tok);
    if (port < 0) {
      ALOGE("[QVR_WFD_SOU] RTP port '%s' is not a port number (0-65535)", tok);
      port = 0;  // no usable port: SETUP is refused
    }
    s.sink_rtp_ports[i] = port;
  }
}

// The sink's RTP port from its capabilities, and the client port of the
// SETUP's Transport header when it names one, are ports 1-65535.
bool transport_ports_valid(const WFDRTSPPacket* packet) {
  const Session& s = session();
  if (s.sink_rtp_ports[0] < 1) return false;
  const char* t = packet_header(packet, "transport");
  const char* cp = t ? strstr(t, "client_port=") : nullptr;
  // The header's port is checked but not kept: the RTP session is set up with the port from the
  // sink's capabilities. A header that is absent or names no client port leaves the decision to
  // that stored port alone.
  return !cp || port_number(cp + strlen("client_port=")) >= 1;
}

// ------------------------------------------------------------ value builders

void append(char* text, const char* more) { strncat(text, more, kBufSize - 1 - strlen(text)); }

// Writes the choice made by choose_wfd_capabilities in the order that parse_audio_codecs reads:
// name, modes in eight hex digits, latency in two. build_M4_request turns down a codec of 0 before
// it gets here.
void build_audio_codecs(char* text) {
  Session& s = session();
  ALOGI("[QVR_WFD_SOU] setAudioCodecParam  %d", s.audio.codec);
  switch (s.audio.codec) {
    case WFD_CODEC_LPCM: append(text, "LPCM"); break;
    case WFD_CODEC_AAC: append(text, "AAC"); break;
    case WFD_CODEC_AC3: append(text, "AC3"); break;
    default:
      ALOGE("[QVR_WFD_SOU] setAudioCodecParam error!! %d set Audio Codec is none.", s.audio.codec);
      append(text, "none");
  }
  char hex[16];
  append(text, " ");
  format_hex(s.audio.modes, hex, 8);
  append(text, hex);
  append(text, " ");
  format_hex(s.audio.latency, hex, 2);
  append(text, hex);
}

void build_video_formats(char* text) {
  const WfdVideoFormatChoice& v = session().video;
  // The order of this table is the order on the wire, the same one parse_video_formats reads. The
  // digits give the width of each field, so a row moved or resized here shifts the meaning of what
  // follows it.
  const struct {
    uint32_t value;
    int digits;
  } fields[] = {{v.native, 2},  {v.preferred_display_mode, 2}, {v.profile, 2},
                {v.level, 2},   {v.cea, 8},                    {v.vesa, 8},
                {v.hh, 8},      {v.latency, 2},                {v.min_slice_size, 4},
                {v.slice_enc_params, 4}, {v.frame_rate_control, 2}};
  char hex[16];
  bool first = true;
  for (const auto& f : fields) {
    if (!first) append(text, " ");
    first = false;
    format_hex(f.value, hex, f.digits);
    append(text, hex);
  }
  // These stand where the parser has the maximum horizontal and vertical size.
  append(text, " none none");
}

void build_trigger(char* text) {
  switch (session().trigger_code) {
    case WFD_TRIGGER_SETUP: append(text, "SETUP"); break;
    case WFD_TRIGGER_PAUSE: append(text, "PAUSE"); break;
    case WFD_TRIGGER_TEARDOWN: append(text, "TEARDOWN"); break;
    case WFD_TRIGGER_PLAY: append(text, "PLAY"); break;
    default: ALOGE("[QVR_WFD_SOU] Trigger Method make Error!!");
  }
}

// Never used by a message (M4 writes the URL itself): the connection's URL.
void build_presentation_url(char* text) { append(text, session().presentation_url); }

void build_rtp_ports(char* text) {
  char v[96];
  snprintf(v, sizeof v, "RTP/AVP/UDP;unicast %d %d mode=play", session().sink_rtp_ports[0],
           session().sink_rtp_ports[1]);
  append(text, v);
}

struct WfdParameterEntry {
  char name[128];
  // 0 makes dispatch_wfd_parameter answer "none". With 1 a null builder or parser is allowed: the
  // name counts as known and nothing is done, as for wfd_idr_request.
  int32_t supported;
  void (*builder)(char*);
  void (*parser)(char*);
};

// Looked up by exact name, so letter case matters. The rows with an empty name are skipped by the
// lookup and match nothing.
const WfdParameterEntry wfd_parameter_table[20] = {
    {"wfd_audio_codecs", 1, build_audio_codecs, parse_audio_codecs},
    {"wfd_video_formats", 1, build_video_formats, parse_video_formats},
    {"wfd_3d_video_formats", 0, nullptr, nullptr},
    {"wfd_display_edid", 0, nullptr, nullptr},
    {"wfd_coupled_sink", 0, nullptr, nullptr},
    {"wfd_trigger_method", 1, build_trigger, parse_trigger},
    {"wfd_presentation_URL", 1, build_presentation_url, parse_presentation_url},
    {"wfd_client_rtp_ports", 1, build_rtp_ports, parse_rtp_ports},
    {"wfd_route", 0, nullptr, nullptr},
    {"wfd_I2C", 0, nullptr, nullptr},
    {"wfd_av_format_change_timing", 0, nullptr, nullptr},
    {"wfd_preferred_display_mode", 0, nullptr, nullptr},
    {"wfd_uibc_setting", 0, nullptr, nullptr},
    {"wfd_uibc_capability", 0, nullptr, nullptr},
    {"wfd_connector_type", 0, nullptr, nullptr},
    {"wfd_standby_resume_capability", 0, nullptr, nullptr},
    {"wfd_standby", 0, nullptr, nullptr},
    {"wfd_idr_request", 1, nullptr, nullptr},
    {"", 0, nullptr, nullptr},
    {"", 0, nullptr, nullptr},
};

// ------------------------------------------------------------ pipeline

bool start_wfd_pipeline(const WFDRTSPPacket* packet) {
  Session& s = session();
  // Runs on the sink's answer to M4. The order matters: the capture size has to come back from the
  // device before the pipeline is initialised, because both travel in s.config. Any failure
  // returns false, and the caller then ends the session.
  if (packet->status_code != 200) return false;
  int fd = hu_dev_open(kWdmaPath, O_RDWR);
  if (fd <= 0) {
    ALOGE("can't open[%s] ", kWdmaPath);
    // Descriptor 0 is treated as a failed open, yet it is open, so it is closed before leaving.
    if (fd == 0) hu_dev_close(fd);
    return false;
  }
  // The request goes both ways: the chosen output size goes in at [2] and [3], for instance 1280
  // and 720, and the capture size is read back from [0] and [1].
  uint32_t req[8] = {0, 0, static_cast<uint32_t>(s.config.output_width),
                     static_cast<uint32_t>(s.config.output_height), 0, 0, 0, 0};
  if (hu_dev_ioctl(fd, kWdmaCapture, req) < 0) {
    ALOGE(" QVR_WDMA_IOCTRL Error !!!!");
    hu_dev_close(fd);
    return false;
  }
  s.config.capture_width = static_cast<int32_t>(req[0]);
  s.config.capture_height = static_cast<int32_t>(req[1]);
  s.config.video_bitrate = 4194304;
  s.config.key_frame_interval = 15;
  // The session runs audio at 48000, which also replaces the 44100 that choose_wfd_capabilities
  // put into the configuration. The forced rate is global to the audio system, so stop_wfd_source
  // sets it back to 44100.
  android::AudioSystem::setForceSamplingRate(48000);
  s.config.channel_count = 2;
  s.config.sample_rate = 48000;
  s.config.audio_bitrate = 64000;
  const int32_t r = QVR_WFD_SOURCE_Init(&s.config);
  // The device stays open across the init and is closed before the result is judged, so success
  // and failure both release it.
  hu_dev_close(fd);
  if (r != 0) {
    // No graph to stream from: the session ends (its stop takes down what
    // the init left).
    ALOGE("[QVR_WFD_SOU] pipeline init failed (0x%x)", static_cast<unsigned>(r));
    return false;
  }
  return true;
}

// ------------------------------------------------------------ answers

bool parse_M1_response(const WFDRTSPPacket* packet) {
  const char* pub = packet_header(packet, "public");
  // A sink that sends no Public header is let through with a warning. One that sends it must name
  // all three items, or the session ends.
  if (!pub) {
    ALOGW("%s error", "bool parse_M1_response(WFDRTSPPacket)");
    return true;
  }
  ALOGI("[QVR_WFD_SOU] M1 response %s", pub);
  return strstr(pub, "org.wfa.wfd1.0") && strstr(pub, "GET_PARAMETER") && strstr(pub, "SET_PARAMETER");
}

// Tells which message a stored request was and returns its number (1, 3, 4, 5 or 16), or 0 for
// none of these. The method is tested before the body because wfd_video_formats occurs in both M3
// and M4. A change to the text of a build_* request has to keep the words searched for here.
int classify_rtsp_request(const char* text) {
  if (strstr(text, "OPTION")) return 1;
  if (strstr(text, "GET_PARAMETER")) {
    if (strstr(text, "wfd_video_formats")) return 3;
    if (strstr(text, "Session:")) return 16;
    return 0;
  }
  if (strstr(text, "SET_PARAMETER")) {
    if (strstr(text, "wfd_video_formats")) return 4;
    if (strstr(text, "wfd_trigger_method")) return 5;
  }
  return 0;
}

void response_failed(const char* why) {
  // Pass null when the cause has been logged already. The session lock must be held, and
  // afterwards the session is stopped, so a caller must not set a state any more.
  if (why) ALOGE("%s", why);
  ALOGE("client response message parse failed");
  stop_wfd_source();
}

// ------------------------------------------------------------ threads

void keepalive_turn() {
  Session& s = session();
  char cmd[PROPERTY_VALUE_MAX];
  // The head unit's commands are polled here, once per turn, with the session lock held by
  // Keep_alive_thread. The default "0" matches none of the commands.
  property_get(kCommandProperty, cmd, "0");
  char msg[kBufSize];
  if (strcmp(cmd, "disconnect") == 0) {
    // The property still reads "disconnect" on the next turn, half a second later. The state set
    // after the send keeps that turn from sending the trigger again.
    if (s.state != WFD_ST_TEARDOWN_SENT && s.conn_fd > 0) {
      ALOGI("[QVR_WFD_SOU] Wait for reconnection.....");
      s.trigger_code = WFD_TRIGGER_TEARDOWN;
      build_M5_trigger(msg);
      if (send_msg(msg, 1)) {
        ALOGI("[QVR_WFD_SOU] M5 request send end(TEARDOWN Trigger)");
        s.state = WFD_ST_TEARDOWN_SENT;
      }
    }
  } else if (strcmp(cmd, "pause") == 0) {
    // The trigger just asks the sink to pause. The pipeline is paused when the sink's own PAUSE
    // request arrives in process_client_request.
    if (s.state == WFD_ST_PLAYING) {
      s.trigger_code = WFD_TRIGGER_PAUSE;
      build_M5_trigger(msg);
      if (send_msg(msg, 1)) ALOGI("[QVR_WFD_SOU] M5 request send end(PAUSE Trigger)");
      // Replacing the command ends it: with "pause" left in place and the state still
      // WFD_ST_PLAYING, each turn would send another trigger. "resuming" below does the same for
      // resume.
      set_command("pausing");
    }
  } else if (strcmp(cmd, "resume") == 0) {
    if (s.state == WFD_ST_PAUSED) {
      s.trigger_code = WFD_TRIGGER_PLAY;
      build_M5_trigger(msg);
      if (send_msg(msg, 1)) ALOGI("[QVR_WFD_SOU] M5 request send end(PLAY Trigger)");
      set_command("resuming");
    }
  }
  // Closed until the time-out decision below is made; process_client_response waits while it is 0.
  s.gate = 0;
  if (s.state == WFD_ST_PLAYING || s.state == WFD_ST_PAUSED) {
    uint32_t now = now_ms();
    // The time runs from PLAY or from the last M16 sent. With PLAY at 0 s, the first M16 goes out
    // just after 15 s, and if it stays unanswered the session is stopped just after 35 s. Without
    // the test of answered, a silent sink would get M16 after M16, each moving the time-out
    // further away.
    if (s.answered == 1 && now - s.last_keepalive > 15000) {
      build_M16_keepalive(msg);
      if (send_msg(msg, 1)) {
        s.answered = 0;
        s.last_keepalive = now;
        steady_lines().note(ANDROID_LOG_INFO, LOG_TAG, "M16 sent", "", 0,
                            "[QVR_WFD_SOU]: Send %dth' keep-alive check M16", static_cast<int>(s.keepalive_count));
        s.keepalive_count++;
      }
    }
    // The state is tested again because sending M16 may itself have stopped the session. An M16
    // sent in this turn cannot time out in it, as its span is 0.
    if ((s.state == WFD_ST_PLAYING || s.state == WFD_ST_PAUSED) && s.answered == 0 &&
        now - s.last_keepalive > 20000) {
      ALOGE("[QVR_WFD_SOU] M16 timeout !! Wait for reconnection.....");
      stop_wfd_source();
    }
  }
  s.gate = 1;
  // Counted under the lock at the end of a turn, so that a reader of keepalive_turns can tell that
  // a whole turn has passed. The broadcast wakes a response handler that waits at the gate.
  s.keepalive_turns++;
  pthread_cond_broadcast(&s.cv);
}

void* Keep_alive_thread(void*) {
  Session& s = session();
  s.keepalive_running = true;
  pthread_mutex_lock(&s.mu);
  // The RTSP thread may start it again after a failed start: a stop of
  // both ends it whichever flag it saw.
  while (s.keepalive_run == 1 && s.rtsp_run == 1) {
    keepalive_turn();
    if (!s.outbox.empty()) {
      // The lock is given up while the queue is written to the socket, so the other thread can use
      // the session meanwhile. The loop condition and the next turn read its state afresh.
      pthread_mutex_unlock(&s.mu);
      flush_rtsp_output();
      pthread_mutex_lock(&s.mu);
    }
    // The deadline is fixed once, before the wait. The condition variable is also signalled for
    // other reasons, and such a wake must not stretch the 500 ms between turns.
    int64_t deadline = hu_clock_monotonic_ns() + 500 * 1000000LL;
    s.keepalive_sleeping = true;
    while (s.keepalive_run == 1 && s.rtsp_run == 1 && hu_clock_monotonic_ns() < deadline)
      hu_cond_wait_until(&s.cv, &s.mu, deadline);
    s.keepalive_sleeping = false;
  }
  s.keepalive_running = false;
  pthread_cond_broadcast(&s.cv);
  pthread_mutex_unlock(&s.mu);
  return nullptr;
}

int start_keepalive_thread(bool quiet);

// A session needs the keep-alive thread (its checks, the head unit's
// commands): one that could not start is tried again for each sink, and a
// sink that comes while it cannot start is closed at once. The first
// refusal is logged, the rest counted into the line that ends them.
bool keepalive_ready() {
  Session& s = session();
  if (s.keepalive_thread_started) return true;
  pthread_mutex_lock(&s.mu);
  // A failed start has set this flag to 0, so it is raised again before the retry. Doing so under
  // the lock and only while rtsp_run is 1 keeps it from undoing a shutdown.
  if (s.rtsp_run == 1) s.keepalive_run = 1;
  pthread_mutex_unlock(&s.mu);
  if (s.rtsp_run == 1 && start_keepalive_thread(true) == 1) {
    ALOGI("[QVR_WFD_SOU] keep-alive thread started; %u sinks were refused without it", s.keepalive_refusals);
    s.keepalive_refusals = 0;
    return true;
  }
  // The old value decides, so just the first refusal in a row is logged. After three refusals the
  // count is 3, which the line for the successful start reports before it is reset.
  if (s.keepalive_refusals++ == 0)
    ALOGE("[QVR_WFD_SOU] no keep-alive thread: sink refused (the next ones too until it starts)");
  pthread_mutex_lock(&s.mu);
  // Closes the connection just accepted and sets WFD_ST_STOPPED, which sends the RTSP thread back
  // to wait for the next sink.
  stop_wfd_source();
  pthread_mutex_unlock(&s.mu);
  return false;
}

void* Message_handle_thread(void*) {
  Session& s = session();
  s.keepalive_refusals = 0;
  // The result is not needed here: when the start fails, keepalive_ready tries again as soon as a
  // sink has connected.
  start_check_keepAlive();
  auto packet = std::make_unique<WFDRTSPPacket>();
  char msg[kBufSize];
  while (s.rtsp_run == 1) {
    pthread_mutex_lock(&s.mu);
    int32_t st = s.state;
    pthread_mutex_unlock(&s.mu);
    // Both states mean that there is no sink, at the start or after a stop. The wait for one is
    // done without the lock, and a negative result ends this thread.
    if (st == WFD_ST_INIT || st == WFD_ST_STOPPED) {
      if (setup_rtsp_connection() < 0) break;
      if (!keepalive_ready()) continue;
      pthread_mutex_lock(&s.mu);
      // The source speaks first: M1 is queued under the lock and written after it is released. The
      // rest of the negotiation is driven by what the sink sends, in the two process_client_*
      // functions.
      build_M1_request(msg);
      if (send_msg(msg, 1)) s.state = WFD_ST_M1_SENT;
      pthread_mutex_unlock(&s.mu);
      flush_rtsp_output();
    }
    pthread_mutex_lock(&s.mu);
    int fd = s.conn_fd;
    pthread_mutex_unlock(&s.mu);
    if (fd <= 0) continue;
    pollfd p{fd, POLLIN, 0};
    // Waits without the lock, so the keep-alive thread can run its turns. The limit of 5000 ms
    // brings the loop back to its run flag and the session state even when the sink is silent.
    int r = hu_dev_poll(&p, 1, 5000);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    pthread_mutex_lock(&s.mu);
    // The keep-alive thread may have stopped this connection meanwhile; a
    // stop of the source leaves what the sink sent unread.
    if (s.rtsp_run != 1 || s.conn_fd != fd || s.state == WFD_ST_STOPPED || s.state == WFD_ST_INIT) {
      pthread_mutex_unlock(&s.mu);
      continue;
    }
    if (r < 0) {
      ALOGE("timeout - disconnect client");
      stop_wfd_source();
      pthread_mutex_unlock(&s.mu);
      continue;
    }
    // Receiving and handling happen under the lock. The handlers queue their messages, and
    // flush_rtsp_output below writes them once the lock is released.
    int rc = receive_rtsp_message(fd, packet.get());
    if (rc == 1) {
      if (packet->is_response) process_client_response(fd, packet.get());
      else process_client_request(fd, packet.get());
      // The same packet serves for the whole life of the thread. It is zeroed so that no header or
      // body of this message shows up in the next one.
      memset(packet.get(), 0, sizeof *packet);
    }
    bool stop = s.stop_when_sent;
    pthread_mutex_unlock(&s.mu);
    flush_rtsp_output(stop);
    if (stop) {
      pthread_mutex_lock(&s.mu);
      // The lock was free during the flush, so the keep-alive thread may have stopped the session
      // already. The flag and the descriptor are compared again, so that a session is not stopped
      // twice.
      if (s.stop_when_sent && s.conn_fd == fd) stop_wfd_source();
      pthread_mutex_unlock(&s.mu);
    }
  }
  pthread_mutex_lock(&s.mu);
  // listening is 0 while undecided, 1 when the port is listened on and -1 on failure. A thread
  // that ends while it is still 0 has to settle it, or wait_rtsp_listening would have no result to
  // wake up to.
  if (s.listening == 0) s.listening = -1;
  pthread_cond_broadcast(&s.cv);
  pthread_mutex_unlock(&s.mu);
  return nullptr;
}

}  // namespace

Session& session() {
  static Session s;
  return s;
}

void session_lock() { pthread_mutex_lock(&session().mu); }
void session_unlock() { pthread_mutex_unlock(&session().mu); }

int dispatch_wfd_parameter(const char* name, int parse, char* text) {
  // Returns 1 for a supported name, and 0 with "none" appended for the others. The text must be a
  // terminated string in a buffer of kBufSize bytes, because append works out the room left from
  // that size and not from the caller's.
  for (const WfdParameterEntry& row : wfd_parameter_table) {
    if (!row.name[0] || strcmp(row.name, name) != 0) continue;
    if (!row.supported) {
      append(text, "none");
      return 0;
    }
    if (parse && row.parser) row.parser(text);
    if (!parse && row.builder) row.builder(text);
    return 1;
  }
  append(text, "none");
  return 0;
}

// ------------------------------------------------------------ messages

void build_M1_request(char* out) {
  clear_line_buffer(out);
  snprintf(out, kBufSize, "OPTIONS * RTSP/1.0\r\n\r\nRequire: org.wfa.wfd1.0\r\n\r\n");
}

void build_M2_response(char* out) {
  clear_line_buffer(out);
  snprintf(out, kBufSize,
           "RTSP/1.0 200 OK\r\n\r\nPublic: org.wfa.wfd1.0, SETUP, TEARDOWN, PLAY, PAUSE, "
           "GET_PARAMETER, SET_PARAMETER\r\n\r\n");
}

namespace {
// A body that does not fit leaves no message (sending it then stops the
// session) rather than one whose Content-Length promises what is cut off.
bool build_set_parameter(char* out, const char* body) {
  clear_line_buffer(out);
  int n = snprintf(out, kBufSize,
                   "SET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\n\r\nContent-Type: "
                   "text/parameters\r\nContent-Length: %zu\r\n\r\n%s",
                   strlen(body), body);
  // snprintf returns the length the full text would have had. A value equal to kBufSize is already
  // too long, since the terminator takes the last byte.
  if (n < 0 || n >= kBufSize) {
    ALOGE("[QVR_WFD_SOU] SET_PARAMETER body of %zu bytes does not fit", strlen(body));
    clear_line_buffer(out);
    return false;
  }
  return true;
}
}  // namespace

void build_M3_request(char* out) {
  // These are the three parameters whose parsers fill the session when the answer comes.
  // wfd_video_formats has to stay in the list, as classify_rtsp_request knows an M3 by it.
  const char* body = "wfd_video_formats\r\nwfd_audio_codecs\r\nwfd_client_rtp_ports\r\n";
  clear_line_buffer(out);
  snprintf(out, kBufSize,
           "GET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\n\r\nContent-Type: "
           "text/parameters\r\nContent-Length: %zu\r\n\r\n%s",
           strlen(body), body);
}

bool build_M4_request(char* out) {
  Session& s = session();
  ALOGI("[TEST] make M4 request url %s", s.presentation_url);
  clear_line_buffer(out);
  // Works on the tables that parse_M3_response has just filled, so M4 can be built only after the
  // sink's answer to M3.
  choose_wfd_capabilities();
  // Codec 0 and two empty video masks mean that nothing was chosen. out has been cleared by then,
  // and the caller ends the session on false. When both are lacking, the log names audio.
  if (s.audio.codec == 0 || (s.video.cea == 0 && s.video.hh == 0)) {
    ALOGE("[QVR_WFD_SOU] no usable %s format offered by the sink", s.audio.codec == 0 ? "audio" : "video");
    return false;
  }
  // video and audio must start as empty strings because the builders append to them. body needs no
  // such start, since snprintf writes it from the beginning.
  char video[kBufSize] = {}, audio[kBufSize] = {}, body[kBufSize];
  dispatch_wfd_parameter("wfd_video_formats", 0, video);
  dispatch_wfd_parameter("wfd_audio_codecs", 0, audio);
  int n = snprintf(body, sizeof body,
                   "wfd_video_formats: %s\r\nwfd_audio_codecs: %s\r\nwfd_presentation_URL: %s "
                   "none\r\n%s%d %d mode=play\r\n",
                   video, audio, s.presentation_url, "wfd_client_rtp_ports: RTP/AVP/UDP;unicast ",
                   s.sink_rtp_ports[0], s.sink_rtp_ports[1]);
  // The 160 bytes are kept for the request line and headers that build_set_parameter puts in
  // front, which take about 105 characters with a four-digit length.
  if (n < 0 || n >= kBufSize - 160) {
    ALOGE("[QVR_WFD_SOU] M4 does not fit");
    return false;
  }
  return build_set_parameter(out, body);
}

void build_M5_trigger(char* out) {
  char value[kBufSize] = {}, body[kBufSize] = "wfd_trigger_method: ";
  // The word comes from the session's trigger_code, so the caller sets that just before.
  // WFD_TRIGGER_PAUSE, for example, gives "wfd_trigger_method: PAUSE".
  dispatch_wfd_parameter("wfd_trigger_method", 0, value);
  append(body, value);
  append(body, "\r\n\r\n");
  build_set_parameter(out, body);
}

void build_SETUP_response(char* out) {
  Session& s = session();
  clear_line_buffer(out);
  // The session id is the same literal that build_M16_keepalive sends, so the two have to change
  // together. The timeout is the 20 set by initialize_wfd_source, longer than the 15 s after which
  // an M16 falls due.
  snprintf(out, kBufSize,
           "RTSP/1.0 200 OK\r\n\r\nSession: 6B8B4567;timeout=%d\r\nTransport: "
           "RTP/AVP/UDP;unicast;client_port=%d;server_port=%d\r\n\r\n",
           s.setup_timeout, s.sink_rtp_ports[0], s.source_rtp_port);
}

void build_ok_response(char* out) {
  clear_line_buffer(out);
  snprintf(out, kBufSize, "RTSP/1.0 200 OK\r\n\r\n\r\n");
}

void build_error_response(char* out, const char* status) {
  clear_line_buffer(out);
  // status is the code with its reason phrase, such as "455 Method Not Valid in This State".
  snprintf(out, kBufSize, "RTSP/1.0 %s\r\n\r\n\r\n", status);
}

void build_M16_keepalive(char* out) {
  clear_line_buffer(out);
  // The word "Session:" is what classify_rtsp_request tells this request from an M3 by, both being
  // GET_PARAMETER.
  snprintf(out, kBufSize, "GET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\n\r\nSession: 6B8B4567\r\n\r\n");
}

// ------------------------------------------------------------ choices

void choose_wfd_capabilities() {
  Session& s = session();
  // Every sink starts from nothing chosen.
  s.audio = {};
  s.video = {};
  bool lpcm = false, aac = false;
  // LPCM counts only with mode bit 1 (value 2) and AAC only with bit 0 (value 1), the same modes
  // that pick_audio later names. LPCM with modes 1 is therefore passed over.
  for (const WfdSinkAudioEntry& e : s.sink_audio) {
    if (e.codec == WFD_CODEC_LPCM && (e.modes & 2)) lpcm = true;
    if (e.codec == WFD_CODEC_AAC && (e.modes & 1)) aac = true;
  }
  auto pick_audio = [&](int32_t codec, uint32_t modes) {
    s.audio = {codec, modes, 0};
    s.config.audio_codec = codec;
    s.config.sample_rate = 44100;
  };
  // AAC wins when the sink offers both, unless the property asks for LPCM. LPCM modes 3 with AAC
  // modes 1 gives AAC, or LPCM when the property is set. With neither usable the codec stays 0,
  // and build_M4_request gives up.
  if (lpcm && property_is_true("qvr.wfd.LPCM")) {
    ALOGI("Using PCM audio. 1");
    pick_audio(WFD_CODEC_LPCM, 2);
  } else if (lpcm && !aac) {
    ALOGI("Using PCM audio. 2");
    pick_audio(WFD_CODEC_LPCM, 2);
  } else if (aac) {
    ALOGI("Using AAC audio.");
    pick_audio(WFD_CODEC_AAC, 1);
  }

  bool vga = false, hd = false, hh = false;
  // Goes through every pairing of a source row with a sink entry and gathers what both can do.
  // Which of the formats is taken is decided afterwards, so the order of rows and entries has no
  // influence.
  for (const SourceVideoRow& row : kSourceVideoCaps) {
    if (row.w[0] == 0) break;
    for (const WfdSinkVideoEntry& e : s.sink_video) {
      if (e.profile == 0) break;
      // M4 names the row's profile at level 3.1: a format counts only from an
      // entry that offers that profile (and some level).
      if (!(e.profile & row.w[0]) || e.level == 0) continue;
      if (e.cea & row.w[4] & 1) vga = true;
      if (e.cea & row.w[4] & 0x20) hd = true;
      if ((row.w[6] & 1) && (e.hh & 1)) hh = true;
    }
  }
  // Sets one bit in one of the two masks and leaves the other 0, so M4 names a single format. The
  // size goes into s.config, from where start_wfd_pipeline hands it to the capture device.
  auto pick_video = [&](int w, int h, uint32_t cea, uint32_t hhv) {
    s.video.profile = 1;
    s.video.level = 1;
    s.video.cea = cea;
    s.video.hh = hhv;
    s.config.frame_rate = 30;
    s.config.output_width = w;
    s.config.output_height = h;
  };
  // The order is the preference: VGA if the property asks for it, then 720p, then 800x480, and VGA
  // again as the last resort. A sink with a CEA mask of 0x21 and HH bit 0 gets 1280x720, or
  // 640x480 with the property set.
  if (vga && property_is_true("qvr.wfd.VGA")) {
    ALOGI("Using VGA video. 1");
    pick_video(640, 480, 1, 0);
  } else if (hd) {
    ALOGI("Using 720p video.");
    pick_video(1280, 720, 0x20, 0);
  } else if (!hh) {
    if (vga) {
      ALOGI("Using VGA video. 2");
      pick_video(640, 480, 1, 0);
    }
  } else {
    ALOGI("Using HH 800 x 480 video.");
    pick_video(800, 480, 0, 1);
  }
}

int parse_M3_response(const WFDRTSPPacket* packet) {
  Session& s = session();
  // The parsers run just for the parameters that the answer holds. Clearing everything first keeps
  // a parameter the sink left out from showing older values.
  memset(s.sink_audio, 0, sizeof s.sink_audio);
  memset(s.sink_video, 0, sizeof s.sink_video);
  s.sink_rtp_ports[0] = s.sink_rtp_ports[1] = 0;
  int pos = 0, lines = 0;
  int len = packet->body_length;
  // body_length is cut to what a kBufSize buffer holds. This also bounds each line, so the copies
  // into line and name below fit.
  if (len > kBufSize - 1) len = kBufSize - 1;
  while (pos < len && lines < kMaxHeaders) {
    const char* eol = nullptr;
    for (int i = pos; i + 1 < len; i++)
      if (packet->body[i] == '\r' && packet->body[i + 1] == '\n') {
        eol = packet->body + i;
        break;
      }
    if (!eol) break;  // a last line without its end is not taken
    int l = static_cast<int>(eol - (packet->body + pos));
    if (l == 0) break;
    char line[kBufSize], name[kBufSize], value[kBufSize];
    // copy_range takes the index of the last character, not the one after it: a line of 5
    // characters at 10 is copied from 10 to 14. Adding l + 2 then moves on to 17, past the line
    // end.
    copy_range(line, packet->body, pos, pos + l - 1);
    pos += l + 2;
    lines++;
    int colon = find_text(line, ":");
    if (colon >= 0) {
      // A line that starts with a colon has no name. It is handled apart because the range would
      // otherwise end at -1.
      if (colon > 0) copy_range(name, line, 0, colon - 1);
      else name[0] = 0;
      trim_one_blank(name);
      // The names asked for in M3 are lower case in the table, which is matched exactly, so a sink
      // may write them in any case.
      to_lower_ascii(name);
      copy_range(value, line, colon + 1, l - 1);
      if (steady_lines().debug()) ALOGD("[QVR_WFD_SOU] key = %s', value = '%s'", name, value);
    } else {
      strcpy(name, line);
      strcpy(value, " ");
    }
    dispatch_wfd_parameter(name, 1, value);
  }
  return 1;
}

// ------------------------------------------------------------ handlers

void process_client_request(int /*sock*/, const WFDRTSPPacket* packet) {
  Session& s = session();
  const char* line = packet->request_line;
  char msg[kBufSize];
  // The sink's own OPTIONS moves the negotiation on: the M2 answer is queued first and the M3
  // request right behind it, without waiting for the sink in between.
  if (strstr(line, "OPTION")) {
    s.state = WFD_ST_M2_SENDING;
    ALOGI("[QVR_WFD_SOU] M2 response send");
    build_M2_response(msg);
    if (!send_msg(msg, 0, packet)) return;
    s.state = WFD_ST_M2_SENT;
    ALOGI("[QVR_WFD_SOU] M2 response send end");
    build_M3_request(msg);
    ALOGI("[QVR_WFD_SOU] M3 request send");
    if (!send_msg(msg, 1)) return;
    s.state = WFD_ST_M3_SENT;
    ALOGI("[QVR_WFD_SOU] M3 request send end");
  } else if (strstr(line, "SETUP")) {
    if (!transport_ports_valid(packet)) {
      ALOGE("[QVR_WFD_SOU] SETUP refused: sink RTP port %d is not 1-65535", s.sink_rtp_ports[0]);
      build_error_response(msg, "461 Unsupported Transport");
      send_msg(msg, 0, packet);
      return;
    }
    // Kept so that a failed setup can put the state back and the sink may try SETUP again.
    const int32_t before = s.state;
    s.state = WFD_ST_SETUP_RECEIVED;
    if (QVR_WFD_SOURCE_Setup_RTP_Session(&s.config, kSourceRtpPort, s.sink_addr, s.sink_rtp_ports[0]) != 0) {
      // No transport to stream on: the sink hears so, and PLAY stays refused.
      ALOGE("[QVR_WFD_SOU] SETUP refused: no RTP session on port %d to %s:%d", kSourceRtpPort, s.sink_addr,
            s.sink_rtp_ports[0]);
      // A SETUP again drops the session it had: PLAY waits for one that works.
      s.state = before;
      s.setup_done = false;
      build_error_response(msg, "500 Internal Server Error");
      send_msg(msg, 0, packet);
      return;
    }
    build_SETUP_response(msg);
    if (!send_msg(msg, 0, packet)) return;
    s.state = WFD_ST_SETUP_ANSWERED;
    // Set once the answer has been queued without a stop. PLAY and PAUSE are refused until then.
    s.setup_done = true;
    ALOGI("[QVR_WFD_SOU] M6 response send end");
  } else if (strstr(line, "TEARDOWN")) {
    ALOGI("[QVR_WFD_SOU] M8-TEARDOWN Request Parsing");
    build_ok_response(msg);
    if (!send_msg(msg, 0, packet)) return;
    s.stop_when_sent = true;  // the RTSP thread stops once the answer is out
  } else if (strstr(line, "PLAY")) {
    ALOGI("[QVR_WFD_SOU] M7 Request Parsing");
    if (!s.setup_done) {
      ALOGE("[QVR_WFD_SOU] PLAY before SETUP refused");
      build_error_response(msg, "455 Method Not Valid in This State");
      send_msg(msg, 0, packet);
      return;
    }
    // Written before the cases are told apart, so it also replaces the "resuming" left by
    // keepalive_turn. That function does not act on "play".
    set_command("play");
    if (s.state == WFD_ST_PLAYING) {
      // A PLAY sent again: the stream goes on as it is.
      build_ok_response(msg);
      send_msg(msg, 0, packet);
      return;
    }
    // After SETUP the state is WFD_ST_SETUP_ANSWERED, so the first PLAY starts the pipeline here.
    // In WFD_ST_PAUSED, or after the sink has acknowledged a trigger to play, it is a resume,
    // which lifts the pause in the other branch and starts nothing anew.
    if (s.state != WFD_ST_PAUSED && s.state != WFD_ST_TRIGGER_ACKED) {
      s.state = WFD_ST_PLAY_RECEIVED;
      ALOGI("[QVR_WFD_SOU] M7 response send");
      // Each step needs the one before: the first that fails ends the
      // session (its stop takes the graph down) after an error answer.
      const char* failed = nullptr;
      int32_t r = 0;
      if ((r = QVR_WFD_SOURCE_Start()) != 0) failed = "start";
      else if ((r = QVR_WFD_SOURCE_SendVideoInfo()) != 0) failed = "video information";
      else if ((r = QVR_WFD_SOURCE_SendAudioInfo()) != 0) failed = "audio information";
      else if ((r = QVR_WFD_SOURCE_SetRTPSession(s.config.rtp_session)) != 0) failed = "RTP session";
      if (failed) {
        ALOGE("[QVR_WFD_SOU] PLAY failed: pipeline %s (0x%x); session ends", failed, static_cast<unsigned>(r));
        build_error_response(msg, "500 Internal Server Error");
        // stop_wfd_source empties the outbox, so calling it here would drop the error answer just
        // queued. The flag lets the RTSP thread write the answer first and stop afterwards.
        if (send_msg(msg, 0, packet)) s.stop_when_sent = true;
        return;
      }
      build_ok_response(msg);
      if (!send_msg(msg, 0, packet)) return;
      s.state = WFD_ST_PLAYING;
      ALOGI("[QVR_WFD_SOU] M7 response send end");
      // Starts the clock for the first M16, due 15 s from now. answered is set as if a check had
      // just been answered, because keepalive_turn sends none while it is 0.
      s.last_keepalive = now_ms();
      s.answered = 1;
    } else {
      build_ok_response(msg);
      if (!send_msg(msg, 0, packet)) return;
      ALOGI("[QVR_WFD_SOU] Resume Request Recieve");
      QVR_WFD_SOURCE_Pause(0);
      s.state = WFD_ST_PLAYING;
    }
  } else if (strstr(line, "PAUSE")) {
    ALOGI("[QVR_WFD_SOU] Pause Request Recieve");
    if (!s.setup_done) {
      ALOGE("[QVR_WFD_SOU] PAUSE before SETUP refused");
      build_error_response(msg, "455 Method Not Valid in This State");
      send_msg(msg, 0, packet);
      return;
    }
    // "pause" is also a command that keepalive_turn obeys, but only in WFD_ST_PLAYING. The lock is
    // held until the state has become WFD_ST_PAUSED below, so that function sends no trigger in
    // return.
    set_command("pause");
    build_ok_response(msg);
    if (!send_msg(msg, 0, packet)) return;
    QVR_WFD_SOURCE_Pause(1);
    s.state = WFD_ST_PAUSED;
  } else if (strstr(line, "GET_PARAMETER")) {
    // not answered
  } else if (strstr(line, "SET_PARAMETER")) {
    // Just a body that names wfd_idr_request is answered and acted on.
    if (packet->body_length > 0 && strstr(packet->body, "wfd_idr_request")) {
      build_ok_response(msg);
      if (!send_msg(msg, 0, packet)) return;
      QVR_WFD_SOURCE_Video_Recovery();
    }
  }
}

void process_client_response(int /*sock*/, const WFDRTSPPacket* packet) {
  Session& s = session();
  // Stays -1 when the answer carries no CSeq. It then matches no request, and the session ends.
  int32_t cseq = -1;
  if (const char* v = packet_header(packet, "cseq")) parse_decimal(v, &cseq);
  // Never match an answer while the keep-alive thread decides on time-outs.
  while (s.gate == 0 && s.keepalive_running && s.rtsp_run == 1)
    hu_cond_wait_for(&s.cv, &s.mu, 100 * 1000000LL);
  const RtspPendingRequest* req = nullptr;
  // A slot with length 0 is empty. The test is needed because the CSeq counter starts over with
  // each sink, so an old number alone could fit.
  if (cseq >= 0)
    for (const RtspPendingRequest& r : s.ring)
      if (r.length > 0 && r.cseq == cseq) {
        req = &r;
        break;
      }
  if (!req) {
    ALOGE(" process_client_response() do not matching message type");
    response_failed(nullptr);
    return;
  }
  char msg[kBufSize];
  // An answer does not say what it answers, so the text of the request found by its CSeq decides.
  switch (classify_rtsp_request(req->text)) {
    case 1:
      // A good answer to M1 sends nothing further. The next step waits for the sink's own OPTIONS
      // in process_client_request.
      if (!parse_M1_response(packet)) response_failed("[QVR_WFD_SOU] M1 response message parse error!!");
      break;
    case 3:
      parse_M3_response(packet);
      s.state = WFD_ST_M4_SENDING;
      if (!build_M4_request(msg)) {
        response_failed(nullptr);
        break;
      }
      ALOGI("[QVR_WFD_SOU] M4 request send");
      if (!send_msg(msg, 1)) break;
      s.state = WFD_ST_M4_SENT;
      ALOGI("[QVR_WFD_SOU] M4 request send end");
      break;
    case 4:
      // The pipeline is initialised before the sink is told to send SETUP, since the handler of
      // SETUP opens the RTP session on the same s.config.
      if (!start_wfd_pipeline(packet)) {
        response_failed("[QVR_WFD_SOU] M4 response message parse error!!r");
        break;
      }
      s.state = WFD_ST_M5_SENDING;
      s.trigger_code = WFD_TRIGGER_SETUP;
      build_M5_trigger(msg);
      if (!send_msg(msg, 1)) break;
      ALOGI("[QVR_WFD_SOU] M5 request send end(SETUP Trigger)");
      s.state = WFD_ST_M5_SENT;
      break;
    case 5:
      ALOGI("[QVR_WFD_SOU] M5 response parse");
      if (packet->status_code != 200) {
        response_failed("[QVR_WFD_SOU] M5 response message parse error!!r");
        break;
      }
      s.state = WFD_ST_TRIGGER_ACKED;
      ALOGI("[QVR_WFD_SOU] M5 response parse end");
      break;
    case 16:
      steady_lines().note(ANDROID_LOG_INFO, LOG_TAG, "M16 answered", nullptr, 0,
                          "[QVR_WFD_SOU]: Recieve keep-alive check M16 from WFD-Sink");
      // Lets the next M16 go out. last_keepalive is left alone, so the 15 s run from the sending
      // of this one and not from its answer.
      s.answered = 1;
      break;
    default:
      response_failed(" process_client_response() do not matching message type");
  }
}

// ------------------------------------------------------------ lifecycle

void stop_wfd_source() {
  // Call with the session lock held. It ends the session with one sink, not the service: rtsp_run
  // and the listening socket are left as they are, and WFD_ST_STOPPED makes the RTSP thread wait
  // for another sink.
  Session& s = session();
  steady_lines().flush();
  android::AudioSystem::setForceSamplingRate(44100);
  qvr_wfd_source_close_connection(s.conn_fd);
  s.conn_fd = 0;
  s.state = WFD_ST_STOPPED;
  s.cseq_counter = 0;
  s.answered = 0;
  s.ring_index = 0;
  // Requests of an old sink never match a new sink's answers, nor do its
  // ports, its SETUP or its unsent bytes carry over.
  for (RtspPendingRequest& r : s.ring) r.length = 0;
  s.sink_rtp_ports[0] = s.sink_rtp_ports[1] = 0;
  s.setup_done = false;
  s.stop_when_sent = false;
  s.outbox.clear();
  QVR_WFD_SOURCE_Stop(&s.config);
  s.sink_addr[0] = 0;
  s.stops++;
}

void initialize_wfd_source() {
  Session& s = session();
  ALOGI("[QVR_WFD_SOU]: Initialize WFD Source");
  // Has to run before start_rtsp_handler, which raises the two run flags cleared here. Run later,
  // it would make the threads leave their loops.
  pthread_mutex_lock(&s.mu);
  s.setup_timeout = 20;
  s.cseq_counter = 0;
  s.source_rtp_port = kSourceRtpPort;
  s.listen_fd = 0;
  s.listening = 0;
  s.rtsp_run = 0;
  s.keepalive_run = 0;
  s.sink_addr[0] = 0;
  s.state = WFD_ST_INIT;
  s.answered = 0;
  // The M16 count starts at 0 with the keep-alive thread: here, before it
  // is started, so that no one reads the last run's count meanwhile.
  s.keepalive_count = 0;
  s.gate = 0;
  s.ring_index = 0;
  for (RtspPendingRequest& r : s.ring) r.length = 0;
  s.trigger_code = 0;
  s.sink_rtp_ports[0] = s.sink_rtp_ports[1] = 0;
  s.setup_done = false;
  s.stop_when_sent = false;
  s.outbox.clear();
  s.video = {};
  s.audio = {};
  s.config = {};
  pthread_mutex_unlock(&s.mu);
  set_wfd_max_clock(true);
}

int start_rtsp_handler() {
  Session& s = session();
  ALOGI("[QVR_WFD_SOU]: start_rtsp_handler....");
  // Both flags are raised before the thread exists, because its loop tests rtsp_run straight away
  // and would end at 0.
  s.rtsp_run = 1;
  s.keepalive_run = 1;
  int rc = pthread_create(&s.rtsp_thread, nullptr, Message_handle_thread, nullptr);
  if (rc != 0) {
    ALOGE("cannot create write Message_handle_thread return code  is [%i]", rc);
    pthread_mutex_lock(&s.mu);
    s.rtsp_run = 0;
    // No thread is there to report on the port, so the failure is recorded here for
    // wait_rtsp_listening.
    s.listening = -1;
    pthread_mutex_unlock(&s.mu);
    return -1;
  }
  s.rtsp_thread_started = true;
  return 1;
}

bool wait_rtsp_listening() {
  Session& s = session();
  pthread_mutex_lock(&s.mu);
  while (s.listening == 0 && s.rtsp_run == 1) pthread_cond_wait(&s.cv, &s.mu);
  // The wait also ends when rtsp_run drops to 0, with listening possibly still 0. Only a value of
  // 1 counts as success.
  const bool listening = s.listening == 1;
  pthread_mutex_unlock(&s.mu);
  return listening;
}

namespace {
int start_keepalive_thread(bool quiet) {
  Session& s = session();
  if (!quiet) ALOGI("[QVR_WFD_SOU]: start_check_keepAlive....");
  int rc = pthread_create(&s.keepalive_thread, nullptr, Keep_alive_thread, nullptr);
  if (rc != 0) {
    if (!quiet) ALOGE("cannot create write Keep_alive_thread return code  is [%i]", rc);
    // No thread is there to run. keepalive_ready raises the flag again before its next attempt.
    s.keepalive_run = 0;
    return -1;
  }
  s.keepalive_thread_started = true;
  return 1;
}
}  // namespace

int start_check_keepAlive() { return start_keepalive_thread(false); }

// ------------------------------------------------------------ for tests

WfdSessionView session_view() {
  Session& s = session();
  // All fields are copied under one hold of the lock, so they belong to the same moment of the
  // session.
  pthread_mutex_lock(&s.mu);
  WfdSessionView v{};
  v.state = s.state;
  v.trigger_code = s.trigger_code;
  v.cseq_counter = s.cseq_counter;
  v.ring_index = s.ring_index;
  v.sink_rtp_ports[0] = s.sink_rtp_ports[0];
  v.sink_rtp_ports[1] = s.sink_rtp_ports[1];
  v.answered = s.answered;
  v.keepalive_count = s.keepalive_count;
  v.video = s.video;
  v.audio = s.audio;
  memcpy(v.sink_audio, s.sink_audio, sizeof v.sink_audio);
  memcpy(v.sink_video, s.sink_video, sizeof v.sink_video);
  v.config = s.config;
  memcpy(v.presentation_url, s.presentation_url, sizeof v.presentation_url);
  pthread_mutex_unlock(&s.mu);
  return v;
}

void set_connection_socket(int sock) {
  session_lock();
  session().conn_fd = sock;
  session_unlock();
}

void set_state(int32_t state) {
  session_lock();
  session().state = state;
  session_unlock();
}

bool wait_state(int32_t state, int timeout_ms) {
  // The lock is taken for each look at the state and released in between, so the session can move
  // on while this waits. The wanted state comes in through the argument, as the lambda captures
  // nothing.
  auto reached = [](void* want) -> int {
    session_lock();
    bool ok = session().state == *static_cast<int32_t*>(want);
    session_unlock();
    return ok;
  };
  return hu_clock_wait_real(reached, &state, timeout_ms) == 0;
}

// Atomic, and read without the session lock, which the RTSP thread holds while it receives a
// message.
uint64_t read_sleeps() { return session().read_sleeps.load(); }
bool read_sleeping() { return session().read_sleeping.load(); }

uint64_t keepalive_turns(bool* sleeping) {
  Session& s = session();
  pthread_mutex_lock(&s.mu);
  // Both values are taken under one lock, so they fit together: sleeping says whether the thread
  // was in its pause after that many turns. A null pointer leaves it out.
  uint64_t turns = s.keepalive_turns;
  if (sleeping) *sleeping = s.keepalive_sleeping;
  pthread_mutex_unlock(&s.mu);
  return turns;
}

void shutdown_wfd_source() {
  Session& s = session();
  pthread_mutex_lock(&s.mu);
  s.rtsp_run = 0;
  s.keepalive_run = 0;
  // Wakes the keep-alive thread from its pause and a response handler from the gate; both then
  // find the run flags at 0.
  pthread_cond_broadcast(&s.cv);
  // The waits for a sink and for the sink's next message end; what is
  // queued for the sink can still go out.
  if (s.listen_fd > 0) shutdown(s.listen_fd, SHUT_RDWR);
  if (s.conn_fd > 0) shutdown(s.conn_fd, SHUT_RD);
  // Released before the joins, because both threads need the lock to get to their end. For the
  // same reason neither of them may call this function.
  pthread_mutex_unlock(&s.mu);
  // The RTSP thread is joined first, since it is the one that starts the keep-alive thread. Once
  // it is gone, keepalive_thread_started can no longer change.
  if (s.rtsp_thread_started) pthread_join(s.rtsp_thread, nullptr);
  if (s.keepalive_thread_started) pthread_join(s.keepalive_thread, nullptr);
  s.rtsp_thread_started = s.keepalive_thread_started = false;
  // What was queued for the sink goes out within a short bound; then the
  // session ends as any other: its connection closed, the pipeline stopped.
  flush_rtsp_output(true, kStopSendMs);
  pthread_mutex_lock(&s.mu);
  // Skipped when a thread has already stopped the session on its way out, as conn_fd is then 0.
  // The listening socket is closed after the joins, when the RTSP thread can no longer be waiting
  // on it.
  if (s.conn_fd > 0) stop_wfd_source();
  if (s.listen_fd > 0) close(s.listen_fd);
  s.conn_fd = 0;
  s.listen_fd = 0;
  s.listening = 0;
  pthread_mutex_unlock(&s.mu);
}

}  // namespace wfd
