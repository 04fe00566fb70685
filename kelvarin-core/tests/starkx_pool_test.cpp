// The starkx pool without an EVM engine: transaction checks, configuration, deposits and fees, the
// statement's local checks and encodings, and the sync, transfer and withdraw outputs.
#include <gtest/gtest.h>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/starkx.hpp"
#include "chain_fixture.hpp"
#include "kelvarin_core/hex.hpp"
#include "support/starkx_statement.hpp"

using namespace kelvarin_core;
using json::i128;
using json::Json;
using json::List;
using starkx::Bytes;
using starkx::Word;
using starkx::Words;
using starkx_test::rehash;
using starkx_test::Statement;
using starkx_test::statement;
using starkx_test::w;
using starkx_test::wh;

namespace {

const std::string ADMIN = "kelv1" + std::string(40, 'a');
const std::string OTHER = "kelv1" + std::string(40, 'b');
// Contract addresses are 20 bytes in lowercase hex with a 0x prefix, the form in which the pool
// record stores them and the code table is keyed.
const std::string VERIFIER = "0x" + std::string(40, 'c');
const std::string REGISTRY = "0x" + std::string(40, 'd');

// A minimal state for calling the pool directly. The code table lists both contracts, which is
// what makes them count as deployed; the test's value "h" is no real hash. Passing ADMIN to the
// pool's set-up makes it the one sender allowed to configure.
Json state_with(i128 admin_balance) {
    Json s = Json::object();
    s.set("evm_mode", "evm-cancun-v1");
    s.set("balances", Json(json::Object{{ADMIN, Json(admin_balance)}, {OTHER, Json(5)}}));
    s.set("fee_pool", 0);
    s.set("nonces", Json::object());
    s.set("evm_code_hash", Json(json::Object{{VERIFIER, Json("h")}, {REGISTRY, Json("h")}}));
    starkx::init_pool_x(s, ADMIN);
    return s;
}

// Recipient equals sender because the pool refuses anything else. The fee of 1 and nonce of 7 are
// the numbers behind the balances and nonces checked below. Nothing is signed: the tests call the
// pool directly.
Json tx(std::string_view kind, Json policy, i128 amount = 0, const std::string& sender = ADMIN) {
    Json t = Json::object();
    t.set("sender", sender);
    t.set("recipient", sender);
    t.set("kind", std::string(kind));
    t.set("amount", amount);
    t.set("nonce", 7);
    t.set("fee", 1);
    t.set("policy", std::move(policy));
    return t;
}

Json configure_policy(const std::string& v = VERIFIER, const std::string& r = REGISTRY) {
    return Json(json::Object{{"registry", Json(r)}, {"verifier", Json(v)}});
}
Json deposit_policy(const Json& c = Json(wh(9))) { return Json(json::Object{{"commitment", c}}); }
// Well formed but with empty memory, so it passes parsing and then fails the statement's local
// checks. It carries 21 public words because the gate appends the last one. Only a sync may have
// k; the other kinds are refused with it.
Json statement_policy(bool with_k) {
    Json p = Json::object();
    for (auto m : {"alpha", "z"}) p.set(m, wh(1));
    p.set("pairs", Json::list());
    p.set("proof", "0x" + std::string(64, '0'));
    p.set("proof_params", Json::list());
    p.set("public_input", Json(List(21, Json(wh(0)))));
    if (with_k) p.set("k", 1);
    return p;
}

// A mutable reference into the state, for planting pool values directly. The record must exist.
Json& record(Json& s) { return *s.get_mut("starkx_pool"); }

TEST(StarkxTx, RefusalsLeaveTheStateUntouched) {
    // Only the flag is set, with no contract addresses recorded. That is enough, since the cases
    // using this state stop before a contract is needed.
    Json configured = state_with(10);
    record(configured).set("configured", true);
    Json bare = state_with(10);
    bare.as_object_mut()->erase("starkx_pool");
    Json no_evm = state_with(10);
    no_evm.as_object_mut()->erase("evm_mode");
    Json broke = state_with(0);
    Json full_fees = state_with(10);
    // The fee pool is at 2^63 - 1, so even a fee of 1 would pass its upper bound.
    full_fees.set("fee_pool", Json(i128{9223372036854775807}));
    Json other_recipient = tx("starkx_deposit", deposit_policy(), 1);
    other_recipient.set("recipient", OTHER);
    Json no_code = state_with(10);
    // Only the registry's entry is removed, so the verifier's lookup succeeds and the second one
    // fails.
    no_code.get_mut("evm_code_hash")->as_object_mut()->erase(REGISTRY);

    struct Case {
        const char* name;
        Json state;
        Json t;
        std::string expected;
    };
    // Each case breaks one rule, and some also pin the order of checks: the sender who is not the
    // admin has an empty policy, yet is refused for the origin and not for the shape. Depositing
    // the whole balance fails because 10 plus the fee of 1 is 11. For the unknown registry, the
    // verifier is given an address that does have code.
    const std::vector<Case> cases = {
        {"no record", bare, tx("starkx_deposit", deposit_policy(), 1), "starkx pool not initialized"},
        {"no evm mode", no_evm, tx("starkx_deposit", deposit_policy(), 1),
         "starkx requires an EVM-mode chain (canonical verifier contracts)"},
        {"other recipient", state_with(10), other_recipient,
         "starkx transactions require signed self-recipient and policy object"},
        {"policy list", state_with(10), tx("starkx_deposit", Json::list(), 1),
         "starkx transactions require signed self-recipient and policy object"},
        {"negative amount", state_with(10), tx("starkx_deposit", deposit_policy(), -1), "invalid starkx amount"},
        {"amount 2^63", state_with(10), tx("starkx_deposit", deposit_policy(), i128{1} << 63), "invalid starkx amount"},
        {"no fee balance", broke, tx("starkx_deposit", deposit_policy(), 1), "insufficient starkx fee balance"},
        {"fee pool full", full_fees, tx("starkx_deposit", deposit_policy(), 1), "insufficient starkx fee balance"},
        {"configure not admin", state_with(10), tx("starkx_configure", Json::object(), 0, OTHER),
         "starkx configure is restricted to the genesis origin"},
        {"configure twice", configured, tx("starkx_configure", configure_policy()), "starkx pool already configured"},
        {"configure shape", state_with(10), tx("starkx_configure", deposit_policy()),
         "starkx_configure requires exactly verifier and registry"},
        {"configure amount", state_with(10), tx("starkx_configure", configure_policy(), 1),
         "starkx_configure amount must be zero"},
        {"configure bad address", state_with(10), tx("starkx_configure", configure_policy("0x12")),
         "starkx address must be 20 bytes"},
        {"registry unknown", state_with(10), tx("starkx_configure", configure_policy(REGISTRY, "0x" + std::string(40, 'e'))),
         "starkx registry address has no deployed code"},
        {"registry code removed", no_code, tx("starkx_configure", configure_policy()),
         "starkx registry address has no deployed code"},
        {"deposit zero", state_with(10), tx("starkx_deposit", deposit_policy(), 0), "starkx_deposit amount must be positive"},
        {"deposit whole balance", state_with(10), tx("starkx_deposit", deposit_policy(), 10),
         "insufficient starkx deposit balance"},
        {"deposit shape", state_with(10), tx("starkx_deposit", Json::object(), 1),
         "starkx_deposit requires exactly a commitment policy"},
        {"deposit bad word", state_with(10), tx("starkx_deposit", deposit_policy(Json(5)), 1),
         "starkx word must be a hex string"},
        {"sync without k", configured, tx("starkx_sync", statement_policy(false)), "starkx statement policy shape mismatch"},
        {"transfer with k", configured, tx("starkx_transfer", statement_policy(true)),
         "starkx statement policy shape mismatch"},
        {"statement amount", configured, tx("starkx_withdraw", statement_policy(false), 1),
         "starkx statement amount must be zero"},
        {"unconfigured", state_with(10), tx("starkx_sync", statement_policy(true)), "starkx pool not configured"},
        {"unknown kind", state_with(10), tx("starkx_mint", deposit_policy(), 1), "unknown starkx operation"},
    };
    for (const auto& c : cases) {
        // The operation works on a copy, which is then compared with the case's own state, so a
        // partly applied change would show.
        Json s = c.state;
        auto r = starkx::apply_starkx(s, c.t, 5, nullptr);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.expected) << c.name;
        EXPECT_EQ(s.canonical(), c.state.canonical()) << c.name;
    }
    // The verifier is looked up first.
    Json s = state_with(10);
    EXPECT_EQ(starkx::apply_starkx(s, tx("starkx_configure", configure_policy("0x" + std::string(40, 'e'))), 5, nullptr)
                  .error()
                  .message,
              "starkx verifier address has no deployed code");
}

