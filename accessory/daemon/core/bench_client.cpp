// A small scripted client for the bench run: asks through the client
// library's requests and prints what the daemon answers.
#include <appledev/jxq_ipod_client.h>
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

}  // namespace

// appledevd-client hello|devices|get KEY|set KEY VALUE|iap-state|quit
int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s hello|devices|get KEY|set KEY VALUE|iap-state|quit\n", argv[0]);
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
