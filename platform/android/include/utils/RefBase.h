/*
 * Keeps the counts that sp and wp work on inside the counted object or beside it. A wp gets a
 * weakref_type from the object once and from then on counts through that alone, so it need not
 * touch an object that may be gone. To use the object, promote() turns the weak reference into a
 * strong one or gives an empty sp.
 */
#pragma once
// Intrusive reference counting with strong and weak references.
#include <atomic>
#include <cstdint>
#include <utils/StrongPointer.h>

namespace android {

class RefBase {
 public:
  void incStrong(const void* id) const;
  void decStrong(const void* id) const;
  void forceIncStrong(const void* id) const;
  int32_t getStrongCount() const;

  class weakref_type {
   public:
    RefBase* refBase() const;
    void incWeak(const void* id);
    void decWeak(const void* id);
    // Takes a strong reference if the object still lives.
    bool attemptIncStrong(const void* id);
    int32_t getWeakCount() const;
  };

  weakref_type* createWeak(const void* id) const;
  weakref_type* getWeakRefs() const;

 protected:
  RefBase();
  virtual ~RefBase();
  virtual void onFirstRef();
  virtual void onLastStrongRef(const void* id);

 private:
  friend class weakref_type;
  class weakref_impl;
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;
  weakref_impl* const mRefs;
};

// Reference counting without weak references.
template <class T>
class LightRefBase {
 public:
  // Starts at 0, not 1: the first sp to take the object brings it to 1.
  LightRefBase() : mCount(0) {}
  void incStrong(const void*) const { mCount.fetch_add(1, std::memory_order_relaxed); }
  void decStrong(const void*) const {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
    // The cast to T is needed because the destructor here is not virtual.
    if (mCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<const T*>(this);
  }
  int32_t getStrongCount() const { return mCount.load(); }

 protected:
  ~LightRefBase() = default;

 private:
  // Mutable, so that references to a const object can still count.
  mutable std::atomic<int32_t> mCount;
};

template <typename T>
class wp {
 public:
  wp() : m_ptr(nullptr), m_refs(nullptr) {}
  wp(T* other) : m_ptr(other), m_refs(other ? other->createWeak(this) : nullptr) {}  // NOLINT
  wp(const sp<T>& other) : wp(other.get()) {}                                         // NOLINT
  wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    if (m_refs) m_refs->incWeak(this);
  }
  ~wp() {
    // Goes through m_refs, not m_ptr, which may dangle by now.
    if (m_refs) m_refs->decWeak(this);
  }
  wp& operator=(const wp<T>& other) {
    // Counting the new reference first keeps self-assignment from dropping the last weak one.
    if (other.m_refs) other.m_refs->incWeak(this);
    if (m_refs) m_refs->decWeak(this);
    m_ptr = other.m_ptr;
    m_refs = other.m_refs;
    return *this;
  }
  wp& operator=(T* other) { return *this = wp<T>(other); }
  wp& operator=(const sp<T>& other) { return *this = wp<T>(other.get()); }
  sp<T> promote() const {
    sp<T> result;
    // attemptIncStrong has already counted the reference, so force_set stores the pointer without
    // counting again; a plain assignment would leave one count too many.
    if (m_ptr && m_refs->attemptIncStrong(&result)) result.force_set(m_ptr);
    return result;
  }
  void clear() {
    if (m_refs) m_refs->decWeak(this);
    m_ptr = nullptr;
    m_refs = nullptr;
  }
  // Takes no reference and does not tell whether the object still lives.
  T* unsafe_get() const { return m_ptr; }
  bool operator==(const wp<T>& o) const { return m_ptr == o.m_ptr; }
  bool operator!=(const wp<T>& o) const { return m_ptr != o.m_ptr; }

 private:
  T* m_ptr;
  RefBase::weakref_type* m_refs;
};

}  // namespace android
