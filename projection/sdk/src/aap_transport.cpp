// The transport front the session owns, and the receiver's transport on top
// of an accessory.
#include <unistd.h>

#include <cstring>
#include <new>

#include <aap/aap_transport.h>
#include <aap/aap_util.h>
#include <aap/android_usb.h>
#include <proj/receiver.h>

#include "sdk_log.h"

namespace {
// Connects a projection receiver to a phone over USB or Wi-Fi. Starting a session creates the
// accessory for the device type, prepares it, and then puts a transport on top whose reads and
// writes go through that accessory. Both the front object and the transport hold a reference to
// the accessory, and teardown runs the other way round, transport first. The TCP listener belongs
// to the front object and outlives single sessions, so a phone can connect before a start or
// during a device switch. Status and connection events reach the owner through static callbacks
// that carry the object as context.
constexpr const char* kIfaceTag = "TRANS_IFACE";
constexpr const char* kMgrTag = "TRANS_MGR";
constexpr uint32_t kModule = kSdkTransportModule;
}  // namespace

// Both text fields are copied whatever the type, but vendor and product ids only for USB. With an
// unknown type the output's type stays zero from the memset, and the caller learns of it only
// through the log.
void aap_trans_device_info_from(const AAP_DeviceInfo* in, AAP_TransDeviceInfo* out) {
  memset(out, 0, sizeof *out);
  static_assert(sizeof out->serial == sizeof in->serial, "serial sizes");
  static_assert(sizeof out->device_name == sizeof in->device_name, "name sizes");
  memcpy(out->serial, in->serial, sizeof out->serial);
  aap_util_text_end(out->serial, sizeof out->serial);
  memcpy(out->device_name, in->device_name, sizeof out->device_name);
  aap_util_text_end(out->device_name, sizeof out->device_name);
  if (in->device_type == AAP_TRANS_DEV_USB) {
    out->vendor_id = in->vendor_id;
    out->product_id = in->product_id;
    out->device_type = in->device_type;
  } else if (in->device_type == AAP_TRANS_DEV_WIFI) {
    out->device_type = in->device_type;
    SDK_LOG(3, kModule, kIfaceTag, "WiFi device");
  } else {
    SDK_LOG(1, kModule, kIfaceTag, "Invalid device type %d", (int)in->device_type);
  }
}

