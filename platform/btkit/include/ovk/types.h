#pragma once
// Host stack kit: basic types, memory, text, panic and deferral FIFO.
// C-compatible; every kit header can be included from C and C++.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// BD address as held in memory: LAP (24 bits used), UAP, a filler byte, NAP.
typedef struct OvkBdAddr {
  uint32_t lap;
  uint8_t uap;
  uint16_t nap;
} OvkBdAddr;

// ---- panic -------------------------------------------------------------
typedef void (*OvkPanicHook)(uint8_t technology, uint16_t reason, const char* text);
void OvkPanicHookSet(OvkPanicHook hook);
// Calls the hook (or logs when none is set) and returns.
void OvkPanic(uint8_t technology, uint16_t reason, const char* text);

#define OVK_TECH_KIT 0
// Reasons of a panic.
typedef enum OvkPanicReason {
  OVK_PANIC_UNSPECIFIED = 0,
  OVK_PANIC_OUT_OF_MEMORY = 1,
  OVK_PANIC_TOO_MANY_TIMERS = 2,
  OVK_PANIC_BAD_QUEUE = 3,
} OvkPanicReason;
// Text of a reason for log lines ("unknown" for others).
const char* ovk_panic_reason_name(uint16_t reason);

// ---- memory ------------------------------------------------------------
// Never returns null: exhaustion reports "out of memory" through the panic
// hook and aborts. Not zeroed.
void* OvkMemAlloc(size_t size);
// May return null.
void* OvkMalloc(size_t size);
void OvkMemFree(void* block);  // null allowed
// Null stays null.
char* OvkStrDup(const char* text);
void* OvkMemDup(const void* block, size_t size);

// ---- text --------------------------------------------------------------
// Decimal value of the digits of text; every other character is skipped.
int32_t OvkStrToInt(const char* text);
// New big-endian 16-bit string ending in two zero bytes; null for null.
// Characters outside the basic plane and malformed bytes become U+FFFD.
uint8_t* OvkUtf8ToUcs2(const char* utf8);

// ---- addresses ---------------------------------------------------------
int OvkBtBdAddrEqual(const OvkBdAddr* a, const OvkBdAddr* b);
int OvkBtBdAddrIsZero(const OvkBdAddr* a);

// ---- random numbers ----------------------------------------------------
typedef struct OvkRandom OvkRandom;
OvkRandom* OvkRandomCreate(void);
uint32_t OvkRandomNext(OvkRandom* random);
void OvkRandomDestroy(OvkRandom* random);

// ---- start-up and threads ----------------------------------------------
void OvkMainArgsStore(int argc, char** argv);
int OvkMainArgc(void);
char** OvkMainArgv(void);
// Blocks the calling thread (through the clock seam).
void OvkThreadSleep(uint32_t ms);

// ---- deferral FIFO (class and message pairs, oldest first) -------------
typedef struct OvkMessageFifoNode OvkMessageFifoNode;
typedef struct OvkMessageFifo {
  OvkMessageFifoNode* first;
  OvkMessageFifoNode* last;
} OvkMessageFifo;
#define OVK_MESSAGE_FIFO_INIT {0, 0}
void OvkMessageFifoPush(OvkMessageFifo* fifo, uint16_t primClass, void* message);
// 0 when empty.
int OvkMessageFifoPop(OvkMessageFifo* fifo, uint16_t* primClass, void** message);

#ifdef __cplusplus
}
#endif
