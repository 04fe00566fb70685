// The outside compiler bridge: one child process per compilation, the source on its standard
// input and one JSON reply on its standard output, killed after the time-out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelvarin_agents/convert.hpp"
#include "kelvarin_agents/developer.hpp"
#include "kelvarin_agents/json_text.hpp"
#include "kelvarin_core/tavro/verify_program.hpp"

namespace kelvarin_kwp::tavro_compile {

namespace {

// Three kinds of failure leave compile: BridgeError when the child process or its reply breaks
// down, VerifyError when a returned program does not pass the local check, and whatever type the
// bridge itself names for a source it rejects.
std::unexpected<CompileFailure> fail(std::string type, std::string message) {
    return std::unexpected(CompileFailure{std::move(type), std::move(message)});
}

// Where the deployment keeps its contract-language tree and tools when the environment says
// nothing. Without a build setting the workspace is the running program's own folder, where
// the build and the install put tools/tavro_bridge.py beside kwp-agentd.
std::string workspace_dir() {
#ifdef KWP_TAVRO_WORKSPACE
    return KWP_TAVRO_WORKSPACE;
#else
    // The error_code form of read_symlink reports failure through ec instead of throwing, so an
    // unreadable link falls back to the current folder.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
#endif
}
#ifndef KWP_TAVRO_DEFAULT_TREE
// As a relative path this is resolved against the process's working directory, unlike the
// workspace, which follows the executable.
#define KWP_TAVRO_DEFAULT_TREE "../tavro"
#endif

// A variable that is set but empty comes back as an empty string, not as nullopt, so it still
// overrides the default in from_env.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Copies well-formed sequences and puts U+FFFD in place of each byte that does not start one. For
// the bytes 61 E2 82 the result is "a" and two replacement characters: E2 asks for three bytes
// where two are left, and 82 alone is no lead byte.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length by its top bits: C3 >> 5 is 6, so two bytes; E2 >> 4 is
        // 14, so three; F0 >> 3 is 30, so four. Zero marks a byte that cannot start a sequence.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length is tested against the end before the continuation bytes are read, so a
        // sequence cut off at the end never reads past s.
        bool ok = n && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xef\xbf\xbd";
            // Stepping one byte, not n, lets a valid character right after a broken lead byte
            // still be found.
            ++i;
        }
    }
    return out;
}

// The language reference handed to the model; the tree's own document may follow it.
constexpr std::string_view KNOWLEDGE_BASE = R"KB(# TAVRO Contract Language — Knowledge Base for KWP Developer Agents

This is the language reference that the developer pipeline hands to the model for writing contracts and
their tests. It was drawn from the tree's contract compiler grammar (`kelvarin/tavro_contract.py`, the only
contract compiler) and from the tree's examples (`examples/*.tavro`). The tree's docs/TAVRO_LANGUAGE.md
covers the older v0.4 policy dialect; the docs/TAVRO_CONTRACT_V050.md it points to is missing from the tree.
The compiler is the ground truth: syntax that `compile_contract` does not accept does not exist.

## Program structure

```tavro
// What the contract is for, in one line.
contract Example {
    state total: u64 = 0;                  // state declarations come first
    invariant (total <= 1000);             // optional; reads state only
    event Added(amount: u64);              // optional
    pub fn add(amount: u64) -> u64 {       // public, changes state
        require(amount >= 1 && amount <= 100);
        set total = total + amount;
        emit Added(amount);
        return total;
    }
    pub view fn get() -> u64 { return total; }  // public getter
    fn clear() { set total = 0; }               // no `pub`: owner-only
}
```

## Rules that always hold

- One contract per source file.
- Identifiers match `[A-Za-z_][A-Za-z0-9_]*`, are at most 64 characters long and are none of the reserved
  words: contract, state, fn, pub, view, event, emit, return, invariant, let, set, require, if, else, true,
  false, u64, bool, address, resource, move, balance, take, put, invoke, borrow, borrow_mut, signatures,
  parallel, auto, compact_proof, prefer, fn_dsa_1024, caller, block_height.
