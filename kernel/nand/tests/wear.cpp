/*
 * Keeps wear state per page for the simulator's hook, in flat arrays indexed by die and page. A
 * program draws the page's base of wrong bits and zeroes its read count, an erase clears both for
 * the block, and a read reports base plus read-disturb bits. The hook holds this object's address
 * from construction to destruction, so the object has to outlive the simulator's use of it.
 */
#include "wear.h"

namespace nandtest {

WearModel::WearModel(const WearParams &p) : p_(p), rng_(p.seed)
{
    pages_ = nandsim_blocks() * nandsim_pages_per_block();
    reads_.assign(size_t(nandsim_dies()) * pages_, 0);
    base_.assign(reads_.size(), 0);
    nandsim_wear w{};
    w.ctx = this;
    w.program = Program;
    w.erase = Erase;
    w.read = Read;
    w.fail_bits = p.fail_above;
    nandsim_set_wear(&w);
}

WearModel::~WearModel() { nandsim_set_wear(nullptr); }

uint32_t WearModel::Worn(uint32_t ec) const
{
    if (!p_.endurance)
        return 0;
    // With an endurance of 3000 the ramp runs from 2700 to 3300, so 3000 erases give 300 * 1024 /
    // 600 = 512.
    uint64_t from = uint64_t(p_.endurance) * 9 / 10, to = uint64_t(p_.endurance) * 11 / 10;
    if (ec < from)
        return 0;
    if (ec >= to || to == from)
        return 1024;
    return uint32_t((ec - from) * 1024 / (to - from));
}

uint32_t WearModel::Bits(uint32_t die, uint32_t page) const
{
    size_t i = At(die, page);
    if (i >= reads_.size())
        return 0;
    return base_[i] + (p_.reads_per_bit ? reads_[i] / p_.reads_per_bit : 0);
}

int WearModel::Program(void *ctx, u32 die, u32 page, u32 ec)
{
    auto *m = static_cast<WearModel *>(ctx);
    size_t i = m->At(die, page);
    if (i >= m->reads_.size())
        return 0;
    // A worn block fails one program in 32 at the top of the range.
    uint32_t worn = m->Worn(ec);
    // No number is drawn while worn is 0. A failed program leaves the page's old bits and reads in
    // place.
    if (worn && m->rng_() % (32 * 1024) < worn) {
        m->program_failures++;
        return 1;
    }
    uint32_t bits = m->p_.endurance ? uint32_t(uint64_t(ec) * m->p_.bits_at_endurance / m->p_.endurance) : 0;
    if (m->p_.spread)
        bits += uint32_t(m->rng_() % (m->p_.spread + 1));
    m->base_[i] = uint8_t(bits > 255 ? 255 : bits);
    m->reads_[i] = 0;
    return 0;
}

int WearModel::Erase(void *ctx, u32 die, u32 block, u32 ec)
{
    auto *m = static_cast<WearModel *>(ctx);
    // One erase in two fails at the top of the range.
    uint32_t worn = m->Worn(ec);
    if (worn && m->rng_() % (2 * 1024) < worn) {
        m->erase_failures++;
        return 1;
    }
    uint32_t ppb = nandsim_pages_per_block();
    size_t first = m->At(die, block * ppb);
    for (uint32_t p = 0; p < ppb && first + p < m->reads_.size(); p++) {
        m->reads_[first + p] = 0;
        m->base_[first + p] = 0;
    }
    return 0;
}

u32 WearModel::Read(void *ctx, u32 die, u32 page, u32 ec)
{
    (void)ec;
    auto *m = static_cast<WearModel *>(ctx);
    size_t i = m->At(die, page);
    if (i >= m->reads_.size())
        return 0;
    uint32_t bits = m->Bits(die, page);
    // Counted after Bits(): with reads_per_bit 100, the 101st read is the first to see an extra
    // bit.
    m->reads_[i]++;
    m->reads++;
    return bits;
}

}  // namespace nandtest
