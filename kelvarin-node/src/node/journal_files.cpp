#include "node/journal_files.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "kelvarin_core/store.hpp"
#include "kelvarin_node/sjson.hpp"

namespace kelvarin_node::node::journal_files {

namespace {

using kelvarin_core::json::List;
using kelvarin_core::json::Object;

constexpr std::string_view PUT = "put";
constexpr std::string_view SET = "set";
constexpr std::string_view DEL = "del";

std::expected<Json, std::string> parse_file_text(std::string_view text) {
    return sjson::parse_strict(text, sjson::FILE_LIMITS);
}

// The journal of a locks.json cut short while its last entry was written: the longest prefix
// ending at a '}' that, closed with one more '}', reads as an object. Only text after the last
// entry separator can be given up (after the opening brace when there is none), so damage
// anywhere before the last entry is never taken for a cut-short write.
std::optional<Json> mend_torn_locks(std::string_view text) {
    if (text.empty() || text[0] != '{') return std::nullopt;
    // Entries end with the close of their `vote` object and their own: "}}". Inside an entry no
    // '}' is followed by ',"', so the last such place is the last separator between entries.
    const size_t separator = text.rfind("},\"");
    const size_t floor = separator == std::string_view::npos ? 1 : separator + 1;
    for (size_t end = text.size(); end >= floor && end >= 1; --end) {
        if (end > 1 && text[end - 1] != '}') continue;
        std::string candidate(text.substr(0, end));
        candidate.push_back('}');
        if (auto v = parse_file_text(candidate); v && v->is_object()) return std::move(*v);
    }
    return std::nullopt;
}

bool regular_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Object& member_object(Object& record, std::string_view name) {
    auto it = record.find(name);
    if (it == record.end()) it = record.emplace(std::string(name), Json::object()).first;
    return *it->second.as_object_mut();
}

// The log line that turns `from` into `to`, or nothing when a member was removed (which only a
// whole write can record).
std::optional<Json> change_record(const Json& from, const Json& to) {
    const Object* a = from.as_object();
    const Object* b = to.as_object();
    if (!a || !b) return std::nullopt;
    for (const auto& [name, value] : *a)
        if (!b->contains(name)) return std::nullopt;
    Object record;
    for (const auto& [name, value] : *b) {
        auto old = a->find(name);
        const Object* old_map = old == a->end() ? nullptr : old->second.as_object();
        const Object* new_map = value.as_object();
        if (!old_map || !new_map) {
            if (old == a->end() || !(old->second == value)) member_object(record, PUT).emplace(name, value);
            continue;
        }
        Object sets;
        List dels;
        for (const auto& [key, entry] : *new_map) {
            auto was = old_map->find(key);
            if (was == old_map->end() || !(was->second == entry)) sets.emplace(key, entry);
        }
        for (const auto& [key, entry] : *old_map)
            if (!new_map->contains(key)) dels.emplace_back(Json(key));
        if (!sets.empty()) member_object(record, SET).emplace(name, Json(std::move(sets)));
        if (!dels.empty()) member_object(record, DEL).emplace(name, Json(std::move(dels)));
    }
    return Json(std::move(record));
}

// Applies one log line; false when it is not of the form change_record writes.
bool replay(Json& journal, const Json& record) {
    const Object* r = record.as_object();
    Object* j = journal.as_object_mut();
    if (!r || !j) return false;
    // The whole line is checked before any of it is applied.
    for (const auto& [part, body] : *r) {
        if ((part != PUT && part != SET && part != DEL) || !body.is_object()) return false;
        for (const auto& [name, value] : *body.as_object())
            if ((part == SET && !value.is_object()) || (part == DEL && !value.is_list())) return false;
    }
    if (const Json* puts = record.get(PUT))
        for (const auto& [name, value] : *puts->as_object()) (*j)[name] = value;
    if (const Json* sets = record.get(SET))
        for (const auto& [name, entries] : *sets->as_object()) {
            auto it = j->find(name);
            if (it == j->end()) it = j->emplace(name, Json::object()).first;
            Object* map = it->second.as_object_mut();
            if (!map) continue;
            for (const auto& [key, entry] : *entries.as_object()) (*map)[key] = entry;
        }
    if (const Json* dels = record.get(DEL))
        for (const auto& [name, keys] : *dels->as_object()) {
            auto it = j->find(name);
            Object* map = it == j->end() ? nullptr : it->second.as_object_mut();
            if (!map) continue;
            for (const Json& key : *keys.as_list())
                if (const auto* k = key.as_str()) map->erase(*k);
        }
    return true;
}

}  // namespace

std::expected<Loaded, std::string> load_locks(const std::filesystem::path& file) {
    auto bytes = kelvarin_core::store::read_whole_file(file);
    if (!bytes) return std::unexpected(sjson::load_file(file).error());
    auto parsed = parse_file_text(*bytes);
    if (parsed) return Loaded{std::move(*parsed), bytes->size()};
    auto mended = mend_torn_locks(*bytes);
    if (!mended) return std::unexpected(parsed.error());
    if (auto w = kelvarin_core::store::save_json_atomic(file, *mended, false); !w)
        return std::unexpected(w.error().message);
    std::fprintf(stderr, "%s: dropped an unfinished entry at its end\n", file.c_str());
    const uint64_t size = mended->canonical().size();
    return Loaded{std::move(*mended), size};
}

Result<void> append_lock(const std::filesystem::path& file, uint64_t& file_bytes, const Json& journal,
                         const std::string& key, const Json& entry) {
    const Object* entries = journal.as_object();
    if (entries && file_bytes >= 2) {
        std::string tail = entries->size() == 1 ? "" : ",";
        Json(key).write_canonical(tail);
        tail.push_back(':');
        entry.write_canonical(tail);
        tail.push_back('}');
        auto w = kelvarin_core::store::write_at_durably(file, file_bytes, file_bytes - 1, tail, true);
        if (!w) {
            // Whatever part reached the file no longer matches the journal: the next vote
            // writes the file whole.
            file_bytes = 0;
            return std::unexpected(w.error());
        }
        if (w->written) {
            file_bytes = w->size;
            return {};
        }
    }
    std::string text = journal.canonical();
    if (auto w = kelvarin_core::store::save_bytes_atomic(file, text, false); !w) return w;
    file_bytes = text.size();
    return {};
}

std::expected<BftFiles, std::string> read_bft(const std::filesystem::path& dir, Json fallback) {
    const auto base = dir / "bft.json";
    const auto log = dir / BFT_LOG_FILE;
    BftFiles out{std::move(fallback), false};
    std::error_code ec;
    if (std::filesystem::exists(base, ec)) {
        auto loaded = sjson::load_file(base);
        if (!loaded) return std::unexpected(loaded.error());
        out.journal = std::move(*loaded);
    }
    if (!std::filesystem::exists(log, ec)) return out;
    out.had_log = true;
    auto bytes = kelvarin_core::store::read_whole_file(log);
    if (!bytes) return std::unexpected(sjson::load_file(log).error());
    // Lines are applied up to the first one that is unfinished or unreadable: only the end of
    // the log can be torn by a crash, and nothing after an unsynced line was ever answered.
    std::string_view rest(*bytes);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) break;
        auto record = parse_file_text(rest.substr(0, nl));
        if (!record || !replay(out.journal, *record)) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

std::expected<Json, std::string> load_bft(const std::filesystem::path& dir, Json fallback) {
    auto files = read_bft(dir, std::move(fallback));
    if (!files) return std::unexpected(files.error());
    if (!files->had_log) return std::move(files->journal);
    const auto log = dir / BFT_LOG_FILE;
    if (auto w = kelvarin_core::store::save_json_atomic(dir / "bft.json", files->journal, false); !w)
        return std::unexpected(w.error().message);
    std::error_code ec;
    if (!std::filesystem::remove(log, ec) || ec)
        return std::unexpected("cannot remove " + log.string() + ": " + ec.message());
    return std::move(files->journal);
}

Result<void> save_bft(const std::filesystem::path& dir, uint64_t& log_bytes, const Json& current, const Json& next,
                      bool sync) {
    const auto base = dir / "bft.json";
    const auto log = dir / BFT_LOG_FILE;
    std::optional<Json> record;
    if (regular_file(base)) record = change_record(current, next);
    if (!record) {
        // A whole write. The base first takes what base and log hold now (replaying the log
        // onto that changes nothing), then the log goes, then the new journal is written.
        if (log_bytes > 0) {
            if (auto w = kelvarin_core::store::save_json_atomic(base, current, false); !w) return w;
            if (auto t = kelvarin_core::store::append_durably(log, "", true, true); !t)
                return std::unexpected(t.error());
            log_bytes = 0;
        }
        return kelvarin_core::store::save_json_atomic(base, next, false);
    }
    // Nothing changed (a repeated precommit): what is on disk already holds it.
    if (record->as_object()->empty()) return {};
    bool truncate = false;
    if (log_bytes > BFT_LOG_LIMIT) {
        if (auto w = kelvarin_core::store::save_json_atomic(base, current, false); !w) return w;
        truncate = true;
    }
    std::string line = record->canonical();
    line.push_back('\n');
    auto size = kelvarin_core::store::append_durably(log, line, truncate, sync);
    if (!size) {
        // Part of the line may be in the log, where the next line would join it: the next
        // change starts a fresh log after rewriting the base.
        log_bytes = BFT_LOG_LIMIT + 1;
        return std::unexpected(size.error());
    }
    log_bytes = *size;
    return {};
}

}  // namespace kelvarin_node::node::journal_files
