// The daemon's chain kept across restarts: block store, key addresses and the checks at start.
#include <algorithm>

#include "kelvarin_agents/chain.hpp"
#include "kelvarin_agents/store.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/store/chain_files.hpp"
#include "kelvarin_core/store/node_store.hpp"
#include "try.hpp"

namespace kelvarin_kwp::chain {

namespace {

namespace fs = std::filesystem;
using kelvarin_core::store::NodeStore;

struct Identity {
    std::string owner;
    std::vector<std::string> validators;
};

KwpError identity_error(std::string detail) { return KwpError::invalid(std::string(E_IDENTITY) + detail); }

Result<std::optional<Identity>> load_identity(const fs::path& path) {
    std::optional<GenericJson> doc;
    KWP_TRY(doc, store::read_json(path));
    if (!doc) return std::optional<Identity>{};
    Identity id;
    const auto* owner = doc->get("owner");
    const auto* validators = doc->get("validators");
    if (!owner || !owner->as_string() || !validators || !validators->as_array())
        return error::fail(identity_error(path.string() + " lacks \"owner\" or \"validators\""));
    id.owner = *owner->as_string();
    for (const auto& v : *validators->as_array()) {
        if (!v.as_string()) return error::fail(identity_error(path.string() + " holds a validator that is not text"));
        id.validators.push_back(*v.as_string());
    }
    if (id.validators.size() != VALIDATOR_COUNT)
        return error::fail(identity_error(path.string() + " does not name " + std::to_string(VALIDATOR_COUNT) + " validators"));
    return std::optional<Identity>(std::move(id));
}

Result<Identity> make_identity(const fs::path& path, const keystore::Keystore& vault) {
    Identity id;
    keystore::PublicWallet owner;
    KWP_TRY(owner, vault.create_key(keystore::ALG_ML_DSA_65));
    id.owner = owner.address;
    for (size_t i = 0; i < VALIDATOR_COUNT; ++i) {
        keystore::PublicWallet v;
        KWP_TRY(v, vault.create_key(keystore::ALG_ED25519_DEMO));
        id.validators.push_back(v.address);
    }
    GenericJson doc = GenericJson::object();
    doc.insert("owner", id.owner);
    GenericJson list{GenericJson::Array{}};
    for (const auto& v : id.validators) list.as_array_mut()->push_back(GenericJson(v));
    doc.insert("validators", std::move(list));
    // Written only after every key is in the vault: a crash before leaves unused vault files,
    // never an identity that names a key which does not exist.
    if (auto w = store::write_pretty(path, doc); !w) return error::fail(w.error());
    return id;
}

// The unlocked wallet document of one vault key.
Result<Json> wallet_of(const keystore::Keystore& vault, std::string_view address) {
    auto handle = vault.unlock(address);
    if (!handle) return error::fail(handle.error());
    return handle->wallet();
}

std::string text_member(const Json* v, std::string_view key) {
    const Json* m = v ? v->get(key) : nullptr;
    return m && m->is_str() ? *m->as_str() : std::string();
}

// The stored chain must be the one these keys made: same genesis funder and validator set.
Result<void> check_matches(const Json& stored, const Json& fresh) {
    const Json* a = stored.get("genesis");
    const Json* b = fresh.get("genesis");
    if (text_member(a, "hash") != text_member(b, "hash"))
        return error::fail(KwpError::invalid(std::string(E_CHAIN_STORE) +
                                             "the stored chain's genesis does not belong to this data directory's keys"));
    return {};
}

}  // namespace

Result<std::shared_ptr<LocalChainClient>> LocalChainClient::open_persistent(const fs::path& data_dir,
                                                                           const keystore::Keystore& vault,
                                                                           int64_t supply) {
    const fs::path dir = data_dir / CHAIN_DIR;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return error::fail(KwpError::io(std::string(E_CHAIN_STORE) + dir.string() + ": " + ec.message()));
    const fs::path identity_path = dir / IDENTITY_FILE;
    std::optional<Identity> known;
    KWP_TRY(known, load_identity(identity_path));
    Identity id;
    if (known) {
        id = std::move(*known);
    } else {
        KWP_TRY(id, make_identity(identity_path, vault));
    }

    // A wrong passphrase shows here, before anything else is written.
    Json owner;
    KWP_TRY(owner, wallet_of(vault, id.owner));
    std::vector<Json> validators;
    for (const auto& a : id.validators) {
        Json w;
        KWP_TRY(w, wallet_of(vault, a));
        validators.push_back(std::move(w));
    }
    // The genesis these keys make; nothing in it depends on the time, so it is the same at
    // every start and identifies the stored chain.
    std::shared_ptr<LocalChainClient> client;
    KWP_TRY(client, create(owner, std::move(validators), supply));

    const fs::path store_path = dir / kelvarin_core::store::STORE_FILE_NAME;
    auto opened = NodeStore::open(store_path);
    if (!opened) return error::fail(KwpError::io(std::string(E_CHAIN_STORE) + opened.error().message));
    auto db = std::make_unique<NodeStore>(std::move(*opened));
    auto genesis = db->meta_get(kelvarin_core::store::META_GENESIS);
    if (!genesis) return error::fail(KwpError::io(std::string(E_CHAIN_STORE) + genesis.error().message));
    if (!*genesis || (*genesis)->is_null()) {
        if (auto r = db->import_chain(client->chain_); !r)
            return error::fail(KwpError::io(std::string(E_CHAIN_STORE) + r.error().message));
    } else {
        auto stored = kelvarin_core::store::load_kv_conn(db->connection());
        if (!stored) return error::fail(KwpError::invalid(std::string(E_CHAIN_STORE) + stored.error().message));
        KWP_CHECK(check_matches(*stored, client->chain_));
        // Every block is replayed and its certificate checked before the daemon trusts it.
        if (auto v = kelvarin_core::core::verify_chain(*stored); !v)
            return error::fail(KwpError::invalid(std::string(E_CHAIN_STORE) + "verification failed: " + v.error().message));
        client->chain_ = std::move(*stored);
    }
    client->store_ = std::move(db);
    return client;
}

}  // namespace kelvarin_kwp::chain
