// The interpreter against hand-assembled bytecode: results and gas under Ethereum's published
// Cancun rules, storage pricing and refunds (EIP-2200/3529), halts and their texts, creations,
// EIP-6780 self-destruct, transaction validation and the change set.
#include <gtest/gtest.h>

#include <functional>

#include "support/evm_fixture.hpp"

using namespace evm_test;

namespace {

// The flat charge for a call transaction that carries no call data. Gas expectations below are
// written as this plus the execution cost, so a mismatch points at the opcode part.
constexpr uint64_t TX = 21000;
// PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN: returns the stack top as one word, for 15 gas.
const std::string RET = "60005260206000f3";
// The word with every bit set: 2^256 - 1 unsigned, -1 signed. Cases build small negative numbers
// by keeping 62 digits and replacing the last byte, so a tail of fc is -4 and f9 is -7.
const std::string MAX = std::string(64, 'f');

// Used to build code that is too long to write out, such as 1025 PUSH0 bytes against a stack limit
// of 1024.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
std::string out_hex(const Outcome& o) { return to_hex(o.output); }
// Left-pads hex digits to a full 32-byte word, the form in which RET returns a value. The input
// must have at most 64 digits, because the subtraction is unsigned, and it must be lower case to
// match the other expected strings.
std::string w(std::string_view h) { return std::string(64 - h.size(), '0') + std::string(h); }

// The last value pushed is the first operand, so 6001600203 computes 2 - 1 and SUB gives 1. ADDMOD
// must keep the carry: (2^256 - 1 + 2) mod 10 is 7, while a sum cut to 256 bits would give 1. EXP
// costs 10 plus 50 per exponent byte, hence 60 for exponent 10 and 110 for 256.
TEST(Interpreter, ArithmeticAndBitOpcodesGiveKnownResultsAndGas) {
    struct Case {
        const char* name;
        std::string code;  // ends with RET
        std::string result;
        // Gas for the case's own opcodes plus 15 for the RET tail. ADD is two pushes and the
        // addition, 3 + 3 + 3 = 9. The tail is three pushes (9), MSTORE (3) and one new memory
        // word (3), and RETURN itself adds nothing.
        uint64_t exec_gas;
    } cases[] = {
        {"ADD", "6001600201", w("3"), 9 + 15},
        {"SUB", "6001600203", w("1"), 9 + 15},
        {"MUL", "6003600702", w("15"), 11 + 15},
        {"DIV by zero", "6000600504", w("0"), 11 + 15},
        {"MOD", "6003600a06", w("1"), 11 + 15},
        {"SDIV -4/2", "60027f" + MAX.substr(0, 62) + "fc05", MAX.substr(0, 62) + "fe", 11 + 15},
        {"SMOD -7%3", "60037f" + MAX.substr(0, 62) + "f907", MAX, 11 + 15},
        {"ADDMOD wide", "600a60027f" + MAX + "08", w("7"), 9 + 8 + 15},
        {"MULMOD wide", "60077f" + MAX + "7f" + MAX + "09", w("1"), 9 + 8 + 15},
        {"EXP 2**10", "600a60020a", w("400"), 6 + 60 + 15},
        {"EXP two-byte exponent", "61010060020a", w("0"), 6 + 110 + 15},
        {"SIGNEXTEND", "60ff60000b", MAX, 11 + 15},
        {"SLT -1 < 1", "60017f" + MAX + "12", w("1"), 9 + 15},
        {"SGT", "60017f" + MAX + "13", w("0"), 9 + 15},
        {"BYTE 31", "60ff601f1a", w("ff"), 9 + 15},
        {"SHL 255", "600160ff1b", "8" + std::string(63, '0'), 9 + 15},
        {"SHR 4", "60ff60041c", w("f"), 9 + 15},
        {"SAR -16 by 2", "7f" + MAX.substr(0, 62) + "f060021d", MAX.substr(0, 62) + "fc", 9 + 15},
        {"SAR past 255", "7f" + MAX + "6101001d", MAX, 9 + 15},
        {"NOT 0", "600019", MAX, 6 + 15},
        {"ISZERO", "600015", w("1"), 6 + 15},
        {"KECCAK256 of nothing", "6000600020", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470",
         6 + 30 + 15},
        {"PUSH0", "5f", w("0"), 2 + 15},
        {"DUP2 SWAP1", "600160028190039050", w("1"), 6 * 3 + 2 + 15},
        {"PC", "600058", w("2"), 5 + 15},
        {"CHAINID", "46", w("df126"), 2 + 15},
        {"NUMBER", "43", w("a"), 2 + 15},
        {"TIMESTAMP", "42", w("6955b90a"), 2 + 15},
        {"BASEFEE", "48", w("0"), 2 + 15},
        {"BLOBBASEFEE", "4a", w("1"), 2 + 15},
        {"BLOBHASH", "600049", w("0"), 6 + 15},
        {"GASLIMIT", "45", w("1c9c380"), 2 + 15},
        {"PREVRANDAO", "44", "77" + std::string(62, '0'), 2 + 15},
        {"COINBASE", "41", w(std::string(38, '3') + "cb"), 2 + 15},
        {"CALLER", "33", w(std::string(38, '1') + "ca"), 2 + 15},
        {"CALLDATASIZE", "36", w("0"), 2 + 15},
        {"SELFBALANCE", "47", w("0"), 5 + 15},
        {"TSTORE then TLOAD", "602a60015d60015c", w("2a"), 6 + 100 + 3 + 100 + 15},
        // Memory is two words before the final store, so that store costs no expansion.
        {"MCOPY", "602a6020526020602060005e600051", w("2a"), (3 + 3 + 3 + 6) + 9 + 6 + (3 + 3) + 12},
    };
    for (const auto& c : cases) {
        // The tail is appended here, so a case's code only has to leave its result on top of the
        // stack.
        auto r = run(hex(c.code + RET));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->status.kind, ExecStatus::Success) << c.name << " " << r->status.halt_reason;
        EXPECT_EQ(out_hex(*r), c.result) << c.name;
        EXPECT_EQ(r->gas_used, TX + c.exec_gas) << c.name;
    }
}

