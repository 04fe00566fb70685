/*
 * Builds a coordinator from the network document and faucet wallet in its home directory, and
 * governs its move and its end. Opening maps each validator index to a port and a host, then hands
 * that map and the optional TLS settings to the peer client. The key in the faucet wallet is wiped
 * when the coordinator is destroyed, after a bounded wait for commit requests still under way.
 */
#include <openssl/crypto.h>

#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/sjson.hpp"
#include "kelvarin_node/tls/tls_config.hpp"
#include "kelvarin_node/wallet.hpp"

namespace kelvarin_node::coordinator {

namespace {
// A network document without an integer base port gets the base that `serve` falls back to,
// so that the coordinator and the nodes agree on the ports.
constexpr i128 FALLBACK_BASE_PORT = 18711;
}  // namespace

Result<Coordinator> Coordinator::open(const std::filesystem::path& home) {
    auto network = sjson::load_file(home / NETWORK_FILE);
    if (!network) return std::unexpected(reject(network.error()));
    auto faucet = wallet::load_wallet(home / FAUCET_FILE);
    if (!faucet) return std::unexpected(reject(faucet.error()));

    const Json* count = network->get("validator_count");
    const i128 validators = count && count->is_int() ? *count->as_int() : 0;
    const Json* base = network->get("base_port");
    const i128 base_port = base && base->is_int() ? *base->as_int() : FALLBACK_BASE_PORT;
    const Json* peer_hosts = network->get("peer_hosts");
    const List hosts_list = peer_hosts && peer_hosts->is_list() ? *peer_hosts->as_list() : List{};

    std::shared_ptr<const tls::ClientConfig> tls;
    if (get_str(*network, "transport") == TRANSPORT_MTLS) {
        auto config = tls::client_config(home);
        if (!config) return std::unexpected(config.error());
        tls = std::move(*config);
    }

    Coordinator c;
    auto hosts = std::make_shared<HostMap>();
    for (i128 j = 0; j < validators; ++j) {
        // With the fallback base and four validators the ports are 18711 to 18714. If `peer_hosts`
        // names only two hosts, the last two ports get the default host.
        const uint16_t port = uint16_t(uint64_t(base_port + j));  // truncated to 16 bits
        c.ports.push_back(port);
        const bool named = size_t(j) < hosts_list.size() && hosts_list[size_t(j)].is_str();
        (*hosts)[port] = named ? *hosts_list[size_t(j)].as_str() : std::string(DEFAULT_PEER_HOST);
    }
    // The document is moved only now because `count`, `base` and `peer_hosts` point into it.
    c.network = std::move(*network);
    c.faucet = std::move(*faucet);
    c.peer = PeerClient{std::make_shared<http::Client>(std::move(tls)), std::move(hosts)};
    c.home = home;
    // The tracker needs the peer client's in-flight record, so the client must be set first.
    c.stragglers.watch(c.peer.in_flight);
    return c;
}

Coordinator::Coordinator(Coordinator&& o) noexcept
    : network(std::move(o.network)),
      faucet(std::move(o.faucet)),
      peer(std::move(o.peer)),
      ports(std::move(o.ports)),
      home(std::move(o.home)),
      history(std::move(o.history)),
      inflight_commits(std::move(o.inflight_commits)),
      late_commit_deliveries_ok(o.late_commit_deliveries_ok),
      late_commit_deliveries_failed(o.late_commit_deliveries_failed),
      pipeline(std::move(o.pipeline)),
      own_block(std::move(o.own_block)),
      stragglers(std::move(o.stragglers)),
      proposal_record(std::move(o.proposal_record)),

      history_resumed(o.history_resumed),
      reported_heads(std::move(o.reported_heads)) {
    // The source's destructor still runs. With no commits listed it does not wait, and with a null
    // faucet it finds no key to wipe.
    o.inflight_commits.clear();
    o.faucet = Json();
}

Coordinator::~Coordinator() {
    // Requests run on detached threads that end with the process, so leaving at once could drop a
    // block on its way to a validator.
    if (!inflight_commits.empty()) settle_commits(std::chrono::duration_cast<std::chrono::milliseconds>(SETTLE_TIMEOUT));
    if (Json* key = faucet.get_mut("private_key"); key && key->is_str()) {
        std::string* text = key->as_str_mut();
        // A plain overwrite of memory about to be freed may be optimized away; this call is not.
        OPENSSL_cleanse(text->data(), text->size());
    }
}

std::string Coordinator::genesis_hash() const { return get_str(network, "genesis_hash").value_or(""); }

uint64_t Coordinator::commit_quorum() const {
    const Json* count = network.get("validator_count");
    if (!count || !count->is_int()) return 1;
    const uint64_t n = uint64_t(*count->as_int());  // its low 64 bits, as an unsigned count
    // The smallest count above two thirds: 4 validators give 8 / 3 + 1 = 3, and 7 give 14 / 3 + 1
    // = 5.
    return (2 * n) / 3 + 1;
}

}  // namespace kelvarin_node::coordinator
