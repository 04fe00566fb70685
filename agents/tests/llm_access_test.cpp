// Access modes and resolution, the operator policy, caps and ledger, and the owners' key vault.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelvarin_agents/llm_access.hpp"
#include "support/fake_http.hpp"

using namespace kelvarin_kwp::llm_access;
using kelvarin_kwp::error::KwpErrorKind;
namespace llm = kelvarin_kwp::llm;
namespace store = kelvarin_kwp::store;
namespace model = kelvarin_kwp::model;
using kwp_test::FakeHttpServer;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// SHA3-256 from Python's hashlib, an implementation independent of ours.
std::string python_sha3(std::string_view hex_input) {
    std::string cmd = "python3 -c \"import hashlib,sys;print(hashlib.sha3_256(bytes.fromhex(sys.argv[1])).hexdigest())\" " +
                      std::string(hex_input);
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {};
    char buf[128] = {};
    std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
    ::pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::shared_ptr<llm::ProviderRegistry> registry(bool with_openai, std::string openai_url = "http://127.0.0.1:9") {
    std::vector<llm::SharedProvider> list = {
        std::make_shared<const llm::MockProvider>("mock-1"),
        std::make_shared<const llm::OllamaProvider>("llama3.1", "http://127.0.0.1:9",
                                                    *kelvarin_kwp::http::Client::make(std::chrono::seconds(5)))};
    if (with_openai) list.push_back(*llm::OpenAiProvider::make("gpt-4o-mini", "sk-operator", openai_url));
    return std::make_shared<llm::ProviderRegistry>(std::move(list));
}

class Access : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kwp-access-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        agent_dir = root / "agents" / "kelv1a";
        fs::create_directories(agent_dir);
    }
    void TearDown() override { fs::remove_all(root); }

    LlmAccessManager manager(bool with_openai = false, std::string_view pass = "daemon-pass") {
        return LlmAccessManager(root, pass, registry(with_openai));
    }
    model::AgentRecord agent(std::string owner = "owner-a") {
        model::AgentRecord r;
        r.agent_id = "kelv1a";
        r.owner = std::move(owner);
        return r;
    }
    void set_mode(const LlmAccessManager& m, AccessMode mode, std::optional<std::string> model = std::nullopt,
                  std::optional<std::string> provider = std::nullopt) {
        ASSERT_TRUE(m.save_agent_config(agent_dir, {mode, std::move(provider), std::move(model)}));
    }

    fs::path root, agent_dir;
};

}  // namespace

TEST(AccessModeText, ParsesExactNamesOnly) {
    struct Case {
        std::string text;
        std::optional<AccessMode> mode;
    } cases[] = {{"inherit", AccessMode::Inherit}, {"byok", AccessMode::Byok}, {"operator", AccessMode::Operator},
                 {"local", AccessMode::Local},     {"Operator", {}},          {" byok", {}},
                 {"BYOK", {}},                     {"", {}}};
    for (const auto& c : cases) {
        auto r = parse_access_mode(c.text);
        if (c.mode) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.mode);
            EXPECT_EQ(as_str(*r), c.text);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(),
                      "invalid: unknown llm access mode: " + c.text + " (inherit|byok|operator|local)");
        }
    }
}

TEST_F(Access, AgentSettingFileIsLenientButRefusesRepeats) {
    auto m = manager();
    EXPECT_EQ(*m.agent_config(agent_dir), AgentLlmConfig{});
    struct Case {
        std::string text;
        std::optional<AgentLlmConfig> expect;
        std::string error_start;
    } cases[] = {
        {"{}", AgentLlmConfig{}, ""},
        {R"({"mode":"local","model":"m","extra":1})", AgentLlmConfig{AccessMode::Local, {}, "m"}, ""},
        {R"({"mode":"byok","provider":null})", AgentLlmConfig{AccessMode::Byok, {}, {}}, ""},
        {R"({"mode":"local","mode":"byok"})", {}, "invalid: json: duplicate field `mode`"},
        {R"({"mode":"LOCAL"})", {}, "invalid: json: unknown variant `LOCAL`"},
        {R"({"model":5})", {}, "invalid: json: invalid type: integer `5`"},
        {"{", {}, "invalid: json: "},
    };
    for (const auto& c : cases) {
        put(agent_dir / "llm.json", c.text);
        auto r = m.agent_config(agent_dir);
        if (c.expect) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.expect);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().to_string().starts_with(c.error_start)) << r.error().to_string();
        }
    }
    ASSERT_TRUE(m.save_agent_config(agent_dir, {AccessMode::Byok, std::nullopt, "gpt-x"}));
    EXPECT_EQ(slurp(agent_dir / "llm.json"), "{\n  \"mode\": \"byok\",\n  \"provider\": null,\n  \"model\": \"gpt-x\"\n}");
}

