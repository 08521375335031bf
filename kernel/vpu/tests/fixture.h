// Test driver for the VPU library: registered work and bitstream buffers,
// recording copy and fill callbacks, the register-level simulator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "hukernel_test.h"
#include "vpu_core.h"
#include "vpusim.h"

namespace vputest {

constexpr uint32_t kWorkPhys = 0x40000000u;
constexpr uint32_t kBitstreamPhys = 0x48000000u;
constexpr uint32_t kBitstreamSize = 0x40000u;
constexpr uint32_t kAvcWorkPhys = 0x4C000000u;
constexpr uint32_t kAvcWorkSize = 0x80000u;
constexpr uint32_t kFramePhys = 0x50000000u;
constexpr uint32_t kFrameSize = 0x1000000u;

struct FillCall {
    void *dst;
    int value;
    unsigned len, flag;
};

// Every call of the recording fill callback since the last Reset.
std::vector<FillCall> &FillCalls();
unsigned &CopyCalls();
void *RecordingMemcpy(void *dst, const void *src, unsigned int len, unsigned int flag);
void *RecordingMemset(void *dst, int value, unsigned int len, unsigned int flag);

// Puts the library's globals back to their load-time state.
void ResetLibrary();

class VpuTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // (Re)creates the simulator with the default configuration changed by tweak.
    void StartSim(const std::function<void(vpusim_config &)> &tweak = {});

    VpuDecInitParams DecParams(uint32_t options = 0, int codec = 0, bool interrupt = true);
    VpuEncInitParams EncParams(uint32_t options = 0, int codec = 0, bool interrupt = true);
    codec_result_t DecInit(codec_handle_t *h, uint32_t options = 0, int codec = 0);
    codec_result_t EncInit(codec_handle_t *h, uint32_t options = 0, int codec = 0);

    uint8_t *Work() { return work_; }
    vpu_handle_entry_t *Entry(codec_handle_t h) { return vpu_handle_slot(h); }
    // Writes of the simulator's log from index from on.
    std::vector<std::pair<uint32_t, uint32_t>> Writes(size_t from = 0);
    // Number of writes to offset in the log.
    size_t CountWrites(uint32_t offset);
    // The code area of the work buffer holds the image reversed in groups of four.
    bool CodeAreaHoldsImage(const uint16_t *image, uint32_t words);

    vpusim_config cfg_{};
    uint8_t *work_ = nullptr;
    uint8_t *bitstream_ = nullptr;
    uint8_t *avcWork_ = nullptr;
    uint8_t *frames_ = nullptr;
};

}  // namespace vputest
