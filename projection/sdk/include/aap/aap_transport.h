#pragma once
// Byte pipes to the phone: the USB accessory link and TCP connections from
// the head unit's TCP server, the ring between the link's reader thread and
// the receiver, and the transport front the session owns.
#include <aap/aap_types.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include <proj/kit.h>
#include <proj/shared_ptr.h>
#include <proj/transport.h>

namespace proj {
class ProjReceiver;
}

typedef uint32_t AAP_TransDevType;
enum { AAP_TRANS_DEV_USB = 1, AAP_TRANS_DEV_WIFI = 2 };

typedef uint32_t AAP_TransDevStatusType;
enum { AAP_TRANS_USB_RW_ERROR = 0x100, AAP_TRANS_WIFI_SOCKET_ERROR = 0x101 };

// Results of the transport's set-up.
enum : int32_t {
  AAP_TRANS_INVALID = 0x101,
  AAP_TRANS_NOT_AOA = 0x127,
  AAP_TRANS_NO_TCP_CONNECTION = 0x128,
  AAP_TRANS_DEVICE_READY = 0x500,
};

typedef struct AAP_TransDeviceInfo {
  uint16_t vendor_id;
  uint16_t product_id;
  char device_name[64];
  char serial[64];
  uint32_t device_type;
} AAP_TransDeviceInfo;

// Thread configurations: "THREAD_201" accessory reader, "THREAD_202"
// receiver reader, "THREAD_203" receiver writer.
typedef struct AAP_TransConfig {
  AAP_TransDeviceInfo device;
  AAP_ThreadConfig threads[3];
} AAP_TransConfig;

typedef void (*AAP_TransStatusCb)(AAP_TransDeviceInfo* device, AAP_TransDevStatusType status,
                                  void* context);
typedef void (*AAP_TransTcpConnCb)(void* context);

// Session record to transport record; an unknown type leaves the type 0.
void aap_trans_device_info_from(const AAP_DeviceInfo* in, AAP_TransDeviceInfo* out);

namespace aap {

constexpr uint32_t kRingSize = 0x28000;  // ten read chunks
constexpr uint32_t kReadChunk = 16384;

// Accepts the phones of wireless projection on "THREAD_204" and keeps the
// accepted connection until a session start takes it.
class TcpListener : public proj::Thread {
 public:
  TcpListener(const char* ip_address, int port, AAP_TransTcpConnCb conn_cb, void* cb_context);
  ~TcpListener() override;

  int init();
  void deinit();
  void update_fd(int fd);
  int get_socket_fd();
  bool is_switch_device_connected();
  void accept_user_switch_connection();
  // The port actually bound (port 0 binds any free one); -1 without socket.
  int bound_port() const;
  bool accepting() const { return thread_started_.load() && keep_running_.load(); }

 protected:
  void run() override;

 private:
  static bool alive(int fd);

  std::atomic<bool> keep_running_{true};
  std::atomic<int> server_fd_{-1};
  char ip_address_[128] = {};
  int port_ = 0;
  int in_use_fd_ = -1;
  int switch_fd_ = -1;
  bool switch_pending_ = false;
  proj::ProjMutex lock_;
  std::atomic<bool> thread_started_{false};
  int wake_fd_ = -1;  // eventfd that ends the accept wait
  AAP_TransTcpConnCb conn_cb_;
  void* cb_context_;
};

// One phone's byte pipe: a reader thread "THREAD_201" fills the ring in
// 16 KB chunks; the receiver's reader takes bytes out of it.
class Accessory : public proj::Thread {
 public:
  Accessory(AAP_TransStatusCb status_cb, void* cb_context, const AAP_TransConfig* config);
  ~Accessory() override;

  virtual int32_t prepare_device() = 0;
  // True: carry on (count may be 0 after a time-out); false: the device failed.
  virtual bool read_from_transport(uint8_t* buffer, uint32_t length, uint32_t* count) = 0;
  virtual bool write_to_transport(const uint8_t* buffer, uint32_t length, uint32_t* count) = 0;
  virtual void tranport_resource_cleanup() {}

  bool start_transport_reader_thread();
  int32_t read_from_circ_buf(uint8_t* buffer, uint32_t length);
  void abort_reads();
  void aap_stop();
  void set_thread_prio(pthread_t thread, int index);
  uint32_t ring_count();
  const AAP_TransConfig* trans_config() const { return trans_config_; }