// The block under test has height 10, as the NUMBER case above shows, so heights 0 and 9 both lie
// inside the window of 256 and height 10 does not precede the block.
TEST(Interpreter, BlockhashAnswersTheLast256HeightsOnly) {
    MemSource s = with_code(hex("4060005260206000f3"));
    Hash h{};
    h.fill(0xab);
    s.hashes[9] = h;
    s.hashes[0] = h;
    auto at = [&](uint64_t height) {
        // Assembles PUSH1 height, BLOCKHASH and the return tail. The height is cut to one byte, so
        // this helper can only ask for heights 0 to 255.
        auto code = hex("60" + to_hex(Bytes{uint8_t(height)}) + "4060005260206000f3");
        s.accounts[CONTRACT].code = code;
        auto r = transact(s, block(), call_to(CONTRACT));
        // On failure the error text takes the place of the output, so the comparison fails and
        // shows the reason.
        return r ? out_hex(*r) : r.error().message;
    };
    EXPECT_EQ(at(9), kelvarin_core::hex::encode(h));
    EXPECT_EQ(at(0), kelvarin_core::hex::encode(h));  // 10 - 0 <= 256
    EXPECT_EQ(at(10), w("0"));                         // the current block has no hash yet
    EXPECT_EQ(at(8), w("0"));                          // not in the source
}

// The EIP-3529 table for a warm slot: code, execution gas, refund, original value.
TEST(Interpreter, StorageGasAndRefundsFollowEip3529) {
    // The costs assume a warm slot. Writing 0, 1, 0 over an original 0 costs 12 for four pushes,
    // 20000 for the first SSTORE and 100 for the second, 20112 in all, and earns 19900 back. The
    // refund field holds the amount before the cap. Over an original 1, the last case pays 2900
    // twice, since its third write again finds the slot at its original value: 18 + 2900 + 100 +
    // 2900 = 5918.
    struct Case {
        std::string code;
        uint64_t used;
        uint64_t refund;
        uint64_t original;
    } cases[] = {
        {"60006000556000600055", 212, 0, 0},
        {"60006000556001600055", 20112, 0, 0},
        {"60016000556000600055", 20112, 19900, 0},
        {"60016000556002600055", 20112, 0, 0},
        {"60016000556001600055", 20112, 0, 0},
        {"60006000556000600055", 3012, 4800, 1},
        {"60006000556001600055", 3012, 2800, 1},
        {"60006000556002600055", 3012, 0, 1},
        {"60026000556000600055", 3012, 4800, 1},
        {"60026000556003600055", 3012, 0, 1},
        {"60026000556001600055", 3012, 2800, 1},
        {"60026000556002600055", 3012, 0, 1},
        {"60016000556000600055", 3012, 4800, 1},
        {"60016000556002600055", 3012, 0, 1},
        {"60016000556001600055", 212, 0, 1},
        {"600160005560006000556001600055", 40118, 19900, 0},
        {"600060005560016000556000600055", 5918, 7600, 1},
    };
    for (const auto& c : cases) {
        MemSource s = with_code(hex(c.code));
        // An original value of zero is expressed by leaving the slot out of the source.
        if (c.original) s.accounts[CONTRACT].storage[u(0)] = u(c.original);
        TxRequest req = call_to(CONTRACT);
        req.access_list = {{CONTRACT, {Hash{}}}};  // the slot starts warm, as in the table
        auto r = transact(s, block(), req);
        ASSERT_TRUE(r) << r.error().message;
        // Naming the slot in the access list is itself paid for up front: 2400 for the address and
        // 1900 for the one key.
        const uint64_t spent = TX + 2400 + 1900 + c.used;
        // The refund is capped at a fifth of all gas spent, intrinsic gas included, with the
        // division rounding down. For the last case 21000 + 4300 + 5918 = 31218 is spent, so only
        // 6243 of the 7600 is granted and 24975 is charged.
        EXPECT_EQ(r->gas_used, spent - std::min(c.refund, spent / 5)) << c.code;
        // The change set holds the slot only when its end value differs from the original.
        const auto& storage = r->changes.at(CONTRACT).storage;
        // A slot missing from the change set means it ended at its original value, so the check
        // that follows rejects an entry that merely repeats the original.
        const U256 end = storage.contains(u(0)) ? storage.at(u(0)) : u(c.original);
        EXPECT_EQ(storage.contains(u(0)), end != u(c.original)) << c.code;
    }
}

