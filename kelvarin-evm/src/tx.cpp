/*
 * Decodes one raw signed Ethereum transaction, legacy or EIP-1559, into a SignedTx with its sender
 * recovered, and supplies the RLP helpers for that work. decode_signed hashes the raw bytes and
 * picks a decoder by the first byte. The decoder parses the RLP list, reads its fields through the
 * typed readers, checks them, rebuilds the payload that was signed and passes its hash to recover.
 * Failures travel back as Res values holding the first error met. RLP parsing, Keccak and key
 * recovery come from kelvarin_core; the functions here share no mutable state.
 */
#include "kelvarin_evm/tx.hpp"

#include <cstring>
#include <limits>

#include "kelvarin_core/keccak.hpp"

namespace kelvarin_evm {

namespace core_evm = kelvarin_core::evm;

namespace {

constexpr uint8_t TYPE_2930 = 0x01;
constexpr uint8_t TYPE_1559 = 0x02;
constexpr uint8_t TYPE_BLOB = 0x03;
constexpr uint8_t TYPE_7702 = 0x04;
// RLP lists begin at 0xC0, so a legacy transaction, which is a bare list, can't be confused with
// the low type bytes above.
constexpr uint8_t LEGACY_FIRST = 0xC0;
constexpr size_t EIP1559_FIELDS = 12;
constexpr size_t LEGACY_FIELDS = 9;
constexpr uint64_t PRE_EIP155_V0 = 27;
constexpr uint64_t PRE_EIP155_V1 = 28;
// 2c + 36 must fit in 64 bits.
constexpr uint64_t MAX_CHAIN_ID = (std::numeric_limits<uint64_t>::max() - 36) / 2;

std::unexpected<Error> fail(std::string_view text) { return std::unexpected(Error(text)); }
std::unexpected<Error> fail(core_evm::RlpError e) { return fail(core_evm::rlp_error_text(e)); }

// Right-aligns a big-endian number in 32 bytes: {0x01, 0x00} lands in be[30] and be[31] and reads
// as 256, and an empty span gives zero. b must not exceed 32 bytes, since 32 - b.size() is
// unsigned and would wrap.
U256 from_be(std::span<const uint8_t> b) {
    U256 out;
    // A zero field is empty and its data pointer may be null, which memcpy must not get.
    if (!b.empty()) std::memcpy(out.be.data() + (32 - b.size()), b.data(), b.size());
    return out;
}

U256 from_array(const std::array<uint8_t, 32>& a) {
    U256 out;
    out.be = a;
    return out;
}

// The number if it fits in `bytes` bytes.
template <class T>
std::optional<T> narrow(const U256& x) {
    constexpr size_t n = sizeof(T);
    // Each byte above the low n must be zero. For uint64_t that is be[0] to be[23], for u128 be[0]
    // to be[15].
    for (size_t i = 0; i < 32 - n; ++i)
        if (x.be[i]) return std::nullopt;
    T v = 0;
    for (size_t i = 32 - n; i < 32; ++i) v = (v << 8) | x.be[i];
    return v;
}

}  // namespace

// Wraps the core parser so that callers see this namespace's Error, built from the text of the
// core error code.
Res<std::pair<Rlp, size_t>> parse(std::span<const uint8_t> data, size_t pos, size_t depth) {
    auto r = core_evm::rlp_parse_checked(data, pos, depth);
    if (!r) return fail(r.error());
    return std::move(*r);
}

Res<Rlp> rlp_decode_exact(std::span<const uint8_t> data) {
    auto r = core_evm::rlp_decode_exact_checked(data);
    if (!r) return fail(r.error());
    return std::move(*r);
}

Bytes rlp_encode(const Rlp& item) { return core_evm::rlp_encode(item); }

// The third argument is the base for the long form, 55 above the short one: 0x80 for strings gives
// 0xB7, and 0xC0 for lists gives 0xF7.
Bytes enc_len(uint64_t length, uint8_t base) { return core_evm::rlp_prefix(length, base, uint8_t(base + 55)); }

// Reads the length bytes of a long RLP header, 1 to 8 of them. A leading zero is refused so that a
// length has one encoding only: {0x01, 0x00} gives 256, while {0x00, 0x05} fails.
Res<uint64_t> be_len(std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > 8) return fail(core_evm::RlpError::Truncated);
    if (bytes[0] == 0) return fail(core_evm::RlpError::NonCanonicalLength);
    uint64_t n = 0;
    for (uint8_t b : bytes) n = (n << 8) | b;
    return n;
}

Bytes rlp_uint(uint64_t x) { return core_evm::be_min(x); }

// Reads an integer field at full 256-bit width. Narrower limits are applied afterwards by int_u64
// and int_u128.
Res<U256> int_(const Rlp& item) {
    auto b = core_evm::u64_field(item);
    if (!b) return fail(E_INTEGER);
    return from_be(*b);
}

// A malformed integer keeps the error of int_, while a well-formed one that is too wide is
// reported under the field's name, as in "nonce exceeds u64".
Res<uint64_t> int_u64(const Rlp& item, std::string_view name) {
    auto x = int_(item);
    if (!x) return std::unexpected(x.error());
    auto v = narrow<uint64_t>(*x);
    if (!v) return std::unexpected(std::string(name) + " exceeds u64");
    return *v;
}

