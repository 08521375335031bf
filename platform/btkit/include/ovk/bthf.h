#pragma once
// Hands-free profile of the host stack kit (class 0x010E), the connection
// manager's link-policy messages, the HCI SCO handlers and the SCO transport.
//
// The kit's hands-free task is a fake: it records every request, keeps a
// record per connection and hands every line from the phone to the
// application's AT result dispatcher (HfAtResultDispatch, when linked in).
#include <ovk/sched.h>
#include <ovk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- requests (class 0x010E) -----------------------------------------------------
typedef struct { uint16_t type; uint16_t queue; uint8_t a, b, c; uint32_t features;
                 uint32_t value; uint8_t last; } OvkBtHfPrim0000;  // activate
typedef struct { uint16_t type; } OvkBtHfPrim0001;               // deactivate
typedef struct { uint16_t key; uint32_t value; } OvkBtHfAudioParam;
typedef struct { uint16_t a, b, c; uint16_t countA; OvkBtHfAudioParam* listA; uint16_t countB;
                 OvkBtHfAudioParam* listB; } OvkBtHfAudioEntry;
// Audio settings: one block of `size` bytes holding `count` entries and then
// their lists (the entries point into the block).
typedef struct { uint16_t type; uint32_t connection; uint16_t five, forty; uint16_t count;
                 uint16_t size; OvkBtHfAudioEntry* entries; } OvkBtHfPrim0003;
typedef struct { uint16_t type; OvkBdAddr addr; uint8_t kind; } OvkBtHfPrim0004;  // connect
typedef struct { uint16_t type; OvkBdAddr addr; } OvkBtHfPrim0005;  // cancel connect
// Requests that carry a connection only: 0x0006, 0x000C, 0x000D, 0x0019, 0x001A.
typedef struct { uint16_t type; uint32_t connection; } OvkBtHfPrim0006;
typedef struct { uint16_t type; uint32_t connection; uint32_t a, b; uint8_t c, d; }
    OvkBtHfPrim0007;  // audio connect
typedef struct { uint16_t type; uint32_t connection; uint32_t result, b; uint8_t c, d, e; }
    OvkBtHfPrim0008;  // answer to an incoming audio connection
typedef struct { uint16_t type; uint32_t connection; uint32_t value; } OvkBtHfPrim0009;
typedef struct { uint16_t type; uint32_t connection; char value[3]; } OvkBtHfPrim000b;
// Connection and one value: 0x0012, 0x0015, 0x0016, 0x0017.
typedef struct { uint16_t type; uint32_t connection; uint8_t value; } OvkBtHfPrim0012;
typedef struct { uint16_t type; uint32_t connection; uint8_t value; char* number; }
    OvkBtHfPrim0018;  // dial
typedef struct { uint16_t type; uint32_t connection; uint8_t command, index; }
    OvkBtHfPrim001b;  // call handling
typedef struct { uint16_t type; uint32_t connection; char* text; } OvkBtHfPrim001c;  // AT text
typedef struct { uint16_t type; uint16_t queue; uint16_t value; } OvkBtHfPrim001d;
typedef struct { uint16_t type; uint8_t value; } OvkBtHfPrim0026;

// ---- confirms and events ---------------------------------------------------------
typedef struct { uint16_t type; uint16_t result, supplier; } OvkBtHfPrim8000;  // activated
// Connect indication 0x8006 and confirm 0x8007.
typedef struct { uint16_t type; uint32_t connection; uint32_t features; OvkBdAddr addr;
                 uint8_t hfp; char* indicators; char* values; uint16_t version;
                 uint16_t result, supplier; } OvkBtHfPrim8006;
// Disconnect indication 0x8008 and confirm 0x8009.
typedef struct { uint16_t type; uint32_t connection; uint16_t result, supplier; }
    OvkBtHfPrim8008;
// Audio up indication 0x800A, confirm 0x800B; audio down confirm 0x800E.
typedef struct { uint16_t type; uint32_t connection; uint16_t handle; uint16_t result, supplier; }
    OvkBtHfPrim800a;
typedef struct { uint16_t type; uint32_t connection; } OvkBtHfPrim800c;  // also 0x8027, 0x802B
typedef struct { uint16_t type; uint32_t connection; uint16_t handle; } OvkBtHfPrim800d;
typedef struct { uint16_t type; uint32_t connection; char* name; uint8_t value; }
    OvkBtHfPrim800f;  // indicator change
typedef struct { uint16_t type; uint32_t connection; char* text; uint16_t code; }
    OvkBtHfPrim8011;
// Connection and text: 0x8012, 0x8014, 0x8029, 0x802C, 0x802D.
typedef struct { uint16_t type; uint32_t connection; char* text; } OvkBtHfPrim8012;
// Connection and code: 0x8013, 0x8015, 0x801A, 0x8020, 0x8022, 0x8024 to 0x8026, 0x8028, 0x802A.
typedef struct { uint16_t type; uint32_t connection; uint16_t code; } OvkBtHfPrim8013;
// Connection and one byte: 0x801E, 0x8021, 0x8023, 0x8032.
typedef struct { uint16_t type; uint32_t connection; uint8_t value; } OvkBtHfPrim801e;

