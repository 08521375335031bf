// Client side of the OS layer's IPC: service lookup, message queues by key,
// shared memory by key and the process's heap table.
#include <binder/IServiceManager.h>
#include <omra_osal_binder.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "osal_internal.h"
#include "shm_table.h"

using namespace android;

namespace omra {

std::string marker_path() { return std::string(kMarkerDir) + "/" + kServiceName; }

namespace {

constexpr const char* kTableTag = "OSAL_SHM";

struct HeapTable {
  std::mutex mu;
  sp<IMemoryHeap> heaps[kMaxProcessHeaps];
  unsigned long count = 0;
};

// Never destroyed: heaps may be held until the process ends.
HeapTable& table() {
  static auto* t = new HeapTable();
  return *t;
}

}  // namespace

bool shm_table_add(const sp<IMemoryHeap>& heap) {
  HeapTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  if (t.count >= (unsigned long)kMaxProcessHeaps) {
    OSAL_LOG(1, kTableTag, "No room for another heap: %lu held\n", t.count);
    return false;
  }
  t.heaps[t.count++] = heap;
  OSAL_LOG(3, kTableTag, "uiCnt++ = %lu pid = %lu \n", t.count, (unsigned long)getpid());
  return true;
}

bool shm_table_remove(void* base) {
  sp<IMemoryHeap> dropped;  // released after the lock
  HeapTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  for (unsigned long i = 0; i < t.count; i++) {
    if (t.heaps[i]->getBase() != base) continue;
    dropped = t.heaps[i];
    for (unsigned long j = i + 1; j < t.count; j++) t.heaps[j - 1] = t.heaps[j];
    t.heaps[--t.count].clear();
    OSAL_LOG(3, kTableTag, "uiCnt-- = %lu pid = %lu \n", t.count, (unsigned long)getpid());
    return true;
  }
  return false;
}

int shm_table_count() {
  HeapTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  return (int)t.count;
}

}  // namespace omra

