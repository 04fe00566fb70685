#pragma once
// The devnet relay: signed transactions and faucet claims checked against the validators' head
// and finalised, one block each, through the coordinator's BFT rounds; and the faucet's ledger.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_dashboard/dashboard.hpp"

struct sqlite3;

namespace kelvarin_node::coordinator {
struct Coordinator;
}

namespace kelvarin_dashboard {

// An IPv4 or IPv6 address in its standard text form (IPv6 compressed, lower case).
std::optional<std::string> normal_ip(std::string_view text);

inline constexpr std::string_view kFaucetDbFile = "faucet_claims_v13.sqlite3";
inline constexpr int64_t kFaucetDay = 86400;

// The faucet's claims: one per address and chain a day, 3 per caller address a day, 60 s apart.
class FaucetQuota {
public:
    explicit FaucetQuota(std::filesystem::path path, int64_t daily_quota = 3, int64_t cooldown = 60)
        : path_(std::move(path)), daily_quota_(daily_quota), cooldown_(cooldown) {}

    struct DbDeleter {
        void operator()(sqlite3* db) const;
    };
    using Db = std::unique_ptr<sqlite3, DbDeleter>;
    static std::expected<Db, std::string> connect(const std::filesystem::path& path);
    static std::expected<void, std::string> create_schema(sqlite3* db);

    std::expected<void, std::string> reserve(const std::string& genesis, const std::string& address,
                                             const std::string& ip);
    // The same at a given Unix time.
    std::expected<void, std::string> reserve_at(const std::string& genesis, const std::string& address,
                                                const std::string& ip, int64_t now);
    // The claim went through: the reservation becomes a confirmed claim.
    void completed(const std::string& genesis, const std::string& address, const std::string& tx_hash);
    // The claim may or may not have been paid: the reservation is kept for an operator to check.
    void uncertain(const std::string& genesis, const std::string& address);
    // The claim failed before any transaction left: the reservation is dropped, so the address
    // may claim again. Every ledger failure of these three is written to standard error.
    void released(const std::string& genesis, const std::string& address);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int64_t daily_quota_;
    int64_t cooldown_;
    std::mutex mu_;
};

inline constexpr std::string_view kNotAllowlisted = "web relay accepts only allowlisted native ZUQ operations";
inline constexpr std::string_view kUntrustedChain = "untrusted ZUQ source chain";
inline constexpr std::string_view kNeedResearchGenesis = "new ZUQ v1.3 research genesis required";
inline constexpr std::string_view kQuorumNotConfirmed = "quorum not confirmed; manual recovery required";
inline constexpr std::string_view kFaucetOff = "faucet is not enabled by operator";
inline constexpr std::string_view kBadRecipient = "invalid ZUQ recipient";
inline constexpr std::string_view kBadEvmRecipient = "invalid EVM recipient";
inline constexpr std::string_view kFaucetToOperator = "cannot faucet to operator address";
inline constexpr std::string_view kBadOperator = "invalid operator signer";
// What a visitor is told when the faucet's own wallet cannot be read; the details (with the
// server's file path) go to the log only.
inline constexpr std::string_view kFaucetWalletUnavailable = "faucet wallet unavailable; try again later";
inline constexpr std::string_view kNotDevnet = "devnet gateway requires ZUQ mTLS BFT-lab";
inline constexpr std::string_view kEncryptedKeys = "gateway cannot unlock encrypted operator keys";
inline constexpr int64_t kFaucetAmount = 10;

bool relay_allows(std::string_view kind);

class Gateway {
public:
    static std::expected<std::unique_ptr<Gateway>, std::string> create(const std::filesystem::path& home,
                                                                       bool faucet_enabled);
    ~Gateway();

    std::expected<Value, std::string> submit(const Json& tx);
    std::expected<Value, std::string> claim(const std::string& address, const std::string& client_ip);
    std::expected<Value, std::string> claim_evm(const std::string& evm_address, const std::string& client_ip);

    bool faucet_enabled() const { return faucet_enabled_ && faucet_.has_value(); }
    // Low 16 bits of network.json's `base_port`, 0 when absent.
    uint16_t base_port() const;

private:
    Gateway() = default;
    std::expected<Json, std::string> read_chain();
    std::expected<Value, std::string> finalize(const Json& tx);
    std::expected<Value, std::string> claim_locked(const std::string& key, const std::string& client_ip,
                                                   std::optional<std::string> evm_address);

    std::optional<FaucetQuota> faucet_;
    Json network_;
    std::mutex mu_;
    std::unique_ptr<kelvarin_node::coordinator::Coordinator> coordinator_;
    std::filesystem::path home_;
    bool faucet_enabled_ = false;
};

}  // namespace kelvarin_dashboard
