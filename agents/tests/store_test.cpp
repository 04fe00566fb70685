// The data directory's record files, the audit chain and step keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelvarin_agents/store.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/keccak.hpp"

using namespace kelvarin_kwp::store;
using kelvarin_kwp::error::KwpErrorKind;
namespace model = kelvarin_kwp::model;

namespace {

// Gives each test a directory of its own. Tests write files there directly with put and read them
// with slurp, so the exact bytes on disk are checked and not just what the store reads back from
// them.
class DataDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kwp-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Creates missing parent folders and replaces the whole file, without going through the store.
    // This is how the tests plant damaged or foreign content.
    static void put(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    AgentStore agent(std::string_view id = "kelv1agent") { return *AgentStore::open(root, id); }

    fs::path root;
};

// Computes the hash from a plain string, so tests can compare the store's hashes with text they
// spelled out themselves.
std::string sha3_hex(std::string_view s) {
    auto d = kelvarin_core::keccak::sha3_256({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    return kelvarin_core::hex::encode(std::span<const uint8_t>(d.data(), d.size()));
}

}  // namespace

// Opening creates the missing folders on the way, and a config that was never saved reads as the
// defaults. The file's layout is pinned byte for byte, with two spaces of indent and no line feed
// at the end.
TEST_F(DataDir, FreshDirectoryGivesDefaultsAndConfigRoundTrips) {
    auto rs = RuntimeStore::open(root / "deep" / "data");
    ASSERT_TRUE(rs);
    EXPECT_TRUE(fs::is_directory(root / "deep/data/agents"));
    EXPECT_TRUE(fs::is_directory(rs->keys_dir()));
    EXPECT_EQ(*rs->config(), RuntimeConfig{});
    EXPECT_TRUE(rs->list_agent_ids()->empty());

    RuntimeConfig c{"testnet_write", true, "local"};
    ASSERT_TRUE(rs->save_config(c));
    EXPECT_EQ(*rs->config(), c);
    EXPECT_EQ(slurp(rs->root() / "runtime.json"),
              "{\n  \"mode\": \"testnet_write\",\n  \"global_emergency_stop\": true,\n  \"llm_provider\": \"local\"\n}");
    // No temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(rs->root()))
        EXPECT_TRUE(e.is_directory() || e.path().filename() == "runtime.json") << e.path();
}

// Extra members are ignored, but a missing or repeated one is an error, so a damaged file cannot
// quietly fall back to a default mode.
TEST_F(DataDir, RuntimeConfigReadingIsStrict) {
    auto rs = *RuntimeStore::open(root);
    put(root / "runtime.json", R"({"mode":"read_only","global_emergency_stop":false,"llm_provider":"mock","x":1})");
    EXPECT_TRUE(rs.config());
    put(root / "runtime.json", "{\n  \"mode\": \"read_only\",\n  \"global_emergency_stop\": false\n}");
    auto r = rs.config();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid: json: missing field `llm_provider` at line 4 column 1");
    put(root / "runtime.json", R"({"mode":"a","mode":"b","global_emergency_stop":false,"llm_provider":"m"})");
    // rfind with position 0 matches only at the start, so the rest of the message is left free.
    EXPECT_EQ(rs.config().error().to_string().rfind("invalid: json: duplicate field `mode`", 0), 0u);
    put(root / "runtime.json", "[1, 2");
    EXPECT_EQ(rs.config().error().kind(), KwpErrorKind::Invalid);
}

// More lenient than the runtime config: members left out of the object take their defaults. The
// array form gives the cap and then the revoked flag, and has to be complete, so [7] fails. Two
// conflicting values for the flag are an error; picking either one could undo a revocation.
TEST_F(DataDir, CapabilityFileKeysMayBeLeftOut) {
    auto s = agent();
    const struct {
        const char* text;
        std::optional<KwpCapability> want;  // none: a reading error
    } cases[] = {
        {"{}", KwpCapability{}},
        {R"({"locally_revoked": true})", KwpCapability{std::nullopt, true}},
        {R"({"daily_spend_cap": 40})", KwpCapability{40, false}},
        {R"({"locally_revoked": false, "daily_spend_cap": null, "note": 1})", KwpCapability{}},
        {"[7, true]", KwpCapability{7, true}},
        {"[7]", std::nullopt},
        {R"({"locally_revoked": true, "locally_revoked": false})", std::nullopt},
        {R"({"locally_revoked": "yes"})", std::nullopt},
    };
    for (const auto& c : cases) {
        put(s.dir() / "capability.json", c.text);
        auto got = s.load_capability();
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().kind(), KwpErrorKind::Invalid) << c.text;
        }
    }
}

