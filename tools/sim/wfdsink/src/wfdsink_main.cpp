// sim-wfd-sink: a scripted Wi-Fi Display sink for the bench. Negotiates with the
// source on 127.0.0.1:7236, plays for a few seconds while capturing the RTP
// stream into a file, asks for a key frame, pauses, plays and tears down;
// prints each message it saw and how far ahead of their time stamps the
// captured frames came.
#include <husim/wfdsink.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void print(const hu::sim::WfdSink& sink, size_t* shown) {
  auto t = sink.transcript();
  for (; *shown < t.size(); ++*shown) printf("%s\n", t[*shown].c_str());
  fflush(stdout);
}

void wait_ms(int ms) { poll(nullptr, 0, ms); }

int usage() {
  fprintf(stderr, "usage: sim-wfd-sink [--seconds N] [--capture FILE] [--port P] [--aac-first]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3, port = 7236;
  std::string capture;
  hu::sim::WfdSinkScript script;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = atoi(argv[++i]);
    else if (a == "--capture" && i + 1 < argc) capture = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = atoi(argv[++i]);
    else if (a == "--aac-first") script.audio_codecs = "AAC 00000001 00, LPCM 00000002 00";
    else return usage();
  }
  hu::sim::WfdSink sink(script);
  size_t shown = 0;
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
  wait_ms(seconds * 1000 / 2);
  ok = sink.idr_request() && sink.pause() && sink.play();
  printf("sink> key frame request, PAUSE, PLAY: %s\n", ok ? "answered" : "FAILED");
  wait_ms(seconds * 1000 / 2);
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
