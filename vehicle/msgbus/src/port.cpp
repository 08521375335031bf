// Router packets and the node port carrying them over TCP.
#define LOG_TAG NBUS_LOG_TAG
#include "internal.h"

#include <nbus/NodePort.h>

#include <arpa/inet.h>
#include <errno.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <log/log.h>
#include <poll.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

// ---- NBUSPacket

NBUSPacket::NBUSPacket()
    : mXml(nullptr), mXmlLength(0), mPayload(nullptr), mPayloadLength(0), mFilled(0),
      mHeader(nullptr), mBuffer(nullptr), mSize(0) {}

NBUSPacket::~NBUSPacket() { reset(); }

// Frees the header and the buffer and returns every field to its constructed state, so one packet
// object can be filled again. mXml and mPayload are not freed themselves because they point into
// mBuffer.
void NBUSPacket::reset() {
  delete mHeader;
  delete[] mBuffer;
  mXml = nullptr;
  mXmlLength = 0;
  mPayload = nullptr;
  mPayloadLength = 0;
  mFilled = 0;
  mHeader = nullptr;
  mBuffer = nullptr;
  mSize = 0;
}

// Shared first step of copyHeader, parseHeader and parserPacket: parses the XML, stores it in
// mHeader and returns the payload length it announces, or -1. Only an event can announce a
// payload; every other kind yields 0. It overwrites mHeader without freeing it, so callers start
// from a packet that holds none.
long NBUSPacket::parseText(const void* xmlText, unsigned length) {
  if (!xmlText || length == 0 || length > NBUS_PACKET_MAX_XML) return -1;
  // The extra byte holds the terminator, since the incoming text is length-counted and need not
  // end in zero. The length check above keeps the copy inside this stack array.
  char text[NBUS_PACKET_MAX_XML + 1];
  memcpy(text, xmlText, length);
  text[length] = 0;
  XMLParser* parser = XMLParser::getInstance();
  if (!parser) return -1;
  IXML* xml = parser->parseXML(text, (int)length);
  // The instance is used for one parse and deleted here before the result is tested, so a failed
  // parse does not leak it.
  delete parser;
  if (!xml) return -1;
  long payload = 0;
  if (xml->kind == XML_EVENT) {
    payload = static_cast<EventXML*>(xml)->length;
    if (payload < 0 || payload > NBUS_PACKET_MAX_PAYLOAD) {
      ALOGW("packet header with payload length %ld refused", payload);
      delete xml;
      return -1;
    }
  }
  mHeader = xml;
  return payload;
}

// Starts a packet whose payload arrives later in pieces: the buffer is sized for header, XML and
// the whole announced payload, then copyData fills the tail. Unlike parseHeader it accepts any XML
// kind that parses. On failure the packet is left empty.
int NBUSPacket::copyHeader(void* xmlText, unsigned length) {
  reset();
  long payload = parseText(xmlText, length);
  if (payload < 0) return -1;
  mXmlLength = length;
  mPayloadLength = (unsigned)payload;
  mSize = NBUS_PACKET_HEADER + length + mPayloadLength;
  mBuffer = new (std::nothrow) unsigned char[mSize]();
  if (!mBuffer) {
    reset();
    return -1;
  }
  memcpy(mBuffer, NBUS_PACKET_MAGIC, NBUS_PACKET_MAGIC_LEN);
  // The XML length follows the magic as four bytes in host byte order; parserPacket and listen
  // read it back the same way.
  uint32_t word = length;
  memcpy(mBuffer + NBUS_PACKET_MAGIC_LEN, &word, 4);
  memcpy(mBuffer + NBUS_PACKET_HEADER, xmlText, length);
  mXml = reinterpret_cast<char*>(mBuffer + NBUS_PACKET_HEADER);
  mPayload = mBuffer + NBUS_PACKET_HEADER + length;
  mFilled = 0;
  return 0;
}

