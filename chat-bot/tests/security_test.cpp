/*
 * Checks the guard that screens chat messages, from its link and file name parsers up to the
 * penalties. on_message decides whether a message is looked at, screen() lists its violations, and
 * enforce() deletes it, adds a strike, and informs the member and the staff. The tests mostly call
 * these stages separately, with messages built by Fixture and a FakeChat that records calls and
 * can refuse them. screen() remembers earlier messages by author and takes the time as an
 * argument, so the tests pick author ids and times with care to keep cases apart.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/bot_support.hpp"
#include "zavelo_vozudida/log.hpp"
#include "zavelo_vozudida/security.hpp"
#include "zavelo_vozudida/util.hpp"

using namespace zavelo_vozudida;
using bot_test::FakeChat;

namespace {

constexpr chat::Id kGuild = 1;

// The emoji prefix on channel 501 does not stop resolve_names from finding it as the moderation
// log. 502 takes escalations, 503 is where members write, and role 601 makes a member staff.
struct Fixture {
    bot_test::ScratchDir dir;
    std::shared_ptr<state::BotState> st = bot_test::make_state(dir);
    FakeChat chat;
    Fixture() {
        chat.guild_channels = {{501, "🛡・moderation-logs"}, {502, "security-alerts"}, {503, "general-en"}};
        chat.guild_roles = {{601, "Moderator"}, {602, "Verified"}};
        util::resolve_names(chat, *st, kGuild);
    }
    chat::Message msg(chat::Id author, std::string text, std::optional<int64_t> joined_ago = std::nullopt) {
        static chat::Id next = 100;
        chat::Message m;
        m.id = ++next;
        m.channel_id = 503;
        m.guild_id = kGuild;
        m.author.id = author;
        m.author.name = "someone";
        m.content = std::move(text);
        chat::Member mem;
        mem.user = m.author;
        if (joined_ago) mem.joined_at = db::now_ts() - *joined_ago;
        m.member = mem;
        return m;
    }
    // Returns the violation kinds in the order screen() gives them, which the tests compare
    // exactly. A call also adds the message to its author's history, so calling it twice is not
    // the same as calling it once.
    std::vector<std::string> kinds(const chat::Message& m, int64_t now_ms, bool new_member = false) {
        std::vector<std::string> out;
        for (auto& v : security::screen(*st, m, now_ms, new_member)) out.emplace_back(v.kind);
        return out;
    }
};

}  // namespace

TEST(Links, ExtractHostAndTrust) {
    // Closing brackets and quotes end a URL, an upper-case scheme is not found, and an address
    // inside another one is returned on its own as well.
    EXPECT_EQ(security::extract_urls("see https://a.com/x) and \"http://b.org\" HTTP://c.com https://d.io/https://e.io"),
              (std::vector<std::string>{"https://a.com/x", "http://b.org", "https://d.io/https://e.io", "https://e.io"}));
    struct Case {
        const char* url;
        std::optional<std::string> host;
    } cases[] = {
        {"https://Example.COM/path", "example.com"},
        {"https://user:pw@evil.com:8080/", "evil.com"},
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://[::1]:80/", "[::1]"},
        {"https://bücher.de/", "xn--bcher-kva.de"},
        {"https://exa mple.com", std::nullopt},  // a space is a forbidden host character
        {"https://:80/", std::nullopt},
        {"https://a.com:99999/", std::nullopt},
        {"https://999.1.1.1/", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(security::host_of(c.url), c.host) << c.url;
    std::vector<std::string> trusted{"GitHub.com", "zavelo.network"};
    EXPECT_TRUE(security::is_trusted("github.com", trusted));
    EXPECT_TRUE(security::is_trusted("docs.github.com", trusted));
    // A subdomain match needs a dot before the trusted name; evilgithub.com merely ends in the
    // same letters.
    EXPECT_FALSE(security::is_trusted("evilgithub.com", trusted));
    EXPECT_FALSE(security::is_trusted("github.com", {}));
}

TEST(Files, DangerousExtensions) {
    // The last extension decides, after trailing dots and spaces are dropped, so "run.sh. . " is
    // read as run.sh. A bare "exe" counts too, while archive.exe.zip is a zip.
    for (auto n : {"setup.EXE", "invoice.pdf.exe", "run.sh. . ", "exe", "game.apk.", "update.ps1"}) EXPECT_TRUE(security::is_dangerous_filename(n)) << n;
    for (auto n : {"notes.txt", "archive.exe.zip", "photo.jpg", "report.pdf"}) EXPECT_FALSE(security::is_dangerous_filename(n)) << n;
}

TEST(Screen, RulesTable) {
    Fixture f;
    // Time is passed in, in milliseconds. The cases use different authors, because messages of one
    // author at the same moment would add up to a burst.
    int64_t t = 1'000'000;
    EXPECT_EQ(f.kinds(f.msg(1, "hi https://steam-gift.ru/x"), t), (std::vector<std::string>{"suspicious_link"}));
    EXPECT_EQ(f.kinds(f.msg(2, "join discord.gg/abc"), t), (std::vector<std::string>{"invite_link"}));
    EXPECT_EQ(f.kinds(f.msg(3, "JOIN HTTPS://DISCORD.GG/ABC"), t), (std::vector<std::string>{"invite_link"}));
    // The lower-case scheme lets the URL be extracted, so its host is judged too; the upper-case
    // one above gives just the invite.
    EXPECT_EQ(f.kinds(f.msg(4, "https://discord.gg/abc"), t), (std::vector<std::string>{"invite_link", "suspicious_link"}));
    EXPECT_EQ(f.kinds(f.msg(5, "http://10.0.0.1/login"), t), (std::vector<std::string>{"suspicious_link"}));
    EXPECT_EQ(f.kinds(f.msg(6, "http://[::1]/x"), t), (std::vector<std::string>{}));
    EXPECT_EQ(f.kinds(f.msg(7, "https://bit.ly/x"), t, true), (std::vector<std::string>{"suspicious_link"}));
    EXPECT_EQ(f.kinds(f.msg(8, "https://bit.ly/x"), t, false), (std::vector<std::string>{}));
    EXPECT_EQ(f.kinds(f.msg(9, "https://harmless.example/"), t, true), (std::vector<std::string>{"untrusted_link_new_member"}));
    // The suspicious host takes the place of the milder violation that the first link alone would
    // bring.
    EXPECT_EQ(f.kinds(f.msg(10, "https://harmless.example/ https://metamask-help.io"), t, true),
              (std::vector<std::string>{"suspicious_link"}));
    EXPECT_EQ(f.kinds(f.msg(11, "https://docs.github.com/x"), t, true), (std::vector<std::string>{}));
    auto mentions = f.msg(12, "hey");
    mentions.mentions = {1, 2, 3, 4, 5};
    auto v = security::screen(*f.st, mentions, t, false);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].detail, "mentions=5");
    // Four mentions are under the limit. The clock jumps ahead by 20,000 s so that the earlier
    // message no longer counts.
    mentions.mentions.pop_back();
    EXPECT_TRUE(security::screen(*f.st, mentions, t + 20000000, false).empty());
    auto everyone = f.msg(13, "@everyone");
    everyone.mention_everyone = true;
    EXPECT_EQ(security::screen(*f.st, everyone, t, false).at(0).detail, "mentions=0");
    auto files = f.msg(14, "");
    // Two of these files are dangerous, but they make one violation, which names the first.
    files.attachments = {"photo.jpg", "free-nitro.exe", "update.ps1"};
    v = security::screen(*f.st, files, t, false);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].detail, "free-nitro.exe");
}

TEST(Screen, BurstAndDuplicateWindows) {
    Fixture f;
    int64_t t = 5'000'000;
    // Five messages within 4 s pass and the sixth, at 5 s, is the burst; the differing numbers
    // keep the duplicate rule out of it.
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(f.kinds(f.msg(20, "msg " + std::to_string(k)), t + k * 1000).empty());
    EXPECT_EQ(f.kinds(f.msg(20, "msg 5"), t + 5000), (std::vector<std::string>{"burst"}));
    // Case and surrounding spaces do not make a repeat new.
    EXPECT_TRUE(f.kinds(f.msg(21, "Buy now"), t).empty());
    EXPECT_TRUE(f.kinds(f.msg(21, "  buy NOW "), t + 30000).empty());
    EXPECT_EQ(f.kinds(f.msg(21, "BUY NOW"), t + 60000), (std::vector<std::string>{"duplicate"}));
    // Beyond two minutes the earlier copies are forgotten.
    EXPECT_TRUE(f.kinds(f.msg(22, "same"), t).empty());
    EXPECT_TRUE(f.kinds(f.msg(22, "same"), t + 1000).empty());
    // The earlier copies are now 122 s and 121 s old, so this one counts as the first again.
    EXPECT_TRUE(f.kinds(f.msg(22, "same"), t + 122000).empty());
}

TEST(Enforce, EscalatesWithStrikes) {
    Fixture f;
    auto m = f.msg(30, "x");
    // Two violations in one message still make a single strike, so the first call only warns.
    std::vector<security::Violation> v{{"", "security.reason.burst", "burst"}, {"mentions=7", "security.reason.mentions", "mentions"}};
    security::enforce(f.chat, *f.st, m, v);
    EXPECT_TRUE(f.chat.called("delete_message 503"));
    EXPECT_FALSE(f.chat.called("timeout"));
    ASSERT_EQ(f.chat.sent.size(), 2u);  // channel notice, moderation log
    EXPECT_EQ(f.chat.sent[0].first, 503u);
    EXPECT_EQ(f.chat.sent[1].first, 501u);
    const auto& log_embed = f.chat.sent[1].second.embeds.at(0);
    EXPECT_EQ(log_embed.title, "Security Vozudida — warn");
    EXPECT_EQ(log_embed.colour, util::kGrey);
    EXPECT_NE(log_embed.description.find("Detail: burst ; mentions mentions=7"), std::string::npos);
    security::enforce(f.chat, *f.st, m, v);
    EXPECT_FALSE(f.chat.called("timeout 30"));  // the member fetch fails: logged, no timeout
    // With the member known, the fetch works and the timeout goes out. sent is cleared to count
    // this call's posts alone; dms is not, hence three in the end, one for each call.
    f.chat.members[30].user.id = 30;
    f.chat.sent.clear();
    security::enforce(f.chat, *f.st, m, v);
    EXPECT_TRUE(f.chat.called("timeout 30"));
    ASSERT_EQ(f.chat.sent.size(), 2u);  // moderation log and escalation; no channel notice
    EXPECT_EQ(f.chat.sent[0].second.embeds.at(0).colour, util::kCoral);
    EXPECT_EQ(f.chat.sent[1].first, 502u);
    EXPECT_EQ(f.chat.sent[1].second.embeds.at(0).title, "Security Vozudida — escalation");
    EXPECT_EQ(f.chat.dms.size(), 3u);
}

// A deletion or timeout the chat server refused is never claimed: the member's DM, the channel
// notice, the staff posts and the audit row all say it failed.
TEST(Enforce, RefusedDeletionAndTimeoutAreReportedAsFailed) {
    // A row pairs what the chat server refuses with the strike number. A refused timeout changes
    // the audit action, while a refused deletion shows only in the DM and the posts.
    struct Case {
        bool refuse_delete, refuse_timeout;
        int strikes;  // the strike this message makes
        std::string dm_key, audit;
        bool staff_says_failed;
    } cases[] = {
        {false, true, 2, "security.dm.timeout_failed", "security_timeout_stage2_failed", true},
        {true, true, 2, "security.dm.kept_timeout_failed", "security_timeout_stage2_failed", true},
        {true, false, 2, "security.dm.kept_timeout", "security_timeout_stage2", true},
        {true, false, 1, "security.dm.kept", "security_warn", true},
        {false, false, 2, "security.dm.timeout", "security_timeout_stage2", false},
        {false, true, 3, "security.dm.timeout_failed", "security_timeout_stage3_failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audit + " " + c.dm_key);
        Fixture f;
        f.chat.members[30].user.id = 30;
        std::vector<security::Violation> v{{"", "security.reason.burst", "burst"}};
        auto m = f.msg(30, "x");
        // Stores strikes - 1 earlier strikes, so that enforce() makes the one the row names: for
        // 3, two are stored first.
        for (int k = 1; k < c.strikes; ++k) f.st->db.add_strike(30, "burst", "earlier");
        f.chat.fail_delete = c.refuse_delete;
        f.chat.fail_timeout = c.refuse_timeout;
        security::enforce(f.chat, *f.st, m, v);
        const int64_t minutes = c.strikes >= 3 ? f.st->config.timeout_stage3_minutes : f.st->config.timeout_stage2_minutes;
        const std::string reason = f.st->i18n.t("en", "security.reason.burst");
        ASSERT_EQ(f.chat.dms.size(), 1u);
        EXPECT_EQ(f.chat.dms[0].second, f.st->i18n.tf("en", c.dm_key, {{"reason", reason},
                                                                      {"minutes", std::to_string(minutes)},
                                                                      {"count", std::to_string(c.strikes)}}));
        EXPECT_EQ(bot_test::audit_actions(f.dir), std::vector<std::string>{c.audit});
        for (const auto& [channel, out] : f.chat.sent) {
            const std::string text = out.content.value_or("") + (out.embeds.empty() ? "" : out.embeds[0].description);
            // Only a first strike gets a notice in the member's channel, hence the fixed count of
            // 1.
            if (channel == 503) {
                // The public notice of a first strike claims a removal only when there was one.
                EXPECT_EQ(text, f.st->i18n.tf("en", c.refuse_delete ? "security.notice.kept" : "security.notice",
                                              {{"user", "<@30>"}, {"reason", reason}, {"count", "1"}}));
            } else {
                EXPECT_EQ(text.find("Failed: ") != std::string::npos, c.staff_says_failed) << text;
            }
        }
    }
}

TEST(OnMessage, StaffBotsAndDirectMessagesAreNotScreened) {
    Fixture f;
    auto staff = f.msg(40, "https://steam-gift.ru");
    staff.member->roles = {601};
    security::on_message(f.chat, *f.st, staff);
    auto bot = f.msg(41, "https://steam-gift.ru");
    bot.author.bot = true;
    security::on_message(f.chat, *f.st, bot);
    auto dm = f.msg(42, "https://steam-gift.ru");
    dm.guild_id.reset();
    security::on_message(f.chat, *f.st, dm);
    EXPECT_FALSE(f.chat.called("delete_message"));
    // The same link from an ordinary member is deleted, which shows that the silence above comes
    // from the exemptions.
    security::on_message(f.chat, *f.st, f.msg(43, "https://steam-gift.ru"));
    EXPECT_TRUE(f.chat.called("delete_message"));
}

TEST(Links, RandomInputNeverBreaksTheParsers) {
    // The fixed seed repeats the same 20000 inputs in every run, so a failure can be reproduced.
    std::mt19937_64 rng(20261217);
    // The high bytes are picked one at a time, so the parsers also meet broken UTF-8.
    const std::string alphabet = "https://[]:@./\\?#%0123456789abcxyzXN-\x80\xc3\xa9\xe2\x80\xa8 \"<>)";
    for (int k = 0; k < 20000; ++k) {
        std::string s = k % 2 ? "https://" : "http://";
        size_t n = rng() % 40;
        for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        for (const auto& url : security::extract_urls(s)) {
            auto host = security::host_of(url);
            // A missing host is fine for such input, but a host that is returned must not be
            // empty. Beyond that, the test passes if nothing crashes or throws.
            if (host) {
                EXPECT_FALSE(host->empty()) << url;
            }
        }
        (void)security::is_dangerous_filename(s);
    }
}
