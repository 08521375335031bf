/*
 * Carries calls to binder objects at both ends: BBinder answers them in the object's own process,
 * while BpBinder sends them through the hostbinder transport to an endpoint and object id. A proxy
 * also keeps attachments for other code and a list of death recipients, served by one watch that
 * starts with the first link and stops with the last unlink. mObjectsLock guards the attachments,
 * mObitsLock the recipients. ProcessState and IPCThreadState pass pool start and caller identity
 * on to the transport.
 */
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>

#include <hu/clock.h>

#include "transport.h"

namespace android {

sp<IInterface> IBinder::queryLocalInterface(const String16&) { return nullptr; }

status_t IBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) { return INVALID_OPERATION; }

status_t IBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
  return INVALID_OPERATION;
}

// ---- BBinder ----

BBinder::BBinder() = default;
// Objects are exported by bare pointer (export_local), so the transport is told before this one's
// memory goes.
BBinder::~BBinder() { hostbinder::forget_local(this); }

const String16& BBinder::getInterfaceDescriptor() const {
  static const String16 empty;
  return empty;
}

status_t BBinder::dump(int, const std::vector<String16>&) { return NO_ERROR; }

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  // Rewound so that the handler reads from the first item, wherever the writer stopped; the reply
  // is rewound below for the caller.
  data.setDataPosition(0);
  // Answered before onTransact, so a subclass needs no code for pings.
  if (code == PING_TRANSACTION) return NO_ERROR;
  // Handlers may write a reply without a null test: with no reply wanted, it lands here and is
  // dropped.
  Parcel scratch;
  status_t st = onTransact(code, data, reply ? reply : &scratch, flags);
  if (reply) reply->setDataPosition(0);
  return st;
}

status_t BBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
  switch (code) {
    case INTERFACE_TRANSACTION:
      reply->writeString16(getInterfaceDescriptor());
      return NO_ERROR;
    case DUMP_TRANSACTION: {
      // Same order as BpBinder::dump writes: descriptor, count, arguments. The descriptor belongs
      // to data, so dump() must not close it.
      int fd = data.readFileDescriptor();
      int32_t argc = data.readInt32();
      std::vector<String16> args;
      // The count comes from the sender; the loop also ends with the data, so a count of a million
      // with two strings present reads two.
      for (int32_t i = 0; i < argc && data.dataAvail() > 0; i++) args.push_back(data.readString16());
      return fd >= 0 ? dump(fd, args) : BAD_VALUE;
    }
    default:
      return UNKNOWN_TRANSACTION;
  }
}

// ---- BpBinder ----

BpBinder::BpBinder(const std::string& endpoint, uint64_t id) : mEndpoint(endpoint), mId(id) {}
BpBinder::~BpBinder() {
  // The watch is stopped first, then each attachment's cleanup runs, such as the unmapping of a
  // remote heap in memory.cpp.
  hostbinder::cancel_death_watch(mDeathWatch);
  for (auto& a : mAttached)
    if (a.func) a.func(a.id, a.object, a.cookie);
}

// A second object under the same id is dropped without its cleanup being called, so it stays the
// caller's to free. BpMemoryHeap therefore looks with findObject first, under a lock of its own.
void BpBinder::attachObject(const void* objectID, void* object, void* cleanupCookie,
                            object_cleanup_func func) {
  std::lock_guard<std::mutex> lk(mObjectsLock);
  for (auto& a : mAttached)
    if (a.id == objectID) return;  // the first attachment stays
  mAttached.push_back({objectID, object, cleanupCookie, func});
}

void* BpBinder::findObject(const void* objectID) const {
  std::lock_guard<std::mutex> lk(mObjectsLock);
  for (auto& a : mAttached)
    if (a.id == objectID) return a.object;
  return nullptr;
}

status_t BpBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
  if (recipient == nullptr) return BAD_VALUE;
  std::lock_guard<std::mutex> lk(mObitsLock);
  if (mObitsSent) return DEAD_OBJECT;
  // Later links share the watch; if starting it failed, mDeathWatch is still null and the next
  // link tries again.
  if (!mDeathWatch) {
    // The watch holds the proxy weakly: a proxy nobody holds tells nobody.
    wp<BpBinder> self(this);
    mDeathWatch = hostbinder::watch_death(mEndpoint, [self] {
      if (sp<BpBinder> p = self.promote()) p->sendObituary();
    });
    if (!mDeathWatch) {
      // Refused or reset: its process is gone. Anything else (no descriptor,
      // thread or memory here, a peer too busy to take a connection) is not
      // its death, and a later link may work.
      const int e = errno;
      if (!hostbinder::peer_gone(e)) return NO_MEMORY;
      mDead = true;
      return DEAD_OBJECT;
    }
  }
  // The list holds recipients weakly: the caller must keep its recipient alive to be told.
  mObits.push_back({recipient, cookie, flags});
  return NO_ERROR;
}

