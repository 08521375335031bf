// Bus service client API, the node-list request table and the plain functions.
#define LOG_TAG NBUS_LOG_TAG
#include "internal.h"

#include <nbus/NodeBus.h>

#include <hu/clock.h>
#include <log/log.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <errno.h>
#include <unistd.h>

#include <limits.h>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>

// ---- pending node-list requests

namespace {

struct ListRequest {
  int looperWriteFd;
  bool answered;
  std::string text;  // the reply as rendered, once answered
};

pthread_mutex_t gListLock = PTHREAD_MUTEX_INITIALIZER;
std::map<unsigned, ListRequest>* gList = nullptr;
std::mt19937* gTokenRng = nullptr;

std::string tokenText(unsigned token) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", token);
  return b;
}

}  // namespace

namespace nbus {

unsigned registerListRequest(int looperWriteFd) {
  unsigned token = 0;
  pthread_mutex_lock(&gListLock);
  try {
    if (!gList) {
      std::unique_ptr<std::mt19937> rng(new std::mt19937(std::random_device{}()));
      gList = new std::map<unsigned, ListRequest>;
      gTokenRng = rng.release();
    }
    unsigned t;
    do {
      t = (unsigned)((*gTokenRng)() % INT_MAX) + 1;  // positive as an int
    } while (gList->count(t));
    gList->emplace(t, ListRequest{looperWriteFd, false, std::string()});
    token = t;
  } catch (const std::exception&) {
    // No memory (or no random device): no request, 0.
  }
  pthread_mutex_unlock(&gListLock);
  return token;
}

bool takeListRequest(unsigned token, std::string* text) {
  bool answered = false;
  pthread_mutex_lock(&gListLock);
  if (gList) {
    auto it = gList->find(token);
    if (it != gList->end()) {
      answered = it->second.answered;
      if (answered) text->swap(it->second.text);
      gList->erase(it);
    }
  }
  pthread_mutex_unlock(&gListLock);
  return answered;
}

bool completeListRequest(unsigned token, const char* bufferText, const char* text) {
  // Made before the lock: nothing under it allocates.
  std::string reply = text ? text : "";
  const std::string expected = tokenText(token);
  bool done = false;
  pthread_mutex_lock(&gListLock);
  if (gList) {
    auto it = gList->find(token);
    if (it != gList->end() && !it->second.answered && bufferText && expected == bufferText) {
      ListRequest& r = it->second;
      r.answered = true;
      r.text.swap(reply);
      // Same as NodeLooper::exit(fd) on the waiting request's looper.
      ssize_t w;
      do {
        w = write(r.looperWriteFd, "exit", 4);
      } while (w < 0 && errno == EINTR);
      done = true;
    }
  }
  pthread_mutex_unlock(&gListLock);
  return done;
}

}  // namespace nbus

// ---- INodeBusService

namespace {

// A zeroed list buffer of NBUS_NODE_LIST_SIZE bytes, or larger for a text of
// `length` characters and its end; null without memory.
char* newListBuffer(size_t length) {
  size_t size = length < NBUS_NODE_LIST_SIZE ? NBUS_NODE_LIST_SIZE : length + 1;
  char* buffer = new (std::nothrow) char[size];
  if (buffer) memset(buffer, 0, size);
  return buffer;
}

}  // namespace

// Without memory for the name the handle names no service: every send fails.
INodeBusService::INodeBusService(const char* serviceName) : mName(new (std::nothrow) char[64]) {
  if (!mName) return;
  memset(mName, 0, 64);
  if (serviceName) strncpy(mName, serviceName, 63);
}

INodeBusService::~INodeBusService() { delete[] mName; }

int INodeBusService::sendControl(NBUSXML& request, const char* what) {
  int r = -1;
  try {
    std::unique_ptr<char[]> text(request.toXML());
    if (text[0] && mName)
      r = NodeNetwork::sendNodeMessage(mName, text.get(), (unsigned)strlen(text.get()), NBUS_MSG_XML);
  } catch (const std::bad_alloc&) {
    ALOGW("%s for \"%s\": no memory to render it", what, request.node);
    return -1;
  }
  if (r != 0) ALOGW("%s for \"%s\": send to %s failed", what, request.node, mName ? mName : "(none)");
  return r;
}

int INodeBusService::join(Node* node) {
  if (!node) return -1;
  NBUSXML req;
  req.type = 1;
  req.id = NBUS_REQ_JOIN;
  req.setNode(node->getName());
  // A join that reached no service joined nothing: the caller is told.
  return sendControl(req, "join") == 0 ? 0 : -1;
}

int INodeBusService::join(NodeAdapter* adapter) {
  if (!adapter) return -1;
  Node* node = adapter->getNode();
  if (!node) return -1;
  return join(node);
}

int INodeBusService::drop(const char* node) {
  if (!node) return -1;
  NBUSXML req;
  req.type = 1;
  req.id = NBUS_REQ_DROP;
  req.setNode(node);
  sendControl(req, "drop");
  return 0;
}

int INodeBusService::setDefaultNode(const char* node) {
  if (!node) return -1;
  NBUSXML req;
  req.type = 0;
  req.id = NBUS_REQ_SET_DEFAULT;
  req.setNode(node);
  sendControl(req, "set default node");
  return 0;
}

