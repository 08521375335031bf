/*
 * Stores transaction data as one byte vector plus a table of the offsets where binders and
 * descriptors lie. Writes and reads share the single position mPos, so a parcel just written must
 * be rewound before it is read. To send one, flatten turns descriptors into indexes and packs
 * table and data into a blob; unflatten checks such a blob, puts real descriptors back and makes
 * proxies for the binders. The parcel keeps its binders referenced and its owned descriptors open
 * until freeData.
 */
#include <binder/IInterface.h>
#include <binder/Parcel.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "transport.h"

namespace android {

using hostbinder::FlatObject;
using hostbinder::kBinderObject;
using hostbinder::kFdObject;

// Gives the type that Parcel.h only declares the transport's layout, so the header needs no
// transport.h.
struct Parcel::Object : FlatObject {};

namespace {
// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0.
size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }
}  // namespace

Parcel::Parcel() = default;

Parcel::~Parcel() { freeData(); }

void Parcel::freeData() {
  // Only descriptors the parcel owns are closed; those written without takeOwnership stay open for
  // their owner.
  for (int fd : mOwnedFds) close(fd);
  mOwnedFds.clear();
  mData.clear();
  mObjects.clear();
  mBinders.clear();
  mPos = 0;
}

status_t Parcel::grow(size_t len) {
  if (len > (1u << 30)) return NO_MEMORY;
  // Grows only when the item passes the end: at position 8, 5 bytes need a size of 16, but 40
  // bytes already there stay 40. Growing may move the buffer, so pointers from readCString do not
  // outlast a write.
  mData.resize(mPos + pad4(len) > mData.size() ? mPos + pad4(len) : mData.size());
  return OK;
}

status_t Parcel::write(const void* data, size_t len) {
  if (grow(len) != OK) return NO_MEMORY;
  if (len) memcpy(mData.data() + mPos, data, len);
  // Padding is zeroed, so writing over older data leaves none of its bytes behind.
  memset(mData.data() + mPos + len, 0, pad4(len) - len);
  mPos += pad4(len);
  return OK;
}

status_t Parcel::writeInt32(int32_t v) { return write(&v, sizeof v); }
status_t Parcel::writeInt64(int64_t v) { return write(&v, sizeof v); }

// The terminator is stored too, as readCString looks for it; str must not be null.
status_t Parcel::writeCString(const char* str) { return write(str, strlen(str) + 1); }

status_t Parcel::writeString8(const String8& str) {
  // Length first, then the bytes with their terminator: "abcd" takes 4 + 8 bytes, its 5 being
  // padded.
  writeInt32((int32_t)str.size());
  return write(str.string(), str.size() + 1);
}

status_t Parcel::writeString16(const char16_t* str, size_t len) {
  if (!str) return writeNullString16();
  writeInt32((int32_t)len);
  // Copied to get a terminator after len units, which the caller's buffer need not have. Two units
  // take 4 + 8 bytes: the length, then 3 units padded.
  std::u16string tmp(str, len);
  return write(tmp.c_str(), (len + 1) * sizeof(char16_t));
}

status_t Parcel::writeString16(const String16& str) { return writeString16(str.string(), str.size()); }
status_t Parcel::writeNullString16() { return writeInt32(-1); }

status_t Parcel::writeInterfaceToken(const String16& interface) { return writeString16(interface); }

bool Parcel::enforceInterface(const String16& interface) const {
  // Consumes the token, so it must be the first read. A missing token reads as an empty string and
  // does not match a named interface.
  return readString16() == interface;
}

bool Parcel::checkInterface(IBinder* binder) const {
  return enforceInterface(binder->getInterfaceDescriptor());
}

status_t Parcel::writeObject(const Object& obj) {
  // Noted before the write, which moves mPos past the object.
  mObjects.push_back(mPos);
  return write(&obj, sizeof obj);
}

// A local object is written with this process's endpoint, a proxy with its owner's, so the
// receiver calls the owner directly and not through this process. Null leaves the endpoint empty,
// which readStrongBinder turns back into null.
status_t Parcel::writeStrongBinder(const sp<IBinder>& val) {
  Object o{};
  o.type = kBinderObject;
  o.fd = -1;
  if (val != nullptr) {
    if (BBinder* local = val->localBinder()) {
      o.id = hostbinder::export_local(local);
      // Returns before anything is written, so the parcel is as it was.
      if (o.id == 0) return errno > 0 ? -errno : NO_MEMORY;  // nothing would serve it
      snprintf(o.endpoint, sizeof o.endpoint, "%s", hostbinder::own_endpoint().c_str());
    } else if (BpBinder* remote = val->remoteBinder()) {
      o.id = remote->objectId();
      snprintf(o.endpoint, sizeof o.endpoint, "%s", remote->endpoint().c_str());
    }
    mBinders.push_back(val);
  }
  return writeObject(o);
}

