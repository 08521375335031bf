#pragma once
// The host transport behind binder objects: each process has one endpoint
// (an abstract local socket); transactions travel as frames over
// connections to it, descriptors as SCM_RIGHTS.
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/Parcel.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace android {
namespace hostbinder {

constexpr size_t kMaxFrame = 1 << 20;  // bytes of payload
constexpr size_t kMaxFds = 253;        // SCM_RIGHTS per message

// The flat object a parcel carries for a binder or a descriptor.
// Parcel items are 4-byte aligned, so the object is too.
struct __attribute__((packed, aligned(4))) FlatObject {
  uint32_t type;     // kBinderObject or kFdObject
  int32_t fd;        // descriptor (index into the frame's descriptors on the wire)
  uint64_t id;       // object id in its owner
  char endpoint[64];
};
static_assert(sizeof(FlatObject) == 80, "flat object size");
constexpr uint32_t kBinderObject = 0x62696e64;  // "bind"
constexpr uint32_t kFdObject = 0x66640000;

const std::string& own_endpoint();
// The listener that serves this process's objects: 0 once it runs, else
// the status of what failed (its endpoint, its thread), with a line.
status_t start_pool();
// Local objects by id (exporting assigns one and keeps the object while
// some process holds a reference).
uint64_t export_local(BBinder* b);
sp<IBinder> lookup_local(uint64_t id);
void forget_local(BBinder* b);
// The one proxy of a remote object in this process.
sp<IBinder> proxy_for(const std::string& endpoint, uint64_t id, bool* created);
void proxy_gone(BpBinder* p);
// A reference counted for `peer`, which now holds a proxy for local `id`.
void count_sent(pid_t peer, uint64_t id);
// After unflattening a binder the sender passed: keep the owner's count right.
void note_received(const std::string& sender_endpoint, const std::string& owner, uint64_t id,
                   bool created);
status_t transact(const std::string& endpoint, uint64_t id, uint32_t code, const Parcel& data,
                  Parcel* reply, uint32_t flags);
bool endpoint_alive(const std::string& endpoint);

// Watches the process behind `endpoint` over a connection of its own that
// carries nothing: the owner's end closes only when the owner is gone. Then
// `died` runs once, on the watch's own thread. Null when no watch could be
// started, errno saying why (peer_gone: the endpoint's process is gone).
std::shared_ptr<DeathWatch> watch_death(const std::string& endpoint, std::function<void()> died);
// A connect or hello failed with `err` because nobody serves the endpoint.
inline bool peer_gone(int err) {
  return err == ECONNREFUSED || err == ENOENT || err == ECONNRESET || err == EPIPE;
}
// Ends a watch without telling; a watch that has told already is left as is.
void cancel_death_watch(const std::shared_ptr<DeathWatch>& watch);

pid_t calling_pid();
uid_t calling_uid();
void set_calling(pid_t pid, uid_t uid);

// Exported local objects (tests).
size_t exported_count();

}  // namespace hostbinder
}  // namespace android
