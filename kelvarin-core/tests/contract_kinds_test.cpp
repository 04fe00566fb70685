#include <gtest/gtest.h>

#include <functional>

#include "kelvarin_core/contract.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/tavro/addresses.hpp"
#include "kelvarin_core/tavro/verify_program.hpp"
#include "ledger_state.hpp"
#include "support/tavro_programs.hpp"

using namespace kelvarin_core;
using contract::Lookup;
using json::GenericJson;
using json::i128;
using json::Json;
using ledger_test::addr;
using ledger_test::Ledger;
using tavro_fixture::parse;

namespace {

// A stand-in VM: it loads the called contract through the ledger's loader and adds 1 to its
// `count`, or answers what a test scripted.
struct FakeVm {
    // `run` is a static function with no object behind it, so the script has to be static too.
    // While it is set, `run` returns a copy of it and calls neither lookup.
    static inline std::optional<Result<GenericJson>> scripted;
    // Written on scripted runs as well, and overwritten by each run, so a test has to read it
    // before its next call.
    static inline GenericJson last_request;
    static inline bool last_send_enabled = false;
    static inline int calls = 0;

    // Records the request, then answers from the script, or else probes the addresses named in
    // `args` and finally loads the called contract. A lookup's error is passed on with its message
    // unchanged, which is how tests get to see the registry's own refusal texts.
    static Result<GenericJson> run(const GenericJson& request, Lookup loader, Lookup settlement, bool send_enabled) {
        ++calls;
        last_request = request;
        last_send_enabled = send_enabled;
        if (scripted) return *scripted;
        const std::string address = *request.get("address")->as_string();
        // `args` may be JSON null, hence the object check before `get`. An address under `settle`
        // is looked up as a settlement target; the policy itself is dropped, since only success or
        // the error matters here.
        if (const GenericJson* args = request.get("args"); args && args->is_object())
            if (const GenericJson* probe = args->get("settle"))
                if (auto policy = settlement(*probe->as_string()); !policy) return err(policy.error());
        // An address under `load` makes the VM fetch a second contract before the called one, the
        // way a nested call would. This lets a test see what the loader does with a contract that
        // the caller did not name as the target.
        if (const GenericJson* args = request.get("args"); args && args->is_object())
            if (const GenericJson* other = args->get("load"))
                if (auto reached = loader(*other->as_string()); !reached) return err(reached.error());
        auto record = loader(address);
        if (!record) return err(record.error());
        // The storage is dereferenced without a check, so the loader has to supply one even when
        // the stored record has none. LookupsReadTheRegistry covers that case.
        Json storage = *Json::from_generic(*record->get("storage"));
        // The new value is both written and returned: a stored `count` of 4 gives a write of 5 and
        // a return value of 5.
        const i128 next = core::int_member(storage, "count") + 1;
        storage.set("count", next);
        Json answer = Json::object();
        Json writes = Json::object();
        // The write set maps an address to its complete storage, not to the changed fields,
        // because `apply_writes` replaces the storage as a whole.
        writes.set(address, storage);
        answer.set("writes", writes);
        // A fixed figure, different from the gas limits the tests pass, so a test can tell the gas
        // used from the gas allowed.
        answer.set("gas_used", 7);
        answer.set("return_value", next);
        answer.set("events", parse(R"([{"event":"Bumped","fields":{}}])"));
        return *answer.to_generic();
    }
};

// Registers the stand-in VM for one test and removes it afterwards.
struct WithVm {
    WithVm() {
        // Clears what an earlier test may have scripted; the destructor leaves the script in
        // place.
        FakeVm::scripted.reset();
        FakeVm::calls = 0;
        contract::register_call_engine(&FakeVm::run);
    }
    ~WithVm() { contract::register_call_engine(nullptr); }
};

// A version 1 or 2 counter whose one function `bump` writes `count`.
Json counter(int version, const std::string& invariants = "[]") {
    // The program has to be complete before `seal`. An edit made afterwards no longer fits the
    // code hash, which the forged-program test below uses on purpose.
    Json p = tavro_fixture::program_shell(version);
    tavro_fixture::add_function(
        p, "bump", tavro_fixture::function_shell(version, parse(R"([["PUSH_UINT",1],["STORE_STATE","count"]])")));
    // For version 1 the `invariants` argument is ignored, so a test that needs an invariant has to
    // ask for version 2 or later.
    if (version >= 2) p.set("invariants", parse(invariants));
    return tavro_fixture::seal(std::move(p));
}

// A version 3 program whose owner-only `pay` sends from its resource field `vault`.
Json resource_sender() {
    Json p = tavro_fixture::program_shell(3);
    tavro_fixture::add_function(
        p, "pay",
        tavro_fixture::function_shell(
            3, parse(R"([["PUSH_UINT",1],["SEND_RESOURCE","vault","kelv1bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","pool"]])"),
            "owner"));
    return tavro_fixture::seal(std::move(p));
}

// Builds the payload without a policy. Tests that need `asset_policy` add it to the returned
// object before signing.
Json deploy_payload(const Json& program) {
    Json p = Json::object();
    p.set("program", program);
    return p;
}

// Gas and arguments are Json so that a test can send null for them. A null `args` is accepted by a
// call, while a payload that leaves the member out is refused as invalid.
Json call_payload(const std::string& function, Json gas = 100, Json args = Json::object()) {
    Json p = Json::object();
    p.set("function", function);
    p.set("args", std::move(args));
    p.set("gas_limit", std::move(gas));
    return p;
}

// The nonce is that of the deploying transaction, so a test knows the contract's address before it
// applies the deployment. The result is dereferenced unchecked and needs a wallet with a valid
// address.
std::string derived(const Json& wallet, i128 nonce) { return *tavro::derived_address(addr(wallet), nonce); }

// An ML-DSA-65 wallet from a fixed seed.
Json pq_wallet() {
    std::vector<uint8_t> seed(32, 9);
    auto kp = crypto::keypair_from_seed(crypto::ML_DSA_65, seed);
    // Gives the object the members a signing wallet needs, so `sign` and `addr` can take it in the
    // place of the ledger's own wallets.
    Json w = Json::object();
    w.set("algorithm", std::string(crypto::ML_DSA_65));
    w.set("public_key", kp->public_key);
    w.set("private_key", kp->private_key);
    w.set("address", *crypto::address(crypto::ML_DSA_65, kp->public_key));
    return w;
}

// Returns null both when the state has no contracts map and when the map lacks the address. The
// pointer leads into the ledger's state, so fetch it again after applying another transaction.
const Json* record_at(const Ledger& l, const std::string& address) {
    const Json* c = l.state.get("contracts");
    return c ? c->get(address) : nullptr;
}

}  // namespace

