#pragma once
// The driver's one wait point: the bounded command queue from the node side and the unbounded
// raw-event queue from the network threads, behind one mutex so the driver can wait on both.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "kelvarin_p2p/dandelion.hpp"
#include "kelvarin_p2p/node.hpp"

namespace kelvarin_p2p::node {

struct Inbox {
    std::mutex mu;
    std::condition_variable ready, room;
    std::deque<Command> commands;
    std::deque<swarm::RawEvent> net;
    bool senders_gone = false;  // every NodeHandle dropped
    bool stopped = false;       // the driver ended

    bool push_command(Command c) {
        std::unique_lock lk(mu);
        room.wait(lk, [&] { return stopped || commands.size() < COMMAND_CAPACITY; });
        if (stopped) return false;
        commands.push_back(std::move(c));
        ready.notify_one();
        return true;
    }
    void push_net(swarm::RawEvent e) {
        std::lock_guard lk(mu);
        if (stopped) return;
        net.push_back(std::move(e));
        ready.notify_one();
    }
    void close_senders() {
        std::lock_guard lk(mu);
        senders_gone = true;
        ready.notify_one();
    }
    void stop() {
        std::lock_guard lk(mu);
        stopped = true;
        net.clear();
        commands.clear();
        room.notify_all();
    }

    struct Timeout {};
    struct Closed {};
    using Item = std::variant<Timeout, Closed, Command, swarm::RawEvent>;
    // The next ready item; when both queues hold one, which is taken first is drawn at random.
    Item wait_until(Instant deadline, dandelion::Rng& rng) {
        std::unique_lock lk(mu);
        ready.wait_until(lk, deadline, [&] { return senders_gone || !commands.empty() || !net.empty(); });
        const bool take_command = !commands.empty() && (net.empty() || rng.coin(0.5));
        if (take_command) {
            Command c = std::move(commands.front());
            commands.pop_front();
            room.notify_one();
            return c;
        }
        if (!net.empty()) {
            swarm::RawEvent e = std::move(net.front());
            net.pop_front();
            return e;
        }
        if (senders_gone) return Closed{};
        return Timeout{};
    }
};

}  // namespace kelvarin_p2p::node
