// Reading and writing the state document's per-account maps.
#include "kelvarin_core/core.hpp"

namespace kelvarin_core::core {

namespace {

i128 int_in_map(const Json& state, std::string_view map, std::string_view key) {
    const Json* m = state.get(map);
    const Json* v = m ? m->get(key) : nullptr;
    return (v && v->is_int()) ? *v->as_int() : 0;
}

}  // namespace

i128 balance_of(const Json& state, std::string_view address) { return int_in_map(state, K_BALANCES, address); }

i128 nonce_of(const Json& state, std::string_view address) { return int_in_map(state, K_NONCES, address); }

void set_in_map(Json& state, std::string_view map, std::string_view key, Json value) {
    if (!state.is_object()) return;
    Json* m = state.get_mut(map);
    if (!m) {
        state.set(std::string(map), Json::object());
        m = state.get_mut(map);
    }
    if (m->is_object()) m->set(std::string(key), std::move(value));
}

bool truthy(const Json& value) {
    return std::visit(
        [](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, json::Null>) return false;
            else if constexpr (std::is_same_v<T, bool>) return v;
            else if constexpr (std::is_same_v<T, i128>) return v != 0;
            else return !v.empty();
        },
        value.variant());
}

std::string text_of(const Json& value, std::string_view key) {
    const Json* v = value.get(key);
    return (v && v->is_str()) ? *v->as_str() : std::string();
}

std::string_view text_view(const Json& value, std::string_view key) {
    const Json* v = value.get(key);
    return (v && v->is_str()) ? std::string_view(*v->as_str()) : std::string_view();
}

i128 int_member(const Json& value, std::string_view key) {
    const Json* v = value.get(key);
    return (v && v->is_int()) ? *v->as_int() : 0;
}

}  // namespace kelvarin_core::core