TEST(StarkxTx, DepositAndConfigureBookFeeNonceAndRecord) {
    Json s = state_with(10);
    const std::string escrow = starkx::pool_x_address();
    testing::internal::CaptureStderr();
    {
        // The guard's scope ends with this block, so the trace setting covers the first deposit
        // alone; the captured text must be exactly its one line.
        test_chain::EnvGuard trace("ZAVELO_STARKX_TRACE", "");
        ASSERT_TRUE(starkx::apply_starkx(s, tx("starkx_deposit", deposit_policy(Json(std::string(64, 'A'))), 9), 5,
                                         nullptr));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "starkx starkx_deposit applied \n");
    // 10 less the deposit of 9 and the fee of 1: an account may be emptied to exactly zero.
    EXPECT_EQ(starkx::balance_of(s, ADMIN), 0);
    EXPECT_EQ(starkx::balance_of(s, escrow), 9);
    EXPECT_EQ(*s.get("fee_pool"), Json(1));
    EXPECT_EQ(*s.get("nonces")->get(ADMIN), Json(7));
    EXPECT_EQ(*record(s).get("total_shielded"), Json(9));
    // The commitment was sent in uppercase without a prefix. It is stored in one form, lowercase
    // with 0x, so later comparisons of text work.
    EXPECT_EQ(*record(s).get("commitments"), Json(List{Json("0x" + std::string(64, 'a'))}));

    // The same commitment again, from another sender, with the fee pool one below its bound.
    s.set("fee_pool", Json(i128{9223372036854775806}));
    // The other sender has 5, enough for 2 plus the fee. The fee pool ends exactly on its bound,
    // which is still allowed.
    ASSERT_TRUE(starkx::apply_starkx(s, tx("starkx_deposit", deposit_policy(Json(std::string(64, 'a'))), 2, OTHER), 5,
                                     nullptr));
    EXPECT_EQ(*s.get("fee_pool"), Json(i128{9223372036854775807}));
    // Equal commitments are queued twice; a deposit is not checked for duplicates.
    EXPECT_EQ(record(s).get("commitments")->as_list()->size(), 2u);
    EXPECT_EQ(starkx::balance_of(s, escrow), 11);
    // Both deposits went through on a pool that has no contracts configured yet.
    EXPECT_EQ(*record(s).get("configured"), Json(false));

    Json c = state_with(10);
    // Only a lowercase 0x counts as a prefix. With 0X the letter is read as a digit and the
    // address is refused.
    EXPECT_EQ(starkx::apply_starkx(c, tx("starkx_configure", configure_policy(VERIFIER, "0X" + std::string(40, 'D'))),
                                   5, nullptr)
                  .error()
                  .message,
              "starkx address is not valid hex");
    // Without a prefix and in uppercase, the verifier's address still finds its code and is stored
    // in the normal form.
    ASSERT_TRUE(starkx::apply_starkx(c, tx("starkx_configure", configure_policy(std::string(40, 'C'), REGISTRY)), 5,
                                     nullptr));
    EXPECT_EQ(*record(c).get("verifier"), Json(VERIFIER));
    EXPECT_EQ(*record(c).get("registry"), Json(REGISTRY));
    EXPECT_EQ(*record(c).get("configured"), Json(true));
    // Configuring costs only the fee.
    EXPECT_EQ(starkx::balance_of(c, ADMIN), 9);
}

