#pragma once
// Audio server calls for VoIP: which process runs VoIP and whether VoIP mode
// is on. The host stand-in records every call and answers with settable
// results (hu::audiosystem below).
#include <sys/types.h>
#include <utils/Errors.h>

#include <vector>

namespace android {

class AudioSystem {
 public:
  static status_t setVoipPid(int on, pid_t pid);
  static status_t setVoipMode(int mode);
  // Forces the output sampling rate (Hz); logged and recorded.
  static status_t setForceSamplingRate(int rate);
};

}  // namespace android

namespace hu::audiosystem {

struct VoipCall {
  enum Kind { kPid, kMode } kind;
  int value;   // on (pid calls) or mode
  pid_t pid;   // pid calls only
  bool operator==(const VoipCall&) const = default;
};

std::vector<VoipCall> calls();
// The current VoIP mode as last set (0 at start).
int voip_mode();
void reset();
void set_pid_result(android::status_t r);
void set_mode_result(android::status_t r);
// Every rate given to setForceSamplingRate, in order (reset clears them).
std::vector<int> forced_sampling_rates();

}  // namespace hu::audiosystem
