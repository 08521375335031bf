#pragma once
// Host stack kit: the connection-manager, security-controller and service
// discovery requests and events that device management uses, the
// information block of search results and the SDP-search utility.
#include <ovk/sched.h>
#include <ovk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- connection manager (class 0x0104) -----------------------------------
typedef struct { uint16_t type; uint16_t queue; } OvkBtCmPrim0014;  // read local address
typedef struct { uint16_t type; uint8_t inquiryScanOff; uint8_t pageScanOff; }
    OvkBtCmPrim0017;                                                // write scan enable
typedef struct { uint16_t type; uint16_t queue; } OvkBtCmPrim0018;  // read scan enable
typedef struct { uint16_t type; uint16_t queue; uint16_t value; uint8_t enable; }
    OvkBtCmPrim0223;
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; OvkBdAddr addr; }
    OvkBtCmPrim8601;  // local address
typedef struct { uint16_t type; uint8_t scanEnable; uint16_t result; }
    OvkBtCmPrim850b;  // scan enable read
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; }
    OvkBtCmPrim850c;  // scan enable written
typedef struct { uint16_t type; } OvkBtCmPrim8727;  // stack ready; also 0x871D
typedef struct { uint16_t type; uint16_t result; OvkBdAddr addr; uint32_t classOfDevice;
                 uint8_t addressFlag; } OvkBtCmPrim8721;  // ACL up
typedef struct { uint16_t type; OvkBdAddr addr; uint8_t reason; } OvkBtCmPrim8722;  // ACL down
typedef struct { uint16_t type; OvkBdAddr addr; uint8_t addressFlag; } OvkBtCmPrim8742;

void* OvkBtCmPrim0014New(uint16_t queue);
void* OvkBtCmPrim0017New(uint8_t inquiryScanOff, uint8_t pageScanOff);
void* OvkBtCmPrim0018New(uint16_t queue);
void OvkBtCmPrim0223Send(uint16_t queue, uint16_t value, uint8_t enable);

// ---- security controller (class 0x0102) ----------------------------------
typedef struct { uint16_t type; uint16_t queue; uint16_t value; } OvkBtScPrim0004;
typedef struct { uint16_t type; uint16_t queue; } OvkBtScPrim0008;
typedef struct { uint16_t type; uint16_t value; } OvkBtScPrim000e;  // also 0x0022
typedef struct { uint16_t type; uint16_t value; uint16_t mode; } OvkBtScPrim0017;
typedef struct { uint16_t type; uint32_t value; } OvkBtScPrim0019;
void OvkBtScPrim0004Send(uint16_t queue, uint16_t value);
void OvkBtScPrim0008Send(uint16_t queue);
void OvkBtScPrim000eSend(uint16_t value);
void OvkBtScPrim0017Send(uint16_t value, uint16_t mode);
void OvkBtScPrim0019Send(uint32_t value);
void OvkBtScPrim0022Send(uint16_t value);

// ---- service discovery (class 0x011E) ------------------------------------
// Device search.
typedef struct {
  uint16_t type; uint16_t queue; uint32_t configuration; uint32_t maxResults; uint32_t timeout;
  uint8_t a; uint32_t value; uint32_t reserved0; uint32_t accessCode; uint32_t reserved1;
  uint32_t reserved2; uint8_t b; uint8_t c;
} OvkBtSdPrim0003;
typedef struct { uint16_t type; uint16_t queue; } OvkBtSdPrim0004;  // cancel search
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; uint32_t a, b, c; }
    OvkBtSdPrim0005;  // service-information search
typedef struct { uint16_t type; uint16_t queue; uint32_t mask; uint32_t value; }
    OvkBtSdPrim0007;  // stored devices
// Search result (0x8001, also 0x800B); the block is the information block.
typedef struct { uint16_t type; OvkBdAddr addr; uint32_t classOfDevice; int8_t rssi;
                 uint16_t infoLength; uint8_t* info; uint32_t kind; } OvkBtSdPrim8001;
typedef struct { uint16_t type; uint16_t result; } OvkBtSdPrim8002;  // search ended
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; OvkBdAddr addr;
                 uint16_t infoLength; uint8_t* info; } OvkBtSdPrim8003;
#define OVK_BT_SD_INFO_MAX 200
typedef struct { OvkBdAddr addr; uint32_t classOfDevice; uint16_t infoLength;
                 uint8_t info[OVK_BT_SD_INFO_MAX]; uint32_t kind; } OvkBtSdDeviceEntry;
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; uint32_t count;
                 OvkBtSdDeviceEntry* entries; } OvkBtSdPrim8006;  // stored devices

// Information block: entries {u8 length of tag and data, u8 tag, data}.
#define OVK_BT_SD_INFO_SERVICES16 0x03  // u16 service values, little-endian
#define OVK_BT_SD_INFO_SERVICES32 0x05  // u32 service values, little-endian
#define OVK_BT_SD_INFO_NAME 0x09
// New copy of the name entry (tag 9), or null when there is none or the
// block is malformed.
char* OvkBtSdGetNameFromInfo(const uint8_t* info, uint16_t length);
// Service values of the block into a new array (null when none); 0 when
// an entry runs past the block (nothing is returned then), else 1.
int OvkBtSdInfoDecode(const uint8_t* info, uint16_t length, uint32_t* count, uint32_t** values);

// ---- SDP-search utility ---------------------------------------------------
typedef struct OvkBtUtilSearch OvkBtUtilSearch;
typedef struct OvkBtSdpResultList OvkBtSdpResultList;
// Called on the scheduler thread from OvkBtUtilSearchHandleMessage; the
// callback owns the list (null when the search failed) and frees it.
typedef void (*OvkBtUtilSearchResultFn)(void* instance, OvkBtSdpResultList* list,
                                        const OvkBdAddr* addr, uint16_t result,
                                        uint16_t supplier);
OvkBtUtilSearch* OvkBtUtilSearchCreate(OvkBtUtilSearchResultFn callback, uint16_t queue);
void OvkBtUtilSearchDestroy(OvkBtUtilSearch* search);
// Connection-manager messages of the utility's own searches.
int OvkBtUtilIsSearchMessage(uint16_t primClass, const void* message);
// 1 when the utility took the message over.
int OvkBtUtilSearchHandleMessage(void* instance, OvkBtUtilSearch* search, uint16_t primClass,
                                 void* message);

#ifdef __cplusplus
}
#endif
