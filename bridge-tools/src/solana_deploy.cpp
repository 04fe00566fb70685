// Program deployment through the upgradeable loader.
#include "kelvarin_bridge_tools/solana_deploy.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "kelvarin_bridge_tools/base58.hpp"

namespace kelvarin_bridge_tools::solana_deploy {

namespace {

using kelvarin_core::json::GenericJson;

void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Key static_key(const char* text) {
    auto k = base58::b58decode_pubkey(text);
    if (!k) fatal("static program id");
    return *k;
}

void pause(double secs) {
    if (!(secs > 0) || !std::isfinite(secs)) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(secs, MAX_PACE_SECS)));
}

}  // namespace

const Key& loader_id() {
    static const Key key = static_key("BPFLoaderUpgradeab1e11111111111111111111111");
    return key;
}

const Key& clock_sysvar_id() {
    static const Key key = static_key("SysvarC1ock11111111111111111111111111111111");
    return key;
}

DeployState DeployState::from_value(const GenericJson& value) {
    DeployState s;
    if (!value.is_object()) return s;
    if (const GenericJson* o = value.get("offset")) s.offset = o->as_u64().value_or(0);
    if (const GenericJson* d = value.get("deployed"); d && d->is_string()) s.deployed = *d->as_string();
    return s;
}

GenericJson DeployState::to_value() const {
    GenericJson v = GenericJson::object();
    v.insert("offset", offset);
    if (deployed) v.insert("deployed", *deployed);
    return v;
}

Instruction loader_instruction(Bytes data, std::vector<solana::AccountMeta> accounts) {
    return {loader_id(), std::move(accounts), std::move(data)};
}

Instruction initialize_buffer_instruction(const Key& buffer, const Key& authority) {
    Bytes data;
    put_u32(data, 0);
    return loader_instruction(std::move(data), {{buffer, false, true}, {authority, true, false}});
}

Instruction write_instruction(const Key& buffer, const Key& authority, uint32_t offset, ByteView chunk) {
    Bytes data;
    put_u32(data, 1);
    put_u32(data, offset);
    put_u64(data, chunk.size());
    data.insert(data.end(), chunk.begin(), chunk.end());
    return loader_instruction(std::move(data), {{buffer, false, true}, {authority, true, false}});
}

Instruction deploy_instruction(uint64_t max_data_len, const Key& payer, const Key& program_data, const Key& program,
                               const Key& buffer) {
    Bytes data;
    put_u32(data, 2);
    put_u64(data, max_data_len);
    return loader_instruction(std::move(data), {{payer, true, true},
                                                {program_data, false, true},
                                                {program, true, true},
                                                {buffer, false, true},
                                                {solana::rent_sysvar_id(), false, false},
                                                {clock_sysvar_id(), false, false},
                                                {solana::system_program_id(), false, false},
                                                {payer, true, false}});
}

Result<std::string> send(solana_rpc::SolanaRpcLike& rpc, const std::vector<Instruction>& instructions,
                         const Keypair& payer, const std::vector<Keypair>& signers, double pace_secs) {
    auto blockhash = rpc.get_latest_blockhash();
    if (!blockhash) return std::unexpected(blockhash.error());
    auto tx = solana::build_transaction(instructions, payer.public_key(), *blockhash, signers);
    if (!tx) return std::unexpected(tx.error());
    auto signature = rpc.send_transaction(tx->bytes);
    if (!signature) return std::unexpected(signature.error());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                  std::chrono::duration<double>(CONFIRM_SECS));
    for (;;) {
        auto status = rpc.get_signature_status(*signature);
        if (!status) return std::unexpected(status.error());
        if (*status) {
            const GenericJson* err = (*status)->is_object() ? (*status)->get("err") : nullptr;
            if (err && !err->is_null()) return fail(std::string(ERR_TX_FAILED) + err->dump());
            break;  // any level counts: the next step only needs the write to have landed
        }
        if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(ERR_CONFIRM_TIMEOUT) + *signature);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    pause(pace_secs);
    return *signature;
}

