/*
 * Receives the decoded gateway events and routes them to the command, security, community and
 * verification code. Each event method fetches the state through get_state() at its start and uses
 * that one handle to the end. The handler also owns the pool for model work and lends it to the
 * shared state for as long as it lives.
 */
#include <algorithm>

#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/log.hpp"
#include "zavelo_vozudida/security.hpp"
#include "zavelo_vozudida/util.hpp"

namespace zavelo_vozudida {

Handler::Handler(state::Shared st)
    : state_(std::move(st)), model_pool_(std::make_unique<TaskPool>(kModelWorkers, kModelWaiting, true)) {
    // The installed function holds a plain pointer to the pool and passes on the result of
    // try_spawn, so it must not outlive model_pool_.
    state_->model.install([pool = model_pool_.get()](std::function<void()> work) { return pool->try_spawn(std::move(work)); });
}

Handler::~Handler() {
    // Uninstalls the function before the pool is destroyed; in the reverse order the shared state
    // would keep a dangling pointer.
    state_->model.install(nullptr);
    model_pool_.reset();
}

void Handler::ready(chat::ChatApi& api, const std::vector<chat::Id>& payload_guilds, std::string_view bot_name) {
    log::info("zavelo_vozudida", "connected as " + std::string(bot_name));
    state::Shared st = get_state();
    std::vector<chat::Id> guilds = payload_guilds;
    // Adds the configured guild when READY did not list it, so its names and panels are handled
    // too, without listing it twice.
    if (st->config.guild_id && std::find(guilds.begin(), guilds.end(), *st->config.guild_id) == guilds.end())
        guilds.push_back(*st->config.guild_id);
    for (chat::Id g : guilds) util::resolve_names(api, *st, g);
    // Each reconnect brings another READY. Names are resolved every time, but commands, panels and
    // monitors are set up only on the first.
    if (started_.exchange(true)) return;
    auto commands = commands::build_commands(*st);
    if (st->config.guild_id) {
        auto r = api.overwrite_commands(st->config.guild_id, commands);
        if (r) log::info("zavelo_vozudida", "registered " + std::to_string(*r) + " guild commands");
        else log::error("zavelo_vozudida", "failed to register guild commands: " + r.error());
    } else {
        auto r = api.overwrite_commands(std::nullopt, commands);
        if (r) log::info("zavelo_vozudida", "registered " + std::to_string(*r) + " global commands");
        else log::error("zavelo_vozudida", "failed to register global commands: " + r.error());
    }
    for (chat::Id g : guilds) {
        verify::ensure_panels(api, *st, g);
        if (start_monitor) start_monitor(g);
    }
}

void Handler::interaction_create(chat::ChatApi& api, const chat::Interaction& i) {
    state::Shared st = get_state();
    if (i.kind == chat::InteractionKind::Ping || i.kind == chat::InteractionKind::Autocomplete) return;
    commands::interaction_create(api, *st, i);
}

void Handler::message(chat::ChatApi& api, const chat::Message& m) {
    state::Shared st = get_state();
    // Both modules see each message, security first; neither result holds back the other.
    security::on_message(api, *st, m);
    community::on_message(api, *st, m);
}

void Handler::guild_member_addition(chat::ChatApi& api, chat::Id guild, const chat::Member& m) {
    state::Shared st = get_state();
    verify::on_member_join(api, *st, guild, m);
}

}  // namespace zavelo_vozudida