Res<u128> int_u128(const Rlp& item, std::string_view name) {
    auto x = int_(item);
    if (!x) return std::unexpected(x.error());
    auto v = narrow<u128>(*x);
    if (!v) return std::unexpected(std::string(name) + " exceeds u128");
    return *v;
}

// An empty string is a valid result without an address, which is how a contract creation is
// encoded. Otherwise the field must be exactly 20 bytes.
Res<std::optional<Address>> addr_field(const Rlp& item) {
    if (item.is_list || (item.str.size() != 20 && !item.str.empty())) return fail(E_RECIPIENT);
    if (item.str.empty()) return std::optional<Address>{};
    Address a;
    std::memcpy(a.data(), item.str.data(), 20);
    return std::optional<Address>{a};
}

Res<Bytes> data_field(const Rlp& item) {
    if (item.is_list || item.str.size() > MAX_CALLDATA) return fail(E_CALLDATA);
    return item.str;
}

// Expects a list of [address, [slot, ...]] pairs. MAX_ACCESS_LIST bounds the entries and
// MAX_ACCESS_KEYS the slots of each single entry. Order and duplicates are kept as sent, and one
// bad entry fails the whole list.
Res<AccessList> access_list_field(const Rlp& item) {
    if (!item.is_list || item.items.size() > MAX_ACCESS_LIST) return fail(E_ACCESS_LIST);
    AccessList out;
    for (const Rlp& entry : item.items) {
        if (!entry.is_list || entry.items.size() != 2) return fail(E_ACCESS_ENTRY);
        const Rlp& address = entry.items[0];
        const Rlp& keys = entry.items[1];
        if (address.is_list || address.str.size() != 20) return fail(E_ACCESS_ADDRESS);
        if (!keys.is_list || keys.items.size() > MAX_ACCESS_KEYS) return fail(E_ACCESS_SLOTS);
        // The reference stays valid through the inner loop because out grows only once per entry.
        auto& e = out.emplace_back();
        std::memcpy(e.first.data(), address.str.data(), 20);
        for (const Rlp& key : keys.items) {
            if (key.is_list || key.str.size() != 32) return fail(E_ACCESS_SLOT);
            auto& k = e.second.emplace_back();
            std::memcpy(k.data(), key.str.data(), 32);
        }
    }
    return out;
}

// Recovers the signer's address from a signing hash and signature. r must lie in 1 to N - 1 and s
// in 1 to N / 2. The upper half of s is refused because (r, N - s) with the other parity recovers
// the same key, which would give one transaction two valid encodings and two hashes.
Res<Address> recover(std::span<const uint8_t, 32> signing_hash, bool odd_y, const U256& r, const U256& s) {
    if (r.is_zero() || r >= from_array(core_evm::SECP256K1_N) || s.is_zero() ||
        s > from_array(core_evm::SECP256K1_HALF_N))
        return fail(E_SCALARS);
    auto a = core_evm::recover_address(signing_hash, odd_y, r.be, s.be);
    if (!a) return fail(a.error() == core_evm::RecoverError::BadSignature ? E_SIGNATURE : E_RECOVERY);
    return *a;
}

