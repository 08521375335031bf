/*
 * Provides the peers a vehicle link program talks to: a notify node on a local socket, a pair of
 * UI receivers on node adapters, a key device driven by ioctl, and a helper that casts commands.
 * The three receiving peers work alike: what arrives is recorded under mu_, waiting threads are
 * woken through cv_, and the slower output, a reporter call or a log line, follows with the lock
 * released. The notify node runs its own thread, which other threads steer by flags and a byte on
 * a pipe.
 */
#include <vlinksim/peers.h>

#include <cutils/sockets.h>
#include <hu/acceptrest.h>
#include <hu/devfile.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>

namespace vlinksim {

// ---- FakeNotifyNode

FakeNotifyNode::FakeNotifyNode(const char* name) : name_(name) {}

FakeNotifyNode::~FakeNotifyNode() { stop(); }

int FakeNotifyNode::start() {
  // listen_fd_ doubles as the running flag, so a second start() succeeds without doing anything.
  if (listen_fd_ >= 0) return 0;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (NodeNetwork::bindLocalSocketToName(fd, name_.c_str()) != 0 || listen(fd, 8) != 0) {
    hu_local_close(fd);
    return -1;
  }
  if (pipe2(stop_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    hu_local_close(fd);
    return -1;
  }
  // Set before the thread starts, because loop() polls and accepts on it.
  listen_fd_ = fd;
  thread_ = std::thread([this] { loop(); });
  return 0;
}

void FakeNotifyNode::stop() {
  if (listen_fd_ < 0) return;
  char c = 's';
  ssize_t r = write(stop_fds_[1], &c, 1);
  (void)r;
  // The thread uses the listening socket and the pipe, so they are closed only after it has ended.
  thread_.join();
  hu_local_close(listen_fd_);  // a path name goes with it
  listen_fd_ = -1;
  close(stop_fds_[0]);
  close(stop_fds_[1]);
  stop_fds_[0] = stop_fds_[1] = -1;
}

// Only asks: the line thread closes the connections when it wakes, which may be after this
// returns. The flag carries the request and the byte just ends the poll.
void FakeNotifyNode::dropConnections() {
  std::lock_guard<std::mutex> lk(mu_);
  drop_ = true;
  char c = 'd';
  ssize_t r = write(stop_fds_[1], &c, 1);
  (void)r;
}

// With reading off, connections are still accepted but not read, so a peer that keeps sending
// finally fills the socket's buffer.
void FakeNotifyNode::setReading(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  reading_ = on;
  char c = 'r';
  ssize_t r = write(stop_fds_[1], &c, 1);
  (void)r;
}

void FakeNotifyNode::loop() {
  struct Conn {
    int id;
    std::string buf;
  };
  // Keyed by descriptor and touched by this thread alone, hence used without mu_.
  std::map<int, Conn> conns;
  constexpr size_t kMaxMessage = 65536;
  hu::AcceptRest rest("sim", "notify node");
  for (;;) {
    std::vector<struct pollfd> p;
    p.push_back({stop_fds_[0], POLLIN, 0});
    p.push_back({rest.pollFd(listen_fd_), POLLIN, 0});
    bool reading;
    {
      std::lock_guard<std::mutex> lk(mu_);
      reading = reading_;
    }
    if (reading)
      for (auto& c : conns) p.push_back({c.first, POLLIN, 0});
    // Sleeps until a connection or a message comes, or a rest of the
    // listening socket ends.
    if (hu_dev_poll_until(p.data(), p.size(), rest.deadline(-1)) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      char cmd[16];
      ssize_t n = read(stop_fds_[0], cmd, sizeof cmd);
      bool stopping = false;
      // One read may collect several requests, "drs" for example, so every byte is searched for
      // the stop.
      for (ssize_t i = 0; i < n; i++) stopping |= cmd[i] == 's';
      bool drop;
      {
        std::lock_guard<std::mutex> lk(mu_);
        drop = drop_;
        drop_ = false;
      }
      if (drop || stopping) {
        for (auto& c : conns) close(c.first);
        conns.clear();
      }
      if (stopping) return;
      // p was filled before the connections were dropped and may name closed descriptors, so it is
      // built anew.
      continue;
    }
    if (p[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) rest.failed(errno);  // a shortage rests the socket
      if (fd >= 0) {
        rest.accepted();
        std::lock_guard<std::mutex> lk(mu_);
        // The id is the running number of the connection, which, unlike a descriptor, is not used
        // again for a later one.
        conns[fd] = Conn{++accepted_, {}};
      }
    }
    // Entries 0 and 1 are the pipe and the listening socket; with reading off there are no others
    // and nothing is read here.
    for (size_t i = 2; i < p.size(); i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int fd = p[i].fd;
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        conns.erase(it);
        continue;
      }
      Conn& c = it->second;
      c.buf.append(buf, (size_t)n);
      bool bad = false;
      // A message is a 4-byte type and a 4-byte length in host byte order, then the data. One read
      // may hold several or a part of one: with length 5 a message needs 13 bytes, so 10 buffered
      // bytes wait for more.
      while (c.buf.size() >= 8) {
        uint32_t type, len;
        memcpy(&type, c.buf.data(), 4);
        memcpy(&len, c.buf.data() + 4, 4);
        // Checked before waiting for the data, so a wild length cannot make the buffer grow
        // towards it.
        if (len > kMaxMessage) {
          bad = true;
          break;
        }
        if (c.buf.size() < 8 + (size_t)len) break;
        NodeMessage m{name_, (int)type, c.buf.substr(8, len), c.id};
        c.buf.erase(0, 8 + (size_t)len);
        std::function<void(const NodeMessage&)> rep;
        {
          std::lock_guard<std::mutex> lk(mu_);
          got_.add(m);
          rep = reporter_;
        }
        cv_.notify_all();
        if (rep) rep(m);
      }
      // Closed only here, after the inner loop, because c refers to the map entry being erased.
      // Complete messages ahead of the bad length have already been delivered.
      if (bad) {
        close(fd);
        conns.erase(it);
      }
    }
  }
  for (auto& c : conns) close(c.first);
}

std::vector<NodeMessage> FakeNotifyNode::received() {
  std::lock_guard<std::mutex> lk(mu_);
  return got_.list();
}

void FakeNotifyNode::setRecordLimit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  got_.set_limit(n);
}

