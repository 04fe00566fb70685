// The certificates of libp2p's TLS handshake: made fresh per endpoint, checked on every peer.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>

#include "kelvarin_p2p/quic.hpp"

namespace kelvarin_p2p::quic {

namespace {

// The certificate is only a carrier for the identity key, so its own lifetime is long and starts
// an hour back, which absorbs clock differences between peers.
constexpr time_t NOT_BEFORE_SLACK = 3600;
// Ten years of 365 days, or 315,360,000 seconds.
constexpr time_t LIFETIME = time_t(10) * 365 * 24 * 3600;

// Owns a GnuTLS object. Callers raise set just after a successful init, so the destructor does not
// free a handle that was never initialised.
template <class T, void (*Free)(T)>
struct Handle {
    T h{};
    bool set = false;
    ~Handle() {
        if (set) Free(h);
    }
};
using Crt = Handle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using Key = Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using Pub = Handle<gnutls_pubkey_t, gnutls_pubkey_deinit>;

// Owns a buffer that GnuTLS allocated, which must go back through gnutls_free. bytes() copies, so
// its result outlives the buffer.
struct Datum {
    gnutls_datum_t d{nullptr, 0};
    ~Datum() { gnutls_free(d.data); }
    Bytes bytes() const { return Bytes(d.data, d.data + d.size); }
};

// GnuTLS reports errors as negative codes; zero and positive results pass.
Result<void> check(int rc, std::string_view what) {
    if (rc < 0) return err("tls certificate: " + std::string(what) + ": " + gnutls_strerror(rc));
    return {};
}

// ---- DER, just what the extension and the certificate's outer layout need ----
void der_put(Bytes& out, uint8_t tag, ByteView content) {
    out.push_back(tag);
    const size_t n = content.size();
    // Lengths below 128 fit in one byte. Longer ones get a count byte and then the length, high
    // byte first: 300 becomes 82 01 2C.
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        Bytes len;
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), uint8_t(v));
        out.push_back(uint8_t(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
}

struct DerItem {
    uint8_t tag = 0;
    ByteView content;
    ByteView whole;  // tag, length and content
};

// The item at the front of `in`, or none when its length runs past the input.
std::optional<DerItem> der_next(ByteView in) {
    if (in.size() < 2) return std::nullopt;
    size_t pos = 2, len = in[1];
    if (len & 0x80) {
        const size_t k = len & 0x7f;
        // A count of zero is the indefinite form, which DER forbids. The limit of four keeps the
        // length within 32 bits.
        if (k == 0 || k > 4 || in.size() < 2 + k) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | in[2 + i];
        pos += k;
    }
    // pos is within the input here, so subtracting cannot wrap, whereas adding a large len to pos
    // could on a narrow size_t.
    if (in.size() - pos < len) return std::nullopt;
    return DerItem{in[0], in.subspan(pos, len), in.subspan(0, pos + len)};
}

// Exports the certificate's public key as DER. Signing and checking both go through this function,
// so the identity signature covers the same bytes on each side.
Result<Bytes> spki_of(gnutls_x509_crt_t crt) {
    Pub pub;
    if (auto r = check(gnutls_pubkey_init(&pub.h), "key"); !r) return std::unexpected(r.error());
    pub.set = true;
    if (auto r = check(gnutls_pubkey_import_x509(pub.h, crt, 0), "key"); !r) return std::unexpected(r.error());
    Datum d;
    if (auto r = check(gnutls_pubkey_export2(pub.h, GNUTLS_X509_FMT_DER, &d.d), "key"); !r)
        return std::unexpected(r.error());
    return d.bytes();
}

// The fixed prefix ties the identity signature to this use, so a signature made for another
// purpose does not fit here.
Bytes signing_input(ByteView spki) {
    Bytes m(CERT_SIGN_PREFIX.begin(), CERT_SIGN_PREFIX.end());
    m.insert(m.end(), spki.begin(), spki.end());
    return m;
}

}  // namespace

// Accepts an IP, a UDP port and quic-v1, optionally followed by p2p and nothing more. The p2p part
// is allowed but not returned, so a caller that wants that peer checked must pass its ID to dial
// separately.
std::optional<UdpTarget> quic_target(const Multiaddr& addr) {
    const auto& p = addr.parts();
    if (p.size() < 3 || (p[0].name != "ip4" && p[0].name != "ip6") || p[1].name != "udp" || p[2].name != "quic-v1")
        return std::nullopt;
    if (p.size() > 4 || (p.size() == 4 && p[3].name != "p2p")) return std::nullopt;
    UdpTarget t;
    t.host = p[0].value;
    t.v6 = p[0].name == "ip6";
    t.port = uint16_t(std::stoul(p[1].value));
    return t;
}

// Generates a new P-256 key, has the long-lived identity key sign its public half, and places that
// proof in an extension of a certificate the new key signs itself. The identity's private key is
// therefore not part of the result.
Result<Certificate> make_certificate(const Keypair& identity) {
    Key key;
    if (auto r = check(gnutls_x509_privkey_init(&key.h), "key"); !r) return std::unexpected(r.error());
    key.set = true;
    if (auto r = check(gnutls_x509_privkey_generate(key.h, GNUTLS_PK_ECDSA,
                                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                       "key");
        !r)
        return std::unexpected(r.error());
    Crt crt;
    if (auto r = check(gnutls_x509_crt_init(&crt.h), "init"); !r) return std::unexpected(r.error());
    crt.set = true;
    std::array<uint8_t, 8> serial{};
    random_bytes(serial);
    serial[0] &= 0x7f;  // a positive number
    const time_t now = std::time(nullptr);
    // The setters in the list all run, in order, before the first result is checked. The key has
    // to be set by this point because spki_of reads it back from the certificate.
    for (int rc : {gnutls_x509_crt_set_version(crt.h, 3), gnutls_x509_crt_set_serial(crt.h, serial.data(), serial.size()),
                   gnutls_x509_crt_set_activation_time(crt.h, now - NOT_BEFORE_SLACK),
                   gnutls_x509_crt_set_expiration_time(crt.h, now + LIFETIME), gnutls_x509_crt_set_key(crt.h, key.h)})
        if (auto r = check(rc, "fields"); !r) return std::unexpected(r.error());
    auto spki = spki_of(crt.h);
    if (!spki) return std::unexpected(spki.error());
    auto sig = identity.sign(signing_input(*spki));
    if (!sig) return std::unexpected(sig.error());
    // The extension holds the identity key and its signature as two octet strings (0x04) inside
    // one sequence (0x30), the layout verify_certificate takes apart.
    Bytes inner;
    der_put(inner, 0x04, identity.public_protobuf());
    der_put(inner, 0x04, *sig);
    Bytes ext;
    der_put(ext, 0x30, inner);
    const std::string oid(CERT_EXTENSION_OID);
    if (auto r = check(gnutls_x509_crt_set_extension_by_oid(crt.h, oid.c_str(), ext.data(), ext.size(), 0), "extension");
        !r)
        return std::unexpected(r.error());
    // Comes after the fields and the extension because the signature covers them. Passing the
    // certificate as its own issuer makes it self-signed.
    if (auto r = check(gnutls_x509_crt_sign2(crt.h, crt.h, key.h, GNUTLS_DIG_SHA256, 0), "sign"); !r)
        return std::unexpected(r.error());
    Certificate out;
    Datum c, k;
    if (auto r = check(gnutls_x509_crt_export2(crt.h, GNUTLS_X509_FMT_DER, &c.d), "export"); !r)
        return std::unexpected(r.error());
    if (auto r = check(gnutls_x509_privkey_export2(key.h, GNUTLS_X509_FMT_DER, &k.d), "export"); !r)
        return std::unexpected(r.error());
    out.cert_der = c.bytes();
    out.key_der = k.bytes();
    return out;
}

// Returns the peer ID the certificate proves. Two signatures must hold: the certificate's own,
// made with its key, and the identity key's over that same key.
Result<PeerId> verify_certificate(ByteView cert_der) {
    Crt crt;
    if (auto r = check(gnutls_x509_crt_init(&crt.h), "init"); !r) return std::unexpected(r.error());
    crt.set = true;
    const gnutls_datum_t in{const_cast<uint8_t*>(cert_der.data()), unsigned(cert_der.size())};
    if (auto r = check(gnutls_x509_crt_import(crt.h, &in, GNUTLS_X509_FMT_DER), "parse"); !r)
        return std::unexpected(r.error());
    const time_t now = std::time(nullptr);
    if (gnutls_x509_crt_get_activation_time(crt.h) > now || gnutls_x509_crt_get_expiration_time(crt.h) < now)
        return err("tls certificate: outside its validity period");

    // Self-signed: the signature over the to-be-signed part verifies with the certificate's key.
    auto outer = der_next(cert_der);
    // The to-be-signed part is the first item inside the outer sequence. It is cut from the
    // received bytes, since encoding it again might not give exactly what was signed.
    auto tbs = outer && outer->tag == 0x30 ? der_next(outer->content) : std::nullopt;
    if (!tbs || tbs->tag != 0x30) return err("tls certificate: malformed");
    Pub pub;
    if (auto r = check(gnutls_pubkey_init(&pub.h), "key"); !r) return std::unexpected(r.error());
    pub.set = true;
    if (auto r = check(gnutls_pubkey_import_x509(pub.h, crt.h, 0), "key"); !r) return std::unexpected(r.error());
    const int algo = gnutls_x509_crt_get_signature_algorithm(crt.h);
    if (algo < 0) return err("tls certificate: unknown signature algorithm");
    // The first call passes no buffer and just learns the length, which is bounded before anything
    // is allocated.
    size_t sig_len = 0;
    (void)gnutls_x509_crt_get_signature(crt.h, nullptr, &sig_len);
    if (sig_len == 0 || sig_len > 1024) return err("tls certificate: bad signature");
    Bytes sig(sig_len);
    if (auto r = check(gnutls_x509_crt_get_signature(crt.h, reinterpret_cast<char*>(sig.data()), &sig_len), "signature");
        !r)
        return std::unexpected(r.error());
    // Uses whole, not content, because the signature also covers the item's tag and length bytes.
    const gnutls_datum_t tbs_d{const_cast<uint8_t*>(tbs->whole.data()), unsigned(tbs->whole.size())};
    const gnutls_datum_t sig_d{sig.data(), unsigned(sig_len)};
    if (gnutls_pubkey_verify_data2(pub.h, gnutls_sign_algorithm_t(algo), 0, &tbs_d, &sig_d) < 0)
        return err("tls certificate: not validly self-signed");

    // The identity extension: SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }.
    const std::string oid(CERT_EXTENSION_OID);
    Datum ext;
    unsigned critical = 0;
    if (gnutls_x509_crt_get_extension_by_oid2(crt.h, oid.c_str(), 0, &ext.d, &critical) < 0)
        return err("tls certificate: no identity extension");
    auto seq = der_next(ByteView(ext.d.data, ext.d.size));
    // The size comparison refuses extra bytes after the sequence.
    if (!seq || seq->tag != 0x30 || seq->whole.size() != ext.d.size) return err("tls certificate: malformed identity extension");
    auto key_item = der_next(seq->content);
    // The signature starts where the key item ends, and together the two must fill the sequence
    // exactly, so a third item is refused.
    auto sig_item = key_item ? der_next(seq->content.subspan(key_item->whole.size())) : std::nullopt;
    if (!key_item || !sig_item || key_item->tag != 0x04 || sig_item->tag != 0x04 ||
        key_item->whole.size() + sig_item->whole.size() != seq->content.size())
        return err("tls certificate: malformed identity extension");
    auto raw = decode_protobuf_public_key(key_item->content);
    if (!raw) return err("tls certificate: unsupported identity key");
    auto spki = spki_of(crt.h);
    if (!spki) return std::unexpected(spki.error());
    // This ties the two keys together: the identity's holder vouched for the certificate's key,
    // and the TLS handshake shows that the peer holds that key's private half.
    if (!verify_ed25519(*raw, signing_input(*spki), sig_item->content))
        return err("tls certificate: identity signature invalid");
    // The ID is derived from the key in its protobuf form, not from the raw bytes used for the
    // signature check.
    return PeerId::from_public_key(key_item->content);
}

}  // namespace kelvarin_p2p::quic
