// kwp-agentd as a real process on a reserved loopback port: start-up lines, the HTTP API end to
// end on its in-process chain, a failed bind, and a clean end on SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <fstream>
#include <map>
#include <optional>
#include <vector>
#include <sstream>
#include <thread>

#include "kelvarin_agents/llm.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_ui/httpx.hpp"
#include "support/http_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using kelvarin_core::json::GenericJson;
namespace nt = kelvarin_node::testing;

// Starts the built daemon as a child process, talks to it over plain sockets and judges it by its
// answers, its exit status and the files it leaves. A Daemon object owns one child: the
// constructor forks it, `raw` carries one HTTP exchange, and `request` and `json` build on that.
// Output reaches the tests through files, which this helper reads whole, giving an empty string
// for a file that can't be opened. A test that talks to a daemon waits with `wait_ready` first,
// and a later start on the same directory comes after the earlier process has ended.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Owns one child process from fork to reaping. The object must outlive the use of its pid, since
// the destructor kills a child that hasn't been reaped yet.
class Daemon {
public:
    // Output goes to out.txt and err.txt in `dir`, the data directory is `dir`/data.
    Daemon(const std::filesystem::path& dir, uint16_t port, std::optional<std::string> passphrase = std::nullopt,
           std::vector<std::string> extra = {})
        : dir_(dir), port_(port) {
        const std::string program = std::string(KELVARIN_BINARY_DIR) + "/agents/kwp-agentd";
        std::vector<std::string> words = {program, "--data-dir", (dir / "data").string(), "--port", std::to_string(port)};
        // Extra words go right after the program name, ahead of the default --data-dir and --port.
        // The test that passes a second --data-dir this way needs the first occurrence to be the
        // one that counts.
        words.insert(words.begin() + 1, extra.begin(), extra.end());
        // The word list is complete before the fork, so the child only has to redirect, adjust its
        // environment and exec.
        pid_ = ::fork();
        if (pid_ == 0) {
            // O_TRUNC gives a restart in the same directory fresh output files, so `out` and `err`
            // show the latest run alone. The files sit beside data, not in it, and so stay out of
            // the snapshots taken of the data directory.
            const int out = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // The environment is changed in the child, after the fork, so the test process keeps
            // its own. A passphrase or OpenAI key inherited from the caller's shell would
            // otherwise change the start-up warning and the provider list that the tests compare.
            if (passphrase) ::setenv("KWP_KEYSTORE_PASSPHRASE", passphrase->c_str(), 1);
            else ::unsetenv("KWP_KEYSTORE_PASSPHRASE");
            ::unsetenv("OPENAI_API_KEY");
            // execv wants mutable char pointers ending in a null. They point into `words`, which
            // must stay unchanged until the exec. If the exec fails, _exit ends the child with 127
            // without running the test program's exit handlers.
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    // A failed fork leaves -1 in `pid_`, and kill(-1) would signal every process it may, hence the
    // check for a positive pid. A child already reaped by `wait_exit` is skipped because its pid
    // may belong to another process by now.
    ~Daemon() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Reads the file anew on every call, so text the daemon is still buffering is missing. Checks
    // on the last line belong after `wait_exit`.
    std::string out() const { return slurp(dir_ / "out.txt"); }
    std::string err() const { return slurp(dir_ / "err.txt"); }
    // The exit status once the process ended, waiting up to `limit`; -1 otherwise.
    int wait_exit(std::chrono::milliseconds limit) {
        // The steady clock keeps the limit right even if the system time is changed during the
        // wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            // WNOHANG makes waitpid return 0 while the child runs, which keeps the limit
            // effective. Success also reaps the child, so `exited_` must be set here and a second
            // `wait_exit` would find nothing to collect.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                // Death by a signal gives -1, the same as running out of time, so a test that
                // expects 0 fails in both cases.
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Polls until the status route answers 200. A refused connection counts as status 0 and is
    // tried again; 300 pauses of 50 ms make about 15 seconds plus the time of the requests. A
    // child that has already died isn't noticed early.
    bool wait_ready() {
        for (int i = 0; i < 300; ++i) {
            if (request("GET", "/api/kwp/status").first == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The whole answer as it came over the wire, head included; empty on a failure.
    std::string raw(const std::string& method, const std::string& path, const std::string& body = {},
                    const std::string& headers = "Host: 127.0.0.1\r\n") {
        // One connection per exchange: the end of the answer is found by reading until the server
        // closes.
        kelvarin_test::RawConn c(port_);
        if (!c.connected()) return {};
        std::string req = method + " " + path + " HTTP/1.0\r\n" + headers;
        // A POST without a body still sends Content-Length: 0, so the server knows that no body
        // follows. Other methods get these headers only when there is a body.
        if (!body.empty() || method == "POST")
            req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        if (!c.send(req)) return {};
        return c.read_to_close().value_or(std::string());
    }
    std::pair<int, std::string> request(const std::string& method, const std::string& path,
                                        const std::string& body = {}) {
        // Status 0 stands for no answer or an unexpected status line. "HTTP/1.0 " is 9 characters
        // long, so in "HTTP/1.0 405 ..." the code is the 3 characters from index 9, and at least
        // 12 are needed.
        const std::string answer = raw(method, path, body);
        if (answer.empty()) return {0, {}};
        // The web server answers HTTP/1.0.
        const int status = answer.starts_with("HTTP/1.0 ") && answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
        return {status, kelvarin_test::body_of(answer)};
    }
    // For calls that must succeed. A status other than 200 is recorded as a failure but the test
    // goes on, since gtest's ASSERT macros can't be used in a function that returns a value. A
    // body that doesn't parse gives a default GenericJson.
    GenericJson json(const std::string& method, const std::string& path, const std::string& body = {}) {
        auto [status, text] = request(method, path, body);
        EXPECT_EQ(status, 200) << method << " " << path << ": " << text;
        auto v = GenericJson::parse(text);
        return v ? *v : GenericJson();
    }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path dir_;
    uint16_t port_;
    pid_t pid_ = -1;
    // Set only by `wait_exit`, once waitpid has collected the child; tells the destructor that
    // nothing is left to kill.
    bool exited_ = false;
};

std::string str(const GenericJson& v, std::string_view key) {
    const auto* m = v.get(key);
    return m && m->as_string() ? *m->as_string() : std::string("<none>");
}

TEST(Daemon, ServesTheApiEndToEndAndStopsOnSigint) {
    nt::ScratchDir dir;
    // The tests here use different offsets from their block: 0 in this one, 1 to 9 in the others,
    // with two ports in some. Tests that get the same base therefore don't meet on a port.
    const uint16_t port = nt::reserved_port_block(26000, 100, 10);
    Daemon d(dir.path(), port);
    ASSERT_TRUE(d.wait_ready()) << d.err();
    EXPECT_NE(d.err().find("warning: KWP_KEYSTORE_PASSPHRASE not set; using dev passphrase (local testnet only)"),
              std::string::npos);
    const std::string out = d.out();
    EXPECT_TRUE(out.starts_with("kwp-agentd (Phase 5) listening on http://127.0.0.1:" + std::to_string(port) + "\n"))
        << out;
    EXPECT_NE(out.find("data dir: " + (dir.path() / "data").string() + "\n"), std::string::npos);
    const std::string marker = "local testnet owner (genesis funder): ";
    const size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos);
    // Takes the text between the marker and the end of its line. The marker has 38 characters, so
    // with the marker at 100 and the newline at 150 the length is 150 - 100 - 38 = 12.
    const std::string owner = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
    EXPECT_TRUE(owner.starts_with("kelv1")) << owner;

    // HEAD sends GET's head, its length included, and no body; a wrong method names the right ones.
    const std::string get = d.raw("GET", "/api/kwp/status"), head = d.raw("HEAD", "/api/kwp/status");
    ASSERT_TRUE(head.starts_with("HTTP/1.0 200 ")) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    // The length is compared with the body of a separate GET, so the status body must have the
    // same size in both requests.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(kelvarin_test::body_of(get).size()) + "\r\n"),
              std::string::npos)
        << head;
    const std::string refused = d.raw("DELETE", "/api/kwp/agents");
    EXPECT_TRUE(refused.starts_with("HTTP/1.0 405 ")) << refused;
    EXPECT_NE(refused.find("\r\nAllow: GET,POST\r\n"), std::string::npos) << refused;
    // The bytes FF and FE can't occur in UTF-8, so the decoded path isn't valid text and must be
    // refused before any agent is looked up by it.
    auto bad = d.request("GET", "/api/kwp/agents/%FF%FE");
    EXPECT_EQ(bad.first, 400);
    EXPECT_TRUE(bad.second.starts_with("Invalid URL: ")) << bad.second;

    auto status = d.json("GET", "/api/kwp/status");
    EXPECT_EQ(str(status, "service"), "kelvarin-kwp");
    // Comparing the dumped text fixes the order of the providers as well as their names. OpenAI is
    // absent because the child starts without its key.
    EXPECT_EQ(status.get("llm_providers_available")->dump(), R"(["mock","ollama"])");
    auto snap = d.json("GET", "/api/kwp/network/snapshot");
    EXPECT_EQ(snap.get("snapshot")->get("stats")->get("validators")->dump(), "4");
    EXPECT_EQ(snap.get("health")->get("healthy")->dump(), "true");

    auto agent = d.json("POST", "/api/kwp/agents", R"({"owner":")" + owner + R"(","algorithm":"ed25519-demo"})");
    const std::string id = str(agent, "agent_id");
    ASSERT_TRUE(id.starts_with("kelv1")) << agent.dump();
    EXPECT_EQ(str(d.json("POST", "/api/kwp/agents/" + id + "/start"), "status"), "running");

    // A read plan runs to done on the daemon's chain.
    const std::string instruction =
        R"(look PLAN: {"rationale":"observe","steps":[{"action":"read_chain_status"},{"action":"read_balance","address":")" +
        owner + R"("}]})";
    // The instruction contains quotes of its own, so it is dumped as a JSON string before it goes
    // into the body. The payment further down does the same escaping by hand.
    auto task = d.json("POST", "/api/kwp/agents/" + id + "/tasks",
                       R"({"instruction":)" + GenericJson(instruction).dump() + "}");
    const std::string task_id = str(task, "task_id");
    std::string state;
    // Stops on any of the three final states, so a failed or denied task shows at once instead of
    // after 200 polls, about 10 seconds.
    for (int i = 0; i < 200 && state != "done" && state != "failed" && state != "denied"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state = str(d.json("GET", "/api/kwp/agents/" + id + "/tasks/" + task_id), "state");
    }
    EXPECT_EQ(state, "done");
    // A transfer without an on-chain grant is denied before any approval is asked.
    d.json("POST", "/api/kwp/mode", R"({"mode":"testnet_write"})");
    // The owner is the recipient, but the agent has been given no grant, which is what decides the
    // outcome here. Write mode is switched on first so that the mode can't be the cause.
    auto pay = d.json("POST", "/api/kwp/agents/" + id + "/tasks",
                      R"({"instruction":"pay PLAN: {\"rationale\":\"pay\",\"steps\":[{\"action\":\"transfer\",\"recipient\":\")" +
                          owner + R"(\",\"amount\":5}]}"})");
    const std::string pay_id = str(pay, "task_id");
    // Only "denied" ends this loop early. Another final state uses up the polls and then appears
    // in the failed expectation.
    for (int i = 0; i < 200 && (state = str(d.json("GET", "/api/kwp/agents/" + id + "/tasks/" + pay_id), "state")) !=
                                   "denied";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(state, "denied");
    // Approving a task that is already denied is still answered with 200; the same kind of path
    // answers GET with 405.
    auto approve = d.request("POST", "/api/kwp/agents/" + id + "/tasks/" + pay_id + "/approve");
    EXPECT_EQ(approve.first, 200);
    EXPECT_EQ(d.request("GET", "/api/kwp/agents/" + id + "/tasks/task-0/approve").first, 405);

    // The exit is awaited before the output is read, so the closing line has been flushed. It also
    // frees the port and the directory for the second start below.
    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(d.out().ends_with("shutting down\n")) << d.out();

    // A second start on the same directory keeps the agent, the owner and the chain.
    Daemon again(dir.path(), port);
    ASSERT_TRUE(again.wait_ready()) << again.err();
    auto list = again.json("GET", "/api/kwp/agents");
    EXPECT_EQ(list.get("count")->dump(), "1");
    // The output file was truncated at the second start, so this owner line was printed by the new
    // process.
    EXPECT_NE(again.out().find(marker + owner + "\n"), std::string::npos) << again.out();
    ::kill(again.pid(), SIGINT);
    EXPECT_EQ(again.wait_exit(std::chrono::seconds(10)), 0);
}

