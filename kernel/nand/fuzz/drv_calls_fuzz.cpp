// The block driver's NAND_* calls in sequences with arguments from the input,
// against a provisioned page-level simulated device. Byte 0 picks the chip;
// then each call takes a selector byte and its argument bytes (missing bytes
// read as 0). Besides the sanitizers, sectors of the data disk written and
// acknowledged must read back as written, whatever came between.
// The block tests (NAND_Test_*) are left out: they overwrite blocks by design.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "hukernel_test.h"
#include "nand_drv.h"
#include "nand_io.h"
#include "nanddrive.h"
#include "nandsim.h"
#include "qnftl.h"

namespace {

// Turns the input into a bounded sequence of driver calls: Input hands out the bytes and the
// switch in LLVMFuzzerTestOneInput makes one selector into one case. A map from sector to
// generation records what the data disk must hold, and Fill rebuilds the contents from those two
// numbers, so no copies of the data are kept. Writes update the map, while case 2 and the final
// pass after a power cycle compare against it and trap on a difference. The device is provisioned
// for each input and destroyed at its end.
struct Input {
    const uint8_t *p;
    size_t n, at = 0;
    bool more() const { return at < n; }
    // The position stops at n, so more() stays false once the input is used up, and a call cut
    // short still runs with zeros.
    uint32_t u8() { return at < n ? p[at++] : 0; }
    uint32_t u16() { return u8() | u8() << 8; }
    uint32_t u32() { return u16() | u16() << 16; }
};

// Counts are made as 1 + byte % 64, so they run from 1 to 64 and the 32,768-byte buffer holds the
// largest transfer.
constexpr uint32_t kMaxSectors = 64;
// The buffer of this size also serves as the ioctl parameter and the destination of the media UID.
constexpr size_t kPage = 16384 + 64;

void Fill(uint8_t *buf, uint32_t sector, uint32_t gen)
{
    // Sector 3 in generation 2 starts with 3 * 7 + 2 * 13 = 47 and counts up, wrapping at 256. The
    // next generation shifts each byte by 13, so the data of the write before it differ
    // everywhere.
    for (uint32_t i = 0; i < 512; i++)
        buf[i] = uint8_t(sector * 7 + gen * 13 + i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    static const char *const chips[] = {"K9F1G08U0D", "K9GAG08U0E", "K9F4G08U0D"};
    const uint32_t pick = in.u8() % 3;
    hu_kernel_reset();
    nandsim_config cfg{};
    cfg.chip = chips[pick];
    cfg.blocks = pick == 0 ? 64 : 40;
    cfg.chip_selects = pick == 2 ? 2 : 1;
    cfg.seed = 1;
    // Creation and provisioning depend on the chip pick alone, before any fuzzed call, so a
    // failure here traps at once.
    if (nandsim_create(&cfg))
        __builtin_trap();
    const uint32_t ro[4] = {256, 0, 128, 0}, rw[6] = {64, 0, 0, 0, 32, 0};
    QNFTL_AREA_INFO_T info = nanddrive_area_info(1, ro, rw);
    if (nanddrive_provision(&info, 3000))
        __builtin_trap();

    std::vector<uint8_t> buf(kMaxSectors * 512), page(kPage), tag(64), fw;
    std::map<uint32_t, uint32_t> model;  // sector of the data disk -> generation
    uint32_t gen = 0;
    static const bool trace = getenv("NAND_FUZZ_TRACE") != nullptr;  // the calls, to reproduce a finding
    for (int calls = 0; calls < 48 && in.more(); calls++) {
        // Asked again for each call, because a case 16 before it may have mounted the device anew.
        const uint32_t total = NAND_Area_GetTotalSectorCount(0, 9);
        const uint32_t op = in.u8() % 22;
        // The second byte is taken only when the first has its top bit set: 0x80 0x03 gives drive
        // 3, while 0x03 gives drive 0. This keeps many of the calls on the drive that exists.
        const uint32_t drv = (in.u8() & 0x80) ? in.u8() : 0;
        if (trace)
            fprintf(stderr, "call %d: case %u, drive %u, at byte %zu\n", calls, op, drv, in.at);
        switch (op) {
        case 0:
        case 1: {  // writes to the data disk, the model's
            uint32_t s = in.u32() % (total + 4), n = 1 + in.u8() % kMaxSectors;
            // The start can be up to total + 3, so ranges that pass the end do occur; they are
            // dropped here because the model covers only sectors of the disk.
            if (s + n > total)
                break;
            gen++;
            for (uint32_t i = 0; i < n; i++)
                Fill(&buf[i * 512], s + i, gen);
            // Both entry points update the same map, which holds them to addressing the same disk.
            int r = op ? NAND_Area_WriteSector(0, 9, s, n, buf.data()) : NAND_WriteSector(0, s, n, buf.data());
            // After a failed write a sector may hold old or new data, so its entry goes and it is
            // not checked again until a write of it succeeds.
            for (uint32_t i = 0; i < n; i++) {
                if (r == 0)
                    model[s + i] = gen;
                else
                    model.erase(s + i);
            }
            break;
        }
        case 2: {  // reads of the data disk, checked against the model
            uint32_t s = in.u32() % (total + 4), n = 1 + in.u8() % kMaxSectors;
            if (s + n > total)
                break;
            // A refused read is let pass here; the final pass traps on one.
            if (NAND_ReadSector(0, s, n, buf.data()) != 0)
                break;
            uint8_t want[512];
            for (uint32_t i = 0; i < n; i++) {
                auto it = model.find(s + i);
                if (it == model.end())
                    continue;
                Fill(want, s + i, it->second);
                if (memcmp(want, &buf[i * 512], 512))
                    __builtin_trap();
            }
            break;
        }
        case 3:
        case 4: {  // any area, any address: out-of-range ones must be refused
            // The address is not reduced, so s + n can wrap: 0xFFFFFFFF with n = 2 ends at 1.
            // Areas 10 and 11 lie past the ten areas of the drive.
            uint32_t area = in.u8() % 12, s = in.u32(), n = 1 + in.u8() % kMaxSectors;
            if (area == 9)
                break;  // the model's area: through cases 0-2 only
            if (op == 3) {
                memset(buf.data(), int(in.u8()), n * 512);
                NAND_Area_WriteSector(drv, area, s, n, buf.data());
            } else {
                NAND_Area_ReadSector(drv, area, s, n, buf.data());
            }
            break;
        }
        case 5:
            NAND_RO_Area_Flush_WriteCache(drv);
            break;
        case 6: {
            uint32_t area = in.u8() % 6, pg = in.u32() % 4096;
            int yaffs = int(in.u8() & 1);
            NAND_MTD_Area_ReadPage(drv, area, pg, page.data(), tag.data(), yaffs);
            break;
        }
        case 7: {
            uint32_t area = in.u8() % 6, pg = in.u32() % 4096;
            int yaffs = int(in.u8() & 1);
            memset(page.data(), int(in.u8()), page.size());
            memset(tag.data(), int(in.u8()), tag.size());
            NAND_MTD_Area_WritePage(drv, area, pg, page.data(), tag.data(), yaffs);
            break;
        }
        case 8: {
            uint32_t area = in.u8() % 6, pg = in.u32() % 4096;
            NAND_MTD_Area_Erase(drv, area, pg, int(in.u8() & 1));
            break;
        }
        case 9: {
            uint32_t off = in.u16() % 1024;
            int type = int(in.u8() % 6);
            memset(page.data(), int(in.u8()), page.size());
            NAND_MTD_Update(off, page.data(), type);
            break;
        }
        case 10:
            if (in.u8() & 1)
                NAND_Padding_Cacheblock(drv);
            else
                NAND_Flush_Cacheblock(drv);
            break;
        case 11: {
            // Gives -8 to 247, which covers the DEV_ codes 0 to 39 and values on both sides of
            // them.
            int fn = int(in.u8()) - 8;
            memset(page.data(), 0, 64);
            NAND_Ioctl(fn, page.data());
            break;
        }
        case 12: {
            uint8_t sn[40];
            for (auto &b : sn)
                b = uint8_t(in.u8());
            // Lengths go up to 40, past the 32 bytes of a stored serial number, while the source
            // array still holds them all.
            uint32_t len = in.u8() % 41;
            if (in.u8() & 1)
                NAND_WriteSerialNumber(sn, len);
            else
                NAND_SetSerialNumber(sn, len);
            uint8_t back[32];
            NAND_GetSerialNumber(back, 32);
            break;
        }
        case 13: {  // a firmware image: random bytes with a header that mostly holds
            // At least 128 bytes, so the header word at offset 124 always fits. The word at 0x200
            // + 8 needs a longer image and has its own test below.
            uint32_t len = 128 + in.u16() % (48 * 1024);
            fw.assign(len, uint8_t(in.u8()));
            // Patches come before the header words, which would otherwise be overwritten by them.
            for (uint32_t i = 0; i < 64 && in.more(); i++)
                fw[in.u16() % len] = uint8_t(in.u8());
            auto put = [&](uint32_t off, uint32_t v) { memcpy(&fw[off], &v, 4); };
            const uint32_t base = 0x40000000;
            put(96, base);
            put(112, base + 0x1000 + in.u8());
            // This word can be lower than the one at 112: 0x40001000 against 0x40001010, for
            // example.
            put(116, base + 0x1000 + in.u16() % 0x3000);
            put(124, base + 0x200);
            if (len > 0x200 + 12)
                put(0x200 + 8, in.u16() % 0x3000);
            NAND_WriteFirmware(drv, fw.data(), len);
            break;
        }
        case 14:
            NAND_RecoveryBootArea(in.u8() & 0x0C);
            break;
        case 15:
            NAND_GetBootStatus();
            NAND_ReadMediaUID(page.data());
            break;
        case 16: {  // power cycle and mount
            nandsim_power_cycle();
            // The model is kept across the mount, so acknowledged sectors are expected to survive
            // each init type, the low-format ones included.
            if (NAND_Init(0, NAND_INIT_TYPE_T(in.u8() % 6), nullptr) != NAND_SUCCESS)
                __builtin_trap();  // nothing above may leave the device unmountable
            break;
        }
        case 17:
            NAND_Suspend();
            NAND_Resume();
            break;
        case 18: {
            uint32_t area = in.u8() % 12;
            NAND_Area_GetTotalSectorCount(drv, area);
            NAND_GetLastError(drv);
            break;
        }
        case 19: {
            uint32_t b = in.u16() % 128;
            NAND_CheckBlockType(drv, b);
            NAND_CheckSectorBlockType(drv, in.u32() % (total + 8), 1 + in.u8() % 8);
            break;
        }
        case 20: {
            uint32_t b = in.u16() % 128, sz = 1 + in.u16() % 512;
            // The read size is per page, so a block needs size times pages: 512 * 64 = 32,768 just
            // fits. The 64-bit product cannot wrap.
            if (uint64_t(sz) * NAND_GetObject(0)->uiPagesPerBlock <= buf.size())
                NAND_Physical_AreaRead(buf.data(), b, sz);
            break;
        }
        case 21: {
            uint32_t area = in.u8() % 12, lba = in.u32(), sz = 1 + in.u16() % 512;
            NAND_ReadLBAPage(drv, area, lba, sz, buf.data());
            break;
        }
        }
    }
    // Whatever happened, the acknowledged sectors are there after a mount.
    nandsim_power_cycle();
    if (NAND_Init(0, NAND_INIT_TYPE_NORMAL, nullptr) != NAND_SUCCESS) {
        // The kernel log is printed before the trap, which ends the process and would lose it.
        if (trace)
            fprintf(stderr, "%s", hu_klog_text());
        __builtin_trap();
    }
    uint8_t want[512];
    for (const auto &[s, g] : model) {
        if (NAND_ReadSector(0, s, 1, buf.data()) != 0)
            __builtin_trap();
        Fill(want, s, g);
        if (memcmp(want, buf.data(), 512))
            __builtin_trap();
    }
    nandsim_destroy();
    hu_kernel_reset();
    return 0;
}
