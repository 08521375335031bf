#pragma once
// Binder objects: references that cross processes, with transactions on them.
#include <stdint.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

#include <vector>

namespace android {

class BBinder;
class BpBinder;
class IInterface;
class Parcel;

class IBinder : public virtual RefBase {
 public:
  enum {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
    PING_TRANSACTION = ('_' << 24) | ('P' << 16) | ('N' << 8) | 'G',
    DUMP_TRANSACTION = ('_' << 24) | ('D' << 16) | ('M' << 8) | 'P',
    INTERFACE_TRANSACTION = ('_' << 24) | ('N' << 16) | ('T' << 8) | 'F',
    FLAG_ONEWAY = 0x00000001,
  };

  virtual const String16& getInterfaceDescriptor() const = 0;
  virtual bool isBinderAlive() const = 0;
  virtual status_t pingBinder() = 0;
  virtual status_t dump(int fd, const std::vector<String16>& args) = 0;
  virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags = 0) = 0;
  virtual sp<IInterface> queryLocalInterface(const String16& descriptor);

  // Told once when the process that owns a remote object is gone.
  class DeathRecipient : public virtual RefBase {
   public:
    virtual void binderDied(const wp<IBinder>& who) = 0;
  };
  // Only a proxy can be linked: a local object answers INVALID_OPERATION.
  // The recipient is held weakly; an object already gone gives DEAD_OBJECT.
  virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                               uint32_t flags = 0);
  virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr);

  virtual BBinder* localBinder() { return nullptr; }
  virtual BpBinder* remoteBinder() { return nullptr; }

 protected:
  IBinder() = default;
  ~IBinder() override = default;
};

}  // namespace android
