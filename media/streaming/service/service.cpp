// The binder service of wfdsourced and the clock control it raises.
#define LOG_TAG "WFD_Source"
#include "wfd_service.h"

#include <binder/IMemory.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <hu/devfile.h>
#include <hu/peercheck.h>
#include <log/log.h>

#include "wfd_session.h"

namespace wfd {

// Opens the clock device for a single ioctl, 115 to switch the maximum clock on and 114 to switch
// it off, then closes it. A failed open is logged and ends the call, so a caller such as
// initialize_wfd_source goes on without the clock change.
void set_wfd_max_clock(bool on) {
  int fd = hu_dev_open("/dev/clockctrl", O_WRONLY);
  if (fd < 0) {
    ALOGE("QVR_WFD_SoU:clockctrl open error!! %d\n", fd);
    return;
  }
  ALOGI(on ? "QVR_WFD_SOU:QVR_CLOCKCTRL_WFD_MAX_CLOCK_ENABLE" : "QVR_WFD_SOU:QVR_CLOCKCTRL_WFD_MAX_CLOCK_DISABLE");
  hu_dev_ioctl(fd, on ? 115 : 114, 0);
  hu_dev_close(fd);
}

}  // namespace wfd

namespace android {

namespace {

constexpr const char* kAllowedUidsProperty = "wfdsourced.allowed_uids";

bool caller_allowed(uint32_t code) {
  // Binder keeps the caller's uid per thread, so this has to run on the thread that handles the
  // transaction. The property is read again on each call, so a changed list counts from the next
  // transaction on.
  uid_t uid = IPCThreadState::self()->getCallingUid();
  char list[PROPERTY_VALUE_MAX];
  property_get(kAllowedUidsProperty, list, "");
  if (hu_uid_allowed(uid, list)) return true;
  ALOGW("transaction %u refused: uid %u is not allowed", code, static_cast<unsigned>(uid));
  return false;
}

}  // namespace

WfdSourceService::WfdSourceService() {
  // The session is reset before the RTSP thread starts, because the reset also clears that
  // thread's run flag. The wait is reached just when the start returned 1.
  wfd::initialize_wfd_source();
  mServing = wfd::start_rtsp_handler() == 1 && wfd::wait_rtsp_listening();
}

WfdSourceService::~WfdSourceService() { mClient.clear(); }

status_t WfdSourceService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
  switch (code) {
    case WFD_TX_SET_CLIENT: {
      if (!caller_allowed(code)) {
        reply->writeInt32(1);
        return NO_ERROR;
      }
      mClientPid = data.readInt32();
      ALOGI("Set Process ID: %d", mClientPid);
      mClient = data.readStrongBinder();
      reply->writeInt32(0);
      return NO_ERROR;
    }
    case WFD_TX_WRITE_AUDIO_FRAME: {
      if (!caller_allowed(code)) {
        reply->writeInt32(1);
        return NO_ERROR;
      }
      // The reads follow the order of the values in the parcel: length, memory, stamp.
      int32_t length = data.readInt32();
      sp<IMemory> mem = interface_cast<IMemory>(data.readStrongBinder());
      int32_t stamp = data.readInt32();
      void* p = mem != nullptr ? mem->pointer() : nullptr;
      // mem->size() is reached only once p, and with it mem, is known to be set. A length of 4096
      // on 2048 bytes of memory is refused, while a length of 0 passes.
      if (p == nullptr || length < 0 || static_cast<size_t>(length) > mem->size()) {
        ALOGE("audio frame refused: length %d, memory of %zu bytes", length,
              mem != nullptr ? mem->size() : static_cast<size_t>(0));
        reply->writeInt32(1);
        return NO_ERROR;
      }
      QVR_WFD_SOURCE_WriteAudioFrame(p, length, stamp);
      reply->writeInt32(0);
      return NO_ERROR;
    }
    default:
      return BBinder::onTransact(code, data, reply, flags);
  }
}

int register_wfd_source_service() {
  sp<WfdSourceService> service = new WfdSourceService();
  // Registered, it would be reached by clients while no sink can reach it.
  if (!service->serving()) {
    ALOGE("RTSP port %d not listened on: qvr.wfd.source not registered", wfd::kRtspPort);
    return NO_INIT;
  }
  status_t r = defaultServiceManager()->addService(String16("qvr.wfd.source"), service, false);
  ALOGI("WiFi Display Source service r = %d\n", r);
  return r;
}

}  // namespace android
