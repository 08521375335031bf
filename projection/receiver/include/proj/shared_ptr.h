#pragma once
// The receiver's own reference-counted pointer. The count lives on the heap
// and is changed atomically, so copies may be made and dropped on any thread;
// the object itself is not protected.
#include <atomic>
#include <cstdint>
#include <utility>

namespace proj {

template <typename T>
class shared_ptr {
 public:
  shared_ptr() = default;
  // Always allocates a count, also for a null pointer. Without memory for
  // it the object is deleted and std::bad_alloc thrown, as std::shared_ptr
  // does: what was handed over is never left without an owner.
  explicit shared_ptr(T* object) : mObject(object) {
    try {
      mCount = new std::atomic<int32_t>(1);
    } catch (...) {
      delete object;
      mObject = nullptr;
      throw;
    }
  }
  shared_ptr(const shared_ptr& other) : mCount(other.mCount), mObject(other.mObject) { take(); }
  template <typename U>
  shared_ptr(const shared_ptr<U>& other) : mCount(other.mCount), mObject(other.mObject) {
    take();
  }
  shared_ptr(shared_ptr&& other) noexcept : mCount(other.mCount), mObject(other.mObject) {
    other.mCount = nullptr;
    other.mObject = nullptr;
  }
  ~shared_ptr() { release(); }

  // The new reference is taken before the old one is dropped, so
  // self-assignment (also through an alias) never frees the target.
  shared_ptr& operator=(const shared_ptr& other) {
    std::atomic<int32_t>* count = other.mCount;
    T* object = other.mObject;
    if (count != nullptr) count->fetch_add(1, std::memory_order_seq_cst);
    release();
    mCount = count;
    mObject = object;
    return *this;
  }
  shared_ptr& operator=(shared_ptr&& other) noexcept {
    if (this != &other) {
      release();
      mCount = other.mCount;
      mObject = other.mObject;
      other.mCount = nullptr;
      other.mObject = nullptr;
    }
    return *this;
  }

  void reset() {
    release();
    mCount = nullptr;
    mObject = nullptr;
  }
  T* get() const { return mObject; }
  T* operator->() const { return mObject; }
  T& operator*() const { return *mObject; }
  explicit operator bool() const { return mObject != nullptr; }
  bool operator==(const shared_ptr& o) const { return mObject == o.mObject; }
  int32_t useCount() const { return mCount ? mCount->load() : 0; }

 private:
  template <typename U>
  friend class shared_ptr;

  void take() {
    if (mCount != nullptr) mCount->fetch_add(1, std::memory_order_seq_cst);
  }
  void release() {
    if (mCount != nullptr && mCount->fetch_sub(1, std::memory_order_seq_cst) == 1) {
      delete mObject;
      delete mCount;
    }
  }

  std::atomic<int32_t>* mCount = nullptr;
  T* mObject = nullptr;
};

}  // namespace proj