TEST(Daemon, PortInUseEndsWithApiError) {
    nt::ScratchDir dir;
    const uint16_t port = nt::reserved_port_block(26000, 100, 10) + 1;
    Daemon first(dir.path() , port);
    ASSERT_TRUE(first.wait_ready()) << first.err();
    // A directory of its own leaves the port as the only thing the two daemons compete for. On a
    // shared one the lock would stop the second first, with status 101 instead of 1.
    nt::ScratchDir dir2;
    Daemon second(dir2.path(), port);
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), 1);
    EXPECT_TRUE(second.err().find("api error: io: bind 127.0.0.1:" + std::to_string(port) + ": ") != std::string::npos)
        << second.err();
    // The port is tried before the data directory is touched: only the lock file is there.
    EXPECT_EQ(second.out(), "");
    std::vector<std::string> names;
    // The iterator throws if data doesn't exist, so the second daemon must have got as far as
    // creating it and its lock file.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir2.path() / "data"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kwp-agentd.lock"});
    ::kill(first.pid(), SIGINT);
    EXPECT_EQ(first.wait_exit(std::chrono::seconds(10)), 0);
}

// The state of a task once it is one of `states`, polling up to about 20 seconds.
std::string wait_state(Daemon& d, const std::string& agent, const std::string& task, std::vector<std::string> states) {
    // Callers also list the final states they don't want, which ends the wait early on a wrong
    // outcome. After the last poll the latest state is returned even if it isn't in the list, so
    // the caller has to compare it.
    std::string state;
    for (int i = 0; i < 400; ++i) {
        state = str(d.json("GET", "/api/kwp/agents/" + agent + "/tasks/" + task), "state");
        if (std::find(states.begin(), states.end(), state) != states.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state;
}

// Call it after `wait_ready`, when the start-up lines are in the file. Gives an empty string if
// the owner line is missing.
std::string owner_of(const Daemon& d) {
    const std::string out = d.out(), marker = "local testnet owner (genesis funder): ";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return {};
    return out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
}

// The agent only selects the route; the balance is that of `address`, which may belong to someone
// else. A missing field gives -1, which can't be mistaken for an empty account.
int64_t balance_of(Daemon& d, const std::string& agent, const std::string& address) {
    auto w = d.json("GET", "/api/kwp/agents/" + agent + "/wallet-analysis?address=" + address);
    const auto* b = w.get("balance");
    return b ? std::stoll(b->dump()) : -1;
}

TEST(Daemon, OwnerGrantedTransfersArePaidOnceAcrossKillsAndCommerceSettlesAfterARestart) {
    nt::ScratchDir dir;
    const uint16_t port = nt::reserved_port_block(26000, 100, 10) + 7;
    // An address that receives nothing but the payments of this test, so its balance is exactly
    // their sum.
    const std::string payee = "kelv1" + std::string(40, 'c');
    // Held by pointer because the process is replaced after every kill while the test goes on with
    // the same directory and port.
    auto d = std::make_unique<Daemon>(dir.path(), port);
    ASSERT_TRUE(d->wait_ready()) << d->err();
    const std::string owner = owner_of(*d);
    ASSERT_TRUE(owner.starts_with("kelv1"));
    // Owner operations move value: refused until the daemon is in testnet_write.
    auto agent = d->json("POST", "/api/kwp/agents", R"({"owner":")" + owner + R"(","algorithm":"ed25519-demo"})");
    const std::string id = str(agent, "agent_id");
    EXPECT_EQ(d->request("POST", "/api/kwp/agents/" + id + "/grant", R"({"max_transfer":100})").first, 403);
    d->json("POST", "/api/kwp/mode", R"({"mode":"testnet_write"})");
    d->json("POST", "/api/kwp/agents/" + id + "/start");
    auto granted = d->json("POST", "/api/kwp/agents/" + id + "/grant", R"({"max_transfer":100})");
    EXPECT_EQ(granted.get("max_transfer")->dump(), "100") << granted.dump();
    // 500 covers everything the agent spends: 10 + 11 + 12 + 13 = 46 in transfers and 50 for the
    // paid task. No single transfer comes near the grant's 100.
    auto funded = d->json("POST", "/api/kwp/agents/" + id + "/fund", R"({"amount":500})");
    EXPECT_EQ(funded.get("balance")->dump(), "500") << funded.dump();
    EXPECT_EQ(d->request("POST", "/api/kwp/agents/" + id + "/fund", R"({"amount":0})").first, 400);

    int64_t paid = 0;
    for (int round = 0; round < 4; ++round) {
        // The amounts differ per round, so the expected totals are 10, 21, 33 and 46. A payment
        // lost or made twice breaks the total of its own round.
        const int amount = 10 + round;
        const std::string instruction = "send " + std::to_string(amount) + " zuq to " + payee +
                                        R"( PLAN: {"rationale":"pay","steps":[{"action":"transfer","recipient":")" +
                                        payee + R"(","amount":)" + std::to_string(amount) + "}]}";
        auto task = d->json("POST", "/api/kwp/agents/" + id + "/tasks", R"({"instruction":)" + GenericJson(instruction).dump() + "}");
        const std::string task_id = str(task, "task_id");
        // With the grant in place the transfer gets as far as asking for approval; without one it
        // would end as "denied".
        ASSERT_EQ(wait_state(*d, id, task_id, {"awaiting_approval", "denied", "failed"}), "awaiting_approval");
        EXPECT_EQ(d->request("POST", "/api/kwp/agents/" + id + "/tasks/" + task_id + "/approve").first, 200);
        // Killed anywhere between the approval and the end of the run.
        constexpr int delays_ms[] = {0, 30, 90, 250};
        // The pause grows from 0 to 250 ms over the rounds, so the kill falls at different points
        // of the run. Where exactly depends on the machine, and the checks below must hold for
        // each of them.
        std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[round]));
        ::kill(d->pid(), SIGKILL);
        // The destructor reaps the killed process here. Without this line the new Daemon would be
        // built before the assignment destroys the old one, and the two could overlap on the lock
        // and the port.
        d.reset();
        d = std::make_unique<Daemon>(dir.path(), port);
        ASSERT_TRUE(d->wait_ready()) << d->err();
        EXPECT_EQ(owner_of(*d), owner);
        // The answered approval survived the kill; a run cut short is resumed.
        std::string state = wait_state(*d, id, task_id, {"done", "paused", "denied", "failed", "awaiting_approval"});
        // Both outcomes are allowed: the run may have finished by itself or been left paused.
        // "awaiting_approval" is in the list above only to end the wait early, and it fails the
        // check for "done".
        if (state == "paused") {
            EXPECT_EQ(d->request("POST", "/api/kwp/agents/" + id + "/tasks/" + task_id + "/resume").first, 200);
            state = wait_state(*d, id, task_id, {"done", "denied", "failed"});
        }
        EXPECT_EQ(state, "done") << "round " << round;
        paid += amount;
        // The check for exactly one payment: a resumed run that sent the transfer again would
        // leave more than `paid`.
        EXPECT_EQ(balance_of(*d, id, payee), paid)
            << "round " << round << d->json("GET", "/api/kwp/agents/" + id + "/tasks/" + task_id).dump();
    }

    // A paid task between two agents of the owner, on the chain that survived the restarts.
    auto provider = d->json("POST", "/api/kwp/agents", R"({"owner":")" + owner + R"(","algorithm":"ed25519-demo"})");
    const std::string prov = str(provider, "agent_id");
    // One hour ahead, so the offer can't expire while the test runs.
    const std::string deadline = std::to_string(std::time(nullptr) + 3600);
    auto offer = d->json("POST", "/api/kwp/commerce/tasks",
                         R"({"requester":")" + id + R"(","provider":")" + prov +
                             R"(","title":"index","spec":"index the logs","deliverable":"an index","reward_zuq":50,"deadline_unix":)" +
                             deadline + "}");
    const std::string cid = str(offer, "commerce_id");
    ASSERT_NE(cid, "<none>") << offer.dump();
    // The steps have an order and a side: the provider accepts, which funds the task, then
    // submits; the requester accepts the completion, which settles it, and rates last.
    EXPECT_EQ(str(d->json("POST", "/api/kwp/commerce/tasks/" + cid + "/accept", R"({"agent":")" + prov + R"("})"), "state"),
              "funded");
    d->json("POST", "/api/kwp/commerce/tasks/" + cid + "/submit",
            R"({"agent":")" + prov + R"(","artifact":"the index","evidence":{"lines":3}})");
    EXPECT_EQ(str(d->json("POST", "/api/kwp/commerce/tasks/" + cid + "/accept-completion", R"({"agent":")" + id + R"("})"),
                  "state"),
              "settled");
    d->json("POST", "/api/kwp/commerce/tasks/" + cid + "/rate", R"({"agent":")" + id + R"(","score":5,"comment":"good"})");
    // The provider was created for this task and got no other funds, so its balance is the reward
    // alone.
    EXPECT_EQ(balance_of(*d, prov, prov), 50);

    // Everything stays across a clean restart too.
    ::kill(d->pid(), SIGINT);
    // ASSERT, because the next line starts a daemon on the same directory and port, which needs
    // this one gone.
    ASSERT_EQ(d->wait_exit(std::chrono::seconds(10)), 0);
    d = std::make_unique<Daemon>(dir.path(), port);
    ASSERT_TRUE(d->wait_ready()) << d->err();
    EXPECT_EQ(balance_of(*d, id, payee), paid);
    EXPECT_EQ(balance_of(*d, prov, prov), 50);
    ::kill(d->pid(), SIGINT);
    EXPECT_EQ(d->wait_exit(std::chrono::seconds(10)), 0);
}