namespace aap {

// --------------------------------------------------------------- AAPTransport

AAPTransport::AAPTransport(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                           const proj::shared_ptr<Accessory>& accessory)
    : proj::Transport(receiver), accessory_(accessory) {}

// The threads are stopped before the accessory reference is dropped, because read and write go
// through it.
AAPTransport::~AAPTransport() {
  stop_transport();
  accessory_.reset();
}

void AAPTransport::abortReads() {
  if (!accessory_) return;
  accessory_->abort_reads();
  accessory_->tranport_resource_cleanup();
}

// Bytes read are returned as they are. An empty result of 0 becomes -2, so the caller can tell it
// from a real failure, which is -1.
int AAPTransport::read(uint8_t* buffer, size_t length) {
  if (!accessory_) {
    SDK_LOG(1, kModule, kMgrTag, "Accessory is obj is not yet initialized");
    return -1;
  }
  int32_t r = accessory_->read_from_circ_buf(buffer, static_cast<uint32_t>(length));
  if (r > 0) return r;
  if (r == 0) return -2;
  SDK_LOG(1, kModule, kMgrTag, "Circular buffer returned %d", r);
  return -1;
}

// A refused write is fatal and gives -1, while an accepted one that moved no bytes gives -2.
// Otherwise the count written is returned, and it is the accessory's count rather than the length
// asked for.
int AAPTransport::write(const uint8_t* buffer, size_t length) {
  uint32_t written = 0;
  if (!accessory_ || !accessory_->write_to_transport(buffer, static_cast<uint32_t>(length), &written)) {
    SDK_LOG(1, kModule, kMgrTag, "Fatal Error Occurred in writing data over tranport.");
    return -1;
  }
  if (written == 0) {
    SDK_LOG(4, kModule, kMgrTag, "NonFatal Error Occured");
    return -2;
  }
  return static_cast<int>(written);
}

int32_t AAPTransport::start_transport(const AAP_TransDeviceInfo* device) {
  if (device == nullptr || !accessory_) {
    SDK_LOG(1, kModule, kMgrTag, "Invalid device info %p or Accessory obj is not initialized ",
            static_cast<const void*>(device));
    return AAP_TRANS_INVALID;
  }
  // The accessory's reader starts before the receiver's threads, which read from its circular
  // buffer. If those threads then fail to start, the accessory is stopped again so that its reader
  // does not run on alone.
  if (!accessory_->start_transport_reader_thread()) return -1;
  if (!start()) {
    SDK_LOG(1, kModule, kMgrTag, "Failed to start the receiver's transport threads");
    accessory_->aap_stop();
    return -1;
  }
  readerThread().setName("THREAD_202");
  writerThread().setName("THREAD_203");
  accessory_->set_thread_prio(readerThread().id(), 1);
  accessory_->set_thread_prio(writerThread().id(), 2);
  SDK_LOG(3, kModule, kMgrTag, "Start_transport is successful.");
  return 0;
}

// Runs its steps once; the flag makes the destructor's call harmless after an explicit stop. The
// receiver's threads are asked to stop and waited for before the accessory they use is stopped.
int32_t AAPTransport::stop_transport() {
  if (stopped_) return 0;
  stopped_ = true;
  requestStop();
  waitForExit();
  if (accessory_) accessory_->aap_stop();
  return 0;
}

// ---------------------------------------------------------- AAPTransportIface

AAPTransportIface::AAPTransportIface(const char* ip_address, int port, AAP_TransStatusCb status_cb,
                                     AAP_TransTcpConnCb tcp_conn_cb, void* cb_context)
    : status_cb_(status_cb), tcp_conn_cb_(tcp_conn_cb), cb_context_(cb_context) {
  // Without an address no listener exists, and a later Wi-Fi start fails with -1 while USB
  // sessions still work.
  if (ip_address == nullptr || ip_address[0] == '\0') {
    SDK_LOG(2, kModule, kIfaceTag, "Not instantiating TCP server");
  } else {
    tcp_listener_ = proj::shared_ptr<TcpListener>(new TcpListener(ip_address, port, recv_tcp_conn, this));
  }
  int32_t r = android_usb_init();
  SDK_LOG(3, kModule, kIfaceTag, "USB initialization status is %d", r);
  // A USB failure is only logged, so the object stays usable for Wi-Fi.
  if (r != 0) SDK_LOG(1, kModule, kIfaceTag, "USB init failed");
}

// The session goes first, then the listener, whose accept thread calls back into this object, and
// USB last, once this object has let go of its accessory.
AAPTransportIface::~AAPTransportIface() {
  stop();
  tcp_listener_.reset();
  android_usb_exit();
}

// Returns 0 only when the transport's threads run. Failures before the transport exists leave none
// behind, whereas a failed transport start keeps both objects until stop or the destructor clears
// them.
int32_t AAPTransportIface::start(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                                 const AAP_TransConfig* config) {
  if (!receiver || config == nullptr) {
    SDK_LOG(1, kModule, kIfaceTag, "Invalid Input argument: poReceiver = %p,psTransConfig = %p",
            static_cast<void*>(receiver.get()), static_cast<const void*>(config));
    return AAP_TRANS_INVALID;
  }
  if (config->device.device_type == AAP_TRANS_DEV_USB) {
    accessory_ = proj::shared_ptr<Accessory>(new USBAccessory(trans_read_write_error, this, config));
    SDK_LOG(3, kModule, kIfaceTag, "Created USB accessory");
  } else if (config->device.device_type == AAP_TRANS_DEV_WIFI) {
    if (!tcp_listener_) {
      SDK_LOG(1, kModule, kIfaceTag, "Stack is not configured to start a Wi-Fi session");
      return -1;
    }
    // Taking the descriptor empties the listener's waiting places. If a later step fails, the
    // phone has to connect again before another Wi-Fi start can succeed.
    int fd = tcp_listener_->get_socket_fd();
    if (fd < 0) {
      SDK_LOG(1, kModule, kIfaceTag, "TCP connection is not yet established");
      return AAP_TRANS_NO_TCP_CONNECTION;
    }
    // The connection is the accessory's from here: short of memory for it,
    // it is closed (the start fails).
    WiFiAccessory* wifi = nullptr;
    try {
      wifi = new WiFiAccessory(trans_read_write_error, this, config, fd);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      throw;
    }
    accessory_ = proj::shared_ptr<Accessory>(wifi);
    SDK_LOG(3, kModule, kIfaceTag, "Created WiFi Accessory ");
  } else {
    SDK_LOG(1, kModule, kIfaceTag, "Invalid device type:: %d", (int)config->device.device_type);
    return -1;
  }
  int32_t r = accessory_->prepare_device();
  SDK_LOG(3, kModule, kIfaceTag, "return value from the prepare_device :: %x", r);
  // Two results mean success here, 0 and the device-ready code. Anything else goes back to the
  // caller unchanged.
  if (r != 0 && r != AAP_TRANS_DEVICE_READY) {
    SDK_LOG(1, kModule, kIfaceTag, "Failed to prepare_device. %d", r);
    accessory_.reset();
    return r;
  }
  transport_ = proj::shared_ptr<AAPTransport>(new AAPTransport(receiver, accessory_));
  r = transport_->start_transport(&config->device);
  if (r != 0) {
    SDK_LOG(1, kModule, kIfaceTag, "Failed to initialize transport manager ");
    return r;
  }
  return 0;
}

int32_t AAPTransportIface::stop() {
  // The transport's destructor ends its threads and stops the accessory, so it has to go before
  // this object's own accessory reference. With no session running both resets do nothing.
  transport_.reset();
  accessory_.reset();
  SDK_LOG(3, kModule, kIfaceTag, "Transport interface stopped successfully.");
  return 0;
}

// For Wi-Fi the answer is yes only while a connection kept for the switch is still alive, so
// user_switch_request has to come before the second phone connects.
bool AAPTransportIface::is_switch_possible(const AAP_TransDeviceInfo* device) {
  if (device == nullptr) {
    SDK_LOG(1, kModule, kIfaceTag, "Invalid device information");
    return false;
  }
  if (device->device_type == AAP_TRANS_DEV_USB) return USBAccessory::is_aoap_supported(this, device);
  if (device->device_type == AAP_TRANS_DEV_WIFI) {
    // Without a TCP server the restart could never get a connection.
    if (tcp_listener_ && tcp_listener_->is_switch_device_connected()) return true;
    SDK_LOG(1, kModule, kIfaceTag, "Device is not connected via TCP. User switch is not possible. ");
    return false;
  }
  SDK_LOG(1, kModule, kIfaceTag, "Invalid device type. %d", (int)device->device_type);
  return false;
}

int32_t AAPTransportIface::user_switch_request(AAP_TransDevType type) {
  if (type == AAP_TRANS_DEV_USB) return 0;
  if (type == AAP_TRANS_DEV_WIFI) {
    // Makes the listener keep the next accepted connection apart instead of closing it because
    // another phone already waits. The following start takes it if no live connection is waiting
    // in the ordinary place.
    if (tcp_listener_) tcp_listener_->accept_user_switch_connection();
    return 0;
  }
  SDK_LOG(1, kModule, kIfaceTag, "Invalid user switch request for device type. %d", (int)type);
  return -1;
}

// Runs on the listener's accept thread, after the new connection was stored and with the
// listener's lock free, so the owner's callback may query the listener. It must not destroy this
// object, since that would join the very thread it runs on.
void AAPTransportIface::recv_tcp_conn(void* context) {
  auto* self = static_cast<AAPTransportIface*>(context);
  if (self == nullptr) {
    SDK_LOG(1, kModule, kIfaceTag, "Transport interface obj is NULL");
    return;
  }
  if (self->tcp_conn_cb_ != nullptr) self->tcp_conn_cb_(self->cb_context_);
}

void AAPTransportIface::trans_read_write_error(AAP_TransDeviceInfo* device,
                                               AAP_TransDevStatusType status, void* context) {
  auto* self = static_cast<AAPTransportIface*>(context);
  if (self == nullptr) {
    SDK_LOG(1, kModule, kIfaceTag, "Transport interface obj is NULL");
    return;
  }
  if (self->status_cb_ != nullptr) self->status_cb_(device, status, self->cb_context_);
}

}  // namespace aap
