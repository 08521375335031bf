#include <binder/IMemory.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>

#include <android/log.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace android {

namespace {

constexpr const char* kTag = "binder";

// Remote heaps are mapped once per process: the mapping lives with the
// heap's proxy (one per remote heap) and goes away with it.
struct Mapping {
  void* base = MAP_FAILED;
  size_t size = 0;
  uint32_t flags = 0;
  int fd = -1;
};
std::mutex g_map_mu;  // guards attaching a mapping, never held across a call
const char kMappingKey = 0;

void unmap(const void*, void* obj, void*) {
  Mapping* m = static_cast<Mapping*>(obj);
  if (m->base != MAP_FAILED) munmap(m->base, m->size);
  if (m->fd >= 0) close(m->fd);
  delete m;
}

// Maps a heap another process hands over. Its size is what the descriptor
// really holds, fixed for good: a memory file sealed against shrinking,
// at least as long as claimed. Anything else could shrink under the
// mapping, and a touch past its end would kill this process.
Mapping* map_remote(BpBinder* proxy, int fd, int32_t size, uint32_t flags) {
  const std::string& who = proxy->endpoint();
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "shared memory of %s refused: not a memory file sealed against shrinking", who.c_str());
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || size <= 0 || st.st_size < (off_t)size) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "shared memory of %s refused: %lld bytes, %d claimed",
                        who.c_str(), (long long)st.st_size, (int)size);
    return nullptr;
  }
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  void* base = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, own, 0);
  if (base == MAP_FAILED) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "shared memory of %s refused: %s", who.c_str(),
                        strerror(errno));
    close(own);
    return nullptr;
  }
  return new Mapping{base, (size_t)size, flags, own};
}

class BpMemoryHeap : public BpInterface<IMemoryHeap> {
 public:
  explicit BpMemoryHeap(const sp<IBinder>& impl) : BpInterface<IMemoryHeap>(impl) {}
  int getHeapID() const override { return map().fd; }
  void* getBase() const override {
    void* b = map().base;
    return b == MAP_FAILED ? nullptr : b;
  }
  size_t getSize() const override { return map().size; }
  uint32_t getFlags() const override { return map().flags; }

 private:
  static Mapping* known(BpBinder* proxy) {
    std::lock_guard<std::mutex> lk(g_map_mu);
    return static_cast<Mapping*>(proxy->findObject(&kMappingKey));
  }

  const Mapping& map() const {
    static const Mapping kNone;
    BpBinder* proxy = remote()->remoteBinder();
    if (!proxy) return kNone;
    if (Mapping* m = known(proxy)) return *m;
    // Asked with no lock held: a slow owner holds up only this caller.
    Parcel data, reply;
    data.writeInterfaceToken(IMemoryHeap::descriptor);
    if (remote()->transact(HEAP_ID, data, &reply) != NO_ERROR) return kNone;
    int fd = reply.readFileDescriptor();
    int32_t size = reply.readInt32();
    uint32_t flags = reply.readUint32();
    if (fd < 0) return kNone;
    Mapping* mine = map_remote(proxy, fd, size, flags);
    if (!mine) return kNone;
    std::lock_guard<std::mutex> lk(g_map_mu);
    // Another thread may have mapped it meanwhile: the first mapping stays.
    if (auto* first = static_cast<Mapping*>(proxy->findObject(&kMappingKey))) {
      unmap(nullptr, mine, nullptr);
      return *first;
    }
    proxy->attachObject(&kMappingKey, mine, nullptr, unmap);
    return *mine;
  }
};

