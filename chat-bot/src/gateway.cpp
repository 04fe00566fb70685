/*
 * Keeps a WebSocket session with the chat gateway alive and passes its events to the bot's
 * handler. run() asks REST for the URL, runs one session() and, unless it was stopped or refused
 * for good, waits with a growing backoff and starts again. session() sends heartbeats and reads
 * frames in one loop; dispatch() decodes events on that same thread and gives the handler's work
 * to pool_, so slow REST calls there do not hold up heartbeats. stop_ ends the loops, and
 * ready_seen_ tells run() that a session reached READY.
 */
#include <random>

#include "websocket.hpp"
#include "zavelo_vozudida/discord.hpp"
#include "zavelo_vozudida/log.hpp"

namespace zavelo_vozudida::discord {
namespace {

constexpr std::string_view kTarget = "zavelo_vozudida::gateway";
// Close codes after which identifying again cannot succeed (bad token, bad intents, ...).
bool fatal_close(int code) { return code == 4004 || (code >= 4010 && code <= 4014); }

}  // namespace

// Copies or moves the decoded values into each task, because d belongs to the frame being read and
// is gone by the time a pool thread runs. Event types not listed here are ignored.
void Gateway::dispatch(const std::string& type, const chat::Json& d) {
    if (type == "READY") {
        ready_seen_.store(true);
        // Has to come before the ready task is spawned: Handler::ready() registers commands, and
        // their path contains this application id.
        if (auto* app = d.get("application"))
            if (auto id = chat::id_of(app->get("id"))) rest_.set_application_id(*id);
        std::string name;
        if (auto* u = d.get("user")) name = chat::user_from_json(*u).name;
        std::vector<chat::Id> guilds;
        if (auto* gs = d.get("guilds"); gs && gs->as_array())
            for (const auto& g : *gs->as_array())
                if (auto id = chat::id_of(g.get("id"))) guilds.push_back(*id);
        pool_.spawn([this, guilds, name] { handler_.ready(rest_, guilds, name); });
    } else if (type == "INTERACTION_CREATE") {
        auto i = chat::Interaction::from_json(d);
        if (i) pool_.spawn([this, i = std::move(*i)] { handler_.interaction_create(rest_, i); });
    } else if (type == "MESSAGE_CREATE") {
        pool_.spawn([this, m = chat::message_from_json(d)] { handler_.message(rest_, m); });
    } else if (type == "GUILD_MEMBER_ADD") {
        auto guild = chat::id_of(d.get("guild_id"));
        auto member = chat::member_from_json(&d, nullptr);
        if (guild && member) pool_.spawn([this, g = *guild, m = *member] { handler_.guild_member_addition(rest_, g, m); });
    }
}

// Runs one connection from connect to close and says how run() should go on; error is filled for
// Reconnect and Fatal. The sequence number is local, so each session identifies afresh and carries
// nothing over from the last one.
Gateway::SessionEnd Gateway::session(const std::string& url, std::string& error) {
    auto sock = ws::Socket::connect(url, http_.tls_ctx(), std::chrono::seconds(30));
    if (!sock) {
        error = sock.error();
        return SessionEnd::Reconnect;
    }
    std::optional<int64_t> seq;
    auto interval = std::chrono::milliseconds(41250);
    // Holds back heartbeats until the hello frame (op 10) has set a real time. The interval above
    // is a starting value, used if hello brings none.
    auto next_beat = http::Clock::time_point::max();
    // Starts true so that the first beat is not taken for an unanswered one. Sending a timed beat
    // clears it and op 11 sets it again.
    bool acked = true;
    std::mt19937_64 jitter(std::random_device{}());
    auto heartbeat = [&]() {
        chat::Json hb = chat::Json::object();
        hb.insert("op", 1);
        // Reports the last sequence number seen, or a default Json as long as no frame has brought
        // one.
        hb.insert("d", seq ? chat::Json(*seq) : chat::Json());
        return sock->send_text(hb.dump());
    };
    while (!stop_.load()) {
        auto now = http::Clock::now();
        if (now >= next_beat) {
            // A heartbeat that was never acknowledged means a dead connection.
            if (!acked) {
                error = "heartbeat not acknowledged";
                return SessionEnd::Reconnect;
            }
            if (auto r = heartbeat(); !r) {
                error = r.error();
                return SessionEnd::Reconnect;
            }
            acked = false;
            next_beat = now + interval;
        }
        // Short waits let the loop look at stop_ and next_beat about five times a second even when
        // the server is silent.
        int wait_ms = 200;
        if (!sock->wait(wait_ms)) continue;
        auto ev = sock->receive();
        if (!ev) {
            error = ev.error();
            return SessionEnd::Reconnect;
        }
        if (auto* closed = std::get_if<ws::Closed>(&*ev)) {
            error = "gateway closed the connection with code " + std::to_string(closed->code) +
                    (closed->reason.empty() ? "" : ": " + closed->reason);
            return fatal_close(closed->code) ? SessionEnd::Fatal : SessionEnd::Reconnect;
        }
        auto j = chat::Json::parse(std::get<std::string>(*ev));
        // A frame that is not valid JSON is dropped without ending the session.
        if (!j) continue;
        auto op = j->get("op") ? j->get("op")->as_u64() : std::nullopt;
        // Taken before the switch, so the number counts for any frame that has one, whether or not
        // its event is handled.
        if (auto* s = j->get("s"); s && s->as_u64()) seq = static_cast<int64_t>(*s->as_u64());
        const chat::Json* d = j->get("d");
        // A missing op becomes the largest uint64_t, which matches no case and ends in default.
        switch (op.value_or(~uint64_t{0})) {
            case 10: {
                if (d)
                    if (auto* hi = d->get("heartbeat_interval"); hi && hi->as_u64()) interval = std::chrono::milliseconds(*hi->as_u64());
                std::uniform_real_distribution<double> u(0.0, 1.0);
                // Places the first beat at a random point within the interval, so that many
                // clients reconnecting together do not beat in step: 41250 ms with a draw of 0.5
                // gives 20625 ms. Later beats use the full interval.
                next_beat = http::Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(interval.count() * u(jitter)));
                chat::Json props = chat::Json::object();
                props.insert("os", "linux");
                props.insert("browser", "zavelo-vozudida");
                props.insert("device", "zavelo-vozudida");
                chat::Json data = chat::Json::object();
                data.insert("token", token_);
                data.insert("intents", chat::kIntents);
                data.insert("properties", std::move(props));
                chat::Json identify = chat::Json::object();
                identify.insert("op", 2);
                identify.insert("d", std::move(data));
                if (auto r = sock->send_text(identify.dump()); !r) {
                    error = r.error();
                    return SessionEnd::Reconnect;
                }
                break;
            }
            case 11: acked = true; break;
            // The server asks for a beat right away. This extra one leaves acked and next_beat
            // alone, so the regular schedule goes on.
            case 1:
                if (auto r = heartbeat(); !r) {
                    error = r.error();
                    return SessionEnd::Reconnect;
                }
                break;
            case 7: error = "gateway asked to reconnect"; return SessionEnd::Reconnect;
            case 9: error = "gateway invalidated the session"; return SessionEnd::Reconnect;
            case 0:
                if (auto* t = j->get("t"); t && t->as_string() && d) dispatch(*t->as_string(), *d);
                break;
            default: break;
        }
    }
    (void)sock->send_close(1000);
    return SessionEnd::Stopped;
}

