// Recording double of the engine's host interface.
#include "host_double.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <iap1/iap1.h>
#include <iap1/iap1_host.h>

namespace iap1test {

// Created on first use and shared by the whole process, since the C functions below get no pointer
// to it. Recordings therefore outlive a test until one of the clear functions runs.
HostDouble& HostDouble::get() {
  static HostDouble d;
  return d;
}

// The entries hold plain pointers, so each tree is freed before the vector is emptied. Routes are
// forgotten, but their descriptors stay open.
void HostDouble::clear() {
  std::lock_guard<std::mutex> l(mutex_);
  frames_.clear();
  for (auto& t : trees_) serialize_free(t.tree);
  trees_.clear();
  routes_.clear();
}

void HostDouble::clear_recordings() {
  std::lock_guard<std::mutex> l(mutex_);
  frames_.clear();
  for (auto& t : trees_) serialize_free(t.tree);
  trees_.clear();
}

// The descriptor stays the caller's and must be valid while the route exists. A second route for
// the same device replaces the first.
void HostDouble::route(uint32_t device, int fd) {
  std::lock_guard<std::mutex> l(mutex_);
  if (fd < 0)
    routes_.erase(device);
  else
    routes_[device] = fd;
}

std::vector<SentFrame> HostDouble::frames() const {
  std::lock_guard<std::mutex> l(mutex_);
  return frames_;
}

size_t HostDouble::result_count() const {
  std::lock_guard<std::mutex> l(mutex_);
  return trees_.size();
}

// Copied under the lock, so the caller's tree stays valid when the recordings are cleared. An
// index past the end gives null.
serialize_value* HostDouble::result(size_t index) const {
  std::lock_guard<std::mutex> l(mutex_);
  return index < trees_.size() ? serialize_dup(trees_[index].tree) : nullptr;
}

long HostDouble::find(const char* key, size_t from, uint32_t handle) const {
  std::lock_guard<std::mutex> l(mutex_);
  for (size_t i = from; i < trees_.size(); i++)
    if ((!handle || trees_[i].handle == handle) && serialize_hash_get(trees_[i].tree, key))
      return static_cast<long>(i);
  return -1;
}

// Trees that are not arrays, and empty arrays, are skipped before the first element is read.
long HostDouble::find_list(const char* key, size_t from, uint32_t handle) const {
  std::lock_guard<std::mutex> l(mutex_);
  for (size_t i = from; i < trees_.size(); i++) {
    if (handle && trees_[i].handle != handle) continue;
    const serialize_value* t = trees_[i].tree;
    if (serialize_type(t) != SERIALIZE_TYPE_ARRAY || serialize_array_count(t) == 0) continue;
    const char* s = serialize_get_string(serialize_array_get(t, 0));
    if (s && strcmp(s, key) == 0) return static_cast<long>(i);
  }
  return -1;
}

long HostDouble::find_event(const char* name, size_t from) const {
  std::lock_guard<std::mutex> l(mutex_);
  for (size_t i = from; i < trees_.size(); i++) {
    const char* e = serialize_get_string(serialize_hash_get(trees_[i].tree, "event"));
    if (e && strcmp(e, name) == 0) return static_cast<long>(i);
  }
  return -1;
}

bool HostDouble::any_tree_contains(const std::string& needle) const {
  std::lock_guard<std::mutex> l(mutex_);
  for (const auto& t : trees_) {
    uint32_t size = 0;
    void* bytes = serialize(t.tree, &size);
    bool hit = bytes && memmem(bytes, size, needle.data(), needle.size());
    free(bytes);
    if (hit) return true;
  }
  return false;
}

// The frame is recorded before it is written, so it is kept even if the socket fails. The lock is
// held during the write, which keeps the frames in the same order on the socket as in the
// recording.
void HostDouble::record_frame(uint32_t device, const uint8_t* bytes, uint32_t count) {
  std::lock_guard<std::mutex> l(mutex_);
  frames_.push_back({device, std::vector<uint8_t>(bytes, bytes + count)});
  auto it = routes_.find(device);
  if (it == routes_.end()) return;
  uint32_t done = 0;
  while (done < count) {
    // May write less than asked, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a SIGPIPE that would end the test process.
    ssize_t w = send(it->second, bytes + done, count - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<uint32_t>(w);
  }
}

// Takes ownership: the tree is freed by the clear functions, so the caller must not free it.
void HostDouble::record_tree(uint32_t handle, serialize_value* tree) {
  std::lock_guard<std::mutex> l(mutex_);
  trees_.push_back({handle, tree});
}

int32_t tree_int(const serialize_value* tree, const char* key, int32_t missing) {
  serialize_value* v = serialize_hash_get(tree, key);
  return v ? serialize_get_int(v) : missing;
}

// An absent key and an empty text both come back as "".
std::string tree_text(const serialize_value* tree, const char* key) {
  const char* s = serialize_get_string(serialize_hash_get(tree, key));
  return s ? s : "";
}

}  // namespace iap1test

extern "C" {

// Byte 0 of the buffer is not part of the frame, so a count of 5 records 4 bytes and a count of 1
// records none. The count is reset in either case, ready for the next message.
int sendIapMsg(iap1_context* c) {
  ipod_device_session* s = c->session;
  if (s) pthread_mutex_lock(&s->mutex);
  if (c->count > 1)
    iap1test::HostDouble::get().record_frame(c->device ? c->device->device_id : 0, c->buffer + 1,
                                             c->count - 1);
  c->count = 0;
  return s ? pthread_mutex_unlock(&s->mutex) : 0;
}

void sendReturnValue(iap1_context* c, serialize_value* tree) {
  if (tree) iap1test::HostDouble::get().record_tree(c->handle, tree);
}

}  // extern "C"
