/*
 * Checks the bot's behaviour as a member or staff would see it: commands, buttons, forms, joins
 * and greetings go in, and replies, role changes, posts and stored data are compared. A fake chat
 * server stands in for the real one and records the calls made to it, while the state and its
 * database are real. Most tests build a Fixture, send interactions through
 * commands::interaction_create and read the last response; others call the verify, community or
 * Handler functions directly. Names of channels and roles must be resolved into the state before
 * the code under test can find their ids.
 */
#include <gtest/gtest.h>

#include "support/bot_support.hpp"
#include "zavelo_vozudida/captcha.hpp"
#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/util.hpp"

using namespace zavelo_vozudida;
using bot_test::FakeChat;

namespace {

constexpr chat::Id kGuild = 1;
// Ids this small have a zero time part, which makes both accounts as old as an id can express;
// their age adds no risk.
constexpr chat::Id kStaff = 900, kMember = 901;

// A small server with the channels and roles the bot looks for, one moderator and one newcomer.
// dir is declared before st, so the directory object outlives the state that uses it.
struct Fixture {
    bot_test::ScratchDir dir;
    std::shared_ptr<state::BotState> st;
    FakeChat chat;
    explicit Fixture(config::Config cfg = config::Config::defaults()) {
        st = bot_test::make_state(dir, std::move(cfg));
        // The decorated name of channel 505 is deliberate: the announcement test expects posts to
        // reach it all the same.
        chat.guild_channels = {{501, "moderation-logs"}, {502, "welcome"}, {503, "verify"}, {504, "choose-language"},
                               {505, "📢・Announcements"}, {506, "gm-gn"}, {507, "network-status"}, {508, "network-alerts"}};
        chat.guild_roles = {{601, "Moderator"}, {602, "Verified"}, {603, "Member"}, {604, "Newcomer"}, {605, "English"}, {606, "Korean"}};
        // Runs after both lists are filled, since the state takes the ids from them. A test that
        // changes the lists later has to resolve again, under another guild id or with a new
        // state, to avoid the names learned here.
        util::resolve_names(chat, *st, kGuild);
        chat.members[kStaff] = {chat::User{kStaff, "mod", "a", false}, {601}, 0};
        chat.members[kMember] = {chat::User{kMember, "user", "a", false}, {604}, 0};
    }
    void run(const chat::Interaction& i) { commands::interaction_create(chat, *st, i); }
    // Needs at least one response. An interaction that is ignored leaves the previous text in
    // place, so tests for silence compare the number of responses instead. A reply made of embeds
    // alone gives an empty string.
    std::string last_text() {
        auto& r = chat.responses.back();
        return r.content.value_or("");
    }
};

// Imitates a submitted answer form: a component interaction whose kind is switched to Modal, with
// the text field nested in a row. The answer goes into the JSON as it is, so it must not contain
// quotes or backslashes.
chat::Interaction modal(chat::Id user, int64_t challenge, const std::string& answer) {
    auto i = bot_test::component("verify:modal:" + std::to_string(challenge), user, kGuild,
                                 R"("components":[{"type":1,"components":[{"type":4,"custom_id":"answer","value":")" + answer + R"("}]}])");
    i.kind = chat::InteractionKind::Modal;
    return i;
}

}  // namespace

TEST(Commands, TwentyDefinitionsInOrder) {
    Fixture f;
    auto list = commands::build_commands(*f.st);
    auto* a = list.as_array();
    ASSERT_EQ(a->size(), 20u);
    std::vector<std::string> names;
    for (auto& c : *a) names.push_back(*c.get("name")->as_string());
    EXPECT_EQ(names.front(), "help");
    // The checks go by position, so inserting a command or changing the order breaks them even
    // when the definitions are right.
    EXPECT_EQ(names[17], "vozudida-status");
    EXPECT_EQ(names[18], "Verify member");
    EXPECT_EQ(*(*a)[19].get("type")->as_u64(), 3u);
    EXPECT_EQ(*(*a)[19].get("name_localizations")->get("ja")->as_string(), "翻訳");
    EXPECT_EQ(*(*a)[12].get("default_member_permissions")->as_string(), "1099511627776");
    EXPECT_EQ(*(*a)[0].get("description_localizations")->get("zh-CN")->as_string(), "显示机器人功能");
    auto* minutes = &(*(*a)[15].get("options")->as_array())[1];
    // 40320 minutes are 28 * 24 * 60, that is 28 days.
    EXPECT_EQ(*minutes->get("max_value")->as_u64(), 40320u);
}

