// The agent API's routing table driven in process: refusals before a handler, the error answer,
// agent and task endpoints, and an approval carried out through HTTP on the in-process chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "kelvarin_agents/api.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using namespace kwp_test;
namespace api = kelvarin_kwp::api;
using kelvarin_core::json::GenericJson;

// Sends hand-built requests through the agent API's router and checks the status, the body and,
// where a call changes something, what the store, the audit log or the chain then holds. Lasting
// state sits in the fixture's runtime, not in the router, so a later call sees what an earlier one
// changed, and many tests depend on that order: a mode is set before a task is submitted, a stop
// is lifted before a resume. Tasks advance on a worker apart from the request that queued them, so
// tests wait for a task state before they read its effects. The last test calls the query and body
// parsers directly and needs no runtime.
class Api : public RuntimeFixture {
protected:
    // Builds a new router for each call, which loses nothing because the state is in rt. The
    // content type defaults to JSON even for a GET, so a test that needs a request without one has
    // to pass nullopt. Host and origin, the last two request fields, stay unset here.
    api::Reply call(std::string method, std::string target, std::string body = {},
                    std::optional<std::string> type = std::string("application/json")) {
        api::Router r = api::router(rt);
        return r.dispatch(api::HttpRequest{std::move(method), std::move(target), std::move(type), std::move(body), {}, {}});
    }
    // A body that does not parse is recorded as a failure but does not end the test, since EXPECT
    // does not return. The caller then goes on with a default value.
    GenericJson json(const api::Reply& r) {
        auto v = GenericJson::parse(r.body);
        EXPECT_TRUE(v) << r.body;
        return v ? *v : GenericJson();
    }
    // Gives the same marker for a missing key and for a value that is not a string, so a
    // comparison fails with a readable message instead of dereferencing null.
    std::string text(const GenericJson& v, std::string_view key) {
        const auto* s = v.get(key) ? v.get(key)->as_string() : nullptr;
        return s ? *s : std::string("<none>");
    }
};

// These refusals are plain text, while a handler's own errors are a JSON object with an error key.
// Checking the content type in each case therefore tells who answered.
TEST_F(Api, FrameworkRefusalsNeverReachTheHandler) {
    struct Case {
        std::string method, target, body;
        std::optional<std::string> type;
        uint16_t status;
        // Only the start of the body is compared, so the detail after it is free to vary. An empty
        // prefix matches any body, which leaves the 404 and 405 cases to status and content type
        // alone.
        std::string prefix;
    } cases[] = {
        {"GET", "/api/kwp/agents/", "", std::nullopt, 404, ""},
        {"DELETE", "/api/kwp/agents", "", std::nullopt, 405, ""},
        {"POST", "/api/kwp/mode", R"({"mode":"read_only"})", "text/plain", 415, std::string(api::E_CONTENT_TYPE)},
        {"POST", "/api/kwp/mode", R"({"mode":5})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: mode: invalid type: integer `5`"},
        {"POST", "/api/kwp/mode", R"({"mode":"read_only"} x)", "application/json", 400,
         "Failed to parse the request body as JSON: "},
        {"POST", "/api/kwp/mode", "[]", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct ModeReq with 1 element"},
        {"POST", "/api/kwp/agents", "{}", "application/problem+json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `owner`"},
        {"POST", "/api/kwp/emergency-stop", R"({"on":true,"on":false})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `on`"},
        {"POST", "/api/kwp/mode", std::string(api::BODY_LIMIT + 1, ' '), "application/json", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"GET", "/api/kwp/agents/x/audit?limit=-1", "", std::nullopt, 400, "Failed to deserialize query string: limit: "},
        {"GET", "/api/kwp/agents/x/audit?limit=1&limit=2", "", std::nullopt, 400,
         "Failed to deserialize query string: duplicate field `limit`"},
        // A parameter that does not decode to UTF-8 is refused before the body is looked at.
        {"GET", "/api/kwp/agents/kelv1%FF", "", std::nullopt, 400, "Invalid URL: Cannot parse `id` with value `kelv1%FF`"},
        {"POST", "/api/kwp/agents/a/tasks/%C3%28/approve", "", std::nullopt, 400, "Invalid URL: Cannot parse `task_id`"},
        {"POST", "/api/kwp/agents/%E2%82/chat", "{", "text/plain", 400, "Invalid URL: Cannot parse `id`"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
        EXPECT_EQ(r.content_type, api::TEXT_TYPE) << c.target;
        EXPECT_TRUE(r.body.starts_with(c.prefix)) << c.target << ": " << r.body;
    }
    // The duplicate-field case above carried "on":true as its first value. The flag still being
    // false shows that it was not applied before the duplicate was noticed.
    EXPECT_EQ(rt->shared()->config().global_emergency_stop, false);
    // A path that exists under other methods answers 405 with a single header listing those
    // methods, so a missing method can be told from a missing path.
    auto r = call("DELETE", "/api/kwp/agents");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].second, "GET,POST");
}

