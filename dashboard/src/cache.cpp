#include "kelvarin_dashboard/cache.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <system_error>

#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/merkle.hpp"
#include "kelvarin_core/store/chain_files.hpp"
#include "kelvarin_ui/about.hpp"
#include "kelvarin_ui/kv.hpp"

namespace kelvarin_dashboard {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kChainFiles = {"chain.kv.sqlite3", "chain.kv.sqlite3-wal", "chain.json"};
constexpr size_t kReasonChars = 80;

FileMarker file_marker(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {-1, -1, -1};
    return {static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

bool readable_meta(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The first n characters (UTF-8 code points) of a text.
std::string first_chars(std::string_view text, size_t n) {
    size_t count = 0, i = 0;
    while (i < text.size()) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
        ++i;
    }
    return std::string(text.substr(0, i));
}

std::string str_or_empty(const Json* v) {
    return v && v->as_str() ? *v->as_str() : std::string();
}

using HeadKey = std::pair<uint64_t, std::string>;

HeadKey head_key(const Json& chain) {
    const Json* blocks = chain.get("blocks");
    const auto* list = blocks ? blocks->as_list() : nullptr;
    const uint64_t height = list ? list->size() : 0;
    if (list && !list->empty()) {
        if (const Json* h = list->back().get("hash"); h && h->as_str()) return {height, *h->as_str()};
    }
    const Json* genesis = chain.get("genesis");
    return {height, genesis ? str_or_empty(genesis->get("hash")) : std::string()};
}

}  // namespace

BlockBrief BlockBrief::of(const Json& block) {
    BlockBrief b;
    if (const Json* h = block.get("height"); h && h->as_int()) b.height = *h->as_int();
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const Json* v = block.get(key);
        return v && v->as_str() ? std::optional<std::string>(*v->as_str()) : std::nullopt;
    };
    b.hash = text("hash");
    b.parent_hash = text("parent_hash");
    b.tx_root = text("tx_root");
    b.state_root = text("state_root");
    if (const Json* t = block.get("transactions"); t && t->as_list()) b.transactions = t->as_list()->size();
    b.certificate_mode = "signed-quorum";
    if (const Json* cert = block.get("certificate")) {
        if (const auto* votes = cert->as_list()) {
            b.signatures = votes->size();
        } else if (cert->is_object()) {
            const Json* pre = cert->get("precommits");
            b.signatures = pre && pre->as_list() ? pre->as_list()->size() : 0;
            const Json* mode = cert->get("mode");
            b.certificate_mode = mode && mode->as_str() ? *mode->as_str() : "unknown";
        }
    }
    return b;
}

namespace {

// The 32 bytes of a 64-character lowercase hex id; none for any other text.
std::optional<ChainIndex::Digest> digest_of(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    ChainIndex::Digest d{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < 32; ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[i] = uint8_t(hi * 16 + lo);
    }
    return d;
}

constexpr std::array<std::string_view, 3> kStubKeys = {"hash", "height", "state_root"};

Json stub_of(const Json& block) {
    kelvarin_core::json::Object kept;
    for (auto key : kStubKeys)
        if (const Json* v = block.get(key)) kept.emplace(std::string(key), *v);
    return Json(std::move(kept));
}

// Replaces every whole block but the newest few with its stub; the blocks below the first stub
// met are stubs already.
void retire_old_blocks(Json& chain) {
    Json* blocks = chain.get_mut("blocks");
    if (!blocks || !blocks->as_list()) return;
    auto& list = *blocks->as_list_mut();
    for (size_t i = list.size() > kWholeBlocks ? list.size() - kWholeBlocks : 0; i-- > 0;) {
        if (is_stub(list[i])) break;
        list[i] = stub_of(list[i]);
    }
}

std::shared_ptr<ChainIndex> index_all(const Json& chain) {
    auto index = std::make_shared<ChainIndex>();
    if (const Json* blocks = chain.get("blocks"); blocks && blocks->as_list())
        for (const Json& block : *blocks->as_list()) index->add(block);
    return index;
}

}  // namespace

bool is_stub(const Json& block) {
    const auto* o = block.as_object();
    if (!o || o->size() > kStubKeys.size() || !o->contains("hash")) return false;
    for (const auto& [k, v] : *o)
        if (std::find(kStubKeys.begin(), kStubKeys.end(), k) == kStubKeys.end()) return false;
    return true;
}

size_t ChainIndex::DigestHash::operator()(const Digest& d) const {
    size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

void ChainIndex::add(const Json& block) {
    std::unique_lock lock(mu_);
    const uint64_t height = briefs_.size() + 1;
    briefs_.push_back(BlockBrief::of(block));
    if (const auto& hash = briefs_.back().hash)
        if (auto d = digest_of(*hash)) blocks_.try_emplace(*d, height);
    uint64_t total = tx_total_.empty() ? 0 : tx_total_.back();
    if (const Json* txs = block.get("transactions"); txs && txs->as_list()) {
        const auto& list = *txs->as_list();
        total += list.size();
        for (size_t i = 0; i < list.size(); ++i) {
            if (auto d = digest_of(kelvarin_core::json::digest(list[i]))) txs_[*d] = {height, i};
            for (const char* key : {"sender", "recipient"}) {
                const Json* who = list[i].get(key);
                if (!who || !who->as_str()) continue;
                auto& heights = addresses_[*who->as_str()];
                if (heights.empty() || heights.back() != height) heights.push_back(height);
            }
        }
    }
    tx_total_.push_back(total);
}

uint64_t ChainIndex::size() const {
    std::shared_lock lock(mu_);
    return briefs_.size();
}

uint64_t ChainIndex::txs_through(uint64_t height) const {
    std::shared_lock lock(mu_);
    if (height == 0 || tx_total_.empty()) return 0;
    return tx_total_[std::min<uint64_t>(height, tx_total_.size()) - 1];
}

std::optional<BlockBrief> ChainIndex::brief(uint64_t height) const {
    std::shared_lock lock(mu_);
    if (height == 0 || height > briefs_.size()) return std::nullopt;
    return briefs_[height - 1];
}

std::optional<uint64_t> ChainIndex::block_height(std::string_view hash, uint64_t max_height) const {
    auto d = digest_of(hash);
    if (!d) return std::nullopt;
    std::shared_lock lock(mu_);
    auto it = blocks_.find(*d);
    if (it == blocks_.end() || it->second > max_height) return std::nullopt;
    return it->second;
}

std::optional<std::pair<uint64_t, size_t>> ChainIndex::tx_at(std::string_view id, uint64_t max_height) const {
    auto d = digest_of(id);
    if (!d) return std::nullopt;
    std::shared_lock lock(mu_);
    auto it = txs_.find(*d);
    if (it == txs_.end() || it->second.first > max_height) return std::nullopt;
    return it->second;
}

std::vector<uint64_t> ChainIndex::heights_of(std::string_view address, uint64_t max_height) const {
    std::shared_lock lock(mu_);
    std::vector<uint64_t> out;
    auto it = addresses_.find(std::string(address));
    if (it == addresses_.end()) return out;
    for (auto h = it->second.rbegin(); h != it->second.rend(); ++h)
        if (*h <= max_height) out.push_back(*h);
    return out;
}

std::shared_ptr<const Json> Snapshot::stored_block(uint64_t height) const {
    const Json* blocks = chain ? chain->get("blocks") : nullptr;
    if (store_dir.empty() || !blocks || !blocks->as_list() || height == 0 || height > blocks->as_list()->size())
        return nullptr;
    const Json* want = (*blocks->as_list())[height - 1].get("hash");
    kelvarin_ui::kv::KVReader reader(store_dir);
    auto block = reader.block(int64_t(height));
    if (!block || !want) return nullptr;
    const Json* got = block->get("hash");
    // The stub's hash and the indexed header were verified with the chain; a store that changed
    // under them (header, certificate or transactions) is not served.
    if (!got || !(*got == *want)) return nullptr;
    const auto verified = index ? index->brief(height) : std::nullopt;
    const BlockBrief stored = BlockBrief::of(*block);
    if (!verified || stored.height != verified->height || stored.parent_hash != verified->parent_hash ||
        stored.tx_root != verified->tx_root || stored.state_root != verified->state_root ||
        stored.transactions != verified->transactions || stored.signatures != verified->signatures ||
        stored.certificate_mode != verified->certificate_mode)
        return nullptr;
    const Json* txs = block->get("transactions");
    auto root = kelvarin_core::merkle::merkle_root(txs && txs->as_list() ? *txs->as_list() : kelvarin_core::json::List{});
    if (!root || !stored.tx_root || *root != *stored.tx_root) return nullptr;
    return std::make_shared<const Json>(std::move(*block));
}

DErr api_err(uint16_t status, std::string_view message) { return ApiError{status, std::string(message)}; }
DErr value_error() { return TypedError{std::string(kValueError)}; }

VerifiedCache::VerifiedCache(fs::path home, std::optional<std::string> genesis_hash, unsigned validator_count)
    : home_(std::move(home)), genesis_hash_(std::move(genesis_hash)), validator_count_(validator_count) {}

std::vector<Source> VerifiedCache::sources() const {
    if (validator_count_ == 0) return {Source{0, home_}};
    std::vector<Source> out;
    out.reserve(validator_count_);
    for (unsigned i = 0; i < validator_count_; ++i) out.push_back({i, home_ / ("node" + std::to_string(i))});
    return out;
}

SourceMarker VerifiedCache::marker(const fs::path& dir) {
    SourceMarker m;
    for (size_t k = 0; k < kChainFiles.size(); ++k) m.files[k] = file_marker(dir / kChainFiles[k]);
    if (m.files[0][0] != -1)
        if (auto tip = kelvarin_core::store::load_tip_dir(dir)) {
            m.tip_height = tip->height;
            m.tip_hash = tip->hash.value_or("");
        }
    return m;
}

void VerifiedCache::mark_confirmed() {
    const int64_t now = kelvarin_ui::about::now_unix();
    std::lock_guard lock(confirmed_mu_);
    last_confirmed_ = now;
}

int64_t VerifiedCache::last_confirmed() const {
    std::lock_guard lock(confirmed_mu_);
    return last_confirmed_;
}

std::expected<std::shared_ptr<const Snapshot>, DErr> VerifiedCache::read() {
    const auto srcs = sources();
    MarkerSet markers;
    markers.reserve(srcs.size());
    for (const auto& s : srcs) markers.push_back(marker(s.dir));
    if (auto snap = hit(markers, nullptr)) return snap;
    return rebuild(srcs);
}

std::shared_ptr<const Snapshot> VerifiedCache::hit(const MarkerSet& markers, std::optional<Entry>* stale) {
    std::shared_ptr<const Snapshot> snap;
    {
        std::lock_guard lock(cached_mu_);
        if (cached_ && cached_->first == markers)
            snap = cached_->second;
        else if (stale)
            *stale = std::exchange(cached_, std::nullopt);
    }
    if (snap) mark_confirmed();
    return snap;
}

namespace {

uint64_t height_of(const Json& chain) {
    const Json* blocks = chain.get("blocks");
    return blocks && blocks->as_list() ? blocks->as_list()->size() : 0;
}

// True when the chain holds the block (height, hash) or, at height 0, has that genesis hash.
bool holds_head(const Json& chain, const HeadKey& key) {
    const Json* blocks = chain.get("blocks");
    const auto* list = blocks ? blocks->as_list() : nullptr;
    if (key.first == 0) {
        const Json* genesis = chain.get("genesis");
        return (genesis ? str_or_empty(genesis->get("hash")) : std::string()) == key.second;
    }
    if (!list || key.first > list->size()) return false;
    const Json* h = (*list)[key.first - 1].get("hash");
    return h && h->as_str() && *h->as_str() == key.second;
}

// A source loaded and verified whole: its chain, or the warning that says why not.
struct WholeLoad {
    std::optional<Json> chain;
    std::string warning;
    uint64_t verified_once = 0;  // 1 when a whole replay ran
};

WholeLoad load_whole(const Source& src, const std::optional<std::string>& genesis_hash) {
    const std::string tag = "node" + std::to_string(src.node) + ": ";
    WholeLoad out;
    auto loaded = kelvarin_core::store::load_chain_dir(src.dir);
    if (!loaded) {
        const fs::path store = src.dir / kChainFiles[0];
        if (!readable_meta(store) && !readable_meta(src.dir / kChainFiles[2]))
            out.warning = tag + "FileNotFoundError: [Errno 2] No such file or directory: '" + store.string() + "'";
        else
            out.warning = tag + "ValueError: " + first_chars(loaded.error().message, kReasonChars);
        return out;
    }
    if (genesis_hash) {
        const Json* genesis = loaded->get("genesis");
        if ((genesis ? str_or_empty(genesis->get("hash")) : std::string()) != *genesis_hash) {
            out.warning = tag + "ValueError: genesis hash mismatch";
            return out;
        }
    }
    out.verified_once = 1;
    if (auto ok = kelvarin_core::core::verify_chain(*loaded); !ok) {
        out.warning = tag + "Reject: " + first_chars(ok.error().message, kReasonChars);
        return out;
    }
    out.chain = std::move(*loaded);
    return out;
}

// The chain document for changing: moved out when this was its last holder, else copied.
Json take(std::shared_ptr<const Json> chain) {
    if (chain.use_count() == 1) return std::move(const_cast<Json&>(*chain));
    return *chain;
}

}  // namespace

std::expected<std::shared_ptr<const Snapshot>, DErr> VerifiedCache::rebuild(const std::vector<Source>& srcs) {
    std::lock_guard one_at_a_time(rebuild_mu_);
    // The markers are taken again now: a rebuild that finished while this request waited has
    // most likely produced what it would build.
    MarkerSet markers;
    markers.reserve(srcs.size());
    for (const auto& s : srcs) markers.push_back(marker(s.dir));
    // The entry leaves the cache while this rebuild runs, so that the chain it serves can be
    // extended in place once no request holds it any more; a failed rebuild puts it back.
    std::optional<Entry> previous_entry;
    if (auto snap = hit(markers, &previous_entry)) return snap;
    std::shared_ptr<const Snapshot> previous = previous_entry ? previous_entry->second : nullptr;
    auto restore = [&] {
        std::lock_guard lock(cached_mu_);
        if (!cached_ && previous_entry && previous_entry->second) cached_ = std::move(previous_entry);
    };
    source_states_.resize(srcs.size());
    ++rebuilds_;
    const uint64_t whole_before = whole_verifications_.load();
    uint64_t blocks_read = 0;

    // Verified chains of this rebuild, starting from the one served so far. A source whose store
    // tip is a block of one of them counts with that head without being loaded; one whose tip is
    // beyond has only its new blocks read and verified against it; any other is loaded and
    // verified whole, as the first time.
    std::vector<std::shared_ptr<const Json>> chains;
    // The index of each chain held, grown with it.
    std::vector<std::shared_ptr<ChainIndex>> indexes;
    if (previous) {
        chains.push_back(previous->chain);
        indexes.push_back(previous->index ? std::const_pointer_cast<ChainIndex>(previous->index)
                                          : index_all(*previous->chain));
    }
    std::vector<std::string> warnings;
    std::vector<std::pair<HeadKey, unsigned>> verified;
    // The first source never verified whole is loaded and replayed ahead, while the others are
    // looked at; a source never verified whole whose store tip is a block of a chain verified in
    // this rebuild counts with that head and is not replayed again (validators that agree, the
    // usual case, cost one replay, not one each). Any other is loaded and replayed in turn.
    std::vector<std::future<WholeLoad>> pending(srcs.size());
    for (size_t k = 0; k < srcs.size(); ++k)
        if (!source_states_[k].verified_whole) {
            try {
                pending[k] = std::async(std::launch::async, load_whole, srcs[k], genesis_hash_);
            } catch (const std::system_error&) {
                // Loaded in turn below instead.
            }
            break;
        }
    for (size_t k = 0; k < srcs.size(); ++k) {
        const auto& src = srcs[k];
        SourceState& known = source_states_[k];
        const SourceMarker& m = markers[k];
        // A tip held by a verified chain implies its genesis too: every block hash covers its parent's.
        if (!known.verified_whole && !pending[k].valid() && m.tip_height >= 0) {
            const HeadKey tip{uint64_t(m.tip_height), m.tip_hash};
            const bool held =
                std::any_of(chains.begin(), chains.end(), [&](const auto& c) { return holds_head(*c, tip); });
            if (held) {
                verified.emplace_back(tip, src.node);
                known = SourceState{true, m.files[2]};
                continue;
            }
        }
        if (known.verified_whole && m.tip_height >= 0 && m.files[2] == known.json_marker) {
            const HeadKey tip{uint64_t(m.tip_height), m.tip_hash};
            bool counted = false;
            for (const auto& c : chains)
                if (holds_head(*c, tip)) {
                    verified.emplace_back(tip, src.node);
                    counted = true;
                    break;
                }
            if (counted) continue;
            // Extend the longest verified chain below the tip with this store's newer blocks.
            size_t base = chains.size();
            for (size_t i = 0; i < chains.size(); ++i)
                if (height_of(*chains[i]) < tip.first && (base == chains.size() || height_of(*chains[i]) > height_of(*chains[base])))
                    base = i;
            if (base < chains.size()) {
                // The new blocks are read and verified one at a time, so that a long gap costs
                // one block's memory, not the gap's.
                kelvarin_ui::kv::KVReader reader(src.dir);
                const uint64_t from = height_of(*chains[base]) + 1;
                auto next = reader.block(int64_t(from));
                if (next) {
                    if (previous && chains[base] == previous->chain) {
                        previous.reset();
                        previous_entry.reset();
                    }
                    Json work = take(std::move(chains[base]));
                    const bool retire = readable_meta(src.dir / kChainFiles[0]);
                    bool ok = true;
                    for (uint64_t h = from; h <= tip.first; ++h) {
                        if (h > from) next = reader.block(int64_t(h));
                        if (!next || !kelvarin_core::core::commit(work, *next)) {
                            ok = false;
                            break;
                        }
                        indexes[base]->add(*next);
                        if (retire) retire_old_blocks(work);
                    }
                    blocks_read += tip.first - from + 1;
                    if (ok && head_key(work) == tip) {
                        chains[base] = std::make_shared<const Json>(std::move(work));
                        verified.emplace_back(tip, src.node);
                        continue;
                    }
                    // Not an extension after all (a store that disagrees with what was verified):
                    // the base is given up and this source is loaded and verified whole below.
                    chains.erase(chains.begin() + std::ptrdiff_t(base));
                    indexes.erase(indexes.begin() + std::ptrdiff_t(base));
                }
            }
        }
        known = SourceState{};
        WholeLoad whole = pending[k].valid() ? pending[k].get() : load_whole(src, genesis_hash_);
        whole_verifications_ += whole.verified_once;
        if (!whole.chain) {
            warnings.push_back(std::move(whole.warning));
            continue;
        }
        verified.emplace_back(head_key(*whole.chain), src.node);
        known = SourceState{readable_meta(src.dir / kChainFiles[0]), m.files[2]};
        indexes.push_back(index_all(*whole.chain));
        if (known.verified_whole) retire_old_blocks(*whole.chain);
        chains.push_back(std::make_shared<const Json>(std::move(*whole.chain)));
    }
    if (verified.empty()) {
        chains.clear();
        previous.reset();
        restore();
        return std::unexpected(api_err(503, kNoVerifiedChain));
    }

    std::map<HeadKey, size_t> counts;
    for (const auto& [key, node] : verified) ++counts[key];
    // Most copies, then greater height, then greatest hash: ascending walk, replace on >=.
    const HeadKey* best = nullptr;
    size_t best_count = 0;
    for (const auto& [key, count] : counts) {
        if (!best || std::pair(count, key.first) >= std::pair(best_count, best->first)) {
            best = &key;
            best_count = count;
        }
    }
    if (counts.size() > 1) warnings.emplace_back(kDisagreeWarning);
    size_t chosen = 0;
    while (verified[chosen].first != *best) ++chosen;

    std::shared_ptr<const Json> served;
    std::shared_ptr<const ChainIndex> served_index;
    for (size_t i = 0; i < chains.size(); ++i)
        if (chains[i] && head_key(*chains[i]) == *best) {
            served = chains[i];
            served_index = indexes[i];
        }
    if (!served) {
        // The most replicated head is below every chain held (most copies lag behind): the
        // first copy at that head is loaded and verified whole.
        fs::path dir;
        for (const auto& src : srcs)
            if (src.node == verified[chosen].second) dir = src.dir;
        auto loaded = kelvarin_core::store::load_chain_dir(dir);
        if (!loaded || !kelvarin_core::core::verify_chain(*loaded) || head_key(*loaded) != *best) {
            chains.clear();
            previous.reset();
            restore();
            return std::unexpected(api_err(503, kNoVerifiedChain));
        }
        served_index = index_all(*loaded);
        if (readable_meta(dir / kChainFiles[0])) retire_old_blocks(*loaded);
        served = std::make_shared<const Json>(std::move(*loaded));
    }
    // Retired blocks are read back from a store that holds the served head.
    fs::path store_dir;
    for (const auto& [key, node] : verified)
        if (key == *best && store_dir.empty())
            for (const auto& src : srcs)
                if (src.node == node && readable_meta(src.dir / kChainFiles[0])) store_dir = src.dir;

    auto snap = std::make_shared<Snapshot>();
    snap->warnings = std::move(warnings);
    snap->chain = std::move(served);
    snap->source_node = verified[chosen].second;
    snap->index = std::move(served_index);
    snap->store_dir = std::move(store_dir);
    std::shared_ptr<const Snapshot> shared = std::move(snap);
    chains.clear();
    previous.reset();
    // A chain loaded whole for its first verification, or a long run of new blocks, is now stubs:
    // their memory goes back to the system rather than staying resident as free heap.
    if (whole_verifications_.load() != whole_before || blocks_read > kWholeBlocks) ::malloc_trim(0);
    {
        std::lock_guard lock(cached_mu_);
        cached_ = std::make_pair(std::move(markers), shared);
    }
    mark_confirmed();
    return shared;
}

}  // namespace kelvarin_dashboard
