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


// ---- target indications (a remote controller's commands) ------------------
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint8_t eventId;
                 uint32_t interval; uint32_t transaction; } OvkBtAvrcpPrim8103;
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint8_t scope;
                 uint16_t uidCounter; uint8_t uid[8]; uint32_t transaction; }
    OvkBtAvrcpPrim8104;  // also 0x8110
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; char* text;
                 uint32_t transaction; } OvkBtAvrcpPrim8105;
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint32_t transaction;
                 uint8_t count; uint8_t* attributes; } OvkBtAvrcpPrim8106;
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint8_t direction;
                 uint8_t uid[8]; uint32_t transaction; } OvkBtAvrcpPrim8107;
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint8_t operationId;
                 uint8_t state; uint32_t transaction; } OvkBtAvrcpPrim8108;
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint32_t transaction;
                 uint8_t count; uint8_t* pairs; } OvkBtAvrcpPrim8109;  // count pairs
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint8_t scope;
                 uint32_t start; uint32_t end; uint32_t mask; uint32_t maxSize;
                 uint32_t transaction; } OvkBtAvrcpPrim810b;
typedef OvkBtAvrcpPrim810d OvkBtAvrcpPrim810c;
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint8_t uid[8];
                 uint8_t scope; uint32_t mask; uint32_t maxSize; uint32_t transaction;
                 uint16_t uidCounter; } OvkBtAvrcpPrim810f;
typedef struct { uint16_t type; uint16_t a; uint32_t b; uint32_t battery; } OvkBtAvrcpPrim8112;

// ---- target responses and requests ------------------------------------------
typedef struct { uint16_t type; uint16_t queue; uint32_t playerId; uint32_t count;
                 uint8_t* pairs; } OvkBtAvrcpPrim0103;  // settings changed (count pairs)
typedef struct { uint16_t type; uint8_t connection; uint8_t eventId; uint8_t value[8];
                 uint32_t status; uint32_t transaction; } OvkBtAvrcpPrim0105;
typedef struct { uint16_t type; uint8_t connection; uint8_t uid[8]; uint8_t scope;
                 uint32_t transaction; uint32_t status; } OvkBtAvrcpPrim0106;
typedef struct { uint16_t type; uint8_t connection; uint16_t uidCounter; uint32_t items;
                 uint32_t status; uint32_t transaction; } OvkBtAvrcpPrim0107;
typedef struct { uint16_t type; uint8_t connection; uint32_t items; uint32_t transaction;
                 uint8_t status; } OvkBtAvrcpPrim0108;
typedef struct { uint16_t type; uint8_t connection; uint8_t status; uint32_t transaction; }
    OvkBtAvrcpPrim0109;  // also 0x0112
typedef struct { uint16_t type; uint8_t connection; uint32_t transaction; uint8_t status; }
    OvkBtAvrcpPrim010a;
typedef struct { uint16_t type; uint8_t connection; uint32_t transaction; uint8_t count;
                 uint8_t* pairs; uint32_t status; } OvkBtAvrcpPrim010b;
typedef struct { uint16_t type; uint8_t connection; uint16_t items; uint16_t uidCounter;
                 uint16_t length; uint8_t* data; uint32_t transaction; uint32_t status; }
    OvkBtAvrcpPrim010d;  // item data from OVK_BT_AVRCP_ITEM_OFFSET
typedef struct { uint16_t type; uint8_t connection; uint8_t count; uint16_t size;
                 uint8_t* data; uint32_t transaction; uint8_t status; }
    OvkBtAvrcpPrim010e;  // two leading bytes are the kit's, then the attributes
typedef struct { uint16_t type; uint8_t connection; uint32_t length; uint32_t position;
                 uint8_t playStatus; uint32_t transaction; uint32_t status; } OvkBtAvrcpPrim010f;
typedef OvkBtAvrcpPrim0109 OvkBtAvrcpPrim0112;

// ---- the AVRCP link --------------------------------------------------------
// Remote role record (names belong to the message).
typedef struct OvkBtAvrcpRoleRecord {
  uint32_t present;
  uint32_t value;
  uint16_t version;
  uint16_t features;
  char* providerName;
  char* serviceName;
} OvkBtAvrcpRoleRecord;
typedef struct { uint16_t type; uint32_t lapWord; uint32_t uapNapWord; }
    OvkBtAvrcpPrim0003;  // connect
typedef struct { uint16_t type; uint8_t connection; OvkBdAddr addr; } OvkBtAvrcpPrim8003;
typedef struct { uint16_t type; uint8_t connection; uint8_t value; uint16_t reason; }
    OvkBtAvrcpPrim8004;
