#pragma once
// AV profile of the host stack kit (class 0x011A): AVDTP signalling requests
// and events, and the capability-element walk; the remote device
// information request of the SD task (class 0x011E, 0x0002 and its confirm).
// Lists and capability elements are pointed blocks owned by the message.
#include <ovk/bt.h>
#include <ovk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results: code with supplier 20 (0x8000 success, 0x8007 timeout, 0x8004 a
// cancelled link request); supplier 39 carries an AVDTP error as the code.
#define OVK_BT_AV_SUPPLIER 20
#define OVK_BT_AV_SUPPLIER_AVDTP 39
#define OVK_BT_AV_RESULT_SUCCESS 0x8000
#define OVK_BT_AV_RESULT_CANCELLED 0x8004
#define OVK_BT_AV_RESULT_TIMEOUT 0x8007
#define OVK_BT_AV_WORD(result, supplier) ((uint32_t)(supplier) << 16 | (uint16_t)(result))
#define OVK_BT_AV_ROLE_SINK 1
// Information confirm of a remote device: result 0 from supplier 15.
#define OVK_BT_SD_SUPPLIER 15

// AVDTP service categories and errors.
#define OVK_AVDTP_MEDIA_TRANSPORT 1
#define OVK_AVDTP_REPORTING 2
#define OVK_AVDTP_RECOVERY 3
#define OVK_AVDTP_CONTENT_PROTECTION 4
#define OVK_AVDTP_HEADER_COMPRESSION 5
#define OVK_AVDTP_MULTIPLEXING 6
#define OVK_AVDTP_MEDIA_CODEC 7
#define OVK_AVDTP_DELAY_REPORTING 8
#define OVK_AVDTP_BAD_ACP_SEID 0x12
#define OVK_AVDTP_SEP_IN_USE 0x13
#define OVK_AVDTP_BAD_SERV_CATEGORY 0x17
#define OVK_AVDTP_BAD_PAYLOAD_FORMAT 0x18
#define OVK_AVDTP_NOT_SUPPORTED_COMMAND 0x19
#define OVK_AVDTP_BAD_MEDIA_TRANSPORT_FORMAT 0x23
#define OVK_AVDTP_UNSUPPORTED_CONFIGURATION 0x29
#define OVK_AVDTP_BAD_STATE 0x31
#define OVK_AVDTP_ANY_CATEGORY 0xFFFF

// Stream endpoint record of discover: {SEID, in use, media type, endpoint type}.
typedef struct { uint8_t seid, inUse, mediaType, endpointType; } OvkBtAvSepInfo;

// ---- requests ----------------------------------------------------------------
typedef struct { uint16_t type; uint16_t queue; uint16_t role; } OvkBtAvPrim0000;  // activate
typedef struct { uint16_t type; uint16_t role; } OvkBtAvPrim0001;                  // deactivate
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; uint16_t a, b; }
    OvkBtAvPrim0002;                                                // link request
typedef struct { uint16_t type; OvkBdAddr addr; } OvkBtAvPrim0003;  // cancel
// Release (0x0004) and discover (0x0005; label unused by 0x0004).
typedef struct { uint16_t type; uint8_t connectionId; uint8_t label; } OvkBtAvPrim0004;
typedef struct { uint16_t type; uint8_t connectionId, label, seid; } OvkBtAvPrim0006;
typedef struct { uint16_t type; uint8_t connectionId, label, acpSeid, intSeid; uint16_t length;
                 uint8_t* caps; } OvkBtAvPrim0007;  // set configuration
typedef struct { uint16_t type; uint8_t handle, label; uint16_t length; uint8_t* caps; }
    OvkBtAvPrim0009;  // reconfigure
// Open (0x000a), close (0x000c), abort (0x000e), abort response (0x001d).
typedef struct { uint16_t type; uint8_t handle, label; } OvkBtAvPrim000a;
// Start (0x000b) and suspend (0x000d).
typedef struct { uint16_t type; uint8_t label, count; uint8_t* handles; } OvkBtAvPrim000b;
typedef struct { uint16_t type; uint8_t connectionId, label, count; OvkBtAvSepInfo* seps;
                 uint8_t result; } OvkBtAvPrim0014;  // discover response
// Get (all) capabilities response 0x0015/0x0022; get configuration response 0x0017
// carries the stream handle in place of the connection id.
typedef struct { uint16_t type; uint8_t connectionId, label; uint16_t length; uint8_t* caps;
                 uint8_t result; } OvkBtAvPrim0015;
