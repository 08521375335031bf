#pragma once
// Recording host side of the engine for tests: keeps every transmitted frame
// and every delivered tree; a device's frames can also go to a socket.
#include <appledev/serialize.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace iap1test {

struct SentFrame {
  uint32_t device;
  std::vector<uint8_t> bytes;  // from the start byte, as the transport gets them
};

struct Delivered {
  uint32_t handle;
  serialize_value* tree;  // owned copy
};

class HostDouble {
 public:
  static HostDouble& get();
  ~HostDouble() { clear(); }
  void clear();
  // Forgets frames and trees but keeps the routes.
  void clear_recordings();
  // Frames for `device` are also written to fd (-1 stops).
  void route(uint32_t device, int fd);

  std::vector<SentFrame> frames() const;
  // Trees delivered so far (copies owned by the caller: free with release()).
  size_t result_count() const;
  // Copy of the tree at index, or none.
  serialize_value* result(size_t index) const;
  // The first tree from index `from` on that has `key`; -1 when none.
  // (handle 0: any session)
  long find(const char* key, size_t from = 0, uint32_t handle = 0) const;
  // The first list tree whose first element is the text `key`; -1 when none.
  long find_list(const char* key, size_t from = 0, uint32_t handle = 0) const;
  // The first event tree named `name`; -1 when none.
  long find_event(const char* name, size_t from = 0) const;
  // Whether `needle` appears in any delivered tree's serialised bytes.
  bool any_tree_contains(const std::string& needle) const;

  // Called by the engine.
  void record_frame(uint32_t device, const uint8_t* bytes, uint32_t count);
  void record_tree(uint32_t handle, serialize_value* tree);

 private:
  mutable std::mutex mutex_;
  std::vector<SentFrame> frames_;
  std::vector<Delivered> trees_;
  std::map<uint32_t, int> routes_;
};

// Integer of a key in a hash tree; `missing` when absent.
int32_t tree_int(const serialize_value* tree, const char* key, int32_t missing = -999);
std::string tree_text(const serialize_value* tree, const char* key);

}  // namespace iap1test