// Folder c has no agent file and d is not a folder, so both are passed over. The ids are created
// as b, a to show that the order comes from sorting.
TEST_F(DataDir, ListsOnlyFoldersWithAnAgentFileInByteOrder) {
    auto rs = *RuntimeStore::open(root);
    for (const char* id : {"b", "a"}) put(root / "agents" / id / "agent.json", "{}");
    fs::create_directories(root / "agents/c");
    put(root / "agents/d", "x");
    EXPECT_EQ(*rs.list_agent_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DataDir, AgentIdMustBeOnePathComponent) {
    // The last id holds a zero byte, so its length of 3 is passed explicitly. Built from the bare
    // literal, it would end after the first letter and be a valid id.
    for (std::string_view id : {std::string_view(".."), std::string_view("."), std::string_view("a/b"),
                                std::string_view(""), std::string_view("a\0b", 3)}) {
        auto s = AgentStore::open(root, id);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), KwpErrorKind::Invalid);
    }
    // Still absent after five refusals: the id is checked before a folder is made, so a bad id
    // cannot create anything inside or outside the directory.
    EXPECT_FALSE(fs::exists(root / "agents"));
    auto s = AgentStore::open(root, "new");
    ASSERT_TRUE(s);
    EXPECT_TRUE(fs::is_directory(root / "agents/new"));
    // Opening a store makes the folder, but the agent is listed only once its agent file has been
    // saved.
    EXPECT_TRUE((*RuntimeStore::open(root)).list_agent_ids()->empty());
}

// Loading tolerates the unknown member "old", and saving writes just the known ones, so a load
// followed by a save removes it from the file for good.
TEST_F(DataDir, RecordFilesRoundTripAndDropUnknownMembers) {
    auto s = agent();
    // The outer value says whether reading worked, the inner one whether the file was there. A
    // missing file is no error.
    EXPECT_FALSE(*s.load_agent());
    EXPECT_TRUE(s.load_tasks()->empty());
    put(s.dir() / "tasks.json",
        R"([{"task_id":"t","agent_id":"a","instruction":"i","state":"done","created_at":1,"updated_at":2,"old":true}])");
    auto tasks = *s.load_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_TRUE(s.save_tasks(tasks));
    EXPECT_EQ(slurp(s.dir() / "tasks.json").find("old"), std::string::npos);
    EXPECT_EQ(*s.load_tasks(), tasks);
    for (const auto& e : fs::directory_iterator(s.dir())) EXPECT_EQ(e.path().filename(), "tasks.json");

    model::AgentRecord r{"kelv1agent", "o", "generic", "l", "ML-DSA-65", "pk", model::AgentStatus::Running, 5};
    ASSERT_TRUE(s.save_agent(r));
    EXPECT_EQ(**s.load_agent(), r);

    // Content that cannot be parsed is an error and not an empty inbox. Otherwise the next save
    // would overwrite messages that might still be rescued.
    put(s.dir() / "inbox.json", "{not json");
    auto bad = s.load_inbox();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string().rfind("invalid: json: ", 0), 0u);
}

