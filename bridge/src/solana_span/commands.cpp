// Keys, balances, bridge set-up and attester update.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/files.hpp"
#include "kelvarin_bridge_tools/keypair.hpp"
#include "kelvarin_bridge_tools/relayer.hpp"
#include "solana_span/solana_span.hpp"

namespace solana_span {

namespace {

using kb::solana_relayer::Keypair;

// Resolves a required option to a key for the balance and token commands. A missing option returns
// the error from require, and text that is not a base58 public key returns the decoder's own
// message.
Text<kb::Key> pubkey_option(const Opts& opts, std::string_view name) {
    auto text = opts.require(name);
    if (!text) return std::unexpected(text.error());
    auto key = kb::base58::b58decode_pubkey(*text);
    if (!key) return std::unexpected(key.error().text());
    return *key;
}

}  // namespace

Text<Json> cmd_gen_keypair(const Opts& opts) {
    auto path = opts.require("out");
    if (!path) return std::unexpected(path.error());
    struct stat st{};
    // Uses lstat, not stat, so a symbolic link at the path counts as existing even when its target
    // is gone. Any other lstat failure, such as a missing directory, falls through to open, which
    // reports it.
    if (::lstat(path->c_str(), &st) == 0) return std::unexpected("refusing to overwrite existing file: " + *path);
    auto seed = kb::files::random_seed();
    if (!seed) return std::unexpected("cannot read /dev/urandom: " + seed.error());
    const Keypair kp = Keypair::from_seed(*seed);
    const std::string text = kb::solana_relayer::keypair_json(kp);
    // Exclusive creation, owner-only: the file holds the seed, and an entry that appeared since
    // the check above is never replaced.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return std::unexpected("refusing to overwrite existing file: " + *path);
        return std::unexpected("cannot write " + *path + ": " + std::strerror(errno));
    }
    size_t off = 0;
    // write may take fewer bytes than asked, so off marks where to go on: if 120 of 200 bytes go
    // out, the next call offers the last 80. An interrupted call wrote nothing and is simply
    // repeated.
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is copied first because close and unlink may change it. The partial file is
            // removed, otherwise the next run would refuse the path as already existing.
            const int e = errno;
            ::close(fd);
            ::unlink(path->c_str());
            return std::unexpected("cannot write " + *path + ": " + std::strerror(e));
        }
        off += static_cast<size_t>(n);
    }
    // The public key is reported only after fsync and close both succeed, so nobody is handed an
    // address to fund whose seed never reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int e = errno;
        ::unlink(path->c_str());
        return std::unexpected("cannot write " + *path + ": " + std::strerror(e));
    }
    // Only the public key and the path are printed; the seed stays in the file.
    Json out = key_object(kp.public_key());
    out.insert("path", *path);
    return out;
}

Text<Json> cmd_pubkey(const Opts& opts) {
    auto kp = load_keypair_option(opts, "keypair");
    if (!kp) return std::unexpected(kp.error());
    return key_object(kp->public_key());
}

Text<Json> cmd_balance(const Opts& opts) {
    auto rpc = client(opts);
    if (!rpc) return std::unexpected(rpc.error());
    kb::Key account{};
    // With both options given, --keypair wins and --address is not looked at. With neither, the
    // error names --address, since that is the one the other branch requires.
    if (opts.get("keypair")) {
        auto kp = load_keypair_option(opts, "keypair");
        if (!kp) return std::unexpected(kp.error());
        account = kp->public_key();
    } else {
        auto key = pubkey_option(opts, "address");
        if (!key) return std::unexpected(key.error());
        account = *key;
    }
    auto lamports = rpc->get_balance(account);
    if (!lamports) return std::unexpected(lamports.error().text());
    Json out = Json::object();
    out.insert("address", kb::base58::b58encode(account));
    // The amount is left in lamports, so 1.5 SOL prints as 1500000000.
    out.insert("lamports", *lamports);
    return out;
}

