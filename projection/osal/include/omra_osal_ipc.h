#ifndef OMRA_OSAL_IPC_H
#define OMRA_OSAL_IPC_H
/*
 * Message queues and shared memory between processes, served by the binder
 * service "android.omra.osal" that one host process publishes with
 * omra_osal_init. A queue is a socket pair owned by the service and found by
 * an integer key, each message one record that arrives whole or not at all;
 * a shared-memory block is a memory heap found by key and size. The service
 * counts references per client process and drops a process's when it dies.
 */
#include <omra_osal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest payload of one queue message. */
#define OMRA_MSG_QUEUE_MAX_MSG_SIZE 409600

/* A handle in this process's table of live queues (never an address): an
 * id destroyed, never issued, or from another process is answered 0x9306. */
typedef OMRA_INT64 OMRA_MsgQueueId;

typedef struct OMRA_ShmHandle {
  OMRA_INT32 iKey;
  OMRA_UINT32 uiSize;
} OMRA_ShmHandle;

/* Publishes the service in this process (the host keeps running). */
OMRA_Status omra_osal_init(OMRA_UINT32 uiMaxNumMsgQueues, OMRA_UINT32 uiMaxNumSharedMemBlocks);

/* Connects to the service's queue of the key. 1 when the service is not
 * there, 0x9306 when it has no queue for the key. */
OMRA_Status omra_msg_queue_init(OMRA_INT32 iKey, OMRA_MsgQueueId* piMqId);
OMRA_Status omra_msg_queue_init_with_flags(OMRA_INT32 iKey, OMRA_INT32 iFlags, OMRA_MsgQueueId* piMqId);
OMRA_Status omra_msg_queue_sender_init(OMRA_CHAR* pcServiceName, OMRA_INT64* piMqId);
/* A queue of this process only, not known to the service. */
OMRA_Status omra_android_msg_queue_init(OMRA_MsgQueueId* piMqId);

OMRA_Status omra_msg_queue_put(OMRA_MsgQueueId iMqId, const void* pvMsg, OMRA_UINT32 uiLength);
OMRA_Status omra_msg_queue_sendmessage(OMRA_MsgQueueId iMqId, OMRA_UINT32 uiLength, const void* pvMsg);
/* *puiLength is the buffer's capacity on entry and the message's length on
 * return. A longer message is consumed and the get fails (0x9303). */
OMRA_Status omra_msg_queue_get(OMRA_MsgQueueId iMqId, void* pvMsg, OMRA_UINT32* puiLength);
OMRA_Status omra_msg_queue_receivemessage(OMRA_MsgQueueId iMqId, OMRA_UINT32* puiLength, void* pvMsg);
OMRA_Status omra_msg_queue_destroy(OMRA_MsgQueueId iMqId);
OMRA_Status omra_msg_queue_close(OMRA_MsgQueueId iMqId);

OMRA_Status omra_shm_init(OMRA_INT32 iKey, OMRA_ShmHandle** ppsHandle, OMRA_UINT32 uiSize);
OMRA_Status omra_shm_acquire(OMRA_ShmHandle* psHandle, void** ppvBase);
OMRA_Status omra_shm_release(void* pvBase);
OMRA_Status omra_shm_release_by_size(OMRA_UINT32 uiSize, void* pvBase);
/* Frees the handle once the service answered. */
OMRA_Status omra_shm_delete(OMRA_ShmHandle* psHandle);

#ifdef __cplusplus
}
#endif

#endif /* OMRA_OSAL_IPC_H */
