#pragma once
// Solana's legacy transaction format, program-derived addresses, the bridge program's
// instructions and accounts, and the bridge's signed messages.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_bridge_tools/canonical.hpp"
#include "kelvarin_bridge_tools/hex.hpp"
#include "kelvarin_bridge_tools/keypair.hpp"
#include "kelvarin_bridge_tools/wallet.hpp"
#include "kelvarin_core/generic_json.hpp"

namespace kelvarin_bridge_tools::solana {

using solana_relayer::Keypair;
using solana_relayer::Signature;

// ---- Transaction format ----

struct AccountMeta {
    Key pubkey{};
    bool is_signer = false;
    bool is_writable = false;
    bool operator==(const AccountMeta&) const = default;
};

struct Instruction {
    Key program_id{};
    std::vector<AccountMeta> accounts;
    Bytes data;
    bool operator==(const Instruction&) const = default;
};

struct CompiledMessage {
    Bytes bytes;
    std::vector<Key> account_keys;
};

struct SignedTransaction {
    Bytes bytes;
    std::string signature;  // base58 of the first (fee payer's) signature
};

struct ParsedInstruction {
    Key program_id{};
    std::vector<Key> accounts;
    Bytes data;
};

struct ParsedTransaction {
    std::vector<Signature> signatures;
    std::vector<Key> account_keys;
    Key recent_blockhash{};
    std::vector<ParsedInstruction> instructions;
    Bytes message;
    uint8_t num_required_signatures = 0;
};

inline constexpr std::string_view ERR_SHORTVEC_TRUNCATED = "truncated shortvec";
inline constexpr std::string_view ERR_SHORTVEC_LONG = "shortvec too long";
inline constexpr std::string_view ERR_MISSING_SIGNER = "missing signer key for transaction";
inline constexpr std::string_view ERR_TX_SIGNATURE = "truncated transaction signature";
inline constexpr std::string_view ERR_TX_MESSAGE = "malformed transaction message";
inline constexpr std::string_view ERR_TX_HEADER = "signature count does not match message header";
inline constexpr std::string_view ERR_TX_KEYS = "truncated transaction keys";
inline constexpr std::string_view ERR_TX_BLOCKHASH = "truncated transaction blockhash";
inline constexpr std::string_view ERR_TX_INSTRUCTION = "truncated transaction instruction";
inline constexpr std::string_view ERR_TX_PROGRAM_INDEX = "instruction program index out of range";
inline constexpr std::string_view ERR_TX_ACCOUNTS = "truncated instruction accounts";
inline constexpr std::string_view ERR_TX_ACCOUNT_INDEX = "instruction account index out of range";
inline constexpr std::string_view ERR_TX_DATA = "truncated instruction data";

void write_shortvec(Bytes& out, uint64_t value);
// (value, offset after it).
Result<std::pair<uint64_t, size_t>> read_shortvec(ByteView bytes, size_t offset);
CompiledMessage compile_message(const std::vector<Instruction>& instructions, const Key& payer,
                                const Key& recent_blockhash);
Result<SignedTransaction> build_transaction(const std::vector<Instruction>& instructions, const Key& payer,
                                            const Key& recent_blockhash, const std::vector<Keypair>& signers);
Result<ParsedTransaction> parse_transaction(ByteView bytes);

// ---- Program-derived addresses ----

using Pda = std::pair<Key, uint8_t>;

// Field element mod 2^255 - 19: four 64-bit limbs, least significant first, always reduced.
using FieldElement = std::array<uint64_t, 4>;
FieldElement fe_mul(const FieldElement& a, const FieldElement& b);
// Whether 32 bytes decode as an Ed25519 point (y at or above p counts as not on the curve).
bool is_on_curve(const Key& bytes);

inline constexpr size_t MAX_SEEDS = 16;
inline constexpr size_t MAX_SEED_BYTES = 32;
inline constexpr std::string_view ERR_PDA_INPUTS = "invalid PDA inputs";
inline constexpr std::string_view ERR_PDA_SEED = "invalid PDA seed";
inline constexpr std::string_view ERR_PDA_BUMP = "no viable PDA bump";

Result<Pda> find_program_address(const std::vector<Bytes>& seeds, const Key& program_id);
Pda config_pda(const Key& bridge_program);
Pda mint_authority_pda(const Key& bridge_program);
Result<Pda> burn_record_pda(const Key& bridge_program, std::string_view lock_id);
Result<Pda> processed_lock_pda(const Key& bridge_program, std::string_view lock_id);
Key associated_token_address(const Key& owner, const Key& mint);

// Published program and sysvar ids of the cluster.
const Key& system_program_id();
const Key& token_program_id();
const Key& associated_token_program_id();
const Key& rent_sysvar_id();
const Key& instructions_sysvar_id();
const Key& ed25519_program_id();

// ---- Bridge messages ----

inline constexpr std::string_view DEST_CHAIN = "solana-devnet";
inline constexpr std::string_view CLUSTER = "devnet";
inline constexpr std::string_view INTENT_DOMAIN = "ZAVELO/SOLANA-SPAN/INTENT/V1";
inline constexpr std::string_view MINT_DOMAIN = "ZAVELO/SOL-BRIDGE-MINT/V1";
inline constexpr std::string_view RELEASE_DOMAIN = "ZAVELO/SOL-BRIDGE-RELEASE/V1";
inline constexpr size_t MINT_MESSAGE_BYTES = 161;
inline constexpr size_t MAX_OWNER_BYTES = 64;
inline constexpr size_t MAX_ATTESTERS = 16;

inline constexpr std::string_view ERR_INTENT_MALFORMED = "malformed bridge intent";
inline constexpr std::string_view ERR_INTENT_DEST = "intent is not for Solana devnet";
inline constexpr std::string_view ERR_INTENT_AMOUNT = "invalid intent amount";
inline constexpr std::string_view ERR_INTENT_GENESIS = "invalid genesis hash";
inline constexpr std::string_view ERR_INTENT_LOCK_ID = "invalid lock id";
inline constexpr std::string_view ERR_INTENT_AUTH = "malformed intent auth";
inline constexpr std::string_view ERR_INTENT_OWNER = "intent signer is not the stated owner";
inline constexpr std::string_view ERR_INTENT_SIGNATURE = "invalid intent signature";
inline constexpr std::string_view ERR_MINT_AMOUNT = "invalid mint amount";
inline constexpr std::string_view ERR_RELEASE_AMOUNT = "invalid release amount";
inline constexpr std::string_view ERR_RELEASE_OWNER = "invalid ZAVELO owner address";
inline constexpr std::string_view ERR_ATTEST_ALGORITHM = "Solana bridge attestations require Ed25519 keys";
inline constexpr std::string_view ERR_ATTESTER_KEY = "invalid attester public key";
inline constexpr std::string_view ERR_ATTESTER_KEY_SIZE = "attester keys must be Ed25519 (32 bytes)";
inline constexpr std::string_view ERR_ATTESTER_SET_SIZE = "attester set size out of range";
inline constexpr std::string_view ERR_ATTESTATION_LIST = "bad attestation list";
inline constexpr std::string_view ERR_ATTESTATION_MALFORMED = "malformed attestation";
inline constexpr std::string_view ERR_ATTESTATION_ENCODING = "malformed attestation encoding";
inline constexpr std::string_view ERR_ATTESTER_UNKNOWN = "duplicate or unauthorized attester";
inline constexpr std::string_view ERR_ATTESTATION_SIGNATURE = "invalid attestation signature";
inline constexpr std::string_view ERR_ATTESTATION_THRESHOLD = "attestation threshold not reached";

struct IntentPayload {
    std::string dest_chain;
    std::string cluster;
    std::string genesis;
    std::string lock_id;
    uint64_t amount = 0;
    std::string owner;
    std::string dest_address;
    std::string dest_mint;

