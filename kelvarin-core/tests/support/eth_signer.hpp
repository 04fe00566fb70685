#pragma once
// Ethereum transactions built and signed in-process (any field, well-formed or not), and the
// ethers peer that signs and decodes independently.
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstdio>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"

namespace eth_test {

using kelvarin_core::evm::Bytes;
using kelvarin_core::evm::Rlp;
using kelvarin_core::json::Json;

inline Rlp num(uint64_t x) { return Rlp::string(kelvarin_core::evm::be_min(x)); }
inline Rlp str(Bytes b) { return Rlp::string(std::move(b)); }
inline Rlp addr(uint8_t fill) { return Rlp::string(Bytes(20, fill)); }
inline Bytes unhex(std::string_view h) {
    if (h.starts_with("0x")) h.remove_prefix(2);
    return *kelvarin_core::hex::decode(h);
}
inline std::string hex0x(std::span<const uint8_t> b) { return "0x" + kelvarin_core::hex::encode(b); }

inline Bytes key(uint8_t fill) { return Bytes(32, fill); }

// The Ethereum address of a secret key.
inline std::string address_of(const Bytes& sk) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_pubkey pub;
    const int ok = secp256k1_ec_pubkey_create(ctx, &pub, sk.data());
    secp256k1_context_destroy(ctx);
    if (!ok) return {};
    uint8_t full[65];
    size_t len = sizeof full;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, full, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    auto d = kelvarin_core::evm::keccak256(std::span<const uint8_t>(full + 1, 64));
    return hex0x(std::span<const uint8_t>(d.data() + 12, 20));
}

struct Sig {
    Bytes r, s;  // minimal big-endian
    bool odd_y;
};

inline Bytes strip(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n && p[i] == 0) ++i;
    return Bytes(p + i, p + n);
}

inline Sig sign_hash(const std::array<uint8_t, 32>& h, const Bytes& sk) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_ecdsa_recoverable_signature sig;
    secp256k1_ecdsa_sign_recoverable(ctx, &sig, h.data(), sk.data(), nullptr, nullptr);
    uint8_t compact[64];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact, &recid, &sig);
    secp256k1_context_destroy(ctx);
    return Sig{strip(compact, 32), strip(compact + 32, 32), recid == 1};
}

// n - s, the high-s twin of a signature (valid under plain ECDSA, with the other recovery bit).
inline Bytes negate_s(const Bytes& s) {
    std::array<uint8_t, 32> padded{};
    std::memcpy(padded.data() + 32 - s.size(), s.data(), s.size());
    std::array<uint8_t, 32> out{};
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = int(kelvarin_core::evm::SECP256K1_N[i]) - padded[i] - borrow;
        borrow = d < 0;
        out[i] = uint8_t(d + (borrow ? 256 : 0));
    }
    return strip(out.data(), 32);
}

// An Ethereum personal-message (EIP-191) signature: "0x", r, s and v (27 or 28).
inline std::string personal_sign(std::string_view message, const Bytes& sk) {
    std::string prefixed = "\x19" "Ethereum Signed Message:\n" + std::to_string(message.size());
    prefixed += message;
    const auto h = kelvarin_core::evm::keccak256(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(prefixed.data()), prefixed.size()));
    const Sig sig = sign_hash(h, sk);
    Bytes out(65, 0);
    std::memcpy(out.data() + 32 - sig.r.size(), sig.r.data(), sig.r.size());
    std::memcpy(out.data() + 64 - sig.s.size(), sig.s.data(), sig.s.size());
    out[64] = sig.odd_y ? 28 : 27;
    return hex0x(out);
}

// Nine unsigned EIP-1559 fields.
struct Tx1559 {
    Rlp chain_id = num(kelvarin_core::evm::EVM_CHAIN_ID);
    Rlp nonce = num(0);
    Rlp priority = num(3);
    Rlp max_fee = num(10);
    Rlp gas_limit = num(21000);
    Rlp to = addr(0x35);
    Rlp value = num(1000);
    Rlp data = str({});
    Rlp access_list = Rlp::list({});

    std::vector<Rlp> body() const {
        return {chain_id, nonce, priority, max_fee, gas_limit, to, value, data, access_list};
    }
    std::array<uint8_t, 32> signing_hash() const {
        Bytes pre{0x02};
        Bytes enc = kelvarin_core::evm::rlp_encode(Rlp::list(body()));
        pre.insert(pre.end(), enc.begin(), enc.end());
        return kelvarin_core::evm::keccak256(pre);
    }
    // The raw transaction with the given signature items.
    Bytes with_signature(Rlp y, Rlp r, Rlp s) const {
        auto items = body();
        items.push_back(std::move(y));
        items.push_back(std::move(r));
        items.push_back(std::move(s));
        Bytes raw{0x02};
        Bytes enc = kelvarin_core::evm::rlp_encode(Rlp::list(std::move(items)));
        raw.insert(raw.end(), enc.begin(), enc.end());
        return raw;
    }
    Bytes sign(const Bytes& sk) const {
        Sig s = sign_hash(signing_hash(), sk);
        return with_signature(num(s.odd_y), str(s.r), str(s.s));
    }
};

// A legacy transaction signed under EIP-155 for chain id c.
inline Bytes sign_legacy(std::vector<Rlp> six, uint64_t c, const Bytes& sk) {
    std::vector<Rlp> signing = six;
    signing.push_back(num(c));
    signing.push_back(str({}));
    signing.push_back(str({}));
    Sig s = sign_hash(kelvarin_core::evm::keccak256(kelvarin_core::evm::rlp_encode(Rlp::list(signing))), sk);
    six.push_back(num(2 * c + 35 + (s.odd_y ? 1 : 0)));
    six.push_back(str(s.r));
    six.push_back(str(s.s));
    return kelvarin_core::evm::rlp_encode(Rlp::list(std::move(six)));
}

// Runs the ethers peer on a list of requests; its answers in the same order.
inline Json ethers(const Json& requests) {
    const std::string in = std::string(KELVARIN_BINARY_DIR) + "/ethers_request_" + std::to_string(::getpid()) + ".json";
    std::ofstream(in) << requests.canonical();
    const std::string cmd =
        "node " + std::string(KELVARIN_SOURCE_DIR) + "/kelvarin-core/tests/peers/ethers_peer.mjs < " + in;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::remove(in.c_str());
    auto parsed = Json::parse(out);
    return parsed ? *parsed : Json::list();
}

// A {sign: ...} request for an EIP-1559 transfer of the devnet's EVM chain.
inline Json sign_request(const std::string& sk_hex, Json fields) {
    fields.set("sk", sk_hex);
    Json r = Json::object();
    r.set("sign", std::move(fields));
    return r;
}

}  // namespace eth_test
