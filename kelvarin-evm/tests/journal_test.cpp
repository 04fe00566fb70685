// The revert journal: state changed deep in a call chain (transient storage, logs, self-destruct)
// is put back when an ancestor reverts, however far up it is, and undoing it never touches the
// frames that made the changes, which have returned by then. Built under AddressSanitizer with
// detect_stack_use_after_return=1, these tests also show the journal holds no frame pointers.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/evm_fixture.hpp"

using namespace evm_test;

namespace {

// A self-calling contract. Call data (n, r, op), one word each:
//   n == 0: do op (1 TSTORE(1, 0x42); 2 LOG1 topic 0xaa; else SELFDESTRUCT to 0xbe) and stop;
//   n > 0:  CALL itself with (n - 1, r, op); then REVERT if n == r, else SSTORE(n, TLOAD(1) + 1).
// So the frame r levels above the operation reverts it, and every surviving frame above records
// the transient value it sees after the revert.
const std::string CHAIN =
    "60003580602b575060403580600114601b5760021460225760beff"  // dispatch at n == 0
    "5b604260015d00"                                          // TSTORE
    "5b60aa60006000a100"                                      // LOG1
    "5b600181036000526040602060203760006000606060006000305af150"  // CALL self with n - 1
    "6020358114605957600160015c01905500"                      // n == r ? revert : record
    "5b60006000fd";

// Init code returning `runtime`.
std::string deployer(const std::string& runtime) {
    char len[3];
    std::snprintf(len, sizeof len, "%02x", unsigned(runtime.size() / 2));
    return "60" + std::string(len) + "80600b6000396000f3" + runtime;
}

// The entry contract: CREATEs from call data [96..] (so the chain is new in the transaction, which
// self-destruct needs to remove it), then calls the new contract with call data [0..96].
const std::string ENTRY = "6060360380606060003760006000f06060600060003760006000606060006000855af100";

std::string word(uint64_t v) {
    char b[65];
    std::snprintf(b, sizeof b, "%064llx", static_cast<unsigned long long>(v));
    return b;
}

enum Op { TStore = 1, Log = 2, SelfDestruct = 3 };

TEST(RevertJournal, ChangesDeepInACallChainAreUndoneByAnyAncestorsRevert) {
    struct Case {
        Op op;
        uint64_t depth;   // frames between the chain's entry and the operation
        uint64_t revert;  // the level that reverts (1 = the operation's caller); 0 = none
    };
    const Case cases[] = {
        {TStore, 1, 1},       {TStore, 3, 1},       {TStore, 3, 3},       {TStore, 8, 5},
        {TStore, 40, 39},     {TStore, 4, 0},       {Log, 1, 1},          {Log, 3, 2},
        {Log, 8, 8},          {Log, 40, 1},         {Log, 4, 0},          {SelfDestruct, 1, 1},
        {SelfDestruct, 3, 3}, {SelfDestruct, 8, 2}, {SelfDestruct, 40, 20}, {SelfDestruct, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("op " + std::to_string(c.op) + " depth " + std::to_string(c.depth) + " revert at " +
                     std::to_string(c.revert));
        MemSource s = with_code(hex(ENTRY));
        s.accounts[CONTRACT].nonce = 1;
        const std::string data = word(c.depth) + word(c.revert) + word(c.op) + deployer(CHAIN);
        auto r = transact(s, block(), call_to(CONTRACT, hex(data), 10'000'000));
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(r->status.kind, ExecStatus::Success);
        const AccountChange* chain = nullptr;
        Address chain_addr{};
        for (const auto& [a, ch] : r->changes)
            if (ch.created) chain = &ch, chain_addr = a;
        ASSERT_NE(chain, nullptr);
        const bool reverted = c.revert != 0;

        // Frames above the revert see transient storage as before the operation (0), frames
        // below it had their records reverted with them.
        for (uint64_t n = 1; n <= c.depth; ++n) {
            auto it = chain->storage.find(u(n));
            const bool survives = n > c.revert;
            if (!survives) {  // a created account reports every slot it touched, reverted ones as 0
                if (it != chain->storage.end()) {
                    EXPECT_EQ(it->second, u(0)) << "level " << n;
                }
                continue;
            }
            ASSERT_TRUE(it != chain->storage.end()) << "level " << n;
            const uint64_t seen = c.op == TStore && !reverted ? 0x42 : 0;
            EXPECT_EQ(it->second, u(seen + 1)) << "level " << n;
        }
        if (c.op == Log) {
            ASSERT_EQ(r->logs.size(), reverted ? 0u : 1u);
            if (!reverted) {
                EXPECT_EQ(r->logs[0].address, chain_addr);
            }
        } else {
            EXPECT_TRUE(r->logs.empty());
        }
        EXPECT_EQ(chain->destroyed, c.op == SelfDestruct && !reverted);
        EXPECT_FALSE(chain->code.empty());
    }
}

// A creation transaction whose init code CREATEs a child that changes state and stops, then
// halts: the whole transaction is undone from the outermost frame after both frames are gone.
TEST(RevertJournal, HaltedCreationUndoesItsChildsChanges) {
    const struct {
        const char* name;
        std::string child;  // six bytes of init code
    } cases[] = {
        {"tstore", "604260015d00"},
        {"log", "60006000a000"},  // LOG0 of nothing
        {"selfdestruct", "60bcff000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemSource s;
        s.accounts[CALLER].balance = u(1'000'000'000);
        // PUSH6 child, MSTORE at 0, CREATE(0, 26, 6), INVALID.
        TxRequest req = call_to(CONTRACT, hex("65" + c.child + "600052" + "6006601a6000f0" + "fe"), 300000);
        req.to.reset();
        auto r = transact(s, block(), req);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, (ExecStatus{ExecStatus::Halt, "InvalidFEOpcode"}));
        EXPECT_EQ(r->gas_used, 300000u);
        EXPECT_TRUE(r->logs.empty());
        for (const auto& [a, ch] : r->changes) {
            EXPECT_FALSE(ch.created);
            EXPECT_FALSE(ch.destroyed);
        }
    }
}

}  // namespace