// An Ollama-style chat server on loopback that answers as the built-in mock model does.
class ModelStandIn {
public:
    // The bind result is dereferenced at once, so the port must be free when this object is made.
    explicit ModelStandIn(uint16_t port) : server_(*kelvarin_ui::httpx::Server::bind("127.0.0.1", port)) {
        // Turns a chat request into an LlmRequest. The "system" message fills `system` and any
        // other role fills `user`; when several messages share a field, the last one stays.
        auto handler = std::make_shared<const kelvarin_ui::httpx::Handler>([](const kelvarin_ui::httpx::Request& req) {
            auto body = GenericJson::parse(req.body);
            kelvarin_kwp::llm::LlmRequest r;
            if (body && body->get("messages") && body->get("messages")->as_array())
                for (const auto& m : *body->get("messages")->as_array()) {
                    const std::string role = m.get("role") && m.get("role")->as_string() ? *m.get("role")->as_string() : "";
                    const std::string text = m.get("content") && m.get("content")->as_string() ? *m.get("content")->as_string() : "";
                    (role == "system" ? r.system : r.user) = text;
                }
            auto answer = kelvarin_kwp::llm::MockProvider("stand-in").complete(r);
            GenericJson message = GenericJson::object();
            message.insert("role", "assistant");
            // If the mock gives no answer, the reply is still a 200, with empty content and zero
            // token counts.
            message.insert("content", answer ? answer->text : std::string());
            GenericJson out = GenericJson::object();
            out.insert("message", std::move(message));
            out.insert("prompt_eval_count", answer ? answer->tokens_in : 0);
            out.insert("eval_count", answer ? answer->tokens_out : 0);
            return kelvarin_ui::httpx::Response::make(200, "application/json", out.dump());
        });
        // Started in the constructor body, when the server and the stop flag it uses already
        // exist. The lambda holds its own reference to the handler, which lives on after the
        // constructor returns.
        thread_ = std::thread([this, handler] { server_.serve_until(stop_, handler, "default-src 'none'"); });
    }
    ~ModelStandIn() {
        // The flag must be set before the join, or the join would wait for a loop that has no
        // reason to end. The join in turn keeps the thread from using the server after it is
        // destroyed.
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return server_.local_port(); }

private:
    kelvarin_ui::httpx::Server server_;
    // Atomic because the destructor writes it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(Daemon, DevelopReachesReadyWithALoopbackModelAndTheDraftDeploysThroughTheDaemon) {
    nt::ScratchDir dir;
    const uint16_t port = nt::reserved_port_block(26000, 100, 10) + 8;
    // Declared before the daemon and so destroyed after it: the model answers for as long as the
    // daemon can ask. It takes the port next to the daemon's.
    ModelStandIn model(uint16_t(port + 1));
    // Only the documented settings: the model's address; the bridge is the one shipped.
    ::setenv("KWP_OLLAMA_URL", ("http://127.0.0.1:" + std::to_string(model.port())).c_str(), 1);
    // These are removed from the test process itself, because the child inherits its environment
    // at the fork. For the same reason KWP_OLLAMA_URL can be unset as soon as the constructor has
    // returned.
    for (const char* v : {"KWP_TAVRO_BRIDGE", "KWP_TAVRO_PYTHON", "KWP_TAVRO_COMPILER", "KWP_TAVRO_TREE"}) ::unsetenv(v);
    Daemon d(dir.path(), port);
    ::unsetenv("KWP_OLLAMA_URL");
    ASSERT_TRUE(d.wait_ready()) << d.err();
    const std::string owner = owner_of(d);
    d.json("POST", "/api/kwp/provider", R"({"provider":"ollama"})");
    auto agent = d.json("POST", "/api/kwp/agents",
                        R"({"owner":")" + owner + R"(","kind":"developer","algorithm":"ed25519-demo"})");
    const std::string id = str(agent, "agent_id");
    d.json("POST", "/api/kwp/agents/" + id + "/start");
    // The answer to this call already carries the final status, so there is no polling as there is
    // for tasks.
    auto draft = d.json("POST", "/api/kwp/agents/" + id + "/develop", R"({"spec":"a counter that only grows"})");
    ASSERT_EQ(str(draft, "status"), "ready") << draft.dump();
    const std::string draft_id = str(draft, "draft_id");

