// The hands-free PCM device as the audio HAL sees it (libscopcm).
#pragma once
#include <utils/RefBase.h>

namespace android {

class BTHardwareInterface : public virtual RefBase {
 public:
  virtual ~BTHardwareInterface() {}
  virtual int open() = 0;
  virtual int close() = 0;
  virtual int start() = 0;
  virtual int write_audio0(const void* buffer, unsigned size) = 0;
  virtual int read_audio0(const void* buffer, unsigned size) = 0;
  virtual int write_audio1(const void* buffer, unsigned size) = 0;
  virtual int read_audio1(const void* buffer, unsigned size) = 0;
  virtual int stop() = 0;
  virtual int flush() = 0;
  virtual int pause() = 0;
  virtual int setSampleRate(int rate) = 0;
  virtual int setAudioType(int type) = 0;
  // The devices' channel count for the next open: 1 or 2; other counts -1.
  virtual int setChannelCount(int count) = 0;
  virtual int setFrameSize(int size) = 0;
  virtual int getPcmBufferSize() = 0;
};

}  // namespace android

extern "C" __attribute__((visibility("default"))) android::BTHardwareInterface* createBTHardware();
