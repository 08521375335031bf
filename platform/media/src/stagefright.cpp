// Media sources' buffers and metadata, and the in-process OMX service.
#include <hu/omxhooks.h>
#include <media/IOMX.h>
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MetaData.h>
#include <media/stagefright/OMXClient.h>
#include <ui/GraphicBuffer.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace android {

// Provides typed metadata, media buffers and an OMX service that lives in the calling process.
// MetaData stores tagged values under integer keys, and MediaBuffer owns or borrows memory and
// returns to its observer when its last reference goes. For OMX, nodes are registered under ids in
// one shared Service; a client connects, calls through LocalOMX, and the call is forwarded to the
// node and logged for the hooks at the end. The service lock is not held while a node runs.
const char* MEDIA_MIMETYPE_VIDEO_AVC = "video/avc";
const char* MEDIA_MIMETYPE_VIDEO_MPEG4 = "video/mp4v-es";
const char* MEDIA_MIMETYPE_VIDEO_H263 = "video/3gpp";
const char* MEDIA_MIMETYPE_VIDEO_RAW = "video/raw";

// ---- MetaData

MetaData::MetaData(const MetaData& other) : RefBase() {
  std::lock_guard<std::mutex> l(other.mLock);
  // Items are copied under the source's lock, while the base starts anew, so the copy does not
  // inherit the other's reference count.
  mItems = other.mItems;
}

void MetaData::clear() {
  std::lock_guard<std::mutex> l(mLock);
  mItems.clear();
}

bool MetaData::remove(uint32_t key) {
  std::lock_guard<std::mutex> l(mLock);
  return mItems.erase(key) != 0;
}

// Replaces an existing value, whatever its type, and returns true if the key was already there.
// The setters pass that answer on.
bool MetaData::put(uint32_t key, Item item) {
  std::lock_guard<std::mutex> l(mLock);
  bool had = mItems.count(key) != 0;
  mItems[key] = std::move(item);
  return had;
}

// Callers hold mLock. A value of another type counts as missing, so a key set with setInt32 is not
// found by findInt64.
const MetaData::Item* MetaData::get(uint32_t key, Item::Type type) const {
  auto it = mItems.find(key);
  return it == mItems.end() || it->second.type != type ? nullptr : &it->second;
}

bool MetaData::setCString(uint32_t key, const char* value) {
  Item i;
  i.type = Item::kString;
  // A null string is stored as an empty one.
  i.s = value ? value : "";
  return put(key, std::move(i));
}
bool MetaData::setInt32(uint32_t key, int32_t value) {
  Item i;
  i.type = Item::kInt32;
  i.i = value;
  return put(key, std::move(i));
}
bool MetaData::setInt64(uint32_t key, int64_t value) {
  Item i;
  i.type = Item::kInt64;
  i.i = value;
  return put(key, std::move(i));
}
bool MetaData::setPointer(uint32_t key, void* value) {
  Item i;
  i.type = Item::kPointer;
  i.p = value;
  return put(key, std::move(i));
}
bool MetaData::findCString(uint32_t key, const char** value) const {
  std::lock_guard<std::mutex> l(mLock);
  const Item* i = get(key, Item::kString);
  // The pointer leads into the stored item and outlives the lock, so it is good only until that
  // key is changed or removed.
  if (i && value) *value = i->s.c_str();
  return i != nullptr;
}
bool MetaData::findInt32(uint32_t key, int32_t* value) const {
  std::lock_guard<std::mutex> l(mLock);
  const Item* i = get(key, Item::kInt32);
  // Both integer types share one 64-bit field; the type tag checked in get ensures that this value
  // came from setInt32 and fits.
  if (i && value) *value = static_cast<int32_t>(i->i);
  return i != nullptr;
}
bool MetaData::findInt64(uint32_t key, int64_t* value) const {
  std::lock_guard<std::mutex> l(mLock);
  const Item* i = get(key, Item::kInt64);
  if (i && value) *value = i->i;
  return i != nullptr;
}
bool MetaData::findPointer(uint32_t key, void** value) const {
  std::lock_guard<std::mutex> l(mLock);
  const Item* i = get(key, Item::kPointer);
  if (i && value) *value = i->p;
  return i != nullptr;
}
bool MetaData::hasData(uint32_t key) const {
  std::lock_guard<std::mutex> l(mLock);
  return mItems.count(key) != 0;
}

// ---- MediaBuffer

MediaBuffer::MediaBuffer(size_t size)
    : mData(malloc(size ? size : 1)), mSize(size), mRangeLength(size), mOwnsData(true), mMeta(new MetaData) {}

// Wraps memory that stays the caller's, so it has to outlive this buffer.
MediaBuffer::MediaBuffer(void* data, size_t size)
    : mData(data), mSize(size), mRangeLength(size), mMeta(new MetaData) {}

MediaBuffer::MediaBuffer(const sp<GraphicBuffer>& graphicBuffer) : mGraphicBuffer(graphicBuffer), mMeta(new MetaData) {}

MediaBuffer::~MediaBuffer() {
  if (mOwnsData) free(mData);
}

void MediaBuffer::set_range(size_t offset, size_t length) {
  // Comparing with mSize - offset avoids overflow: in a buffer of 100 bytes, offset 60 with length
  // 50 exceeds the 40 left.
  if (offset > mSize || length > mSize - offset) return;  // outside the buffer: keep the old range
  mRangeOffset = offset;
  mRangeLength = length;
}

void MediaBuffer::add_ref() { mRefCount.fetch_add(1); }

