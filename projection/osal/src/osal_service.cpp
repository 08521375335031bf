// The service "android.omra.osal": queue table, shared-memory list and its
// publication by the host process.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryHeapBase.h>
#include <binder/ProcessState.h>
#include <hu/devfile.h>
#include <hu/fixedfile.h>
#include <hu/pathroot.h>
#include <hu/statusname.h>
#include <omra_osal_binder.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "osal_internal.h"
#include "shm_table.h"

namespace android {

namespace {

constexpr const char* kTag = "MSGQUEUE_BINDER";
constexpr const char* kShmTag = "OMRA_OSAL_SHARED_MEM";
constexpr const char* kIndexFile = "/sdcard/shm_key_index_file.txt";
constexpr mode_t kIndexFileMode = 0664;
// A block is a mapping in the service and in every client: bound what a
// peer can ask for.
constexpr OMRA_INT32 kMaxShmSize = 256 * 1024 * 1024;

// Inside a binder call this is the pid of the client that made it. On a thread that is not serving
// one, it is this process's own pid, so direct calls from the host count as a client too.
pid_t calling_pid() { return IPCThreadState::self()->getCallingPid(); }

// A number no earlier start of the service is likely to have had.
OMRA_INT64 new_generation() {
  std::random_device rd;
  OMRA_INT64 g;
  do {
    // Two 32-bit draws make one 64-bit number. The mask clears the top two bits, so the result is
    // positive as a signed value, and the loop draws again on 0, which leaves 0 free to mean no
    // generation.
    g = (OMRA_INT64)((((uint64_t)rd() << 32) | rd()) & 0x3fffffffffffffffull);
  } while (g == 0);
  return g;
}

}  // namespace

// Passes a client's death on to the service. The service holds this object in m_death, so the way
// back is a weak reference: a strong one would form a cycle and neither would be freed. If the
// service is already going away, promote() gives null and the notice is dropped.
class OmraOsalService::ClientDeath : public IBinder::DeathRecipient {
 public:
  explicit ClientDeath(OmraOsalService* service) : m_service(service) {}
  void binderDied(const wp<IBinder>& who) override {
    if (sp<OmraOsalService> s = m_service.promote()) s->client_died(who);
  }