// ---- statement local checks ----

TEST(StarkxStatement, LocalChecks) {
    const size_t N = starkx::TRANSFER_IMAGE_WORDS;
    const Word& ph = starkx::transfer_program_hash();
    const Words outs{w(1), w(2), w(3), w(4), w(5), w(6)};
    // The pairs are one flat list of address and value in turn. The program image fills the first
    // 2N entries and the six outputs follow, so the first output's address is at index 2N and its
    // value at 2N + 1.
    Statement good = statement(N, outs);
    auto got = starkx::extract_outputs(good.public_input, good.pairs, ph, N, 6);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, outs);

    // Public memory is read in address order, one value per address: a reordered or repeated pair
    // could reorder the outputs or overwrite a proved value.
    Statement swapped = good;
    // Exchanges the first two output pairs whole, address and value together, so each address
    // keeps its value and only the order is wrong.
    std::swap(swapped.pairs[2 * N], swapped.pairs[2 * N + 2]);
    std::swap(swapped.pairs[2 * N + 1], swapped.pairs[2 * N + 3]);
    // The page hash covers the pairs. Without a new hash, an altered statement would be refused
    // for the hash and its intended check would not be reached.
    rehash(swapped);
    Statement repeated = good;
    repeated.pairs.push_back(repeated.pairs[2 * N]);
    // The first output's address is given again at the end with the value 9, which would replace
    // the proved output if repeats were let through.
    repeated.pairs.push_back(w(9));
    rehash(repeated);
    Statement overwritten = good;
    // Puts a second value for address 1 right after the first, inside the program image.
    overwritten.pairs.insert(overwritten.pairs.begin() + 2, {w(1), w(1)});
    rehash(overwritten);

    Statement two_pages = good;
    two_pages.public_input[18] = w(2);
    two_pages.public_input[20] = Word{};  // not looked at
    Statement bad_hash = good;
    // One flipped bit in the hash word, with the pairs unchanged. This one is deliberately not
    // rehashed.
    bad_hash.public_input[20][0] ^= 1;
    Statement bad_range = good;
    // Sets the word's top byte, which makes the end of the output range a huge number. The whole
    // word has to be looked at, not just its low bytes.
    bad_range.public_input[9][0] = 1;
    Statement surplus = good;
    surplus.pairs.push_back(w(N + 7));
    surplus.pairs.push_back(w(9));
    // The range's end is moved along with the extra pair, to one past address N + 7. Range and
    // memory agree, so what is refused is seven outputs where six are expected.
    surplus.public_input[9] = w(N + 8);
    rehash(surplus);
    Statement short_of = good;
    // Drops the last output's address and value but leaves the range as it was.
    short_of.pairs.resize(short_of.pairs.size() - 2);
    rehash(short_of);
    Statement holes = good;
    holes.pairs.erase(holes.pairs.begin(), holes.pairs.begin() + 2);  // address 1 never given
    rehash(holes);
    Statement other_program = good;
    // Changes the value at the first address. The image is complete, but it hashes to another
    // program.
    other_program.pairs[1] = w(1);
    rehash(other_program);
    Statement odd = good;
    // An odd list is refused before the hash is compared, so no rehash is needed here.
    odd.pairs.pop_back();
    Statement no_pairs = good;
    no_pairs.pairs.clear();
    rehash(no_pairs);
    Statement short_pi = good;
    short_pi.public_input.pop_back();

    const std::vector<std::pair<Statement, std::string>> cases = {
        {short_pi, "starkx publicInput must have 22 words (1 page)"},
        {two_pages, "starkx exactly one memory page supported"},
        {odd, "starkx pairs must be even"},
        {bad_hash, "starkx page hash mismatch"},
        {bad_range, "starkx bad output range"},
        {swapped, "starkx memory pairs must have strictly increasing addresses"},
        {repeated, "starkx memory pairs must have strictly increasing addresses"},
        {overwritten, "starkx memory pairs must have strictly increasing addresses"},
        {surplus, "starkx too many outputs"},
        {holes, "starkx program image incomplete"},
        {no_pairs, "starkx program image incomplete"},
        {other_program, "starkx program hash mismatch"},
        {short_of, "starkx output count mismatch"},
    };
    for (const auto& [st, expected] : cases)
        EXPECT_EQ(starkx::extract_outputs(st.public_input, st.pairs, ph, N, 6).error().message, expected) << expected;
    // The sync program is another image.
    EXPECT_EQ(starkx::extract_outputs(good.public_input, good.pairs, starkx::sync_program_hash(), N, 6).error().message,
              "starkx program hash mismatch");
}

