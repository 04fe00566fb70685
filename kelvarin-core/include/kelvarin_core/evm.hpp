#pragma once
// The native EVM subledger: raw EIP-1559 value transfers between Ethereum-style addresses kept in
// "evm_balances" / "evm_nonces", with the canonical RLP reader and writer and the sender recovery
// that the EVM decoder (kelvarin_evm) shares, since that library links this one.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::evm {

using Bytes = std::vector<uint8_t>;
using json::i128;
using json::Json;

inline constexpr uint64_t EVM_CHAIN_ID = 913702;
inline constexpr uint64_t INTRINSIC_GAS = 21000;
inline constexpr i128 FEE_SCALE_HEIGHT = 171;
inline constexpr unsigned __int128 FEE_SCALE_DIVISOR = 42000;
inline constexpr i128 AMOUNT_BOUND = 9223372036854775807;  // 2^63 - 1
inline constexpr size_t MAX_RAW_TX = 1048576;
inline constexpr size_t MAX_RLP_DEPTH = 16;
inline constexpr size_t MAX_RLP_LIST_ITEMS = 1024;
inline constexpr size_t MAX_TRANSFER_DATA = 65536;
inline constexpr size_t MAX_ACCESS_LIST = 256;
inline constexpr size_t MAX_ACCESS_KEYS = 1024;

inline constexpr std::string_view E_ENVELOPE = "malformed EVM consensus envelope";
inline constexpr std::string_view E_ENCODING = "EVM signature/encoding rejected";
inline constexpr std::string_view E_NOT_SIMPLE = "only simple EIP-1559 transfers accepted in native devnet";
inline constexpr std::string_view E_ZERO_ADDRESS = "zero address transfer forbidden in research subledger";
inline constexpr std::string_view E_GAS_FEE_CAP = "EVM intrinsic gas/fee cap invalid";
inline constexpr std::string_view E_BOUNDS = "EVM amount/fee exceeds protocol bounds";
inline constexpr std::string_view E_NONCE = "EVM nonce mismatch/replay";
inline constexpr std::string_view E_FUNDS = "insufficient EVM subledger funds";
inline constexpr std::string_view E_UPFRONT = "insufficient EVM subledger funds for up-front gas_limit*max_fee (rule v2)";
inline constexpr std::string_view E_BALANCE_OVERFLOW = "EVM balance overflow";
inline constexpr std::string_view E_FEE_POOL_OVERFLOW = "fee pool overflow";

inline constexpr std::string_view K_EVM_BALANCES = "evm_balances";
inline constexpr std::string_view K_EVM_NONCES = "evm_nonces";
inline constexpr std::string_view K_FEE_POOL = "fee_pool";
inline constexpr std::string_view ENVELOPE_CHAIN_ID = "kelvarin-local-devnet-10";
inline constexpr std::string_view KIND_RAW_TRANSFER = "evm_raw_transfer";
inline constexpr std::string_view ZERO_ADDRESS = "0x0000000000000000000000000000000000000000";

// One RLP item: a byte string, or a list of items.
struct Rlp {
    bool is_list = false;
    Bytes str;
    std::vector<Rlp> items;

    static Rlp string(Bytes b) { return Rlp{false, std::move(b), {}}; }
    static Rlp list(std::vector<Rlp> v) { return Rlp{true, {}, std::move(v)}; }
    bool operator==(const Rlp&) const = default;
};

// Why a canonical RLP read failed; the decoder of kelvarin_evm reports each as its own text.
enum class RlpError {
    Nesting,
    Truncated,
    TruncatedList,
    ListLength,
    ChildOverran,
    LengthOverflow,
    NonCanonicalSingleByte,
    NonCanonicalLongString,
    NonCanonicalLongList,
    NonCanonicalLength,
    TrailingBytes,
};
std::string_view rlp_error_text(RlpError e);

// Canonical reading of one item at `pos` (children at depth + 1), with the reason of a failure.
std::expected<std::pair<Rlp, size_t>, RlpError> rlp_parse_checked(std::span<const uint8_t> data, size_t pos,
                                                                   size_t depth);
// One item that must end exactly at the end of `data`.
std::expected<Rlp, RlpError> rlp_decode_exact_checked(std::span<const uint8_t> data);

std::optional<std::pair<Rlp, size_t>> rlp_parse(std::span<const uint8_t> data, size_t pos, size_t depth);
Bytes rlp_encode(const Rlp& item);
// short_base + length up to 55, else long_base + k and the k-byte minimal big-endian length.
Bytes rlp_prefix(size_t length, uint8_t short_base, uint8_t long_base);
// Minimal big-endian bytes of x (0 gives none).
Bytes be_min(uint64_t x);

// The integer form: a byte string of at most 32 bytes without a leading zero byte.
std::optional<Bytes> u64_field(const Rlp& item);

// Arithmetic on minimal big-endian byte strings (zero is empty; results have no leading zero).
Bytes big_from_u64(uint64_t n);
Bytes big_from_i128(i128 n);
Bytes big_add(const Bytes& a, const Bytes& b);
Bytes big_mul_small(const Bytes& a);  // a * 21000
std::optional<i128> big_to_i128_bounded(const Bytes& a);
int big_cmp(const Bytes& a, const Bytes& b);

// The secp256k1 group order n and floor(n / 2), big-endian.
extern const std::array<uint8_t, 32> SECP256K1_N;
extern const std::array<uint8_t, 32> SECP256K1_HALF_N;

enum class RecoverError { BadSignature, RecoveryFailed };
// Ethereum address of the key that signed the 32-byte prehash with (r, s) and recovery bit odd_y;
// the scalars' bounds are the caller's to check.
std::expected<std::array<uint8_t, 20>, RecoverError> recover_address(std::span<const uint8_t, 32> hash, bool odd_y,
                                                                     std::span<const uint8_t, 32> r,
                                                                     std::span<const uint8_t, 32> s);

std::array<uint8_t, 32> keccak256(std::span<const uint8_t> data);

// A decoded, checked EIP-1559 transaction; integers in their minimal byte form.
struct Eip1559 {
    Bytes chain_id, nonce, max_priority_fee_per_gas, max_fee_per_gas, gas_limit;
    std::optional<std::array<uint8_t, 20>> to;
    Bytes value;
    Bytes data;
    std::vector<std::pair<std::array<uint8_t, 20>, std::vector<std::array<uint8_t, 32>>>> access_list;
    Bytes y_parity, r, s;
};

struct Recovered {
    std::string sender;  // "0x" + 40 lowercase hex digits
    Eip1559 tx;
};

std::optional<Recovered> recover_eip1559(std::span<const uint8_t> raw);
std::optional<Bytes> parse_data(const Json& value);

i128 evm_map_get(const Json& state, std::string_view map, std::string_view address);
using core::set_in_map;
inline std::unexpected<Reject> err(std::string_view text) { return kelvarin_core::err(text); }

// scaled(x, h): x below FEE_SCALE_HEIGHT, else max(1, min(x, ceil(x / 42000))).
unsigned __int128 scaled_fee(unsigned __int128 x, i128 height);

// Applies one "evm_raw_transfer" envelope; on error the state is unchanged.
Result<void> apply_evm_raw(Json& state, const Json& tx, i128 height);

}  // namespace kelvarin_core::evm