TEST_F(Access, OperatorPolicyDefaultsAndStrictReading) {
    auto m = manager();
    EXPECT_EQ(*m.operator_policy(), (OperatorPolicy{true, 50, 50000, 200000}));
    EXPECT_FALSE(fs::exists(root / "operator_policy.json"));
    ASSERT_TRUE(m.set_operator_policy({true, 0, 0, 0}));
    EXPECT_EQ(slurp(root / "operator_policy.json"),
              "{\n  \"enabled\": true,\n  \"max_calls_per_day\": 0,\n  \"max_tokens_per_day\": 0,\n"
              "  \"max_cost_micros_per_day\": 0\n}");
    EXPECT_EQ(*m.operator_policy(), (OperatorPolicy{true, 0, 0, 0}));

    put(root / "operator_policy.json",
        R"({"max_calls_per_day":1,"max_tokens_per_day":2,"max_cost_micros_per_day":3,"note":"x"})");
    auto missing = m.operator_policy();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), KwpErrorKind::Invalid);
    EXPECT_NE(missing.error().detail().find("missing field `enabled`"), std::string::npos);
    put(root / "operator_policy.json",
        R"({"enabled":false,"max_calls_per_day":1,"max_tokens_per_day":2,"max_cost_micros_per_day":3,"note":"x"})");
    EXPECT_EQ(*m.operator_policy(), (OperatorPolicy{false, 1, 2, 3}));
}

TEST_F(Access, OwnerIdRule) {
    auto m = manager();
    const std::string ok_long(128, 'a'), too_long(129, 'a');
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {{ok_long, true}, {"A-b_1", true}, {too_long, false}, {"", false},     {"a/b", false},
                 {"..", false},   {"a.b", false},  {"é", false},      {"a b", false}};
    for (const auto& c : cases) {
        auto r = m.user_dir(c.id);
        EXPECT_EQ(r.has_value(), c.ok) << c.id;
        if (c.ok) {
            EXPECT_EQ(*r, root / "users" / c.id);
        } else {
            EXPECT_EQ(r.error().to_string(), "invalid: invalid owner id: " + c.id);
        }
    }
}

TEST_F(Access, RegisterKeyEncryptsAndFingerprints) {
    auto m = manager();
    const std::string key(51, 'k');
    auto nope = m.register_key("owner-a", "ollama", key);
    ASSERT_FALSE(nope);
    EXPECT_EQ(nope.error().to_string(), "not enabled: BYOK is implemented for provider 'openai' (got 'ollama')");
    EXPECT_EQ(m.register_key("owner-a", "OpenAI", key).error().kind(), KwpErrorKind::NotEnabled);
    EXPECT_EQ(m.register_key("owner-a", "openai", "   ").error().to_string(), "invalid: api key must not be empty");
    EXPECT_FALSE(fs::exists(root / "users"));
    EXPECT_EQ(m.register_key("a.b", "openai", key).error().to_string(), "invalid: invalid owner id: a.b");

    auto fp1 = m.register_key("owner-a", "openai", key);
    ASSERT_TRUE(fp1) << fp1.error().to_string();
    auto first = *m.load_byok("owner-a");
    auto fp2 = m.register_key("owner-a", "openai", key);
    ASSERT_TRUE(fp2);
    EXPECT_EQ(*fp1, *fp2);
    auto second = *m.load_byok("owner-a");
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(second.owner, "owner-a");
    EXPECT_NE(first.entries[0].salt_hex, second.entries[0].salt_hex);
    EXPECT_NE(first.entries[0].nonce_hex, second.entries[0].nonce_hex);
    EXPECT_EQ(second.entries[0].salt_hex.size(), 32u);
    EXPECT_EQ(second.entries[0].nonce_hex.size(), 24u);
    EXPECT_EQ(second.entries[0].ciphertext_hex.size(), 134u);

    const fs::path file = root / "users/owner-a/llm_keys.json";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = slurp(file);
    EXPECT_EQ(text.find(key), std::string::npos);  // never in the clear
    EXPECT_TRUE(text.starts_with("{\n  \"owner\": \"owner-a\",\n  \"entries\": [\n    {\n      \"provider\": \"openai\",\n"));

    // The fingerprint is the tagged SHA3-256 of the key alone: same for every owner and passphrase.
    auto other = manager(false, "another-pass");
    EXPECT_EQ(*other.register_key("owner-b", "openai", key), *fp1);
    const std::string tag_hex = "6b77702d62796f6b2d66696e6765727072696e742d763100";  // "kwp-byok-fingerprint-v1\0"
    std::string key_hex;
    for (char c : key) key_hex += "6b", (void)c;
    const std::string reference = python_sha3(tag_hex + key_hex);
    if (!reference.empty()) {
        EXPECT_EQ(*fp1, reference);
    }
    EXPECT_EQ(*m.key_fingerprint("owner-a", "openai"), std::optional<std::string>(*fp1));
}

