#pragma once
// The vendor-extension adapter: registers the vendor-extension endpoint,
// sends what the application side appended to the outgoing shared buffer,
// and puts the phone's messages into the incoming one.
#include <aap/aap_configurations.h>
#include <aap/aap_shared_buffers.h>
#include <aap/aap_vec_endpoint.h>
#include <omra_osal.h>

#include <cstdint>

#include <proj/callbacks.h>
#include <proj/receiver.h>
#include <proj/shared_ptr.h>

// Implemented by the session; slots in this order.
class AAPVECInterfaceCb {
 public:
  virtual ~AAPVECInterfaceCb() = default;
  virtual int vec_data_available_cb() = 0;
};

class AAPVECCallbacks : public proj::IVendorExtensionCallbacks {
 public:
  explicit AAPVECCallbacks(AAPVECInterfaceCb* callbacks) : mCallbacks(callbacks) {}
  // Appends the message to the incoming buffer and tells the session; -1
  // when there is no buffer or the message does not fit.
  int dataAvailable(uint8_t* data, uint32_t length) override;
  // The incoming buffer (kAapVecBufferSize bytes) and its semaphore.
  int init(uint32_t* incoming, OMRA_SemHandle sem);

 private:
  AAPVECInterfaceCb* mCallbacks;
  uint32_t* mIncoming = nullptr;
  OMRA_SemHandle mIncomingSem = -1;
};

class AAPVECInterface {
 public:
  AAPVECInterface(AAPConfigurations* configuration,
                  const proj::shared_ptr<proj::ProjReceiver>& receiver,
                  AAPVECInterfaceCb* callbacks);
  ~AAPVECInterface();
  AAPVECInterface(const AAPVECInterface&) = delete;
  AAPVECInterface& operator=(const AAPVECInterface&) = delete;

  int init();
  // Sends every pending record of the outgoing buffer and empties it.
  int send_vec_data();
  // Attach and release the two vendor-extension buffers; 0 or -1.
  int initialize_shared_memory();
  void deinitialize_shared_memory();

  proj::AAPVECEndpoint* endpoint() const { return mEndpoint; }
  bool initialised() const { return mInitialised; }

 private:
  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  bool mInitialised = false;
  uint32_t* mOutgoing = nullptr;
  OMRA_SemHandle mOutgoingSem = -1;
  uint32_t* mIncoming = nullptr;
  OMRA_SemHandle mIncomingSem = -1;
  proj::AAPVECEndpoint* mEndpoint = nullptr;
  AAPVECCallbacks* mCallbacks = nullptr;  // the endpoint shares it once init handed it over
  bool mCallbacksHandedOver = false;
  bool mAttached = false;
};
