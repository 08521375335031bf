#pragma once
// Test and bench controls of the in-process OMX service.
#include <media/IOMX.h>

#include <cstdint>
#include <vector>

namespace hu::omx {

// Result of the following OMXClient::connect calls (0 = they succeed).
void setConnectError(android::status_t err);
// One parameter or configuration call as the service saw it.
struct Call {
  enum Kind { kGetParameter, kSetParameter, kGetConfig, kSetConfig } kind;
  uint32_t node;
  uint32_t index;
  std::vector<uint8_t> data;  // the record passed in (set calls) or returned (get calls)
  android::status_t result;
};
std::vector<Call> calls();
void clearCalls();

}  // namespace hu::omx
