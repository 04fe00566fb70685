#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kelvarin_core/store.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace st = kelvarin_core::store;
using kelvarin_core::Result;
using kelvarin_core::json::Json;
using kelvarin_fixture::TempDir;

namespace {

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Stands in for whole-chain verification and counts its calls.
struct Verifier {
    int calls = 0;
    std::string refusal;  // empty: accept
    st::ChainVerifier fn() {
        return [this](const Json&) -> Result<void> {
            ++calls;
            if (refusal.empty()) return {};
            return kelvarin_core::err(refusal);
        };
    }
};

struct NodeDir : ::testing::Test {
    TempDir dir;
    Verifier verifier;
    Json chain = kelvarin_fixture::make_chain(8);

    std::filesystem::path chain_file() const { return dir / "chain.json"; }
    std::filesystem::path store_file() const { return dir / "chain.kv.sqlite3"; }

    Result<st::NodeChain> open() { return st::open_node_chain(dir.path(), verifier.fn()); }
    // Starts the node once from `chain` and appends `blocks` blocks the way the node does.
    void run_node(int blocks) {
        ASSERT_TRUE(st::save_json_atomic(chain_file(), chain, false).has_value());
        auto node = open();
        ASSERT_TRUE(node.has_value()) << node.error().message;
        for (int i = 0; i < blocks; ++i) {
            auto step = kelvarin_fixture::extend(chain);
            ASSERT_TRUE(node->store.append_block(step.block, step.prev_state, step.new_state).has_value());
        }
    }
    Json stored_chain() {
        auto store = st::NodeStore::open(store_file());
        auto loaded = st::load_kv_conn(store->connection());
        EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
        return loaded ? *loaded : Json();
    }
    std::optional<Json> recorded_fingerprint() {
        auto store = st::NodeStore::open(store_file());
        return *store->meta_get("chain_json_sha3");
    }
};

}  // namespace

TEST_F(NodeDir, first_start_imports_chain_json_and_rewrites_it_canonically) {
    write_text(chain_file(), "{\n  \"pretty\": true,\n" + chain.canonical().substr(1));
    Json with_pretty = chain;
    with_pretty.set("pretty", Json(true));
    auto node = open();
    ASSERT_TRUE(node.has_value()) << node.error().message;
    EXPECT_EQ(node->chain, with_pretty);
    EXPECT_EQ(verifier.calls, 0);

    EXPECT_EQ(file_text(chain_file()), with_pretty.canonical());
    EXPECT_EQ(recorded_fingerprint(), Json(*st::chain_json_fingerprint(dir.path())));
    struct stat sb;
    ASSERT_EQ(::stat(chain_file().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
}

TEST_F(NodeDir, nothing_to_open_fails_without_creating_a_store) {
    const std::string want = "cannot read " + chain_file().string() + ": No such file or directory";
    auto node = open();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message, want);
    auto read = st::load_chain_dir(dir.path());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, want);
    EXPECT_FALSE(std::filesystem::exists(store_file()));
}

TEST_F(NodeDir, restart_uses_the_store_and_restores_a_missing_chain_json) {
    run_node(5);
    std::filesystem::remove(chain_file());
    auto read = st::load_chain_dir(dir.path());
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, chain);

    auto node = open();
    ASSERT_TRUE(node.has_value()) << node.error().message;
    EXPECT_EQ(node->chain, chain);
    EXPECT_EQ(file_text(chain_file()), chain.canonical());
    EXPECT_EQ(recorded_fingerprint(), Json(*st::chain_json_fingerprint(dir.path())));
    EXPECT_EQ(verifier.calls, 0);
}

TEST_F(NodeDir, replaced_chain_json_of_same_genesis_is_verified_then_imported) {
    run_node(3);
    Json longer = chain;
    for (int i = 0; i < 4; ++i) kelvarin_fixture::extend(longer);
    write_text(chain_file(), longer.canonical() + "\n");

    auto read = st::load_chain_dir(dir.path());  // readers take the file, importing nothing
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, longer);
    EXPECT_EQ(stored_chain(), chain);

    auto node = open();
    ASSERT_TRUE(node.has_value()) << node.error().message;
    EXPECT_EQ(verifier.calls, 1);
    EXPECT_EQ(node->chain, longer);
    node = std::unexpected(kelvarin_core::Reject("closed"));
    EXPECT_EQ(stored_chain(), longer);
    EXPECT_EQ(file_text(chain_file()), longer.canonical());
    EXPECT_EQ(recorded_fingerprint(), Json(*st::chain_json_fingerprint(dir.path())));
}