// Set configuration (0x0016) and reconfigure (0x0018) responses.
typedef struct { uint16_t type; uint8_t handle, label, category, error; } OvkBtAvPrim0016;
// Open (0x0019) and close (0x001b) responses.
typedef struct { uint16_t type; uint8_t handle, label, error; } OvkBtAvPrim0019;
// Start (0x001a) and suspend (0x001c) responses.
typedef struct { uint16_t type; uint8_t label, failHandle, count; uint8_t* handles;
                 uint8_t error; } OvkBtAvPrim001a;
typedef struct { uint16_t type; uint8_t label; uint16_t delay; uint8_t handle; }
    OvkBtAvPrim0021;  // delay report

// ---- events and confirms -----------------------------------------------------
typedef struct { uint16_t type; uint8_t connectionId; OvkBdAddr addr; uint32_t deviceValue; }
    OvkBtAvPrim8000;  // remote connected
typedef struct { uint16_t type; uint8_t connectionId, localFlag; } OvkBtAvPrim8001;
// Remote discover (0x8002; seid unused), get (all) capabilities (0x8003/0x8023).
typedef struct { uint16_t type; uint8_t connectionId, label, seid; } OvkBtAvPrim8003;
typedef struct { uint16_t type; uint8_t connectionId, label, handle, acpSeid, intSeid;
                 uint16_t length; uint8_t* caps; } OvkBtAvPrim8004;  // remote set configuration
// Remote get configuration, open, close, abort (0x8005, 0x8007, 0x8009, 0x800b).
typedef struct { uint16_t type; uint8_t handle, label; } OvkBtAvPrim8005;
typedef struct { uint16_t type; uint8_t handle, label; uint16_t length; uint8_t* caps; }
    OvkBtAvPrim8006;  // remote reconfigure
// Remote start (0x8008) and suspend (0x800a).
typedef struct { uint16_t type; uint8_t label, count; uint8_t* handles; } OvkBtAvPrim8008;
typedef struct { uint16_t type; uint16_t length; uint8_t* data; } OvkBtAvPrim800c;
typedef struct { uint16_t type; uint8_t handle; uint16_t length; uint8_t* payload; }
    OvkBtAvPrim800d;  // media packet
typedef struct { uint16_t type; uint8_t handle; uint16_t mtu; uint32_t channelId; }
    OvkBtAvPrim800f;  // media channel up
// Activate (0x8011), deactivate (0x8012) confirms.
typedef struct { uint16_t type; uint16_t result, supplier; } OvkBtAvPrim8011;
typedef struct { uint16_t type; uint8_t connectionId; OvkBdAddr addr; uint32_t resultWord;
                 uint32_t deviceValue; } OvkBtAvPrim8013;  // link request confirm
typedef struct { uint16_t type; uint8_t connectionId, label, count; OvkBtAvSepInfo* seps;
                 uint32_t resultWord; } OvkBtAvPrim8014;  // discover confirm
typedef struct { uint16_t type; uint8_t connectionId, label; uint16_t length; uint8_t* caps;
                 uint32_t resultWord; } OvkBtAvPrim8015;  // get capabilities confirm
typedef struct { uint16_t type; uint8_t connectionId, label, handle; uint16_t result, supplier; }
    OvkBtAvPrim8016;  // set configuration confirm
typedef struct { uint16_t type; uint8_t label; uint16_t result, supplier; }
    OvkBtAvPrim8018;  // reconfigure (0x8018) and suspend (0x801c) confirms
// Open confirm (0x8019: handle, label) and start confirm (0x801a: label, handle),
// close confirm (0x801b: label, extra) share the shape.
typedef struct { uint16_t type; uint8_t a, b; uint16_t result, supplier; } OvkBtAvPrim8019;
typedef struct { uint16_t type; uint8_t label; } OvkBtAvPrim801d;  // abort confirm

// ---- SD: remote device information ------------------------------------------
typedef struct { uint16_t type; uint16_t queue; OvkBdAddr addr; uint16_t a, b; }
    OvkBtSdPrim0002;
typedef struct { uint16_t type; uint16_t result, supplier; OvkBdAddr addr; uint16_t infoLength;
                 uint8_t* info; } OvkBtSdPrim8000;

// ---- capability elements {category, length, data} ---------------------------
// The next element at or after *position whose category is `category`
// (OVK_AVDTP_ANY_CATEGORY: any); *position moves past it. Null when none is
// left or an element runs past the end (the walk never reads past length).
const uint8_t* OvkBtAvNextServiceCapability(const uint8_t* elements, uint16_t length,
                                            uint16_t* position, uint16_t category);
// 0 when the element may stand in a configuration, else its AVDTP error:
// unknown categories 0x17, a media transport with data 0x23, reporting,
// recovery, header compression and multiplexing 0x29. available: bytes from
// the element to the end of its list.
uint8_t OvkBtAvValidateServiceCapability(const uint8_t* element, uint16_t available);

#ifdef __cplusplus
}
#endif
