#pragma once
// Test hooks of the microphone recorder stand-in (process-wide).
#include <aap/aap_plat_arecorder.h>

#include <cstdint>

namespace hu::projmic {

// The next init fails with this result (one-shot).
void fail_next_init(int32_t result);
// The nth read from now (1 = the next one), of any recorder, fails with -1.
void fail_read(int nth);
// Recorders open now, inits that succeeded and reads that returned 0.
int open_recorders();
uint64_t inits();
uint64_t reads();
// The record of the last successful init.
AAPRecorderConfig last_config();
// Forgets failures and counters (open recorders stay).
void reset();

// The value of sample `index` of channel `channel` as the recorder makes it:
// the running sample counter on channel 0 (a sawtooth), the counter shifted
// by a quarter turn on the others. 8-bit samples keep the top bits.
int16_t sample16(uint64_t index, uint32_t channel);
uint8_t sample8(uint64_t index, uint32_t channel);

}  // namespace hu::projmic
