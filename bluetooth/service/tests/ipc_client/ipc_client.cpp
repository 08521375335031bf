/*
 * Exchanges framed messages with the service over a Unix stream socket and plays the listening end
 * for the data connections it announces. An outgoing message is encoded by the converter registry,
 * gets a header in front and is written whole. Incoming bytes gather in the client's buffer until
 * a header and its payload are complete, then leave it as one frame. A Client must be connected
 * before it sends or receives, and close() or a new connect() drops its buffered bytes.
 * DataListener needs listen() before take(), which hands out connections that own their
 * descriptors.
 */
#include "ipc_client.h"

#include <ovk/types.h>

#include <hu/pathroot.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace btipc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". After the deadline it
// gives 0, with which poll still reports data that is already there.
int Remaining(SteadyClock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return ms.count() < 0 ? 0 : (int)ms.count();
}

}  // namespace

// All numbers go out little-endian: a payload of 300 bytes (0x012C) puts 2C 01 at bytes 12 and 13.
// That field has 16 bits, so a payload must stay below 65536 bytes. Bytes 14 and 15 remain zero.
Bytes EncodeFrame(uint16_t direction, uint16_t taskId, uint16_t primType, uint16_t primClass,
                  const Bytes& payload, uint32_t payloadOffset) {
  Bytes f(IPC_MSG_HEADER_SIZE, 0);
  memcpy(f.data(), "MAFS", 4);
  auto put16 = [&](size_t at, uint16_t v) {
    f[at] = (uint8_t)v;
    f[at + 1] = (uint8_t)(v >> 8);
  };
  put16(4, direction);
  put16(6, taskId);
  put16(8, primType);
  put16(10, primClass);
  put16(12, (uint16_t)payload.size());
  for (int i = 0; i < 4; i++) f[16 + i] = (uint8_t)(payloadOffset >> (8 * i));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Asks for the size first, then writes into a buffer of that size and trims it to the length
// really written. Both failures give an empty result, which send() takes as "nothing to send".
Bytes Encode(uint16_t primClass, const void* message) {
  uint32_t size = ConverterSizeOf(primClass, message);
  if (!size) return {};
  Bytes b(size);
  uint32_t length = 0;
  if (!ConverterSerialize(primClass, message, &length, b.data())) return {};
  b.resize(length);
  return b;
}

// Type 0x8001 with queue 5 starts 01 80 05 00, and `rest` follows from byte 4. A result of 512
// bytes or more is left unpadded.
Bytes Payload(uint16_t type, uint16_t queue, const Bytes& rest) {
  Bytes b = {(uint8_t)type, (uint8_t)(type >> 8), (uint8_t)queue, (uint8_t)(queue >> 8)};
  b.insert(b.end(), rest.begin(), rest.end());
  if (b.size() < 512) b.resize(512, 0);  // room for every fixed part; strings end at once
  return b;
}

// The record is made by decoding a zero-filled payload, so the registry builds it just as it
// builds one in Frame::decode().
void* NewMessage(uint16_t primClass, uint16_t type, uint16_t queue) {
  Bytes p = Payload(type, queue);
  return ConverterDeserialize(primClass, (uint32_t)p.size(), p.data());
}

void* Frame::decode() const {
  return ConverterDeserialize(primClass, (uint32_t)payload.size(), payload.data());
}

Client::~Client() { close(); }
// The source gives up its descriptor; otherwise its destructor would close the socket that now
// belongs here.
Client::Client(Client&& o) noexcept : fd_(o.fd_), in_(std::move(o.in_)), eof_(o.eof_) { o.fd_ = -1; }
Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    in_ = std::move(o.in_);
    eof_ = o.eof_;
    o.fd_ = -1;
  }
  return *this;
}

bool Client::connect(const std::string& systemPath, int timeoutMs) {
  close();
  std::string host = hu::path(systemPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (host.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, host.c_str(), host.size() + 1);
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Each attempt gets a new socket, as POSIX leaves the state of one unspecified after a failed
    // connect.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    ::close(fd_);
    fd_ = -1;
    // Checked after the attempt, so a timeout of 0 still tries once.
    if (Remaining(deadline) == 0) return false;
    std::this_thread::yield();  // the service is still starting its listener
  }
}

// Clears the buffer and the end mark with the descriptor, so that a later connection does not
// start with half a frame of the earlier one. Calling it again does nothing.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  eof_ = false;
}

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a closed peer an error return instead of a SIGPIPE that would end the process.
bool Client::writeAll(const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// A registration is a header alone: type and class stand in it and the payload length is 0.
bool Client::registerFor(uint16_t taskId, uint16_t primType, uint16_t primClass) {
  Bytes f = EncodeFrame(0, taskId, primType, primClass, {});
  return writeAll(f.data(), f.size());
}

bool Client::send(uint16_t taskId, uint16_t primClass, const void* message, uint16_t primType) {
  Bytes p = Encode(primClass, message);
  if (p.empty()) return false;
  return sendPayload(taskId, primClass, p, primType);
}

bool Client::sendPayload(uint16_t taskId, uint16_t primClass, const Bytes& payload,
                         uint16_t primType) {
  Bytes f = EncodeFrame(0, taskId, primType, primClass, payload);
  return writeAll(f.data(), f.size());
}

// On a Unix socket, sent bytes count as queued until the peer takes them, so 0 tells that the
// other side has read them.
bool Client::drained(int timeoutMs) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int queued = 0;
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (Remaining(deadline) == 0) return false;
    std::this_thread::yield();
  }
}

