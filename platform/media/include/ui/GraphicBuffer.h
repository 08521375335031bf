#pragma once
// A picture buffer from the board's graphics allocator ("gralloc" module,
// device "gpu0"), freed when the last reference goes.
#include <hardware/gralloc.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstdint>

namespace android {

class GraphicBuffer : public RefBase {
 public:
  // allocHeight (>= height) lets a producer ask for room behind the picture.
  GraphicBuffer(uint32_t width, uint32_t height, int format, int usage, uint32_t allocHeight = 0);

  status_t initCheck() const { return mInitCheck; }
  uint32_t getWidth() const { return mWidth; }
  uint32_t getHeight() const { return mHeight; }
  uint32_t getStride() const { return mStride; }
  int getPixelFormat() const { return mFormat; }
  buffer_handle_t handle() const { return mHandle; }
  // Locks through the allocator module; usage decides what vaddr gets.
  status_t lock(int usage, void** vaddr);
  status_t unlock();

  // The allocator module of this process, or null when it cannot be loaded.
  static const gralloc_module_t* module();

 private:
  ~GraphicBuffer() override;
  status_t mInitCheck = NO_INIT;
  uint32_t mWidth, mHeight, mStride = 0;
  int mFormat;
  buffer_handle_t mHandle = nullptr;
};

}  // namespace android