// ---- connection manager: link policy and the hands-free connection --------------
typedef struct { uint16_t type; uint16_t queue; uint8_t a, b; uint16_t c; uint8_t d; }
    OvkBtCmPrim001e;
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; uint16_t mode; uint16_t policy; }
    OvkBtCmPrim0120;  // write link policy
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; } OvkBtCmPrim0121;
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; uint16_t a, b; uint32_t c; }
    OvkBtCmPrim0123;
typedef struct { uint16_t type; uint16_t result, supplier; OvkBdAddr addr; uint16_t policy; }
    OvkBtCmPrim8706;  // link policy of a new link
void* OvkBtCmPrim001eNew(uint16_t queue, uint8_t a, uint8_t b, uint16_t c, uint8_t d);

// ---- the kit's hands-free instance as the AT result dispatcher sees it -----------
#define OVK_BT_HF_MODE_PASS_THROUGH 0x10000u
#define OVK_BT_HF_MAX_INDICATORS 20
typedef struct OvkBtHfConnection {
  uint32_t connection;
  uint8_t callListOutstanding;  // a call-list request waits for its end
  uint8_t flags;                // 1 once the service-level connection is up
  uint8_t state;                // 8: unknown results go to the application
  uint8_t used;
  OvkBdAddr addr;
  uint16_t pending;             // request type waiting for its final result
  uint8_t indicatorCount;
  char indicators[OVK_BT_HF_MAX_INDICATORS][16];
  // The character set of the phone's strings: the one AT+CSCS selected (an
  // ERROR answer puts the one before back) or +CSCS reported; "" none.
  char charset[16];
  char charsetBefore[16];
  uint8_t charsetAsked;  // an AT+CSCS waits for its final result
} OvkBtHfConnection;
typedef struct OvkBtHfInstance {
  uint32_t mode;
  uint16_t appQueue;              // the queue that activated the task
  OvkBtHfConnection* current;     // connection of the line being dispatched
  OvkBtHfConnection connections[4];
} OvkBtHfInstance;

// The application's dispatcher: one received line (framing included, not
// terminated) of the current connection; answers 1 (consumed).
int HfAtResultDispatch(OvkBtHfInstance* instance, const char* line, uint32_t length);
// Parsers of the kit: the text after the result token (length bytes, not
// terminated); 1 when the line was handled.
typedef int (*OvkBtHfAtParser)(OvkBtHfInstance* instance, const char* text, uint32_t length,
                               uint8_t resultId);
int OvkBtHfAtParseIndicator(OvkBtHfInstance*, const char*, uint32_t, uint8_t);  // +CIEV:
int OvkBtHfAtParseRing(OvkBtHfInstance*, const char*, uint32_t, uint8_t);       // RING
int OvkBtHfAtParseClip(OvkBtHfInstance*, const char*, uint32_t, uint8_t);       // +CLIP:
int OvkBtHfAtParseCcwa(OvkBtHfInstance*, const char*, uint32_t, uint8_t);       // +CCWA:
int OvkBtHfAtParseClcc(OvkBtHfInstance*, const char*, uint32_t, uint8_t);       // +CLCC:
int OvkBtHfAtParseBsir(OvkBtHfInstance*, const char*, uint32_t, uint8_t);       // +BSIR:
// OK (id 50), ERROR (51), +CME ERROR (26): end the pending request.
int OvkBtHfAtParseFinal(OvkBtHfInstance*, const char*, uint32_t, uint8_t);
// Every other result: not handled here.
int OvkBtHfAtParseOther(OvkBtHfInstance*, const char*, uint32_t, uint8_t);
// The length bytes of a phone's line or of the text after a result token,
// as the connection's characters (c may be null): UTF-8, the strings in
// double quotes converted from the character set selected with AT+CSCS, a
// NUL as U+FFFD (the text is one NUL-terminated string). A new string of
// OvkMemAlloc.
char* OvkBtHfAtText(const OvkBtHfConnection* c, const char* text, uint32_t length);
// Puts a kit hands-free event to the application's queue (handed over).
void OvkBtHfSendUpstream(OvkBtHfInstance* instance, void* message);

// The fake hands-free task (the table's OVK_BT_HF row).
void OvkBtHfTaskInit(void** instance);
void OvkBtHfTaskHandler(void** instance);
void OvkBtHfTaskDeinit(void** instance);

// ---- HCI SCO handlers and the SCO channel of the transport ------------------------
// An HCI SCO packet: u16 handle (12 bits) and flags, u8 length, data.
typedef void (*OvkHciScoHandler)(uint8_t* packet);  // the packet is handed over
void OvkHciScoHandlerRegister(uint16_t handle, OvkHciScoHandler handler);
void OvkHciScoHandlerUnregister(uint16_t handle);
// Sends the packet to the controller and takes it over.
void OvkTransportSendScoPacket(uint8_t* packet);

#ifdef __cplusplus
}
#endif
