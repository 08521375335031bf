#pragma once
// Host stack kit: pairing and security-controller messages, information
// reads of the connection manager, the service-record search, the SDP
// data-element reader and the vendor-command operations.
#include <ovk/btdevice.h>
#include <ovk/sched.h>
#include <ovk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVK_BT_NAME_MAX 249  // 248 name bytes and the terminator

// ---- security controller (class 0x0102): requests ----------------------------
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; } OvkBtScPrim0001;  // bond
// Remove bond (0x0002); also cancel bonding (0x000C).
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; uint8_t flag; } OvkBtScPrim0002;
#define OVK_BT_PIN_MAX 16
typedef struct { uint16_t type; uint8_t accept; OvkBdAddr addr; uint8_t accept2; uint8_t accept3;
                 uint8_t pinLength; uint8_t pin[OVK_BT_PIN_MAX]; uint8_t flag; } OvkBtScPrim0003;
typedef struct { uint16_t type; uint16_t value; OvkBdAddr addr; } OvkBtScPrim0006;
typedef struct { uint16_t type; OvkBdAddr addr; uint8_t authorised; uint8_t zero; }
    OvkBtScPrim0009;
typedef struct { uint16_t type; uint8_t accept; OvkBdAddr addr; uint8_t accept2; uint8_t accept3;
                 uint32_t passkey; uint8_t flag; } OvkBtScPrim000f;
// Passkey-notification (0x0010), comparison (0x0011), consent (0x0012) and
// remote out-of-band accept (0x001A) answers.
typedef struct { uint16_t type; uint8_t accept; OvkBdAddr addr; uint8_t accept2; uint8_t accept3;
                 uint8_t flag; } OvkBtScPrim0010;
typedef struct { uint16_t type; uint16_t queue; } OvkBtScPrim0015;  // read local OOB data
typedef struct { uint16_t type; OvkBdAddr addr; uint8_t hash[16]; uint8_t randomizer[16]; }
    OvkBtScPrim0016;

// An accept whose PIN is longer than 16 bytes goes out as a rejection.
void OvkBtScPrim0003Send(uint8_t accept, const OvkBdAddr* addr, uint8_t accept2, uint8_t accept3,
                         uint8_t pinLength, const uint8_t* pin, uint8_t flag);

// ---- security controller: confirms and events --------------------------------
// Pairing requests of the kit: PIN 0x8000, passkey entry 0x800B, passkey
// notification 0x800C (value = passkey), numeric comparison 0x800D (value =
// number), consent 0x800E and 0x8010. Fields a request does not carry are 0.
typedef struct { uint16_t type; uint32_t classOfDevice; OvkBdAddr addr;
                 char name[OVK_BT_NAME_MAX]; uint8_t ioCapability; uint8_t authRequirements;
                 uint32_t value; uint8_t autoAccept; uint8_t addressType;
                 uint8_t localRequirements; } OvkBtScPrim8000;
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; OvkBdAddr addr; }
    OvkBtScPrim8001;  // bond confirm; also bonding result 0x8018
typedef struct { uint16_t type; OvkBdAddr addr; } OvkBtScPrim8002;  // bond removed; also 0x8005
typedef struct { uint16_t type; uint16_t result; OvkBdAddr addr; } OvkBtScPrim8006;
typedef struct { uint16_t type; OvkBdAddr addr; uint8_t hashLength; uint8_t hash[16];
                 uint8_t randomizerLength; uint8_t randomizer[16]; uint16_t result;
                 uint16_t supplier; } OvkBtScPrim800f;  // local OOB data
typedef struct { uint16_t type; uint8_t value; } OvkBtScPrim801a;

// ---- connection manager (class 0x0104): requests -----------------------------
typedef struct { uint16_t type; uint16_t queue; char name[OVK_BT_NAME_MAX]; }
    OvkBtCmPrim0000;  // set the local name
// Remote name (0x0001) and remote version (0x022C).
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; } OvkBtCmPrim0001;
// Queue only: read the local name (0x0015), test mode (0x0016), local
// version (0x0027), close a record search (0x0212), 0x023F.
typedef struct { uint16_t type; uint16_t queue; } OvkBtCmPrim0015;
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; uint32_t zero; uint8_t zero2; }
    OvkBtCmPrim0043;  // drop the ACL link
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; uint8_t uuid[16];
                 uint8_t value; } OvkBtCmPrim0117;  // record search by UUID
