#pragma once
#include <binder/IBinder.h>

namespace android {

// A local binder object. Subclasses answer transactions in onTransact; the
// default answers ping, interface and dump, and UNKNOWN_TRANSACTION else.
class BBinder : public IBinder {
 public:
  BBinder();

  const String16& getInterfaceDescriptor() const override;
  bool isBinderAlive() const override { return true; }
  status_t pingBinder() override { return NO_ERROR; }
  status_t dump(int fd, const std::vector<String16>& args) override;
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;
  BBinder* localBinder() override { return this; }

 protected:
  ~BBinder() override;
  virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags = 0);
};

}  // namespace android
