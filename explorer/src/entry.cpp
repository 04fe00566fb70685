#include "kelvarin_explorer/entry.hpp"

#include "kelvarin_core/cli_help.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "kelvarin_ui/ui_dir.hpp"

namespace kelvarin_explorer {

namespace js = kelvarin_ui::jsutil;
namespace httpx = kelvarin_ui::httpx;

namespace {

struct StaticFile {
    std::string_view path, file, type;
};
constexpr StaticFile kStatic[] = {
    {"/", "explorer/index.html", "text/html; charset=utf-8"},
    {"/index.html", "explorer/index.html", "text/html; charset=utf-8"},
    {"/assets/explorer.css", "explorer/explorer.css", "text/css; charset=utf-8"},
    {"/assets/explorer.js", "explorer/explorer.js", "text/javascript; charset=utf-8"},
    {"/assets/i18n.js", "i18n.js", "text/javascript; charset=utf-8"},
    {"/assets/zavelo.css", "zavelo.css", "text/css; charset=utf-8"},
    {"/assets/zavelo-coin.webp", "zavelo-coin.webp", "image/webp"},
    {"/assets/zavelo-wordmark.svg", "zavelo-wordmark.svg", "image/svg+xml"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

constexpr std::string_view kFlags[] = {"--home", "--host", "--port", "--index", "--ui-dir", "--refresh-interval"};

uint16_t parse_port(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.size() > 5) return kDefaultPort;
    uint32_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return kDefaultPort;
        n = n * 10 + uint32_t(c - '0');
    }
    return n > 65535 ? kDefaultPort : uint16_t(n);
}

double parse_float(const std::string& v) {
    if (v.empty()) return kDefaultRefresh;
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    return end == v.c_str() + v.size() ? d : kDefaultRefresh;
}

httpx::Response handle(Service& service, kelvarin_ui::guard::RequestGuard& guard, const std::filesystem::path& ui_dir,
                       const httpx::Request& req) {
    auto error = [](uint16_t status, std::string_view text) {
        Value o = js::obj();
        js::put(o, "error", js::s(text));
        return respond_json(status, o);
    };
    if (req.method != "GET") return error(405, kReadOnly);
    if (auto ok = guard.check_request(req.peer); !ok) return error(429, ok.error().message);
    if (req.path == "/about") return httpx::Response::make(200, std::string(kHtmlType), service.about_page());
    for (const StaticFile& f : kStatic) {
        if (req.path != f.path) continue;
        const std::filesystem::path file = ui_dir / f.file;
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        std::ifstream in(file, std::ios::binary);
        if (ec || !in) return fail_response(api_err("resource not found"));
        if (size > kMaxResponseBytes) return error(500, kTooLarge);
        std::string bytes(size, '\0');
        in.read(bytes.data(), std::streamsize(size));
        if (size_t(in.gcount()) != size) return fail_response(api_err("resource not found"));
        return httpx::Response::make(200, std::string(f.type), std::move(bytes));
    }
    if (req.path == "/api/health") {
        Value o = js::obj();
        js::put(o, "explorer", js::s("up"));
        js::put(o, "version", js::s(kVersion));
        js::put(o, "indexed_height", js::int_value(service.indexed_height()));
        js::put(o, "snapshot_loaded", Value(service.snapshot_loaded()));
        const auto last = service.last_error();
        js::put(o, "last_error", last ? js::s(*last) : Value());
        js::put(o, "source_mode", js::s(service.source().mode()));
        // When the last failed refresh happened (unix seconds); after the older keys.
        const auto at = service.last_error_at();
        js::put(o, "last_error_at", at ? js::int_value(*at) : Value());
        return respond_json(200, o);
    }
    if (req.path.starts_with("/api/")) {
        auto query = httpx::parse_qs(req.query, kMaxQueryFields);
        if (!query) return fail_response(Fail::unavailable(kValueError));
        auto answer = service.api(req.path, *query);
        return answer ? respond_json(200, *answer) : fail_response(answer.error());
    }
    return fail_response(api_err("not found"));
}

}  // namespace

std::expected<Args, std::string> parse_args(const std::vector<std::string>& argv) {
    Args a;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& flag = argv[i];
        bool known = false;
        for (auto f : kFlags) known = known || flag == f;
        if (!known) continue;
        if (i + 1 >= argv.size()) return std::unexpected("missing value for " + flag);
        const std::string& value = argv[++i];
        if (flag == "--home") a.home = value;
        else if (flag == "--host") a.host = value;
        else if (flag == "--port") a.port = parse_port(value);
        else if (flag == "--index") a.index = value;
        else if (flag == "--ui-dir") a.ui_dir = value;
        else a.refresh_interval = parse_float(value);
    }
    return a;
}