TEST_F(NodeDir, replaced_chain_json_that_fails_verification_leaves_the_store) {
    run_node(3);
    Json forged = chain;
    forged.get_mut("state")->get_mut("balances")->set(kelvarin_fixture::address(0), Json(1'000'000'000));
    const std::string forged_text = forged.canonical();
    write_text(chain_file(), forged_text);
    const auto fingerprint_before = recorded_fingerprint();

    verifier.refusal = "final state mismatch";
    auto node = open();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message,
              "chain.json failed verification; refusing to re-import over the KV store: final state mismatch");
    EXPECT_EQ(stored_chain(), chain);
    EXPECT_EQ(recorded_fingerprint(), fingerprint_before);
    EXPECT_EQ(file_text(chain_file()), forged_text);

    // Once the operator puts back a sound file, the node starts again.
    verifier.refusal.clear();
    ASSERT_TRUE(st::save_json_atomic(chain_file(), chain, false).has_value());
    node = open();
    ASSERT_TRUE(node.has_value()) << node.error().message;
    EXPECT_EQ(node->chain, chain);
}

TEST_F(NodeDir, replaced_chain_json_of_another_genesis_is_refused) {
    run_node(2);
    Json other = kelvarin_fixture::make_chain(8, "other");
    ASSERT_TRUE(st::save_json_atomic(chain_file(), other, false).has_value());

    auto node = open();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message,
              "chain.json belongs to a different genesis; refusing to re-import over the KV store.");
    EXPECT_EQ(verifier.calls, 0);
    EXPECT_EQ(stored_chain(), chain);
    auto read = st::load_chain_dir(dir.path());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, other);
}

