// Ethereum encodings of quantities and bytes, the logs bloom, and the block, transaction and log
// objects built from the follower's records.
#include <string>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_evm_rpc/evm_rpc.hpp"

namespace kelvarin_evm_rpc::evm_rpc {

namespace ec = kelvarin_core::evm_contract;

namespace {

// Reported as sha3Uncles for each block, in agreement with the empty uncles array that
// block_object emits.
constexpr std::string_view EMPTY_OMMERS = "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347";
constexpr std::string_view EMPTY_TRIE = "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421";
// Prefix of the bytes mix_hash hashes. Changing it changes the mixHash of blocks already served.
constexpr std::string_view PREVRANDAO_TAG = "ZAVELO/EVM/PREVRANDAO/V1";

// Walks the big-endian bytes one hex digit at a time, high digit first, and drops zeros until the
// first other digit. Bytes 01 0f give digits 0, 1, 0, f and so "0x10f": the inner zero stays.
std::string qty_be(std::span<const uint8_t> be) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "0x";
    bool started = false;
    for (uint8_t b : be) {
        for (int shift : {4, 0}) {
            const int d = (b >> shift) & 0xf;
            if (d == 0 && !started) continue;
            started = true;
            out.push_back(digits[d]);
        }
    }
    // No digit was written for an empty or all-zero input. Ethereum quantities need at least one
    // digit, so zero is "0x0" and not "0x".
    if (!started) out.push_back('0');
    return out;
}

// Text with every leading "0x" removed, decoded as hex; empty when it does not decode.
Bytes strip_all_0x_decode(std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    auto d = kelvarin_core::hex::decode(text);
    return d ? *d : Bytes{};
}

// Sets three bits of the bloom, or fewer when they coincide, each chosen by the low 11 bits of one
// of the first three byte pairs of the hash.
void bloom_add(std::array<uint8_t, 256>& bloom, const Bytes& data) {
    const auto h = kelvarin_core::evm::keccak256(data);
    for (int i : {0, 2, 4}) {
        // Hash bytes 0x0b, 0x2c give (0x0b & 7) * 256 + 0x2c = 768 + 44 = 812. The mask keeps v at
        // 2047 or less, so the index below stays inside the 256 bytes.
        const unsigned v = ((unsigned(h[i]) & 7u) << 8) + h[i + 1];
        // Bit 0 lives in the last byte. For v = 812 this is byte 255 - 101 = 154, bit 4.
        bloom[255 - v / 8] |= uint8_t(1u << (v % 8));
    }
}

std::string text_or(const Json* v, std::string fallback = {}) {
    return v && v->is_str() ? *v->as_str() : fallback;
}

// Gives JSON null where text_or would give an empty string, for fields such as "to" whose absence
// has a meaning to clients.
GenericJson text_or_null(const Json* v) { return v && v->is_str() ? GenericJson(*v->as_str()) : GenericJson(); }

uint64_t int_or_zero(const Json* v) {
    if (!v || !v->is_int()) return 0;
    const auto x = *v->as_int();
    // Negative values are cut to zero before the cast; cast directly, -1 would become
    // 18446744073709551615.
    return x < 0 ? 0 : uint64_t(x);
}

// The 128-bit twin of int_or_zero, used for gas prices.
unsigned __int128 u128_or_zero(const Json* v) {
    if (!v || !v->is_int()) return 0;
    const auto x = *v->as_int();
    return x < 0 ? 0 : (unsigned __int128)x;
}

// Derives the value from the tag and the parent hash alone, so the same parent gives the same
// result on each request.
std::string mix_hash(std::string_view parent_hash) {
    Bytes data(PREVRANDAO_TAG.begin(), PREVRANDAO_TAG.end());
    while (parent_hash.starts_with("0x")) parent_hash.remove_prefix(2);
    // A parent hash that is empty or does not decode adds nothing, and the tag alone is hashed.
    if (auto d = kelvarin_core::hex::decode(parent_hash); d && !d->empty()) data.insert(data.end(), d->begin(), d->end());
    return ec::hex_b256(kelvarin_core::evm::keccak256(data));
}

}  // namespace

std::string qty(uint64_t v) {
    std::array<uint8_t, 8> be{};
    // Stores the lowest byte last. For 0x1234, i = 0 puts 0x34 in be[7] and i = 1 puts 0x12 in
    // be[6]; qty_be then drops the six zero bytes in front.
    for (size_t i = 0; i < 8; ++i) be[7 - i] = uint8_t(v >> (8 * i));
    return qty_be(be);
}

std::string qty(unsigned __int128 v) {
    std::array<uint8_t, 16> be{};
    for (size_t i = 0; i < 16; ++i) be[15 - i] = uint8_t(v >> (8 * i));
    return qty_be(be);
}

