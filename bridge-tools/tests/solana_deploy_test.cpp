// Program deployment: fresh runs, resumption against the buffer's contents, and the state file.
#include <gtest/gtest.h>

#include "kelvarin_bridge_tools/solana_deploy.hpp"
#include "support/bridge_fixture.hpp"

using namespace bridge_testing;
using namespace kelvarin_bridge_tools;
using namespace kelvarin_bridge_tools::solana_deploy;

namespace {

// Shared set-up for the deployment tests. The state lives in the fixture and is updated by
// deploy_program, so a second run in the same test resumes from where the first ended unless the
// test resets it. progress keeps a copy of each state handed to the save callback, in order.
struct Deploy : ::testing::Test {
    FakeCluster cluster;
    Keypair payer = Keypair::from_seed(key(0x21));
    Keypair program_kp = Keypair::from_seed(key(0x31));
    Keypair buffer_kp = Keypair::from_seed(key(0x32));
    DeployState state;
    std::vector<DeployState> progress;

    // This status answers each poll while no statuses are queued. The runs below must succeed on
    // it, so "processed" with a null error has to count as landed.
    void SetUp() override { cluster.default_status = *GenericJson::parse(R"({"confirmationStatus":"processed","err":null})"); }

    Result<DeployOutcome> run(const Bytes& program) {
        return deploy_program(cluster, program, program_kp, buffer_kp, 0, payer, state,
                              [&](const DeployState& s) { progress.push_back(s); });
    }

    // (instruction tag, write offset, chunk length) of every loader instruction sent.
    std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> loader_calls() const {
        std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> out;
        for (const auto& bytes : cluster.sent) {
            const auto parsed = solana::parse_transaction(bytes);
            for (const auto& ix : parsed->instructions) {
                // Skips instructions for other programs, such as the system program's account
                // creation, so the tables list loader steps only.
                if (ix.program_id != loader_id()) continue;
                // Reads a little-endian 32-bit value. Each byte is widened before shifting so that
                // the top byte cannot overflow a signed int. The bytes 52 03 00 00 give 0x352,
                // which is 850.
                auto u32 = [&](size_t at) {
                    return uint32_t{ix.data[at]} | uint32_t{ix.data[at + 1]} << 8 | uint32_t{ix.data[at + 2]} << 16 |
                           uint32_t{ix.data[at + 3]} << 24;
                };
                const uint32_t tag = u32(0);
                // A write carries 16 bytes before its chunk: a 4-byte tag, a 4-byte offset and an
                // 8-byte length. An instruction of 866 bytes thus holds a chunk of 850. For tag 2
                // the third column is the length stored right after the tag.
                if (tag == 1) out.emplace_back(tag, u32(4), ix.data.size() - 16);
                else if (tag == 2) out.emplace_back(tag, 0, u32(4));
                else out.emplace_back(tag, 0, 0);
            }
        }
        return out;
    }

