#pragma once
// A media buffer: bytes (owned or borrowed) or a graphic buffer, a valid
// range, metadata and a reference count. When the last reference is released
// the observer gets the buffer back; without observer the buffer deletes
// itself.
#include <media/stagefright/MetaData.h>
#include <utils/RefBase.h>

#include <atomic>
#include <cstddef>

namespace android {

class GraphicBuffer;
class MediaBuffer;

class MediaBufferObserver {
 public:
  virtual ~MediaBufferObserver() = default;
  virtual void signalBufferReturned(MediaBuffer* buffer) = 0;
};

class MediaBuffer {
 public:
  explicit MediaBuffer(size_t size);              // owns size bytes
  MediaBuffer(void* data, size_t size);           // borrows data
  explicit MediaBuffer(const sp<GraphicBuffer>& graphicBuffer);

  void release();
  void add_ref();
  int refcount() const { return mRefCount.load(); }

  void* data() const { return mData; }
  size_t size() const { return mSize; }
  size_t range_offset() const { return mRangeOffset; }
  size_t range_length() const { return mRangeLength; }
  void set_range(size_t offset, size_t length);
  sp<GraphicBuffer> graphicBuffer() const { return mGraphicBuffer; }
  sp<MetaData> meta_data() { return mMeta; }
  void setObserver(MediaBufferObserver* observer) { mObserver = observer; }

  MediaBuffer(const MediaBuffer&) = delete;
  MediaBuffer& operator=(const MediaBuffer&) = delete;

 private:
  ~MediaBuffer();
  std::atomic<int> mRefCount{0};
  MediaBufferObserver* mObserver = nullptr;
  void* mData = nullptr;
  size_t mSize = 0;
  size_t mRangeOffset = 0;
  size_t mRangeLength = 0;
  bool mOwnsData = false;
  sp<GraphicBuffer> mGraphicBuffer;
  sp<MetaData> mMeta;
};

}  // namespace android