TEST_F(NodeDir, unrecorded_fingerprint_means_the_store_wins) {
    run_node(2);
    const char* cases[] = {"UPDATE meta SET value=CAST('42' AS BLOB) WHERE key='chain_json_sha3'",
                           "DELETE FROM meta WHERE key='chain_json_sha3'"};
    for (const char* sql : cases) {
        {
            auto store = st::NodeStore::open(store_file());
            ASSERT_EQ(sqlite3_exec(store->connection(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
        }
        ASSERT_TRUE(st::save_json_atomic(chain_file(), kelvarin_fixture::make_chain(8, "other"), false).has_value());
        auto read = st::load_chain_dir(dir.path());
        ASSERT_TRUE(read.has_value()) << sql;
        EXPECT_EQ(*read, chain) << sql;
        auto node = open();
        ASSERT_TRUE(node.has_value()) << sql << node.error().message;
        EXPECT_EQ(node->chain, chain) << sql;
        EXPECT_EQ(file_text(chain_file()), chain.canonical());
    }
}

TEST_F(NodeDir, failed_first_import_leaves_no_store_behind) {
    Json twice = chain;
    kelvarin_fixture::extend(twice);
    auto& blocks = *twice.get_mut("blocks")->as_list_mut();
    blocks.push_back(blocks.back());
    ASSERT_TRUE(st::save_json_atomic(chain_file(), twice, false).has_value());

    auto node = open();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message.rfind("KV import failed: ", 0), 0u) << node.error().message;
    EXPECT_FALSE(std::filesystem::exists(store_file()));

    // A corrected file is imported on the next start rather than an empty store being refused.
    ASSERT_TRUE(st::save_json_atomic(chain_file(), chain, false).has_value());
    node = open();
    ASSERT_TRUE(node.has_value()) << node.error().message;
    EXPECT_EQ(node->chain, chain);
}

TEST_F(NodeDir, read_only_load_of_a_damaged_store_changes_nothing) {
    run_node(3);
    {
        auto store = st::NodeStore::open(store_file());
        ASSERT_EQ(sqlite3_exec(store->connection(), "UPDATE heights SET state_root='x' WHERE height=3", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
    }
    auto read = st::load_chain_dir(dir.path());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "stored tip state root mismatch (block table)");
    auto node = open();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message, "stored tip state root mismatch (block table)");
}

namespace {

// A chain that shares the first `keep` blocks of `base` and then goes its own way.
Json diverging(const Json& base, size_t keep, int extra) {
    Json fork = base;
    auto& blocks = *fork.get_mut("blocks")->as_list_mut();
    blocks.resize(keep);
    // The state after block `keep` is rebuilt by replaying the fixture's state steps.
    Json state = *kelvarin_fixture::make_chain(8).get("state");
    for (size_t h = 1; h <= keep; ++h) state = kelvarin_fixture::next_state(state, kelvarin_core::json::i128(h));
    fork.set("state", state);
    for (int i = 0; i < extra; ++i) kelvarin_fixture::extend(fork, 5);
    return fork;
}

}  // namespace

// A changed "chain.json" replaces the stored chain only when it keeps every stored block.
TEST(ChainReconcile, reconciliation_table) {
    const Json genesis_only = kelvarin_fixture::make_chain(8);
    Json stored = genesis_only;
    for (int i = 0; i < 5; ++i) kelvarin_fixture::extend(stored);
    Json prefix = genesis_only;
    for (int i = 0; i < 3; ++i) kelvarin_fixture::extend(prefix);
    Json longer = stored;
    for (int i = 0; i < 2; ++i) kelvarin_fixture::extend(longer);
    Json tampered = longer;
    tampered.get_mut("blocks")->as_list_mut()->back().set("tx_root", std::string(64, 'f'));
    const std::string hint = "); refusing to start (set ZAVELO_FORCE_CHAIN_JSON=1 to replace the store with it)";
    struct Case {
        std::string name;
        Json file;
        bool force = false;
        std::string verifier_refusal;
        std::string refusal;  // empty: the file's chain is imported
    };
    const Case cases[] = {
        {"prefix (older valid file)", prefix, false, "",
         "chain.json (height 3) does not extend the stored chain (height 5" + hint},
        {"diverging", diverging(stored, 3, 3), false, "",
         "chain.json (height 6) does not extend the stored chain (height 5" + hint},
        {"longer", longer, false, "", ""},
        {"tampered", tampered, false, "block hash mismatch",
         "chain.json failed verification; refusing to re-import over the KV store: block hash mismatch"},
        {"other genesis", kelvarin_fixture::make_chain(8, "other"), false, "",
         "chain.json belongs to a different genesis; refusing to re-import over the KV store."},
        {"prefix forced by the operator", prefix, true, "", ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Verifier verifier;
        {
            Json chain = genesis_only;
            ASSERT_TRUE(st::save_json_atomic(dir / "chain.json", chain, false).has_value());
            auto node = st::open_node_chain(dir.path(), verifier.fn());
            ASSERT_TRUE(node.has_value()) << node.error().message;
            for (int i = 0; i < 5; ++i) {
                auto step = kelvarin_fixture::extend(chain);
                ASSERT_TRUE(node->store.append_block(step.block, step.prev_state, step.new_state).has_value());
            }
        }
        ASSERT_TRUE(st::save_json_atomic(dir / "chain.json", c.file, false).has_value());
        verifier.refusal = c.verifier_refusal;
        st::OpenOptions options;
        options.force_chain_json = c.force;
        auto node = st::open_node_chain(dir.path(), verifier.fn(), options);
        if (c.refusal.empty()) {
            ASSERT_TRUE(node.has_value()) << c.name << ": " << node.error().message;
            EXPECT_EQ(node->chain, c.file) << c.name;
            continue;
        }
        ASSERT_FALSE(node.has_value()) << c.name;
        EXPECT_EQ(node.error().message, c.refusal) << c.name;
        // The store still holds every block it had.
        auto store = st::NodeStore::open(dir / "chain.kv.sqlite3");
        auto kept = st::load_kv_conn(store->connection());
        ASSERT_TRUE(kept.has_value()) << c.name;
        EXPECT_EQ(*kept, stored) << c.name;
    }
}

// Readers other than the node (dashboard, explorer, verify-chain) load the chain while the node
// appends: every load sees one consistent snapshot.
TEST_F(NodeDir, read_only_loads_succeed_while_the_node_appends) {
    run_node(2);
    auto node = open();
    ASSERT_TRUE(node.has_value()) << node.error().message;
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::string writer_error;
    std::thread writer([&] {
        Json c = chain;
        while (!stop.load()) {
            auto step = kelvarin_fixture::extend(c, 40);
            auto r = node->store.append_block(step.block, step.prev_state, step.new_state);
            if (!r) {
                writer_error = r.error().message;
                return;
            }
            ++appended;
        }
    });
    int loaded = 0;
    std::string first_failure;
    for (int i = 0; i < 300; ++i) {
        auto read = st::load_chain_dir(dir.path());
        if (read) ++loaded;
        else if (first_failure.empty()) first_failure = read.error().message;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(writer_error, "");
    EXPECT_GT(appended.load(), 10);
    EXPECT_EQ(loaded, 300) << first_failure;
}