// A cut of 12 in a 25-byte frame sends 12 bytes, waits, then sends 13, so the service meets a
// split header. The default cut lies beyond any length and gives a single write.
bool Client::sendRaw(const Bytes& bytes, size_t cut, int timeoutMs) {
  if (cut >= bytes.size()) return writeAll(bytes.data(), bytes.size());
  return writeAll(bytes.data(), cut) && drained(timeoutMs) &&
         writeAll(bytes.data() + cut, bytes.size() - cut);
}

// Buffered bytes are looked at before the socket, so when one recv brings several frames, the next
// calls return them without waiting.
std::optional<Frame> Client::receive(int timeoutMs) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (in_.size() >= IPC_MSG_HEADER_SIZE) {
      uint16_t length = (uint16_t)(in_[12] | in_[13] << 8);
      if (in_.size() >= IPC_MSG_HEADER_SIZE + length) {
        Frame f;
        f.direction = (uint16_t)(in_[4] | in_[5] << 8);
        f.taskId = (uint16_t)(in_[6] | in_[7] << 8);
        f.primType = (uint16_t)(in_[8] | in_[9] << 8);
        f.primClass = (uint16_t)(in_[10] | in_[11] << 8);
        f.payload.assign(in_.begin() + IPC_MSG_HEADER_SIZE,
                         in_.begin() + IPC_MSG_HEADER_SIZE + length);
        in_.erase(in_.begin(), in_.begin() + IPC_MSG_HEADER_SIZE + length);
        return f;
      }
    }
    // Tested after the buffer, so whole frames that came before the peer closed are still handed
    // out. An incomplete one at the end is not.
    if (eof_ || fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, Remaining(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    uint8_t buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    in_.insert(in_.end(), buf, buf + n);
  }
}

// Reads until the end of the stream and throws the bytes away, so frames still wanted must be
// fetched with receive() first. Data alone does not count as closing, and a read error other than
// an interruption does.
bool Client::closedByPeer(int timeoutMs) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  while (!eof_) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, Remaining(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) eof_ = true;
  }
  return true;
}

namespace {

// poll also reports a hang-up or an error here, so true does not promise data; the read that
// follows tells them apart.
bool WaitIn(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// `ms` limits each wait, not the sum, so a peer sending in small pieces can take longer in all.
bool ReadAll(int fd, void* out, size_t n, int ms) {
  size_t got = 0;
  while (got < n) {
    if (!WaitIn(fd, ms)) return false;
    ssize_t r = recv(fd, static_cast<uint8_t*>(out) + got, n - got, 0);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

// The record, with the descriptor that may come with its first byte.
bool ReadRecord(int fd, uint8_t* record, int* passed, int ms) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // Exactly the record's 16 bytes: without a passed descriptor, whatever follows on this socket is
  // already the connection's data.
  iovec iov{record, 16};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (!WaitIn(fd, ms)) return false;
  // Only recvmsg with a control buffer delivers a passed descriptor. Without one, `passed` keeps
  // its value.
  ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) memcpy(passed, CMSG_DATA(cm), sizeof(int));
  // The stream may deliver the record in pieces: after 10 bytes, the other 6 are read to record +
  // 10.
  return n == 16 || ReadAll(fd, record + n, 16 - (size_t)n, ms);
}

}  // namespace

DataListener::Connection::~Connection() { close(); }

// Assignment closes what the target holds, which is harmless here because the members start at -1.
DataListener::Connection::Connection(Connection&& o) noexcept { *this = std::move(o); }

DataListener::Connection& DataListener::Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    announcing = o.announcing;
    passed = o.passed;
    channelWord = o.channelWord;
    memcpy(record, o.record, sizeof record);
    o.announcing = o.passed = -1;
  }
  return *this;
}

void DataListener::Connection::close() {
  if (passed >= 0) ::close(passed);
  if (announcing >= 0) ::close(announcing);
  passed = announcing = -1;
}

// The line must go out in one send, and a short one counts as failure. Reading stops at the first
// newline and drops what came after it: "abc\nxy" gives "abc".
bool DataListener::Connection::echo(const std::string& line, int ms, std::string* back) const {
  std::string out = line + "\n";
  back->clear();
  bool ok = send(data(), out.data(), out.size(), MSG_NOSIGNAL) == (ssize_t)out.size();
  while (ok && back->find('\n') == std::string::npos) {
    char buf[256];
    ok = WaitIn(data(), ms);
    ssize_t n = ok ? recv(data(), buf, sizeof buf, 0) : -1;
    ok = n > 0;
    if (ok) back->append(buf, (size_t)n);
  }
  if (ok) back->resize(back->find('\n'));
  return ok;
}

DataListener::~DataListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool DataListener::listen(unsigned long id) {
  path_ = hu::path("/data/meridal/ovkspp" + std::to_string(id));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path_.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
  // bind fails when the path exists, and the destructor closes the socket but leaves its file, so
  // an earlier one is removed first.
  unlink(path_.c_str());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
}

// `ms` holds for each wait, not for the whole call. On the failures after accept, `c` closes
// whatever descriptors it already has.
std::optional<DataListener::Connection> DataListener::take(int ms, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return std::nullopt;
  };
  if (fd_ < 0 || !WaitIn(fd_, ms)) return fail("no connection announced");
  Connection c;
  c.announcing = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c.announcing < 0) return fail("accept failed");
  // The word is read as exactly 4 bytes with plain recv. Reading further would swallow the
  // record's first byte and lose the descriptor that comes with it.
  if (!ReadAll(c.announcing, &c.channelWord, 4, ms) || !ReadRecord(c.announcing, c.record, &c.passed, ms))
    return fail("announcement cut short");
  return c;
}

}  // namespace btipc
