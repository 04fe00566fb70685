// The Cancun EVM interpreter behind `transact`: one fresh machine per transaction, an undo journal
// for reverts, EIP-2929 warm/cold accounting, EIP-2200/3529 storage pricing and refunds, EIP-1153
// transient storage, EIP-3860 init-code limits and EIP-6780 SELFDESTRUCT.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_evm/exec.hpp"
#include "precompiles/precompiles.hpp"
#include "word.hpp"

namespace kelvarin_evm {

namespace {

using detail::Word;
using u128 = unsigned __int128;

constexpr size_t STACK_LIMIT = 1024;
// Compared with the depth of the frame making the call, the outermost frame being 1. A frame at
// depth 1024 may therefore still start one at 1025, and that one is refused any further call.
constexpr size_t CALL_DEPTH_LIMIT = 1024;
constexpr size_t MAX_CODE_SIZE = 24576;
// Applies to creation transactions and to CREATE and CREATE2 alike: 2 * 24576 = 49152 bytes.
constexpr size_t MAX_INITCODE_SIZE = 2 * MAX_CODE_SIZE;
// Serves two purposes: gas added to a child call that carries value, and the level at or below
// which SSTORE refuses to run. A callee living on the stipend alone therefore cannot write
// storage.
constexpr uint64_t CALL_STIPEND = 2300;
// The full charge for a first access in access(), which returns either this or WARM_READ.
// SELFDESTRUCT instead adds it on top of its own price.
constexpr uint64_t COLD_ACCOUNT = 2600;
constexpr uint64_t COLD_SLOAD = 2100;
constexpr uint64_t WARM_READ = 100;

// Thrown when the state source fails; ends the whole execution.
struct SourceFailure {
    DbFault fault;
};

// Thrown when the request's deadline has passed; ends the whole execution.
struct DeadlinePassed {};

// One cached storage value. `original` stays as it was read, while `present` follows writes and
// reverts. SSTORE derives its price and refund from these two and the new value.
struct Slot {
    Word original;  // the value when first read in this execution
    Word present;
};

// Working copy of an account, cached on first load. `touched` decides whether it is reported in
// the change set, and `created` makes storage reads skip the state source. `destroyed` is only a
// mark handed over at the end: the account keeps its code and can still be called until then.
struct Account {
    Word balance;
    uint64_t nonce = 0;
    Hash code_hash = EMPTY_CODE_HASH;
    std::shared_ptr<const Bytecode> code;
    std::map<Word, Slot> storage;
    bool touched = false;
    bool created = false;
    bool destroyed = false;

    // Needs `code` to be non-null. Storage plays no part in the answer.
    bool is_empty() const { return balance.is_zero() && nonce == 0 && code->code.empty(); }
};

// Rounds up without first adding 31, so a length near 2^64 cannot wrap: words(33) is 2 and
// words(UINT64_MAX) is 2^59.
uint64_t words(uint64_t len) { return len / 32 + (len % 32 != 0); }

Hash keccak(std::span<const uint8_t> b) { return kelvarin_core::evm::keccak256(b); }

// How a frame ended, as its parent sees it.
struct FrameEnd {
    // Ok keeps the state changes. Revert undoes them but hands back the unused gas and the output.
    // Halt undoes them and forfeits all the gas of the frame, which is why halted() sets gas_left
    // to 0.
    enum Kind { Ok, Revert, Halt } kind = Ok;
    std::string halt;
    uint64_t gas_left = 0;
    Bytes output;
    // Set only by a creation that stored its code. An Ok end without it tells the creating frame
    // to push zero.
    std::optional<Address> created;

    static FrameEnd halted(std::string reason) { return FrameEnd{Halt, std::move(reason), 0, {}, {}}; }
    // Refused before any code ran (too deep, too poor): the gas goes back, nothing is returned.
    static FrameEnd refused(uint64_t gas) { return FrameEnd{Revert, {}, gas, {}, {}}; }
};

enum class Kind { Call, CallCode, DelegateCall, StaticCall, Create, Create2 };

// What a child frame is told. Frame keeps only a reference to its message, so the message must
// outlive the run. For a creation, target and code_address are left blank by the sender and filled
// in by Machine::create.
struct Message {
    Kind kind = Kind::Call;
    Address caller{};
    Address target{};        // the account whose storage and balance the code acts on
    Address code_address{};  // where the code comes from
    Word value;
    // False only for DELEGATECALL, where the code sees a value that an outer call has already
    // dealt with, so it must not be moved again.
    bool transfers = true;
    Bytes input;  // call data, or init code for a creation
    uint64_t gas = 0;
    bool is_static = false;
    Word salt;
};

const char* OOG = "OutOfGas(Basic)";
const char* OOG_MEMORY = "OutOfGas(Memory)";
const char* OOG_OPERAND = "OutOfGas(InvalidOperand)";

// Holds the accounts, slots, logs and refund counter of one transaction on top of the state
// source. Each change made by its methods is paired with a journal entry that restores the old
// value, so revert_to() can take the machine back to a checkpoint. Caching a freshly loaded
// account or slot is not journaled, because it only mirrors the source.
class Machine {
public:
    Machine(const StateSource& source, const BlockInfo& block, const TxRequest& tx, Word gas_price)
        : db_(source), block_(block), tx_(tx), gas_price_(gas_price) {}

    // Returns a reference into a std::map, which stays valid while other accounts are inserted;
    // callers rely on this when they hold one account and load another. An account absent from the
    // source becomes an entry with zero balance, zero nonce and empty code.
    Account& load(const Address& a) {
        auto it = accounts_.find(a);
        if (it != accounts_.end()) return it->second;
        auto got = db_.basic(a);
        if (!got) throw SourceFailure{got.error()};
        Account acc;
        if (*got) {
            acc.balance = Word::from_u256((*got)->balance);
            acc.nonce = (*got)->nonce;
            acc.code_hash = (*got)->code_hash;
            acc.code = (*got)->code;
        } else {
            acc.code = empty_bytecode();
        }
        return accounts_.emplace(a, std::move(acc)).first->second;
    }

    // Loads the account and warms it; true when it was cold.
    bool warm_account(const Address& a) {
        load(a);
        // Warmth is journaled too: an address first reached inside a reverted call is cold again
        // afterwards, and the next access pays the cold price once more.
        if (warm_accounts_.insert(a).second) {
            undo([this, a] { warm_accounts_.erase(a); });
            return true;
        }
        return false;
    }

    // Only the first touch pushes an undo entry. If later ones did as well, undoing them would
    // clear a flag that was set before the checkpoint.
    void touch(const Address& a) {
        Account& acc = load(a);
        if (!acc.touched) {
            acc.touched = true;
            undo([this, a] { accounts_.at(a).touched = false; });
        }
    }

    // Every write marks its account touched, so it reaches the change set.
    void set_balance(const Address& a, const Word& v) {
        touch(a);
        Account& acc = load(a);
        const Word old = acc.balance;
        acc.balance = v;
        undo([this, a, old] { accounts_.at(a).balance = old; });
    }

    void set_nonce(const Address& a, uint64_t n) {
        touch(a);
        Account& acc = load(a);
        const uint64_t old = acc.nonce;
        acc.nonce = n;
        undo([this, a, old] { accounts_.at(a).nonce = old; });
    }

    Slot& slot(const Address& a, const Word& key) {
        Account& acc = load(a);
        auto it = acc.storage.find(key);
        if (it != acc.storage.end()) return it->second;
        Word v;
        // An account created in this transaction starts with blank storage, so its slots read as
        // zero without asking the source.
        if (!acc.created) {
            auto got = db_.storage(a, key.to_u256());
            if (!got) throw SourceFailure{got.error()};
            v = Word::from_u256(*got);
        }
        return acc.storage.emplace(key, Slot{v, v}).first->second;
    }

    // Returns true when the slot was cold. It does not fetch the value, so access-list keys can be
    // warmed without a storage read.
    bool warm_slot(const Address& a, const Word& key) {
        auto k = std::make_pair(a, key);
        if (warm_slots_.insert(k).second) {
            undo([this, k] { warm_slots_.erase(k); });
            return true;
        }
        return false;
    }

