#pragma once
// The simulated camera service behind android::Camera. Each camera records a
// moving picture (planar or semi-planar YUV 4:2:0 at the preview size) at the
// preview frame rate of the clock seam into frames allocated in the reserved
// physical memory; each frame is delivered as an 8 KiB-free 16-byte shared
// memory block whose 32-bit word at byte 8 is the picture's physical address.
#include <cstdint>
#include <string>

namespace hu::camsim {

struct Config {
  int cameras = 1;                      // getNumberOfCameras
  int failConnects = 0;                 // the first n connect attempts fail (status -19)
  bool connectNull = false;             // connect yields no camera at all
  std::string frameFormat = "yuv420sp";  // "video-frame-format"
  std::string frameRates = "15,30";     // supported preview frame rates
  bool silent = false;                  // recording delivers no frame
  bool outsideRegion = false;           // frames point outside "ump_reserved"
  int slots = 8;                        // frames in flight before frames drop
};

// Replaces the configuration of cameras connected from now on.
void configure(const Config& config);
Config config();

struct Stats {
  int connects = 0, disconnects = 0;
  int delivered = 0, released = 0, dropped = 0;
  int outstanding = 0;  // delivered, not yet released
  int lastRate = 0;     // preview frame rate last set
  int rateChanges = 0;
  bool recording = false;
};
Stats stats();
void resetStats();

// The picture number n of a w x h camera as the simulated sensor sees it
// (planar YUV 4:2:0: luma then U then V).
void picture(int n, int width, int height, uint8_t* i420);

// Delivers one frame now with the given time stamp (ns) from the recording
// camera (which must stay connected meanwhile), on the calling thread; false
// when none records or no frame is free.
bool inject(int64_t timestampNs);

}  // namespace hu::camsim