// Appends the next piece of payload. A piece that would not fit is refused whole: with a payload
// length of 10 and 6 bytes filled, 5 more return -1 and 4 complete the packet. Since mFilled never
// passes mPayloadLength, the unsigned subtraction cannot wrap.
int NBUSPacket::copyData(void* data, unsigned n) {
  if (!mBuffer || (!data && n)) return -1;
  if (n > mPayloadLength - mFilled) return -1;
  if (n) memcpy(mPayload + mFilled, data, n);
  mFilled += n;
  return 0;
}

// A packet without payload is complete as soon as its header is in place.
bool NBUSPacket::isCompleted() const { return mFilled >= mPayloadLength; }

// Used by listen once the XML has been read: it builds the buffer with room for the payload, which
// the caller then reads straight into place. On failure the packet is left empty.
int NBUSPacket::parseHeader(void* xmlText, unsigned length) {
  reset();
  long payload = parseText(xmlText, length);
  if (payload < 0) return -1;
  if (mHeader->kind != XML_EVENT && mHeader->kind != XML_COMMAND) {
    // Neither event nor command: no buffer for it.
    reset();
    return -1;
  }
  mXmlLength = length;
  mPayloadLength = (unsigned)payload;
  mSize = NBUS_PACKET_HEADER + length + mPayloadLength;
  mBuffer = new (std::nothrow) unsigned char[mSize]();
  if (!mBuffer) {
    reset();
    return -1;
  }
  memcpy(mBuffer, NBUS_PACKET_MAGIC, NBUS_PACKET_MAGIC_LEN);
  uint32_t word = length;
  memcpy(mBuffer + NBUS_PACKET_MAGIC_LEN, &word, 4);
  memcpy(mBuffer + NBUS_PACKET_HEADER, xmlText, length);
  mXml = reinterpret_cast<char*>(mBuffer + NBUS_PACKET_HEADER);
  // No payload gives a null pointer here, whereas copyHeader and parserPacket leave mPayload
  // pointing just past the XML.
  mPayload = mPayloadLength ? mBuffer + NBUS_PACKET_HEADER + length : nullptr;
  mFilled = 0;
  return 0;
}

// Takes a complete packet from memory, copying it. Bytes beyond the computed size are ignored, but
// a packet shorter than its header announces is refused. The source must not lie in this object's
// own buffer, because reset frees that before the copy.
int NBUSPacket::parserPacket(void* packet, unsigned n) {
  const unsigned char* p = static_cast<const unsigned char*>(packet);
  if (!p || n < NBUS_PACKET_HEADER || memcmp(p, NBUS_PACKET_MAGIC, NBUS_PACKET_MAGIC_LEN) != 0)
    return -1;
  uint32_t length;
  memcpy(&length, p + NBUS_PACKET_MAGIC_LEN, 4);
  if (length == 0 || length > NBUS_PACKET_MAX_XML || NBUS_PACKET_HEADER + length > n) return -1;
  // Parsing goes into a temporary, so any failure up to the allocation leaves this packet's old
  // contents untouched.
  NBUSPacket parsed;
  long payload = parsed.parseText(p + NBUS_PACKET_HEADER, length);
  if (payload < 0) return -1;
  if (parsed.mHeader->kind != XML_EVENT) payload = 0;
  unsigned size = NBUS_PACKET_HEADER + length + (unsigned)payload;
  if (size > n) return -1;
  unsigned char* buffer = new (std::nothrow) unsigned char[size];
  if (!buffer) return -1;
  reset();
  mHeader = parsed.mHeader;
  // Ownership of the header has moved to this object; without clearing it, the temporary's
  // destructor would delete it a second time.
  parsed.mHeader = nullptr;
  mSize = size;
  mBuffer = buffer;
  memcpy(mBuffer, p, size);
  mXmlLength = length;
  mXml = reinterpret_cast<char*>(mBuffer + NBUS_PACKET_HEADER);
  mPayloadLength = (unsigned)payload;
  mPayload = mBuffer + NBUS_PACKET_HEADER + length;
  mFilled = mPayloadLength;
  return 0;
}

// ---- NodePort

NodePort::Router::Router(NodePort* port)
    : NodeAdapter(NBUS_ROUTER_NODE, static_cast<INode*>(this)), mPort(port) {}

int NodePort::Router::nodeCallback(void* data, unsigned length, int type) {
  return routerAction(data, length, type);
}

