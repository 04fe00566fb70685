// Block and transaction views, and inclusion proofs of one transaction.
#include <charconv>

#include "kelvarin_dashboard/dashboard.hpp"
#include "kelvarin_ui/jsutil.hpp"
#include "kelvarin_ui/merkle.hpp"

namespace kelvarin_dashboard {

namespace {

constexpr std::string_view kBlockNotFound = "block not found";
constexpr std::string_view kInvalidBlockId = "invalid block identifier";
constexpr std::string_view kInvalidTxHash = "invalid transaction hash";
constexpr std::string_view kTxNotFound = "transaction not found";
constexpr std::string_view kInvalidWallet = "invalid ZUQ wallet address";
constexpr std::string_view kInvalidProofRoute = "invalid proof route";
constexpr std::string_view kProofNotFound = "proof item not found";
constexpr std::string_view kHistoryNote = "verified confirmed history, newest first";
constexpr size_t kHistoryLimit = 50;

using kelvarin_ui::jsutil::int_value;

Value str_or_null(const Json& obj, std::string_view key) {
    auto s = get_str(obj, key);
    return s ? Value(std::move(*s)) : Value();
}

// The fallback stands in for an absent key alone; a member that is present is converted whatever
// its type.
Value member_or(const Json& obj, std::string_view key, Value fallback) {
    const Json* m = obj.get(key);
    return m ? j2v(*m) : fallback;
}

// The pointer refers into the block, so the block must outlive its use. Null means that
// "transactions" is absent or not a list, which callers have to test.
const List* txs_of(const Json& block) {
    const Json* t = block.get("transactions");
    return t ? t->as_list() : nullptr;
}

size_t tx_count(const Json& block) {
    const List* l = txs_of(block);
    return l ? l->size() : 0;
}

i128 height_of(const Json& block) {
    const Json* h = block.get("height");
    return h && h->as_int() ? *h->as_int() : 0;
}

// An empty text is refused explicitly, because the loop alone would accept it.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The whole text must be consumed and must fit: "12x" and 18446744073709551616, one past the
// largest value, both give nothing.
std::optional<uint64_t> parse_u64(std::string_view s) {
    uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return n;
}

// The proof of position `index` in the block and its check against the block's tx_root.
DResult<std::pair<Json, bool>> proof_of(const Json& block, size_t index) {
    // The list is dereferenced untested, so a caller must first make sure that it exists and that
    // index is within it, as route_tx and route_proof do.
    const List& txs = *txs_of(block);
    auto proof = kelvarin_ui::merkle::inclusion_proof(txs, static_cast<i128>(index));
    if (!proof) return std::unexpected(value_error());
    // A failed check is not an error: the flag travels with the proof and the routes report it to
    // the client.
    const bool ok = kelvarin_ui::merkle::verify_inclusion(txs[index], *proof, get_str(block, "tx_root").value_or(""));
    return std::pair(std::move(*proof), ok);
}

}  // namespace

Value brief_value(const BlockBrief& b) {
    auto text = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
    Value o = Value::object();
    o.insert("height", int_value(b.height));
    o.insert("hash", text(b.hash));
    o.insert("parent_hash", text(b.parent_hash));
    o.insert("tx_root", text(b.tx_root));
    o.insert("state_root", text(b.state_root));
    o.insert("transactions", b.transactions);
    o.insert("signatures", b.signatures);
    o.insert("certificate_mode", b.certificate_mode);
    return o;
}

Value brief_block(const Json& block) { return brief_value(BlockBrief::of(block)); }

Value brief_tx(const Json& tx, i128 height, size_t index) {
    Value o = Value::object();
    // The hash is computed from the transaction's content, not taken from a field in it.
    o.insert("hash", kelvarin_core::json::digest(tx));
    o.insert("height", int_value(height));
    o.insert("index", uint64_t(index));
    o.insert("kind", member_or(tx, "kind", "unknown"));
    for (const char* k : {"sender", "recipient", "amount", "fee"}) o.insert(k, member_or(tx, k, Value()));
    return o;
}

// Pages run from the newest block down, using the index briefs without reading whole blocks. At
// height 45 with limit 20, page 2 has end 25 and start 5, so it lists blocks 25 down to 6.
DResult<Value> route_blocks(const ReadView& view, const Query& query) {
    auto limit = bounded(query, "limit", 20, 100);
    if (!limit) return std::unexpected(limit.error());
    auto page = bounded(query, "page", 1, 1000000);
    if (!page) return std::unexpected(page.error());
    const int64_t n = static_cast<int64_t>(view.height());
    // The clamp to 0 makes a page past the oldest block an empty list rather than an error, and
    // the bounds on page and limit keep the product far inside 64 bits.
    const int64_t end = std::max<int64_t>(0, n - (*page - 1) * *limit);
    const int64_t start = std::max<int64_t>(0, end - *limit);
    Value::Array items;
    for (int64_t k = end; k > start; --k) {
        auto brief = view.index().brief(uint64_t(k));
        if (!brief) return std::unexpected(value_error());
        items.push_back(brief_value(*brief));
    }
    Value o = Value::object();
    o.insert("total", n);
    o.insert("page", *page);
    o.insert("limit", *limit);
    o.insert("items", std::move(items));
    return o;
}

DResult<Value> route_block(const ReadView& view, std::string_view ident) {
    if (ident.empty()) return std::unexpected(api_err(400, kInvalidBlockId));
    uint64_t at = 0;
    if (all_digits(ident)) {
        auto n = parse_u64(ident);
        // A number too large for 64 bits is answered with 400, while one that parses but lies
        // outside the chain gets 404.
        if (!n) return std::unexpected(api_err(400, kBlockNotFound));
        // Heights start at 1, so block 0 is not found.
        if (*n < 1 || *n > view.height()) return std::unexpected(api_err(404, kBlockNotFound));
        at = *n;
    } else if (is_hex64(ident)) {
        // The index can be extended for a newer snapshot while this view still uses it, so the
        // lookup is capped at the view's own height.
        auto h = view.index().block_height(ident, view.height());
        if (!h) return std::unexpected(api_err(404, kBlockNotFound));
        at = *h;
    } else {
        return std::unexpected(api_err(400, kInvalidBlockId));
    }
    auto whole = view.block(at);
    if (!whole) return std::unexpected(whole.error());
    const Json* found = whole->get();
    Value o = brief_block(*found);
    o.insert("shard_roots", member_or(*found, "shard_roots", Value(Value::Array{})));
    Value::Array txs;
    if (const List* l = txs_of(*found))
        for (size_t i = 0; i < l->size(); ++i) txs.push_back(brief_tx((*l)[i], height_of(*found), i));
    o.insert("txs", std::move(txs));
    return o;
}

// Pages through transactions newest first across block borders. If the newest blocks hold 10, 5
// and 8 transactions, page 4 with limit 4 skips 12: the first block uses up 10, the second skips 2
// and gives 3, and the third gives 1.
DResult<Value> route_transactions(const ReadView& view, const Query& query) {
    auto limit = bounded(query, "limit", 25, 100);
    if (!limit) return std::unexpected(limit.error());
    auto page = bounded(query, "page", 1, 1000000);
    if (!page) return std::unexpected(page.error());
    // Counted up to this view's height, so the total matches the blocks listed even if the index
    // has grown since.
    const uint64_t total = view.index().txs_through(view.height());
    uint64_t skip = uint64_t(*page - 1) * uint64_t(*limit);
    Value::Array items;
    // Whole blocks are fetched only for the page itself; the skipped ones are counted from the index.
    for (uint64_t h = view.height(); h > 0 && items.size() < size_t(*limit); --h) {
        auto brief = view.index().brief(h);
        if (!brief) return std::unexpected(value_error());
        // Using >= also passes over an empty block when nothing is left to skip, so it is not
        // fetched.
        if (skip >= brief->transactions) {
            skip -= brief->transactions;
            continue;
        }
        auto whole = view.block(h);
        if (!whole) return std::unexpected(whole.error());
        const List* txs = txs_of(**whole);
        if (!txs) continue;
        // k is one past the position being listed, which lets the unsigned counter run down to 0
        // without wrapping. The min keeps the subtraction from wrapping if the block holds fewer
        // transactions than expected.
        for (size_t k = txs->size() - std::min<uint64_t>(skip, txs->size()); k > 0 && items.size() < size_t(*limit); --k)
            items.push_back(brief_tx((*txs)[k - 1], height_of(**whole), k - 1));
        // The skip is used up within the first block listed; older blocks start from their last
        // transaction.
        skip = 0;
    }
    Value o = Value::object();
    o.insert("page", *page);
    o.insert("limit", *limit);
    o.insert("total", total);
    o.insert("items", std::move(items));
    return o;
}

DResult<Value> route_tx(const ReadView& view, std::string_view path) {
    // The length is tested first: 8 leading characters plus 64 of hash make 72, so substr(8) stays
    // within the text.
    if (path.size() != 72 || !is_hex64(path.substr(8))) return std::unexpected(api_err(400, kInvalidTxHash));
    const std::string_view hash = path.substr(8);
    const auto at = view.index().tx_at(hash, view.height());
    if (!at) return std::unexpected(api_err(404, kTxNotFound));
    auto whole = view.block(at->first);
    if (!whole) return std::unexpected(whole.error());
    const Json& block = **whole;
    const List* txs = txs_of(block);
    const size_t i = at->second;
    // The index and the block read back must agree on the transaction.
    if (!txs || i >= txs->size() || kelvarin_core::json::digest((*txs)[i]) != hash)
        return std::unexpected(value_error());
    // The check above has already established what proof_of needs: a list that exists and a
    // position inside it.
    auto proof = proof_of(block, i);
    if (!proof) return std::unexpected(proof.error());
    Value o = brief_tx((*txs)[i], height_of(block), i);
    o.insert("proof", j2v(proof->first));
    o.insert("proof_verified", proof->second);
    o.insert("raw", j2v((*txs)[i]));
    o.insert("block_hash", str_or_null(block, "hash"));
    return o;
}

// Walks the address's blocks newest first, and the transactions in each from last to first, until
// 50 items are collected. An address without history gets an empty list, not an error.
DResult<Value> route_wallet_history(const ReadView& view, std::string_view address) {
    if (!is_addr(address)) return std::unexpected(api_err(400, kInvalidWallet));
    Value::Array items;
    // Only the blocks the index names for this address are read.
    for (const uint64_t h : view.index().heights_of(address, view.height())) {
        // Tested before the fetch, so that no further block is read once the list is full.
        if (items.size() >= kHistoryLimit) break;
        auto whole = view.block(h);
        if (!whole) return std::unexpected(whole.error());
        const List* txs = txs_of(**whole);
        if (!txs) continue;
        for (size_t k = txs->size(); k > 0 && items.size() < kHistoryLimit; --k) {
            const Json& tx = (*txs)[k - 1];
            // One test covers both roles, so a transfer from an address to itself is listed once.
            // An absent sender or recipient gives an empty optional, which equals no address.
            if (get_str(tx, "sender") == address || get_str(tx, "recipient") == address)
                items.push_back(brief_tx(tx, height_of(**whole), k - 1));
        }
    }
    Value o = Value::object();
    o.insert("address", std::string(address));
    o.insert("items", std::move(items));
    o.insert("limit", uint64_t(kHistoryLimit));
    o.insert("note", std::string(kHistoryNote));
    return o;
}

// Expects a path such as /api/proof/12/0, which means block 12 and its first transaction. The
// leading slash makes the first of the five pieces empty, and a trailing slash would add a sixth
// and be refused.
DResult<Value> route_proof(const ReadView& view, std::string_view path) {
    std::vector<std::string_view> pieces;
    size_t from = 0;
    while (true) {
        const size_t slash = path.find('/', from);
        pieces.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    if (pieces.size() != 5 || !pieces[0].empty() || pieces[1] != "api" || pieces[2] != "proof" ||
        !all_digits(pieces[3]) || !all_digits(pieces[4]))
        return std::unexpected(api_err(400, kInvalidProofRoute));
    const auto height = parse_u64(pieces[3]);
    const auto pos = parse_u64(pieces[4]);
    // The digits were checked above, so this fails just for numbers beyond 64 bits.
    if (!height || !pos) return std::unexpected(api_err(400, kInvalidProofRoute));
    if (*height < 1 || *height > view.height()) return std::unexpected(api_err(404, kProofNotFound));
    auto whole = view.block(*height);
    if (!whole) return std::unexpected(whole.error());
    const Json& block = **whole;
    const List* txs = txs_of(block);
    // Positions count from 0, so a position equal to the list's size is already outside.
    if (!txs || *pos >= txs->size()) return std::unexpected(api_err(404, kProofNotFound));
    auto proof = proof_of(block, size_t(*pos));
    if (!proof) return std::unexpected(proof.error());
    const Json& tx = (*txs)[*pos];
    Value o = Value::object();
    o.insert("transaction", j2v(tx));
    o.insert("tx_hash", kelvarin_core::json::digest(tx));
    o.insert("root", str_or_null(block, "tx_root"));
    o.insert("proof", j2v(proof->first));
    o.insert("verified", proof->second);
    o.insert("zero_knowledge", false);
    return o;
}

}  // namespace kelvarin_dashboard
