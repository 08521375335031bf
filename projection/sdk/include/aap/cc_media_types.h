#pragma once
// Records the media adapters take from the core controller.
#include <aap/aap_hu_attributes.h>
#include <aap/aap_types.h>

#include <cstdint>

// Scheduling of one adapter thread (same layout as the session's entries).
typedef AAP_ThreadConfig AAP_ARThreadConfig;

// The media stream's entry, then the guidance stream's.
typedef struct AAP_ASThreadConfig {
  AAP_ARThreadConfig entries[2];
} AAP_ASThreadConfig;

typedef struct AAP_CcVSResolution {
  AAP_VideoResType resolution;  // 1 800x480, 2 1280x720, 3 1920x1080
  uint32_t height_margin;
  uint32_t width_margin;
  uint32_t density;
  uint32_t real_density;
} AAP_CcVSResolution;

typedef struct AAP_CcVSInitParams {
  uint32_t fps;
  uint32_t num_resolutions;
  AAP_CcVSResolution* resolutions;
  uint32_t codec;
  uint32_t display_width;
  uint32_t display_height;
  uint32_t decoder_additional_depth;
  uint32_t pixel_aspect_ratio;
  uint64_t window;
  uint32_t viewing_distance_mm;
  AAP_ARThreadConfig* thread_config;
} AAP_CcVSInitParams;

static_assert(sizeof(AAP_CcVSResolution) == 20, "five words per resolution entry");
