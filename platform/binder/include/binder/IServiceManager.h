#pragma once
#include <binder/IInterface.h>
#include <utils/Vector.h>

namespace android {

// The registry of named services ("servicemanager" on "/dev/binder" under
// the path root). A name dies with the process that added it.
class IServiceManager : public virtual RefBase {
 public:
  // Waits for a late service: five tries a second apart (clock seam).
  virtual sp<IBinder> getService(const String16& name) const = 0;
  // Does not wait.
  virtual sp<IBinder> checkService(const String16& name) const = 0;
  virtual status_t addService(const String16& name, const sp<IBinder>& service,
                              bool allowIsolated = false) = 0;
  virtual Vector<String16> listServices() = 0;
};

sp<IServiceManager> defaultServiceManager();

template <typename INTERFACE>
status_t getService(const String16& name, sp<INTERFACE>* outService) {
  sp<IBinder> b = defaultServiceManager()->getService(name);
  *outService = interface_cast<INTERFACE>(b);
  return *outService != nullptr ? NO_ERROR : NAME_NOT_FOUND;
}

}  // namespace android
