#pragma once
// Connection to the OMX service.
#include <media/IOMX.h>

namespace android {

class OMXClient {
 public:
  OMXClient() = default;
  status_t connect();
  void disconnect();
  sp<IOMX> interface() { return mOMX; }

 private:
  sp<IOMX> mOMX;
};

}  // namespace android
