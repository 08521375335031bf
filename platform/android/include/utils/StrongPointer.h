/*
 * Holds one strong count on an object for as long as the pointer refers to it. The count lives in
 * the object, so several sp made separately from the same raw pointer still share it. Copies add a
 * count, moves hand theirs over, and destruction or clear() gives it back, which may delete the
 * object.
 */
#pragma once
#include <cstddef>
#include <utility>

namespace android {

template <typename T>
class wp;

// Strong pointer over an object with incStrong/decStrong (RefBase).
template <typename T>
class sp {
 public:
  sp() : m_ptr(nullptr) {}
  sp(T* other) : m_ptr(other) {  // NOLINT: implicit like the platform's
    if (m_ptr) m_ptr->incStrong(this);
  }
  sp(const sp<T>& other) : m_ptr(other.m_ptr) {
    if (m_ptr) m_ptr->incStrong(this);
  }
  // The count moves along with the pointer; emptying other keeps its destructor from releasing it.
  sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  template <typename U>
  sp(U* other) : m_ptr(other) {  // NOLINT
    if (m_ptr) m_ptr->incStrong(this);
  }
  template <typename U>
  sp(const sp<U>& other) : m_ptr(other.get()) {  // NOLINT
    if (m_ptr) m_ptr->incStrong(this);
  }
  ~sp() {
    if (m_ptr) m_ptr->decStrong(this);
  }
  sp& operator=(const sp<T>& other) {
    // Kept in a local because the release below may destroy other itself, when it sits inside the
    // old object.
    T* p = other.m_ptr;
    if (p) p->incStrong(this);  // before the release: self-assignment safe
    if (m_ptr) m_ptr->decStrong(this);
    m_ptr = p;
    return *this;
  }
  sp& operator=(sp<T>&& other) noexcept {
    // Without this test a self-move would release the reference and then empty the pointer.
    if (this != &other) {
      if (m_ptr) m_ptr->decStrong(this);
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
    }
    return *this;
  }
  sp& operator=(T* other) {
    // Adds a count of its own, so an object whose reference is already counted goes through
    // force_set instead.
    if (other) other->incStrong(this);
    if (m_ptr) m_ptr->decStrong(this);
    m_ptr = other;
    return *this;
  }
  template <typename U>
  sp& operator=(const sp<U>& other) {
    // The cast picks the T* overload above, which does the counting.
    return *this = static_cast<T*>(other.get());
  }
  void clear() {
    if (m_ptr) {
      m_ptr->decStrong(this);
      m_ptr = nullptr;
    }
  }
  T& operator*() const { return *m_ptr; }
  T* operator->() const { return m_ptr; }
  T* get() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  template <typename U>
  bool operator==(const sp<U>& o) const { return m_ptr == o.get(); }
  template <typename U>
  bool operator!=(const sp<U>& o) const { return m_ptr != o.get(); }
  bool operator==(const T* o) const { return m_ptr == o; }
  bool operator!=(const T* o) const { return m_ptr != o; }
  bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }
  bool operator!=(std::nullptr_t) const { return m_ptr != nullptr; }
  // Orders by address, not by the objects' contents.
  bool operator<(const sp<T>& o) const { return m_ptr < o.m_ptr; }

  // Adopts a reference already counted (used by wp::promote).
  void force_set(T* other) { m_ptr = other; }

 private:
  template <typename Y>
  friend class sp;
  T* m_ptr;
};

}  // namespace android
