#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/keccak.hpp"
#include "keccak_x4.hpp"
#include "support/node_peer.hpp"

namespace keccak = kelvarin_core::keccak;
namespace hex = kelvarin_core::hex;
using kelvarin_core::json::Json;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes squeeze_all(keccak::Shake h, std::span<const uint8_t> msg, size_t n) {
    h.absorb(msg);
    Bytes out(n);
    h.squeeze(out);
    return out;
}

std::string shake_hex(size_t rate, std::span<const uint8_t> msg, size_t n) {
    return hex::encode(squeeze_all(keccak::Shake(rate), msg, n));
}

const Bytes A3_1600(200, 0xA3);

// FIPS 202 examples (NIST Cryptographic Standards and Guidelines, "SHAKE128_Msg1600" and
// "SHAKE256_Msg1600"): the 1600-bit message of bytes 0xA3, 4096 bits of output.
const char* SHAKE128_A3_4096 =
        "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037cf232ef7164a6d1eb448c8908186ad85"
        "2d3f85a5cf28da1ab6fe3438171978467f1c05d58c7ef38c284c41f6c2221a76f12ab1c04082660250802294fb871802"
        "13fdef5b0ecb7df50ca1f8555be14d32e10f6edcde892c09424b29f597afc270c904556bfcb47a7d40778d390923642b"
        "3cbd0579e60908d5a000c1d08b98ef933f806445bf87f8b009ba9e94f7266122ed7ac24e5e266c42a82fa1bbefb7b8db"
        "0066e16a85e0493f07df4809aec084a593748ac3dde5a6d7aae1e8b6e5352b2d71efbb47d4caeed5e6d633805d2d323e"
        "6fd81b4684b93a2677d45e7421c2c6aea259b855a698fd7d13477a1fe53e5a4a6197dbec5ce95f505b520bcd9570c4a8"
        "265a7e01f89c0c002c59bfec6cd4a5c109258953ee5ee70cd577ee217af21fa70178f0946c9bf6ca8751793479f6b537"
        "737e40b6ed28511d8a2d7e73eb75f8daac912ff906e0ab955b083bac45a8e5e9b744c8506f37e9b4e749a184b30f43eb"
        "188d855f1b70d71ff3e50c537ac1b0f8974f0fe1a6ad295ba42f6aec74d123a7abedde6e2c0711cab36be5acb1a5a11a"
        "4b1db08ba6982efccd716929a7741cfc63aa4435e0b69a9063e880795c3dc5ef3272e11c497a91acf699fefee206227a"
        "44c9fb359fd56ac0a9a75a743cff6862f17d7259ab075216c0699511643b6439";
const char* SHAKE256_A3_4096 =
        "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d2d700caae7396ece96604440577da4f3"
        "aa22aeb8857f961c4cd8e06f0ae6610b1048a7f64e1074cd629e85ad7566048efc4fb500b486a3309a8f26724c0ed628"
        "001a1099422468de726f1061d99eb9e93604d5aa7467d4b1bd6484582a384317d7f47d750b8f5499512bb85a226c4243"
        "556e696f6bd072c5aa2d9b69730244b56853d16970ad817e213e470618178001c9fb56c54fefa5fee67d2da524bb3b0b"
        "61ef0e9114a92cdbb6cccb98615cfe76e3510dd88d1cc28ff99287512f24bfafa1a76877b6f37198e3a641c68a7c42d4"
        "5fa7acc10dae5f3cefb7b735f12d4e589f7a456e78c0f5e4c4471fffa5e4fa0514ae974d8c2648513b5db494cea84715"
        "6d277ad0e141c24c7839064cd08851bc2e7ca109fd4e251c35bb0a04fb05b364ff8c4d8b59bc303e25328c09a882e952"
        "518e1a8ae0ff265d61c465896973d7490499dc639fb8502b39456791b1b6ec5bcc5d9ac36a6df622a070d43fed781f5f"
        "149f7b62675e7d1a4d6dec48c1c7164586eae06a51208c0b791244d307726505c3ad4b26b6822377257aa152037560a7"
        "39714a3ca79bd605547c9b78dd1f596f2d4f1791bc689a0e9b799a37339c04275733740143ef5d2b58b96a363d4e0807"
        "6a1a9d7846436e4dca5728b6f760eef0ca92bf0be5615e96959d767197a0beeb";

}  // namespace

