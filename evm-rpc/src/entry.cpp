// The program's commands: `serve` checks the chain it will follow, replays it, starts the block
// producer and serves JSON-RPC on a loopback port; `fund` moves faucet units to an EVM address.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "kelvarin_core/cli_help.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_evm_rpc/evm_rpc.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"

namespace kelvarin_evm_rpc::evm_rpc {

namespace {

using kelvarin_core::json::i128;
using kelvarin_node::coordinator::Coordinator;

constexpr std::string_view USAGE =
    "usage: kelvarin-evm-rpc serve --home DIR [--port 47945] | fund --home DIR --to 0x.. --amount N";
// `checked_genesis` returns this text as its error, and `cmd_serve` prints it through `failure`.
constexpr std::string_view NO_EVM =
    "this devnet genesis has no evm_mode; kelvarin-evm-rpc needs an EVM (v1.8.0) genesis";

// Gives the exit code 1 back so that a command can end with `return failure(...)`. Bad arguments
// end with 2 instead.
int failure(std::string_view text) {
    std::cerr << "error: " << text << std::endl;
    return 1;
}

// Takes an optional sign and decimal digits over the whole signed 128-bit range. Empty text, a
// lone sign, any other character and a number out of range all give nullopt.
std::optional<i128> parse_amount(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    // All ones shifted right by one bit leaves 2^127 - 1, the largest signed value.
    constexpr i128 max = i128(~(unsigned __int128)0 >> 1);
    unsigned __int128 n = 0;
    // The digits are gathered as an unsigned magnitude. A negative number may reach one further,
    // because -2^127 has no positive counterpart.
    const unsigned __int128 limit = negative ? (unsigned __int128)max + 1 : (unsigned __int128)max;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned d = unsigned(c - '0');
        // Tested before the multiplication, so `n` never passes the limit or wraps. With a limit
        // of 127 and n = 12, the digit 7 gives (127 - 7) / 10 = 12 and passes, while 8 gives 11
        // and is refused.
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    if (!negative) return i128(n);
    // The lowest value is built as -max - 1, since its magnitude does not fit in an i128 that
    // could then be negated.
    return n == (unsigned __int128)max + 1 ? -max - 1 : -i128(n);
}

// A null object, an absent key and a value that is not a string all give nullopt. The view points
// into the string held by the document, so `o` has to outlive it.
std::optional<std::string_view> text_member(const Json* o, std::string_view key) {
    const Json* v = o ? o->get(key) : nullptr;
    if (v && v->is_str()) return std::string_view(*v->as_str());
    return std::nullopt;
}

// The genesis chain document rebuilt from what the verified chain claims, when it matches.
kelvarin_core::Result<Json> checked_genesis(const Json& chain) {
    const Json* genesis = chain.get("genesis");
    if (!genesis) return kelvarin_core::err("no genesis");
    const Json* origin = chain.get("origin");
    if (!origin) return kelvarin_core::err("no origin");
    const std::string initial = std::string(text_member(origin, "initial_address").value_or(""));
    const Json* vs = genesis->get("validator_set");
    // A missing or malformed validator list becomes an empty one, and a missing supply becomes 0
    // below. Such gaps are not errors here; the comparison with the claimed genesis decides.
    const std::vector<Json> validators = vs && vs->is_list() ? *vs->as_list() : std::vector<Json>{};
    const Json* supply = chain.get("total_supply");
    auto rebuilt = kelvarin_core::core::make_genesis_ext(
        initial, validators, supply && supply->is_int() ? *supply->as_int() : 0, text_member(genesis, "native_symbol"),
        text_member(genesis, "tx_format"), text_member(genesis, "evm_mode"), text_member(genesis, "tavro_resources"),
        text_member(genesis, "ecdsa_mode"));
    if (!rebuilt) return rebuilt;
    const Json* g = rebuilt->get("genesis");
    // The whole `genesis` member has to be equal, so a difference in any of its fields refuses the
    // chain.
    if (!g || !(*g == *genesis)) return kelvarin_core::err("genesis mismatch");
    const Json* st = rebuilt->get("state");
    // The EVM switch is read from the rebuilt genesis state, not from the chain's current state.
    auto enabled = kelvarin_core::evm_contract::evm_enabled(st ? *st : Json());
    if (!enabled) return kelvarin_core::err(enabled.error());
    if (!*enabled) return kelvarin_core::err(NO_EVM);
    // Only `genesis` was compared, so the chain's own `origin` is put back. The state stays the
    // rebuilt one from before the first block, which is where the replay has to begin.
    if (rebuilt->is_object()) rebuilt->set("origin", *origin);
    return rebuilt;
}

// A bound listening socket on the first address of `host` that binds, or the system's text.
std::expected<int, std::string> listen_on(const std::string& host, uint16_t port) {
    addrinfo hints{};
    // The family stays unspecified, so a name such as localhost may yield both IPv4 and IPv6
    // addresses, tried in the order returned.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0)
        return std::unexpected(std::string(::gai_strerror(rc)));
    // Stands only if the list is empty; otherwise the caller gets the error of the last address
    // tried.
    std::string last = "no address";
    for (addrinfo* a = list; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        // Lets a restarted server bind while connections of the previous run are still in
        // TIME_WAIT. The result is ignored because binding can succeed without it.
        const int one = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
            ::freeaddrinfo(list);
            // The caller owns the descriptor from here on.
            return fd;
        }
        // Read before `close`, which may overwrite errno.
        last = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    return std::unexpected(last);
}

}  // namespace

// The search starts at 1 because args[0] is the command. The first match decides and the next
// argument is its value, whatever it looks like: {"serve", "--port", "9000"} gives "9000" for
// --port. A name at the very end gives nullopt.
std::optional<std::string> flag(const std::vector<std::string>& args, std::string_view name) {
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == name) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

std::optional<uint16_t> parse_port(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    // Five digits reach at most 99999, so the sum cannot overflow and one range check at the end
    // is enough.
    if (t.empty() || t.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + unsigned(c - '0');
    }
    if (n > 65535) return std::nullopt;
    return uint16_t(n);
}

int cmd_serve(const std::vector<std::string>& args) {
    const std::string home = flag(args, "--home").value_or(std::string(DEFAULT_HOME));
    const auto port_text = flag(args, "--port");
    // Text that is not a valid port leads to the default just as a missing option does.
    const uint16_t port = port_text ? parse_port(*port_text).value_or(DEFAULT_PORT) : DEFAULT_PORT;
    const std::string bind = flag(args, "--bind").value_or("127.0.0.1");
    if (bind != "127.0.0.1" && bind != "localhost" && bind != "::1") {
        std::cerr << "error: kelvarin-evm-rpc binds loopback only (got " << bind << ")" << std::endl;
        return 2;
    }
    // Held in an optional so that it can be closed before the function ends.
    std::optional<Coordinator> coordinator;
    {
        auto c = Coordinator::open(home);
        if (!c) return failure(c.error().message);
        coordinator.emplace(std::move(*c));
    }
    auto chain = coordinator->verified_chain();
    if (!chain) return failure(chain.error().message);
    auto genesis = checked_genesis(*chain);
    if (!genesis) return failure(genesis.error().message);
    auto handle = std::make_shared<SharedCell>();
    // The genesis becomes block 0, and `follow` then re-executes every block of the verified chain
    // on top of it. No lock is needed yet, as no other thread has the handle.
    handle->state = Shared::initial(std::move(*genesis));
    if (auto r = follow(handle->state, *chain); !r) return failure("initial replay: " + r.error());
    // The producer copies the published snapshot without a null check, so publishing has to come
    // before the thread starts.
    handle->publish();
    // Closed first because the producer opens its own coordinator on the same home.
    coordinator.reset();

    try {
        // The loop has no normal end, so nobody joins the thread. It holds its own share of the
        // handle, which keeps the cell alive.
        std::thread(producer, std::filesystem::path(home), handle).detach();
    } catch (const std::system_error& e) {
        std::cerr << "kelvarin-evm-rpc: failed to spawn thread: " << e.what() << std::endl;
        std::_Exit(1);
    }
    auto listener = listen_on(bind, port);
    if (!listener) return failure("bind " + bind + ":" + std::to_string(port) + ": " + listener.error());
    {
        // The producer may already be swapping the state. The block ends before the server runs,
        // so the lock is not held while requests are served.
        std::lock_guard lock(handle->mu);
        GenericJson line = GenericJson::object();
        line.insert("service", std::string(SERVICE));
        line.insert("listen", "http://" + bind + ":" + std::to_string(port));
        line.insert("chainId", CHAIN_ID);
        line.insert("head", handle->state.head());
        // Printed once the socket is listening, so a script that waits for this line can connect
        // at once.
        std::cout << line.dump() << std::endl;
    }
    // Nothing sets this stop flag, so a return from `run_core` is reported as a failure.
    const std::atomic<bool> never{false};
    kelvarin_ui::httpx::run_core(*listener, server_limits(), server_program(handle), never);
    return failure("accept loop ended");
}

int cmd_fund(const std::vector<std::string>& args) {
    const std::string home = flag(args, "--home").value_or(std::string(DEFAULT_HOME));
    auto to = flag(args, "--to");
    if (!to) {
        std::cerr << "error: --to required" << std::endl;
        return 2;
    }
    const auto amount_text = flag(args, "--amount");
    // A missing and a malformed amount are both nullopt and share one message.
    const auto amount = amount_text ? parse_amount(*amount_text) : std::nullopt;
    if (!amount) {
        std::cerr << "error: --amount required" << std::endl;
        return 2;
    }
    std::string evm_address = *to;
    // Addresses in mixed case become one spelling. The cast matters because `tolower` is undefined
    // for negative char values.
    for (char& c : evm_address) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto coordinator = Coordinator::open(home);
    if (!coordinator) return failure(coordinator.error().message);
    auto chain = coordinator->verified_chain();
    if (!chain) return failure(chain.error().message);
    const std::string faucet = std::string(text_member(&coordinator->faucet, "address").value_or(""));
    const Json* state = chain->get("state");
    if (!state) return failure("no state");
    // The next nonce is the recorded one plus one: 4 in the state gives 5, and a faucet without an
    // entry starts at 1.
    i128 nonce = 1;
    if (const Json* n = state->get("nonces"); n && n->get(faucet) && n->get(faucet)->is_int())
        nonce = *n->get(faucet)->as_int() + 1;
    const Json* keys = state->get("keys");
    // The public key goes along only while the state holds none for the faucet.
    const bool include_key = !(keys && keys->get(faucet));
    auto tx = kelvarin_core::core::create_signed_tx_v2(
        coordinator->faucet, faucet, *amount, nonce, "evm_fund",
        Json(kelvarin_core::json::Object{{"evm_address", Json(evm_address)}}), std::nullopt, nullptr, include_key);
    if (!tx) return failure(tx.error().message);
    kelvarin_node::coordinator::PhaseTimings timings;
    // Finalised here as a batch of one, without passing through the gateway's queue.
    auto done = coordinator->finalize_bft(kelvarin_core::json::List{*tx}, timings, std::nullopt, std::nullopt);
    if (!done) return failure(done.error().message);
    // The transfer is already final at this point, so a result that cannot be converted prints an
    // empty line and the exit code stays 0.
    auto generic = done->to_generic();
    std::cout << (generic ? generic->dump() : std::string()) << std::endl;
    return 0;
}

namespace {

namespace help = kelvarin_core::cli_help;

// Built at run time so that the defaults shown come from the same constants the commands use.
std::string full_usage() {
    return std::string(USAGE) +
           "\n\n"
           "commands:\n"
           "  serve --home DIR [--port P] [--bind HOST]\n"
           "      JSON-RPC 2.0 for Ethereum tools (chain id 913702) on a bft-lab devnet made with the EVM on\n"
           "      --home DIR    network home (default " + std::string(DEFAULT_HOME) + ")\n"
           "      --port P      listening port (default " + std::to_string(DEFAULT_PORT) + ")\n"
           "      --bind HOST   127.0.0.1, localhost or ::1 (default 127.0.0.1)\n"
           "  fund --home DIR --to 0x.. --amount N\n"
           "      moves N native units from the faucet to an EVM address; one native unit is one wei\n"
           "      --home DIR    network home (default " + std::string(DEFAULT_HOME) + ")\n"
           "      --to 0x..     EVM address (required)\n"
           "      --amount N    native units (required)\n";
}

// These tables are what `help::check` receives for each command, so an option newly read through
// `flag` has to be added here as well.
constexpr help::Option SERVE_OPTIONS[] = {{"--home"}, {"--port"}, {"--bind"}};
constexpr help::Option FUND_OPTIONS[] = {{"--home"}, {"--to"}, {"--amount"}};

}  // namespace

int main(const std::vector<std::string>& args) {
    if (!args.empty() && (args[0] == "help" || help::is_help_switch(args[0]))) return help::print_help(full_usage());
    // The usage line first, as scripts know it, then the commands with their options.
    if (args.empty() || (args[0] != "serve" && args[0] != "fund")) return help::usage_error(full_usage());
    // Skipping the command is valid because an empty list has already returned above.
    const std::span<const std::string> rest(args.begin() + 1, args.end());
    if (auto handled = help::check(rest, args[0] == "serve" ? std::span<const help::Option>(SERVE_OPTIONS)
                                                            : std::span<const help::Option>(FUND_OPTIONS),
                                   full_usage()))
        return *handled;
    // The full list is passed, command included, since `flag` skips the first element itself.
    return args[0] == "serve" ? cmd_serve(args) : cmd_fund(args);
}

}  // namespace kelvarin_evm_rpc::evm_rpc
