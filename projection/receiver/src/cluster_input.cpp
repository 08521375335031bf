/*
 * Tells whether a received number is a defined instrument cluster action; the INT32_MAX bound is
 * tested first so that the cast to int cannot change the value.
 */
#include <proj/cluster_input.h>

#include <projproto/endpoints.pb.h>

#include <cstdint>

namespace proj {

bool isValidInstrumentClusterAction(uint32_t action) {
  return action <= static_cast<uint32_t>(INT32_MAX) &&
         projproto::InstrumentClusterInput_InstrumentClusterAction_IsValid(
             static_cast<int>(action));
}

}  // namespace proj
