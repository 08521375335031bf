#pragma once
// The SoC vendor's codec factory: creates the hardware video encoder or
// decoder as a media source. This host's encoder reads each camera frame from
// physical memory (the 32-bit word at byte 8 of the source buffer is the
// picture's address) and encodes it with libx264 (AVC) or libavcodec (H.263,
// MPEG-4); it is an OMX node that takes bit rate, frame rate and key-frame
// requests. An H.263 encoder exists only at the five sizes the standard
// defines (128x96 to 1408x1152): any other size creates none. The decoder decodes with libavcodec into graphic buffers of the
// allocator module, with a private record behind the picture whose words at
// byte offsets 12 and 16 are the luma and interleaved-chroma addresses.
#include <gui/Surface.h>
#include <media/IOMX.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>

#include <cstdint>

namespace android {

class QVROMXCodec {
 public:
  static sp<MediaSource> Create(const sp<IOMX>& omx, const sp<MetaData>& meta, bool createEncoder,
                                const sp<MediaSource>& source, const char* matchComponentName = nullptr,
                                uint32_t flags = 0, const sp<Surface>& nativeWindow = nullptr, bool last = true);
};

}  // namespace android

namespace hu::qvrcodec {

// Test controls; each holds until changed.
struct Knobs {
  bool failCreate = false;           // Create yields no codec
  bool noNodeId = false;             // the encoder publishes no node id
  uint32_t refuseConfigIndex = 0;    // setConfig of this index fails
  bool recordOutsideRegion = false;  // decoded pictures' record points outside "ump_reserved"
  bool chromaAtLuma = false;         // decoded pictures' record gives the chroma plane the luma's address
};
void setKnobs(const Knobs& knobs);
Knobs knobs();
// The next read of every decoder returns -1012 (format changed) once.
void formatChangeOnce();

struct Stats {
  int encodersCreated = 0, decodersCreated = 0;
  int framesEncoded = 0, idrFrames = 0;
  int picturesDecoded = 0;
  uint32_t bitrate = 0;    // bits per second in force
  uint32_t framerateQ16 = 0;
};
Stats stats();
void resetStats();

}  // namespace hu::qvrcodec
