#pragma once
// Helpers shared by the engine's sources.
#include <iap1/iap1.h>

// Which transaction id a command carries when the device uses them.
enum iap1_tid_kind {
  IAP1_TID_COUNTER,  // the accessory's own counter (commands it originates)
  IAP1_TID_DEVICE,   // the id of the device's command being answered
  IAP1_TID_NONE,     // never one
};

// Builds a command of `lingo` (two-byte command for lingo 0x04) with the
// payload, serialises it into the context's buffer and transmits it.
// Answers 0, or -1 when it does not fit.
int iap1_transmit(iap1_context* c, uint8_t lingo, uint16_t command, const uint8_t* payload,
                  uint32_t length, iap1_tid_kind tid);

// The payload of the frame just read, after the transaction id.
const uint8_t* iap1_body(const iap1_frame* f, const iap1_context* c, uint32_t* length);

// Reads a device-originated command's transaction id into the device
// record (when ids are in use); -1 when the payload is too short for it.
int iap1_note_device_tid(const iap1_frame* f, iap1_context* c);

// Big-endian readers and writers.
inline uint16_t iap1_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t iap1_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint8_t* iap1_put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
inline uint8_t* iap1_put32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  return p + 4;
}
inline uint8_t* iap1_put64(uint8_t* p, uint64_t v) {
  for (int k = 0; k < 8; k++) p[k] = static_cast<uint8_t>(v >> (56 - 8 * k));
  return p + 8;
}
