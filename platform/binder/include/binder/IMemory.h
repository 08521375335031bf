#pragma once
#include <binder/IInterface.h>

namespace android {

// A block of shared memory (a descriptor, mapped once per process). A remote
// heap maps only a memory file sealed against shrinking whose real size
// covers the size it claims; any other gives no base (and a log line).
class IMemoryHeap : public IInterface {
 public:
  DECLARE_META_INTERFACE(MemoryHeap)
  virtual int getHeapID() const = 0;
  virtual void* getBase() const = 0;
  virtual size_t getSize() const = 0;
  virtual uint32_t getFlags() const = 0;
  enum { HEAP_ID = IBinder::FIRST_CALL_TRANSACTION };
};

class BnMemoryHeap : public BnInterface<IMemoryHeap> {
 protected:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
};

// A region of a heap.
class IMemory : public IInterface {
 public:
  DECLARE_META_INTERFACE(Memory)
  virtual sp<IMemoryHeap> getMemory(ssize_t* offset = nullptr, size_t* size = nullptr) const = 0;
  // The region's address in this process, or null when it lies outside its heap.
  void* pointer() const;
  size_t size() const;
  ssize_t offset() const;
  enum { GET_MEMORY = IBinder::FIRST_CALL_TRANSACTION };
};

class BnMemory : public BnInterface<IMemory> {
 protected:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
};

}  // namespace android
