#pragma once
// Abstention after generation: an answer's checkable spans (a number, katakana words, Latin
// identifiers) must all occur in the evidence, or the answer is withheld.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_core/generic_json.hpp"

namespace zavelo_ai_app {

inline constexpr std::string_view kAbstainEn = "I don't know (no supporting source was found).";
inline constexpr std::string_view kAbstainJa = "分かりません（根拠となる情報が見つかりませんでした）";
inline constexpr std::string_view kReasonSpanNotGrounded = "span_not_grounded";

// The abstention message for a language tag: "en" exactly gives English, anything else Japanese.
std::string_view abstain_message(std::string_view lang);

// Characters counted as Unicode scalar values.
size_t longest_common_substring(std::string_view a, std::string_view b);

// Answer text to report and the layer-2 record (keys in ascending order).
std::pair<std::string, kelvarin_core::json::GenericJson> apply_layer2(bool abstain_on, bool layer2_on,
                                                                      const std::vector<std::string>& categories,
                                                                      std::string_view category, std::string_view lang,
                                                                      std::string_view evidence, std::string answer);

namespace abstain {

struct GroundingCheck {
    std::vector<std::string> spans;
    std::vector<std::string> ungrounded;
};

std::vector<std::string> latin_spans(std::string_view answer);
// The spans tested, at most 8, distinct, in extraction order.
std::vector<std::string> layer2_spans(std::string_view answer);
std::optional<GroundingCheck> layer2_abstains(std::string_view answer, std::string_view evidence);

}  // namespace abstain
}  // namespace zavelo_ai_app
