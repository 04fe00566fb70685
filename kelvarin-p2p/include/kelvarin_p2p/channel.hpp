#pragma once
// Thread channels of the plane: a queue that may be bounded (senders wait for room) and that
// closes when either side is gone, and a one-shot reply slot.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvarin_p2p {

template <class T>
class Channel {
public:
    explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

    // False when the channel is closed.
    bool send(T item) {
        std::unique_lock lk(mu_);
        room_.wait(lk, [&] { return closed_ || capacity_ == 0 || q_.size() < capacity_; });
        if (closed_) return false;
        q_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }
    // Waits until an item arrives, the deadline passes (none) or the channel is closed and
    // drained (none, with closed() true).
    std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(mu_);
        ready_.wait_until(lk, deadline, [&] { return closed_ || !q_.empty(); });
        return pop(lk);
    }
    std::optional<T> try_recv() {
        std::unique_lock lk(mu_);
        return pop(lk);
    }
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        ready_.notify_all();
        room_.notify_all();
    }
    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_ && q_.empty();
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (q_.empty()) return std::nullopt;
        T item = std::move(q_.front());
        q_.pop_front();
        room_.notify_one();
        return item;
    }

    mutable std::mutex mu_;
    std::condition_variable ready_, room_;
    std::deque<T> q_;
    size_t capacity_;
    bool closed_ = false;
};

template <class T>
using Reply = std::shared_ptr<std::promise<T>>;

}  // namespace kelvarin_p2p
