/*
 * Transaction codes shared by the echo service and its callers, with a callback object whose
 * doubled answer proves that a call went back into the client.
 */
#pragma once
#include <binder/Binder.h>
#include <binder/Parcel.h>

#include <atomic>

constexpr const char* kEchoDescriptor = "test.IEcho";
enum : uint32_t {
  kEcho = android::IBinder::FIRST_CALL_TRANSACTION,
  kCaller,
  kWriteMemory,
  kCallBack,
  kGetMemory,
  kMakeObject,
  kLiveObjects,
  kWriteToFd,
  // Echo's range check ends here: a code added after kWriteToFd must move it.
  kLastCode = kWriteToFd,
  kPingValue = 500,
  kCallbackCode = 600,
};

// An object of a client that a service calls back: it doubles the number.
struct Callback : public android::BBinder {
  std::atomic<int> calls{0};
  android::status_t onTransact(uint32_t code, const android::Parcel& d, android::Parcel* r, uint32_t f) override {
    if (code != kCallbackCode) return BBinder::onTransact(code, d, r, f);
    calls++;
    r->writeInt32(d.readInt32() * 2);
    return android::NO_ERROR;
  }
};