typedef struct { uint16_t type; uint8_t connection; OvkBdAddr addr; OvkBtAvrcpRoleRecord target;
                 uint16_t result; uint16_t supplier; } OvkBtAvrcpPrim8005;
typedef struct { uint16_t type; uint8_t connection; OvkBdAddr addr; OvkBtAvrcpRoleRecord target;
                 OvkBtAvrcpRoleRecord controller; } OvkBtAvrcpPrim8006;

// ---- controller requests (each starts {queue, connection}) -------------------
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; } OvkBtAvrcpPrim0203;
    // also 0x020b
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint8_t count;
                 uint16_t* charsets; } OvkBtAvrcpPrim0200;
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint32_t a; uint32_t b;
                 uint32_t c; } OvkBtAvrcpPrim0201;
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint8_t operationId;
                 uint8_t state; } OvkBtAvrcpPrim0202;
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint8_t value; }
    OvkBtAvrcpPrim0204;  // also 0x0207, 0x0208, 0x020d, 0x0216
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint8_t count;
                 uint8_t* ids; } OvkBtAvrcpPrim0205;  // also 0x0209
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint8_t attributeId;
                 uint8_t count; uint8_t* ids; } OvkBtAvrcpPrim0206;
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint8_t count;
                 uint8_t* pairs; } OvkBtAvrcpPrim020a;
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint8_t scope;
                 uint8_t uid[8]; uint16_t uidCounter; uint32_t mask; } OvkBtAvrcpPrim020c;
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint8_t scope;
                 uint32_t start; uint32_t end; uint32_t mask; } OvkBtAvrcpPrim020e;
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint8_t scope;
                 uint16_t uidCounter; uint8_t uid[8]; } OvkBtAvrcpPrim020f;  // also 0x0215
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; char* text; }
    OvkBtAvrcpPrim0210;
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint16_t uidCounter;
                 uint8_t direction; uint8_t uid[8]; } OvkBtAvrcpPrim0211;
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint32_t playerId; }
    OvkBtAvrcpPrim0213;  // also 0x0214
typedef struct { uint16_t type; uint16_t queue; uint8_t connection; uint16_t length;
                 uint8_t* data; } OvkBtAvrcpPrim0217;  // also 0x0218

// ---- controller confirmations and the remote target's events -----------------
typedef struct { uint16_t type; uint8_t connection; uint16_t result; uint16_t supplier; }
    OvkBtAvrcpPrim8200;  // also 0x8208, 0x820b, 0x8212
typedef struct { uint16_t type; uint8_t connection; uint32_t value; uint16_t result;
                 uint16_t supplier; } OvkBtAvrcpPrim8201;
typedef struct { uint16_t type; uint8_t connection; uint32_t length; uint32_t position;
                 uint8_t playStatus; uint16_t result; uint16_t supplier; } OvkBtAvrcpPrim8202;
typedef struct { uint16_t type; uint8_t connection; uint8_t count; uint8_t* ids;
                 uint16_t result; uint16_t supplier; } OvkBtAvrcpPrim8203;  // also 0x8204
typedef struct { uint16_t type; uint8_t connection; uint16_t length; uint8_t* data;
                 uint16_t result; uint16_t supplier; }
    OvkBtAvrcpPrim8205;  // also 0x8206, 0x8214, 0x8215
typedef struct { uint16_t type; uint8_t connection; uint8_t count; uint8_t* pairs;
                 uint16_t result; uint16_t supplier; } OvkBtAvrcpPrim8207;
typedef struct { uint16_t type; uint8_t connection; uint8_t operationId; uint8_t state;
                 uint16_t result; uint16_t supplier; } OvkBtAvrcpPrim8209;
typedef struct { uint16_t type; uint8_t connection; uint8_t scope; uint16_t uidCounter;
                 uint16_t items; uint16_t length; uint8_t* data; uint16_t result;
                 uint16_t supplier; } OvkBtAvrcpPrim820a;  // items from OVK_BT_AVRCP_ITEM_OFFSET
typedef struct { uint16_t type; uint8_t connection; uint16_t uidCounter; uint32_t items;
                 uint16_t result; uint16_t supplier; } OvkBtAvrcpPrim820c;
// Element attributes, final (0x820d) or a fragment (0x8224). The attributes
// start at `offset` in a first fragment; a fragment that goes on with an
// answer started earlier gives `offset` one past its first new byte.
typedef struct { uint16_t type; uint8_t connection; uint8_t count; uint16_t length;
                 uint8_t* data; uint16_t result; uint16_t supplier; uint16_t offset; }
    OvkBtAvrcpPrim820d;
typedef struct { uint16_t type; uint8_t connection; uint8_t count; uint16_t length;
                 uint8_t* data; uint16_t offset; } OvkBtAvrcpPrim8224;
