#pragma once
// Host stack kit: profile classes, their put and free operations, the
// connection-manager builders and small helpers. Kit tasks here are
// stand-ins: they record every request and answer nothing on their own.
#include <ovk/sched.h>
#include <ovk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- classes -------------------------------------------------------------
#define OVK_BT_SC_PRIM 0x0102
#define OVK_BT_CM_PRIM 0x0104
#define OVK_BT_HF_PRIM 0x010E
#define OVK_BT_AV_PRIM 0x011A
#define OVK_BT_AVRCP_PRIM 0x011B
#define OVK_BT_SD_PRIM 0x011E
#define OVK_BT_PAC_PRIM 0x0122
#define OVK_BT_GATT_PRIM 0x0131
#define OVK_QVCTL_PRIM 0x0601

// ---- kit tasks: queue-id variables and entry points ----------------------
extern uint16_t OvkHciQueue, OvkBtDmQueue, OvkBtDmHciQueue, OvkBtL2capQueue, OvkBtRfcommQueue,
    OvkQvctlQueue, OvkTmQuasmiteQueue, OvkHqQueue, OvkBtSdpL2capQueue, OvkBtSdpQueue,
    OvkBtAttQueue, OvkBtCmQueue, OvkBtScQueue, OvkBtSdQueue, OvkBtAvQueue, OvkBtAvrcpQueue,
    OvkBtPacQueue, OvkBtHfQueue, OvkBtGattQueue, OvkFsalQueue;
// Every stand-in kit task runs these three.
void OvkKitTaskInit(void** instance);
void OvkKitTaskDeinit(void** instance);
void OvkKitTaskHandler(void** instance);

// ---- put and free --------------------------------------------------------
// Hand a request to the kit task of the class (message handed over).
void OvkBtCmPut(void* message);
void OvkBtScPut(void* message);
void OvkBtSdPut(void* message);
void OvkBtHfPut(void* message);
void OvkBtAvPut(void* message);
void OvkBtAvrcpPut(void* message);
void OvkBtPacPut(void* message);
void OvkBtGattPut(void* message);
void OvkQvctlPut(void* message);
// Free the pointed data of a received kit message; the caller then frees
// the record itself.
void OvkBtCmFreeUpstreamPrim(uint16_t primClass, void* message);
void OvkBtScFreeUpstreamPrim(uint16_t primClass, void* message);
void OvkBtSdFreeUpstreamPrim(uint16_t primClass, void* message);
void OvkBtHfFreeUpstreamPrim(uint16_t primClass, void* message);
void OvkBtAvFreeUpstreamPrim(uint16_t primClass, void* message);
void OvkBtAvrcpFreeUpstreamPrim(uint16_t primClass, void* message);
void OvkBtPacFreeUpstreamPrim(uint16_t primClass, void* message);
void OvkBtGattFreeUpstreamPrim(uint16_t primClass, void* message);
void OvkQvctlFreeUpstreamPrim(uint16_t primClass, void* message);
// Pointed data and record of any kit message whose layout the kit knows
// (only the record for others).
void OvkKitMessageFree(uint16_t primClass, void* message);

// ---- connection manager (class 0x0104) -----------------------------------
typedef struct OvkBtRfcPortParams {
  uint8_t baud, dataBits, stopBits, parity, parityType, flowControl, xon, xoff;
  uint16_t mask;
} OvkBtRfcPortParams;

// Requests.
typedef struct { uint16_t type; uint16_t queue; uint8_t flags; uint8_t channel; } OvkBtCmPrim0100;
typedef struct { uint16_t type; uint16_t queue; uint32_t classOfDevice; uint16_t timeout;
                 uint16_t flags; uint8_t channel; uint16_t security; uint16_t profile;
                 uint16_t role; uint8_t modem; uint8_t breakSignal; int8_t mscTimeout; }
    OvkBtCmPrim0102;
typedef struct { uint16_t type; uint8_t channel; } OvkBtCmPrim0103;
typedef struct { uint16_t type; uint32_t connection; uint8_t reason; } OvkBtCmPrim0104;
typedef struct { uint16_t type; uint16_t queue; uint8_t localChannel; uint8_t remoteChannel;
                 OvkBtRfcPortParams port; uint16_t security; OvkBdAddr addr; uint8_t modem;
                 uint16_t frameSize; } OvkBtCmPrim0107;
typedef struct { uint16_t type; uint16_t queue; uint8_t* record; uint16_t length;
                 uint32_t context; } OvkBtCmPrim0109;
typedef struct { uint16_t type; uint16_t queue; uint32_t handle; uint32_t context; }
    OvkBtCmPrim011e;
typedef struct { uint16_t type; uint8_t channel; } OvkBtCmPrim0208;
typedef struct { uint16_t type; uint32_t connection; uint16_t length; uint8_t* data; }
    OvkBtCmPrim0209;
typedef struct { uint16_t type; uint32_t connection; } OvkBtCmPrim020a;
typedef struct { uint16_t type; uint32_t connection; uint8_t modem; uint8_t breakSignal; }
    OvkBtCmPrim020b;
typedef struct { uint16_t type; uint32_t connection; OvkBtRfcPortParams port; }
    OvkBtCmPrim020c;
