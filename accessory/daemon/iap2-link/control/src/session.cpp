// Dispatch of received control messages, per-device state, sending.
#define LOG_TAG "appledevd"
#include <appledev/common.h>
#include <iap1/iap1.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

using namespace iap2ctl;

namespace {

using Handler = void (*)(iAP2Link*, const uint8_t*, uint32_t);

void accepted_handler(iAP2Link* link, const uint8_t*, uint32_t) { onIdentificationAccepted(link); }

const struct {
  uint16_t id;
  Handler fn;
} kDispatch[] = {
    {0x1D00, onStartIdentification},
    {0x1D03, onIdentificationRejected},
    {0x1D02, accepted_handler},
    {0x5001, onNowPlayingUpdate},
    {0x4E04, onBluetoothConnectionUpdate},
    {0x4155, onCallStateUpdate},
    {0xEA00, onStartExternalAccessoryProtocolSession},
    {0xEA01, onStopExternalAccessoryProtocolSession},
    {0xFFFA, onStartLocationInformation},
    {0xFFFC, onStopLocationInformation},
    {0xAE01, onPowerUpdate},
    {0x4C01, onMediaLibraryInformation},
    {0x4C04, onMediaLibraryUpdate},
    {0xDA01, onDeviceAudioInformation},
    {0x6801, onMessage6801},
    {0xA100, onStartVehicleStatusUpdates},
    {0xA102, onStopVehicleStatusUpdates},
    {0x5701, onWiFiInformation},
    {0x4E0D, onWirelessCarPlayUpdate},
    {0x4158, onCommunicationsUpdate},
    {0x4E09, onDeviceInformationUpdate},
    {0x5702, onRequestAccessoryWifiConfigurationInformation},
};

}  // namespace

struct iap2_sent {
  ipod_device_session* device;
  void* context;
  iap2_request_done done;
  void (*after)(iAP2Link*);
};

namespace {
using Sent = iap2_sent;

void on_sent(iAP2Link* link, void* arg, int sent) {
  auto* s = static_cast<Sent*>(arg);
  if (s->device) {
    Locked l(s->device);
    state(s->device).outstanding.erase(s);
  }
  // Dropped unsent (the link gave up or reset mid-message): the request
  // that made it failed, and what was to follow its sending does not run.
  if (s->done) s->done(s->context, sent ? 1 : -1, s->device, 0);
  if (sent && s->after) s->after(link);
  delete s;
}

iAP2LinkRunLoop* run_loop(iAP2Link* link) {
  return link ? static_cast<iAP2LinkRunLoop*>(link->context) : nullptr;
}

}  // namespace

namespace iap2ctl {

iap2_control_state& state(ipod_device_session* d) {
  Locked l(d);
  if (!d->io->control) d->io->control = new iap2_control_state();
  return *d->io->control;
}

void* slot(ipod_device_session* d, int index) {
  Locked l(d);
  return d->io ? d->io->callbacks[index] : nullptr;
}

ipod_daemon_context* context_of(ipod_device_session* d) { return d ? d->context : nullptr; }

void log_decode_error(const char* where) {
  ALOGE("DECODE ERROR\n");
  ALOGE("  %s:%d", where, 0);
}

// The link copies the bytes; the record waits for the completion (the
// device's state drops the ones a released link never sent).
bool debug_dumps() { return iap1_log_level() > 1 && _log_fp; }

void hex_dump(const uint8_t* b, size_t n, bool always) {
  if (!b || !_log_fp || (!always && !debug_dumps())) return;
  for (size_t off = 0; off < n; off += 16) {
    char hex[16 * 3 + 2] = {};
    char text[17] = {};
    size_t h = 0;
    for (size_t j = 0; j < 16 && off + j < n; j++) {
      uint8_t c = b[off + j];
      h += static_cast<size_t>(snprintf(hex + h, sizeof hex - h, "%02x%c", c, j == 7 ? '-' : ' '));
      text[j] = c >= 33 && c <= 126 ? static_cast<char>(c) : '.';
    }
    fprintf(_log_fp, "[DEBUG] ");
    print_time_stamp();
    fprintf(_log_fp, ", %04zx: %s %s\n", off, hex, text);
  }
}

static int queue(iAP2Link* link, uint8_t* buf, uint32_t len, uint8_t session, Sent* s) {
  iAP2LinkRunLoop* rl = run_loop(link);
  if (s->device) {
    Locked l(s->device);
    state(s->device).outstanding.insert(s);
  }
  int ok = rl && iAP2LinkRunLoopSendMessage(rl, buf, len, session, s, on_sent);
  free(buf);
  if (!ok) {
    ALOGE("iap2 control: %u bytes on session %u not queued", len, session);
    if (s->device) {
      Locked l(s->device);
      state(s->device).outstanding.erase(s);
    }
  }
  return ok;
}

int send(iAP2Link* link, const iap2_builder& b, int kind, void (*after)(iAP2Link*)) {
  uint8_t* buf = nullptr;
  uint32_t len = 0;
  iap2_encode(b, &buf, &len);
  ipod_device_session* d = iap2_device_of(link);
  auto* s = new Sent{d, nullptr, nullptr, after};
  if (d && kind >= 0 && kind < IAP2_REQ_COUNT) {
    Locked l(d);
    auto& p = state(d).pending[kind];
    s->context = p.context;
    s->done = p.done;
    p = {nullptr, nullptr};
  }
  if (queue(link, buf, len, 1, s)) return 1;
  // Not sent: the request stays pending and nothing completes.
  if (d && s->done) {
    Locked l(d);
    state(d).pending[kind] = {s->context, s->done};
  }
  delete s;
  return 0;
}

int send_raw(iAP2Link* link, uint8_t* owned, uint32_t length, uint8_t session) {
  auto* s = new Sent{iap2_device_of(link), nullptr, nullptr, nullptr};
  if (queue(link, owned, length, session, s)) return 1;
  delete s;
  return 0;
}

}  // namespace iap2ctl