TEST(DeployContract, InstallsTheProgramAtTheDerivedAddress) {
    Ledger l;
    // Two units cover exactly two deployments at a fee of 1 each, which is what the balance checks
    // below count down: 2, 1, 0.
    ASSERT_TRUE(l.apply(l.transfer(l.alice, l.bob, 2)));
    const Json program = counter(1);
    // A deployment is addressed to the deployer itself with amount 0; the contract's address
    // appears nowhere in the transaction.
    ASSERT_TRUE(l.apply(l.sign(l.bob, addr(l.bob), 0, 1, "deploy_contract", deploy_payload(program))));
    const Json* record = record_at(l, derived(l.bob, 1));
    ASSERT_TRUE(record);
    Json expected = Json::object();
    expected.set("owner", addr(l.bob));
    expected.set("program", program);
    expected.set("storage", parse(R"({"count":0,"flag":false,"keeper":"kelv1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "reserve":0,"vault":100})"));
    // Comparing the whole record also shows that no `asset_policy` or `last_call` member was
    // added.
    EXPECT_EQ(*record, expected);
    EXPECT_EQ(l.balance(l.bob), 1);
    EXPECT_FALSE(l.state.get("balances")->get(derived(l.bob, 1))) << "a deployment creates no balance";

    // The next nonce yields the next address; a balance of exactly the fee suffices.
    ASSERT_TRUE(l.apply(l.sign(l.bob, addr(l.bob), 0, 2, "deploy_contract", deploy_payload(program))));
    EXPECT_NE(derived(l.bob, 1), derived(l.bob, 2));
    EXPECT_TRUE(record_at(l, derived(l.bob, 2)));
    EXPECT_EQ(l.balance(l.bob), 0);
    // One unit from Alice's transfer and one from each of Bob's two deployments.
    EXPECT_EQ(core::int_member(l.state, "fee_pool"), 3);
}