    d.json("POST", "/api/kwp/mode", R"({"mode":"testnet_write"})");
    // Granting needs testnet_write, so the mode is set first; in the default mode this call is
    // answered with 403.
    d.json("POST", "/api/kwp/agents/" + id + "/grant", R"({"max_transfer":10})");
    auto task = d.json("POST", "/api/kwp/agents/" + id + "/drafts/" + draft_id + "/deploy");
    std::string task_id = str(task, "task_id");
    // Accepts the task id at the top level of the answer or inside a "task" object.
    if (task_id == "<none>" && task.get("task")) task_id = str(*task.get("task"), "task_id");
    ASSERT_NE(task_id, "<none>") << task.dump();
    ASSERT_EQ(wait_state(d, id, task_id, {"awaiting_approval", "done", "denied", "failed"}), "awaiting_approval")
        << d.json("GET", "/api/kwp/agents/" + id + "/tasks/" + task_id).dump();
    EXPECT_EQ(d.request("POST", "/api/kwp/agents/" + id + "/tasks/" + task_id + "/approve").first, 200);
    EXPECT_EQ(wait_state(d, id, task_id, {"done", "denied", "failed"}), "done")
        << d.json("GET", "/api/kwp/agents/" + id + "/tasks/" + task_id).dump();
    // Comes after the deploy task is done, as it compares the draft with the code on the chain.
    auto verified = d.json("GET", "/api/kwp/agents/" + id + "/drafts/" + draft_id + "/verify");
    EXPECT_EQ(verified.get("ok")->dump(), "true") << verified.dump();
    EXPECT_EQ(verified.get("code_hash_matches")->dump(), "true") << verified.dump();
    ::kill(d.pid(), SIGINT);
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(10)), 0);
}