class BpMemory : public BpInterface<IMemory> {
 public:
  explicit BpMemory(const sp<IBinder>& impl) : BpInterface<IMemory>(impl) {}
  sp<IMemoryHeap> getMemory(ssize_t* offset, size_t* size) const override {
    std::unique_lock<std::mutex> lk(mu_);
    if (!fetched_) {
      lk.unlock();  // no lock across the call
      Parcel data, reply;
      data.writeInterfaceToken(IMemory::descriptor);
      sp<IMemoryHeap> heap;
      ssize_t off = 0;
      size_t sz = 0;
      if (remote()->transact(GET_MEMORY, data, &reply) == NO_ERROR) {
        heap = interface_cast<IMemoryHeap>(reply.readStrongBinder());
        off = reply.readInt32();
        sz = (size_t)reply.readInt32();  // a negative size turns huge: no region fits it
      }
      lk.lock();
      if (!fetched_ && heap != nullptr) {
        heap_ = heap;
        offset_ = off;
        size_ = sz;
        fetched_ = true;
      }
    }
    if (offset) *offset = offset_;
    if (size) *size = size_;
    return heap_;
  }

 private:
  mutable std::mutex mu_;
  mutable bool fetched_ = false;
  mutable sp<IMemoryHeap> heap_;
  mutable ssize_t offset_ = 0;
  mutable size_t size_ = 0;
};

}  // namespace

IMPLEMENT_META_INTERFACE(MemoryHeap, "android.utils.IMemoryHeap")
IMPLEMENT_META_INTERFACE(Memory, "android.utils.IMemory")

status_t BnMemoryHeap::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags) {
  if (code != HEAP_ID) return BBinder::onTransact(code, data, reply, flags);
  CHECK_INTERFACE(IMemoryHeap, data, reply);
  reply->writeFileDescriptor(getHeapID());
  reply->writeInt32((int32_t)getSize());
  reply->writeUint32(getFlags());
  return NO_ERROR;
}

status_t BnMemory::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  if (code != GET_MEMORY) return BBinder::onTransact(code, data, reply, flags);
  CHECK_INTERFACE(IMemory, data, reply);
  ssize_t offset;
  size_t size;
  sp<IMemoryHeap> heap = getMemory(&offset, &size);
  reply->writeStrongBinder(IInterface::asBinder(heap.get()));
  reply->writeInt32((int32_t)offset);
  reply->writeInt32((int32_t)size);
  return NO_ERROR;
}

void* IMemory::pointer() const {
  ssize_t offset;
  size_t size;
  sp<IMemoryHeap> heap = getMemory(&offset, &size);
  if (heap == nullptr) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(heap->getBase());
  // A region outside its heap gives nothing rather than a wild pointer.
  if (!base || offset < 0 || (size_t)offset > heap->getSize() || size > heap->getSize() - offset)
    return nullptr;
  return base + offset;
}

size_t IMemory::size() const {
  size_t size = 0;
  getMemory(nullptr, &size);
  return size;
}

ssize_t IMemory::offset() const {
  ssize_t offset = 0;
  getMemory(&offset, nullptr);
  return offset;
}

MemoryHeapBase::MemoryHeapBase(size_t size, uint32_t flags, const char* name) : mFlags(flags) {
  long page = sysconf(_SC_PAGESIZE);
  size = (size + page - 1) / page * page;
  if (size == 0 || size > (size_t)INT32_MAX) return;  // its size travels as an int32
  // A fixed-size region: sealed against shrinking and growing, so whoever
  // maps it can rely on its size.
  mFd = memfd_create(name ? name : "MemoryHeapBase", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mFd < 0 || ftruncate(mFd, (off_t)size) != 0 ||
      fcntl(mFd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot make a heap of %zu bytes: %s", size, strerror(errno));
    if (mFd >= 0) close(mFd);
    mFd = -1;
    return;
  }
  void* b = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
  if (b == MAP_FAILED) {
    close(mFd);
    mFd = -1;
    return;
  }
  mBase = b;
  mSize = size;
}

MemoryHeapBase::~MemoryHeapBase() {
  if (mBase) munmap(mBase, mSize);
  if (mFd >= 0) close(mFd);
}

MemoryBase::MemoryBase(const sp<IMemoryHeap>& heap, ssize_t offset, size_t size)
    : mSize(size), mOffset(offset), mHeap(heap) {}

sp<IMemoryHeap> MemoryBase::getMemory(ssize_t* offset, size_t* size) const {
  if (offset) *offset = mOffset;
  if (size) *size = mSize;
  return mHeap;
}

}  // namespace android
