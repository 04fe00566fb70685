// Reports that read no chain data: the gossip plane's status file, the signature and execution
// policy, and the release's readiness.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "kelvarin_core/utf8.hpp"
#include "kelvarin_dashboard/reports.hpp"

// POSIX leaves this declaration to the program. It is passed to the spawn call so that the child
// gets this process's environment.
extern char** environ;

namespace kelvarin_dashboard {

namespace {

constexpr size_t kMaxP2pFile = 65536;
// This list gives both the null defaults and the members read from the file, so a name added here
// is handled in both places.
constexpr std::array<std::string_view, 9> kCounters = {
    "peers_connected", "peers_discovered", "bootnodes_configured", "tx_announced", "tx_received",
    "block_announced", "block_received",   "dropped_invalid",      "dropped_replay"};
// Keeps accepted counters within the signed 64-bit range, although the parser can hold larger
// unsigned values.
constexpr uint64_t kMaxCounter = uint64_t(INT64_MAX);

// A parsed integer may be held as unsigned or signed, so both are tested. Null passes as "not
// known"; a fraction, string or boolean fails.
bool counter_ok(const Value& v) {
    if (v.is_null()) return true;
    if (const auto* u = std::get_if<uint64_t>(&v.variant())) return *u <= kMaxCounter;
    if (const auto* i = std::get_if<int64_t>(&v.variant())) return *i >= 0;
    return false;
}

// Whether the member is acceptable; `copy` tells whether it replaces the default.
bool check_member(std::string_view key, const Value& v, bool& copy) {
    copy = true;
    const auto* s = v.as_string();
    // Unlike the counters, the two flags may not be null.
    if (key == "enabled" || key == "fail_closed") return std::holds_alternative<bool>(v.variant());
    if (key == "mode") return s && (*s == "off" || *s == "highspeed" || *s == "privacy");
    if (key == "transport") {
        const auto* a = v.as_array();
        // Bounds what a status file can put on the page: at most 8 names of 1 to 32 bytes. An
        // empty list is accepted.
        if (!a || a->size() > 8) return false;
        for (const auto& e : *a) {
            const auto* t = e.as_string();
            if (!t || t->empty() || t->size() > 32) return false;
        }
        return true;
    }
    if (key == "last_propagation_ms") {
        // Null is valid but not copied; the default it leaves in place is null as well.
        if (v.is_null()) {
            copy = false;
            return true;
        }
        if (const auto* u = std::get_if<uint64_t>(&v.variant())) return *u <= kMaxCounter;
        if (const auto* i = std::get_if<int64_t>(&v.variant())) return *i >= 0;
        // This member alone may be a fraction. The finite test rejects NaN and infinity, which the
        // comparison with zero would not both catch.
        if (const auto* d = std::get_if<double>(&v.variant())) return std::isfinite(*d) && !(*d < 0.0);
        return false;
    }
    if (key == "tor_state")
        return v.is_null() || (s && (*s == "down" || *s == "ready" || *s == "unavailable" || *s == "bootstrapping"));
    if (key == "updated_at") return v.is_null() || (s && s->size() <= 64);
    // The keys not handled above are the counters, given the list p2p_status passes in.
    return counter_ok(v);
}

// Returns the worker count, or 0 with `ok` false when the text is not an integer that fits 64
// bits. The caller must look at `ok`, since "0" itself parses well; the range of useful counts is
// the caller's check.
int64_t env_workers(bool& ok) {
    const char* raw = std::getenv("KELVARIN_EXEC_WORKERS");
    // An unset or non-UTF-8 variable means 4. A readable value that is not a number is an error
    // and does not fall back.
    std::string text = raw && kelvarin_core::utf8::valid(raw) ? raw : "4";
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && ws(text.back())) text.pop_back();
    size_t b = 0;
    while (b < text.size() && ws(text[b])) ++b;
    text = text.substr(b);
    // Stays false through the early returns below and becomes true once the number is known to
    // fit.
    ok = false;
    size_t i = 0;
    bool neg = false;
    // One sign is allowed, so " +8 " gives 8, while a sign without digits fails at the next test.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    if (i == text.size()) return 0;
    __int128 n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        n = n * 10 + (text[i] - '0');
        // Checked at each digit so that a long input cannot overflow the 128-bit value. The limit
        // is one above INT64_MAX because -9223372036854775808 is valid; the positive form of that
        // number is rejected after the sign is applied.
        if (n > (__int128)INT64_MAX + 1) return 0;
    }
    if (neg) n = -n;
    if (n > INT64_MAX) return 0;
    ok = true;
    return int64_t(n);
}

