// Chain source choice and the index refresh over node directories.
#include <gtest/gtest.h>

#include <fstream>

#include <sqlite3.h>

#include "kelvarin_explorer/service.hpp"
#include "support/fixture.hpp"
#include "support/temp_dir.hpp"

using namespace explorer_test;
namespace ex = kelvarin_explorer;
namespace js = kelvarin_ui::jsutil;
using kelvarin_fixture::TempDir;

namespace {
// Opens the service on one fixed index path in tmp, so a second call with the same tmp reopens the
// same index. It does not refresh; the caller must do that before expecting new data.
std::shared_ptr<ex::Service> open(const TempDir& tmp, const std::filesystem::path& home) {
    auto svc = ex::Service::open(tmp / "index.sqlite3", ex::ChainSource::discover(home));
    EXPECT_TRUE(svc.has_value());
    return *svc;
}
// Reads the total of a list route, which counts all matches and not just the items on one page. A
// failed call gives -1, so it cannot pass for an empty table.
int64_t count(const ex::Service& s, const std::string& table_route) {
    auto v = s.api(table_route, {});
    return v ? int64_t(*v->get("total")->as_u64()) : -1;
}
}  // namespace

TEST(ChooseHead, most_reported_then_highest_then_last_met) {
    using T = ex::Tip;
    // B is reported twice against once for A, so the count alone decides.
    EXPECT_EQ(ex::choose_head({T{5, "A", 0}, T{6, "B", 1}, T{6, "B", 2}}).second, "B");
    // Both are reported once, so the greater height, 6, wins.
    EXPECT_EQ(ex::choose_head({T{5, "A", 0}, T{6, "B", 1}}).second, "B");
    // Count and height are equal here, and the tip met last wins.
    EXPECT_EQ(ex::choose_head({T{6, "A", 0}, T{6, "B", 1}}).second, "B");
    // Two reports at height 7 beat a single one at 9: agreement comes before height.
    EXPECT_EQ(ex::choose_head({T{7, "A", 0}, T{7, "A", 1}, T{9, "B", 2}}).second, "A");
}

TEST(ChainSource, discovers_node_directories_in_path_order) {
    TempDir tmp;
    // The directories are made out of order, so the sorted result below cannot come from the order
    // of creation.
    for (const char* n : {"node2", "node10", "node"}) {
        std::filesystem::create_directories(tmp / n);
        std::ofstream(tmp / n / "chain.json") << "{}";
    }
    // It has a chain file but is still left out, because the match on the directory name is
    // case-sensitive.
    std::filesystem::create_directories(tmp / "Node1");
    std::ofstream(tmp / "Node1" / "chain.json") << "{}";
    std::filesystem::create_directories(tmp / "node3");  // neither chain file
    auto src = ex::ChainSource::discover(tmp.path());
    EXPECT_EQ(src->mode(), "network");
    std::vector<std::string> names;
    for (const auto& d : src->node_dirs()) names.push_back(d.filename().string());
    // Paths are compared as text, not by number, so node10 comes before node2. Node positions such
    // as source_index follow this order.
    EXPECT_EQ(names, (std::vector<std::string>{"node", "node10", "node2"}));
    // A missing directory is not an error at this point; it is treated as a single node whose
    // store may appear later.
    EXPECT_EQ(ex::ChainSource::discover(tmp / "missing")->mode(), "single");
}