 private:
  wp<OmraOsalService> m_service;
};

OmraOsalService::OmraOsalService() : m_death(new ClientDeath(this)) {}

OmraOsalService::~OmraOsalService() { OmraOsalServiceDeInit(); }

// Builds both tables from scratch, dropping whatever an earlier start left. Zero for either limit
// is refused before the old tables are touched. If the queue table cannot be allocated, the
// shared-memory head made just before stays in m_psShmInfo, and the next OmraOsalServiceDeInit
// frees it.
OMRA_Status OmraOsalService::OmraOsalServiceInit(OMRA_UINT32 uiMaxNumMsgQueues,
                                                 OMRA_UINT32 uiMaxNumSharedMemBlocks) {
  OSAL_LOG(6, kTag, "++Entered\n");
  OSAL_LOG(5, kTag, "Param1: uiMaxNumMsgQueues = %d\n", (int)uiMaxNumMsgQueues);
  OSAL_LOG(5, kTag, "Param2: uiMaxNumSharedMemBlocks = %d\n", (int)uiMaxNumSharedMemBlocks);
  if (uiMaxNumMsgQueues == 0 || uiMaxNumSharedMemBlocks == 0) {
    OSAL_LOG(1, kTag, "Invalid input parameters.\n");
    return OMRA_FAILURE;
  }
  // This takes m_mutex itself, and std::mutex cannot be locked twice by one thread, so it has to
  // run before the guard below.
  OmraOsalServiceDeInit();
  std::lock_guard<std::mutex> lk(m_mutex);

  auto* info = static_cast<SharedMemInfo*>(calloc(1, sizeof(SharedMemInfo)));
  if (!info) {
    OSAL_LOG(1, kShmTag, "ERROR in malloc::\n");
    return OMRA_NO_MEMORY;
  }
  omra_osal_init_list_head(&info->sList);
  info->uiCount = 0;
  info->uiMax = uiMaxNumSharedMemBlocks;
  m_psShmInfo = info;
  OSAL_LOG(3, kShmTag, "Shared memory list head node allocation done.\n");

  // Every service start resets the shared-memory key index to 1: a new
  // file renamed over the old, so a reader sees the old index or the new.
  // The queues and blocks need nothing from the card: a card that is
  // read-only or full fails only the key makers, which write the index too;
  // the index left as it was never repeats a key handed out.
  const OMRA_INT32 index = 1;
  const char* step = nullptr;
  if (hu_file_replace(kIndexFile, &index, sizeof index, kIndexFileMode, &step) != 0) {
    // errno is copied first because the log calls may change it before strerror reads it.
    int e = errno;
    OSAL_LOG(1, kShmTag, "Opening file in read write mode failed with errno =%d\n", e);
    OSAL_LOG(1, kShmTag, "Resetting the key index failed at %s: %s\n", step, strerror(e));
  } else {
    OSAL_LOG(3, kShmTag, "After reading, iRet = %d, index = %d.\n", 1, index);
  }

  // The table holds pointers, filled from slot 0 without gaps: slots below m_uiNumQueues point to
  // records, the rest are null. The loops over the table rely on this and do not test a slot for
  // null.
  m_ppsQueues = static_cast<QueueRecord**>(calloc(uiMaxNumMsgQueues, sizeof(QueueRecord*)));
  if (!m_ppsQueues) {
    OSAL_LOG(1, kTag, "Memory allocation failed !!!\n");
    return (OMRA_Status)-1;
  }
  m_uiMaxQueues = uiMaxNumMsgQueues;
  // A new number for this start lets release_message_queue tell a reference taken now from one
  // taken before the tables were rebuilt, even when the key is the same.
  m_iGeneration = new_generation();
  OSAL_LOG(4, kTag, "Service class created\n");
  m_uiNumQueues = 0;
  return OMRA_SUCCESS;
}

// Frees both tables and forgets the clients, whatever their reference counts still say. The
// pointers are set to null and the counts to 0, so a second call finds nothing to do, and calls
// that arrive afterwards see a service without tables.
void OmraOsalService::OmraOsalServiceDeInit() {
  // Locals are destroyed in reverse order, so a map declared before the guard outlives it. Moving
  // it below the guard would release the tokens with m_mutex still held.
  std::map<pid_t, ClientRecord> clients;  // their tokens go after the lock
  std::lock_guard<std::mutex> lk(m_mutex);
  clients.swap(m_clients);
  if (m_psShmInfo) {
    while (!omra_osal_is_list_empty(&m_psShmInfo->sList)) {
      OMRA_ListNode* node = m_psShmInfo->sList.psNext;
      // The list links nodes, not records: stepping back from the node by the offset of sNode
      // gives the record that contains it.
      auto* rec = reinterpret_cast<SharedMemRecord*>(reinterpret_cast<char*>(node) -
                                                     offsetof(SharedMemRecord, sNode));
      // The address has to be read while the record still holds the heap; deleting the record
      // below drops that reference.
      if (rec->heap != nullptr) omra::shm_table_remove(rec->heap->getBase());
      omra_osal_list_delete(node);
      delete rec;
    }
    free(m_psShmInfo);
    m_psShmInfo = nullptr;
  }
  if (m_ppsQueues) {
    for (OMRA_UINT32 i = 0; i < m_uiNumQueues; i++) {
      delete m_ppsQueues[i]->psQueue;
      delete m_ppsQueues[i];
    }
    free(m_ppsQueues);
    m_ppsQueues = nullptr;
  }
  m_uiNumQueues = 0;
  m_uiMaxQueues = 0;
}

// ------------------------------------------------------------------ queues

OmraOsalService::QueueRecord* OmraOsalService::find_queue_locked(OMRA_INT32 iKey) {
  for (OMRA_UINT32 i = 0; m_ppsQueues && i < m_uiNumQueues; i++)
    if (m_ppsQueues[i]->iKey == iKey) return m_ppsQueues[i];
  return nullptr;
}

// Opens the queue of a key, making it on first use, and returns its slot in the table or -1. The
// slot is a position at this moment: when an earlier queue is removed, later ones move down. The
// key is what the other calls go by.
OMRA_INT32 OmraOsalService::create_message_queue(OMRA_INT32 iKey) {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (iKey == 0) {
    OSAL_LOG(1, kTag, "Invalid key!!\n");
    return -1;
  }
  if (!m_ppsQueues) {
    OSAL_LOG(1, kTag, "NO LIST\n");
    return -1;
  }
  const pid_t pid = calling_pid();
  for (OMRA_UINT32 i = 0; i < m_uiNumQueues; i++) {
    if (m_ppsQueues[i]->iKey == iKey) {
      // The queue's count and the calling client's own count rise together. The queue's count is
      // thus the sum over the clients, which lets a dead client's share be taken off exactly. Code
      // that changes one must change the other.
      m_ppsQueues[i]->iRefCount++;
      m_clients[pid].queues[iKey]++;
      return (OMRA_INT32)i;
    }
  }
  // The limit is tested after the search, so a full table still lets clients open queues that
  // exist and refuses new keys only.
  if (m_uiNumQueues >= m_uiMaxQueues) {
    OSAL_LOG(1, kTag, "No room for message queue %d: %u queues exist\n", iKey, m_uiNumQueues);
    return -1;
  }
  auto* queue = new OMRA_MessageQueue();
  // A constructor has no return value, so a negative descriptor is the sign that the queue was not
  // made. It is deleted before it reaches the table or the counts.
  if (queue->omra_android_msg_queue_get_fd() < 0) {
    delete queue;
    return -1;
  }
  m_ppsQueues[m_uiNumQueues] = new QueueRecord{iKey, 1, queue};
  m_clients[pid].queues[iKey]++;
  // The slot is returned and the count raised after it: the first queue returns 0 and leaves
  // m_uiNumQueues at 1.
  return (OMRA_INT32)m_uiNumQueues++;
}

// Gives back one reference of the calling client. The queue itself goes when the last reference of
// all clients is dropped. An unknown key and a key this client does not hold both return -1 and
// change nothing.
OMRA_INT32 OmraOsalService::delete_message_queue(OMRA_INT32 iKey) {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (iKey == 0) {
    OSAL_LOG(1, kTag, "Invalid key!!\n");
    return -1;
  }
  if (!find_queue_locked(iKey)) return -1;
  // A client gives back only what it took: never another's reference.
  const pid_t pid = calling_pid();
  auto c = m_clients.find(pid);
  if (c == m_clients.end() || !take_client_ref_locked(c->second.queues, iKey)) {
    OSAL_LOG(1, kTag, "Queue %d is not held by pid %d\n", iKey, (int)pid);
    return -1;
  }
  drop_queue_refs_locked(iKey, 1);
  return 0;
}

OMRA_INT32 OmraOsalService::release_message_queue(OMRA_INT32 iKey, OMRA_INT64 iGeneration) {
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (iGeneration != m_iGeneration) {
      OSAL_LOG(1, kTag, "Queue %d of another service start (generation %llx, this is %llx) refused\n", iKey,
               (unsigned long long)iGeneration, (unsigned long long)m_iGeneration);
      return -1;
    }
  }
  return delete_message_queue(iKey);
}