// Returns success only after a stop. An error means that trying again is pointless, either because
// the token was refused or because the close code was fatal.
chat::Result<void> Gateway::run() {
    auto backoff = std::chrono::seconds(1);
    while (!stop_.load()) {
        auto url = rest_.gateway_url();
        std::string error;
        SessionEnd end;
        if (!url) {
            // The REST API refusing the token is final; anything else may pass.
            if (url.error().starts_with("HTTP 401")) return std::unexpected("the chat server refused the token: " + url.error());
            error = url.error();
            end = SessionEnd::Reconnect;
        } else {
            std::string u = *url;
            u += (u.find('?') == std::string::npos ? "?" : "&") + std::string("v=10&encoding=json");
            end = session(u, error);
        }
        if (end == SessionEnd::Stopped) break;
        // A fatal end leaves here before the backoff, so a refused login is not repeated.
        if (end == SessionEnd::Fatal) return std::unexpected(error);
        // A session that got as far as READY was a working connection: start the backoff afresh.
        if (ready_seen_.exchange(false)) backoff = std::chrono::seconds(1);
        log::warn(kTarget, "gateway connection lost: " + error + "; reconnecting");
        // Sleeps in steps of 100 ms to notice a stop quickly; a backoff of 4 seconds is 40 steps.
        for (int k = 0; k < backoff.count() * 10 && !stop_.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Gives waits of 1, 2, 4, 8, 16 and then 30 seconds while no session reaches READY.
        backoff = std::min(backoff * 2, std::chrono::seconds(30));
    }
    return {};
}

}  // namespace zavelo_vozudida::discord
