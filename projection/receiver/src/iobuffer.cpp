#include <proj/iobuffer.h>

#include <mutex>
#include <vector>

namespace proj {

namespace {

// Blocks the size of a whole frame are reused: a link moves one per frame
// each way, and handing them back to the allocator each time costs more
// than the frame's decryption (heap growth and trimming, fresh pages).
constexpr uint32_t kPooledMin = 4096;
constexpr uint32_t kPooledBlock = 16384;
constexpr size_t kPoolKeeps = 64;

struct BlockPool {
  std::mutex lock;
  std::vector<uint8_t*> free;
};

BlockPool& pool() {
  // Never destroyed: buffers may still go away during static destruction.
  static BlockPool* p = [] {
    auto* b = new BlockPool;
    b->free.reserve(kPoolKeeps);
    return b;
  }();
  return *p;
}

uint8_t* takeBlock() {
  BlockPool& p = pool();
  {
    std::lock_guard<std::mutex> l(p.lock);
    if (!p.free.empty()) {
      uint8_t* b = p.free.back();
      p.free.pop_back();
      return b;
    }
  }
  return static_cast<uint8_t*>(malloc(kPooledBlock));
}

void giveBlock(uint8_t* b) {
  BlockPool& p = pool();
  {
    std::lock_guard<std::mutex> l(p.lock);
    if (p.free.size() < kPoolKeeps) {
      p.free.push_back(b);
      return;
    }
  }
  free(b);
}

}  // namespace

bool IoBuffer::alloc(uint32_t size) {
  reset();
  mPooled = size >= kPooledMin && size <= kPooledBlock;
  mData = mPooled ? takeBlock() : static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
  if (mData == nullptr) {
    mPooled = false;
    return false;
  }
  mSize = mEnd = size;
  mStart = 0;
  return true;
}

void IoBuffer::reset() {
  if (mPooled)
    giveBlock(mData);
  else
    free(mData);
  mData = nullptr;
  mPooled = false;
  mSize = mStart = mEnd = 0;
}

bool IoBuffer::setWindow(uint32_t start, uint32_t end) {
  if (start > end || end > mSize) return false;
  mStart = start;
  mEnd = end;
  return true;
}

}  // namespace proj
