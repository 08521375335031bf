// sim-nbus-cast NODE TYPE [TEXT]: sends one message to a node through the default
// service's client API (type 3 closes the node). Exit status 0 when delivered.
#include <hu/usage.h>
#include <nbus/NodeBus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

// Exits with 0 when the message was delivered, 1 when it was not and 2 when NODE or TYPE is
// unusable, so a script can tell a missing node from a bad call.
int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-nbus-cast NODE TYPE [TEXT]\n"
      "Sends one message of TYPE (a number; 3 closes the node) with TEXT to the bus\n"
      "node NODE through the default service; status 0 when delivered.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 3) return hu_usage_fail(kUsage);
  if (argc > 4) return hu_usage_unexpected(argv[0], argv[4], kUsage);
  const char* node = argv[1];
  char* end = nullptr;
  const long t = strtol(argv[2], &end, 10);
  // `*end` turns down trailing characters such as "3x", and the upper limit keeps the cast to int
  // below lossless, overlong numbers included.
  if (!node[0] || end == argv[2] || *end || t < 0 || t > 1000000) {
    fprintf(stderr, "sim-nbus-cast: needs a NODE name and a TYPE number\n");
    return 2;
  }
  int type = (int)t;
  char empty[1] = {0};
  char* text = argc > 3 ? argv[3] : empty;
  int r;
  // A close goes straight to the node with no body and without the service object; TEXT is ignored
  // for it.
  if (type == NBUS_MSG_CLOSE) {
    r = NodeNetwork::sendNodeMessage(node, nullptr, 0, NBUS_MSG_CLOSE);
  } else {
    std::unique_ptr<INodeBusService> bus(NodeBus::getDefaltServiceInterface());
    r = bus->cast(node, text, (unsigned)strlen(text), type);
  }
  printf("cast type %d to %s: %s\n", type, node, r == 0 ? "delivered" : "not delivered");
  return r == 0 ? 0 : 1;
}