status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
  // Nothing is written for a bad descriptor; a readFileDescriptor at that point finds no object,
  // gives -1 and does not move, so the items after it still read correctly.
  if (fd < 0) return BAD_VALUE;
  Object o{};
  o.type = kFdObject;
  // Stored as is, not duplicated: without takeOwnership the caller must keep it open until the
  // parcel has been sent.
  o.fd = fd;
  if (takeOwnership) mOwnedFds.push_back(fd);
  return writeObject(o);
}

status_t Parcel::writeDupFileDescriptor(int fd) {
  int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return -errno;
  // The parcel owns the duplicate; the caller's descriptor stays the caller's.
  return writeFileDescriptor(d, true);
}

const void* Parcel::readInplace(size_t len) const {
  if (len > dataAvail() || pad4(len) > dataAvail() + 3) return nullptr;
  // A position the reader set past the data names no byte of it.
  if (mPos >= mData.size()) return nullptr;
  const void* p = mData.data() + mPos;
  // The last item may lack its padding: with 6 bytes left, a read of 5 moves on by 6, not 8, so
  // mPos never passes the end here.
  mPos += pad4(len) <= dataAvail() ? pad4(len) : dataAvail();
  return p;
}

status_t Parcel::read(void* out, size_t len) const {
  if (len > dataAvail()) return NOT_ENOUGH_DATA;
  if (len == 0) return OK;  // wherever the position lies, and in an empty parcel
  const void* p = readInplace(len);
  if (!p) return NOT_ENOUGH_DATA;
  memcpy(out, p, len);
  return OK;
}

status_t Parcel::readInt32(int32_t* out) const { return read(out, sizeof *out); }
status_t Parcel::readInt64(int64_t* out) const { return read(out, sizeof *out); }

// A failed read and a stored 0 look alike here; the form with an out pointer tells them apart.
int32_t Parcel::readInt32() const {
  int32_t v = 0;
  return readInt32(&v) == OK ? v : 0;
}

int64_t Parcel::readInt64() const {
  int64_t v = 0;
  return readInt64(&v) == OK ? v : 0;
}

const char* Parcel::readCString() const {
  size_t avail = dataAvail();
  if (!avail) return nullptr;
  const char* s = reinterpret_cast<const char*>(mData.data() + mPos);
  // The search stops at the end of the data; without a terminator the result is null and nothing
  // is consumed. The string returned lies inside the parcel.
  const void* end = memchr(s, 0, avail);
  if (!end) return nullptr;
  readInplace(static_cast<const char*>(end) - s + 1);
  return s;
}

String8 Parcel::readString8() const {
  int32_t n = 0;
  // Widened before the 1 for the terminator is added, so the largest int32 cannot overflow. A
  // refused length has still been consumed.
  if (readInt32(&n) != OK || n < 0 || (size_t)n + 1 > dataAvail()) return String8();
  const char* p = static_cast<const char*>(readInplace((size_t)n + 1));
  return p ? String8(p, (size_t)n) : String8();
}

String16 Parcel::readString16() const {
  int32_t n = 0;
  // The -1 of writeNullString16 ends here, so readers cannot tell a null string from an empty one.
  if (readInt32(&n) != OK || n < 0) return String16();
  // Lengths are checked against the data left before anything is taken.
  if ((size_t)n >= dataAvail() / sizeof(char16_t)) return String16();
  // The test above leaves room for the terminator: with 8 bytes left, 3 units pass (3 + 1 fill
  // them) and 4 do not. Dividing the bytes left avoids multiplying an unchecked length.
  const char16_t* p = static_cast<const char16_t*>(readInplace(((size_t)n + 1) * sizeof(char16_t)));
  return p ? String16(p, (size_t)n) : String16();
}

const Parcel::Object* Parcel::readObject(uint32_t type) const {
  // Only where the object table says an object was written.
  bool listed = false;
  for (size_t off : mObjects) listed |= off == mPos;
  if (!listed || dataAvail() < sizeof(Object)) return nullptr;
  const Object* o = reinterpret_cast<const Object*>(mData.data() + mPos);
  // A mismatch consumes nothing, so the position still names the object.
  if (o->type != type) return nullptr;
  mPos += pad4(sizeof(Object));
  return o;
}

sp<IBinder> Parcel::readStrongBinder() const {
  const Object* o = readObject(kBinderObject);
  if (!o || !o->endpoint[0]) return nullptr;
  // Bounded by the array's size, so the copy needs no terminator in it.
  std::string ep(o->endpoint, strnlen(o->endpoint, sizeof o->endpoint));
  bool created;
  // For a received parcel, unflatten has already made the proxy and noted the reference, so
  // created is ignored.
  return hostbinder::proxy_for(ep, o->id, &created);
}