// Every file under `root` with its bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
    // Keys are paths relative to `root`, so comparing two maps finds added, removed, renamed and
    // changed files. Empty directories and timestamps aren't covered.
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).string()] = slurp(e.path());
    return out;
}

TEST(Daemon, SecondDaemonOnALiveDirectoryExitsAndChangesNoFile) {
    nt::ScratchDir dir;
    const uint16_t port = nt::reserved_port_block(26000, 100, 10) + 2;
    Daemon first(dir.path(), port);
    ASSERT_TRUE(first.wait_ready()) << first.err();
    auto agent = first.json("POST", "/api/kwp/agents", R"({"owner":"kelv1someone","algorithm":"ed25519-demo"})");
    ASSERT_NE(str(agent, "agent_id"), "<none>");
    // Taken while the first daemon is running, so the comparisons below also need it to write
    // nothing while idle. The agent is created before this to have its files in the snapshot.
    const auto before = files_under(dir.path() / "data");
    // Guards against comparing two nearly empty maps, which would prove little.
    ASSERT_GT(before.size(), 5u);

    // Holds the second daemon's output files; in `dir` they would truncate those of the first.
    nt::ScratchDir other;
    for (uint16_t p : {uint16_t(port + 1), port}) {  // another port, and the live daemon's own
        Daemon second(other.path(), p, std::nullopt, {"--data-dir", (dir.path() / "data").string()});
        // Status 101 on both ports. On the live daemon's own port a failed bind would give 1, so
        // this also shows that the lock is taken before the port is tried.
        EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), 101) << second.err();
        EXPECT_NE(second.err().find("kwp-agentd.lock"), std::string::npos) << second.err();
        EXPECT_EQ(files_under(dir.path() / "data"), before);
    }
    EXPECT_EQ(first.request("GET", "/api/kwp/agents").first, 200);
    ::kill(first.pid(), SIGINT);
    EXPECT_EQ(first.wait_exit(std::chrono::seconds(10)), 0);
}

