// The first pool's proof check: one run of the outside prover-verifier per spend, fail-closed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "kelvarin_core/ascii.hpp"
#include "kelvarin_core/certified_replay.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/stark.hpp"
#include "kelvarin_core/utf8.hpp"

extern char** environ;

namespace kelvarin_core::stark {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MALFORMED_PROOF = "malformed stark proof";
constexpr std::string_view INVALID_PROOF = "invalid stark proof";
constexpr std::string_view FAIL_CLOSED = "stark verifier unavailable, rejecting (fail-closed): ";
constexpr size_t MAX_PROOF_CHARS = 1'000'000;
constexpr size_t MAX_RESPONSE = 8'000'000;

bool is_proof_text(const Json& proof) {
    const std::string* s = proof.as_str();
    if (!s || s->size() < 2 || s->size() > MAX_PROOF_CHARS || s->size() % 2 != 0) return false;
    for (char c : *s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

#ifndef KELVARIN_STARK_RUNNER_BUILD_PATH
#define KELVARIN_STARK_RUNNER_BUILD_PATH ""
#endif
// Where this build puts the prover-verifier.
constexpr std::string_view BUILD_RUNNER = KELVARIN_STARK_RUNNER_BUILD_PATH;
// A bounded number of verdicts reached ahead of their application.
constexpr size_t MAX_PREFETCHED = 64;
constexpr int MAX_PREFETCH_RUNS = 2;

// Only a configured absolute path or this build's own program: a folder the process happens to
// run in, or one near its binary, may hold a program planted by someone else.
Result<fs::path> runner_path() {
    if (const char* env = std::getenv(std::string(RUNNER_ENV).c_str())) {
        fs::path p(env);
        if (!p.is_absolute())
            return err("stark_runner path must be absolute (" + std::string(RUNNER_ENV) + "=" + std::string(env) + ")");
        return p;
    }
    if (BUILD_RUNNER.empty()) return err("stark_runner binary not built (no " + std::string(RUNNER_ENV) + " set)");
    return fs::path(BUILD_RUNNER);
}

// A program that others may rewrite judges proofs for whoever rewrote it.
Result<void> check_runner_file(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return err("stark_runner binary not built (looked at " + path.string() + ")");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return err("stark_runner is group- or world-writable, refusing to run it (" + path.string() + ")");
    return {};
}

int runner_timeout_ms() {
    const char* env = std::getenv(std::string(RUNNER_TIMEOUT_ENV).c_str());
    if (!env || !*env) return DEFAULT_RUNNER_TIMEOUT_MS;
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (*end != '\0' || v < 1 || v > 3'600'000) return DEFAULT_RUNNER_TIMEOUT_MS;
    return int(v);
}

struct RunOutput {
    int status = 0;
    std::string out;
    std::string err;
};

// SIGPIPE is held back for this thread while writing, so a runner that exits early cannot end us.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigpending(&before_);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeGuard() {
        // Drop a SIGPIPE raised by our own writes, then restore the mask.
        if (!sigismember(&before_, SIGPIPE)) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            timespec zero{0, 0};
            while (sigtimedwait(&set, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_{};
    sigset_t before_{};
};

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

Result<RunOutput> run(const fs::path& path, const std::string& request, int timeout_ms) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
        std::string e = std::strerror(errno);
        for (int* p : {in, out, errp}) close_fd(p[0]), close_fd(p[1]);
        return err("stark_runner spawn failed: " + e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errp[1], 2);
    std::string p = path.string();
    char* argv[] = {p.data(), nullptr};
    // Its own process group, so that a time-out ends whatever the program started as well.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, p.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(in[0]), close_fd(out[1]), close_fd(errp[1]);
    if (rc != 0) {
        close_fd(in[1]), close_fd(out[0]), close_fd(errp[0]);
        return err("stark_runner spawn failed: " + std::string(std::strerror(rc)));
    }
    SigpipeGuard guard;
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    RunOutput result;
    std::optional<std::string> write_error;
    size_t written = 0;
    if (request.empty()) close_fd(in[1]);
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    // Write, and drain both outputs at once, so that neither side can block the other.
    while (in[1] >= 0 || out[0] >= 0 || errp[0] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in[1] >= 0) idx_in = n, fds[n++] = {in[1], POLLOUT, 0};
        if (out[0] >= 0) idx_out = n, fds[n++] = {out[0], POLLIN, 0};
        if (errp[0] >= 0) idx_err = n, fds[n++] = {errp[0], POLLIN, 0};
        if (poll(fds, nfds_t(n), int(std::min<long long>(left.count(), 1000))) < 0) {
            if (errno == EINTR) continue;
            write_error = std::string("stark_runner wait failed: ") + std::strerror(errno);
            break;
        }
        if (idx_in >= 0 && fds[idx_in].revents) {
            ssize_t w = write(in[1], request.data() + written, request.size() - written);
            if (w > 0) {
                written += size_t(w);
                if (written == request.size()) close_fd(in[1]);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                if (!write_error) write_error = std::string("stark_runner write failed: ") + std::strerror(errno);
                close_fd(in[1]);
            }
        }
        for (auto [idx, fd, text] : {std::tuple{idx_out, &out[0], &result.out}, std::tuple{idx_err, &errp[0], &result.err}}) {
            if (idx < 0 || !fds[idx].revents) continue;
            ssize_t r = read(*fd, buf, sizeof buf);
            if (r > 0) {
                // Past the limit the answer is refused anyway; keep one byte over to say so.
                if (text->size() <= MAX_RESPONSE) text->append(buf, std::min(size_t(r), MAX_RESPONSE + 1 - text->size()));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                close_fd(*fd);
            }
        }
    }
    close_fd(in[1]), close_fd(out[0]), close_fd(errp[0]);
    int status = 0;
    // Output closed is not exit: the program still gets only what is left of its time.
    while (!timed_out) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return err(std::string("stark_runner wait failed: ") + std::strerror(errno));
        if (std::chrono::steady_clock::now() >= deadline) timed_out = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return err("stark_runner timed out after " + std::to_string(timeout_ms) + " ms");
    }
    if (write_error) return err(*write_error);
    result.status = status;
    return result;
}


std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Steps that fail closed: any failure here is a rejection, never an acceptance.
Result<std::string> request_text(const Json& proof, const Json& public_inputs) {
    Json request = Json::object();
    request.set("op", "verify");
    request.set("proof_hex", proof);
    request.set("public_inputs", public_inputs);
    auto generic = request.to_generic();
    if (!generic) return err(generic.error());
    return generic->dump();
}

Result<bool> ask_runner(const std::string& request) {
    auto path = runner_path();
    if (!path) return err(path.error());
    if (auto r = check_runner_file(*path); !r) return err(r.error());
    auto output = run(*path, request, runner_timeout_ms());
    if (!output) return err(output.error());
    if (output->out.size() > MAX_RESPONSE) return err("stark_runner response too large");
    if (!WIFEXITED(output->status) || WEXITSTATUS(output->status) != 0)
        return err("stark_runner failed (" + describe_status(output->status) +
                   "): " + std::string(ascii::trim(utf8::lossy(output->err))));
    auto reply = Json::parse(output->out);
    if (!reply) return err("stark_runner bad response: " + reply.error().message);
    const Json* valid = reply->get("valid");
    return valid && valid->as_bool() && *valid->as_bool();
}

// Verdicts reached before their transaction was applied, by request text.
class Prefetched {
public:
    void put(const std::string& request, Result<bool> verdict) {
        std::lock_guard lock(mu_);
        if (verdicts_.size() >= MAX_PREFETCHED) verdicts_.erase(order_.front()), order_.pop_front();
        if (verdicts_.insert_or_assign(request, std::move(verdict)).second) order_.push_back(request);
    }
    std::optional<Result<bool>> take(const std::string& request) {
        std::lock_guard lock(mu_);
        auto it = verdicts_.find(request);
        if (it == verdicts_.end()) return std::nullopt;
        Result<bool> v = std::move(it->second);
        verdicts_.erase(it);
        std::erase(order_, request);
        return v;
    }

private:
    std::mutex mu_;
    std::map<std::string, Result<bool>> verdicts_;
    std::deque<std::string> order_;
};

Prefetched& prefetched() {
    static Prefetched p;
    return p;
}

}  // namespace