TEST(Commands, OptionReaders) {
    // Two options share the name "user" but differ in type, so a reader has to match both name and
    // type: opt_user gives 123 and opt_string gives "str". opt_channel finds no channel option and
    // returns nothing.
    auto i = bot_test::command("x", 1, kGuild,
                               R"([{"name":"user","type":3,"value":"str"},{"name":"user","type":6,"value":"123"},
                                   {"name":"minutes","type":4,"value":-5},{"name":"enabled","type":5,"value":true}])");
    EXPECT_EQ(commands::opt_user(i, "user"), 123u);
    EXPECT_EQ(commands::opt_string(i, "user"), "str");
    EXPECT_EQ(commands::opt_integer(i, "minutes"), -5);
    EXPECT_EQ(commands::opt_bool(i, "enabled"), true);
    EXPECT_FALSE(commands::opt_bool(i, "missing"));
    EXPECT_FALSE(commands::opt_channel(i, "user"));
}

TEST(Dispatch, RoutesAndIgnores) {
    Fixture f;
    // Command names are matched with their case, so "Help" gets no answer.
    f.run(bot_test::command("Help", kMember));
    EXPECT_TRUE(f.chat.responses.empty());
    // These four stay unanswered: a button pressed outside a guild, an id with extra letters, an
    // id with no number and one whose number is not a number.
    f.run(bot_test::component("verify:start", kMember, std::nullopt));
    f.run(bot_test::component("verify:startx", kMember));
    f.run(bot_test::component("verify:answer:", kMember));
    f.run(bot_test::component("announce:approve:abc", kStaff));
    EXPECT_TRUE(f.chat.responses.empty());
    EXPECT_TRUE(f.chat.modals.empty());
    // A negative number still parses, and the form opens without the challenge being looked up;
    // the number is simply carried into the form's id.
    f.run(bot_test::component("verify:answer:-4", kMember));
    ASSERT_EQ(f.chat.modals.size(), 1u);
    EXPECT_EQ(*f.chat.modals[0].get("custom_id")->as_string(), "verify:modal:-4");
    f.run(bot_test::command("help", kMember));
    EXPECT_TRUE(f.chat.responses.back().ephemeral);
    f.run(bot_test::command("docs", kMember));
    EXPECT_FALSE(f.chat.responses.back().ephemeral);
    // Outside a guild the verify command does answer, with the general error, and in English
    // although the locale is Japanese.
    f.run(bot_test::command("verify", kMember, std::nullopt, "[]", "ja"));
    EXPECT_EQ(f.last_text(), f.st->i18n.t("en", "error.generic"));
}

TEST(Dispatch, StaffGateAnswersInEnglish) {
    Fixture f;
    // The member's locale is Japanese, yet the refusal is in English, and the switch must not have
    // moved.
    f.run(bot_test::command("maintenance", kMember, kGuild, R"([{"name":"enabled","type":5,"value":true}])", "ja"));
    EXPECT_EQ(f.last_text(), f.st->i18n.t("en", "error.not_staff"));
    EXPECT_FALSE(f.st->db.maintenance_on());
    size_t before = f.chat.responses.size();
    f.run(bot_test::command("maintenance", kStaff, std::nullopt));
    EXPECT_EQ(f.chat.responses.size(), before);  // outside a guild: no answer at all
    f.chat.owner = kMember;  // the owner is staff even without a role
    f.run(bot_test::command("maintenance", kMember, kGuild, R"([{"name":"enabled","type":5,"value":true}])"));
    EXPECT_TRUE(f.st->db.maintenance_on());
    f.run(bot_test::command("maintenance", kStaff));
    EXPECT_FALSE(f.st->db.maintenance_on());  // a missing flag is off
}

