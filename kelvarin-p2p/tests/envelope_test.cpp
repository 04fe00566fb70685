/*
 * Checks the signed gossip envelope and the validator that judges it on arrival. The envelope
 * tests pin the signed byte layout, the JSON text and what decoding refuses. The validator tests
 * feed signed or altered envelopes together with the delivering peer, the local height and a time,
 * and compare the verdict and that peer's strike count. Strikes, replay memory and rate tokens
 * persist inside a validator, so table tests build a new one per case. The last test has
 * signatures and peer ids confirmed by a separate Node program.
 */
#include <gtest/gtest.h>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_p2p/envelope.hpp"

namespace {

using namespace kelvarin_p2p;
using namespace kelvarin_p2p::envelope;
using namespace std::chrono_literals;

// The default fill is shared by the signing helper and the validators, so envelopes match unless a
// test asks for another fill.
std::array<uint8_t, 32> genesis(uint8_t fill = 0x11) {
    std::array<uint8_t, 32> g{};
    g.fill(fill);
    return g;
}

// The result of sign is dereferenced unchecked, so payloads given here must stay within the cap.
// The default height equals the local height 10 that most validator tests pass.
Envelope signed_env(const Keypair& k, uint64_t seq, uint64_t height = 10, TopicKind kind = TopicKind::Tx,
                    std::string_view payload = "{\"tx\":1}") {
    return *Envelope::sign(k, genesis(), kind, height, seq, as_bytes(payload));
}

TEST(Envelope, SigningBytesLayout) {
    auto k = Keypair::generate();
    const Bytes key = k.public_protobuf();
    Bytes b = Envelope::signing_bytes(genesis(), TopicKind::Block, 9, 5, key, {});
    // The fixed part is 22 tag bytes, a zero byte, 32 for the genesis, 1 for the kind, two 8-byte
    // numbers, a 2-byte key length and 4 last bytes, 78 in all. A 36-byte key brings the total to
    // 114.
    ASSERT_EQ(b.size(), 78 + key.size());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 22), "KELVARIN/P2P-GOSSIP/V1");
    EXPECT_EQ(b[22], 0);
    EXPECT_EQ(b[55], 1);
    // Numbers are big-endian. The two differ, 9 and 5, so swapping the fields would show.
    EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 64), (Bytes{0, 0, 0, 0, 0, 0, 0, 9}));
    EXPECT_EQ(Bytes(b.begin() + 64, b.begin() + 72), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(b[72], 0x00);
    EXPECT_EQ(b[73], 0x24);
    EXPECT_EQ(Bytes(b.end() - 4, b.end()), (Bytes{0, 0, 0, 0}));
}