TEST(StarkxStatement, PairsAndPolicyAreParsedBeforeAnyCall) {
    // Values may come with or without the 0x prefix. The result is flat, so index 2 is the second
    // pair's address, here 2^32 - 1, the largest allowed. One more is refused in the table below.
    EXPECT_EQ(starkx::parse_pairs(*Json::parse(R"([[0,"0x)" + std::string(64, '1') + R"("],[4294967295,")" +
                                               std::string(64, '2') + R"("]])"))
                  ->at(2),
              w(4294967295));
    for (auto [text, expected] : std::vector<std::pair<std::string, std::string>>{
             {"{}", "starkx pairs must be a list"},
             {"[[1]]", "starkx pair must be [address, value]"},
             {"[[1,\"" + std::string(64, '0') + "\",3]]", "starkx pair must be [address, value]"},
             {"[[\"1\",\"" + std::string(64, '0') + "\"]]", "starkx pair address must be an integer"},
             {"[[4294967296,\"" + std::string(64, '0') + "\"]]", "starkx pair address out of range"},
             {"[[-1,\"" + std::string(64, '0') + "\"]]", "starkx pair address out of range"},
             {"[[1,\"0x12\"]]", "starkx word must be 32 bytes"},
         })
        EXPECT_EQ(starkx::parse_pairs(*Json::parse(text)).error().message, expected) << text;

    // With no EVM engine registered, every one of these stops before the first call.
    auto with = [](std::string_view member, Json value) {
        // Starts from the well-formed policy; a null value removes the member, and anything else
        // replaces it.
        Json p = statement_policy(false);
        if (value.is_null())
            p.as_object_mut()->erase(std::string(member));
        else
            p.set(std::string(member), std::move(value));
        return p;
    };
    // An empty proof and one of 31 bytes (62 digits) both fail the rule of whole 32-byte words.
    // Lists of 20 and 22 public words sit on either side of the 21 required.
    const std::vector<std::pair<Json, std::string>> cases = {
        {with("proof_params", Json()), "starkx policy missing proof_params"},
        {with("proof_params", Json("x")), "starkx word list must be a list"},
        {with("proof_params", Json(List{Json(3)})), "starkx word must be a hex string"},
        {with("proof", Json()), "starkx policy missing proof"},
        {with("proof", Json(1)), "starkx proof must be a hex string"},
        {with("proof", Json("0xzz")), "starkx proof is not valid hex"},
        {with("proof", Json("0x")), "starkx proof must be a non-empty multiple of 32 bytes"},
        {with("proof", Json(std::string(62, '0'))), "starkx proof must be a non-empty multiple of 32 bytes"},
        {with("public_input", Json()), "starkx policy missing public_input"},
        {with("public_input", Json(List(20, Json(wh(0))))),
         "starkx public_input must carry 21 words (prod is appended by the gate)"},
        {with("public_input", Json(List(22, Json(wh(0))))),
         "starkx public_input must carry 21 words (prod is appended by the gate)"},
        {with("pairs", Json()), "starkx policy missing pairs"},
        {with("z", Json()), "starkx policy missing z"},
        {with("alpha", Json()), "starkx policy missing alpha"},
        {with("alpha", Json("0X" + std::string(64, '0'))), "starkx word is not valid hex"},
        // A well-formed policy whose memory is empty fails the local checks, not an EVM call.
        {statement_policy(false), "starkx exactly one memory page supported"},
    };
    Json s = state_with(10);
    for (const auto& [policy, expected] : cases) {
        // The block context and the contract addresses are left empty, which works only as long as
        // parsing and the local checks come before any use of them.
        auto r = starkx::verify_statement(s, evm_contract::EvmBlockCtx{}, {}, {}, starkx::transfer_program_hash(),
                                          starkx::TRANSFER_IMAGE_WORDS, 6, policy);
        ASSERT_FALSE(r) << expected;
        EXPECT_EQ(r.error().message, expected);
    }
}

