#pragma once
// Per-connection data sockets of the socket manager and their two threads.
// A connection's contexts and socket are shared by the manager and both
// threads; the last holder closes the socket (once) and frees them.
#include <ovk/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace bsm {

struct Connection {
  uint16_t id = 0;
  uint16_t maxRead = 0;
  int fd = -1;
  // read side: the thread waits after each message until released
  std::mutex readMu;
  std::condition_variable readCv;
  bool readGo = false;
  bool closing = false;
  // write side
  std::mutex writeMu;
  std::condition_variable writeCv;
  uint8_t* buffer = nullptr;
  uint16_t length = 0;
  bool stop = false;
  ~Connection();
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Connects to the data-socket path of the id and writes the channel word,
// without waiting: -1 when either cannot complete at once.
int ConnectSocket(uint16_t id, uint32_t channel);
// Sends the 16-byte record; 1 when all of it went out at once.
int ConnectSignal(int fd, const OvkBdAddr* addr, uint32_t channel);
// New socket pair; the far end goes with the record over the announcing
// socket. The near end, or -1 (then *sent is false when the passing failed).
int CreateSocketPair(uint16_t id, int announceFd, const OvkBdAddr* addr, bool* sent);
// Sends bytes with a descriptor attached (closed here); length or -1.
int SendFd(int fd, const uint8_t* bytes, uint32_t length, int passFd);
// Takes the data socket; starts both threads (nullptr when they cannot).
ConnectionPtr StartThreads(uint16_t id, int dataFd, uint16_t maxRead, uint16_t managerQueue);
// Releases the read thread for its next buffer.
void ReadOn(const ConnectionPtr& c);
// Hands a buffer to an idle write thread (taken); false when busy.
bool Write(const ConnectionPtr& c, uint8_t* data, uint16_t length);
void StopWrite(const ConnectionPtr& c);
// True once the read thread has left its loop (or the connection is closing).
bool ReadEnded(const ConnectionPtr& c);
// Shuts the socket down and stops both threads (the socket is closed by
// the last holder).
void CloseThreads(const ConnectionPtr& c);
// Waits until every connection thread has ended (after CloseThreads on
// all of them): none may put to the scheduler once it is gone.
void WaitThreadsEnded();
// Builds the record into out (16 bytes).
void BuildRecord(uint8_t* out, const OvkBdAddr* addr, uint32_t channel);

}  // namespace bsm