// Crosses every route in the table with every header case, so a newly added route is covered
// without editing this test. Reads are judged by the host alone; writes are judged by the origin
// as well.
TEST_F(Api, ForeignHostOrCrossSiteOriginIsRefusedOnEveryMutatingRoute) {
    constexpr uint16_t port = 8910;
    api::Router r = api::router(rt);
    r.guard_loopback(port);
    struct Headers {
        std::optional<std::string> host, origin;
        bool refused_on_reads, refused_on_writes;
    } cases[] = {
        {"evil.example", std::nullopt, true, true},
        {"evil.example:8910", std::nullopt, true, true},
        {"127.0.0.1:8911", std::nullopt, true, true},
        {"127.0.0.1.evil.example:8910", std::nullopt, true, true},
        {"127.0.0.1:8910", "http://evil.example", false, true},
        {"127.0.0.1:8910", "null", false, true},
        {"127.0.0.1:8910", "http://127.0.0.1:8911", false, true},
        {"127.0.0.1:8910", "https://127.0.0.1:8910", false, true},
        // The daemon's own names, and clients that send neither header.
        {"127.0.0.1:8910", "http://127.0.0.1:8910", false, false},
        {"localhost:8910", "http://localhost:8910", false, false},
        {"[::1]:8910", "http://[::1]:8910", false, false},
        {"LOCALHOST:8910", std::nullopt, false, false},
        {"127.0.0.1", std::nullopt, false, false},
        {std::nullopt, std::nullopt, false, false},
    };
    size_t mutating = 0;
    for (const auto& [method, pattern] : r.routes()) {
        std::string target = pattern;
        // Fills each placeholder in the pattern with a name that belongs to no agent here. The
        // loop ends because the replacement contains no braces, so each pass leaves one
        // placeholder fewer.
        for (size_t at; (at = target.find("{}")) != std::string::npos;) target.replace(at, 2, "nobody");
        // Any method other than GET counts as a write, so a route with a new verb falls under the
        // stricter expectation by default.
        const bool writes = method != "GET";
        mutating += writes;
        for (const auto& c : cases) {
            // An empty body: a request that passes the guard is refused later, never with 403.
            auto reply = r.dispatch(api::HttpRequest{method, target, std::nullopt, "", c.host, c.origin});
            const bool refused = writes ? c.refused_on_writes : c.refused_on_reads;
            // Compares two booleans instead of one exact status, because a request that passes the
            // guard may end in various other answers depending on the route. Only the presence or
            // absence of 403 matters.
            EXPECT_EQ(reply.status == 403, refused) << method << " " << target << " host=" << c.host.value_or("-")
                                                    << " origin=" << c.origin.value_or("-") << ": " << reply.body;
            if (refused) {
                EXPECT_TRUE(reply.body.starts_with(R"({"error":"denied: )")) << reply.body;
            }
        }
    }
    // A lower bound on the writing routes keeps the loop from passing emptily if the table came
    // back short or blank.
    EXPECT_GE(mutating, 30u);
    // Names one route outright, so that its absence from the table, and so from the loop above, is
    // noticed.
    EXPECT_NE(std::find(r.routes().begin(), r.routes().end(),
                        std::pair<std::string, std::string>{"POST", "/api/kwp/commerce/sweep-expired"}),
              r.routes().end());
    // Without a bound port (an in-process router) nothing is checked.
    auto plain = api::router(rt).dispatch(api::HttpRequest{"GET", "/api/kwp/status", std::nullopt, "", "evil.example", std::nullopt});
    EXPECT_EQ(plain.status, 200);
}

// Pins the status for each error variant. Some share one: denied and emergency stop both give 403,
// chain rejection and io both give 500, so a client has to read the text to tell them apart.
TEST_F(Api, ErrorAnswersByVariant) {
    using K = kelvarin_kwp::error::KwpError;
    struct Case {
        K e;
        uint16_t status;
        std::string text;
    } cases[] = {
        {K::denied("x"), 403, "denied: x"},          {K::emergency_stopped(), 403, "emergency stop active"},
        {K::not_enabled("y"), 501, "not enabled: y"}, {K::invalid("z"), 400, "invalid: z"},
        {K::not_found("a"), 404, "not found: a"},     {K::chain_rejected("c"), 500, "chain rejected: c"},
        {K::io("d"), 500, "io: d"},
    };
    for (const auto& c : cases) {
        auto r = api::err(c.e);
        EXPECT_EQ(r.status, c.status);
        // Dumping the text as a JSON value adds the quotes and any escapes, so denied("x") is
        // expected as {"error":"denied: x"}.
        EXPECT_EQ(r.body, R"({"error":)" + GenericJson(c.text).dump() + "}");
    }
}

TEST_F(Api, ModeAndEmergencyStopAreSavedAndRefusedWhenUnknown) {
    // Mode names are matched by case. The body is well formed, so it gets past the framework and
    // the handler refuses it with 400 and a JSON error, unlike the 422 for a mode of the wrong
    // type.
    auto bad = call("POST", "/api/kwp/mode", R"({"mode":"Read_only"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(text(json(bad), "error"), "invalid: unknown mode: Read_only");
    // A body may also be an array whose elements fill the fields by position, so one element sets
    // the mode. The empty array in the refusal test fails for want of that element.
    auto good = call("POST", "/api/kwp/mode", R"(["testnet_write"])");
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(good.body, R"({"mode":"testnet_write"})");
    // Reads the setting back through the store, because the reply alone would only show that the
    // value was echoed.
    EXPECT_EQ(rt->shared()->store->config()->mode, "testnet_write");
    // The unknown key extra is ignored, not refused, whatever its value.
    auto stop = call("POST", "/api/kwp/emergency-stop", R"({"on":true,"extra":[1]})");
    EXPECT_EQ(stop.body, R"({"global_emergency_stop":true})");
    auto status = json(call("GET", "/api/kwp/status"));
    EXPECT_EQ(text(status, "mode"), "testnet_write");
    EXPECT_EQ(status.get("global_emergency_stop")->dump(), "true");
    EXPECT_EQ(status.get("commerce")->dump(), R"({"tasks":0,"settled":0})");
    // The model-settings routes are mounted with the rest.
    EXPECT_EQ(call("GET", "/api/kwp/operator/policy").status, 200);
    // An unknown provider is answered as not enabled, 501, where an unknown mode is answered as
    // invalid, 400.
    EXPECT_EQ(call("POST", "/api/kwp/provider", R"({"provider":"nope"})").status, 501);
    EXPECT_EQ(call("GET", "/api/kwp/agents/kelv1none/usage-report").status, 404);
}

// One agent is followed from creation to a damaged audit log. The steps build on each other: the
// count of one audit entry and the newest-entry check hold only at the points where they stand.
TEST_F(Api, AgentLifecycleThroughHttp) {
    EXPECT_EQ(call("GET", "/api/kwp/agents").body, R"({"items":[],"count":0})");
    auto unknown = call("POST", "/api/kwp/agents", R"({"owner":"o","kind":"Wallet"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(text(json(unknown), "error"), "invalid: unknown agent kind: Wallet");
    // An algorithm that is not offered gives 501, while an unknown kind gives 400.
    auto alg = call("POST", "/api/kwp/agents", R"({"owner":"o","algorithm":"rsa"})");
    EXPECT_EQ(alg.status, 501) << alg.body;

    // Leaves out kind, which then becomes generic, and adds an unknown key x, which is ignored.
    auto created = call("POST", "/api/kwp/agents", R"({"owner":")" + owner_addr() + R"(","algorithm":"ed25519-demo","x":1})");
    ASSERT_EQ(created.status, 200) << created.body;
    auto rec = json(created);
    const std::string id = text(rec, "agent_id");
    EXPECT_TRUE(id.starts_with("kelv1")) << id;
    EXPECT_EQ(text(rec, "kind"), "generic");
    EXPECT_EQ(text(rec, "status"), "stopped");
    auto events = rt->shared()->store->agent_store(id)->read_audit(10);
    // Has to be checked before the later calls, since the capability change adds entries of its
    // own.
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].event, "agent_created");

    auto list = json(call("GET", "/api/kwp/agents"));
    EXPECT_EQ(list.get("count")->dump(), "1");
    auto summary = (*list.get("items")->as_array())[0];
    // The list spells the status with a capital, while the record returned by creation has it in
    // lower case. Clients see both forms, so neither can change unnoticed.
    EXPECT_EQ(text(summary, "status"), "Stopped");
    EXPECT_EQ(summary.get("owner_balance")->dump(), "1000000");

    // Start is sent with an empty body and the stop below with an empty object; both are accepted.
    EXPECT_EQ(text(json(call("POST", "/api/kwp/agents/" + id + "/start")), "status"), "running");
    auto es = json(call("POST", "/api/kwp/agents/" + id + "/emergency-stop", "{}"));
    EXPECT_EQ(text(es, "status"), "emergency_stopped");
    auto missing = call("POST", "/api/kwp/agents/kelv1nobody/start");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(text(json(missing), "error"), "not found: agent kelv1nobody");

    auto cap = json(call("POST", "/api/kwp/agents/" + id + "/capability/daily-cap", R"({"daily_spend_cap":-3})"));
    EXPECT_EQ(cap.dump(), R"({"daily_spend_cap":-3,"locally_revoked":false})");
    // No grant was made on the chain for this agent, so the view shows null there even though
    // local capability settings now exist.
    auto view = json(call("GET", "/api/kwp/agents/" + id + "/capability"));
    EXPECT_EQ(view.get("on_chain_grant")->dump(), "null");
    // With a limit of 1 the newest entry comes back: the capability change, not the creation that
    // was logged first.
    auto audit = json(call("GET", "/api/kwp/agents/" + id + "/audit?limit=1"));
    EXPECT_EQ(text(audit.get("items")->as_array()->at(0), "event"), "capability_updated");
    EXPECT_EQ(audit.get("chain_ok")->dump(), "true");
    EXPECT_EQ(audit.get("first_bad_seq")->dump(), "null");
    // One byte changed in the first entry: the read says so and names it.
    const auto log_path = rt->shared()->store->agent_store(id)->dir() / "audit.jsonl";
    std::string log;
    {
        // The inner block closes the reader before the same file is truncated and rewritten below.
        std::ifstream in(log_path, std::ios::binary);
        log.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The searched text is five characters long, so adding 5 lands on the first character of the
    // value. find stops at the first match, which is in the first entry. Flipping the lowest bit
    // turns a digit into its neighbour, such as 2 into 3, and leaves the file length as it was.
    log[log.find("\"ts\":") + 5] ^= 1;
    // The temporary stream is closed at the end of this statement, so the altered log is on disk
    // before the next request reads it.
    std::ofstream(log_path, std::ios::binary | std::ios::trunc) << log;
    audit = json(call("GET", "/api/kwp/agents/" + id + "/audit"));
    EXPECT_EQ(audit.get("chain_ok")->dump(), "false");
    // Sequence numbers start at 1, so this is the altered first entry.
    EXPECT_EQ(audit.get("first_bad_seq")->dump(), "1");
}

// Covers both parameters of a path: an agent id escaped in full, and a task id with a single
// escape.
TEST_F(Api, PercentEncodedParametersAreDecoded) {
    auto a = make_agent();
    // "kelv1..." needs no escaping; an escaped id reaches the handler decoded.
    std::string escaped;
    // Writes the high four bits and then the low four as hex digits, so k, 0x6B, becomes %6B. The
    // cast to unsigned char keeps the index from going negative where char is signed.
    for (char ch : a.agent_id) escaped += "%" + std::string(1, "0123456789ABCDEF"[(unsigned char)ch >> 4]) +
                                          std::string(1, "0123456789ABCDEF"[(unsigned char)ch & 15]);
    auto r = call("GET", "/api/kwp/agents/" + escaped);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text(json(r), "agent_id"), a.agent_id);
    auto missing = call("GET", "/api/kwp/agents/" + a.agent_id + "/tasks/t%20x");
    // The error repeats the id with a real space, which shows that %20 was decoded before the
    // lookup.
    EXPECT_EQ(text(json(missing), "error"), "not found: task t x");
}

// Both routes change the same capability record, each its own field. If one request loaded the
// record, the other saved, and the first then saved its copy, a change would be lost.
TEST_F(Api, ConcurrentCapabilityChangesKeepBothFields) {
    auto a = make_agent();
    const std::string base = "/api/kwp/agents/" + a.agent_id + "/capability/";
    // One router is shared by both threads, unlike in call(), so dispatch itself runs concurrently
    // too.
    api::Router r = api::router(rt);
    auto post = [&](const std::string& path, const std::string& body) {
        return r.dispatch(api::HttpRequest{"POST", base + path, std::string("application/json"), body, {}, {}}).status;
    };
    // Each round races a run of cap changes against a run of revocation changes; a change that
    // overwrote the other field with a stale value shows in the file at the end of the round.
    constexpr int kRounds = 5, kChanges = 30;
    for (int round = 0; round < kRounds; ++round) {
        // The cap the round has to end on. Round 0 runs from 1001 to 1030 and round 4 from 5001 to
        // 5030; the ranges do not overlap, so a value left from an earlier round cannot pass.
        const int64_t last_cap = 1000 * (round + 1) + kChanges;
        std::thread caps([&] {
            for (int i = 1; i <= kChanges; ++i)
                EXPECT_EQ(post("daily-cap", R"({"daily_spend_cap":)" + std::to_string(1000 * (round + 1) + i) + "}"), 200);
        });
        std::thread revokes([&] {
            // Odd changes revoke and even ones restore. Change 30 would restore, so it is forced
            // to revoke, which gives the round a known final value of true.
            for (int i = 1; i <= kChanges; ++i)
                EXPECT_EQ(post("revoke-local", i == kChanges || i % 2 ? R"({"revoked":true})" : R"({"revoked":false})"), 200);
        });
        // Both threads have to finish before the file is read, or a change still under way could
        // alter the result.
        caps.join();
        revokes.join();
        auto cap = rt->handle(a.agent_id).value()->store.load_capability();
        ASSERT_TRUE(cap);
        EXPECT_EQ(cap->daily_spend_cap, std::optional<int64_t>(last_cap)) << "round " << round;
        EXPECT_TRUE(cap->locally_revoked) << "round " << round;
        // Clears the flag so that the next round cannot pass on a true left by this one. This is
        // the extra change per round in the count below.
        ASSERT_EQ(post("revoke-local", R"({"revoked":false})"), 200);
    }
    // Every change left its audit entry.
    auto events = rt->handle(a.agent_id).value()->store.read_audit(100000);
    ASSERT_TRUE(events);
    // Each round makes 30 cap changes, 30 revocation changes and one reset, so 5 rounds leave 5 *
    // 61 = 305 entries. The read limit is far above that, so none are cut off.
    EXPECT_EQ(std::count_if(events->begin(), events->end(), [](const auto& e) { return e.event == "capability_updated"; }),
              kRounds * (2 * kChanges + 1));
}

// The submitted transfer has to stop for approval and may reach the chain only after it. The grant
// and the write mode are both set up before the task is submitted.
TEST_F(Api, TaskSubmittedApprovedAndExecutedThroughHttp) {
    auto a = make_agent();
    grant(a, 100);
    ASSERT_EQ(call("POST", "/api/kwp/mode", R"({"mode":"testnet_write"})").status, 200);
    const std::string base = "/api/kwp/agents/" + a.agent_id;
    // The plan is JSON inside the instruction text. Dumping the whole text as a JSON string
    // escapes its quotes, so it can be spliced into the request body below.
    const std::string body = GenericJson(std::string("send 40 zuq ") + transfer_plan(STRANGER, 40)).dump();
    auto sub = call("POST", base + "/tasks", R"({"instruction":)" + body + R"(,"idempotency_key":"k1"})");
    ASSERT_EQ(sub.status, 200) << sub.body;
    const std::string task_id = text(json(sub), "task_id");
    // The same idempotency key returns the first task even though the instruction differs. The
    // task count of 1 further down confirms that no second task was stored.
    auto again = call("POST", base + "/tasks", R"({"instruction":"other","idempotency_key":"k1"})");
    EXPECT_EQ(text(json(again), "task_id"), task_id);

    // Submission returns before the worker has planned the task, so the test waits, up to 20
    // seconds, for it to reach the approval state.
    auto waiting = *rt->wait_task(a.agent_id, task_id, std::chrono::seconds(20));
    ASSERT_EQ(waiting.state, TaskState::AwaitingApproval) << waiting.deny_reason.value_or("") << waiting.error.value_or("");
    auto poll = json(call("GET", base + "/chat/" + task_id));
    EXPECT_EQ(poll.get("awaiting_approval")->dump(), "true");

    ASSERT_EQ(call("POST", base + "/tasks/" + task_id + "/approve").status, 200);
    auto done = settle(a.agent_id, task_id, TaskState::AwaitingApproval);
    ASSERT_EQ(done.state, TaskState::Done) << done.error.value_or("");
    // Read from the chain, not from the task record, so it proves that the transfer really took
    // place.
    EXPECT_EQ(*chain_client->balance(STRANGER), 40);
    auto tasks = json(call("GET", base + "/tasks"));
    EXPECT_EQ(tasks.get("count")->dump(), "1");
    EXPECT_EQ(call("POST", base + "/tasks/task-none/approve").status, 404);
    // A message of nothing but spaces and a newline is refused as if it were empty.
    EXPECT_EQ(call("POST", base + "/chat", R"({"message":" \n "})").status, 400);
}

// Resume queues the command through the runtime and answers the task as stored; the worker
// alone moves the paused task on.
TEST_F(Api, ResumeQueuesThePausedTaskAndAnswersIt) {
    auto a = make_agent();
    const std::string base = "/api/kwp/agents/" + a.agent_id;
    // The stop has to be on before the task runs: that is what leaves it Paused instead of Done.
    ASSERT_EQ(call("POST", "/api/kwp/emergency-stop", R"({"on":true})").status, 200);
    auto paused = run(a, R"(PLAN: {"steps":[{"action":"read_chain_status"}]})");
    ASSERT_EQ(paused.state, TaskState::Paused);

    // With the stop lifted, the resumed task runs to the end.
    ASSERT_EQ(call("POST", "/api/kwp/emergency-stop", R"({"on":false})").status, 200);
    // Only the id in this reply is checked. The worker may already have moved the task on, so its
    // state at this moment is not fixed.
    auto r = call("POST", base + "/tasks/" + paused.task_id + "/resume");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text(json(r), "task_id"), paused.task_id);
    EXPECT_EQ(settle(a.agent_id, paused.task_id, TaskState::Paused).state, TaskState::Done);
    // A task that is no longer paused is answered unchanged and not resumed twice.
    auto again = call("POST", base + "/tasks/" + paused.task_id + "/resume");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(text(json(again), "state"), "done");
    auto ev = events(a);
    // Both resume calls answered 200, so only the event count shows that the second one did
    // nothing.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "task_resumed"), 1);

    // The second case uses a real task id under an unknown agent, so the error has to come from
    // the agent and not from the task.
    struct Case {
        std::string target, error;
    } cases[] = {
        {base + "/tasks/task-none/resume", "not found: task task-none"},
        {"/api/kwp/agents/nobody/tasks/" + paused.task_id + "/resume", "not found: agent nobody"},
    };
    for (const auto& c : cases) {
        auto miss = call("POST", c.target);
        EXPECT_EQ(miss.status, 404) << c.target;
        EXPECT_EQ(text(json(miss), "error"), c.error) << c.target;
    }
}

