// Screening one ordinary message must stay cheap: it runs on every message of the server.
#include <benchmark/benchmark.h>

#include <memory>

#include "zavelo_vozudida/security.hpp"

using namespace zavelo_vozudida;

static void BM_ScreenOrdinaryMessage(benchmark::State& s) {
    auto d = db::Db::open(":memory:");
    auto st = std::make_shared<state::BotState>(config::Config::defaults(), i18n::I18n::from_tables({}), std::move(*d),
                                                std::make_unique<http::Client>());
    chat::Message m;
    m.guild_id = 1;
    m.author.id = 5;
    m.content = "Good morning everyone, see https://github.com/zavelo for the release notes!";
    int64_t now = 1'000'000;
    for (auto _ : s) {
        now += 20000;  // one message every 20 s keeps the author's window small, as in real use
        benchmark::DoNotOptimize(security::screen(*st, m, now, false));
    }
}
BENCHMARK(BM_ScreenOrdinaryMessage);