    void set_slot(const Address& a, const Word& key, const Word& v) {
        touch(a);
        Slot& s = slot(a, key);
        const Word old = s.present;
        s.present = v;
        // The lookups with at() find their entries because slot() cached the key above. If a later
        // creation replaced the storage map, its own undo entry runs first and puts the old map
        // back.
        undo([this, a, key, old] { accounts_.at(a).storage.at(key).present = old; });
    }

    // The amount may be negative, since SSTORE takes back a refund granted earlier in the
    // transaction. The counter is therefore signed, and only a positive total counts at the end.
    void add_refund(int64_t r) {
        refund_ += r;
        undo([this, r] { refund_ -= r; });
    }

    void set_transient(const Address& a, const Word& key, const Word& v) {
        auto k = std::make_pair(a, key);
        auto it = transient_.find(k);
        // Stays empty when the key was absent, so that undoing erases the entry instead of leaving
        // a zero behind.
        std::optional<Word> old;
        if (it != transient_.end()) old = it->second;
        transient_[k] = v;
        undo([this, k, old] {
            if (old)
                transient_[k] = *old;
            else
                transient_.erase(k);
        });
    }
    Word transient(const Address& a, const Word& key) const {
        auto it = transient_.find({a, key});
        return it == transient_.end() ? Word{} : it->second;
    }

    void add_log(LogEntry log) {
        logs_.push_back(std::move(log));
        // Removing the last log is correct because undo entries run newest first: any log added
        // later is already gone by then.
        undo([this] { logs_.pop_back(); });
    }

    void mark_destroyed(const Address& a) {
        Account& acc = load(a);
        // A repeated mark pushes no undo entry, so reverting the later one leaves the first mark
        // standing.
        if (acc.destroyed) return;
        acc.destroyed = true;
        undo([this, a] { accounts_.at(a).destroyed = false; });
    }

    // Moves value; false (and nothing moved) when the sender cannot pay. Both sides are touched.
    bool transfer(const Address& from, const Address& to, const Word& value) {
        touch(from);
        Account& f = load(from);
        if (f.balance < value) return false;
        touch(to);
        // A transfer to oneself still requires the balance to cover the value, but nothing moves.
        // A zero value has touched both accounts by now, which is all it does.
        if (from == to || value.is_zero()) return true;
        set_balance(from, detail::sub(load(from).balance, value));
        set_balance(to, detail::add(load(to).balance, value));
        return true;
    }

    // A checkpoint is simply the journal length. Checkpoints nest as calls do, so reverting to an
    // outer one also undoes what successful inner calls had kept.
    size_t checkpoint() const { return journal_.size(); }
    void revert_to(size_t cp) { journal_.revert_to(cp); }

    FrameEnd call(const Message& m, size_t depth);
    FrameEnd create(const Message& m, size_t depth);

    std::map<Address, Account>& accounts() { return accounts_; }
    std::vector<LogEntry>& logs() { return logs_; }
    int64_t refund() const { return refund_; }
    const SrcDb<StateSource>& db() const { return db_; }
    const BlockInfo& block() const { return block_; }
    const TxRequest& tx() const { return tx_; }
    const Word& gas_price() const { return gas_price_; }
    // Called once per instruction; the clock is read every 4096 of them.
    void step() {
        // The counter belongs to the machine and so runs on across nested frames. It stands still
        // when no deadline is set, and an execution of fewer than 4096 instructions never looks at
        // the clock.
        if (tx_.deadline && (++steps_ & 0xfff) == 0 && std::chrono::steady_clock::now() > *tx_.deadline)
            throw DeadlinePassed{};
    }

private:
    // The revert journal. Entries run when an enclosing call reverts, long after the frame that
    // made them has returned, so they may capture only the machine itself and plain values
    // (addresses, keys, old values). Frames change state through the machine's methods above and
    // cannot reach the journal: it is private to the machine.
    class Journal {
    public:
        void push(std::function<void()> f) { entries_.push_back(std::move(f)); }
        size_t size() const { return entries_.size(); }
        void revert_to(size_t cp) {
            // Runs newest first, so that a value written several times ends at its oldest saved
            // state. After writes 1 to 2 to 3, undoing restores 2 and then 1.
            while (entries_.size() > cp) {
                auto f = std::move(entries_.back());
                entries_.pop_back();
                f();
            }
        }

    private:
        std::vector<std::function<void()>> entries_;
    };

    void undo(std::function<void()> f) { journal_.push(std::move(f)); }
    FrameEnd run(const Message& m, std::shared_ptr<const Bytecode> code, size_t depth);

