#pragma once
// Client API of the bus: a service handle and the factory, plus the plain
// functions over the socket bridge. Including this header gives the whole
// library: nodes, adapters, looper, records, XML and the wire.
//
// Sender credentials: inside a receiver callback (on the adapter's dispatcher
// thread) NodeAdapter::getSenderCredentials gives the uid and pid of the
// process that sent the message being delivered.
#include <nbus/NBusCmd.h>
#include <nbus/Node.h>
#include <nbus/NodeLooper.h>
#include <nbus/NodeNetwork.h>
#include <nbus/NodeXML.h>
#include <nbus/Thread.h>

#define NBUS_DEFAULT_SERVICE "nodebus.local.service.defaultservice"
#define NBUS_NODE_LIST_SIZE 4096
#define NBUS_PLAIN_BODY_SIZE 2048

class INodeBusService {
 public:
  explicit INodeBusService(const char* serviceName);
  virtual ~INodeBusService();
  INodeBusService(const INodeBusService&) = delete;
  INodeBusService& operator=(const INodeBusService&) = delete;

  // -1 for null arguments. join answers -1 when its request reached no
  // service (logged); drop/setDefaultNode/broadcast return 0 even when the
  // send fails (it is logged).
  int join(Node* node);
  int join(NodeAdapter* adapter);  // -1 before the adapter has run
  int drop(const char* node);
  int setDefaultNode(const char* node);
  // Straight to the node, one connection. -1 when not delivered; a drop
  // request for the node then goes to the service.
  int cast(const char* node, void* data, unsigned length, int type);
  int cast(const char* node, void* data, unsigned length);
  int broadcast(void* data, unsigned length, int type);
  int broadcast(void* data, unsigned length);
  // Asks the service for its node list, the reply going to `node`: a running
  // NodeAdapter of this process (not called on that adapter's dispatcher
  // thread). Returns a new char array (delete[]) of at least 4096 bytes
  // holding the reply's whole text (an empty bus is a reply without nodes),
  // larger when the reply is; the empty text, logged, when no reply came
  // within the time-out (property nbus.list_timeout_ms) or the reply could
  // not be rendered whole; null when there is no memory for the array.
  char* getNodeList(const char* node);

  const char* getServiceName() const { return mName; }

 private:
  int sendControl(NBUSXML& request, const char* what);
  char* mName;  // 64 bytes
};

class ICustomNodeBusService : public INodeBusService {
 public:
  explicit ICustomNodeBusService(const char* name) : INodeBusService(name) {}
  ~ICustomNodeBusService() override {}
};

class IDefaultNodeBusService : public INodeBusService {
 public:
  IDefaultNodeBusService() : INodeBusService(NBUS_DEFAULT_SERVICE) {}
  ~IDefaultNodeBusService() override {}
};

// The factories return null without memory.
class NodeBus {
 public:
  // A new adapter, not yet started; the caller owns it and calls run().
  static NodeAdapter* createLocalNodeAdapter(const char* name, INode* receiver);
  static NodeAdapter* createLocalNodeAdapter(const char* name,
                                             int (*receiver)(void*, unsigned, int));
  static INodeBusService* getDefaltServiceInterface();
  static INodeBusService* getServiceInterface(const char* serviceName);
};

extern "C" {
// 2048-byte join/drop bodies over the bridge to `service` (null: the default
// service); nbus_cast to `node` (null: the default service). nbus_join answers
// -1 (logged) when no body reached the service or there was no node to join;
// the others return 0.
int nbus_join(const char* node, const char* service);
int nbus_drop(const char* node, const char* service);
int nbus_cast(const char* node, void* data, int length);
}