double refresh_pause(double interval) {
    if (std::isnan(interval) || interval < kMinRefresh) return kMinRefresh;
    return interval > kMaxRefresh ? kMaxRefresh : interval;
}

httpx::Response respond_json(uint16_t status, const Value& value) {
    std::string text = js::dumps(value);
    if (text.size() > kMaxResponseBytes) {
        text = js::error_body(kTooLarge);
        status = 500;
    }
    return httpx::Response::make(status, std::string(kJsonType), std::move(text));
}

httpx::Response fail_response(const Fail& f) {
    Value o = js::obj();
    if (f.kind == Fail::Kind::Api) {
        js::put(o, "error", js::s(f.message));
        return respond_json(f.status, o);
    }
    js::put(o, "error", js::s(kUnavailableText));
    js::put(o, "type", js::s(f.message));
    return respond_json(503, o);
}

httpx::SharedHandler make_handler(std::shared_ptr<Service> service,
                                  std::shared_ptr<kelvarin_ui::guard::RequestGuard> guard,
                                  std::filesystem::path ui_dir) {
    return std::make_shared<const httpx::Handler>(
        [service = std::move(service), guard = std::move(guard), ui_dir = std::move(ui_dir)](const httpx::Request& r) {
            return handle(*service, *guard, ui_dir, r);
        });
}

namespace {

namespace help = kelvarin_core::cli_help;

constexpr help::Option kOptions[] = {{"--home"}, {"--host"}, {"--port"}, {"--index"}, {"--ui-dir"}, {"--refresh-interval"}};

std::string usage() {
    const Args d;
    return "usage: kelvarin-explorer [--home DIR] [--host HOST] [--port P] [--index FILE] [--ui-dir DIR] "
           "[--refresh-interval S]\n"
           "  serves the block explorer and its JSON API (/api/...) over one node's store, read-only\n"
           "  --home DIR              network home or node directory to read (default " + d.home + ")\n"
           "  --host HOST             listening address (default " + d.host + ")\n"
           "  --port P                listening port (default " + std::to_string(d.port) + ")\n"
           "  --index FILE            the explorer's SQLite index (default <home>/" + std::string(kIndexFile) + ")\n"
           "  --ui-dir DIR            static pages (default " + d.ui_dir + ")\n"
           "  --refresh-interval S    seconds between index refreshes, at least 0.2 (default 2)\n";
}

}  // namespace

int run(const std::vector<std::string>& argv) {
    if (argv.size() > 1 && argv[1] == "help") return help::print_help(usage());
    const std::span<const std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    if (auto handled = help::check(words, kOptions, usage(), true)) return *handled;
    auto args = parse_args(argv);
    if (!args) {
        std::cerr << "error: " << args.error() << "\n";
        return 2;
    }
    const std::filesystem::path home = args->home;
    const std::filesystem::path index = args->index ? std::filesystem::path(*args->index) : home / kIndexFile;
    auto service = Service::open(index, ChainSource::discover(home));
    if (!service) {
        std::cerr << service.error() << "\n";
        return 1;
    }
    (void)(*service)->refresh();
    // The guard holds locks and cannot move: it is built in place from the environment.
    std::shared_ptr<kelvarin_ui::guard::RequestGuard> guard(
        new kelvarin_ui::guard::RequestGuard(kelvarin_ui::guard::RequestGuard::from_env()));
    const auto pause = std::chrono::duration<double>(refresh_pause(args->refresh_interval));
    try {
        std::thread([svc = *service, pause] {
            while (true) {
                std::this_thread::sleep_for(pause);
                (void)svc->refresh();
            }
        }).detach();
    } catch (...) {
        std::cerr << kSpawnFailed << "\n";
        return 1;
    }
    // The default directory, when absent, gives way to the pages the build staged.
    const std::filesystem::path ui_dir =
        args->ui_dir == Args{}.ui_dir ? kelvarin_ui::default_ui_dir(args->ui_dir) : std::filesystem::path(args->ui_dir);
    auto handler = make_handler(*service, guard, ui_dir);
    std::cout << "\nZAVELO NETWORK Dedicated Explorer: http://" << args->host << ":" << args->port << "\n"
              << "Read-only / research devnet, MAINNET NO-GO\n"
              << std::flush;
    // The explorer answers GET only: no request body is ever read.
    httpx::Limits limits;
    limits.body_methods.clear();
    const auto failure = httpx::serve(args->host, args->port, std::string(kPolicy), handler, limits);
    std::cerr << "error: " << failure.message << "\n";
    return 1;
}

}  // namespace kelvarin_explorer