    SrcDb<StateSource> db_;
    // Block and transaction are held by reference and must outlive the machine.
    const BlockInfo& block_;
    const TxRequest& tx_;
    Word gas_price_;
    uint64_t steps_ = 0;
    std::map<Address, Account> accounts_;
    std::set<Address> warm_accounts_;
    std::set<std::pair<Address, Word>> warm_slots_;
    std::map<std::pair<Address, Word>, Word> transient_;
    std::vector<LogEntry> logs_;
    int64_t refund_ = 0;
    Journal journal_;
};

// Takes the last 20 bytes of the keccak hash over the RLP list of sender and nonce. The nonce must
// be the sender's value before the increase that the creation makes, or the address comes out
// different.
Address create_address(const Address& sender, uint64_t nonce) {
    using kelvarin_core::evm::Rlp;
    Rlp list = Rlp::list({Rlp::string(Bytes(sender.begin(), sender.end())),
                          Rlp::string(kelvarin_core::evm::be_min(nonce))});
    const Hash h = keccak(kelvarin_core::evm::rlp_encode(list));
    Address a{};
    std::copy(h.begin() + 12, h.end(), a.begin());
    return a;
}

// Hashes the byte 0xff, the sender, the salt and the hash of the init code: 1 + 20 + 32 + 32 = 85
// bytes. No nonce is involved, so the same sender, salt and init code lead to the same address
// again, and create() has to detect that it is taken.
Address create2_address(const Address& sender, const Word& salt, std::span<const uint8_t> init) {
    Bytes pre{0xff};
    pre.insert(pre.end(), sender.begin(), sender.end());
    const auto s = salt.be();
    pre.insert(pre.end(), s.begin(), s.end());
    const Hash ih = keccak(init);
    pre.insert(pre.end(), ih.begin(), ih.end());
    const Hash h = keccak(pre);
    Address a{};
    std::copy(h.begin() + 12, h.end(), a.begin());
    return a;
}

// Runs a message call: value transfer first, then a precompile, an account without code, or
// interpreted code. `depth` is that of the calling frame, 0 for the transaction itself. Past the
// checkpoint, each path that does not end in Ok goes back to it, so a transfer is undone together
// with the callee's changes.
FrameEnd Machine::call(const Message& m, size_t depth) {
    if (depth > CALL_DEPTH_LIMIT) return FrameEnd::refused(m.gas);
    const size_t cp = checkpoint();
    if (m.transfers && !transfer(m.caller, m.target, m.value)) {
        revert_to(cp);
        return FrameEnd::refused(m.gas);
    }
    // index_of() gives 0 for an address that is no precompile. The lookup uses code_address, so
    // DELEGATECALL and CALLCODE reach precompiles as well. A failing precompile consumes all the
    // gas passed to it.
    if (const unsigned pre = precompiles::index_of(m.code_address)) {
        auto r = precompiles::run(pre, m.input, m.gas);
        if (r.kind == precompiles::Result::Ok) return FrameEnd{FrameEnd::Ok, {}, m.gas - r.gas, std::move(r.output), {}};
        revert_to(cp);
        return FrameEnd::halted(r.kind == precompiles::Result::OutOfGas ? "OutOfGas(Precompile)" : "PrecompileError");
    }
    // This copy of the pointer keeps the bytecode alive while the frame runs, whatever happens to
    // the account entry meanwhile.
    std::shared_ptr<const Bytecode> code = load(m.code_address).code;
    // Without code the call succeeds at once, returns all its gas and keeps the transfer made
    // above.
    if (code->code.empty()) return FrameEnd{FrameEnd::Ok, {}, m.gas, {}, {}};
    FrameEnd end = run(m, std::move(code), depth + 1);
    if (end.kind != FrameEnd::Ok) revert_to(cp);
    return end;
}

// Creates a contract by running the init code and storing what it returns. The early refusals come
// before any change, so they leave the caller's nonce as it was. After them the nonce goes up even
// if the creation fails later.
FrameEnd Machine::create(const Message& m, size_t depth) {
    if (depth > CALL_DEPTH_LIMIT) return FrameEnd::refused(m.gas);
    if (load(m.caller).balance < m.value) return FrameEnd::refused(m.gas);
    const uint64_t nonce = load(m.caller).nonce;
    // A sender at the last nonce cannot create; the gas goes back and no address is pushed.
    if (nonce == UINT64_MAX) return FrameEnd{FrameEnd::Ok, {}, m.gas, {}, {}};
    set_nonce(m.caller, nonce + 1);
    const Address target =
        m.kind == Kind::Create2 ? create2_address(m.caller, m.salt, m.input) : create_address(m.caller, nonce);
    warm_account(target);

    // Taken after the nonce increase and the warming of the target, so a failed creation keeps
    // both. An enclosing frame that reverts still undoes them through its own, older checkpoint.
    const size_t cp = checkpoint();
    Account& acc = load(target);
    // An address with code, a nonce or stored slots is taken; storage without code or nonce can
    // exist at an address precomputed and funded before deployment (EIP-7610).
    bool has_storage = false;
    if (!acc.created) {
        auto got = db_.has_storage(target);
        if (!got) throw SourceFailure{got.error()};
        has_storage = *got;
    }
    // A taken address costs the creation all the gas passed to it, because the end is a halt and
    // not a refusal.
    if (acc.code_hash != EMPTY_CODE_HASH || acc.nonce != 0 || has_storage) {
        revert_to(cp);
        return FrameEnd::halted("CreateCollision");
    }
    {
        // The slot cache is saved whole, since slots seen at this address earlier must come back
        // if the creation is reverted. From here on `created` makes slot() answer zero for keys it
        // has not cached.
        auto old_storage = std::move(acc.storage);
        const bool old_created = acc.created;
        acc.storage.clear();
        acc.created = true;
        undo([this, target, old_storage = std::move(old_storage), old_created]() mutable {
            Account& a = accounts_.at(target);
            a.storage = std::move(old_storage);
            a.created = old_created;
        });
    }
    touch(target);
    // Set before the init code runs, so contracts created by the init code count from nonce 1, and
    // a further creation at this address finds it taken.
    set_nonce(target, 1);
    if (!transfer(m.caller, target, m.value)) {
        revert_to(cp);
        return FrameEnd::refused(m.gas);
    }

    // The init code runs as the new account. It is the bytecode of this frame and not its call
    // data, so `input` is cleared after init has been built from the original message.
    Message frame = m;
    frame.target = target;
    frame.code_address = target;
    auto init = std::make_shared<const Bytecode>(m.input);
    frame.input.clear();
    FrameEnd end = run(frame, std::move(init), depth + 1);
    if (end.kind != FrameEnd::Ok) {
        revert_to(cp);
        return end;
    }
    // The output of the init code is the contract's code. It stays in `end`, so a creation
    // transaction reports the deployed code as its output, while op_create() drops it.
    const Bytes& code = end.output;
    // Tested in order: a first byte of 0xef, a size above 24576, then the price of 200 gas per
    // byte. A 1000-byte contract needs 200000 gas left over from the init code. Each of these
    // failures is a halt, so the remaining gas is lost as well.
    std::string failure;
    if (!code.empty() && code[0] == 0xef)
        failure = "CreateContractStartingWithEF";
    else if (code.size() > MAX_CODE_SIZE)
        failure = "CreateContractSizeLimit";
    else if (200 * code.size() > end.gas_left)
        failure = OOG;
    if (!failure.empty()) {
        revert_to(cp);
        return FrameEnd::halted(failure);
    }
    end.gas_left -= 200 * code.size();
    Account& created = load(target);
    auto old_code = created.code;
    const Hash old_hash = created.code_hash;
    created.code = std::make_shared<const Bytecode>(code);
    created.code_hash = keccak(code);
    // A creation that succeeded can still be undone by an enclosing frame that reverts, so the
    // installed code needs a journal entry too.
    undo([this, target, old_code, old_hash] {
        Account& a = accounts_.at(target);
        a.code = old_code;
        a.code_hash = old_hash;
    });
    end.created = target;
    return end;
}

// One executing frame (depth counts the frames active with it, the outermost being 1): stack, memory and the opcode loop.
class Frame {
public:
    Frame(Machine& vm, const Message& m, std::shared_ptr<const Bytecode> code, size_t depth)
        : vm_(vm), m_(m), code_(std::move(code)), depth_(depth), gas_(m.gas) {
        // Only saves early reallocations; the limit on the stack is kept by push().
        stack_.reserve(64);
    }

    FrameEnd run();

private:
    // Thrown by the helpers and opcode cases to end this frame, and turned into a FrameEnd by
    // run(). It does not reach the parent frame as an exception: the parent just finds a zero on
    // its stack.
    struct Halt {
        std::string reason;
    };

    void use(uint64_t cost) {
        // Compared before subtracting, because gas_ is unsigned and would wrap.
        if (cost > gas_) throw Halt{OOG};
        gas_ -= cost;
    }
    Word pop() {
        if (stack_.empty()) throw Halt{"StackUnderflow"};
        Word w = stack_.back();
        stack_.pop_back();
        return w;
    }
    // Checks the operands of a whole instruction at once. pop() would notice a short stack by
    // itself, but DUP and SWAP index the stack directly and depend on this check.
    void need(size_t n) const {
        if (stack_.size() < n) throw Halt{"StackUnderflow"};
    }
    void push(const Word& w) {
        if (stack_.size() >= STACK_LIMIT) throw Halt{"StackOverflow"};
        stack_.push_back(w);
    }
    // For offsets and lengths, where a value above 64 bits stands for memory that could not be
    // paid for, so the frame ends as out of gas. Operands for which a huge value has a meaning,
    // such as the source offset of CALLDATACOPY, do not pass through here.
    static uint64_t as_u64(const Word& w) {
        if (!w.fits_u64()) throw Halt{OOG_OPERAND};
        return w.low();
    }
    // The total price of w words, not the price of a step; expand() charges the difference. 32
    // words cost 96 + 2 = 98 and 64 words cost 192 + 8 = 200, so growing from 32 to 64 costs 102.
    // The arithmetic is 128 bits wide because w can come near 2^60, and its square would overflow
    // 64 bits.
    static u128 mem_cost(u128 w) { return 3 * w + w * w / 512; }
    // Grows memory to cover [offset, offset + len), charging the expansion; len 0 touches nothing.
    void expand(uint64_t offset, uint64_t len) {
        if (len == 0) return;
        // Added in 128 bits, so an offset near 2^64 cannot wrap round to a small end.
        const u128 end = u128(offset) + len;
        const u128 new_words = end / 32 + (end % 32 != 0);
        const u128 old_words = mem_.size() / 32;
        if (new_words <= old_words) return;
        const u128 cost = mem_cost(new_words) - mem_cost(old_words);
        // The charge comes before the resize, so gas bounds the allocation. Memory grows in whole
        // words, which keeps its size a multiple of 32 for MSIZE and for the division above.
        if (cost > gas_) throw Halt{OOG_MEMORY};
        gas_ -= uint64_t(cost);
        mem_.resize(size_t(new_words * 32), 0);
    }
    // The (offset, len) operands of a memory range, expanded.
    std::pair<uint64_t, uint64_t> range(const Word& off, const Word& len_w) {
        // The length is looked at first. When it is zero the offset is ignored, however large, and
        // the pair {0, 0} makes later slices of memory empty.
        const uint64_t len = as_u64(len_w);
        if (len == 0) return {0, 0};
        const uint64_t off_v = as_u64(off);
        expand(off_v, len);
        return {off_v, len};
    }
    // Copies src[src_off..] (zero-padded) into memory.
    void copy_padded(uint64_t mem_off, std::span<const uint8_t> src, const Word& src_off_w, uint64_t len) {
        // Clears the destination and then copies what exists, so bytes beyond the end of `src`
        // become zero. The caller must have expanded memory already. With 10 source bytes, source
        // offset 8 and length 4, two bytes are copied and two stay zero.
        for (uint64_t i = 0; i < len; ++i) mem_[mem_off + i] = 0;
        if (!src_off_w.fits_u64() || src_off_w.low() >= src.size()) return;
        const uint64_t src_off = src_off_w.low();
        const uint64_t n = std::min<uint64_t>(len, src.size() - src_off);
        std::copy_n(src.begin() + src_off, n, mem_.begin() + mem_off);
    }
    // Pops a (the top) and b, pushes f(a, b).
    template <class F>
    void binary(uint64_t cost, F f) {
        use(cost);
        need(2);
        const Word a = pop(), b = pop();
        push(f(a, b));
    }
    void require_mutable() const {
        if (m_.is_static) throw Halt{"StateChangeDuringStaticCall"};
    }
    // Loads and warms the account before the price is paid. If the gas does not suffice, the frame
    // halts and the journal makes the account cold again.
    uint64_t access(const Address& a) { return vm_.warm_account(a) ? COLD_ACCOUNT : WARM_READ; }

