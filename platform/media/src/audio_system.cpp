/*
 * Keeps voice-call and sampling-rate requests in process memory and answers the voice-call ones
 * with results that can be set beforehand. The android side appends each request to a shared list;
 * the hu::audiosystem side hands out copies of those lists, sets the results and puts everything
 * back to its starting state. One mutex guards all of it, so both sides can be used from different
 * threads.
 */
#include <media/AudioSystem.h>

#define LOG_TAG "AudioSystem"
#include <log/log.h>

#include <mutex>

namespace {

std::mutex g_mu;
std::vector<hu::audiosystem::VoipCall> g_calls;
int g_mode = 0;
std::vector<int> g_forced_rates;
android::status_t g_pid_result = android::OK;
android::status_t g_mode_result = android::OK;

}  // namespace

namespace android {

status_t AudioSystem::setVoipPid(int on, pid_t pid) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_calls.push_back({hu::audiosystem::VoipCall::kPid, on, pid});
  return g_pid_result;
}

status_t AudioSystem::setVoipMode(int mode) {
  std::lock_guard<std::mutex> lk(g_mu);
  // Listed before the result is looked at, so a refused call shows up too.
  g_calls.push_back({hu::audiosystem::VoipCall::kMode, mode, 0});
  // Zero and above count as success; with -22 set, the mode stays as it was.
  if (g_mode_result >= 0) g_mode = mode;
  return g_mode_result;
}

status_t AudioSystem::setForceSamplingRate(int rate) {
  ALOGI("setForceSamplingRate %d", rate);
  std::lock_guard<std::mutex> lk(g_mu);
  g_forced_rates.push_back(rate);
  return OK;
}

}  // namespace android

namespace hu::audiosystem {

std::vector<VoipCall> calls() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_calls;
}

int voip_mode() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_mode;
}

void reset() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_calls.clear();
  g_forced_rates.clear();
  g_mode = 0;
  g_pid_result = android::OK;
  g_mode_result = android::OK;
}

void set_pid_result(android::status_t r) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_pid_result = r;
}

void set_mode_result(android::status_t r) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_mode_result = r;
}

}  // namespace hu::audiosystem

namespace hu::audiosystem {

std::vector<int> forced_sampling_rates() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_forced_rates;
}

}  // namespace hu::audiosystem