TEST_F(Access, VaultOwnershipAndRemoval) {
    auto m = manager();
    EXPECT_EQ(*m.remove_key("owner-a", "openai"), false);
    EXPECT_FALSE(fs::exists(root / "users/owner-a"));

    put(root / "users/owner-b/llm_keys.json", R"({"owner":"owner-a","entries":[]})");
    EXPECT_EQ(m.load_byok("owner-b").error().to_string(), "denied: byok vault owner mismatch");
    EXPECT_EQ(m.register_key("owner-b", "openai", "sk-1").error().to_string(), "denied: byok vault owner mismatch");
    EXPECT_EQ(m.remove_key("owner-b", "openai").error().kind(), KwpErrorKind::Denied);

    put(root / "users/owner-c/llm_keys.json", R"({"owner":"","entries":[]})");
    ASSERT_TRUE(m.register_key("owner-c", "openai", "sk-1"));
    EXPECT_EQ(m.load_byok("owner-c")->owner, "owner-c");
    EXPECT_EQ(*m.remove_key("owner-c", "openai"), true);
    EXPECT_EQ(*m.remove_key("owner-c", "openai"), false);
    EXPECT_TRUE(m.load_byok("owner-c")->entries.empty());

    put(root / "users/owner-d/llm_keys.json", R"({"owner":"owner-d"})");
    auto broken = m.remove_key("owner-d", "openai");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().to_string().find("missing field `entries`"), std::string::npos);
}

TEST_F(Access, ResolvesInheritOperatorAndLocal) {
    auto m = manager();
    auto r = m.resolve(agent_dir, agent());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mode, AccessMode::Inherit);
    EXPECT_EQ(r->provider->name(), "mock");
    EXPECT_EQ(r->owner, "owner-a");
    set_mode(m, AccessMode::Inherit, "other-model");
    EXPECT_EQ(m.resolve(agent_dir, agent())->provider->model(), "mock-1");

    set_mode(m, AccessMode::Operator);
    EXPECT_EQ(m.resolve(agent_dir, agent()).error().to_string(),
              "not enabled: operator-provided API is unavailable (no operator key configured on this daemon)");
    auto with_key = manager(true);
    ASSERT_TRUE(with_key.set_operator_policy({false, 50, 50000, 200000}));
    EXPECT_EQ(with_key.resolve(agent_dir, agent()).error().to_string(),
              "not enabled: operator-provided API is disabled by the operator policy");
    ASSERT_TRUE(with_key.set_operator_policy({true, 50, 50000, 200000}));
    auto op = with_key.resolve(agent_dir, agent());
    ASSERT_TRUE(op);
    EXPECT_EQ(op->mode, AccessMode::Operator);
    EXPECT_EQ(op->provider, with_key.registry()->get("openai"));
    set_mode(m, AccessMode::Operator, "gpt-4.1-nano");
    EXPECT_EQ(with_key.resolve(agent_dir, agent())->provider->model(), "gpt-4.1-nano");

    set_mode(m, AccessMode::Local, "llama3.1");
    EXPECT_EQ(m.resolve(agent_dir, agent())->provider, m.registry()->get("ollama"));
    set_mode(m, AccessMode::Local, "qwen");
    auto local = m.resolve(agent_dir, agent());
    EXPECT_NE(local->provider, m.registry()->get("ollama"));
    EXPECT_EQ(local->provider->model(), "qwen");
    EXPECT_EQ(local->provider->name(), "ollama");

    LlmAccessManager bare(root, "p", std::make_shared<llm::ProviderRegistry>(std::vector<llm::SharedProvider>{
                                         std::make_shared<const llm::MockProvider>("mock-1")}));
    EXPECT_EQ(bare.resolve(agent_dir, agent()).error().to_string(),
              "not enabled: local llm provider (ollama) is not registered");

    put(agent_dir / "llm.json", "{\"mode\":");
    EXPECT_EQ(m.resolve(agent_dir, agent()).error().kind(), KwpErrorKind::Invalid);
}

