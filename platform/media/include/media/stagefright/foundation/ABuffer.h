#pragma once
// A byte buffer with a valid range inside its capacity.
#include <utils/RefBase.h>

#include <cstddef>
#include <cstdint>

namespace android {

class ABuffer : public RefBase {
 public:
  explicit ABuffer(size_t capacity);
  uint8_t* base() { return mData; }
  uint8_t* data() { return mData + mOffset; }
  size_t capacity() const { return mCapacity; }
  size_t size() const { return mSize; }
  size_t offset() const { return mOffset; }
  // A range outside the capacity is refused (logged) and the old one kept.
  bool setRange(size_t offset, size_t size);

 protected:
  ~ABuffer() override;

 private:
  uint8_t* mData;
  size_t mCapacity;
  size_t mOffset = 0;
  size_t mSize = 0;
};

}  // namespace android