// Shows where a default applies and where input is refused: an absent field gets its default,
// while a present but unusable value is an error.
TEST(ApiRecords, QueryAndBodyDefaults) {
    EXPECT_EQ(api::audit_query_from("")->limit, 100u);
    EXPECT_EQ(api::audit_query_from("other=1")->limit, 100u);
    EXPECT_EQ(api::audit_query_from("limit=7")->limit, 7u);
    // A limit that is not a number fails the parse and does not fall back to 100.
    EXPECT_FALSE(api::audit_query_from("limit=abc"));
    auto w = api::wallet_query_from("address=a%20b+c");
    ASSERT_TRUE(w);
    // Both %20 and a plus sign decode to a space in a query.
    EXPECT_EQ(*w->address, "a b c");
    EXPECT_EQ(w->limit, 50u);
    auto cap = api::daily_cap_req_from(*GenericJson::parse("{}"));
    ASSERT_TRUE(cap);
    EXPECT_FALSE(cap->daily_spend_cap);
    // An empty object is accepted with no cap set, but an empty array is refused, because the
    // positional form needs its element.
    EXPECT_FALSE(api::daily_cap_req_from(*GenericJson::parse("[]")));
    EXPECT_FALSE(api::daily_cap_req_from(*GenericJson::parse(R"({"daily_spend_cap":1.5})")));
    // Leaving kind out is allowed, as the lifecycle test shows, but an explicit null is not the
    // same as leaving it out.
    EXPECT_FALSE(api::create_agent_req_from(*GenericJson::parse(R"({"owner":"o","kind":null})")));
    auto m = api::message_req_from(*GenericJson::parse(R"({"to":"x"})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, "info");
    EXPECT_TRUE(m->payload.is_null());
}

}  // namespace
