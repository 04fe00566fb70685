// Whole-chain verification: rebuild the genesis from the trusted origin and replay every block.
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/preverify.hpp"
#include "proposal_memo.hpp"

namespace kelvarin_core::core {

namespace {

constexpr std::string_view G_TX_FORMAT = "tx_format";
constexpr std::string_view G_EVM_MODE = "evm_mode";
constexpr std::string_view G_TAVRO_RESOURCES = "tavro_resources";
constexpr std::string_view G_ECDSA_MODE = "ecdsa_mode";

std::optional<std::string> setting(const Json& genesis, std::string_view key) {
    const Json* v = genesis.get(key);
    if (!v || !v->is_str()) return std::nullopt;
    return *v->as_str();
}

// Blocks are replayed in windows: the signatures and header digests of a window are checked on
// all workers ahead of its commits, and the blocks are committed one after another while the
// next window is warmed.
size_t tx_count(const Json& block) {
    const Json* txs = block.get(B_TRANSACTIONS);
    return txs && txs->is_list() ? txs->as_list()->size() : 0;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

Result<void> verify_chain(const Json& chain) {
    const Json genesis = chain.get(C_GENESIS) ? *chain.get(C_GENESIS) : Json();
    const i128 total_supply = int_member(chain, C_TOTAL_SUPPLY);

    const Json* origin = chain.get(C_ORIGIN);
    if (!origin || !origin->key_set_eq({C_INITIAL_ADDRESS, C_SUPPLY})) return err(E_MISSING_ORIGIN);
    const Json* supply = origin->get(C_SUPPLY);
    if (!supply->is_int() || *supply->as_int() != total_supply) return err(E_MISSING_ORIGIN);
    const std::string initial_address = text_of(*origin, C_INITIAL_ADDRESS);

    const Json* vset = genesis.get(G_VALIDATOR_SET);
    const json::List validators = vset && vset->is_list() ? *vset->as_list() : json::List{};
    const auto symbol = setting(genesis, G_NATIVE_SYMBOL), tx_format = setting(genesis, G_TX_FORMAT),
               evm_mode = setting(genesis, G_EVM_MODE), tavro = setting(genesis, G_TAVRO_RESOURCES),
               ecdsa = setting(genesis, G_ECDSA_MODE);

    auto rebuilt = make_genesis_ext(initial_address, validators, total_supply, view(symbol), view(tx_format),
                                    view(evm_mode), view(tavro), view(ecdsa));
    if (!rebuilt) return std::unexpected(rebuilt.error());
    const Json* rebuilt_genesis = rebuilt->get(C_GENESIS);
    if (!rebuilt_genesis || !(*rebuilt_genesis == genesis)) return err(E_GENESIS_TAMPERED);
    rebuilt->set(std::string(C_ORIGIN), *origin);

    if (const Json* blocks = chain.get(C_BLOCKS); blocks && blocks->is_list()) {
        const json::List& list = *blocks->as_list();
        std::vector<std::pair<size_t, size_t>> windows;
        for (size_t first = 0; first < list.size();) {
            size_t end = first, txs = 0;
            while (end < list.size() && end - first < PREVERIFY_RUN_BLOCKS &&
                   (end == first || txs + tx_count(list[end]) <= PREVERIFY_RUN_TXS))
                txs += tx_count(list[end++]);
            windows.emplace_back(first, end);
            first = end;
        }
        // The warming only reads the transaction format of the state, which the commits on this
        // thread replace meanwhile: it gets a copy of that member alone.
        Json format = Json::object();
        if (const Json* state = rebuilt->get(C_STATE))
            if (const Json* f = state->get(K_TX_FORMAT)) format.set(std::string(K_TX_FORMAT), *f);
        if (!windows.empty())
            preverify_blocks(format, std::span(list).subspan(windows[0].first, windows[0].second - windows[0].first));
        for (size_t w = 0; w < windows.size(); ++w) {
            std::jthread next;
            if (w + 1 < windows.size())
                next = std::jthread([&, w] {
                    const auto& [first, end] = windows[w + 1];
                    preverify_blocks(format, std::span(list).subspan(first, end - first));
                });
            for (size_t b = windows[w].first; b < windows[w].second; ++b)
                if (auto ok = commit(*rebuilt, list[b]); !ok) return ok;
        }
    }

    const Json* mine = rebuilt->get(C_STATE);
    const Json* theirs = chain.get(C_STATE);
    if ((mine == nullptr) != (theirs == nullptr) || (mine && !(*mine == *theirs))) return err(E_FINAL_STATE);
    return {};
}

}  // namespace kelvarin_core::core
