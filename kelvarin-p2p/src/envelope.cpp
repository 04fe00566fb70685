/*
 * Packs transactions and blocks into signed JSON envelopes and judges those received from peers.
 * Signing covers a fixed binary layout, while the envelope carries its binary values as hex text.
 * Decoding checks only shape and types; the meaning of the fields, the signature, height, rate and
 * replay are left to the validator, which rebuilds the same signing bytes from the decoded fields.
 * The validator keeps one gate per sending peer with its strikes, tokens and last sequence number,
 * and the order of its checks decides which failures touch that gate.
 */
#include "kelvarin_p2p/envelope.hpp"

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"

namespace kelvarin_p2p::envelope {
namespace {

using kelvarin_core::json::GenericJson;

// The order carries meaning: from_values picks fields by these positions and the array form of an
// envelope has no names at all, so moving an entry means changing both that function and what
// peers send.
constexpr std::array<std::string_view, 9> FIELDS = {"v",       "genesis", "height",     "seq",      "topic",
                                                    "payload", "peer",    "public_key", "signature"};

// Writes the low `bytes` bytes of v, most significant first, and returns the position after them
// so that calls can be chained. For example, 300 in two bytes becomes 0x01 0x2c.
uint8_t* put_be(uint8_t* at, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *at++ = uint8_t(v >> (8 * i));
    return at;
}

// The nine values in field order into an envelope; none on any type or range mismatch.
std::optional<Envelope> from_values(const std::array<const GenericJson*, 9>& f) {
    Envelope e;
    auto v = f[0]->as_u64();
    auto h = f[2]->as_u64();
    auto s = f[3]->as_u64();
    // The version is bounded before it is narrowed to 32 bits; without that, 4294967297 would turn
    // into version 1.
    if (!v || *v > UINT32_MAX || !h || !s) return std::nullopt;
    e.v = uint32_t(*v);
    e.height = *h;
    e.seq = *s;
    // Indexed like FIELDS. The null slots are the three numbers, which the loop below does not
    // visit.
    std::string* texts[] = {nullptr, &e.genesis, nullptr, nullptr, &e.topic, &e.payload, &e.peer, &e.public_key, &e.signature};
    for (size_t i : {1, 4, 5, 6, 7, 8}) {
        const std::string* t = f[i]->as_string();
        if (!t) return std::nullopt;
        *texts[i] = *t;
    }
    return e;
}

}  // namespace

std::string_view kind_word(TopicKind k) { return k == TopicKind::Tx ? "tx" : "block"; }

std::optional<TopicKind> kind_of_word(std::string_view word) {
    if (word == "tx") return TopicKind::Tx;
    if (word == "block") return TopicKind::Block;
    return std::nullopt;
}

// Takes seq before height, the reverse of sign; both are plain 64-bit numbers, so the compiler
// will not notice a swap. The key and payload carry their lengths, so bytes cannot move from one
// to the other without changing the signed message.
Bytes Envelope::signing_bytes(const std::array<uint8_t, 32>& genesis, TopicKind kind, uint64_t seq, uint64_t height,
                              ByteView public_key, ByteView payload) {
    // The fixed 78 bytes are the separator, genesis, kind, two 8-byte numbers and the two length
    // fields (1+32+1+8+8+2+4 = 56) plus 22 for SIGNING_DOMAIN. A domain of another length needs
    // this number changed.
    Bytes out(78 + public_key.size() + payload.size());
    uint8_t* at = std::copy(SIGNING_DOMAIN.begin(), SIGNING_DOMAIN.end(), out.data());
    *at++ = 0;
    at = std::copy(genesis.begin(), genesis.end(), at);
    *at++ = uint8_t(kind);
    at = put_be(at, seq, 8);
    at = put_be(at, height, 8);
    at = put_be(at, public_key.size(), 2);
    at = std::copy(public_key.begin(), public_key.end(), at);
    at = put_be(at, payload.size(), 4);
    std::copy(payload.begin(), payload.end(), at);
    return out;
}

// The caller must raise seq for each envelope: a receiving validator refuses a number that is not
// above the last one it accepted from this peer.
Result<Envelope> Envelope::sign(const Keypair& keypair, const std::array<uint8_t, 32>& genesis, TopicKind kind,
                                uint64_t height, uint64_t seq, ByteView payload) {
    if (payload.size() > MAX_PAYLOAD_BYTES)
        return err("payload " + std::to_string(payload.size()) + " bytes exceeds cap " + std::to_string(MAX_PAYLOAD_BYTES));
    const Bytes key = keypair.public_protobuf();
    auto sig = keypair.sign(signing_bytes(genesis, kind, seq, height, key, payload));
    if (!sig) return err("signing failed: " + sig.error().message);
    Envelope e;
    e.v = 1;
    e.genesis = kelvarin_core::hex::encode(genesis);
    e.height = height;
    e.seq = seq;
    e.topic = std::string(kind_word(kind));
    e.payload = kelvarin_core::hex::encode(payload);
    e.peer = keypair.peer_id().to_string();
    e.public_key = kelvarin_core::hex::encode(key);
    e.signature = kelvarin_core::hex::encode(*sig);
    return e;
}

Result<PeerId> Envelope::peer_id() const {
    auto id = PeerId::parse(peer);
    if (!id) return err("bad peer id: " + id.error().message);
    return id;
}

std::optional<Bytes> Envelope::payload_bytes() const { return kelvarin_core::hex::decode(payload); }

std::string encode(const Envelope& e) {
    std::string out = "{\"v\":" + std::to_string(e.v) + ",\"genesis\":";
    auto str = [&out](const std::string& s) { kelvarin_core::json::write_py_string(s, out); };
    str(e.genesis);
    out += ",\"height\":" + std::to_string(e.height) + ",\"seq\":" + std::to_string(e.seq) + ",\"topic\":";
    str(e.topic);
    out += ",\"payload\":";
    str(e.payload);
    out += ",\"peer\":";
    str(e.peer);
    out += ",\"public_key\":";
    str(e.public_key);
    out += ",\"signature\":";
    str(e.signature);
    out += "}";
    return out;
}

// Accepts an object in any member order or a bare array of exactly nine items in FIELDS order.
// Unknown member names are ignored, while a missing one fails the whole envelope.
std::optional<Envelope> decode(std::string_view bytes) {
    // Duplicates are kept by the parser so that the loop below can refuse them, instead of one of
    // two values silently winning.
    auto doc = GenericJson::parse_keeping_duplicates(bytes);
    if (!doc) return std::nullopt;
    // These point into doc, which outlives them here; from_values copies the texts out before doc
    // goes away.
    std::array<const GenericJson*, 9> f{};
    if (const auto* members = doc->as_object()) {
        for (const auto& [key, value] : *members) {
            for (size_t i = 0; i < FIELDS.size(); ++i) {
                if (key != FIELDS[i]) continue;
                if (f[i] != nullptr) return std::nullopt;  // a repeated field
                f[i] = &value;
            }
        }
        for (const auto* p : f)
            if (p == nullptr) return std::nullopt;
    } else if (const auto* items = doc->as_array()) {
        if (items->size() != FIELDS.size()) return std::nullopt;
        for (size_t i = 0; i < FIELDS.size(); ++i) f[i] = &(*items)[i];
    } else {
        return std::nullopt;
    }
    return from_values(f);
}

// The genesis hash is part of the name, so nodes of different chains end up on different topics.
std::string topic_name(const std::array<uint8_t, 32>& genesis, TopicKind kind) {
    return std::string(TOPIC_PREFIX) + std::string(kind_word(kind)) + "/" + kelvarin_core::hex::encode(genesis);
}

// The enum's value is the index, so the words must stay in the order of RejectReason's members,
// and a new reason needs its word here or the read runs past the array.
std::string_view reason_word(RejectReason r) {
    static constexpr std::string_view WORDS[] = {"bad_structure",  "bad_topic",     "wrong_genesis", "oversize",
                                                 "bad_public_key", "peer_mismatch", "bad_signature", "replay",
                                                 "stale_height",   "future_height"};
    return WORDS[size_t(r)];
}

// A rejection costs the sender a strike unless it is about height. Rate limiting is its own kind
// of verdict, so it adds no strike.
Verdict Validator::accept(const Envelope& e, const PeerId& from, uint64_t local_height, Instant now) {
    Verdict v = judge(e, from, local_height, now);
    if (v.kind == Verdict::Kind::Reject && v.reason != RejectReason::StaleHeight &&
        v.reason != RejectReason::FutureHeight)
        note_strike(from);
    return v;
}

// The gate is touched only after the signature and the height have passed, so an envelope that
// fails earlier neither spends a token nor moves last_seq.
Verdict Validator::judge(const Envelope& e, const PeerId& from, uint64_t local_height, Instant now) {
    using R = RejectReason;
    if (e.v != 1) return Verdict::reject(R::BadStructure);
    auto kind = kind_of_word(e.topic);
    if (!kind) return Verdict::reject(R::BadTopic);
    auto genesis = kelvarin_core::hex::decode(e.genesis);
    if (!genesis) return Verdict::reject(R::BadStructure);
    if (genesis->size() != 32 || !std::equal(genesis->begin(), genesis->end(), genesis_.begin()))
        return Verdict::reject(R::WrongGenesis);
    // The payload is decoded after the cheap checks; its hex length already bounds it.
    if (e.payload.size() % 2 != 0) return Verdict::reject(R::BadStructure);
    // The envelope is refused either way; decoding here only settles whether the reason is broken
    // hex or size.
    if (e.payload.size() / 2 > MAX_PAYLOAD_BYTES) {
        if (!kelvarin_core::hex::decode(e.payload)) return Verdict::reject(R::BadStructure);
        return Verdict::reject(R::Oversize);
    }
    auto payload = kelvarin_core::hex::decode(e.payload);
    if (!payload) return Verdict::reject(R::BadStructure);
    auto key_bytes = kelvarin_core::hex::decode(e.public_key);
    if (!key_bytes) return Verdict::reject(R::BadStructure);
    auto key = decode_protobuf_public_key(*key_bytes);
    if (!key) return Verdict::reject(R::BadPublicKey);
    auto claimed = e.peer_id();
    if (!claimed) return Verdict::reject(R::BadStructure);
    // Three identities have to agree: the id derived from the key, the id the envelope claims, and
    // the peer that handed it over. An envelope passed on unchanged by someone else therefore
    // fails.
    if (PeerId::from_public_key(*key_bytes) != *claimed || *claimed != from) return Verdict::reject(R::PeerMismatch);
    auto sig = kelvarin_core::hex::decode(e.signature);
    if (!sig) return Verdict::reject(R::BadStructure);
    if (!verify_ed25519(*key, Envelope::signing_bytes(genesis_, *kind, e.seq, e.height, *key_bytes, *payload), *sig))
        return Verdict::reject(R::BadSignature);
    // Stops at UINT64_MAX where a plain sum would wrap to a small number. With a window of 10 and
    // a local height of 100, heights 90 to 110 pass.
    auto sat_add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    if (e.height > sat_add(local_height, height_window_)) return Verdict::reject(R::FutureHeight);
    if (local_height > sat_add(e.height, height_window_)) return Verdict::reject(R::StaleHeight);

    PeerGate& gate = gates_[from];
    // A gate without a refill time has not been through here before, even if strikes already
    // created it, and starts with a full bucket.
    if (!gate.last_refill) {
        gate.tokens = double(burst_);
    } else {
        // A `now` earlier than the last refill counts as no time passed. With a burst of 10 and 2
        // tokens a second, 0.5 tokens become 2.5 after one second, and this envelope leaves 1.5.
        const auto elapsed = now > *gate.last_refill ? now - *gate.last_refill : Clock::duration::zero();
        const double secs = std::chrono::duration<double>(elapsed).count();
        gate.tokens = std::min(double(burst_), gate.tokens + secs * refill_per_sec_);
    }
    gate.last_refill = now;
    if (gate.tokens < 1.0) return Verdict::rate_limited();
    gate.tokens -= 1.0;
    // A replay is found after its token is spent, so repeats still count against the rate. Gaps
    // are fine, and the first envelope may carry any number.
    if (gate.last_seq && e.seq <= *gate.last_seq) return Verdict::reject(R::Replay);
    gate.last_seq = e.seq;
    return Verdict::accept();
}

void Validator::note_strike(const PeerId& peer) { ++gates_[peer].strikes; }

// Looks up without creating, so asking about an unknown peer leaves gates_ as it was.
uint32_t Validator::strikes(const PeerId& peer) const {
    auto it = gates_.find(peer);
    return it == gates_.end() ? 0 : it->second.strikes;
}

}  // namespace kelvarin_p2p::envelope