namespace {

constexpr const char* kTag = "MSGQUEUE_BINDER";
constexpr const char* kShmTag = "OMRA_OSAL_SHARED_MEM";
constexpr const char* kGetServiceSig = "android::sp<android::IOmraBinder> omra_osal_get_service(OMRA_CHAR*)";
constexpr const char* kSenderInitSig = "OMRA_Status omra_msg_queue_sender_init(OMRA_CHAR*, OMRA_INT64*)";

sp<IOmraBinder> lookup(const char* name, bool queue_logs) {
  const std::string marker = omra::marker_path();
  if (queue_logs) {
    OSAL_LOG(1, kTag, "++Test Point 2\n");
    OSAL_LOG(1, kTag, "acMqFile %s\n", marker.c_str());
    OSAL_LOG(1, kTag, "service name %s\n", name);
  }
  int fd = open(omra::host_path(marker.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    OSAL_LOG(1, kTag, "Service is not available\n");
    return nullptr;
  }
  close(fd);
  sp<IOmraBinder> service = interface_cast<IOmraBinder>(defaultServiceManager()->getService(String16(name)));
  if (service == nullptr) {
    OSAL_LOG(1, kTag, " %s () Failed to get service (%s) \n", kGetServiceSig, name);
    return nullptr;
  }
  if (queue_logs) OSAL_LOG(1, kTag, " got defaultservice %s\n", name);
  return service;
}

// A queue descriptor the caller owns. The service object in this process
// hands out its own descriptors, so take a duplicate there as a proxy does.
int own_queue_fd(const sp<IOmraBinder>& service, OMRA_INT32 key, bool write) {
  sp<IBinder> binder = IInterface::asBinder(service);
  if (binder != nullptr && binder->localBinder() != nullptr) {
    if (auto* local = dynamic_cast<OmraOsalService*>(service.get())) return local->dup_queue_fd(key, write);
    return -1;
  }
  return write ? service->get_write_fd(key) : service->get_fd(key);
}

// The decimal value of a queue name; 0 (no valid key) when it has none.
OMRA_INT32 key_of(const char* name) {
  errno = 0;
  long long v = strtoll(name, nullptr, 10);
  if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return 0;
  return (OMRA_INT32)v;
}

OMRA_MessageQueue* queue_of(OMRA_MsgQueueId id) { return reinterpret_cast<OMRA_MessageQueue*>((intptr_t)id); }

}  // namespace

sp<IOmraBinder> omra_osal_get_service(OMRA_CHAR* pcServiceName) {
  return lookup(pcServiceName ? pcServiceName : omra::kServiceName, false);
}

// ------------------------------------------------------------------ queues

extern "C" OMRA_Status omra_msg_queue_sender_init(OMRA_CHAR* pcServiceName, OMRA_INT64* piMqId) {
  if (!pcServiceName) {
    OSAL_LOG(1, kTag, "Invalid pointer passed pcServiceName\n");
    return OMRA_MQ_INVALID_HANDLE;
  }
  if (!piMqId) {
    OSAL_LOG(1, kTag, "Invalid pointer passed piMqId\n");
    return OMRA_MQ_INVALID_HANDLE;
  }
  sp<IOmraBinder> service = lookup(omra::kServiceName, true);
  if (service == nullptr) {
    OSAL_LOG(1, kTag, "omra_osal_get_service() failed\n");
    return 1;
  }
  const OMRA_INT32 key = key_of(pcServiceName);
  const OMRA_INT32 created = service->create_message_queue(key);
  auto* queue = new OMRA_MessageQueue();
  OSAL_LOG(1, kTag, "%s () : getting fd for %d \n", kSenderInitSig, key);
  int rfd = own_queue_fd(service, key, false);
  int wfd = own_queue_fd(service, key, true);
  OSAL_LOG(1, kTag, "%s () GOT FD \n", kSenderInitSig);
  if (rfd < 0 || wfd < 0) {
    OSAL_LOG(1, kTag, " Service Exists!!But no queue in that service : fd %d : %d \n", rfd, wfd);
    if (rfd >= 0) close(rfd);
    if (wfd >= 0) close(wfd);
    delete queue;
    // Give back the reference the create took.
    if (created >= 0) service->delete_message_queue(key);
    return OMRA_MQ_NOT_AVAILABLE;
  }
  queue->omra_android_msg_queue_set_fd(rfd);
  queue->omra_android_msg_queue_set_write_fd(wfd);
  queue->omra_android_msg_queue_set_service_name(pcServiceName);
  *piMqId = (OMRA_INT64)(intptr_t)queue;
  OSAL_LOG(4, kTag, "%s() successfully obtained message queue \n", kSenderInitSig);
  OSAL_LOG(4, kTag, "Message queue object returned: addr %p  :  service %s\n", (void*)queue, pcServiceName);
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_msg_queue_init(OMRA_INT32 iKey, OMRA_MsgQueueId* piMqId) {
  char name[16];
  snprintf(name, sizeof name, "%d", iKey);
  return omra_msg_queue_sender_init(name, piMqId);
}

extern "C" OMRA_Status omra_msg_queue_init_with_flags(OMRA_INT32 iKey, OMRA_INT32, OMRA_MsgQueueId* piMqId) {
  return omra_msg_queue_init(iKey, piMqId);
}

extern "C" OMRA_Status omra_android_msg_queue_init(OMRA_MsgQueueId* piMqId) {
  if (!piMqId) {
    OSAL_LOG(1, kTag, "Invalid pointer passed piMqId\n");
    return OMRA_MQ_INVALID_HANDLE;
  }
  auto* queue = new OMRA_MessageQueue();
  *piMqId = (OMRA_INT64)(intptr_t)queue;
  OSAL_LOG(4, kTag, "Message queue object returned: %d\n", (int)(intptr_t)queue);
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_msg_queue_put(OMRA_MsgQueueId iMqId, const void* pvMsg, OMRA_UINT32 uiLength) {
  if (iMqId == 0) {
    OSAL_LOG(1, kTag, "Invalid message queue id\n");
    return OMRA_MQ_INVALID_HANDLE;
  }
  OMRA_INT32 r = queue_of(iMqId)->omra_android_msg_queue_put(static_cast<const OMRA_UINT8*>(pvMsg), uiLength);
  if (r < 0) {
    int e = errno;
    OSAL_LOG(1, kTag, "Message send on MQ failed. errno is 0x%x.\n", e);
    return e == EIDRM ? (OMRA_Status)OMRA_MQ_NOT_AVAILABLE : (OMRA_Status)r;
  }
  return (OMRA_Status)r;
}

extern "C" OMRA_Status omra_msg_queue_sendmessage(OMRA_MsgQueueId iMqId, OMRA_UINT32 uiLength, const void* pvMsg) {
  return omra_msg_queue_put(iMqId, pvMsg, uiLength);
}

extern "C" OMRA_Status omra_msg_queue_get(OMRA_MsgQueueId iMqId, void* pvMsg, OMRA_UINT32* puiLength) {
  if (iMqId == 0) {
    OSAL_LOG(1, kTag, "Invalid message queue id\n");
    return OMRA_MQ_INVALID_HANDLE;
  }
  OMRA_INT32 r = queue_of(iMqId)->omra_android_msg_queue_get(static_cast<OMRA_UINT8*>(pvMsg), puiLength);
  if (r < 0) {
    int e = errno;
    OSAL_LOG(1, kTag, "Receive message from MQ failed. errno is 0x%x.\n", e);
    return e == EIDRM ? OMRA_MQ_NOT_AVAILABLE : OMRA_MQ_NOT_CREATED;
  }
  *puiLength = (OMRA_UINT32)r;
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_msg_queue_receivemessage(OMRA_MsgQueueId iMqId, OMRA_UINT32* puiLength, void* pvMsg) {
  return omra_msg_queue_get(iMqId, pvMsg, puiLength);
}

extern "C" OMRA_Status omra_msg_queue_destroy(OMRA_MsgQueueId iMqId) {
  if (iMqId <= 0) {
    OSAL_LOG(1, kTag, "Message queue id can't be less than or equal to zero \n");
    return OMRA_FAILURE;
  }
  OMRA_MessageQueue* queue = queue_of(iMqId);
  const char* name = queue->omra_android_msg_queue_get_service_name();
  if (name[0] != '\0') {
    sp<IOmraBinder> service = lookup(omra::kServiceName, true);
    if (service == nullptr) {
      OSAL_LOG(1, kTag, "omra_osal_get_service() failed\n");
      return OMRA_FAILURE;
    }
    service->delete_message_queue(key_of(name));
  }
  // A queue of this process only has no service reference to give back.
  delete queue;
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_msg_queue_close(OMRA_MsgQueueId iMqId) { return omra_msg_queue_destroy(iMqId); }

// ----------------------------------------------------------- shared memory

extern "C" OMRA_Status omra_shm_init(OMRA_INT32 iKey, OMRA_ShmHandle** ppsHandle, OMRA_UINT32 uiSize) {
  if (!ppsHandle || uiSize == 0) {
    OSAL_LOG(1, kShmTag, "Invalid paramters \n");
    return OMRA_INVALID_PARAM;
  }
  auto* handle = static_cast<OMRA_ShmHandle*>(malloc(sizeof(OMRA_ShmHandle)));
  *ppsHandle = handle;
  if (!handle) return OMRA_NO_MEMORY;
  handle->iKey = iKey;
  handle->uiSize = uiSize;
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_shm_acquire(OMRA_ShmHandle* psHandle, void** ppvBase) {
  if (!psHandle || !ppvBase || psHandle->uiSize > (OMRA_UINT32)INT32_MAX) {
    OSAL_LOG(1, kShmTag, "Invalid parameter \n");
    return OMRA_INVALID_PARAM;
  }
  OSAL_LOG(4, kShmTag, "calling get shared memory \n");
  sp<IOmraBinder> service = lookup(omra::kServiceName, false);
  if (service == nullptr) {
    OSAL_LOG(3, kShmTag, "The OmraOsalServer is not published\n");
    return OMRA_FAILURE;
  }
  if (omra::shm_table_count() >= omra::kMaxProcessHeaps) {
    OSAL_LOG(1, kShmTag, "Shared memory %d refused: this process holds %d blocks\n", psHandle->iKey,
             omra::kMaxProcessHeaps);
    return OMRA_FAILURE;
  }
  sp<IMemoryHeap> heap = service->get_shared_mem(psHandle->iKey, (OMRA_INT32)psHandle->uiSize);
  if (heap == nullptr) {
    OSAL_LOG(1, kShmTag, "No shared memory for key %d\n", psHandle->iKey);
    return OMRA_FAILURE;
  }
  void* base = heap->getBase();
  size_t size = heap->getSize();
  bool ok = base != nullptr && size >= psHandle->uiSize;
  if (!ok) {
    OSAL_LOG(1, kShmTag, "Shared memory %d refused: %zu bytes, %u asked\n", psHandle->iKey, base ? size : 0,
             psHandle->uiSize);
  } else {
    ok = omra::shm_table_add(heap);
  }
  if (!ok) {
    // Give back the reference the service counted for us.
    heap.clear();
    service->delete_shared_mem(psHandle->iKey);
    return OMRA_FAILURE;
  }
  *ppvBase = base;
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_shm_release(void* pvBase) {
  if (!pvBase) {
    OSAL_LOG(1, kShmTag, "Invalid parameters \n");
    return OMRA_INVALID_PARAM;
  }
  omra::shm_table_remove(pvBase);
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_shm_release_by_size(OMRA_UINT32, void* pvBase) { return omra_shm_release(pvBase); }

extern "C" OMRA_Status omra_shm_delete(OMRA_ShmHandle* psHandle) {
  if (!psHandle) {
    OSAL_LOG(1, kShmTag, "Invalid parameters \n");
    return OMRA_INVALID_PARAM;
  }
  sp<IOmraBinder> service = lookup(omra::kServiceName, false);
  if (service == nullptr) {
    OSAL_LOG(1, kShmTag, "The OmraOsalServer is not published\n");
    return OMRA_FAILURE;
  }
  OMRA_INT32 result = service->delete_shared_mem(psHandle->iKey);
  free(psHandle);
  return (OMRA_Status)result;
}