// Counters belong to a day number. When the stored day is not today, loading returns zeros for
// today but leaves the file alone, so reading has no side effect and the old figures stay until
// the next save.
TEST_F(DataDir, UsageRollsOverToTodayWithoutWriting) {
    auto s = agent();
    const uint64_t today = model::now_unix() / SECONDS_PER_DAY;
    EXPECT_EQ(*s.load_usage(), (UsageCounters{today, 0, 0, 0, 0, 0}));
    UsageCounters old{today - 1, 3, 4, 5, 6, -7};
    ASSERT_TRUE(s.save_usage(old));
    const std::string before = slurp(s.dir() / "usage.json");
    EXPECT_EQ(*s.load_usage(), (UsageCounters{today, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slurp(s.dir() / "usage.json"), before);
    UsageCounters now{today, 1, 2, 3, 4, 5};
    ASSERT_TRUE(s.save_usage(now));
    EXPECT_EQ(*s.load_usage(), now);
}

TEST_F(DataDir, MemoryCapabilityAndCustodian) {
    auto s = agent();
    ASSERT_TRUE(s.save_memory({{"b", "2"}, {"a", "1"}}));
    // Memory is written in key order whatever the order of insertion, so equal contents give equal
    // files.
    EXPECT_EQ(slurp(s.dir() / "memory.json"), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
    EXPECT_EQ(*s.load_capability(), KwpCapability{});
    ASSERT_TRUE(s.save_capability({500, true}));
    EXPECT_EQ(*s.load_capability(), (KwpCapability{500, true}));

    auto c = *CommerceStore::open(root);
    EXPECT_FALSE(*c.load_custodian());
    put(c.dir() / "custodian.json", R"({"address":5})");
    // A custodian address of the wrong type reads as no custodian, where the capability file would
    // report an error.
    EXPECT_FALSE(*c.load_custodian());
    ASSERT_TRUE(c.save_custodian("kelv1cust"));
    EXPECT_EQ(**c.load_custodian(), "kelv1cust");
    auto m = *MarketplaceStore::open(root);
    GenericJson listing = GenericJson::object();
    listing.insert("z", 1);
    listing.insert("a", 2);
    ASSERT_TRUE(m.save_listings({listing}));
    // Listings are free-form JSON and keep the order of their members, unlike memory above.
    EXPECT_EQ(m.load_listings()->at(0).dump(), R"({"z":1,"a":2})");
}

// New content goes to a temporary file that is then renamed over the old one. A failure at either
// stage must leave the old file whole and remove the temporary one. Both are provoked here, the
// rename first and then the creation of the file.
TEST_F(DataDir, WriteFailureIsIoAndKeepsOldContent) {
    auto s = agent();
    ASSERT_TRUE(s.save_memory({{"k", "v"}}));
    // A folder standing where the file goes makes the final rename fail, whoever runs this.
    put(s.dir() / "tasks.json" / "keep", "x");
    auto w = s.save_tasks({});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string().rfind("io: ", 0), 0u) << w.error().to_string();
    EXPECT_EQ(slurp(s.dir() / "tasks.json" / "keep"), "x");
    // The superuser is not bound by the permission bits, so for root the write would succeed and
    // the check would mean nothing.
    if (::geteuid() != 0) {
        ::chmod(s.dir().c_str(), 0500);
        auto denied = s.save_memory({{"k", "w"}});
        ::chmod(s.dir().c_str(), 0700);
        // Checked after the permissions are back, so a failure here does not leave a folder that
        // TearDown cannot empty.
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().kind(), KwpErrorKind::Io);
    }
    EXPECT_EQ(s.load_memory()->at("k"), "v");
    size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(s.dir())) leftovers += e.path().filename() != "memory.json" &&
                                                                     e.path().filename() != "tasks.json";
    EXPECT_EQ(leftovers, 0u);  // no temporary file stays behind
}