typedef struct { uint16_t type; uint8_t channel; } OvkBtCmPrim0213;

// Confirms and events (result 0 = success).
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; uint8_t channel; }
    OvkBtCmPrim8000;  // accept cancelled
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; OvkBdAddr addr;
                 uint8_t localChannel; uint8_t remoteChannel; uint32_t connection;
                 uint16_t frameSize; } OvkBtCmPrim8001;  // connect; also 0x8002 accept
typedef OvkBtCmPrim8001 OvkBtCmPrim8002;
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; uint8_t channel; }
    OvkBtCmPrim8003;  // channel registered
typedef struct { uint16_t type; uint16_t status; uint16_t supplier; uint32_t connection; }
    OvkBtCmPrim8004;  // disconnected
typedef struct { uint16_t type; uint32_t connection; uint16_t length; uint8_t* data; }
    OvkBtCmPrim8008;  // data indication
typedef struct { uint16_t type; uint32_t connection; } OvkBtCmPrim8009;  // data confirm
typedef struct { uint16_t type; uint32_t connection; uint8_t modem; uint8_t breakSignal; }
    OvkBtCmPrim800a;  // modem status
typedef struct { uint16_t type; uint32_t connection; uint8_t request; OvkBtRfcPortParams port; }
    OvkBtCmPrim800c;  // port negotiation
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; uint32_t handle; }
    OvkBtCmPrim8108;  // record removed
typedef struct { uint16_t type; uint16_t result; uint16_t supplier; uint32_t context;
                 uint32_t handle; } OvkBtCmPrim8109;  // record registered

// Builders: the New ones answer a message for OvkBtCmPut, the Send ones put it.
void* OvkBtCmPrim0100New(uint16_t queue, uint8_t flags, uint8_t channel);  // channel 0 = any
void OvkBtCmPrim0208Send(uint8_t channel);
void OvkBtCmConnectAcceptReqSend(uint16_t queue, uint32_t classOfDevice, uint16_t timeout,
                                 uint16_t flags, uint8_t channel, uint16_t security,
                                 uint16_t profile, uint16_t role, uint8_t modem,
                                 uint8_t breakSignal, int8_t mscTimeout);
void* OvkBtCmPrim0103New(uint8_t channel);
void* OvkBtCmPrim0107New(uint16_t queue, uint8_t localChannel, uint8_t remoteChannel,
                         const OvkBtRfcPortParams* port, uint16_t security, const OvkBdAddr* addr,
                         uint8_t modem, uint16_t frameSize);
void* OvkBtCmPrim0213New(uint8_t channel);
void* OvkBtCmPrim0104New(uint32_t connection, uint8_t reason);
// Takes the data.
void* OvkBtCmPrim0209New(uint32_t connection, uint16_t length, uint8_t* data);
void* OvkBtCmPrim020aNew(uint32_t connection);
void* OvkBtCmPrim020bNew(uint32_t connection, uint8_t modem, uint8_t breakSignal);
void* OvkBtCmPrim020cNew(uint32_t connection, const OvkBtRfcPortParams* port);
// Takes the record.
void OvkBtCmContextSdsRegisterReqSend(uint16_t queue, uint8_t* record, uint16_t length,
                                      uint32_t context);
void OvkBtCmPrim011eSend(uint16_t queue, uint32_t handle, uint32_t context);

// ---- modem signals -------------------------------------------------------
#define OVK_MODEM_DTR 0x01
#define OVK_MODEM_RTS 0x02
#define OVK_MODEM_DSR 0x04
#define OVK_MODEM_CTS 0x08
#define OVK_MODEM_RI 0x10
#define OVK_MODEM_DCD 0x20
#define OVK_ROLE_DCE 1  // server side
#define OVK_ROLE_DTE 2  // client side
// V.24 modem byte: bit 0 EA, 2 RTC, 3 RTR, 6 IC, 7 DV. A DTE sends DTR as RTC
// and RTS as RTR; a DCE sends DSR, CTS, RI and DCD.
uint8_t OvkBtModemSignalsEncode(uint8_t signals, uint8_t role);
// Signals of the peer as seen by role.
uint8_t OvkBtModemSignalsDecode(uint8_t modem, uint8_t role);

// ---- security controller (class 0x0102) and service discovery (0x011E) ---
// (setting out, level, flags, default, enable, reserved): the setting is the
// level, or the default when the level is 0. Answers 0 (success).
int OvkBtScOutgoingSecurityLevel(uint16_t* setting, uint16_t level, uint16_t flags,
                                 uint16_t defaultLevel, uint8_t enable, uint8_t reserved);
int OvkBtScIncomingSecurityLevel(uint16_t* setting, uint16_t level, uint16_t flags,
                                 uint16_t defaultLevel, uint8_t enable, uint8_t reserved);
typedef struct { uint16_t type; uint16_t serviceClass; } OvkBtSdPrim0010;
void OvkBtSdPrim0010Send(uint16_t serviceClass);

// ---- vendor commands (class 0x0601) --------------------------------------
// Confirm of a vendor command: words copied from the controller's answer.
typedef struct { uint16_t type; uint16_t result; uint16_t varId; uint16_t sequence;
                 uint16_t count; uint16_t* words; } OvkQvctlPrim8000;

#ifdef __cplusplus
}
#endif
