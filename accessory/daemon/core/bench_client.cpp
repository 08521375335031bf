// A small scripted client for the bench run: asks through the client
// library's requests and prints what the daemon answers.
#include <appledev/jxq_ipod_client.h>
#include <hu/clock.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

serialize_value* texts(const char* a, const char* b = nullptr) {
  serialize_value* v = serialize_array();
  serialize_array_add(v, serialize_string(a));
  if (b) serialize_array_add(v, serialize_string(b));
  return v;
}

void print_event(jxq_ipod_client*, jxq_ipod_event* e, void*) {
  // The library logs each event's name as it processes it.
  unsigned type = jxq_ipod_event_type(e);
  serialize_value* d = e->data;
  if (d && serialize_type(d) == SERIALIZE_TYPE_INT)
    printf("EVENT type %u: %d\n", type, serialize_get_int(d));
  else if (d && serialize_type(d) == SERIALIZE_TYPE_STRING)
    printf("EVENT type %u: \"%s\"\n", type, serialize_get_string(d));
  else
    printf("EVENT type %u\n", type);
  fflush(stdout);
}

// Prints the device events that come within `ms`, then opens a session on
// the first device and browses the current category of its media library.
int watch(jxq_ipod_client* c, int ms) {
  jxq_ipod_set_event_cb(c, print_event, nullptr);
  int64_t end = hu_clock_monotonic_ns() + int64_t{ms} * 1000000;
  while (hu_clock_monotonic_ns() < end) jxq_ipod_events_iterate(c);
  int r = jxq_ipod_open_session_sync(c, 0);
  printf("OPEN_SESSION device 0: %d\n", r);
  int count = jxq_ipod_count_items_current_category_sync(c);
  printf("BROWSE: %d item(s)\n", count);
  char** items = count > 0 ? jxq_ipod_get_items_current_category_sync(c, 0, count) : nullptr;
  for (int i = 0; items && i < count && items[i]; i++) printf("BROWSE item %d: %s\n", i, items[i]);
  for (int i = 0; items && i < count && items[i]; i++) free(items[i]);
  free(items);
  // The synced library by artist and by album.
  for (const char* name : {"ARTIST", "ALBUM"}) {
    jxq_ipod_media_lib_reset_selection(c, 0);
    jxq_ipod_media_lib_select_category(c, jxq_ipod_string_to_category(name));
    int n = jxq_ipod_media_lib_get_items_count(c);
    printf("BROWSE %s: %d item(s)\n", name, n);
    char** list = n > 0 ? jxq_ipod_media_lib_get_items(c, 0, n) : nullptr;
    for (int i = 0; list && i < n && list[i]; i++) printf("BROWSE %s %d: %s\n", name, i, list[i]);
    for (int i = 0; list && i < n && list[i]; i++) free(list[i]);
    free(list);
  }
  return r == 1 ? 0 : 1;
}

}  // namespace

// appledevd-client hello|devices|get KEY|set KEY VALUE|iap-state|watch MS|attach MS|quit
int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s hello|devices|get KEY|set KEY VALUE|iap-state|watch MS|attach MS|quit\n",
            argv[0]);
    return 2;
  }
  jxq_ipod_client* c = jxq_ipod_connect(nullptr);
  if (!c) {
    printf("cannot connect to appledevd\n");
    return 1;
  }
  int status = 0;
  const char* cmd = argv[1];
  if (strcmp(cmd, "hello") == 0) {
    int l0, l1, l2;
    getReleaseVersion(&l0, &l1, &l2);
    printf("HELLO: %d device(s); library version %d.%d.%d\n", jxq_ipod_device_count(c), l0, l1, l2);
  } else if (strcmp(cmd, "devices") == 0) {
    int n = jxq_ipod_device_count(c);
    printf("DEVICES: %d\n", n);
    for (int i = 0; i < n; i++)
      printf("  %d: serial %s transport %d rfcommId %d protocolinuse %d\n", i,
             jxq_ipod_device_serial(c, i), jxq_ipod_device_transport_mode(c, i),
             jxq_ipod_device_rfcomm_id(c, i), jxq_ipod_device_protocol(c, i));
  } else if (strcmp(cmd, "get") == 0 && argc > 2) {
    char value[JXQIPOD_CONFIG_VALUE_SIZE];
    int r = jxq_ipod_get_config_sync(c, argv[2], value);
    if (r == 1)
      printf("GET_CONFIG %s = \"%s\"\n", argv[2], value);
    else
      printf("GET_CONFIG %s: errorcode %d\n", argv[2], r);
  } else if (strcmp(cmd, "set") == 0 && argc > 3) {
    int r = jxq_ipod_set_config_sync(c, argv[2], argv[3]);
    printf("SET_CONFIG %s = \"%s\": %s (%d)\n", argv[2], argv[3],
           r == 1 ? "updated" : r == 0 ? "not updated" : "no reply", r);
  } else if (strcmp(cmd, "iap-state") == 0) {
    serialize_value* t = jxq_ipod_health_examine(c, "iap-state", nullptr);
    printf("HEALTH_EXAMINE iap-state: %u device(s)\n", serialize_array_count(t));
    serialize_free(t);
  } else if (strcmp(cmd, "watch") == 0 && argc > 2) {
    status = watch(c, atoi(argv[2]));
  } else if (strcmp(cmd, "attach") == 0 && argc > 2) {
    // The CarPlay attach: the role switch's result comes as an event.
    jxq_ipod_set_event_cb(c, print_event, nullptr);
    printf("NOTIFY_ATTACHED: %d\n", jxq_ipod_notify_attached(c));
    fflush(stdout);
    int64_t end = hu_clock_monotonic_ns() + int64_t{atoi(argv[2])} * 1000000;
    while (hu_clock_monotonic_ns() < end) jxq_ipod_events_iterate(c);
  } else if (strcmp(cmd, "quit") == 0) {
    _IPodClientPacket* p = jxq_ipod_packet_new();
    p->opcode = 62;
    p->data = texts("quit");
    jxq_ipod_send_packet(c, p);
    serialize_free(static_cast<serialize_value*>(p->data));
    free(p);
    printf("HEALTH_EXAMINE quit sent\n");
  } else {
    status = 2;
  }
  fflush(stdout);
  jxq_ipod_close(c);
  printf("\n");
  return status;
}