TEST(ChainSource, network_home_serves_the_majority_head_and_names_failing_nodes) {
    TempDir tmp;
    NodeDir n0(tmp / "node0"), n1(tmp / "node1"), n2(tmp / "node2");
    n0.add_blocks(5);
    n1.add_blocks(6);
    n2.add_blocks(6);
    auto src = ex::ChainSource::discover(tmp.path());
    auto chain = src->read();
    ASSERT_TRUE(chain.has_value());
    // Two nodes stand at 6 and one at 5, so node0 is outvoted.
    EXPECT_EQ(ex::head_of(**chain).first, 6);
    // Both node1 and node2 have the winning height, and the first of them is named as the source.
    EXPECT_EQ(src->source_index(), 1);
    // Nothing changed on disk: the same shared chain comes back.
    EXPECT_EQ(src->read()->get(), chain->get());

    TempDir bad;
    for (const char* n : {"node0", "node1"}) {
        std::filesystem::create_directories(bad / n);
        // The store file exists, so the directories count as nodes, but reading them fails.
        std::ofstream(bad / n / "chain.kv.sqlite3") << "not a database";
    }
    auto none = ex::ChainSource::discover(bad.path())->read();
    ASSERT_FALSE(none.has_value());
    // The failure names each node with the kind of its error, in path order, so an operator can
    // see which stores to repair.
    EXPECT_EQ(none.error(), ex::Fail::api(503, "no readable node snapshot in network home (node0: ValueError, node1: ValueError)"));
}

TEST(ChainSource, store_less_node_falls_back_to_chain_json) {
    TempDir tmp;
    NodeDir n0(tmp / "node0");
    n0.add_blocks(3);
    n0.write_chain_json();
    // The -wal and -shm files belong to the SQLite store, and the write-ahead log may hold
    // committed data. All three go, so that chain.json is the only source left.
    std::filesystem::remove(tmp / "node0" / "chain.kv.sqlite3");
    std::filesystem::remove(tmp / "node0" / "chain.kv.sqlite3-wal");
    std::filesystem::remove(tmp / "node0" / "chain.kv.sqlite3-shm");
    auto chain = ex::ChainSource::discover(tmp.path())->read();
    ASSERT_TRUE(chain.has_value());
    // A chain read from JSON arrives as the Full alternative of the block sequence; the head below
    // must still match the node's own tip.
    EXPECT_TRUE(std::holds_alternative<ex::BlockSeq::Full>((*chain)->blocks.seq));
    EXPECT_EQ(ex::head_of(**chain), std::make_pair(ex::i128(3), n0.tip_hash()));
}

TEST(Refresh, grows_incrementally_and_rebuilds_when_the_chain_is_replaced) {
    TempDir tmp;
    // Held by pointer so that the node can be destroyed halfway, before its directory is removed.
    auto node = std::make_unique<NodeDir>(tmp / "home");
    node->add_blocks(3);
    auto svc = open(tmp, tmp / "home");
    ASSERT_TRUE(svc->refresh().has_value());
    EXPECT_EQ(svc->indexed_height(), 3);
    EXPECT_EQ(svc->meta_get("tip_hash"), node->tip_hash());
    // The fixture puts two transactions in a block unless told otherwise: 3 blocks give 6.
    EXPECT_EQ(count(*svc, "/api/txs"), 6);
    node->add_blocks(2);
    ASSERT_TRUE(svc->refresh().has_value());
    EXPECT_EQ(svc->indexed_height(), 5);
    EXPECT_EQ(count(*svc, "/api/blocks"), 5);
    // Now 5 blocks give 10. A pass that added the first three again would count more.
    EXPECT_EQ(count(*svc, "/api/txs"), 10);

    // A different chain (new genesis, shorter) in the same place: the index is rebuilt.
    node.reset();
    std::filesystem::remove_all(tmp / "home");
    NodeDir other(tmp / "home", "other");
    // One transaction in each of two blocks, so the totals below differ from those of the old
    // chain.
    other.add_blocks(2, 1);
    ASSERT_TRUE(svc->refresh().has_value());
    // The height falls from 5 to 2, and the totals of 2 show that no rows of the replaced chain
    // remain.
    EXPECT_EQ(svc->indexed_height(), 2);
    EXPECT_EQ(count(*svc, "/api/blocks"), 2);
    EXPECT_EQ(count(*svc, "/api/txs"), 2);
    // The stored genesis hash must follow the new chain, or the index would describe one chain and
    // name another.
    EXPECT_EQ(svc->meta_get("genesis_hash"), *other.chain().get("genesis")->get("hash")->as_str());

    // A restart over the same file resumes at the stored height.
    auto again = open(tmp, tmp / "home");
    // No refresh is called on this second service, so the height can only come from the index
    // file.
    EXPECT_EQ(again->indexed_height(), 2);
}