TEST(Interpreter, ColdAccessCostsAndTheReentrancySentry) {
    // SLOAD cold then warm: 2100 + 100; BALANCE of a cold then a warm account: 2600 + 100.
    auto r = run(hex("60005450600054506099315060993150"));
    ASSERT_TRUE(r);
    // Each access is a 3-gas push, the access itself and a 2-gas POP. Warmth is tracked for the
    // transaction, which is why repeating the same slot or address drops to 100.
    EXPECT_EQ(r->gas_used, TX + 3 + 2100 + 2 + 3 + 100 + 2 + 3 + 2600 + 2 + 3 + 100 + 2);
    // SSTORE with 2300 gas or less left halts even when it would be cheap.
    auto sentry = run(hex("6001600055"), {}, TX + 6 + 2300);
    ASSERT_TRUE(sentry);
    // The gas limit covers the 21000 and two pushes, so SSTORE starts with exactly 2300 left, the
    // largest amount that still trips this rule.
    EXPECT_EQ(sentry->status.halt_reason, "OutOfGas(ReentrancySentry)");
}

// Some cases turn on small offsets. In 600456605b00 the jump target 4 does hold the byte 5b, but
// it is the operand of the PUSH1 at 3 and so no valid destination. The two memory cases separate
// an offset that fits in 64 bits but cannot be paid for from one that does not fit at all.
// RETURNDATACOPY asks for one byte while the return buffer is still empty.
TEST(Interpreter, HaltsAndRevertsCarryTheirTexts) {
    struct Case {
        const char* name;
        std::string code;
        ExecStatus::Kind kind;
        std::string reason;
    } cases[] = {
        {"INVALID", "fe", ExecStatus::Halt, "InvalidFEOpcode"},
        {"undefined opcode", "0c", ExecStatus::Halt, "OpcodeNotFound"},
        {"jump to a non-JUMPDEST", "600356", ExecStatus::Halt, "InvalidJump"},
        {"jump into PUSH data", "600456605b00", ExecStatus::Halt, "InvalidJump"},
        {"stack underflow", "50", ExecStatus::Halt, "StackUnderflow"},
        {"stack overflow", repeat("5f", 1025), ExecStatus::Halt, "StackOverflow"},
        {"endless loop", "5b600056", ExecStatus::Halt, "OutOfGas(Basic)"},
        {"memory too large", "600164ffffffffff52", ExecStatus::Halt, "OutOfGas(Memory)"},
        {"offset beyond 64 bits", "60017f" + MAX + "52", ExecStatus::Halt, "OutOfGas(InvalidOperand)"},
        {"RETURNDATACOPY past the end", "6001600060003e", ExecStatus::Halt, "OutOfOffset"},
        {"REVERT", "60006000fd", ExecStatus::Revert, ""},
        {"STOP", "00", ExecStatus::Success, ""},
    };
    for (const auto& c : cases) {
        // A fixed limit of 100000 is what ends the endless loop, and it is the figure a halted run
        // must report as used.
        auto r = run(hex(c.code), {}, 100000);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status.kind, c.kind) << c.name;
        EXPECT_EQ(r->status.halt_reason, c.reason) << c.name;
        if (c.kind == ExecStatus::Halt) {
            EXPECT_EQ(r->gas_used, 100000u) << c.name;  // a halt consumes the whole gas limit
            EXPECT_TRUE(r->output.empty()) << c.name;
        }
        // The caller's nonce rises whatever the outcome.
        EXPECT_EQ(r->changes.at(CALLER).nonce, 1u) << c.name;
    }
}