TEST(StarkxStatement, CalldataIsTheStandardAbiEncoding) {
    const Bytes reg = starkx::enc_call_register({w(1), w(2)}, w(3), w(4), starkx::cairo_prime());
    // Four argument words, then the array's length and its two elements, make seven words after
    // the 4-byte selector.
    ASSERT_EQ(reg.size(), 4u + 32 * 7);
    EXPECT_EQ(hex::encode(std::span(reg).first(4)), "405a6362");
    // Reads the i-th 32-byte word after the selector.
    auto word_at = [](const Bytes& b, size_t i) {
        Word x;
        std::copy_n(b.begin() + 4 + 32 * i, 32, x.begin());
        return x;
    };
    // The array's place holds an offset counted from after the selector: four head words of 32
    // bytes are 128. Word 4 is then the length, 2, and word 6 the second element.
    EXPECT_EQ(word_at(reg, 0), w(128));
    EXPECT_EQ(word_at(reg, 3), starkx::cairo_prime());
    EXPECT_EQ(word_at(reg, 4), w(2));
    EXPECT_EQ(word_at(reg, 6), w(2));

    const Bytes v = starkx::enc_call_3arrays({w(7)}, {w(8), w(9)}, {});
    // Three offsets, then each array as its length and elements: 1 + 1, 1 + 2 and 1 + 0 words,
    // nine in all.
    ASSERT_EQ(v.size(), 4u + 32 * (3 + 2 + 3 + 1));
    EXPECT_EQ(hex::encode(std::span(v).first(4)), "1cb7dd79");
    EXPECT_EQ(word_at(v, 0), w(96));
    // The first array takes 64 bytes after the 96 of offsets, so the second starts at 160. That
    // one takes 96, so the third starts at 256.
    EXPECT_EQ(word_at(v, 1), w(96 + 64));
    EXPECT_EQ(word_at(v, 2), w(96 + 64 + 96));
    EXPECT_EQ(word_at(v, 5), w(2));
    // The empty array still has its length word, which is zero and ends the data.
    EXPECT_EQ(word_at(v, 8), w(0));
}