int NodePort::Router::routerAction(void* data, unsigned length, int) {
  // Never waits on the peer: the router's casters are answered whatever it does.
  return mPort->post(data, length);
}

NodePort::NodePort()
    : mSocket(-1), mOwner(nullptr), mRouter(nullptr), mRunning(false), mWriting(false),
      mGreeted(false), mCut(false), mStopping(false), mWriterRunning(false), mQueuedBytes(0),
      mDropped(0) {
  setThreadName("NodePort");
  mDetach = 1;
  pthread_mutex_init(&mLock, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The timed waits on mDoneCond use deadlines taken from the monotonic clock, so the condition
  // must count on the same clock; a change of wall time then neither shortens nor stretches them.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&mDoneCond, &attr);
  pthread_cond_init(&mChange, &attr);
  pthread_condattr_destroy(&attr);
  // Without memory for its router the port never runs.
  mRouter = new (std::nothrow) Router(this);
}

// stop comes first: it returns only when both threads have ended, and they use the lock and
// conditions destroyed below.
NodePort::~NodePort() {
  stop();
  delete mRouter;
  pthread_cond_destroy(&mChange);
  pthread_cond_destroy(&mDoneCond);
  pthread_mutex_destroy(&mLock);
}

// Replaces the connection, and returns the new descriptor or the negative result of the attempt.
// The old connection and its queue go even if the new attempt failed. The attempt itself is made
// without the lock, so it does not hold up posts or writes.
int NodePort::connect(const char* ipv4Text, int port) {
  int fd = NodeNetwork::connectGlobal(ipv4Text, port);
  pthread_mutex_lock(&mLock);
  if (mSocket >= 0) {
    // Shutting down first makes a blocked write return. Closing while a write is under way could
    // let the descriptor number be reused and the bytes reach a different connection.
    shutdown(mSocket, SHUT_RDWR);
    while (mWriting) pthread_cond_wait(&mChange, &mLock);
    close(mSocket);
  }
  dropQueueLocked();
  mSocket = fd;
  mCut = false;
  // Packets for the new peer stay queued until listen has answered its hello.
  mGreeted = false;
  pthread_cond_broadcast(&mChange);
  pthread_mutex_unlock(&mLock);
  return fd;
}

// Starts the writer thread, the port thread and the router, in that order, undoing what was
// started if a later step fails. The socket must be connected beforehand, because listen gives up
// at once when there is none.
int NodePort::run() {
  if (!mRouter) {
    ALOGE("node port: no memory for its router");
    return -1;
  }
  pthread_mutex_lock(&mLock);
  // The flags are set before either thread exists, so a stop that follows closely waits for both,
  // and a thread that ends quickly is not marked as running again afterwards.
  mStopping = false;
  mWriterRunning = true;
  mRunning = true;
  pthread_mutex_unlock(&mLock);
  pthread_t writerThread;
  if (pthread_create(&writerThread, nullptr, &NodePort::writerEntry, this) != 0) {
    ALOGE("node port: writer thread not started");
    pthread_mutex_lock(&mLock);
    mWriterRunning = false;
    mRunning = false;
    pthread_mutex_unlock(&mLock);
    return -1;
  }
  // Nobody joins the writer; its end is signalled through mWriterRunning and mDoneCond.
  pthread_detach(writerThread);
  if (launch() != 0) {
    pthread_mutex_lock(&mLock);
    // With no port thread to clear mRunning, stop would otherwise wait for it forever.
    mRunning = false;
    pthread_mutex_unlock(&mLock);
    stop();
    return -1;
  }
  // A port whose router cannot listen leaves nothing running.
  if (mRouter->run() != 0) {
    stop();
    return -1;
  }
  if (mOwner) mOwner->setRouterName(NBUS_ROUTER_NODE);
  return 0;
}

// Claims the socket for one writer and returns its descriptor, or -1 without a usable connection.
// The socket is tested after the wait because the wait releases the lock, and the connection may
// have been cut or closed meanwhile. Each success must be matched by endWriteLocked.
int NodePort::beginWriteLocked() {
  while (mWriting) pthread_cond_wait(&mChange, &mLock);
  if (mSocket < 0 || mCut) return -1;
  mWriting = true;
  return mSocket;
}

// Releases the claim and wakes those waiting for it. If 120 of 300 bytes went out, mCut is set so
// that neither send nor the writer starts another write on this connection.
void NodePort::endWriteLocked(int sent, unsigned length, int error) {
  mWriting = false;
  if (sent != (int)length && !mCut && mSocket >= 0) {
    // The peer has read part of a packet: anything written after it would be
    // misframed, so the connection ends here. The port thread sees the end
    // and closes the socket.
    ALOGW("router peer: packet of %u bytes cut after %d (%s); connection closed", length,
          sent < 0 ? 0 : sent, strerror(error));
    mCut = true;
    shutdown(mSocket, SHUT_RDWR);
    dropQueueLocked();
  }
  pthread_cond_broadcast(&mChange);
}

// Writes directly from the calling thread, ahead of anything queued. The lock is not held during
// the write, so post can still queue; mWriting alone keeps other writers out and the descriptor
// open.
int NodePort::send(void* data, int length) {
  if (length < 0 || (!data && length > 0)) return -1;
  pthread_mutex_lock(&mLock);
  const int fd = beginWriteLocked();
  pthread_mutex_unlock(&mLock);
  if (fd < 0) return -1;
  const int sent = NodeNetwork::sendToSocket(fd, data, (unsigned)length);
  // Saved at once, since the lock call that follows may change errno.
  const int error = errno;
  pthread_mutex_lock(&mLock);
  endWriteLocked(sent, (unsigned)length, error);
  pthread_mutex_unlock(&mLock);
  return sent;
}

// Queues a copy for the writer thread; 0 means queued, not sent. It succeeds before the peer is
// greeted, but returns -1 when there is no connection or it has been cut. The copy is made before
// taking the lock to keep the locked section short.
int NodePort::post(const void* data, unsigned length) {
  if (!data && length) return -1;
  std::string packet;
  try {
    packet.assign(static_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    ALOGW("router packet of %u bytes: no memory; dropped", length);
    return -1;
  }
  pthread_mutex_lock(&mLock);
  if (mSocket < 0 || mCut) {
    pthread_mutex_unlock(&mLock);
    return -1;
  }
  // Makes room by dropping from the front. With a limit of 1000 and packets of 400 and 500
  // waiting, a new one of 200 would make 1100, so the 400 goes and 700 remain. A packet larger
  // than the limit is still accepted once the queue is empty. Only the first drop of a run is
  // logged here; reportDropsLocked gives the total.
  while (!mQueue.empty() && mQueuedBytes + length > NBUS_ROUTER_QUEUE_BYTES) {
    if (mDropped == 0)
      ALOGW("router peer not reading: %zu bytes waiting; the oldest packets are dropped",
            mQueuedBytes);
    mQueuedBytes -= mQueue.front().size();
    mQueue.pop_front();
    mDropped++;
  }
  try {
    mQueue.push_back(std::move(packet));
  } catch (const std::bad_alloc&) {
    pthread_mutex_unlock(&mLock);
    ALOGW("router packet of %u bytes: no memory; dropped", length);
    return -1;
  }
  mQueuedBytes += length;
  pthread_cond_broadcast(&mChange);
  pthread_mutex_unlock(&mLock);
  return 0;
}

void NodePort::reportDropsLocked() {
  if (mDropped == 0) return;
  ALOGW("router peer: %u packets dropped while it did not read", mDropped);
  mDropped = 0;
}

void NodePort::dropQueueLocked() {
  if (!mQueue.empty())
    ALOGW("router peer: connection ended with %zu packets unsent", mQueue.size());
  mQueue.clear();
  mQueuedBytes = 0;
  reportDropsLocked();
}

void* NodePort::writerEntry(void* self) {
  static_cast<NodePort*>(self)->writer();
  return nullptr;
}

void NodePort::writer() {
  pthread_mutex_lock(&mLock);
  for (;;) {
    // All of this is tested under the lock, so beginWriteLocked below neither waits nor fails.
    const bool canWrite = !mQueue.empty() && mGreeted && !mWriting && mSocket >= 0 && !mCut;
    if (!canWrite) {
      // Stopping: what could be written has been.
      if (mStopping) break;
      pthread_cond_wait(&mChange, &mLock);
      continue;
    }
    // Taken out of the queue before the lock is released, so a post that drops old packets cannot
    // touch the one being written.
    std::string packet = std::move(mQueue.front());
    mQueue.pop_front();
    mQueuedBytes -= packet.size();
    const int fd = beginWriteLocked();
    pthread_mutex_unlock(&mLock);
    const int sent = NodeNetwork::sendToSocket(fd, packet.data(), (unsigned)packet.size());
    const int error = errno;
    pthread_mutex_lock(&mLock);
    endWriteLocked(sent, (unsigned)packet.size(), error);
    if (mQueue.empty()) reportDropsLocked();
  }
  mWriterRunning = false;
  pthread_cond_broadcast(&mDoneCond);
  pthread_mutex_unlock(&mLock);
}

// Ends the connection and discards what is queued. Both the port thread and stop call it; a second
// call finds mSocket at -1 and closes nothing.
void NodePort::closeSocket() {
  pthread_mutex_lock(&mLock);
  if (mSocket >= 0) {
    // A write under way ends at once; the descriptor is closed only after it.
    shutdown(mSocket, SHUT_RDWR);
    while (mWriting) pthread_cond_wait(&mChange, &mLock);
    close(mSocket);
    mSocket = -1;
  }
  dropQueueLocked();
  pthread_cond_broadcast(&mChange);
  pthread_mutex_unlock(&mLock);
}

bool NodePort::readFully(int fd, void* buffer, unsigned n) { return nbus::readFully(fd, buffer, n); }

// Hands a whole packet to the owner's queue, marked as a router packet. Without an owner adapter
// it is dropped silently.
void NodePort::deliver(const unsigned char* packet, unsigned size) {
  NodeAdapter* owner = mOwner ? mOwner->getOwnerAdapter() : nullptr;
  if (!owner) return;
  if (owner->addQueue(const_cast<unsigned char*>(packet), size, NBUS_MSG_ROUTER_PACKET) != 0)
    ALOGW("router packet of %u bytes dropped: the owner's queue is full", size);
}

// Body of the port thread. mRunning is cleared after listen however it ended, since stop waits for
// that.
void NodePort::threadBody() {
  try {
    listen();
  } catch (const std::bad_alloc&) {
    // The connection is refused: a packet cannot be taken whole.
    ALOGW("router peer: no memory for a packet; connection closed");
    closeSocket();
  }
  pthread_mutex_lock(&mLock);
  mRunning = false;
  pthread_cond_broadcast(&mDoneCond);
  pthread_mutex_unlock(&mLock);
}

// Serves one connection from hello to end: it answers the hello, opens the way for the writer,
// then reads packets and delivers them until a read fails. The descriptor is taken once and used
// throughout.
int NodePort::listen() {
  pthread_mutex_lock(&mLock);
  int fd = mSocket;
  pthread_mutex_unlock(&mLock);
  if (fd < 0) return -1;

  // The peer's hello comes within the receive time-out: a silent peer
  // holds this thread and the connection no longer than that.
  const int64_t deadline = hu_clock_monotonic_ns() + (int64_t)nbus::recvTimeoutMs() * 1000000;
  char hello[4097];
  ssize_t n;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = hu_dev_poll_until(&p, 1, deadline);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) ALOGW("router peer sent no hello within %d ms; connection closed", nbus::recvTimeoutMs());
      closeSocket();
      return -1;
    }
    do {
      n = read(fd, hello, 4096);
    } while (n < 0 && errno == EINTR);
    break;
  }
  if (n <= 0) {
    closeSocket();
    return -1;
  }
  // At most 4096 bytes were read, so the terminator always fits in the 4097-byte array.
  hello[n] = 0;

  char local[INET_ADDRSTRLEN] = "";
  struct sockaddr_in addr;
  socklen_t alen = sizeof addr;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &alen) == 0 &&
      addr.sin_family == AF_INET)
    inet_ntop(AF_INET, &addr.sin_addr, local, sizeof local);
  char answer[65];
  memset(answer, 0, sizeof answer);
  std::string full = std::string(NBUS_PACKET_MAGIC) + local + "_" + hello;  // "%s%s_%s"
  // The answer is always 64 bytes: a shorter text is padded with zeros, a longer one is cut.
  memcpy(answer, full.data(), full.size() < 64 ? full.size() : 64);
  send(answer, 64);
  pthread_mutex_lock(&mLock);
  // Set only after the answer has been sent, so that no queued packet can reach the peer ahead of
  // it.
  mGreeted = true;
  pthread_cond_broadcast(&mChange);
  pthread_mutex_unlock(&mLock);

  const unsigned char* magic = reinterpret_cast<const unsigned char*>(NBUS_PACKET_MAGIC);
  for (;;) {
    unsigned char head[NBUS_PACKET_HEADER];
    if (!readFully(fd, head, sizeof head)) break;
    uint32_t length = 0;
    bool lost = false;
    for (;;) {
      memcpy(&length, head + NBUS_PACKET_MAGIC_LEN, 4);
      if (memcmp(head, magic, NBUS_PACKET_MAGIC_LEN) == 0 && length > 0 &&
          length <= NBUS_PACKET_MAX_XML)
        break;
      // Bad header: slide by one byte so stray bytes cost only themselves.
      memmove(head, head + 1, sizeof head - 1);
      // Reads one byte to refill the end of the window. Three stray bytes before a good header
      // cost three turns, after which the header lines up and the loop ends.
      if (!readFully(fd, head + sizeof head - 1, 1)) {
        lost = true;
        break;
      }
    }
    if (lost) break;
    std::string text(length, '\0');
    if (!readFully(fd, text.data(), length)) break;
    NBUSPacket packet;
    if (packet.parseHeader(text.data(), length) != 0) {
      ALOGW("router packet with a bad header dropped");
      // The XML has been consumed, but whether a payload follows is unknown. Reading goes on right
      // behind it, and the sliding search above skips whatever is not a header.
      continue;
    }
    memcpy(packet.getBuffer(), head, sizeof head);
    if (packet.getPayloadLength() > 0 &&
        !readFully(fd, packet.getPayload(), packet.getPayloadLength()))
      break;
    deliver(packet.getBuffer(), packet.getSize());
  }
  closeSocket();
  return 0;
}

