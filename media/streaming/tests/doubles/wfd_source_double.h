#pragma once
// Recording double of the source control calls (QVR_WFD_SOURCE_*): every
// call is kept in order with its arguments; when WFD_SOURCE_DOUBLE_LOG names
// a host file, one line per call is appended to it as well.
#include <stdint.h>

#include <string>
#include <vector>

namespace wfd::dbl {

struct Call {
  std::string name;            // without the QVR_WFD_SOURCE_ prefix
  std::vector<int64_t> args;   // integer arguments in order
  std::string text;            // sink address (Setup_RTP_Session)
  std::vector<uint8_t> bytes;  // audio frame bytes (WriteAudioFrame)
};

std::vector<Call> calls();
std::vector<std::string> names();
// Forgets the calls and the failures set.
void reset();
// From now on the call `name` answers `result` (0: works again); a failing
// Setup_RTP_Session makes no session.
void fail(const std::string& name, int32_t result);

}  // namespace wfd::dbl