TEST(StarkxRecord, EmptyRootIsTheDepthTenZeroTree) {
    // Starts from a zero leaf and hashes each level's node with itself, since both halves of an
    // empty tree are equal. Ten rounds give the root over 1024 leaves.
    Word z{};
    for (int i = 0; i < 10; ++i) {
        Bytes both(z.begin(), z.end());
        both.insert(both.end(), z.begin(), z.end());
        z = evm::keccak256(both);
    }
    EXPECT_EQ(starkx::empty_tree_root(), starkx::word_hex(z));
}

// ---- outputs ----

Words sync_out(uint64_t k, const Word& c0, const Word& c1, uint64_t start, const std::string& prev, const Word& root) {
    // The order of a sync's outputs: batch size, two commitments, start index, previous root, new
    // root, then ten frontier words, one for each tree level. The frontier is 100 to 109 so that
    // each position can be told apart.
    Words o{w(k), c0, c1, w(start), *starkx::parse_word(Json(prev)), root};
    for (int i = 0; i < 10; ++i) o.push_back(w(100 + i));
    return o;
}
Json k_policy(i128 k) { return Json(json::Object{{"k", Json(k)}}); }

TEST(StarkxOutputs, SyncMovesTheQueueInOrder) {
    Json s = state_with(10);
    const std::string empty = starkx::empty_tree_root();
    const List queue{Json(wh(11)), Json(wh(12)), Json(wh(13))};
    record(s).set("commitments", Json(queue));

    // The low bytes are zero, as the expected start index is, and only the top byte differs.
    // Reading just the low part would wrongly accept it.
    Word high_start = w(0);
    high_start[0] = 1;
    Words high = sync_out(1, w(11), w(0), 0, empty, w(500));
    high[3] = high_start;
    // Every case starts with nothing synced, so the next commitment is 11, the start index is 0
    // and the previous root is the empty tree's. Each then departs from that in one respect.
    const std::vector<std::tuple<const char*, Json, Words, std::string>> refusals = {
        {"no k", Json::object(), sync_out(1, w(11), w(0), 0, empty, w(500)), "starkx_sync requires k"},
        {"k 3", k_policy(3), sync_out(3, w(11), w(0), 0, empty, w(500)), "starkx batch must be 1 or 2"},
        {"k differs", k_policy(1), sync_out(2, w(11), w(12), 0, empty, w(500)), "starkx k mismatch"},
        {"not next", k_policy(1), sync_out(1, w(12), w(0), 0, empty, w(500)), "starkx batch0 is not the next commitment"},
        {"second", k_policy(2), sync_out(2, w(11), w(13), 0, empty, w(500)), "starkx batch1 mismatch"},
        {"start", k_policy(1), sync_out(1, w(11), w(0), 1, empty, w(500)), "starkx start index mismatch"},
        {"start high bytes", k_policy(1), high, "starkx start index mismatch"},
        {"prev root", k_policy(1), sync_out(1, w(11), w(0), 0, wh(1), w(500)), "starkx prev root mismatch"},
    };
    for (const auto& [name, policy, outs, expected] : refusals) {
        // A fresh copy for each refusal, so the cases can't affect one another or the accepted
        // syncs below.
        Json t = s;
        EXPECT_EQ(starkx::apply_sync(t, policy, outs).error().message, expected) << name;
    }

    // k = 1 ignores output 2; k = 2 takes the next two.
    ASSERT_TRUE(starkx::apply_sync(s, k_policy(1), sync_out(1, w(11), w(99), 0, empty, w(500))));
    EXPECT_EQ(*record(s).get("leaf_count"), Json(1));
    EXPECT_EQ(*record(s).get("current_root"), Json(wh(500)));
    // The last of the ten frontier words, showing that they are stored from output 6 onward.
    EXPECT_EQ(record(s).get("frontier")->as_list()->at(9), Json(wh(109)));
    // Continues from the first sync: the start index is now 1 and the previous root 500. Syncs
    // form a chain, so each must name the root left by the one before.
    ASSERT_TRUE(starkx::apply_sync(s, k_policy(2), sync_out(2, w(12), w(13), 1, wh(500), w(501))));
    EXPECT_EQ(*record(s).get("leaf_count"), Json(3));
    // All three queued commitments are used up. A zero word doesn't stand in for a missing one.
    EXPECT_EQ(starkx::apply_sync(s, k_policy(1), sync_out(1, w(0), w(0), 3, wh(501), w(502))).error().message,
              "starkx batch0 is not the next commitment");
    // A root already known is set as current but not listed twice.
    record(s).get_mut("commitments")->as_list_mut()->push_back(Json(wh(14)));
    // Commitment 14 was added to give this sync something to take; its new root, 500, is the one
    // from the first sync.
    ASSERT_TRUE(starkx::apply_sync(s, k_policy(1), sync_out(1, w(14), w(0), 3, wh(501), w(500))));
    EXPECT_EQ(*record(s).get("accepted_roots"), Json(List{Json(empty), Json(wh(500)), Json(wh(501))}));
    EXPECT_EQ(*record(s).get("current_root"), Json(wh(500)));
}

