// Client side of the OS layer's IPC: service lookup, message queues by key,
// shared memory by key and the process's heap table.
#include <binder/IServiceManager.h>
#include <hu/callgate.h>
#include <hu/fixedfile.h>
#include <hu/nothrow.h>
#include <omra_osal_binder.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <unistd.h>
#include <unordered_map>

#include "osal_internal.h"
#include "shm_table.h"

using namespace android;

namespace omra {

std::string marker_path() { return std::string(kMarkerDir) + "/" + kServiceName; }

int open_marker() {
  // Only whether it is there counts: nothing is read, and a link there
  // (which the service replaces) is not taken for the marker. The service
  // may run as another user.
  return hu_fixed_open(host_path(marker_path().c_str()).c_str(), O_PATH, 0, HU_FIXED_ANY_OWNER | HU_FIXED_KEEP_LINK);
}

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
  int fd = omra::open_marker();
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

// ------------------------------------------------------------ queue ids
//
// An id names an entry of this process's table of live queues, never an
// address: an id destroyed, never issued or from another process finds no
// entry. Bit 62 marks an id; bits 46..61 carry the low bits of the
// generation of the service the queue came from (0 for a queue of this
// process only); bits 0..45 a serial that starts at a random point in each
// process and grows.
constexpr OMRA_INT64 kIdMark = (OMRA_INT64)1 << 62;
constexpr int kGenerationShift = 46;
constexpr uint64_t kSerialMask = ((uint64_t)1 << kGenerationShift) - 1;

struct QueueEntry {
  std::shared_ptr<OMRA_MessageQueue> queue;  // kept by a put or get in progress
  OMRA_INT32 key = 0;
  bool from_service = false;
  OMRA_INT64 generation = 0;  // of the service that holds its reference
};

struct QueueTable {
  std::mutex mu;
  std::unordered_map<OMRA_MsgQueueId, QueueEntry> live;
  uint64_t serial;
  QueueTable() {
    std::random_device rd;
    serial = ((uint64_t)rd() << 32 | rd()) & kSerialMask;
  }
};

// Never destroyed: ids may be used until the process ends.
QueueTable& queue_table() {
  static auto* t = new QueueTable();
  return *t;
}

// The entry's id; 0 (never an id) short of memory, the entry then dropped.
OMRA_MsgQueueId issue_id(QueueEntry entry) {
  return hu::no_throw<OMRA_MsgQueueId>(0, [&] {
    QueueTable& t = queue_table();
    std::lock_guard<std::mutex> lk(t.mu);
    const OMRA_INT64 tag = kIdMark | (OMRA_INT64)(((uint64_t)entry.generation & 0xffff) << kGenerationShift);
    OMRA_MsgQueueId id;
    do {
      id = tag | (OMRA_INT64)(t.serial++ & kSerialMask);
    } while (t.live.count(id));
    t.live.emplace(id, std::move(entry));
    return id;
  });
}

// A queue object a destroy can wake, or null (no memory, or no descriptor
// for its wake-up counter): a get or put on one without it would wait
// through its destroy.
std::shared_ptr<OMRA_MessageQueue> new_queue() {
  auto q = hu::no_throw<std::shared_ptr<OMRA_MessageQueue>>(nullptr, [] { return std::make_shared<OMRA_MessageQueue>(); });
  if (q && !q->omra_android_msg_queue_wakeable()) q.reset();
  return q;
}

bool find_id(OMRA_MsgQueueId id, QueueEntry* out) {
  QueueTable& t = queue_table();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.live.find(id);
  if (it == t.live.end()) return false;
  *out = it->second;
  return true;
}

// Takes the entry out of the table; false when it is not (or no longer) there.
bool take_id(OMRA_MsgQueueId id, QueueEntry* out) {
  QueueTable& t = queue_table();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.live.find(id);
  if (it == t.live.end()) return false;
  *out = std::move(it->second);
  t.live.erase(it);
  return true;
}

void log_not_live(OMRA_MsgQueueId id) {
  OSAL_LOG(1, kTag, "Message queue id 0x%llx is not a live queue of this process\n", (unsigned long long)id);
}

// ---------------------------------------------------------- attachment

// This process's token for the service: its death tells the service to
// drop what the process held. One for the process's life.
class ProcessToken : public BBinder {};

sp<IBinder> process_token() {
  static sp<IBinder>* token = new sp<IBinder>(new ProcessToken());
  return *token;
}

struct Attachment {
  std::mutex mu;
  sp<IBinder> service;  // the service instance attached to
  OMRA_INT64 generation = 0;
};

Attachment& attachment() {
  static auto* a = new Attachment();
  return *a;
}

// The generation of the service instance, attaching this process to it
// the first time; 0 when the service refused or could not be reached.
OMRA_INT64 attach(const sp<IOmraBinder>& service) {
  sp<IBinder> binder = IInterface::asBinder(service);
  Attachment& a = attachment();
  {
    std::lock_guard<std::mutex> lk(a.mu);
    if (a.service == binder && a.generation != 0) return a.generation;
  }
  const OMRA_INT64 generation = service->attach_client(process_token());
  if (generation == 0) return 0;
  sp<IBinder> previous;  // released after the lock
  std::lock_guard<std::mutex> lk(a.mu);
  previous = std::move(a.service);
  a.service = binder;
  a.generation = generation;
  return generation;
}

}  // namespace

