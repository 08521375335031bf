#pragma once
// Router packets and the node port that carries them over TCP.
//
// Packet: "AsTaLaViStA", u32 L (host order, unaligned), L bytes of XML header
// (an event or command element), then for an event its length attribute's
// worth of payload.
#include <nbus/Node.h>
#include <nbus/NodeXML.h>
#include <nbus/Thread.h>

#include <stddef.h>

#include <list>
#include <string>

#define NBUS_PACKET_MAGIC "AsTaLaViStA"
#define NBUS_PACKET_MAGIC_LEN 11
#define NBUS_PACKET_HEADER 15
#define NBUS_PACKET_MAX_XML 4096
#define NBUS_PACKET_MAX_PAYLOAD (1024 * 1024)
#define NBUS_ROUTER_NODE "nodebus.local.router.defaultrouter"
// What may wait for a TCP peer that does not read, beyond its socket's own
// buffers; a packet larger than this still goes when nothing else waits.
#define NBUS_ROUTER_QUEUE_BYTES (2 * 1024 * 1024)

class NBUSPacket {
 public:
  NBUSPacket();
  virtual ~NBUSPacket();
  NBUSPacket(const NBUSPacket&) = delete;
  NBUSPacket& operator=(const NBUSPacket&) = delete;

  // Builds a packet to send from a header text; 0 or -1.
  int copyHeader(void* xmlText, unsigned length);
  // Appends payload bytes; -1 when no packet has been built or they would
  // pass the payload length.
  int copyData(void* data, unsigned n);
  bool isCompleted() const;
  // The receiving side's builder; the caller fills the 15 header bytes.
  int parseHeader(void* xmlText, unsigned length);
  // Parses a whole packet held in memory; 0 or -1.
  int parserPacket(void* packet, unsigned n);

  char* getXml() const { return mXml; }
  unsigned getXmlLength() const { return mXmlLength; }
  unsigned char* getPayload() const { return mPayload; }
  unsigned getPayloadLength() const { return mPayloadLength; }
  unsigned getFilled() const { return mFilled; }
  IXML* getHeader() const { return mHeader; }
  unsigned char* getBuffer() const { return mBuffer; }
  unsigned getSize() const { return mSize; }

 private:
  void reset();
  // Parses the text; sets mHeader and returns the payload length, or -1.
  long parseText(const void* xmlText, unsigned length);

  char* mXml;
  unsigned mXmlLength;
  unsigned char* mPayload;
  unsigned mPayloadLength;
  unsigned mFilled;
  IXML* mHeader;
  unsigned char* mBuffer;
  unsigned mSize;
};

// The outside object hosting a port: its running adapter receives the
// packets (type 0 records on its queue, its looper woken). getOwnerAdapter
// is asked on the port's thread for every packet: it must not delete the
// port (whose stop waits for that thread); the owner's adapter's receiver,
// on its own thread, may.
class NodePortOwner {
 public:
  virtual ~NodePortOwner() {}
  virtual NodeAdapter* getOwnerAdapter() = 0;
  virtual void setRouterName(const char* name) = 0;
};

class NodePort : public Thread {
 public:
  NodePort();
  ~NodePort() override;

  int connect(const char* ipv4Text, int port);
  void setOwner(NodePortOwner* owner) { mOwner = owner; }
  // Starts the port thread, the writer and the router node; 0, or -1 when
  // the router node cannot listen or a thread cannot start (nothing is
  // left running, and the connection is closed).
  int run();
  // Writes to the peer now, in chunks of 4096; the bytes of the chunks
  // written. A chunk that cannot be written (the send time-out) ends the
  // connection, so the peer never reads past a torn packet; -1 without one.
  int send(void* data, int length);
  // Queues a packet for the writer thread and returns at once: 0, or -1
  // when there is no connection. Packets leave whole and in order once the
  // peer's hello is answered; when the peer does not read and the queue
  // passes NBUS_ROUTER_QUEUE_BYTES, the oldest waiting packets are dropped
  // and counted in a log line.
  int post(const void* data, unsigned length);
  // The port thread's body: hello, then packets until the connection ends.
  int listen();
  // Closes the connection and the router node and waits for the threads.
  void stop();

  class Router : public NodeAdapter, public INode {
   public:
    explicit Router(NodePort* port);
    int nodeCallback(void* data, unsigned length, int type) override;
    int routerAction(void* data, unsigned length, int type);

   private:
    NodePort* mPort;
  };

 protected:
  void threadBody() override;

 private:
  bool readFully(int fd, void* buffer, unsigned n);
  void closeSocket();
  void deliver(const unsigned char* packet, unsigned size);
  static void* writerEntry(void* self);
  void writer();
  // Takes the right to write (mLock held; waits while another writes).
  // The socket, or -1 (nothing taken) when there is none.
  int beginWriteLocked();
  // Gives it back after `sent` of `length` bytes; a short write ends the
  // connection.
  void endWriteLocked(int sent, unsigned length, int error);
  void dropQueueLocked();
  void reportDropsLocked();

  int mSocket;
  NodePortOwner* mOwner;
  Router* mRouter;
  pthread_mutex_t mLock;  // guards everything below; never held across a write
  pthread_cond_t mDoneCond;
  bool mRunning;
  pthread_cond_t mChange;  // the queue, the writing flag, the greeting or the end
  bool mWriting;           // a write to the socket is under way (without mLock)
  bool mGreeted;           // the hello is answered: queued packets may go
  bool mCut;               // the connection is being ended: nothing more is written
  bool mStopping;
  bool mWriterRunning;
  std::list<std::string> mQueue;  // a list: made empty without allocating
  size_t mQueuedBytes;
  unsigned mDropped;  // packets dropped since the last report
};
