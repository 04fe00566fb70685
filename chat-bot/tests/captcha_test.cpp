/*
 * Checks the risk score given to a member and the two kinds of verification challenge, the
 * arithmetic question and the picture code. Scoring is fed hand-made users and a fixed clock, so
 * its results can be compared exactly. Challenges differ from call to call, so they are drawn many
 * times and checked for properties that must hold whatever was drawn. The picture is decoded by
 * libpng down to its pixels, and separately by a Python script that walks the PNG chunks itself.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/bot_support.hpp"
#include "zavelo_vozudida/captcha.hpp"

using namespace zavelo_vozudida;

namespace {

// A user id whose creation time is `age` seconds before `now`.
uint64_t id_aged(int64_t now, int64_t age) {
    // A Discord id keeps milliseconds since the service's own epoch above its low 22 bits, which
    // the shift leaves at zero. now - age must lie after that epoch, or the difference is negative
    // before the cast.
    return static_cast<uint64_t>((now - age) * 1000 - captcha::kDiscordEpochMs) << 22;
}

}  // namespace

TEST(Risk, ScoresTable) {
    auto cfg = config::Config::defaults();
    const int64_t now = 1'800'000'000;
    // The rows sit on the limits: two failed attempts give 10 and three give 25, and a join
    // exactly 600 seconds ago no longer counts as under ten minutes. With the default threshold a
    // score of 40 asks for a captcha and 25 does not.
    struct Case {
        int64_t age;
        bool avatar;
        int64_t failed;
        std::optional<int64_t> joined_ago;
        const char* name;
        int64_t score;
        std::vector<std::string> reasons;
        bool captcha;
    } cases[] = {
        {3 * 86400, false, 0, 300, "HelpSupportDesk", 65, {"account_age<7d", "no_avatar", "joined<10min", "suspicious_username"}, true},
        {90 * 86400, true, 0, 90 * 86400, "alice", 0, {}, false},
        {3600, true, 0, std::nullopt, "bob", 40, {"account_age<1d"}, true},
        {90 * 86400, true, 2, std::nullopt, "bob", 10, {"failed_attempts>=1"}, false},
        {90 * 86400, true, 3, std::nullopt, "bob", 25, {"failed_attempts>=3"}, false},
        {90 * 86400, true, 0, 600, "bob", 0, {}, false},
        {20 * 86400, true, 0, std::nullopt, "xADMINx", 20, {"account_age<30d", "suspicious_username"}, false},
    };
    for (const auto& c : cases) {
        chat::User u;
        u.id = id_aged(now, c.age);
        u.name = c.name;
        if (c.avatar) u.avatar = "abc";
        // An empty joined_ago means the join time is unknown; it is passed on empty, and no join
        // reason may then appear.
        auto joined = c.joined_ago ? std::optional<int64_t>(now - *c.joined_ago) : std::nullopt;
        auto r = captcha::assess_risk(u, joined, c.failed, now, cfg);
        EXPECT_EQ(r.score, c.score) << c.name;
        EXPECT_EQ(r.reasons, c.reasons) << c.name;
        EXPECT_EQ(r.needs_captcha, c.captcha) << c.name;
    }
    chat::User old;
    old.id = id_aged(now, 400 * 86400);
    old.avatar = "a";
    // Threshold 0 demands a captcha even from a 400-day-old account with an avatar, so a score
    // equal to the threshold is enough.
    cfg.captcha_risk_threshold = 0;
    EXPECT_TRUE(captcha::assess_risk(old, std::nullopt, 0, now, cfg).needs_captcha);
    // Ten seconds old, no avatar, joined this very second and five failures: the signs together
    // must still score below 106.
    cfg.captcha_risk_threshold = 106;
    chat::User worst;
    worst.id = id_aged(now, 10);
    worst.name = "official";
    EXPECT_FALSE(captcha::assess_risk(worst, now, 5, now, cfg).needs_captcha);
}

TEST(SimpleChallenge, AnswersMatchQuestionsAndRanges) {
    for (int k = 0; k < 2000; ++k) {
        auto c = captcha::simple_challenge();
        int a = 0, b = 0;
        char op = 0;
        // For "12 - 5 = ?" this reads a = 12, op = '-' and b = 5, and want becomes 7. ASSERT
        // leaves the test on a question of another shape before the values are used.
        ASSERT_EQ(std::sscanf(c.question.c_str(), "%d %c %d = ?", &a, &op, &b), 3) << c.question;
        int want = op == '+' ? a + b : op == '-' ? a - b : a * b;
        EXPECT_EQ(c.answer, std::to_string(want)) << c.question;
        if (op == '+') {
            EXPECT_TRUE(want >= 4 && want <= 38);
        } else if (op == '-') {
            EXPECT_TRUE(want >= 0 && want <= 17 && a >= b);
        } else {
            EXPECT_TRUE(a >= 2 && a <= 9 && b >= 2 && b <= 9);
        }
    }
}

TEST(ImageCaptcha, CodeAlphabetAndDecodablePng) {
    for (int k = 0; k < 20; ++k) {
        auto c = captcha::image_captcha();
        ASSERT_EQ(c.code.size(), 5u);
        for (char ch : c.code) EXPECT_NE(captcha::kAlphabet.find(ch), std::string_view::npos) << c.code;
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&img, c.png.data(), c.png.size()));
        EXPECT_EQ(img.width, 260u);
        EXPECT_EQ(img.height, 90u);
        EXPECT_EQ(img.format & PNG_FORMAT_FLAG_ALPHA, 0u);
        // Must be set before PNG_IMAGE_SIZE, which works from the format: 260 * 90 pixels of three
        // bytes make 70200. It also tells libpng which layout to write into px.
        img.format = PNG_FORMAT_RGB;
        std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
        ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
        // The glyphs are drawn in the text colour: a readable picture holds plenty of it.
        size_t glyph = 0;
        for (size_t i = 0; i < px.size(); i += 3)
            if (px[i] == 92 && px[i + 1] == 201 && px[i + 2] == 255) ++glyph;
        EXPECT_GT(glyph, 300u);
        // The red value of the top-left pixel has to be exactly 11 or at least 40; 12 to 39 would
        // fail.
        EXPECT_EQ(px[0] == 11 || px[0] >= 40, true);
    }
}

TEST(ImageCaptcha, PythonZlibReadsIt) {
    bot_test::ScratchDir dir;
    auto c = captcha::image_captcha();
    auto file = dir.path() / "captcha.png";
    if (const char* keep = std::getenv("VOZUDIDA_KEEP_CAPTCHA")) std::ofstream(keep, std::ios::binary) << c.png;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it.
    std::ofstream(file, std::ios::binary) << c.png;
    // An independent decoder: Python's zlib over the IDAT stream, checking the IHDR and row sizes.
    std::string script = "import struct,zlib,sys\n"
                         "d=open(sys.argv[1],'rb').read()\n"
                         "assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
                         "p=8;idat=b'';ihdr=None\n"
                         "while p<len(d):\n"
                         " n,t=struct.unpack('>I4s',d[p:p+8]);b=d[p+8:p+8+n];p+=12+n\n"
                         " if t==b'IHDR': ihdr=struct.unpack('>IIBBBBB',b)\n"
                         " if t==b'IDAT': idat+=b\n"
                         "w,h,depth,ctype=ihdr[:4]\n"
                         "raw=zlib.decompress(idat)\n"
                         "assert (w,h,depth,ctype)==(260,90,8,2),ihdr\n"
                         "assert len(raw)==h*(1+w*3)\n"
                         "print('ok')\n";
    // The script's last check counts one filter byte plus 260 * 3 colour bytes a row: 90 * 781 =
    // 70290 bytes after decompression.
    std::ofstream(dir.path() / "check.py") << script;
    std::string cmd = "python3 '" + (dir.path() / "check.py").string() + "' '" + file.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    // Output is read before pclose, which ends the stream and returns the exit status. A failed
    // Python assert prints to stderr, so it shows here as a non-zero status and empty output.
    int rc = pclose(p);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf, n), "ok\n");
}