// Walks the whole path: start, read the question, press the button, submit the answer. The answer
// is worked out from the text shown to the member, so the question and the stored solution must
// agree.
TEST(Verification, SimpleChallengeRightAnswerGrantsRoles) {
    Fixture f;
    f.chat.members[kMember].user.avatar = "a";
    chat::User u{kMember, "user", "a", false};
    // An old account with an avatar gets the arithmetic question.
    u.id = kMember;
    auto reply = verify::start_verification(f.chat, *f.st, kGuild, u, "en-US");
    ASSERT_EQ(reply.embeds.size(), 1u);
    EXPECT_TRUE(reply.files.empty());
    std::string question = reply.embeds[0].description;
    int a = 0, b = 0;
    char op = 0;
    // The question is embedded in a sentence, so parsing starts at the first digit. This needs a
    // text with no digits ahead of the question.
    auto at = question.find_first_of("0123456789");
    ASSERT_EQ(std::sscanf(question.c_str() + at, "%d %c %d", &a, &op, &b), 3);
    int answer = op == '+' ? a + b : op == '-' ? a - b : a * b;
    auto bid = *reply.components->as_array()->at(0).get("components")->as_array()->at(0).get("custom_id")->as_string();
    // "verify:answer:" has 14 characters; what follows is the challenge number.
    int64_t challenge = std::stoll(bid.substr(14));
    // The right answer from the wrong person is refused, and it must not use up the challenge,
    // since the owner solves it next.
    f.run(modal(kStaff, challenge, std::to_string(answer)));  // someone else's challenge
    EXPECT_EQ(f.last_text(), f.st->i18n.t("en", "error.generic"));
    // Blanks around the answer are ignored.
    f.run(modal(kMember, challenge, " " + std::to_string(answer) + " "));
    EXPECT_TRUE(f.st->db.is_verified(kMember));
    auto roles = f.chat.members[kMember].roles;
    // Newcomer (604) is taken away and Verified (602) and Member (603) are added.
    EXPECT_EQ(roles, (std::vector<chat::Id>{602, 603}));
    EXPECT_EQ(f.chat.sent.back().first, 501u);  // moderation log line
    f.run(bot_test::component("verify:start", kMember));
    EXPECT_EQ(f.last_text(), f.st->i18n.t("en", "verify.already"));
}

TEST(Verification, WrongAnswersFailThenLockOut) {
    config::Config cfg = config::Config::defaults();
    cfg.captcha_risk_threshold = 0;  // everyone gets the image
    Fixture f(cfg);
    chat::User u{kMember, "user", std::nullopt, false};
    // Each round uses up one challenge: the first wrong answer leaves 2 tries, the third fails the
    // challenge, and a fourth finds it gone and reports it as expired. After three failed
    // challenges the member is locked out for 60 minutes.
    for (int round = 0; round < 3; ++round) {
        auto reply = verify::start_verification(f.chat, *f.st, kGuild, u, "en");
        ASSERT_EQ(reply.files.size(), 1u) << round;
        EXPECT_EQ(reply.files[0].filename, "captcha.png");
        auto bid = *reply.components->as_array()->at(0).get("components")->as_array()->at(0).get("custom_id")->as_string();
        int64_t challenge = std::stoll(bid.substr(14));
        f.run(modal(kMember, challenge, "wrong"));
        EXPECT_EQ(f.last_text(), f.st->i18n.tf("en", "verify.wrong", {{"left", "2"}}));
        f.run(modal(kMember, challenge, "wrong"));
        f.run(modal(kMember, challenge, "wrong"));
        EXPECT_EQ(f.last_text(), f.st->i18n.t("en", "verify.failed"));
        f.run(modal(kMember, challenge, "wrong"));
        EXPECT_EQ(f.last_text(), f.st->i18n.t("en", "verify.expired"));
    }
    auto locked = verify::start_verification(f.chat, *f.st, kGuild, u, "en");
    EXPECT_EQ(locked.content, f.st->i18n.tf("en", "verify.locked", {{"minutes", "60"}}));
    // The member is still locked here, so the maintenance message shows that this check comes
    // before the lock.
    f.st->db.set_setting("maintenance", "1");
    EXPECT_EQ(verify::start_verification(f.chat, *f.st, kGuild, u, "en").content, f.st->i18n.t("en", "verify.maintenance"));
}