TEST(Keccak, shake_empty_message_known_answers) {
    EXPECT_EQ(shake_hex(168, {}, 32), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
    EXPECT_EQ(shake_hex(136, {}, 64),
              "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
              "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
    Bytes out(32);
    keccak::shake128({}, out);
    EXPECT_EQ(hex::encode(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

TEST(Keccak, shake_1600_bit_message_known_answers) {
    EXPECT_EQ(shake_hex(168, A3_1600, 512), SHAKE128_A3_4096);
    EXPECT_EQ(shake_hex(136, A3_1600, 512), SHAKE256_A3_4096);
    // The same message absorbed in uneven pieces.
    for (size_t step : {1, 7, 8, 13, 64, 135, 136, 137, 167, 168, 169, 199}) {
        auto h = keccak::shake128();
        for (size_t i = 0; i < A3_1600.size(); i += step)
            h.absorb(std::span(A3_1600).subspan(i, std::min(step, A3_1600.size() - i)));
        Bytes out(512);
        h.squeeze(out);
        EXPECT_EQ(hex::encode(out), SHAKE128_A3_4096) << "step " << step;
    }
}

TEST(Keccak, squeezing_in_pieces_equals_one_squeeze) {
    for (size_t rate : {168, 136}) {
        const Bytes whole = squeeze_all(keccak::Shake(rate), A3_1600, 1500);
        std::mt19937 rng(static_cast<unsigned>(rate));
        for (int trial = 0; trial < 50; ++trial) {
            keccak::Shake h(rate);
            h.absorb(A3_1600);
            Bytes pieces;
            while (pieces.size() < whole.size()) {
                size_t n = std::min<size_t>(rng() % (trial % 2 ? 400 : 20), whole.size() - pieces.size());
                Bytes part(n);
                h.squeeze(part);  // zero-length squeezes included
                pieces.insert(pieces.end(), part.begin(), part.end());
            }
            EXPECT_EQ(pieces, whole) << "rate " << rate << " trial " << trial;
        }
        // Exactly block-sized pieces.
        keccak::Shake h(rate);
        h.absorb(A3_1600);
        Bytes pieces;
        while (pieces.size() + rate <= whole.size()) {
            Bytes part(rate);
            h.squeeze(part);
            pieces.insert(pieces.end(), part.begin(), part.end());
        }
        EXPECT_TRUE(std::equal(pieces.begin(), pieces.end(), whole.begin()));
    }
}

TEST(Keccak, keccak256_and_sha3_256_known_answers) {
    EXPECT_EQ(hex::encode(keccak::keccak256({})), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    EXPECT_EQ(hex::encode(keccak::sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    // FIPS 202 example SHA3-256_Msg1600.
    EXPECT_EQ(hex::encode(keccak::sha3_256(A3_1600)),
              "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787");
}

// The chain's digest (json::sha3_256, Sha3Stream) runs on this sponge; OpenSSL is the outside
// reference.
TEST(Keccak, sha3_256_matches_openssl) {
    std::mt19937 rng(1);
    for (size_t len = 0; len < 1200; len += 1 + len / 16) {
        Bytes m(len);
        for (auto& b : m) b = static_cast<uint8_t>(rng());
        std::array<uint8_t, 32> want{};
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(m.data(), m.size(), want.data(), &n, EVP_sha3_256(), nullptr), 1);
        EXPECT_EQ(keccak::sha3_256(m), want) << len;
        EXPECT_EQ(kelvarin_core::json::sha3_256(m), want) << len;
        kelvarin_core::json::Sha3Stream stream;
        const std::string_view text(reinterpret_cast<const char*>(m.data()), m.size());
        stream.update(text.substr(0, len / 3));
        stream.update(text.substr(len / 3));
        EXPECT_EQ(stream.finish(), want) << len;
    }
}

// Four messages of different lengths, each split into head and tail at varied points: every
// block boundary case (empty, one short of a block, exactly a block, just over) on both paths.
TEST(Keccak, four_way_sha3_256_matches_one_way) {
    std::mt19937_64 rng(6);
    const size_t lens[] = {0, 1, 135, 136, 137, 271, 272, 273, 1000, 4097};
    for (bool use_avx2 : {false, true}) {
        if (use_avx2 && !keccak::keccak_x4_avx2_available()) continue;
        keccak::enable_keccak_x4_avx2(use_avx2);
        for (int trial = 0; trial < 60; ++trial) {
            const int active = 1 + trial % 4;
            Bytes msg[4];
            keccak::Sha3Parts heads{}, tails{};
            for (int j = 0; j < 4; ++j) {
                msg[j].resize(lens[rng() % std::size(lens)]);
                for (auto& b : msg[j]) b = static_cast<uint8_t>(rng());
                const size_t cut = msg[j].empty() ? 0 : rng() % (msg[j].size() + 1);
                heads[j] = std::span<const uint8_t>(msg[j]).first(cut);
                tails[j] = std::span<const uint8_t>(msg[j]).subspan(cut);
            }
            std::array<std::array<uint8_t, 32>, 4> out{};
            keccak::sha3_256_x4(heads, tails, out, active);
            for (int j = 0; j < active; ++j)
                EXPECT_EQ(out[j], keccak::sha3_256(msg[j]))
                    << "avx2 " << use_avx2 << " trial " << trial << " instance " << j << " len " << msg[j].size();
        }
    }
    keccak::enable_keccak_x4_avx2(true);
}

TEST(Keccak, reset_and_copies) {
    auto h = keccak::shake256();
    h.absorb(A3_1600);
    auto copy = h;
    Bytes a(100), b(100);
    h.squeeze(a);
    copy.squeeze(b);
    EXPECT_EQ(a, b);
    h.reset();
    h.absorb(A3_1600);
    h.squeeze(b);
    EXPECT_EQ(a, b);
}

// Differential test against @noble/hashes on every message length 0..1000 (so every position
// relative to the 136- and 168-byte rates) and output lengths around the block boundaries.
TEST(Keccak, matches_noble_hashes_on_random_inputs) {
    std::mt19937_64 rng(20240813);
    struct Case {
        Bytes msg;
        size_t out_len;
    };
    std::vector<Case> cases;
    const size_t out_lens[] = {0, 1, 31, 32, 64, 135, 136, 137, 167, 168, 169, 271, 272, 336, 337, 505, 504, 1000};
    for (size_t len = 0; len <= 1000; ++len) {
        Case c;
        c.msg.resize(len);
        for (auto& b : c.msg) b = static_cast<uint8_t>(rng());
        c.out_len = len % 3 == 0 ? out_lens[len % std::size(out_lens)] : rng() % 700;
        cases.push_back(std::move(c));
    }
    for (size_t len : {2 * 136 - 1, 2 * 136, 2 * 136 + 1, 3 * 168 - 1, 3 * 168, 3 * 168 + 1, 4096, 10000}) {
        Case c;
        c.msg.resize(len);
        for (auto& b : c.msg) b = static_cast<uint8_t>(rng());
        c.out_len = 1 + rng() % 2000;
        cases.push_back(std::move(c));
    }

    kelvarin_core::json::List list;
    for (const auto& c : cases) {
        Json o = Json::object();
        o.set("msg", hex::encode(c.msg));
        o.set("out_len", static_cast<unsigned long>(c.out_len));
        list.push_back(std::move(o));
    }
    Json input = Json::object();
    input.set("cases", Json(std::move(list)));
    std::string error;
    auto out = kelvarin_test::run_node_peer("kelvarin-core/tests/peers/keccak_peer.mjs", input.canonical(), error);
    ASSERT_TRUE(out.has_value()) << error;
    auto parsed = Json::parse(*out);
    ASSERT_TRUE(parsed.has_value());
    const Json* results = parsed->get("results");
    ASSERT_TRUE(results && results->as_list() && results->as_list()->size() == cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const Json& r = (*results->as_list())[i];
        const std::string where = "case " + std::to_string(i) + " len " + std::to_string(c.msg.size()) +
                                  " out " + std::to_string(c.out_len);
        // Ours absorbs in two pieces split at a random point, which must not matter.
        const size_t cut = c.msg.empty() ? 0 : rng() % (c.msg.size() + 1);
        auto twice = [&](keccak::Shake h) {
            h.absorb(std::span(c.msg).first(cut));
            h.absorb(std::span(c.msg).subspan(cut));
            Bytes o(c.out_len);
            h.squeeze(o);
            return hex::encode(o);
        };
        EXPECT_EQ(twice(keccak::shake128()), *r.get("shake128")->as_str()) << where;
        EXPECT_EQ(twice(keccak::shake256()), *r.get("shake256")->as_str()) << where;
        EXPECT_EQ(hex::encode(keccak::keccak256(c.msg)), *r.get("keccak256")->as_str()) << where;
        EXPECT_EQ(hex::encode(keccak::sha3_256(c.msg)), *r.get("sha3_256")->as_str()) << where;
    }
}

// Four-way SHAKE (AVX2 where the processor has it, and the scalar fallback) against four
// separate Shake objects.
TEST(Keccak, four_way_shake_matches_one_way) {
    std::mt19937_64 rng(4);
    const bool avx2 = keccak::keccak_x4_avx2_available();
    for (bool use_avx2 : {false, true}) {
        if (use_avx2 && !avx2) continue;
        keccak::enable_keccak_x4_avx2(use_avx2);
        for (size_t rate : {168, 136}) {
            for (size_t len : {size_t{0}, size_t{1}, size_t{34}, size_t{66}, rate - 1}) {
                for (int active = 1; active <= 4; ++active) {
                    Bytes in[4], out[4];
                    std::array<const uint8_t*, 4> ins{};
                    std::array<uint8_t*, 4> outs{};
                    const size_t blocks = 1 + rng() % 6;
                    for (int j = 0; j < 4; ++j) {
                        in[j].resize(len + 1);
                        for (auto& b : in[j]) b = static_cast<uint8_t>(rng());
                        out[j].assign((blocks + 2) * rate, 0);
                        ins[j] = in[j].data();
                        outs[j] = out[j].data();
                    }
                    keccak::ShakeX4 x4(rate, ins, len, active);
                    x4.squeeze_blocks(outs, blocks);
                    std::array<uint8_t*, 4> more{};
                    for (int j = 0; j < 4; ++j) more[j] = out[j].data() + blocks * rate;
                    x4.squeeze_blocks(more, 2);  // squeezing goes on where it stopped
                    for (int j = 0; j < active; ++j) {
                        keccak::Shake one(rate);
                        one.absorb(std::span(in[j]).first(len));
                        Bytes want(out[j].size());
                        one.squeeze(want);
                        EXPECT_EQ(out[j], want) << "avx2 " << use_avx2 << " rate " << rate << " len " << len
                                                << " active " << active << " instance " << j;
                    }
                }
            }
        }
    }
    keccak::enable_keccak_x4_avx2(true);
}

TEST(KeccakDeathTest, misuse_aborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto h = keccak::shake128();
            Bytes out(1);
            h.squeeze(out);
            h.absorb(out);  // absorbing after squeezing
        },
        "");
    EXPECT_DEATH(keccak::Shake(137), "");
    EXPECT_DEATH(keccak::Shake(200), "");
}
