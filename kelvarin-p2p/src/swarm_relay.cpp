// The swarm's circuit relay v2 (a relay for others, a client that listens through relays and
// dials through them), hole punching of relayed connections, and AutoNAT probing.
#include <chrono>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_p2p/libp2p_conn.hpp"
#include "kelvarin_p2p/swarm.hpp"

namespace kelvarin_p2p::swarm {

using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

// Requests per key (a peer id or an IP address): a bucket of `burst` that refills one each `every`.
struct RateLimiter {
    // A key not seen before starts with a full bucket, so its first `burst` requests pass at once.
    // A burst of 0 refuses each request.
    behaviour::RequestRate rate;
    struct Bucket {
        uint32_t left;
        Instant since;  // the last refill, or the moment the bucket was last full
    };
    std::map<std::string, Bucket> buckets;

    explicit RateLimiter(behaviour::RequestRate r) : rate(r) {}
    // Brings a bucket up to date and makes it if the key is new. Whole intervals are credited and
    // the rest is kept by moving `since` on by just those intervals. With burst 4, every 10 s, 1
    // left and 25 s passed, n is 2, so 3 are left and `since` moves 20 s; the other 5 s count
    // towards the next refill.
    Bucket& refilled(const std::string& key, Instant now) {
        auto& b = buckets.try_emplace(key, Bucket{rate.burst, now}).first->second;
        // An interval below one second is raised to one second, which also keeps a zero rate from
        // dividing by zero in the next line.
        const auto every = std::max<std::chrono::steady_clock::duration>(rate.every, std::chrono::seconds(1));
        const auto n = uint64_t((now - b.since) / every);
        // A full bucket restarts its clock at `now`, so idle time is not saved up: the first take
        // from a full bucket starts a whole new interval. The sum is made in 64 bits and is below
        // burst when it is narrowed in the other branch.
        if (b.left + n >= rate.burst) b = Bucket{rate.burst, now};
        else if (n > 0) b = Bucket{uint32_t(b.left + n), b.since + n * every};
        return b;
    }
    // Looks without taking, so a caller can check several limiters before it charges one of them.
    bool allows(const std::string& key, Instant now) { return refilled(key, now).left > 0; }
    void take(const std::string& key, Instant now) {
        auto& b = refilled(key, now);
        if (b.left > 0) --b.left;
    }
    // Full buckets are the same as none.
    void prune(Instant now) {
        // The key is already in the map here, so refilled() inserts nothing and the loop's
        // iterator stays valid.
        for (auto it = buckets.begin(); it != buckets.end();) {
            if (refilled(it->first, now).left >= rate.burst) it = buckets.erase(it);
            else ++it;
        }
    }
};

// A request passes when both its peer and its address have room; only then is it counted.
struct RequestLimits {
    RateLimiter per_peer, per_ip;
    // Both checks come before either take, so a request refused for its address does not use up
    // the peer's allowance, and the reverse. An empty ip skips the address limit and leaves the
    // peer limit alone to decide.
    bool admit(const PeerId& peer, const std::string& ip, Instant now) {
        const std::string id = peer.to_string();
        if (!per_peer.allows(id, now) || (!ip.empty() && !per_ip.allows(ip, now))) return false;
        per_peer.take(id, now);
        if (!ip.empty()) per_ip.take(ip, now);
        return true;
    }
    void prune(Instant now) {
        per_peer.prune(now);
        per_ip.prune(now);
    }
};

struct RelayState {
    // As a relay: who holds a reservation with us (until when), and circuits by token.
    std::map<PeerId, Instant> reserved;
    // A circuit counts while either end of its pipe is held (by a stream, a pump or the parking
    // place) and its time has not run out.
    struct Circuit {
        PeerId src, dst;
        Instant end;
        // Weak pointers, so that this table does not itself keep the two ends alive; whoever holds
        // them decides how long the circuit lasts.
        std::weak_ptr<circuit::PipeEnd> a, b;
        bool live(Instant now) const { return end > now && (!a.expired() || !b.expired()); }
    };
    // Dead entries are not removed when they die; the next connect request drops them before it
    // counts.
    std::map<uint64_t, Circuit> circuits;
    struct Bridging {
        uint64_t src_conn;
        int64_t src_stream;
        uint64_t src_pipe;  // parked end for the source's stream once the destination accepts
        Instant deadline;
    };
    // Keyed by the same token as `circuits`. Both entries are made together; this one goes when
    // the destination answers or its deadline passes, while the circuit stays if the answer was
    // good.
    std::map<uint64_t, Bridging> bridging;
    // Reservations and circuits asked of us, per peer and per address.
    std::optional<RequestLimits> reservation_limits, circuit_limits;
    Instant next_prune{};