// Takes one reference off a client's own count. A count of 2 becomes 1 and stays; a count of 1
// becomes 0 and its entry is erased, so the map lists just the keys still held. False means the
// client had none and nothing changed.
bool OmraOsalService::take_client_ref_locked(std::map<OMRA_INT32, OMRA_INT32>& held, OMRA_INT32 iKey) {
  auto it = held.find(iKey);
  if (it == held.end()) return false;
  if (--it->second <= 0) held.erase(it);
  return true;
}

// Takes n references off a queue: 1 for a plain release, the client's whole share when it is gone.
// The caller holds m_mutex and has settled the client's own count. An unknown key falls through
// without effect.
void OmraOsalService::drop_queue_refs_locked(OMRA_INT32 iKey, OMRA_INT32 n) {
  for (OMRA_UINT32 i = 0; m_ppsQueues && i < m_uiNumQueues; i++) {
    QueueRecord* rec = m_ppsQueues[i];
    if (rec->iKey != iKey) continue;
    rec->iRefCount -= n;
    if (rec->iRefCount > 0) return;
    delete rec->psQueue;
    // Closing the gap keeps the used slots together. With queues A, B, C and B removed, C moves to
    // slot 1, slot 2 becomes null and the count goes from 3 to 2. The record is still reachable
    // through rec after its slot is overwritten.
    for (OMRA_UINT32 j = i + 1; j < m_uiNumQueues; j++) m_ppsQueues[j - 1] = m_ppsQueues[j];
    m_ppsQueues[--m_uiNumQueues] = nullptr;
    delete rec;
    return;
  }
}

