/*
 * Keeps the daemon's state as JSON files under one data directory, and each agent's audit log as a
 * hash-chained file with one entry per line. Whole-file records are read through load, which turns
 * an absent file into a default, and replaced through write_pretty and atomic_write. The audit log
 * is appended in place instead: audit finds the last entry with read_log_tail, links the new one
 * to its hash and syncs it, and audit_chain_fault replays the text to find the first break.
 * file_lock covers audit appends, tail repair and usage charges; the plain load and save methods
 * take no lock, so callers must guard their own read-change-save sequences. After an interrupted
 * append, repair_audit_tail has to run before audit, which refuses a last line it cannot parse.
 */
#include "kelvarin_agents/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/keccak.hpp"
#include "kelvarin_core/store/atomic_file.hpp"
#include "kelvarin_core/utf8.hpp"
#include "try.hpp"

namespace kelvarin_kwp::store {

namespace {

using jsontext::collect;
using jsontext::Fields;
using jsontext::Read;

std::string sha3_hex(std::string_view s) {
    auto d = kelvarin_core::keccak::sha3_256({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    return kelvarin_core::hex::encode(std::span<const uint8_t>(d.data(), d.size()));
}

// A metadata request that fails for any reason counts as an absent file.
bool file_present(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

Result<void> make_dirs(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return error::fail(KwpError::from_io(ec));
    return {};
}

// Reads a record file with `decode`; the absent value when the file does not exist.
template <class T, class F>
Result<T> load(const fs::path& path, T absent, F&& decode) {
    std::optional<std::string> text;
    KWP_TRY(text, read_text(path));
    // Only an absent file gives the default; one that exists but does not parse or decode is an
    // error, so damaged state is not mistaken for a fresh start.
    if (!text) return absent;
    auto r = jsontext::parse_with<T>(*text, decode);
    if (!r) return error::fail(KwpError::from_json(r.error()));
    return std::move(*r);
}

// Decoder for the lists whose elements are kept as plain JSON: it insists on an array but does not
// check the shape of the elements.
Read<std::vector<GenericJson>> generic_list(const GenericJson& v) {
    const auto* a = v.as_array();
    if (!a) return std::unexpected(jsontext::invalid_type(v, "a sequence"));
    std::vector<GenericJson> out;
    for (const auto& e : *a) out.push_back(jsontext::collapse(e));
    return out;
}

Result<void> save_list(const fs::path& path, const std::vector<GenericJson>& l) {
    return write_pretty(path, GenericJson(GenericJson::Array(l.begin(), l.end())));
}

// Returns views into `text`, which must outlive them. Empty lines are kept so that an index plus
// one is the real line number, and a final line feed adds no extra line: "a\r\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Returns success only once the whole line is written and synced. A failure part way can leave the
// start of the line in the log, which is the torn tail that repair_audit_tail cuts off.
Result<void> append_synced(const fs::path& path, std::string_view line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return error::fail(KwpError::from_errno(errno));
    size_t done = 0;
    while (done < line.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from `done`; a call
        // interrupted by a signal is simply repeated.
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return error::fail(KwpError::from_errno(e));
        }
        done += size_t(n);
    }
    if (::fdatasync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return error::fail(KwpError::from_errno(e));
    }
    if (::close(fd) != 0) return error::fail(KwpError::from_errno(errno));
    return {};
}

// The end of an audit log as an append needs it, read backwards from the end in growing chunks
// so that the cost does not grow with the log.
struct LogTail {
    uint64_t size = 0;
    // True for an empty log, so the first append puts no line feed in front of its entry.
    bool ends_with_lf = true;
    // For the text "a\nbc", size is 4 and complete_end is 2, so the unterminated part is the last
    // 2 bytes. It is 0 when the log has no line feed.
    uint64_t complete_end = 0;          // offset just past the last line feed
    std::string last_line;              // last non-blank line, possibly the unterminated one
};

// Uses pread, so the descriptor's own offset does not matter, and leaves the descriptor open for
// the caller to close. Callers hold the file's lock so that the size and the content belong
// together.
Result<LogTail> read_log_tail(int fd) {
    LogTail t;
    struct stat st;
    if (::fstat(fd, &st) != 0) return error::fail(KwpError::from_errno(errno));
    t.size = uint64_t(st.st_size);
    if (t.size == 0) return t;
    // Each round rereads a tail four times as long: 64 KiB, 256 KiB, 1 MiB and so on. A 100 KiB
    // log first starts at 36 KiB; if no whole non-blank line is found there, the second round
    // covers it from 0. Once the chunk starts the file the scan always settles, so the loop ends.
    for (uint64_t chunk = 64 * 1024;; chunk *= 4) {
        const uint64_t from = t.size > chunk ? t.size - chunk : 0;
        std::string buf(size_t(t.size - from), '\0');
        size_t got = 0;
        while (got < buf.size()) {
            const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off_t(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return error::fail(KwpError::from_errno(errno));
            // The file ended before the size from fstat; the buffer is then trimmed to what was
            // really read.
            if (n == 0) break;
            got += size_t(n);
        }
        buf.resize(got);
        if (buf.empty()) return t;
        // Lines from the end; the first line of the chunk counts only when the chunk starts
        // the file, otherwise it may begin before it and a larger chunk is read.
        bool settled = false;
        // `end` is the offset just past the line being looked at. For "x\ny\n" the first pass
        // finds the empty text after the last line feed, which is blank; `end` then moves to 3 and
        // the second pass yields "y".
        for (size_t end = buf.size();;) {
            // With end at 0 there is nothing left to search, and end - 1 would wrap round and
            // search the whole buffer again.
            const size_t nl = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
            if (nl == std::string::npos && from > 0) break;
            const size_t start = nl == std::string::npos ? 0 : nl + 1;
            std::string_view line(buf.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!blank(line)) {
                t.last_line = std::string(line);
                settled = true;
                break;
            }
            // The start of the file was reached with blank lines only; last_line stays empty,
            // which audit treats as a log without entries.
            if (nl == std::string::npos) {
                settled = true;
                break;
            }
            end = nl;
        }
        if (!settled) continue;
        t.ends_with_lf = buf.back() == '\n';
        const size_t last_lf = buf.rfind('\n');
        // A chunk that begins inside the file settles only after finding a line feed, so finding
        // none means the chunk starts the file and 0 is the right offset.
        t.complete_end = last_lf == std::string::npos ? 0 : from + last_lf + 1;
        return t;
    }
}

}  // namespace

// Accepts only a name for one entry directly inside its parent directory. A slash or ".." would
// lead elsewhere, and a NUL would cut the path short in system calls.
bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// ---- record forms ----

GenericJson to_json(const RuntimeConfig& c) {
    GenericJson o = GenericJson::object();
    o.insert("mode", c.mode);
    o.insert("global_emergency_stop", c.global_emergency_stop);
    o.insert("llm_provider", c.llm_provider);
    return o;
}

GenericJson to_json(const UsageCounters& u) {
    GenericJson o = GenericJson::object();
    o.insert("day", u.day);
    o.insert("llm_calls", u.llm_calls);
    o.insert("llm_tokens_in", u.llm_tokens_in);
    o.insert("llm_tokens_out", u.llm_tokens_out);
    o.insert("llm_cost_micros", u.llm_cost_micros);
    o.insert("zuq_spent", u.zuq_spent);
    return o;
}

GenericJson to_json(const KwpCapability& c) {
    GenericJson o = GenericJson::object();
    // The absent cap is written as null, which capability_from reads back as no cap.
    o.insert("daily_spend_cap", c.daily_spend_cap ? GenericJson(*c.daily_spend_cap) : GenericJson(nullptr));
    o.insert("locally_revoked", c.locally_revoked);
    return o;
}

namespace {
// Builds the part of an entry that its hash covers; the hash itself has to stay out. Adding,
// dropping or renaming a key here changes the hashed text, so logs already written would no longer
// verify.
GenericJson audit_head(const AuditEntry& e) {
    GenericJson o = GenericJson::object();
    o.insert("seq", e.seq);
    o.insert("ts", e.ts);
    o.insert("agent_id", e.agent_id);
    o.insert("event", e.event);
    o.insert("details", e.details);
    o.insert("prev_hash", e.prev_hash);
    return o;
}
}  // namespace

GenericJson to_json(const AuditEntry& e) {
    GenericJson o = audit_head(e);
    o.insert("hash", e.hash);
    return o;
}

// Gives one mutex per normalized path, so "a/./x" and "a/x" share one, but a relative and an
// absolute path to the same file do not. Entries are never removed, so the reference stays valid
// while the process runs normally. It guards against other threads, not other processes, and must
// not be taken twice by one thread.
std::mutex& file_lock(const fs::path& path) {
    static std::mutex registry_guard;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard g(registry_guard);
    auto& slot = locks[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Values are picked by their position in `names`, so that list, the required indexes and the reads
// below must change together. The other decoders here work the same way.
Read<RuntimeConfig> runtime_config_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"mode", "global_emergency_stop", "llm_provider"};
    Fields f;
    KWP_TRY(f, collect(v, names, "struct RuntimeConfig", {0, 1, 2}));
    RuntimeConfig c;
    KWP_TRY(c.mode, jsontext::read_string(*f.at[0]));
    KWP_TRY(c.global_emergency_stop, jsontext::read_bool(*f.at[1]));
    KWP_TRY(c.llm_provider, jsontext::read_string(*f.at[2]));
    return c;
}

Read<UsageCounters> usage_counters_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"day", "llm_calls", "llm_tokens_in", "llm_tokens_out", "llm_cost_micros",
                                          "zuq_spent"};
    Fields f;
    KWP_TRY(f, collect(v, names, "struct UsageCounters", {0, 1, 2, 3, 4, 5}));
    UsageCounters u;
    KWP_TRY(u.day, jsontext::read_u64(*f.at[0]));
    KWP_TRY(u.llm_calls, jsontext::read_u64(*f.at[1]));
    KWP_TRY(u.llm_tokens_in, jsontext::read_u64(*f.at[2]));
    KWP_TRY(u.llm_tokens_out, jsontext::read_u64(*f.at[3]));
    KWP_TRY(u.llm_cost_micros, jsontext::read_u64(*f.at[4]));
    // Signed, unlike the other counters, so it needs the i64 reader.
    KWP_TRY(u.zuq_spent, jsontext::read_i64(*f.at[5]));
    return u;
}

Read<KwpCapability> capability_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"daily_spend_cap", "locally_revoked"};
    Fields f;
    // The object form may leave out either key (no cap, not revoked); the array form holds both.
    KWP_TRY(f, collect(v, names, "struct KwpCapability", std::initializer_list<size_t>{}));
    // The array [null, true] means no cap and revoked, while [null] alone is refused.
    if (f.from_array && f.array_len != 2)
        return std::unexpected("invalid length " + std::to_string(f.array_len) + ", expected struct KwpCapability with 2 elements");
    KwpCapability c;
    // A key that was left out has a null pointer here, so it is tested before the value is.
    if (f.at[0] && !f.at[0]->is_null()) KWP_TRY(c.daily_spend_cap, jsontext::read_i64(*f.at[0]));
    if (f.at[1]) KWP_TRY(c.locally_revoked, jsontext::read_bool(*f.at[1]));
    return c;
}

