#pragma once
#include <cstdint>

namespace proj {

// Whether the phone understands an action as an instrument cluster input
// (up, down, left, right, enter, back, call: 1 to 7).
bool isValidInstrumentClusterAction(uint32_t action);

}  // namespace proj
