#pragma once
// What a simulated device or peer saw (requests, transfers, frames,
// messages), kept as a ring of the newest entries. A simulator preloaded
// into a daemon, or a peer the bench runs for as long as it lasts, would
// otherwise grow by everything it answers: the bench's installs keep none
// (their log files are the record), tests keep the default or set their own.
// Not locked: the simulator's own lock guards it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace hu::sim {

template <class T>
class Record {
 public:
  static constexpr size_t kDefaultLimit = 16384;

  explicit Record(size_t limit = kDefaultLimit) : limit_(limit) {}

  // Keeps the newest n from now on (and drops the older ones now); 0 keeps
  // none.
  void set_limit(size_t n) {
    limit_ = n;
    while (ring_.size() > n) ring_.pop_front();
  }
  size_t limit() const { return limit_; }

  void add(T entry) {
    seen_++;
    if (limit_ == 0) return;
    while (ring_.size() >= limit_) ring_.pop_front();
    ring_.push_back(std::move(entry));
  }
  template <class... A>
  void emplace(A&&... a) {
    add(T(std::forward<A>(a)...));
  }

  // The entries kept, oldest first.
  std::vector<T> list() const { return std::vector<T>(ring_.begin(), ring_.end()); }
  operator std::vector<T>() const { return list(); }
  size_t size() const { return ring_.size(); }
  bool empty() const { return ring_.empty(); }
  const T& back() const { return ring_.back(); }
  const T& operator[](size_t i) const { return ring_[i]; }
  auto begin() const { return ring_.begin(); }
  auto end() const { return ring_.end(); }
  // Entries added since the last clear, kept or not.
  uint64_t seen() const { return seen_; }
  void clear() {
    ring_.clear();
    seen_ = 0;
  }

 private:
  size_t limit_;
  uint64_t seen_ = 0;
  std::deque<T> ring_;
};

}  // namespace hu::sim