// The backend names accepted from the environment, compared exactly and with case.
constexpr std::array<std::string_view, 11> kBackends = {
    "auto",         "smart",         "serial",       "thread",        "process",       "dual-thread",
    "dual-process", "shard-thread",  "shard-process", "dual-verified", "smart-verified"};

// Both views must refer to text that outlives the table, as the string literals below do.
struct Gate {
    std::string_view id, requirement;
};
constexpr std::array<Gate, 13> kGates = {{
    {"third_party_audit", "Independent security audit with remediation re-review"},
    {"machine_checked_proofs", "Formal verification of consensus and asset invariants"},
    {"production_bft", "Multi-host Byzantine fault injection, view changes and liveness"},
    {"production_p2p", "Public-peer discovery, identity/rate limits, DDoS evaluation"},
    {"hsm_pqc", "Production key ceremony, HSM/KMS or reviewed secure signer"},
    {"native_full_parity", "Extended differential fuzzing and independently audited bytecode parity"},
    {"multi_host_10k_tps", "10,000 finalized TPS sustained 60s with PQC + BFT + DB"},
    {"third_party_zk", "Soundness review of real proof system and bridge light clients"},
    {"operational_dr", "Disaster recovery, secure upgrades and monitoring runbooks"},
    {"evm_consensus_compatibility",
     "Signed EVM transactions executed by the full EVM library with audited gas, state roots and complete JSON-RPC"},
    {"multi_shard_finality", "Independently validated BFT shards, safe cross-shard receipts, timeouts and recovery"},
    {"svm_near", "SVM execution and NEAR WASM hosts cross-VM correctness tests"},
    {"pq_zk", "Real STARK proof system with privacy and PQC soundness/security review"},
}};

// One limit covers both reading the output and waiting for the exit, not 5 seconds for each.
constexpr auto kPythonProbeTimeout = std::chrono::seconds(5);
// Tested before a chunk is added, so the text can pass it by part of one 512-byte read.
constexpr size_t kPythonProbeMaxBytes = 4096;

