#include "kelvarin_p2p/secure_channel.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvarin_p2p::transport {
namespace {

constexpr size_t TAG_BYTES = 16;

struct CipherCtx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtx {
    EVP_PKEY_CTX* c = nullptr;
    ~PkeyCtx() { EVP_PKEY_CTX_free(c); }
};
struct Pkey {
    EVP_PKEY* k = nullptr;
    ~Pkey() { EVP_PKEY_free(k); }
};

std::array<uint8_t, 12> nonce_bytes(uint64_t n) {
    std::array<uint8_t, 12> out{};
    for (int i = 0; i < 8; ++i) out[size_t(4 + i)] = uint8_t(n >> (8 * i));
    return out;
}

Result<std::array<uint8_t, 64>> hkdf(ByteView secret, ByteView salt) {
    PkeyCtx ctx;
    ctx.c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::array<uint8_t, 64> out{};
    size_t len = out.size();
    static constexpr std::string_view INFO = "zavelo-p2p channel keys";
    if (!ctx.c || EVP_PKEY_derive_init(ctx.c) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.c, EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.c, salt.data(), int(salt.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.c, secret.data(), int(secret.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.c, reinterpret_cast<const unsigned char*>(INFO.data()), int(INFO.size())) <= 0 ||
        EVP_PKEY_derive(ctx.c, out.data(), &len) <= 0)
        return err("key derivation failed");
    return out;
}

Bytes transcript(ByteView signer_eph, ByteView other_eph) {
    Bytes m(HANDSHAKE_TAG.size() + 1 + 64);
    auto at = std::copy(HANDSHAKE_TAG.begin(), HANDSHAKE_TAG.end(), m.begin());
    *at++ = 0;
    at = std::copy(signer_eph.begin(), signer_eph.end(), at);
    std::copy(other_eph.begin(), other_eph.end(), at);
    return m;
}

}  // namespace

Result<void> write_all(int fd, ByteView bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return err(std::string("write: ") + (n < 0 ? std::strerror(errno) : "closed"));
        done += size_t(n);
    }
    return {};
}

Result<void> read_exact(int fd, uint8_t* out, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::recv(fd, out + done, len - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(std::string("read: ") + std::strerror(errno));
        if (n == 0) return err("read: connection closed by peer");
        done += size_t(n);
    }
    return {};
}

