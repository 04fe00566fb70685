#include "kelvarin_dashboard/cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <map>
#include <system_error>

#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/store/chain_files.hpp"
#include "kelvarin_ui/about.hpp"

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

    // Verified chains of this rebuild, starting from the one served so far. A source whose store
    // tip is a block of one of them counts with that head without being loaded; one whose tip is
    // beyond has only its new blocks read and verified against it; any other is loaded and
    // verified whole, as the first time.
    std::vector<std::shared_ptr<const Json>> chains;
    if (previous) chains.push_back(previous->chain);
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
                auto fresh = kelvarin_core::store::load_blocks_dir(src.dir, i128(height_of(*chains[base])) + 1);
                if (fresh && !fresh->empty()) {
                    if (previous && chains[base] == previous->chain) {
                        previous.reset();
                        previous_entry.reset();
                    }
                    Json work = take(std::move(chains[base]));
                    bool ok = true;
                    for (const Json& block : *fresh)
                        if (!kelvarin_core::core::commit(work, block)) {
                            ok = false;
                            break;
                        }
                    if (ok && head_key(work) == tip) {
                        chains[base] = std::make_shared<const Json>(std::move(work));
                        verified.emplace_back(tip, src.node);
                        continue;
                    }
                    // Not an extension after all (a store that disagrees with what was verified):
                    // the base is given up and this source is loaded and verified whole below.
                    chains.erase(chains.begin() + std::ptrdiff_t(base));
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
    for (const auto& c : chains)
        if (c && head_key(*c) == *best) served = c;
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
        served = std::make_shared<const Json>(std::move(*loaded));
    }

    auto snap = std::make_shared<Snapshot>();
    snap->warnings = std::move(warnings);
    snap->chain = std::move(served);
    snap->source_node = verified[chosen].second;
    std::shared_ptr<const Snapshot> shared = std::move(snap);
    chains.clear();
    previous.reset();
    {
        std::lock_guard lock(cached_mu_);
        cached_ = std::make_pair(std::move(markers), shared);
    }
    mark_confirmed();
    return shared;
}

}  // namespace kelvarin_dashboard