int INodeBusService::cast(const char* node, void* data, unsigned length, int type) {
  if (!node || !data) return -1;
  if (NodeNetwork::sendNodeMessage(node, data, length, type) == 0) return 0;
  drop(node);
  return -1;
}

int INodeBusService::cast(const char* node, void* data, unsigned length) {
  return cast(node, data, length, NBUS_MSG_XML);
}

int INodeBusService::broadcast(void* data, unsigned length, int type) {
  if (!data) return -1;
  if (NodeNetwork::sendNodeMessage(mName, data, length, type) != 0)
    ALOGW("broadcast: send to %s failed", mName ? mName : "(none)");
  return 0;
}

int INodeBusService::broadcast(void* data, unsigned length) {
  return broadcast(data, length, NBUS_MSG_XML);
}

char* INodeBusService::getNodeList(const char* node) {
  if (!node) return newListBuffer(0);
  const int timeoutMs = nbus::listTimeoutMs();
  // One deadline for the whole wait, taken before the request leaves.
  const int64_t deadline = hu_clock_monotonic_ns() + (int64_t)timeoutMs * 1000000;
  NodeLooper looper;
  unsigned token = looper.getWriteFd() >= 0 ? nbus::registerListRequest(looper.getWriteFd()) : 0;

  NBUSXML req;
  req.type = 1;
  req.id = NBUS_REQ_LIST;
  req.setNode(node);
  req.syncid = (int)token;
  req.setSharedBufferToken(token);
  if (token == 0) {
    ALOGW("node list for \"%s\": no memory or descriptors for the request", node);
  } else if (sendControl(req, "node list") == 0) {
    looper.waitUntil(deadline);
  }
  std::string text;
  if (token != 0 && !nbus::takeListRequest(token, &text)) {
    // No reply in time (or the request was not sent).
    ALOGW("node list for \"%s\": no reply within %d ms", node, timeoutMs);
  } else if (token != 0 && text.empty()) {
    ALOGW("node list for \"%s\": the reply could not be rendered whole; none handed over", node);
  }
  // The whole reply, however many nodes it names: never a cut document.
  char* buffer = newListBuffer(text.size());
  if (buffer) memcpy(buffer, text.data(), text.size());
  return buffer;
}

// ---- NodeBus

NodeAdapter* NodeBus::createLocalNodeAdapter(const char* name, INode* receiver) {
  return new (std::nothrow) NodeAdapter(name, receiver);
}

NodeAdapter* NodeBus::createLocalNodeAdapter(const char* name,
                                             int (*receiver)(void*, unsigned, int)) {
  return new (std::nothrow) NodeAdapter(name, receiver);
}

namespace {
// A handle whose name could not be kept is none.
INodeBusService* named(INodeBusService* service) {
  if (service && !service->getServiceName()) {
    delete service;
    return nullptr;
  }
  return service;
}
}  // namespace

INodeBusService* NodeBus::getDefaltServiceInterface() {
  return named(new (std::nothrow) IDefaultNodeBusService());
}

INodeBusService* NodeBus::getServiceInterface(const char* serviceName) {
  return named(new (std::nothrow) ICustomNodeBusService(serviceName));
}

// ---- plain functions

namespace {

// -1 when the body did not reach the service (logged), 0 when it did.
int sendPlainBody(const char* node, const char* service, int id) {
  if (!node) return -1;
  // The body holds at most 2040 characters: a longer name, escaped or not,
  // does not fit.
  char escaped[NBUS_PLAIN_BODY_SIZE];
  const bool fits = nbusXmlEscape(node, escaped, sizeof escaped);
  char text[NBUS_PLAIN_BODY_SIZE];
  int n = snprintf(text, sizeof text, "<nodebus type=\"1\" id=\"%d\" node=\"%s\"/>", id,
                   escaped);
  if (!fits || n < 0 || n > NBUS_PLAIN_BODY_SIZE - 8) {
    ALOGW("plain %s body for a node name of %zu bytes does not fit", id ? "drop" : "join",
          strlen(node));
    return -1;
  }
  unsigned char body[NBUS_PLAIN_BODY_SIZE] = {0};
  uint32_t word = 1;
  memcpy(body, &word, 4);
  word = (uint32_t)n;
  memcpy(body + 4, &word, 4);
  memcpy(body + 8, text, (size_t)n);
  const char* to = service ? service : NBUS_DEFAULT_SERVICE;
  if (bridge_cross(to, body, NBUS_PLAIN_BODY_SIZE) != 0) {
    ALOGW("plain %s for \"%s\": send to %s failed", id ? "drop" : "join", node, to);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int nbus_join(const char* node, const char* service) {
  return sendPlainBody(node, service, NBUS_REQ_JOIN);
}

// A drop keeps its 0; a failed send is logged.
extern "C" int nbus_drop(const char* node, const char* service) {
  sendPlainBody(node, service, NBUS_REQ_DROP);
  return 0;
}

extern "C" int nbus_cast(const char* node, void* data, int length) {
  bridge_cross(node ? node : NBUS_DEFAULT_SERVICE, data, length);
  return 0;
}