// Checks only that all seven fields are there with the right types. Whether the hash and the links
// are right is for audit_chain_fault to decide.
Read<AuditEntry> audit_entry_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"seq", "ts", "agent_id", "event", "details", "prev_hash", "hash"};
    Fields f;
    KWP_TRY(f, collect(v, names, "struct AuditEntry", {0, 1, 2, 3, 4, 5, 6}));
    AuditEntry e;
    KWP_TRY(e.seq, jsontext::read_u64(*f.at[0]));
    KWP_TRY(e.ts, jsontext::read_u64(*f.at[1]));
    KWP_TRY(e.agent_id, jsontext::read_string(*f.at[2]));
    KWP_TRY(e.event, jsontext::read_string(*f.at[3]));
    e.details = jsontext::collapse(*f.at[4]);
    KWP_TRY(e.prev_hash, jsontext::read_string(*f.at[5]));
    KWP_TRY(e.hash, jsontext::read_string(*f.at[6]));
    return e;
}

std::string audit_hashed_text(const AuditEntry& e) { return audit_head(e).dump(); }
std::string audit_hash(const AuditEntry& e) { return sha3_hex(audit_hashed_text(e)); }

std::optional<AuditFault> audit_chain_fault(std::string_view log_text) {
    std::string prev(AUDIT_GENESIS);
    uint64_t seq = 0;
    auto lines = split_lines(log_text);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Blank lines are passed over but still counted, so the reported line matches the file.
        if (blank(lines[i])) continue;
        auto e = jsontext::parse_with<AuditEntry>(lines[i], audit_entry_from);
        // The stored line must be exactly the entry's own text, so that edits to details
        // that the hash would not see (a repeated key, spacing) are caught too.
        if (!e || e->seq != seq + 1 || e->prev_hash != prev || e->hash != audit_hash(*e) ||
            to_json(*e).dump() != lines[i])
            return AuditFault{i + 1, seq + 1};
        // Moves on only after the line has passed every test, so the next one is compared with a
        // verified entry.
        prev = e->hash;
        seq = e->seq;
    }
    return std::nullopt;
}