int Parcel::readFileDescriptor() const {
  const Object* o = readObject(kFdObject);
  return o ? o->fd : -1;
}

// Wire form: u32 data size, u32 object count, offsets, data. Descriptors
// leave as SCM_RIGHTS; the object keeps their index.
std::vector<uint8_t> Parcel::flatten(std::vector<int>* fds, pid_t peer) const {
  // Works on a copy: the parcel keeps its real descriptors.
  std::vector<uint8_t> data = mData;
  for (size_t off : mObjects) {
    Object o;
    memcpy(&o, data.data() + off, sizeof o);
    if (o.type == kFdObject) {
      fds->push_back(o.fd);
      // The receiver gets a place in the list instead of a number valid only here: the third
      // descriptor becomes 2. fds must start empty for the places to match.
      o.fd = (int32_t)fds->size() - 1;
    } else if (o.type == kBinderObject && o.endpoint[0] &&
               std::string(o.endpoint) == hostbinder::own_endpoint()) {
      // Only references to this process's own objects are counted, per receiving peer.
      hostbinder::count_sent(peer, o.id);
    }
    memcpy(data.data() + off, &o, sizeof o);
  }
  // Sized once: the header words and the data are copied into place.
  std::vector<uint8_t> out(8 + 4 * mObjects.size() + data.size());
  // Runs through the blob as it is filled: one object and 100 data bytes put the sizes at 0 and 4,
  // the offset at 8 and the data at 12, 112 bytes in all.
  size_t at = 0;
  auto put = [&](uint32_t v) {
    memcpy(out.data() + at, &v, 4);
    at += 4;
  };
  put((uint32_t)data.size());
  put((uint32_t)mObjects.size());
  for (size_t off : mObjects) put((uint32_t)off);
  if (!data.empty()) memcpy(out.data() + at, data.data(), data.size());
  return out;
}

status_t Parcel::unflatten(const uint8_t* blob, size_t len, std::vector<int>& fds,
                           const std::string& sender) {
  freeData();
  // Every received descriptor belongs to this parcel from here on.
  mOwnedFds = fds;
  fds.clear();
  auto get = [&](size_t at, uint32_t* v) {
    if (at + 4 > len) return false;
    memcpy(v, blob + at, 4);
    return true;
  };
  uint32_t size, nobj;
  // The count is limited by the blob's length before it sizes a vector, and the parts must add up
  // exactly: 8 + 4 + 100 for a blob of 112.
  if (!get(0, &size) || !get(4, &nobj) || nobj > len / 4 || 8 + (size_t)nobj * 4 + size != len)
    return BAD_VALUE;
  std::vector<size_t> offs(nobj);
  for (uint32_t i = 0; i < nobj; i++) {
    uint32_t off = 0;
    get(8 + i * 4, &off);
    // Each object must lie wholly inside the data, on a multiple of 4, and after the end of the
    // one before. Overlapping objects would be corrupted when the loop below rewrites them in
    // place.
    if ((size_t)off + sizeof(Object) > size || off % 4 || (i && off < offs[i - 1] + sizeof(Object)))
      return BAD_VALUE;
    offs[i] = off;
  }
  mData.assign(blob + 8 + nobj * 4, blob + len);
  mObjects = offs;
  std::vector<std::pair<std::string, std::pair<uint64_t, bool>>> received;
  for (size_t off : mObjects) {
    Object* o = reinterpret_cast<Object*>(mData.data() + off);
    if (o->type == kFdObject) {
      if (o->fd < 0 || (size_t)o->fd >= mOwnedFds.size()) return BAD_VALUE;
      // Reverses flatten: index 2 becomes the third descriptor received, after the range check
      // above.
      o->fd = mOwnedFds[o->fd];
    } else if (o->type == kBinderObject) {
      // The sender's bytes may lack a terminator, and the endpoint is used as a C string below.
      o->endpoint[sizeof o->endpoint - 1] = 0;
      if (!o->endpoint[0]) continue;
      bool created;
      uint64_t id = o->id;
      sp<IBinder> b = hostbinder::proxy_for(o->endpoint, id, &created);
      // Held for the parcel's lifetime, so the proxy is still there when readStrongBinder asks for
      // it.
      if (b != nullptr) mBinders.push_back(b);
      received.push_back({o->endpoint, {id, created}});
    } else {
      return BAD_VALUE;
    }
  }
  // Left until every object has passed, so a parcel refused in the loop notes no references.
  for (auto& [ep, r] : received) hostbinder::note_received(sender, ep, r.first, r.second);
  return OK;
}

}  // namespace android