extern "C" {

ipod_device_session* iap2_device_of(iAP2Link* link) {
  iAP2LinkRunLoop* rl = run_loop(link);
  return rl ? static_cast<ipod_device_session*>(rl->device) : nullptr;
}

void iap2_set_pending_request(ipod_device_session* d, int kind, void* context,
                              iap2_request_done done) {
  if (!d || !d->io || kind < 0 || kind >= IAP2_REQ_COUNT) return;
  Locked l(d);
  state(d).pending[kind] = {context, done};
}

int iap2_take_pending_request(ipod_device_session* d, int kind, void* context) {
  if (!d || !d->io || kind < 0 || kind >= IAP2_REQ_COUNT || !context) return 0;
  Locked l(d);
  auto& p = state(d).pending[kind];
  if (p.context != context) return 0;
  p = {nullptr, nullptr};
  return 1;
}

void iap2_control_free(ipod_device_session* d) {
  if (!d || !d->io || !d->io->control) return;
  if (d->ml_context) iap2_end_media_library_context(d);
  iap2_control_state* s = d->io->control;
  for (char* t : {s->call.remote_id, s->call.display_name, s->call.call_uuid,
                  s->call.address_book_id, s->call.label, s->comm.carrier_name})
    free(t);
  for (iap2_sent* x : s->outstanding) delete x;
  delete s;
  d->io->control = nullptr;
}

void iap2_dispatch_message(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  uint16_t id = iap2_message_get_id(bytes, length);
  for (const auto& e : kDispatch)
    if (e.id == id) e.fn(link, bytes, length);
}

void iap2_control_receive(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d || !d->io || !bytes) return;
  std::vector<std::vector<uint8_t>> whole;
  {
    Locked l(d);
    iap2_control_state& st = state(d);
    std::vector<uint8_t>& rx = st.rx;
    // A link reset ends a message cut by it: nothing before joins what
    // comes after.
    if (st.rx_reset_count != link->resetCount) {
      if (!rx.empty())
        ALOGE("iap2 control: %zu bytes of a message cut by a link reset dropped", rx.size());
      rx.clear();
      st.rx_reset_count = link->resetCount;
    }
    rx.insert(rx.end(), bytes, bytes + length);
    for (;;) {
      // Resynchronise on a message start.
      size_t start = 0;
      while (start + 1 < rx.size() && !(rx[start] == 0x40 && rx[start + 1] == 0x40)) start++;
      if (start) {
        ALOGE("iap2 control: %zu bytes outside a message dropped", start);
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(start));
      }
      if (rx.size() < 6) break;
      size_t len = static_cast<size_t>(rx[2] << 8 | rx[3]);
      if (len < 6) {
        rx.erase(rx.begin(), rx.begin() + 2);
        continue;
      }
      if (rx.size() < len) break;
      whole.emplace_back(rx.begin(), rx.begin() + static_cast<long>(len));
      rx.erase(rx.begin(), rx.begin() + static_cast<long>(len));
    }
  }
  for (auto& m : whole) iap2_dispatch_message(link, m.data(), static_cast<uint32_t>(m.size()));
}

int iap2_send_media_buttons(iAP2Link*, int) { return 1; }

}  // extern "C"

int iap2_control_accepted(ipod_device_session* d) { return state(d).accepted; }
int iap2_control_rejected_once(ipod_device_session* d) { return state(d).rejected_once; }
std::string iap2_control_artwork_name(ipod_device_session* d) {
  Locked l(d);
  return state(d).artwork_name;
}
