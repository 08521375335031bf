// The controller simulator at the register level: flash commands on the
// shared nandsim array, status bits, bursts, interrupt flags and line, the
// GDMA channel, the GPIO window and the protocol checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hukernel_test.h"
#include "nandsim.h"
#include "nfcsim.h"

namespace {

enum : uint32_t {
    CMD = 0x000, SADDR = 0x008, SDATA = 0x00C, WDATA = 0x010, LDATA = 0x020, CTRL = 0x050, DSIZE = 0x054,
    PRSTART = 0x05C, IRQCFG = 0x064, IRQ = 0x068, STATUS = 0x06C,
};
constexpr uint32_t kLdataPhys = 0x76600020u;

// Small SLC row: 2 column and 2 row cycles, 64 pages of 2048 + 64 bytes.
const NAND_IO_FEATURE kRow = {{"test-slc", "", ""}, {{0xEC, 0xF1, 0, 0x95, 0x40, 0}}, 16, 0, 1, 64, 2048, 64,
                              2, 2, 30, 15, 10, 30, 20, 15, 10, 0x100, 0x0, nullptr};

class FlashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hu_kernel_reset();
        hu_io_reset();
        nfcsim_attach(5);
        chip_ = nfcsim_chip_at(0);
        chip_->present = 1;
        memcpy(chip_->id, "\xEC\xF1\x00\x95\x40\x00", 6);
        ASSERT_EQ(nfcsim_flash_setup(&kRow, 16), 0);
        W(CTRL, 0xE0000000u); // chip select 0, 8-bit
        WriteProtect(false);
    }
    void TearDown() override
    {
        EXPECT_EQ(nfcsim_protocol_errors(), expected_errors_) << nfcsim_last_protocol_error();
        nfcsim_set_irq_handler(nullptr, nullptr);
        nfcsim_detach();
    }
    static uint32_t R(uint32_t off) { return hu_readl(hu_io_base(HU_IO_NFC) + off); }
    static void W(uint32_t off, uint32_t v) { hu_writel(v, hu_io_base(HU_IO_NFC) + off); }
    static void G(uint32_t off, uint32_t v) { hu_writel(v, hu_io_base(HU_IO_GDMA) + off); }
    static void WriteProtect(bool on)
    {
        hu_ioaddr_t b = hu_io_base(HU_IO_GPIO) + 64; // bank B data, pin 8
        hu_writel(on ? hu_readl(b) & ~0x100u : hu_readl(b) | 0x100u, b);
    }
    static void Addr(uint32_t col, uint32_t row)
    {
        W(SADDR, col & 0xFF);
        W(SADDR, col >> 8);
        W(SADDR, row & 0xFF);
        W(SADDR, row >> 8);
    }
    static void Ready()
    {
        for (int i = 0; i < 100 && !(R(STATUS) & 0x80000000u); i++) {
        }
    }
    static uint8_t Status(uint8_t cmd = 0x70)
    {
        W(CMD, cmd);
        return uint8_t(R(SDATA));
    }
    void Program(uint32_t row, const std::vector<uint8_t> &bytes, uint8_t confirm = 0x10, uint8_t first = 0x80)
    {
        W(CMD, first);
        Addr(0, row);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t v;
            memcpy(&v, &bytes[i], 4);
            W(WDATA, v);
        }
        W(CMD, confirm);
        Ready();
    }
    std::vector<uint8_t> Read(uint32_t row, uint32_t col, size_t n)
    {
        W(CMD, 0x00);
        Addr(col, row);
        W(CMD, 0x30);
        Ready();
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; i += 4) {
            uint32_t v = R(WDATA);
            memcpy(&out[i], &v, 4);
        }
        return out;
    }
    static std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = uint8_t(seed + i * 7);
        return v;
    }

    nfcsim_chip *chip_ = nullptr;
    unsigned expected_errors_ = 0;
};

