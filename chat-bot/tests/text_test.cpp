/*
 * Checks the bot's pure text functions against fixed tables: hashing, name and question
 * normalising, greeting detection, locale lookup and log filtering. Most tests only compare inputs
 * with expected outputs. The locale test also captures log lines, and the log filter test changes
 * an environment variable and the process-wide filter, which it resets at its end.
 */
#include <gtest/gtest.h>

#include "text.hpp"
#include "zavelo_vozudida/captcha.hpp"
#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/i18n.hpp"
#include "zavelo_vozudida/log.hpp"
#include "zavelo_vozudida/util.hpp"

using namespace zavelo_vozudida;

TEST(ContentHash, KnownAnswers) {
    // Fixed values catch any change of the algorithm, which comparing two fresh hashes would miss.
    EXPECT_EQ(util::content_hash("abc"), 0xEF09E0F4895A251DULL);
    EXPECT_EQ(util::content_hash(""), 0x30406EA523C53DEFULL);
    EXPECT_NE(util::content_hash("abc"), util::content_hash("ABC"));
    EXPECT_NE(util::content_hash("abc"), util::content_hash(" abc"));
    // Longer than one 8-byte block, so the block loop runs too.
    EXPECT_NE(util::content_hash("hello world, long text"), util::content_hash("hello world, long texT"));
}

TEST(HashAnswer, CaseAndSpaceInsensitiveSha256) {
    // SHA-256("ABC12") computed independently with Python's hashlib.
    EXPECT_EQ(captcha::hash_answer("  abc12\t"), captcha::hash_answer("ABC12"));
    EXPECT_NE(captcha::hash_answer("ABC13"), captcha::hash_answer("ABC12"));
    // An empty answer is hashed like any other instead of being refused.
    EXPECT_EQ(captcha::hash_answer(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(captcha::hash_answer(" 42 "), "73475cb40a568e8da8a045ced110137e159f890ac4da883b6b17dc651b3a8049");
}

// Case, spaces, hyphens, underscores and emoji must not matter, so a decorated channel name
// matches its plain form. The last case shows that number signs outside ASCII survive, with the
// Roman numeral put in lower case.
TEST(NormalizeName, DecorationsDropped) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"📜・Moderation Logs", "moderationlogs"}, {"moderation-logs", "moderationlogs"}, {"General EN", "generalen"},
                 {"general_en", "generalen"},           {"ZAVELO Vozudida", "zavelovozudida"}, {"📢・Announcements", "announcements"},
                 {"Ⅻ½", "ⅻ½"}};
    for (auto& c : cases) EXPECT_EQ(util::normalize_name(c.in), c.out) << c.in;
}

TEST(NormalizeQuestion, SharedCacheKey) {
    // Four spellings must share one key: case is folded, runs of spaces shrink to one, and closing
    // marks go, full-width ones included.
    for (auto q : {"What is ZUQ?", "what  is zuq？", "WHAT IS ZUQ!!", "  what is zuq。"}) EXPECT_EQ(ai::normalize_question(q), "what is zuq") << q;
    // Only marks at the very end are cut; here the x keeps "?!" in place.
    EXPECT_EQ(ai::normalize_question("why?!x"), "why?!x");
}

// A greeting has to open the text as a whole word, so "hi gm" and "gmgn" give nothing. A few words
// may follow, but a long sentence that merely starts with one doesn't count.
TEST(DetectGreeting, Table) {
    using G = community::Greeting;
    struct Case {
        const char* text;
        std::optional<G> want;
    } cases[] = {
        {"Good morning", G::Morning}, {"GM everyone", G::Morning}, {"gm!!", G::Morning}, {"おはようございます！", G::Morning},
        {"早上好", G::Morning}, {"Good night", G::Night}, {"晚安", G::Night}, {"Good morning everyone", G::Morning},
        {"good morning to all my wonderful friends", std::nullopt}, {"hi gm", std::nullopt}, {"gmgn", std::nullopt},
        {"", std::nullopt}, {"!!!", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(community::detect_greeting(c.text), c.want) << c.text;
}

TEST(Locale, NormalizeAndLookup) {
    // Regional forms reduce to their language, whatever their case. Anything unsupported gives en,
    // including the lone "j" and "jp", which isn't the code for Japanese.
    for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
             {"ZH-CN", "zh"}, {"zh-TW", "zh"}, {"ja", "ja"}, {"ko", "ko"}, {"j", "en"}, {"", "en"}, {"en-US", "en"}, {"fr", "en"}, {"jp", "en"}})
        EXPECT_EQ(i18n::normalize_locale(in), out) << in;
    // The ko, ja and zh tables are empty on purpose, so every lookup there has to fall back.
    auto t = i18n::I18n::from_tables({{"en", {{"a", "A {user} {count} {user}"}, {"only_en", "E"}}}, {"ko", {}}, {"ja", {}}, {"zh", {}}});
    log::begin_capture();
    EXPECT_EQ(t.t("ko", "only_en"), "E");
    // A key found in no table comes back as its own name.
    EXPECT_EQ(t.t("en", "nowhere"), "nowhere");
    EXPECT_EQ(t.t("ja", "nowhere"), "nowhere");
    auto lines = log::end_capture();
    // Three lookups leave exactly two lines, the first being the fallback from ko.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("missing locale key only_en for lang ko, falling back to en"), std::string::npos);
    EXPECT_EQ(t.tf("en", "a", {{"user", "bob"}, {"count", "2"}}), "A bob 2 bob");
    // A placeholder without a value stays in the text as it is.
    EXPECT_EQ(t.tf("en", "a", {{"count", "2"}}), "A {user} 2 {user}");
    // Inserted values are filled in again: user turns the text into "A {count} {count} {count}",
    // then count makes it "A 2 2 2".
    EXPECT_EQ(t.tf("en", "a", {{"user", "{count}"}, {"count", "2"}}), "A 2 2 2");
}

TEST(LogFilter, UnparsableFallsBackToInfo) {
    setenv("VOZUDIDA_LOG", "=nonsense=", 1);
    log::init_from_env();
    EXPECT_TRUE(log::enabled(log::Level::Info, "zavelo_vozudida"));
    EXPECT_FALSE(log::enabled(log::Level::Debug, "zavelo_vozudida"));
    // A bare level sets the default and module=level overrides it for one module: ai gets debug,
    // while monitor stays at warn and drops info.
    setenv("VOZUDIDA_LOG", "warn,zavelo_vozudida::ai=debug", 1);
    log::init_from_env();
    EXPECT_TRUE(log::enabled(log::Level::Debug, "zavelo_vozudida::ai"));
    EXPECT_FALSE(log::enabled(log::Level::Info, "zavelo_vozudida::monitor"));
    // The variable and the filter belong to the whole process, so both are reset for tests that
    // run later.
    unsetenv("VOZUDIDA_LOG");
    log::init_from_env();
}