bool socket_address(const std::string& host, uint16_t port, bool v6, sockaddr_storage& out, socklen_t& len) {
    out = {};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        return inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = t.count() / 1000;
    tv.tv_usec = (t.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<Bytes> seal(const std::array<uint8_t, 32>& key, uint64_t nonce, ByteView plaintext, ByteView ad) {
    CipherCtx ctx;
    auto iv = nonce_bytes(nonce);
    Bytes out(plaintext.size() + TAG_BYTES);
    int len = 0, fin = 0, adlen = 0;
    if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_chacha20_poly1305(), nullptr, key.data(), iv.data()) != 1 ||
        (!ad.empty() && EVP_EncryptUpdate(ctx.c, nullptr, &adlen, ad.data(), int(ad.size())) != 1) ||
        EVP_EncryptUpdate(ctx.c, out.data(), &len, plaintext.data(), int(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.c, out.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_GET_TAG, int(TAG_BYTES), out.data() + plaintext.size()) != 1)
        return err("encryption failed");
    return out;
}

Result<Bytes> open(const std::array<uint8_t, 32>& key, uint64_t nonce, ByteView sealed, ByteView ad) {
    if (sealed.size() < TAG_BYTES) return err("frame too short");
    CipherCtx ctx;
    auto iv = nonce_bytes(nonce);
    const size_t n = sealed.size() - TAG_BYTES;
    Bytes out(n);
    Bytes tag(sealed.begin() + long(n), sealed.end());
    int len = 0, fin = 0, adlen = 0;
    if (!ctx.c || EVP_DecryptInit_ex(ctx.c, EVP_chacha20_poly1305(), nullptr, key.data(), iv.data()) != 1 ||
        (!ad.empty() && EVP_DecryptUpdate(ctx.c, nullptr, &adlen, ad.data(), int(ad.size())) != 1) ||
        EVP_DecryptUpdate(ctx.c, out.data(), &len, sealed.data(), int(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_SET_TAG, int(TAG_BYTES), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.c, out.data() + len, &fin) != 1)
        return err("frame authentication failed");
    return out;
}

SecureConn::SecureConn(int fd, PeerId remote, std::array<uint8_t, 32> send_key, std::array<uint8_t, 32> recv_key)
    : fd_(fd), remote_(std::move(remote)), send_key_(send_key), recv_key_(recv_key) {}

SecureConn::~SecureConn() {
    ::close(fd_);
    std::fill(send_key_.begin(), send_key_.end(), 0);
    std::fill(recv_key_.begin(), recv_key_.end(), 0);
}

void SecureConn::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Result<void> SecureConn::send_frame(ByteView plaintext) {
    if (plaintext.size() + TAG_BYTES > MAX_FRAME_BYTES) return err("frame too large");
    auto sealed = seal(send_key_, send_nonce_++, plaintext);
    if (!sealed) return std::unexpected(sealed.error());
    const uint32_t n = uint32_t(sealed->size());
    Bytes head{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    if (auto w = write_all(fd_, head); !w) return w;
    return write_all(fd_, *sealed);
}

Result<Bytes> SecureConn::recv_frame() {
    uint8_t head[4];
    if (auto r = read_exact(fd_, head, 4); !r) return std::unexpected(r.error());
    const size_t n = (size_t(head[0]) << 24) | (size_t(head[1]) << 16) | (size_t(head[2]) << 8) | head[3];
    if (n > MAX_FRAME_BYTES) return err("frame too large");
    Bytes sealed(n);
    if (auto r = read_exact(fd_, sealed.data(), n); !r) return std::unexpected(r.error());
    return open(recv_key_, recv_nonce_++, sealed);
}

Result<std::unique_ptr<SecureConn>> handshake(int fd, const Keypair& local, bool initiator,
                                              const std::optional<PeerId>& expected,
                                              std::chrono::milliseconds timeout) {
    auto fail = [fd](std::string why) -> Result<std::unique_ptr<SecureConn>> {
        ::close(fd);
        return err("handshake: " + why);
    };
    set_timeouts(fd, timeout);
    // Ephemeral X25519 key.
    Pkey eph;
    {
        PkeyCtx g;
        g.c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        if (!g.c || EVP_PKEY_keygen_init(g.c) <= 0 || EVP_PKEY_keygen(g.c, &eph.k) <= 0) return fail("keygen failed");
    }
    std::array<uint8_t, 32> my_eph{};
    size_t len = my_eph.size();
    if (EVP_PKEY_get_raw_public_key(eph.k, my_eph.data(), &len) != 1) return fail("keygen failed");

    Bytes hello(HANDSHAKE_MAGIC.begin(), HANDSHAKE_MAGIC.end());
    hello.insert(hello.end(), my_eph.begin(), my_eph.end());
    if (auto w = write_all(fd, hello); !w) return fail(w.error().message);
    Bytes theirs(hello.size());
    if (auto r = read_exact(fd, theirs.data(), theirs.size()); !r) return fail(r.error().message);
    if (!std::equal(HANDSHAKE_MAGIC.begin(), HANDSHAKE_MAGIC.end(), theirs.begin())) return fail("not a plane peer");
    std::array<uint8_t, 32> their_eph{};
    std::copy(theirs.begin() + long(HANDSHAKE_MAGIC.size()), theirs.end(), their_eph.begin());

    Pkey peer;
    peer.k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, their_eph.data(), their_eph.size());
    if (!peer.k) return fail("bad ephemeral key");
    std::array<uint8_t, 32> shared{};
    {
        PkeyCtx d;
        d.c = EVP_PKEY_CTX_new(eph.k, nullptr);
        size_t slen = shared.size();
        if (!d.c || EVP_PKEY_derive_init(d.c) <= 0 || EVP_PKEY_derive_set_peer(d.c, peer.k) <= 0 ||
            EVP_PKEY_derive(d.c, shared.data(), &slen) <= 0)
            return fail("key agreement failed");
    }
    const auto& ini = initiator ? my_eph : their_eph;
    const auto& res = initiator ? their_eph : my_eph;
    Bytes salt(ini.begin(), ini.end());
    salt.insert(salt.end(), res.begin(), res.end());
    auto keys = hkdf(shared, salt);
    std::fill(shared.begin(), shared.end(), 0);
    if (!keys) return fail(keys.error().message);
    std::array<uint8_t, 32> k_ini{}, k_res{};
    std::copy(keys->begin(), keys->begin() + 32, k_ini.begin());
    std::copy(keys->begin() + 32, keys->end(), k_res.begin());

    auto conn = std::make_unique<SecureConn>(fd, PeerId(), initiator ? k_ini : k_res, initiator ? k_res : k_ini);
    // Identity proof: protobuf key and a signature over both ephemeral keys, sent encrypted.
    auto sig = local.sign(transcript(my_eph, their_eph));
    if (!sig) return err("handshake: " + sig.error().message);
    Bytes proof = local.public_protobuf();
    proof.insert(proof.end(), sig->begin(), sig->end());
    if (auto w = conn->send_frame(proof); !w) return err("handshake: " + w.error().message);
    auto got = conn->recv_frame();
    if (!got) return err("handshake: " + got.error().message);
    if (got->size() != ED25519_PROTOBUF_KEY_BYTES + 64) return err("handshake: bad identity proof");
    ByteView key_bytes(got->data(), ED25519_PROTOBUF_KEY_BYTES);
    auto key = decode_protobuf_public_key(key_bytes);
    if (!key) return err("handshake: unsupported identity key");
    if (!verify_ed25519(*key, transcript(their_eph, my_eph), ByteView(*got).subspan(ED25519_PROTOBUF_KEY_BYTES)))
        return err("handshake: identity signature invalid");
    PeerId remote = PeerId::from_public_key(key_bytes);
    if (remote == local.peer_id()) return err("handshake: connected to ourselves");
    if (expected && remote != *expected) return err("handshake: peer id mismatch, got " + remote.to_string());
    conn->set_remote(std::move(remote));
    // Reads wait as long as the peer is quiet; a peer that stops reading fails our writes.
    set_timeouts(fd, std::chrono::milliseconds(0));
    timeval tv{};
    tv.tv_sec = 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return conn;
}

}  // namespace kelvarin_p2p::transport
