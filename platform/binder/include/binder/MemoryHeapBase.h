#pragma once
#include <binder/IMemory.h>

namespace android {

// Shared memory on a memory file of a fixed size (sealed against shrinking
// and growing: another process maps only such a region), mapped read/write.
class MemoryHeapBase : public BnMemoryHeap {
 public:
  MemoryHeapBase(size_t size, uint32_t flags = 0, const char* name = nullptr);
  ~MemoryHeapBase() override;
  int getHeapID() const override { return mFd; }
  void* getBase() const override { return mBase; }
  size_t getSize() const override { return mSize; }
  uint32_t getFlags() const override { return mFlags; }

 private:
  int mFd = -1;
  void* mBase = nullptr;
  size_t mSize = 0;
  uint32_t mFlags = 0;
};

}  // namespace android
