#pragma once
// The message guard: floods, repeats, mass mentions, invite links, scam links, untrusted links
// of new members and dangerous files, enforced with strikes, timeouts and staff reports.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavelo_vozudida/chat.hpp"
#include "zavelo_vozudida/state.hpp"

namespace zavelo_vozudida::security {

struct Violation {
    std::string detail;
    std::string_view reason_key;
    std::string_view kind;
};

inline constexpr int64_t kWindowMs = 120000;
inline constexpr int64_t kBurstMs = 10000;
inline constexpr size_t kMaxTrackedAuthors = 10000;
inline constexpr int64_t kNewMemberSecs = 604800;

void on_message(chat::ChatApi& api, state::BotState& st, const chat::Message& m);
void enforce(chat::ChatApi& api, state::BotState& st, const chat::Message& m, const std::vector<Violation>& violations);
// The violations of a message, given its author's standing (no input or output but the tracker).
std::vector<Violation> screen(state::BotState& st, const chat::Message& m, int64_t now_ms, bool new_member);

std::vector<std::string> extract_urls(std::string_view text);
std::optional<std::string> host_of(std::string_view url);
bool is_trusted(std::string_view host, const std::vector<std::string>& trusted_domains);
bool is_dangerous_filename(std::string_view name);

}  // namespace zavelo_vozudida::security