// Runs python3 with a one-line script and returns the version it prints, trimmed. It returns
// nothing when the pipe or spawn fails, the time runs out, the exit code is not 0 or the output is
// not UTF-8. Call it through python_version(), which keeps the answer, because a call can block
// for seconds.
std::optional<std::string> probe_python() {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads from /dev/null, writes its output to the pipe and has its error text
    // dropped. Actions run in the order added, so the pipe end is duplicated onto descriptor 1
    // before the original descriptors are closed.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    std::array<char*, 4> argv = {const_cast<char*>("python3"), const_cast<char*>("-c"),
                                 const_cast<char*>("import platform; print(platform.python_version())"), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ);
    // The parent's write end is closed right after this. While it stayed open, the read loop would
    // never see the end of the output, even after the child had exited.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    // Means that the probe has not run out of time or failed in poll. It starts true once the
    // child exists, and turning false leads to the kill below.
    bool finished = rc == 0;
    // Set once waitpid has returned the child, so that it is not waited for a second time.
    bool reaped = false;
    int status = 0;
    if (rc == 0) {
        // A hung interpreter must not hang the readiness page: the probe gets a few seconds, then
        // the child is killed and reported absent.
        const auto until = std::chrono::steady_clock::now() + kPythonProbeTimeout;
        char buf[512];
        for (;;) {
            // Worked out anew on each pass, so output that trickles in, or an interrupted poll,
            // cannot extend the deadline. Less than a millisecond left rounds to 0 and counts as
            // expired.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd p{out[0], POLLIN, 0};
            const int ready = left > 0 ? ::poll(&p, 1, int(left)) : 0;
            if (ready < 0 && errno == EINTR) continue;
            // 0 means that time is up and a negative value is a poll error; both give up on the
            // child.
            if (ready <= 0) {
                finished = false;
                break;
            }
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            // Once the text is full, later output is still read but dropped, so the child does not
            // block on a full pipe and can reach its exit. An interrupted read goes round again.
            if (n > 0 && text.size() < kPythonProbeMaxBytes) text.append(buf, size_t(n));
            else if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        // The output ended; the exit must come within the same time.
        while (finished) {
            // Does not block, because a child can close its output and keep running. It is asked
            // again every 10 milliseconds until the deadline.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                reaped = true;
                break;
            }
            if (done < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= until) finished = false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The child has not been reaped on this path, so its pid cannot yet belong to another
        // process.
        if (!finished) ::kill(pid, SIGKILL);
    }
    ::close(out[0]);
    if (rc != 0) return std::nullopt;
    // Collects a killed child so that no zombie is left, and retries when a signal interrupts the
    // wait. This may block, which is short after SIGKILL.
    while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finished) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !kelvarin_core::utf8::valid(text)) return std::nullopt;
    const auto b = text.find_first_not_of(" \t\r\n\f\v");
    // Blank output from a successful run gives an empty string, which stays distinct from "no
    // interpreter".
    if (b == std::string::npos) return std::string();
    const auto e = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(b, e - b + 1);
}

}  // namespace

// The answer when there is no usable status file, and the base that a valid file is laid over. Its
// "source" of "none" tells a client that no node reported these values.
Value p2p_default_status() {
    Value o = Value::object();
    o.insert("enabled", false);
    o.insert("mode", "off");
    o.insert("fail_closed", false);
    o.insert("transport", Value::Array{});
    for (auto k : kCounters) o.insert(std::string(k), Value());
    o.insert("last_propagation_ms", Value());
    o.insert("tor_state", Value());
    o.insert("updated_at", Value());
    o.insert("source", "none");
    return o;
}