TEST_F(FlashTest, ProgramReadEraseOnTheSharedArray)
{
    std::vector<uint8_t> page = Bytes(2112, 3);
    Program(70, page);
    EXPECT_EQ(Status(), 0xE0);
    EXPECT_EQ(nandsim_page_state(0, 70), NANDSIM_PROGRAMMED);
    ASSERT_NE(nandsim_raw(0, 70), nullptr);
    EXPECT_EQ(0, memcmp(nandsim_raw(0, 70), page.data(), page.size()));
    EXPECT_EQ(Read(70, 0, 2112), page);
    // Column change inside the loaded page.
    W(CMD, 0x05);
    W(SADDR, 0x00);
    W(SADDR, 0x08);
    W(CMD, 0xE0);
    uint32_t v = R(WDATA);
    EXPECT_EQ(0, memcmp(&v, &page[2048], 4));
    // Chip select 1 is its own die.
    nfcsim_chip_at(1)->present = 1;
    W(CTRL, 0xD0000000u);
    Program(70, Bytes(2112, 9));
    EXPECT_EQ(nandsim_page_state(1, 70), NANDSIM_PROGRAMMED);
    W(CTRL, 0xE0000000u);
    // Erase: row bytes only.
    W(CMD, 0x60);
    W(SADDR, 64 & 0xFF);
    W(SADDR, 0);
    W(CMD, 0xD0);
    Ready();
    EXPECT_EQ(Status(), 0xE0);
    EXPECT_EQ(nandsim_page_state(0, 70), NANDSIM_ERASED);
    EXPECT_EQ(nandsim_erase_count(0, 1), 1u);
    EXPECT_EQ(Read(70, 0, 8), std::vector<uint8_t>(8, 0xFF));
}

TEST_F(FlashTest, DdpRowBitSelectsTheSecondDie)
{
    NAND_IO_FEATURE ddp = kRow;
    ddp.ucDDPBit = 18;
    ddp.ucRowCycle = 3;
    ASSERT_EQ(nfcsim_flash_setup(&ddp, 16), 0);
    WriteProtect(false); // a new array starts protected
    nfcsim_chip_at(1)->present = 1;
    for (int cs : {0, 1}) {
        W(CTRL, cs ? 0xD0000000u : 0xE0000000u);
        W(CMD, 0x80);
        for (uint32_t b : {0u, 0u, 5u, 0u, 0x04u}) // column 0, row 5 with bit 18
            W(SADDR, b);
        W(WDATA, 0x11223344u);
        W(CMD, 0x10);
        Ready();
    }
    EXPECT_EQ(nandsim_page_state(0, 5), NANDSIM_ERASED);
    EXPECT_EQ(nandsim_page_state(1, 5), NANDSIM_PROGRAMMED); // chip select 0, die 1
    EXPECT_EQ(nandsim_page_state(3, 5), NANDSIM_PROGRAMMED); // chip select 1, die 1
}

TEST_F(FlashTest, StatusBitsOfFailures)
{
    // Injected program failure: fail bit; cache program: the previous
    // page's result in bit 1.
    nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, 1, 1);
    Program(1, Bytes(16, 1), 0x15);
    EXPECT_EQ(Status(), 0xE1);
    Program(2, Bytes(16, 2), 0x15);
    EXPECT_EQ(Status(), 0xE2);
    Program(3, Bytes(16, 3), 0x10);
    EXPECT_EQ(Status(), 0xE0);
    // Two planes (11, then 81 ... 10): a failing second plane sets its plane bit in 71.
    nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, 64 + 4, 1);
    Program(4, Bytes(16, 4), 0x11);
    Program(64 + 4, Bytes(16, 5), 0x10, 0x81);
    EXPECT_EQ(Status(0x71), 0xE5);
    EXPECT_EQ(Status(0x70), 0xE1);
    EXPECT_EQ(nandsim_page_state(0, 4), NANDSIM_PROGRAMMED);
    // Erase failure.
    nandsim_inject(NANDSIM_FAIL_ERASE, 0, 2, 1);
    W(CMD, 0x60);
    W(SADDR, 128);
    W(SADDR, 0);
    W(CMD, 0xD0);
    EXPECT_EQ(Status(), 0xE1);
    // A busy chip: ready bits clear until NFC_STATUS polls see it ready.
    chip_->busy_polls = 3;
    W(CMD, 0x00);
    Addr(0, 1);
    W(CMD, 0x30);
    EXPECT_EQ(Status(), 0x80);
    W(CMD, 0x00); // back to data output
    EXPECT_EQ(R(STATUS) & 0x80000000u, 0u);
    Ready();
    EXPECT_NE(R(IRQ) & 0x8000u, 0u); // the ready/busy edge
}