Result<DeployOutcome> deploy_program(solana_rpc::SolanaRpcLike& rpc, ByteView program, const Keypair& program_keypair,
                                     const Keypair& buffer_keypair, double pace_secs, const Keypair& payer,
                                     DeployState& state, const std::function<void(const DeployState&)>& on_progress) {
    // Write offsets travel as 32-bit numbers.
    if (program.size() > UINT32_MAX - CHUNK_BYTES) return fail(std::string(ERR_PROGRAM_SIZE));
    const Key& buffer = buffer_keypair.public_key();
    auto existing = rpc.get_account_info(buffer);
    if (!existing) return std::unexpected(existing.error());
    uint64_t position = 0;
    if (!*existing) {
        auto rent = rpc.get_minimum_balance_for_rent_exemption(BUFFER_HEADER_BYTES + program.size());
        if (!rent) return std::unexpected(rent.error());
        auto created = send(rpc,
                            {solana::system_create_account(payer.public_key(), buffer, *rent,
                                                           BUFFER_HEADER_BYTES + program.size(), loader_id())},
                            payer, {payer, buffer_keypair}, pace_secs);
        if (!created) return std::unexpected(created.error());
        auto initialised = send(rpc, {initialize_buffer_instruction(buffer, payer.public_key())}, payer, {payer}, pace_secs);
        if (!initialised) return std::unexpected(initialised.error());
        state.offset = 0;
        on_progress(state);
    } else {
        position = state.offset;
        // Progress that the program cannot hold, or the buffer cannot show, is not resumable.
        if (position > program.size()) return fail(std::string(ERR_OFFSET_BEYOND));
        if (position > 0) {
            auto again = rpc.get_account_info(buffer);
            if (!again) return std::unexpected(again.error());
            if (!*again) return fail(std::string(ERR_BUFFER_MISSING));
            const Bytes& data = (*again)->data;
            if (data.size() < BUFFER_HEADER_BYTES + position) return fail(std::string(ERR_BUFFER_SHORT));
            if (!std::equal(program.begin(), program.begin() + static_cast<ptrdiff_t>(position),
                            data.begin() + BUFFER_HEADER_BYTES))
                return fail(std::string(ERR_DIVERGED));
        }
    }
    while (position < program.size()) {
        const uint64_t end = std::min<uint64_t>(position + CHUNK_BYTES, program.size());
        auto written = send(rpc,
                            {write_instruction(buffer, payer.public_key(), static_cast<uint32_t>(position),
                                               program.subspan(position, end - position))},
                            payer, {payer}, pace_secs);
        if (!written) return std::unexpected(written.error());
        state.offset = end;
        on_progress(state);
        position = end;
    }
    const Key& program_key = program_keypair.public_key();
    auto program_account = rpc.get_account_info(program_key);
    if (!program_account) return std::unexpected(program_account.error());
    if (!*program_account) {
        auto program_data = solana::find_program_address({Bytes(program_key.begin(), program_key.end())}, loader_id());
        if (!program_data) return std::unexpected(program_data.error());
        auto rent = rpc.get_minimum_balance_for_rent_exemption(PROGRAM_ACCOUNT_BYTES);
        if (!rent) return std::unexpected(rent.error());
        auto deployed = send(rpc,
                             {solana::system_create_account(payer.public_key(), program_key, *rent,
                                                            PROGRAM_ACCOUNT_BYTES, loader_id()),
                              deploy_instruction(program.size(), payer.public_key(), program_data->first, program_key,
                                                 buffer)},
                             payer, {payer, program_keypair}, pace_secs);
        if (!deployed) return std::unexpected(deployed.error());
        state.deployed = *deployed;
        on_progress(state);
    }
    return DeployOutcome{base58::b58encode(program_key), state.offset, state.deployed};
}

}  // namespace kelvarin_bridge_tools::solana_deploy