namespace omra {

int shm_key_refs(int key) {
  int fd = open_marker();
  if (fd < 0) return 0;
  close(fd);
  // Asked without waiting: a service that is not registered holds no block.
  sp<IBinder> binder = defaultServiceManager()->checkService(String16(kServiceName));
  if (binder == nullptr) return 0;
  sp<IOmraBinder> service = interface_cast<IOmraBinder>(binder);
  return service != nullptr ? service->shared_mem_refs(key) : 0;
}

}  // namespace omra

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
  const OMRA_INT64 generation = attach(service);
  if (generation == 0) {
    OSAL_LOG(1, kTag, "The service did not take this process as a client\n");
    return OMRA_MQ_NOT_AVAILABLE;
  }
  // Made before the service counts this process in.
  std::shared_ptr<OMRA_MessageQueue> queue = new_queue();
  if (!queue) {
    OSAL_LOG(1, kTag, "Message queue cannot be made: no memory or descriptor for its wake-up\n");
    return OMRA_MQ_NOT_CREATED;
  }
  const OMRA_INT32 created = service->create_message_queue(key);
  OSAL_LOG(1, kTag, "%s () : getting fd for %d \n", kSenderInitSig, key);
  int rfd = own_queue_fd(service, key, false);
  int wfd = own_queue_fd(service, key, true);
  OSAL_LOG(1, kTag, "%s () GOT FD \n", kSenderInitSig);
  if (rfd < 0 || wfd < 0) {
    OSAL_LOG(1, kTag, " Service Exists!!But no queue in that service : fd %d : %d \n", rfd, wfd);
    if (rfd >= 0) close(rfd);
    if (wfd >= 0) close(wfd);
    // Give back the reference the create took.
    if (created >= 0) service->release_message_queue(key, generation);
    return OMRA_MQ_NOT_AVAILABLE;
  }
  queue->omra_android_msg_queue_set_fd(rfd);
  queue->omra_android_msg_queue_set_write_fd(wfd);
  queue->omra_android_msg_queue_set_service_name(pcServiceName);
  QueueEntry entry;
  entry.queue = queue;
  entry.key = key;
  entry.from_service = true;
  entry.generation = generation;
  const OMRA_MsgQueueId id = issue_id(std::move(entry));
  if (id == 0) {
    OSAL_LOG(1, kTag, "No memory for the message queue's id\n");
    if (created >= 0) service->release_message_queue(key, generation);
    return OMRA_MQ_NOT_CREATED;
  }
  *piMqId = id;
  OSAL_LOG(4, kTag, "%s() successfully obtained message queue \n", kSenderInitSig);
  OSAL_LOG(4, kTag, "Message queue object returned: addr %p  :  service %s\n", (void*)queue.get(), pcServiceName);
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
  QueueEntry entry;
  entry.queue = new_queue();
  // A queue without its pipe would fail every put and get: none is issued.
  if (!entry.queue || entry.queue->omra_android_msg_queue_get_fd() < 0) {
    OSAL_LOG(1, kTag, "Message queue cannot be made: no memory or descriptor for its pipe or its wake-up\n");
    return OMRA_MQ_NOT_CREATED;
  }
  const OMRA_MsgQueueId id = issue_id(std::move(entry));
  if (id == 0) {
    OSAL_LOG(1, kTag, "No memory for the message queue's id\n");
    return OMRA_MQ_NOT_CREATED;
  }
  *piMqId = id;
  OSAL_LOG(4, kTag, "Message queue object returned: %d\n", (int)*piMqId);
  return OMRA_SUCCESS;
}

std::shared_ptr<OMRA_MessageQueue> omra_msg_queue_object(OMRA_MsgQueueId iMqId) {
  QueueEntry entry;
  return find_id(iMqId, &entry) ? entry.queue : nullptr;
}