std::string qty(const U256& v) { return qty_be(v.be); }

// For data rather than quantities: leading zeros are kept, two digits to a byte, and empty input
// gives "0x".
std::string hex_bytes(std::span<const uint8_t> b) { return "0x" + kelvarin_core::hex::encode(b); }

// Removes at most one "0x", and passes a decoding failure on as nullopt so that the caller can
// report it, unlike strip_all_0x_decode.
std::optional<Bytes> data_hex(std::string_view text) {
    if (text.size() >= 2 && text.starts_with("0x")) text.remove_prefix(2);
    return kelvarin_core::hex::decode(text);
}

// Combines the logs of all given receipts into one bloom. Null receipts and those without a log
// list add nothing, so no logs at all give 256 zero bytes.
std::array<uint8_t, 256> bloom_of(const std::vector<const Json*>& receipts) {
    std::array<uint8_t, 256> bloom{};
    for (const Json* r : receipts) {
        const Json* logs = r ? r->get("logs") : nullptr;
        if (!logs || !logs->is_list()) continue;
        for (const Json& log : *logs->as_list()) {
            // The decoded bytes are hashed, not their hex text. Address and topics enter the
            // bloom; the log's data does not.
            bloom_add(bloom, strip_all_0x_decode(text_or(log.get("address"))));
            const Json* topics = log.get("topics");
            if (!topics || !topics->is_list()) continue;
            for (const Json& t : *topics->as_list()) bloom_add(bloom, strip_all_0x_decode(text_or(&t)));
        }
    }
    return bloom;
}

// Serves both waiting and included transactions. Without a placement the block fields stay null.
// The placement's block pointer must be valid during the call, while its receipt may be null.
GenericJson tx_object(const kelvarin_evm::SignedTx& tx, std::optional<Placement> placement) {
    GenericJson o = GenericJson::object();
    o.insert("hash", ec::hex_b256(tx.hash));
    o.insert("nonce", qty(tx.nonce));
    o.insert("from", ec::hex_addr(tx.from));
    // A transaction without a recipient creates a contract and shows null here.
    o.insert("to", tx.to ? GenericJson(ec::hex_addr(*tx.to)) : GenericJson());
    o.insert("value", qty(tx.value));
    o.insert("gas", qty(tx.gas_limit));
    o.insert("input", hex_bytes(tx.input));
    // The cast selects the uint64_t overload of qty; a narrower integer would convert equally well
    // to the 128-bit one and make the call ambiguous.
    o.insert("type", qty(uint64_t(tx.tx_type)));
    o.insert("chainId", qty(tx.chain_id));
    o.insert("v", qty(tx.v));
    o.insert("r", qty(tx.r));
    o.insert("s", qty(tx.s));
    // Values for a transaction still waiting; the placement step at the end replaces these three
    // and gasPrice.
    o.insert("blockHash", nullptr);
    o.insert("blockNumber", nullptr);
    o.insert("transactionIndex", nullptr);
    o.insert("gasPrice", qty(tx.max_fee_per_gas));
    if (tx.tx_type == 2) {
        o.insert("maxFeePerGas", qty(tx.max_fee_per_gas));
        o.insert("maxPriorityFeePerGas", qty(tx.max_priority_fee_per_gas));
        o.insert("yParity", qty(tx.v));
        GenericJson::Array list;
        for (const auto& [address, keys] : tx.access_list) {
            GenericJson entry = GenericJson::object();
            entry.insert("address", ec::hex_addr(address));
            GenericJson::Array ks;
            for (const auto& k : keys) ks.emplace_back(ec::hex_b256(k));
            entry.insert("storageKeys", std::move(ks));
            list.push_back(std::move(entry));
        }
        o.insert("accessList", std::move(list));
    }
    if (placement) {
        o.insert("blockHash", placement->block->hash);
        o.insert("blockNumber", qty(placement->block->height));
        o.insert("transactionIndex", qty(uint64_t(placement->index)));
        // Once included, the price paid replaces the maximum fee. A missing receipt or field gives
        // "0x0".
        o.insert("gasPrice", qty(u128_or_zero(placement->receipt ? placement->receipt->get("effective_gas_price") : nullptr)));
    }
    return o;
}