TEST(Refresh, source_failure_sets_last_error_and_keeps_the_index) {
    TempDir tmp;
    // The home exists but holds no chain store, so opening succeeds and only the refresh fails.
    std::filesystem::create_directories(tmp / "home");
    auto svc = open(tmp, tmp / "home");
    auto r = svc->refresh();
    ASSERT_FALSE(r.has_value());
    // The returned error wraps the cause in a prefix, while last_error keeps the bare cause.
    EXPECT_EQ(r.error(), ex::Fail::api(503, "chain source unavailable: ValueError: chain store unavailable"));
    EXPECT_EQ(svc->last_error(), "ValueError: chain store unavailable");
    EXPECT_FALSE(svc->snapshot_loaded());
    // The node appears after its source was discovered. The same service must pick it up without
    // being reopened, and the pass that succeeds clears the error.
    NodeDir node(tmp / "home");
    node.add_blocks(1);
    ASSERT_TRUE(svc->refresh().has_value());
    EXPECT_FALSE(svc->last_error().has_value());
}

TEST(Search, classifies_terms) {
    TempDir tmp;
    NodeDir node(tmp / "home");
    node.add_blocks(10);
    auto svc = open(tmp, tmp / "home");
    ASSERT_TRUE(svc->refresh().has_value());
    // Folds both outcomes into one string, the JSON of a hit or the status and message of a
    // refusal, so each case below is a single comparison.
    auto search = [&](const std::string& q) {
        auto r = svc->search({{"q", {q}}});
        return r ? js::dumps(*r) : std::to_string(r.error().status) + " " + r.error().message;
    };
    const std::string block_hash = node.tip_hash();
    // The hash of a transaction is the digest of its JSON; this takes the first one of the first
    // block.
    const std::string tx_hash =
        kelvarin_core::json::digest((*node.chain().get("blocks")->as_list())[0].get("transactions")->as_list()->at(0));
    EXPECT_EQ(search("   "), "400 query must contain one search term");
    // Spaces around the term are trimmed, and leading zeros in the next case do not change the
    // height.
    EXPECT_EQ(search(" 10 "), R"({"type":"block","value":10})");
    EXPECT_EQ(search("007"), R"({"type":"block","value":7})");
    // The tip is at 10, so 11 is a well-formed height that does not exist. Heights start at 1,
    // which makes 0 a miss as well.
    EXPECT_EQ(search("11"), "404 not found");
    EXPECT_EQ(search("0"), "404 not found");
    // Made of digits only, this is refused as a term although it has the length of a hash. The 64
    // letters f below are looked up as a hash and simply not found.
    EXPECT_EQ(search(std::string(64, '1')), "400 invalid search term");
    EXPECT_EQ(search(addr(1)), R"({"type":"account","value":")" + addr(1) + "\"}");
    EXPECT_EQ(search("0xABCDEF0123456789abcdef0123456789ABCDEF01"),
              R"({"type":"evm_account","value":"0xabcdef0123456789abcdef0123456789abcdef01"})");
    // A block hash is answered with the height, so both ways of naming a block lead to the same
    // result.
    EXPECT_EQ(search(block_hash), R"({"type":"block","value":10})");
    EXPECT_EQ(search(tx_hash), R"({"type":"transaction","value":")" + tx_hash + "\"}");
    EXPECT_EQ(search(std::string(64, 'f')), "404 not found");
    // The length limit is 128: one character more is refused before the term is classified, while
    // exactly 128 gets through to the other message.
    EXPECT_EQ(search(std::string(129, 'x')), "400 query must contain one search term");
    EXPECT_EQ(search(std::string(128, 'x')), "400 invalid search term");
    // Two values for q are refused; neither is silently picked.
    auto twice = svc->search({{"q", {"1", "2"}}});
    EXPECT_EQ(twice.error(), ex::Fail::api(400, "invalid q"));
}

