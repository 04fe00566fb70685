// Precompiled contracts: known answers from the standards and the EIPs, their gas, and their
// failures, directly and through a CALL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "../../kelvarin-core/tests/support/eth_signer.hpp"
#include "precompiles/precompiles.hpp"
#include "support/evm_fixture.hpp"

using namespace evm_test;
namespace pc = kelvarin_evm::precompiles;

namespace {

const std::string ABC = "616263";

TEST(Precompiles, HashesAndIdentityKnownAnswers) {
    auto sha = pc::sha256(hex(ABC), 1000);
    EXPECT_EQ(to_hex(sha.output), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha.gas, 72u);
    auto rip = pc::ripemd160(hex(ABC), 1000);
    EXPECT_EQ(to_hex(rip.output), std::string(24, '0') + "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
    EXPECT_EQ(rip.gas, 720u);
    auto id = pc::identity(Bytes(33, 7), 1000);
    EXPECT_EQ(id.output, Bytes(33, 7));
    EXPECT_EQ(id.gas, 15u + 3 * 2);
    EXPECT_EQ(pc::sha256(hex(ABC), 71).kind, pc::Result::OutOfGas);
}

TEST(Precompiles, EcrecoverAcceptsAnySInRangeAndRefusesBadV) {
    const Bytes sk = eth_test::key(0x46);
    std::array<uint8_t, 32> h{};
    h[0] = 0x12;
    const auto sig = eth_test::sign_hash(h, sk);
    auto input = [&](uint8_t v, const Bytes& r, const Bytes& s) {
        Bytes in(h.begin(), h.end());
        Bytes vw(32, 0);
        vw[31] = v;
        in.insert(in.end(), vw.begin(), vw.end());
        Bytes rw(32 - r.size(), 0), sw(32 - s.size(), 0);
        rw.insert(rw.end(), r.begin(), r.end());
        sw.insert(sw.end(), s.begin(), s.end());
        in.insert(in.end(), rw.begin(), rw.end());
        in.insert(in.end(), sw.begin(), sw.end());
        return in;
    };
    const std::string expected = std::string(24, '0') + eth_test::address_of(sk).substr(2);
    auto ok = pc::ecrecover(input(sig.odd_y ? 28 : 27, sig.r, sig.s), 3000);
    EXPECT_EQ(to_hex(ok.output), expected);
    EXPECT_EQ(ok.gas, 3000u);
    // The high-s twin with the other recovery bit names the same key (no EIP-2 rule here).
    auto high = pc::ecrecover(input(sig.odd_y ? 27 : 28, sig.r, eth_test::negate_s(sig.s)), 3000);
    EXPECT_EQ(to_hex(high.output), expected);
    // A bad v, or r of zero, gives empty output, still charged.
    EXPECT_TRUE(pc::ecrecover(input(29, sig.r, sig.s), 3000).output.empty());
    EXPECT_EQ(pc::ecrecover(input(29, sig.r, sig.s), 3000).kind, pc::Result::Ok);
    EXPECT_TRUE(pc::ecrecover(input(27, {}, sig.s), 3000).output.empty());
    EXPECT_EQ(pc::ecrecover(input(27, sig.r, sig.s), 2999).kind, pc::Result::OutOfGas);
}

TEST(Precompiles, ModexpEip198ExamplesAndEip2565Gas) {
    // 3 ^ (p - 1) mod p = 1 for the secp256k1 field prime p (EIP-198's first example).
    const std::string p_minus_1 = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e";
    const std::string p = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
    const std::string in = std::string(62, '0') + "01" + std::string(62, '0') + "20" + std::string(62, '0') + "20" +
                           "03" + p_minus_1 + p;
    auto r = pc::modexp(hex(in), 100000);
    ASSERT_EQ(r.kind, pc::Result::Ok);
    EXPECT_EQ(to_hex(r.output), std::string(63, '0') + "1");
    // ceil(32/8)^2 = 16 times (255 bits - 1) iterations, over 3.
    EXPECT_EQ(r.gas, 16u * 255 / 3);
    // A zero modulus gives zeros; a small call is priced at the floor of 200.
    const std::string zero_mod = std::string(62, '0') + "01" + std::string(62, '0') + "01" + std::string(62, '0') +
                                 "01" + "02" + "03" + "00";
    auto z = pc::modexp(hex(zero_mod), 100000);
    EXPECT_EQ(to_hex(z.output), "00");
    EXPECT_EQ(z.gas, 200u);
    // 2^3 mod 5 = 3
    auto small = pc::modexp(hex(std::string(62, '0') + "01" + std::string(62, '0') + "01" + std::string(62, '0') +
                                "01" + "02" + "03" + "05"),
                            100000);
    EXPECT_EQ(to_hex(small.output), "03");
    // Lengths no one could pay for are refused by price, not by allocation.
    auto huge = pc::modexp(hex(std::string(64, 'f') + std::string(62, '0') + "01" + std::string(62, '0') + "01"),
                           30000000);
    EXPECT_EQ(huge.kind, pc::Result::OutOfGas);
}

// The three length words, then whatever follows them.
std::string modexp_input(const std::string& blen, const std::string& elen, const std::string& mlen,
                         const std::string& rest = "") {
    auto word = [](const std::string& h) { return std::string(64 - h.size(), '0') + h; };
    return word(blen) + word(elen) + word(mlen) + rest;
}

TEST(Precompiles, ModexpPriceForEveryLengthCombination) {
    const std::string huge = std::string(64, 'f');
    const std::string max64 = std::string(16, 'f');
    struct Case {
        const char* name;
        std::string input;
        uint64_t gas_limit;
        pc::Result::Kind kind;
        uint64_t gas;
        std::string output;
    };
    const Case cases[] = {
        // Empty base and modulus multiply nothing: the minimum, whatever the exponent's length.
        {"empty base and modulus, 2^256-1 exponent bytes", modexp_input("0", huge, "0"), 100000, pc::Result::Ok, 200, ""},
        {"empty base and modulus, 2^64-1 exponent bytes", modexp_input("0", max64, "0"), 100000, pc::Result::Ok, 200, ""},
        {"empty base and modulus, 2^61 exponent bytes", modexp_input("0", "2000000000000000", "0", "ff"), 100000,
         pc::Result::Ok, 200, ""},
        {"all lengths zero", modexp_input("0", "0", "0"), 200, pc::Result::Ok, 200, ""},
        {"all lengths zero, 199 gas", modexp_input("0", "0", "0"), 199, pc::Result::OutOfGas, 0, ""},
        {"empty base and modulus, short exponent", modexp_input("0", "1", "0", "02"), 100000, pc::Result::Ok, 200, ""},
        // A base or a modulus byte makes the exponent's length count.
        {"one base byte, huge exponent", modexp_input("1", huge, "0"), 30000000, pc::Result::OutOfGas, 0, ""},
        {"one modulus byte, huge exponent", modexp_input("0", huge, "1"), 30000000, pc::Result::OutOfGas, 0, ""},
        {"huge base", modexp_input(huge, "1", "1"), 30000000, pc::Result::OutOfGas, 0, ""},
        {"huge modulus", modexp_input("1", "1", huge), 30000000, pc::Result::OutOfGas, 0, ""},
        {"2^61 modulus bytes", modexp_input("0", "0", "2000000000000000"), 30000000, pc::Result::OutOfGas, 0, ""},
        // 33 exponent bytes with a zero head: 8 iterations of complexity 1.
        {"long exponent, zero head", modexp_input("1", "21", "1", "02" + std::string(66, '0') + "03"), 100000,
         pc::Result::Ok, 200, "01"},
        // 64-byte operands (complexity 64), 33-byte exponent with its top bit set: 8 + 255 iterations.
        {"long exponent, top bit set", modexp_input("40", "21", "40", std::string(128, '0') + "80" + std::string(64, '0') +
                                                                           std::string(126, '0') + "07"),
         100000, pc::Result::Ok, 64 * 263 / 3, std::string(126, '0') + "00"},
        // 256-byte operands, exponent 1: complexity 1024 once.
        {"exponent one", modexp_input("100", "1", "100", std::string(510, '0') + "05" + "01" + std::string(510, '0') + "07"),
         100000, pc::Result::Ok, 1024 / 3, std::string(510, '0') + "05"},
        {"exponent one, one gas short", modexp_input("100", "1", "100", std::string(510, '0') + "05" + "01"), 340,
         pc::Result::OutOfGas, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = pc::modexp(hex(c.input), c.gas_limit);
        ASSERT_EQ(r.kind, c.kind);
        if (c.kind != pc::Result::Ok) continue;
        EXPECT_EQ(r.gas, c.gas);
        EXPECT_EQ(to_hex(r.output), c.output);
    }
}

Bytes blake_input(uint32_t rounds, std::span<const uint8_t> h64, std::span<const uint8_t> m128, uint64_t t0,
                  uint8_t final_flag) {
    Bytes in{uint8_t(rounds >> 24), uint8_t(rounds >> 16), uint8_t(rounds >> 8), uint8_t(rounds)};
    in.insert(in.end(), h64.begin(), h64.end());
    in.insert(in.end(), m128.begin(), m128.end());
    for (int i = 0; i < 8; ++i) in.push_back(uint8_t(t0 >> (8 * i)));
    for (int i = 0; i < 8; ++i) in.push_back(0);
    in.push_back(final_flag);
    return in;
}

TEST(Precompiles, Blake2fEip152Vectors) {
    // EIP-152 vector 4 (12 rounds, final): BLAKE2b-512 of "abc".
    const std::string h =
        "48c9bdf267e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5d182e6ad7f520e511f6c3e2b8c68059b6bbd41fbabd9831"
        "f79217e1319cde05b";
    Bytes m(128, 0);
    m[0] = 'a';
    m[1] = 'b';
    m[2] = 'c';
    auto r = pc::blake2f(blake_input(12, hex(h), m, 3, 1), 100);
    ASSERT_EQ(r.kind, pc::Result::Ok);
    EXPECT_EQ(to_hex(r.output),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8"
              "dbf1925ab92386edd4009923");
    EXPECT_EQ(r.gas, 12u);
    // Vectors 0-3: wrong length (212, 214) and a final flag other than 0 or 1 fail; too little gas
    // for the rounds runs out.
    Bytes good = blake_input(12, hex(h), m, 3, 1);
    EXPECT_EQ(pc::blake2f(std::span(good).first(212), 100).kind, pc::Result::Failed);
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_EQ(pc::blake2f(longer, 100).kind, pc::Result::Failed);
    EXPECT_EQ(pc::blake2f(blake_input(12, hex(h), m, 3, 2), 100).kind, pc::Result::Failed);
    EXPECT_EQ(pc::blake2f(good, 11).kind, pc::Result::OutOfGas);
}

TEST(Precompiles, Blake2fAgreesWithOpenSslOnSingleBlockMessages) {
    // One final compression of the parameter-mixed IV over a message of up to 128 bytes is
    // BLAKE2b-512 of that message.
    const std::string iv =  // the BLAKE2b-512 IV with the parameter block mixed in, as in EIP-152
        "48c9bdf267e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5d182e6ad7f520e511f6c3e2b8c68059b6bbd41fbabd9831"
        "f79217e1319cde05b";
    for (size_t len : {0u, 1u, 55u, 128u}) {
        Bytes msg(len);
        for (size_t i = 0; i < len; ++i) msg[i] = uint8_t(i * 7 + 1);
        Bytes block = msg;
        block.resize(128, 0);
        auto r = pc::blake2f(blake_input(12, hex(iv), block, len, 1), 100);
        unsigned char md[64];
        unsigned md_len = 0;
        EVP_Digest(msg.data(), msg.size(), md, &md_len, EVP_blake2b512(), nullptr);
        EXPECT_EQ(to_hex(r.output), to_hex(std::span<const uint8_t>(md, md_len))) << len;
    }
}

TEST(Precompiles, CalledFromCodeAndFailuresHaltTheCall) {
    // CALL(gas, 0x02, 0, mem[0..3]="abc"..., out 0..32) returning the digest
    // "abc" sits in the last three bytes of the first word; CALL(gas, 0x02, 0, 29, 3, 0, 32).
    const std::string code = "62616263600052" "6020" "6000" "6003" "601d" "6000" "6002" "5a" "f1" "50" "60206000f3";
    auto r = run(hex(code));
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(r->output), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A transaction sent straight to blake2f with a bad length halts with PrecompileError.
    MemSource s = with_code(Bytes{});
    Address blake{};
    blake[19] = 9;
    auto bad = transact(s, block(), call_to(blake, Bytes(10, 0), 50000));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status.halt_reason, "PrecompileError");
    EXPECT_EQ(bad->gas_used, 50000u);
    Address sha{};
    sha[19] = 2;
    auto poor = transact(s, block(), call_to(sha, Bytes(64, 1), 21000 + 64 * 16 + 10));
    ASSERT_TRUE(poor);
    EXPECT_EQ(poor->status.halt_reason, "OutOfGas(Precompile)");
}

}  // namespace
