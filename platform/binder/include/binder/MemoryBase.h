/*
 * Describes a region of a heap by offset and size, unchecked here: IMemory::pointer() tests the
 * bounds on use.
 */
#pragma once
#include <binder/IMemory.h>

namespace android {

class MemoryBase : public BnMemory {
 public:
  MemoryBase(const sp<IMemoryHeap>& heap, ssize_t offset, size_t size);
  sp<IMemoryHeap> getMemory(ssize_t* offset = nullptr, size_t* size = nullptr) const override;

 private:
  size_t mSize;
  ssize_t mOffset;
  sp<IMemoryHeap> mHeap;
};

}  // namespace android
