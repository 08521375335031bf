// Wear of a simulated chip over its life, on the page-level simulator's
// wear hook: bits that read wrong grow with a block's erases and with the
// reads of a page since it was programmed; program and erase failures
// become likely as a block nears its endurance. Everything is drawn from a
// seed, so a run counted in operations repeats exactly.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "nandsim.h"

namespace nandtest {

struct WearParams {
    uint32_t endurance = 0;          // erases a block is rated for; 0: no failures, no wear bits
    uint32_t bits_at_endurance = 10; // bits a page programmed at the endurance reads wrong
    uint32_t spread = 0;             // up to this many more, drawn per programmed page
    uint32_t reads_per_bit = 0;      // reads of a page that add one bit (0: reads do not disturb)
    uint32_t fail_above = 18;        // a read with more bits fails (read reclaim is asked from 12)
    uint64_t seed = 1;
};

class WearModel {
public:
    explicit WearModel(const WearParams &p);
    ~WearModel();
    WearModel(const WearModel &) = delete;
    WearModel &operator=(const WearModel &) = delete;

    // Bits a page reads wrong now (what the next read sees before it counts).
    uint32_t Bits(uint32_t die, uint32_t page) const;
    uint64_t program_failures = 0, erase_failures = 0, reads = 0;

private:
    static int Program(void *ctx, u32 die, u32 page, u32 erase_count);
    static int Erase(void *ctx, u32 die, u32 block, u32 erase_count);
    static u32 Read(void *ctx, u32 die, u32 page, u32 erase_count);
    // Per 1024: how close a block is to wearing out (0 below 90 % of its
    // endurance, 1024 from 110 % on).
    uint32_t Worn(uint32_t erase_count) const;
    size_t At(uint32_t die, uint32_t page) const { return size_t(die) * pages_ + page; }

    WearParams p_;
    uint32_t pages_;
    std::vector<uint32_t> reads_;
    std::vector<uint8_t> base_;
    std::mt19937_64 rng_;
};

}  // namespace nandtest
