#pragma once
// Flat data for transactions: int32, int64, raw bytes, strings, descriptors
// and binder references, in host byte order, items padded to 4 bytes.
// Reads past the end give 0 or an empty string; objects (binders and
// descriptors) are read only where the object table says one was written.
#include <stdint.h>
#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <string>
#include <vector>

namespace android {

class IBinder;
class IInterface;

class Parcel {
 public:
  Parcel();
  ~Parcel();
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;

  const uint8_t* data() const { return mData.data(); }
  size_t dataSize() const { return mData.size(); }
  size_t dataAvail() const { return mPos < mData.size() ? mData.size() - mPos : 0; }
  size_t dataPosition() const { return mPos; }
  void setDataPosition(size_t pos) const { mPos = pos; }
  void freeData();

  status_t writeInterfaceToken(const String16& interface);
  bool enforceInterface(const String16& interface) const;
  bool checkInterface(IBinder* binder) const;

  status_t write(const void* data, size_t len);
  status_t writeInt32(int32_t v);
  status_t writeUint32(uint32_t v) { return writeInt32((int32_t)v); }
  status_t writeInt64(int64_t v);
  status_t writeCString(const char* str);
  status_t writeString8(const String8& str);
  status_t writeString16(const String16& str);
  status_t writeString16(const char16_t* str, size_t len);
  status_t writeNullString16();
  status_t writeStrongBinder(const sp<IBinder>& val);
  // The descriptor is duplicated when the parcel crosses a process; with
  // takeOwnership the parcel closes it when it is freed.
  status_t writeFileDescriptor(int fd, bool takeOwnership = false);
  status_t writeDupFileDescriptor(int fd);

  status_t read(void* out, size_t len) const;  // a short read fails, consuming nothing
  int32_t readInt32() const;
  status_t readInt32(int32_t* out) const;
  uint32_t readUint32() const { return (uint32_t)readInt32(); }
  int64_t readInt64() const;
  status_t readInt64(int64_t* out) const;
  const char* readCString() const;
  String8 readString8() const;
  String16 readString16() const;
  sp<IBinder> readStrongBinder() const;
  // Owned by the parcel: valid until it is freed; dup() to keep it.
  int readFileDescriptor() const;

  // Transport use.
  struct Object;
  std::vector<uint8_t> flatten(std::vector<int>* fds, pid_t peer) const;
  status_t unflatten(const uint8_t* blob, size_t len, std::vector<int>& fds,
                     const std::string& sender_endpoint);
  size_t objectCount() const { return mObjects.size(); }

 private:
  status_t grow(size_t len);
  const void* readInplace(size_t len) const;
  status_t writeObject(const Object& obj);
  const Object* readObject(uint32_t type) const;

  std::vector<uint8_t> mData;
  std::vector<size_t> mObjects;        // offsets of flat objects in mData
  std::vector<sp<IBinder>> mBinders;   // keeps written binders alive
  std::vector<int> mOwnedFds;          // closed with the parcel
  mutable size_t mPos = 0;
};

}  // namespace android