// The hash covers the entry's JSON text without its own hash member. That text includes the
// previous entry's hash, which is what links the chain. The details keep b before a, because
// sorting them would change the text and so the hash.
TEST_F(DataDir, AuditChainLinksEntriesAndHashesTheirText) {
    auto s = agent("a");
    GenericJson details = GenericJson::object();
    details.insert("b", 1);
    details.insert("a", 2);
    auto first = s.audit("agent_created", details);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 1u);
    EXPECT_EQ(first->prev_hash, "GENESIS");
    const std::string head = R"({"seq":1,"ts":)" + std::to_string(first->ts) +
                             R"(,"agent_id":"a","event":"agent_created","details":{"b":1,"a":2},"prev_hash":"GENESIS"})";
    EXPECT_EQ(audit_hashed_text(*first), head);
    EXPECT_EQ(first->hash, sha3_hex(head));
    auto second = s.audit("task", nullptr);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->seq, 2u);
    EXPECT_EQ(second->prev_hash, first->hash);
    const std::string log = slurp(s.dir() / "audit.jsonl");
    // The stored line is the hashed text with its closing brace taken off and the hash member
    // added, so the hashed text can be rebuilt from the line.
    EXPECT_EQ(log.substr(0, log.find('\n')), head.substr(0, head.size() - 1) + R"(,"hash":")" + first->hash + "\"}");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_EQ(log.back(), '\n');
    // The result is the first bad sequence number, so an empty one, which tests as false, means
    // the chain holds.
    EXPECT_FALSE(verify_audit_chain(log));
}

TEST_F(DataDir, TamperingAnyAuditEntryIsDetected) {
    auto s = agent("a");
    for (int i = 0; i < 4; ++i) {
        GenericJson d = GenericJson::object();
        d.insert("n", i);
        ASSERT_TRUE(s.audit("step", d));
    }
    const std::string log = slurp(s.dir() / "audit.jsonl");
    ASSERT_FALSE(verify_audit_chain(log));
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    auto join = [](const std::vector<std::string>& ls) {
        std::string out;
        for (const auto& l : ls) out += l + "\n";
        return out;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        auto edited = lines;
        // The five characters are the name, the colon and one digit. The values run from 0 to 3,
        // so writing 9 changes every one of them and keeps the JSON valid.
        edited[i].replace(edited[i].find("\"n\":"), 5, "\"n\":9");  // change the details
        EXPECT_EQ(verify_audit_chain(join(edited)), i + 1) << "edit of line " << i + 1;
        // A removal shows through the entry after the gap, and a swap needs a neighbour, so both
        // stop one line short of the end.
        if (i + 1 < lines.size()) {
            auto removed = lines;
            removed.erase(removed.begin() + std::ptrdiff_t(i));
            EXPECT_TRUE(verify_audit_chain(join(removed))) << "removal of line " << i + 1;
            auto swapped = lines;
            std::swap(swapped[i], swapped[i + 1]);
            // Position i now holds the entry numbered i + 2 where i + 1 is expected, so the first
            // of the two places is the one reported.
            EXPECT_EQ(verify_audit_chain(join(swapped)), i + 1);
        }
    }
    // An entry rewritten with a fresh own hash still breaks the link of the next one.
    auto e = *audit_entry_from(*GenericJson::parse(lines[1]));
    e.event = "forged";
    e.hash = audit_hash(e);
    auto forged = lines;
    forged[1] = to_json(e).dump();
    EXPECT_EQ(verify_audit_chain(join(forged)), 3u);
}

// An append takes its number and link from the last line that is not blank. The lone entry here is
// numbered 41 and has an invented link, and the append accepts it: it continues the log and does
// not verify what came before.
TEST_F(DataDir, AuditContinuesAfterBlankLinesAndRefusesACorruptEnd) {
    auto s = agent("a");
    AuditEntry e41;
    e41.seq = 41;
    e41.agent_id = "a";
    e41.event = "x";
    e41.details = GenericJson::object();
    e41.prev_hash = "p";
    e41.hash = audit_hash(e41);
    put(s.dir() / "audit.jsonl", to_json(e41).dump() + "\n\n  \r\n");
    auto next = s.audit("y", GenericJson::object());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, 42u);
    EXPECT_EQ(next->prev_hash, e41.hash);

    put(s.dir() / "audit.jsonl", to_json(e41).dump() + "\nnot json\n");
    const std::string before = slurp(s.dir() / "audit.jsonl");
    // With an unreadable last line there is no hash to link to. The append is refused and the file
    // left as it was, since a guessed link would hide the damage.
    auto bad = s.audit("z", nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string().rfind("invalid: json: ", 0), 0u);
    EXPECT_EQ(slurp(s.dir() / "audit.jsonl"), before);
    EXPECT_FALSE(s.read_audit(10));
}