typedef struct { uint16_t type; uint32_t handle; uint16_t attribute; uint16_t attributeEnd;
                 uint32_t maxBytes; } OvkBtCmPrim0211;  // read one attribute
typedef struct { uint16_t type; uint16_t queue; uint8_t a; uint8_t b; uint8_t c; }
    OvkBtCmPrim023d;  // also 0x023E (three bytes)

void* OvkBtCmPrim0000New(uint16_t queue, const char* name);
void OvkBtCmPrim0001Send(uint16_t queue, const OvkBdAddr* addr);
void* OvkBtCmPrim0015New(uint16_t queue);
void OvkBtCmPrim0016Send(uint16_t queue);
void OvkBtCmPrim0027Send(uint16_t queue);
void OvkBtCmPrim0043Send(uint16_t queue, const OvkBdAddr* addr);
void* OvkBtCmPrim0117New(uint16_t queue, const OvkBdAddr* addr, const uint8_t uuid[16],
                         uint8_t value);
void OvkBtCmPrim0211Send(uint32_t handle, uint16_t attribute, uint16_t attributeEnd,
                         uint32_t maxBytes);
void OvkBtCmPrim0212Send(uint16_t queue);
void OvkBtCmPrim022cSend(uint16_t queue, const OvkBdAddr* addr);
void OvkBtCmPrim023dSend(uint16_t queue, uint8_t value);
void OvkBtCmPrim023eSend(uint16_t queue, uint8_t a, uint8_t b, uint8_t c);
void OvkBtCmPrim023fSend(uint16_t queue);

// ---- connection manager: confirms and events ---------------------------------
// Result only: name written 0x8500, link dropped 0x871B.
typedef struct { uint16_t type; uint16_t result; } OvkBtCmPrim8500;
typedef struct { uint16_t type; uint16_t result; char name[OVK_BT_NAME_MAX]; }
    OvkBtCmPrim8603;  // local name
typedef struct { uint16_t type; uint8_t hciVersion; uint16_t result; } OvkBtCmPrim8509;
typedef struct { uint16_t type; OvkBdAddr addr; char name[OVK_BT_NAME_MAX]; uint16_t result; }
    OvkBtCmPrim8402;  // remote name
typedef struct { uint16_t type; uint8_t lmpVersion; uint16_t manufacturer; uint16_t subVersion;
                 uint16_t result; uint16_t supplier; } OvkBtCmPrim870a;  // remote version
// Result and supplier: test mode 0x8700, 0x8749, 0x874A.
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; } OvkBtCmPrim8700;
typedef struct { uint16_t type; uint16_t value; uint16_t result; uint16_t supplier; }
    OvkBtCmPrim874b;
// Record search: found 0x8702 (UUID, record handles), done 0x8101,
// attribute 0x8104 (data), closed 0x8105.
typedef struct { uint16_t type; OvkBdAddr addr; uint8_t uuid[16]; uint16_t count;
                 uint32_t* handles; } OvkBtCmPrim8702;
typedef struct { uint16_t type; OvkBdAddr addr; } OvkBtCmPrim8101;  // also 0x8105
typedef struct { uint16_t type; OvkBdAddr addr; uint16_t result; uint16_t length; uint8_t* data; }
    OvkBtCmPrim8104;

// ---- SDP data elements --------------------------------------------------------
// Element types (the descriptor's upper five bits).
#define OVK_SDP_NIL 0
#define OVK_SDP_UINT 1
#define OVK_SDP_INT 2
#define OVK_SDP_UUID 3
#define OVK_SDP_TEXT 4
#define OVK_SDP_BOOL 5
#define OVK_SDP_SEQUENCE 6
#define OVK_SDP_ALTERNATIVE 7
#define OVK_SDP_URL 8
// Reads the element at *offset of data (length bytes): its type and, for
// numbers and UUIDs of up to 4 bytes, its value (else 0). A sequence or an
// alternative is entered (the offset moves past its header only); any
// other element is stepped over. 0 when the element does not fit.
int OvkBtSdpElementScan(const uint8_t* data, uint32_t length, uint32_t* offset, uint8_t* type,
                        uint32_t* value);