// Ends the port and returns only when both threads are done, so it must not be called from either
// of them. It can be repeated, as the destructor does after an earlier stop.
void NodePort::stop() {
  // No new packets, then what is queued goes out within the send time-out
  // (what any write to the peer gets), then the connection ends.
  if (mRouter) mRouter->stop();
  const int64_t flushed = hu_clock_monotonic_ns() + (int64_t)nbus::sendTimeoutMs() * 1000000;
  pthread_mutex_lock(&mLock);
  mStopping = true;
  pthread_cond_broadcast(&mChange);
  while (mWriterRunning) {
    // On time-out the wait is abandoned and the shutdown below breaks off a write that is still
    // blocked.
    if (hu_cond_wait_until(&mDoneCond, &mLock, flushed) == ETIMEDOUT) break;
  }
  // This also wakes the port thread from a blocked read; its listen then ends and mRunning is
  // cleared.
  if (mSocket >= 0) shutdown(mSocket, SHUT_RDWR);
  // The threads use this object to the end: however long they take, the
  // port is not freed under them.
  int64_t next = hu_clock_monotonic_ns() + 1000000000LL;
  for (int waited = 1; mRunning || mWriterRunning;) {
    if (hu_cond_wait_until(&mDoneCond, &mLock, next) != ETIMEDOUT) continue;
    ALOGW("node port: waiting for its %s thread to end (%d s)", mRunning ? "port" : "writer", waited++);
    // Advanced from the previous deadline rather than from now, so the messages keep to one per
    // second.
    next += 1000000000LL;
  }
  pthread_mutex_unlock(&mLock);
  // Covers the case where the port thread never started and so did not close the socket itself.
  closeSocket();
}