TEST_F(FlashTest, WriteProtectAndPowerCutComeFromTheArray)
{
    WriteProtect(true);
    Program(5, Bytes(16, 1));
    EXPECT_EQ(Status(), 0xE1);
    nandsim_counters c{};
    nandsim_get_counters(&c);
    EXPECT_EQ(c.write_while_protected, 1u);
    EXPECT_EQ(nandsim_page_state(0, 5), NANDSIM_ERASED);
    WriteProtect(false);
    nandsim_cut_after(1);
    Program(6, Bytes(16, 1));
    EXPECT_EQ(Status(), 0xE1);
    EXPECT_FALSE(nandsim_powered());
    // The power input is the board's: software does not drive it.
    hu_ioaddr_t a = hu_io_base(HU_IO_GPIO);
    nandsim_set_power_input(0, 0);
    hu_writel(hu_readl(a) | (1u << 22), a);
    EXPECT_EQ(hu_readl(a) & (1u << 22), 0u);
}

TEST_F(FlashTest, DamagedPagesKeepTheirBadBlockMarker)
{
    // A page torn by a power cut, or one that fails to read, reads as
    // garbage, but the first spare byte (the bad-block marker) reads as
    // stored: a cut never turns a good block bad, nor a bad one good.
    std::vector<uint8_t> page = Bytes(2112, 4);
    page[2048] = 0xFF;
    for (uint32_t row : {80u, 81u}) {
        Program(row, page);
        ASSERT_EQ(Status(), 0xE0);
    }
    nandsim_inject(NANDSIM_FAIL_READ, 0, 81, NANDSIM_LASTING);
    std::vector<uint8_t> back = Read(81, 0, 2112);
    EXPECT_EQ(back[2048], 0xFF);
    size_t wrong = 0;
    for (size_t i = 0; i < 2048; i++)
        wrong += back[i] != page[i];
    EXPECT_GT(wrong, 100u) << "too few bytes wrong for any ECC to give up";
    nandsim_clear_injections();
    nandsim_set_factory_bad(0, 2);
    EXPECT_EQ(Read(128, 2048, 4)[0], 0x00) << "factory marker of an unreadable page";
    // Worn cells: the bits set with nandsim_set_bitflips read wrong in the
    // first 512 bytes, for the reader's ECC to correct.
    nandsim_set_bitflips(0, 80, 5);
    back = Read(80, 0, 2112);
    int bits = 0;
    for (size_t i = 0; i < 2112; i++)
        bits += __builtin_popcount(unsigned(back[i] ^ page[i]));
    EXPECT_EQ(bits, 5);
    // Programming a page that is not erased only takes bits to 0 (how a
    // block that cannot be erased still gets its marker).
    std::vector<uint8_t> marker(2112, 0xFF);
    marker[2048] = 0x00;
    Program(80, marker);
    EXPECT_EQ(Read(80, 2048, 4)[0], 0x00);
    nandsim_counters c{};
    nandsim_get_counters(&c);
    EXPECT_EQ(c.program_not_erased, 1u);
}

TEST_F(FlashTest, BurstsRaiseTheirFlagsAndTheLine)
{
    int calls = 0;
    nfcsim_set_irq_handler([](void *ctx) { ++*static_cast<int *>(ctx); }, &calls);
    W(CMD, 0x80);
    Addr(0, 9);
    W(DSIZE, 12);
    W(CTRL, R(CTRL) | (1u << 16));
    W(IRQ, 0x4000);
    W(PRSTART, 0);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_NE(R(STATUS) & 0x40000000u, 0u); // write FIFO ready
        EXPECT_EQ(R(IRQ) & 0x4000u, 0u);
        W(LDATA, 0x01020304u + i);
    }
    EXPECT_NE(R(IRQ) & 0x4000u, 0u);
    EXPECT_EQ(calls, 0); // enable off: flag only
    W(CMD, 0x10);
    Ready();
    EXPECT_EQ(Read(9, 0, 12)[4], 0x05);
    // Read burst with its enable: the line fires once at the end.
    W(CMD, 0x00);
    Addr(0, 9);
    W(CMD, 0x30);
    Ready();
    W(DSIZE, 8);
    W(CTRL, R(CTRL) & ~(1u << 16));
    W(IRQCFG, 1u << 29);
    W(PRSTART, 0);
    EXPECT_EQ(R(LDATA), 0x01020304u);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(R(LDATA), 0x01020305u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(R(IRQ) & 0x20002000u, 0x20002000u);
    W(IRQ, 0x20002000u);
    EXPECT_EQ(R(IRQ) & 0x20002000u, 0u);
    // Ready/busy interrupt: with its enable the chip reports ready at once.
    W(IRQCFG, 1u << 31);
    W(CMD, 0x00);
    Addr(0, 9);
    W(CMD, 0x30);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(R(IRQ) & 0x80008000u, 0x80008000u);
}

