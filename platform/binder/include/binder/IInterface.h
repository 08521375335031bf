/*
 * Connects typed interfaces to binder objects, so a caller uses the same class whether the object
 * is local or remote. interface_cast hands a binder to the asInterface that the macros generate,
 * which asks it for a local implementation and otherwise wraps it in a proxy. The way back is
 * onAsBinder, which gives the object itself on the serving side and the wrapped binder on the
 * proxy side.
 */
#pragma once
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/Parcel.h>

namespace android {

class IInterface : public virtual RefBase {
 public:
  IInterface() = default;
  static sp<IBinder> asBinder(const IInterface* iface);
  static sp<IBinder> asBinder(const sp<IInterface>& iface);

 protected:
  ~IInterface() override = default;
  virtual IBinder* onAsBinder() = 0;
};

template <typename INTERFACE>
inline sp<INTERFACE> interface_cast(const sp<IBinder>& obj) {
  return INTERFACE::asInterface(obj);
}

template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
 public:
  // Only an equal descriptor yields this object; on null, asInterface builds a proxy even over a
  // local binder.
  sp<IInterface> queryLocalInterface(const String16& descriptor) override {
    if (descriptor == INTERFACE::descriptor) return sp<IInterface>(static_cast<INTERFACE*>(this));
    return nullptr;
  }
  const String16& getInterfaceDescriptor() const override { return INTERFACE::descriptor; }

 protected:
  IBinder* onAsBinder() override { return this; }
};

template <typename INTERFACE>
class BpInterface : public INTERFACE {
 public:
  explicit BpInterface(const sp<IBinder>& remote) : mRemote(remote) {}

 protected:
  IBinder* remote() const { return mRemote.get(); }
  IBinder* onAsBinder() override { return mRemote.get(); }

 private:
  // Strong, so the binder lives as long as the proxy; remote() lends it as a raw pointer without
  // adding a reference.
  sp<IBinder> mRemote;
};

}  // namespace android

// Belongs in a public part of the class, since interface_cast calls asInterface from outside.
#define DECLARE_META_INTERFACE(INTERFACE)                                       \
  static const ::android::String16 descriptor;                                  \
  static ::android::sp<I##INTERFACE> asInterface(const ::android::sp<::android::IBinder>& obj); \
  virtual const ::android::String16& getInterfaceDescriptor() const;            \
  I##INTERFACE();                                                               \
  ~I##INTERFACE() override;

// INTERFACE is the name without its I: Memory defines the members of IMemory and needs a BpMemory
// that can be built from the binder. The static_cast is unchecked and relies on
// queryLocalInterface having matched the descriptor. Without a local match each call makes a new
// proxy, so two casts of one binder give different pointers.
#define IMPLEMENT_META_INTERFACE(INTERFACE, NAME)                               \
  const ::android::String16 I##INTERFACE::descriptor(NAME);                     \
  const ::android::String16& I##INTERFACE::getInterfaceDescriptor() const {     \
    return I##INTERFACE::descriptor;                                            \
  }                                                                             \
  ::android::sp<I##INTERFACE> I##INTERFACE::asInterface(                        \
      const ::android::sp<::android::IBinder>& obj) {                           \
    ::android::sp<I##INTERFACE> intr;                                           \
    if (obj != nullptr) {                                                       \
      ::android::sp<::android::IInterface> local =                              \
          obj->queryLocalInterface(I##INTERFACE::descriptor);                   \
      intr = static_cast<I##INTERFACE*>(local.get());                           \
      if (intr == nullptr) intr = new Bp##INTERFACE(obj);                       \
    }                                                                           \
    return intr;                                                                \
  }                                                                             \
  I##INTERFACE::I##INTERFACE() {}                                               \
  I##INTERFACE::~I##INTERFACE() {}

// Returns from the function it is used in, which must be a non-static member returning status_t.
#define CHECK_INTERFACE(interface, data, reply) \
  if (!(data).checkInterface(this)) {           \
    return PERMISSION_DENIED;                   \
  }