- Types: `u64` (0 to 2^64-1; arithmetic is checked, so overflow, underflow and division by zero abort the
  call), `bool`, `address`, and `resource` for state fields holding linear values.
- A state initialiser is a typed literal only: a decimal integer, true or false, or a quoted "kelv1" address
  of 40 lowercase hex digits. At most 32 state fields, all declared before the functions.
- Function form: `[pub] [view] fn name(param: type, ...) [-> type] { ... }`. A function without `pub` is
  owner-only; the audit treats an owner-only state-changing function as a privileged, backdoor-class entry
  point, so write one only when the specification asks for owner-only behaviour.
- View functions cannot write state, emit events or invoke. At most 24 functions, at most 8 parameters each.
- A function with a return type returns on every path; a function without one never returns a value.
- The only statements are `let`, `set`, `require`, `if`/`else` (nested at most 5 deep), `return`, `emit`,
  `invoke` of a method at a literal contract address (version 3; avoid it unless the specification needs
  composition) and the resource statements `take`, `put`, `move`, `borrow`, `borrow_mut` (version 3 linear
  types; only for specifications about resources). There are no loops, recursion, imports, I/O, floats or
  strings.
- Expressions: `||`, `&&`, `==`, `!=`, `<`, `<=`, `>`, `>=`, `+`, `-`, `*`, `/`, `%`, unary `!`,
  parentheses, names, literals and the context values `caller` (address) and `block_height` (u64). In state
  expressions `&&` and `||` compile to short-circuit forms.
- Invariants depend on state only; they are checked at deployment against the initial storage and after
  every call. At most 16 invariants, at most 16 events of at most 6 fields each.
- Limits per program: at most 512 instructions, stack depth 64, call gas budget at most 2048.
- The headers `signatures auto;` and `parallel auto;` (version 4 manifests) are written only when asked
  for; a plain version 2 contract is the default.

## Safety conventions for generated code

- Every public state-changing function bounds its inputs with `require`: amounts above 0 and at most an
  explicit cap. The audit flags an unbounded public writer.
- Reads go through `pub view fn` getters.
- No owner-only function that resets state unless the specification asks for owner-only administration;
  the audit treats one as Dangerous.
- State the contract's purpose in a leading `//` comment; comments use the `//` line form only.

## Canonical example (compiles as-is)

```tavro
// A counter anyone may raise by 1 to 100 at a time while it is not paused.
contract SecureCounter {
    state count: u64 = 0;
    state paused: bool = false;

    pub fn increment(by: u64) {
        require(!paused);
        require(by >= 1 && by <= 100);
        let next = count + by;
        set count = next;
    }

    pub view fn get() -> u64 {
        return count;
    }

    fn set_paused(value: bool) {
        set paused = value;
    }
}
```
)KB";

}  // namespace

// Each setting comes from its environment variable first and from a default second. Nothing here
// checks that the bridge or the tree exists; a wrong path shows up only when compile runs.
error::Result<TavroCompiler> TavroCompiler::from_env() {
    const std::string workspace = workspace_dir();
    std::string tree = env("KWP_TAVRO_TREE").value_or(KWP_TAVRO_DEFAULT_TREE);
    std::string bridge = env("KWP_TAVRO_BRIDGE").value_or(workspace + "/tools/tavro_bridge.py");
    std::string python;
    if (auto p = env("KWP_TAVRO_PYTHON")) {
        python = *p;
    } else {
        const std::string venv = workspace + "/../work/.venv-integration/bin/python";
        // The bare name python3 is looked up on PATH, because compile starts the interpreter with
        // execlp.
        python = ::access(venv.c_str(), F_OK) == 0 ? venv : "python3";
    }
    return TavroCompiler(std::move(python), std::move(bridge), std::move(tree));
}