// RFCOMM server channel in an attribute value holding a protocol
// descriptor list; 255 when there is none.
uint8_t OvkBtSdpGetServerChannel(uint16_t length, const uint8_t* data);

// Search pattern: a list of 128-bit UUIDs and the attribute to read.
typedef struct OvkBtSdpList OvkBtSdpList;
typedef struct OvkBtSdpPattern OvkBtSdpPattern;
// Appends a copy of the UUID (a null list starts a new one).
OvkBtSdpList* OvkBtSdpListAppend(OvkBtSdpList* list, const uint8_t uuid[16]);
// Takes the list.
OvkBtSdpPattern* OvkBtSdpBlockBuild(OvkBtSdpList* list, uint16_t attribute);
void OvkBtSdpPatternFree(OvkBtSdpPattern* pattern);

// Results of a search: entries of {status, attribute value}. An attribute
// value is {u16 length of what follows, u32 record handle, u16 attribute,
// u32 reserved, data elements}.
typedef struct OvkBtSdpResultList OvkBtSdpResultList;
uint16_t OvkBtSdpResultCount(const OvkBtSdpResultList* list);
// 1 and the entry's status when the entry exists.
int OvkBtSdpResultEntryRead(const OvkBtSdpResultList* list, uint16_t index, uint16_t* status);
// 1 and the attribute value (held by the list) when the entry exists.
int OvkBtSdpResultValueRead(const OvkBtSdpResultList* list, uint16_t index,
                            const uint8_t** value, uint16_t* length);
void OvkBtSdpResultFree(OvkBtSdpResultList* list);
// Entries from the concatenated form {u16 status, u16 value length, value};
// null when an entry runs past the block.
OvkBtSdpResultList* OvkBtSdpResultListParse(const uint8_t* block, uint32_t length);

// ---- SDP-search utility: searches ---------------------------------------------
// The utility asks the connection manager with 0x0300 (search) and 0x0301
// (cancel); the connection manager answers 0x8300 with the result block in
// the concatenated form above.
#define OVK_BT_UTIL_SEARCH_REQ 0x0300
#define OVK_BT_UTIL_CANCEL_REQ 0x0301
#define OVK_BT_UTIL_SEARCH_RESULT 0x8300
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; uint16_t attribute;
                 uint16_t count; uint8_t* uuids; } OvkBtCmPrim0300;  // count UUIDs of 16 bytes
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; } OvkBtCmPrim0301;
typedef struct { uint16_t type; OvkBdAddr addr; uint16_t result; uint16_t supplier;
                 uint32_t length; uint8_t* block; } OvkBtCmPrim8300;
// Starts a search (takes the pattern); one at a time per utility: a new
// one replaces the old.
void OvkBtUtilSearchStart(void* instance, OvkBtUtilSearch* search, OvkBtSdpPattern* pattern,
                          const OvkBdAddr* addr);
// Stops the running search: its result, should it come, is dropped.
void OvkBtUtilSearchCancel(void* instance, OvkBtUtilSearch* search);

// ---- vendor commands (class 0x0601) -------------------------------------------
// Request to the vendor-command task: the packet's words.
typedef struct { uint16_t type; uint16_t queue; uint16_t count; uint16_t* words; }
    OvkQvctlPrim0000;
// Persistent-store get and set of key w1 in store w2: take the bytes.
void OvkQvctlPsGetReqSend(uint16_t queue, uint16_t w1, uint16_t w2, uint16_t length,
                          uint8_t* bytes);
void OvkQvctlPsSetReqSend(uint16_t queue, uint16_t w1, uint16_t w2, uint16_t length,
                          uint8_t* bytes);
// Variable w1 with the words w2, w3 first: a get asks for length bytes, a
// set carries the bytes (taken).
void OvkQvctlGetReqSend(uint16_t queue, uint16_t w1, uint16_t w2, uint16_t w3, uint16_t length);
void OvkQvctlSetReqSend(uint16_t queue, uint16_t w1, uint16_t w2, uint16_t w3, uint16_t length,
                        uint8_t* bytes);

#ifdef __cplusplus
}
#endif
