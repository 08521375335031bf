#include <proj/iobuffer.h>

namespace proj {

bool IoBuffer::alloc(uint32_t size) {
  reset();
  mData = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
  if (mData == nullptr) return false;
  mSize = mEnd = size;
  mStart = 0;
  return true;
}

void IoBuffer::reset() {
  free(mData);
  mData = nullptr;
  mSize = mStart = mEnd = 0;
}

bool IoBuffer::setWindow(uint32_t start, uint32_t end) {
  if (start > end || end > mSize) return false;
  mStart = start;
  mEnd = end;
  return true;
}

}  // namespace proj