// Reads the status file from the home directory and takes over the members it knows. There is no
// error result: a file that is missing, too large, malformed or holds one bad member gives the
// defaults.
Value p2p_status(const std::filesystem::path& home) {
    std::ifstream in(home / "p2p_status.json", std::ios::binary);
    if (!in) return p2p_default_status();
    // One byte more than the limit, so that an oversized file shows itself: 65536 bytes are
    // accepted, while a read of 65537 is refused without reading the rest.
    std::string bytes(kMaxP2pFile + 1, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    // A file shorter than the buffer sets the eof and fail bits, which is the normal case here, so
    // just the bad bit is treated as an error.
    if (in.bad()) return p2p_default_status();
    bytes.resize(size_t(in.gcount()));
    if (bytes.size() > kMaxP2pFile) return p2p_default_status();
    auto parsed = Value::parse(bytes);
    if (!parsed || !parsed->is_object()) return p2p_default_status();
    Value out = p2p_default_status();
    std::vector<std::string_view> order = {"enabled", "fail_closed", "mode", "transport"};
    order.insert(order.end(), kCounters.begin(), kCounters.end());
    for (auto k : {"last_propagation_ms", "tor_state", "updated_at"}) order.push_back(k);
    // Going through known names means that other members of the file are ignored, including a
    // "source" of its own. A known name that is absent keeps its default.
    for (auto key : order) {
        const Value* v = parsed->get(key);
        if (!v) continue;
        bool copy = true;
        // Drops members already copied as well, so the answer never mixes file values with the
        // defaults of rejected ones.
        if (!check_member(key, *v, copy)) return p2p_default_status();
        if (copy) out.insert(std::string(key), *v);
    }
    out.insert("source", "node");
    return out;
}

// Builds the signature policy as fixed data. `strict` changes the current algorithm and status:
// null with a rejection, or the ML-DSA-65 fallback.
Json compact_proof_plan(bool strict) {
    using kelvarin_core::json::Object;
    Object o;
    o["current_algorithm"] = strict ? Json() : Json("ML-DSA-65");
    o["current_status"] = Json(strict ? "REJECT_MIN_SECURITY_OR_COMPACT_UNAVAILABLE" : "ML-DSA-65_FALLBACK");
    o["fn_dsa_activated"] = Json(false);
    o["future_preferred"] = Json("FN-DSA-1024");
    o["future_preferred_level"] = Json(i128(5));
    o["future_preferred_signature_bytes_approx"] = Json(i128(1280));
    o["min_security_level"] = Json(i128(3));
    o["purpose"] = Json("compact_proof");
    o["required_before_activation"] = Json(List{
        Json("finalized interoperable FN-DSA specification"),
        Json("independently tested and reviewed signer/verifier"),
        Json("consensus fork activation committed identically by all validators"),
        Json("signer registered to the intended account and purpose-separated payload")});
    Json plan(std::move(o));
    // The digest is taken before "policy_hash" is added, so whoever recomputes it must leave that
    // member out. The strict and fallback plans differ in content and so have different digests.
    const std::string hash = kelvarin_core::json::digest(plan);
    plan.as_object_mut()->emplace("policy_hash", Json(hash));
    return plan;
}

// Reports the execution settings from the environment next to the fixed signature policy. A bad
// worker count or backend name fails the whole report, so no setting is shown that the checks
// refuse.
DResult<Value> auto_report() {
    bool workers_ok = false;
    const int64_t workers = env_workers(workers_ok);
    const char* raw_backend = std::getenv("KELVARIN_EXEC_BACKEND");
    const std::string backend = raw_backend && kelvarin_core::utf8::valid(raw_backend) ? raw_backend : "smart";
    bool backend_ok = false;
    for (auto b : kBackends) backend_ok = backend_ok || b == backend;
    // 1 to 16 workers are accepted; 0, 17 or unreadable text gives the value error.
    if (!workers_ok || workers < 1 || workers > 16 || !backend_ok) return std::unexpected(value_error());
    // Only the two "-verified" backends replay serially for comparison, as listed under the parity
    // modes below.
    const bool parity = backend == "dual-verified" || backend == "smart-verified";
    Value o = Value::object();
    o.insert("feature", "TAVRO v5 signature and safe parallel policies");
    o.insert("available_post_quantum_signatures", Value::Array{"ML-DSA-65"});
    o.insert("fn_dsa", "NOT ACTIVE / NO VERIFIED SIGNER");
    o.insert("compact_proof_future_plan", j2v(compact_proof_plan(false)));
    // Can be used unchecked because compact_proof_plan sets this member to a string in both modes.
    o.insert("compact_proof_strict_now", *get_str(compact_proof_plan(true), "current_status"));
    Value sel = Value::object();
    for (auto k : {"transfer", "contract_call", "compact_proof", "ai_agent"}) sel.insert(k, "ML-DSA-65");
    o.insert("signature_selection", std::move(sel));
    o.insert("local_execution_backend", backend);
    o.insert("canonical_serial_parity_modes", Value::Array{"smart-verified", "dual-verified"});
    o.insert("canonical_serial_parity_enabled", parity);
    o.insert("parity_scope", "opt-in local audit; separate serial replay, not TPS optimization");
    o.insert("local_workers", workers);
    o.insert("scope", "development only; no global FN activation; no automatic cross-account key migration");
    return o;
}

// Looks for the program along PATH as a shell would, without running it.
bool which(std::string_view program) {
    const char* raw = std::getenv("PATH");
    const std::string path = raw ? raw : "";
    size_t start = 0;
    for (;;) {
        const size_t colon = path.find(':', start);
        // For "/usr/bin::/bin" the entries are "/usr/bin", an empty one and "/bin". An empty entry
        // means the current directory, which is also the one place searched when PATH is unset.
        const std::string entry = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const std::filesystem::path candidate = (entry.empty() ? std::filesystem::path(".") : std::filesystem::path(entry)) / program;
        struct stat st {};
        // stat follows symbolic links, so a link to a program counts and a directory of that name
        // does not. Any of the three execute bits is enough, even if this user may not run the
        // file.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return true;
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

std::optional<std::string> python_version() {
    static std::once_flag once;
    static std::optional<std::string> cached;
    // Runs the probe once per process, and callers arriving meanwhile wait for it. A failure is
    // kept too, so an interpreter installed later shows up after a restart.
    std::call_once(once, [] { cached = probe_python(); });
    return cached;
}

// Apart from the environment section, the content is fixed text and flags; no check is run to
// reach the release decision.
Value readiness_report() {
    Value caps = Value::object();
    caps.insert("evm_standard_raw_tx",
                "two separate modes: 913701 off-consensus disposable lab; 913702 BFT-committed SIMPLE VALUE TRANSFER "
                "subledger; NO full EVM library and NO full EVM execution in consensus");
    caps.insert("multi_host_private_bft",
                "private-IP mTLS bundle, leader-local signatures, single-machine isolated-key failover verified; physical WAN NOT verified");
    caps.insert("svm_transfer", "off-consensus authenticated system-transfer subset only");
    caps.insert("near_wasm", "off-consensus import-free i32 WASM subset only");
    caps.insert("sampled_trace", "Merkle and Fiat-Shamir demonstration; NOT a STARK or ZK proof");
    caps.insert("gossip_envelope", "signed message and replay check; NOT an operational P2P overlay");
    caps.insert("fn_dsa_1024", "not implemented / not activated");
    caps.insert("native_compiled_in_this_release", true);
    caps.insert("native_build_scope", "Linux x86_64 test build; see docs/CONTINUATION_RESULTS.md");
    caps.insert("bft_multi_host_certified", false);
    caps.insert("tps_10000_60sec_certified", false);

    Value env = Value::object();
    const auto py = python_version();
    // Null stands for a probe that failed, not for a version.
    env.insert("python", py ? Value(*py) : Value());
    env.insert("machine", "x86_64");
    env.insert("compiler_found", which(kCompilerProgram));
    env.insert("build_tool_found", which(kBuildToolProgram));

    Value::Array gates;
    // The status is the same constant for all gates, so certifying one needs a status of its own
    // in the table.
    for (const auto& g : kGates) {
        Value row = Value::object();
        row.insert("id", std::string(g.id));
        row.insert("requirement", std::string(g.requirement));
        row.insert("status", "NOT CERTIFIED");
        gates.push_back(std::move(row));
    }

    Value o = Value::object();
    o.insert("project", "KELVARIN");
    o.insert("version", "2.4.0.dev0");
    o.insert("scope", "local research / devnet");
    o.insert("research_capabilities", std::move(caps));
    o.insert("devnet_inspection_ok", false);
    o.insert("mainnet_ready", false);
    o.insert("release_decision", "NO-GO");
    o.insert("environment", std::move(env));
    o.insert("local_checks", Value::object());
    o.insert("blocking_gates", std::move(gates));
    o.insert("note", "No self-certification of external audit, production BFT, formal proof or 10k finalized TPS.");
    return o;
}

}  // namespace kelvarin_dashboard
