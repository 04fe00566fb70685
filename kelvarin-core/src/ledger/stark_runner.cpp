// The first pool's proof check: one run of the outside prover-verifier per spend, fail-closed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "kelvarin_core/ascii.hpp"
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
constexpr int SEARCH_LEVELS = 8;

bool is_proof_text(const Json& proof) {
    const std::string* s = proof.as_str();
    if (!s || s->size() < 2 || s->size() > MAX_PROOF_CHARS || s->size() % 2 != 0) return false;
    for (char c : *s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The prover-verifier's release build inside its source folder, and in the shared build output.
fs::path release_in_sources() { return fs::path("kelvarin-stark") / "target" / "release" / "stark_runner"; }
fs::path release_in_build() { return fs::path("target-build") / "release" / "stark_runner"; }

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

fs::path runner_path() {
    if (const char* env = std::getenv(std::string(RUNNER_ENV).c_str())) return fs::path(env);
    std::vector<fs::path> candidates;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path dir = exe.parent_path();
        for (int level = 0; level < SEARCH_LEVELS; ++level) {
            candidates.push_back(dir / release_in_sources());
            if (!dir.has_parent_path() || dir.parent_path() == dir) break;
            dir = dir.parent_path();
        }
    }
    candidates.push_back(release_in_sources());
    candidates.push_back(release_in_build());
    for (const auto& c : candidates)
        if (is_file(c)) return c;
    return candidates.front();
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

Result<RunOutput> run(const fs::path& path, const std::string& request) {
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
    pid_t pid = -1;
    int rc = posix_spawn(&pid, p.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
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
    // Write, and drain both outputs at once, so that neither side can block the other.
    while (in[1] >= 0 || out[0] >= 0 || errp[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in[1] >= 0) idx_in = n, fds[n++] = {in[1], POLLOUT, 0};
        if (out[0] >= 0) idx_out = n, fds[n++] = {out[0], POLLIN, 0};
        if (errp[0] >= 0) idx_err = n, fds[n++] = {errp[0], POLLIN, 0};
        if (poll(fds, nfds_t(n), -1) < 0) {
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
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return err(std::string("stark_runner wait failed: ") + std::strerror(errno));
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
Result<bool> ask_runner(const Json& proof, const Json& public_inputs) {
    fs::path path = runner_path();
    if (!is_file(path)) return err("stark_runner binary not built (looked at " + path.string() + ")");
    Json request = Json::object();
    request.set("op", "verify");
    request.set("proof_hex", proof);
    request.set("public_inputs", public_inputs);
    auto generic = request.to_generic();
    if (!generic) return err(generic.error());
    auto output = run(path, generic->dump());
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

}  // namespace

Result<void> verify_or_reject(const Json& proof, const Json& public_inputs) {
    if (!is_proof_text(proof)) return err(MALFORMED_PROOF);
    auto verdict = ask_runner(proof, public_inputs);
    if (!verdict) return err(std::string(FAIL_CLOSED) + verdict.error().message);
    if (!*verdict) return err(INVALID_PROOF);
    return {};
}

}  // namespace kelvarin_core::stark