 protected:
  void run() override;
  void report_status(AAP_TransDevStatusType status);

  proj::CircularBuffer* ring_ = nullptr;
  sem_t data_sem_;
  uint32_t ring_count_ = 0;
  bool reader_waiting_ = false;
  bool writer_waiting_ = false;
  sem_t space_sem_;
  AAP_TransConfig* trans_config_ = nullptr;
  std::atomic<bool> running_{false};
  proj::ProjMutex lock_;
  bool aborted_ = false;
  AAP_TransStatusCb status_cb_;
  void* cb_context_;
  bool sems_ok_ = true;
};

class USBAccessory : public Accessory {
 public:
  USBAccessory(AAP_TransStatusCb status_cb, void* cb_context, const AAP_TransConfig* config);
  ~USBAccessory() override;

  int32_t prepare_device() override;
  bool read_from_transport(uint8_t* buffer, uint32_t length, uint32_t* count) override;
  bool write_to_transport(const uint8_t* buffer, uint32_t length, uint32_t* count) override;
  bool configure_aoa_device(const AAP_TransDeviceInfo* device);
  static bool is_aoap_supported(void* context, const AAP_TransDeviceInfo* device);
  static bool is_device_in_acc_mode(const AAP_TransDeviceInfo* device);

 private:
  bool configured_ = false;
};

class WiFiAccessory : public Accessory {
 public:
  WiFiAccessory(AAP_TransStatusCb status_cb, void* cb_context, const AAP_TransConfig* config,
                int socket_fd);
  ~WiFiAccessory() override;

  int32_t prepare_device() override;
  bool read_from_transport(uint8_t* buffer, uint32_t length, uint32_t* count) override;
  bool write_to_transport(const uint8_t* buffer, uint32_t length, uint32_t* count) override;
  void tranport_resource_cleanup() override;

  // Receive time-out of a phone's socket; 5000 ms unless a test shortens it.
  static void set_receive_timeout_ms(uint32_t ms);
  static uint32_t receive_timeout_ms();

 private:
  std::atomic<int> socket_fd_;
  std::atomic<bool> shut_{false};
};

// The receiver's transport on top of an accessory: -2 asks the receiver to
// try again, -1 is fatal.
class AAPTransport : public proj::Transport {
 public:
  AAPTransport(const proj::shared_ptr<proj::ProjReceiver>& receiver,
               const proj::shared_ptr<Accessory>& accessory);
  ~AAPTransport() override;

  void abortReads() override;
  int read(uint8_t* buffer, size_t length) override;
  int write(const uint8_t* buffer, size_t length) override;
  int32_t start_transport(const AAP_TransDeviceInfo* device);
  int32_t stop_transport();

 private:
  proj::shared_ptr<Accessory> accessory_;
  bool stopped_ = false;
};

// What the session owns for its whole life.
class AAPTransportIface {
 public:
  AAPTransportIface(const char* ip_address, int port, AAP_TransStatusCb status_cb,
                    AAP_TransTcpConnCb tcp_conn_cb, void* cb_context);
  ~AAPTransportIface();
  AAPTransportIface(const AAPTransportIface&) = delete;
  AAPTransportIface& operator=(const AAPTransportIface&) = delete;

  int32_t start(const proj::shared_ptr<proj::ProjReceiver>& receiver, const AAP_TransConfig* config);
  int32_t stop();
  bool is_switch_possible(const AAP_TransDeviceInfo* device);
  int32_t user_switch_request(AAP_TransDevType type);
  static void recv_tcp_conn(void* context);
  static void trans_read_write_error(AAP_TransDeviceInfo* device, AAP_TransDevStatusType status,
                                     void* context);

  TcpListener* tcp_listener() const { return tcp_listener_.get(); }
  // False when a TCP server was asked for (an address given) and does not
  // accept: its socket, address or thread could not be had.
  bool tcp_server_ready() const { return !tcp_listener_ || tcp_listener_->accepting(); }
  AAPTransport* transport() const { return transport_.get(); }

 private:
  proj::shared_ptr<AAPTransport> transport_;
  proj::shared_ptr<Accessory> accessory_;
  proj::shared_ptr<TcpListener> tcp_listener_;
  AAP_TransStatusCb status_cb_;
  AAP_TransTcpConnCb tcp_conn_cb_;
  void* cb_context_;
};

}  // namespace aap
