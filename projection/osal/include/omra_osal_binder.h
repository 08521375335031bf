#pragma once
// The binder side of the OS layer's queues and shared memory: the interface
// "omra.mq", its proxy and stub, the service object and the queue object.
#include <binder/IInterface.h>
#include <binder/IMemory.h>
#include <omra_osal_ipc.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <sys/types.h>

namespace android {

class IOmraBinder : public IInterface {
 public:
  DECLARE_META_INTERFACE(OmraBinder)

  // Transaction codes.
  enum {
    GET_SHARED_MEM = 3,
    DELETE_SHARED_MEM = 4,
    CREATE_MESSAGE_QUEUE = 5,
    DELETE_MESSAGE_QUEUE = 6,
    GET_WRITE_FD = 7,
    GET_FD = 8,
    // Beyond the six: the client's token (linked to its death) for the
    // service's generation, and a release that names the generation.
    ATTACH_CLIENT = 10,
    RELEASE_MESSAGE_QUEUE = 11,
    // The references on a key's block, so that a new key is never one a
    // live block holds.
    SHARED_MEM_REFS = 12,
  };

  // Through a proxy the descriptors are the caller's own (duplicates); on
  // the service object they are the service's.
  virtual OMRA_INT32 get_fd(OMRA_INT32 iKey) = 0;
  virtual OMRA_INT32 get_write_fd(OMRA_INT32 iKey) = 0;
  virtual OMRA_INT32 create_message_queue(OMRA_INT32 iKey) = 0;
  virtual OMRA_INT32 delete_message_queue(OMRA_INT32 iKey) = 0;
  virtual sp<IMemoryHeap> get_shared_mem(OMRA_INT32 iKey, OMRA_INT32 iSize) = 0;
  virtual OMRA_INT32 delete_shared_mem(OMRA_INT32 iKey) = 0;
  // The calling process's token: the service drops what the process holds
  // when the token's process is gone. The service's generation (never 0;
  // new at every start), 0 when the call failed.
  virtual OMRA_INT64 attach_client(const sp<IBinder>& token) = 0;
  // delete_message_queue for a reference taken from the service of that
  // generation; one from an earlier service is refused (-1).
  virtual OMRA_INT32 release_message_queue(OMRA_INT32 iKey, OMRA_INT64 iGeneration) = 0;
  // References on the key's block, 0 when no block has the key; -1 when
  // the call failed.
  virtual OMRA_INT32 shared_mem_refs(OMRA_INT32 iKey) = 0;
};

class BpOmraBinder : public BpInterface<IOmraBinder> {
 public:
  explicit BpOmraBinder(const sp<IBinder>& impl);
  OMRA_INT32 get_fd(OMRA_INT32 iKey) override;
  OMRA_INT32 get_write_fd(OMRA_INT32 iKey) override;
  OMRA_INT32 create_message_queue(OMRA_INT32 iKey) override;
  OMRA_INT32 delete_message_queue(OMRA_INT32 iKey) override;
  sp<IMemoryHeap> get_shared_mem(OMRA_INT32 iKey, OMRA_INT32 iSize) override;
  OMRA_INT32 delete_shared_mem(OMRA_INT32 iKey) override;
  OMRA_INT64 attach_client(const sp<IBinder>& token) override;
  OMRA_INT32 release_message_queue(OMRA_INT32 iKey, OMRA_INT64 iGeneration) override;
  OMRA_INT32 shared_mem_refs(OMRA_INT32 iKey) override;

 private:
  OMRA_INT32 call_int(uint32_t code, OMRA_INT32 iKey);
  OMRA_INT32 call_fd(uint32_t code, OMRA_INT32 iKey);
};

class BnOmraBinder : public BnInterface<IOmraBinder> {
 public:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;

