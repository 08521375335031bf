#pragma once
#include <binder/IBinder.h>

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
  kLastCode = kWriteToFd,
  kPingValue = 500,
  kCallbackCode = 600,
};