// Unlike a halt, a revert hands its data back to the caller, yet the storage write and the log
// made before it must vanish.
TEST(Interpreter, RevertKeepsItsDataDropsLogsAndStorage) {
    // SSTORE 1, LOG0, then REVERT with one word of data.
    auto r = run(hex("6001600055" "60006000a0" "602a60005260206000fd"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.kind, ExecStatus::Revert);
    EXPECT_EQ(out_hex(*r), w("2a"));
    EXPECT_TRUE(r->logs.empty());
    // The contract may be absent from the change set or be present with no storage entries; both
    // mean the write was undone.
    EXPECT_FALSE(r->changes.contains(CONTRACT) && !r->changes.at(CONTRACT).storage.empty());
    EXPECT_EQ(r->changes.at(CALLER).nonce, 1u);
}

TEST(Interpreter, LogsAreReportedInOrderWithTopicsAndData) {
    // mem[0] = 0x2a; LOG2(offset 31, len 1, topics 7, 8); LOG0(0, 0)
    auto r = run(hex("602a6000526008600760016001601fa2" "60006000a0"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->logs.size(), 2u);
    EXPECT_EQ(r->logs[0].address, CONTRACT);
    ASSERT_EQ(r->logs[0].topics.size(), 2u);
    EXPECT_EQ(r->logs[0].topics[0], u(1).be);  // the operands after offset and length, in order
    // LOG2 pops offset 31, length 1 and then the topics 1 and 7. The 8 pushed before them stays on
    // the stack unused.
    EXPECT_EQ(r->logs[0].topics[1], u(7).be);
    // MSTORE writes big-endian, so the value 0x2a sits in byte 31 of the word, the single byte the
    // log covers.
    EXPECT_EQ(r->logs[0].data, Bytes{0x2a});
    EXPECT_TRUE(r->logs[1].topics.empty());
}

TEST(Interpreter, StaticCallsRefuseStateChanges) {
    MemSource s = with_code(Bytes{});
    const Address writer = addr(0x77);
    s.accounts[writer].code = hex("6001600055");  // SSTORE
    // STATICCALL(gas, writer, 0, 0, 0, 0) and return its success flag.
    s.accounts[CONTRACT].code = hex("600060006000600073" + to_hex(writer) + "61fffffa" + RET);
    auto r = transact(s, block(), call_to(CONTRACT));
    ASSERT_TRUE(r);
    // The forbidden SSTORE fails only the callee's frame. The calling frame goes on and returns
    // the 0 it received as the success flag.
    EXPECT_EQ(r->status.kind, ExecStatus::Success);
    EXPECT_EQ(out_hex(*r), w("0"));
    EXPECT_FALSE(r->changes.contains(writer) && !r->changes.at(writer).storage.empty());
    // Called directly, the same code may write.
    auto direct = transact(s, block(), call_to(writer));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->changes.at(writer).storage.at(u(0)), u(1));
}

TEST(Interpreter, CallDepthStopsBelow1025Frames) {
    // Each frame calls itself, then returns one more than what its callee returned; the call
    // refused for depth returns nothing, so the outermost frame returns the number of frames.
    MemSource s = with_code(hex("6020600060006000600030" "5af1" "50" "600051600101600052" "60206000f3"));
    // The block limit has to rise together with the transaction's, because a transaction asking
    // for more gas than its block allows is rejected with CallerGasLimitMoreThanBlock. Each level
    // passes on at most 63/64 of its gas, so after 1024 levels about one ten-millionth remains:
    // near 99,000 of this limit, but only about 3 of the fixture's 30,000,000, even before the
    // frames' own costs.
    BlockInfo b = block();
    b.gas_limit = 1'000'000'000'000;  // enough gas that the 63/64 rule does not stop it first
    auto r = transact(s, b, call_to(CONTRACT, {}, 1'000'000'000'000));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->status.kind, ExecStatus::Success) << r->status.halt_reason;
    // 0x401 is 1025. The innermost frame's own call is refused, so its memory still reads 0 and it
    // returns 1; every frame above adds one.
    EXPECT_EQ(out_hex(*r), w("401"));  // the transaction's frame and 1024 below it
}