 protected:
  // A duplicate of a queue descriptor taken under the service's lock, so a
  // concurrent delete cannot close it before the reply leaves; -1 if none.
  virtual OMRA_INT32 dup_queue_fd(OMRA_INT32 iKey, bool boWrite) = 0;
};

// A queue: a local socket pair of the sequenced-packet kind, one way (read
// descriptor <- write descriptor). Each message is one record: a 4-byte
// length in host byte order followed by the payload. The kernel queues a
// record whole or not at all, so messages from several writers never mix,
// a writer that dies mid-put leaves nothing behind, and a get takes exactly
// one record. A descriptor of -1 means "not initialised".
class OMRA_MessageQueue {
 public:
  OMRA_MessageQueue();
  ~OMRA_MessageQueue();
  OMRA_MessageQueue(const OMRA_MessageQueue&) = delete;
  OMRA_MessageQueue& operator=(const OMRA_MessageQueue&) = delete;

  // On entry *puiLength is the buffer's capacity; the count read or -1. A
  // message longer than the buffer, or a record that is no message, is
  // consumed alone and the get fails (EMSGSIZE, EBADMSG); nothing of it is
  // written to the buffer.
  OMRA_INT32 omra_android_msg_queue_get(OMRA_UINT8* pbMsg, OMRA_UINT32* puiLength);
  // The queue's id was destroyed: a get waiting for a message, a put
  // waiting for room, a wait_for_msg on it, and every one after, fail at
  // once (errno EIDRM; wait_for_msg -EIDRM).
  void omra_android_msg_queue_wake();
  // 0, a status code or -1 (write error).
  OMRA_INT32 omra_android_msg_queue_put(const OMRA_UINT8* pbMsg, OMRA_UINT32 uiLength);
  // 1 empty, 0 a message waiting, 237 without read descriptor.
  OMRA_INT32 omra_android_msg_queue_is_empty();
  void omra_android_msg_queue_clear();
  // Waits for input on the read descriptors of queue 1 and the optional
  // queues 2 and 3; timeout in ms, -1 without limit. The number of ready
  // queues (their message flags set), 0 on time-out, negative on error
  // (-EIDRM when one of the queues is destroyed meanwhile).
  static OMRA_INT32 omra_android_msg_queue_wait_for_msg(OMRA_MessageQueue* psQueue1,
                                                        OMRA_MessageQueue* psQueue2,
                                                        OMRA_MessageQueue* psQueue3,
                                                        OMRA_INT32 iTimeoutMs);
  // Bytes waiting in the queue, length prefixes included.
  OMRA_Status omra_android_get_num_of_messages(OMRA_INT32* piCount);

  void omra_android_msg_queue_set_msg(OMRA_UINT8 uiMsgAvailable) { m_uiMsgAvailable = uiMsgAvailable; }
  OMRA_UINT8 omra_android_msg_queue_get_msg() const { return m_uiMsgAvailable; }
  void omra_android_msg_queue_set_id(OMRA_UINT32 uiId) { m_uiId = uiId; }
  OMRA_UINT32 omra_android_msg_queue_get_id() const { return m_uiId; }
  void omra_android_msg_queue_set_service_name(const OMRA_CHAR* pcName);
  const OMRA_CHAR* omra_android_msg_queue_get_service_name() const { return m_acServiceName; }
  OMRA_INT32 omra_android_msg_queue_get_fd() const { return m_iReadFd; }
  // A destroy can end the waits on it (its wake-up counter was made).
  bool omra_android_msg_queue_wakeable() const { return m_iWakeFd >= 0; }
  OMRA_INT32 omra_android_msg_queue_get_write_fd() const { return m_iWriteFd; }
  // Closes the descriptor held (unless -1) and takes the new one.
  void omra_android_msg_queue_set_fd(OMRA_INT32 iFd);
  void omra_android_msg_queue_set_write_fd(OMRA_INT32 iFd);

 private:
  // True (and logged) once the queue is destroyed: a wait on it ends.
  bool destroyed_while_waiting() const;

  OMRA_INT32 m_iReadFd = -1;
  OMRA_INT32 m_iWriteFd = -1;
  OMRA_INT32 m_iWakeFd = -1;  // an event counter a get waits on beside the read end
  std::atomic<bool> m_boClosed{false};
  OMRA_UINT8 m_uiMsgAvailable = 0;
  OMRA_UINT32 m_uiId = 0;
  OMRA_CHAR m_acServiceName[64] = {};
};

class OmraOsalService : public BnOmraBinder {
 public:
  OmraOsalService();
  ~OmraOsalService() override;