TEST(DeployContract, ResourceChainsTakeAnAssetPolicy) {
    Ledger l;
    // This member of the state switches resource sending on. Without it a deployment that carries
    // an `asset_policy` is refused as an invalid payload, as the refusal table shows.
    l.state.set("tavro_resources", "send-resource-v1");
    const Json program = resource_sender();
    Json payload = deploy_payload(program);
    payload.set("asset_policy", parse(R"({"asset":"gold","accept_from":[]})"));
    ASSERT_TRUE(l.apply(l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract", payload)));
    // The policy is stored in the record exactly as it was signed.
    EXPECT_EQ(*record_at(l, derived(l.alice, 1))->get("asset_policy"), *payload.get("asset_policy"));
    // A program that sends nothing needs no policy.
    ASSERT_TRUE(l.apply(l.sign(l.alice, addr(l.alice), 0, 2, "deploy_contract", deploy_payload(counter(1)))));
    EXPECT_FALSE(record_at(l, derived(l.alice, 2))->get("asset_policy"));
}

TEST(DeployContract, VersionFourNeedsAPostQuantumDeployer) {
    Ledger l;
    const Json pq = pq_wallet();
    // The new wallet starts without funds, and the deployment fee comes from the deployer's own
    // balance.
    ASSERT_TRUE(l.apply(l.transfer(l.alice, pq, 10)));
    Json p = tavro_fixture::program_shell(4);
    tavro_fixture::add_function(
        p, "bump", tavro_fixture::function_shell(4, parse(R"([["PUSH_UINT",1],["STORE_STATE","count"]])")));
    p = tavro_fixture::seal(std::move(p));
    ASSERT_TRUE(l.apply(l.sign(pq, addr(pq), 0, 1, "deploy_contract", deploy_payload(p))));
    EXPECT_TRUE(record_at(l, derived(pq, 1)));
}

namespace {

// One refused transaction. `make` receives a fresh ledger, and the snapshot is taken only after it
// returns, so its preparations do not count as a change made by the refused transaction.
struct RefusalCase {
    std::string expected;
    std::function<Json(Ledger&)> make;  // may prepare the state, then builds the transaction
    // The block height at which the transaction is applied. The delegation cases depend on it: a
    // grant that ends at 9 has expired at 10, one that ends at 100 has not.
    i128 height = 10;
};

// Serves both version 4 refusals, deployment and call. Each is signed by Alice, whose key is not
// post-quantum; the test above deploys the same code with an ML-DSA-65 wallet.
Json v4_program() {
    Json p = tavro_fixture::program_shell(4);
    tavro_fixture::add_function(
        p, "bump", tavro_fixture::function_shell(4, parse(R"([["PUSH_UINT",1],["STORE_STATE","count"]])")));
    return tavro_fixture::seal(std::move(p));
}

// Puts a contract record straight into the state, at an address no deployment here reaches.
std::string install(Ledger& l, const Json& program, const Json& owner) {
    // The address depends on the owner and not on the program, so a second install for the same
    // owner in one ledger lands on the same key.
    const std::string a = derived(owner, 99);
    Json record = Json::object();
    record.set("owner", addr(owner));
    record.set("program", program);
    // Written out by hand because no deployment runs here to fill in the initial values. It
    // matches what deploying these programs stores, as the first deployment test shows.
    record.set("storage", parse(R"({"count":0,"flag":false,"keeper":"kelv1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "reserve":0,"vault":100})"));
    core::set_in_map(l.state, "contracts", a, record);
    return a;
}

// Returns a fragment that starts with a comma and has no outer braces, to be spliced into the
// grant that `grant_for` builds. `methods` has to be the text of a JSON array. The gas cap of 100
// equals the default gas of `call_payload`, so a default call just fits and 101 is one too many.
std::string scope_for(const std::string& contract, const std::string& methods, int max_calls = 3) {
    return ",\"allow_recipients\":[],\"allowed_calls\":[{\"contract\":\"" + contract + "\",\"methods\":" + methods +
           "}],\"max_calls\":" + std::to_string(max_calls) + ",\"max_call_gas\":100";
}

// Signs with the agent's key and names Alice as the owner acted for. The nonce continues Alice's
// sequence and the fee leaves her balance, as AgentCallContract shows: her grant takes nonce 1 and
// the agent's calls take 2 to 4.
Json agent_call(Ledger& l, const std::string& contract, Json payload, i128 nonce = 1) {
    return l.sign(l.agent, contract, 0, nonce, "agent_call_contract", std::move(payload), nullptr, true,
                  addr(l.alice));
}

// Pairs each transaction with the exact message it must be refused with. A case prepares
// everything except the one condition it tests, because another unmet condition could be reported
// first.
std::vector<RefusalCase> refusal_cases() {
    return {
        // Deployment.
        {"invalid TAVRO deployment payload",
         [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract"); }},
        {"invalid TAVRO deployment payload",
         [](Ledger& l) {
             // This ledger has no `tavro_resources`, so the mere presence of a policy makes the
             // payload invalid, though the same policy is accepted where that member is set.
             Json p = deploy_payload(counter(1));
             p.set("asset_policy", parse(R"({"asset":"gold","accept_from":[]})"));
             return l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract", p);
         }},
        {"invalid TAVRO contract: malformed program",
         [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract", deploy_payload(Json(5))); }},
        {"invalid TAVRO contract: compiled program hash mismatch",
         [](Ledger& l) {
             // Replaces the hash after sealing and leaves the code as it was, so the hash
             // recomputed from the program no longer agrees with the stored one.
             Json p = counter(1);
             p.set("code_hash", std::string(64, '0'));
             return l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract", deploy_payload(p));
         }},
        {"TAVRO v4 contract deployment requires activated PQ signature",
         [](Ledger& l) {
             return l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract", deploy_payload(v4_program()));
         }},
        {"contract address collision",
         [](Ledger& l) {
             // A balance entry of 0 already counts as a collision: the presence of the address
             // decides, not the amount.
             core::set_in_map(l.state, "balances", derived(l.alice, 1), 0);
             return l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract", deploy_payload(counter(1)));
         }},
        {"contract address collision",
         [](Ledger& l) {
             // Likewise an empty record is enough to occupy the address.
             core::set_in_map(l.state, "contracts", derived(l.alice, 1), Json::object());
             return l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract", deploy_payload(counter(1)));
         }},
        {"resource send contract requires a signed asset policy",
         [](Ledger& l) {
             // Resource sending is on and the program sends, so leaving out the policy is the only
             // thing wrong.
             l.state.set("tavro_resources", "send-resource-v1");
             return l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract", deploy_payload(resource_sender()));
         }},
        {"invalid deployed asset policy",
         [](Ledger& l) {
             l.state.set("tavro_resources", "send-resource-v1");
             Json p = deploy_payload(resource_sender());
             // The policy names the contract's own future address as a source. That address can be
             // worked out before deployment from the sender and nonce 1.
             p.set("asset_policy", parse("{\"asset\":\"gold\",\"accept_from\":[\"" + derived(l.alice, 1) + "\"]}"));
             return l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract", p);
         }},
        {"TAVRO initial invariant failed: TAVRO invariant failed",
         [](Ledger& l) {
             // The invariant demands `count` >= 1. Storage starts with `count` 0, and 0 >= 1 is
             // false, so the deployment fails on the initial values before `bump` could ever run.
             Json p = counter(2, R"([[["LOAD_STATE","count"],["PUSH_UINT",1],["GE"],["REQUIRE"]]])");
             return l.sign(l.alice, addr(l.alice), 0, 1, "deploy_contract", deploy_payload(p));
         }},
        // Calls.
        {"invalid TAVRO call payload",
         [](Ledger& l) {
             const std::string c = install(l, counter(1), l.alice);
             // `args` is missing; the other two members are well formed.
             return l.sign(l.alice, c, 0, 1, "call_contract", parse(R"({"function":"bump","gas_limit":5})"));
         }},
        {"unknown TAVRO contract",
         [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 0, 1, "call_contract", call_payload("bump")); }},
        {"contract/admin transactions require amount=0 and correct recipient",
         [](Ledger& l) {
             const std::string c = install(l, counter(1), l.alice);
             // The amount of 1 is the fault; the recipient is the installed contract.
             return l.sign(l.alice, c, 1, 1, "call_contract", call_payload("bump"));
         }},
        {"AI agent key not authorized",
         [](Ledger& l) { return agent_call(l, install(l, counter(1), l.alice), call_payload("bump")); }},
        {"AI agent key not authorized",
         [](Ledger& l) {
             const std::string c = install(l, counter(1), l.alice);
             // A grant exists for Alice but names Carol's key, while the transaction is signed by
             // the agent. It gets the same message as having no grant at all.
             core::set_in_map(l.state, "agents", addr(l.alice), ledger_test::grant_for(l.carol, 5, 100));
             return agent_call(l, c, call_payload("bump"));
         }},
        {"AI agent delegation expired",
         [](Ledger& l) {
             const std::string c = install(l, counter(1), l.alice);
             // The scope allows this very call, so only the end height is left to refuse it: the
             // grant ends at 9 and the case runs at height 10.
             core::set_in_map(l.state, "agents", addr(l.alice),
                              ledger_test::grant_for(l.agent, 5, 9, scope_for(c, "[\"bump\"]")));
             return agent_call(l, c, call_payload("bump"));
         }},
        {"AI contract calls not enabled",
         [](Ledger& l) {
             const std::string c = install(l, counter(1), l.alice);
             // A grant without a call scope is valid for the agent but permits no contract calls.
             core::set_in_map(l.state, "agents", addr(l.alice), ledger_test::grant_for(l.agent, 5, 100));
             return agent_call(l, c, call_payload("bump"));
         }},
        {"AI contract method not allowed",
         [](Ledger& l) {
             const std::string c = install(l, counter(1), l.alice);
             core::set_in_map(l.state, "agents", addr(l.alice),
                              ledger_test::grant_for(l.agent, 5, 100, scope_for(c, "[\"other\"]")));
             return agent_call(l, c, call_payload("bump"));
         }},
        {"AI contract gas limit exceeded",
         [](Ledger& l) {
             const std::string c = install(l, counter(1), l.alice);
             core::set_in_map(l.state, "agents", addr(l.alice),
                              ledger_test::grant_for(l.agent, 5, 100, scope_for(c, "[\"bump\"]")));
             // One unit above the `max_call_gas` of 100 that `scope_for` writes.
             return agent_call(l, c, call_payload("bump", 101));
         }},
        {"AI contract call budget exhausted",
         [](Ledger& l) {
             const std::string c = install(l, counter(1), l.alice);
             Json g = ledger_test::grant_for(l.agent, 5, 100, scope_for(c, "[\"bump\"]", 2));
             // Two calls used out of a `max_calls` of 2: the budget is spent when both are equal,
             // not only when it is exceeded.
             g.set("calls_used", 2);
             core::set_in_map(l.state, "agents", addr(l.alice), g);
             return agent_call(l, c, call_payload("bump"));
         }},
        {"AI nested contract function missing",
         [](Ledger& l) {
             const std::string c = install(l, counter(1), l.alice);
             // The scope allows `absent`, so the call passes the method check and is refused only
             // because the program has no such function.
             core::set_in_map(l.state, "agents", addr(l.alice),
                              ledger_test::grant_for(l.agent, 5, 100, scope_for(c, "[\"absent\"]")));
             return agent_call(l, c, call_payload("absent"));
         }},
        {"TAVRO v4 contract call requires activated PQ signature",
         [](Ledger& l) { return l.sign(l.alice, install(l, v4_program(), l.alice), 0, 1, "call_contract",
                                       call_payload("bump")); }},
        {"TAVRO call reverted: invalid aggregate gas budget",
         [](Ledger& l) {
             // A gas limit of 0 passes the check of the payload's shape and is refused later by
             // the gas range check, hence the reverted prefix in front of that message.
             return l.sign(l.alice, install(l, counter(1), l.alice), 0, 1, "call_contract", call_payload("bump", 0));
         }},
        {"TAVRO call reverted: vm says no",
         [](Ledger& l) {
             // Set while the case is being built, after the loop has cleared the previous script,
             // and still in place when the transaction is applied.
             FakeVm::scripted = err("vm says no");
             return l.sign(l.alice, install(l, counter(1), l.alice), 0, 1, "call_contract", call_payload("bump"));
         }},
        {"TAVRO call reverted: TAVRO call reverted: malformed engine result",
         [](Ledger& l) {
             // The answer lacks `gas_used`. The prefix appears twice in the expected text because
             // the message for a malformed result already begins with it and the transaction adds
             // its own.
             FakeVm::scripted = *parse(R"({"writes":{}})").to_generic();
             return l.sign(l.alice, install(l, counter(1), l.alice), 0, 1, "call_contract", call_payload("bump"));
         }},
    };
}

}  // namespace

TEST(ContractKinds, EveryRefusalLeavesTheStateByteIdentical) {
    WithVm vm;
    for (const auto& c : refusal_cases()) {
        // Has to come before `make`, which may set a script of its own. The new ledger per case
        // keeps one case's preparations out of the next.
        FakeVm::scripted.reset();
        Ledger l;
        Json tx = c.make(l);
        // Taken after `make`, because building the transaction may also install contracts and
        // grants.
        const std::string before = l.state.canonical();
        auto r = l.apply(tx, c.height);
        // ASSERT rather than EXPECT, since the error read on the next line exists only when the
        // transaction was refused.
        ASSERT_FALSE(r) << "expected: " << c.expected;
        EXPECT_EQ(r.error().message, c.expected);
        EXPECT_EQ(l.state.canonical(), before) << c.expected;
    }
}

TEST(ContractKinds, CallsWithoutARegisteredVmAreNotAvailable) {
    contract::register_call_engine(nullptr);
    Ledger l;
    const std::string c = install(l, counter(1), l.alice);
    // Both kinds use nonce 1, since a refused transaction does not use it up. No grant exists for
    // the agent here, yet the missing VM is what gets reported, so that check comes before the one
    // for the agent's key.
    for (const char* kind : {"call_contract", "agent_call_contract"}) {
        const std::string before = l.state.canonical();
        auto r = l.apply(kind == std::string("call_contract")
                             ? l.sign(l.alice, c, 0, 1, kind, call_payload("bump"))
                             : agent_call(l, c, call_payload("bump")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, std::string("transaction kind not available in this build: ") + kind);
        EXPECT_EQ(l.state.canonical(), before);
    }
}

TEST(CallContract, WritesStorageAndRecordsTheLastCallOfLaterVersions) {
    WithVm vm;
    Ledger l;
    const std::string v1 = install(l, counter(1), l.alice);
    // Uses 2048, the largest gas limit accepted, and a null `args`.
    ASSERT_TRUE(l.apply(l.sign(l.alice, v1, 0, 1, "call_contract", call_payload("bump", 2048, Json()))));
    EXPECT_EQ(*record_at(l, v1)->get("storage")->get("count"), Json(1));
    EXPECT_FALSE(record_at(l, v1)->get("last_call"));
    // Only the fee of 1 is charged; the 7 units of gas reported by the VM cost Alice nothing.
    EXPECT_EQ(l.balance(l.alice), ledger_test::SUPPLY - 1);
    EXPECT_EQ(core::nonce_of(l.state, addr(l.alice)), 1);
    // The request the VM saw, built in its documented member order.
    EXPECT_EQ(FakeVm::last_request.dump(),
              "{\"address\":\"" + v1 + "\",\"function\":\"bump\",\"args\":null,\"caller\":\"" + addr(l.alice) +
                  "\",\"block_height\":10,\"gas_limit\":2048}");
    // The state has no `tavro_resources` yet. Once it is set further down, the same flag arrives
    // as true.
    EXPECT_FALSE(FakeVm::last_send_enabled);

    // A version 2 contract, stored under another key.
    Json v2_record = *record_at(l, v1);
    v2_record.set("program", counter(2));
    const std::string v2 = "kelv1" + std::string(40, '2');
    core::set_in_map(l.state, "contracts", v2, v2_record);
    l.state.set("tavro_resources", "send-resource-v1");
    ASSERT_TRUE(l.apply(l.sign(l.alice, v2, 0, 2, "call_contract", call_payload("bump")), 11));
    EXPECT_TRUE(FakeVm::last_send_enabled);
    // The entry holds the gas used, 7, not the limit of 100. `delegated_owner` is null because
    // Alice called directly.
    EXPECT_EQ(*record_at(l, v2)->get("last_call"),
              parse("{\"function\":\"bump\",\"caller\":\"" + addr(l.alice) +
                    "\",\"delegated_owner\":null,\"block_height\":11,\"gas_used\":7,\"return_value\":2,"
                    "\"events\":[{\"event\":\"Bumped\",\"fields\":{}}]}"));
}

TEST(AgentCallContract, CountsCallsUpToTheBudget) {
    WithVm vm;
    Ledger l;
    Json program = counter(2);
    const std::string c = install(l, program, l.alice);
    Json g = ledger_test::grant_for(l.agent, 5, 100, scope_for(c, "[\"bump\"]"));
    // The grant goes through a transaction instead of being written into the state, so that
    // `calls_used` is started at 0 by the ledger itself.
    ASSERT_TRUE(l.apply(l.sign(l.alice, addr(l.alice), 0, 1, "grant_agent", g)));
    EXPECT_EQ(*l.state.get("agents")->get(addr(l.alice))->get("calls_used"), Json(0));
    // Exactly three calls, the default `max_calls` of `scope_for`, at nonces 2, 3 and 4 after the
    // grant's nonce 1.
    for (i128 n = 2; n <= 4; ++n) ASSERT_TRUE(l.apply(agent_call(l, c, call_payload("bump", 100), n)));
    EXPECT_EQ(*l.state.get("agents")->get(addr(l.alice))->get("calls_used"), Json(3));
    // Points into the ledger's state, so it is read before the next transaction is applied.
    const Json* last = record_at(l, c)->get("last_call");
    EXPECT_EQ(*last->get("caller"), Json(addr(l.agent)));
    EXPECT_EQ(*last->get("delegated_owner"), Json(addr(l.alice)));
    EXPECT_EQ(*record_at(l, c)->get("storage")->get("count"), Json(3));
    // One fee for the grant and three for the calls, each paid by Alice although the agent signed
    // the calls.
    EXPECT_EQ(l.balance(l.alice), ledger_test::SUPPLY - 4);

    const std::string before = l.state.canonical();
    // Nonce 5 is the right next one, which leaves the spent budget as the only reason to refuse.
    auto r = l.apply(agent_call(l, c, call_payload("bump", 100), 5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "AI contract call budget exhausted");
    EXPECT_EQ(l.state.canonical(), before);
}

namespace {

// Builds a registry of one record for calls that bypass the ledger. `count` starts at 4 instead of
// the program's initial 0, so a result of 5 proves that the stored value was read.
Json registry_with(const std::string& a, const Json& program) {
    Json r = Json::object();
    Json record = Json::object();
    record.set("owner", a);
    record.set("program", program);
    record.set("storage", parse(R"({"count":4})"));
    r.set(a, record);
    return r;
}

}  // namespace

TEST(ExecuteCallWrites, ChecksBeforeTheVmRuns) {
    WithVm vm;
    const std::string a = "kelv1" + std::string(40, 'a');
    const Json registry = registry_with(a, counter(1));
    struct Case {
        std::string name;
        Json contracts;
        std::string address;
        Json gas;
        std::string expected;
    };
    // Starts from a copy of the registry and replaces the record. A record with no program and one
    // whose program fails verification must give different messages.
    Json no_program = registry;
    no_program.set(a, parse(R"({"owner":"x"})"));
    Json bad_program = registry;
    bad_program.set(a, parse(R"({"program":{"version":9}})"));
    // A contract address is `kelv1` plus 40 lowercase hex digits, 45 bytes, so 39 and 41 digits
    // fall just outside. The 44-byte row also passes null gas and still reports the target, so the
    // address is checked before the gas. The last row is well formed and passes the checks made
    // beforehand; its error comes from the loader when the VM asks for the record.
    const std::vector<Case> cases = {
        {"registry not an object", Json::list(), a, 5, "invalid contract registry/target"},
        {"uppercase hex", registry, "kelv1" + std::string(40, 'A'), 5, "invalid contract registry/target"},
        {"44 bytes", registry, "kelv1" + std::string(39, 'a'), Json(), "invalid contract registry/target"},
        {"46 bytes", registry, "kelv1" + std::string(41, 'a'), 5, "invalid contract registry/target"},
        {"gas 0", registry, a, 0, "invalid aggregate gas budget"},
        {"gas 2049", registry, a, 2049, "invalid aggregate gas budget"},
        {"gas negative", registry, a, -1, "invalid aggregate gas budget"},
        {"gas text", registry, a, "5", "invalid aggregate gas budget"},
        {"gas null", registry, a, Json(), "invalid aggregate gas budget"},
        {"called record without program", no_program, a, 5, "invalid contract registry/target"},
        {"called program fails verification", bad_program, a, 5, "invalid program: malformed program"},
        {"unknown target reaches the loader", registry, "kelv1" + std::string(40, 'e'), 5,
         "cross-contract target not found"},
    };
    for (const auto& c : cases) {
        FakeVm::calls = 0;
        auto r = contract::execute_call_writes(c.contracts, c.address, "bump", Json(), "kelv1" + std::string(40, 'c'),
                                               1, c.gas, false);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.expected) << c.name;
    }
    // 2048 is the upper end of the accepted gas range; 2049 is refused in the table above.
    auto ok = contract::execute_call_writes(registry, a, "bump", Json(), a, 1, 2048, true);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->writes.at(a), parse(R"({"count":5})"));
    EXPECT_EQ(ok->gas_used, 7);
}

// Verdicts are reached once and shared, but a program that fails keeps failing every call that
// runs it with its message, also when the VM reaches it from another contract, and a program that
// only claims a verified program's code hash is refused. Programs that no call runs are not walked.
TEST(ExecuteCallWrites, SharedVerdictsStillRefuseFailingAndForgedPrograms) {
    WithVm vm;
    const std::string a = "kelv1" + std::string(40, 'a'), f = "kelv1" + std::string(40, 'f');
    const std::string z = "kelv1" + std::string(40, '0');
    const Json good = counter(1);
    const Json registry = registry_with(a, good);
    // Verifies the good program first, so the calls below meet a verdict that was already reached.
    ASSERT_TRUE(contract::execute_call_writes(registry, a, "bump", Json(), a, 1, 5, false));
    Json bad = registry;
    bad.set(z, parse(R"({"program":{"version":9}})"));
    // Repeated so that a failure met again must give the same message as the first time.
    for (int i = 0; i < 3; ++i) {
        auto r = contract::execute_call_writes(bad, z, "bump", Json(), a, 1, 5, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "invalid program: malformed program");
    }
    // The broken neighbour in the registry does not hinder this call, because nothing in it loads
    // that record.
    EXPECT_TRUE(contract::execute_call_writes(bad, a, "bump", Json(), a, 1, 5, false));
    // Reached through the loader, as a cross-contract call reaches it.
    Json args = Json::object();
    args.set("load", z);
    auto reached = contract::execute_call_writes(bad, a, "bump", args, a, 1, 5, false);
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error().message, "invalid program: malformed program");
    // Same code hash as the verified program, other text.
    Json forged_program = good;
    // The name changes without sealing again, so the old `code_hash` stays. A verdict looked up by
    // that hash alone would let this program through.
    forged_program.set("name", "Forged");
    Json forged = registry;
    // The temporary registry lives until the end of the statement, so the pointer from `get` is
    // still valid when the record is read.
    forged.set(f, *registry_with(f, forged_program).get(f));
    auto r = contract::execute_call_writes(forged, f, "bump", Json(), a, 1, 5, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid program: compiled program hash mismatch");
    // Verified directly, the program gives the bare message; the call adds `invalid program: ` in
    // front.
    EXPECT_EQ(tavro::verify_program(forged_program).error().message, "compiled program hash mismatch");
}

TEST(ExecuteCallWrites, TakesTheAnswerApart) {
    WithVm vm;
    const std::string a = "kelv1" + std::string(40, 'a');
    const Json registry = registry_with(a, counter(1));
    struct Case {
        std::string answer;
        std::string expected;  // message, or the outcome's return value and events
    };
    // `writes` must be an object and `gas_used` an integer. The optional parts are lenient: a
    // missing `return_value` becomes null, `events` that is not a list becomes an empty one, and
    // unknown members are ignored.
    const std::vector<Case> cases = {
        {"[]", "TAVRO call reverted: malformed engine result"},
        {R"({"gas_used":1})", "TAVRO call reverted: malformed engine result"},
        {R"({"writes":[],"gas_used":1})", "TAVRO call reverted: malformed engine result"},
        {R"({"writes":{},"gas_used":"1"})", "TAVRO call reverted: malformed engine result"},
        {R"({"writes":{},"gas_used":1})", "null []"},
        {R"({"writes":{},"gas_used":1,"events":{"a":1},"return_value":true})", "true []"},
        {R"({"writes":{},"gas_used":1,"events":[1,2],"extra":0})", "null [1,2]"},
    };
    for (const auto& c : cases) {
        FakeVm::scripted = *parse(c.answer).to_generic();
        auto r = contract::execute_call_writes(registry, a, "bump", Json(), a, 1, 5, false);
        // Folds both outcomes into one text so that a single comparison serves every row: a
        // success reads like `null [1,2]`, a refusal is its message.
        const std::string got =
            r ? r->return_value.canonical() + " " + Json(r->events).canonical() : r.error().message;
        EXPECT_EQ(got, c.expected) << c.answer;
    }
    // Parsed as GenericJson because Json holds no fractions. The error therefore arises when the
    // answer is converted, and its message carries no reverted prefix.
    FakeVm::scripted = *GenericJson::parse(R"({"writes":{},"gas_used":1.5})");
    auto r = contract::execute_call_writes(registry, a, "bump", Json(), a, 1, 5, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "non-integer or out-of-range JSON number: 1.5");
}

TEST(ExecuteCallWrites, WithoutAVmTheCallIsRefused) {
    contract::register_call_engine(nullptr);
    const std::string a = "kelv1" + std::string(40, 'a');
    auto r = contract::execute_call_writes(registry_with(a, counter(1)), a, "bump", Json(), a, 1, 5, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "contract VM not available in this build");
}

TEST(ExecuteCallWrites, LookupsReadTheRegistry) {
    WithVm vm;
    const std::string a = "kelv1" + std::string(40, 'a'), b = "kelv1" + std::string(40, 'b');
    Json registry = registry_with(a, counter(1));
    Json args = Json::object();
    // `b` is not in the registry yet, so the settlement lookup finds no policy; the call succeeds
    // once a record with one is added below.
    args.set("settle", b);
    auto r = contract::execute_call_writes(registry, a, "bump", args, a, 1, 5, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no authenticated asset policy");
    Json with_policy = *registry.get(a);
    with_policy.set("asset_policy", parse(R"({"asset":"gold","accept_from":[]})"));
    registry.set(b, with_policy);
    EXPECT_TRUE(contract::execute_call_writes(registry, a, "bump", args, a, 1, 5, true));
    // A record without storage or owner is loaded with the defaults.
    registry.set(a, parse("{\"program\":" + counter(1).canonical() + "}"));
    auto loaded = contract::execute_call_writes(registry, a, "bump", Json(), a, 1, 5, true);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->writes.at(a), parse(R"({"count":1})"));
}

TEST(ApplyWrites, ReplacesWholeStorageAndDropsUnknownTargets) {
    const std::string a = "kelv1" + std::string(40, 'a');
    Json registry = registry_with(a, Json::object());
    contract::Writes writes;
    // Leaves `count` out on purpose: after the write the old value 4 must be gone, not merged in.
    writes.emplace(a, parse(R"({"other":1})"));
    writes.emplace("kelv1" + std::string(40, 'b'), parse(R"({"count":1})"));
    contract::apply_writes(registry, writes);
    EXPECT_EQ(*registry.get(a)->get("storage"), parse(R"({"other":1})"));
    EXPECT_EQ(registry.as_object()->size(), 1u);
    // A registry that is not an object is left as it is.
    Json not_registry = Json::list();
    contract::apply_writes(not_registry, writes);
    EXPECT_EQ(not_registry, Json::list());
}

TEST(ExecuteAtomicCall, WorksOnACopy) {
    WithVm vm;
    const std::string a = "kelv1" + std::string(40, 'a');
    const Json registry = registry_with(a, counter(1));
    const std::string before = registry.canonical();
    auto r = contract::execute_atomic_call(registry, a, "bump", Json(), a, 1, 5, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(registry.canonical(), before);
    Json expected = registry;
    // The returned registry may differ from the input only in this storage, 4 + 1 = 5, while the
    // input keeps its text.
    expected.get_mut(a)->set("storage", parse(R"({"count":5})"));
    EXPECT_EQ(r->contracts, expected);
    EXPECT_EQ(r->return_value, Json(5));
}

TEST(ValidateAssetPolicy, RefusesEachBrokenRule) {
    const std::string self = "kelv1" + std::string(40, 'a');
    const Json program = resource_sender();
    // Each of the 33 entries is distinct and well formed, 38 letters plus a two-digit number
    // making the 40 hex digits, so only the length of the list can be at fault.
    std::string many = "[";
    for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "\"kelv1" + std::string(38, 'b') +
                                         (i < 10 ? "0" : "") + std::to_string(i) + "\"";
    many += "]";
    const std::string two_b = "\"kelv1" + std::string(40, 'b') + "\"";
    struct Case {
        std::string policy;
        Json program;
        bool ok;
    };
    const Json no_resource = counter(1);
    // Replaces the declared state so that `vault`, the field the program sends from, is gone. The
    // policy used with it is accepted for the unchanged program.
    Json plain_state = program;
    plain_state.set("state", parse(R"({"count":{"type":"u64","initial":0}})"));
    // The asset name may have 64 characters but not 65, and `resource` and `balance` are refused
    // as names. The list of sources may be empty, but must not contain duplicates, the contract
    // itself or a malformed address.
    const std::vector<Case> cases = {
        {R"({"asset":"gold","accept_from":[]})", program, true},
        {"{\"asset\":\"gold\",\"accept_from\":[" + two_b + "]}", program, true},
        {R"({"asset":"gold","accept_from":[],"x":1})", program, false},
        {R"({"asset":"gold"})", program, false},
        {R"({"asset":"gold","accept_from":{}})", program, false},
        {R"({"asset":"resource","accept_from":[]})", program, false},
        {R"({"asset":"balance","accept_from":[]})", program, false},
        {"{\"asset\":\"" + std::string(65, 'g') + "\",\"accept_from\":[]}", program, false},
        {"{\"asset\":\"" + std::string(64, 'g') + "\",\"accept_from\":[]}", program, true},
        {R"({"asset":7,"accept_from":[]})", program, false},
        {"{\"asset\":\"gold\",\"accept_from\":" + many + "}", program, false},
        {"{\"asset\":\"gold\",\"accept_from\":[\"" + self + "\"]}", program, false},
        {"{\"asset\":\"gold\",\"accept_from\":[" + two_b + "," + two_b + "]}", program, false},
        {R"({"asset":"gold","accept_from":["KELV1"]})", program, false},
        {R"({"asset":"gold","accept_from":[]})", plain_state, false},
        {R"({"asset":"gold","accept_from":[]})", Json(1), false},
    };
    for (const auto& c : cases) {
        auto r = contract::validate_asset_policy(parse(c.policy), c.program, self);
        EXPECT_EQ(bool(r), c.ok) << c.policy;
        if (!r) {
            // Every broken rule gives this one message, so the policy text printed above is what
            // tells the rows apart.
            EXPECT_EQ(r.error().message, "invalid deployed asset policy");
        }
    }
}
