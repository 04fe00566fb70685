/*
 * Builds the bot step by step and runs its gateway, returning 1 with a message on stderr at the
 * first step that fails. The .env file is applied first because logging and configuration read the
 * environment afterwards. Configuration, locale tables, database and HTTP client then move into
 * one shared BotState, used by both the handler and the monitor threads.
 */
#include "zavelo_vozudida/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "text.hpp"
#include "zavelo_vozudida/discord.hpp"
#include "zavelo_vozudida/log.hpp"

namespace zavelo_vozudida {
namespace {

// Returns 1 in every case so that a caller can report and leave in a single return statement.
int fail(const config::StartError& e) {
    std::fprintf(stderr, "Error: %s\n", e.message.c_str());
    if (!e.causes.empty()) {
        std::fprintf(stderr, "\nCaused by:\n");
        for (size_t k = 0; k < e.causes.size(); ++k) std::fprintf(stderr, "    %zu: %s\n", k, e.causes[k].c_str());
    }
    return 1;
}

}  // namespace

// Variables already set win over the file, and the first of two equal names in the file wins,
// because the second one then finds it set.
void apply_dotenv(std::string_view content) {
    size_t pos = 0;
    while (pos <= content.size()) {
        size_t nl = content.find('\n', pos);
        std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // One past the end marks completion, so a last line without a newline is still handled.
        pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string t = text::trim(line);
        if (t.empty() || t.front() == '#') continue;
        // Only the first equals sign splits the line: "KEY=a=b" gives the value "a=b".
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string name = text::trim(std::string_view(t).substr(0, eq));
        // Quotes are then stripped from each end without being paired, double ones before single
        // ones. Spaces inside the quotes stay, and double quotes within single quotes survive.
        std::string value = text::trim(std::string_view(t).substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.erase(0, 1);
        while (!value.empty() && value.back() == '"') value.pop_back();
        while (!value.empty() && value.front() == '\'') value.erase(0, 1);
        while (!value.empty() && value.back() == '\'') value.pop_back();
        // Names that cannot be environment variable names are skipped.
        if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
        if (name.find('=') != std::string::npos) continue;
        if (std::getenv(name.c_str()) != nullptr) continue;
        setenv(name.c_str(), value.c_str(), 0);
    }
}

void load_dotenv() {
    std::ifstream in(".env", std::ios::binary);
    if (!in) return;
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string s = buf.str();
    // A file that is not valid UTF-8 is ignored as a whole, so its settings are never half
    // applied.
    if (in.bad() || !text::valid_utf8(s)) return;
    apply_dotenv(s);
}

int main() {
    // Must stay ahead of anything that starts a thread, since setenv is not safe while other
    // threads read the environment.
    load_dotenv();
    log::init_from_env();
    auto cfg = config::Config::from_env();
    if (!cfg) return fail(cfg.error());
    auto tables = i18n::I18n::load(cfg->locales_dir);
    if (!tables) return fail(tables.error());
    auto store = db::Db::open(cfg->database_path);
    if (!store) return fail(store.error());
    auto client = std::make_unique<http::Client>();
    if (client->tls_ctx() == nullptr) return fail({"failed to build the HTTP client", {"no TLS context"}});
    log::info("zavelo_vozudida", "starting ZAVELO Vozudida",
              {{"ai_enabled", cfg->openai_api_key ? "true" : "false"},
               {"model", cfg->openai_model},
               {"guild_scoped", cfg->guild_id ? "true" : "false"}});
    // Copied now because the configuration is moved away on the next line.
    std::string token = cfg->discord_token, api_base = cfg->discord_api_base;
    auto st = std::make_shared<state::BotState>(std::move(*cfg), std::move(*tables), std::move(*store), std::move(client));
    discord::RestClient rest(*st->http, api_base, token);
    Handler handler(st);
    // Each monitor runs in its own detached thread and holds its own share of the state, so the
    // state lives as long as that thread needs it.
    handler.start_monitor = [&rest, st](chat::Id guild) {
        std::thread([&rest, st, guild] { monitor::run_loop(rest, *st, guild); }).detach();
    };
    discord::Gateway gateway(*st->http, rest, handler, token);
    auto r = gateway.run();
    if (!r) return fail({r.error(), {}});
    return 0;
}

}  // namespace zavelo_vozudida
