/*
 * Encodes pages with a BCH code, flips known bits and checks that the decoder names exactly those
 * bits. A word is one run of bits, the data first and the code bytes after it, lowest bit of each
 * byte first; flip() and the addresses the decoders return share this numbering. Each test encodes
 * before it does any damage, since the code bytes must describe the undamaged data. The random
 * generators have fixed seeds, so a failing pattern comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "nfcsim_bch.h"

namespace {

struct Case {
    unsigned t;
    unsigned bytes;
    size_t len;
};

// Every t the controller's ECC types use, at the codeword sizes in use.
const Case kCases[] = {{4, 7, 512},    {6, 11, 512},  {8, 14, 512},   {12, 21, 512},
                       {16, 28, 1024}, {24, 42, 1024}, {40, 70, 1024}, {60, 105, 1024},
                       {60, 105, 260}, {4, 7, 12},    {16, 28, 12},   {24, 42, 12}};

// Bit a of the whole word. With 512 data bytes, a = 4124 lies 28 past the data's 4096 bits, so it
// flips bit 4 of code[3].
void flip(std::vector<uint8_t> &data, std::vector<uint8_t> &code, uint32_t a)
{
    if (a < 8 * data.size())
        data[a / 8] ^= uint8_t(1u << (a % 8));
    else
        code[(a - 8 * data.size()) / 8] ^= uint8_t(1u << ((a - 8 * data.size()) % 8));
}

TEST(NfcsimBch, RoundTripUpToTAndBeyond)
{
    std::mt19937 rng(20261213);
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "t=" << c.t << " len=" << c.len);
        ASSERT_EQ(nfcsim_bch_code_bytes(c.t), c.bytes);
        std::vector<uint8_t> data(c.len), code(c.bytes);
        for (auto &b : data)
            b = uint8_t(rng());
        nfcsim_bch_encode(c.t, data.data(), data.size(), code.data());
        uint32_t addr[NFCSIM_BCH_TMAX];
        ASSERT_EQ(nfcsim_bch_decode(c.t, data.data(), data.size(), code.data(), addr), 0);

        // The code has 14 bits per correctable error. For t = 6 that is 84 of the 88 bits in 11
        // bytes, so the flips never land in the pad bits.
        const uint32_t nbits = uint32_t(8 * c.len + 14 * c.t);
        for (unsigned n : {1u, c.t / 2, c.t, c.t + 1}) {
            std::vector<uint8_t> d = data, k = code;
            std::set<uint32_t> bits;
            // The set drops repeated draws. Flipping one bit twice would restore it and leave
            // fewer than n errors.
            while (bits.size() < n)
                bits.insert(rng() % nbits);
            for (uint32_t a : bits)
                flip(d, k, a);
            int r = nfcsim_bch_decode(c.t, d.data(), d.size(), k.data(), addr);
            if (n <= c.t) {
                ASSERT_EQ(r, int(n));
                // Collected into a set because the order of the addresses is not part of this
                // check.
                std::set<uint32_t> got(addr, addr + r);
                EXPECT_EQ(got, bits);
            } else {
                EXPECT_EQ(r, -1) << "t+1 errors must not decode";
            }
        }
    }
}

// The fast decoder (syndromes from the remainder, stepped Chien search) and
// the plain one agree on every word: clean, up to t errors, and beyond t,
// where both must give the same answer (a miscorrection included).
TEST(NfcsimBch, FastDecoderAgreesWithThePlainOne)
{
    std::mt19937 rng(7);
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "t=" << c.t << " len=" << c.len);
        std::vector<uint8_t> data(c.len), code(c.bytes);
        const uint32_t nbits = uint32_t(8 * c.len + 14 * c.t);
        for (unsigned n : {0u, 1u, 2u, c.t - 1, c.t, c.t + 1, c.t + 3, 2 * c.t + 5}) {
            for (auto &b : data)
                b = uint8_t(rng());
            nfcsim_bch_encode(c.t, data.data(), data.size(), code.data());
            std::set<uint32_t> bits;
            while (bits.size() < n)
                bits.insert(rng() % nbits);
            for (uint32_t a : bits)
                flip(data, code, a);
            uint32_t fast[NFCSIM_BCH_TMAX], plain[NFCSIM_BCH_TMAX];
            int rf = nfcsim_bch_decode(c.t, data.data(), data.size(), code.data(), fast);
            int rp = nfcsim_bch_decode_plain(c.t, data.data(), data.size(), code.data(), plain);
            ASSERT_EQ(rf, rp) << n << " errors";
            // Runs zero times when both return 0 or -1. Otherwise the two lists must match in
            // order as well as in content.
            for (int i = 0; i < rf; i++)
                EXPECT_EQ(fast[i], plain[i]);
        }
    }
}

TEST(NfcsimBch, ErrorsInCodeBytesAreAddressedPastTheData)
{
    std::vector<uint8_t> data(512, 0x5A), code(42);
    nfcsim_bch_encode(24, data.data(), data.size(), code.data());
    code[3] ^= 0x10;
    uint32_t addr[NFCSIM_BCH_TMAX];
    ASSERT_EQ(nfcsim_bch_decode(24, data.data(), data.size(), code.data(), addr), 1);
    EXPECT_EQ(addr[0], 512u * 8 + 3 * 8 + 4);
}

TEST(NfcsimBch, UnusedPadBitsOfTheLastCodeByteStaySet)
{
    // 6-bit type: 84 code bits in 11 bytes; the top four bits read as erased.
    std::vector<uint8_t> data(512, 0), code(11);
    nfcsim_bch_encode(6, data.data(), data.size(), code.data());
    EXPECT_EQ(code[10] & 0xF0, 0xF0);
    std::vector<uint8_t> ff(512, 0xFF);
    nfcsim_bch_encode(6, ff.data(), ff.size(), code.data());
    // Clean data must decode to 0 errors, whatever the pad bits past the 84th hold.
    uint32_t addr[NFCSIM_BCH_TMAX];
    EXPECT_EQ(nfcsim_bch_decode(6, ff.data(), ff.size(), code.data(), addr), 0);
}

} // namespace
