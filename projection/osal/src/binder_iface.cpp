// The interface "omra.mq": proxy and stub.
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <cutils/properties.h>
#include <hu/peercheck.h>
#include <omra_osal_binder.h>

#include <fcntl.h>
#include <unistd.h>

#include "osal_internal.h"

namespace android {

namespace {

// Both ends of the queue and shared-memory interface. A proxy method writes the interface token
// and its arguments into a parcel, sends a code and turns a failed call into that method's failure
// value. The stub checks the token and the caller's uid, reads the arguments in the order the
// proxy wrote them, calls the virtual method of the service object and writes back its answer.
// Proxy and stub share no state beyond the transaction codes and parcel layouts, so a change to
// one side's reads or writes needs the same change on the other.
constexpr const char* kTag = "BINDER_IFACE";
constexpr const char* kAllowedUidsProperty = "omra.osal.allowed_uids";

// The property is read again on each call, so a changed list counts from the next transaction. The
// calling uid belongs to the transaction the current thread is serving, so this must run on that
// thread.
bool caller_allowed(uint32_t code) {
  uid_t uid = IPCThreadState::self()->getCallingUid();
  char list[PROPERTY_VALUE_MAX];
  property_get(kAllowedUidsProperty, list, "");
  if (hu_uid_allowed(uid, list)) return true;
  OSAL_LOG(1, kTag, "Transaction %u refused: uid %u is not allowed\n", code, (unsigned)uid);
  return false;
}

}  // namespace

// Defines the descriptor that the proxy sends as its token and the stub compares; asInterface
// wraps a remote binder in BpOmraBinder.
IMPLEMENT_META_INTERFACE(OmraBinder, "omra.mq")

// ------------------------------------------------------------------ proxy

BpOmraBinder::BpOmraBinder(const sp<IBinder>& impl) : BpInterface<IOmraBinder>(impl) {
  OSAL_LOG(4, kTag, "Constructor");
}

// Yields -1 both when the transaction fails and when the reply holds no integer, so a caller can't
// tell these from a -1 the service itself answered.
OMRA_INT32 BpOmraBinder::call_int(uint32_t code, OMRA_INT32 iKey) {
  Parcel data, reply;
  data.writeInterfaceToken(IOmraBinder::descriptor);
  data.writeInt32(iKey);
  if (remote()->transact(code, data, &reply) != NO_ERROR) return -1;
  OMRA_INT32 result = -1;
  return reply.readInt32(&result) == NO_ERROR ? result : -1;
}

OMRA_INT32 BpOmraBinder::call_fd(uint32_t code, OMRA_INT32 iKey) {
  Parcel data, reply;
  data.writeInterfaceToken(IOmraBinder::descriptor);
  data.writeInt32(iKey);
  if (remote()->transact(code, data, &reply) != NO_ERROR) return -1;
  // The reply closes its own copy.
  int fd = reply.readFileDescriptor();
  // The duplicate outlives the reply parcel and belongs to the caller, who must close it.
  // Close-on-exec keeps it out of programs the process starts.
  return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

OMRA_INT32 BpOmraBinder::get_fd(OMRA_INT32 iKey) { return call_fd(GET_FD, iKey); }
OMRA_INT32 BpOmraBinder::get_write_fd(OMRA_INT32 iKey) { return call_fd(GET_WRITE_FD, iKey); }
OMRA_INT32 BpOmraBinder::create_message_queue(OMRA_INT32 iKey) { return call_int(CREATE_MESSAGE_QUEUE, iKey); }
OMRA_INT32 BpOmraBinder::delete_message_queue(OMRA_INT32 iKey) { return call_int(DELETE_MESSAGE_QUEUE, iKey); }

OMRA_INT32 BpOmraBinder::shared_mem_refs(OMRA_INT32 iKey) { return call_int(SHARED_MEM_REFS, iKey); }

OMRA_INT32 BpOmraBinder::delete_shared_mem(OMRA_INT32 iKey) {
  OSAL_LOG(3, kTag, "Key received at get_shared_memory is %d", iKey);
  return call_int(DELETE_SHARED_MEM, iKey);
}

sp<IMemoryHeap> BpOmraBinder::get_shared_mem(OMRA_INT32 iKey, OMRA_INT32 iSize) {
  Parcel data, reply;
  data.writeInterfaceToken(IOmraBinder::descriptor);
  data.writeInt32(iKey);
  data.writeInt32(iSize);
  if (remote()->transact(GET_SHARED_MEM, data, &reply) != NO_ERROR) return nullptr;
  // A reply without a binder reads as null, and the cast passes null on, so a refused or failed
  // request ends as a null heap here.
  return interface_cast<IMemoryHeap>(reply.readStrongBinder());
}

OMRA_INT64 BpOmraBinder::attach_client(const sp<IBinder>& token) {
  Parcel data, reply;
  data.writeInterfaceToken(IOmraBinder::descriptor);
  data.writeStrongBinder(token);
  if (remote()->transact(ATTACH_CLIENT, data, &reply) != NO_ERROR) return 0;
  OMRA_INT64 generation = 0;
  // 0 is never a valid generation, so it can stand for a failed transaction or a short reply.
  return reply.readInt64(&generation) == NO_ERROR ? generation : 0;
}

OMRA_INT32 BpOmraBinder::release_message_queue(OMRA_INT32 iKey, OMRA_INT64 iGeneration) {
  Parcel data, reply;
  data.writeInterfaceToken(IOmraBinder::descriptor);
  data.writeInt32(iKey);
  data.writeInt64(iGeneration);
  if (remote()->transact(RELEASE_MESSAGE_QUEUE, data, &reply) != NO_ERROR) return -1;
  OMRA_INT32 result = -1;
  return reply.readInt32(&result) == NO_ERROR ? result : -1;
}

// ------------------------------------------------------------------- stub

status_t BnOmraBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  // Lets through 3 to 8, 10, 11 and 12. Others, such as 9 or the binder's built-in codes, go to
  // the base class, but only for an allowed uid.
  if ((code < GET_SHARED_MEM || code > GET_FD) && code != ATTACH_CLIENT && code != RELEASE_MESSAGE_QUEUE &&
      code != SHARED_MEM_REFS) {
    if (!caller_allowed(code)) return PERMISSION_DENIED;
    return BBinder::onTransact(code, data, reply, flags);
  }
  // Returns from onTransact at once when the token doesn't match, before an argument is read.
  CHECK_INTERFACE(IOmraBinder, data, reply);
  // A refused caller gets each operation's failure answer.
  const bool allowed = caller_allowed(code);
  switch (code) {
    case GET_SHARED_MEM: {
      OMRA_INT32 key = data.readInt32();
      OMRA_INT32 size = data.readInt32();
      OSAL_LOG(3, kTag, "Key received at get_shared_memory is %d \n", key);
      OSAL_LOG(3, kTag, "Size received at get_shared_memory is %d \n", size);
      sp<IMemoryHeap> heap = allowed ? get_shared_mem(key, size) : nullptr;
      if (heap != nullptr) reply->writeStrongBinder(IInterface::asBinder(heap));
      return NO_ERROR;
    }
    case DELETE_SHARED_MEM: {
      OMRA_INT32 key = data.readInt32();
      OSAL_LOG(3, kTag, "Key received at get_shared_memory is %d \n", key);
      reply->writeInt32(allowed ? delete_shared_mem(key) : -1);
      return NO_ERROR;
    }
    case CREATE_MESSAGE_QUEUE: {
      OMRA_INT32 key = data.readInt32();
      OSAL_LOG(1, kTag, "CREATE MSG %d \n", key);
      reply->writeInt32(allowed ? create_message_queue(key) : -1);
      return NO_ERROR;
    }
    case DELETE_MESSAGE_QUEUE: {
      OMRA_INT32 key = data.readInt32();
      reply->writeInt32(allowed ? delete_message_queue(key) : -1);
      return NO_ERROR;
    }
    case GET_WRITE_FD:
    case GET_FD: {
      OMRA_INT32 key = data.readInt32();
      if (code == GET_WRITE_FD)
        OSAL_LOG(1, kTag, "Key received at  GET FD WRITE is %d", key);
      else
        OSAL_LOG(1, kTag, "Key received at FD READ KEY  is %d", key);
      // The service hands over a duplicate made under its lock, not its own descriptor, so the
      // reply can own and close it: the true passed below gives it that ownership.
      int fd = allowed ? dup_queue_fd(key, code == GET_WRITE_FD) : -1;
      // "No descriptor" leaves the reply empty: the caller reads -1.
      if (fd >= 0) reply->writeFileDescriptor(fd, true);
      return NO_ERROR;
    }
    case ATTACH_CLIENT: {
      sp<IBinder> token = data.readStrongBinder();
      // A refused caller gets 0, the value the proxy also gives for a failed call, and its token
      // never reaches the service.
      reply->writeInt64(allowed ? attach_client(token) : 0);
      return NO_ERROR;
    }
    case SHARED_MEM_REFS: {
      OMRA_INT32 key = data.readInt32();
      reply->writeInt32(allowed ? shared_mem_refs(key) : -1);
      return NO_ERROR;
    }
    case RELEASE_MESSAGE_QUEUE: {
      OMRA_INT32 key = data.readInt32();
      OMRA_INT64 generation = 0;  // missing: no service has it
      data.readInt64(&generation);
      reply->writeInt32(allowed ? release_message_queue(key, generation) : -1);
      return NO_ERROR;
    }
  }
  return UNKNOWN_TRANSACTION;
}

}  // namespace android
