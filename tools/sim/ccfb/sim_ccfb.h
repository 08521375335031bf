#pragma once
// Fake caption frame-buffer driver "/dev/ccfb": records the requests 259-262
// (the newest 16384),
// maps the board's physical memory (offset = physical address) and on each
// update can write the shown buffer (region width x height at its pitch,
// RGB565) as a PNG file.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SIM_CCFB_SET_REGION = 259,
  SIM_CCFB_UPDATE = 260,
  SIM_CCFB_ENABLE = 261,
  SIM_CCFB_DISABLE = 262,
};

typedef struct sim_ccfb_request {
  unsigned long req;
  uint32_t words[13];  // set region: the record; update: words[0] = physical address
} sim_ccfb_request;

// Registers "/dev/ccfb" on the device-file seam and clears the transcript; 0 or -1.
int sim_ccfb_install(void);
void sim_ccfb_uninstall(void);
// Host folder for "ccfb-NNNN.png" files, one per update; NULL stops writing.
void sim_ccfb_set_png_dir(const char* dir);
// Host path of the last PNG written ("" none).
const char* sim_ccfb_last_png(void);
// Copies up to max recorded requests; returns how many are recorded.
size_t sim_ccfb_requests(sim_ccfb_request* out, size_t max);
void sim_ccfb_clear(void);
// Writes width x height RGB565 pixels at pitch (pixels) as an 8-bit RGB PNG; 0 or -1.
int sim_ccfb_write_png(const char* path, const uint16_t* pixels, uint32_t width, uint32_t height,
                       uint32_t pitch);

#ifdef __cplusplus
}
#endif