TEST_F(FlashTest, GdmaMovesABurstBetweenMemoryAndTheDataPort)
{
    std::vector<uint8_t> mem = Bytes(64, 11), back(64, 0);
    ASSERT_EQ(hu_phys_register(0x50000000u, mem.data(), 64), 0);
    ASSERT_EQ(hu_phys_register(0x50001000u, back.data(), 64), 0);
    W(CMD, 0x80);
    Addr(0, 12);
    W(CTRL, R(CTRL) | 0xC8 | (1u << 16));
    G(0x00, 0x50000000u);
    G(0x10, kLdataPhys);
    G(0x2C, 0x40000);
    G(0x20, 2);
    G(0x24, 0x17E9);
    W(DSIZE, 64);
    W(IRQ, 0x4000);
    W(PRSTART, 0);
    EXPECT_NE(R(IRQ) & 0x4000u, 0u);
    W(CMD, 0x10);
    Ready();
    EXPECT_EQ(0, memcmp(nandsim_raw(0, 12), mem.data(), 64));
    W(CMD, 0x00);
    Addr(0, 12);
    W(CMD, 0x30);
    Ready();
    W(CTRL, R(CTRL) & ~(1u << 16));
    G(0x00, kLdataPhys);
    G(0x10, 0x50001000u);
    G(0x24, 0x07E9);
    W(IRQ, 0x2000);
    W(PRSTART, 0);
    EXPECT_NE(R(IRQ) & 0x2000u, 0u);
    EXPECT_EQ(back, mem);
    hu_phys_unregister(0x50000000u);
    hu_phys_unregister(0x50001000u);
}

TEST_F(FlashTest, ProtocolChecks)
{
    struct Case {
        const char *what;
        void (*run)();
    } cases[] = {
        {"data without a command that takes data", [] { W(CMD, 0x70); W(WDATA, 1); }},
        {"data read without a command that outputs data", [] { W(CMD, 0x60); (void)R(WDATA); }},
        {"program confirm without a program", [] { W(CMD, 0x10); }},
        {"erase confirm without an erase", [] { W(CMD, 0xD0); }},
        {"page address outside the array", [] { W(CMD, 0x00); Addr(0, 16 * 64); W(CMD, 0x30); }},
        {"DMA to unregistered memory", [] {
             W(CMD, 0x80);
             Addr(0, 1);
             G(0x00, 0x60000000u);
             G(0x10, kLdataPhys);
             G(0x2C, 0x40000);
             G(0x20, 1);
             G(0x24, 0x17E9);
             W(DSIZE, 32);
             W(CTRL, R(CTRL) | (1u << 16));
             W(PRSTART, 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned before = nfcsim_protocol_errors();
        c.run();
        EXPECT_EQ(nfcsim_protocol_errors(), before + 1);
        EXPECT_NE(std::string(nfcsim_last_protocol_error()).find(c.what), std::string::npos)
            << nfcsim_last_protocol_error();
        W(CMD, 0xFF);
        Ready();
    }
    expected_errors_ = nfcsim_protocol_errors();
}

TEST_F(FlashTest, UniqueIdAndBootStatusWord)
{
    for (int i = 0; i < 16; i++)
        chip_->uid[i] = uint8_t(i * 3);
    W(CMD, 0x30);
    W(CMD, 0x65);
    W(CMD, 0x00);
    Addr(0, 0);
    W(CMD, 0x30);
    Ready();
    for (int copy = 0; copy < 16; copy++) {
        uint8_t b[32];
        for (int i = 0; i < 32; i += 4) {
            uint32_t v = R(WDATA);
            memcpy(&b[i], &v, 4);
        }
        EXPECT_EQ(b[5], 15);
        EXPECT_EQ(b[16 + 5], uint8_t(~15));
    }
    nfcsim_set_boot_status(0xABCD0003u);
    EXPECT_EQ(hu_readl(hu_io_base(HU_IO_ECC) + 0x08), 0xABCD0003u);
}

} // namespace