typedef struct { uint16_t type; uint8_t connection; uint32_t items; uint16_t result;
                 uint16_t supplier; } OvkBtAvrcpPrim820e;
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint16_t result;
                 uint16_t supplier; } OvkBtAvrcpPrim8210;
typedef struct { uint16_t type; uint8_t connection; uint16_t uidCounter; uint32_t items;
                 uint16_t charset; uint8_t depth; uint16_t namesLength; uint8_t* names;
                 uint16_t result; uint16_t supplier; } OvkBtAvrcpPrim8211;
typedef struct { uint16_t type; uint8_t connection; uint16_t value; }
    OvkBtAvrcpPrim8213;  // also 0x8219 (UID counter)
typedef struct { uint16_t type; uint8_t connection; uint16_t length; uint8_t* data; }
    OvkBtAvrcpPrim8216;  // also 0x8217
typedef struct { uint16_t type; uint8_t connection; uint8_t count; uint8_t* pairs; }
    OvkBtAvrcpPrim8218;
typedef struct { uint16_t type; uint8_t connection; uint8_t value; }
    OvkBtAvrcpPrim821b;  // also 0x821d, 0x8221; 0x821f, 0x8220, 0x8222, 0x8223 (no value)
typedef struct { uint16_t type; uint8_t connection; uint32_t value; }
    OvkBtAvrcpPrim821c;
typedef struct { uint16_t type; uint8_t connection; uint8_t uid[8]; } OvkBtAvrcpPrim821e;
typedef struct { uint16_t type; uint8_t connection; uint32_t playerId; uint16_t uidCounter; }
    OvkBtAvrcpPrim8225;

// ---- item and attribute formats -------------------------------------------------
// Item data of folder listings (0x010d, 0x820a) starts at this offset; the
// bytes before it are the kit's.
#define OVK_BT_AVRCP_ITEM_OFFSET 11
// Items are {u8 item type, u16 length, body} big-endian on the air:
// media player (1): u16 id, u8 major type, u32 subtype, u8 play status,
//   16 feature bytes, u16 character set, u16 name length, name;
// folder (2): 8-byte UID, u8 folder type, u8 playable, u16 character set,
//   u16 name length, name;
// media element (3): 8-byte UID, u8 media type, u16 character set,
//   u16 name length, name, u8 attribute count, attributes;
// attribute: u32 id, u16 character set, u16 length, value.
// Adders write at *offset within capacity and move it; 0, or -1 when the
// item does not fit (nothing written).
int OvkBtAvrcpTgAddFolderItem(uint8_t* data, uint16_t capacity, uint16_t* offset,
                              const uint8_t uid[8], uint8_t folderType, uint8_t playable,
                              uint16_t charset, const char* name, uint16_t nameLength);
int OvkBtAvrcpTgAddMediaElementItem(uint8_t* data, uint16_t capacity, uint16_t* offset,
                                    const uint8_t uid[8], uint8_t mediaType, uint16_t charset,
                                    const char* name, uint16_t nameLength);
// Parsers read at *offset, never past length, and move *offset past what
// they took. They return 0 when no whole item or entry is left. Names and
// values point into data (not terminated).
int OvkBtAvrcpParseMediaPlayerItem(uint16_t* offset, uint16_t length, const uint8_t* data,
                                   uint16_t* playerId, uint8_t* majorType, uint32_t* subtype,
                                   uint8_t* playStatus, uint8_t features[16], uint16_t* charset,
                                   uint16_t* nameLength, const uint8_t** name);
int OvkBtAvrcpParseFolderItem(uint16_t* offset, uint16_t length, const uint8_t* data,
                              uint8_t uid[8], uint8_t* folderType, uint8_t* playable,
                              uint16_t* charset, uint16_t* nameLength, const uint8_t** name);
// Leaves *offset at the element's first attribute; returns 1 and the count.
int OvkBtAvrcpParseMediaElementItem(uint16_t* offset, uint16_t length, const uint8_t* data,
                                    uint8_t uid[8], uint8_t* mediaType, uint16_t* charset,
                                    uint16_t* nameLength, const uint8_t** name,
                                    uint8_t* attributeCount);
int OvkBtAvrcpParseAttributeValue(uint16_t* offset, uint16_t length, const uint8_t* data,
                                  uint32_t* attributeId, uint16_t* charset,
                                  uint16_t* valueLength, const uint8_t** value);
// Setting texts: {u8 count, then per entry u8 id, u16 character set, u8
// length, text}. An offset of 0 starts at the first entry.
int OvkBtAvrcpParsePasTextEntry(uint16_t* offset, uint16_t length, const uint8_t* data,
                                uint8_t* id, uint16_t* charset, uint8_t* textLength,
                                const uint8_t** text);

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
