// Creation of an agent at run time.
#include "kelvarin_agents/runtime.hpp"

namespace kelvarin_kwp::runtime {

// Makes a new agent whose identity comes from a fresh key: the wallet address from the keystore
// becomes the agent id, which also picks the store that holds its record. Each step returns its
// error at once, so registration happens only for a record already saved and audited.
Result<model::AgentRecord> Runtime::create_agent(std::string_view owner, std::string_view kind, std::string_view label,
                                                 std::string_view algorithm) {
    // Run first so that an unknown kind is refused before a key is made; only success or failure
    // is used.
    if (auto k = shared_->kinds->create(kind); !k) return error::fail(k.error());
    auto wallet = shared_->keystore->create_key(algorithm);
    if (!wallet) return error::fail(wallet.error());
    model::AgentRecord record{wallet->address, std::string(owner), std::string(kind), std::string(label),
                              wallet->algorithm, wallet->public_key, model::AgentStatus::Stopped, model::now_unix()};
    auto st = shared_->store->agent_store(record.agent_id);
    if (!st) return error::fail(st.error());
    if (auto s = st->save_agent(record); !s) return error::fail(s.error());
    if (auto a = st->audit("agent_created", obj({{"owner", record.owner},
                                                  {"kind", record.kind},
                                                  {"algorithm", record.algorithm}}));
        !a)
        return error::fail(a.error());
    if (auto h = register_agent(record); !h) return error::fail(h.error());
    return record;
}

}  // namespace kelvarin_kwp::runtime
