#pragma once
// Test hooks of the media codec stand-in (process-wide).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hu::media {

// The next decode step of any started codec fails with code: the codec then
// answers every dequeue with it until it is stopped. One-shot.
void inject_decoder_error(int32_t code);
// Every input (output) dequeue first waits this long (clock seam); 0 for none.
void set_dequeue_delay_us(int64_t input_us, int64_t output_us);

struct QueuedInput {
  size_t size;
  uint32_t flags;
  int64_t ptsUs;
};
// Inputs queued since the last reset, oldest first (at most 4096).
std::vector<QueuedInput> queued_inputs();
// Codecs created and not yet destroyed.
int codecs_alive();
void reset_hooks();

}  // namespace hu::media