extern "C" OMRA_Status omra_msg_queue_put(OMRA_MsgQueueId iMqId, const void* pvMsg, OMRA_UINT32 uiLength) {
  if (iMqId == 0) {
    OSAL_LOG(1, kTag, "Invalid message queue id\n");
    return OMRA_MQ_INVALID_HANDLE;
  }
  QueueEntry entry;
  if (!find_id(iMqId, &entry)) {
    log_not_live(iMqId);
    return OMRA_MQ_NOT_AVAILABLE;
  }
  OMRA_INT32 r = entry.queue->omra_android_msg_queue_put(static_cast<const OMRA_UINT8*>(pvMsg), uiLength);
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
  QueueEntry entry;
  if (!find_id(iMqId, &entry)) {
    log_not_live(iMqId);
    return OMRA_MQ_NOT_AVAILABLE;
  }
  OMRA_INT32 r = entry.queue->omra_android_msg_queue_get(static_cast<OMRA_UINT8*>(pvMsg), puiLength);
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
  QueueEntry entry;
  if (!find_id(iMqId, &entry)) {
    log_not_live(iMqId);
    return OMRA_MQ_NOT_AVAILABLE;
  }
  sp<IOmraBinder> service;
  if (entry.from_service) {
    // Without the service the id stays live, to be destroyed again later.
    service = lookup(omra::kServiceName, true);
    if (service == nullptr) {
      OSAL_LOG(1, kTag, "omra_osal_get_service() failed\n");
      return OMRA_FAILURE;
    }
  }
  if (!take_id(iMqId, &entry)) {  // destroyed meanwhile by another thread
    log_not_live(iMqId);
    return OMRA_MQ_NOT_AVAILABLE;
  }
  // A get waiting on the queue ends (0x9306) rather than wait for ever on
  // an id that names nothing any more.
  entry.queue->omra_android_msg_queue_wake();
  OMRA_Status st = OMRA_SUCCESS;
  // A queue of this process only has no service reference to give back;
  // a reference from an earlier start of the service is not this one's.
  if (entry.from_service && service->release_message_queue(entry.key, entry.generation) != 0) {
    OSAL_LOG(1, kTag, "Message queue %d (id 0x%llx) is not held by the service\n", entry.key,
             (unsigned long long)iMqId);
    st = OMRA_MQ_NOT_AVAILABLE;
  }
  // The object goes with the last put or get still using it.
  return st;
}

extern "C" OMRA_Status omra_msg_queue_close(OMRA_MsgQueueId iMqId) { return omra_msg_queue_destroy(iMqId); }

// ----------------------------------------------------------- shared memory

namespace {

// The handle and the gate of the calls on it: delete waits for an acquire
// in progress before the handle goes, and refuses the ones that come later.
struct ShmBox {
  OMRA_ShmHandle handle;  // first: the caller's pointer points here
  hu_call_gate gate;
};

hu_call_gate* gate_of(OMRA_ShmHandle* h) { return &reinterpret_cast<ShmBox*>(h)->gate; }

}  // namespace

extern "C" OMRA_Status omra_shm_init(OMRA_INT32 iKey, OMRA_ShmHandle** ppsHandle, OMRA_UINT32 uiSize) {
  if (!ppsHandle || uiSize == 0) {
    OSAL_LOG(1, kShmTag, "Invalid paramters \n");
    return OMRA_INVALID_PARAM;
  }
  auto* box = static_cast<ShmBox*>(malloc(sizeof(ShmBox)));
  *ppsHandle = box ? &box->handle : nullptr;
  if (!box) return OMRA_NO_MEMORY;
  box->handle.iKey = iKey;
  box->handle.uiSize = uiSize;
  hu_call_gate_init(&box->gate);
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_shm_acquire(OMRA_ShmHandle* psHandle, void** ppvBase) {
  if (!psHandle || !ppvBase) {
    OSAL_LOG(1, kShmTag, "Invalid parameter \n");
    return OMRA_INVALID_PARAM;
  }
  hu::GateCall call(gate_of(psHandle));
  if (!call || psHandle->uiSize > (OMRA_UINT32)INT32_MAX) {
    OSAL_LOG(1, kShmTag, "Invalid parameter \n");  // or being deleted
    return OMRA_INVALID_PARAM;
  }
  OSAL_LOG(4, kShmTag, "calling get shared memory \n");
  sp<IOmraBinder> service = lookup(omra::kServiceName, false);
  if (service == nullptr) {
    OSAL_LOG(3, kShmTag, "The OmraOsalServer is not published\n");
    return OMRA_FAILURE;
  }
  // The service gives back what this process holds when it dies.
  attach(service);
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
  // An acquire in progress finishes first; one that comes later is refused.
  if (hu_call_gate_close(gate_of(psHandle), nullptr, nullptr) == 0) {
    OSAL_LOG(1, kShmTag, "Invalid parameters \n");  // another delete runs
    return OMRA_INVALID_PARAM;
  }
  sp<IOmraBinder> service = lookup(omra::kServiceName, false);
  if (service == nullptr) {
    OSAL_LOG(1, kShmTag, "The OmraOsalServer is not published\n");
    // Kept, as before: the delete may be tried again.
    hu_call_gate_reopen(gate_of(psHandle));
    return OMRA_FAILURE;
  }
  OMRA_INT32 result = service->delete_shared_mem(psHandle->iKey);
  hu_call_gate_destroy(gate_of(psHandle));
  free(reinterpret_cast<ShmBox*>(psHandle));
  return (OMRA_Status)result;
}