std::vector<std::string> FakeNotifyNode::texts() {
  std::vector<std::string> out;
  for (const NodeMessage& m : received()) out.push_back(m.data);
  return out;
}

int FakeNotifyNode::connections() {
  std::lock_guard<std::mutex> lk(mu_);
  return accepted_;
}

void FakeNotifyNode::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  got_.clear();
}

// Goes by seen() instead of the list's length, as setRecordLimit() bounds the list.
bool FakeNotifyNode::waitCount(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return got_.seen() >= n; });
}

// pred runs with mu_ held, so it must look only at the list it is given; calling received() or
// another locking method from it would deadlock.
bool FakeNotifyNode::waitFor(const std::function<bool(const std::vector<NodeMessage>&)>& pred,
                             int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return pred(got_.list()); });
}

// A message being delivered at this moment may still reach the previous reporter, which the loop
// has already copied.
void FakeNotifyNode::setReporter(std::function<void(const NodeMessage&)> reporter) {
  std::lock_guard<std::mutex> lk(mu_);
  reporter_ = std::move(reporter);
}

// ---- FakeUiNode

class FakeUiNode::Receiver : public INode {
 public:
  Receiver(FakeUiNode* owner, const char* name) : owner_(owner), name_(name) {}
  // The data is copied by its length, so zero bytes inside it survive. The last field is 0 because
  // no connection number exists here.
  int nodeCallback(void* data, unsigned length, int type) override {
    if (!data) return 0;
    owner_->add(NodeMessage{name_, type, std::string(static_cast<const char*>(data), length), 0});
    return 0;
  }

 private:
  FakeUiNode* owner_;
  std::string name_;
};

// Each name gets its own receiver, so a recorded message tells which of the two it was sent to.
FakeUiNode::FakeUiNode() {
  for (const char* name : {"fennor.node", "node.fennor"}) {
    receivers_.push_back(new Receiver(this, name));
    adapters_.push_back(new NodeAdapter(name, receivers_.back()));
  }
}

FakeUiNode::~FakeUiNode() {
  stop();
  // The adapters were given pointers to the receivers, so they are deleted first.
  for (NodeAdapter* a : adapters_) delete a;
  for (Receiver* r : receivers_) delete r;
}

// If the second adapter fails, the first is left running until stop() or the destructor.
int FakeUiNode::start() {
  for (NodeAdapter* a : adapters_)
    if (a->run() != 0) return -1;
  return 0;
}

void FakeUiNode::stop() {
  for (NodeAdapter* a : adapters_) a->stop(3000);
}

