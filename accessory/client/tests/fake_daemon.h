#pragma once
// A scripted accessory daemon for tests: listens on the abstract name, a TCP
// port or a filesystem socket, answers requests, pushes events, and breaks
// connections on demand.
#include <appledev/serialize.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace appledev::test {

struct Request {
  int conn;
  uint8_t header[12];
  uint16_t tid;
  uint8_t code;
  std::vector<uint8_t> payload;
  serialize_value* tree() const;  // decoded payload (caller frees), or none
};

// A packet as the daemon writes it (kind 0xFD for replies, 0 for events).
std::vector<uint8_t> make_packet(uint8_t kind, uint16_t tid, uint8_t code,
                                 const serialize_value* tree);
// The device hash the daemon reports for one device.
serialize_value* make_device(const char* serial, int protocol = 1, int transport = 0,
                             int bus = 1, int address = 4);

class FakeDaemon {
 public:
  // Return true when the request was dealt with; false lets the defaults answer.
  using Handler = std::function<bool(FakeDaemon&, const Request&)>;

  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  bool listen_abstract(const char* name = nullptr);  // default: the daemon's name
  bool listen_tcp(int port);                         // 0: any free port
  bool listen_path(const std::string& path);
  int port() const { return port_; }

  void set_handler(Handler h);
  void set_devices(serialize_value* list);  // taken; HELLO and session replies carry a copy
  void set_keep_alive_answer(int v) { keep_alive_answer_ = v; }

  // Actions, from any thread.
  void reply(int conn, uint16_t tid, serialize_value* tree, uint8_t code = 3);  // tree taken
  void send_raw(int conn, const std::vector<uint8_t>& bytes);
  void push_event(const char* name, const char* serial, serialize_value* data,
                  int session = 0);  // data taken; to every connection
  void reset(int conn);       // abortive close
  void close_conn(int conn);  // orderly close
  void pause_reading(bool on);

  // Observation.
  std::vector<Request> requests();
  bool wait_requests(size_t n, int timeout_ms = 5000);
  int connections();
  bool wait_connections(int n, int timeout_ms = 5000);
  int last_conn();
  // True once the destructor began; a handler may still run until it joined
  // the thread.
  bool wait_stopping(int timeout_ms = 5000);

 private:
  void run();
  void handle(const Request& r);
  void write_conn(int conn, const void* data, size_t len);
  serialize_value* devices_copy();

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> keep_alive_answer_{1};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;                      // per connection; -1 once closed
  std::vector<std::vector<uint8_t>> bufs_;    // per connection
  std::vector<Request> requests_;
  Handler handler_;
  serialize_value* devices_ = nullptr;
  std::mutex write_mu_;
  std::string path_;
};

}  // namespace appledev::test
