#pragma once
// Puts a compiled program on the cluster through the upgradeable loader: buffer, chunked writes,
// then the program account and the deploy. Progress is resumable and checked against the cluster.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_bridge_tools/keypair.hpp"
#include "kelvarin_bridge_tools/solana.hpp"
#include "kelvarin_bridge_tools/solana_rpc.hpp"

namespace kelvarin_bridge_tools::solana_deploy {

using solana::Instruction;
using solana_relayer::Keypair;

inline constexpr size_t BUFFER_HEADER_BYTES = 37;
inline constexpr size_t PROGRAM_ACCOUNT_BYTES = 36;
inline constexpr size_t CHUNK_BYTES = 850;
inline constexpr double CONFIRM_SECS = 90.0;
// The longest pause between transactions that is honoured; a larger pace is cut to it.
inline constexpr double MAX_PACE_SECS = 3600.0;

inline constexpr std::string_view ERR_TX_FAILED = "transaction failed: ";
inline constexpr std::string_view ERR_CONFIRM_TIMEOUT = "confirmation timed out: ";
inline constexpr std::string_view ERR_BUFFER_MISSING = "buffer account missing at resume";
inline constexpr std::string_view ERR_DIVERGED = "buffer contents diverged from local progress; aborting";
inline constexpr std::string_view ERR_OFFSET_BEYOND = "deploy state offset is beyond the program length";
inline constexpr std::string_view ERR_BUFFER_SHORT = "buffer account is shorter than the recorded progress";
inline constexpr std::string_view ERR_PROGRAM_SIZE = "program too large for the loader";

struct DeployState {
    uint64_t offset = 0;
    std::optional<std::string> deployed;
    static DeployState from_value(const kelvarin_core::json::GenericJson& value);
    kelvarin_core::json::GenericJson to_value() const;
    bool operator==(const DeployState&) const = default;
};

struct DeployOutcome {
    std::string program_id;
    uint64_t offset = 0;
    std::optional<std::string> deployed;
};

const Key& loader_id();
const Key& clock_sysvar_id();
Instruction loader_instruction(Bytes data, std::vector<solana::AccountMeta> accounts);
Instruction initialize_buffer_instruction(const Key& buffer, const Key& authority);
Instruction write_instruction(const Key& buffer, const Key& authority, uint32_t offset, ByteView chunk);
Instruction deploy_instruction(uint64_t max_data_len, const Key& payer, const Key& program_data, const Key& program,
                               const Key& buffer);

// One transaction, awaited until the cluster reports any status for it, then the pace.
Result<std::string> send(solana_rpc::SolanaRpcLike& rpc, const std::vector<Instruction>& instructions,
                         const Keypair& payer, const std::vector<Keypair>& signers, double pace_secs);

Result<DeployOutcome> deploy_program(solana_rpc::SolanaRpcLike& rpc, ByteView program, const Keypair& program_keypair,
                                     const Keypair& buffer_keypair, double pace_secs, const Keypair& payer,
                                     DeployState& state, const std::function<void(const DeployState&)>& on_progress);

}  // namespace kelvarin_bridge_tools::solana_deploy
