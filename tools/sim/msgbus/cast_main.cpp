// sim-nbus-cast NODE TYPE [TEXT]: sends one message to a node through the default
// service's client API (type 3 closes the node). Exit status 0 when delivered.
#include <nbus/NodeBus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: sim-nbus-cast NODE TYPE [TEXT]\n");
    return 2;
  }
  const char* node = argv[1];
  int type = atoi(argv[2]);
  char empty[1] = {0};
  char* text = argc > 3 ? argv[3] : empty;
  int r;
  if (type == NBUS_MSG_CLOSE) {
    r = NodeNetwork::sendNodeMessage(node, nullptr, 0, NBUS_MSG_CLOSE);
  } else {
    std::unique_ptr<INodeBusService> bus(NodeBus::getDefaltServiceInterface());
    r = bus->cast(node, text, (unsigned)strlen(text), type);
  }
  printf("cast type %d to %s: %s\n", type, node, r == 0 ? "delivered" : "not delivered");
  return r == 0 ? 0 : 1;
}
