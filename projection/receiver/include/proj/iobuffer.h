#pragma once
// A heap byte block with a readable window [start, end). Frame-sized blocks
// come from a small pool of reused blocks.
#include <cstdint>
#include <cstdlib>

namespace proj {

class IoBuffer {
 public:
  IoBuffer() = default;
  explicit IoBuffer(uint32_t size) { alloc(size); }
  ~IoBuffer() { reset(); }
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;

  // Frees the old block; the new window is the whole block.
  bool alloc(uint32_t size);
  void reset();
  // Narrows (or moves) the window; false when it would leave the block.
  bool setWindow(uint32_t start, uint32_t end);

  uint8_t* data() const { return mData; }
  uint32_t size() const { return mSize; }
  uint32_t start() const { return mStart; }
  uint32_t end() const { return mEnd; }
  uint8_t* raw() const { return mData + mStart; }
  uint32_t length() const { return mEnd - mStart; }

 private:
  uint8_t* mData = nullptr;
  uint32_t mSize = 0;
  uint32_t mStart = 0;
  uint32_t mEnd = 0;
  bool mPooled = false;  // a frame-sized block, reused rather than freed
};

}  // namespace proj
