#pragma once
#include <cstdint>

namespace proj {

typedef int32_t MessageStatus;

enum StatusCode : int32_t {
  STATUS_SUCCESS = 0,
  STATUS_AUTHENTICATION_FAILURE = -3,
  STATUS_INVALID_SERVICE = -4,
  STATUS_INVALID_CHANNEL = -5,
  STATUS_INTERNAL_ERROR = -7,
  STATUS_INVALID_MEDIA_CONFIGURATION = -8,
  STATUS_INVALID_SENSOR = -9,
  STATUS_BLUETOOTH_PAIRING_DELAYED = -10,
  STATUS_KEYCODE_NOT_BOUND = -18,
  STATUS_INVALID_INPUT = -20,
  STATUS_CERTIFICATE_NOT_YET_VALID = -23,
  STATUS_CERTIFICATE_EXPIRED = -24,
  STATUS_FRAMING_ERROR = -251,
  // What the head unit queued for the phone reached its bound; the link is
  // stopped. Reported to the session layer only, never sent to the phone.
  STATUS_OUTGOING_QUEUE_FULL = -252,
  STATUS_UNEXPECTED_MESSAGE = -253,
  STATUS_CHANNEL_ALREADY_OPEN = -254,
};

// The code's name ("STATUS_FRAMING_ERROR"), or "unknown status".
const char* status_name(MessageStatus code);

}  // namespace proj