TEST_F(Access, ResolvesByokWithTheOwnersKey) {
    FakeHttpServer server({FakeHttpServer::json_reply(200, "OK", R"({"choices":[{"message":{"content":"hi"}}]})")});
    ::setenv("KWP_OPENAI_BASE_URL", server.url().c_str(), 1);
    ::unsetenv("KWP_LLM_MODEL");
    auto m = manager();
    set_mode(m, AccessMode::Byok, std::nullopt, "OpenAI");
    EXPECT_EQ(m.resolve(agent_dir, agent()).error().to_string(),
              "not enabled: BYOK is implemented for provider 'openai' (got 'OpenAI')");
    set_mode(m, AccessMode::Byok);
    EXPECT_EQ(m.resolve(agent_dir, agent()).error().to_string(),
              "not found: no BYOK key registered for owner owner-a / provider openai");
    EXPECT_EQ(m.resolve(agent_dir, agent("bad/owner")).error().kind(), KwpErrorKind::Invalid);

    ASSERT_TRUE(m.register_key("owner-a", "openai", "sk-owner-a-secret"));
    auto r = m.resolve(agent_dir, agent());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->mode, AccessMode::Byok);
    EXPECT_EQ(r->provider->name(), "openai");
    EXPECT_EQ(r->provider->model(), "gpt-4o-mini");
    auto reply = r->provider->complete({"s", "u"});
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_NE(server.seen().at(0).head.find("Authorization: Bearer sk-owner-a-secret\r\n"), std::string::npos);

    ::setenv("KWP_LLM_MODEL", "gpt-5-nano", 1);
    EXPECT_EQ(m.resolve(agent_dir, agent())->provider->model(), "gpt-5-nano");
    set_mode(m, AccessMode::Byok, "my-model");
    EXPECT_EQ(m.resolve(agent_dir, agent())->provider->model(), "my-model");
    ::unsetenv("KWP_LLM_MODEL");
    ::unsetenv("KWP_OPENAI_BASE_URL");

    const std::string denied =
        "denied: byok key decryption failed (wrong passphrase, corrupt vault, or key registered to a different owner)";
    EXPECT_EQ(manager(false, "restarted-with-other").resolve(agent_dir, agent()).error().to_string(), denied);
    // An entry copied into another owner's vault does not open there.
    std::string text = slurp(root / "users/owner-a/llm_keys.json");
    text.replace(text.find("owner-a"), 7, "owner-z");
    put(root / "users/owner-z/llm_keys.json", text);
    EXPECT_EQ(m.resolve(agent_dir, agent("owner-z")).error().to_string(), denied);

    struct Case {
        std::string field, value, error;
    } corrupt[] = {{"salt_hex", "zz", "invalid: bad byok salt"},
                   {"nonce_hex", "00", "invalid: bad byok nonce"},
                   {"ciphertext_hex", "x", "invalid: bad byok ciphertext"}};
    for (const auto& c : corrupt) {
        auto file = *m.load_byok("owner-a");
        if (c.field == "salt_hex") file.entries[0].salt_hex = c.value;
        if (c.field == "nonce_hex") file.entries[0].nonce_hex = c.value;
        if (c.field == "ciphertext_hex") file.entries[0].ciphertext_hex = c.value;
        ASSERT_TRUE(m.save_byok("owner-a", file));
        EXPECT_EQ(m.resolve(agent_dir, agent()).error().to_string(), c.error);
        ASSERT_TRUE(m.register_key("owner-a", "openai", "sk-owner-a-secret"));
    }
}

