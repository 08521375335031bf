#pragma once
#include <cstddef>
#include <cstdint>

// One fuzz input through the control message parser (see packet_fuzz.cpp).
void iap2vendor_packet_fuzz_one(const uint8_t* data, size_t size);