Text<Json> cmd_token_amount(const Opts& opts) {
    // Runs even when --ata is given and the program id is not used afterwards, so its failure ends
    // the command either way.
    auto program = program_id_step(opts);
    if (!program) return std::unexpected(program.error());
    auto rpc = client(opts);
    if (!rpc) return std::unexpected(rpc.error());
    kb::Key ata{};
    if (opts.get("ata")) {
        auto key = pubkey_option(opts, "ata");
        if (!key) return std::unexpected(key.error());
        ata = *key;
    } else {
        // The mint is taken from the on-chain config, which ties the derived account to this
        // bridge's token. The config is read before --owner, so an unreadable config is reported
        // ahead of a missing owner.
        auto config = read_config(*rpc, *program);
        if (!config) return std::unexpected(config.error());
        auto owner = pubkey_option(opts, "owner");
        if (!owner) return std::unexpected(owner.error());
        ata = kb::solana::associated_token_address(*owner, config->second.mint);
    }
    auto amount = kb::solana_relayer::token_amount(*rpc, ata);
    if (!amount) return std::unexpected(amount.error().text());
    Json out = Json::object();
    out.insert("ata", kb::base58::b58encode(ata));
    out.insert("amount", *amount);
    return out;
}

Text<Json> cmd_setup(const Opts& opts) {
    auto program = program_id_step(opts);
    if (!program) return std::unexpected(program.error());
    auto rpc = client(opts);
    if (!rpc) return std::unexpected(rpc.error());
    auto payer = load_keypair_option(opts, "payer");
    if (!payer) return std::unexpected(payer.error());
    auto mint = load_keypair_option(opts, "mint-keypair");
    if (!mint) return std::unexpected(mint.error());
    auto text = opts.require("attesters");
    if (!text) return std::unexpected(text.error());
    auto set = attester_set(*text);
    if (!set) return std::unexpected(set.error());
    // Every option and key file has been read by now, so a missing or malformed one ends the
    // command before setup_bridge is called.
    auto outcome = kb::solana_relayer::setup_bridge(*rpc, *program, *payer, *mint, *set);
    if (!outcome) return std::unexpected(outcome.error().text());
    // Success is reported only once the wait succeeds. An error here does not prove that the
    // transaction failed, so look at the chain before running setup again.
    auto waited = kb::solana_relayer::wait_status(*rpc, outcome->signature, kb::solana_relayer::CONFIRM_TIMEOUT_SECS);
    if (!waited) return std::unexpected(waited.error().text());
    return outcome->to_value();
}

Text<Json> cmd_update_attesters(const Opts& opts) {
    auto program = program_id_step(opts);
    if (!program) return std::unexpected(program.error());
    auto rpc = client(opts);
    if (!rpc) return std::unexpected(rpc.error());
    // The key named by --payer is handed over as the authority of the update; there is no separate
    // option for it.
    auto authority = load_keypair_option(opts, "payer");
    if (!authority) return std::unexpected(authority.error());
    auto text = opts.require("attesters");
    if (!text) return std::unexpected(text.error());
    auto set = attester_set(*text);
    if (!set) return std::unexpected(set.error());
    auto signature = kb::solana_relayer::update_attesters(*rpc, *program, *authority, *set);
    if (!signature) return std::unexpected(signature.error().text());
    auto waited = kb::solana_relayer::wait_status(*rpc, *signature, kb::solana_relayer::CONFIRM_TIMEOUT_SECS);
    if (!waited) return std::unexpected(waited.error().text());
    // These keys and the threshold below come from the set parsed from --attesters, not from a
    // fresh read of the chain; cmd_config shows what the chain holds.
    Json keys(Json::Array{});
    for (const auto& k : set->keys) keys.as_array_mut()->push_back(kb::hex_encode(k));
    Json out = Json::object();
    out.insert("signature", *signature);
    out.insert("threshold", uint64_t{set->threshold});
    out.insert("attesters", std::move(keys));
    return out;
}

}  // namespace solana_span
