// Device sessions, device records and the CarPlay connection sequence.
#define LOG_TAG "appledevd"
#include <appledev/common.h>
#include <cutils/properties.h>
#include <event2/event.h>
#include <log/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core_internal.h"
#include <appledevd/transports.h>
#include <iap2link/iAP2LinkRunLoop.h>

namespace {

std::atomic<ipod_daemon_context*> g_iap1_context{nullptr};

void session_timer_cb(evutil_socket_t, short, void* arg) {
  auto* s = static_cast<ipod_session*>(arg);
  session_set_mode(s->device->context, s, 1);
}

}  // namespace

extern "C" {

// ---- sessions

// Null when there is no memory for it (or for its timer).
ipod_session* ipod_session_new(ipod_device_session* d) {
  auto* s = static_cast<ipod_session*>(calloc(1, sizeof(ipod_session)));
  if (!s) return nullptr;
  s->number = get_next_id();
  s->device = d;
  s->sample_rate = 48000;
  if (d->context && d->context->base) {
    s->timer = event_new(d->context->base, -1, 0, session_timer_cb, s);
    if (!s->timer) {
      free(s);
      return nullptr;
    }
  }
  return s;
}

// 0 when there is no memory for the entry (the client is not added).
int ipod_session_add_client(ipod_session* s, ipod_client* c) {
  auto* e = static_cast<ipod_session_client*>(calloc(1, sizeof(ipod_session_client)));
  if (!e) return 0;
  e->client = c;
  e->next = s->clients;
  s->clients = e;
  if (s->use_count == 0) s->use_count = 1;
  return 1;
}

void ipod_session_remove_client(ipod_session* s, ipod_client* c) {
  for (ipod_session_client** pp = &s->clients; *pp; pp = &(*pp)->next) {
    if ((*pp)->client != c) continue;
    ipod_session_client* e = *pp;
    *pp = e->next;
    free(e);
    if (s->use_count > 0) s->use_count--;
    return;
  }
}

void ipod_session_free(ipod_session* s) {
  if (!s) return;
  while (s->clients) ipod_session_remove_client(s, s->clients->client);
  if (s->timer) {
    core_timer_cancel(s->device->context, s->timer);
    event_free(s->timer);
  }
  free(s);
}

ipod_session* ipod_session_find(ipod_device_session* list, uint32_t number) {
  for (ipod_device_session* d = list; d; d = d->next)
    if (d->session && d->session->number == number) return d->session;
  return nullptr;
}

void ipod_session_arm_timer(ipod_session* s, int64_t ms) {
  if (s->timer) core_timer_arm(s->device->context, s->timer, ms);
}

void session_set_mode(ipod_daemon_context* ctx, ipod_session* s, int mode) {
  char buf[32] = {};
  snprintf(buf, sizeof buf, "mode=%d%c", mode, 0);
  size_t len = strlen(buf) + 1;
  iap1_handler_msg* m = iap1_handler_msg_new(s->number, s->device->id, 48, buf,
                                             static_cast<uint32_t>(len));
  iap1_handler_post(ctx, m, s->device);
}

void iap1_post_start(ipod_daemon_context* ctx, ipod_session* s, int dal) {
  ipod_device_session* d = s->device;
  char buf[32] = {};
  int product = d->transport == IPOD_TRANSPORT_USB ? d->usb_product_id : 0;
  snprintf(buf, sizeof buf, "type=%d;dal=%d;product=%d%c", d->transport, dal, product, 0);
  size_t len = strlen(buf) + 1;
  iap1_handler_msg* m = iap1_handler_msg_new(s->number, d->id, 5, buf, static_cast<uint32_t>(len));
  iap1_handler_post(ctx, m, d);
}

void ipod_device_start(ipod_daemon_context* ctx, ipod_device_session* d) {
  if (d->protocol_started) return;
  if (ipod_device_protocol(d) == 1) {
    if (!d->session) return;
    d->protocol_started = 1;
    iap1_post_start(ctx, d->session, 1);
  } else {
    ipod_device_attach_link(d);
  }
}

void ipod_device_attach_link(ipod_device_session* d) {
  if (d->protocol_started || !d->link_run_loop) return;
  d->protocol_started = 1;
  iAP2LinkRunLoopOnAttach(static_cast<iAP2LinkRunLoop*>(d->link_run_loop));
}

void role_switched(ipod_daemon_context* ctx, int usb) {
  // The list changes only on the loop thread, where this runs; the iAP1
  // engine may take device mutexes, which come before the context mutex.
  // Only the waiting devices start: one that runs already (another phone
  // connecting brings us here) keeps its link and its session as they are.
  for (ipod_device_session* d = ctx->devices; d; d = d->next)
    if (d->usb_host_mode == 0) ipod_device_start(ctx, d);
  ctx->carplay_active = 1;
  if (!usb) {
    ALOGI("Non USB connection skip RoleSwitch");
    return;
  }
  int r = usb_try_role_switch(ctx);
  ALOGI("[CARPLAY_CONNECT] tryToRoleSwitch %d", r);
  if (r == 1) {
    ALOGI("[CARPLAY_CONNECT] Starting bonjour service (mdnsd)");
    if (property_set("ctl.start", "mdnsd_carplay") != 0)
      ALOGE("[CARPLAY_CONNECT] cannot ask for mdnsd_carplay's start: %s", strerror(errno));
  } else {
    ctx->carplay_active = 0;
  }
  ipod_broadcast_device_event(ctx, "role_switched", serialize_int(r), 1);
}

// ---- device records

// Null when there is no memory for the record or its session.
ipod_device_session* ipod_device_new(ipod_daemon_context* ctx) {
  auto* d = static_cast<ipod_device_session*>(calloc(1, sizeof(ipod_device_session)));
  if (!d) return nullptr;
  d->id = get_next_id();
  d->context = ctx;
  d->tid_in_progress = -1;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&d->mutex, &a);
  pthread_mutexattr_destroy(&a);
  pthread_mutex_init(&d->text_mutex, nullptr);
  d->session = ipod_session_new(d);
  // Its iAP1 requests are served one after the other through this event:
  // without it the first would keep the device busy for good.
  if (d->session && ctx && ctx->base) ipod_device_wake_create(d);
  if (!d->session || (ctx && ctx->base && !d->wake)) {
    ipod_session_free(d->session);
    pthread_mutex_destroy(&d->mutex);
    pthread_mutex_destroy(&d->text_mutex);
    free(d);
    return nullptr;
  }
  return d;
}

void ipod_device_free(ipod_daemon_context* ctx, ipod_device_session* d) {
  if (d->io) ipod_device_io_release(d);
  pthread_mutex_lock(&ctx->mutex);
  for (ipod_device_session** pp = &ctx->devices; *pp; pp = &(*pp)->next) {
    if (*pp == d) {
      *pp = d->next;
      break;
    }
  }
  pthread_mutex_unlock(&ctx->mutex);
  ipod_session_free(d->session);
  ipod_device_wake_free(d);
  if (d->queue) {
    for (auto& e : d->queue->entries) ipod_packet_free(e.first);
    delete d->queue;
  }
  if (d->link_run_loop) iAP2LinkRunLoopRelease(static_cast<iAP2LinkRunLoop*>(d->link_run_loop));
  free(d->ml_context);
  free(d->artwork);
  pthread_mutex_destroy(&d->mutex);
  pthread_mutex_destroy(&d->text_mutex);
  free(d);
}

int iap1_handler_attach(ipod_daemon_context* ctx) {
  g_iap1_context = ctx;
  return 0;
}

void iap1_handler_detach(ipod_daemon_context*) { g_iap1_context = nullptr; }

}  // extern "C"
