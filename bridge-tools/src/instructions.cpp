// Byte layouts of the bridge program's instructions and accounts, and of the System,
// Associated Token Account and Ed25519 signature-verify instructions.
#include <algorithm>

#include "kelvarin_bridge_tools/solana.hpp"
#include "utf8.hpp"

namespace kelvarin_bridge_tools::solana {

namespace {

constexpr uint8_t TAG_INITIALIZE = 0;
constexpr uint8_t TAG_UPDATE_ATTESTERS = 1;
constexpr uint8_t TAG_MINT = 2;
constexpr uint8_t TAG_BURN = 3;
constexpr uint8_t ATA_CREATE_IDEMPOTENT = 1;
constexpr uint16_t THIS_INSTRUCTION = 0xFFFF;
constexpr size_t ED25519_RECORD_BYTES = 14;

AccountMeta signer_w(const Key& k) { return {k, true, true}; }
AccountMeta signer_r(const Key& k) { return {k, true, false}; }
AccountMeta writable(const Key& k) { return {k, false, true}; }
AccountMeta readonly(const Key& k) { return {k, false, false}; }

void put(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void put_u64(Bytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
uint64_t get_u64(ByteView b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}
Key get_key(ByteView b, size_t at) {
    Key k;
    std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), 32, k.begin());
    return k;
}

Bytes attester_data(uint8_t tag, const AttesterSet& set) {
    Bytes data{tag, static_cast<uint8_t>(set.threshold), static_cast<uint8_t>(set.keys.size())};
    for (const auto& k : set.keys) put(data, k);
    return data;
}

bool starts_with(ByteView data, std::string_view marker) {
    return data.size() >= marker.size() && std::equal(marker.begin(), marker.end(), data.begin(),
                                                      [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

}  // namespace

Instruction bridge_initialize_instruction(const Key& program, const Key& payer, const Key& config, const Key& mint,
                                          const AttesterSet& set) {
    return {program,
            {signer_w(payer), writable(config), writable(mint), readonly(mint_authority_pda(program).first),
             readonly(token_program_id()), readonly(rent_sysvar_id()), readonly(system_program_id())},
            attester_data(TAG_INITIALIZE, set)};
}

Instruction bridge_update_attesters_instruction(const Key& program, const Key& authority, const Key& config,
                                                const AttesterSet& set) {
    return {program, {signer_r(authority), writable(config)}, attester_data(TAG_UPDATE_ATTESTERS, set)};
}

Result<Instruction> bridge_mint_instruction(const Key& program, const Key& payer, const Key& config, const Key& mint,
                                            const Key& recipient_token_account, const Key& processed_lock,
                                            std::string_view genesis, std::string_view lock_id, uint64_t amount,
                                            const Key& recipient) {
    auto g = hex32(genesis, FIELD_GENESIS_HASH);
    if (!g) return std::unexpected(g.error());
    auto id = hex32(lock_id, FIELD_LOCK_ID);
    if (!id) return std::unexpected(id.error());
    Bytes data{TAG_MINT};
    put(data, *g);
    put(data, *id);
    put_u64(data, amount);
    put(data, recipient);
    return Instruction{program,
                       {signer_w(payer), readonly(config), writable(mint), writable(recipient_token_account),
                        readonly(mint_authority_pda(program).first), writable(processed_lock),
                        readonly(token_program_id()), readonly(system_program_id()),
                        readonly(instructions_sysvar_id())},
                       std::move(data)};
}

Result<Instruction> bridge_burn_instruction(const Key& program, const Key& burner, const Key& config, const Key& mint,
                                            const Key& burner_token_account, const Key& burn_record,
                                            std::string_view lock_id, uint64_t amount, std::string_view owner) {
    auto id = hex32(lock_id, FIELD_LOCK_ID);
    if (!id) return std::unexpected(id.error());
    // The length goes out as one byte and the burn record keeps at most 64 bytes: a longer owner
    // would wrap the length or be cut on the cluster, so it is refused here.
    if (owner.size() > MAX_OWNER_BYTES) return fail(std::string(ERR_RELEASE_OWNER));
    Bytes data{TAG_BURN};
    put(data, *id);
    put_u64(data, amount);
    data.push_back(static_cast<uint8_t>(owner.size()));
    put(data, as_bytes(owner));
    return Instruction{program,
                       {signer_w(burner), readonly(config), writable(mint), writable(burner_token_account),
                        writable(burn_record), readonly(token_program_id()), readonly(system_program_id())},
                       std::move(data)};
}

bool is_bridge_mint_of(const ParsedInstruction& ix, const Key& program, std::string_view lock_id,
                       const Key& processed_lock) {
    // Tag, genesis, lock id, amount, recipient; the lock id follows the genesis.
    if (ix.program_id != program || ix.data.size() < 1 + 32 + 32 + 8 + 32 || ix.data[0] != TAG_MINT) return false;
    if (ix.accounts.size() <= 5 || ix.accounts[5] != processed_lock) return false;
    const auto id = hex32(lock_id, FIELD_LOCK_ID);
    return id && std::equal(id->begin(), id->end(), ix.data.begin() + 33);
}

bool is_bridge_burn_of(const ParsedInstruction& ix, const Key& program, std::string_view lock_id,
                       const Key& burn_record) {
    // Tag, lock id, amount, owner length, owner.
    if (ix.program_id != program || ix.data.size() < 1 + 32 + 8 + 1 || ix.data[0] != TAG_BURN) return false;
    if (ix.accounts.size() <= 4 || ix.accounts[4] != burn_record) return false;
    const auto id = hex32(lock_id, FIELD_LOCK_ID);
    return id && std::equal(id->begin(), id->end(), ix.data.begin() + 1);
}

Instruction system_create_account(const Key& funding, const Key& new_account, uint64_t lamports, uint64_t space,
                                  const Key& owner_program) {
    Bytes data{0, 0, 0, 0};
    put_u64(data, lamports);
    put_u64(data, space);
    put(data, owner_program);
    return {system_program_id(), {signer_w(funding), signer_w(new_account)}, std::move(data)};
}

Instruction ata_create_instruction(const Key& payer, const Key& token_account, const Key& owner, const Key& mint) {
    return {associated_token_program_id(),
            {signer_w(payer), writable(token_account), readonly(owner), readonly(mint), readonly(system_program_id()),
             readonly(token_program_id())},
            {ATA_CREATE_IDEMPOTENT}};
}

Instruction ed25519_verify_instruction(const std::vector<Ed25519Entry>& entries) {
    const size_t n = entries.size();
    Bytes data{static_cast<uint8_t>(n), 0};
    data.resize(2 + ED25519_RECORD_BYTES * n);
    std::vector<std::pair<const Bytes*, uint16_t>> written;  // messages already laid out, and where
    for (size_t i = 0; i < n; ++i) {
        const auto& e = entries[i];
        const auto sig_at = static_cast<uint16_t>(data.size());
        put(data, e.signature);
        const auto key_at = static_cast<uint16_t>(data.size());
        put(data, e.public_key);
        auto same = std::find_if(written.begin(), written.end(), [&](auto& w) { return *w.first == e.message; });
        uint16_t msg_at;
        if (same != written.end()) {
            msg_at = same->second;
        } else {
            msg_at = static_cast<uint16_t>(data.size());
            put(data, e.message);
            written.emplace_back(&e.message, msg_at);
        }
        Bytes record;
        for (uint16_t v : {sig_at, THIS_INSTRUCTION, key_at, THIS_INSTRUCTION, msg_at,
                           static_cast<uint16_t>(e.message.size()), THIS_INSTRUCTION})
            put_u16(record, v);
        std::copy(record.begin(), record.end(), data.begin() + static_cast<ptrdiff_t>(2 + ED25519_RECORD_BYTES * i));
    }
    return {ed25519_program_id(), {}, std::move(data)};
}

Result<BridgeConfig> decode_config(ByteView data) {
    if (data.size() != CONFIG_ACCOUNT_BYTES || !starts_with(data, CONFIG_MARKER))
        return fail(std::string(ERR_CONFIG_MALFORMED));
    const uint8_t count = data[73];
    if (count > MAX_ATTESTERS) return fail(std::string(ERR_CONFIG_COUNT));
    BridgeConfig c;
    c.kept_key = get_key(data, 8);
    c.mint = get_key(data, 40);
    c.threshold = data[72];
    c.unread = {data[74], data[75]};
    for (size_t i = 0; i < count; ++i) c.attesters.push_back(get_key(data, 76 + 32 * i));
    return c;
}

Result<BurnRecord> decode_burn_record(ByteView data) {
    if (data.size() != BURN_RECORD_BYTES || !starts_with(data, BURN_RECORD_MARKER))
        return fail(std::string(ERR_BURN_MALFORMED));
    const uint8_t len = data[80];
    if (len > MAX_OWNER_BYTES) return fail(std::string(ERR_BURN_OWNER_LONG));
    std::string owner(reinterpret_cast<const char*>(data.data()) + 81, len);
    if (!valid_utf8(owner)) return fail(std::string(ERR_BURN_OWNER));
    BurnRecord r;
    r.lock_id = hex_encode(data.subspan(8, 32));
    r.amount = get_u64(data, 40);
    r.burner = get_key(data, 48);
    r.owner = std::move(owner);
    return r;
}

}  // namespace kelvarin_bridge_tools::solana