// Runs one compilation from start to end and blocks the caller until the bridge exits or the
// time-out passes. The reply counts as a program only after it has parsed, reported ok, converted
// to the core form and passed verify_program.
std::expected<GenericJson, CompileFailure> TavroCompiler::compile(std::string_view source) const {
    GenericJson request = GenericJson::object();
    request.insert("source", std::string(source));
    const std::string input = jsontext::compact(request);

    // Index 0 of each pair is the read end and index 1 the write end; the names are seen from the
    // child, so the parent writes to in[1] and reads out[0] and err[0].
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of programs started by other threads. The copies that
    // dup2 makes on 0, 1 and 2 do not carry the flag, so the bridge keeps just those three.
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("BridgeError", "cannot start TAVRO compiler bridge (" + interpreter_ + "): " + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return fail("BridgeError", "cannot start TAVRO compiler bridge (" + interpreter_ + "): " + std::strerror(errno));
    // The child reports a failed exec through this pipe, so "cannot start" is told apart.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail("BridgeError", std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The daemon blocks SIGINT for its own threads; the bridge starts with the defaults.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
        ::execlp(interpreter_.c_str(), interpreter_.c_str(), bridge_.c_str(), "--tree", tree_.c_str(), nullptr);
        // Only reached when execlp failed, since a successful exec does not return. The parent
        // reads this number from the status pipe.
        const int e = errno;
        (void)!::write(status_pipe[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(status_pipe[1]);
    // Captures by reference, so it sees in[1] after it has been set to -1 and does not close the
    // descriptor handed to the writer thread.
    auto close_all = [&] {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        ::close(status_pipe[0]);
    };
    if (pid < 0) {
        const int e = errno;
        close_all();
        return fail("BridgeError", "cannot start TAVRO compiler bridge (" + interpreter_ + "): " + std::strerror(e));
    }
    int exec_errno = 0;
    // A successful exec closes the child's status_pipe[1] through O_CLOEXEC, so this read returns
    // 0; a failed one delivers a whole int. The parent must have closed its own write end first,
    // or the read would never see the end of the pipe.
    if (::read(status_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
        ::waitpid(pid, nullptr, 0);
        close_all();
        return fail("BridgeError", "cannot start TAVRO compiler bridge (" + interpreter_ + "): " + std::strerror(exec_errno));
    }
    // The request is written from a helper thread so a bridge that does not read cannot block us.
    const int write_fd = in[1];
    // The writer thread now owns the descriptor. Closing it a second time from here could hit an
    // unrelated file that had been given the same number.
    in[1] = -1;
    std::thread writer([write_fd, input] {
        ::signal(SIGPIPE, SIG_IGN);
        size_t done = 0;
        // A pipe write may take only part of the data, so done moves on by what was accepted. An
        // error ends the loop, and closing write_fd afterwards gives the bridge its end of input.
        while (done < input.size()) {
            const ssize_t n = ::write(write_fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::close(write_fd);
    });
    std::string stdout_text, stderr_text;
    // The steady clock keeps the limit unaffected by changes to the system time. The time starts
    // once the exec has succeeded.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool exited = false, timed_out = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    // Each round waits at most about 20 ms for output, takes what is there and then asks whether
    // the child has ended. Reading while it runs matters: a bridge with a full output pipe would
    // block and never exit.
    while (!exited) {
        if (open_fds > 0 && ::poll(fds, 2, 20) > 0) {
            for (auto& p : fds) {
                // poll ignores entries with a negative descriptor, so setting fd to -1 retires a
                // finished pipe while the array keeps its size.
                if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p.fd, buf, sizeof buf);
                if (n > 0) (p.fd == out[0] ? stdout_text : stderr_text).append(buf, size_t(n));
                else p.fd = -1, --open_fds;
            }
        } else if (open_fds == 0) {
            // With both pipes at their end there is nothing to poll, so the sleep keeps the wait
            // for the exit from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        int st = 0;
        const pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w == pid) exited = true;
        else if (w < 0) {
            writer.join();
            close_all();
            return fail("BridgeError", std::string("bridge wait failed: ") + std::strerror(errno));
        } else if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // The child has been killed and reaped at this point, so no zombie stays behind, and
            // the partial output is not used.
            timed_out = true;
            break;
        }
    }
    if (!timed_out) {
        // Whatever is left in the pipes after the exit.
        for (auto& p : fds) {
            if (p.fd < 0) continue;
            ssize_t n;
            while ((n = ::read(p.fd, buf, sizeof buf)) > 0) (p.fd == out[0] ? stdout_text : stderr_text).append(buf, size_t(n));
        }
    }
    // Joined before the result is built, as a joinable std::thread that is destroyed ends the
    // program.
    writer.join();
    close_all();
    if (timed_out)
        return fail("BridgeError", "compiler bridge timed out after " +
                                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()) + "s");
    // The child's exit status plays no part in the outcome; only the text it wrote decides.
    std::string text = lossy_utf8(stdout_text);
    const size_t b = text.find_first_not_of(" \t\r\n");
    text = b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
    if (text.empty()) {
        std::string e = lossy_utf8(stderr_text);
        // The first 400 characters, not bytes.
        size_t chars = 0, i = 0;
        // Lead bytes can be trusted for their length because lossy_utf8 has just repaired the
        // text, so i lands on a character boundary and the cut never splits one.
        while (i < e.size() && chars < 400) {
            const unsigned char c = static_cast<unsigned char>(e[i]);
            i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
            ++chars;
        }
        return fail("BridgeError", "compiler bridge produced no output (stderr: " + e.substr(0, i) + ")");
    }
    auto reply = GenericJson::parse(text);
    if (!reply) return fail("BridgeError", "malformed bridge reply: " + reply.error());
    // get is called only on an object; any other reply leaves okv null and ends in the
    // malformed-reply failure.
    const auto* okv = reply->is_object() ? reply->get("ok") : nullptr;
    const bool* ok = okv ? std::get_if<bool>(&okv->variant()) : nullptr;
    if (!ok) return fail("BridgeError", std::string("malformed bridge reply: ") + (reply->is_object() ? "missing field `ok`" : jsontext::invalid_type(*reply, "struct BridgeReply")));
    // A missing or non-string member gives nullopt, so {"ok":false,"error":"x"} becomes type
    // CompileError with message "x".
    auto text_member = [&](std::string_view k) -> std::optional<std::string> {
        const auto* m = reply->get(k);
        if (m && m->as_string()) return *m->as_string();
        return std::nullopt;
    };
    if (!*ok)
        return fail(text_member("error_type").value_or("CompileError"), text_member("error").value_or("compilation failed"));
    const auto* program = reply->get("program");
    if (!program || program->is_null()) return fail("BridgeError", "bridge reported success without a program");
    // The bridge's program is not taken at its word: it must fit the core types and pass the core
    // verifier. The caller still gets the JSON as the bridge sent it, not the converted form.
    auto core = convert::to_core(*program);
    if (!core) return fail("VerifyError", core.error().to_string());
    if (auto v = kelvarin_core::tavro::verify_program(*core); !v) return fail("VerifyError", v.error().message);
    return *program;
}

std::future<std::expected<GenericJson, CompileFailure>> TavroCompiler::compile_async(std::string source) const {
    // The task holds its own copy of the settings and of the source, so neither this object nor
    // the caller's string has to outlive the call. The future comes from std::async, so destroying
    // it waits for the compilation to finish.
    return std::async(std::launch::async, [settings = *this, source = std::move(source)] { return settings.compile(source); });
}

std::string tavro_knowledge_base() {
    std::string kb(KNOWLEDGE_BASE);
    // The path uses the built-in default tree, not KWP_TAVRO_TREE. A file that cannot be opened is
    // no error; the built-in reference is then returned alone.
    std::ifstream in(std::string(KWP_TAVRO_DEFAULT_TREE) + "/docs/TAVRO_LANGUAGE.md");
    if (in) {
        std::stringstream s;
        s << in.rdbuf();
        kb += "\n\n# Reference: tree docs/TAVRO_LANGUAGE.md (v0.4 policy dialect \xe2\x80\x94 context only; the contract "
              "dialect above governs)\n" + s.str();
    }
    return kb;
}

}  // namespace kelvarin_kwp::tavro_compile
