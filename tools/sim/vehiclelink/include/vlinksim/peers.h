#pragma once
// The vehicle link's other peers: the notification receiver "svc.micom"
// (several messages per connection), the user interface's nodes, the
// external key device and an application node sending commands.
#include <husim/record.h>
#include <nbus/NodeBus.h>

#include <pthread.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vlinksim {

struct NodeMessage {
  std::string node;
  int type = 0;
  std::string data;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)
};

// A node that reads framed messages until the sender closes its connection.
class FakeNotifyNode {
 public:
  explicit FakeNotifyNode(const char* name = "svc.micom");
  ~FakeNotifyNode();
  int start();  // 0 once listening
  void stop();
  // Closes the open connections (the sender must reconnect).
  void dropConnections();
  // Off: connections are still accepted but nothing is read from them (a
  // receiver that is stuck); on again: they are read from where they stopped.
  void setReading(bool on);

  // The newest messages (see setRecordLimit), oldest first.
  std::vector<NodeMessage> received();
  std::vector<std::string> texts();
  int connections();
  void clear();
  void setRecordLimit(size_t n);  // 0 keeps none
  // Waits until n messages came since the last clear, kept or not.
  bool waitCount(size_t n, int timeoutMs = 20000);
  bool waitFor(const std::function<bool(const std::vector<NodeMessage>&)>& pred,
               int timeoutMs = 20000);
  void setReporter(std::function<void(const NodeMessage&)> reporter);

 private:
  void loop();
  std::string name_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  hu::sim::Record<NodeMessage> got_;
  int accepted_ = 0;
  bool drop_ = false;
  bool reading_ = true;
  std::function<void(const NodeMessage&)> reporter_;
};

// The user interface: "fennor.node" (the vehicle link's notices) and
// "node.fennor" (the bug-report tool's), one message per connection.
class FakeUiNode {
 public:
  FakeUiNode();
  ~FakeUiNode();
  int start();
  void stop();
  std::vector<NodeMessage> received();
  void setRecordLimit(size_t n);  // 0 keeps none
  bool waitCount(size_t n, int timeoutMs = 20000);
  void setReporter(std::function<void(const NodeMessage&)> reporter);

 private:
  class Receiver;
  void add(const NodeMessage& m);
  std::vector<Receiver*> receivers_;
  std::vector<NodeAdapter*> adapters_;
  std::mutex mu_;
  std::condition_variable cv_;
  hu::sim::Record<NodeMessage> got_;
  std::function<void(const NodeMessage&)> reporter_;
};

// "/dev/external-input" through the device-file seam: records each key
// record (code, value) passed with ioctl 0x1000 (the newest, see
// setRecordLimit).
class ExternalInput {
 public:
  explicit ExternalInput(const char* path = "/dev/external-input");
  ~ExternalInput();
  std::vector<std::pair<int, int>> keys();
  void setRecordLimit(size_t n);  // 0 keeps none
  // Waits until n keys came, kept or not.
  bool waitKeys(size_t n, int timeoutMs = 20000);
  void failNext(int count);
  void setLogFile(const std::string& hostPath);
  int opens();
  int handleIoctl(unsigned long req, void* arg);
  void onOpen();

 private:
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  hu::sim::Record<std::pair<int, int>> keys_;
  int opens_ = 0;
  std::string log_;
};

// An application node: casts a text command (type 14) to the vehicle link.
int castCommand(const std::string& text, const char* node = "node.micom");

}  // namespace vlinksim

// Preloaded bench installs: the key device (log_path may be NULL), keeping
// no record otherwise (it lives as long as the daemon).
vlinksim::ExternalInput* vlinksim_keys_install(const char* log_path);
