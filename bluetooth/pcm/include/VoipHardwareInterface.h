// The VoIP PCM device as the audio HAL sees it (libvoippcm).
#pragma once

namespace android {

class VoipHardwareInterface {
 public:
  virtual ~VoipHardwareInterface() {}
  virtual int open(int bufferFrames, int latency, int periodMicroseconds) = 0;
  virtual int close() = 0;
  virtual int start() = 0;
  virtual int write(const void* data, unsigned bytes) = 0;
  virtual int read(const void* data, unsigned bytes) = 0;
  virtual int stop() = 0;
  virtual int flush() = 0;
  virtual int pause() = 0;
  virtual int setSampleRate(int rate) = 0;
  virtual int setChannelCount(int count) = 0;
  virtual int setFrameSize(int size) = 0;
  virtual int setRoute(int route) = 0;
  virtual int getDelay(long* delay) = 0;
  virtual int setMute(bool mute) = 0;
  virtual int setVolume(float volume) = 0;
};

}  // namespace android

// mode 0 plays, any other mode records.
extern "C" __attribute__((visibility("default"))) android::VoipHardwareInterface* createVoipHardware(int mode);
