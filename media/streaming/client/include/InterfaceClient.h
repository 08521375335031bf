#pragma once
// Binder client of the Wi-Fi Display source service "qvr.wfd.source": hands
// PCM audio (and other media, by codes the service leaves unserved) to it.
// One object must not be used from two threads at once (shared memories).
#include <binder/Binder.h>
#include <binder/IMemory.h>
#include <stdint.h>

namespace android {

// The subtitle record: words w0..w5 (w4 the byte count) and w6, the address
// of the bytes (pointer-sized on the host).
struct WfdSubtitleRecord {
  uint32_t w[6];
  uint8_t* data;
};

class InterfaceClient : public BBinder {
 public:
  static constexpr unsigned kAudioMemorySize = 131072;
  static constexpr unsigned kStreamMemorySize = 262144;

  InterfaceClient();

  int32_t WriteAudioInfo(unsigned a, unsigned b);
  int32_t WriteVideoFrameInfo(unsigned a, unsigned b, unsigned c);
  int32_t WriteVideoFrame(const uint8_t* data, unsigned length, unsigned a, unsigned b, void* ignored);
  int32_t WriteAudioFrame(const uint8_t* data, unsigned length, unsigned timestamp, void* ignored);
  // The bytes are freed with free() once sent when w4 > 0.
  int32_t WriteSubtitleFrame(const WfdSubtitleRecord* record, unsigned n, void* ignored);
  int32_t WriteTrsStream(const uint8_t* data, unsigned length, int64_t timestamp, void* ignored);
  int32_t TrsPrepare(const char* text, void* ignored);

 protected:
  ~InterfaceClient() override;
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

 private:
  int32_t send(uint32_t code, const Parcel& request);

  sp<IMemory> mAudioMemory;
  sp<IMemory> mStreamMemory;
  sp<IBinder> mService;
};

}  // namespace android
