#pragma once
// Host stack kit: serial transport, controller vendor packets and files.
// On the host the UART open is only recorded; no serial I/O takes place.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- transport -----------------------------------------------------------
typedef struct OvkUartHandle OvkUartHandle;
void OvkTransportUartHandleSet(OvkUartHandle* handle);
OvkUartHandle* OvkTransportUartHandleGet(void);

#define OVK_UART_PARITY_NONE 0
#define OVK_UART_PARITY_ODD 1
#define OVK_UART_PARITY_EVEN 2

// Records the request; 1 on success, 0 for a null port.
int OvkUartDrvOpen(const char* port, uint32_t baud, uint32_t reconnectBaud, uint8_t dataBits,
                   uint8_t parity, uint8_t stopBits, uint8_t flowControl, void* token);

// ---- controller vendor packets -------------------------------------------
// Our layout: count 16-bit words. words[0] kind (2 = set), [1] word count of
// the whole packet, [2] sequence, [3] variable id, [4] status, then the
// payload. A persistent-store set carries {key, value words, store} before
// the values.
typedef struct OvkQvctlPacket {
  uint16_t count;
  uint16_t* words;
} OvkQvctlPacket;

#define OVK_QVCTL_KIND_GET 0
#define OVK_QVCTL_KIND_SET 2
#define OVK_QVCTL_VAR_PS 0x7003

// Persistent-store packet: (kind, status, key, store, byte length of the
// values, values, sequence out). The values are copied.
OvkQvctlPacket* OvkQvctlPacketBuild(uint16_t kind, uint16_t status, uint16_t key, uint16_t store,
                                    uint16_t byteLength, const uint16_t* words,
                                    uint16_t* sequence);
// Set packet of a plain variable with count payload words (copied).
OvkQvctlPacket* OvkQvctlWordsBuild(uint16_t variable, uint16_t count, const uint16_t* words);
void OvkQvctlPacketFree(OvkQvctlPacket* packet);

// Controller start-up: provided by the application. Answers the packets to
// send, in order (array and packets from OvkMemAlloc; the kit frees them).
OvkQvctlPacket** BootstrapOnBuildId(uint32_t buildId, uint16_t* count);

// Controller start-up task init for the QLNK transport (the table's
// OVK_TM_QUASMITE row). The build id comes from the property
// "ovk.btkit.build_id" (default OVK_TM_DEFAULT_BUILD_ID).
void OvkTmQuasmiteQlnkInit(void** instance);
void OvkTmQuasmiteDeinit(void** instance);
void OvkTmQuasmiteHandler(void** instance);
#define OVK_TM_DEFAULT_BUILD_ID 9633u

// ---- files (paths resolve under the path root) ---------------------------
typedef struct OvkFile OvkFile;
OvkFile* OvkFileOpen(const char* path, const char* mode);
#define OVK_FILE_OK 0
#define OVK_FILE_ERROR 1
#define OVK_FILE_END 2
// Reads up to size bytes; OVK_FILE_END when nothing was left to read.
int OvkFileRead(OvkFile* file, void* buffer, uint32_t size, uint32_t* got);
void OvkFileClose(OvkFile* file);

#ifdef __cplusplus
}
#endif
