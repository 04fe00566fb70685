// Ethereum's public GeneralStateTests, every Cancun entry: the transaction runs through `transact`
// on the test's pre-state, its change set is written back as the subledger writes it, and the
// resulting state root and logs hash must equal the ones the test expects. The suite is read at
// test time from ../shared/ethereum-tests next to the source tree, or from $KELVARIN_ETHEREUM_TESTS;
// without it the test is skipped. Entries are split over a few test cases so CTest can run them
// side by side, and each case runs its entries on a few threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/store/atomic_file.hpp"
#include "support/state_root.hpp"

namespace {

namespace fs = std::filesystem;
using kelvarin_core::json::Json;
using namespace kelvarin_evm;
using evm_test::World;

// Names the ethereum-tests folder itself; suite_dir appends GeneralStateTests to it.
constexpr const char* ENV_SUITE = "KELVARIN_ETHEREUM_TESTS";
// Runs only the entries whose name (file:test[index]) contains this text.
constexpr const char* ENV_FILTER = "KELVARIN_STATE_TEST_FILTER";
constexpr std::string_view FORK = "Cancun";
// Used both as the stride over the sorted file list and as the range of the test parameter. The
// two must agree for the shards to cover each file exactly once.
constexpr int SHARDS = 8;
// The only entries left out, and why.
constexpr std::string_view BLOB_EXCLUSION =
    "blob (type 3) transaction: refused by this chain's decoder, so it never reaches the interpreter";

// The environment variable wins, then the path compiled in, then a folder beside the source tree.
// An empty variable or an empty compiled path counts as unset. Whether the folder exists is left
// for the caller to check.
std::optional<fs::path> suite_dir() {
    if (const char* env = std::getenv(ENV_SUITE); env && *env) return fs::path(env) / "GeneralStateTests";
#ifdef KELVARIN_ETHEREUM_TESTS_DIR
    if (std::string_view(KELVARIN_ETHEREUM_TESTS_DIR).size() > 0)
        return fs::path(KELVARIN_ETHEREUM_TESTS_DIR) / "GeneralStateTests";
#endif
    return fs::path(KELVARIN_SOURCE_DIR) / ".." / "shared" / "ethereum-tests" / "GeneralStateTests";
}

// ---- reading the test's hex fields ----

std::optional<Bytes> bytes_of(std::string_view s) {
    if (s.starts_with("0x")) s.remove_prefix(2);
    // An odd number of digits gets a leading zero, so "0x123" is decoded as the bytes 01 23.
    if (s.size() % 2) return kelvarin_core::hex::decode("0" + std::string(s));
    return kelvarin_core::hex::decode(s);
}
// A missing field, or one that is not a string, gives nullopt, so callers can pass the result of
// get without checking it first.
std::optional<Bytes> bytes_of(const Json* j) {
    if (!j || !j->is_str()) return std::nullopt;
    return bytes_of(*j->as_str());
}

// Takes a Json pointer or plain text, through the two bytes_of overloads. Leading zero bytes are
// dropped before the length check, so a zero-padded number still fits, while more than 32
// significant bytes gives nullopt. The rest is right-aligned: 0x0100 puts 1 in be[30] and 0 in
// be[31].
template <class Text>
std::optional<U256> u256_of(const Text& j) {
    auto b = bytes_of(j);
    if (!b) return std::nullopt;
    auto first = std::find_if(b->begin(), b->end(), [](uint8_t x) { return x != 0; });
    if (b->end() - first > 32) return std::nullopt;
    U256 out;
    std::copy(first, b->end(), out.be.end() - (b->end() - first));
    return out;
}

template <class T>
std::optional<T> uint_of(const Json* j) {
    auto v = u256_of(j);
    if (!v) return std::nullopt;
    // A value too wide for T is rejected, not truncated. For uint64_t the first 24 of the 32 bytes
    // must be zero, and the loop below folds in the last 8.
    for (size_t i = 0; i < 32 - sizeof(T); ++i)
        if (v->be[i]) return std::nullopt;
    T out = 0;
    for (size_t i = 32 - sizeof(T); i < 32; ++i) out = T(out << 8) | v->be[i];
    return out;
}

template <class Text>
std::optional<Address> address_of(const Text& j) {
    auto b = bytes_of(j);
    // Unlike a number, an address is neither padded nor trimmed: it must be exactly 20 bytes.
    if (!b || b->size() != 20) return std::nullopt;
    Address a;
    std::copy(b->begin(), b->end(), a.begin());
    return a;
}

std::string hex0x(std::span<const uint8_t> b) { return "0x" + kelvarin_core::hex::encode(b); }

// ---- the world as a state source, and the write-back ----

// The test's accounts, with the state tests' convention for BLOCKHASH: keccak-256 of the
// height's decimal text.
class StateTestSource : public evm_test::MemSource {
public:
    // Replaces the map lookup of the base class, so every height has a hash. Height 10 hashes the
    // two characters "10", not a binary integer.
    std::optional<Hash> block_hash(uint64_t height) const override {
        const std::string text = std::to_string(height);
        return kelvarin_core::evm::keccak256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
};

// As the subledger writes an executed account back: a destroyed or empty account goes away with
// its storage, a created one starts from empty storage, and zero slots are erased.
void write_back(World& world, const std::map<Address, AccountChange>& changes) {
    for (const auto& [a, c] : changes) {
        // Emptiness looks at balance, nonce and code only; storage alone does not keep an account
        // in the world, and its presence would change the state root.
        if (c.destroyed || (c.balance.is_zero() && c.nonce == 0 && c.code.empty())) {
            world.erase(a);
            continue;
        }
        evm_test::MemAccount& acc = world[a];
        // Balance, nonce and code are replaced outright, while storage is merged below: a slot the
        // change does not list keeps its earlier value.
        acc.balance = c.balance;
        acc.nonce = c.nonce;
        acc.code = c.code;
        // Must come before the slots are written. Clearing later would drop the new values, and
        // not clearing would leave slots of an earlier account at this address in the storage
        // root.
        if (c.created) acc.storage.clear();
        for (const auto& [k, v] : c.storage) {
            if (v.is_zero())
                acc.storage.erase(k);
            else
                acc.storage[k] = v;
        }
    }
}

// ---- one entry ----

struct Entry {
    std::string name;  // file:test[index]
    // Both pointers reach into a parsed document, which has to stay alive and in place for as long
    // as the entry is used.
    const Json* test;
    const Json* post;
    // One parsed pre-state serves all entries of a test. It is const because several threads may
    // read it at once; run_entry works on its own copy.
    std::shared_ptr<const World> pre;
};

// Fields that are missing or unreadable fall back to a default instead of failing the entry: zero
// for most, the largest uint64_t for the gas limit, and the BlockInfo default for prevrandao.
BlockInfo block_of(const Json& env) {
    BlockInfo b;
    // Has to equal the chain id that request_of puts in the transaction.
    b.chain_id = 1;
    b.number = uint_of<uint64_t>(env.get("currentNumber")).value_or(0);
    b.timestamp = uint_of<uint64_t>(env.get("currentTimestamp")).value_or(0);
    b.gas_limit = uint_of<uint64_t>(env.get("currentGasLimit")).value_or(UINT64_MAX);
    b.basefee = uint_of<uint64_t>(env.get("currentBaseFee")).value_or(0);
    b.coinbase = address_of(env.get("currentCoinbase")).value_or(Address{});
    if (auto r = u256_of(env.get("currentRandom"))) b.prevrandao = r->be;
    return b;
}

// All or nothing: one unreadable account field or slot gives nullopt, since a partly loaded world
// could only lead to a misleading root mismatch later.
std::optional<World> world_of(const Json& pre) {
    World w;
    if (!pre.is_object()) return std::nullopt;
    for (const auto& [key, acc] : *pre.as_object()) {
        auto a = address_of(std::string_view(key));
        auto balance = u256_of(acc.get("balance"));
        auto nonce = uint_of<uint64_t>(acc.get("nonce"));
        auto code = bytes_of(acc.get("code"));
        const Json* storage = acc.get("storage");
        if (!a || !balance || !nonce || !code || !storage || !storage->is_object()) return std::nullopt;
        evm_test::MemAccount& out = w[*a];
        out.balance = *balance;
        out.nonce = *nonce;
        out.code = *code;
        for (const auto& [k, v] : *storage->as_object()) {
            auto key = u256_of(std::string_view(k));
            auto value = u256_of(&v);
            if (!key || !value) return std::nullopt;
            // Zero means the same as absent, so such slots are not stored, matching what
            // write_back leaves behind.
            if (!value->is_zero()) out.storage[*key] = *value;
        }
    }
    return w;
}

// The request for the entry's indexes; nullopt when a field does not fit the request (a gas price
// past 2^128, a nonce past 2^64), which the chain's decoder refuses like any invalid transaction.
std::optional<TxRequest> request_of(const Json& tx, const Json& indexes) {
    auto index = [&](const char* k) -> std::optional<size_t> {
        const Json* i = indexes.get(k);
        if (!i || !i->is_int() || *i->as_int() < 0) return std::nullopt;
        return size_t(*i->as_int());
    };
    // A test lists alternatives for data, gas limit and value, and each entry selects one of each
    // by position. With indexes data 1, gas 0, value 0, the transaction uses data[1], gasLimit[0]
    // and value[0]. A missing list or an index past its end gives nullptr, which the readers below
    // turn into nullopt.
    auto pick = [&](const char* list, const char* k) -> const Json* {
        const Json* l = tx.get(list);
        auto i = index(k);
        if (!l || !l->is_list() || !i || *i >= l->as_list()->size()) return nullptr;
        return &(*l->as_list())[*i];
    };
    TxRequest r;
    auto sender = address_of(tx.get("sender"));
    auto data = bytes_of(pick("data", "data"));
    // The list and its index go by different names here: "gasLimit" in the transaction, "gas" in
    // the indexes.
    auto gas = uint_of<uint64_t>(pick("gasLimit", "gas"));
    auto value = u256_of(pick("value", "value"));
    auto nonce = uint_of<uint64_t>(tx.get("nonce"));
    if (!sender || !data || !gas || !value || !nonce) return std::nullopt;
    r.caller = *sender;
    r.data = std::move(*data);
    r.gas_limit = *gas;
    r.value = *value;
    r.nonce = *nonce;
    r.chain_id = 1;
    // An empty or missing recipient leaves r.to unassigned, which is how these tests write a
    // contract creation. A non-empty one that is not an address makes the request unreadable.
    if (const Json* to = tx.get("to"); to && to->is_str() && !to->as_str()->empty()) {
        auto a = address_of(to);
        if (!a) return std::nullopt;
        r.to = *a;
    }
    // The fee fields decide the transaction type. maxFeePerGas means type 2 and then requires a
    // priority fee as well; otherwise gasPrice is required and the type starts as 0.
    if (tx.get("maxFeePerGas")) {
        auto fee = uint_of<u128>(tx.get("maxFeePerGas"));
        auto tip = uint_of<u128>(tx.get("maxPriorityFeePerGas"));
        if (!fee || !tip) return std::nullopt;
        r.gas_price = *fee;
        r.priority_fee = *tip;
        r.tx_type = 2;
    } else {
        auto price = uint_of<u128>(tx.get("gasPrice"));
        if (!price) return std::nullopt;
        r.gas_price = *price;
        r.tx_type = 0;
    }
    // Access lists run parallel to the data list, hence the "data" index. A list that is present,
    // even an empty one, raises type 0 to type 1 and leaves type 2 alone; an entry that is not a
    // list adds nothing.
    if (const Json* al = pick("accessLists", "data"); al && al->is_list()) {
        if (r.tx_type == 0) r.tx_type = 1;
        for (const Json& e : *al->as_list()) {
            auto a = address_of(e.get("address"));
            const Json* keys = e.get("storageKeys");
            if (!a || !keys || !keys->is_list()) return std::nullopt;
            std::vector<std::array<uint8_t, 32>> ks;
            for (const Json& k : *keys->as_list()) {
                auto w = u256_of(&k);
                if (!w) return std::nullopt;
                ks.push_back(w->be);
            }
            r.access_list.emplace_back(*a, std::move(ks));
        }
    }
    return r;
}

// Empty when the entry matches; otherwise what differed.
std::string run_entry(const Entry& e) {
    const Json& test = *e.test;
    const Json& post = *e.post;
    // The presence of the field is what counts; its text is used only in the failure message and
    // is not compared with the actual error.
    const bool expect_invalid = post.get("expectException") != nullptr;
    auto expected_root = bytes_of(post.get("hash"));
    auto expected_logs = bytes_of(post.get("logs"));
    const Json* env = test.get("env");
    const Json* tx = test.get("transaction");
    const Json* indexes = post.get("indexes");
    if (!expected_root || !expected_logs || !env || !tx || !indexes) return "unreadable entry";

    StateTestSource source;
    // A private copy, since write_back changes it and other entries share the original.
    source.accounts = *e.pre;
    // An alias of the source's accounts: transact reads the pre-state through the source, and the
    // write-back then updates the same map in place.
    World& world = source.accounts;
    std::vector<LogEntry> logs;
    std::string outcome;
    if (auto req = request_of(*tx, *indexes)) {
        auto r = transact(source, block_of(*env), *req);
        if (!r) {
            // Checked before expect_invalid, so a fatal error fails the entry even where the test
            // expects a refusal.
            if (r.error().kind == ExecError::Fatal) return "fatal: " + r.error().message;
            if (!expect_invalid) return "refused as invalid (" + r.error().message + ") but valid";
            outcome = "invalid: " + r.error().message;
        } else {
            if (expect_invalid)
                return "executed but expected " + *post.get("expectException")->as_str();
            // Reached only when execution was both expected and done. A revert or halt also comes
            // this way, as its changes still count towards the expected root.
            write_back(world, r->changes);
            logs = r->logs;
            outcome = r->status.kind == ExecStatus::Success ? "success"
                      : r->status.kind == ExecStatus::Revert ? "revert"
                                                              : "halt " + r->status.halt_reason;
            outcome += ", gas " + std::to_string(r->gas_used);
        }
    } else if (!expect_invalid) {
        return "transaction fields out of range but valid";
    }
    // Refused transactions are compared too: with no write-back the world is still the pre-state
    // and the log list is empty, and the test's hashes must match exactly that.
    const Hash root = evm_test::state_root(world);
    const Hash lh = evm_test::logs_hash(logs);
    std::string diff;
    if (Bytes(root.begin(), root.end()) != *expected_root)
        diff += "state root " + hex0x(root) + " != " + hex0x(*expected_root) + "; ";
    if (Bytes(lh.begin(), lh.end()) != *expected_logs)
        diff += "logs hash " + hex0x(lh) + " != " + hex0x(*expected_logs) + "; ";
    return diff.empty() ? diff : diff + "(" + outcome + ")";
}

// ---- the suite ----

std::vector<fs::path> suite_files(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& f : fs::recursive_directory_iterator(dir))
        if (f.is_regular_file() && f.path().extension() == ".json") files.push_back(f.path());
    // Directory iteration has no specified order, and each shard builds this list for itself.
    // Without a common order, two shards could run the same file while another is run by none.
    std::sort(files.begin(), files.end());
    return files;
}

// Either blob field is enough to mark the transaction, so it is recognised before its request is
// built.
bool is_blob_transaction(const Json& tx) {
    return tx.get("blobVersionedHashes") != nullptr || tx.get("maxFeePerBlobGas") != nullptr;
}

class GeneralStateTests : public ::testing::TestWithParam<int> {};

TEST_P(GeneralStateTests, CancunEntriesMatchTheExpectedStateRootAndLogs) {
    const auto dir = suite_dir();
    if (!dir || !fs::is_directory(*dir))
        GTEST_SKIP() << "Ethereum's GeneralStateTests not found at " << (dir ? dir->string() : "")
                     << "; set " << ENV_SUITE << " to the ethereum-tests folder";
    const int shard = GetParam();
    const char* filter = std::getenv(ENV_FILTER);
    const auto files = suite_files(*dir);
    ASSERT_FALSE(files.empty());

    // Entries keep raw pointers into these documents. Holding each one through a unique_ptr keeps
    // its address fixed while the vector grows.
    std::vector<std::unique_ptr<Json>> docs;
    std::vector<Entry> entries;
    std::vector<std::string> excluded;
    size_t excluded_entries = 0;
    // Shard 3 of 8 takes files 3, 11, 19 and so on, which spreads neighbouring files, often alike
    // in cost, over the shards.
    for (size_t i = size_t(shard); i < files.size(); i += SHARDS) {
        auto text = kelvarin_core::store::read_whole_file(files[i]);
        ASSERT_TRUE(text) << files[i];
        auto doc = Json::parse(*text);
        ASSERT_TRUE(doc) << files[i] << ": " << doc.error().message;
        docs.push_back(std::make_unique<Json>(std::move(*doc)));
        const Json& d = *docs.back();
        if (!d.is_object()) continue;
        const std::string file = fs::relative(files[i], *dir).string();
        for (const auto& [name, test] : *d.as_object()) {
            const Json* post = test.get("post");
            const Json* fork = post ? post->get(FORK) : nullptr;
            const Json* tx = test.get("transaction");
            // Tests without results for this fork are passed over and do not appear in the
            // excluded count.
            if (!fork || !fork->is_list() || !tx) continue;
            if (is_blob_transaction(*tx)) {
                excluded.push_back(file + ":" + name);
                excluded_entries += fork->as_list()->size();
                continue;
            }
            const Json* pre = test.get("pre");
            auto world = pre ? world_of(*pre) : std::nullopt;
            ASSERT_TRUE(world) << file << ":" << name << ": unreadable pre-state";
            auto shared = std::make_shared<const World>(std::move(*world));
            // One entry per expected result; the filter is matched against the full name, index
            // included, so it can single out one of them.
            for (size_t k = 0; k < fork->as_list()->size(); ++k)
                if (!filter || (file + ":" + name + "[" + std::to_string(k) + "]").find(filter) != std::string::npos)
                    entries.push_back(Entry{file + ":" + name + "[" + std::to_string(k) + "]", &test,
                                        &(*fork->as_list())[k], shared});
        }
    }

    std::atomic<size_t> next{0};
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> failures;
    std::vector<std::pair<double, std::string>> slow;
    // A quarter of the hardware threads, held between 2 and 8, because several shards may run side
    // by side: 16 gives 4, 64 gives 8, and an unknown count, reported as 0, gives 2.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 4, 2u, 8u);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // fetch_add hands each index to exactly one thread, so a slow entry delays only its
            // own thread while the others keep taking work.
            for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
                const auto start = std::chrono::steady_clock::now();
                std::string why = run_entry(entries[i]);
                const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // Taken after the entry has run, so the lock covers only the two shared result
                // lists and not the execution.
                std::lock_guard lock(mu);
                if (secs > 1.0) slow.emplace_back(secs, entries[i].name);
                if (!why.empty()) failures.emplace_back(entries[i].name, std::move(why));
            }
        });
    // After the join the result lists have no other users and are read without the lock; failures
    // are reported from this thread only.
    for (auto& t : pool) t.join();

    std::sort(failures.begin(), failures.end());
    // Sorting through reverse iterators puts the slowest entry first.
    std::sort(slow.rbegin(), slow.rend());
    for (const auto& [secs, name] : slow) std::cout << "slow entry " << name << ": " << secs << " s\n";
    for (const auto& name : excluded) std::cout << "excluded " << name << ": " << BLOB_EXCLUSION << "\n";
    std::cout << "shard " << shard << "/" << SHARDS << ": " << entries.size() << " entries, "
              << entries.size() - failures.size() << " pass, " << failures.size() << " fail; " << excluded_entries
              << " entries of " << excluded.size() << " tests excluded\n";
    for (const auto& [name, why] : failures) ADD_FAILURE() << name << ": " << why;
}

INSTANTIATE_TEST_SUITE_P(Shard, GeneralStateTests, ::testing::Range(0, SHARDS));

// Checks the hashing helpers without the suite: the empty trie is keccak-256 of the RLP empty
// string (byte 80), and no logs is keccak-256 of the RLP empty list (byte c0).
TEST(StateRoot, EmptyTrieAndEmptyLogsHaveTheWellKnownHashes) {
    EXPECT_EQ(hex0x(evm_test::state_root({})), "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
    EXPECT_EQ(hex0x(evm_test::logs_hash({})), "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347");
}

}  // namespace
