#pragma once
// Shared by the control-session sources: per-device state, slots, sending.
#include <log/log.h>
#include <pthread.h>

#include <map>
#include <set>
#include <vector>
#include <string>

#include "iap2control/codec.h"
#include "iap2control/control.h"

struct iap2_control_state {
  int accepted = 0;
  int rejected_once = 0;
  iap2_call_state call{};
  iap2_communications comm{};
  int bt_state = -1;  // last announced Bluetooth component state
  uint32_t vehicle_bits = 0;
  uint16_t ea_session = 0;
  struct {
    void* context;
    iap2_request_done done;
  } pending[IAP2_REQ_COUNT] = {};
  // A transaction of the media-library plug-in is open on the device's context.
  bool ml_transaction_open = false;
  // Announced playlist id per playlist-content buffer id.
  std::map<uint8_t, uint64_t> playlist_by_buffer;
  std::string artwork_name;
  std::vector<uint8_t> rx;  // control bytes of a message not whole yet
  uint32_t rx_reset_count = 0;  // the link's reset count when rx began
  // Completions of queued messages not handed to the link yet.
  std::set<struct iap2_sent*> outstanding;
};

namespace iap2ctl {

// Locks the device mutex for a scope.
class Locked {
 public:
  explicit Locked(ipod_device_session* d) : d_(d) { pthread_mutex_lock(&d_->mutex); }
  ~Locked() { pthread_mutex_unlock(&d_->mutex); }

 private:
  ipod_device_session* d_;
};

// The device's control state, made on first use; none (logged) when
// memory is short, or for a record without transport state.
iap2_control_state* state(ipod_device_session* d);
// The folded "no memory" line of the link, for what the session drops.
void no_memory(const char* what, size_t size);
void* slot(ipod_device_session* d, int index);

// Calls slot `index` as F with (tag, device, args...) when it is set.
template <class... A>
void call_slot(ipod_device_session* d, int index, intptr_t tag, A... args) {
  using F = void (*)(void*, ipod_device_session*, A...);
  if (auto f = reinterpret_cast<F>(slot(d, index))) f(reinterpret_cast<void*>(tag), d, args...);
}

// Encodes and sends on the control session; the completion frees the
// buffer, completes the pending request of `kind` and runs `after`.
int send(iAP2Link* link, const iap2_builder& b, int kind, void (*after)(iAP2Link*) = nullptr);
// Raw bytes on a session (frees only).
int send_raw(iAP2Link* link, uint8_t* owned, uint32_t length, uint8_t session);

ipod_daemon_context* context_of(ipod_device_session* d);
void log_decode_error(const char* where);
// "[DEBUG] " hex lines to the daemon's log file at client-library debug
// level above 1.
bool debug_dumps();
void hex_dump(const uint8_t* bytes, size_t length, bool always = false);

}  // namespace iap2ctl
