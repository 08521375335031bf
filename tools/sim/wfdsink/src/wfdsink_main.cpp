// sim-wfd-sink: a scripted Wi-Fi Display sink for the bench. Negotiates with the
// source on 127.0.0.1:7236, plays for a few seconds while capturing the RTP
// stream into a file, asks for a key frame, pauses, plays and tears down;
// prints each message it saw and how far ahead of their time stamps the
// captured frames came. SIGTERM or SIGINT ends its play at once with the
// teardown.
#include <hu/leavesignal.h>
#include <hu/usage.h>
#include <husim/wfdsink.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The lines written since the last print (the transcript keeps the newest).
void print(const hu::sim::WfdSink& sink, uint64_t* shown) {
  auto t = sink.transcript();
  const uint64_t first = sink.transcript_lines() - t.size();  // t[0]'s number
  if (*shown < first) *shown = first;
  for (; *shown - first < t.size(); ++*shown) printf("%s\n", t[*shown - first].c_str());
  fflush(stdout);
}

// The source closed or reset the connection. A read that came back early
// for another reason (its millisecond clock ticked apart from ours) is no
// close: taken for one, it left a keep-alive unanswered.
bool source_closed(const hu::sim::WfdSink& sink) {
  char c;
  const ssize_t n = recv(sink.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Plays ms, answering the source's keep-alives (M16) as a sink does: one
// left unanswered 20 s ends the session. A leave signal ends it at once:
// reads of at most 100 ms see it.
void serve_ms(hu::sim::WfdSink& sink, int ms) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + milliseconds(ms);
  while (!hu::test::g_leave_asked.load()) {
    const auto left = duration_cast<milliseconds>(end - steady_clock::now());
    if (left.count() <= 0) return;
    const auto slice = std::min<milliseconds>(left, milliseconds(100));
    hu::sim::RtspMessage m;
    if (!sink.read(&m, static_cast<int>(slice.count()))) {
      if (!source_closed(sink)) continue;
      // The source closed: the rest passes all the same.
      while (!hu::test::g_leave_asked.load() && steady_clock::now() < end)
        std::this_thread::sleep_for(std::min<nanoseconds>(end - steady_clock::now(), milliseconds(20)));
      return;
    }
    if (m.first_line.rfind("GET_PARAMETER", 0) == 0 && m.body.empty()) sink.answer(m);
  }
}

const char kUsage[] =
    "usage: sim-wfd-sink [--seconds N] [--capture FILE] [--port P] [--aac-first]\n"
    "A scripted Wi-Fi Display sink: negotiates with the source on 127.0.0.1:P (default\n"
    "7236), plays N seconds (1-3600, default 3) while capturing the RTP stream into\n"
    "FILE, asks for a key frame, pauses, plays and tears down. --aac-first offers AAC\n"
    "before LPCM. SIGTERM or SIGINT: tears down at once.\n";

// A number option's value, or -1 (said on stderr) when it is not one within [lo, hi].
long number(const char* option, const char* s, long lo, long hi) {
  char* end = nullptr;
  const long v = strtol(s, &end, 10);
  if (end != s && !*end && v >= lo && v <= hi) return v;
  fprintf(stderr, "sim-wfd-sink: %s '%s' is not %ld-%ld\n", option, s, lo, hi);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3, port = 7236;
  std::string capture;
  hu::sim::WfdSinkScript script;
  hu_usage_check(argc, argv, kUsage, "--seconds= --capture= --port= --aac-first");
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      if ((seconds = (int)number("--seconds", argv[++i], 1, 3600)) < 0) return 2;
    } else if (a == "--capture" && i + 1 < argc) {
      capture = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      if ((port = (int)number("--port", argv[++i], 1, 65535)) < 0) return 2;
    } else if (a == "--aac-first") {
      script.audio_codecs = "AAC 00000001 00, LPCM 00000002 00";
    } else {
      return hu_usage_unexpected(argv[0], argv[i], kUsage);
    }
  }
  // The capture's folder is checked before anything is negotiated.
  if (!capture.empty()) {
    const std::string folder = capture.find('/') == std::string::npos ? "." : capture.substr(0, capture.rfind('/') + 1);
    if (hu_usage_need_folder(argv[0], folder.c_str())) return 1;
  }
  hu::test::leave_on_signal();
  hu::sim::WfdSink sink(script);
  uint64_t shown = 0;
  if (!sink.connect(port)) {
    fprintf(stderr, "sim-wfd-sink: cannot connect to port %d\n", port);
    return 1;
  }
  bool ok = sink.negotiate();
  print(sink, &shown);
  if (!ok) {
    fprintf(stderr, "sim-wfd-sink: negotiation failed\n");
    return 1;
  }
  if (!capture.empty() && !sink.start_capture(capture)) {
    fprintf(stderr, "sim-wfd-sink: cannot capture into %s\n", capture.c_str());
    return 1;
  }
  ok = sink.setup_and_play();
  print(sink, &shown);
  if (!ok) {
    fprintf(stderr, "sim-wfd-sink: SETUP/PLAY failed\n");
    return 1;
  }
  serve_ms(sink, seconds * 1000 / 2);
  if (!hu::test::g_leave_asked.load()) {
    ok = sink.idr_request() && sink.pause() && sink.play();
    printf("sink> key frame request, PAUSE, PLAY: %s\n", ok ? "answered" : "FAILED");
    serve_ms(sink, seconds * 1000 / 2);
  }
  if (hu::test::g_leave_asked.load()) printf("sink> asked to leave: TEARDOWN at once\n");
  ok = ok && sink.teardown();
  sink.stop_capture();
  print(sink, &shown);
  printf("sink> TEARDOWN %s; %zu RTP packets captured\n", ok ? "answered" : "FAILED", sink.captured_packets());
  if (!capture.empty()) {
    hu::sim::DecodingLead lead = sink.decoding_lead();
    printf("sink> decoding lead: video %.0f ms least, %.0f ms median (%zu frames); "
           "audio %.0f ms least, %.0f ms median (%zu frames)\n",
           lead.video_least, lead.video_median, lead.video_frames, lead.audio_least, lead.audio_median,
           lead.audio_frames);
    printf("sink> audio backlog: %.0f ms at the end, %.0f ms most\n", lead.audio_backlog_end,
           lead.audio_backlog_most);
  }
  return ok ? 0 : 1;
}