// Returns the service's own descriptor number, not a copy: the caller must not close it, and the
// number means nothing in another process. dup_queue_fd gives one the caller owns.
OMRA_INT32 OmraOsalService::get_fd(OMRA_INT32 iKey) {
  std::lock_guard<std::mutex> lk(m_mutex);
  QueueRecord* rec = iKey != 0 ? find_queue_locked(iKey) : nullptr;
  return rec ? rec->psQueue->omra_android_msg_queue_get_fd() : -1;
}

OMRA_INT32 OmraOsalService::get_write_fd(OMRA_INT32 iKey) {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (iKey == 0) {
    OSAL_LOG(1, kTag, "Invalid key!!\n");
    return -1;
  }
  QueueRecord* rec = find_queue_locked(iKey);
  return rec ? rec->psQueue->omra_android_msg_queue_get_write_fd() : -1;
}

OMRA_INT32 OmraOsalService::dup_queue_fd(OMRA_INT32 iKey, bool boWrite) {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (iKey == 0) {
    if (boWrite) OSAL_LOG(1, kTag, "Invalid key!!\n");
    return -1;
  }
  QueueRecord* rec = find_queue_locked(iKey);
  if (!rec) return -1;
  int fd = boWrite ? rec->psQueue->omra_android_msg_queue_get_write_fd()
                   : rec->psQueue->omra_android_msg_queue_get_fd();
  // The copy is made under the lock, so the queue cannot be deleted between the lookup and the
  // dup. The caller owns the new descriptor and must close it; it is closed on exec, and -1 comes
  // back if none can be made.
  return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

OMRA_INT32 OmraOsalService::queue_refs(OMRA_INT32 iKey) {
  std::lock_guard<std::mutex> lk(m_mutex);
  QueueRecord* rec = find_queue_locked(iKey);
  return rec ? rec->iRefCount : 0;
}

OMRA_INT32 OmraOsalService::client_queue_refs(pid_t pid, OMRA_INT32 iKey) {
  std::lock_guard<std::mutex> lk(m_mutex);
  // Looked up with find, since indexing the map would add an empty record for a pid that is merely
  // asked about.
  auto c = m_clients.find(pid);
  if (c == m_clients.end()) return 0;
  auto it = c->second.queues.find(iKey);
  return it == c->second.queues.end() ? 0 : it->second;
}

// ----------------------------------------------------------- shared memory

OmraOsalService::SharedMemRecord* OmraOsalService::find_shm_locked(OMRA_INT32 iKey) {
  if (!m_psShmInfo) return nullptr;
  // The list is a ring that starts and ends at the head. The head is no part of a SharedMemRecord,
  // so the loop must stop before converting it to one.
  for (OMRA_ListNode* n = m_psShmInfo->sList.psNext; n != &m_psShmInfo->sList; n = n->psNext) {
    auto* rec = reinterpret_cast<SharedMemRecord*>(reinterpret_cast<char*>(n) - offsetof(SharedMemRecord, sNode));
    if (rec->iKey == iKey) return rec;
  }
  return nullptr;
}

// Returns the block of a key, making it on first use, and counts one reference for the calling
// client. A later request must still pass the size check, but its size is not compared with the
// block's. Null means failure and leaves the counts as they were.
sp<IMemoryHeap> OmraOsalService::get_shared_mem(OMRA_INT32 iKey, OMRA_INT32 iSize) {
  OSAL_LOG(5, kShmTag, "Param1: iKey = %d\n", iKey);
  OSAL_LOG(5, kShmTag, "Param2: iSize = %d\n", iSize);
  if (iKey == 0 || iSize < 1 || iSize > kMaxShmSize) {
    OSAL_LOG(1, kShmTag, "Invalid input parameters\n");
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(m_mutex);
  if (!m_psShmInfo) {
    OSAL_LOG(1, kShmTag, "ERROR::Memory list still not initialized. This is fatal.\n");
    return nullptr;
  }
  if (SharedMemRecord* rec = find_shm_locked(iKey)) {
    // The size of the first request stands.
    if (rec->heap == nullptr) {
      OSAL_LOG(1, kShmTag, "Unexpected error!!shared memory allocated is NULL !!\n");
      return nullptr;
    }
    rec->iRefCount++;
    m_clients[calling_pid()].blocks[iKey]++;
    return rec->heap;
  }
  OSAL_LOG(4, kShmTag, "Current num of shared memory blocks = %d\n", (int)m_psShmInfo->uiCount);
  OSAL_LOG(4, kShmTag, "Max num of shared memory blocks = %d\n", (int)m_psShmInfo->uiMax);
  if (m_psShmInfo->uiCount >= m_psShmInfo->uiMax) {
    OSAL_LOG(3, kShmTag, "Max number of memory blocks allocated already\n");
    return nullptr;
  }
  char name[32];
  // The longest name fits: 13 characters of text, 11 for a key such as -2147483648, the newline
  // and the final zero make 26 of the 32 bytes.
  snprintf(name, sizeof name, "SharedMemory_%d\n", iKey);
  sp<MemoryHeapBase> heap = new MemoryHeapBase((size_t)iSize, 0, name);
  if (heap->getBase() == nullptr) {
    OSAL_LOG(1, kShmTag, "Unexpected error!!shared memory allocated is NULL !!\n");
    return nullptr;
  }
  // The block is registered before it enters the list or the counts, so a refusal here needs no
  // undoing; returning drops the local reference to the heap.
  if (!omra::shm_table_add(heap)) return nullptr;
  // The record starts with one reference, the caller's, and keeps its own strong pointer to the
  // heap. Its node is empty until the next line links it in.
  auto* rec = new SharedMemRecord{iKey, iSize, 1, heap, {}};
  omra_osal_list_add_tail(&rec->sNode, &m_psShmInfo->sList);
  OSAL_LOG(4, kShmTag, "New node added %p.\n", (void*)rec);
  OSAL_LOG(4, kShmTag, "Shared Memory name = %s\n", name);
  m_psShmInfo->uiCount++;
  m_clients[calling_pid()].blocks[iKey]++;
  return heap;
}

// Gives back one reference of the calling client and frees the block with the last one. Unlike
// delete_message_queue, an unknown key counts as success and returns 0; a block the client does
// not hold returns -1.
OMRA_INT32 OmraOsalService::delete_shared_mem(OMRA_INT32 iKey) {
  // Key 0 names no block. A key with its top bit set is as good as any:
  // half of the keys the key maker hands out are such.
  if (iKey == 0) {
    OSAL_LOG(1, kShmTag, "Invalid input parameters\n");
    return (OMRA_INT32)OMRA_FAILURE;
  }
  std::vector<sp<IMemoryHeap>> freed;  // dropped after the lock
  std::lock_guard<std::mutex> lk(m_mutex);
  if (!m_psShmInfo) return -1;
  SharedMemRecord* rec = find_shm_locked(iKey);
  if (!rec) {
    OSAL_LOG(1, kShmTag, "Matching node not found\n");
    return 0;
  }
  const pid_t pid = calling_pid();
  auto c = m_clients.find(pid);
  if (c == m_clients.end() || !take_client_ref_locked(c->second.blocks, iKey)) {
    OSAL_LOG(1, kShmTag, "Shared memory %d is not held by pid %d\n", iKey, (int)pid);
    return -1;
  }
  // The client's own count was already lowered above, so lowering the block's keeps the two in
  // step.
  if (rec->iRefCount > 1) {
    rec->iRefCount--;
    OSAL_LOG(4, kShmTag, "Memory is still using by some other process!!\n");
    return 0;
  }
  if (rec->heap == nullptr) {
    rec->iRefCount = 0;
    OSAL_LOG(1, kShmTag, "Unexpected error !! Failed to free shared memory\n");
    return -1;
  }
  drop_shm_refs_locked(rec, 1, freed);
  return 0;
}

// The caller holds m_mutex and passes a vector that outlives its guard. Once the count reaches 0
// the record is deleted, so the caller must not use rec after this returns.
void OmraOsalService::drop_shm_refs_locked(SharedMemRecord* rec, OMRA_INT32 n, std::vector<sp<IMemoryHeap>>& freed) {
  rec->iRefCount -= n;
  if (rec->iRefCount > 0) return;
  void* base = rec->heap != nullptr ? rec->heap->getBase() : nullptr;
  OSAL_LOG(4, kShmTag, "Memory value returned = %p.\n", base);
  // This reads the block's first word, so it has to come before the mapping can go. Even a block
  // of 1 byte has four to read, as mappings come in whole pages.
  OSAL_LOG(4, kShmTag, "base=%p Data=0x%x\n", base, base ? *static_cast<unsigned*>(base) : 0u);
  if (rec->heap != nullptr) {
    // The vector takes its own reference before the record's is cleared, so the heap lives on
    // until the caller has let go of the lock, and base is still a mapped address when it is taken
    // out of the table.
    freed.push_back(rec->heap);
    rec->heap.clear();
    omra::shm_table_remove(base);
  }
  // The node lies inside the record, so it must be unlinked before the record is deleted, or its
  // neighbours would point into freed memory.
  omra_osal_list_delete(&rec->sNode);
  delete rec;
  m_psShmInfo->uiCount--;
}

OMRA_INT32 OmraOsalService::shared_mem_refs(OMRA_INT32 iKey) {
  std::lock_guard<std::mutex> lk(m_mutex);
  SharedMemRecord* rec = find_shm_locked(iKey);
  return rec ? rec->iRefCount : 0;
}

// ---------------------------------------------------------------- clients

OMRA_INT64 OmraOsalService::attach_client(const sp<IBinder>& token) {
  const pid_t pid = calling_pid();
  std::vector<sp<IMemoryHeap>> freed;  // dropped after the lock
  sp<IBinder> old;
  std::lock_guard<std::mutex> lk(m_mutex);
  ClientRecord& c = m_clients[pid];
  if (token == nullptr || c.token == token) return m_iGeneration;
  if (c.token != nullptr) {
    // Another token from this pid: the process that had the pid before is
    // gone and its death not yet told.
    int queues = 0, blocks = 0;
    drop_client_locked(c, freed, &queues, &blocks);
    OSAL_LOG(1, kTag, "Client %d is gone: %d queue and %d shared-memory references given back\n", (int)pid,
             queues, blocks);
    // The old token moves to a local declared before the guard, so its reference is dropped after
    // the lock. Its death watch is removed because that process's references have just been given
    // back.
    old = std::move(c.token);
    old->unlinkToDeath(m_death);
  }
  // This process's own calls need no watch; a client already gone gives
  // back what it took.
  if (token->remoteBinder() && token->linkToDeath(m_death) != NO_ERROR) {
    int queues = 0, blocks = 0;
    drop_client_locked(c, freed, &queues, &blocks);
    // c refers to the entry erased here and must not be used after this.
    m_clients.erase(pid);
    OSAL_LOG(1, kTag, "Client %d is gone: %d queue and %d shared-memory references given back\n", (int)pid,
             queues, blocks);
    return m_iGeneration;
  }
  c.token = token;
  return m_iGeneration;
}

void OmraOsalService::client_died(const wp<IBinder>& who) {
  std::vector<sp<IMemoryHeap>> freed;  // dropped after the lock
  sp<IBinder> token;
  std::lock_guard<std::mutex> lk(m_mutex);
  for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
    // Just the addresses are compared; the dying binder is not dereferenced. The record holds a
    // strong reference to its token, so no other binder can have that address meanwhile. If
    // attach_client has already replaced the token, no record matches and the late notice does
    // nothing.
    if (it->second.token.get() != who.unsafe_get()) continue;
    int queues = 0, blocks = 0;
    drop_client_locked(it->second, freed, &queues, &blocks);
    OSAL_LOG(1, kTag, "Client %d is gone: %d queue and %d shared-memory references given back\n",
             (int)it->first, queues, blocks);
    token = std::move(it->second.token);
    // Erasing ends the iterator's life, which is fine because the function returns at once.
    m_clients.erase(it);
    return;
  }
}

// Gives back everything one client holds. The caller holds m_mutex and decides what becomes of the
// record. The totals count references, not keys: a client with 2 on one queue and 3 on another
// adds 5.
void OmraOsalService::drop_client_locked(ClientRecord& c, std::vector<sp<IMemoryHeap>>& freed, int* queues,
                                         int* blocks) {
  for (auto& [key, n] : c.queues) {
    *queues += n;
    // This changes the queue table and not the client's map, so the loop over that map stays
    // valid. The map is emptied afterwards, so a second pass would give nothing back twice.
    drop_queue_refs_locked(key, n);
  }
  c.queues.clear();
  for (auto& [key, n] : c.blocks) {
    *blocks += n;
    if (SharedMemRecord* rec = find_shm_locked(key)) drop_shm_refs_locked(rec, n, freed);
  }
  c.blocks.clear();
}

}  // namespace android

