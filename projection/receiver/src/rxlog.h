#pragma once
// The receiver core logs to the platform log under one tag.
#undef LOG_TAG
#define LOG_TAG "ProjReceiver"
#include <log/log.h>

// Parses a message body or leaves the handler with the unexpected-message
// result, as every endpoint answers a body it cannot read.
#define PARSE_OR_UNEXPECTED(msg, body, length)                     \
  do {                                                             \
    if (!(msg).ParseFromArray((body), static_cast<int>(length))) { \
      ALOGI("Failed to parse proto at %s:%d", __FILE__, __LINE__); \
      return STATUS_UNEXPECTED_MESSAGE;                            \
    }                                                              \
  } while (0)
