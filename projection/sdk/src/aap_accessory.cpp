// The accessories: a reader thread per phone filling the ring, and the USB
// and Wi-Fi device operations beneath it.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <aap/aap_transport.h>
#include <aap/android_usb.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <omra_osal_status.h>

#include "sdk_log.h"

namespace aap {

namespace {
constexpr const char* kAccTag = "TRANS_ACC";
constexpr const char* kUsbTag = "TRANS_USB_ACC";
constexpr const char* kWifiTag = "TRANS_WIFI_ACC";
constexpr uint32_t kModule = kSdkTransportModule;
constexpr int kUsbReadTimeoutMs = 1200;
constexpr int kUsbWriteTimeoutMs = 500;
constexpr int kWifiSendWaitMs = 1000;
constexpr int64_t kFullRingWaitNs = 1000000000LL;
std::atomic<uint32_t> g_wifi_receive_timeout_ms{5000};

// Waits on sem until the seam's monotonic deadline.
int sem_wait_until(sem_t* sem, int64_t deadline_ns) {
  timespec ts{};
  ts.tv_sec = deadline_ns / 1000000000LL;
  ts.tv_nsec = deadline_ns % 1000000000LL;
  return hu_sem_timedwait_cancellable(sem, CLOCK_MONOTONIC, &ts);
}

void sem_wait_retry(sem_t* sem, bool* failed) {
  while (sem_wait(sem) != 0) {
    if (errno != EINTR) {
      *failed = true;
      return;
    }
  }
}
}  // namespace

// ------------------------------------------------------------------ Accessory

Accessory::Accessory(AAP_TransStatusCb status_cb, void* cb_context, const AAP_TransConfig* config)
    : status_cb_(status_cb), cb_context_(cb_context) {
  // Short of memory nothing of a half-built accessory stays.
  try {
    ring_ = new proj::CircularBuffer(static_cast<int>(kRingSize));
    if (config != nullptr) {
      trans_config_ = new AAP_TransConfig;
      memcpy(trans_config_, config, sizeof *config);
    }
  } catch (const std::bad_alloc&) {
    delete ring_;
    throw;
  }
  if (sem_init(&data_sem_, 0, 0) != 0) {
    SDK_LOG(1, kModule, kAccTag, "Couldn't create the semaphore for CircularBuffer ");
    sems_ok_ = false;
  }
  if (sem_init(&space_sem_, 0, 0) != 0) {
    SDK_LOG(1, kModule, kAccTag, "Couldn't create the semaphore for FullBuffSem");
    sems_ok_ = false;
  }
}

Accessory::~Accessory() {
  if (running_.load() || isRunning()) aap_stop();
  delete ring_;
  sem_destroy(&data_sem_);
  sem_destroy(&space_sem_);
  delete trans_config_;
}

void Accessory::report_status(AAP_TransDevStatusType status) {
  if (status_cb_ != nullptr && trans_config_ != nullptr)
    status_cb_(&trans_config_->device, status, cb_context_);
}

uint32_t Accessory::ring_count() {
  proj::Autolock l(lock_);
  return ring_count_;
}

bool Accessory::start_transport_reader_thread() {
  running_.store(true);
  if (!start()) {
    running_.store(false);
    SDK_LOG(1, kModule, kAccTag, "Failed to create Transport Reader thread");
    return false;
  }
  setName("THREAD_201");
  set_thread_prio(id(), 0);
  SDK_LOG(3, kModule, kAccTag, "Transport Reader thread created");
  return true;
}

void Accessory::set_thread_prio(pthread_t thread, int index) {
  if (trans_config_ == nullptr || index < 0 || index > 2) {
    SDK_LOG(1, kModule, kAccTag, "Invalid transport configuration");
    return;
  }
  const AAP_ThreadConfig& c = trans_config_->threads[index];
  if (c.priority_set == 1) {
    SDK_LOG(3, kModule, kAccTag, "Setting thread priority to %d, Policy %d", c.priority,
            (int)c.policy);
    int policy = static_cast<int>(c.policy);
    if (policy != 1 && policy != 2) {
      SDK_LOG(1, kModule, kAccTag, "Wrong scheduling policy is set %d for thread :", policy);
      policy = 0;
    }
    OMRA_Status s = omra_osal_thread_set_real_time_priority(thread, c.priority, policy);
    if (s != OMRA_SUCCESS) SDK_LOG(1, kModule, kAccTag, "Failed to set thread priority.uiStatus=%u", s);
  }
  if (c.affinity_set == 1) {
    SDK_LOG(3, kModule, kAccTag, "Setting thread affinity to %d", c.affinity);
    OMRA_Status s = omra_osal_thread_set_affinity(thread, static_cast<OMRA_UINT32>(c.affinity));
    if (s != OMRA_SUCCESS) SDK_LOG(1, kModule, kAccTag, "Failed to set thread affinity %u (%s)", s,
                                  omra_status_name(s));
  }
}

void Accessory::run() {
  if (ring_ == nullptr) {
    SDK_LOG(1, kModule, kAccTag, "Ring buffer is not yet allocated");
    return;
  }
  auto* chunk = static_cast<uint8_t*>(calloc(1, kReadChunk));
  if (chunk == nullptr) {
    SDK_LOG(1, kModule, kAccTag, "Memory allocation failed");
    return;
  }
  bool stop = false;
  while (running_.load() && !stop) {
    uint32_t count = 0;
    if (!read_from_transport(chunk, kReadChunk, &count)) {
      SDK_LOG(1, kModule, kAccTag, "Error when reading bytes from transport");
      break;
    }
    uint32_t done = 0;
    // A stop without abort (the accessory never fed a receiver) must not
    // leave the producer waiting on a full ring for ever.
    while (done < count && !stop && running_.load()) {
      lock_.lock();
      bool was_empty = ring_->used() == 0;
      uint32_t put = ring_->put(chunk + done, count - done);
      done += put;
      if (was_empty && put > 0 && reader_waiting_) {
        if (sem_post(&data_sem_) != 0) SDK_LOG(1, kModule, kAccTag, "Semaphore post failed");
        reader_waiting_ = false;
      }
      ring_count_ += put;
      if (ring_count_ >= kRingSize && !aborted_ && running_.load()) {
        writer_waiting_ = true;
        int64_t deadline = hu_clock_monotonic_ns() + kFullRingWaitNs;
        lock_.unlock();
        int r;
        do {
          r = sem_wait_until(&space_sem_, deadline);
        } while (r == EINTR);
        if (r == ETIMEDOUT)
          SDK_LOG(2, kModule, kAccTag, "Timeout occurred. GR thread is not consuming data");
        lock_.lock();
        writer_waiting_ = false;
      }
      stop = aborted_;
      lock_.unlock();
    }
    proj::Autolock l(lock_);
    if (aborted_) stop = true;
  }
  free(chunk);
  SDK_LOG(3, kModule, kAccTag, "Transport Reader thread is stopped");
}

int32_t Accessory::read_from_circ_buf(uint8_t* buffer, uint32_t length) {
  if (ring_ == nullptr) return 0;
  uint32_t got = 0;
  while (got < length) {
    lock_.lock();
    if (ring_->used() == 0 && !aborted_) {
      reader_waiting_ = true;
      lock_.unlock();
      bool failed = false;
      sem_wait_retry(&data_sem_, &failed);
      if (failed) SDK_LOG(1, kModule, kAccTag, "Semaphore wait failed");
      lock_.lock();
    }
    bool aborted = aborted_;
    bool was_full = ring_count_ >= kRingSize;
    uint32_t n = ring_->get(buffer + got, length - got);
    got += n;
    ring_count_ = ring_count_ >= n ? ring_count_ - n : 0;
    if ((was_full && n > 0) || writer_waiting_) {
      if (sem_post(&space_sem_) != 0) SDK_LOG(1, kModule, kAccTag, "Semaphore post failed");
      writer_waiting_ = false;
    }
    lock_.unlock();
    if (aborted) return -1;
  }
  return static_cast<int32_t>(got);
}

void Accessory::abort_reads() {
  proj::Autolock l(lock_);
  aborted_ = true;
  if (sem_post(&data_sem_) != 0) SDK_LOG(1, kModule, kAccTag, "Semaphore post failed");
  if (sem_post(&space_sem_) != 0) SDK_LOG(1, kModule, kAccTag, "Semaphore post failed");
}

void Accessory::aap_stop() {
  SDK_LOG(3, kModule, kAccTag, "Stopping the Transport reader thread");
  running_.store(false);
  tranport_resource_cleanup();
  {
    // A producer waiting on a full ring must not hold the join up.
    proj::Autolock l(lock_);
    if (writer_waiting_) sem_post(&space_sem_);
  }
  if (!isRunning() || join())
    SDK_LOG(3, kModule, kAccTag, "Transport reader thread stopped");
  else
    SDK_LOG(1, kModule, kAccTag, "Failed to join Transport reader thread");
}

// --------------------------------------------------------------- USBAccessory

USBAccessory::USBAccessory(AAP_TransStatusCb status_cb, void* cb_context,
                           const AAP_TransConfig* config)
    : Accessory(status_cb, cb_context, config) {}

USBAccessory::~USBAccessory() {
  // The reader must be gone before the device is released.
  if (running_.load() || isRunning()) aap_stop();
  if (trans_config_ != nullptr && configured_) {
    android_usb_release_interface(trans_config_->device.serial);
    android_usb_close(trans_config_->device.serial);
  }
}

int32_t USBAccessory::prepare_device() {
  if (trans_config_ == nullptr) {
    SDK_LOG(1, kModule, kUsbTag, "Invalid transport configuration");
    return -1;
  }
  if (android_usb_check_aoa_mode_with_serial_id(trans_config_->device.serial) != 1) {
    SDK_LOG(1, kModule, kUsbTag, "Device is not in AOAP mode");
    return AAP_TRANS_NOT_AOA;
  }
  SDK_LOG(3, kModule, kUsbTag, "Device is in AOAP mode");
  return configure_aoa_device(&trans_config_->device) ? AAP_TRANS_DEVICE_READY : -1;
}

bool USBAccessory::configure_aoa_device(const AAP_TransDeviceInfo* device) {
  bool ok = false;
  if (running_.load()) {
    SDK_LOG(1, kModule, kUsbTag, "Already a device is attached");
  } else if (device == nullptr) {
    SDK_LOG(1, kModule, kUsbTag, "Device info is NULL");
  } else if (android_usb_configure_aoa_device(device->serial) != 0) {
    SDK_LOG(1, kModule, kUsbTag, "Unable to configure AOA device");
  } else {
    SDK_LOG(3, kModule, kUsbTag, "AOA device configured Successfully");
    configured_ = true;
    ok = true;
  }
  proj::Autolock l(lock_);
  aborted_ = false;
  return ok;
}

bool USBAccessory::is_aoap_supported(void*, const AAP_TransDeviceInfo* device) {
  if (device != nullptr && android_usb_check_aoa_mode_with_serial_id(device->serial) == 1) {
    SDK_LOG(3, kModule, kUsbTag, "Device is in AOAP mode for switching dev");
    return true;
  }
  SDK_LOG(3, kModule, kUsbTag, "Device is not in AOAP mode for switching dev");
  return false;
}

bool USBAccessory::is_device_in_acc_mode(const AAP_TransDeviceInfo* device) {
  if (device == nullptr || device->vendor_id != 0x18D1) return false;
  switch (device->product_id) {
    case 0x2D00:
    case 0x2D01:
    case 0x2D04:
    case 0x2D05:
      return true;
    default:
      return false;
  }
}

bool USBAccessory::read_from_transport(uint8_t* buffer, uint32_t length, uint32_t* count) {
  errno = 0;
  int32_t r = android_usb_bulk_transfer_read(buffer, static_cast<int32_t>(length), kUsbReadTimeoutMs);
  if (r >= 0) {
    *count = static_cast<uint32_t>(r);
    return true;
  }
  if (errno == ETIMEDOUT) return true;
  if (status_cb_ != nullptr && trans_config_ != nullptr) {
    SDK_LOG(2, kModule, kUsbTag, "Sending USB error callback for read error");
    report_status(AAP_TRANS_USB_RW_ERROR);
  }
  return false;
}

bool USBAccessory::write_to_transport(const uint8_t* buffer, uint32_t length, uint32_t* count) {
  errno = 0;
  int32_t r = android_usb_bulk_transfer_write(buffer, static_cast<int32_t>(length), kUsbWriteTimeoutMs);
  if (r >= 0) {
    *count = static_cast<uint32_t>(r);
    return true;
  }
  if (errno == ETIMEDOUT) {
    SDK_LOG(2, kModule, kUsbTag, "Timeout on usb write");
    return true;
  }
  if (status_cb_ != nullptr && trans_config_ != nullptr) {
    SDK_LOG(2, kModule, kUsbTag, "Sending USB error callback for write error");
    report_status(AAP_TRANS_USB_RW_ERROR);
  }
  return false;
}

// -------------------------------------------------------------- WiFiAccessory

void WiFiAccessory::set_receive_timeout_ms(uint32_t ms) { g_wifi_receive_timeout_ms.store(ms); }
uint32_t WiFiAccessory::receive_timeout_ms() { return g_wifi_receive_timeout_ms.load(); }

WiFiAccessory::WiFiAccessory(AAP_TransStatusCb status_cb, void* cb_context,
                             const AAP_TransConfig* config, int socket_fd)
    : Accessory(status_cb, cb_context, config), socket_fd_(socket_fd) {}

WiFiAccessory::~WiFiAccessory() {
  if (running_.load() || isRunning()) aap_stop();
  tranport_resource_cleanup();
  // Closed only once no thread can use the descriptor any more.
  int fd = socket_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

int32_t WiFiAccessory::prepare_device() {
  int fd = socket_fd_.load();
  uint32_t ms = receive_timeout_ms();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    SDK_LOG(1, kModule, kWifiTag, "Setting read timeout for the socket is failed");
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    SDK_LOG(1, kModule, kWifiTag, "Setting TCP_NODELAY(disabling naggle algo) for the socket is failed");
    return -1;
  }
  return AAP_TRANS_DEVICE_READY;
}

bool WiFiAccessory::read_from_transport(uint8_t* buffer, uint32_t length, uint32_t* count) {
  if (buffer == nullptr || count == nullptr) {
    SDK_LOG(1, kModule, kWifiTag, "Invalid args. Buffer=%p, sizeout=%p", static_cast<void*>(buffer),
            static_cast<void*>(count));
    return false;
  }
  ssize_t n;
  do {
    n = ::recv(socket_fd_.load(), buffer, length, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *count = static_cast<uint32_t>(n);
    return true;
  }
  // 0 bytes: the phone closed the connection, a failure like any other.
  SDK_LOG(1, kModule, kWifiTag, "ERROR reading from socket");
  *count = 0;
  report_status(AAP_TRANS_WIFI_SOCKET_ERROR);
  return false;
}

bool WiFiAccessory::write_to_transport(const uint8_t* buffer, uint32_t length, uint32_t* count) {
  if (buffer == nullptr || count == nullptr) {
    SDK_LOG(1, kModule, kWifiTag, "Invalid args. Buffer=%p, sizeout=%p",
            static_cast<const void*>(buffer), static_cast<void*>(count));
    return false;
  }
  *count = 0;
  int fd = socket_fd_.load();
  pollfd p{fd, POLLOUT, 0};
  int r = hu_dev_poll(&p, 1, kWifiSendWaitMs);
  if (r == 0) {
    SDK_LOG(2, kModule, kWifiTag, "Timed Out while waiting to send data!");
    return true;
  }
  if (r < 0 || (p.revents & POLLNVAL)) {
    SDK_LOG(2, kModule, kWifiTag, "Waiting on send() failed, fd may not bevalid");
    return false;
  }
  ssize_t n = ::send(fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    SDK_LOG(1, kModule, kWifiTag, "ERROR while writing to socket with error=%#x", errno);
    report_status(AAP_TRANS_WIFI_SOCKET_ERROR);
    return false;
  }
  *count = static_cast<uint32_t>(n);
  return true;
}

void WiFiAccessory::tranport_resource_cleanup() {
  int fd = socket_fd_.load();
  if (fd >= 0 && !shut_.exchange(true)) {
    SDK_LOG(3, kModule, kWifiTag, "Closing socket %d", fd);
    // Shut, not closed: a receive still blocked on the reader thread wakes,
    // and the number cannot be reused under it. The destructor closes it.
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace aap
