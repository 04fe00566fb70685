// The config, deploy and burn commands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/files.hpp"
#include "kelvarin_bridge_tools/relayer.hpp"
#include "kelvarin_bridge_tools/solana_deploy.hpp"
#include "solana_span/solana_span.hpp"

namespace solana_span {

namespace {

// A decimal floating-point number, the whole text, as a command-line float.
std::optional<double> parse_float(const std::string& text) {
    // strtod would skip leading blanks and read hexadecimal, taking "0x10" as 16, so text with
    // whitespace or an x is refused before the call.
    if (text.empty() || text.find_first_of(" \t\n\r\f\vxX") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The number must use up the whole text: "0.6s" stops at the s and is refused.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

// Drops one leading plus and then accepts digits only, so "+5" gives 5 and "007" gives 7, while
// "", "+", "++5", "-1" and "1.5" give nothing.
std::optional<uint64_t> parse_amount(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With v at
        // 1844674407370955161, a next digit of 5 passes and gives the largest 64-bit value, while
        // a 6 lowers the bound to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Text<Json> cmd_config(const Opts& opts) {
    auto program = program_id_step(opts);
    if (!program) return std::unexpected(program.error());
    auto rpc = client(opts);
    if (!rpc) return std::unexpected(rpc.error());
    // The result pairs the config account's address (first) with its decoded contents (second);
    // both are printed below.
    auto config = read_config(*rpc, *program);
    if (!config) return std::unexpected(config.error());
    Json attesters(Json::Array{});
    for (const auto& k : config->second.attesters) attesters.as_array_mut()->push_back(key_object(k));
    Json out = Json::object();
    out.insert("program", kb::base58::b58encode(*program));
    out.insert("config", kb::base58::b58encode(config->first));
    out.insert("authority", kb::base58::b58encode(config->second.kept_key));
    out.insert("mint", kb::base58::b58encode(config->second.mint));
    out.insert("threshold", uint64_t{config->second.threshold});
    out.insert("attesters", std::move(attesters));
    return out;
}

Text<Json> cmd_deploy(const Opts& opts) {
    auto rpc = client(opts);
    if (!rpc) return std::unexpected(rpc.error());
    auto so_path = opts.require("program-so");
    if (!so_path) return std::unexpected(so_path.error());
    auto program = kb::files::read_file(*so_path);
    if (!program) return std::unexpected("cannot read program .so: " + program.error());
    auto program_kp = load_keypair_option(opts, "program-keypair");
    if (!program_kp) return std::unexpected(program_kp.error());
    auto buffer_kp = load_keypair_option(opts, "buffer-keypair");
    if (!buffer_kp) return std::unexpected(buffer_kp.error());
    auto payer = load_keypair_option(opts, "payer-keypair");
    if (!payer) return std::unexpected(payer.error());
    auto state_path = opts.require("state");
    if (!state_path) return std::unexpected(state_path.error());
    kb::solana_deploy::DeployState state;
    // No file at the path means a fresh deployment with a default state. A file that exists but
    // cannot be read or parsed ends the command, so recorded progress is not silently dropped and
    // then overwritten.
    if (::access(state_path->c_str(), F_OK) == 0) {
        auto text = read_text_file(*state_path);
        if (!text) return std::unexpected("cannot read state file: " + text.error());
        auto value = Json::parse(*text);
        if (!value) return std::unexpected("state file is not valid JSON: " + value.error());
        state = kb::solana_deploy::DeployState::from_value(*value);
    }
    // Stays in force only when --pace is absent; a value that does not parse is an error, not a
    // fallback to the default.
    double pace = DEFAULT_PACE_SECS;
    if (const std::string* text = opts.get("pace")) {
        const auto parsed = parse_float(*text);
        if (!parsed) return std::unexpected(std::string("argument --pace: invalid float"));
        pace = *parsed;
    }
    const std::string path = *state_path;
    // Progress goes to the same file that was read above, so running again with the same --state
    // continues from the last state saved.
    auto outcome = kb::solana_deploy::deploy_program(
        *rpc, kb::as_bytes(*program), *program_kp, *buffer_kp, pace, *payer, state,
        [&path](const kb::solana_deploy::DeployState& s) {
            // Replaced whole through a rename, so an interrupted write never leaves a progress
            // file that the next run cannot read; a failed write is skipped, as before.
            kb::files::write_file_atomic(path, s.to_value().dump());
        });
    if (!outcome) return std::unexpected(outcome.error().text());
    Json out = Json::object();
    out.insert("program", outcome->program_id);
    out.insert("offset", outcome->offset);
    // Printed as null when the outcome carries no value, which keeps that case distinct from
    // false.
    out.insert("deployed", outcome->deployed ? Json(*outcome->deployed) : Json());
    return out;
}

Text<Json> cmd_burn(const Opts& opts) {
    auto session = open_coordinator(opts);
    if (!session) return std::unexpected(session.error());
    // These names refer into session and copy nothing, so session has to stay alive until the
    // report is built.
    auto& [rpc, bundle] = *session;
    auto holder = load_keypair_option(opts, "user-keypair");
    if (!holder) return std::unexpected(holder.error());
    auto amount_text = opts.require("amount");
    if (!amount_text) return std::unexpected(amount_text.error());
    // Whole numbers only, passed on without any scaling for the token's decimals.
    const auto amount = parse_amount(*amount_text);
    if (!amount) return std::unexpected(std::string("argument --amount: invalid integer"));
    auto lock_id = opts.require("lock-id");
    if (!lock_id) return std::unexpected(lock_id.error());
    auto owner = opts.require("zavelo-owner");
    if (!owner) return std::unexpected(owner.error());
    // All options are checked before this call, so a missing lock id or owner ends the command
    // with nothing burned.
    auto signature = kb::solana_relayer::relay_burn(rpc, bundle.coordinator, *lock_id, *amount, *owner, holder->secret());
    if (!signature) return std::unexpected(signature.error().text());
    // Waiting comes before the report because the token account could otherwise still show its
    // balance from before the burn.
    auto waited = kb::solana_relayer::wait_status(rpc, *signature, kb::solana_relayer::CONFIRM_TIMEOUT_SECS);
    if (!waited) return std::unexpected(waited.error().text());
    // The account is derived from the holder's key and the coordinator's mint, the same derivation
    // cmd_token_amount uses for --owner.
    const kb::Key ata = kb::solana::associated_token_address(holder->public_key(), bundle.coordinator.mint);
    return token_report(rpc, *signature, ata);
}

}  // namespace solana_span
