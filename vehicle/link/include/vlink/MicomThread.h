#pragma once
// Frame dispatch: answers each frame from the micro-controller, keeps the
// latest of each kind in the buffer, publishes the version and follows a
// download's progress; the frame senders used by the bus commands.
#include <vlink/TrackedThread.h>
#include <vlink/MicomBuffer.h>
#include <vlink/MicomLinkDevice.h>

#include <pthread.h>

#include <atomic>

class MicomThread : public TrackedThread, public MicomFrameListener {
 public:
  // device null: MicomLinkDevice::getInstance().
  explicit MicomThread(MicomBuffer* buffer, MicomLinkDevice* device = nullptr);
  ~MicomThread() override;

  void onMicomFrame(const unsigned char* frame) override;
  void publishVersion(const unsigned char* frame);

  int sendAvmPoint(int x, int y);
  int sendAvmCommand(int position, int value);
  int sendMicActivity(int option);
  int sendRvmCameraOff();
  int sendFanControl(int value);
  int sendNecReverse(int value);
  int sendAmpPower(int value);
  int sendIrdaData(int value);
  int sendTempStatus(int value);
  void requestResync();
  int startFirmwareUpdate(int size);

  MicomLinkDevice* device() { return mDevice; }
  // Launches the thread body; waitDone waits (clock seam) for its end.

 protected:
  void threadBody() override;

 private:
  int sendAvmFrame(unsigned char* frame);
  // A dispatch line (debug priority), folded by the frame's kind (its group
  // and id, or the group alone with anyId) while the frame is unchanged.
  void frameLine(const unsigned char* frame, bool anyId, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  void storeEntry(const unsigned char* frame, int mask);

  std::atomic<int> mFirmwareSize;
  MicomBuffer* mBuffer;
  MicomLinkDevice* mDevice;
  std::atomic<int> mLastPercent;
  unsigned char mDriveMode;
};
