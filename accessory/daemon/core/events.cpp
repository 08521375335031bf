// Events to every client, deferred replies, device arrival and departure.
#define LOG_TAG "appledevd"
#include <log/log.h>
#include <stdlib.h>
#include <string.h>

#include "core_internal.h"
#include <iap2link/iAP2LinkRunLoop.h>

namespace {

// -1 stands for a client with no device or whose device has no session.
int session_of(const ipod_client* c) {
  if (c->device && c->device->session) return static_cast<int>(c->device->session->number);
  return -1;
}

// kind: 0 daemon-level device event, 1 session event, 2 device event.
void broadcast(ipod_daemon_context* ctx, const char* serial, const char* name,
               const serialize_value* data, bool per_client_session, const char* label) {
  // Built once for all clients; only the session field is set again for each of them in the loop.
  // The -1 put in first is a placeholder.
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "event", serialize_string(name));
  serialize_hash_add(h, "session", serialize_int(-1));
  serialize_hash_add(h, "serial", serialize_string(serial));
  // A duplicate goes in, so data still belongs to the caller, and the functions below decide
  // whether to free it.
  if (data) serialize_hash_add(h, "data", serialize_dup(data));
  // The Wi-Fi passphrase goes only to clients allowed to change state.
  // Short of memory for the redacted copy, the others get no event rather
  // than the passphrase.
  bool redact = false;
  // Null while redact is true means that the copy could not be made, and the loop then skips the
  // clients that are not allowed the passphrase.
  serialize_value* redacted = nullptr;
  if (data && strcmp(name, "wifi_information") == 0 && serialize_hash_get(data, "passphrase")) {
    redact = true;
    redacted = serialize_dup(h);
    serialize_hash_add(serialize_hash_get(redacted, "data"), "passphrase", serialize_string(""));
    // The blanked field is read back, because a failed add could leave the real passphrase in the
    // copy. Unless it is there and empty, the copy is thrown away.
    const serialize_value* hidden = serialize_hash_get(serialize_hash_get(redacted, "data"), "passphrase");
    if (!hidden || serialize_get_string(hidden) == nullptr || serialize_get_string(hidden)[0] != '\0') {
      serialize_free(redacted);
      redacted = nullptr;
    }
  }
  // Keeps the client list steady during the walk. appledevd_main makes this mutex recursive, so a
  // thread that already holds it can broadcast.
  pthread_mutex_lock(&ctx->mutex);
  for (ipod_client* c = ctx->clients; c; c = c->next) {
    serialize_value* out = h;
    if (redact && !client_peer_allowed(c, "receive the Wi-Fi passphrase")) out = redacted;
    if (!out) {
      ALOGE("no memory for event %s to client %u without its passphrase: not sent", label, c->id);
      // A failure costs only this client its event; the walk goes on to the others.
      continue;
    }
    // Clients attached to different devices get different numbers in the same event, so the
    // payload is serialized anew for each one.
    serialize_hash_add(out, "session", serialize_int(per_client_session ? session_of(c) : -1));
    ipod_packet* p = ipod_packet_new();
    if (!p) {
      ALOGE("no memory for event %s to client %u: not sent", label, c->id);
      continue;
    }
    p->kind = IPOD_PACKET_EVENT;
    p->tid = 0;
    p->code = IPOD_FN_EVENT;
    uint32_t size = 0;
    p->payload = static_cast<uint8_t*>(serialize(out, &size));
    if (!p->payload) {
      ALOGE("no memory for event %s to client %u: not sent", label, c->id);
      ipod_packet_free(p);
      continue;
    }
    p->length = size;
    client_send_packet(c, p, label);
    // The packet remains this function's to free after the send.
    ipod_packet_free(p);
  }
  pthread_mutex_unlock(&ctx->mutex);
  serialize_free(redacted);
  serialize_free(h);
}

// Answers the request that the client has outstanding, with the packet set aside for it.
// c->prepared must not be null; both callers check. value is not freed here.
void send_prepared(ipod_client* c, serialize_value* value) {
  ipod_packet* p = c->prepared;
  // Detached before the send, so one request gets one reply: a later attempt finds nothing
  // prepared and is only logged.
  c->prepared = nullptr;
  c->pending = 0;
  free(p->payload);
  // Without this reset a null value would send a freed payload; with it the reply goes out with
  // length 0.
  p->payload = nullptr;
  p->length = 0;
  if (value) p->payload = serialize_or_refusal(value, &p->length);
  p->code = IPOD_FN_RETURN;
  client_send_packet(c, p, "deferred reply");
  ipod_packet_free(p);
}

}  // namespace