TEST(Views, bridge_orders_locks_and_pool_reports_absence) {
    TempDir tmp;
    NodeDir node(tmp / "home");
    node.add_blocks(1);
    auto svc = open(tmp, tmp / "home");
    ASSERT_TRUE(svc->refresh().has_value());
    auto bridge = svc->bridge({{"limit", {"1"}}});
    ASSERT_TRUE(bridge.has_value());
    EXPECT_EQ(*bridge->get("locks_total")->as_u64(), 0u);
    // The lower bound of limit is 1, so 0 is refused and not read as "no limit".
    EXPECT_EQ(svc->bridge({{"limit", {"0"}}}).error(), ex::Fail::api(400, "limit must be 1..100"));
    auto pool = svc->stark_pool();
    EXPECT_EQ(js::dumps(*pool), R"({"present":false,"height":1,"v2":null,"note":"STARK pool is not initialized on this chain."})");
    // The fixture's validator key is no valid public key: no address can be derived for it.
    EXPECT_EQ(svc->validators().error(), ex::Fail::unavailable(ex::kValueError));
    EXPECT_NE(svc->about_page().find("現在のブロック高 / Block height"), std::string::npos);
}

namespace {

// Signed with ethers by the key 0x1111...11 for chain 913702: an EIP-1559 transfer and a legacy
// contract creation, with the hashes and parties ethers reports for them.
struct EvmCase {
    const char* kind;
    const char* raw;
    // The Ethereum hash of the signed transaction, which differs from the digest this chain uses
    // for the envelope around it.
    const char* hash;
    const char* to;  // empty for a creation
};
// The envelope has no sender field, so this address has to be recovered from the signature inside
// raw. It is kept in lower case, as the API returns it.
constexpr const char* kEvmSender = "0x19e7e376e7c213b7e7e7e46cc70a5dd086daff2a";
// Order matters: the tests below use entry 0 as the transfer.
const EvmCase kEvmCases[] = {
    {"evm_raw_transfer",
     "0x02f865830df12680010a8252089400000000000000000000000000000000000000aa0780c001a0de077a4a7fdbdfd0e46863ff7a608dd189"
     "df88e2a5a4fa7989738f200a2f48f8a02ad02431dd86d6546f788f512f2bcf4b0b62e9843dafc6e1becd6528acb2fa90",
     "0xad501b582eacd53bb876baa5f6e5f2b07821568a9a84c89bf31b879ccf32fea6", "0x00000000000000000000000000000000000000aa"},
    {"evm_raw_contract",
     "0xf850010382ea608080826000831be270a047fab610e0a335468d0b2155d099220a5de47ba759ed9fb8f8f3bd65b2833620a04d58842757"
     "4dbfca6008291c3eda12c75ecaa86b97573ee9064e5fe935b1c67e",
     "0x1551a6302aa1f603472909d45d340e5b805955021222a77d0208fd1f05ceb154", ""},
};

// Gives the same content on each call, so a test can add one envelope to a block and digest
// another to get the same native hash.
Json envelope(const EvmCase& c) {
    using kelvarin_core::json::Object;
    return Json(Object{{"chain_id", Json("kelvarin-local-devnet-10")}, {"kind", Json(c.kind)}, {"raw", Json(c.raw)}});
}

}  // namespace

