#pragma once
// Helpers of the request executors: sending a command, reading its answer,
// finishing with one result tree.
#include <appledev/serialize.h>

#include "internal.h"

// Sends a command with the accessory's own transaction id.
inline int iap1_send(iap1_context* c, uint8_t lingo, uint16_t command, const uint8_t* p = nullptr,
                     uint32_t n = 0) {
  return iap1_transmit(c, lingo, command, p, n, IAP1_TID_COUNTER);
}

// The body of the frame in the buffer when it is (lingo, command); none
// otherwise. `f` holds the frame the body points into.
const uint8_t* iap1_answer(iap1_context* c, iap1_frame* f, uint8_t lingo, uint16_t command,
                           uint32_t* n);

// Reads the ACK of (lingo, command) with the reader of that lingo:
// IAP1_OK, IAP1_PENDING or a failure.
int iap1_read_ack(iap1_context* c, uint8_t lingo, uint16_t command);

// Ends the executor in progress.
inline int iap1_end(iap1_context* c, int result = IAP1_OK) {
  c->executor = nullptr;
  c->step = 0;
  return result;
}

// Delivers {key: value} (with "error" when given: the last error is set to
// it first) and ends the executor.
int iap1_done(iap1_context* c, const char* key, int value, const char* error = nullptr,
              int result = IAP1_OK);
// Sets the last error without an "error" key in the result.
int iap1_done_quiet(iap1_context* c, const char* key, int value, const char* error,
                    int result = IAP1_OK);
// Delivers a tree and ends.
int iap1_done_tree(iap1_context* c, serialize_value* tree, int result = IAP1_OK);

// Button bits of lingo 0x02 command 0x00, least significant byte first.
int iap1_send_buttons(iap1_context* c, uint32_t bits);

// A cached value learnt at most a second ago.
bool iap1_fresh(int64_t learnt_ms);

// Display 0x0C of `type`, and the reader of its 0x0D answer into out
// (type 0, 1, 3: out[0]; type 2: out[0] chapter count, out[1] index).
int iap1_ask_display_info(iap1_context* c, uint8_t type);
int iap1_read_display_info(iap1_context* c, uint8_t type, int32_t out[2]);

// Decimal parameter of the request as an unsigned number; 0 when absent.
uint32_t iap1_param_u32(const iap1_context* c, const char* key);

// A text of the device's answer (n bytes, up to its first NUL) into out
// (cap bytes): valid UTF-8, as the device's strings are declared, cut on a
// whole character; a missing answer gives "". Returns the bytes written.
size_t iap1_text(const uint8_t* p, uint32_t n, char* out, size_t cap);

// The bytes after the entry "<key>=" of the request up to its end (the
// whole key must match); none when absent.
const uint8_t* iap1_request_value(const iap1_context* c, const char* key, uint32_t* avail);

// Per-family executor tables.
iap1_executor iap1_playback_executor(uint32_t type);
iap1_executor iap1_database_executor(uint32_t type);
iap1_executor iap1_artwork_executor(uint32_t type);
iap1_executor iap1_modes_executor(uint32_t type);
iap1_executor iap1_tag_executor(uint32_t type);
iap1_executor iap1_settings_executor(uint32_t type);

// Simple one-command executors: a command and its ACK.
struct iap1_acked {
  const char* key;
  uint8_t lingo;
  uint16_t command;
  int fail_value;
  const char* error;  // last error on failure
  bool error_key;     // whether the result carries it
};
int iap1_run_acked(iap1_context* c, const iap1_acked& a, const uint8_t* p, uint32_t n);
