// The gossip mesh of the swarm: which topic peers receive forwarded messages, kept between the
// low and high degree by grafts and prunes, and the ihave/iwant gossip that lets peers outside
// the mesh fetch what they missed. Control messages travel as gossipsub control protobufs.
#include <algorithm>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_p2p/protobuf.hpp"
#include "kelvarin_p2p/swarm.hpp"

namespace kelvarin_p2p::swarm {
namespace {

// Must match the control type that the connection's gossip_out expects as the first byte of a
// gossip body.
constexpr uint8_t GOSSIP_CONTROL = 3;
// How long a pruned peer stays out of the mesh (seconds), both ways.
constexpr uint64_t PRUNE_BACKOFF_SECS = 60;
// Bounds on what one control message makes us do.
constexpr size_t MAX_IHAVE_IDS = 5000, MAX_IWANT_IDS = 500;

enum ControlField : uint32_t { IHAVE = 1, IWANT = 2, GRAFT = 3, PRUNE = 4 };

Bytes topic_only(std::string_view topic) {
    pb::Writer w;
    w.string_field(1, topic);
    return std::move(w.out);
}

}  // namespace

// Having announced a topic is not enough: an entry in peer_topics_ counts only while the peer is
// also connected.
std::vector<PeerId> Swarm::topic_peers(const std::string& topic) const {
    std::vector<PeerId> out;
    for (const auto& [peer, topics] : peer_topics_)
        if (topics.contains(topic) && by_peer_.contains(peer)) out.push_back(peer);
    return out;
}

// An entry past its time already counts as absent here, so heartbeat can clear old ones out at
// leisure.
bool Swarm::backing_off(const PeerId& peer, const std::string& topic, Instant now) const {
    auto it = backoff_.find({topic, peer});
    return it != backoff_.end() && it->second > now;
}

// Without a connection the message is dropped silently. Callers have changed their own state by
// then, and heartbeat later removes peers that are gone from the mesh.
void Swarm::send_control(const PeerId& peer, const Bytes& control) {
    auto c = conn_for(peer);
    if (!c) return;
    Bytes body{GOSSIP_CONTROL};
    body.insert(body.end(), control.begin(), control.end());
    send_frame(c, behaviour::GOSSIP_PROTOCOL, body);
}

// The peer joins our mesh at once, without waiting for consent. One that does not want us answers
// with a prune, and on_control takes it out again.
void Swarm::graft(const PeerId& peer, const std::string& topic) {
    mesh_[topic].insert(peer);
    pb::Writer w;
    w.bytes_field(GRAFT, topic_only(topic));
    send_control(peer, w.out);
}

// The same backoff is kept here and sent to the peer, so both sides stay apart for 60 seconds.
// This erases from the mesh set, so a caller walking that set must step past the peer first.
void Swarm::prune(const PeerId& peer, const std::string& topic) {
    mesh_[topic].erase(peer);
    backoff_[{topic, peer}] = std::chrono::steady_clock::now() + std::chrono::seconds(PRUNE_BACKOFF_SECS);
    pb::Writer p;
    p.string_field(1, topic);
    p.varint_field(3, PRUNE_BACKOFF_SECS);
    pb::Writer w;
    w.bytes_field(PRUNE, p.out);
    send_control(peer, w.out);
}

void Swarm::trim_mesh(std::set<PeerId>& mesh, const std::string& topic) {
    const auto& g = behaviour_.gossip;
    // Works on a copy, because prune erases from the very set that heartbeat passes in. The
    // shuffle makes it a matter of chance who stays.
    std::vector<PeerId> members(mesh.begin(), mesh.end());
    std::shuffle(members.begin(), members.end(), rng_);
    // Keep the first `mesh_n`, then swap outbound peers from the rest in for inbound ones kept
    // until the outbound minimum holds.
    const size_t keep = std::min(g.mesh_n, members.size());
    size_t outbound = 0;
    for (size_t i = 0; i < keep; ++i) outbound += is_outbound(members[i]) ? 1 : 0;
    // j looks for outbound peers beyond the cut while i walks down over the kept ones to the next
    // inbound peer. With mesh_n 3, a minimum of 2 and the order in, out, in | out, in, the third
    // and fourth members trade places and two outbound peers are kept.
    for (size_t j = keep, i = keep; j < members.size() && outbound < g.mesh_outbound_min; ++j) {
        if (!is_outbound(members[j])) continue;
        while (i > 0 && is_outbound(members[i - 1])) --i;
        // Everyone kept is outbound already, so there is nobody left to trade.
        if (i == 0) break;
        std::swap(members[--i], members[j]);
        ++outbound;
    }
    for (size_t i = keep; i < members.size(); ++i) prune(members[i], topic);
}

// The front window is the current heartbeat's. The id is filed there for gossip and for expiry,
// while the body goes into mcache_ to answer iwant requests.
void Swarm::remember(const std::string& id, const std::string& topic, Bytes body) {
    if (history_.empty()) history_.emplace_back();
    history_.front().emplace_back(id, topic);
    mcache_[id] = std::move(body);
}

void Swarm::on_control(const std::shared_ptr<Conn>& c, ByteView control) {
    const PeerId from = conn_peer(c);
    const auto now = std::chrono::steady_clock::now();
    const double score = peer_score(from);
    auto ours = [&](const std::string& t) {
        return std::find(behaviour_.topics.begin(), behaviour_.topics.end(), t) != behaviour_.topics.end();
    };
    pb::Reader r{control};
    pb::Writer reply;
    std::vector<Bytes> wanted;
    // Counted over the whole control message, so splitting ids over many ihave entries does not
    // raise the limit.
    size_t asked = 0;
    while (auto f = r.next()) {
        if (f->wire_type != 2) continue;
        pb::Reader inner{f->bytes};
        std::string topic;
        std::vector<ByteView> ids;
        while (auto g = inner.next()) {
            if (g->wire_type != 2) continue;
            if (f->number == IWANT) {
                if (g->number == 1) ids.push_back(g->bytes);  // iwant holds message ids only
            } else if (g->number == 1) {
                topic = std::string(as_text(g->bytes));
            } else if (f->number == IHAVE && g->number == 2) {
                ids.push_back(g->bytes);
            }
        }
        // A broken entry ends the whole message: entries before it have taken effect, but the ids
        // gathered so far are not requested.
        if (!inner.ok) {
            penalty_[from] += 1;
            return;
        }
        switch (f->number) {
            case GRAFT:
                // Also keeps mesh_[topic] below from creating a mesh for a topic this node does
                // not follow.
                if (!ours(topic)) break;
                if (backing_off(from, topic, now)) {
                    // Grafting while told to stay away is misbehaviour.
                    penalty_[from] += 1;
                    // Pruning again restarts the 60 seconds, so a peer that keeps grafting keeps
                    // extending its own wait.
                    prune(from, topic);
                } else if (score < 0 || (mesh_[topic].size() >= behaviour_.gossip.mesh_n_high && !is_outbound(from))) {
                    // A full mesh still takes peers we dialled: they keep its outbound minimum.
                    prune(from, topic);
                } else {
                    mesh_[topic].insert(from);
                }
                break;
            case PRUNE:
                // Looked up rather than indexed, so a prune for an unknown topic creates no empty
                // mesh.
                if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(from);
                backoff_[{topic, from}] = now + std::chrono::seconds(PRUNE_BACKOFF_SECS);
                break;
            case IHAVE:
                if (score < behaviour_.thresholds.gossip_threshold || !ours(topic)) break;
                for (ByteView id : ids) {
                    if (asked >= MAX_IHAVE_IDS) break;
                    ++asked;
                    // Message ids are raw bytes on the wire but hex text as keys of seen_ and
                    // mcache_.
                    const std::string hex = kelvarin_core::hex::encode(id);
                    if (!seen_.contains(hex) && wanted.size() < MAX_IWANT_IDS) wanted.emplace_back(id.begin(), id.end());
                }
                break;
            case IWANT:
                if (score < behaviour_.thresholds.gossip_threshold) break;
                for (size_t i = 0; i < ids.size() && i < MAX_IWANT_IDS; ++i)
                    if (auto m = mcache_.find(kelvarin_core::hex::encode(ids[i])); m != mcache_.end())
                        send_frame(c, behaviour::GOSSIP_PROTOCOL, m->second);
                break;
            default:
                break;
        }
    }
    if (!r.ok) penalty_[from] += 1;
    // All missing ids go out in one iwant after the loop, whichever ihave entry or topic named
    // them.
    if (!wanted.empty()) {
        pb::Writer iw;
        for (const auto& id : wanted) iw.bytes_field(1, id);
        reply.bytes_field(IWANT, iw.out);
        send_control(from, reply.out);
    }
}

void Swarm::heartbeat(Instant now) {
    const auto& g = behaviour_.gossip;
    for (const auto& p : slow_this_beat_) slow_[p] += 1;
    slow_this_beat_.clear();
    for (const auto& topic : behaviour_.topics) {
        auto& mesh = mesh_[topic];
        for (auto it = mesh.begin(); it != mesh.end();) {
            if (!by_peer_.contains(*it)) {
                it = mesh.erase(it);
            } else if (peer_score(*it) < 0) {
                // The iterator moves on before prune erases this peer from the set being walked;
                // the id is copied for the same reason.
                const PeerId p = *it++;
                prune(p, topic);
            } else {
                ++it;
            }
        }
        // Gathered after the clean-up above, so a peer pruned a moment ago is already backing off
        // and cannot be grafted straight back.
        std::vector<PeerId> candidates;
        for (const auto& p : topic_peers(topic))
            if (!mesh.contains(p) && peer_score(p) >= 0 && !backing_off(p, topic, now)) candidates.push_back(p);
        std::shuffle(candidates.begin(), candidates.end(), rng_);
        // Growth starts below the low mark but runs up to mesh_n. With marks of 4, 6 and 12, a
        // mesh of 3 grows to 6, one of 5 is left alone, and one of 13 is trimmed to 6. Each graft
        // adds to `mesh` itself, so its size is current in every round.
        if (mesh.size() < g.mesh_n_low)
            for (size_t i = 0; i < candidates.size() && mesh.size() < g.mesh_n; ++i) graft(candidates[i], topic);
        if (mesh.size() > g.mesh_n_high) trim_mesh(mesh, topic);
        // Peers we dialled are harder for an attacker to place around us: the mesh keeps a few.
        if (mesh.size() >= g.mesh_n_low) {
            size_t outbound = 0;
            for (const auto& p : mesh) outbound += is_outbound(p) ? 1 : 0;
            for (const auto& p : candidates) {
                if (outbound >= g.mesh_outbound_min) break;
                // The graft loop above may have taken some candidates in already, hence the second
                // look at the mesh.
                if (!mesh.contains(p) && is_outbound(p)) {
                    graft(p, topic);
                    ++outbound;
                }
            }
        }
        // Gossip the ids of the last few heartbeats to some topic peers outside the mesh.
        std::vector<Bytes> ids;
        for (size_t w = 0; w < history_.size() && w < g.history_gossip; ++w)
            for (const auto& [id, t] : history_[w])
                if (t == topic)
                    if (auto b = kelvarin_core::hex::decode(id)) ids.push_back(*b);
        // Skips only the gossip, which is the last step for a topic.
        if (ids.empty()) continue;
        // These peers need only reach the gossip threshold, not a score of zero as mesh members
        // do.
        std::vector<PeerId> lazy;
        for (const auto& p : topic_peers(topic))
            if (!mesh.contains(p) && peer_score(p) >= behaviour_.thresholds.gossip_threshold) lazy.push_back(p);
        std::shuffle(lazy.begin(), lazy.end(), rng_);
        if (lazy.size() > g.gossip_lazy) lazy.resize(g.gossip_lazy);
        pb::Writer ih;
        ih.string_field(1, topic);
        for (const auto& id : ids) ih.bytes_field(2, id);
        pb::Writer w;
        w.bytes_field(IHAVE, ih.out);
        for (const auto& p : lazy) send_control(p, w.out);
    }
    // Shift the message history; what falls out of the last window leaves the cache.
    history_.emplace_front();
    // With a history_length of 5, a message leaves mcache_ at the fifth heartbeat after it was
    // remembered, and iwant requests for it then go unanswered.
    while (history_.size() > g.history_length) {
        for (const auto& [id, t] : history_.back()) mcache_.erase(id);
        history_.pop_back();
    }
    std::erase_if(backoff_, [&](const auto& kv) { return kv.second <= now; });
}

}  // namespace kelvarin_p2p::swarm
