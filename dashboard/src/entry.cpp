// Start-up of the dashboard process: flags, network.json, every long-lived object, banner, serve.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "kelvarin_core/cli_help.hpp"
#include "kelvarin_core/utf8.hpp"
#include "kelvarin_ui/ui_dir.hpp"
#include "kelvarin_dashboard/server.hpp"
#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/tls/tls_config.hpp"
#include "raw_http.hpp"

namespace kelvarin_dashboard {

namespace {

// Turns command-line words, network.json and environment variables into one shared App, then hands
// it to the HTTP server and blocks there. run settles the flags first, then reads the network
// file, then builds the gateway, client, cache, assistant, bridge and guard. The order matters:
// the base port must be known before the gateway's is compared with it. A missing or unreadable
// network file falls back to defaults, while a failed gateway ends the process with status 1.
constexpr size_t kServerWorkers = 32;
// The POST routes refuse bodies over 120,000 bytes themselves, with their own answer; a body
// declared far beyond that is refused by the server before any of it is read.
constexpr uint64_t kMaxBodyRead = 1 << 20;

// The first occurrence decides, so `--port 8001 --port 8002` yields 8001. A flag that is the last
// word yields nothing, just as an absent one does.
std::optional<std::string> valued(const std::vector<std::string>& args, std::string_view flag) {
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == flag) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

bool has_switch(const std::vector<std::string>& args, std::string_view flag) {
    for (const auto& a : args)
        if (a == flag) return true;
    return false;
}

// An absent flag and text that parse_port rejects both come back empty, so the caller's default
// applies in either case.
std::optional<uint16_t> port_value(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto p = rawhttp::parse_port(*text);
    return p ? std::optional(*p) : std::nullopt;
}

// A missing file and bad JSON both give an empty object. run then sees zero validators, a plain
// transport and the "single-round" consensus, with base port 0 unless the flag sets it.
Json read_network(const std::filesystem::path& home) {
    std::ifstream in(home / "network.json", std::ios::binary);
    if (!in) return Json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = Json::parse(ss.str());
    return parsed ? std::move(*parsed) : Json::object();
}

// A host name of letters, digits, dots and hyphens; anything else would bend the policy text.
bool plain_host(std::string_view h) {
    // Refusing the empty string matters: run passes one when the environment variable is unset,
    // and that selects the default host.
    if (h.empty() || h.size() > 253) return false;
    for (char c : h)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    return true;
}

}  // namespace

Settings parse_settings(const std::vector<std::string>& args) {
    Settings s;
    if (auto h = valued(args, "--home")) s.home = *h;
    if (auto p = port_value(valued(args, "--port"))) s.port = *p;
    // The fallback is built from s.home, so --home must already be applied: `--home /x` gives
    // /x/../app/kelvarin/ui. Since s.ui_dir is filled either way, run looks for the flag in args
    // again.
    if (auto u = valued(args, "--ui-dir")) s.ui_dir = *u;
    else s.ui_dir = s.home / "../app/kelvarin/ui";
    s.devnet_services = has_switch(args, "--enable-devnet-services");
    s.faucet = has_switch(args, "--enable-faucet");
    // Stays optional so that run can tell a missing flag from a given port and turn to
    // network.json.
    s.base_port_flag = port_value(valued(args, "--base-port"));
    if (auto a = valued(args, "--ai-index")) s.ai_index_flag = *a;
    return s;
}

std::string content_security_policy(std::string_view wallet_connect_host) {
    // The host goes into the header text twice, so a space or semicolon in it could add sources or
    // directives. With example.org the pages may connect to their own origin and to subdomains of
    // example.org over wss and https, but not to example.org itself, as the wildcard needs a label
    // in front.
    const std::string host(plain_host(wallet_connect_host) ? wallet_connect_host : kDefaultWalletConnectHost);
    return "default-src 'none'; connect-src 'self' wss://*." + host + " https://*." + host +
           "; script-src 'self'; style-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

namespace {

namespace help = kelvarin_core::cli_help;

// The entries marked false are the switches read by has_switch; the others take the next word
// through valued. A new flag needs an entry here, a line in usage and a read in parse_settings.
constexpr help::Option kOptions[] = {{"--home"},     {"--port"},
                                     {"--ui-dir"},   {"--base-port"},
                                     {"--ai-index"}, {"--enable-devnet-services", false},
                                     {"--enable-faucet", false}};

std::string usage() {
    // A default Settings supplies the home and port shown, so those two follow the struct; the
    // other defaults are plain text to keep in step by hand.
    const Settings d;
    return "usage: kelvarin-dashboard [--home DIR] [--port P] [--ui-dir DIR] [--base-port P] [--ai-index FILE] "
           "[--enable-devnet-services [--enable-faucet]]\n"
           "  serves the operator dashboard and its read API on 127.0.0.1 over the validators of a devnet home\n"
           "  --home DIR                 network home (default " + d.home.string() + ")\n"
           "  --port P                   listening port (default " + std::to_string(d.port) + ")\n"
           "  --ui-dir DIR               static pages (default <home>/../app/kelvarin/ui)\n"
           "  --base-port P              port of validator 0 (default base_port of <home>/network.json)\n"
           "  --ai-index FILE            assistant index (default $ZAVELO_AI_INDEX, else <home>/ai/rag_chunks_unified.json)\n"
           "  --enable-devnet-services   relay signed transactions through the coordinator (default off)\n"
           "  --enable-faucet            also hand out faucet claims; needs --enable-devnet-services (default off)\n";
}

}  // namespace

int run(const std::vector<std::string>& args) {
    if (args.size() > 1 && args[1] == "help") return help::print_help(usage());
    // Skips the program name; the empty test keeps the start from passing the end when args has no
    // words.
    const std::span<const std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (auto handled = help::check(words, kOptions, usage())) return *handled;
    const Settings s = parse_settings(args);
    if (s.faucet && !s.devnet_services) {
        std::cerr << kFaucetNeedsRelay << "\n";
        return 1;
    }
    const Json network = read_network(s.home);
    const Json* count = network.get("validator_count");
    // An absent, non-integer or negative count becomes 0.
    const unsigned validators = count && count->as_int() && *count->as_int() >= 0 ? unsigned(*count->as_int()) : 0;
    uint16_t base_port = 0;
    // The flag wins over network.json, and 0 remains when neither gives a port.
    if (s.base_port_flag) base_port = *s.base_port_flag;
    else if (const Json* b = network.get("base_port"); b && b->as_int()) base_port = uint16_t(uint64_t(*b->as_int()) & 0xFFFF);
    const bool mtls = get_str(network, "transport") == "mtls";
    const std::string consensus = get_str(network, "consensus").value_or("single-round");
    const auto genesis_hash = get_str(network, "genesis_hash");

    auto app = std::make_shared<App>();
    if (s.devnet_services) {
        auto gw = Gateway::create(s.home, s.faucet);
        if (!gw) {
            std::cerr << "gateway init failed: " << gw.error() << "\n";
            return 1;
        }
        // The gateway is created from the home and is not handed --base-port, so a flag that
        // disagrees with its port stops the start here.
        if ((*gw)->base_port() != base_port) {
            std::cerr << "gateway and explorer base ports do not match\n";
            return 1;
        }
        app->gateway = std::move(*gw);
    }

    // Stays null when the transport is mtls and no client configuration loads, so users of
    // dashboard.client must allow for that.
    std::shared_ptr<kelvarin_node::http::Client> client;
    if (mtls) {
        // Without client certificates the dashboard still serves; only the node probes fail.
        if (auto tls = kelvarin_node::tls::client_config(s.home)) client = std::make_shared<kelvarin_node::http::Client>(*tls);
    } else {
        client = std::make_shared<kelvarin_node::http::Client>();
    }
    app->dashboard.client = client;
    app->dashboard.consensus = consensus;
    if (mtls) app->dashboard.tls_home = s.home.string();
    app->dashboard.cache = std::make_shared<VerifiedCache>(s.home, genesis_hash, validators);
    app->dashboard.validator_count = validators;
    app->dashboard.base_port = base_port;

    // The flag beats the environment variable, which beats this path; a variable that is not valid
    // UTF-8 is ignored.
    std::filesystem::path index_path = s.home / "ai/rag_chunks_unified.json";
    if (s.ai_index_flag) index_path = *s.ai_index_flag;
    else if (const char* env = std::getenv("ZAVELO_AI_INDEX"); env && kelvarin_core::utf8::valid(env)) index_path = env;
    app->assistant = ai::AiService::from_env(index_path);
    app->bridge = std::shared_ptr<bridge::SpanRelay>(new bridge::SpanRelay(bridge::SpanRelay::from_env()));
    app->guard = std::shared_ptr<kelvarin_ui::guard::RequestGuard>(
        new kelvarin_ui::guard::RequestGuard(kelvarin_ui::guard::RequestGuard::from_env()));
    // The default directory, when absent, gives way to the pages the build staged.
    app->ui_dir = valued(args, "--ui-dir") ? s.ui_dir : kelvarin_ui::default_ui_dir(s.ui_dir);
    app->port = s.port;

    // Printed and flushed before serve blocks, so the address shows even when output is piped, and
    // also when serving then fails.
    std::cout << "\nZAVELO NETWORK Explorer: http://127.0.0.1:" << s.port << "\n"
              << "Read-only / localhost only / research devnet, not mainnet\n"
              << std::flush;
    const char* wc = std::getenv("ZAVELO_WALLET_CONNECT_HOST");
    // Assistant and bridge calls can hold a worker for as long as their upstream takes, so the
    // dashboard keeps more workers than the library's default for its quick pages.
    kelvarin_ui::httpx::Limits limits;
    limits.workers = kServerWorkers;
    limits.max_body = kMaxBodyRead;
    // serve comes back only with a failure, so what follows reports it and returns 1 without a
    // test.
    const auto failure = kelvarin_ui::httpx::serve("127.0.0.1", s.port, content_security_policy(wc ? wc : ""),
                                                   make_handler(app), limits);
    std::cerr << "dashboard serve failed: " << failure.message << "\n";
    return 1;
}

}  // namespace kelvarin_dashboard
