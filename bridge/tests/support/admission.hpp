#pragma once
// Connection floods against the bridge services' server: a server run in the background, idle
// clients that never send a request, and /health timed while they hold their connections.
#include <cstddef>
#include <cstdint>

#include "kelvarin_span_relay/http.hpp"

namespace bridge_admission {

// Serves the handler on a fresh loopback port on a detached thread; returns once it answers.
uint16_t serve_in_background(kelvarin_span_relay::Handler handler, kelvarin_span_relay::ServerLimits limits = {});

struct Flood {
    size_t held = 0;              // idle connections open while /health was asked
    double slowest_health_ms = 0; // the slowest of the /health answers
    bool all_answered = true;     // every /health got a 200
    long threads_before = 0;      // threads of this process before the idle clients came
    long threads_during = 0;      // and while they were connected
};

// Opens `connections` idle connections, then asks GET /health `probes` times while they stay.
Flood health_under_idle_connections(uint16_t port, size_t connections, int probes);

// 3,000 under the soak run (BRIDGE_IDLE_CONNECTIONS), a few hundred in the default suite.
size_t idle_connection_count();

// One raw exchange: sends the bytes (then ends the sending side when `end_sending`), reads until
// the server closes (or `timeout_ms` passes).
std::string exchange(uint16_t port, const std::string& bytes, int timeout_ms = 10'000, bool end_sending = false);

long thread_count();

}  // namespace bridge_admission
