#pragma once
// Socket link to the Android side ("/data/meridal/OvkMeridalIfaceSocket")
// and the A2DP sink media socket ("/data/meridal/OvkMeridalAvSinkSocket").
//
// Every frame starts with a 20-byte little-endian header; a frame without
// payload is a client's registration (task id, prim type, class), any other
// frame carries one message encoded by the converter registry.
#include <btservice/converter.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_SOCKET_PATH "/data/meridal/OvkMeridalIfaceSocket"
#define IPC_A2DP_SINK_SOCKET_PATH "/data/meridal/OvkMeridalAvSinkSocket"
#define IPC_MSG_HEADER_SIZE 20u
#define IPC_MAX_CLIENTS 30
#define IPC_TASK_IDS 30
#define IPC_MAX_TASK_ID 29
#define IPC_MAX_PRIM_TYPE 2
#define IPC_RECV_BUFFER_SIZE 102400u
// What a client may leave unread before it is dropped.
#define IPC_CLIENT_OUTPUT_LIMIT (1u << 20)
#define IPC_DEVICE_SERVICE_PRIM 0x0520
#define IPC_SYNC_QUEUE_BASE 0xB600

typedef struct IpcSocketMsgHeader {
  char magic[4];  // "MAFS"
  uint16_t direction;
  uint16_t taskId;
  uint16_t primType;
  uint16_t primClass;
  uint16_t payloadLength;
  uint16_t reserved;  // written 0, ignored
  uint32_t payloadOffset;
} IpcSocketMsgHeader;

typedef struct IpcClientEntry {
  int socket;  // -1 when the row is free
  uint16_t taskId;
  uint16_t primType;
  uint16_t primClass;
} IpcClientEntry;

// New frame (header and payload, OvkMemAlloc). 1, or 0 for a missing output.
int OvkAndroidIPCSocketMsgConstruct(uint8_t** frame, uint32_t* frameLength, uint16_t direction,
                                    uint16_t taskId, uint16_t primType, uint16_t primClass,
                                    uint16_t payloadLength, const uint8_t* payload);
// Takes one whole frame from *buffer (advancing it and lowering *remaining).
// 0 when the frame is not whole or its header is bad. The payload is a new
// block (null for a registration).
int OvkAndroidIPCSocketMsgParse(const uint8_t** buffer, uint32_t* remaining, uint16_t* direction,
                                uint16_t* taskId, uint16_t* primType, uint16_t* primClass,
                                uint16_t* payloadLength, uint8_t** payload);
// 1 when the first 20 bytes of buffer hold a header this service takes.
int OvkAndroidIPCSocketHeaderValid(const uint8_t* header);

// Keeps the registry for the server thread and the hook (null: none).
void SetConverterRegistry(ConverterRegistry* registry);

// 0 on success, 3 when the A2DP sink thread, 4 when the server thread
// cannot be started.
int peer_com_init(void);
// Stops and joins both threads, closes every socket and removes the hook.
void peer_com_deinit(void);
// 1 when a listening socket of the link could not be bound (the link then
// stopped the scheduler, so the service ends), else 0.
int peer_com_unbound(void);
// External-put hook: encodes and sends a task's message to the Android side
// (never blocks: what a socket does not take waits in the client's buffer).
// Takes the message. 1 when a frame went to at least one client.
int peer_put_message_by_socket(uint16_t queue, uint16_t primClass, void* message);
// First client registered for class 0x0532 with this prim type.
int get_ipc_socket_info(uint16_t primType, uint16_t* taskId, int* socket);
// Queue of a frame's task id (0 for ids without a task of their own).
uint16_t IpcTaskQueue(uint16_t taskId);

// ---- A2DP sink socket ------------------------------------------------------
// Listens on path (creating it once) and accepts one client, which replaces
// the current one. The accepted socket, or -1.
int peer_a2dpsink_socket_create(const char* path);
// Writes one media packet (head, then body) to the current client under the
// lock that guards the client, never blocking. A packet cut short by a full
// buffer keeps its unsent end, which goes out before anything else; packets
// that come while it is pending are dropped whole. 1 when the packet went
// out (or its end is kept), 0 when it was dropped (no client, a full
// buffer, a failed send). Never closes the client.
int peer_a2dpsink_write_packet(const void* head, uint32_t headLength, const void* body,
                               uint32_t bodyLength);
// The current client socket (-1 when none).
int peer_a2dpsink_client(void);

#ifdef __cplusplus
}
#endif