extern "C" {

void ipod_broadcast_device_event(ipod_daemon_context* ctx, const char* name, serialize_value* data,
                                 int free_data) {
  // No device is passed in, so the serial field reads "unknown"; a caller that has one puts it
  // into data. Each client sees the number of its own session.
  broadcast(ctx, "unknown", name, data, true, "broadcast event");
  if (free_data) serialize_free(data);
}

void ipod_broadcast_session_event(ipod_session* s, const char* name, serialize_value* data,
                                  int free_data) {
  ipod_device_session* d = s->device;
  char serial[256];
  ipod_device_text_copy(d, d->serial, serial, sizeof serial);
  broadcast(d->context, serial, name, data, true, "broadcast session event");
  if (free_data) serialize_free(data);
}

// Differs from the two above: every client gets session -1, and data is always freed.
void ipod_broadcast_event(ipod_device_session* d, const char* name, serialize_value* data) {
  char serial[256];
  ipod_device_text_copy(d, d->serial, serial, sizeof serial);
  broadcast(d->context, serial, name, data, false, "broadcast event");
  serialize_free(data);
}

void send_client_reply(ipod_client* c, serialize_value* value) {
  if (!c) return;
  if (!c->prepared) {
    ALOGE("client status is %d, but no prepared reply packet\n", c->pending);
    ALOGE("  %s:%d", __func__, __LINE__);
    return;
  }
  send_prepared(c, value);
  // Here a value that was sent is used up, while reply_client leaves it with its caller.
  serialize_free(value);
}

// Only the first client of the session whose pending code equals code is answered, even if several
// wait for the same one. value stays the caller's.
void reply_client(ipod_session* s, int code, serialize_value* value) {
  for (ipod_session_client* e = s->clients; e; e = e->next) {
    ipod_client* c = e->client;
    if (c->pending != code) continue;
    if (!c->prepared) {
      ALOGE("client status is %d, but no prepared reply packet\n", c->pending);
      ALOGE("  %s:%d", __func__, __LINE__);
      return;
    }
    send_prepared(c, value);
    return;
  }
  // Reached when no client of the session waits for this code, for instance because it was removed
  // before the answer came.
  ALOGE("client gone. cannot reply\n");
  ALOGE("  %s:%d", __func__, __LINE__);
}

// The transport of a device as clients see it: transport code, USB bus and
// address, RFCOMM channel.
void add_transport_fields(serialize_value* h, const ipod_device_session* d) {
  // -1 marks what does not apply. A transport that matches no branch keeps it in all three fields.
  int transport = -1, address = -1, rfcomm = -1;
  bool bus = false;
  if (d->transport == IPOD_TRANSPORT_BLUETOOTH) {
    transport = 2;
    rfcomm = d->rfcomm_id;
  } else if (d->transport == IPOD_TRANSPORT_USB && d->usb_host_mode == 1) {
    // This test has to come before the plain USB one, which would match these devices too. No bus
    // or address is given in this mode.
    transport = 1;
  } else if (d->transport == IPOD_TRANSPORT_USB) {
    transport = 0;
    bus = true;
    address = d->usb_address;
  } else if (d->transport == IPOD_TRANSPORT_CARPLAY) {
    transport = 3;
  }
  serialize_hash_add(h, "transport", serialize_int(transport));
  // Present only for transport code 0; for the others the field is absent, not -1, unlike address
  // and rfcommId.
  if (bus) serialize_hash_add(h, "bus", serialize_int(d->usb_bus));
  serialize_hash_add(h, "address", serialize_int(address));
  serialize_hash_add(h, "rfcommId", serialize_int(rfcomm));
}

// Clients hear of the device before it is started, so the connection event comes ahead of whatever
// the start brings about.
void connected_ipod(ipod_daemon_context* ctx, ipod_device_session* d) {
  ALOGI("iPod has connected\n");
  serialize_value* h = serialize_hash();
  char text[256];
  ipod_device_text_copy(d, d->serial, text, sizeof text);
  serialize_hash_add(h, "serial", serialize_string(text));
  ipod_device_text_copy(d, d->name, text, sizeof text);
  serialize_hash_add(h, "name", serialize_string(text));
  // A device without a session yet reports 0 for this field and the next two.
  serialize_hash_add(h, "used", serialize_int(d->session ? d->session->use_count : 0));
  serialize_hash_add(h, "extended", serialize_int(d->session ? d->session->extended : 0));
  serialize_hash_add(h, "protocolinuse", serialize_int(d->session ? ipod_device_protocol(d) : 0));
  add_transport_fields(h, d);
  ipod_broadcast_device_event(ctx, "connected_ipod", h, 1);
  // The wake must exist before the start below. disconnected_ipod frees it.
  ipod_device_wake_create(d);
  // Starts the device at once only while carplay_active is 1, and not for USB in host mode.
  // Otherwise this function leaves it unstarted.
  if (ctx->carplay_active == 1 && !(d->transport == IPOD_TRANSPORT_USB && d->usb_host_mode == 1))
    ipod_device_start(ctx, d);
}

void disconnected_ipod(ipod_daemon_context* ctx, ipod_device_session* d) {
  char serial[256];
  ipod_device_text_copy(d, d->serial, serial, sizeof serial);
  ipod_broadcast_device_event(ctx, "disconnected_ipod", serialize_string(serial), 1);
  // Protocol 1 is wound down by a message to the iap1 handler, which carries the device id and no
  // payload. For any other protocol the link's run loop is released, if there is one.
  if (ipod_device_protocol(d) == 1) {
    iap1_handler_msg* m = iap1_handler_msg_new(d->id, d->id, 53, nullptr, 0);
    iap1_handler_post(ctx, m, nullptr);
  } else if (d->link_run_loop) {
    iAP2LinkRunLoopRelease(static_cast<iAP2LinkRunLoop*>(d->link_run_loop));
    // Cleared so that later code does not release the run loop a second time.
    d->link_run_loop = nullptr;
  }
  ipod_device_wake_free(d);
}

}  // extern "C"
