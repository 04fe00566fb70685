/*
 * Runs a Noise handshake over a connected socket and carries the encrypted stream that follows.
 * handshake makes new static and ephemeral X25519 keys, and both sides keep a Symmetric in step by
 * mixing the same bytes in the same order. The Ed25519 identity enters as a signature over the
 * static key, which check_payload turns into a PeerId. Two keys split from the final chaining key
 * go to a Session, whose frames are sealed and opened with running counters, so they must be read
 * in the order they were sent.
 */
#include "kelvarin_p2p/noise.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "kelvarin_p2p/protobuf.hpp"
#include "kelvarin_p2p/secure_channel.hpp"

namespace kelvarin_p2p::noise {
namespace {

using Key = std::array<uint8_t, 32>;

struct Pkey {
    EVP_PKEY* k = nullptr;
    Pkey() = default;
    Pkey(Pkey&& o) noexcept : k(std::exchange(o.k, nullptr)) {}
    Pkey(const Pkey&) = delete;
    Pkey& operator=(const Pkey&) = delete;
    ~Pkey() { EVP_PKEY_free(k); }
};

struct DhKey {
    Pkey priv;
    Key pub{};
};

Result<DhKey> generate_dh() {
    DhKey out;
    EVP_PKEY_CTX* g = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    const bool ok = g && EVP_PKEY_keygen_init(g) > 0 && EVP_PKEY_keygen(g, &out.priv.k) > 0;
    EVP_PKEY_CTX_free(g);
    size_t len = 32;
    if (!ok || EVP_PKEY_get_raw_public_key(out.priv.k, out.pub.data(), &len) != 1) return err("x25519 keygen failed");
    return out;
}

// Each side combines its own private half with the other's public half and gets the same 32 bytes,
// so the two branches of handshake name different keys for the same step.
Result<Key> dh(const DhKey& mine, const Key& theirs) {
    Pkey peer;
    peer.k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, theirs.data(), theirs.size());
    if (!peer.k) return err("bad x25519 key");
    Key out{};
    size_t len = out.size();
    EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(mine.priv.k, nullptr);
    const bool ok = d && EVP_PKEY_derive_init(d) > 0 && EVP_PKEY_derive_set_peer(d, peer.k) > 0 &&
                    EVP_PKEY_derive(d, out.data(), &len) > 0;
    EVP_PKEY_CTX_free(d);
    if (!ok) return err("x25519 agreement failed");
    return out;
}

Key sha256(ByteView a, ByteView b = {}) {
    Key out{};
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    EVP_DigestUpdate(c, a.data(), a.size());
    EVP_DigestUpdate(c, b.data(), b.size());
    unsigned len = 32;
    EVP_DigestFinal_ex(c, out.data(), &len);
    EVP_MD_CTX_free(c);
    return out;
}

Key hmac(const Key& key, ByteView data) {
    Key out{};
    unsigned len = 32;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

// The Noise HKDF with two outputs.
std::pair<Key, Key> hkdf2(const Key& ck, ByteView ikm) {
    const Key temp = hmac(ck, ikm);
    const uint8_t one = 1;
    const Key o1 = hmac(temp, ByteView(&one, 1));
    Bytes m(o1.begin(), o1.end());
    m.push_back(2);
    return {o1, hmac(temp, m)};
}

// The symmetric state of the handshake.
struct Symmetric {
    // ck is the chaining key that each agreement feeds. h is the running hash of the handshake,
    // also passed to seal and open, so that sides with differing transcripts fail to decrypt.
    Key ck{}, h{};
    // Empty until the first mix_key; up to then data passes in the clear but still enters h.
    std::optional<Key> k;
    uint64_t n = 0;

    Symmetric() {
        // The protocol name is exactly 32 bytes, so it is h as it stands.
        std::copy(PROTOCOL_NAME.begin(), PROTOCOL_NAME.end(), h.begin());
        // ck keeps the bare name, so it must be copied before h takes in the prologue.
        ck = h;
        h = sha256(h);  // the empty prologue
    }
    void mix_hash(ByteView data) { h = sha256(h, data); }
    void mix_key(const Key& ikm) {
        auto [a, b] = hkdf2(ck, ikm);
        ck = a;
        k = b;
        // The counter may restart because the key has just been replaced.
        n = 0;
    }
    Result<Bytes> encrypt_and_hash(ByteView plain) {
        Bytes out;
        if (k) {
            auto s = transport::seal(*k, n++, plain, h);
            if (!s) return s;
            out = std::move(*s);
        } else {
            out.assign(plain.begin(), plain.end());
        }
        // Both directions hash the bytes as sent, so the two sides' h stay equal. The hash comes
        // after sealing, since the receiver has to open with the h from before this ciphertext.
        mix_hash(out);
        return out;
    }
    Result<Bytes> decrypt_and_hash(ByteView cipher) {
        Bytes out;
        if (k) {
            auto o = transport::open(*k, n++, cipher, h);
            if (!o) return err("noise: handshake decryption failed");
            out = std::move(*o);
        } else {
            out.assign(cipher.begin(), cipher.end());
        }
        mix_hash(cipher);
        return out;
    }
};

Result<void> send_message(int fd, ByteView m) {
    if (m.size() > MAX_FRAME) return err("noise: handshake message too large");
    // The length goes first, high byte first: 300 bytes give 01 2C, and recv_message reads 1 * 256
    // + 44.
    Bytes f{uint8_t(m.size() >> 8), uint8_t(m.size())};
    f.insert(f.end(), m.begin(), m.end());
    return transport::write_all(fd, f);
}

Result<Bytes> recv_message(int fd) {
    uint8_t head[2];
    if (auto r = transport::read_exact(fd, head, 2); !r) return std::unexpected(r.error());
    Bytes m((size_t(head[0]) << 8) | head[1]);
    if (auto r = transport::read_exact(fd, m.data(), m.size()); !r) return std::unexpected(r.error());
    return m;
}

// NOISE_TRY moves a value out of its result, which a Result<void> cannot give, so success becomes
// 0.
Result<int> as_value(Result<void> r) {
    if (!r) return std::unexpected(r.error());
    return 0;
}

// Signing and checking both build the message here, so the two cannot drift apart.
Bytes static_key_message(const Key& static_pub) {
    Bytes m(STATIC_KEY_TAG.begin(), STATIC_KEY_TAG.end());
    m.insert(m.end(), static_pub.begin(), static_pub.end());
    return m;
}

Result<Bytes> make_payload(const Keypair& local, const Key& static_pub) {
    auto sig = local.sign(static_key_message(static_pub));
    if (!sig) return std::unexpected(sig.error());
    pb::Writer w;
    w.bytes_field(1, local.public_protobuf());
    w.bytes_field(2, *sig);
    return std::move(w.out);
}

// The remote identity proven by its payload for its static key.
Result<PeerId> check_payload(ByteView payload, const Key& remote_static) {
    pb::Reader r{payload};
    ByteView key, sig;
    while (auto f = r.next()) {
        if (f->number == 1 && f->wire_type == 2) key = f->bytes;
        if (f->number == 2 && f->wire_type == 2) sig = f->bytes;
    }
    // The loop above ends both at the end of the input and on a parse error, and ok tells them
    // apart. Unknown fields are passed over, and a repeated field keeps its last value.
    if (!r.ok || key.empty() || sig.empty()) return err("noise: malformed handshake payload");
    auto raw = decode_protobuf_public_key(key);
    if (!raw) return err("noise: unsupported identity key");
    // The signature must cover the static key from this handshake, so a payload copied from a
    // session with another key fails.
    if (!verify_ed25519(*raw, static_key_message(remote_static), sig)) return err("noise: identity signature invalid");
    return PeerId::from_public_key(key);
}

}  // namespace

// On failure the descriptor stays open and remains the caller's; on success the Session closes it.
// The two branches mirror each other: the mixes must come in the same order on both sides, or h
// and ck differ and the next decryption fails.
Result<std::unique_ptr<Session>> handshake(int fd, const Keypair& local, bool initiator,
                                           const std::optional<PeerId>& expected) {
    auto s = generate_dh();
    auto e = generate_dh();
    if (!s || !e) return err("noise: key generation failed");
    auto payload = make_payload(local, s->pub);
    if (!payload) return err("noise: " + payload.error().message);
    Symmetric sym;
    Key re{}, rs{};
    auto read_key = [](ByteView m, size_t at, Key& out) {
        if (m.size() < at + 32) return false;
        std::copy(m.begin() + long(at), m.begin() + long(at + 32), out.begin());
        return true;
    };
    std::optional<PeerId> remote;
    auto fail = [](std::string why) -> Result<std::unique_ptr<Session>> { return err(std::move(why)); };
#define NOISE_TRY(expr)                                     \
    ({                                                      \
        auto _r = (expr);                                   \
        if (!_r) return fail("noise: " + _r.error().message); \
        std::move(*_r);                                     \
    })
    if (initiator) {
        // -> e
        sym.mix_hash(e->pub);
        Bytes m1(e->pub.begin(), e->pub.end());
        // No key exists yet, so p1 is empty and m1 is the bare 32 bytes, but the call is needed:
        // hashing the empty payload changes h.
        Bytes p1 = NOISE_TRY(sym.encrypt_and_hash({}));
        m1.insert(m1.end(), p1.begin(), p1.end());
        NOISE_TRY(as_value(send_message(fd, m1)));
        // <- e, ee, s, es
        Bytes m2 = NOISE_TRY(recv_message(fd));
        // The layout is 32 bytes of ephemeral key, 48 of sealed static key (32 plus a 16-byte
        // tag), then the sealed payload from offset 80.
        if (!read_key(m2, 0, re) || m2.size() < 32 + 48) return fail("noise: short handshake message");
        sym.mix_hash(re);
        sym.mix_key(NOISE_TRY(dh(*e, re)));
        Bytes rs_plain = NOISE_TRY(sym.decrypt_and_hash(ByteView(m2).subspan(32, 48)));
        read_key(rs_plain, 0, rs);
        sym.mix_key(NOISE_TRY(dh(*e, rs)));
        Bytes p2 = NOISE_TRY(sym.decrypt_and_hash(ByteView(m2).subspan(80)));
        // The responder's proof is checked before m3 sends our static key and identity.
        remote = NOISE_TRY(check_payload(p2, rs));
        // -> s, se
        Bytes m3 = NOISE_TRY(sym.encrypt_and_hash(s->pub));
        sym.mix_key(NOISE_TRY(dh(*s, re)));
        Bytes p3 = NOISE_TRY(sym.encrypt_and_hash(*payload));
        m3.insert(m3.end(), p3.begin(), p3.end());
        NOISE_TRY(as_value(send_message(fd, m3)));
    } else {
        // -> e
        Bytes m1 = NOISE_TRY(recv_message(fd));
        if (!read_key(m1, 0, re)) return fail("noise: short handshake message");
        sym.mix_hash(re);
        NOISE_TRY(sym.decrypt_and_hash(ByteView(m1).subspan(32)));
        // <- e, ee, s, es
        sym.mix_hash(e->pub);
        Bytes m2(e->pub.begin(), e->pub.end());
        sym.mix_key(NOISE_TRY(dh(*e, re)));
        Bytes cs = NOISE_TRY(sym.encrypt_and_hash(s->pub));
        m2.insert(m2.end(), cs.begin(), cs.end());
        // The initiator reaches this same secret from its ephemeral key and our static one.
        sym.mix_key(NOISE_TRY(dh(*s, re)));
        Bytes p2 = NOISE_TRY(sym.encrypt_and_hash(*payload));
        m2.insert(m2.end(), p2.begin(), p2.end());
        NOISE_TRY(as_value(send_message(fd, m2)));
        // -> s, se
        Bytes m3 = NOISE_TRY(recv_message(fd));
        if (m3.size() < 48) return fail("noise: short handshake message");
        Bytes rs_plain = NOISE_TRY(sym.decrypt_and_hash(ByteView(m3).subspan(0, 48)));
        read_key(rs_plain, 0, rs);
        sym.mix_key(NOISE_TRY(dh(*e, rs)));
        Bytes p3 = NOISE_TRY(sym.decrypt_and_hash(ByteView(m3).subspan(48)));
        remote = NOISE_TRY(check_payload(p3, rs));
    }
#undef NOISE_TRY
    if (*remote == local.peer_id()) return fail("noise: connected to ourselves");
    if (expected && *remote != *expected) return fail("noise: peer id mismatch, got " + remote->to_string());
    auto [k1, k2] = hkdf2(sym.ck, {});
    // Both sides split the same two keys: k1 carries initiator to responder, k2 the other way, so
    // each one's send key is the other's receive key.
    return std::make_unique<Session>(fd, *remote, initiator ? k1 : k2, initiator ? k2 : k1);
}

Session::Session(int fd, PeerId remote, std::array<uint8_t, 32> send_key, std::array<uint8_t, 32> recv_key)
    : fd_(fd), remote_(std::move(remote)), send_key_(send_key), recv_key_(recv_key) {}

Session::~Session() {
    ::close(fd_);
    std::fill(send_key_.begin(), send_key_.end(), 0);
    std::fill(recv_key_.begin(), recv_key_.end(), 0);
}

// Ends traffic both ways but leaves the descriptor open until the destructor, so its number cannot
// be reused while another thread is still in a read.
void Session::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Result<void> Session::write(ByteView plaintext) {
    // Held from the first seal to the write, so frames reach the wire in the order of their
    // nonces; the receiver counts along and would fail on a swap.
    std::lock_guard lk(write_mu_);
    constexpr size_t CHUNK = MAX_FRAME - TAG_BYTES;
    Bytes out;
    // Empty input still sends one frame, holding only a tag. CHUNK leaves room for the tag, so
    // CHUNK + 1 bytes make two frames, the second with one byte of text.
    for (size_t at = 0; at < plaintext.size() || (at == 0 && plaintext.empty()); at += CHUNK) {
        auto piece = plaintext.subspan(at, std::min(CHUNK, plaintext.size() - at));
        auto sealed = transport::seal(send_key_, send_nonce_++, piece);
        if (!sealed) return std::unexpected(sealed.error());
        out.push_back(uint8_t(sealed->size() >> 8));
        out.push_back(uint8_t(sealed->size()));
        out.insert(out.end(), sealed->begin(), sealed->end());
        if (plaintext.empty()) break;
    }
    return transport::write_all(fd_, out);
}

Result<void> Session::fill() {
    uint8_t head[2];
    if (auto r = transport::read_exact(fd_, head, 2); !r) return r;
    Bytes sealed((size_t(head[0]) << 8) | head[1]);
    if (auto r = transport::read_exact(fd_, sealed.data(), sealed.size()); !r) return r;
    auto plain = transport::open(recv_key_, recv_nonce_++, sealed);
    if (!plain) return err("noise: frame authentication failed");
    // Only bytes already handed out are dropped; the unread rest moves to the front and the new
    // frame follows it.
    buf_.erase(buf_.begin(), buf_.begin() + long(buf_pos_));
    buf_pos_ = 0;
    buf_.insert(buf_.end(), plain->begin(), plain->end());
    return {};
}

// Frames are added until n bytes are there, and what is left over serves the next call. No lock is
// taken, so only one thread may read at a time.
Result<void> Session::read_exact(uint8_t* out, size_t n) {
    while (buf_.size() - buf_pos_ < n)
        if (auto r = fill(); !r) return r;
    std::memcpy(out, buf_.data() + buf_pos_, n);
    buf_pos_ += n;
    return {};
}

}  // namespace kelvarin_p2p::noise