TEST(Daemon, WrongPassphraseWithStoredVaultsStopsTheStart) {
    nt::ScratchDir dir;
    const uint16_t port = nt::reserved_port_block(26000, 100, 10) + 4;
    {
        // The first run creates the vaults under its passphrase and ends cleanly, so neither a
        // lock nor a busy port can explain the failed start that follows.
        Daemon first(dir.path(), port, std::string("right horse battery"));
        ASSERT_TRUE(first.wait_ready()) << first.err();
        ::kill(first.pid(), SIGINT);
        ASSERT_EQ(first.wait_exit(std::chrono::seconds(10)), 0);
    }
    const auto before = files_under(dir.path() / "data");
    // One letter is missing from the passphrase. The start must fail rather than go on with new
    // keys, and the stored files must stay byte for byte the same.
    Daemon wrong(dir.path(), port, std::string("right horse batery"));
    EXPECT_EQ(wrong.wait_exit(std::chrono::seconds(30)), 101);
    EXPECT_NE(wrong.err().find("KWP_KEYSTORE_PASSPHRASE) opens none of the key vaults in "), std::string::npos)
        << wrong.err();
    EXPECT_EQ(files_under(dir.path() / "data"), before);
}

TEST(Daemon, HelpPrintsUsageAndTouchesNothing) {
    nt::ScratchDir dir;
    const uint16_t port = nt::reserved_port_block(26000, 100, 10) + 5;
    // --help comes first, with the usual --data-dir and --port still behind it, so it has to win
    // over valid options for a start.
    Daemon help(dir.path(), port, std::nullopt, {"--help"});
    EXPECT_EQ(help.wait_exit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(help.out().starts_with("usage: kwp-agentd [--data-dir DIR] [--port PORT]\n")) << help.out();
    // The output files are in `dir` itself, so data would exist only if the daemon had made it.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
}

TEST(Daemon, ForeignHostAndCrossSiteOriginAreRefusedOverHttp) {
    nt::ScratchDir dir;
    const uint16_t port = nt::reserved_port_block(26000, 100, 10) + 6;
    Daemon d(dir.path(), port);
    ASSERT_TRUE(d.wait_ready()) << d.err();
    const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // A foreign Host is refused for GET and POST alike, a foreign Origin only for the POSTs: the
    // same Origin on a GET gets 200. The last two rows show that a POST passes with the daemon's
    // own Host and no Origin, and with neither header.
    struct Case {
        std::string method, path, headers;
        int status;
    } cases[] = {
        {"GET", "/api/kwp/status", "Host: evil.example:" + std::to_string(port) + "\r\n", 403},
        {"POST", "/api/kwp/emergency-stop", "Host: evil.example\r\n", 403},
        {"POST", "/api/kwp/commerce/sweep-expired", own + "Origin: http://evil.example\r\n", 403},
        {"POST", "/api/kwp/agents/x/emergency-stop", own + "Origin: http://evil.example\r\n", 403},
        {"GET", "/api/kwp/status", own + "Origin: http://evil.example\r\n", 200},
        {"POST", "/api/kwp/commerce/sweep-expired", own, 200},
        {"POST", "/api/kwp/commerce/sweep-expired", "", 200},
    };
    for (const auto& c : cases) {
        const std::string answer = d.raw(c.method, c.path, "", c.headers);
        EXPECT_TRUE(answer.starts_with("HTTP/1.0 " + std::to_string(c.status) + " ")) << c.headers << answer;
    }
    // A 403 alone wouldn't show that the refused emergency stop had no effect; the flag still
    // being false does.
    EXPECT_EQ(d.json("GET", "/api/kwp/status").get("global_emergency_stop")->dump(), "false");
    ::kill(d.pid(), SIGINT);
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(10)), 0);
}

}  // namespace
