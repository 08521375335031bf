#pragma once
// Test client of the service's IPC socket, as the Android side uses it:
// registers, sends frames of registry-encoded messages, takes frames apart
// and decodes answers. Tests, benchmarks and the bench client share it.
#include <btservice/converter.h>
#include <btservice/peer_com.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace btipc {

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint16_t direction = 0, taskId = 0, primType = 0, primClass = 0;
  Bytes payload;
  uint16_t type() const { return payload.size() >= 2 ? (uint16_t)(payload[0] | payload[1] << 8) : 0; }
  // Decoded with the registry (free with ConverterFreeMessage); null when no row takes it.
  void* decode() const;
};

// 20-byte header and payload; the payload offset can be set to test refusals.
Bytes EncodeFrame(uint16_t direction, uint16_t taskId, uint16_t primType, uint16_t primClass,
                  const Bytes& payload, uint32_t payloadOffset = IPC_MSG_HEADER_SIZE);
// The registry's encoding of a message (empty when no row takes it).
Bytes Encode(uint16_t primClass, const void* message);
// A new record of (class, type) with every field zero except the u16 after
// the type, set to `queue` (the answer queue of requests). Null when the
// class has no row for the type. The registry must exist.
void* NewMessage(uint16_t primClass, uint16_t type, uint16_t queue = 0);
// Little-endian payload of a type and the u16 after it, padded with zeros.
Bytes Payload(uint16_t type, uint16_t queue = 0, const Bytes& rest = {});

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept;
  Client& operator=(Client&& o) noexcept;

  // Connects to a system path under the path root, retrying until it
  // listens or timeout_ms passes.
  bool connect(const std::string& systemPath = IPC_SOCKET_PATH, int timeoutMs = 5000);
  void close();
  int fd() const { return fd_; }

  bool registerFor(uint16_t taskId, uint16_t primType, uint16_t primClass);
  // One frame with the registry's encoding of the message (not freed).
  bool send(uint16_t taskId, uint16_t primClass, const void* message, uint16_t primType = 0);
  bool sendPayload(uint16_t taskId, uint16_t primClass, const Bytes& payload,
                   uint16_t primType = 0);
  // Raw bytes; with a cut, two writes, the second once the socket's send
  // queue is empty (the service has mostly read the first part by then).
  bool sendRaw(const Bytes& bytes, size_t cut = SIZE_MAX, int timeoutMs = 5000);
  // Waits until the socket's send queue is empty.
  bool drained(int timeoutMs = 5000);
  // Next whole frame, or nothing after timeout_ms (or at end of stream).
  std::optional<Frame> receive(int timeoutMs = 5000);
  // True once the service closed the connection (within timeout_ms).
  bool closedByPeer(int timeoutMs = 5000);

 private:
  bool writeAll(const uint8_t* p, size_t n);
  int fd_ = -1;
  Bytes in_;
  bool eof_ = false;
};

// The Android side of RFCOMM data sockets: listens on the data-socket path
// "/data/meridal/ovkspp<ID>" and takes the connections the service
// announces there (the channel word, then the record with the Android end
// of a socket pair).
class DataListener {
 public:
  // One announced connection, open until it goes.
  struct Connection {
    Connection() = default;
    ~Connection();
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // The bytes of the connection: the passed descriptor, or the announcing
    // socket itself when none came.
    int data() const { return passed >= 0 ? passed : announcing; }
    // Writes the line and a newline, reads the line coming back (without
    // its newline); false when either failed within ms.
    bool echo(const std::string& line, int ms, std::string* back) const;
    void close();
    int announcing = -1;
    int passed = -1;
    uint32_t channelWord = 0;
    uint8_t record[16] = {};
  };

  DataListener() = default;
  ~DataListener();
  DataListener(const DataListener&) = delete;
  DataListener& operator=(const DataListener&) = delete;
  bool listen(unsigned long id);
  // The next announced connection, or nothing (why in *error) within ms.
  std::optional<Connection> take(int ms, std::string* error = nullptr);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace btipc
