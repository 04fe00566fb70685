// Building a block proposal: the transactions applied in order to a copy of the chain's state.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/keccak.hpp"
#include "kelvarin_core/merkle.hpp"
#include "kelvarin_core/preverify.hpp"
#include "kelvarin_core/starkx.hpp"
#include "proposal_memo.hpp"

namespace kelvarin_core::core {

namespace {

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Canonical texts are ASCII: skip sixty-four, then eight such bytes at a time.
        if (i + 64 <= s.size()) {
            uint64_t w[8];
            std::memcpy(w, s.data() + i, 64);
            if (((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & 0x8080808080808080ULL) == 0) {
                i += 64;
                continue;
            }
        }
        if (uint64_t w; i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ULL) == 0)) {
            i += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

using HeaderParts = std::vector<std::pair<std::string, json::CanonPart>>;

// Header digests of recent blocks, keyed by a digest of everything their header text is made of:
// the other members' canonical texts and the transaction leaves, which fix the transactions'
// texts. Committing a block this process has already built or checked finds its hash here
// instead of hashing every transaction byte once more.
constexpr size_t HEADER_MEMO_CAPACITY = HEADER_MEMO_BLOCKS;
constexpr std::string_view HEADER_MEMO_TAG = "kelvarin-core header memo v1";

struct HeaderMemo {
    std::mutex mu;
    std::deque<std::pair<merkle::Digest, merkle::Digest>> entries;  // key, header digest
};

HeaderMemo& header_memo() {
    static HeaderMemo memo;
    return memo;
}

// True when `encoded` is exactly '[' + the spans' texts joined by ',' + ']', the one text the
// leaves (each over one span) then determine.
bool plain_list_encoding(std::string_view encoded, const std::vector<TxSpan>& spans) {
    if (encoded.size() < 2 || encoded.front() != '[' || encoded.back() != ']') return false;
    size_t at = 1;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) {
            if (encoded[at] != ',') return false;
            ++at;
        }
        if (spans[i].start != at || spans[i].end < at || spans[i].end > encoded.size() - 1) return false;
        at = spans[i].end;
    }
    return at == encoded.size() - 1;
}