TEST(StarkxOutputs, TreeCapacityIsTenLevels) {
    Json s = state_with(10);
    // One more commitment than the tree has leaves, so the refusals below come from the tree's
    // limit and not from an empty queue.
    List queue(1025, Json(wh(7)));
    record(s).set("commitments", Json(queue));
    record(s).set("leaf_count", 1023);
    record(s).set("current_root", wh(1));
    // 1023 leaves plus a batch of two would be 1025, one over the limit of 1024. The batch of one
    // that follows fills the tree exactly.
    EXPECT_EQ(starkx::apply_sync(s, k_policy(2), sync_out(2, w(7), w(7), 1023, wh(1), w(2))).error().message,
              "starkx tree full");
    ASSERT_TRUE(starkx::apply_sync(s, k_policy(1), sync_out(1, w(7), w(7), 1023, wh(1), w(2))));
    EXPECT_EQ(starkx::apply_sync(s, k_policy(1), sync_out(1, w(7), w(7), 1024, wh(2), w(3))).error().message,
              "starkx tree full");
}

// The queue never takes more commitments than the tree can hold, so no deposit is locked for ever.
TEST(StarkxOutputs, QueueStopsAtTheTreeCapacity) {
    const Word empty = *starkx::parse_word(Json(starkx::empty_tree_root()));
    const std::string full_text = "starkx commitment queue full (the tree holds 1024 notes)";
    // A deposit adds one commitment and a transfer two, so their limits differ: with 1022 queued
    // both fit, with 1023 only the deposit does, and with 1024 neither.
    for (size_t queued : {1022u, 1023u, 1024u}) {
        Json s = state_with(10);
        record(s).set("commitments", Json(List(queued, Json(wh(7)))));
        const std::string before = s.canonical();
        auto deposit = starkx::apply_starkx(s, tx("starkx_deposit", deposit_policy(), 1), 5, nullptr);
        EXPECT_EQ(deposit ? "ok" : deposit.error().message, queued < 1024 ? "ok" : full_text) << queued;
        if (!deposit) EXPECT_EQ(s.canonical(), before);
        // A separate state for the transfer, since an accepted deposit has already lengthened the
        // first one's queue.
        Json t = state_with(10);
        record(t).set("commitments", Json(List(queued, Json(wh(7)))));
        // The order of a transfer's outputs: mode, root, nullifier, a public amount that must be
        // zero, and the two new commitments.
        auto transfer = starkx::apply_transfer(t, {w(1), empty, w(1), w(0), w(5), w(6)});
        EXPECT_EQ(transfer ? "ok" : transfer.error().message, queued <= 1022 ? "ok" : full_text) << queued;
    }
}

