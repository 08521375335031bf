#pragma once
// The one session of the process (connection, negotiation, threads).
#include <hu/repeatlog.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "wfd_session.h"

namespace wfd {

struct Session {
  // connection
  int listen_fd = 0;
  int conn_fd = 0;
  char sink_addr[100] = {};
  char presentation_url[kBufSize] = {};
  int32_t cseq_counter = 0;
  RtspPendingRequest ring[kRingSize] = {};
  int32_t ring_index = 0;
  int32_t stall_mark = 0;
  // session
  int32_t state = WFD_ST_INIT;
  int32_t trigger_code = 0;
  int32_t setup_timeout = 20;
  int32_t source_rtp_port = kSourceRtpPort;
  int32_t sink_rtp_ports[2] = {};
  char secondary_url[kBufSize] = {};
  uint8_t answered = 0;
  // SETUP was answered on this connection (PLAY and PAUSE need it).
  bool setup_done = false;
  // TEARDOWN was answered: stop once the answer is written.
  bool stop_when_sent = false;
  uint32_t last_keepalive = 0;
  uint32_t keepalive_count = 0;
  std::atomic<uint8_t> gate{0};
  std::atomic<uint8_t> rtsp_run{0};
  std::atomic<uint8_t> keepalive_run{0};
  std::atomic<bool> keepalive_running{false};
  WfdSourceConfig config = {};
  WfdSinkAudioEntry sink_audio[5] = {};
  WfdSinkVideoEntry sink_video[5] = {};
  WfdVideoFormatChoice video = {};
  WfdAudioChoice audio = {};
  // Counts stops, so a handler sees that a send it made stopped the session.
  uint32_t stops = 0;
  // Bytes for the connection, written by flush_rtsp_output without the lock.
  std::string outbox;
  // What tests see of the threads (they step them on a virtual clock).
  uint64_t keepalive_turns = 0;
  bool keepalive_sleeping = false;
  std::atomic<uint64_t> read_sleeps{0};
  std::atomic<bool> read_sleeping{false};
  bool rtsp_thread_started = false;
  bool keepalive_thread_started = false;
  // The RTSP port: 1 once it listens, -1 when the RTSP thread did not start
  // or ended without it, 0 before either.
  int32_t listening = 0;
  // Sinks refused since the keep-alive thread last failed to start (RTSP
  // thread only).
  uint32_t keepalive_refusals = 0;
  pthread_t rtsp_thread{};
  pthread_t keepalive_thread{};
  // Guards everything above except the atomics.
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  // One writer on the connection at a time; taken before mu, never while
  // holding it, so no socket write happens under the session lock.
  pthread_mutex_t write_mu = PTHREAD_MUTEX_INITIALIZER;
};

Session& session();

// The lines of a streaming session's steady state (the sink's keep-alive
// answers, the M16s): each kind written when it first comes in a
// connection and when it changes, the repeats summed up once a minute
// ("wfdsrc.debug" set to 1: every one).
hu::RepeatSummary& steady_lines();

}  // namespace wfd