TEST(Search, finds_raw_evm_transactions_by_ethereum_hash_with_their_parties) {
    TempDir tmp;
    NodeDir node(tmp / "home");
    node.add_blocks(1);
    kelvarin_core::json::List txs;
    for (const auto& c : kEvmCases) txs.push_back(envelope(c));
    node.add_block(txs);
    auto svc = open(tmp, tmp / "home");
    ASSERT_TRUE(svc->refresh().has_value());
    auto search = [&](const std::string& q) {
        auto r = svc->search({{"q", {q}}});
        return r ? js::dumps(*r) : std::to_string(r.error().status) + " " + r.error().message;
    };
    for (const auto& c : kEvmCases) {
        SCOPED_TRACE(c.kind);
        // Search takes the Ethereum hash but answers with this native one, which is the key of the
        // transaction route.
        const std::string native = kelvarin_core::json::digest(envelope(c));
        const std::string found = R"({"type":"transaction","value":")" + native + "\"}";
        EXPECT_EQ(search(c.hash), found);
        std::string upper = c.hash;
        // Starting at 2 leaves the "0x" prefix as it is and changes only the hex digits.
        for (size_t i = 2; i < upper.size(); ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
        EXPECT_EQ(search(upper), found);
        auto tx = svc->api("/api/tx/" + native, {});
        ASSERT_TRUE(tx.has_value());
        EXPECT_EQ(js::dumps(*tx->get("sender")), std::string("\"") + kEvmSender + "\"");
        // A contract creation has no recipient, and the API must say null instead of an empty
        // string.
        EXPECT_EQ(js::dumps(*tx->get("recipient")), *c.to ? std::string("\"") + c.to + "\"" : std::string("null"));
    }
    // With 64 hex digits the term is a valid but unknown hash; with 63 it is no hash at all, hence
    // 404 against 400.
    EXPECT_EQ(search("0x" + std::string(64, 'e')), "404 not found");
    EXPECT_EQ(search("0x" + std::string(63, 'e')), "400 invalid search term");
    // The sender's page lists both; the transfer's recipient its one.
    auto by_sender = svc->api("/api/txs", {{"address", {kEvmSender}}});
    ASSERT_TRUE(by_sender.has_value());
    EXPECT_EQ(js::dumps(*by_sender->get("total")), "2");
    auto by_recipient = svc->api("/api/txs", {{"address", {kEvmCases[0].to}}});
    ASSERT_TRUE(by_recipient.has_value());
    EXPECT_EQ(js::dumps(*by_recipient->get("total")), "1");
    // The sender's address page, reached from the search box in any letter case, lists them too.
    std::string mixed = kEvmSender;
    for (size_t i = 2; i < mixed.size(); i += 2) mixed[i] = char(std::toupper(static_cast<unsigned char>(mixed[i])));
    // Makes sure the loop really changed a letter; otherwise the checks below would only repeat
    // the lower-case lookup.
    ASSERT_NE(mixed, kEvmSender);
    auto filtered = svc->api("/api/txs", {{"address", {mixed}}});
    ASSERT_TRUE(filtered.has_value());
    EXPECT_EQ(js::dumps(*filtered->get("total")), "2");
    auto page = svc->api("/api/address/" + mixed, {});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(js::dumps(*page->get("type")), "\"evm_account\"");
    EXPECT_EQ(js::dumps(*page->get("transactions")->get("total")), "2");
}

TEST(Refresh, an_index_from_before_ethereum_hashes_is_walked_again) {
    TempDir tmp;
    NodeDir node(tmp / "home");
    // This block has one transaction and the two after it have two each, which gives the 5
    // expected at the end.
    node.add_block({envelope(kEvmCases[0])});
    node.add_blocks(2);
    {
        // The scope drops the service before the test opens the index file directly with SQLite.
        auto svc = open(tmp, tmp / "home");
        ASSERT_TRUE(svc->refresh().has_value());
        EXPECT_EQ(svc->indexed_height(), 3);
    }
    // What an older explorer left: the same rows without the table of Ethereum hashes.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((tmp / "index.sqlite3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE evm_txs", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // Opened twice before any walk (as after a crash): the reset height was kept with the table.
    EXPECT_EQ(open(tmp, tmp / "home")->indexed_height(), 0);
    auto svc = open(tmp, tmp / "home");
    EXPECT_EQ(svc->indexed_height(), 0);
    ASSERT_TRUE(svc->refresh().has_value());
    // The missing table must send the walk back to the first block, because the envelope sits at
    // height 1; resuming from 3 would never find its hash.
    EXPECT_EQ(svc->indexed_height(), 3);
    auto found = svc->search({{"q", {kEvmCases[0].hash}}});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(js::dumps(*found->get("type")), "\"transaction\"");
    // The old rows were still in the file during the second walk, so a total of 5 shows that none
    // were doubled.
    EXPECT_EQ(count(*svc, "/api/txs"), 5);
}
