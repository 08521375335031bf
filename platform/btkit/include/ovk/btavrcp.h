#pragma once
// AVRCP messages of the host stack kit (class 0x011B): configuration,
// activation, security, release, media players of the target role and the
// target's responses; and the connection-manager request 0x0040.
#include <ovk/bt.h>
#include <ovk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The kit's success: result code 0x8000 with supplier 0x0011.
#define OVK_BT_AVRCP_RESULT_SUCCESS 0x8000
#define OVK_BT_AVRCP_SUPPLIER 0x0011

// Role record of the configuration request. Names belong to the message.
typedef struct OvkBtAvrcpConfigRecord {
  uint8_t roleUsed;
  uint32_t value;
  uint16_t version;
  uint32_t features;
  char* providerName;
  char* serviceName;
} OvkBtAvrcpConfigRecord;
// Reset: role not used, version 0x0100, no features, no names.
void OvkBtAvrcpConfigRecordInit(OvkBtAvrcpConfigRecord* record);
// Role used with these values; the names are taken over.
void OvkBtAvrcpConfigRecordSet(OvkBtAvrcpConfigRecord* record, uint32_t value, uint16_t version,
                               uint32_t features, char* providerName, char* serviceName);

// ---- requests --------------------------------------------------------------
typedef struct { uint16_t type; uint16_t queue; uint32_t a; uint16_t b;
                 OvkBtAvrcpConfigRecord target; OvkBtAvrcpConfigRecord controller;
                 uint16_t c; } OvkBtAvrcpPrim0000;  // configure
typedef struct { uint16_t type; uint8_t enable; } OvkBtAvrcpPrim0001;  // activate
typedef struct { uint16_t type; uint8_t connection; } OvkBtAvrcpPrim0005;  // release
typedef struct { uint16_t type; uint16_t queue; uint16_t security; uint32_t value; }
    OvkBtAvrcpPrim0006;  // security in
typedef struct { uint16_t type; uint16_t queue; uint32_t mask; uint32_t value;
                 uint16_t settingLength; uint8_t* settingData; uint8_t majorType;
                 uint32_t subtype; uint32_t features[4]; char* name; }
    OvkBtAvrcpPrim0100;  // register a player (data and name belong to the message)
typedef struct { uint16_t type; uint16_t queue; uint32_t playerId; } OvkBtAvrcpPrim0101;
typedef struct { uint16_t type; uint8_t connection; uint8_t eventId; uint8_t value[8]; }
    OvkBtAvrcpPrim0102;  // event changed
typedef struct { uint16_t type; uint16_t queue; uint32_t playerId; uint16_t uidCounter; }
    OvkBtAvrcpPrim0104;  // set addressed player
typedef struct { uint16_t type; uint8_t connection; uint16_t uidCounter; uint32_t transaction;
                 uint32_t playerId; uint32_t status; } OvkBtAvrcpPrim0110;
typedef struct { uint16_t type; uint8_t connection; uint16_t uidCounter; uint32_t itemCount;
                 uint8_t folderDepth; uint16_t namesLength; uint8_t* names;
                 uint32_t transaction; uint32_t playerId; uint8_t status; }
    OvkBtAvrcpPrim0111;  // set browsed player response (names belong to the message)

// ---- confirmations and indications -----------------------------------------
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; }
    OvkBtAvrcpPrim8000;  // also 0x8001
typedef struct { uint16_t type; uint32_t playerId; uint16_t result; uint16_t supplier; }
    OvkBtAvrcpPrim8100;  // also 0x8101
typedef struct { uint16_t type; uint32_t playerId; } OvkBtAvrcpPrim8102;
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint32_t transaction; }
    OvkBtAvrcpPrim810d;  // also 0x810e

// ---- connection manager ----------------------------------------------------
typedef struct { uint16_t type; uint16_t queue; uint32_t lapWord; uint32_t uapNapWord; }
    OvkBtCmPrim0040;
// (queue, LAP word, UAP | NAP << 16)
void* OvkBtCmPrim0040New(uint16_t queue, uint32_t lapWord, uint32_t uapNapWord);
// Link policy event: the fourth 16-bit word (type first) carries the flags.
typedef struct { uint16_t type; uint16_t a; uint16_t b; uint16_t flags; } OvkBtCmPrim8600;

#ifdef __cplusplus
}
#endif
