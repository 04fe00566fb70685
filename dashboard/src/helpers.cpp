#include <charconv>

#include "kelvarin_dashboard/dashboard.hpp"

namespace kelvarin_dashboard {

DResult<int64_t> bounded(const Query& query, std::string_view name, int64_t fallback, int64_t max) {
    const std::string invalid = "invalid " + std::string(name);
    std::vector<std::string> values;
    if (auto it = query.find(std::string(name)); it != query.end()) values = it->second;
    else values = {std::to_string(fallback)};
    if (values.size() != 1 || values[0].empty()) return std::unexpected(api_err(400, invalid));
    const std::string& text = values[0];
    for (char c : text)
        if (c < '0' || c > '9') return std::unexpected(api_err(400, invalid));
    int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::unexpected(api_err(400, invalid));
    if (n < 1 || n > max)
        return std::unexpected(api_err(400, std::string(name) + " must be 1.." + std::to_string(max)));
    return n;
}

std::optional<std::string> get_str(const Json& value, std::string_view key) {
    const Json* m = value.get(key);
    if (!m || !m->as_str()) return std::nullopt;
    return *m->as_str();
}

const kelvarin_core::json::Object& map_of(const Json& value, std::string_view key) {
    static const kelvarin_core::json::Object empty;
    const Json* m = value.get(key);
    return m && m->as_object() ? *m->as_object() : empty;
}

static bool lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_addr(std::string_view text) {
    return text.size() == 45 && text.starts_with("kelv1") && lower_hex(text.substr(5));
}

bool is_hex64(std::string_view text) { return text.size() == 64 && lower_hex(text); }

ReadView ReadView::of(std::shared_ptr<const Snapshot> snapshot) {
    static const List no_blocks;
    static const Json no_state;
    ReadView view;
    view.snapshot = std::move(snapshot);
    const Json& chain = *view.snapshot->chain;
    const Json* b = chain.get("blocks");
    view.blocks_ = b && b->as_list() ? b->as_list() : &no_blocks;
    const Json* s = chain.get("state");
    view.state_ = s ? s : &no_state;
    view.index_ = view.snapshot->index;
    if (!view.index_) {
        auto index = std::make_shared<ChainIndex>();
        for (const Json& block : *view.blocks_) index->add(block);
        view.index_ = std::move(index);
    }
    return view;
}

const ChainIndex& ReadView::index() const {
    static const ChainIndex no_index;
    return index_ ? *index_ : no_index;
}

DResult<std::shared_ptr<const Json>> ReadView::block(uint64_t height) const {
    if (height == 0 || height > blocks().size()) return std::unexpected(value_error());
    const Json& held = blocks()[height - 1];
    if (!is_stub(held)) {
        if (own_blocks_) return std::shared_ptr<const Json>(own_blocks_, &held);
        return std::shared_ptr<const Json>(snapshot, &held);
    }
    auto stored = snapshot ? snapshot->stored_block(height) : nullptr;
    if (!stored) return std::unexpected(value_error());
    return stored;
}

const List& ReadView::blocks() const {
    static const List no_blocks;
    return blocks_ ? *blocks_ : no_blocks;
}

const Json& ReadView::state() const {
    static const Json no_state;
    return state_ ? *state_ : no_state;
}

void ReadView::set_blocks(List blocks) {
    own_blocks_ = std::make_shared<const List>(std::move(blocks));
    blocks_ = own_blocks_.get();
    auto index = std::make_shared<ChainIndex>();
    for (const Json& block : *own_blocks_) index->add(block);
    index_ = std::move(index);
}

void ReadView::set_state(Json state) {
    own_state_ = std::make_shared<const Json>(std::move(state));
    state_ = own_state_.get();
}

Json state_of(const Json& chain) {
    const Json* s = chain.get("state");
    return s ? *s : Json();
}

Value j2v(const Json& value) {
    auto parsed = Value::parse(value.canonical());
    return parsed ? std::move(*parsed) : Value();
}

}  // namespace kelvarin_dashboard