    canonical::Json to_json() const;
    // Domain tag, one zero byte, then the canonical text of `to_json`.
    Bytes signing_bytes() const;
    bool operator==(const IntentPayload&) const = default;
};

IntentPayload intent_payload(std::string_view genesis, std::string_view lock_id, uint64_t amount,
                             std::string_view owner, std::string_view dest_address, std::string_view dest_mint);
Result<IntentPayload> verify_intent(const kelvarin_core::json::GenericJson& document);
std::optional<std::string> json_str_field(const kelvarin_core::json::GenericJson& value, std::string_view name);

Result<Bytes> mint_message(std::string_view genesis, std::string_view lock_id, int64_t amount, const Key& recipient,
                           const Key& mint);
Result<Bytes> release_message(std::string_view genesis, std::string_view lock_id, int64_t amount,
                              const Signature& burn_signature, std::string_view owner);

struct AttestationRecord {
    std::string public_key;  // 64 hex digits
    std::string signature;   // 128 hex digits
    kelvarin_core::json::GenericJson to_value() const;
};

Result<AttestationRecord> attest_message(const wallet::Wallet& wallet, ByteView message);

struct AttesterSet {
    std::vector<Key> keys;
    uint32_t threshold = 0;
    static Result<AttesterSet> create(const std::vector<std::string>& key_texts);
};

Result<size_t> check_attestations(const AttesterSet& set, ByteView message,
                                  const kelvarin_core::json::GenericJson& attestations);

// ---- Bridge program instructions and accounts ----

inline constexpr size_t CONFIG_ACCOUNT_BYTES = 588;
inline constexpr size_t BURN_RECORD_BYTES = 145;
inline constexpr size_t MINT_ACCOUNT_BYTES = 82;
inline constexpr std::string_view CONFIG_MARKER = "WZUQCFG1";
inline constexpr std::string_view BURN_RECORD_MARKER = "WZUQBRN1";
inline constexpr std::string_view ERR_CONFIG_MALFORMED = "malformed bridge config account";
inline constexpr std::string_view ERR_CONFIG_COUNT = "bridge config attester count out of range";
inline constexpr std::string_view ERR_BURN_MALFORMED = "malformed burn record account";
inline constexpr std::string_view ERR_BURN_OWNER_LONG = "burn record owner too long";
inline constexpr std::string_view ERR_BURN_OWNER = "malformed burn record owner";

struct BridgeConfig {
    Key kept_key{};  // bytes 8..39, kept by the program, read by nobody here
    Key mint{};
    uint8_t threshold = 0;
    std::vector<Key> attesters;
    std::array<uint8_t, 2> unread{};
};

struct BurnRecord {
    std::string lock_id;  // 64 lower-case hex digits
    uint64_t amount = 0;
    Key burner{};
    std::string owner;
};

struct Ed25519Entry {
    Signature signature{};
    Key public_key{};
    Bytes message;
};

Instruction bridge_initialize_instruction(const Key& program, const Key& payer, const Key& config, const Key& mint,
                                          const AttesterSet& set);
Instruction bridge_update_attesters_instruction(const Key& program, const Key& authority, const Key& config,
                                                const AttesterSet& set);
Result<Instruction> bridge_mint_instruction(const Key& program, const Key& payer, const Key& config, const Key& mint,
                                            const Key& recipient_token_account, const Key& processed_lock,
                                            std::string_view genesis, std::string_view lock_id, uint64_t amount,
                                            const Key& recipient);
Result<Instruction> bridge_burn_instruction(const Key& program, const Key& burner, const Key& config, const Key& mint,
                                            const Key& burner_token_account, const Key& burn_record,
                                            std::string_view lock_id, uint64_t amount, std::string_view owner);
Instruction system_create_account(const Key& funding, const Key& new_account, uint64_t lamports, uint64_t space,
                                  const Key& owner_program);
Instruction ata_create_instruction(const Key& payer, const Key& token_account, const Key& owner, const Key& mint);
Instruction ed25519_verify_instruction(const std::vector<Ed25519Entry>& entries);
Result<BridgeConfig> decode_config(ByteView data);
Result<BurnRecord> decode_burn_record(ByteView data);

// Whether a transaction's instruction is the bridge program's mint of the lock (its lock id in the
// data, its processed-lock account in place) or its burn of the lock (likewise, with the burn
// record). Anyone can list a transaction at those addresses; only these carry the bridge's work.
bool is_bridge_mint_of(const ParsedInstruction& ix, const Key& program, std::string_view lock_id,
                       const Key& processed_lock);
bool is_bridge_burn_of(const ParsedInstruction& ix, const Key& program, std::string_view lock_id,
                       const Key& burn_record);

}  // namespace kelvarin_bridge_tools::solana