TEST(Verification, RoleGrantFailureKeepsFlagUnset) {
    Fixture f;
    f.chat.guild_roles = {{604, "Newcomer"}};  // "Verified" missing on the server
    // Uses guild 2 because the fixture has already resolved "Verified" for guild 1, and that entry
    // would hide the missing role.
    util::resolve_names(f.chat, *f.st, 2);
    auto err = verify::grant_verified(f.chat, *f.st, 2, kMember);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(), "role Verified is not resolved");
    // The role is missing for this guild as well, yet the member error is reported: the member is
    // fetched before the role is looked up. The first 20 characters are compared, so the cause
    // that follows may vary.
    EXPECT_EQ(verify::grant_verified(f.chat, *f.st, 2, 12345).error().substr(0, 20), "member fetch failed:");
}

TEST(Verification, JoinAndLanguageChoice) {
    Fixture f;
    chat::Member joined{chat::User{777, "newbie", std::nullopt, false}, {}, db::now_ts()};
    f.chat.members[777] = joined;
    // A join gives the Newcomer role and posts a greeting that mentions the member.
    verify::on_member_join(f.chat, *f.st, kGuild, joined);
    EXPECT_TRUE(f.chat.called("add_role 777 604"));
    EXPECT_NE(f.chat.sent.back().second.content->find("<@777>"), std::string::npos);
    f.run(bot_test::component("lang:select", 777, kGuild, R"("values":["ko"])"));
    EXPECT_EQ(f.st->db.user_lang(777), "ko");
    EXPECT_TRUE(f.chat.called("add_role 777 606"));
    size_t n = f.chat.responses.size();
    // A language that is not offered is dropped without any reply.
    f.run(bot_test::component("lang:select", 777, kGuild, R"("values":["fr"])"));
    EXPECT_EQ(f.chat.responses.size(), n);
}

TEST(Staff, TimeoutWarnAndUnverify) {
    Fixture f;
    // 4242 is not on the server. A timeout needs the member to exist and says so, while the
    // warning further down is recorded for the same id.
    f.run(bot_test::command("timeout", kStaff, kGuild, R"([{"name":"user","type":6,"value":"4242"},{"name":"minutes","type":4,"value":5}])"));
    EXPECT_EQ(f.last_text(), f.st->i18n.t("en", "staff.user_not_found"));
    // Zero minutes lifts a timeout instead of setting one.
    f.run(bot_test::command("timeout", kStaff, kGuild, R"([{"name":"user","type":6,"value":"901"},{"name":"minutes","type":4,"value":0}])"));
    EXPECT_EQ(f.last_text(), f.st->i18n.tf("en", "staff.timeout.lifted", {{"user", "<@901>"}}));
    f.run(bot_test::command("warn", kStaff, kGuild, R"([{"name":"user","type":6,"value":"4242"},{"name":"reason","type":3,"value":"spam"}])"));
    EXPECT_EQ(f.last_text(), f.st->i18n.tf("en", "staff.warn.done", {{"user", "<@4242>"}, {"reason", "spam"}, {"count", "1"}}));
    f.chat.members[kMember].roles = {602, 603};
    f.run(bot_test::command("unverify", kStaff, kGuild, R"([{"name":"user","type":6,"value":"901"}])"));
    // Unverify undoes the grant: both roles go and Newcomer comes back.
    EXPECT_EQ(f.chat.members[kMember].roles, (std::vector<chat::Id>{604}));
}

// The chat server refusing the action (403): staff hear that it failed, the audit log says what
// happened, and the database keeps the member's verification.
TEST(Staff, RefusedTimeoutsAndRoleChangesAreReportedAsFailed) {
    // One staff action, which kind of call the chat server refuses, and the outcome expected in
    // three places: the reply, the audit log and the stored verification.
    struct Case {
        std::string command, options;
        bool refuse_timeout, refuse_roles;
        std::string text_key, audit;
        bool still_verified;
    } cases[] = {
        {"timeout", R"([{"name":"user","type":6,"value":"901"},{"name":"minutes","type":4,"value":5}])", true, false,
         "staff.timeout.failed", "timeout_failed", true},
        {"timeout", R"([{"name":"user","type":6,"value":"901"},{"name":"minutes","type":4,"value":0}])", true, false,
         "staff.timeout.lift_failed", "timeout_lift_failed", true},
        {"unverify", R"([{"name":"user","type":6,"value":"901"}])", false, true, "staff.unverify.failed", "unverify_failed", true},
        {"unverify", R"([{"name":"user","type":6,"value":"901"}])", false, false, "staff.unverify.done", "unverify", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.options);
        // A new fixture for each case keeps the audit log down to the one action compared below.
        Fixture f;
        f.chat.members[kMember].roles = {602, 603};
        f.st->db.set_verified(kMember, true);
        f.chat.fail_timeout = c.refuse_timeout;
        f.chat.fail_role_change = c.refuse_roles;
        f.run(bot_test::command(c.command, kStaff, kGuild, c.options));
        EXPECT_EQ(f.last_text(), f.st->i18n.tf("en", c.text_key, {{"user", "<@901>"}}));
        EXPECT_EQ(bot_test::audit_actions(f.dir), std::vector<std::string>{c.audit});
        // When the role change is refused the flag stays set, so the database does not claim a
        // change that the server never made.
        EXPECT_EQ(f.st->db.is_verified(kMember), c.still_verified);
    }
}

