/*
 * Small operations on chain documents, wallets and text that the rest of the coordinator builds
 * on. A chain is one Json object whose genesis sits apart from its list of blocks, so the height
 * is the length of that list and the tip falls back to the genesis hash. Appending and truncating
 * form a pair: the append can hand out the state it replaces, and the truncation needs such a
 * saved state to go back.
 */
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/coordinator/helpers.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"

namespace kelvarin_node::coordinator {

u128 chain_height(const Json& chain) {
    const Json* blocks = chain.get("blocks");
    return blocks && blocks->is_list() ? u128(blocks->as_list()->size()) : 0;
}

List validator_set(const Json& chain) { return node::validator_set(chain); }

bool signs_for_origin(const Json& chain, const Json& wallet) {
    const Json* origin = chain.get("origin");
    const std::string trusted = origin ? get_str(*origin, "initial_address").value_or("") : "";
    const std::string own = kelvarin_core::crypto::address(get_str(wallet, "algorithm").value_or(""),
                                                           get_str(wallet, "public_key").value_or(""))
                                .value_or("");
    return own == trusted;
}

ChainHead head_of(const Json& chain) { return ChainHead{chain_height(chain), chain_tip(chain)}; }

// Moves the document out only when this by-value pointer is its sole holder, so a caller must give
// up its own pointer first, as `std::exchange(chain, nullptr)` does. Otherwise other readers still
// see the document and get left alone: the result is a copy.
Json take_chain(std::shared_ptr<const Json> chain) {
    if (!chain) return Json();
    if (chain.use_count() == 1) return std::move(const_cast<Json&>(*chain));
    return *chain;
}

void truncate_chain(Json& chain, u128 height, Json state) { exec::uncommit(chain, size_t(height), std::move(state)); }

// Nothing is executed or checked here: `post_state` must already be the outcome of `block` on this
// chain.
void append_own_block(Json& chain, Json block, Json post_state, Json* previous_state) {
    if (!chain.is_object()) return;
    if (Json* blocks = chain.get_mut("blocks"); blocks && blocks->is_list())
        blocks->as_list_mut()->push_back(std::move(block));
    Json* state = chain.get_mut("state");
    // The old state is moved out before it is overwritten, and is null when the chain had none.
    if (previous_state) *previous_state = state ? std::move(*state) : Json();
    if (state)
        *state = std::move(post_state);
    else
        chain.set("state", std::move(post_state));
}

Reject reject(std::string_view message) { return node::reject(message); }

std::optional<std::string> get_str(const Json& value, std::string_view key) { return node::get_str(value, key); }

void set_key(Json& object, std::string_view key, Json value) { node::set_key(object, key, std::move(value)); }

std::string chain_tip(const Json& chain) {
    const Json* blocks = chain.get("blocks");
    // A last block without a text hash falls through to the genesis hash, just as an empty list
    // does.
    if (blocks && blocks->is_list() && !blocks->as_list()->empty())
        if (auto h = get_str(blocks->as_list()->back(), "hash")) return *h;
    const Json* genesis = chain.get("genesis");
    if (genesis)
        if (auto h = get_str(*genesis, "hash")) return *h;
    return "";
}

Result<std::string> sign_with(const Json& wallet, kelvarin_core::crypto::ByteView message) {
    // The key is read in place so that no further copy of it is left in freed memory.
    const Json* key = wallet.get("private_key");
    std::string_view key_text = key && key->is_str() ? std::string_view(*key->as_str()) : std::string_view();
    return kelvarin_core::crypto::sign(get_str(wallet, "algorithm").value_or(""), key_text, message);
}

std::string first_chars(std::string_view text, size_t limit) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes look like 10xxxxxx and are not counted, so the cut never splits a
        // UTF-8 character. With limit 2, the bytes 6E C3 A9 21 are cut at index 3, which keeps 6E
        // and the whole pair C3 A9.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {  // a character's first byte
            if (chars == limit) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

Json auth_json(const Json& wallet, std::string_view signature) {
    return Json(kelvarin_core::json::Object{{"algorithm", Json(get_str(wallet, "algorithm").value_or(""))},
                                            {"public_key", Json(get_str(wallet, "public_key").value_or(""))},
                                            {"signature", Json(signature)}});
}

}  // namespace kelvarin_node::coordinator
