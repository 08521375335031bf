#pragma once
// One fuzz input through the engine: the first byte chooses the context's
// state (started, transaction ids, older procedure waiting), the rest is a
// device byte stream cut into frames by the byte parser and handled as the
// daemon core hands them over; the whole input is also read as a frame and
// as a request text.
#include <stddef.h>
#include <stdint.h>

void iap1_fuzz_one(const uint8_t* data, size_t size);
