#pragma once
// The bus wire: node names, the message frame and the socket operations.
//
// A node is a local stream socket. A name beginning with '/' is a file path;
// any other name is abstract (with the platform's abstract-name prefix, empty
// on a device). A sender connects, writes one frame and closes:
//   u32 type, u32 length, length data bytes   (type 3: the type word only)
#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

enum NodeBusMessageType {
  NBUS_MSG_XML = 1,      // control XML; default type of casts and broadcasts
  NBUS_MSG_CLOSE = 3,    // closes the receiving node; no length, no data
  NBUS_MSG_READY = 4,    // never on the wire: the listener's own "listening" notice
  NBUS_MSG_TEXT = 10,    // JSON text notices
  NBUS_MSG_NOTIFY = 12,  // JSON notifications or code records
  NBUS_MSG_COMMAND = 14, // decimal text commands
};

// Types that exist only inside a process.
#define NBUS_MSG_ROUTER_PACKET 0

struct NodeBusMessage {
  uint32_t type;
  uint32_t length;
  // followed by `length` data bytes
};

struct ClientAddress {
  char address[48];  // dotted IPv4 text
  int port;
};

// Receiver of a node listener.
class INode {
 public:
  // One message, or a notice without data: type 4 once the socket listens,
  // type 3 when the listener closes. The buffer is valid only during the call
  // and has a zero byte after the last data byte.
  virtual int nodeCallback(void* data, unsigned length, int type) = 0;
  virtual ~INode() {}
};

// Credentials of the peer that sent the message being delivered.
struct NodeSender {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};

// Settings (system properties), read when a listener starts or a send begins,
// and kept until the property store's serial says a property changed:
//   nbus.max_msg_len      largest accepted message length (default 1048576)
//   nbus.recv_timeout_ms  an accepted connection must deliver within this (2000)
//   nbus.send_timeout_ms  send and connect time-out of sending sockets (2000)
//   nbus.list_timeout_ms  how long getNodeList waits for the reply (5000)
//   nbus.allowed_uids     uids besides this process allowed to close a node
//                         (default: root and this process's uid)
#define NBUS_PROP_MAX_MSG_LEN "nbus.max_msg_len"
#define NBUS_PROP_RECV_TIMEOUT "nbus.recv_timeout_ms"
#define NBUS_PROP_SEND_TIMEOUT "nbus.send_timeout_ms"
#define NBUS_PROP_LIST_TIMEOUT "nbus.list_timeout_ms"
#define NBUS_PEERCHECK_NAME "nbus"  // property "nbus.allowed_uids"

class NodeNetwork {
 public:
  // Each returns -1 on failure unless said otherwise.
  static int receiveFromSocket(int fd, void* buffer, unsigned size);
  // Takes the node name for the socket (hu_local_bind): -1 with EADDRINUSE
  // while a live process holds it. Close the socket with hu_local_close so
  // the name goes with it.
  static int bindLocalSocketToName(int socket, const char* name);
  static int acceptOnSocket(int socket, ClientAddress* peer);
  static int listenOnSocket(int socket, int backlog);
  // Writes in chunks of 4096 bytes; the bytes of the chunks written completely.
  static int sendToSocket(int fd, const void* data, unsigned length);
  // Runs a node listener on this thread until a type-3 close arrives or
  // accept fails (0); -1 when the socket cannot be set up.
  static int setupLocalNode(const char* name, INode* receiver);
  // One message over a new connection; 0 or -1.
  static int sendNodeMessage(const char* name, const void* data, unsigned length, int type);
  // The same over a connection kept in *cached (initially -1). Callers
  // sharing one int serialise their calls.
  static int sendNodeMessage(int* cached, const char* name, const void* data, unsigned length,
                             int type);
  static int connectGlobal(const char* ipv4Text, int port);
  static int setupServerSocket(const char* ipv4Text, int port);

  // During a receiver's nodeCallback on a listener thread: the credentials of
  // the connection that carried the message (0), else -1.
  static int currentSender(NodeSender* sender);

  // setupLocalNode with a stop handle: *listenFd holds the listening socket
  // while the listener runs (-1 otherwise), guarded by *lock; shutting it down
  // ends the listener.
  static int setupLocalNode(const char* name, INode* receiver, int* listenFd,
                            pthread_mutex_t* lock);
};

extern "C" {
// A detached listener thread on `name` handing raw received bytes (at most
// 510 per connection, a zero byte behind them) to callback; ends after a
// connection carrying "EXIT". It reads its connections side by side, each
// until its sender closes or 510 bytes arrived, within one deadline (the
// receive time-out): what a connection holds then is handed over and the
// connection closed. The name must stay valid while the bridge runs.
// Returns the thread id; 0 when it cannot start.
unsigned long bridge_create(char* name, void (*callback)(void* data, int length));
// Sends one type-1 message to the named node; 0 or -1.
int bridge_cross(const char* name, void* data, int length);
}