TEST_F(DataDir, ReadAuditKeepsTheNewest) {
    auto s = agent("a");
    EXPECT_TRUE(s.read_audit(3)->empty());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.audit("e", i));
    auto two = *s.read_audit(2);
    ASSERT_EQ(two.size(), 2u);
    // The newest two are picked but returned oldest first. A limit of 0 gives nothing, and one
    // beyond the length gives the whole log.
    EXPECT_EQ(two[0].seq, 4u);
    EXPECT_EQ(two[1].seq, 5u);
    EXPECT_TRUE(s.read_audit(0)->empty());
    EXPECT_EQ(s.read_audit(10)->size(), 5u);
}

// Reading the last entry and writing the next must happen as one step. Otherwise two threads could
// take the same number and link, and the chain would fork. Four threads with ten entries each must
// give 40 in one sound chain.
TEST_F(DataDir, ConcurrentAppendsKeepOneChain) {
    auto s = agent("a");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s] {
            for (int i = 0; i < 10; ++i) EXPECT_TRUE(s.audit("e", i));
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(verify_audit_chain(slurp(s.dir() / "audit.jsonl")));
    EXPECT_EQ(s.read_audit(100)->size(), 40u);
}

// Unlike read_audit, which fails on a line it cannot parse, the verified read succeeds and reports
// the damage. Many of these edits break the JSON itself, some change the sequence number, and the
// line is still named by the number it should have had.
TEST_F(DataDir, VerifiedReadNamesTheFirstBadSequenceAfterAnyOneByteEdit) {
    auto s = agent("a");
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.audit("step", i));
    const fs::path path = s.dir() / "audit.jsonl";
    const std::string log = slurp(path);
    auto sound = *s.read_audit_verified(100);
    EXPECT_TRUE(sound.chain_ok);
    EXPECT_FALSE(sound.first_bad_seq);
    EXPECT_EQ(sound.entries.size(), 6u);
    // Every byte of every line, changed in turn, is caught at that line's sequence number.
    size_t line_start = 0;
    for (uint64_t seq = 1; seq <= 6; ++seq) {
        const size_t line_end = log.find('\n', line_start);
        for (size_t at = line_start; at < line_end; ++at) {
            std::string edited = log;
            // Writes 0, or 1 where a 0 already stands, so the byte differs in every case. Line
            // feeds are left alone, which keeps the lines apart.
            edited[at] = edited[at] == '0' ? '1' : '0';
            put(path, edited);
            auto r = s.read_audit_verified(100);
            ASSERT_TRUE(r) << "byte " << at;
            EXPECT_FALSE(r->chain_ok) << "byte " << at;
            EXPECT_EQ(r->first_bad_seq, std::optional<uint64_t>(seq)) << "byte " << at << " of line " << seq;
        }
        line_start = line_end + 1;
    }
}

// A crash during an append can leave part of a line at the end, and the next append would then be
// refused. The repair cuts that piece off, returns the number of bytes, and logs the cut as an
// entry of the chain. With no bytes to cut it logs nothing, so opening a sound log does not grow
// it.
TEST_F(DataDir, TornAuditTailIsCutAtOpenAndRecorded) {
    auto s = agent("a");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.audit("step", i));
    const fs::path path = s.dir() / "audit.jsonl";
    const std::string whole = slurp(path);
    struct Case {
        std::string tail;
        uint64_t cut;
    } cases[] = {
        {R"({"seq":4,"ts":1,"agent_id":"a","ev)", 34},  // an append cut short
        {"{", 1},
        {"   ", 0},                                      // only blanks: nothing to cut
        {"", 0},
    };
    for (const auto& c : cases) {
        put(path, whole + c.tail);
        auto cut = s.repair_audit_tail();
        ASSERT_TRUE(cut) << cut.error().to_string();
        EXPECT_EQ(*cut, c.cut) << c.tail;
        auto next = s.audit("after", GenericJson::object());
        ASSERT_TRUE(next) << c.tail << ": " << next.error().to_string();
        const std::string now = slurp(path);
        EXPECT_FALSE(verify_audit_chain(now)) << now;
        auto events = *s.read_audit(10);
        if (c.cut) {
            // Three steps, the repair entry and the one appended afterwards make five, so the
            // repair stands at index 3.
            ASSERT_EQ(events.size(), 5u);
            EXPECT_EQ(events[3].event, "audit_repaired");
            EXPECT_EQ(events[3].details.get("truncated_bytes")->dump(), std::to_string(c.cut));
        } else {
            EXPECT_EQ(events[events.size() - 2].event, "step");
        }
    }
    // A whole last entry that lost only its line feed is kept and ended by the next append.
    put(path, whole.substr(0, whole.size() - 1));
    EXPECT_EQ(*s.repair_audit_tail(), 0u);
    ASSERT_TRUE(s.audit("after", GenericJson::object()));
    EXPECT_FALSE(verify_audit_chain(slurp(path)));
    EXPECT_EQ(s.read_audit(10)->size(), 4u);
}

