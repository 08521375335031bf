#pragma once
// Simulated display capture DMA "/dev/wdma". Request 0x9003 takes eight
// 32-bit words {src w, src h, dst w, dst h, -, dst phys, cb out, cr out}.
// Without a target address it reports the display size in words 0-1; with
// one it draws the current display picture, scaled to dst w x dst h, as
// planar YUV 4:2:0 at that physical address (physmem) and returns the Cb and
// Cr addresses in words 6-7. Failures of the request are the device-file
// seam's: hu_dev_fail_request("/dev/wdma", SIM_WDMA_CAPTURE, EIO, n).
//
// The picture: a moving luma ramp, and a row of 16 blocks of 64 x 64 pixels
// at the top left, black or white, carrying the frame counter (bit 15
// first) so that a decoder can read it back.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_WDMA_CAPTURE 0x9003u

// Registers "/dev/wdma" on the device-file seam and resets the display size
// (1920 x 1080), pending request failures and the counter; 0 or -1.
int sim_wdma_install(void);
void sim_wdma_uninstall(void);
// Knobs apply from the next request.
void sim_wdma_set_display(int32_t width, int32_t height);
// The device node disappears (opens fail with ENOENT) or comes back.
void sim_wdma_set_missing(int missing);
// Pictures drawn so far (the next picture carries this number).
uint32_t sim_wdma_frames(void);
// Monotonic time (ns, clock seam) at which picture n was drawn; -1 when
// n is not among the last 4096 pictures.
int64_t sim_wdma_frame_time_ns(uint32_t n);
// Reads the counter back from a decoded luma plane (width >= 1024, height >=
// 64 after scaling to the picture size); -1 when the blocks are unreadable.
int32_t sim_wdma_read_counter(const uint8_t* luma, int32_t width, int32_t stride);

#ifdef __cplusplus
}
#endif
