#pragma once
#include <binder/IBinder.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace android {

namespace hostbinder {
struct DeathWatch;
}

// A reference to an object living in another process (one per object per
// process). Transactions go over the local-socket transport.
class BpBinder : public IBinder {
 public:
  const String16& getInterfaceDescriptor() const override;
  bool isBinderAlive() const override;
  status_t pingBinder() override;
  status_t dump(int fd, const std::vector<String16>& args) override;
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;
  BpBinder* remoteBinder() override { return this; }
  status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                       uint32_t flags = 0) override;
  status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;
  // Marks the object dead and tells every linked recipient, once.
  void sendObituary();

  // State kept with this proxy (one per remote object per process) and
  // cleaned up with it, e.g. the mapping of a remote memory heap.
  typedef void (*object_cleanup_func)(const void* id, void* obj, void* cleanupCookie);
  void attachObject(const void* objectID, void* object, void* cleanupCookie,
                    object_cleanup_func func);
  void* findObject(const void* objectID) const;

  const std::string& endpoint() const { return mEndpoint; }
  uint64_t objectId() const { return mId; }

  // Transport use only.
  BpBinder(const std::string& endpoint, uint64_t id);

 protected:
  ~BpBinder() override;
  void onLastStrongRef(const void* id) override;

 private:
  std::string mEndpoint;
  uint64_t mId;
  mutable String16 mDescriptorCache;
  mutable bool mDescriptorKnown = false;
  mutable std::atomic<bool> mDead{false};
  struct Obituary {
    wp<DeathRecipient> recipient;
    void* cookie;
    uint32_t flags;
  };
  std::mutex mObitsLock;
  std::vector<Obituary> mObits;
  bool mObitsSent = false;
  std::shared_ptr<hostbinder::DeathWatch> mDeathWatch;  // on the owner while any recipient is linked
  struct Attached {
    const void* id;
    void* object;
    void* cookie;
    object_cleanup_func func;
  };
  mutable std::mutex mObjectsLock;
  std::vector<Attached> mAttached;
};

}  // namespace android