TEST(Interpreter, CreateAndCreate2AddressesAndCreatedStorage) {
    // Init code storing 7 in slot 3 and returning the one-byte runtime 0x00.
    const std::string init = "6007600355" "60016000f3";
    MemSource s;
    s.accounts[CALLER].balance = u(1'000'000'000);
    s.accounts[CALLER].nonce = 5;
    TxRequest req = call_to(CONTRACT, hex(init), 200000);
    // A request without a destination is a creation, and its data is then run as init code instead
    // of being passed as input.
    req.to.reset();
    req.nonce = 5;
    auto r = transact(s, block(), req);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->status.kind, ExecStatus::Success);
    ASSERT_TRUE(r->created);
    const AccountChange& c = r->changes.at(*r->created);
    EXPECT_TRUE(c.created);
    // A new contract starts at nonce 1 rather than 0.
    EXPECT_EQ(c.nonce, 1u);
    // The init code returns one byte of memory it never wrote, and unwritten memory reads as zero.
    EXPECT_EQ(c.code, Bytes{0x00});
    EXPECT_EQ(c.storage.at(u(3)), u(7));
    EXPECT_EQ(out_hex(*r), "00");
    EXPECT_EQ(r->changes.at(CALLER).nonce, 6u);
    // 53000 + 10 non-zero/zero data bytes + 2 per init word, then execution and 200 per code byte.
    uint64_t intrinsic = 53000 + 2;
    // The ten init bytes hold a single zero, so the data costs 9 * 16 + 4 = 148 and the intrinsic
    // gas comes to 53150.
    for (uint8_t b : hex(init)) intrinsic += b ? 16 : 4;
    // The SSTORE pays 20000 for filling an empty slot plus 2100 because it is cold. The last 9 are
    // two pushes and one word of memory for RETURN, and 200 pays for the one byte of deployed
    // code. The total is 75465.
    EXPECT_EQ(r->gas_used, intrinsic + (3 + 3 + 22100) + (3 + 3 + 3) + 200);
}

TEST(Interpreter, FactoryCreate2AndCollisions) {
    // CREATE2(value 0, mem[0..5], salt 0x42) of init "60016000f3"... init returns one byte 0x00.
    // mem: PUSH5 init; PUSH1 0; MSTORE -> init at mem[27..32)
    const std::string create2 = "6460016000f3" "600052" "6042" "6005" "601b" "6000" "f5";
    MemSource s = with_code(hex(create2 + RET));
    auto r = transact(s, block(), call_to(CONTRACT));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status.kind, ExecStatus::Success);
    const Bytes out = r->output;
    Address made{};
    // The address comes back right-aligned in a 32-byte word, so the first 12 bytes are padding.
    std::copy(out.begin() + 12, out.end(), made.begin());
    EXPECT_TRUE(r->changes.at(made).created);
    EXPECT_EQ(r->changes.at(CONTRACT).nonce, 1u);  // the factory's nonce rises on CREATE2 too
    // The same CREATE2 twice in one transaction collides: the second pushes 0.
    MemSource twice = with_code(hex(create2 + "50" + create2 + RET));
    // A CREATE2 address depends on the creator, the salt and the init code but not on the nonce,
    // so repeating it aims at the account just made. The factory frame carries on and sees only
    // the 0.
    auto again = transact(twice, block(), call_to(CONTRACT));
    ASSERT_TRUE(again);
    EXPECT_EQ(out_hex(*again), w("0"));
}