// The append looks for the last line by reading back from the end of the file. An entry of over
// 300 KB does not fit in one read, so the search has to go on until it finds the line's start.
// Stopping early would leave half an entry to parse.
TEST_F(DataDir, AppendFindsTheEndOfALogWhoseLastEntryIsLargerThanOneRead) {
    auto s = agent("a");
    ASSERT_TRUE(s.audit("small", 1));
    GenericJson big = GenericJson::object();
    big.insert("blob", std::string(300 * 1024, 'x'));
    auto large = s.audit("large", big);
    ASSERT_TRUE(large);
    auto next = s.audit("next", 2);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, 3u);
    EXPECT_EQ(next->prev_hash, large->hash);
    EXPECT_FALSE(verify_audit_chain(slurp(s.dir() / "audit.jsonl")));
}

// charge_usage loads, changes and saves as one step, which separate load_usage and save_usage
// calls would not. Thirty threads with five charges each make 150 calls, and 2 apiece makes 300
// spent. A lower figure would mean that one charge overwrote another.
TEST_F(DataDir, ConcurrentUsageChargesAreAllCounted) {
    auto s = agent("a");
    std::vector<std::thread> threads;
    for (int t = 0; t < 30; ++t)
        threads.emplace_back([&s] {
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE(s.charge_usage([](UsageCounters& u) {
                    u.llm_calls += 1;
                    u.zuq_spent += 2;
                }));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.load_usage()->llm_calls, 150u);
    EXPECT_EQ(s.load_usage()->zuq_spent, 300);
}

// Keeps two runtimes from working on one data directory. Acquiring creates the directory when it
// is missing, and the refusal names the lock file so that an operator can find it.
TEST_F(DataDir, DataDirectoryLockIsExclusive) {
    const fs::path dir = root / "d";
    auto first = DataDirLock::acquire(dir);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(fs::exists(dir / LOCK_FILE));
    auto second = DataDirLock::acquire(dir);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().to_string().find((dir / LOCK_FILE).string()), std::string::npos) << second.error().to_string();
    { auto released = std::move(*first); }
    // The lock was moved into an object that ended with its block, which released it. The
    // moved-from value is still in scope and must no longer hold anything.
    EXPECT_TRUE(DataDirLock::acquire(dir));
}

// The key is a hash of agent, task, step index and the action's JSON, joined with bars. It can
// therefore be worked out again after a restart. Because the index is included, a plan that pays
// the same amount twice has two keys, and a changed amount gives a new one.
TEST(StepKeys, HashTheJoinedText) {
    model::PlannedAction a = model::Transfer{"r", 5};
    EXPECT_EQ(step_idempotency_key("a", "t", 0, a),
              sha3_hex(R"(a|t|0|{"action":"transfer","recipient":"r","amount":5})"));
    EXPECT_NE(step_idempotency_key("a", "t", 1, a), step_idempotency_key("a", "t", 0, a));
    EXPECT_NE(step_idempotency_key("a", "t", 0, model::Transfer{"r", 6}), step_idempotency_key("a", "t", 0, a));
}
