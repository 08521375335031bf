#pragma once
// Link-layer logging: four fixed levels, of which only "ERROR" is on.
// Lines go to the Android log at debug priority under "appledevd".
#include <stddef.h>
#include <stdint.h>

enum {
  kiAP2LogTypeError = 0,
  kiAP2LogTypeLog = 1,
  kiAP2LogTypeDebug = 2,
  kiAP2LogTypeData = 3,
};

#define IAP2_LOG_TAG "appledevd"

int iAP2LogIsEnabled(int level);
// "<time>: <LEVEL>: <message>", at most 500 bytes.
void iAP2Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Same without the time prefix.
void iAP2LogPlain(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Hex and character dump, printed only when the "DATA" level is on.
void iAP2LogDataDump(const char* label, const uint8_t* data, uint32_t len);

// The link layer's global mutex: serialises multi-line dumps and packet returns.
void iAP2LogLock(void);
void iAP2LogUnlock(void);

// Zeroed memory for the link, or NULL when there is none: a run of such
// failures is logged as it begins and once more, with its count, when an
// allocation works again (never a line per failure). `what` names it.
void* iAP2Alloc(size_t size, const char* what);
// The same line for memory the caller failed to get otherwise.
void iAP2LogNoMemory(const char* what, size_t size);

// Milliseconds of the monotonic clock (clock seam), 32 bits, wrapping.
uint32_t iAP2TimeGetCurrentTimeMs(void);
// Wrap-safe "a is not after b" for 32-bit millisecond stamps.
static inline int iAP2TimeNotAfter(uint32_t a, uint32_t b) { return (int32_t)(a - b) <= 0; }

#define IAP2LOG_ERROR(fmt, ...) iAP2Log(kiAP2LogTypeError, fmt, ##__VA_ARGS__)
#define IAP2LOG_LOG(fmt, ...) iAP2Log(kiAP2LogTypeLog, fmt, ##__VA_ARGS__)
#define IAP2LOG_DEBUG(fmt, ...) iAP2Log(kiAP2LogTypeDebug, fmt, ##__VA_ARGS__)
