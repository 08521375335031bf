// sim-vlink-app CMD...: an application node casting text commands ("200",
// "210-258") to "node.micom", one message each. Non-zero if one is not delivered.
#include <vlinksim/peers.h>

#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: sim-vlink-app COMMAND...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; i++) {
    int r = vlinksim::castCommand(argv[i]);
    printf("command %s: %s\n", argv[i], r == 0 ? "delivered" : "not delivered");
    if (r != 0) status = 1;
  }
  fflush(stdout);
  return status;
}
