// Fuzz target of a received parcel: the flat form a peer sends (sizes,
// object offsets, data) is unflattened with the descriptors that came with
// it, then read as a service reads its arguments. Input: an option byte
// (bits 0-1 the descriptors that arrive, bit 2 the sender is this process),
// the flat parcel (a 16-bit big-endian length and its bytes), then the
// reads, one byte each (and an argument byte where one is needed).
// Binder objects name only this process's endpoint (its one exported
// object or an id it never gave), an endpoint nobody serves, or none: the
// target never talks to another process on the machine.
// Seeds: parcels written with Parcel's own writers and flattened.
#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <hu/logcapture.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using android::BBinder;
using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::String16;

namespace {

// The wire layout of a flat object: type, descriptor, id, endpoint.
constexpr size_t kObjectSize = 80;
constexpr size_t kIdAt = 8;
constexpr size_t kEndpointAt = 16;
constexpr size_t kEndpointSize = 64;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "parcel fuzz: %s\n", what);
  abort();
}

struct Local {
  sp<BBinder> object = new BBinder();
  uint64_t id = 0;
  std::string endpoint;
  std::string dead;
  Local() {
    Parcel p;  // exporting the object names this process's endpoint
    p.writeStrongBinder(object);
    if (p.dataSize() != kObjectSize) fail("flat object size");
    memcpy(&id, p.data() + kIdAt, sizeof id);
    endpoint.assign(reinterpret_cast<const char*>(p.data() + kEndpointAt));
    dead = "hu-fuzz-nobody-" + std::to_string(getpid());
  }
};

Local* g_local = nullptr;

// Points every object the header lists at an endpoint of the three kinds.
void tame_endpoints(std::vector<uint8_t>& blob) {
  if (blob.size() < 8) return;
  uint32_t size, nobj;
  memcpy(&size, blob.data(), 4);
  memcpy(&nobj, blob.data() + 4, 4);
  size_t base = 8 + (size_t)nobj * 4;
  if (nobj > blob.size() / 4 || base > blob.size()) return;
  for (uint32_t i = 0; i < nobj; i++) {
    uint32_t off;
    memcpy(&off, blob.data() + 8 + i * 4, 4);
    if ((size_t)off + kObjectSize > blob.size() - base) continue;
    uint8_t* o = blob.data() + base + off;
    char* ep = reinterpret_cast<char*>(o + kEndpointAt);
    uint8_t pick = (uint8_t)ep[0] & 3;
    std::string name = pick == 0 ? "" : pick == 1 ? g_local->endpoint : g_local->dead + (pick == 3 ? "b" : "a");
    memset(ep, 0, kEndpointSize);
    memcpy(ep, name.data(), name.size() < kEndpointSize - 1 ? name.size() : kEndpointSize - 1);
    if (pick == 1 && (o[kIdAt] & 1) == 0) memcpy(o + kIdAt, &g_local->id, sizeof g_local->id);
  }
}

void read_all(const Parcel& p, const uint8_t* ops, size_t n, const std::vector<int>& given) {
  for (size_t i = 0; i < n && i < 256; i++) {
    switch (ops[i] % 10) {
      case 0:
        p.readInt32();
        break;
      case 1:
        p.readInt64();
        break;
      case 2: {
        size_t before = p.dataPosition();
        const char* s = p.readCString();
        if (s) {
          size_t len = strlen(s);  // a report if it runs past the data
          if (s < reinterpret_cast<const char*>(p.data()) + before ||
              s + len >= reinterpret_cast<const char*>(p.data()) + p.dataSize())
            fail("a string outside the data");
        }
        break;
      }
      case 3:
        p.readString8();
        break;
      case 4:
        p.readString16();
        break;
      case 5: {
        sp<IBinder> b = p.readStrongBinder();
        if (b != nullptr && b->localBinder() != nullptr && b->localBinder() != g_local->object.get())
          fail("a local object that was never exported");
        break;
      }
      case 6: {
        int fd = p.readFileDescriptor();
        if (fd == -1) break;
        bool ours = false;
        for (int g : given) ours |= g == fd;
        if (!ours) fail("a descriptor that did not arrive with the parcel");
        break;
      }
      case 7: {
        uint8_t buf[256];
        size_t len = i + 1 < n ? ops[++i] : 0;
        size_t before = p.dataPosition();
        if (p.read(buf, len) != OK && p.dataPosition() != before) fail("a failed read moved on");
        break;
      }
      case 8:
        p.setDataPosition(i + 1 < n ? (size_t)ops[++i] * 4 : 0);
        break;
      default:
        p.enforceInterface(String16("hu.fuzz.IThing"));
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  g_local = new Local;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t opt = data[0];
  size_t n = (size_t)data[1] << 8 | data[2];
  if (n > size - 3) n = size - 3;
  std::vector<uint8_t> blob(data + 3, data + 3 + n);  // exact size
  tame_endpoints(blob);
  std::vector<int> fds, given;
  for (int i = 0; i < (opt & 3); i++) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open /dev/null");
    fds.push_back(fd);
  }
  given = fds;
  const std::string& sender = (opt & 4) ? g_local->endpoint : g_local->dead + "a";
  {
    Parcel p;
    android::status_t r = p.unflatten(blob.data(), blob.size(), fds, sender);
    if (!fds.empty()) fail("descriptors not taken by the parcel");
    if (r == OK) read_all(p, data + 3 + n, size - 3 - n, given);
  }
  // The parcel closed every descriptor that came with it, taken or refused.
  for (int fd : given)
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) fail("a descriptor left open");
  return 0;
}