TEST(Staff, AnnouncementDraftIsPostedOnce) {
    Fixture f;
    // Makes Korean the staff member's language, in which the bot's replies to them are then
    // expected.
    f.st->db.set_user_lang(kStaff, "ko");
    f.run(bot_test::command("announce", kStaff, kGuild, R"([{"name":"message","type":3,"value":"안녕하세요"}])"));
    auto& preview = f.chat.responses.back();
    ASSERT_EQ(preview.embeds.size(), 5u);
    // The original text stands in the Korean embed, and embed 1 carries the note that there is no
    // translation.
    EXPECT_EQ(preview.embeds[4].description, "안녕하세요");
    EXPECT_EQ(preview.embeds[1].description, f.st->i18n.t("ko", "announce.no_translation"));
    // Copied out before the next run, because preview refers into the list of responses that
    // further interactions add to.
    auto approve = *preview.components->as_array()->at(0).get("components")->as_array()->at(0).get("custom_id")->as_string();
    // Someone who is not staff gets the refusal and the draft stays open, as the approval below
    // still works.
    f.run(bot_test::component(approve + ":extra", kMember));
    EXPECT_EQ(f.last_text(), f.st->i18n.t("en", "error.not_staff"));
    f.run(bot_test::component(approve, kStaff));
    ASSERT_EQ(f.chat.sent.back().first, 505u);
    // Languages without text are left out of the post, so one embed remains of the five in the
    // preview.
    EXPECT_EQ(f.chat.sent.back().second.embeds.size(), 1u);
    EXPECT_EQ(f.chat.sent.back().second.embeds[0].title, "🇰🇷 한국어");
    size_t posts = f.chat.sent.size();
    // Pressing approve again, as two moderators might, must not post a second time.
    f.run(bot_test::component(approve, kStaff));
    EXPECT_EQ(f.last_text(), f.st->i18n.t("ko", "announce.not_pending"));
    EXPECT_EQ(f.chat.sent.size(), posts);
}

TEST(Ready, RegistersOncePostsPanelsAndStartsMonitors) {
    config::Config cfg = config::Config::defaults();
    // Commands are registered in the configured guild 3, while monitors start for both guilds.
    cfg.guild_id = 3;
    Fixture f(cfg);
    Handler h(f.st);
    std::vector<chat::Id> monitored;
    h.start_monitor = [&](chat::Id g) { monitored.push_back(g); };
    h.ready(f.chat, {kGuild, 3}, "bot");
    EXPECT_TRUE(f.chat.called("register guild 3"));
    EXPECT_EQ(monitored, (std::vector<chat::Id>{kGuild, 3}));
    auto verify_panel = f.st->db.get_setting("panel_msg:verify:1");
    ASSERT_TRUE(verify_panel);
    size_t sent = f.chat.sent.size();
    // A second ready event, such as after a reconnect, must neither register the commands again
    // nor post the panels again.
    h.ready(f.chat, {kGuild}, "bot");
    EXPECT_EQ(f.chat.sent.size(), sent);
    EXPECT_EQ(f.chat.registered.size(), 1u);
    // A deleted panel is posted again at the next start; an existing one is kept.
    f.chat.messages.erase({503, std::stoull(*verify_panel)});
    // Looks for the stored messages on the server. The verify panel was erased, so exactly one
    // post is added and its new id replaces the stored one; the language panel is left as it is.
    verify::ensure_panels(f.chat, *f.st, kGuild);
    EXPECT_EQ(f.chat.sent.size(), sent + 1);
    EXPECT_NE(f.st->db.get_setting("panel_msg:verify:1"), verify_panel);
}