// With full set, transactions are whole objects; otherwise only their hashes are listed.
GenericJson block_object(const BlockInfo& b, bool full) {
    GenericJson o = GenericJson::object();
    o.insert("number", qty(b.height));
    o.insert("hash", b.hash);
    o.insert("parentHash", b.parent_hash);
    o.insert("nonce", "0x0000000000000000");
    o.insert("sha3Uncles", std::string(EMPTY_OMMERS));
    o.insert("logsBloom", hex_bytes(b.logs_bloom));
    o.insert("transactionsRoot", b.tx_root);
    o.insert("stateRoot", b.state_root);
    // A block without a recorded receipts root shows 32 zero bytes, so the field is present either
    // way.
    o.insert("receiptsRoot", b.receipts_root ? *b.receipts_root : "0x" + std::string(64, '0'));
    o.insert("miner", ec::hex_addr(ec::coinbase()));
    o.insert("difficulty", "0x0");
    o.insert("totalDifficulty", "0x0");
    o.insert("extraData", "0x");
    o.insert("size", qty(uint64_t(b.size)));
    o.insert("gasLimit", qty(BLOCK_GAS_LIMIT));
    o.insert("gasUsed", qty(b.gas_used));
    // Time is the height plus a constant, so it advances by one with each block. The sum is taken
    // in 128 bits so that it cannot wrap at 64.
    o.insert("timestamp", qty((unsigned __int128)b.height + BLOCK_EPOCH));
    o.insert("mixHash", mix_hash(b.parent_hash));
    o.insert("baseFeePerGas", "0x1");
    o.insert("withdrawals", GenericJson::Array{});
    o.insert("withdrawalsRoot", std::string(EMPTY_TRIE));
    o.insert("blobGasUsed", "0x0");
    o.insert("excessBlobGas", "0x0");
    GenericJson::Array txs;
    for (const EvmTx& t : b.evm_txs) {
        // The placement only borrows the block and the receipt, both of which outlive this call.
        if (full) txs.push_back(tx_object(t.signed_tx, Placement{&b, t.index, &t.receipt}));
        else txs.emplace_back(ec::hex_b256(t.signed_tx.hash));
    }
    o.insert("transactions", std::move(txs));
    o.insert("uncles", GenericJson::Array{});
    return o;
}

std::vector<GenericJson> log_objects(const BlockInfo& block, const EvmTx& tx) {
    std::vector<GenericJson> out;
    const Json* logs = tx.receipt.get("logs");
    if (!logs || !logs->is_list()) return out;
    uint64_t pos = 0;
    for (const Json& log : *logs->as_list()) {
        GenericJson o = GenericJson::object();
        o.insert("address", text_or(log.get("address")));
        GenericJson::Array topics;
        if (const Json* t = log.get("topics"); t && t->is_list())
            for (const Json& e : *t->as_list()) topics.emplace_back(text_or(&e));
        o.insert("topics", std::move(topics));
        o.insert("data", text_or(log.get("data")));
        o.insert("blockNumber", qty(block.height));
        o.insert("blockHash", block.hash);
        o.insert("transactionHash", ec::hex_b256(tx.signed_tx.hash));
        o.insert("transactionIndex", qty(uint64_t(tx.index)));
        // Log indexes count through the whole block. If earlier transactions emitted one log,
        // first_log_index is 1 and this transaction's first log gets "0x1".
        o.insert("logIndex", qty(tx.first_log_index + pos));
        o.insert("removed", false);
        out.push_back(std::move(o));
        ++pos;
    }
    return out;
}

// Used by the receipt method; kept here with the other record readers.
GenericJson receipt_object(const BlockInfo& block, const EvmTx& tx) {
    const Json& r = tx.receipt;
    GenericJson o = GenericJson::object();
    o.insert("transactionHash", ec::hex_b256(tx.signed_tx.hash));
    o.insert("transactionIndex", qty(uint64_t(tx.index)));
    o.insert("blockHash", block.hash);
    o.insert("blockNumber", qty(block.height));
    o.insert("from", text_or(r.get("from")));
    o.insert("to", text_or_null(r.get("to")));
    o.insert("cumulativeGasUsed", qty(int_or_zero(r.get("cumulative_gas_used"))));
    o.insert("gasUsed", qty(int_or_zero(r.get("gas_used"))));
    o.insert("effectiveGasPrice", qty(u128_or_zero(r.get("effective_gas_price"))));
    o.insert("contractAddress", text_or_null(r.get("contract_address")));
    GenericJson::Array logs;
    // Built by log_objects, so a log looks the same inside a receipt and on its own.
    for (auto& l : log_objects(block, tx)) logs.push_back(std::move(l));
    o.insert("logs", std::move(logs));
    // Covers this receipt's logs only.
    o.insert("logsBloom", hex_bytes(bloom_of({&r})));
    o.insert("status", qty(int_or_zero(r.get("status"))));
    o.insert("type", qty(uint64_t(tx.signed_tx.tx_type)));
    return o;
}

}  // namespace kelvarin_evm_rpc::evm_rpc
