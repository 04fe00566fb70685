// span-relay's entry: init-wallet, or the checked start of the service (poller and HTTP API).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kelvarin_bridge_tools/files.hpp"
#include "kelvarin_bridge_tools/pretty.hpp"
#include "kelvarin_core/crypto.hpp"
#include "span_relay/relay.hpp"

namespace span_relay {

namespace ks = kelvarin_span_relay;

namespace {

// Nothing here creates this directory, so init_wallet fails at its open call when it is absent.
std::string keys_dir(const Conf& conf) { return conf.bridge_dir + "/keys"; }

}  // namespace

// Returns the process exit status, 0 or 1, and hands its messages back through out and err so that
// the caller does the printing.
int init_wallet(const Conf& conf, std::string& out, std::string& err) {
    const std::string path = keys_dir(conf) + "/relay-wallet.json";
    const auto failure = [&](const std::string& message) {
        err += "span-relay init-wallet: " + message + "\n";
        return 1;
    };
    struct stat st{};
    // lstat also sees a dangling symbolic link, which stat would report as missing. This early
    // look avoids making a seed for nothing; the exclusive open below is what settles the matter.
    if (::lstat(path.c_str(), &st) == 0) return failure(path + " already exists; refusing to overwrite");
    auto seed = kb::files::random_seed();
    if (!seed) return failure(seed.error());
    const auto wallet = kb::wallet::Wallet::from_demo_seed(*seed);
    Json doc = Json::object();
    doc.insert("algorithm", Json(wallet.algorithm));
    doc.insert("public_key", Json(wallet.public_key));
    // What is stored as private_key is the hex of the random seed from which the wallet was
    // derived.
    doc.insert("private_key", Json(kb::hex_encode(*seed)));
    doc.insert("address", Json(wallet.address));
    const std::string text = kb::pretty::pretty(doc);
    // Owner-only and exclusive: the file holds the relay's signing seed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // EEXIST means that the file appeared after the lstat look, so it gets the same message as
    // that check.
    if (fd < 0) return failure(errno == EEXIST ? path + " already exists; refusing to overwrite" : std::strerror(errno));
    // A short write counts as failure, and the fsync makes success mean that the key has reached
    // the disk before its address is announced.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // Saved at once because close and unlink may overwrite errno before the message is built.
    const int e = errno;
    ::close(fd);
    // A partial file has to go, or the next init-wallet would find it and refuse to run.
    if (!ok) {
        ::unlink(path.c_str());
        return failure(std::strerror(e));
    }
    out += "relay wallet created: " + wallet.address + "\n";
    return 0;
}

// Loads and checks everything the service needs, stopping at the first failure with a text for the
// operator. The relay directory is created only after the keys, home, genesis and transaction
// format have passed, so a failed check leaves no new directory behind.
Text<std::shared_ptr<Service>> start_service(Conf conf) {
    auto text = kb::files::read_file(keys_dir(conf) + "/relay-wallet.json");
    if (!text) return std::unexpected("cannot read relay wallet (run span-relay init-wallet first): " + text.error());
    auto doc = Json::parse(*text);
    if (!doc) return std::unexpected(doc.error());
    const Json* address = doc->is_object() ? doc->get("address") : nullptr;
    if (!address || !address->is_string()) return std::unexpected(std::string("relay wallet missing address"));
    // Service holds the wallet in the core library's JSON type, so the parsed document is
    // converted; doc itself is still used for the key check below.
    auto wallet = kelvarin_core::json::Json::from_generic(*doc);
    if (!wallet) return std::unexpected(wallet.error().message);
    // An absent member becomes an empty string and is left for the address derivation to judge.
    const auto member = [&](std::string_view name) {
        const Json* m = doc->get(name);
        return m && m->is_string() ? *m->as_string() : std::string();
    };
    // The address is recomputed from the public key and compared with the stored one, so a wallet
    // file whose parts do not belong together stops the start.
    auto derived = kelvarin_core::crypto::address(member("algorithm"), member("public_key"));
    if (!derived) return std::unexpected("relay wallet key check failed: " + derived.error().message);
    if (*derived != *address->as_string()) return std::unexpected(std::string("relay wallet address does not match its public key"));
    auto payer = kb::solana_relayer::load_keypair(keys_dir(conf) + "/payer.json");
    if (!payer) return std::unexpected("cannot load Solana payer keypair: " + payer.error().text());
    std::vector<Keypair> attesters;
    // Files are numbered from zero: with three keys they would be attester0.json to
    // attester2.json. One unreadable file stops the start.
    for (size_t i = 0; i < ATTESTER_KEYS; ++i) {
        auto kp = kb::solana_relayer::load_keypair(keys_dir(conf) + "/attester" + std::to_string(i) + ".json");
        if (!kp) return std::unexpected("cannot load Solana attester keypair " + std::to_string(i) + ": " + kp.error().text());
        attesters.push_back(*kp);
    }
    if (auto home = conf.read_home(); !home) return std::unexpected(home.error());
    if (auto genesis = conf.check_genesis(); !genesis) return std::unexpected(genesis.error());
    if (conf.tx_format != ks::TX_FORMAT_V1 && conf.tx_format != ks::TX_FORMAT_SLIM_V2)
        return std::unexpected(std::string(ERR_TX_FORMAT));
    std::error_code ec;
    // An existing directory is not an error, so restarts pass through here unchanged.
    std::filesystem::create_directories(conf.bridge_dir + "/relay", ec);
    if (ec) return std::unexpected("create relay dir: " + ec.message());
    const std::string state_path = conf.bridge_dir + "/relay/state.json";
    auto state = load_state(state_path);
    if (!state) return std::unexpected(state.error());
    // The values are positional, so their order has to follow Service's own members.
    auto service = std::shared_ptr<Service>(new Service{conf, *payer, std::move(attesters), std::move(*wallet),
                                                        *address->as_string(), state_path, {}, std::move(*state)});
    return service;
}

// Only init-wallet can return 0. Starting the service either fails with 1 or runs until serve
// gives up, which also ends in 1.
int relay_main(const std::vector<std::string>& args) {
    const Conf conf = Conf::from_env();
    if (!args.empty() && args[0] == "init-wallet") {
        std::string out, err;
        const int status = init_wallet(conf, out, err);
        std::fputs(out.c_str(), stdout);
        std::fputs(err.c_str(), stderr);
        return status;
    }
    auto service = start_service(conf);
    if (!service) {
        std::fprintf(stderr, "span-relay: %s\n", service.error().c_str());
        return 1;
    }
    std::printf("span-relay: relay account %s; polling on 127.0.0.1:%u (per-tx cap %s, daily cap %s)\n",
                (*service)->address.c_str(), static_cast<unsigned>(RELAY_PORT), ks::i128_text(conf.per_tx_cap).c_str(),
                ks::i128_text(conf.daily_cap).c_str());
    std::printf("span-relay: resident genesis %s, chain transactions %s, wrapped mint %s\n", (*service)->conf.genesis.c_str(),
                (*service)->conf.tx_format.c_str(), (*service)->conf.wrapped_mint.c_str());
    // Output to a pipe or file is held back in a buffer, and the process now runs on indefinitely,
    // so without the flush the start lines might not show up.
    std::fflush(stdout);
    // The poller thread and the request handler each capture this pointer, so the service lives as
    // long as either of them; the detached thread never relies on this stack frame.
    std::shared_ptr<Service> shared = *service;
    try {
        // The first pass runs at once. The sleep starts when a pass has ended, so passes never
        // overlap and a slow one pushes back the next.
        std::thread([shared] {
            for (;;) {
                poll_once(*shared);
                std::this_thread::sleep_for(std::chrono::seconds(POLL_INTERVAL_SECS));
            }
        }).detach();
    } catch (const std::system_error& e) {
        // Thread creation can throw. The relay then exits, since an API without a poller would
        // take intents that nothing moves on.
        std::fprintf(stderr, "span-relay: cannot start the poller: %s\n", e.what());
        return 1;
    }
    // Blocks for the life of the process and listens on loopback only; it returns just the text of
    // the error that ended it.
    const std::string error = ks::serve("127.0.0.1:" + std::to_string(RELAY_PORT),
                                        [shared](const Req& req) { return route(*shared, req); }, ks::service_limits());
    std::fprintf(stderr, "span-relay: %s\n", error.c_str());
    return 1;
}

}  // namespace span_relay
