// Dispatch of received control messages, per-device state, sending.
#define LOG_TAG "appledevd"
#include <appledev/common.h>
#include <hu/nothrow.h>
#include <hu/repeatlog.h>
#include <iap1/iap1.h>
#include <iap2link/iAP2Log.h>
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

// Refusals of the link (its queue full, or short of memory) repeat while
// they last: one line as they begin, one with the count as they end.
// Made before main: the first refusal must not need memory to log itself.
hu::RepeatLog& g_not_queued = *new hu::RepeatLog(ANDROID_LOG_ERROR, LOG_TAG, nullptr, 60000);

void on_sent(iAP2Link* link, void* arg, int sent) {
  auto* s = static_cast<Sent*>(arg);
  if (s->device) {
    Locked l(s->device);
    if (iap2_control_state* st = state(s->device)) st->outstanding.erase(s);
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

iap2_control_state* state(ipod_device_session* d) {
  if (!d || !d->io) return nullptr;
  Locked l(d);
  if (!d->io->control) {
    d->io->control = new (std::nothrow) iap2_control_state();
    if (!d->io->control) iAP2LogNoMemory("a control session's state", sizeof(iap2_control_state));
  }
  return d->io->control;
}

void no_memory(const char* what, size_t size) { iAP2LogNoMemory(what, size); }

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
  bool held = true;
  if (s->device) {
    Locked l(s->device);
    iap2_control_state* st = state(s->device);
    try {
      held = st && st->outstanding.insert(s).second;
    } catch (const std::bad_alloc&) {
      held = false;
    }
  }
  if (!held) {
    // Its completion could not be kept with the device: refused.
    no_memory("a control message to send", len);
    free(buf);
    return 0;
  }
  int ok = rl && iAP2LinkRunLoopSendMessage(rl, buf, len, session, s, on_sent);
  free(buf);
  if (!ok) {
    hu::no_throw_void([&] { g_not_queued.fail("iap2 control: %u bytes on session %u not queued", len, session); });
    if (s->device) {
      Locked l(s->device);
      if (iap2_control_state* st = state(s->device)) st->outstanding.erase(s);
    }
  } else {
    hu::no_throw_void([&] { g_not_queued.ok(); });
  }
  return ok;
}

int send(iAP2Link* link, const iap2_builder& b, int kind, void (*after)(iAP2Link*)) {
  uint8_t* buf = nullptr;
  uint32_t len = 0;
  if (iap2_encode(b, &buf, &len) != 0) {
    no_memory("a control message to send", b.total + 6);
    return 0;
  }
  ipod_device_session* d = iap2_device_of(link);
  auto* s = new (std::nothrow) Sent{d, nullptr, nullptr, after};
  if (!s) {
    no_memory("a control message to send", len);
    free(buf);
    return 0;
  }
  if (d && kind >= 0 && kind < IAP2_REQ_COUNT) {
    Locked l(d);
    if (iap2_control_state* st = state(d)) {
      auto& p = st->pending[kind];
      s->context = p.context;
      s->done = p.done;
      p = {nullptr, nullptr};
    }
  }
  if (queue(link, buf, len, 1, s)) return 1;
  // Not sent: the request stays pending and nothing completes.
  if (d && s->done) {
    Locked l(d);
    if (iap2_control_state* st = state(d)) st->pending[kind] = {s->context, s->done};
  }
  delete s;
  return 0;
}

int send_raw(iAP2Link* link, uint8_t* owned, uint32_t length, uint8_t session) {
  auto* s = new (std::nothrow) Sent{iap2_device_of(link), nullptr, nullptr, nullptr};
  if (!s) {
    no_memory("a control message to send", length);
    free(owned);
    return 0;
  }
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

int iap2_control_new(ipod_device_session* d) { return state(d) != nullptr; }

void iap2_set_pending_request(ipod_device_session* d, int kind, void* context,
                              iap2_request_done done) {
  if (!d || !d->io || kind < 0 || kind >= IAP2_REQ_COUNT) return;
  Locked l(d);
  // Without a state no sender queues anything: the caller answers the failure.
  if (iap2_control_state* st = state(d)) st->pending[kind] = {context, done};
}

int iap2_take_pending_request(ipod_device_session* d, int kind, void* context) {
  if (!d || !d->io || kind < 0 || kind >= IAP2_REQ_COUNT || !context) return 0;
  Locked l(d);
  iap2_control_state* st = state(d);
  if (!st) return 0;
  auto& p = st->pending[kind];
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
  for (const auto& e : kDispatch) {
    if (e.id != id) continue;
    // A handler short of memory drops its message: the phone sends the
    // next (or this one again); what it had locked is unlocked on the way.
    try {
      e.fn(link, bytes, length);
    } catch (const std::bad_alloc&) {
      no_memory("a received control message", length);
    }
  }
}

void iap2_control_receive(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d || !d->io || !bytes) return;
  for (bool fed = false;;) {
    std::vector<uint8_t> m;
    {
      Locked l(d);
      iap2_control_state* st = state(d);
      if (!st) {
        no_memory("a received control message", length);
        return;
      }
      std::vector<uint8_t>& rx = st->rx;
      if (!fed) {
        fed = true;
        // A link reset ends a message cut by it: nothing before joins what
        // comes after.
        if (st->rx_reset_count != link->resetCount) {
          if (!rx.empty())
            ALOGE("iap2 control: %zu bytes of a message cut by a link reset dropped", rx.size());
          rx.clear();
          st->rx_reset_count = link->resetCount;
        }
        try {
          rx.insert(rx.end(), bytes, bytes + length);
        } catch (const std::bad_alloc&) {
          // The message these bytes belong to cannot be whole: it goes, and
          // the next message start resynchronises.
          no_memory("a received control message", rx.size() + length);
          std::vector<uint8_t>().swap(rx);
          return;
        }
      }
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
      try {
        m.assign(rx.begin(), rx.begin() + static_cast<long>(len));
      } catch (const std::bad_alloc&) {
        no_memory("a received control message", len);
      }
      rx.erase(rx.begin(), rx.begin() + static_cast<long>(len));
    }
    // Handled outside the device mutex, one at a time as they complete.
    if (!m.empty()) iap2_dispatch_message(link, m.data(), static_cast<uint32_t>(m.size()));
  }
}

int iap2_send_media_buttons(iAP2Link*, int) { return 1; }

}  // extern "C"

int iap2_control_accepted(ipod_device_session* d) {
  iap2_control_state* st = state(d);
  return st ? st->accepted : 0;
}
int iap2_control_rejected_once(ipod_device_session* d) {
  iap2_control_state* st = state(d);
  return st ? st->rejected_once : 0;
}
std::string iap2_control_artwork_name(ipod_device_session* d) {
  Locked l(d);
  iap2_control_state* st = state(d);
  return st ? st->artwork_name : std::string();
}