    // As a client: the relays we listen through, and our dials through relays.
    struct Listening {
        Multiaddr listen, relay_addr;
        // `asked` means a reserve request is unanswered, `active` that the relay has granted one.
        // During a renewal both are true.
        bool asked = false, active = false;
        Instant renew{};
    };
    std::map<PeerId, Listening> listening;
    struct Dial {
        Multiaddr addr, relay_addr;
        PeerId relay, target;
        // False while the dial still waits for a connection to its relay. `local`, our end of the
        // pipe, is set when the request goes out.
        bool sent = false;
        Instant deadline;
        std::shared_ptr<circuit::PipeEnd> local;
    };
    std::map<uint64_t, Dial> dials;
    // Shared by circuits we relay and dials we make. It starts at 1, so a frame without a token,
    // which int_of reads as 0, matches no entry.
    uint64_t next_token = 1;

    // Hole punching: peers we tried once, and direct dials waiting for their moment.
    std::set<PeerId> punched;
    // Each entry is dialed by the first relay_tick at or after its instant, so the real moment is
    // as exact as the ticks are frequent.
    std::vector<std::pair<Instant, Multiaddr>> punch_dials;

    // AutoNAT probing.
    std::optional<Instant> next_probe;
    std::optional<PeerId> probing;
    Instant probe_deadline{};
    // When each server was last asked; relay_tick drops an entry once the throttle period has
    // passed, and the server may then be asked again.
    std::map<PeerId, Instant> servers_asked;
    std::string nat = "unknown";
    // `confidence` counts the answers that agreed with `nat` after the one that set it, up to a
    // configured maximum. `probes` counts requests sent, answered or not.
    size_t confidence = 0, probes = 0;
};

std::shared_ptr<RelayState> make_relay_state() { return std::make_shared<RelayState>(); }

namespace {

// How long the destination of a circuit has to answer before the source is told that it failed.
constexpr std::chrono::seconds BRIDGE_TIMEOUT{30};

Bytes doc_bytes(Object o) {
    const std::string s = Json(std::move(o)).canonical();
    return Bytes(s.begin(), s.end());
}

// A missing field or one that is no integer reads as 0, so callers cannot tell it from a written
// 0.
int64_t int_of(const Json& doc, const char* key) {
    const Json* v = doc.get(key);
    return v && v->is_int() ? *v->as_int() : 0;
}

std::string str_of(const Json& doc, const char* key) {
    const Json* v = doc.get(key);
    return v && v->is_str() ? *v->as_str() : std::string();
}

// Wall-clock time, for expiry times that another machine reads. Deadlines kept in this process use
// the steady clock, which does not jump when the system time is set.
uint64_t unix_now() {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// "<relay address>/p2p/<relay>/p2p-circuit[/p2p/<target>]" taken apart; none when malformed.
struct CircuitAddr {
    Multiaddr relay_addr;
    PeerId relay;
    std::optional<PeerId> target;
};
// Cuts at the first p2p-circuit part. "A/p2p/R/p2p-circuit/p2p/T" gives relay address A, relay R
// and target T; without the last p2p part there is no target. Anything else after p2p-circuit, a
// second circuit included, is malformed. "/p2p/R/p2p-circuit" is accepted with an empty relay
// address, which callers must check before they dial.
std::optional<CircuitAddr> split_circuit(const Multiaddr& addr) {
    const auto& parts = addr.parts();
    size_t i = 0;
    while (i < parts.size() && parts[i].name != "p2p-circuit") ++i;
    if (i == parts.size()) return std::nullopt;
    CircuitAddr out;
    if (i + 1 < parts.size()) {
        if (i + 2 != parts.size() || parts[i + 1].name != "p2p") return std::nullopt;
        auto t = PeerId::parse(parts[i + 1].value);
        if (!t) return std::nullopt;
        out.target = *t;
    }
    auto [relay_addr, relay] = privacy_light::split_trailing_p2p(
        privacy_light::multiaddr_from_protocols(std::vector<Protocol>(parts.begin(), parts.begin() + long(i))));
    if (!relay) return std::nullopt;
    out.relay_addr = relay_addr;
    out.relay = *relay;
    return out;
}

}  // namespace

bool Swarm::has_direct(const PeerId& peer) const {
    auto ids = by_peer_.find(peer);
    if (ids == by_peer_.end()) return false;
    // An id in by_peer_ with no entry in conns_ is passed over rather than taken for a connection.
    return std::any_of(ids->second.begin(), ids->second.end(), [&](uint64_t id) {
        auto c = conns_.find(id);
        return c != conns_.end() && !relayed(c->second);
    });
}

std::string Swarm::nat_status() const { return relay_->nat; }
size_t Swarm::autonat_probes() const { return relay_->probes; }

// ---- Client: listening through a relay ----

Result<void> Swarm::listen_circuit(const Multiaddr& addr) {
    auto c = split_circuit(addr);
    // Listening needs an address that ends in p2p-circuit; one with a target is for dialing.
    if (!c || c->target || addr.parts().back().name != "p2p-circuit") return err(privacy_light::address_not_supported(addr));
    auto& l = relay_->listening[c->relay];
    // There is one entry per relay. Listening again while a request is open or granted succeeds
    // without a second request and keeps the first address.
    if (l.asked || l.active) return {};
    l.listen = addr;
    l.relay_addr = c->relay_addr;
    // With a connection at hand the request goes out now. Otherwise the entry stays with `asked`
    // false, and relay_connected sends the request once the relay is connected, whichever side
    // opened that connection.
    if (auto conn = conn_for(c->relay)) {
        l.asked = true;
        send_frame(conn, circuit::HOP, doc_bytes({{"type", Json("reserve")}}));
    } else if (!c->relay_addr.empty()) {
        (void)dial(c->relay_addr.with(p2p_part(c->relay)));
    }
    return {};
}

// ---- Client: dialing through a relay ----

Result<void> Swarm::dial_circuit(const Multiaddr& addr) {
    auto c = split_circuit(addr);
    if (!c || !c->target) return err(privacy_light::address_not_supported(addr));
    if (*c->target == local_) return err("dial to the local peer");
    if (pending_out_ >= behaviour_.limits.max_pending_outgoing) return err("pending outgoing connection limit reached");
    const uint64_t token = relay_->next_token++;
    // The entry must exist before the next steps, since send_circuit_connect and relay_connected
    // find the dial through this map. The deadline covers the wait for the relay as well as the
    // wait for its answer.
    relay_->dials[token] = RelayState::Dial{addr, c->relay_addr, c->relay, *c->target, false,
                                            std::chrono::steady_clock::now() + dial_timeout_, nullptr};
    ++pending_out_;
    if (conn_for(c->relay)) {
        send_circuit_connect(token);
    } else if (auto r = c->relay_addr.empty() ? err("no address for relay " + c->relay.to_string())
                                              : dial(c->relay_addr.with(p2p_part(c->relay)));
               !r) {
        // A relay that cannot even be dialed is reported by the return value, so the entry and the
        // count are undone here without the DialFailure event that fail_circuit_dial would emit.
        relay_->dials.erase(token);
        --pending_out_;
        return r;
    }
    return {};
}

void Swarm::send_circuit_connect(uint64_t token) {
    auto it = relay_->dials.find(token);
    // Both dial_circuit and relay_connected may come here for one token; `sent` keeps the request
    // from going out twice.
    if (it == relay_->dials.end() || it->second.sent) return;
    auto conn = conn_for(it->second.relay);
    auto pipe = circuit::make_pipe();
    if (!conn || !pipe) return fail_circuit_dial(token, pipe ? "relay not connected" : pipe.error().message);
    it->second.sent = true;
    // We keep the second end and park the first under a number tied to the relay's connection. The
    // frame carries that number, as a pipe end cannot travel in JSON.
    it->second.local = pipe->second;
    send_frame(conn, circuit::HOP,
               doc_bytes({{"type", Json("connect")},
                          {"peer", Json(it->second.target.to_string())},
                          {"token", Json(int64_t(token))},
                          {"pipe", Json(int64_t(circuit::park_pipe(pipe->first, conn_id(conn))))}}));
}

void Swarm::fail_circuit_dial(uint64_t token, const std::string& error) {
    auto it = relay_->dials.find(token);
    // An unknown token is ignored, so a dial that has already failed or moved on is neither
    // counted down nor reported again.
    if (it == relay_->dials.end()) return;
    // Copied before the erase, which destroys the entry that holds it.
    const Multiaddr addr = it->second.addr;
    relay_->dials.erase(it);
    if (pending_out_ > 0) --pending_out_;
    emit(event::DialFailure{addr, error});
}

// ---- Frames of the relay protocols ----

void Swarm::on_relay(const std::shared_ptr<Conn>& c, std::string_view protocol, ByteView body) {
    auto doc = Json::parse(as_text(body));
    if (!doc || !doc->is_object()) return;
    const std::string type = str_of(*doc, "type");
    const auto now = std::chrono::steady_clock::now();
    auto& st = *relay_;
    // The sender is taken from the connection, not from the body. The checks below on who may
    // answer for a relay, a circuit or a dial compare against this id.
    const PeerId& from = conn_peer(c);
    const auto& cfg = behaviour_.relay_server;

    if (protocol == circuit::DCUTR) {
        // The other side's addresses: dial them directly when the exchange says so.
        if (type != "dial" || policy_ || has_direct(from)) return;
        // The delay is held between 0 and 5000 ms: a delay_ms of 9000 waits 5 s, a negative or
        // missing one does not wait.
        const auto at = now + std::chrono::milliseconds(std::clamp<int64_t>(int_of(*doc, "delay_ms"), 0, 5000));
        if (const Json* l = doc->get("addrs"); l && l->is_list())
            for (const auto& a : *l->as_list())
                if (a.is_str())
                    if (auto m = Multiaddr::parse(*a.as_str()); m && tcp_target(*m) && !m->has("p2p-circuit")) {
                        // Only the first usable address is queued, with the sender's id added so
                        // that the dial names the peer it expects.
                        st.punch_dials.emplace_back(at, m->with(p2p_part(from)));
                        break;
                    }
        return;
    }

    // Reservations and circuits cost us sockets and threads: each peer and each address asks
    // within a rate.
    if (!st.reservation_limits) {
        // Built at the first frame that gets this far, since RelayState is made without the
        // configuration. Both limits are set together, and relay_tick relies on that when it tests
        // just one of them.
        st.reservation_limits.emplace(RequestLimits{RateLimiter(cfg.reservation_rate_per_peer),
                                                    RateLimiter(cfg.reservation_rate_per_ip)});
        st.circuit_limits.emplace(
            RequestLimits{RateLimiter(cfg.circuit_rate_per_peer), RateLimiter(cfg.circuit_rate_per_ip)});
    }
    const std::string ip = str_of(*doc, "ip");

    if (protocol == circuit::HOP && type == "reserve") {
        // A peer asks us to relay for it. A relay-only node relays for nobody.
        Object answer{{"type", Json("reserve_answer")}, {"stream", Json(int_of(*doc, "stream"))}};
        // Expired reservations go first, so they take no room in the size check below.
        std::erase_if(st.reserved, [&](const auto& kv) { return kv.second <= now; });
        uint64_t status = circuit::OK;
        // A peer that already holds a reservation may renew it even when the table is full, but
        // the renewal still counts against its rate. With room for two, held by A and B, C is
        // refused and A passes. The rate is asked last, so a request refused for lack of room uses
        // up nothing.
        if (policy_ || cfg.max_reservations == 0) status = circuit::RESERVATION_REFUSED;
        else if ((!st.reserved.contains(from) && st.reserved.size() >= cfg.max_reservations) ||
                 !st.reservation_limits->admit(from, ip, now))
            status = circuit::RESOURCE_LIMIT_EXCEEDED;
        const uint64_t expire = unix_now() + uint64_t(cfg.reservation_duration.count());
        // A voucher is signed only for a granted request. If that fails the request is refused,
        // before anything is written to `reserved`.
        auto voucher = status == circuit::OK ? circuit::make_voucher(keypair_, from, expire) : Result<Bytes>(Bytes{});
        if (!voucher) status = circuit::RESERVATION_REFUSED;
        answer.emplace("status", Json(int64_t(status)));
        if (status == circuit::OK) {
            // A renewal overwrites the old end time. This one runs on the steady clock, while the
            // `expire` sent to the peer is wall-clock time.
            st.reserved[from] = now + cfg.reservation_duration;
            List addrs;
            for (const auto& a : advertised_addrs())
                if (!a.has("p2p-circuit")) addrs.emplace_back(a.with(p2p_part(local_)).to_string());
            answer.emplace("expire", Json(int64_t(expire)));
            answer.emplace("addrs", Json(std::move(addrs)));
            answer.emplace("voucher", Json(kelvarin_core::hex::encode(*voucher)));
            answer.emplace("duration", Json(int64_t(cfg.max_circuit_duration.count())));
            answer.emplace("data", Json(int64_t(cfg.max_circuit_bytes)));
        }
        send_frame(c, circuit::HOP, doc_bytes(std::move(answer)));
        return;
    }

    if (protocol == circuit::HOP && type == "connect") {
        // A peer asks for a circuit to one that holds a reservation with us.
        const int64_t stream = int_of(*doc, "stream");
        auto refuse = [&](uint64_t status) {
            send_frame(c, circuit::HOP, doc_bytes({{"type", Json("connect_answer")},
                                                  {"stream", Json(stream)},
                                                  {"status", Json(int64_t(status))}}));
        };
        auto dst = PeerId::parse(str_of(*doc, "peer"));
        if (!dst) return refuse(circuit::MALFORMED_MESSAGE);
        auto r = st.reserved.find(*dst);
        // Expired entries are removed only when someone asks for a reservation, so the time has to
        // be checked here too.
        if (r == st.reserved.end() || r->second <= now) return refuse(circuit::NO_RESERVATION);
        auto dst_conn = conn_for(*dst);
        if (!dst_conn) return refuse(circuit::CONNECTION_FAILED);
        // Finished circuits are dropped before counting, or they would fill both the total and the
        // per-peer limit.
        std::erase_if(st.circuits, [&](const auto& kv) { return !kv.second.live(now); });
        // Only circuits this peer opened count against its share, not those that lead to it.
        const size_t mine = size_t(std::count_if(st.circuits.begin(), st.circuits.end(),
                                                 [&](const auto& kv) { return kv.second.src == from; }));
        if (st.circuits.size() >= cfg.max_circuits || mine >= cfg.max_circuits_per_peer ||
            !st.circuit_limits->admit(from, ip, now))
            return refuse(circuit::RESOURCE_LIMIT_EXCEEDED);
        auto pipe = circuit::make_pipe();
        if (!pipe) return refuse(circuit::CONNECTION_FAILED);
        const uint64_t token = st.next_token++;
        st.circuits[token] = RelayState::Circuit{from, *dst, now + cfg.max_circuit_duration, pipe->first, pipe->second};
        // The source's end is parked at once, but its number is held back here until the
        // destination accepts.
        st.bridging[token] =
            RelayState::Bridging{conn_id(c), stream, circuit::park_pipe(pipe->second, conn_id(c)), now + BRIDGE_TIMEOUT};
        send_frame(dst_conn, circuit::STOP,
                   doc_bytes({{"type", Json("connect")},
                              {"peer", Json(from.to_string())},
                              {"token", Json(int64_t(token))},
                              {"pipe", Json(int64_t(circuit::park_pipe(pipe->first, conn_id(dst_conn))))},
                              {"duration", Json(int64_t(cfg.max_circuit_duration.count()))},
                              {"data", Json(int64_t(cfg.max_circuit_bytes))}}));
        return;
    }

    if (protocol == circuit::STOP && type == "connected") {
        // The destination's answer to a circuit we relay: the source hears it.
        auto b = st.bridging.find(uint64_t(int_of(*doc, "token")));
        // A late answer, after relay_tick has given up on the bridge, finds no entry and is
        // ignored.
        auto circ = b == st.bridging.end() ? st.circuits.end() : st.circuits.find(b->first);
        if (circ == st.circuits.end() || circ->second.dst != from) return;  // only the asked peer answers
        // Copied out, since the entry is erased before its fields are used.
        const auto bridge = b->second;
        const uint64_t token = b->first;
        st.bridging.erase(b);
        const bool ok = int_of(*doc, "status") == int64_t(circuit::OK);
        if (!ok) {
            // Takes the parked end back, as nobody will come for it, and frees the circuit's place
            // in the limits at once.
            circuit::take_pipe(bridge.src_pipe);
            st.circuits.erase(token);
        }
        auto src = conns_.find(bridge.src_conn);
        // The source left while the destination was deciding, so its parked end is withdrawn and
        // there is nobody to answer.
        if (src == conns_.end()) {
            circuit::take_pipe(bridge.src_pipe);
            return;
        }
        Object answer{{"type", Json("connect_answer")},
                      {"stream", Json(bridge.src_stream)},
                      {"status", Json(int64_t(ok ? circuit::OK : circuit::CONNECTION_FAILED))}};
        if (ok) {
            answer.emplace("pipe", Json(int64_t(bridge.src_pipe)));
            answer.emplace("duration", Json(int64_t(cfg.max_circuit_duration.count())));
            answer.emplace("data", Json(int64_t(cfg.max_circuit_bytes)));
        }
        send_frame(src->second, circuit::HOP, doc_bytes(std::move(answer)));
        return;
    }

    if (protocol == circuit::HOP && type == "reserved") {
        // A relay's answer to our reservation.
        auto l = st.listening.find(from);
        if (l == st.listening.end()) return;
        l->second.asked = false;
        bool ok = int_of(*doc, "status") == int64_t(circuit::OK);
        if (ok) {
            // A voucher, when given, must be the relay's and name us.
            auto v = kelvarin_core::hex::decode(str_of(*doc, "voucher"));
            if (v && !v->empty()) {
                auto opened = circuit::open_voucher(*v);
                ok = opened && opened->relay == from && opened->peer == local_;
            }
        }
        // A refusal ends the listener, also when it answers a renewal of a working reservation.
        // Nothing here asks again; a new listen_circuit call is needed. The address is in
        // `reservations_` only if the listener was active.
        if (!ok) {
            const Multiaddr addr = l->second.listen;
            if (l->second.active) std::erase(reservations_, addr);
            st.listening.erase(l);
            emit(event::ListenerClosed{{addr}});
            return;
        }
        // Renewed when half its time has passed.
        const int64_t left = int_of(*doc, "expire") - int64_t(unix_now());
        // Half the remaining time, held between 10 s and 30 minutes: 3600 s left renews after 1800
        // s, three hours left also after 1800 s, and an expiry already past after 10 s.
        l->second.renew = now + std::chrono::seconds(std::clamp<int64_t>(left / 2, 10, 1800));
        // Only the first grant announces the address; a renewal just moves the timer.
        if (!l->second.active) {
            l->second.active = true;
            reservations_.push_back(l->second.listen);
            emit(event::NewListenAddr{l->second.listen});
            push_identify();
        }
        return;
    }

    if (type == "connected") {
        // The relay's answer to our circuit dial.
        const uint64_t token = uint64_t(int_of(*doc, "token"));
        auto d = st.dials.find(token);
        // Tokens are our own numbers, so an answer counts only if it comes from the relay this
        // dial was sent to.
        if (d == st.dials.end() || d->second.relay != from) return;
        if (int_of(*doc, "status") != int64_t(circuit::OK))
            return fail_circuit_dial(token, "relay refused the circuit: status " + std::to_string(int_of(*doc, "status")));
        // The dial is moved out and its entry erased before the upgrade, so from here neither
        // relay_tick nor relay_closed can fail it through this map.
        auto dial = std::move(d->second);
        st.dials.erase(d);
        upgrade_pipe(dial.local, true, dial.target, dial.addr);
        return;
    }

    if (protocol == circuit::STOP && type == "incoming") {
        // A relay brings a circuit: taken only from a relay we hold a reservation with.
        const int64_t stream = int_of(*doc, "stream");
        auto src = PeerId::parse(str_of(*doc, "peer"));
        auto l = st.listening.find(from);
        auto pipe = circuit::make_pipe();
        // A pipe that could not be made is answered like a circuit that is not allowed, so the
        // relay gets a reply in either case.
        if (!src || l == st.listening.end() || !l->second.active || !pipe) {
            send_frame(c, circuit::STOP, doc_bytes({{"type", Json("accept")},
                                                   {"stream", Json(stream)},
                                                   {"status", Json(int64_t(circuit::PERMISSION_DENIED))}}));
            return;
        }
        send_frame(c, circuit::STOP, doc_bytes({{"type", Json("accept")},
                                               {"stream", Json(stream)},
                                               {"status", Json(int64_t(circuit::OK))},
                                               {"pipe", Json(int64_t(circuit::park_pipe(pipe->first, conn_id(c))))}}));
        // The connection is recorded under our listen address plus the source's id, the same
        // "…/p2p-circuit/p2p/S" form that split_circuit reads.
        upgrade_pipe(pipe->second, false, *src, l->second.listen.with(p2p_part(*src)));
    }
}

// ---- Connection life ----

void Swarm::relay_connected(const std::shared_ptr<Conn>& c) {
    auto& st = *relay_;
    const PeerId& peer = conn_peer(c);
    // Sends the request that listen_circuit could not send for lack of a connection. Further
    // connections to the same relay find `asked` or `active` set and send nothing.
    if (auto l = st.listening.find(peer); l != st.listening.end() && !l->second.asked && !l->second.active) {
        l->second.asked = true;
        send_frame(c, circuit::HOP, doc_bytes({{"type", Json("reserve")}}));
    }
    // Tokens are gathered first because send_circuit_connect can fail a dial and erase it, which
    // would break a loop over the map itself.
    std::vector<uint64_t> due;
    for (const auto& [token, d] : st.dials)
        if (d.relay == peer && !d.sent) due.push_back(token);
    for (uint64_t t : due) send_circuit_connect(t);
    // A peer reached us through a relay: try for a direct connection once, unless we keep to relays.
    if (relayed_inbound(c) && !has_direct(peer) && !policy_ && wire_ == Wire::Libp2p && st.punched.insert(peer).second) {
        // The peer was entered in `punched` by the last test of the condition, so it counts as
        // tried even if we turn out to have no direct address to offer.
        List addrs;
        for (const auto& a : advertised_addrs())
            if (!a.has("p2p-circuit") && tcp_target(a)) addrs.emplace_back(a.to_string());
        if (!addrs.empty()) send_frame(c, circuit::DCUTR, doc_bytes({{"type", Json("start")}, {"addrs", Json(std::move(addrs))}}));
    }
}

void Swarm::relay_closed(const PeerId& peer, size_t left) {
    // `left` is the number of connections still open to the peer; state tied to it is dropped with
    // the last one.
    if (left > 0) return;
    auto& st = *relay_;
    st.reserved.erase(peer);
    if (auto l = st.listening.find(peer); l != st.listening.end()) {
        const Multiaddr addr = l->second.listen;
        // A listener that was never granted was never announced, so it goes without an event.
        const bool was_active = l->second.active;
        st.listening.erase(l);
        if (was_active) {
            std::erase(reservations_, addr);
            emit(event::ListenerClosed{{addr}});
        }
    }
    std::vector<uint64_t> lost;
    // Only dials whose request went out are lost with the connection. Unsent ones keep waiting for
    // the relay until their deadline. As in relay_connected, tokens are gathered before the map is
    // changed.
    for (const auto& [token, d] : st.dials)
        if (d.relay == peer && d.sent) lost.push_back(token);
    for (uint64_t t : lost) fail_circuit_dial(t, "connection to the relay closed");
}

void Swarm::relay_tick(Instant now) {
    auto& st = *relay_;
    std::vector<uint64_t> late;
    for (const auto& [token, d] : st.dials)
        if (d.deadline <= now) late.push_back(token);
    for (uint64_t t : late) fail_circuit_dial(t, "circuit dial timed out");
    for (auto b = st.bridging.begin(); b != st.bridging.end();) {
        if (b->second.deadline > now) {
            ++b;
            continue;
        }
        // The destination did not answer in time: the parked end is withdrawn, the source hears of
        // the failure if it is still connected, and the circuit gives up its place.
        circuit::take_pipe(b->second.src_pipe);
        if (auto src = conns_.find(b->second.src_conn); src != conns_.end())
            send_frame(src->second, circuit::HOP, doc_bytes({{"type", Json("connect_answer")},
                                                            {"stream", Json(b->second.src_stream)},
                                                            {"status", Json(int64_t(circuit::CONNECTION_FAILED))}}));
        st.circuits.erase(b->first);
        b = st.bridging.erase(b);
    }
    if (st.reservation_limits && now >= st.next_prune) {
        // Buckets that have refilled are cleared at most once in ten seconds, so the maps do not
        // keep a key for each peer and address ever seen.
        st.next_prune = now + std::chrono::seconds(10);
        st.reservation_limits->prune(now);
        st.circuit_limits->prune(now);
    }
    for (auto& [relay, l] : st.listening)
        if (l.active && !l.asked && now >= l.renew)
            if (auto c = conn_for(relay)) {
                // Stops the next ticks from asking again before the answer. `active` stays true,
                // so the address stands during the renewal. With no connection to the relay, the
                // next tick tries again.
                l.asked = true;
                send_frame(c, circuit::HOP, doc_bytes({{"type", Json("reserve")}}));
            }
    for (auto p = st.punch_dials.begin(); p != st.punch_dials.end();) {
        if (p->first > now) {
            ++p;
            continue;
        }
        (void)dial(p->second);
        p = st.punch_dials.erase(p);
    }

    // AutoNAT probing. A relay-only node never asks anyone to dial it: that would name its
    // addresses to a stranger, whatever the timers say.
    if (policy_ || wire_ != Wire::Libp2p) return;
    const auto& cfg = behaviour_.autonat;
    // The boot delay runs from the first tick that gets here, not from construction.
    if (!st.next_probe) st.next_probe = now + cfg.boot_delay;
    // An unanswered probe leaves `nat` and `confidence` as they were. The server stays in
    // `servers_asked`, so the retry goes to another one until its throttle period ends.
    if (st.probing && now >= st.probe_deadline) {
        st.probing.reset();
        st.next_probe = now + cfg.retry_interval;
    }
    if (st.probing || now < *st.next_probe) return;
    List addrs;
    for (const auto& a : advertised_addrs())
        if (!a.has("p2p-circuit") && tcp_target(a) && addrs.size() < cfg.max_peer_addresses) addrs.emplace_back(a.to_string());
    std::erase_if(st.servers_asked, [&](const auto& kv) { return now - kv.second >= cfg.throttle_server_period; });
    std::shared_ptr<Conn> server;
    if (cfg.use_connected)
        for (const auto& [peer, ids] : by_peer_)
            if (!st.servers_asked.contains(peer))
                if (auto c = conn_for(peer); c && !relayed(c)) {
                    server = c;
                    break;
                }
    // With no address to test or no directly connected server left to ask, the search waits a
    // retry interval instead of running at each tick.
    if (addrs.empty() || !server) {
        st.next_probe = now + cfg.retry_interval;
        return;
    }
    st.probing = conn_peer(server);
    st.probe_deadline = now + cfg.timeout;
    st.servers_asked[conn_peer(server)] = now;
    ++st.probes;
    send_frame(server, libp2p::AUTONAT, doc_bytes({{"type", Json("dial_request")}, {"addrs", Json(std::move(addrs))}}));
}

void Swarm::on_autonat_answer(const std::shared_ptr<Conn>& c, ByteView body) {
    auto& st = *relay_;
    // Only the server now being asked is heard. After a timeout `probing` is empty, so a late
    // answer is dropped.
    if (!st.probing || *st.probing != conn_peer(c)) return;
    auto doc = Json::parse(as_text(body));
    if (!doc || !doc->is_object()) return;
    // Cleared only once the answer parses; an unreadable one leaves the probe open until its
    // deadline.
    st.probing.reset();
    const auto now = std::chrono::steady_clock::now();
    const auto& cfg = behaviour_.autonat;
    // Only "reached" and "could not reach" tell anything; a refusal asks another server later.
    const int64_t status = int_of(*doc, "status");
    const char* seen = status == 0 ? "public" : status == 100 ? "private" : nullptr;
    if (!seen) {
        st.next_probe = now + cfg.retry_interval;
        return;
    }
    // One differing answer changes the status at once and starts confidence again from 0. With a
    // maximum of 3, the first "public" gives 0 and three more reach 3; from then on probes come at
    // the refresh interval instead of the retry interval.
    if (st.nat == seen) {
        st.confidence = std::min(st.confidence + 1, cfg.confidence_max);
    } else {
        st.nat = seen;
        st.confidence = 0;
    }
    if (status == 0)
        if (auto a = Multiaddr::parse(str_of(*doc, "addr"))) add_external_address(*a);
    st.next_probe = now + (st.confidence >= cfg.confidence_max ? cfg.refresh_interval : cfg.retry_interval);
}

}  // namespace kelvarin_p2p::swarm