void prefetch_runner_verdict(const Json& tx) {
    const Json* kind = tx.get("kind");
    const Json* policy = tx.get("policy");
    if (!kind || !kind->as_str() || !policy || !policy->is_object()) return;
    if (*kind->as_str() != "stark_spend" && *kind->as_str() != "stark_withdraw") return;
    const Json* proof = policy->get("proof");
    const Json* inputs = policy->get("public_inputs");
    if (!proof || !inputs || !is_proof_text(*proof) || core::in_certified_replay()) return;
    // This runs before the transaction's signature is checked, so anyone may cause it: only a few
    // runs at a time; a spend beyond them is checked later, after its signature, as before.
    static std::atomic<int> running{0};
    if (running.fetch_add(1) >= MAX_PREFETCH_RUNS) {
        running.fetch_sub(1);
        return;
    }
    struct Release {
        std::atomic<int>& n;
        ~Release() { n.fetch_sub(1); }
    } release{running};
    auto request = request_text(*proof, *inputs);
    if (!request) return;
    prefetched().put(*request, ask_runner(*request));
}

Result<void> verify_or_reject(const Json& proof, const Json& public_inputs) {
    if (!is_proof_text(proof)) return err(MALFORMED_PROOF);
    if (core::in_certified_replay()) return {};
    auto request = request_text(proof, public_inputs);
    if (!request) return err(std::string(FAIL_CLOSED) + request.error().message);
    auto ahead = prefetched().take(*request);
    auto verdict = ahead ? std::move(*ahead) : ask_runner(*request);
    if (!verdict) return err(std::string(FAIL_CLOSED) + verdict.error().message);
    if (!*verdict) return err(INVALID_PROOF);
    return {};
}

}  // namespace kelvarin_core::stark
