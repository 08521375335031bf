/*
 * Wraps std::vector, giving positions as signed values so that -1 can report failure.
 */
#pragma once
#include <sys/types.h>

#include <vector>

namespace android {

// Growable array with the platform's accessors.
template <typename T>
class Vector {
 public:
  size_t size() const { return mItems.size(); }
  bool isEmpty() const { return mItems.empty(); }
  // The index is not checked; it must be below size().
  const T& operator[](size_t i) const { return mItems[i]; }
  T& editItemAt(size_t i) { return mItems[i]; }
  const T& itemAt(size_t i) const { return mItems[i]; }
  ssize_t add(const T& item) {
    mItems.push_back(item);
    // The new item's index: 0 for the first add.
    return (ssize_t)mItems.size() - 1;
  }
  ssize_t push_back(const T& item) { return add(item); }
  ssize_t removeAt(size_t i) {
    if (i >= mItems.size()) return -1;
    // Later items move down one, so a loop removing at i must look at i again.
    mItems.erase(mItems.begin() + (long)i);
    return (ssize_t)i;
  }
  void clear() { mItems.clear(); }
  // Iteration is read-only; changes go through editItemAt.
  typename std::vector<T>::const_iterator begin() const { return mItems.begin(); }
  typename std::vector<T>::const_iterator end() const { return mItems.end(); }

 private:
  std::vector<T> mItems;
};

}  // namespace android
