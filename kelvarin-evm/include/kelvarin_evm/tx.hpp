#pragma once
// Raw signed Ethereum transactions (legacy with EIP-155, and EIP-1559) decoded into a checked,
// sender-recovered record, and the execution request built from it. Strict: anything an Ethereum
// client might also accept (other typed envelopes, pre-EIP-155 signatures, non-minimal RLP,
// trailing bytes, high-s signatures) is refused with a fixed text.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_core/evm.hpp"

namespace kelvarin_evm {

using Bytes = std::vector<uint8_t>;
using u128 = unsigned __int128;
using Address = std::array<uint8_t, 20>;
using Error = std::string;
template <class T>
using Res = std::expected<T, Error>;

// The RLP item is the chain library's, whose reader and writer keep the same canonical rules.
using Rlp = kelvarin_core::evm::Rlp;

// A 256-bit unsigned number, big-endian.
struct U256 {
    std::array<uint8_t, 32> be{};
    auto operator<=>(const U256&) const = default;
    bool is_zero() const { return *this == U256{}; }
    static U256 from_u64(uint64_t x) {
        U256 out;
        for (size_t i = 0; i < 8; ++i) out.be[31 - i] = uint8_t(x >> (8 * i));
        return out;
    }
};

using AccessList = std::vector<std::pair<Address, std::vector<std::array<uint8_t, 32>>>>;

inline constexpr uint64_t EVM_CHAIN_ID = kelvarin_core::evm::EVM_CHAIN_ID;
inline constexpr size_t MAX_RAW_TX = 1048576;
inline constexpr size_t MAX_CALLDATA = 1048576;
inline constexpr size_t MAX_ACCESS_LIST = 256;
inline constexpr size_t MAX_ACCESS_KEYS = 1024;

inline constexpr std::string_view E_SIZE = "raw transaction size out of bounds";
inline constexpr std::string_view E_TYPE1 = "EIP-2930 (type 1) transactions are not accepted";
inline constexpr std::string_view E_TYPE3 = "blob (type 3) transactions are not accepted";
inline constexpr std::string_view E_TYPE4 = "EIP-7702 (type 4) transactions are not accepted";
inline constexpr std::string_view E_UNKNOWN_TYPE = "unknown transaction type";
inline constexpr std::string_view E_EIP1559_FIELDS = "EIP-1559 transaction must have 12 fields";
inline constexpr std::string_view E_LEGACY_FIELDS = "legacy transaction must have 9 fields";
inline constexpr std::string_view E_Y_PARITY = "invalid y parity";
inline constexpr std::string_view E_PRIORITY_FEE = "max priority fee exceeds max fee";
inline constexpr std::string_view E_CHAIN_ID = "wrong chain id (replay protection)";
inline constexpr std::string_view E_PRE_EIP155 = "pre-EIP-155 legacy transactions are not accepted";
inline constexpr std::string_view E_CHAIN_ID_OVERFLOW = "chain id overflow";
inline constexpr std::string_view E_INTEGER = "invalid integer";
inline constexpr std::string_view E_RECIPIENT = "bad recipient";
inline constexpr std::string_view E_CALLDATA = "bad calldata";
inline constexpr std::string_view E_ACCESS_LIST = "bad access list";
inline constexpr std::string_view E_ACCESS_ENTRY = "bad access list entry";
inline constexpr std::string_view E_ACCESS_ADDRESS = "bad access list address";
inline constexpr std::string_view E_ACCESS_SLOTS = "bad access list slots";
inline constexpr std::string_view E_ACCESS_SLOT = "bad access list slot";
inline constexpr std::string_view E_SCALARS = "invalid signature scalars (EIP-2 low-s required)";
inline constexpr std::string_view E_SIGNATURE = "invalid ECDSA signature";
inline constexpr std::string_view E_RECOVERY = "ECDSA signature recovery failed";

struct SignedTx {
    uint8_t tx_type = 0;
    uint64_t chain_id = 0;
    uint64_t nonce = 0;
    uint64_t gas_limit = 0;
    u128 max_fee_per_gas = 0;
    u128 max_priority_fee_per_gas = 0;
    std::optional<Address> to;
    U256 value;
    Bytes input;
    AccessList access_list;
    uint64_t v = 0;
    U256 r, s;
    Address from{};
    std::array<uint8_t, 32> hash{};
};

struct TxRequest {
    Address caller{};
    std::optional<Address> to;
    U256 value;
    Bytes data;
    uint64_t gas_limit = 0;
    u128 gas_price = 0;
    std::optional<u128> priority_fee;
    uint64_t nonce = 0;
    std::optional<uint64_t> chain_id;
    AccessList access_list;
    uint8_t tx_type = 0;
    bool protocol_call = false;
    // Read-only calls served to outside clients may carry one: execution past it is abandoned
    // as a whole with "execution deadline passed", whatever gas is left.
    std::optional<std::chrono::steady_clock::time_point> deadline;

    // Inline so that the chain library, which reaches the decoder only through the registered
    // engine, can build requests without linking this library.
    static TxRequest from_signed(const SignedTx& tx) {
        TxRequest r;
        r.caller = tx.from;
        r.to = tx.to;
        r.value = tx.value;
        r.data = tx.input;
        r.gas_limit = tx.gas_limit;
        r.gas_price = tx.max_fee_per_gas;
        if (tx.tx_type == 2) r.priority_fee = tx.max_priority_fee_per_gas;
        r.nonce = tx.nonce;
        r.chain_id = tx.chain_id;
        r.access_list = tx.access_list;
        r.tx_type = tx.tx_type;
        r.protocol_call = false;
        return r;
    }
};

Res<SignedTx> decode_signed(std::span<const uint8_t> raw, uint64_t expected_chain_id);

// RLP with the reasons of failure as texts.
Res<std::pair<Rlp, size_t>> parse(std::span<const uint8_t> data, size_t pos, size_t depth);
Res<Rlp> rlp_decode_exact(std::span<const uint8_t> data);
Bytes rlp_encode(const Rlp& item);
Bytes enc_len(uint64_t length, uint8_t base);
// The big-endian number held by 1 to 8 length bytes; a leading zero byte is non-canonical.
Res<uint64_t> be_len(std::span<const uint8_t> bytes);
Bytes rlp_uint(uint64_t x);

// Field readers.
Res<U256> int_(const Rlp& item);
Res<uint64_t> int_u64(const Rlp& item, std::string_view name);
Res<u128> int_u128(const Rlp& item, std::string_view name);
Res<std::optional<Address>> addr_field(const Rlp& item);
Res<Bytes> data_field(const Rlp& item);
Res<AccessList> access_list_field(const Rlp& item);

Res<Address> recover(std::span<const uint8_t, 32> signing_hash, bool odd_y, const U256& r, const U256& s);

}  // namespace kelvarin_evm
