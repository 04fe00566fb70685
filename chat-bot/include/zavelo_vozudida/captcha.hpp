#pragma once
// Verification challenges: the risk score, the arithmetic question, the image captcha and the
// digest under which an expected answer is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavelo_vozudida/chat.hpp"
#include "zavelo_vozudida/config.hpp"

namespace zavelo_vozudida::captcha {

inline constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr int kWidth = 260;
inline constexpr int kHeight = 90;
// Discord's identifiers count milliseconds from 2015-01-01T00:00:00Z.
inline constexpr int64_t kDiscordEpochMs = 1420070400000;

struct RiskAssessment {
    std::vector<std::string> reasons;
    int64_t score = 0;
    bool needs_captcha = false;
};

struct SimpleChallenge {
    std::string question;
    std::string answer;
};

struct ImageChallenge {
    std::string code;
    std::string png;
};

RiskAssessment assess_risk(const chat::User& user, std::optional<int64_t> join_time, int64_t failed_recent, int64_t now,
                           const config::Config& settings);
SimpleChallenge simple_challenge();
ImageChallenge image_captcha();
std::string hash_answer(std::string_view text);

// The picture as 8-bit RGB rows, encoded as PNG (no alpha).
std::string encode_png(const std::vector<uint8_t>& rgb, int width, int height);

}  // namespace zavelo_vozudida::captcha