void absorb_sized(keccak::Shake& h, std::string_view text) {
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(static_cast<uint64_t>(text.size()) >> (8 * i));
    h.absorb(len);
    h.absorb(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Every part but the raw transactions as (name, canonical text), then the leaves.
merkle::Digest header_memo_key(const HeaderParts& parts,
                               const std::vector<merkle::Digest>& leaves) {
    keccak::Shake h(136, 0x06);
    absorb_sized(h, HEADER_MEMO_TAG);
    std::string text;
    for (const auto& [name, part] : parts) {
        absorb_sized(h, name);
        text.clear();
        if (const auto* v = std::get_if<const Json*>(&part.part)) (*v)->write_canonical(text);
        else text = "raw";  // the transactions, which the leaves stand for
        absorb_sized(h, text);
    }
    absorb_sized(h, std::to_string(leaves.size()));
    for (const auto& l : leaves) h.absorb(l);
    merkle::Digest out;
    h.squeeze(out);
    return out;
}

std::optional<merkle::Digest> header_memo_find(const merkle::Digest& key) {
    auto& m = header_memo();
    std::lock_guard lock(m.mu);
    for (const auto& [k, d] : m.entries)
        if (k == key) return d;
    return std::nullopt;
}

void header_memo_store(const merkle::Digest& key, const merkle::Digest& digest) {
    auto& m = header_memo();
    std::lock_guard lock(m.mu);
    m.entries.emplace_back(key, digest);
    while (m.entries.size() > HEADER_MEMO_CAPACITY) m.entries.pop_front();
}

// The members of a block's header text, the transactions as their encoded list.
HeaderParts header_parts(const Json& chain_id, const Json& height, const Json& parent, std::string_view encoded,
                         const Json& tx_root, const Json& shard_roots, const Json& state_root,
                         const Json* receipts_root) {
    HeaderParts parts{
        {std::string(B_CHAIN_ID), json::CanonPart::value(chain_id)},
        {std::string(B_HEIGHT), json::CanonPart::value(height)},
        {std::string(B_PARENT_HASH), json::CanonPart::value(parent)},
        {std::string(B_TRANSACTIONS), json::CanonPart::raw(encoded)},
        {std::string(B_TX_ROOT), json::CanonPart::value(tx_root)},
        {std::string(B_SHARD_ROOTS), json::CanonPart::value(shard_roots)},
        {std::string(B_STATE_ROOT), json::CanonPart::value(state_root)},
    };
    if (receipts_root) parts.emplace_back(std::string(B_EVM_RECEIPTS_ROOT), json::CanonPart::value(*receipts_root));
    return parts;
}

Result<EncodedTxs> capped_encoding(const json::List& txs) {
    if (txs.size() > MAX_BLOCK_TXS) return err(E_TX_CAP);
    auto enc = encode_tx_list(txs);
    if (enc.bytes.size() > MAX_BLOCK_TX_BYTES) return err(E_BYTES_CAP);
    return enc;
}

}  // namespace

void forget_proposals() {
    {
        auto& m = header_memo();
        std::lock_guard lock(m.mu);
        m.entries.clear();
    }
    auto& memo = proposal_memo();
    std::lock_guard lock(memo.mutex);
    memo.entries.clear();
}

std::string state_root(const Json& state) { return json::digest(state); }

Result<ProposalWithReceipts> proposal_full(const Json& chain, json::List txs, std::string_view encoded,
                                           const std::vector<TxSpan>& spans) {
    static const json::List no_blocks;
    const Json* blocks_member = chain.get(C_BLOCKS);
    const json::List& blocks = blocks_member && blocks_member->is_list() ? *blocks_member->as_list() : no_blocks;
    const Json* genesis = chain.get(C_GENESIS);
    const std::string genesis_hash = genesis ? text_of(*genesis, G_HASH) : std::string();
    const i128 height = static_cast<i128>(blocks.size()) + 1;
    const Json* state = chain.get(C_STATE);
    Json working = state ? *state : Json();

    if (auto ok = starkx::maybe_activate(working, chain, height); !ok) return std::unexpected(ok.error());
    // Only warms the verification cache; the dispatcher below decides. The transaction leaves of
    // the tx root are independent of the state, so the same workers hash them.
    // Four leaves a task, through the four-way Keccak.
    std::vector<merkle::Digest> tx_leaves(spans.size());
    std::vector<std::string_view> tx_texts;
    tx_texts.reserve(spans.size());
    for (const auto& sp : spans) tx_texts.push_back(encoded.substr(sp.start, sp.end - sp.start));
    preverify_with_tasks(working, txs, verify_threads(), (spans.size() + 3) / 4, [&](size_t i) {
        const size_t first = 4 * i, n = std::min<size_t>(4, spans.size() - first);
        merkle::leaf_hashes_canonical(std::span(tx_texts).subspan(first, n), std::span(tx_leaves).subspan(first, n));
    });

    auto evm_on = evm_contract::evm_enabled(working);
    if (!evm_on) return std::unexpected(evm_on.error());
    // With the EVM on, the block's EVM transactions fill one context, whose receipts give the
    // block's receipts root.
    std::optional<evm_contract::EvmBlockCtx> evm_ctx;
    if (*evm_on) {
        auto built = evm_contract::EvmBlockCtx::from_chain(chain);
        if (!built) return std::unexpected(built.error());
        evm_ctx = std::move(*built);
    }
    evm_contract::EvmBlockCtx* ctx = evm_ctx ? &*evm_ctx : nullptr;

    for (const auto& tx : txs)
        if (auto ok = apply_tx_with_ctx(working, tx, height, genesis_hash, ctx); !ok)
            return std::unexpected(ok.error());
    std::vector<Json> receipts = evm_ctx ? std::move(evm_ctx->receipts) : std::vector<Json>{};

    std::string parent = genesis_hash;
    if (!blocks.empty()) parent = text_of(blocks.back(), B_HASH);

    // The same root merkle_root_canonical gives over the spans' texts.
    if (tx_leaves.size() > merkle::MAX_ITEMS) return err(merkle::INVALID_INPUTS);
    const std::string tx_root = merkle::merkle_root_from_leaves(tx_leaves);

    // The state root (one digest over the whole state text) runs beside the chunks of partition
    // leaves on the same workers; both only read the post-state.
    // The partitions ask for workers twice (leaves, then the Merkle blocks of large partitions);
    // the state root joins the first batch.
    std::optional<std::string> state_root_text;
    bool state_root_pending = true;
    auto roots = merkle::partition_roots(
        working, STATE_PARTITIONS, [&](size_t count, const std::function<void(size_t)>& task) {
            const size_t extra = std::exchange(state_root_pending, false) ? 1 : 0;
            run_tasks(count + extra, verify_threads(), [&](size_t i) {
                if (i < extra)
                    state_root_text = state_root(working);
                else
                    task(i - extra);
            });
        });
    if (!roots) return std::unexpected(roots.error());
    if (!state_root_text) state_root_text = state_root(working);
    json::List shard_list;
    for (auto& r : *roots) shard_list.emplace_back(std::move(r));

    const Json chain_id(CHAIN_ID), height_v(height), parent_v(parent), tx_root_v(tx_root),
        shard_roots_v(std::move(shard_list)), state_root_v(std::move(*state_root_text));
    std::optional<Json> receipts_root_v;
    if (*evm_on) {
        auto r = merkle::merkle_root(receipts);
        if (!r) return std::unexpected(r.error());
        receipts_root_v = Json(std::move(*r));
    }

    if (!valid_utf8(encoded)) return err(E_TX_ENCODING);

    auto parts = header_parts(chain_id, height_v, parent_v, encoded, tx_root_v, shard_roots_v, state_root_v,
                              receipts_root_v ? &*receipts_root_v : nullptr);
    std::optional<merkle::Digest> memo_key;
    std::optional<std::array<uint8_t, 32>> header_digest;
    if (plain_list_encoding(encoded, spans)) {
        memo_key = header_memo_key(parts, tx_leaves);
        header_digest = header_memo_find(*memo_key);
    }
    if (!header_digest) {
        header_digest = json::sha3_256_canonical_object_parts(std::move(parts));
        if (!header_digest) return err(E_HEADER_KEYS);
        if (memo_key) header_memo_store(*memo_key, *header_digest);
    }

    json::Object block;
    block.emplace(B_CHAIN_ID, chain_id);
    block.emplace(B_HEIGHT, height_v);
    block.emplace(B_PARENT_HASH, parent_v);
    block.emplace(B_TRANSACTIONS, Json(std::move(txs)));
    block.emplace(B_TX_ROOT, tx_root_v);
    block.emplace(B_SHARD_ROOTS, shard_roots_v);
    block.emplace(B_STATE_ROOT, state_root_v);
    if (receipts_root_v) block.emplace(B_EVM_RECEIPTS_ROOT, *receipts_root_v);
    block.emplace(B_HASH, Json(hex::encode(*header_digest)));
    return ProposalWithReceipts{Json(std::move(block)), std::move(working), std::move(receipts)};
}

void remember_block_header(const Json& block) {
    const Json* txs = block.get(B_TRANSACTIONS);
    if (!txs || !txs->is_list()) return;
    const json::List& list = *txs->as_list();
    if (list.size() > MAX_BLOCK_TXS || list.size() > merkle::MAX_ITEMS) return;
    const EncodedTxs enc = encode_tx_list(list);
    if (enc.bytes.size() > MAX_BLOCK_TX_BYTES || !valid_utf8(enc.bytes)) return;
    const Json *chain_id = block.get(B_CHAIN_ID), *height = block.get(B_HEIGHT), *parent = block.get(B_PARENT_HASH),
               *tx_root = block.get(B_TX_ROOT), *shard_roots = block.get(B_SHARD_ROOTS),
               *state_root = block.get(B_STATE_ROOT);
    if (!chain_id || !height || !parent || !tx_root || !shard_roots || !state_root) return;
    std::vector<std::string_view> texts;
    texts.reserve(enc.spans.size());
    for (const auto& sp : enc.spans) texts.push_back(std::string_view(enc.bytes).substr(sp.start, sp.end - sp.start));
    std::vector<merkle::Digest> leaves(texts.size());
    merkle::leaf_hashes_canonical(texts, leaves);
    auto parts = header_parts(*chain_id, *height, *parent, enc.bytes, *tx_root, *shard_roots, *state_root,
                              block.get(B_EVM_RECEIPTS_ROOT));
    const merkle::Digest key = header_memo_key(parts, leaves);
    if (header_memo_find(key)) return;
    if (auto digest = json::sha3_256_canonical_object_parts(std::move(parts))) header_memo_store(key, *digest);
}

namespace {

Result<ProposalResult> proposal_memoized(const Json& chain, json::List txs, bool remember) {
    auto enc = capped_encoding(txs);
    if (!enc) return std::unexpected(enc.error());

    std::optional<ProposalMemoKey> key;
    if (proposal_memo_enabled()) key = memo_key(chain, enc->bytes);
    if (key)
        if (auto hit = memo_lookup(*key, *chain.get(C_STATE))) return std::move(*hit);

    auto built = proposal_full(chain, std::move(txs), enc->bytes, enc->spans);
    if (!built) return std::unexpected(built.error());
    ProposalResult result{std::move(built->block), std::move(built->post_state)};
    if (key && remember) memo_store(std::move(*key), *chain.get(C_STATE), result);
    return result;
}

}  // namespace

Result<ProposalResult> proposal_owned(const Json& chain, json::List txs) {
    return proposal_memoized(chain, std::move(txs), true);
}

Result<ProposalResult> proposal_for_commit(const Json& chain, json::List txs) {
    return proposal_memoized(chain, std::move(txs), false);
}

Result<ProposalResult> proposal(const Json& chain, const json::List& txs) { return proposal_owned(chain, txs); }

Result<ProposalWithReceipts> proposal_with_receipts(const Json& chain, const json::List& txs) {
    auto enc = capped_encoding(txs);
    if (!enc) return std::unexpected(enc.error());
    return proposal_full(chain, txs, enc->bytes, enc->spans);
}

}  // namespace kelvarin_core::core