TEST(Greetings, CooldownsAndRecording) {
    Fixture f;
    auto greet = [&](chat::Id id, chat::Id author, const std::string& text) {
        chat::Message m;
        m.id = id;
        m.channel_id = 506;
        m.guild_id = kGuild;
        m.author.id = author;
        m.content = text;
        community::on_message(f.chat, *f.st, m);
    };
    // The calls follow each other at once, so the cool-downs are still running. The first greeting
    // earns three reactions, its repeat and member 12 get none, and "hi gm" is not taken as a
    // greeting.
    greet(1, 11, "Good morning");
    greet(1, 11, "Good morning");
    greet(2, 12, "gm!");
    greet(3, 13, "hi gm");
    int reactions = 0;
    for (auto& c : f.chat.calls) reactions += c.starts_with("react") ? 1 : 0;
    EXPECT_EQ(reactions, 3);  // only the first greeting; the second member hit the channel cool-down
    f.run(bot_test::command("gm-stats", 11));
    // Both recognised greetings were recorded, including the one the bot did not react to.
    EXPECT_NE(f.chat.responses.back().embeds.at(0).description.find(": 2"), std::string::npos);
}

TEST(Report, NeedsModerationChannel) {
    Fixture f;
    f.run(bot_test::command("report", kMember, kGuild, R"([{"name":"user","type":6,"value":"5"},{"name":"reason","type":3,"value":"rude"}])"));
    EXPECT_EQ(f.last_text(), f.st->i18n.t("en", "report.done"));
    EXPECT_NE(f.chat.sent.back().second.embeds.at(0).description.find("Reason: rude"), std::string::npos);
    f.chat.guild_channels.clear();
    bot_test::ScratchDir other;
    // A new state is needed: the first one has already learned the id of the moderation channel
    // and would go on using it after the list is cleared.
    auto st2 = bot_test::make_state(other);
    util::resolve_names(f.chat, *st2, kGuild);
    commands::interaction_create(f.chat, *st2, bot_test::command("report", kMember, kGuild,
                                                                  R"([{"name":"user","type":6,"value":"5"},{"name":"reason","type":3,"value":"x"}])"));
    // Both states share one fake chat, so the fixture's last response is the answer given under
    // the second state.
    EXPECT_EQ(f.last_text(), st2->i18n.t("en", "error.channel_missing"));
}

TEST(Ready, NoGuildsRegistersGlobally) {
    Fixture f;
    Handler h(f.st);
    int monitors = 0;
    h.start_monitor = [&](chat::Id) { ++monitors; };
    size_t sent = f.chat.sent.size();
    // With an empty guild list there is nothing to post panels in or to monitor, so the commands
    // are registered globally and that is all.
    h.ready(f.chat, {}, "bot");
    EXPECT_TRUE(f.chat.called("register global"));
    EXPECT_EQ(monitors, 0);
    EXPECT_EQ(f.chat.sent.size(), sent);
}

// None of these is a usable message id: zero, letters, a leading blank and a negative number. Each
// must lead to a new post and a new stored id, not to an error.
TEST(Ready, UnusableStoredPanelIdsArePostedAgain) {
    for (const char* stored : {"0", "abc", " 12", "-3"}) {
        Fixture f;
        f.st->db.set_setting("panel_msg:verify:1", stored);
        f.st->db.set_setting("panel_msg:choose-language:1", stored);
        verify::ensure_panels(f.chat, *f.st, kGuild);
        // One post for the verify panel and one for the language panel, as both stored ids are
        // unusable.
        EXPECT_EQ(f.chat.sent.size(), 2u) << stored;
        EXPECT_NE(f.st->db.get_setting("panel_msg:verify:1"), stored);
    }
    Fixture f;
    f.chat.guild_channels = {{504, "choose-language"}};
    // Guild 9 is new to the state and has no verify channel, so that panel is skipped without
    // stopping the language panel.
    util::resolve_names(f.chat, *f.st, 9);
    verify::ensure_panels(f.chat, *f.st, 9);
    ASSERT_EQ(f.chat.sent.size(), 1u);
    EXPECT_EQ(f.chat.sent[0].first, 504u);
    EXPECT_EQ(f.chat.sent[0].second.embeds[0].title, "ZAVELO Vozudida — Language");
}
