// A service in its own process for the binder tests.
//   sim-binder-service NAME [DELAY_MS]
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/ProcessState.h>
#include <hu/usage.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "test_codes.h"

using namespace android;

namespace {

// Counted objects alive in this process, which kLiveObjects reports: a client can check that
// dropping its last reference destroyed the object. Atomic, since pool threads may create and
// destroy them at the same time.
std::atomic<int> g_live{0};

struct Counted : public BBinder {
  Counted() { g_live++; }
  ~Counted() override { g_live--; }
  status_t onTransact(uint32_t code, const Parcel& d, Parcel* r, uint32_t f) override {
    if (code == kPingValue) {
      r->writeInt32(77);
      return NO_ERROR;
    }
    return BBinder::onTransact(code, d, r, f);
  }
};

struct Echo : public BBinder {
  // One heap for the life of the service: each kGetMemory call hands out a window on the same
  // pages.
  sp<MemoryHeapBase> heap = new MemoryHeapBase(8192, 0, "test-heap");

  const String16& getInterfaceDescriptor() const override {
    // Static because a reference is returned: it must outlive the call.
    static const String16 d(kEchoDescriptor);
    return d;
  }

  status_t dump(int fd, const std::vector<String16>& args) override {
    std::string s = "echo service dump";
    for (auto& a : args) s += " " + std::string(String8(a).string());
    s += "\n";
    // One write carries the whole text, and a short one counts as a failure. With arguments "a"
    // and "b" the text is "echo service dump a b" and a newline.
    return write(fd, s.data(), s.size()) == (ssize_t)s.size() ? NO_ERROR : UNKNOWN_ERROR;
  }

  status_t onTransact(uint32_t code, const Parcel& d, Parcel* r, uint32_t f) override {
    // Codes outside the test range, kPingValue among them, go to BBinder before the interface
    // check, so its built-in transactions need no "test.IEcho" token.
    if (code < kEcho || code > kLastCode) return BBinder::onTransact(code, d, r, f);
    // This also moves the read position past the token: the arguments of every case below start
    // there.
    if (!d.enforceInterface(String16(kEchoDescriptor))) return PERMISSION_DENIED;
    switch (code) {
      // Reads and answers alternate in one fixed order that the client must match; a field moved
      // on one side shifts all those after it.
      case kEcho: {
        r->writeInt32(d.readInt32());
        r->writeInt64(d.readInt64());
        uint8_t raw[5];
        if (d.read(raw, 5) != OK) return BAD_VALUE;
        r->write(raw, 5);
        const char* c = d.readCString();
        r->writeCString(c ? c : "");
        r->writeString8(d.readString8());
        r->writeString16(d.readString16());
        String16 null16 = d.readString16();
        // Only the length of the second UTF-16 string goes back, 0 for an empty one.
        r->writeInt32((int32_t)null16.size());
        int fd = d.readFileDescriptor();
        // The request parcel keeps ownership of the descriptor it was read from, so the reply
        // carries a duplicate that outlives it.
        r->writeDupFileDescriptor(fd);
        r->writeStrongBinder(d.readStrongBinder());
        return NO_ERROR;
      }
      case kCaller:
        r->writeInt32(IPCThreadState::self()->getCallingPid());
        r->writeInt32((int32_t)IPCThreadState::self()->getCallingUid());
        return NO_ERROR;
      case kWriteMemory: {
        sp<IMemory> mem = interface_cast<IMemory>(d.readStrongBinder());
        uint8_t* p = mem != nullptr ? static_cast<uint8_t*>(mem->pointer()) : nullptr;
        if (!p) return BAD_VALUE;
        // Fills the client's memory through this process's mapping; the reply holds no data, so
        // the client finds the bytes in its own.
        memset(p, 0xA5, mem->size());
        return NO_ERROR;
      }
      case kCallBack: {
        sp<IBinder> cb = d.readStrongBinder();
        if (cb == nullptr) return BAD_VALUE;
        Parcel in, out;
        in.writeInt32(d.readInt32());
        // A call back into the client while its own call is still waiting. The callback's status
        // goes in the reply ahead of the number, and this transaction itself succeeds either way:
        // 21 comes back as NO_ERROR, 42.
        status_t st = cb->transact(kCallbackCode, in, &out);
        r->writeInt32(st);
        r->writeInt32(out.readInt32());
        return NO_ERROR;
      }
      case kGetMemory: {
        memset(heap->getBase(), 0x3C, 4096);
        // The window covers bytes 1024 to 3071 of the heap, wholly inside the 4096 just filled, so
        // a client sees 0x3C throughout.
        sp<MemoryBase> m = new MemoryBase(heap, 1024, 2048);
        r->writeStrongBinder(IInterface::asBinder(m.get()));
        return NO_ERROR;
      }
      case kMakeObject:
        // No reference is kept here: the object lives only as long as the reply and its receivers
        // hold it.
        r->writeStrongBinder(new Counted());
        return NO_ERROR;
      case kLiveObjects:
        r->writeInt32(g_live);
        return NO_ERROR;
      case kWriteToFd: {
        int fd = d.readFileDescriptor();
        const char* text = d.readCString();
        if (fd < 0 || !text) return BAD_VALUE;
        return write(fd, text, strlen(text)) == (ssize_t)strlen(text) ? NO_ERROR : UNKNOWN_ERROR;
      }
    }
    return UNKNOWN_TRANSACTION;
  }
};

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-binder-service NAME [DELAY_MS]\n"
      "Registers an echo service as NAME with the service manager of HU_ROOT (after\n"
      "DELAY_MS milliseconds, 0-60000) and serves it until killed.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 2 || !argv[1][0]) return hu_usage_fail(kUsage);
  if (argc > 3) return hu_usage_unexpected(argv[0], argv[3], kUsage);
  char* end = nullptr;
  const long delay = argc > 2 ? strtol(argv[2], &end, 10) : 0;
  // Refuses no digits at all (end at the start) and trailing text: "250" passes, "250ms" does not.
  if (argc > 2 && (end == argv[2] || *end || delay < 0 || delay > 60000)) {
    fprintf(stderr, "sim-binder-service: DELAY_MS '%s' is not 0-60000\n", argv[2]);
    return 2;
  }
  if (delay > 0) usleep(static_cast<useconds_t>(delay) * 1000);
  sp<ProcessState> ps = ProcessState::self();
  const status_t added = defaultServiceManager()->addService(String16(argv[1]), new Echo());
  if (added != NO_ERROR) {
    fprintf(stderr, "sim-binder-service: the service manager refused '%s' (status %d)\n", argv[1], (int)added);
    return 3;
  }
  ps->startThreadPool();
  // The main thread serves calls too, which keeps the process alive.
  IPCThreadState::self()->joinThreadPool(true);
  return 0;
}
