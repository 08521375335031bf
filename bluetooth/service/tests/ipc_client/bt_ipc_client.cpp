// sim-bt-ipc-client: the test IPC client as a program, for the bench and by hand.
//
//   sim-bt-ipc-client [-s SOCKET] STEP...
//     reg TASK TYPE CLASS        registration frame
//     msg TASK CLASS TYPE [Q]    message of the class's table (task id 20: the
//                                device service's), fields zero, the u16
//                                after the type set to Q
//     raw TASK CLASS HEX         frame with these payload bytes
//     recv MS                    prints every frame that arrives within MS ms
//     expect N MS                prints frames until N arrived; fails after MS ms
//     listen ID                  listens on "/data/meridal/ovkspp<ID>" as the
//                                Android side of a data socket does
//     take LINE MS               takes the next announced connection there:
//                                prints the channel word, the record and the
//                                passed descriptor (or the announcing socket
//                                itself when none comes), writes LINE and a
//                                newline on it and prints the line echoed back
// Numbers take C forms (0x...). Paths are system paths under HU_ROOT.
#include "ipc_client.h"

#include <btservice/records/device_service.h>
#include <btservice/records/gatt.h>
#include <btservice/records/pac.h>

#include <hu/pathroot.h>
#include <hu/usage.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes the next announced connection on the listener: prints the channel
// word, the record and the passed descriptor, writes the line on it and
// prints the line echoed back; the connection then closes.
bool Take(btipc::DataListener& listener, const std::string& line, int ms) {
  std::string error;
  auto c = listener.take(ms, &error);
  if (!c) {
    fprintf(stderr, "sim-bt-ipc-client: %s\n", error.c_str());
    return false;
  }
  printf("announced: channel word %u, record", c->channelWord);
  for (uint8_t b : c->record) printf(" %02x", b);
  uint32_t recordChannel;
  memcpy(&recordChannel, c->record + 8, 4);
  printf(" (address %02X%02X:%02X:%02X%02X%02X, channel %u)\n", c->record[2], c->record[3], c->record[4],
         c->record[5], c->record[6], c->record[7], recordChannel);
  if (c->passed >= 0) {
    struct stat st;
    bool isSocket = fstat(c->passed, &st) == 0 && S_ISSOCK(st.st_mode);
    printf("passed descriptor: fd %d, %s\n", c->passed, isSocket ? "a socket" : "not a socket");
  } else {
    printf("no descriptor passed: data on the announcing socket\n");
  }
  std::string back;
  if (!c->echo(line, ms, &back)) {
    fprintf(stderr, "sim-bt-ipc-client: no line echoed back\n");
    return false;
  }
  printf("echoed back: %s\n", back.c_str());
  return true;
}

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
  if (m && f.primClass == 0x0520 && f.type() == 0x8006)
    printf("  local name %s\n", static_cast<DeviceServiceMsg8002*>(m)->result ? "set" : "not set");
  if (m && f.primClass == 0x0520 && f.type() == 0x802C) {
    const char* name = static_cast<DeviceServiceMsg802c*>(m)->name;
    printf("  local name now \"%s\"\n", name ? name : "");
  }
  if (m && f.primClass == 0x0538 && f.type() == 0x8005) {  // listing entries
    auto* l = static_cast<PacMsg8003*>(m);
    const char* p = reinterpret_cast<const char*>(l->data);
    const char* end = p + l->len;
    int entries = 0;
    while (p && p < end) {
      const char* fields[3] = {"", "", ""};
      for (auto& x : fields) {
        if (p >= end) break;
        x = p;
        p += strnlen(p, (size_t)(end - p)) + 1;
      }
      printf("  entry %s: %s, %s\n", fields[0], fields[1], fields[2]);
      entries++;
    }
    printf("  %d entries in %u bytes\n", entries, l->len);
  }
  if (m && f.primClass == 0x0538 && (f.type() == 0x8003 || f.type() == 0x8007))
    printf("  %u bytes of vCard data\n", static_cast<PacMsg8003*>(m)->len);
  if (m && f.primClass == 0x0532 && f.type() == 0x802e) {  // GATT read result
    auto* r = static_cast<GattMsg802e*>(m);
    printf("  read handle 0x%04x status %u: %.*s\n", r->d, r->c, (int)r->len,
           r->data ? reinterpret_cast<const char*>(r->data) : "");
  }
  if (m) ConverterFreeMessage(f.primClass, m);
}

const char kUsage[] =
    "usage: sim-bt-ipc-client [-s SOCKET] STEP...\n"
    "  reg TASK TYPE CLASS | msg TASK CLASS TYPE [Q] | raw TASK CLASS HEX |\n"
    "  recv MS | expect N MS | listen ID | take LINE MS\n"
    "Connects to the Bluetooth service's IPC socket (SOCKET, a system path under\n"
    "HU_ROOT) and runs the steps in order.\n";

int Usage() { return hu_usage_fail(kUsage); }

// Every step with the words it takes, checked before anything is sent; 0
// when the steps from `i` on are whole.
int CheckSteps(int argc, char** argv, int i) {
  if (i >= argc) return Usage();
  while (i < argc) {
    const std::string step = argv[i];
    int words = step == "reg" || step == "msg" || step == "raw" ? 3
                : step == "expect" || step == "take"            ? 2
                : step == "recv" || step == "listen"            ? 1
                                                                : -1;
    if (words < 0) {
      fprintf(stderr, "sim-bt-ipc-client: unknown step '%s'\n", argv[i]);
      return Usage();
    }
    if (i + words >= argc) {
      fprintf(stderr, "sim-bt-ipc-client: step '%s' needs %d words\n", argv[i], words);
      return Usage();
    }
    if (step == "msg" && i + 4 < argc && isdigit((unsigned char)argv[i + 4][0])) words++;
    i += words + 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  hu_usage_check(argc, argv, kUsage, "+-s=");
  hu_require_sandbox(argv[0]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int i = 1;
  std::string socket = IPC_SOCKET_PATH;
  if (i + 1 < argc && !strcmp(argv[i], "-s")) {
    socket = argv[i + 1];
    i += 2;
  }
  if (int bad = CheckSteps(argc, argv, i)) return bad;
  RegisterInterfaceConverters();
  btipc::Client client;
  if (!client.connect(socket)) {
    fprintf(stderr, "sim-bt-ipc-client: cannot connect to %s\n", socket.c_str());
    return 1;
  }
  auto need = [&](int n) { return i + n < argc; };
  btipc::DataListener listener;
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
        fprintf(stderr, "sim-bt-ipc-client: class 0x%04x has no message 0x%04x\n", table, type);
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
          fprintf(stderr, "sim-bt-ipc-client: %ld of %ld answers\n", n, want);
          return 1;
        }
        Print(*f);
      }
      i += 3;
    } else if (step == "listen" && need(1)) {
      if (!listener.listen(Num(argv[i + 1]))) {
        fprintf(stderr, "sim-bt-ipc-client: cannot listen for data socket %s\n", argv[i + 1]);
        return 1;
      }
      printf("listening on /data/meridal/ovkspp%lu\n", Num(argv[i + 1]));
      i += 2;
    } else if (step == "take" && need(2)) {
      if (!Take(listener, argv[i + 1], (int)Num(argv[i + 2]))) return 1;
      i += 3;
    } else {
      return Usage();
    }
  }
  return 0;
}
