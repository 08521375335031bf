// Packs media calls into parcels and sends each as a blocking transaction to the "qvr.wfd.source"
// service, whose int32 reply becomes the result. Audio and TRS bytes travel through two shared
// memories made once and reused by later calls; the other payloads are copied into the parcel
// itself. The order of the writes in each method is the wire format, so it has to agree with the
// service's reads. A call made without a service returns 1 and sends nothing.
#define LOG_TAG "QVR_INTERFACE_CLIENT"
#include <InterfaceClient.h>

#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/Parcel.h>
#include <log/log.h>

#include <cstdlib>
#include <cstring>

namespace android {

namespace {
// Must match the service's codes.
enum : uint32_t {
  kWriteAudioInfo = 1001,
  kWriteVideoFrameInfo = 1002,
  kWriteVideoFrame = 1003,
  kWriteAudioFrame = 1004,
  kWriteSubtitleFrame = 1005,
  kWriteTrsStream = 1006,
  kTrsPrepare = 1007,
};

}  // namespace

// Looks the service up once, without waiting. If it is absent, mService and both memories stay
// null for the life of the object, so a caller has to create a new client to try again.
InterfaceClient::InterfaceClient() {
  mService = defaultServiceManager()->checkService(String16("qvr.wfd.source"));
  if (mService == nullptr) {
    ALOGW("qvr.wfd.source not published, waiting...");
    return;
  }
  mAudioMemory = new MemoryBase(new MemoryHeapBase(kAudioMemorySize, 0, nullptr), 0, kAudioMemorySize);
  mStreamMemory = new MemoryBase(new MemoryHeapBase(kStreamMemorySize, 0, nullptr), 0, kStreamMemorySize);
}

InterfaceClient::~InterfaceClient() {
  mAudioMemory.clear();
  mStreamMemory.clear();
  mService.clear();
}

// A failed transaction gives 1, the same value the methods return for a missing service. Callers
// check mService first, as it is used here unchecked.
int32_t InterfaceClient::send(uint32_t code, const Parcel& request) {
  Parcel reply;
  if (mService->transact(code, request, &reply, 0) != NO_ERROR) return 1;
  return reply.readInt32();
}

int32_t InterfaceClient::WriteAudioInfo(unsigned a, unsigned b) {
  if (mService == nullptr) return 1;
  Parcel p;
  p.writeInt32(static_cast<int32_t>(a));
  p.writeInt32(static_cast<int32_t>(b));
  return send(kWriteAudioInfo, p);
}

int32_t InterfaceClient::WriteVideoFrameInfo(unsigned a, unsigned b, unsigned c) {
  if (mService == nullptr) return 1;
  Parcel p;
  p.writeInt32(static_cast<int32_t>(a));
  p.writeInt32(static_cast<int32_t>(b));
  p.writeInt32(static_cast<int32_t>(c));
  return send(kWriteVideoFrameInfo, p);
}

int32_t InterfaceClient::WriteVideoFrame(const uint8_t* data, unsigned length, unsigned a, unsigned b,
                                         void*) {
  if (mService == nullptr) return 1;
  Parcel p;
  // The count sent is in 32-bit words, not bytes: a length of 4096 sends 1024. The words lie in
  // the parcel, so the frame counts against binder's transaction size limit.
  unsigned words = length / 4;
  p.writeInt32(static_cast<int32_t>(words));
  for (unsigned i = 0; i < words; i++) {
    int32_t w;
    // Copied with memcpy because data need not be aligned for an int32_t.
    memcpy(&w, data + 4 * i, 4);
    p.writeInt32(w);
  }
  p.writeInt32(static_cast<int32_t>(a));
  p.writeInt32(static_cast<int32_t>(b));
  return send(kWriteVideoFrame, p);
}

int32_t InterfaceClient::WriteAudioFrame(const uint8_t* data, unsigned length, unsigned timestamp, void*) {
  if (mService == nullptr) return 1;
  // Checked before the copy, which would otherwise run past the shared memory. A frame of exactly
  // 131072 bytes still fits.
  if (length > kAudioMemorySize) return 1;
  memcpy(mAudioMemory->pointer(), data, length);
  Parcel p;
  p.writeInt32(static_cast<int32_t>(length));
  // Every call passes the same memory, and the next one overwrites it, so the service has to be
  // done with the bytes when it replies.
  p.writeStrongBinder(IInterface::asBinder(mAudioMemory));
  p.writeInt32(static_cast<int32_t>(timestamp));
  return send(kWriteAudioFrame, p);
}

int32_t InterfaceClient::WriteSubtitleFrame(const WfdSubtitleRecord* record, unsigned n, void*) {
  if (mService == nullptr) return 1;
  Parcel p;
  int32_t count = static_cast<int32_t>(record->w[4]);
  p.writeInt32(count);
  if (count > 0) {
    p.write(record->data, static_cast<size_t>(count));
    // The parcel holds its own copy by now, so the bytes are freed whether or not the transaction
    // succeeds. The early return above leaves them with the caller.
    free(record->data);
  }
  p.writeInt32(static_cast<int32_t>(record->w[5]));
  for (int i = 0; i < 4; i++) p.writeInt32(static_cast<int32_t>(record->w[i]));
  p.writeInt32(static_cast<int32_t>(n));
  return send(kWriteSubtitleFrame, p);
}

int32_t InterfaceClient::WriteTrsStream(const uint8_t* data, unsigned length, int64_t timestamp, void*) {
  if (mService == nullptr) return 1;
  // The stream memory is all there is.
  if (length > kStreamMemorySize) return 1;
  memcpy(mStreamMemory->pointer(), data, length);
  Parcel p;
  p.writeInt32(static_cast<int32_t>(length));
  p.writeStrongBinder(IInterface::asBinder(mStreamMemory));
  p.writeInt64(timestamp);
  return send(kWriteTrsStream, p);
}

int32_t InterfaceClient::TrsPrepare(const char* text, void*) {
  if (mService == nullptr) return 1;
  Parcel p;
  p.writeCString(text);
  return send(kTrsPrepare, p);
}

status_t InterfaceClient::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  if (mService == nullptr) return 1;
  if (code == 0) return 0;
  return BBinder::onTransact(code, data, reply, flags);
}

}  // namespace android