  OMRA_Status OmraOsalServiceInit(OMRA_UINT32 uiMaxNumMsgQueues, OMRA_UINT32 uiMaxNumSharedMemBlocks);
  void OmraOsalServiceDeInit();

  OMRA_INT32 get_fd(OMRA_INT32 iKey) override;
  OMRA_INT32 get_write_fd(OMRA_INT32 iKey) override;
  OMRA_INT32 create_message_queue(OMRA_INT32 iKey) override;
  OMRA_INT32 delete_message_queue(OMRA_INT32 iKey) override;
  sp<IMemoryHeap> get_shared_mem(OMRA_INT32 iKey, OMRA_INT32 iSize) override;
  OMRA_INT32 delete_shared_mem(OMRA_INT32 iKey) override;
  OMRA_INT64 attach_client(const sp<IBinder>& token) override;
  OMRA_INT32 release_message_queue(OMRA_INT32 iKey, OMRA_INT64 iGeneration) override;
  OMRA_INT32 dup_queue_fd(OMRA_INT32 iKey, bool boWrite) override;

  // References the service holds on a key's queue or block (0 when none),
  // of every client or of one.
  OMRA_INT32 queue_refs(OMRA_INT32 iKey);
  OMRA_INT32 shared_mem_refs(OMRA_INT32 iKey) override;
  OMRA_INT32 client_queue_refs(pid_t pid, OMRA_INT32 iKey);

  // The death of an attached client: its references go.
  void client_died(const wp<IBinder>& who);

 private:
  struct QueueRecord {
    OMRA_INT32 iKey;
    OMRA_INT32 iRefCount;  // every client's together
    OMRA_MessageQueue* psQueue;
  };
  // What one client process holds, counted per key, so that it can give
  // back only its own and its references go when it does.
  struct ClientRecord {
    sp<IBinder> token;  // linked to the process's death; null when it never attached
    std::map<OMRA_INT32, OMRA_INT32> queues;
    std::map<OMRA_INT32, OMRA_INT32> blocks;
  };
  class ClientDeath;
  struct SharedMemRecord {
    OMRA_INT32 iKey;
    OMRA_INT32 iSize;
    OMRA_INT32 iRefCount;
    sp<IMemoryHeap> heap;
    OMRA_ListNode sNode;
  };
  struct SharedMemInfo {
    OMRA_ListNode sList;
    OMRA_UINT32 uiCount;
    OMRA_UINT32 uiMax;
  };

  QueueRecord* find_queue_locked(OMRA_INT32 iKey);
  SharedMemRecord* find_shm_locked(OMRA_INT32 iKey);
  // Takes one reference of the client from the record; false when the
  // client holds none.
  static bool take_client_ref_locked(std::map<OMRA_INT32, OMRA_INT32>& held, OMRA_INT32 iKey);
  // Drops n references from the key's queue, destroying it at none.
  void drop_queue_refs_locked(OMRA_INT32 iKey, OMRA_INT32 n);
  // Drops n references from the key's block; a block left with none is
  // freed and its heap handed to `freed` (released after the lock).
  void drop_shm_refs_locked(SharedMemRecord* rec, OMRA_INT32 n, std::vector<sp<IMemoryHeap>>& freed);
  // Gives back everything the client holds; counts in the out values.
  void drop_client_locked(ClientRecord& c, std::vector<sp<IMemoryHeap>>& freed, int* queues, int* blocks);

  std::mutex m_mutex;  // every handler runs under it
  std::map<pid_t, ClientRecord> m_clients;
  sp<IBinder::DeathRecipient> m_death;
  OMRA_INT64 m_iGeneration = 0;
  QueueRecord** m_ppsQueues = nullptr;
  OMRA_UINT32 m_uiMaxQueues = 0;
  OMRA_UINT32 m_uiNumQueues = 0;
  SharedMemInfo* m_psShmInfo = nullptr;
};

}  // namespace android

// The service "android.omra.osal" when its marker file says it was
// published; null otherwise.
android::sp<android::IOmraBinder> omra_osal_get_service(OMRA_CHAR* pcServiceName);

// The live queue object of an id of this process; null for an id that was
// never issued here or is destroyed.
std::shared_ptr<android::OMRA_MessageQueue> omra_msg_queue_object(OMRA_MsgQueueId iMqId);