TEST(StarkxOutputs, TransfersAndWithdrawalsSpendEachNullifierOnce) {
    Json s = state_with(10);
    const Word empty = *starkx::parse_word(Json(starkx::empty_tree_root()));
    record(s).set("total_shielded", 50);
    const std::string escrow = starkx::pool_x_address();
    // The escrow holds 40 against 50 shielded so that the two limits can be told apart: 51 exceeds
    // the shielded total, while 41 is within it but more than the escrow has.
    starkx::set_balance(s, escrow, 40);
    Word to = w(0);
    // Only the last 20 bytes form the address. The first 12 are set to 0xff to show that they
    // don't change the payee, whose 40 digits are all 1.
    for (size_t i = 0; i < 32; ++i) to[i] = static_cast<uint8_t>(i < 12 ? 0xff : 0x11);  // high bytes ignored
    const std::string payee = "kelv1" + std::string(40, '1');

    const std::vector<std::tuple<bool, Words, std::string>> refusals = {
        {true, {w(2), empty, w(1), w(0), w(5), w(6)}, "starkx mode must be 1 (transfer)"},
        {true, {w(1), w(77), w(1), w(0), w(5), w(6)}, "starkx root not accepted"},
        {true, {w(1), empty, w(1), w(3), w(5), w(6)}, "starkx transfer must not carry a public amount"},
        {false, {w(1), empty, w(1), w(3), to, w(0)}, "starkx mode must be 2 (withdraw)"},
        {false, {w(2), w(77), w(1), w(3), to, w(0)}, "starkx root not accepted"},
        {false, {w(2), empty, w(1), w(3), to, w(6)}, "starkx withdraw must not create a note"},
        {false, {w(2), empty, w(1), w(3, 23), to, w(0)}, "starkx withdraw amount out of range"},
        {false, {w(2), empty, w(1), w(51), to, w(0)}, "starkx insolvent pool"},
        {false, {w(2), empty, w(1), w(41), to, w(0)}, "starkx escrow underflow"},
    };
    // The flag picks the operation: true for transfer, false for withdraw. Each runs on its own
    // copy.
    for (const auto& [transfer, outs, expected] : refusals) {
        Json t = s;
        auto r = transfer ? starkx::apply_transfer(t, outs) : starkx::apply_withdraw(t, outs);
        EXPECT_EQ(r.error().message, expected) << expected;
    }

    ASSERT_TRUE(starkx::apply_transfer(s, {w(1), empty, w(1), w(0), w(5), w(6)}));
    // A transfer's new notes go into the commitment queue; they enter the tree through a later
    // sync.
    EXPECT_EQ(*record(s).get("commitments"), Json(List{Json(wh(5)), Json(wh(6))}));
    ASSERT_TRUE(starkx::apply_withdraw(s, {w(2), empty, w(2), w(30), to, w(0)}));
    EXPECT_EQ(starkx::balance_of(s, payee), 30);
    EXPECT_EQ(starkx::balance_of(s, escrow), 10);
    // A withdrawal of 30 lowers the escrow and the shielded total alike: 40 to 10, and 50 to 20.
    EXPECT_EQ(*record(s).get("total_shielded"), Json(20));
    ASSERT_TRUE(starkx::apply_withdraw(s, {w(2), empty, w(3), w(0), to, w(0)}));  // pays nothing
    // The withdrawal of zero recorded its nullifier too, so a note with no value is also used up.
    EXPECT_EQ(*record(s).get("nullifiers"), Json(List{Json(wh(1)), Json(wh(2)), Json(wh(3))}));
    // Nullifier 1 was spent by the transfer and 2 by a withdrawal. Both operations refuse both,
    // because they share one list; with separate lists a note could be spent once in each way.
    for (uint64_t spent : {1, 2}) {
        EXPECT_EQ(starkx::apply_transfer(s, {w(1), empty, w(spent), w(0), w(5), w(6)}).error().message,
                  "starkx nullifier already spent");
        EXPECT_EQ(starkx::apply_withdraw(s, {w(2), empty, w(spent), w(0), to, w(0)}).error().message,
                  "starkx nullifier already spent");
    }
}

}  // namespace