// Without an observer the last release deletes the buffer; with one, the buffer is handed back
// through signalBufferReturned and not deleted here.
void MediaBuffer::release() {
  if (mObserver == nullptr) {
    // Unobserved buffers are handed out without a reference.
    int prev = mRefCount.load();
    // A count of 2 drops to 1 and the buffer lives on; a count of 1 or 0 goes on to the delete.
    if (prev > 0 && mRefCount.fetch_sub(1) > 1) return;
    delete this;
    return;
  }
  if (mRefCount.fetch_sub(1) == 1) {
    if (mObserver == nullptr) {
      delete this;
      return;
    }
    mObserver->signalBufferReturned(this);
  }
}

// ---- OMX service

namespace {

// State behind all OMX clients of the process; lock guards the other fields. Ids start at 1
// because 0 means no node.
struct Service {
  std::mutex lock;
  std::map<IOMX::node_id, sp<OMXNode>> nodes;
  IOMX::node_id next = 1;
  status_t connectError = OK;
  std::vector<hu::omx::Call> calls;
};

// Never deleted, so it stays usable during static destruction.
Service& service() {
  static auto* s = new Service;
  return *s;
}

// Returns a strong reference, so the node survives being unregistered while a call on it is under
// way.
sp<OMXNode> findNode(IOMX::node_id id) {
  Service& s = service();
  std::lock_guard<std::mutex> l(s.lock);
  auto it = s.nodes.find(id);
  return it == s.nodes.end() ? sp<OMXNode>() : it->second;
}

void record(hu::omx::Call::Kind kind, IOMX::node_id node, OMX_INDEXTYPE index, const void* p, size_t n,
            status_t r) {
  Service& s = service();
  std::lock_guard<std::mutex> l(s.lock);
  hu::omx::Call c{kind, node, static_cast<uint32_t>(index), {}, r};
  // Parameters over 4096 bytes are logged without their content, and the call itself still gets an
  // entry.
  if (p && n <= 4096) c.data.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  // Once the log is full, later calls are not recorded; clearCalls makes room again.
  if (s.calls.size() < 100000) s.calls.push_back(std::move(c));
}

// Holds no state of its own, so all clients see the same nodes and share one log. An unknown node
// gives OMX_ErrorBadParameter, and that call is logged as well.
class LocalOMX : public IOMX {
 public:
  status_t getParameter(node_id node, OMX_INDEXTYPE index, void* params, size_t size) override {
    sp<OMXNode> n = findNode(node);
    status_t r = n ? n->getParameter(index, params, size) : static_cast<status_t>(OMX_ErrorBadParameter);
    // Logged after the call, so the entry has the bytes the node filled in along with its result.
    record(hu::omx::Call::kGetParameter, node, index, params, size, r);
    return r;
  }
  status_t setParameter(node_id node, OMX_INDEXTYPE index, const void* params, size_t size) override {
    sp<OMXNode> n = findNode(node);
    status_t r = n ? n->setParameter(index, params, size) : static_cast<status_t>(OMX_ErrorBadParameter);
    record(hu::omx::Call::kSetParameter, node, index, params, size, r);
    return r;
  }
  status_t getConfig(node_id node, OMX_INDEXTYPE index, void* params, size_t size) override {
    sp<OMXNode> n = findNode(node);
    status_t r = n ? n->getConfig(index, params, size) : static_cast<status_t>(OMX_ErrorBadParameter);
    record(hu::omx::Call::kGetConfig, node, index, params, size, r);
    return r;
  }
  status_t setConfig(node_id node, OMX_INDEXTYPE index, const void* params, size_t size) override {
    sp<OMXNode> n = findNode(node);
    status_t r = n ? n->setConfig(index, params, size) : static_cast<status_t>(OMX_ErrorBadParameter);
    record(hu::omx::Call::kSetConfig, node, index, params, size, r);
    return r;
  }
};

}  // namespace

IOMX::node_id hu_omx_register_node(const sp<OMXNode>& node) {
  if (!node) return 0;
  Service& s = service();
  std::lock_guard<std::mutex> l(s.lock);
  IOMX::node_id id = s.next++;
  // Skips 0 when the counter wraps, as callers read 0 as a refused registration.
  if (id == 0) id = s.next++;
  s.nodes[id] = node;
  return id;
}

void hu_omx_unregister_node(IOMX::node_id id) {
  sp<OMXNode> gone;
  Service& s = service();
  std::lock_guard<std::mutex> l(s.lock);
  auto it = s.nodes.find(id);
  if (it == s.nodes.end()) return;
  gone = it->second;  // released after the lock
  s.nodes.erase(it);
}

status_t OMXClient::connect() {
  {
    Service& s = service();
    std::lock_guard<std::mutex> l(s.lock);
    // A set error makes connect fail before mOMX is touched, and it stays in force until
    // setConnectError is given OK.
    if (s.connectError != OK) return s.connectError;
  }
  mOMX = new LocalOMX;
  return OK;
}

// Drops the client's interface; registered nodes and the log stay with the service.
void OMXClient::disconnect() { mOMX.clear(); }

}  // namespace android

namespace hu::omx {
void setConnectError(android::status_t err) {
  auto& s = android::service();
  std::lock_guard<std::mutex> l(s.lock);
  s.connectError = err;
}
std::vector<Call> calls() {
  auto& s = android::service();
  std::lock_guard<std::mutex> l(s.lock);
  return s.calls;
}
void clearCalls() {
  auto& s = android::service();
  std::lock_guard<std::mutex> l(s.lock);
  s.calls.clear();
}
}  // namespace hu::omx