TEST(Envelope, PayloadCapAndRoundTrip) {
    auto k = Keypair::generate();
    std::string big(MAX_PAYLOAD_BYTES, 'x');
    // The cap is inclusive: 1048576 bytes are signed, and one more is refused.
    EXPECT_TRUE(Envelope::sign(k, genesis(), TopicKind::Tx, 0, 0, as_bytes(big)));
    big.push_back('x');
    EXPECT_EQ(Envelope::sign(k, genesis(), TopicKind::Tx, 0, 0, as_bytes(big)).error().message,
              "payload 1048577 bytes exceeds cap 1048576");

    Envelope e = signed_env(k, 3);
    const std::string text = encode(e);
    EXPECT_TRUE(text.starts_with(R"({"v":1,"genesis":")"));
    size_t at = 0;
    for (const char* key : {"\"v\"", "\"genesis\"", "\"height\"", "\"seq\"", "\"topic\"", "\"payload\"", "\"peer\"",
                            "\"public_key\"", "\"signature\""}) {
        // The search starts at the beginning of the text each time, so a key written too early
        // gives a smaller position and fails the comparison.
        size_t next = text.find(key);
        ASSERT_NE(next, std::string::npos);
        EXPECT_GE(next, at);
        at = next;
    }
    EXPECT_EQ(decode(text), e);
    // The array form carries the same values by position, in the key order checked above; 10 and 3
    // are the height and sequence of the envelope signed here.
    const std::string arr = "[1,\"" + e.genesis + "\",10,3,\"tx\",\"" + e.payload + "\",\"" + e.peer + "\",\"" +
                            e.public_key + "\",\"" + e.signature + "\"]";
    EXPECT_EQ(decode(arr), e);
    EXPECT_EQ(envelope::topic_name(std::array<uint8_t, 32>{}, TopicKind::Tx), "zavelo/tx/" + std::string(64, '0'));
}

TEST(Envelope, DecodeRefusesWrongShapes) {
    auto k = Keypair::generate();
    const std::string text = encode(signed_env(k, 3));
    // Changes the first match only. The searched text must occur, since std::string::replace
    // throws when find returns npos.
    auto replace = [&](std::string from, std::string to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // An unknown field is ignored, while the repeated genesis in the list below is refused.
    EXPECT_TRUE(decode(replace("{", "{\"extra\":true,")));
    // Numbers must be plain non-negative integers within range: 3.0, "3" and -1 fail, as does
    // version 4294967296, which is 2^32. A short array, trailing text and a bare string are
    // refused too.
    for (const std::string& bad :
         {replace("\"seq\":3", "\"seq\":3.0"), replace("\"seq\":3", "\"seq\":\"3\""), replace("\"seq\":3", "\"seq\":-1"),
          replace("{", "{\"genesis\":\"00\","), replace("\"v\":1", "\"v\":4294967296"), std::string("[1,2]"),
          text + " x", std::string("\"text\"")})
        EXPECT_FALSE(decode(bad)) << bad;
    Envelope e;
    // Hex of either case decodes; an odd digit count or a non-hex character gives an empty result.
    e.payload = "0A0b";
    EXPECT_EQ(e.payload_bytes(), (Bytes{0x0a, 0x0b}));
    e.payload = "0A0";
    EXPECT_FALSE(e.payload_bytes());
    e.payload = "zz";
    EXPECT_FALSE(e.payload_bytes());
}

TEST(Validator, VerdictTable) {
    auto a = Keypair::generate(), b = Keypair::generate();
    const auto now = Clock::now();
    Envelope good = signed_env(a, 1);
    struct Case {
        std::string name;
        Envelope e;
        PeerId from;
        Verdict expected;
        uint32_t strikes;
    };
    // Changes a copy after signing, without signing again. An altered field usually breaks the
    // signature as well, so the specific reasons expected below require those checks to run before
    // the signature check.
    auto with = [&](auto change) {
        Envelope e = good;
        change(e);
        return e;
    };
    const std::string upper = [&] {
        std::string g = good.genesis;
        for (char& c : g) c = char(std::toupper(c));
        return g;
    }();
    // 62 genesis digits still decode, to 31 bytes, and count as the wrong genesis, while 63 are
    // malformed. The oversize payload has 2097154 digits, which is 1048577 bytes, one over the
    // cap. "0OIl" consists of the characters base58 leaves out.
    std::vector<Case> cases = {
        {"version 2", with([](Envelope& e) { e.v = 2; }), a.peer_id(), Verdict::reject(RejectReason::BadStructure), 1},
        {"topic TX", with([](Envelope& e) { e.topic = "TX"; }), a.peer_id(), Verdict::reject(RejectReason::BadTopic), 1},
        {"topic blocks", with([](Envelope& e) { e.topic = "blocks"; }), a.peer_id(), Verdict::reject(RejectReason::BadTopic), 1},
        {"62 digit genesis", with([](Envelope& e) { e.genesis.resize(62); }), a.peer_id(),
         Verdict::reject(RejectReason::WrongGenesis), 1},
        {"63 digit genesis", with([](Envelope& e) { e.genesis.resize(63); }), a.peer_id(),
         Verdict::reject(RejectReason::BadStructure), 1},
        {"other genesis", *Envelope::sign(a, genesis(0x22), TopicKind::Tx, 10, 1, as_bytes("x")), a.peer_id(),
         Verdict::reject(RejectReason::WrongGenesis), 1},
        {"oversize", with([](Envelope& e) { e.payload = std::string(2 * (MAX_PAYLOAD_BYTES + 1), 'a'); }), a.peer_id(),
         Verdict::reject(RejectReason::Oversize), 1},
        {"bad key", with([](Envelope& e) { e.public_key = "0801"; }), a.peer_id(),
         Verdict::reject(RejectReason::BadPublicKey), 1},
        {"bad peer text", with([](Envelope& e) { e.peer = "0OIl"; }), a.peer_id(),
         Verdict::reject(RejectReason::BadStructure), 1},
        {"delivered by b", good, b.peer_id(), Verdict::reject(RejectReason::PeerMismatch), 1},
        {"payload changed", with([](Envelope& e) { e.payload = "00"; }), a.peer_id(),
         Verdict::reject(RejectReason::BadSignature), 1},
        {"uppercase genesis", with([&](Envelope& e) { e.genesis = upper; }), a.peer_id(), Verdict::accept(), 0},
    };
    for (const auto& c : cases) {
        // Most cases reuse sequence 1 of the same signer, so a shared validator would report
        // replays and add up strikes.
        Validator v(genesis(), 4096, 20.0, 100);
        EXPECT_EQ(v.accept(c.e, c.from, 10, now), c.expected) << c.name;
        // The strike goes to the peer that delivered the envelope, so a valid envelope from a
        // passed on by b counts against b.
        EXPECT_EQ(v.strikes(c.from), c.strikes) << c.name;
    }
}

TEST(Validator, HeightWindowCostsNoStrike) {
    auto a = Keypair::generate();
    const auto now = Clock::now();
    // The window is 4096 either way and inclusive: 10 + 4096 = 4106 and 5000 - 4096 = 904 are
    // accepted, one step further is not. With the local height at UINT64_MAX, a wrapping sum would
    // give 4095 and wrongly refuse the last case.
    struct Case {
        uint64_t local, height;
        Verdict expected;
    } cases[] = {
        {10, 4106, Verdict::accept()},
        {10, 4107, Verdict::reject(RejectReason::FutureHeight)},
        {5000, 904, Verdict::accept()},
        {5000, 903, Verdict::reject(RejectReason::StaleHeight)},
        {UINT64_MAX, UINT64_MAX, Verdict::accept()},
    };
    uint64_t seq = 0;
    for (const auto& c : cases) {
        Validator v(genesis(), 4096, 20.0, 100);
        EXPECT_EQ(v.accept(signed_env(a, seq++, c.height), a.peer_id(), c.local, now), c.expected) << c.height;
        EXPECT_EQ(v.strikes(a.peer_id()), 0u);
    }
}

TEST(Validator, ReplayAndRateBucket) {
    auto a = Keypair::generate();
    Validator v(genesis(), 4096, 20.0, 100);
    // A single fixed instant keeps the bucket from refilling while the envelopes are judged, so
    // the token counts are exact.
    const auto now = Clock::now();
    EXPECT_EQ(v.accept(signed_env(a, 0), a.peer_id(), 10, now), Verdict::accept());
    // The replay is refused and still uses a token, which together with the first envelope leaves
    // 98 of 100.
    EXPECT_EQ(v.accept(signed_env(a, 0), a.peer_id(), 10, now), Verdict::reject(RejectReason::Replay));
    EXPECT_EQ(v.strikes(a.peer_id()), 1u);
    // 98 tokens left; then the bucket is empty for the 101st envelope of this instant.
    for (uint64_t s = 1; s <= 98; ++s) ASSERT_EQ(v.accept(signed_env(a, s), a.peer_id(), 10, now), Verdict::accept()) << s;
    EXPECT_EQ(v.accept(signed_env(a, 99), a.peer_id(), 10, now), Verdict::rate_limited());
    // Being rate limited adds no strike; the one counted here is from the replay.
    EXPECT_EQ(v.strikes(a.peer_id()), 1u);
    // Half a second at 20 tokens per second refills 10, enough for sequences 100 to 109 and not
    // for 110. The gap at 99 shows that sequence numbers need not be consecutive.
    for (uint64_t s = 100; s < 110; ++s) EXPECT_EQ(v.accept(signed_env(a, s), a.peer_id(), 10, now + 500ms), Verdict::accept());
    EXPECT_EQ(v.accept(signed_env(a, 110), a.peer_id(), 10, now + 500ms), Verdict::rate_limited());

    // A gate made by a strike starts with a full bucket at its first verified envelope.
    auto b = Keypair::generate();
    v.note_strike(b.peer_id());
    EXPECT_EQ(v.strikes(b.peer_id()), 1u);
    // Buckets are kept per peer: the first signer has used up its tokens, yet this one gets its
    // full 100, and its earlier strike cost none.
    for (uint64_t s = 0; s < 100; ++s) ASSERT_EQ(v.accept(signed_env(b, s), b.peer_id(), 10, now), Verdict::accept());
    EXPECT_EQ(v.strikes(Keypair::generate().peer_id()), 0u);
}

}  // namespace

#include "../../kelvarin-core/tests/support/node_peer.hpp"
#include "kelvarin_core/generic_json.hpp"

namespace {

TEST(Envelope, SignaturesAndPeerIdsAgreeWithIndependentImplementations) {
    struct Case {
        Envelope e;
        bool valid;
    };
    std::vector<Case> cases;
    // The kind alternates, so both transaction and block envelopes go to the other implementation.
    for (int i = 0; i < 4; ++i) {
        auto k = Keypair::generate();
        cases.push_back({signed_env(k, uint64_t(i), uint64_t(100 + i), i % 2 ? TopicKind::Block : TopicKind::Tx), true});
    }
    // A copy with one changed number provides a case that must fail, so a checker that approves
    // everything would be noticed.
    Case tampered = cases[0];
    tampered.e.seq += 1;  // the signature no longer covers these bytes
    tampered.valid = false;
    cases.push_back(tampered);
    // The JSON is joined by hand without escaping, which works because the inserted values are hex
    // or base58 text.
    std::string request = "{\"cases\":[";
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& e = cases[i].e;
        auto key = *kelvarin_core::hex::decode(e.public_key);
        auto payload = *e.payload_bytes();
        // The bytes are rebuilt from the envelope's current fields, so the raised sequence reaches
        // the checker along with the old signature.
        const Bytes sb = Envelope::signing_bytes(genesis(), *kind_of_word(e.topic), e.seq, e.height, key, payload);
        request += std::string(i ? "," : "") + "{\"signing_bytes\":\"" + kelvarin_core::hex::encode(sb) +
                   "\",\"public_key\":\"" + e.public_key + "\",\"signature\":\"" + e.signature + "\",\"peer\":\"" +
                   e.peer + "\"}";
    }
    request += "]}";
    std::string error;
    auto out = kelvarin_test::run_node_peer("kelvarin-p2p/tests/peers/envelope_peer.mjs", request, error);
    ASSERT_TRUE(out) << error;
    auto doc = kelvarin_core::json::GenericJson::parse(*out);
    ASSERT_TRUE(doc);
    const auto& got = *doc->get("cases")->as_array();
    // Has to hold before the loop indexes the answers by case number.
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // Anything other than JSON true counts as an invalid signature.
        EXPECT_EQ(*got[i].get("signature_valid") == kelvarin_core::json::GenericJson(true), cases[i].valid) << i;
        // An Ed25519 peer id is the identity multihash of the 36-byte protobuf key ("12D3KooW..." in text).
        EXPECT_EQ(*got[i].get("peer_id_hex")->as_string(), "0024" + cases[i].e.public_key) << i;
        // The first bytes of such an id are the same for every Ed25519 key, which is why its
        // base58 text starts with this prefix.
        EXPECT_TRUE(cases[i].e.peer.starts_with("12D3KooW")) << cases[i].e.peer;
    }
}

}  // namespace