// Removes one entry per call, the first that matches, so a recipient linked twice must be unlinked
// twice.
status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t,
                                 wp<DeathRecipient>* outRecipient) {
  std::shared_ptr<hostbinder::DeathWatch> idle;
  {
    std::lock_guard<std::mutex> lk(mObitsLock);
    if (mObitsSent) return DEAD_OBJECT;
    auto it = mObits.begin();
    // The recipient's entry, or with no recipient given the cookie's.
    while (it != mObits.end() && !(it->recipient == recipient ||
                                   (recipient.unsafe_get() == nullptr && it->cookie == cookie)))
      ++it;
    if (it == mObits.end()) return NAME_NOT_FOUND;
    if (outRecipient) *outRecipient = it->recipient;
    mObits.erase(it);
    if (mObits.empty()) idle = std::move(mDeathWatch);  // no one left to tell
  }
  // Cancelled after mObitsLock is released, because the watch's callback, sendObituary, takes that
  // same lock.
  hostbinder::cancel_death_watch(idle);
  return NO_ERROR;
}

// Runs from the death watch and tells each recipient once: mObitsSent turns away a second run, and
// later links and unlinks get DEAD_OBJECT.
void BpBinder::sendObituary() {
  std::vector<Obituary> obits;
  {
    std::lock_guard<std::mutex> lk(mObitsLock);
    mDead = true;
    if (mObitsSent) return;
    mObitsSent = true;
    // The list is taken out under the lock and called without it, so binderDied may call
    // linkToDeath or unlinkToDeath on this proxy without deadlock.
    obits.swap(mObits);
  }
  for (auto& o : obits)
    if (sp<DeathRecipient> r = o.recipient.promote()) r->binderDied(wp<IBinder>(this));
}

void BpBinder::onLastStrongRef(const void*) { hostbinder::proxy_gone(this); }

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  // Death is final for a proxy: after one DEAD_OBJECT, calls fail here without reaching the
  // transport. Recipients are not told from here, only by the watch.
  if (mDead) return DEAD_OBJECT;
  status_t st = hostbinder::transact(mEndpoint, mId, code, data, reply, flags);
  if (st == DEAD_OBJECT) mDead = true;
  if (reply) reply->setDataPosition(0);
  return st;
}

const String16& BpBinder::getInterfaceDescriptor() const {
  // Asked of the remote object once and kept. A failed call is not remembered: it gives the still
  // empty cache, and the next use asks again.
  if (!mDescriptorKnown) {
    Parcel data, reply;
    if (const_cast<BpBinder*>(this)->transact(INTERFACE_TRANSACTION, data, &reply) == NO_ERROR) {
      mDescriptorCache = reply.readString16();
      mDescriptorKnown = true;
    }
  }
  return mDescriptorCache;
}

bool BpBinder::isBinderAlive() const {
  // Costs a round trip unless the proxy is already known to be dead.
  return !mDead && const_cast<BpBinder*>(this)->pingBinder() == NO_ERROR;
}

status_t BpBinder::pingBinder() {
  Parcel data, reply;
  return transact(PING_TRANSACTION, data, &reply);
}

status_t BpBinder::dump(int fd, const std::vector<String16>& args) {
  Parcel data, reply;
  data.writeFileDescriptor(fd);
  data.writeInt32((int32_t)args.size());
  for (const auto& a : args) data.writeString16(a);
  return transact(DUMP_TRANSACTION, data, &reply);
}

// ---- IInterface ----

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
  // Null passes through, so BnMemory can send a missing heap as a null binder.
  if (!iface) return nullptr;
  return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) { return asBinder(iface.get()); }

// ---- ProcessState / IPCThreadState ----

sp<ProcessState> ProcessState::self() {
  // Kept through a pointer that is never deleted, so it remains usable while static objects are
  // being destroyed.
  static sp<ProcessState>* gSelf = new sp<ProcessState>(new ProcessState());
  return *gSelf;
}

ProcessState::ProcessState() = default;

// A failed start is not reported here; addService calls start_pool itself and returns its status.
void ProcessState::startThreadPool() { (void)hostbinder::start_pool(); }

const std::string& ProcessState::endpoint() const { return hostbinder::own_endpoint(); }

IPCThreadState* IPCThreadState::self() {
  static IPCThreadState gState;
  return &gState;
}

pid_t IPCThreadState::getCallingPid() const { return hostbinder::calling_pid(); }
uid_t IPCThreadState::getCallingUid() const { return hostbinder::calling_uid(); }

int64_t IPCThreadState::clearCallingIdentity() {
  // The uid goes in the upper 32 bits, the pid in the lower: uid 1000 and pid 4242 give 1000 *
  // 2^32 + 4242. The uint32_t cast keeps a negative pid from spreading sign bits over the uid.
  int64_t token = ((int64_t)hostbinder::calling_uid() << 32) | (uint32_t)hostbinder::calling_pid();
  // From here the caller appears to be this process itself, until the token is handed to
  // restoreCallingIdentity.
  hostbinder::set_calling(getpid(), getuid());
  return token;
}

void IPCThreadState::restoreCallingIdentity(int64_t token) {
  // Undoes the packing: the low half of the token is the pid, the high half the uid.
  hostbinder::set_calling((pid_t)(uint32_t)token, (uid_t)(token >> 32));
}

// Gives up the calling thread for good, so services must be registered before this call.
void IPCThreadState::joinThreadPool(bool) {
  (void)hostbinder::start_pool();
  // Peers are served by the pool's threads; this thread stays with them.
  for (;;) hu_sleep_ns(3600LL * 1000000000);
}

}  // namespace android