TEST_F(Access, OperatorCapsAndLedger) {
    auto m = manager(true);
    ResolvedLlm op{m.registry()->get("openai"), AccessMode::Operator, "owner-a"};
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(m.precheck(op)) << i;
        ASSERT_TRUE(m.charge(op, {10, 5, 3}));
    }
    auto refused = m.precheck(op);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "llm budget exceeded: daily LLM call cap reached (50/50)");
    auto u = *m.operator_usage("owner-a");
    EXPECT_EQ(u, (store::UsageCounters{model::now_unix() / 86400, 50, 500, 250, 150, 0}));
    // Another owner has a ledger of its own.
    ResolvedLlm other{op.provider, AccessMode::Operator, "owner-b"};
    EXPECT_TRUE(m.precheck(other));

    // Yesterday's ledger counts as nothing today.
    put(root / "users/owner-a/operator_usage.json",
        "{\"day\":" + std::to_string(model::now_unix() / 86400 - 1) +
            ",\"llm_calls\":50,\"llm_tokens_in\":1,\"llm_tokens_out\":1,\"llm_cost_micros\":1,\"zuq_spent\":7}");
    EXPECT_TRUE(m.precheck(op));
    ASSERT_TRUE(m.charge(op, {1, 1, 1}));
    EXPECT_EQ(m.operator_usage("owner-a")->llm_calls, 1u);
    EXPECT_EQ(m.operator_usage("owner-a")->zuq_spent, 0);

    ASSERT_TRUE(m.set_operator_policy({true, 0, 1000, 1000}));
    EXPECT_EQ(m.precheck(op).error().to_string(), "llm budget exceeded: daily LLM call cap reached (1/0)");
    ASSERT_TRUE(m.set_operator_policy({true, 100, 1000, 1000}));
    ASSERT_TRUE(m.charge(op, {997, 0, 0}));  // 999 tokens booked
    EXPECT_TRUE(m.precheck(op));
    ASSERT_TRUE(m.charge(op, {50000, 50000, 0}));
    EXPECT_EQ(m.precheck(op).error().to_string(), "llm budget exceeded: daily LLM token cap reached");
    ASSERT_TRUE(m.set_operator_policy({false, 100, 1000, 1000}));
    EXPECT_EQ(m.precheck(op).error().to_string(), "not enabled: operator-provided API is disabled");

    // Other modes are neither checked nor charged, whatever the files hold.
    put(root / "operator_policy.json", "broken");
    for (AccessMode mode : {AccessMode::Inherit, AccessMode::Byok, AccessMode::Local}) {
        ResolvedLlm r{op.provider, mode, "bad/owner"};
        EXPECT_TRUE(m.precheck(r));
        EXPECT_TRUE(m.charge(r, {1, 1, 1}));
    }
    EXPECT_EQ(m.precheck(op).error().kind(), KwpErrorKind::Invalid);
    EXPECT_EQ(m.charge({op.provider, AccessMode::Operator, "bad/owner"}, {}).error().to_string(),
              "invalid: invalid owner id: bad/owner");
}

TEST_F(Access, ConcurrentChargesOfOneOwnerAreAllKept) {
    auto m = manager(true);
    ResolvedLlm op{m.registry()->get("openai"), AccessMode::Operator, "owner-a"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) ASSERT_TRUE(m.charge(op, {1, 2, 3}));
        });
    for (auto& t : threads) t.join();
    auto u = *m.operator_usage("owner-a");
    EXPECT_EQ(u.llm_calls, 80u);
    EXPECT_EQ(u.llm_cost_micros, 240u);
}

TEST_F(Access, UserAccessView) {
    auto m = manager(false);
    auto v = m.user_access_view("owner-a");
    ASSERT_TRUE(v) << v.error().to_string();
    const std::string day = std::to_string(model::now_unix() / 86400);
    EXPECT_EQ(v->dump(),
              R"x({"owner":"owner-a","default_mode":"byok or local (operator API is opt-in and capped)",)x"
              R"("byok":{"openai":{"registered":false,"fingerprint":null}},"operator":{"enabled":true,)"
              R"("available_on_this_daemon":false,"policy":{"max_calls_per_day":50,"max_tokens_per_day":50000,)"
              R"("max_cost_micros_per_day":200000},"usage_today":{"day":)" +
                  day +
                  R"(,"llm_calls":0,"llm_tokens_in":0,"llm_tokens_out":0,"llm_cost_micros":0,"zuq_spent":0}},)"
                  R"("local":{"available":true,"provider":"ollama"}})");
    EXPECT_FALSE(fs::exists(root / "users"));

    auto fp = m.register_key("owner-a", "openai", "sk-1");
    ASSERT_TRUE(m.set_operator_policy({false, 1, 2, 3}));
    auto with_key = manager(true);
    auto v2 = *with_key.user_access_view("owner-a");
    EXPECT_EQ(v2.get("byok")->get("openai")->get("fingerprint")->dump(), "\"" + *fp + "\"");
    EXPECT_EQ(v2.get("operator")->get("enabled")->dump(), "false");
    EXPECT_EQ(v2.get("operator")->get("available_on_this_daemon")->dump(), "true");
    EXPECT_EQ(v2.get("operator")->get("policy")->dump(),
              R"({"max_calls_per_day":1,"max_tokens_per_day":2,"max_cost_micros_per_day":3})");
    EXPECT_EQ(m.user_access_view("a.b").error().to_string(), "invalid: invalid owner id: a.b");
}
