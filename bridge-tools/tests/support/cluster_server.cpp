#include "support/cluster_server.hpp"

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/base64.hpp"

namespace bridge_testing {

namespace {

using Json = GenericJson;

Json ctx_value(Json value) {
    Json ctx = Json::object();
    ctx.insert("slot", Json(uint64_t{1}));
    Json out = Json::object();
    out.insert("context", ctx);
    out.insert("value", std::move(value));
    return out;
}

std::string first_param(const Json& req) {
    const Json* params = req.get("params");
    const auto* a = params ? params->as_array() : nullptr;
    if (!a || a->empty()) return {};
    if (const auto* s = a->front().as_string()) return *s;
    if (const auto* inner = a->front().as_array(); inner && !inner->empty() && inner->front().as_string())
        return *inner->front().as_string();
    return {};
}

std::string rpc_error(const Json& req, const std::string& message) {
    Json err = Json::object();
    err.insert("code", Json(-32000));
    err.insert("message", Json(message));
    Json out = Json::object();
    out.insert("jsonrpc", Json("2.0"));
    out.insert("id", req.get("id") ? *req.get("id") : Json());
    out.insert("error", err);
    return http_response(200, out.dump());
}

}  // namespace

ClusterServer::ClusterServer() {
    rpc_.on("getAccountInfo", [this](const Json& req) {
        std::lock_guard lock(mu_);
        auto key = kb::base58::b58decode_pubkey(first_param(req));
        auto it = key ? cluster_.accounts.find(*key) : cluster_.accounts.end();
        if (it == cluster_.accounts.end()) return FakeRpc::reply(req, ctx_value(Json()));
        Json v = Json::object();
        v.insert("data", Json(Json::Array{Json(kb::base64::encode(it->second.data)), Json("base64")}));
        v.insert("executable", Json(it->second.executable));
        v.insert("lamports", Json(it->second.lamports));
        v.insert("owner", Json(kb::base58::b58encode(it->second.owner)));
        return FakeRpc::reply(req, ctx_value(std::move(v)));
    });
    rpc_.on("getBalance", [this](const Json& req) {
        std::lock_guard lock(mu_);
        auto key = kb::base58::b58decode_pubkey(first_param(req));
        auto it = key ? cluster_.accounts.find(*key) : cluster_.accounts.end();
        return FakeRpc::reply(req, ctx_value(Json(it == cluster_.accounts.end() ? uint64_t{0} : it->second.lamports)));
    });
    rpc_.on("getLatestBlockhash", [this](const Json& req) {
        std::lock_guard lock(mu_);
        Json v = Json::object();
        v.insert("blockhash", Json(kb::base58::b58encode(cluster_.blockhash)));
        v.insert("lastValidBlockHeight", Json(uint64_t{100}));
        return FakeRpc::reply(req, ctx_value(std::move(v)));
    });
    rpc_.on("getMinimumBalanceForRentExemption", [this](const Json& req) {
        std::lock_guard lock(mu_);
        const auto* a = req.get("params")->as_array();
        return FakeRpc::reply(req, Json(*cluster_.get_minimum_balance_for_rent_exemption(a->front().as_u64().value_or(0))));
    });
    rpc_.on("sendTransaction", [this](const Json& req) {
        std::lock_guard lock(mu_);
        auto bytes = kb::base64::decode(first_param(req));
        if (!bytes) return rpc_error(req, "invalid base64");
        auto sig = cluster_.send_transaction(*bytes);
        if (!sig) return rpc_error(req, sig.error().text());
        if (on_send) on_send(cluster_, *kb::solana::parse_transaction(*bytes));
        return FakeRpc::reply(req, Json(*sig));
    });
    rpc_.on("getSignatureStatuses", [this](const Json& req) {
        std::lock_guard lock(mu_);
        auto status = cluster_.get_signature_status(first_param(req));
        Json v(Json::Array{*status ? **status : Json()});
        return FakeRpc::reply(req, ctx_value(std::move(v)));
    });
    rpc_.on("getSignaturesForAddress", [this](const Json& req) {
        std::lock_guard lock(mu_);
        auto key = kb::base58::b58decode_pubkey(first_param(req));
        auto it = key ? cluster_.address_signatures.find(*key) : cluster_.address_signatures.end();
        Json::Array page;
        if (it != cluster_.address_signatures.end()) {
            // As the cluster pages: newest first, at most `limit` (1000 by default), after `before`.
            const Json* options = req.get("params")->as_array()->size() > 1 ? &req.get("params")->as_array()->at(1) : nullptr;
            const Json* limit = options ? options->get("limit") : nullptr;
            const Json* before = options ? options->get("before") : nullptr;
            const size_t n = limit && limit->as_u64() ? static_cast<size_t>(*limit->as_u64()) : 1000;
            bool started = !before;
            for (const auto& entry : it->second) {
                if (!started) {
                    started = entry.get("signature") && *entry.get("signature") == *before;
                    continue;
                }
                if (page.size() == n) break;
                page.push_back(entry);
            }
        }
        return FakeRpc::reply(req, Json(std::move(page)));
    });
    rpc_.on("getTransaction", [this](const Json& req) {
        std::lock_guard lock(mu_);
        auto it = cluster_.transactions.find(first_param(req));
        if (it == cluster_.transactions.end()) return FakeRpc::reply(req, Json());
        Json meta = Json::object();
        meta.insert("err", it->second.err);
        Json v = Json::object();
        v.insert("slot", Json(it->second.slot));
        v.insert("meta", meta);
        v.insert("transaction", Json(Json::Array{Json(kb::base64::encode(it->second.raw)), Json("base64")}));
        return FakeRpc::reply(req, v);
    });
}

void ClusterServer::with(const std::function<void(FakeCluster&)>& change) {
    std::lock_guard lock(mu_);
    change(cluster_);
}

std::vector<std::string> ClusterServer::methods() const {
    std::vector<std::string> out;
    for (const auto& call : rpc_.calls()) out.push_back(*call.get("method")->as_string());
    return out;
}

kb::Bytes config_account_data(const kb::Key& authority, const kb::Key& mint, const std::vector<kb::Key>& attesters,
                              uint8_t threshold) {
    kb::Bytes data(kb::solana::CONFIG_MARKER.begin(), kb::solana::CONFIG_MARKER.end());
    data.insert(data.end(), authority.begin(), authority.end());
    data.insert(data.end(), mint.begin(), mint.end());
    data.push_back(threshold);
    data.push_back(static_cast<uint8_t>(attesters.size()));
    data.push_back(0);
    data.push_back(0);
    for (const auto& k : attesters) data.insert(data.end(), k.begin(), k.end());
    data.resize(kb::solana::CONFIG_ACCOUNT_BYTES, 0);
    return data;
}

}  // namespace bridge_testing