// ----------------------------------------------------------- publication

using android::OmraOsalService;
using android::sp;

namespace {

constexpr mode_t kMarkerDirMode = 0755;
constexpr mode_t kMarkerFileMode = 0644;

}  // namespace

// Called by the host process to start the service: it makes the marker file, then the tables, then
// registers the service and starts the threads that answer calls. The first failing step returns
// its error and the later ones are not tried.
extern "C" OMRA_Status omra_osal_init(OMRA_UINT32 uiMaxNumMsgQueues, OMRA_UINT32 uiMaxNumSharedMemBlocks) {
  OSAL_LOG(6, android::kTag, "++Entered\n");
  omra_set_log_preference("OSAL_LOG -s -a -l3", nullptr, nullptr);

  // The card is anyone's: the marker's folder and file are taken without
  // following a link (one found there is replaced) and must be this user's.
  const std::string card = omra::kMarkerDir;
  // Cutting at the last slash leaves the parent, so /a/b/c gives /a/b. The last folder is made by
  // the checked open below. A failure here is not tested, because that open then fails too.
  hu_mkdirs(card.substr(0, card.rfind('/')).c_str(), kMarkerDirMode);
  const std::string marker_dir = omra::host_path(omra::kMarkerDir);
  const int dir = hu_fixed_open(marker_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CREAT, kMarkerDirMode, 0);
  // The mode given at creation is cut by the umask: under 077, 0755 would become 0700. Setting it
  // on the open descriptor gives the full mode and cannot land on another folder.
  if (dir >= 0) fchmod(dir, kMarkerDirMode);
  const std::string marker = omra::marker_path();
  OSAL_LOG(4, android::kTag, "creating service file  %s \n", marker.c_str());
  // The file is opened relative to the folder's descriptor, so it is looked up in the very folder
  // just checked. A marker left from an earlier run is accepted and merely logged.
  int fd = dir >= 0 ? hu_fixed_openat(dir, omra::kServiceName, O_RDONLY, 0, 0) : -1;
  if (fd < 0) {
    // Creation is tried only when the file is absent. Other errors, such as a refused permission,
    // go straight to the failure below, where the folder's descriptor is closed.
    if (dir >= 0 && errno == ENOENT)
      fd = hu_fixed_openat(dir, omra::kServiceName, O_RDWR | O_CREAT, kMarkerFileMode, 0);
    if (fd < 0) {
      OSAL_LOG(1, android::kTag, "Failed to create file at %s \n", marker.c_str());
      if (dir >= 0) close(dir);
      return OMRA_FAILURE;
    }
  } else {
    OSAL_LOG(1, android::kTag, "Overriding the android osal  service ( %s )!!\n", omra::kServiceName);
  }
  // The descriptors served to check and create the marker; nothing is written to it here, its
  // presence is enough for this function.
  close(fd);
  close(dir);

  // A service without its tables would answer every client with an error:
  // nothing is published then.
  sp<OmraOsalService> service = new OmraOsalService();
  const OMRA_Status init = service->OmraOsalServiceInit(uiMaxNumMsgQueues, uiMaxNumSharedMemBlocks);
  // Returning drops the one strong reference to the service, and its destructor then frees
  // whatever part of the tables was made.
  if (init != OMRA_SUCCESS) {
    OSAL_LOG(1, android::kTag, "The service %s is not started: its tables could not be made (0x%x)\n",
             omra::kServiceName, (unsigned)init);
    return init;
  }

  OSAL_LOG(3, android::kTag, "Starting the service\n");
  // The last argument keeps the service from isolated processes. Registration comes after the
  // tables are ready, so the first client to find the service can already open queues.
  android::status_t st = android::defaultServiceManager()->addService(android::String16(omra::kServiceName), service, false);
  if (st != android::NO_ERROR) {
    OSAL_LOG(1, android::kTag, "Failed to add the service %s (%d %s)\n", omra::kServiceName, (int)st,
             hu::status_t_name(st));
    return OMRA_FAILURE;
  }
  // Starts binder threads in the background and returns at once, so the host keeps its own thread
  // while clients are served.
  android::ProcessState::self()->startThreadPool();
  return OMRA_SUCCESS;
}
