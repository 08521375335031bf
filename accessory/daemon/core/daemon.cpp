// The daemon's start-up, event loop and shutdown.
#define LOG_TAG "appledevd"
#include <appledev/common.h>
#include <cutils/properties.h>
#include <errno.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <hu/instance.h>
#include <hu/pathroot.h>
#include <log/log.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core_internal.h"
#include <appledevd/config.h>
#include <appledevd/transports.h>

#define MLOG_E(...) IPOD_LOGE_TAG(APPLEDEVD_TAG, __VA_ARGS__)

namespace {

void (*g_ready_hook)(ipod_daemon_context*, void*) = nullptr;
void* g_ready_arg = nullptr;
int g_stop_fd = -1;

// SIGPIPE: a write to a peer or a pipe whose reader is gone (standard
// error's, the log's own lines then among them). The handler only counts it
// on a descriptor and leaves the write its EPIPE; the loop logs, folded: when
// the log is the broken pipe, each of its lines raises the next SIGPIPE.
std::atomic<int> g_broken_pipe_fd{-1};

void broken_pipe(int) {
  const int saved = errno;
  const uint64_t one = 1;
  ssize_t w = write(g_broken_pipe_fd.load(std::memory_order_relaxed), &one, sizeof one);
  (void)w;  // only a full counter fails, and it is readable then
  errno = saved;
}

// Made once: a signal between two runs in one process still finds it.
void install_broken_pipe() {
  if (g_broken_pipe_fd.load() < 0) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) ALOGE("no descriptor to count broken pipes (%s): they are not logged", strerror(errno));
    g_broken_pipe_fd.store(fd);
  }
  signal(SIGPIPE, broken_pipe);
}

void broken_pipe_cb(evutil_socket_t fd, short, void* arg) {
  auto* ctx = static_cast<ipod_daemon_context*>(arg);
  uint64_t n = 0;
  if (read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return;
  for (; n > 0; n--) {
    if (ctx->core->broken_pipes.fail("Broken PIPE\n")) ALOGE("  %s:%d", "broken_pipe", __LINE__);
  }
}

// -h, or an option the daemon does not take: the usage is all it does.
bool asks_for_usage(int argc, char** argv) {
  const int was = opterr;
  opterr = 0;
  optind = 0;
  bool usage = false;
  for (int c; !usage && (c = getopt(argc, argv, IPOD_DAEMON_OPTIONS)) != -1;) usage = c == 'h' || c == '?';
  opterr = was;
  optind = 0;
  return usage;
}

void quit_cb(evutil_socket_t, short, void* arg) {
  event_base_loopbreak(static_cast<ipod_daemon_context*>(arg)->base);
}

void stop_cb(evutil_socket_t fd, short what, void* arg) {
  static_cast<ipod_daemon_context*>(arg)->core->stop_asked = true;
  quit_cb(fd, what, arg);
}

void no_role_switch(ipod_daemon_context*) {}

// A car type may only name a file beside the base name.
bool car_type_usable(const char* t) {
  return t[0] && !strchr(t, '/') && !strstr(t, "..");
}

void apply_file_values(ipod_daemon_context* ctx) {
  char v[DAEMON_CONFIG_VALUE_MAX];
  if (daemon_config_get("max_iap_version", v)) set_context_highest_protocol_mode(ctx, v);
  if (daemon_config_get("bt_mac_address", v)) set_context_bt_address(ctx, v);
  if (daemon_config_get("eap_protocol", v)) set_context_eap(ctx, v);
  if (daemon_config_get("app_match_team_id", v)) set_context_app_match_team_id(ctx, v);
  if (daemon_config_get("usb_host_plugin", v)) set_context_usb_host_plugin(ctx, v);
  if (daemon_config_get("media_library_persistence_plugin", v))
    set_context_media_library_plugin(ctx, v);
  if (daemon_config_get("media_library_db_path", v)) set_context_media_library_db_path(ctx, v);
  if (daemon_config_get("artwork_path", v)) set_context_artwork_path(ctx, v);
  if (daemon_config_get("vehicleInformation_name", v))
    set_context_vehicle_information_component_name(ctx, v);
  if (daemon_config_get("vehicleInformation_engineType", v))
    set_context_vehicle_information_component_engine_type(ctx, v);
  if (daemon_config_get("vehicleInformation_displayName", v))
    set_context_vehicle_information_component_displayName(ctx, v);
}

void shutdown_daemon(ipod_daemon_context* ctx) {
  if (ctx->listener) evconnlistener_free(ctx->listener);
  ctx->listener = nullptr;
  if (ctx->core) ctx->core->client_rest.reset();
  if (ctx->core && ctx->core->stop_event) event_free(ctx->core->stop_event);
  if (ctx->core) ctx->core->stop_event = nullptr;
  // A stop: what was answered before the loop ended still reaches its client.
  if (ctx->core && ctx->core->stop_asked) clients_flush_at_stop(ctx, kClientStopSendMs);
  ipod_monitor_stop(ctx);
  ipod_usb_stop(ctx);
  iap1_handler_detach(ctx);
  while (ctx->clients) client_remove(ctx, ctx->clients);
  while (ctx->devices) ipod_device_free(ctx, ctx->devices);
  free_context_eap(ctx);
  free(ctx->app_match_team_id);
  ctx->app_match_team_id = nullptr;
  core_timers_stop(ctx);
  // Those of the stop's last writes too.
  if (ctx->core && ctx->core->broken_pipe_event) {
    broken_pipe_cb(g_broken_pipe_fd.load(), EV_READ, ctx);
    event_free(ctx->core->broken_pipe_event);
    ctx->core->broken_pipe_event = nullptr;
  }
  // Freed bufferevents finish on the loop: let it run their finalizers.
  if (ctx->base) event_base_loop(ctx->base, EVLOOP_NONBLOCK);
  if (ctx->core && ctx->core->quit_event) event_free(ctx->core->quit_event);
  if (ctx->base) event_base_free(ctx->base);
  ctx->base = nullptr;
  unload_context_plugins(ctx);
}

}  // namespace

