#pragma once
// The dashboard process: its settings, the shared record of long-lived objects, and the one
// request front that the HTTP server calls for every request.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_dashboard/ai.hpp"
#include "kelvarin_dashboard/bridge.hpp"
#include "kelvarin_dashboard/dashboard.hpp"
#include "kelvarin_dashboard/gateway.hpp"
#include "kelvarin_ui/guard.hpp"
#include "kelvarin_ui/httpx.hpp"

namespace kelvarin_dashboard {

inline constexpr uint16_t kDefaultPort = 8765;
inline constexpr size_t kMaxPostBytes = 120000;
inline constexpr size_t kMaxMessageChars = 160;
inline constexpr size_t kMaxQueryFields = 6;
inline constexpr int64_t kEvmChainId = 913702;
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kErrorType = "application/json";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kReadOnlyBody = R"({"error":"dashboard is read-only"})";
inline constexpr std::string_view kUnsupportedMethod = "<html><body><h1>501 Unsupported method</h1></body></html>";
inline constexpr std::string_view kFaucetNeedsRelay = "faucet requires explicitly enabled devnet transaction relay";
// The wallet-connection service whose subdomains the pages may reach (variable ZAVELO_WALLET_CONNECT_HOST).
inline constexpr std::string_view kDefaultWalletConnectHost = "walletconnect.com";

struct Settings {
    // The home the node's init makes by default, so the programs find one devnet together.
    std::filesystem::path home = ".kelvarin-network";
    uint16_t port = kDefaultPort;
    std::filesystem::path ui_dir;
    bool devnet_services = false;
    bool faucet = false;
    std::optional<uint16_t> base_port_flag;
    std::optional<std::filesystem::path> ai_index_flag;
};
// Flags are looked for anywhere in the arguments; unknown arguments are ignored.
Settings parse_settings(const std::vector<std::string>& args);
// The Content-Security-Policy of every answer.
std::string content_security_policy(std::string_view wallet_connect_host);

struct App {
    Dashboard dashboard;
    std::unique_ptr<Gateway> gateway;
    std::filesystem::path ui_dir;
    std::shared_ptr<kelvarin_ui::guard::RequestGuard> guard;
    std::shared_ptr<ai::AiService> assistant;
    std::shared_ptr<bridge::SpanRelay> bridge;
    uint16_t port = kDefaultPort;
};

// {"error": <message>} with a space after each separator.
std::string py_error_body(std::string_view message);
// {"error": <the fixed ledger-failure text>, "type": <class>}.
std::string py_error_body_typed(std::string_view class_name);

// The visitor a local gateway names in this header is the client of every per-client limit.
inline constexpr std::string_view kPublicClientHeader = "x-zuq-public-client-ip";
inline constexpr std::string_view kGatewayPeer = "127.0.0.1";
inline constexpr std::string_view kBadForwardedClient = "bad forwarded client";
// The client a request counts against: the peer, or from the gateway's peer the visitor its header
// names (normalised); nullopt when that header is there but no address.
std::optional<std::string> client_of(const kelvarin_ui::httpx::Request& req);

kelvarin_ui::httpx::Response handle_request(const App& app, const kelvarin_ui::httpx::Request& req);
kelvarin_ui::httpx::Response handle_get(const App& app, const kelvarin_ui::httpx::Request& req);
kelvarin_ui::httpx::Response handle_post(const App& app, const kelvarin_ui::httpx::Request& req);
kelvarin_ui::httpx::SharedHandler make_handler(std::shared_ptr<const App> app);

// The program: start-up, banner and serving; returns only with the exit status of a failure.
int run(const std::vector<std::string>& args);

}  // namespace kelvarin_dashboard