namespace {

// Reads into `out`, keeping the first failure.
template <class T, class F>
bool read(std::optional<Error>& failure, T& out, F&& reader) {
    // Once a failure is recorded later readers aren't even called, so the error reported is that
    // of the earliest bad field. The decoders ignore the returned bool and test the failure once
    // after the last field.
    if (failure) return false;
    auto v = reader();
    if (!v) {
        failure = v.error();
        return false;
    }
    out = std::move(*v);
    return true;
}

// Expects raw to be non-empty and to start with the type byte, which decode_signed ensures; tx
// arrives with its hash already set. A bad field is reported before a bad parity, then the fee
// order, the chain id and last the signature.
Res<SignedTx> decode_1559(std::span<const uint8_t> raw, uint64_t expected_chain_id, SignedTx tx) {
    auto item = rlp_decode_exact(raw.subspan(1));
    if (!item) return std::unexpected(item.error());
    if (!item->is_list || item->items.size() != EIP1559_FIELDS) return fail(E_EIP1559_FIELDS);
    const auto& f = item->items;
    std::optional<Error> e;
    uint64_t chain_id = 0, y_parity = 0;
    read(e, chain_id, [&] { return int_u64(f[0], "chain id"); });
    read(e, tx.nonce, [&] { return int_u64(f[1], "nonce"); });
    read(e, tx.max_priority_fee_per_gas, [&] { return int_u128(f[2], "max priority fee"); });
    read(e, tx.max_fee_per_gas, [&] { return int_u128(f[3], "max fee"); });
    read(e, tx.gas_limit, [&] { return int_u64(f[4], "gas limit"); });
    read(e, tx.to, [&] { return addr_field(f[5]); });
    read(e, tx.value, [&] { return int_(f[6]); });
    read(e, tx.input, [&] { return data_field(f[7]); });
    read(e, tx.access_list, [&] { return access_list_field(f[8]); });
    read(e, y_parity, [&] { return int_u64(f[9], "y parity"); });
    read(e, tx.r, [&] { return int_(f[10]); });
    read(e, tx.s, [&] { return int_(f[11]); });
    if (e) return std::unexpected(*e);
    if (y_parity > 1) return fail(E_Y_PARITY);
    if (tx.max_priority_fee_per_gas > tx.max_fee_per_gas) return fail(E_PRIORITY_FEE);
    if (chain_id != expected_chain_id) return fail(E_CHAIN_ID);

    // The signature covers the type byte followed by the RLP list of the first nine fields,
    // leaving out y parity, r and s.
    Bytes preimage{TYPE_1559};
    const Bytes body = kelvarin_evm::rlp_encode(Rlp::list(std::vector<Rlp>(f.begin(), f.begin() + 9)));
    preimage.insert(preimage.end(), body.begin(), body.end());
    const auto signing_hash = kelvarin_core::keccak::keccak256(preimage);
    auto from = recover(signing_hash, y_parity == 1, tx.r, tx.s);
    if (!from) return std::unexpected(from.error());
    tx.from = *from;
    tx.tx_type = TYPE_1559;
    tx.chain_id = expected_chain_id;
    tx.v = y_parity;
    return tx;
}

// Here v carries both the chain id c and the parity of y: 2c + 35 for even, 2c + 36 for odd. For
// chain 1 that is 37 or 38.
Res<SignedTx> decode_legacy(std::span<const uint8_t> raw, uint64_t c, SignedTx tx) {
    auto item = rlp_decode_exact(raw);
    if (!item) return std::unexpected(item.error());
    if (!item->is_list || item->items.size() != LEGACY_FIELDS) return fail(E_LEGACY_FIELDS);
    const auto& f = item->items;
    std::optional<Error> e;
    u128 gas_price = 0;
    read(e, tx.nonce, [&] { return int_u64(f[0], "nonce"); });
    read(e, gas_price, [&] { return int_u128(f[1], "gas price"); });
    read(e, tx.gas_limit, [&] { return int_u64(f[2], "gas limit"); });
    read(e, tx.to, [&] { return addr_field(f[3]); });
    read(e, tx.value, [&] { return int_(f[4]); });
    read(e, tx.input, [&] { return data_field(f[5]); });
    read(e, tx.v, [&] { return int_u64(f[6], "v"); });
    read(e, tx.r, [&] { return int_(f[7]); });
    read(e, tx.s, [&] { return int_(f[8]); });
    if (e) return std::unexpected(*e);
    // These two values could not pass the chain id test below, where the smallest match is 35.
    // They are tested first to get an error of their own.
    if (tx.v == PRE_EIP155_V0 || tx.v == PRE_EIP155_V1) return fail(E_PRE_EIP155);
    // Must come before the next line, where 2 * c + 36 would wrap for a larger c.
    if (c > MAX_CHAIN_ID) return fail(E_CHAIN_ID_OVERFLOW);
    if (tx.v != 2 * c + 35 && tx.v != 2 * c + 36) return fail(E_CHAIN_ID);

    // The signed list under EIP-155 is the first six fields, then the chain id and two empty
    // strings in the places of r and s.
    std::vector<Rlp> signing(f.begin(), f.begin() + 6);
    signing.push_back(Rlp::string(rlp_uint(c)));
    signing.push_back(Rlp::string({}));
    signing.push_back(Rlp::string({}));
    const auto signing_hash = kelvarin_core::keccak::keccak256(kelvarin_evm::rlp_encode(Rlp::list(std::move(signing))));
    auto from = recover(signing_hash, tx.v == 2 * c + 36, tx.r, tx.s);
    if (!from) return std::unexpected(from.error());
    tx.from = *from;
    tx.tx_type = 0;
    // A legacy transaction has one price, so it serves as both the cap and the priority fee.
    tx.max_fee_per_gas = tx.max_priority_fee_per_gas = gas_price;
    tx.chain_id = c;
    return tx;
}

}  // namespace

// Entry point. The size test comes first because raw[0] needs at least one byte. The transaction
// hash covers the whole input, type byte included. Types 1, 3 and 4 are recognised only to give
// each its own error; a first byte such as 0x05 or 0x80 ends as an unknown type.
Res<SignedTx> decode_signed(std::span<const uint8_t> raw, uint64_t expected_chain_id) {
    if (raw.empty() || raw.size() > MAX_RAW_TX) return fail(E_SIZE);
    SignedTx tx;
    tx.hash = kelvarin_core::keccak::keccak256(raw);
    const uint8_t first = raw[0];
    if (first == TYPE_2930) return fail(E_TYPE1);
    if (first == TYPE_BLOB) return fail(E_TYPE3);
    if (first == TYPE_7702) return fail(E_TYPE4);
    if (first == TYPE_1559) return decode_1559(raw, expected_chain_id, std::move(tx));
    if (first >= LEGACY_FIRST) return decode_legacy(raw, expected_chain_id, std::move(tx));
    return fail(E_UNKNOWN_TYPE);
}


}  // namespace kelvarin_evm
