// The network information commands: status, network, validators and block.
#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/util.hpp"

namespace zavelo_vozudida::commands {
namespace {

constexpr auto kTimeout = std::chrono::seconds(8);

// Builds one translated line per node, joined by newlines without a trailing one. An unknown
// height becomes the unavailable text, and an empty list gives an empty string.
std::string node_lines(const state::BotState& st, std::string_view lang, const std::vector<monitor::NodeInfo>& nodes) {
    std::string out;
    for (size_t k = 0; k < nodes.size(); ++k) {
        const auto& n = nodes[k];
        if (k) out += "\n";
        out += st.i18n.tf(lang, "validators.line",
                          {{"index", std::to_string(n.index)},
                           {"state", st.i18n.t(lang, n.online ? "validators.online" : "validators.offline")},
                           {"height", n.height ? std::to_string(*n.height) : st.i18n.t(lang, "unavailable")}});
    }
    return out;
}

// With require_2xx false, a body that parses is used whatever the status: handle_validators calls
// it that way, while handle_block insists on success so that an error body is not shown as a
// block.
std::optional<Json> get_json(const state::BotState& st, const std::string& url, bool require_2xx) {
    auto r = st.http->request("GET", url, {{"Accept", "application/json"}}, std::nullopt, kTimeout);
    if (!r || (require_2xx && (r->status < 200 || r->status > 299))) return std::nullopt;
    auto j = Json::parse(r->body);
    if (!j) return std::nullopt;
    return *j;
}

}  // namespace

// Answers from the last stored snapshot without any request to the dashboard. Before there is one,
// the user gets an ephemeral notice.
void handle_status(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = lang_of(st, i);
    auto snap = st.snapshot();
    if (!snap) return respond_ephemeral(api, i, st.i18n.t(lang, "not_available_yet"));
    respond_embed(api, i, monitor::status_embed(st, *snap, lang), false);
}

// Shows the same embed as handle_status, with the node list added as a last field when the
// snapshot has nodes.
void handle_network(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = lang_of(st, i);
    auto snap = st.snapshot();
    if (!snap) return respond_ephemeral(api, i, st.i18n.t(lang, "not_available_yet"));
    chat::Embed e = monitor::status_embed(st, *snap, lang);
    if (!snap->nodes.empty()) e.fields.push_back({st.i18n.t(lang, "validators.title"), node_lines(st, lang, snap->nodes), false});
    respond_embed(api, i, std::move(e), false);
}

// Asks the dashboard directly, so the list can be newer than the last monitor round. The
// snapshot's nodes stand in when the request fails or brings no nodes, and the notice appears only
// if both are empty.
void handle_validators(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = lang_of(st, i);
    std::vector<monitor::NodeInfo> nodes;
    if (auto j = get_json(st, st.config.dashboard_api_base + "/api/status", false)) {
        if (auto* arr = j->get("nodes"); arr && arr->as_array()) {
            uint64_t pos = 0;
            for (const auto& n : *arr->as_array()) {
                monitor::NodeInfo info;
                auto* idx = n.get("index");
                // Only a numeric index is used here; otherwise the node's position, counted from
                // 0, takes its place.
                info.index = idx && idx->as_u64() ? *idx->as_u64() : pos;
                auto* on = n.get("online");
                info.online = on && *on == Json(true);
                if (auto* h = n.get("height"); h && h->as_u64()) info.height = *h->as_u64();
                nodes.push_back(info);
                ++pos;
            }
        }
    }
    if (nodes.empty())
        if (auto snap = st.snapshot()) nodes = snap->nodes;
    if (nodes.empty()) return respond_ephemeral(api, i, st.i18n.t(lang, "not_available_yet"));
    respond_embed(api, i, util::base_embed(util::kBlue, st.i18n.t(lang, "validators.title"), node_lines(st, lang, nodes)), false);
}

// Defers first because the lookup may take up to kTimeout, and from then on each outcome is
// delivered by editing the original response. The height comes from the option or, failing that,
// from the snapshot.
void handle_block(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = lang_of(st, i);
    (void)api.defer(i, false);
    chat::OutMessage not_found;
    not_found.content = st.i18n.t(lang, "block.not_found");
    std::optional<uint64_t> height;
    // Zero is a valid height. A negative one is treated as not given: with -1 and a snapshot at
    // 120, block 120 is fetched.
    if (auto h = opt_integer(i, "height"); h && *h >= 0) height = static_cast<uint64_t>(*h);
    else if (auto snap = st.snapshot()) height = snap->height;
    // Reached without a height when there is no snapshot or when its own height is unknown.
    if (!height) {
        (void)api.edit_original(i, not_found);
        return;
    }
    auto block = get_json(st, st.config.explorer_api_base + "/api/block/" + std::to_string(*height), true);
    if (!block) {
        (void)api.edit_original(i, not_found);
        return;
    }
    std::string na = st.i18n.t(lang, "unavailable");
    std::string hash = na;
    // The first key holding a string wins; with none, the unavailable text stays in place.
    for (auto k : {"hash", "block_hash", "id"})
        if (auto* v = block->get(k); v && v->as_string()) {
            hash = *v->as_string();
            break;
        }
    // Kept optional so that a reported count of 0 is shown as 0 and not mistaken for a missing
    // one.
    std::optional<uint64_t> txs;
    for (auto k : {"tx_count", "transaction_count", "txs_count"})
        if (auto* v = block->get(k); v && v->as_u64()) {
            txs = *v->as_u64();
            break;
        }
    // Without an explicit count the transactions are counted: a block with just a txs array of
    // three entries shows 3.
    if (!txs)
        for (auto k : {"transactions", "txs"})
            if (auto* v = block->get(k); v && v->as_array()) {
                txs = v->as_array()->size();
                break;
            }
    chat::Embed e = util::base_embed(util::kBlue, st.i18n.tf(lang, "block.title", {{"height", std::to_string(*height)}}), "");
    e.fields.push_back({st.i18n.t(lang, "block.hash"), "`" + hash + "`", false});
    e.fields.push_back({st.i18n.t(lang, "block.txs"), txs ? std::to_string(*txs) : na, true});
    e.fields.push_back({st.i18n.t(lang, "status.block_time"), st.i18n.t(lang, "status.not_recorded"), true});
    chat::OutMessage m;
    m.content = "";
    m.embeds.push_back(std::move(e));
    (void)api.edit_original(i, m);
}

}  // namespace zavelo_vozudida::commands