    // Puts a partly written buffer on the cluster by hand, since the fake cluster does not execute
    // what is sent to it. The account has its full size from the start, and bytes after the
    // written part stay zero. written must not exceed the program's size.
    void buffer_holding(const Bytes& program, size_t written) {
        Bytes data(BUFFER_HEADER_BYTES + program.size(), 0);
        std::copy(program.begin(), program.begin() + static_cast<ptrdiff_t>(written), data.begin() + BUFFER_HEADER_BYTES);
        cluster.accounts[buffer_kp.public_key()] = {data, 1, loader_id(), false};
    }
};

Bytes program_of(size_t n) {
    Bytes b(n);
    // The pattern repeats only every 256 bytes, so chunks differ at their start: byte 0 is 1,
    // while byte 850 is 5951 mod 256 = 63. Data copied from the wrong offset would therefore show.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

using Calls = std::vector<std::tuple<uint32_t, uint32_t, uint64_t>>;

}  // namespace

TEST_F(Deploy, fresh_runs_write_in_chunks_of_850_then_deploy) {
    // An empty program is initialised and deployed without a write, 851 bytes leave a one-byte
    // tail, and 1700 bytes fill two chunks exactly with no empty third write.
    const std::pair<size_t, Calls> cases[] = {
        {0, {{0, 0, 0}, {2, 0, 0}}},
        {851, {{0, 0, 0}, {1, 0, 850}, {1, 850, 1}, {2, 0, 851}}},
        {1700, {{0, 0, 0}, {1, 0, 850}, {1, 850, 850}, {2, 0, 1700}}},
    };
    for (const auto& [size, calls] : cases) {
        cluster.sent.clear();
        cluster.accounts.clear();
        // Without this reset the offset and deployment signature of the previous size would carry
        // over, and the run would resume instead of starting fresh.
        state = {};
        progress.clear();
        auto out = run(program_of(size));
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(loader_calls(), calls) << size;
        EXPECT_EQ(out->offset, size);
        EXPECT_EQ(out->program_id, base58::b58encode(program_kp.public_key()));
        ASSERT_TRUE(out->deployed);
        EXPECT_EQ(state.deployed, out->deployed);
        // The first saved state still has offset 0, and the last equals the live state, so whoever
        // stores the reports ends with the final result.
        EXPECT_EQ(progress.front().offset, 0u);
        EXPECT_EQ(progress.back(), state);
    }
    // The buffer was created for the header plus the program: 37 + 1700 bytes.
    auto create = solana::parse_transaction(cluster.sent.front())->instructions.at(0);
    EXPECT_EQ(create.program_id, solana::system_program_id());
    uint64_t space = 0;
    // In the system program's create instruction the space follows a 4-byte tag and 8 bytes of
    // lamports, so it starts at byte 12, little-endian. For 1737 the bytes are C9 06 and six
    // zeros.
    for (int i = 0; i < 8; ++i) space |= uint64_t{create.data[12 + i]} << (8 * i);
    EXPECT_EQ(space, 1737u);
}

TEST_F(Deploy, resume_continues_after_matching_buffer_contents) {
    const Bytes program = program_of(1700);
    buffer_holding(program, 850);
    // The local offset and the buffer agree on 850 bytes, so the run skips creation and
    // initialisation and sends only the second chunk and the deployment.
    state.offset = 850;
    auto out = run(program);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(loader_calls(), (Calls{{1, 850, 850}, {2, 0, 1700}}));
}

TEST_F(Deploy, resume_refuses_diverged_short_or_overrun_progress_before_sending) {
    const Bytes program = program_of(1700);
    struct Case {
        size_t written;
        uint64_t offset;
        bool corrupt;
        std::string error;
    };
    // The first row keeps a plausible offset but a damaged buffer; the second has an intact buffer
    // but an offset one past the 1700-byte program.
    const Case cases[] = {
        {850, 850, true, "buffer contents diverged from local progress; aborting"},
        {850, 1701, false, "deploy state offset is beyond the program length"},
    };
    for (const auto& c : cases) {
        cluster.sent.clear();
        buffer_holding(program, c.written);
        // Flips one bit at program byte 400, which lies below the recorded offset of 850 and so
        // within the part that must match.
        if (c.corrupt) cluster.accounts[buffer_kp.public_key()].data[BUFFER_HEADER_BYTES + 400] ^= 1;
        state.offset = c.offset;
        auto out = run(program);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), c.error);
        EXPECT_TRUE(cluster.sent.empty());
    }
    // Leaves only 10 program bytes in the account although 850 are recorded, so the comparison
    // would run past the data if the length were not checked first.
    cluster.accounts[buffer_kp.public_key()].data.resize(BUFFER_HEADER_BYTES + 10);
    state.offset = 850;
    EXPECT_EQ(run(program).error().text(), "buffer account is shorter than the recorded progress");
    EXPECT_TRUE(cluster.sent.empty());
}

TEST_F(Deploy, complete_buffer_and_existing_program_send_nothing) {
    const Bytes program = program_of(900);
    buffer_holding(program, 900);
    // With the buffer complete and the program account already present, no step is left to send.
    cluster.accounts[program_kp.public_key()] = {Bytes(36, 0), 1, loader_id(), true};
    state.offset = 900;
    auto out = run(program);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(cluster.sent.empty());
    // This run deployed nothing and the state holds no signature, so none is reported. Once the
    // state holds one, it is passed through unchanged.
    EXPECT_FALSE(out->deployed);
    state.deployed = "earlier";
    EXPECT_EQ(run(program)->deployed, "earlier");
}

TEST_F(Deploy, failed_write_keeps_the_last_confirmed_offset) {
    const Bytes program = program_of(1700);
    // Create, initialise and the first write land; the second write fails on the cluster.
    const auto ok = *GenericJson::parse(R"({"confirmationStatus":"confirmed","err":null})");
    // Each poll takes one status from the queue, and the last entry stays, so further polls keep
    // seeing the failure.
    cluster.statuses = {ok, ok, ok, *GenericJson::parse(R"({"err":{"InstructionError":[0,"AccountDataTooSmall"]}})")};
    auto out = run(program);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "transaction failed: {\"InstructionError\":[0,\"AccountDataTooSmall\"]}");
    // The offset moves only after a write is confirmed. The second chunk was sent but failed, so a
    // later run would start again at 850, not 1700.
    EXPECT_EQ(state.offset, 850u);
    EXPECT_EQ(progress.back().offset, 850u);
}

TEST(DeployState, reads_leniently_and_writes_offset_first) {
    // A value of the wrong type or a negative offset falls back to its default without an error,
    // and the other field is still read: a numeric deployed is dropped while offset 4 survives.
    // Text that is not an object gives the default state.
    const std::pair<const char*, DeployState> cases[] = {
        {R"({"offset": "12"})", {0, std::nullopt}},
        {R"({"offset": -5})", {0, std::nullopt}},
        {R"({"offset": 4, "deployed": 7})", {4, std::nullopt}},
        {R"({"deployed": "sig", "offset": 9})", {9, "sig"}},
        {R"([1])", {0, std::nullopt}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(DeployState::from_value(*GenericJson::parse(text)), expected) << text;
    // The output order does not depend on the order read, and an absent signature leaves the
    // member out instead of writing null.
    EXPECT_EQ((DeployState{9, "sig"}).to_value().dump(), R"({"offset":9,"deployed":"sig"})");
    EXPECT_EQ((DeployState{3, std::nullopt}).to_value().dump(), R"({"offset":3})");
}