std::optional<size_t> verify_audit_chain(std::string_view log_text) {
    auto f = audit_chain_fault(log_text);
    return f ? std::optional<size_t>(f->line) : std::nullopt;
}

// Hashes agent, task, step index and the action's JSON, joined as in "a1|t7|0|{...}". The same
// step with the same action gives the same key again, and a changed action gives a different one.
std::string step_idempotency_key(std::string_view agent_id, std::string_view task_id, uint64_t index,
                                 const model::PlannedAction& action) {
    std::string text(agent_id);
    text.append("|").append(task_id).append("|").append(std::to_string(index)).append("|");
    text += model::to_json(action).dump();
    return sha3_hex(text);
}

// ---- files ----

Result<void> atomic_write(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path())
        if (auto d = make_dirs(path.parent_path()); !d) return d;
    // The shared writer gives each write its own temporary name, so two writers of one file
    // never share a temporary, and a failed write removes its temporary.
    auto r = kelvarin_core::store::save_bytes_atomic(path, bytes, false);
    if (!r) return error::fail(KwpError::io(r.error().message));
    return {};
}

// Keeps an absent file (no value) apart from an empty one (an empty string). Text that is not
// valid UTF-8 is an error, so the parsers never see it.
Result<std::optional<std::string>> read_text(const fs::path& path) {
    if (!file_present(path)) return std::optional<std::string>{};
    std::ifstream in(path, std::ios::binary);
    // Streams need not set errno when opening fails, so EIO stands in for a zero.
    if (!in) return error::fail(KwpError::from_errno(errno ? errno : EIO));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return error::fail(KwpError::from_errno(EIO));
    std::string text = std::move(ss).str();
    if (!kelvarin_core::utf8::valid(text)) return error::fail(KwpError::io("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(text));
}

// A file holding the JSON value null gives a present value that is null; only an absent file gives
// no value.
Result<std::optional<GenericJson>> read_json(const fs::path& path) {
    return load<std::optional<GenericJson>>(path, std::nullopt, [](const GenericJson& v) {
        return Read<std::optional<GenericJson>>(jsontext::collapse(v));
    });
}

Result<void> write_pretty(const fs::path& path, const GenericJson& v) { return atomic_write(path, jsontext::pretty(v)); }

// ---- agent store ----

Result<AgentStore> AgentStore::open(const fs::path& data_dir, std::string_view agent_id) {
    // Checked before the directory is made, so a refused id leaves nothing on disk.
    if (!is_plain_component(agent_id)) return error::fail(KwpError::invalid(std::string(BAD_AGENT_ID) + std::string(agent_id)));
    fs::path dir = data_dir / AGENTS_DIR / std::string(agent_id);
    if (auto d = make_dirs(dir); !d) return error::fail(d.error());
    return AgentStore(std::move(dir), std::string(agent_id));
}

Result<std::optional<model::AgentRecord>> AgentStore::load_agent() const {
    return load<std::optional<model::AgentRecord>>(dir_ / AGENT_FILE, std::nullopt, [](const GenericJson& v) {
        auto r = model::agent_record_from(v);
        // The record decoder returns a plain record, so its error has to be rewrapped in the
        // optional type that load expects.
        if (!r) return Read<std::optional<model::AgentRecord>>(std::unexpected(r.error()));
        return Read<std::optional<model::AgentRecord>>(std::move(*r));
    });
}
Result<void> AgentStore::save_agent(const model::AgentRecord& r) const { return write_pretty(dir_ / AGENT_FILE, model::to_json(r)); }

Result<std::vector<model::AgentMessage>> AgentStore::load_inbox() const {
    return load<std::vector<model::AgentMessage>>(dir_ / INBOX_FILE, {}, [](const GenericJson& v) {
        return model::list_from<model::AgentMessage>(v, model::agent_message_from);
    });
}
Result<void> AgentStore::save_inbox(const std::vector<model::AgentMessage>& l) const {
    return write_pretty(dir_ / INBOX_FILE, model::to_json(l));
}

Result<std::vector<model::TaskRecord>> AgentStore::load_tasks() const {
    return load<std::vector<model::TaskRecord>>(dir_ / TASKS_FILE, {}, [](const GenericJson& v) {
        return model::list_from<model::TaskRecord>(v, model::task_record_from);
    });
}
Result<void> AgentStore::save_tasks(const std::vector<model::TaskRecord>& l) const {
    return write_pretty(dir_ / TASKS_FILE, model::to_json(l));
}

Result<UsageCounters> AgentStore::load_usage() const {
    UsageCounters u;
    KWP_TRY(u, load<UsageCounters>(dir_ / USAGE_FILE, UsageCounters{}, usage_counters_from));
    // The day is a whole number of days in now_unix. The test below is for equality, so counters
    // stamped with a later day, as after a clock change, start again from fresh too.
    const uint64_t today = model::now_unix() / SECONDS_PER_DAY;
    if (u.day == today) return u;
    // Another day's counters count as nothing; the caller saves after charging.
    UsageCounters fresh;
    fresh.day = today;
    return fresh;
}
Result<void> AgentStore::save_usage(const UsageCounters& u) const { return write_pretty(dir_ / USAGE_FILE, to_json(u)); }

// Holds the lock from the load to the save, so two charges at once cannot overwrite each other.
// `change` runs under that lock and must not charge the same agent again, which would deadlock.
// The result is the counters as saved.
Result<UsageCounters> AgentStore::charge_usage(const std::function<void(UsageCounters&)>& change) const {
    std::lock_guard guard(file_lock(dir_ / USAGE_FILE));
    UsageCounters u;
    KWP_TRY(u, load_usage());
    change(u);
    KWP_CHECK(save_usage(u));
    return u;
}

Result<std::map<std::string, std::string>> AgentStore::load_memory() const {
    using Memory = std::map<std::string, std::string>;
    return load<Memory>(dir_ / MEMORY_FILE, {}, [](const GenericJson& v) -> Read<Memory> {
        const auto* m = v.as_object();
        if (!m) return std::unexpected(jsontext::invalid_type(v, "a map"));
        Memory out;
        for (const auto& [k, e] : *m) {
            std::string s;
            // One value that is not a string fails the whole load.
            KWP_TRY(s, jsontext::read_string(e));
            out[k] = std::move(s);
        }
        return out;
    });
}
Result<void> AgentStore::save_memory(const std::map<std::string, std::string>& m) const {
    GenericJson o = GenericJson::object();
    for (const auto& [k, v] : m) o.insert(k, v);
    return write_pretty(dir_ / MEMORY_FILE, o);
}

Result<KwpCapability> AgentStore::load_capability() const {
    return load<KwpCapability>(dir_ / CAPABILITY_FILE, KwpCapability{}, capability_from);
}
Result<void> AgentStore::save_capability(const KwpCapability& c) const {
    return write_pretty(dir_ / CAPABILITY_FILE, to_json(c));
}

// Appends one entry and returns it. The lock covers reading the tail as well as the write, so two
// callers cannot take the same sequence number or link to the same previous hash.
Result<AuditEntry> AgentStore::audit(std::string_view event, GenericJson details) const {
    const fs::path path = dir_ / AUDIT_FILE;
    std::lock_guard guard(file_lock(path));
    // These starting values stand for an empty, absent or wholly blank log, whose first entry gets
    // sequence number 1 and the genesis value.
    uint64_t prev_seq = 0;
    std::string prev_hash(AUDIT_GENESIS);
    bool needs_lf = false;
    if (file_present(path)) {
        // Only the end of the log is read: the previous entry is all an append links to.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return error::fail(KwpError::from_errno(errno));
        auto tail = read_log_tail(fd);
        ::close(fd);
        if (!tail) return error::fail(tail.error());
        if (!tail->last_line.empty()) {
            auto last = jsontext::parse_with<AuditEntry>(tail->last_line, audit_entry_from);
            // A last line that is not an entry stops the append, since there is no number or hash
            // to continue from.
            if (!last) return error::fail(KwpError::from_json(last.error()));
            prev_seq = last->seq;
            prev_hash = last->hash;
        }
        // A whole last entry that lost only its line feed is ended before the next one starts.
        needs_lf = tail->size > 0 && !tail->ends_with_lf;
    }
    AuditEntry e;
    e.seq = prev_seq + 1;
    e.ts = model::now_unix();
    e.agent_id = agent_id_;
    e.event = std::string(event);
    e.details = std::move(details);
    e.prev_hash = std::move(prev_hash);
    // Must come after all the other fields are set, because the hash covers each of them.
    e.hash = audit_hash(e);
    // The separating line feed, the entry and its own line feed go out as one buffer under one
    // sync.
    if (auto w = append_synced(path, (needs_lf ? "\n" : "") + to_json(e).dump() + "\n"); !w) return error::fail(w.error());
    return e;
}

// Reads for display even when the log is damaged: lines that do not parse are left out of the
// entries, and the chain result tells the caller about the fault. read_audit is the strict
// counterpart.
Result<AuditReport> AgentStore::read_audit_verified(size_t limit) const {
    std::optional<std::string> text;
    KWP_TRY(text, read_text(dir_ / AUDIT_FILE));
    AuditReport out;
    if (!text) return out;
    for (auto line : split_lines(*text)) {
        if (blank(line)) continue;
        auto e = jsontext::parse_with<AuditEntry>(line, audit_entry_from);
        if (e) out.entries.push_back(std::move(*e));
    }
    // Keeps the newest entries: with 5 entries and a limit of 2, the first 3 are erased.
    if (out.entries.size() > limit) out.entries.erase(out.entries.begin(), out.entries.end() - std::ptrdiff_t(limit));
    // Checks the full text, not the trimmed list, so a break in older entries shows whatever the
    // limit is.
    if (auto fault = audit_chain_fault(*text)) {
        out.chain_ok = false;
        out.first_bad_seq = fault->seq;
    }
    return out;
}

// Cuts an unfinished last line off the log and records the cut as a new entry. Returns the number
// of bytes removed, or 0 when the log is absent, empty or needs no cut.
Result<uint64_t> AgentStore::repair_audit_tail() const {
    const fs::path path = dir_ / AUDIT_FILE;
    uint64_t cut = 0;
    std::string dropped;
    {
        // The lock lives only in this block: audit below takes the same mutex, and calling it with
        // the lock held would deadlock.
        std::lock_guard guard(file_lock(path));
        if (!file_present(path)) return uint64_t(0);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return error::fail(KwpError::from_errno(errno));
        auto tail = read_log_tail(fd);
        if (!tail || tail->ends_with_lf || tail->size == 0) {
            ::close(fd);
            if (!tail) return error::fail(tail.error());
            return uint64_t(0);
        }
        // An unterminated last line that still reads as an entry lost only its line feed; the
        // next append ends it. Anything else is the torn part of an interrupted append.
        if (!tail->last_line.empty() && jsontext::parse_with<AuditEntry>(tail->last_line, audit_entry_from)) {
            ::close(fd);
            // A tail of spaces after a whole entry also ends up here, as last_line is then that
            // entry; blank lines do not disturb the chain.
            return uint64_t(0);
        }
        // With size 511 and the last line feed ending at offset 500, 11 bytes are cut and the log
        // again ends with a line feed.
        cut = tail->size - tail->complete_end;
        dropped.resize(size_t(cut));
        (void)::pread(fd, dropped.data(), dropped.size(), off_t(tail->complete_end));
        // The cut is synced before the repair entry is appended.
        const bool ok = ::ftruncate(fd, off_t(tail->complete_end)) == 0 && ::fdatasync(fd) == 0;
        const int e = errno;
        ::close(fd);
        if (!ok) return error::fail(KwpError::from_errno(e));
    }
    // The dropped bytes are gone from the log, so their count and digest are recorded in their
    // place.
    GenericJson details = GenericJson::object();
    details.insert("truncated_bytes", cut);
    details.insert("truncated_sha3", sha3_hex(dropped));
    if (auto a = audit(AUDIT_REPAIRED_EVENT, std::move(details)); !a) return error::fail(a.error());
    return cut;
}

// Fails on the first line that is not an entry, where read_audit_verified would skip it. It does
// not check hashes or links.
Result<std::vector<AuditEntry>> AgentStore::read_audit(size_t limit) const {
    std::optional<std::string> text;
    KWP_TRY(text, read_text(dir_ / AUDIT_FILE));
    std::vector<AuditEntry> out;
    if (!text) return out;
    for (auto line : split_lines(*text)) {
        if (blank(line)) continue;
        auto e = jsontext::parse_with<AuditEntry>(line, audit_entry_from);
        if (!e) return error::fail(KwpError::from_json(e.error()));
        out.push_back(std::move(*e));
    }
    if (out.size() > limit) out.erase(out.begin(), out.end() - std::ptrdiff_t(limit));
    return out;
}

// ---- runtime, commerce and marketplace stores ----

Result<RuntimeStore> RuntimeStore::open(const fs::path& data_dir) {
    if (auto d = make_dirs(data_dir / AGENTS_DIR); !d) return error::fail(d.error());
    if (auto d = make_dirs(data_dir / KEYS_DIR); !d) return error::fail(d.error());
    return RuntimeStore(data_dir);
}

Result<RuntimeConfig> RuntimeStore::config() const {
    return load<RuntimeConfig>(root_ / RUNTIME_FILE, RuntimeConfig{}, runtime_config_from);
}
Result<void> RuntimeStore::save_config(const RuntimeConfig& c) const { return write_pretty(root_ / RUNTIME_FILE, to_json(c)); }

// Lists the directories that hold an agent record. AgentStore::open makes a directory before any
// record is saved, so a directory alone does not count as an agent.
Result<std::vector<std::string>> RuntimeStore::list_agent_ids() const {
    std::vector<std::string> ids;
    const fs::path agents = root_ / AGENTS_DIR;
    if (!file_present(agents)) return ids;
    std::error_code ec;
    fs::directory_iterator it(agents, ec), end;
    if (ec) return error::fail(KwpError::from_io(ec));
    for (; it != end; it.increment(ec)) {
        if (ec) return error::fail(KwpError::from_io(ec));
        if (!file_present(it->path() / AGENT_FILE)) continue;
        ids.push_back(kelvarin_core::utf8::lossy(it->path().filename().native()));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check and the error has to be caught here.
    if (ec) return error::fail(KwpError::from_io(ec));
    // Directory order is unspecified; sorting gives callers a stable list.
    std::sort(ids.begin(), ids.end());
    return ids;
}

Result<CommerceStore> CommerceStore::open(const fs::path& data_dir) {
    if (auto d = make_dirs(data_dir / COMMERCE_DIR); !d) return error::fail(d.error());
    return CommerceStore(data_dir / COMMERCE_DIR);
}
// Commerce tasks share their file name constant with the agents' tasks but live in the commerce
// directory. An absent list reads as empty here and in the methods below.
Result<std::vector<GenericJson>> CommerceStore::load_tasks() const { return load<std::vector<GenericJson>>(dir_ / TASKS_FILE, {}, generic_list); }
Result<void> CommerceStore::save_tasks(const std::vector<GenericJson>& l) const { return save_list(dir_ / TASKS_FILE, l); }
Result<std::vector<GenericJson>> CommerceStore::load_escrows() const { return load<std::vector<GenericJson>>(dir_ / ESCROWS_FILE, {}, generic_list); }
Result<void> CommerceStore::save_escrows(const std::vector<GenericJson>& l) const { return save_list(dir_ / ESCROWS_FILE, l); }
Result<std::vector<GenericJson>> CommerceStore::load_ratings() const { return load<std::vector<GenericJson>>(dir_ / RATINGS_FILE, {}, generic_list); }
Result<void> CommerceStore::save_ratings(const std::vector<GenericJson>& l) const { return save_list(dir_ / RATINGS_FILE, l); }

// An absent file, an object without "address" and an address that is not a string all mean that no
// custodian is set; text that is not JSON is still an error.
Result<std::optional<std::string>> CommerceStore::load_custodian() const {
    std::optional<GenericJson> v;
    KWP_TRY(v, read_json(dir_ / CUSTODIAN_FILE));
    if (!v) return std::optional<std::string>{};
    const GenericJson* a = v->get("address");
    if (!a || !a->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>(*a->as_string());
}
// Replaces the whole file, so any other key in it is lost.
Result<void> CommerceStore::save_custodian(std::string_view address) const {
    GenericJson o = GenericJson::object();
    o.insert("address", std::string(address));
    return write_pretty(dir_ / CUSTODIAN_FILE, o);
}

Result<MarketplaceStore> MarketplaceStore::open(const fs::path& data_dir) {
    if (auto d = make_dirs(data_dir / MARKETPLACE_DIR); !d) return error::fail(d.error());
    return MarketplaceStore(data_dir / MARKETPLACE_DIR);
}
// Listings are kept as plain JSON like the commerce lists, so checking their fields is left to the
// callers.
Result<std::vector<GenericJson>> MarketplaceStore::load_listings() const { return load<std::vector<GenericJson>>(dir_ / LISTINGS_FILE, {}, generic_list); }
Result<void> MarketplaceStore::save_listings(const std::vector<GenericJson>& l) const { return save_list(dir_ / LISTINGS_FILE, l); }

}  // namespace kelvarin_kwp::store
