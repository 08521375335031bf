// Records the source control calls instead of running a pipeline.
#include "wfd_source_double.h"

#include <wfd_source.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// Each QVR_WFD_SOURCE_* entry point passes its name and arguments to record(), which appends them
// to g_calls, and then answers. Entry points that consult result_of() return what fail() stored
// under that name; the others return a constant, so fail() cannot change them. g_mu guards both
// containers but is taken separately for recording and lookup, so another thread's call may land
// in between. The state lasts for the process until reset() clears it.
std::mutex g_mu;
std::vector<wfd::dbl::Call> g_calls;
std::map<std::string, int32_t> g_results;
// Only its address is used, as a non-null session pointer that must not be dereferenced as an
// RtpSession.
char g_fake_session;

int32_t result_of(const char* name) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_results.find(name);
  return it == g_results.end() ? 0 : it->second;
}

void record(wfd::dbl::Call c) {
  std::lock_guard<std::mutex> lk(g_mu);
  // The variable is read on each call, and the file is closed after each line, so earlier lines
  // survive a crash. If the file cannot be opened, the call is still kept in memory. Frame bytes
  // are not logged, only their length and time.
  if (const char* path = getenv("WFD_SOURCE_DOUBLE_LOG"))
    if (FILE* f = fopen(path, "a")) {
      fprintf(f, "%s", c.name.c_str());
      for (int64_t a : c.args) fprintf(f, " %lld", static_cast<long long>(a));
      if (!c.text.empty()) fprintf(f, " %s", c.text.c_str());
      fprintf(f, "\n");
      fclose(f);
    }
  g_calls.push_back(std::move(c));
}

}  // namespace

namespace wfd::dbl {

std::vector<Call> calls() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_calls;
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  // calls() takes g_mu and returns a copy; locking here as well would deadlock, as the mutex is
  // not recursive.
  for (const Call& c : calls()) out.push_back(c.name);
  return out;
}

void reset() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_calls.clear();
  g_results.clear();
}

void fail(const std::string& name, int32_t result) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_results[name] = result;
}

}  // namespace wfd::dbl

extern "C" {

int32_t QVR_WFD_SOURCE_Init(WfdSourceConfig* c) {
  record({"Init",
          {c->video_bitrate, c->frame_rate, c->key_frame_interval, c->capture_width, c->capture_height,
           c->output_width, c->output_height, c->audio_codec, c->audio_bitrate, c->sample_rate,
           c->channel_count},
          {},
          {}});
  return result_of("Init");
}

int32_t QVR_WFD_SOURCE_Setup_RTP_Session(WfdSourceConfig* c, int32_t local_rtp_port,
                                         const char* sink_address, int32_t sink_rtp_port) {
  record({"Setup_RTP_Session", {local_rtp_port, sink_rtp_port}, sink_address ? sink_address : "", {}});
  const int32_t r = result_of("Setup_RTP_Session");
  // On a set failure the caller's rtp_session is left as it was, not cleared.
  if (r == 0) c->rtp_session = reinterpret_cast<RtpSession*>(&g_fake_session);
  return r;
}

int32_t QVR_WFD_SOURCE_Start(void) {
  record({"Start", {}, {}, {}});
  return result_of("Start");
}

int32_t QVR_WFD_SOURCE_Stop(WfdSourceConfig* c) {
  // Recorded before the pointer is cleared, so a second Stop on the same config logs 0 where the
  // first logged 1.
  record({"Stop", {c->rtp_session != nullptr}, {}, {}});
  c->rtp_session = nullptr;
  c->rtp_event_queue = nullptr;
  return 0;
}

int32_t QVR_WFD_SOURCE_Pause(int32_t pause) {
  record({"Pause", {pause}, {}, {}});
  return 0;
}

int32_t QVR_WFD_SOURCE_Video_Recovery(void) {
  record({"Video_Recovery", {}, {}, {}});
  return 0;
}

int32_t QVR_WFD_SOURCE_SetRTPSession(RtpSession* s) {
  record({"SetRTPSession", {s != nullptr}, {}, {}});
  return result_of("SetRTPSession");
}

int32_t QVR_WFD_SOURCE_SendVideoInfo(void) {
  record({"SendVideoInfo", {}, {}, {}});
  return result_of("SendVideoInfo");
}

int32_t QVR_WFD_SOURCE_SendAudioInfo(void) {
  record({"SendAudioInfo", {}, {}, {}});
  return result_of("SendAudioInfo");
}

int32_t QVR_WFD_SOURCE_WriteAudioFrame(const void* data, int32_t length, int64_t time_stamp) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // A negative length is kept as given in args but copies no bytes.
  record({"WriteAudioFrame", {length, time_stamp}, {}, std::vector<uint8_t>(p, p + (length > 0 ? length : 0))});
  return 0;
}

int32_t QVR_WFD_SOURCE_SetBitrate(int32_t bitrate) {
  record({"SetBitrate", {bitrate}, {}, {}});
  return 0;
}

int32_t QVR_WFD_SOURCE_GetBitrate(void) {
  record({"GetBitrate", {}, {}, {}});
  // Fixed answer, whatever SetBitrate was given.
  return 4194304;
}

}  // extern "C"