// Both receivers end up here, so their messages share one list in order of arrival.
void FakeUiNode::add(const NodeMessage& m) {
  std::function<void(const NodeMessage&)> rep;
  {
    std::lock_guard<std::mutex> lk(mu_);
    got_.add(m);
    rep = reporter_;
  }
  cv_.notify_all();
  if (rep) rep(m);
}

std::vector<NodeMessage> FakeUiNode::received() {
  std::lock_guard<std::mutex> lk(mu_);
  return got_.list();
}

void FakeUiNode::setRecordLimit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  got_.set_limit(n);
}

bool FakeUiNode::waitCount(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return got_.seen() >= n; });
}

void FakeUiNode::setReporter(std::function<void(const NodeMessage&)> reporter) {
  std::lock_guard<std::mutex> lk(mu_);
  reporter_ = std::move(reporter);
}

// ---- ExternalInput

namespace {
// The handle is the ExternalInput itself, shared by all opens, so closing has nothing to free.
void* key_open(void* ctx, const char*, int, int) {
  static_cast<ExternalInput*>(ctx)->onOpen();
  return ctx;
}
int key_close(void*) { return 0; }
ssize_t key_read(void*, void*, size_t) {
  errno = EOPNOTSUPP;
  return -1;
}
ssize_t key_write(void*, const void*, size_t) {
  errno = EOPNOTSUPP;
  return -1;
}
int key_ioctl(void* h, unsigned long req, void* arg) {
  return static_cast<ExternalInput*>(h)->handleIoctl(req, arg);
}
const hu_dev_ops kKeyOps = {key_open, key_close, key_read, key_write, key_ioctl,
                            nullptr,  nullptr,   nullptr};
}  // namespace

ExternalInput::ExternalInput(const char* path) : path_(path) {
  // The device layer keeps this as the context for key_open, so the object must stay at its
  // address until the destructor unregisters the path.
  hu_dev_register(path_.c_str(), &kKeyOps, this);
}

ExternalInput::~ExternalInput() { hu_dev_unregister(path_.c_str()); }

void ExternalInput::onOpen() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_++;
}

int ExternalInput::opens() {
  std::lock_guard<std::mutex> lk(mu_);
  return opens_;
}

// Accepts request 0x1000 alone, with a record whose first byte is the key code and second its
// value: {0x1E, 1} is logged as "key code 0x1E value 1". Anything else fails with EINVAL.
int ExternalInput::handleIoctl(unsigned long req, void* arg) {
  if (req != 0x1000 || !arg) {
    errno = EINVAL;
    return -1;
  }
  const unsigned char* rec = static_cast<const unsigned char*>(arg);
  std::string log;
  {
    std::lock_guard<std::mutex> lk(mu_);
    keys_.emplace(rec[0], rec[1]);
    log = log_;
  }
  cv_.notify_all();
  if (!log.empty()) {
    // Opened and closed for each key, so a reader of the file finds the line as soon as the ioctl
    // returns.
    if (FILE* f = fopen(log.c_str(), "a")) {
      fprintf(f, "key code 0x%02X value %d\n", rec[0], rec[1]);
      fclose(f);
    }
  }
  return 0;
}

std::vector<std::pair<int, int>> ExternalInput::keys() {
  std::lock_guard<std::mutex> lk(mu_);
  return keys_.list();
}

void ExternalInput::setRecordLimit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  keys_.set_limit(n);
}

bool ExternalInput::waitKeys(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return keys_.seen() >= n; });
}

void ExternalInput::failNext(int count) { hu_dev_fail_next(path_.c_str(), HU_DEV_IOCTL, EIO, count); }

void ExternalInput::setLogFile(const std::string& hostPath) {
  std::lock_guard<std::mutex> lk(mu_);
  log_ = hostPath;
}

// Sends exactly text.size() bytes, without a terminating zero, so a receiver has to go by the
// length.
int castCommand(const std::string& text, const char* node) {
  IDefaultNodeBusService bus;
  return bus.cast(node, const_cast<char*>(text.data()), (unsigned)text.size(), NBUS_MSG_COMMAND);
}

}  // namespace vlinksim

// The first call creates the device and decides the log file; later calls return the same object
// and ignore log_path. It is never deleted, so the device stays registered for the life of the
// process.
vlinksim::ExternalInput* vlinksim_keys_install(const char* log_path) {
  static vlinksim::ExternalInput* keys = nullptr;
  if (!keys) {
    keys = new vlinksim::ExternalInput();
    keys->setRecordLimit(0);
    if (log_path && *log_path) keys->setLogFile(log_path);
  }
  return keys;
}
