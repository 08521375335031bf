#pragma once
// The binder service "qvr.wfd.source" of wfdsourced.
#include <binder/Binder.h>

namespace android {

enum {
  WFD_TX_SET_CLIENT = 1000,
  WFD_TX_WRITE_AUDIO_INFO = 1001,
  WFD_TX_WRITE_VIDEO_FRAME_INFO = 1002,
  WFD_TX_WRITE_VIDEO_FRAME = 1003,
  WFD_TX_WRITE_AUDIO_FRAME = 1004,
  WFD_TX_WRITE_SUBTITLE_FRAME = 1005,
  WFD_TX_WRITE_TRS_STREAM = 1006,
  WFD_TX_TRS_PREPARE = 1007,
};

class WfdSourceService : public BBinder {
 public:
  // Resets the session, raises the clocks and starts the RTSP thread; once
  // it returns, the RTSP port listens, or serving() says it never will.
  WfdSourceService();
  bool serving() const { return mServing; }

 protected:
  ~WfdSourceService() override;
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

 private:
  int32_t mClientPid = 0;
  sp<IBinder> mClient;
  bool mServing = false;
};

int register_wfd_source_service();

}  // namespace android
