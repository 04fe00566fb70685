/*
 * Checks guild messages for spam, risky links and risky files, and punishes the author. Control
 * runs from on_message, which drops bots, direct messages and staff, through screen, which builds
 * a list of violations, to enforce, which acts when that list is not empty. List order matters:
 * the first entry supplies the reason shown to the user and the kind stored with the strike. The
 * per-author history in st.spam is shared between calls and is touched here only under st.spam_mu,
 * which is not held during a network call.
 */
#include "zavelo_vozudida/security.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "text.hpp"
#include "zavelo_vozudida/log.hpp"
#include "zavelo_vozudida/util.hpp"

namespace zavelo_vozudida::security {
namespace {

constexpr std::string_view kTarget = "zavelo_vozudida::security";

// Compared with the lower-cased text after the last dot of a file name, so entries must be lower
// case and carry no dot.
constexpr std::string_view kDangerous[] = {
    "exe", "msi", "scr", "com", "bat", "cmd", "pif", "jar", "jse", "vbs", "vbe", "ps1", "hta", "lnk", "dll", "sys", "apk",
    "dmg", "pkg", "deb", "rpm", "run", "bin", "app", "iso", "cpl", "msc", "reg", "sh", "bash", "zsh", "command", "scpt",
    "gadget"};
// Searched for anywhere in the host, so "steam" also flags "my-steam.example". A genuine host
// containing one of these words passes only through the trusted domain list.
constexpr std::string_view kLookalikes[] = {"discord", "zavelo", "metamask", "steam", "binance", "coinbase"};
// Compared with the whole host and only for new members; a subdomain of a shortener does not
// match.
constexpr std::string_view kShorteners[] = {"bit.ly", "tinyurl.com", "t.co", "goo.gl", "is.gd", "cutt.ly", "rb.gy"};
// Searched for in the whole lower-cased message, not in extracted links, so an invite written
// without a scheme is found too.
constexpr std::string_view kInviteForms[] = {"discord.gg/", "discord.com/invite", "discordapp.com/invite"};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool is_ip_host(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Works on code points rather than bytes so that Unicode white space, not just ASCII blanks, ends
// a link. A quote, an angle bracket or a closing parenthesis ends it as well, which keeps markup
// around a link out of the result.
std::vector<std::string> extract_urls(std::string_view t) {
    std::vector<std::string> out;
    auto cps = text::decode(t);
    auto starts = [&](size_t i, std::u32string_view p) {
        if (i + p.size() > cps.size()) return false;
        for (size_t k = 0; k < p.size(); ++k)
            if (cps[i + k] != p[k]) return false;
        return true;
    };
    for (size_t i = 0; i < cps.size(); ++i) {
        if (!starts(i, U"http://") && !starts(i, U"https://")) continue;
        std::string link;
        for (size_t k = i; k < cps.size(); ++k) {
            char32_t c = cps[k];
            if (text::is_white_space(c) || c == U'"' || c == U'<' || c == U'>' || c == U')') break;
            text::append_utf8(link, c);
        }
        out.push_back(std::move(link));
    }
    return out;
}

// Accepts a trusted domain itself or a subdomain of it. Only the entries are lower-cased here, so
// the host must arrive in lower case, as host_of returns it.
bool is_trusted(std::string_view host, const std::vector<std::string>& trusted) {
    for (const auto& t : trusted) {
        std::string d = text::ascii_lower(t);
        // The dot test makes "example.com" cover "a.example.com" but not "badexample.com". The
        // size test before it keeps the index from wrapping below zero.
        if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.'))
            return true;
    }
    return false;
}

// Trailing dots and spaces are removed first because Windows ignores them: "run.exe. " becomes
// "run.exe" and yields "exe". A name without a dot is compared as a whole, so a file called just
// "bash" matches.
bool is_dangerous_filename(std::string_view name) {
    std::string n = text::lower(name);
    while (!n.empty() && (n.back() == '.' || n.back() == ' ')) n.pop_back();
    size_t dot = n.rfind('.');
    std::string ext = dot == std::string::npos ? n : n.substr(dot + 1);
    return std::find(std::begin(kDangerous), std::end(kDangerous), ext) != std::end(kDangerous);
}

// Here now is in milliseconds, the unit of the window constants. At most one entry is added per
// kind, in a fixed order from burst to file.
std::vector<Violation> screen(state::BotState& st, const chat::Message& m, int64_t now, bool new_member) {
    // Trimming and lower-casing make repeats that differ in case or outer spacing hash alike.
    // Messages with no text share one hash too, so attachment-only posts count as duplicates of
    // each other.
    uint64_t hash = util::content_hash(text::trim(text::lower(m.content)));
    size_t burst = 0, dup = 0;
    {
        std::lock_guard l(st.spam_mu);
        auto& list = st.spam[m.author.id];
        // The current message is recorded before counting, so both counts include it and are at
        // least one.
        list.emplace_back(now, hash);
        // Pruning bounds the history by age. Duplicates are counted over this whole window, bursts
        // only over the last kBurstMs.
        std::erase_if(list, [&](const auto& e) { return now - e.first > kWindowMs; });
        for (const auto& [t, h] : list) {
            if (now - t <= kBurstMs) ++burst;
            if (h == hash) ++dup;
        }
    }
    std::vector<Violation> v;
    // The sixth message within kBurstMs is flagged and the fifth is not; for equal texts the third
    // is the first flagged.
    if (burst >= 6) v.push_back({"", "security.reason.burst", "burst"});
    if (dup >= 3) v.push_back({"", "security.reason.duplicate", "duplicate"});
    if (m.mention_everyone || m.mentions.size() >= 5)
        v.push_back({"mentions=" + std::to_string(m.mentions.size()), "security.reason.mentions", "mentions"});
    std::string lowered = text::lower(m.content);
    for (auto form : kInviteForms)
        if (contains(lowered, form)) {
            v.push_back({"", "security.reason.invite", "invite_link"});
            break;
        }
    bool untrusted_seen = false, suspicious = false;
    for (const auto& link : extract_urls(m.content)) {
        auto host = host_of(link);
        // A link whose host cannot be parsed counts neither as suspicious nor as untrusted.
        if (!host || is_trusted(*host, st.config.trusted_domains)) continue;
        // host_of writes internationalised names with "xn--", so this test catches hosts spelled
        // with look-alike letters from other scripts.
        bool sus = is_ip_host(*host) || contains(*host, "xn--");
        for (auto w : kLookalikes) sus = sus || contains(*host, w);
        if (new_member)
            for (auto s : kShorteners) sus = sus || *host == s;
        // One suspicious host is enough, so the remaining links are not examined.
        if (sus) {
            v.push_back({*host, "security.reason.phishing", "suspicious_link"});
            suspicious = true;
            break;
        }
        untrusted_seen = true;
    }
    // This comes down to an untrusted link with no suspicious one: a message already reported for
    // phishing gets no second entry for its links.
    if (new_member && (untrusted_seen || suspicious) && !suspicious)
        v.push_back({"", "security.reason.untrusted_link", "untrusted_link_new_member"});
    for (const auto& f : m.attachments)
        if (is_dangerous_filename(f)) {
            v.push_back({f, "security.reason.suspicious_file", "suspicious_file"});
            break;
        }
    return v;
}

void on_message(chat::ChatApi& api, state::BotState& st, const chat::Message& m) {
    if (m.author.bot || !m.guild_id) return;
    chat::Id guild = *m.guild_id;
    // Roles come from the message when it carries member data, otherwise from a fetch. If the
    // fetch fails the list stays empty and the author is handled as an ordinary member.
    std::vector<chat::Id> roles;
    if (m.member) roles = m.member->roles;
    else if (auto fetched = api.member(guild, m.author.id)) roles = fetched->roles;
    // Staff ids come from the cache that util::resolve_names fills; while a guild has no entry
    // there, the list is empty and nobody is exempt.
    for (chat::Id r : util::staff_role_ids(st, guild))
        if (std::find(roles.begin(), roles.end(), r) != roles.end()) return;
    int64_t now = now_ms();
    // now is in milliseconds and joined_at in seconds, hence the division. Without a join time the
    // author does not count as new.
    bool new_member = m.member && m.member->joined_at && now / 1000 - *m.member->joined_at < kNewMemberSecs;
    auto violations = screen(st, m, now, new_member);
    if (!violations.empty()) enforce(api, st, m, violations);
}

// The list must not be empty, since its first entry is read without a check. A failed call to the
// chat server does not stop the later steps; it is collected in failures and changes the texts.
void enforce(chat::ChatApi& api, state::BotState& st, const chat::Message& m, const std::vector<Violation>& violations) {
    chat::Id guild = m.guild_id.value_or(0);
    std::string lang = util::user_lang(st, m.author.id, "en");
    std::string reason = st.i18n.t(lang, violations.front().reason_key);
    std::string kinds_csv, kinds_list, summary;
    for (size_t i = 0; i < violations.size(); ++i) {
        if (i > 0) kinds_csv += ",", kinds_list += ", ", summary += "; ";
        kinds_csv += violations[i].kind;
        kinds_list += violations[i].kind;
        summary += std::string(violations[i].kind) + " " + violations[i].detail;
    }
    // Members and staff hear only of what the chat server carried out: a refused deletion or
    // timeout is reported as failed, and the audit row names the stage that really happened.
    std::vector<std::string> failures;
    const bool deleted = [&] {
        auto r = api.delete_message(m.channel_id, m.id);
        if (!r) {
            log::warn(kTarget, "security: failed to delete message " + std::to_string(m.id) + ": " + r.error());
            failures.push_back("message not deleted: " + r.error());
        }
        return r.has_value();
    }();
    // The strike is recorded even if the deletion failed. The returned count picks the stage: 2
    // gives timeout_stage2, 3 or more gives timeout_stage3, and anything lower a warning.
    int64_t count = st.db.add_strike(m.author.id, violations.front().kind, summary);
    std::string who = chat::mention(m.author.id);
    std::string stage = count >= 3 ? "timeout_stage3" : count == 2 ? "timeout_stage2" : "warn";
    int64_t minutes = count >= 3 ? st.config.timeout_stage3_minutes : st.config.timeout_stage2_minutes;
    bool timed_out = false;
    if (count >= 2) {
        if (auto mem = api.member(guild, m.author.id); !mem) {
            log::warn(kTarget, "security: member fetch for timeout failed: " + mem.error());
            failures.push_back("timeout not applied: " + mem.error());
        } else {
            int64_t now = db::now_ts();
            int64_t until = now;
            // Both limits are tested before multiplying, so the sum cannot overflow or fall below
            // zero. With now at 1000 and 10 minutes, until becomes 1600; with now at 120, the
            // lowest accepted value is -2, giving 0. A value outside the limits leaves until equal
            // to now.
            if (minutes <= (std::numeric_limits<int64_t>::max() - now) / 60 && minutes >= -(now / 60)) until = now + minutes * 60;
            if (auto r = api.timeout_until(guild, m.author.id, until); !r) {
                log::warn(kTarget, "security: timeout failed for " + std::to_string(m.author.id) + ": " + r.error());
                failures.push_back("timeout not applied: " + r.error());
            } else {
                timed_out = true;
            }
        }
        // The suffix reaches the audit row and both channel posts, for example
        // "timeout_stage2_failed".
        if (!timed_out) stage += "_failed";
    }
    const std::vector<std::pair<std::string, std::string>> args{
        {"reason", reason}, {"minutes", std::to_string(minutes)}, {"count", std::to_string(count)}};
    std::string dm;
    // A failed timeout is tested first, then a message that stayed up, so each combination of the
    // two results gets its own text.
    if (count >= 2 && !timed_out) dm = st.i18n.tf(lang, deleted ? "security.dm.timeout_failed" : "security.dm.kept_timeout_failed", args);
    else if (!deleted) dm = st.i18n.tf(lang, timed_out ? "security.dm.kept_timeout" : "security.dm.kept", args);
    else dm = st.i18n.tf(lang, timed_out ? "security.dm.timeout" : "security.dm.warn", args);
    (void)api.send_dm(m.author.id, dm);
    // The public notice appears only at the warning stage; from the second strike on, the author
    // is told by private message alone.
    if (count < 2) {
        chat::OutMessage notice;
        notice.content = st.i18n.tf(lang, deleted ? "security.notice" : "security.notice.kept",
                                    {{"user", who}, {"reason", reason}, {"count", std::to_string(count)}});
        (void)api.send(m.channel_id, notice);
    }
    std::string failed;
    for (const auto& f : failures) failed += (failed.empty() ? "" : "; ") + f;
    st.db.audit("vozudida", "security_" + stage, std::to_string(m.author.id), kinds_csv,
                failed.empty() ? summary : summary + "; FAILED: " + failed);
    util::post_to_channel(api, st, guild, "moderation-logs",
                          util::base_embed(count >= 3 ? util::kCoral : util::kGrey, "Security Vozudida — " + stage,
                                           "User: " + who + "\nKinds: " + kinds_list + "\nReason: " + reason + "\nDetail: " + summary +
                                               (failed.empty() ? "" : "\nFailed: " + failed)));
    if (count >= 2)
        util::post_to_channel(api, st, guild, "security-alerts",
                              util::base_embed(util::kCoral, "Security Vozudida — escalation",
                                               "User: " + who + "\nAction: " + stage + "\nReason: " + reason +
                                                   (failed.empty() ? "" : "\nFailed: " + failed)));
    // Taken only after all the network calls above. Clearing drops the history of every author at
    // once, which bounds memory but restarts all burst and duplicate counts.
    std::lock_guard l(st.spam_mu);
    if (st.spam.size() > kMaxTrackedAuthors) st.spam.clear();
}

}  // namespace zavelo_vozudida::security
