// The attester's start-up: validator keys, the self-check against the genesis validator set,
// the signed book and the audit log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kelvarin_bridge_tools/files.hpp"
#include "kelvarin_bridge_tools/pretty.hpp"
#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/crypto.hpp"
#include "span_attester/attester.hpp"

namespace span_attester {

namespace ks = kelvarin_span_relay;

// Reads one key file for each validator, node0 upwards, and stops at the first that can't be used.
// There is no partial result: the caller gets all VALIDATORS keys or an error naming the trouble.
Text<std::vector<ValidatorKey>> load_keys(const Conf& conf) {
    std::vector<ValidatorKey> keys;
    for (size_t i = 0; i < VALIDATORS; ++i) {
        const std::string node = "node" + std::to_string(i);
        auto text = kelvarin_bridge_tools::files::read_file(conf.home + "/" + node + "/validator.json");
        if (!text) return std::unexpected("span-attester: cannot read validator home " + node + ": " + text.error());
        auto doc = Json::parse(*text);
        if (!doc) return std::unexpected("span-attester: " + doc.error());
        ValidatorKey key;
        // Each pair joins a member's name to the address of the field it fills. The loop copies
        // the pair, but the copied pointer still leads to key, so the write below lands there.
        for (auto [name, field] : {std::pair{"algorithm", &key.algorithm}, std::pair{"public_key", &key.public_key},
                                   std::pair{"private_key", &key.private_key}}) {
            const Json* m = doc->is_object() ? doc->get(name) : nullptr;
            if (!m || !m->is_string()) return std::unexpected("span-attester: validator " + node + " missing " + name);
            *field = *m->as_string();
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

// Shows at start-up that the loaded keys belong to the resident chain and can sign: first the
// public keys are compared with the genesis set, then each key signs and verifies a probe message.
Text<void> self_check(const Conf& conf, const std::vector<ValidatorKey>& keys) {
    const std::string prefix = "span-attester self-check failed: ";
    auto text = kelvarin_bridge_tools::files::read_file(conf.home + "/node0/chain.json");
    if (!text) return std::unexpected(prefix + "cannot read resident chain state: " + text.error());
    auto chain = Json::parse(*text);
    if (!chain) return std::unexpected(prefix + chain.error());
    const Json* genesis = chain->is_object() ? chain->get("genesis") : nullptr;
    const Json* set = genesis && genesis->is_object() ? genesis->get("validator_set") : nullptr;
    if (!set || !set->is_array()) return std::unexpected(prefix + "resident chain genesis validator_set missing");
    // Keys of another chain's validators would sign attestations the resident chain never accepts.
    if (const Json* hash = genesis->get("hash"); hash && hash->is_string() && *hash->as_string() != conf.genesis)
        return std::unexpected(prefix + "node 0's chain (genesis " + *hash->as_string() + ") is not the resident chain " +
                               conf.genesis);
    std::vector<std::pair<std::string, std::string>> genesis_pairs, loaded;
    for (const auto& member : *set->as_array()) {
        const Json* a = member.is_object() ? member.get("algorithm") : nullptr;
        const Json* p = member.is_object() ? member.get("public_key") : nullptr;
        // A malformed member is left out here and not reported by itself. The list then comes out
        // shorter, and the comparison below fails unless the rest equals the loaded keys.
        if (a && a->is_string() && p && p->is_string()) genesis_pairs.emplace_back(*a->as_string(), *p->as_string());
    }
    for (const auto& k : keys) loaded.emplace_back(k.algorithm, k.public_key);
    // Both lists are sorted so that the order of the key files and of the genesis set does not
    // matter. Duplicates stay in, so a key loaded twice can't stand in for a missing one.
    std::sort(genesis_pairs.begin(), genesis_pairs.end());
    std::sort(loaded.begin(), loaded.end());
    if (genesis_pairs.empty() || genesis_pairs != loaded || loaded.size() != VALIDATORS)
        return std::unexpected(prefix + "loaded validator keys do not match the genesis validator set");

    // The probe has the same four members that handle_attest signs, so it goes through the same
    // message building. Its signatures are dropped at the end of the loop.
    Json probe = Json::object();
    probe.insert("id", Json(std::string(64, '0')));
    probe.insert("owner", Json("kelv1" + std::string(42, '0')));
    probe.insert("dest_evm", Json(ks::gateway_evm_address()));
    probe.insert("amount", Json(uint64_t{1}));
    auto lock = kelvarin_core::json::Json::from_generic(probe);
    if (!lock) return std::unexpected(prefix + lock.error().message);
    auto message = kelvarin_core::bridge::attestation_message(conf.genesis, "mint", *lock);
    if (!message) return std::unexpected(prefix + "attestation message probe failed: " + message.error().message);
    const auto bytes = kelvarin_core::crypto::as_bytes(*message);
    for (const auto& k : keys) {
        auto signature = kelvarin_core::crypto::sign(k.algorithm, k.private_key, bytes);
        if (!signature) return std::unexpected(prefix + "validator sign probe failed: " + signature.error().message);
        // The comparison above looked only at public keys. Verifying with the public key what the
        // private key signed shows that the two halves in a key file belong together.
        if (!kelvarin_core::crypto::verify(k.algorithm, k.public_key, bytes, *signature))
            return std::unexpected(prefix + "validator verify probe failed");
        auto address = kelvarin_core::crypto::address(k.algorithm, k.public_key);
        if (!address) return std::unexpected(prefix + address.error().message);
        if (address->empty()) return std::unexpected(prefix + "validator address derivation failed");
    }
    return {};
}

Text<std::map<std::string, Json>> load_book(const std::string& path) {
    std::map<std::string, Json> book;
    struct stat st{};
    // Only a path that does not exist gives an empty book. lstat does not follow links, so a link
    // to a missing file counts as present, and the failing read then stops the start. Starting
    // empty there would forget what was already counted.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return book;
    auto text = kelvarin_bridge_tools::files::read_file(path);
    if (!text) return std::unexpected("span-attester: cannot read signed book " + path + ": " + text.error());
    // A damaged book stops the start and is never replaced by an empty one, which would reset the
    // day's total.
    const auto damaged = [&](const std::string& why) {
        return std::unexpected("span-attester: signed book " + path + " is damaged (" + why +
                               "); repair it or move it aside before starting");
    };
    auto doc = Json::parse(*text);
    if (!doc) return damaged(doc.error());
    if (!doc->is_object()) return damaged("not a JSON object");
    for (const auto& [k, v] : *doc->as_object()) {
        // Every entry counts towards a day's cap, so one that cannot be counted is damage too.
        const Json* amount = v.is_object() ? v.get("amount") : nullptr;
        const Json* day = v.is_object() ? v.get("day") : nullptr;
        // The parser may hold a whole number as signed or unsigned, so both are accepted. A
        // fraction or a number in quotes makes the entry damaged.
        const bool whole = amount && (std::holds_alternative<int64_t>(amount->variant()) ||
                                      std::holds_alternative<uint64_t>(amount->variant()));
        if (!whole || !day || !day->is_string()) return damaged("entry " + k + " has no whole amount and day");
        book[k] = v;
    }
    return book;
}

// Takes the book to be written as an argument and leaves the one in memory alone, so the caller
// can swap it in after success. handle_attest calls it while holding book_mu, which keeps two
// saves from crossing.
bool State::save_signed(const std::map<std::string, Json>& next) const {
    Json doc = Json::object();
    for (const auto& [k, v] : next) doc.insert(k, v);
    // The book is the cap's memory: it is replaced whole, never left torn.
    return kelvarin_bridge_tools::files::write_file_atomic(book_path, kelvarin_bridge_tools::pretty::pretty(doc));
}

// Adds the time and appends the record as one line of JSON. The line is built before the lock is
// taken, so the lock covers only the write and keeps lines of different requests apart. Without an
// open file the record is dropped.
void State::audit(Json record) {
    if (record.is_object()) record.insert("at", Json(ks::now_unix()));
    const std::string line = record.dump() + "\n";
    std::lock_guard lock(audit_mu);
    if (!audit_file_) return;
    std::fwrite(line.data(), 1, line.size(), audit_file_);
    std::fflush(audit_file_);
}

// Runs the checks that only read before it touches the disk: with bad keys or a failed self-check,
// neither the directory nor the audit log is created.
Text<std::shared_ptr<State>> start(Conf conf) {
    auto keys = load_keys(conf);
    if (!keys) return std::unexpected(keys.error());
    if (auto home = conf.read_home(); !home) return std::unexpected("span-attester: " + home.error());
    if (auto checked = self_check(conf, *keys); !checked) return std::unexpected(checked.error());
    const std::string dir = conf.bridge_dir + "/attester";
    std::error_code ec;
    // A directory that already exists is no error here, so a restart goes through.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("create attester dir: " + ec.message());
    const std::string book_path = dir + "/signed.json";
    auto book = load_book(book_path);
    if (!book) return std::unexpected(book.error());
    // Append mode keeps the records of earlier runs and puts each write at the end of the file.
    const int fd = ::open((dir + "/audit.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("open audit log: " + std::string(std::strerror(errno)));
    FILE* audit = ::fdopen(fd, "a");
    // fdopen takes over the descriptor only when it succeeds, so after a failure it must be closed
    // here or it would leak.
    if (!audit) {
        ::close(fd);
        return std::unexpected("open audit log: " + std::string(std::strerror(errno)));
    }
    // The keys and the book are moved into the shared state, and the open audit stream is handed
    // over with them. From here on requests reach all three through State.
    return std::make_shared<State>(conf, std::move(*keys), book_path, std::move(*book), audit);
}

}  // namespace span_attester