extern "C" {

void appledevd_set_ready_hook(void (*hook)(ipod_daemon_context*, void*), void* arg) {
  g_ready_hook = hook;
  g_ready_arg = arg;
}

void appledevd_set_stop_fd(int fd) { g_stop_fd = fd; }

void appledevd_quit_after(ipod_daemon_context* ctx, int64_t ms) {
  if (ctx->core && ctx->core->quit_event) core_timer_arm(ctx, ctx->core->quit_event, ms);
}

void daemon_config_file_path(char* out, size_t size) {
  const char* base = "/etc/appledevd";
  size_t cut = size < 255 ? size : 255;  // names are cut at 254 characters
  char car[PROPERTY_VALUE_MAX] = {};
  property_get("misc.configuration.carType", car, "");
  if (!car_type_usable(car)) car[0] = 0;
  snprintf(out, cut, "%s-%s.cfg", base, car);
  struct stat st;
  if (lstat(hu::path(out).c_str(), &st) == 0) return;
  char model[PROPERTY_VALUE_MAX] = {};
  property_get("misc.configuration.ivimodel", model, "1");
  int m = atoi(model);
  if (m == 1)
    snprintf(out, cut, "%s-orlenta.cfg", base);
  else if (m == 2)
    snprintf(out, cut, "%s-qel.cfg", base);
  else
    snprintf(out, cut, "%s.cfg", base);
}

int appledevd_main(int argc, char** argv) {
  ipod_daemon_context ctx_storage;
  memset(&ctx_storage, 0, sizeof ctx_storage);
  ipod_daemon_context* ctx = &ctx_storage;
  ipod_daemon_core core;
  ctx->core = &core;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&ctx->mutex, &a);
  pthread_mutexattr_destroy(&a);
  install_broken_pipe();
  common_init();

  ALOGI("iPod_daemon starting\n");
  ALOGI("iPod_daemon version : %d.%d.%d \n", getVersionLevel0(), getVersionLevel1(),
        getVersionLevel2());
  ALOGI("                      %s\n", "unknown");

  ctx->highest_protocol_mode = 2;
  int status = 0;
  // One copy per root, taken before the options (a log file named there is
  // opened for writing), the stores, the sockets and the USB bus; released
  // at the end here (a test runs the daemon again in the same process) or
  // by the kernel however the process ends.
  int instance = -1;
  if (asks_for_usage(argc, argv)) {
    // Answered whether a copy runs or not: the options are not taken.
    print_daemon_usage(argc > 0 ? argv[0] : nullptr);
    status = 1;
  } else if ((instance = hu_instance_lock("appledevd")) < 0) {
    status = 1;
  } else if (parse_arguments(argc, argv, ctx) != 0) {
    status = 1;
  } else {
    ALOGI("iPod_daemon config_file : %s\n", ctx->config_file_path);
    daemon_config_file_path(ctx->config_file_path, sizeof ctx->config_file_path);
    ALOGD("CONFIG FILE : %s", ctx->config_file_path);
    if (daemon_config_read(ctx->config_file_path)) {
      daemon_config_fill_identity();
      apply_file_values(ctx);
    }

    static std::once_flag once;
    std::call_once(once, [] {
      evthread_use_pthreads();
      evthread_enable_lock_debugging();
    });
    ctx->base = event_base_new();
    if (!ctx->base) {
      MLOG_E("Could not initialize libevent!\n");
      status = 1;
    } else if (init_android_server(ctx) < 0) {
      status = 1;
    } else if (iap1_handler_attach(ctx) < 0) {
      MLOG_E("Error initializing iap handler\n");
      status = 1;
    } else {
      core.quit_event = event_new(ctx->base, -1, 0, quit_cb, ctx);
      // A stop asked for before the loop began ends it at its first turn.
      if (g_stop_fd >= 0) {
        core.stop_event = event_new(ctx->base, g_stop_fd, EV_READ | EV_PERSIST, stop_cb, ctx);
        if (!core.stop_event || event_add(core.stop_event, nullptr) != 0) {
          MLOG_E("Could not watch for the stop\n");
          status = 1;
        }
      }
      // Broken pipes of the start-up are logged at the loop's first turn.
      if (!status && g_broken_pipe_fd.load() >= 0) {
        core.broken_pipe_event =
            event_new(ctx->base, g_broken_pipe_fd.load(), EV_READ | EV_PERSIST, broken_pipe_cb, ctx);
        if (!core.broken_pipe_event || event_add(core.broken_pipe_event, nullptr) != 0) {
          MLOG_E("Could not watch for broken pipes\n");
          status = 1;
        }
      }
      // Deadlines, keep-alives and rests all run on the timer thread: a
      // daemon without it would serve with none of them.
      if (!status) {
        if (int r = core_timers_start(ctx); r != 0) {
          MLOG_E("Could not start the timer thread: %s\n", strerror(r));
          status = 1;
        }
      }
      if (!status) ALOGI("initialize transfer module - iap over usb");
      if (!status && ipod_usb_init(ctx) != 0) {
        MLOG_E("Error initializing usb transfer module for ipod\n");
        status = 1;
      }
      if (!status) {
        ALOGI("initialize transfer module - iap over bluetooth");
        if (ipod_bt_init(ctx) != 0) {
          MLOG_E("error initializing bluetooth transfer module for ipod\n");
          status = 1;
        }
      }
      if (!status) {
        ALOGI("initialize transfer module - iap over carplay");
        if (ipod_carplay_init(ctx) != 0) {
          MLOG_E("error initializing carplay-iap transfer module for ipod\n");
          status = 1;
        }
      }
      if (!status) {
        char text[256] = {};
        snprintf(text, 255, "bluetooth_mac_address=%.232s", ctx->bt_address);
        iap1_handler_msg* m =
            iap1_handler_msg_new(0, 0, 117, text, static_cast<uint32_t>(strlen(text) + 1));
        iap1_handler_post(ctx, m, nullptr);
        if (ipod_monitor_init(ctx, connected_ipod, disconnected_ipod, no_role_switch) < 0) {
          MLOG_E("Error initializing usb monitor for ipod\n");
          status = 1;
        }
      }
      if (!status) {
        if (g_ready_hook) g_ready_hook(ctx, g_ready_arg);
        event_base_dispatch(ctx->base);
      }
    }
  }
  // A start-up failure ends the process on a device; the same clean-up
  // keeps repeated runs in one test process apart.
  shutdown_daemon(ctx);
  pthread_mutex_destroy(&ctx->mutex);
  if (instance >= 0) close(instance);
  return status;
}

}  // extern "C"