// Both target addresses are first learnt from runs against an empty state, then occupied in
// different ways before the same two creations run again. A nonzero nonce, existing code or a
// nonzero slot blocks a creation; a balance or a slot holding zero does not.
TEST(Interpreter, CreationOntoAnOccupiedAddressCollides) {
    // Where a creation transaction from CALLER at nonce 0 and the factory's CREATE2 land.
    MemSource probe = with_code(hex("6460016000f3" "600052" "6042" "6005" "601b" "6000" "f5" + RET));
    TxRequest creation = call_to(CONTRACT, hex("600160005360016000f3"), 200000);  // deploys 0x01
    creation.to.reset();
    // Running a transaction leaves the source as it was and reports its effects in the result, so
    // probe can serve again for the factory call and as the template for the cases.
    auto first = transact(probe, block(), creation);
    ASSERT_TRUE(first && first->created);
    auto by_factory = transact(probe, block(), call_to(CONTRACT));
    ASSERT_TRUE(by_factory);
    Address made{};
    std::copy(by_factory->output.begin() + 12, by_factory->output.end(), made.begin());

    struct Case {
        const char* name;
        std::function<void(MemAccount&)> occupy;
        bool collides;
    };
    const Case cases[] = {
        {"nonzero slot only", [](MemAccount& a) { a.storage[u(7)] = u(1); }, true},
        {"nonzero slot and balance", [](MemAccount& a) { a.storage[u(0)] = u(9), a.balance = u(5); }, true},
        {"zero-valued slot only", [](MemAccount& a) { a.storage[u(7)] = u(0); }, false},
        {"balance only", [](MemAccount& a) { a.balance = u(5); }, false},
        {"nonce", [](MemAccount& a) { a.nonce = 1; }, true},
        {"code", [](MemAccount& a) { a.code = hex("00"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's occupation from leaking into the next.
        MemSource s = probe;
        c.occupy(s.accounts[*first->created]);
        c.occupy(s.accounts[made]);
        auto tx = transact(s, block(), creation);
        ASSERT_TRUE(tx);
        auto op = transact(s, block(), call_to(CONTRACT));
        ASSERT_TRUE(op);
        if (c.collides) {
            // The creation transaction fails as an invalid first opcode would: all gas is gone.
            EXPECT_EQ(tx->status, (ExecStatus{ExecStatus::Halt, "CreateCollision"}));
            // This is the whole gas limit of the creation request; nothing is returned on a
            // collision.
            EXPECT_EQ(tx->gas_used, 200000u);
            EXPECT_FALSE(tx->created);
            EXPECT_EQ(out_hex(*op), w("0"));
            EXPECT_EQ(op->changes.at(CONTRACT).nonce, 1u);  // the factory's nonce still rises
        } else {
            EXPECT_EQ(tx->status.kind, ExecStatus::Success);
            EXPECT_EQ(tx->created, first->created);
            EXPECT_EQ(out_hex(*op), out_hex(*by_factory));
        }
    }
}

TEST(Interpreter, SelfdestructFollowsEip6780) {
    const Address heir = addr(0x99);
    MemSource s = with_code(hex("73" + to_hex(heir) + "ff"));
    s.accounts[CONTRACT].balance = u(500);
    auto old = transact(s, block(), call_to(CONTRACT));
    ASSERT_TRUE(old);
    // A contract older than the transaction keeps its code; only its balance moves.
    EXPECT_FALSE(old->changes.at(CONTRACT).destroyed);
    EXPECT_EQ(old->changes.at(CONTRACT).balance, u(0));
    EXPECT_EQ(old->changes.at(heir).balance, u(500));
    // One push, the 5000 base cost, 2600 for touching a cold heir and 25000 because the balance
    // brings a previously absent account into being.
    EXPECT_EQ(old->gas_used, TX + 3 + 5000 + 2600 + 25000);

    // Created and destroyed in one transaction: init code that self-destructs to itself.
    MemSource fresh;
    fresh.accounts[CALLER].balance = u(1'000'000);
    // The two bytes are ADDRESS and SELFDESTRUCT, so the contract names itself as heir while its
    // init code is still running.
    TxRequest req = call_to(CONTRACT, hex("30ff"), 100000);
    req.to.reset();
    req.value = u(40);
    auto r = transact(fresh, block(), req);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status.kind, ExecStatus::Success);
    bool found = false;
    for (const auto& [a, c] : r->changes)
        if (c.created) {
            found = true;
            EXPECT_TRUE(c.destroyed);
            EXPECT_EQ(c.balance, u(0));  // the value sent to it is burned
        }
    // Without this the test would pass when the change set held no created account, since the
    // loop's checks would never run.
    EXPECT_TRUE(found);
}

// Each case edits its own copy of a valid request and block, so only the edited field can cause
// the rejection. The long init code needs its higher gas limit: 49153 zero bytes cost 252686
// intrinsic gas, and with the base 50000 the gas check could answer instead of the size check.
// That length is one byte over the limit of 49152.
TEST(Interpreter, TransactionValidationTexts) {
    MemSource s = with_code(Bytes{});
    s.accounts[CALLER].nonce = 3;
    TxRequest base = call_to(CONTRACT, {}, 50000);
    base.nonce = 3;
    struct Case {
        const char* name;
        std::function<void(TxRequest&, BlockInfo&)> edit;
        // Either ok or the exact error text. The fee in the funds error is the most the sender
        // could owe: 50000 gas at a price of 100000 gives 5000000000.
        std::string expected;
    } cases[] = {
        {"valid", [](TxRequest&, BlockInfo&) {}, "ok"},
        {"nonce high", [](TxRequest& r, BlockInfo&) { r.nonce = 5; }, "NonceTooHigh { tx: 5, state: 3 }"},
        {"nonce low", [](TxRequest& r, BlockInfo&) { r.nonce = 1; }, "NonceTooLow { tx: 1, state: 3 }"},
        {"protocol call ignores the nonce", [](TxRequest& r, BlockInfo&) { r.nonce = 1, r.protocol_call = true; }, "ok"},
        {"priority above max fee", [](TxRequest& r, BlockInfo&) { r.gas_price = 1, r.priority_fee = 2; },
         "PriorityFeeGreaterThanMaxFee"},
        {"below base fee", [](TxRequest&, BlockInfo& b) { b.basefee = 1; }, "GasPriceLessThanBasefee"},
        {"above block gas", [](TxRequest& r, BlockInfo&) { r.gas_limit = 30000001; }, "CallerGasLimitMoreThanBlock"},
        {"below intrinsic gas", [](TxRequest& r, BlockInfo&) { r.gas_limit = 20000; },
         "CallGasCostMoreThanGasLimit { initial_gas: 21000, gas_limit: 20000 }"},
        {"other chain", [](TxRequest& r, BlockInfo&) { r.chain_id = 1; }, "InvalidChainId"},
        {"value beyond balance", [](TxRequest& r, BlockInfo&) { r.value = u(2'000'000'000); },
         "LackOfFundForMaxFee { fee: 2000000000, balance: 1000000000 }"},
        {"gas beyond balance", [](TxRequest& r, BlockInfo&) { r.gas_price = 100000, r.priority_fee.reset(); },
         "LackOfFundForMaxFee { fee: 5000000000, balance: 1000000000 }"},
        {"init code too long",
         [](TxRequest& r, BlockInfo&) { r.to.reset(), r.data = Bytes(49153, 0), r.gas_limit = 10000000; },
         "CreateInitCodeSizeLimit"},
    };
    for (const auto& c : cases) {
        TxRequest r = base;
        BlockInfo b = block();
        c.edit(r, b);
        auto out = transact(s, b, r);
        EXPECT_EQ(out ? std::string("ok") : out.error().message, c.expected) << c.name;
        if (!out) {
            // Invalid marks a transaction that was refused before execution, in contrast to the
            // Fatal kind for a failing state source.
            EXPECT_EQ(out.error().kind, ExecError::Invalid) << c.name;
        }
    }
    // This must come after the loop, because the cases share this source and a caller with code
    // would be refused in all of them.
    s.accounts[CALLER].code = Bytes{0x00};
    EXPECT_EQ(transact(s, block(), base).error().message, "RejectCallerWithCode");
}

TEST(Interpreter, PlainTransferChangesAndFees) {
    MemSource s;
    s.accounts[CALLER].balance = u(1'000'000);
    TxRequest r = call_to(addr(0x55), {}, 21000);
    r.value = u(1000);
    r.gas_price = 3;
    r.priority_fee = 1;
    BlockInfo b = block();
    b.basefee = 2;
    auto out = transact(s, b, r);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->gas_used, 21000u);
    EXPECT_TRUE(out->output.empty());
    // The sender pays the full price of 3 per gas: 1000000 - 1000 - 63000 leaves 936000.
    EXPECT_EQ(out->changes.at(CALLER).balance, u(1'000'000 - 1000 - 21000 * 3));
    EXPECT_EQ(out->changes.at(CALLER).nonce, 1u);
    EXPECT_EQ(out->changes.at(addr(0x55)).balance, u(1000));
    // Of the 3 per gas, the base fee of 2 is burned and 1 goes to the coinbase, so it receives
    // 21000 and not 63000.
    EXPECT_EQ(out->changes.at(b.coinbase).balance, u(21000));  // the priority part only
}

// The code asks for the size of an account the source cannot deliver. That must surface as an
// error with no outcome at all, not as a halt that would charge the sender.
TEST(Interpreter, SourceFailuresAreFatal) {
    MemSource s = with_code(hex("73" + to_hex(addr(0x44)) + "3b"));
    s.broken = addr(0x44);
    auto r = transact(s, block(), call_to(CONTRACT));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ExecError::Fatal);
    EXPECT_EQ(r.error().message, "database: EVM code hash mismatch");
}

TEST(Interpreter, CallsReturnDataAndForwardValue) {
    MemSource s = with_code(Bytes{});
    const Address callee = addr(0x66);
    s.accounts[callee].code = hex("34" + RET);  // returns CALLVALUE
    s.accounts[CONTRACT].balance = u(100);
    // CALL(gas, callee, 9, 0, 0, 0, 32) then RETURN mem[0..32]
    s.accounts[CONTRACT].code = hex("60206000600060006009" "73" + to_hex(callee) + "5af1" "50" "60206000f3");
    auto r = transact(s, block(), call_to(CONTRACT));
    ASSERT_TRUE(r);
    // The callee returns the value it was sent, and CALL copies that into the caller's first
    // memory word, which the caller then returns.
    EXPECT_EQ(out_hex(*r), w("9"));
    EXPECT_EQ(r->changes.at(callee).balance, u(9));
    EXPECT_EQ(r->changes.at(CONTRACT).balance, u(91));
}

}  // namespace

namespace {

// A call that carries value gives the callee 2300 gas on top of the requested amount, here 0. The
// target has no code to spend it, so it all flows back and the total is 55321.
TEST(Interpreter, ValueCallToAnEmptyAccountNetsTheStipendBack) {
    const Address empty = addr(0x55);
    // CALL(gas 0, empty, value 1, no input, no output), then STOP.
    MemSource s = with_code(hex("6000600060006000600173" + to_hex(empty) + "6000f100"));
    s.accounts[CONTRACT].balance = u(1);
    auto r = transact(s, block(), call_to(CONTRACT));
    ASSERT_TRUE(r);
    // 7 pushes; cold account 2600 + value 9000 + new account 25000, less the unused 2300 stipend.
    EXPECT_EQ(r->gas_used, TX + 7 * 3 + 2600 + 9000 + 25000 - 2300);
    EXPECT_EQ(r->changes.at(empty).balance, u(1));
}

// The library code stores CALLER or ADDRESS in slot 0, so the stored word reveals which context it
// ran in, and the account that holds the slot reveals whose storage was used.
TEST(Interpreter, DelegateCallAndCallCodeRunInTheCallersContext) {
    const Address lib = addr(0x88);
    struct Case {
        const char* name;
        std::string lib_code;
        uint8_t op;
        U256 slot0;
    } cases[] = {
        // DELEGATECALL: CALLER and storage are the delegating frame's.
        {"DELEGATECALL sees the original caller", "33600055", 0xf4, word(to_hex(CALLER))},
        // CALLCODE: ADDRESS is the calling contract's, storage too.
        {"CALLCODE runs on the caller's account", "30600055", 0xf2, word(to_hex(CONTRACT))},
    };
    for (const auto& c : cases) {
        MemSource s = with_code(Bytes{});
        s.accounts[lib].code = hex(c.lib_code);
        const std::string value = c.op == 0xf2 ? "6000" : "";  // CALLCODE takes a value operand
        // Operands go on in reverse: output size and offset, input size and offset, the value for
        // CALLCODE only, the address, and GAS to forward what is left.
        s.accounts[CONTRACT].code =
            hex("6000600060006000" + value + "73" + to_hex(lib) + "5a" + to_hex(Bytes{c.op}) + "00");
        auto r = transact(s, block(), call_to(CONTRACT));
        ASSERT_TRUE(r) << c.name;
        ASSERT_EQ(r->status.kind, ExecStatus::Success) << c.name;
        EXPECT_EQ(r->changes.at(CONTRACT).storage.at(u(0)), c.slot0) << c.name;
        EXPECT_FALSE(r->changes.contains(lib) && !r->changes.at(lib).storage.empty()) << c.name;
    }
}

TEST(Interpreter, ExternalCodeQueries) {
    const Address other = addr(0x88);
    // Five bytes, 60 01 60 02 01. Copying four of them from offset 1 gives 01600201, which lands
    // at the start of the memory word, so the expected result is padded on the right.
    const Bytes other_code = hex("6001600201");
    MemSource s = with_code(Bytes{});
    s.accounts[other].code = other_code;
    // Installs the query as the contract's code, so consecutive queries run against the same other
    // accounts. An error text is returned in place of output when the transaction is refused.
    auto query = [&](const std::string& code) {
        s.accounts[CONTRACT].code = hex(code + RET);
        auto r = transact(s, block(), call_to(CONTRACT));
        return r ? out_hex(*r) : r.error().message;
    };
    EXPECT_EQ(query("73" + to_hex(other) + "3b"), w("5"));
    EXPECT_EQ(query("73" + to_hex(other) + "3f"), to_hex(kelvarin_core::evm::keccak256(other_code)));
    EXPECT_EQ(query("73" + to_hex(addr(0x89)) + "3f"), w("0"));  // no such account
    // EXTCODECOPY(other, mem 0, code 1, 4) then MLOAD 0
    EXPECT_EQ(query("60046001600073" + to_hex(other) + "3c600051"), "01600201" + std::string(56, '0'));
}

}  // namespace
