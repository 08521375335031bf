// bt_ipc_client: the test IPC client as a program, for the bench and by hand.
//
//   bt_ipc_client [-s SOCKET] STEP...
//     reg TASK TYPE CLASS        registration frame
//     msg TASK CLASS TYPE [Q]    message of the class's table (task id 20: the
//                                device service's), fields zero, the u16
//                                after the type set to Q
//     raw TASK CLASS HEX         frame with these payload bytes
//     recv MS                    prints every frame that arrives within MS ms
//     expect N MS                prints frames until N arrived; fails after MS ms
// Numbers take C forms (0x...). Paths are system paths under HU_ROOT.
#include "ipc_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

unsigned long Num(const char* s) { return strtoul(s, nullptr, 0); }

void Print(const btipc::Frame& f) {
  void* m = f.decode();
  printf("answer task %u type %u class 0x%04x message 0x%04x, %zu bytes, %s\n", f.taskId,
         f.primType, f.primClass, f.type(), f.payload.size(), m ? "decoded" : "not decoded");
  if (f.primClass == 0x053A) {  // hands-free messages: their fields too
    printf("  payload");
    for (uint8_t b : f.payload) printf(" %02x", b);
    printf("\n");
  }
  if (m) ConverterFreeMessage(f.primClass, m);
}

int Usage() {
  fprintf(stderr,
          "usage: bt_ipc_client [-s SOCKET] STEP...\n"
          "  reg TASK TYPE CLASS | msg TASK CLASS TYPE [Q] | raw TASK CLASS HEX |\n"
          "  recv MS | expect N MS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int i = 1;
  std::string socket = IPC_SOCKET_PATH;
  if (i + 1 < argc && !strcmp(argv[i], "-s")) {
    socket = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return Usage();
  RegisterInterfaceConverters();
  btipc::Client client;
  if (!client.connect(socket)) {
    fprintf(stderr, "bt_ipc_client: cannot connect to %s\n", socket.c_str());
    return 1;
  }
  auto need = [&](int n) { return i + n < argc; };
  while (i < argc) {
    std::string step = argv[i];
    if (step == "reg" && need(3)) {
      client.registerFor((uint16_t)Num(argv[i + 1]), (uint16_t)Num(argv[i + 2]),
                         (uint16_t)Num(argv[i + 3]));
      printf("registered task %lu type %lu class 0x%04lx\n", Num(argv[i + 1]), Num(argv[i + 2]),
             Num(argv[i + 3]));
      i += 4;
    } else if (step == "msg" && need(3)) {
      uint16_t task = (uint16_t)Num(argv[i + 1]), cls = (uint16_t)Num(argv[i + 2]),
               type = (uint16_t)Num(argv[i + 3]);
      bool hasQueue = need(4) && isdigit((unsigned char)argv[i + 4][0]);
      uint16_t queue = hasQueue ? (uint16_t)Num(argv[i + 4]) : 0;
      // Task id 20 carries device-service messages whatever the class says.
      uint16_t table = task == 20 ? IPC_DEVICE_SERVICE_PRIM : cls;
      void* m = btipc::NewMessage(table, type, queue);
      if (!m) {
        fprintf(stderr, "bt_ipc_client: class 0x%04x has no message 0x%04x\n", table, type);
        return 1;
      }
      bool ok = client.sendPayload(task, cls, btipc::Encode(table, m));
      ConverterFreeMessage(table, m);
      if (!ok) return 1;
      printf("sent task %u class 0x%04x message 0x%04x\n", task, cls, type);
      i += hasQueue ? 5 : 4;
    } else if (step == "raw" && need(3)) {
      btipc::Bytes payload;
      const char* hex = argv[i + 3];
      for (size_t k = 0; hex[k] && hex[k + 1]; k += 2) {
        char byte[3] = {hex[k], hex[k + 1], 0};
        payload.push_back((uint8_t)strtoul(byte, nullptr, 16));
      }
      if (!client.sendPayload((uint16_t)Num(argv[i + 1]), (uint16_t)Num(argv[i + 2]), payload))
        return 1;
      i += 4;
    } else if (step == "recv" && need(1)) {
      int ms = (int)Num(argv[i + 1]);
      int n = 0;
      while (auto f = client.receive(ms)) {
        Print(*f);
        n++;
      }
      printf("%d answers\n", n);
      i += 2;
    } else if (step == "expect" && need(2)) {
      long want = (long)Num(argv[i + 1]);
      int ms = (int)Num(argv[i + 2]);
      for (long n = 0; n < want; n++) {
        auto f = client.receive(ms);
        if (!f) {
          fprintf(stderr, "bt_ipc_client: %ld of %ld answers\n", n, want);
          return 1;
        }
        Print(*f);
      }
      i += 3;
    } else {
      return Usage();
    }
  }
  return 0;
}
