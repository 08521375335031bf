#pragma once
// wfdsourced internals: the RTSP transport, the session with the sink and
// its two threads. One session per process; everything below works on it.
#include <pthread.h>
#include <stdint.h>

#include <wfd_source.h>

namespace wfd {

constexpr int kBufSize = 2048;
constexpr int kMaxHeaders = 20;
constexpr int kRingSize = 20;
constexpr int kRtspPort = 7236;
constexpr int kSourceRtpPort = 2000;

struct RtspPendingRequest {
  int32_t cseq;
  int32_t length;
  char text[kBufSize];
};

struct WfdRtspHeader {
  char name[kBufSize];
  char value[kBufSize];
};

struct WFDRTSPPacket {
  uint8_t is_response;
  int32_t status_code;
  char status_line[kBufSize];
  char request_line[kBufSize];
  WfdRtspHeader headers[kMaxHeaders];
  char body[kBufSize];
  int32_t body_length;
};

enum WfdState : int32_t {
  WFD_ST_INIT = 0,
  WFD_ST_CONNECTED = 1,
  WFD_ST_M1_SENT = 2,
  WFD_ST_M2_SENDING = 4,
  WFD_ST_M2_SENT = 5,
  WFD_ST_M3_SENT = 6,
  WFD_ST_M4_SENDING = 7,
  WFD_ST_M4_SENT = 8,
  WFD_ST_M5_SENDING = 9,
  WFD_ST_M5_SENT = 10,
  WFD_ST_TRIGGER_ACKED = 11,
  WFD_ST_SETUP_RECEIVED = 12,
  WFD_ST_SETUP_ANSWERED = 13,
  WFD_ST_PLAY_RECEIVED = 14,
  WFD_ST_STOPPED = 15,
  WFD_ST_TEARDOWN_SENT = 16,
  WFD_ST_PLAYING = 17,
  WFD_ST_PAUSED = 18,
};

enum : int32_t {
  WFD_TRIGGER_SETUP = 1700,
  WFD_TRIGGER_PAUSE = 1701,
  WFD_TRIGGER_TEARDOWN = 1702,
  WFD_TRIGGER_PLAY = 1703,
};

enum : int32_t { WFD_CODEC_LPCM = 1600, WFD_CODEC_AAC = 1601, WFD_CODEC_AC3 = 1602 };

struct WfdSinkAudioEntry {
  int32_t codec;
  uint32_t modes;
  uint32_t latency;
};

struct WfdSinkVideoEntry {
  uint32_t native;
  uint32_t frame_rate_control_support;
  uint32_t profile;
  uint32_t level;
  uint32_t max_hres;
  uint32_t max_vres;
  uint32_t cea;
  uint32_t vesa;
  uint32_t hh;
  uint32_t latency;
  uint32_t min_slice_size;
  uint32_t slice_enc_params;
};

struct WfdVideoFormatChoice {
  uint32_t native, preferred_display_mode, profile, level, cea, vesa, hh, latency, min_slice_size,
      slice_enc_params, frame_rate_control;
};

struct WfdAudioChoice {
  int32_t codec;
  uint32_t modes;
  uint32_t latency;
};

// Text utilities on 2048-byte buffers.
int find_text(const char* text, const char* pattern);
void copy_range(char* dest, const char* src, int first, int last);
void erase_range(char* text, int position, int count);
// Fails (false, text unchanged) when the result would not fit kBufSize.
bool insert_text(char* text, const char* insertion, int position);
void to_lower_ascii(char* text);
void trim_one_blank(char* text);
void clear_line_buffer(char* buffer);
void next_token(int* start, int* end, const char* text, char* out);
void blank_range(int* start, int end, char* text);
void format_hex(uint32_t value, char* out, int n);
void parse_hex(uint32_t* out, const char* text, int n);
void parse_decimal(const char* text, int32_t* out);

// Transport.
int setup_rtsp_connection();
// Called when the RTSP port cannot be bound or listened on (after its log
// line); wfdsourced ends there, so that init starts it again. None in tests.
void set_rtsp_unbound_handler(void (*handler)());
void qvr_wfd_source_close_connection(int sock);
int receive_exact(char* dest, int n, int sock);
int receive_line(char* dest, int sock);
int receive_rtsp_message(int sock, WFDRTSPPacket* packet);
// Queues the message for the connection (session lock held); the bytes go
// out with flush_rtsp_output once the lock is released.
void send_rtsp_message(int sock, char* text, int is_request, const WFDRTSPPacket* received);
// Writes the queued bytes (session lock NOT held), each flush within
// deadline_ms; a sink that takes nothing by then is dropped. While another
// thread writes, that one takes the bytes; with wait, returns only once
// they are written (or the connection dropped).
constexpr int kSendDeadlineMs = 5000;
void flush_rtsp_output(bool wait = false, int deadline_ms = kSendDeadlineMs);
// What the source's stop still writes of what is queued for the sink.
constexpr int kStopSendMs = 500;
// Send buffer of the connection: ample for RTSP messages, and bounds what a
// sink that stops reading leaves queued.
constexpr int kSendBufferBytes = 32768;
// Value of a header of the packet (name in lower case), or null.
const char* packet_header(const WFDRTSPPacket* packet, const char* name);

// Session.
void initialize_wfd_source();
int start_rtsp_handler();
// After start_rtsp_handler: waits until the RTSP port listens (true), or
// the RTSP thread did not start or ended without it (false). Short of
// descriptors for its socket, the thread rests and tries again meanwhile.
bool wait_rtsp_listening();
int start_check_keepAlive();
void process_client_request(int sock, const WFDRTSPPacket* packet);
void process_client_response(int sock, const WFDRTSPPacket* packet);
void stop_wfd_source();
void choose_wfd_capabilities();
int parse_M3_response(const WFDRTSPPacket* packet);
int dispatch_wfd_parameter(const char* name, int parse, char* text);

void build_M1_request(char* out);
void build_M2_response(char* out);
void build_M3_request(char* out);
bool build_M4_request(char* out);
void build_M5_trigger(char* out);
void build_SETUP_response(char* out);
void build_ok_response(char* out);
// An answer with another status, such as "461 Unsupported Transport".
void build_error_response(char* out, const char* status);
void build_M16_keepalive(char* out);

// The raised clocks for streaming (on: request 115, off: 114).
void set_wfd_max_clock(bool on);

// What tests look at and set. The lock is the session lock.
struct WfdSessionView {
  int32_t state;
  int32_t trigger_code;
  int32_t cseq_counter;
  int32_t ring_index;
  int32_t sink_rtp_ports[2];
  uint8_t answered;
  uint32_t keepalive_count;
  WfdVideoFormatChoice video;
  WfdAudioChoice audio;
  WfdSinkAudioEntry sink_audio[5];
  WfdSinkVideoEntry sink_video[5];
  WfdSourceConfig config;
  char presentation_url[kBufSize];
};
WfdSessionView session_view();
void session_lock();
void session_unlock();
// Sets the socket the session uses (tests that drive a socket pair).
void set_connection_socket(int sock);
void set_state(int32_t state);
// Ends both threads, sends what is queued for the sink (within
// kStopSendMs), stops the session and closes the sockets: the daemon's stop.
void shutdown_wfd_source();
// Turns of the keep-alive thread so far, and whether it sleeps now.
uint64_t keepalive_turns(bool* sleeping);
// 100 ms sleeps of the byte reader so far, and whether it sleeps now.
uint64_t read_sleeps();
bool read_sleeping();
// Waits (real time) until the state is `state`; false after timeout_ms.
bool wait_state(int32_t state, int timeout_ms);

}  // namespace wfd