    void op_call(uint8_t op);
    void op_create(bool create2);
    void op_sstore();
    void op_selfdestruct();

    Machine& vm_;
    const Message& m_;
    std::shared_ptr<const Bytecode> code_;
    size_t depth_;
    uint64_t gas_;
    std::vector<Word> stack_;
    Bytes mem_;
    // Output of the latest child call or creation, replaced by each new one and read by
    // RETURNDATASIZE and RETURNDATACOPY.
    Bytes returndata_;
    uint64_t pc_ = 0;
};

FrameEnd Machine::run(const Message& m, std::shared_ptr<const Bytecode> code, size_t depth) {
    Frame f(*this, m, std::move(code), depth);
    return f.run();
}

void Frame::op_sstore() {
    require_mutable();
    const Word key = pop(), value = pop();
    // The slot is marked warm and read before any gas is taken, since the price depends on its
    // values. A halt further down undoes the warming through the checkpoint of the enclosing call.
    const bool cold = vm_.warm_slot(m_.target, key);
    const Slot s = vm_.slot(m_.target, key);
    // Tested before this instruction is charged, so a frame with exactly 2300 gas left fails even
    // if the write would cost only 100.
    if (gas_ <= CALL_STIPEND) throw Halt{"OutOfGas(ReentrancySentry)"};
    const Word& original = s.original;
    const Word& current = s.present;
    uint64_t cost = cold ? COLD_SLOAD : 0;
    // Writing the value already there costs 100. The first change costs 20000 from zero and 2900
    // from anything else, and a further change to an already changed slot costs 100. The cold
    // surcharge of 2100 comes on top, so a cold first write to a zero slot costs 22100.
    if (current == value)
        cost += WARM_READ;
    else if (original == current)
        cost += original.is_zero() ? 20000 : 2900;
    else
        cost += WARM_READ;
    use(cost);
    int64_t refund = 0;
    // For a slot that began at 5, writing 0 earns 4800, writing 7 next takes the 4800 back, and
    // restoring 5 then earns 5000 - 2100 - 100 = 2800. For a slot that began at 0, writing 1 and
    // then 0 earns 20000 - 100 = 19900, since the expensive first write has come to nothing.
    if (current != value) {
        if (original == current) {
            if (!original.is_zero() && value.is_zero()) refund += 4800;
        } else {
            if (!original.is_zero()) {
                if (current.is_zero())
                    refund -= 4800;
                else if (value.is_zero())
                    refund += 4800;
            }
            if (original == value) refund += original.is_zero() ? 20000 - 100 : 5000 - 2100 - 100;
        }
    }
    if (refund) vm_.add_refund(refund);
    vm_.set_slot(m_.target, key, value);
}

void Frame::op_selfdestruct() {
    require_mutable();
    const Address target = pop().to_address();
    const bool cold = vm_.warm_account(target);
    // Balance and emptiness are read before anything changes, because the price depends on them. A
    // cold, empty target that receives a balance costs 5000 + 2600 + 25000 = 32600; a warm target
    // adds no access charge at all.
    Account& self = vm_.load(m_.target);
    const Word balance = self.balance;
    const bool target_empty = vm_.load(target).is_empty();
    uint64_t cost = 5000 + (cold ? COLD_ACCOUNT : 0);
    if (!balance.is_zero() && target_empty) cost += 25000;
    use(cost);
    vm_.touch(m_.target);
    // An account naming itself as target moves nothing here. One that existed before the
    // transaction therefore keeps its balance, while one created in it loses the balance below.
    if (target != m_.target) {
        vm_.touch(target);
        vm_.set_balance(target, detail::add(vm_.load(target).balance, balance));
        vm_.set_balance(m_.target, Word{});
    }
    Account& me = vm_.load(m_.target);
    if (me.created) {
        // EIP-6780: only an account created in this transaction goes away, its balance with it.
        vm_.set_balance(m_.target, Word{});
        vm_.mark_destroyed(m_.target);
    }
}

// Shared by CALL, CALLCODE, DELEGATECALL and STATICCALL; only the first two take a value operand.
// Memory for both input and output is paid for before the gas is split, so writing the result
// after the child returns cannot run out of gas.
void Frame::op_call(uint8_t op) {
    const bool has_value = op == 0xf1 || op == 0xf2;
    need(has_value ? 7 : 6);
    const Word gas_w = pop();
    const Address to = pop().to_address();
    const Word value = has_value ? pop() : Word{};
    const Word in_off = pop(), in_len = pop(), out_off = pop(), out_len = pop();
    // Only CALL is stopped, because the value of a CALLCODE stays on the calling account.
    if (op == 0xf1 && m_.is_static && !value.is_zero()) throw Halt{"CallNotAllowedInsideStatic"};
    const auto in = range(in_off, in_len);
    const auto out = range(out_off, out_len);
    uint64_t cost = access(to);
    const bool transfer = has_value && !value.is_zero();
    if (transfer) cost += 9000;
    // Sending value to an empty account costs 25000 more. The test needs the state before the
    // transfer, which happens later in Machine::call.
    if (op == 0xf1 && transfer && vm_.load(to).is_empty()) cost += 25000;
    use(cost);
    // One 64th of the gas stays with this frame. With 6400 left the child gets at most 6300, and a
    // larger request is cut down to that, not refused.
    const uint64_t available = gas_ - gas_ / 64;
    uint64_t child_gas = gas_w.fits_u64() ? std::min(gas_w.low(), available) : available;
    use(child_gas);
    // Added after the charge, so the child receives 2300 more than this frame paid as child gas.
    // What the child leaves over is credited back here, stipend included.
    if (transfer) child_gas += CALL_STIPEND;

    Message child;
    // The input is copied out of memory, so the output range may overlap it.
    child.input.assign(mem_.begin() + in.first, mem_.begin() + in.first + in.second);
    child.gas = child_gas;
    child.code_address = to;
    // Static mode is inherited and can only be switched on further down. No frame below a
    // STATICCALL gets out of it.
    child.is_static = m_.is_static;
    switch (op) {
        case 0xf1:  // CALL
            child.kind = Kind::Call;
            child.caller = m_.target;
            child.target = to;
            child.value = value;
            child.transfers = true;
            break;
        case 0xf2:  // CALLCODE: the callee's code on our own account
            child.kind = Kind::CallCode;
            child.caller = m_.target;
            child.target = m_.target;
            child.value = value;
            child.transfers = true;
            break;
        case 0xf4:  // DELEGATECALL: our caller and value stay
            child.kind = Kind::DelegateCall;
            child.caller = m_.caller;
            child.target = m_.target;
            child.value = m_.value;
            child.transfers = false;
            break;
        default:  // STATICCALL
            child.kind = Kind::StaticCall;
            child.caller = m_.target;
            child.target = to;
            child.value = Word{};
            // A transfer of zero moves nothing but still touches the target, so the account
            // appears in the change set.
            child.transfers = true;
            child.is_static = true;
            break;
    }
    FrameEnd end = vm_.call(child, depth_);
    // A halted child leaves neither return data nor gas. A reverted one leaves both, so the
    // calling code can read its error data.
    returndata_ = end.kind == FrameEnd::Halt ? Bytes{} : std::move(end.output);
    if (end.kind != FrameEnd::Halt) gas_ += end.gas_left;
    // Copies the shorter of the two lengths. Output memory beyond what the child returned keeps
    // its old content, and returndata_ holds the full output even if the range was smaller.
    const uint64_t n = std::min<uint64_t>(out.second, returndata_.size());
    std::copy_n(returndata_.begin(), n, mem_.begin() + out.first);
    push(Word(end.kind == FrameEnd::Ok ? 1 : 0));
}

void Frame::op_create(bool create2) {
    require_mutable();
    need(create2 ? 4 : 3);
    const Word value = pop(), off = pop(), len_w = pop();
    const Word salt = create2 ? pop() : Word{};
    const uint64_t len = as_u64(len_w);
    // Checked before memory grows or gas is charged. Init code that is too long halts this frame,
    // rather than just pushing a zero address.
    if (len > MAX_INITCODE_SIZE) throw Halt{"CreateInitCodeSizeLimit"};
    const auto r = range(off, len_w);
    // CREATE2 pays 6 more per word because the init code is hashed for the address. For 100 bytes,
    // which are 4 words, CREATE costs 32008 and CREATE2 costs 32032, with memory charged
    // separately.
    uint64_t cost = 32000 + 2 * words(len);
    if (create2) cost += 6 * words(len);
    use(cost);
    Message child;
    child.kind = create2 ? Kind::Create2 : Kind::Create;
    child.caller = m_.target;
    child.value = value;
    child.input.assign(mem_.begin() + r.first, mem_.begin() + r.first + r.second);
    // A creation has no gas operand, so it gets everything except one 64th.
    child.gas = gas_ - gas_ / 64;
    child.salt = salt;
    use(child.gas);
    FrameEnd end = vm_.create(child, depth_);
    // Only a revert leaves return data. After a successful creation it is empty, and the code just
    // deployed cannot be read through RETURNDATACOPY.
    returndata_ = end.kind == FrameEnd::Revert ? std::move(end.output) : Bytes{};
    if (end.kind != FrameEnd::Halt) gas_ += end.gas_left;
    push(end.kind == FrameEnd::Ok && end.created ? Word::from_address(*end.created) : Word{});
}

// The opcode loop. Fixed prices are charged up front; where the price depends on operands, these
// are popped first. Only Halt is caught here, so a failed state source or a passed deadline
// unwinds through all nested frames and ends the transaction.
FrameEnd Frame::run() {
    const Bytes& code = code_->code;
    try {
        while (true) {
            vm_.step();
            // Running off the end of the code acts as STOP. This also covers a PUSH whose data is
            // cut short and which leaves pc_ beyond the end.
            const uint8_t op = pc_ < code.size() ? code[pc_] : 0x00;
            // Advanced before the dispatch: PUSH finds its data at pc_, jumps simply overwrite it,
            // and PC has to subtract 1 to report its own position.
            ++pc_;
            switch (op) {
                case 0x00: return FrameEnd{FrameEnd::Ok, {}, gas_, {}, {}};
                case 0x01: binary(3, [](const Word& a, const Word& b) { return detail::add(a, b); }); break;
                case 0x02: binary(5, [](const Word& a, const Word& b) { return detail::mul(a, b); }); break;
                case 0x03: binary(3, [](const Word& a, const Word& b) { return detail::sub(a, b); }); break;
                case 0x04:
                case 0x06: {  // DIV, MOD
                    use(5);
                    need(2);
                    Word a = pop(), b = pop(), q, r;
                    detail::divmod(a, b, q, r);
                    push(op == 0x04 ? q : r);
                    break;
                }
                case 0x05:
                case 0x07: {  // SDIV, SMOD
                    use(5);
                    need(2);
                    Word a = pop(), b = pop(), q, r;
                    const bool na = a.negative(), nb = b.negative();
                    // Divides the magnitudes and then restores the signs. The quotient is negative
                    // when the signs differ, and the remainder follows the dividend: -7 and 2 give
                    // -3 and -1.
                    detail::divmod(na ? detail::neg(a) : a, nb ? detail::neg(b) : b, q, r);
                    if (op == 0x05)
                        push(na != nb ? detail::neg(q) : q);  // MIN / -1 wraps back to MIN
                    else
                        push(na ? detail::neg(r) : r);
                    break;
                }
                case 0x08:
                case 0x09: {  // ADDMOD, MULMOD
                    use(8);
                    need(3);
                    Word a = pop(), b = pop(), n = pop();
                    if (n.is_zero()) {
                        push(Word{});
                        break;
                    }
                    Word hi, lo;
                    // The sum or product is kept in 512 bits as hi and lo, because cutting it to
                    // 256 bits before the reduction would give a wrong remainder. For ADDMOD the
                    // high half is just the carry.
                    if (op == 0x08) {
                        bool carry = false;
                        lo = detail::add(a, b, &carry);
                        hi = Word(carry ? 1 : 0);
                    } else {
                        detail::mul_wide(a, b, hi, lo);
                    }
                    push(detail::mod512(hi, lo, n));
                    break;
                }
                case 0x0a: {  // EXP
                    need(2);
                    Word base = pop(), e = pop();
                    // 50 gas per byte of the exponent. For e = 256 the bit length is 9, (9 + 7) /
                    // 8 is 2 bytes, and the price is 110.
                    use(10 + 50 * uint64_t((e.bit_length() + 7) / 8));
                    Word r(1);
                    // Square and multiply from the top bit down. For e = 5, binary 101, r goes
                    // from base to base^2 and then to base^4 * base. With e = 0 the loop does not
                    // run and the result is 1, even for base 0.
                    for (int i = int(e.bit_length()) - 1; i >= 0; --i) {
                        r = detail::mul(r, r);
                        if (e.bit(unsigned(i))) r = detail::mul(r, base);
                    }
                    push(r);
                    break;
                }
                case 0x0b: {  // SIGNEXTEND
                    use(5);
                    need(2);
                    Word b = pop(), x = pop();
                    // b is the index of the byte holding the sign, counted from the low end. With
                    // b = 0 the sign is bit 7 and the mask is 0x7f, so x = 0xff becomes all ones,
                    // that is -1. From b = 31 upwards the sign is already the top bit and x stays
                    // unchanged.
                    if (b.fits_u64() && b.low() < 31) {
                        const unsigned bit = unsigned(b.low()) * 8 + 7;
                        const Word mask = detail::sub(detail::shl(Word(1), bit), Word(1));
                        x = x.bit(bit) ? detail::bor(x, detail::bnot(mask)) : detail::band(x, mask);
                    }
                    push(x);
                    break;
                }
                case 0x10:
                case 0x11:
                case 0x12:
                case 0x13:
                case 0x14: {  // LT GT SLT SGT EQ
                    use(3);
                    need(2);
                    Word a = pop(), b = pop();
                    bool r = false;
                    if (op == 0x10) r = a < b;
                    if (op == 0x11) r = a > b;
                    if (op == 0x12 || op == 0x13) {
                        const bool na = a.negative(), nb = b.negative();
                        // With differing signs the negative operand is the smaller one. With equal
                        // signs the unsigned order is also the signed order in two's complement.
                        const bool less = na != nb ? na : a < b;
                        const bool greater = na != nb ? nb : a > b;
                        r = op == 0x12 ? less : greater;
                    }
                    if (op == 0x14) r = a == b;
                    push(Word(r ? 1 : 0));
                    break;
                }
                case 0x15: {  // ISZERO
                    use(3);
                    Word a = pop();
                    push(Word(a.is_zero() ? 1 : 0));
                    break;
                }
                case 0x16: binary(3, [](const Word& a, const Word& b) { return detail::band(a, b); }); break;
                case 0x17: binary(3, [](const Word& a, const Word& b) { return detail::bor(a, b); }); break;
                case 0x18: binary(3, [](const Word& a, const Word& b) { return detail::bxor(a, b); }); break;
                case 0x19: {  // NOT
                    use(3);
                    Word a = pop();
                    push(detail::bnot(a));
                    break;
                }
                case 0x1a: {  // BYTE
                    use(3);
                    need(2);
                    Word i = pop(), x = pop();
                    // Index 0 is the most significant byte, since be() puts that one first. An
                    // index of 32 or more gives zero.
                    push(i.fits_u64() && i.low() < 32 ? Word(x.be()[i.low()]) : Word{});
                    break;
                }
                case 0x1b:
                case 0x1c:
                case 0x1d: {  // SHL SHR SAR
                    use(3);
                    need(2);
                    Word s = pop(), x = pop();
                    // Any shift of 256 or more is treated as 256. SAR of a negative x shifts the
                    // complement and complements the result, which fills with ones from the left:
                    // for x = -8 and shift 1 the complement 7 becomes 3, and the complement of 3
                    // is -4.
                    const unsigned shift = s.fits_u64() && s.low() < 256 ? unsigned(s.low()) : 256;
                    if (op == 0x1b)
                        push(detail::shl(x, shift));
                    else if (op == 0x1c)
                        push(detail::shr(x, shift));
                    else if (!x.negative())
                        push(detail::shr(x, shift));
                    else
                        push(shift >= 256 ? Word::max() : detail::bnot(detail::shr(detail::bnot(x), shift)));
                    break;
                }
                case 0x20: {  // KECCAK256
                    need(2);
                    Word off = pop(), len = pop();
                    const uint64_t n = as_u64(len);
                    use(30 + 6 * words(n));
                    auto r = range(off, len);
                    push(Word::from_be(keccak(std::span<const uint8_t>(mem_.data() + r.first, r.second))));
                    break;
                }
                case 0x30: use(2); push(Word::from_address(m_.target)); break;
                case 0x31: {  // BALANCE
                    need(1);
                    const Address a = pop().to_address();
                    use(access(a));
                    push(vm_.load(a).balance);
                    break;
                }
                case 0x32: use(2); push(Word::from_address(vm_.tx().caller)); break;
                case 0x33: use(2); push(Word::from_address(m_.caller)); break;
                case 0x34: use(2); push(m_.value); break;
                case 0x35: {  // CALLDATALOAD
                    use(3);
                    Word off = pop();
                    std::array<uint8_t, 32> b{};
                    // The buffer starts as zeros, so a load that runs past the input is padded on
                    // the right. Offset 30 in a 32-byte input gives its last two bytes followed by
                    // 30 zeros.
                    if (off.fits_u64() && off.low() < m_.input.size()) {
                        const uint64_t n = std::min<uint64_t>(32, m_.input.size() - off.low());
                        std::copy_n(m_.input.begin() + off.low(), n, b.begin());
                    }
                    push(Word::from_be(b));
                    break;
                }
                case 0x36: use(2); push(Word(m_.input.size())); break;
                case 0x37:
                case 0x39:
                case 0x3e: {  // CALLDATACOPY CODECOPY RETURNDATACOPY
                    need(3);
                    Word mem_off = pop(), src_off = pop(), len_w = pop();
                    const uint64_t len = as_u64(len_w);
                    use(3 + 3 * words(len));
                    if (op == 0x3e) {
                        // Reading past the return data halts the frame, whereas CALLDATACOPY and
                        // CODECOPY pad with zeros. A source offset above 64 bits is mapped to the
                        // largest value, so it fails here even when the length is zero.
                        const u128 end = src_off.fits_u64() ? u128(src_off.low()) + len : ~u128(0);
                        if (end > returndata_.size()) throw Halt{"OutOfOffset"};
                    }
                    auto r = range(mem_off, len_w);
                    if (r.second == 0) break;
                    std::span<const uint8_t> src = op == 0x37   ? std::span<const uint8_t>(m_.input)
                                                   : op == 0x39 ? std::span<const uint8_t>(code)
                                                                : std::span<const uint8_t>(returndata_);
                    copy_padded(r.first, src, src_off, r.second);
                    break;
                }
                case 0x38: use(2); push(Word(code.size())); break;
                case 0x3a: use(2); push(vm_.gas_price()); break;
                case 0x3b: {  // EXTCODESIZE
                    need(1);
                    const Address a = pop().to_address();
                    use(access(a));
                    push(Word(vm_.load(a).code->code.size()));
                    break;
                }
                case 0x3c: {  // EXTCODECOPY
                    need(4);
                    const Address a = pop().to_address();
                    Word mem_off = pop(), src_off = pop(), len_w = pop();
                    const uint64_t len = as_u64(len_w);
                    // The access price takes the place of the fixed 3 that the other copy
                    // instructions charge.
                    use(access(a) + 3 * words(len));
                    auto r = range(mem_off, len_w);
                    if (r.second == 0) break;
                    auto ext = vm_.load(a).code;
                    copy_padded(r.first, ext->code, src_off, r.second);
                    break;
                }
                case 0x3d: use(2); push(Word(returndata_.size())); break;
                case 0x3f: {  // EXTCODEHASH
                    need(1);
                    const Address a = pop().to_address();
                    use(access(a));
                    const Account& acc = vm_.load(a);
                    // An empty account gives zero and not the hash of empty code, so contracts can
                    // tell it from an account that has a balance or nonce but no code.
                    push(acc.is_empty() ? Word{} : Word::from_be(acc.code_hash));
                    break;
                }
                case 0x40: {  // BLOCKHASH
                    use(20);
                    Word n = pop();
                    const uint64_t cur = vm_.block().number;
                    Word r;
                    // Only the 256 blocks before the current one have a hash here. At block 1000,
                    // number 744 is still answered, while 743 and 1000 itself give zero.
                    if (n.fits_u64() && n.low() < cur && cur - n.low() <= 256)
                        r = Word::from_be(vm_.db().block_hash(n.to_u256()));
                    push(r);
                    break;
                }
                case 0x41: use(2); push(Word::from_address(vm_.block().coinbase)); break;
                case 0x42: use(2); push(Word(vm_.block().timestamp)); break;
                case 0x43: use(2); push(Word(vm_.block().number)); break;
                case 0x44: use(2); push(Word::from_be(vm_.block().prevrandao)); break;
                case 0x45: use(2); push(Word(vm_.block().gas_limit)); break;
                case 0x46: use(2); push(Word(vm_.block().chain_id)); break;
                // The running account needs no cold or warm charge, hence a flat price unlike that
                // of BALANCE.
                case 0x47: use(5); push(vm_.load(m_.target).balance); break;
                case 0x48: use(2); push(Word(vm_.block().basefee)); break;
                case 0x49: {  // BLOBHASH: no blobs ever reach this chain
                    use(3);
                    pop();
                    push(Word{});
                    break;
                }
                case 0x4a: use(2); push(Word(1)); break;  // BLOBBASEFEE at zero excess blob gas
                case 0x50: use(2); pop(); break;
                case 0x51: {  // MLOAD
                    use(3);
                    Word off = pop();
                    const uint64_t o = as_u64(off);
                    expand(o, 32);
                    push(Word::from_be(std::span<const uint8_t>(mem_.data() + o, 32)));
                    break;
                }
                case 0x52: {  // MSTORE
                    use(3);
                    need(2);
                    Word off = pop(), v = pop();
                    const uint64_t o = as_u64(off);
                    expand(o, 32);
                    const auto b = v.be();
                    std::copy(b.begin(), b.end(), mem_.begin() + o);
                    break;
                }
                case 0x53: {  // MSTORE8
                    use(3);
                    need(2);
                    Word off = pop(), v = pop();
                    const uint64_t o = as_u64(off);
                    expand(o, 1);
                    // Stores the lowest byte of the word only, though memory still grows by a
                    // whole word if needed.
                    mem_[o] = uint8_t(v.low());
                    break;
                }
                case 0x54: {  // SLOAD
                    need(1);
                    Word key = pop();
                    // The price is paid before slot() is called, so a read that cannot be paid for
                    // does not reach the state source.
                    const bool cold = vm_.warm_slot(m_.target, key);
                    use(cold ? COLD_SLOAD : WARM_READ);
                    push(vm_.slot(m_.target, key).present);
                    break;
                }
                case 0x55: op_sstore(); break;
                case 0x56: {  // JUMP
                    use(8);
                    Word d = pop();
                    // The width is tested first, since low() alone would drop the upper bits and
                    // could turn a bad destination into a good one. Execution resumes on the
                    // JUMPDEST itself, which then charges its own 1 gas.
                    if (!d.fits_u64() || !code_->is_jumpdest(d.low())) throw Halt{"InvalidJump"};
                    pc_ = d.low();
                    break;
                }
                case 0x57: {  // JUMPI
                    use(10);
                    need(2);
                    Word d = pop(), c = pop();
                    // The destination is checked only when the jump is taken, so any value is
                    // accepted with a zero condition.
                    if (!c.is_zero()) {
                        if (!d.fits_u64() || !code_->is_jumpdest(d.low())) throw Halt{"InvalidJump"};
                        pc_ = d.low();
                    }
                    break;
                }
                case 0x58: use(2); push(Word(pc_ - 1)); break;
                case 0x59: use(2); push(Word(mem_.size())); break;
                // Reports the gas after its own charge: with 100 left before it, it pushes 98.
                case 0x5a: use(2); push(Word(gas_)); break;
                case 0x5b: use(1); break;
                case 0x5c: {  // TLOAD
                    use(WARM_READ);
                    Word key = pop();
                    push(vm_.transient(m_.target, key));
                    break;
                }
                case 0x5d: {  // TSTORE
                    require_mutable();
                    use(WARM_READ);
                    need(2);
                    Word key = pop(), v = pop();
                    vm_.set_transient(m_.target, key, v);
                    break;
                }
                case 0x5e: {  // MCOPY
                    need(3);
                    Word dst = pop(), src = pop(), len_w = pop();
                    const uint64_t len = as_u64(len_w);
                    use(3 + 3 * words(len));
                    // Leaves before the offsets are converted, so with zero length even huge
                    // offsets are accepted.
                    if (len == 0) break;
                    const uint64_t d = as_u64(dst), s = as_u64(src);
                    // One expansion up to the further range covers the nearer one as well. The
                    // copy uses memmove because the two ranges may overlap.
                    expand(std::max(d, s), len);
                    std::memmove(mem_.data() + d, mem_.data() + s, len);
                    break;
                }
                case 0x5f: use(2); push(Word{}); break;
                case 0xf0: op_create(false); break;
                case 0xf5: op_create(true); break;
                case 0xf1:
                case 0xf2:
                case 0xf4:
                case 0xfa: op_call(op); break;
                case 0xf3:
                case 0xfd: {  // RETURN, REVERT
                    need(2);
                    Word off = pop(), len = pop();
                    auto r = range(off, len);
                    Bytes out(mem_.begin() + r.first, mem_.begin() + r.first + r.second);
                    return FrameEnd{op == 0xf3 ? FrameEnd::Ok : FrameEnd::Revert, {}, gas_, std::move(out), {}};
                }
                case 0xfe: throw Halt{"InvalidFEOpcode"};
                case 0xff:
                    op_selfdestruct();
                    return FrameEnd{FrameEnd::Ok, {}, gas_, {}, {}};
                default:
                    if (op >= 0x60 && op <= 0x7f) {  // PUSH1..PUSH32
                        use(3);
                        const size_t n = op - 0x5f;
                        // The data is right-aligned in 32 bytes. If PUSH2 is followed by the
                        // single byte 0xab at the end of the code, the value is 0xab00, because
                        // the absent byte is the low one.
                        std::array<uint8_t, 32> b{};
                        // Bytes past the end of the code read as zeros.
                        if (pc_ < code.size()) std::memcpy(b.data() + 32 - n, code.data() + pc_, std::min<uint64_t>(n, code.size() - pc_));
                        pc_ += n;
                        push(Word::from_be32(b.data()));
                    } else if (op >= 0x80 && op <= 0x8f) {  // DUP1..DUP16
                        use(3);
                        // DUP1 gives n = 1, the top item.
                        const size_t n = op - 0x7f;
                        need(n);
                        push(stack_[stack_.size() - n]);
                    } else if (op >= 0x90 && op <= 0x9f) {  // SWAP1..SWAP16
                        use(3);
                        // SWAP1 gives n = 1 and exchanges the top with the item below it, so n + 1
                        // items are needed.
                        const size_t n = op - 0x8f;
                        need(n + 1);
                        std::swap(stack_.back(), stack_[stack_.size() - 1 - n]);
                    } else if (op >= 0xa0 && op <= 0xa4) {  // LOG0..LOG4
                        require_mutable();
                        const size_t topics = op - 0xa0;
                        need(2 + topics);
                        Word off = pop(), len_w = pop();
                        const uint64_t len = as_u64(len_w);
                        use(375 + 375 * topics);
                        // Keeps 8 * len from wrapping to a small price. A length this large could
                        // not be paid for anyway.
                        if (len > (UINT64_MAX - 375) / 8) throw Halt{OOG};
                        use(8 * len);
                        LogEntry log;
                        log.address = m_.target;
                        for (size_t i = 0; i < topics; ++i) log.topics.push_back(pop().be());
                        auto r = range(off, len_w);
                        log.data.assign(mem_.begin() + r.first, mem_.begin() + r.first + r.second);
                        vm_.add_log(std::move(log));
                    } else {
                        throw Halt{"OpcodeNotFound"};
                    }
            }
        }
    } catch (const Halt& h) {
        // Gas still held by the frame is dropped here. Rolling back state is left to Machine::call
        // and Machine::create, which hold the checkpoint.
        return FrameEnd::halted(h.reason);
    }
}

// Gas charged before any code runs. A creation with 33 non-zero data bytes and no access list
// costs 53000 + 33 * 16 + 2 * 2 = 53532.
uint64_t intrinsic_gas(const TxRequest& tx) {
    uint64_t gas = tx.to ? 21000 : 53000;
    for (uint8_t b : tx.data) gas += b == 0 ? 4 : 16;
    for (const auto& [addr, keys] : tx.access_list) gas += 2400 + 1900 * uint64_t(keys.size());
    if (!tx.to) gas += 2 * words(tx.data.size());
    return gas;
}

std::string dec(const Word& w) {
    if (w.is_zero()) return "0";
    std::string s;
    Word x = w;
    // Yields the digits from the lowest upwards, hence the reversal afterwards. Zero would produce
    // no digits at all and is handled first.
    while (!x.is_zero()) {
        Word q, r;
        detail::divmod(x, Word(10), q, r);
        s.push_back(char('0' + r.low()));
        x = q;
    }
    std::reverse(s.begin(), s.end());
    return s;
}

std::unexpected<ExecError> invalid(std::string text) {
    return std::unexpected(ExecError{ExecError::Invalid, std::move(text)});
}

Word word_u128(u128 v) {
    Word w;
    w.w[0] = uint64_t(v);
    w.w[1] = uint64_t(v >> 64);
    return w;
}

std::expected<Outcome, ExecError> transact_here(const StateSource& source, const BlockInfo& block,
                                                const TxRequest& tx);

// Nested calls recurse on the machine stack, up to 1025 frames deep (about 1.5 KiB a frame in an
// optimised build, several times that with sanitizers); the caller's thread may have a small stack
// (worker pools, network runtimes), so every execution gets a thread with room to spare.
constexpr size_t EXEC_STACK_BYTES = size_t(64) << 20;

// Carries the arguments into the execution thread and the result back. The pointers are borrowed
// from the caller of transact(), which waits for the thread to end.
struct ExecJob {
    const StateSource* source;
    const BlockInfo* block;
    const TxRequest* tx;
    std::optional<std::expected<Outcome, ExecError>> result;
};

// An exception that left a thread's start function would terminate the process, so a
// std::exception, such as a failed allocation, becomes a Fatal error here.
void* exec_thread(void* arg) {
    auto* job = static_cast<ExecJob*>(arg);
    try {
        job->result = transact_here(*job->source, *job->block, *job->tx);
    } catch (const std::exception& e) {
        job->result = std::unexpected(ExecError{ExecError::Fatal, std::string("Custom(") + e.what() + ")"});
    }
    return nullptr;
}

}  // namespace

std::expected<Outcome, ExecError> transact(const StateSource& source, const BlockInfo& block,
                                           const TxRequest& tx) {
    // Lives on this function's stack while the other thread uses it, so the join below must come
    // before any return once the thread has started.
    ExecJob job{&source, &block, &tx, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, EXEC_STACK_BYTES);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &exec_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(ExecError{ExecError::Fatal, "Custom(cannot start the execution thread)"});
    pthread_join(thread, nullptr);
    // Holds a value by now, because exec_thread sets the result on its normal path and in its
    // handler.
    return std::move(*job.result);
}

namespace {

// Takes one transaction from checks to result: stateless checks, sender checks, payment up front,
// execution, refund and fees, change set. The source is only read; what changed leaves through
// Outcome, and the machine is dropped at the end.
std::expected<Outcome, ExecError> transact_here(const StateSource& source, const BlockInfo& block,
                                                const TxRequest& tx) {
    // Checks that need no state, in the interpreter's order.
    if (tx.priority_fee && *tx.priority_fee > tx.gas_price) return invalid("PriorityFeeGreaterThanMaxFee");
    const u128 basefee = block.basefee;
    u128 effective = tx.gas_price;
    if (tx.priority_fee) {
        // Without a priority fee the full gas price applies. Otherwise the price is base fee plus
        // tip, capped by the gas price: base fee 10, tip 2 and cap 15 give 12, while a cap of 11
        // gives 11. The sum saturates instead of wrapping.
        const u128 tip_cap = *tx.priority_fee > ~u128(0) - basefee ? ~u128(0) : basefee + *tx.priority_fee;
        effective = std::min(tx.gas_price, tip_cap);
    }
    // Also guarantees that the subtraction of the base fee for the coinbase's tip does not go
    // below zero later on.
    if (effective < basefee) return invalid("GasPriceLessThanBasefee");
    if (tx.gas_limit > block.gas_limit) return invalid("CallerGasLimitMoreThanBlock");
    if (!tx.to && tx.data.size() > MAX_INITCODE_SIZE) return invalid("CreateInitCodeSizeLimit");
    if (tx.chain_id && *tx.chain_id != block.chain_id) return invalid("InvalidChainId");
    const uint64_t initial = intrinsic_gas(tx);
    if (initial > tx.gas_limit)
        return invalid("CallGasCostMoreThanGasLimit { initial_gas: " + std::to_string(initial) +
                       ", gas_limit: " + std::to_string(tx.gas_limit) + " }");

    const Word price = word_u128(effective);
    Machine vm(source, block, tx, price);
    try {
        Account& caller = vm.load(tx.caller);
        if (caller.code_hash != EMPTY_CODE_HASH && !caller.code->code.empty()) return invalid("RejectCallerWithCode");
        // A protocol call skips the nonce checks only. The balance check and the payment for gas
        // below still apply to it.
        if (!tx.protocol_call) {
            if (tx.nonce > caller.nonce)
                return invalid("NonceTooHigh { tx: " + std::to_string(tx.nonce) +
                               ", state: " + std::to_string(caller.nonce) + " }");
            if (tx.nonce < caller.nonce)
                return invalid("NonceTooLow { tx: " + std::to_string(tx.nonce) +
                               ", state: " + std::to_string(caller.nonce) + " }");
            if (caller.nonce == UINT64_MAX) return invalid("NonceOverflowInTransaction");
        }
        Word max_cost = detail::mul(Word(tx.gas_limit), word_u128(tx.gas_price));  // < 2^192, exact
        bool overflow = false;
        max_cost = detail::add(max_cost, Word::from_u256(tx.value), &overflow);
        if (overflow) return invalid("OverflowPaymentInTransaction");
        if (max_cost > caller.balance)
            return invalid("LackOfFundForMaxFee { fee: " + dec(max_cost) + ", balance: " + dec(caller.balance) + " }");

        // Up-front charge at the effective price; the unspent part comes back below.
        const Word upfront = detail::mul(Word(tx.gas_limit), price);
        // Payment and nonce increase happen outside any checkpoint, so they remain when the
        // execution reverts or halts. For a creation the nonce is left to Machine::create, which
        // needs the old one for the address.
        vm.touch(tx.caller);
        vm.set_balance(tx.caller, detail::sub(caller.balance, upfront));
        // Saturating: a protocol call skips the nonce check, and may come from the last nonce.
        if (tx.to && vm.load(tx.caller).nonce != UINT64_MAX) vm.set_nonce(tx.caller, vm.load(tx.caller).nonce + 1);

        // Sender, coinbase, the addresses 1 to 10 and the access list start out warm, and the call
        // target joins them below. This precedes the first checkpoint, so no revert makes them
        // cold again.
        vm.warm_account(tx.caller);
        vm.warm_account(block.coinbase);
        for (uint8_t i = 1; i <= 10; ++i) {
            Address p{};
            p[19] = i;
            vm.warm_account(p);
        }
        for (const auto& [addr, keys] : tx.access_list) {
            vm.warm_account(addr);
            for (const auto& k : keys) vm.warm_slot(addr, Word::from_be(k));
        }

        Message m;
        m.caller = tx.caller;
        m.value = Word::from_u256(tx.value);
        // Cannot wrap, because a gas limit below the intrinsic gas has been turned away above.
        m.gas = tx.gas_limit - initial;
        m.input = tx.data;
        FrameEnd end;
        if (tx.to) {
            m.kind = Kind::Call;
            m.target = *tx.to;
            m.code_address = *tx.to;
            vm.warm_account(*tx.to);
            end = vm.call(m, 0);
        } else {
            m.kind = Kind::Create;
            end = vm.create(m, 0);
        }

        const uint64_t left = end.kind == FrameEnd::Halt ? 0 : end.gas_left;
        const uint64_t spent = tx.gas_limit - left;
        uint64_t refund = 0;
        // The refund is limited to a fifth of the gas spent, and is granted only on success. With
        // 50000 spent and a counter of 19900, 10000 is refunded and 40000 counts as used.
        if (end.kind == FrameEnd::Ok && vm.refund() > 0) refund = std::min<uint64_t>(uint64_t(vm.refund()), spent / 5);
        const uint64_t gas_used = spent - refund;

        vm.set_balance(tx.caller,
                       detail::add(vm.load(tx.caller).balance, detail::mul(Word(left + refund), price)));
        vm.touch(block.coinbase);
        // Only the part of the price above the base fee is credited. The base fee share has left
        // the sender's balance and goes to no account.
        const Word tip = detail::sub(price, Word(block.basefee));
        // The balance is loaded afresh, which matters when the coinbase is also the sender and has
        // just received its refund.
        vm.set_balance(block.coinbase, detail::add(vm.load(block.coinbase).balance, detail::mul(Word(gas_used), tip)));

        Outcome out;
        out.gas_used = gas_used;
        switch (end.kind) {
            case FrameEnd::Ok:
                out.status = ExecStatus{ExecStatus::Success, {}};
                out.output = std::move(end.output);
                out.logs = std::move(vm.logs());
                if (!tx.to && end.created) out.created = end.created;
                break;
            case FrameEnd::Revert:
                out.status = ExecStatus{ExecStatus::Revert, {}};
                out.output = std::move(end.output);
                break;
            // A halt reports its reason but no output, and the whole gas limit has been counted as
            // spent above.
            case FrameEnd::Halt: out.status = ExecStatus{ExecStatus::Halt, end.halt}; break;
        }

        for (auto& [addr, acc] : vm.accounts()) {
            if (!acc.touched) continue;
            AccountChange c;
            c.code = acc.code->code;
            // The code of each touched account is hashed again, so a source whose code and hash
            // disagree leads to a Fatal error and not to a change set. Without code, a default
            // Hash{} is accepted besides the empty-code hash, and is reported as the latter.
            if (!c.code.empty()) {
                if (keccak(c.code) != acc.code_hash)
                    return std::unexpected(ExecError{ExecError::Fatal, "code hash mismatch for " + checksum_address(addr)});
            } else if (acc.code_hash != EMPTY_CODE_HASH && acc.code_hash != Hash{}) {
                return std::unexpected(ExecError{ExecError::Fatal, "code hash mismatch for " + checksum_address(addr)});
            }
            c.code_hash = c.code.empty() ? EMPTY_CODE_HASH : acc.code_hash;
            // An account created here lists each slot it has cached. Any other account lists only
            // slots whose final value differs from the first one read, so a slot that was written
            // and then restored is left out.
            for (const auto& [key, s] : acc.storage)
                if (acc.created || s.present != s.original) c.storage.emplace(key.to_u256(), s.present.to_u256());
            c.balance = acc.balance.to_u256();
            c.nonce = acc.nonce;
            c.created = acc.created;
            c.destroyed = acc.destroyed;
            out.changes.emplace(addr, std::move(c));
        }
        return out;
    } catch (const SourceFailure& f) {
        return std::unexpected(ExecError{ExecError::Fatal, "database: " + f.fault.message});
    } catch (const DeadlinePassed&) {
        return std::unexpected(ExecError{ExecError::Fatal, "execution deadline passed"});
    }
}

}  // namespace

}  // namespace kelvarin_evm
