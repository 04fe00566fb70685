// The program: command line, start-up failures, banner and serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "kelvarin_explorer/entry.hpp"
#include "support/fixture.hpp"
#include "support/temp_dir.hpp"

namespace ex = kelvarin_explorer;
using namespace explorer_test;

TEST(Args, defaults_flags_and_bad_values) {
    auto d = ex::parse_args({"prog"});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->home, ".kelvarin-network");
    EXPECT_EQ(d->host, "127.0.0.1");
    EXPECT_EQ(d->port, 8770);
    EXPECT_FALSE(d->index.has_value());
    EXPECT_EQ(d->ui_dir, "kelvarin/ui");
    EXPECT_EQ(d->refresh_interval, 2.0);
    // A port that is not wholly a number, or lies outside the range, is no error but falls back to
    // the default: "80x" fails for its tail, "70000" because ports end at 65535. A leading plus is
    // accepted only with digits after it.
    for (const char* bad : {"80x", "-1", "70000", "", "+"}) EXPECT_EQ(ex::parse_args({"p", "--port", bad})->port, 8770) << bad;
    EXPECT_EQ(ex::parse_args({"p", "--port", "+8080"})->port, 8080);
    // The bad second value resets the port to the default; it does not leave the earlier 9000
    // standing.
    EXPECT_EQ(ex::parse_args({"p", "--port", "9000", "--port", "x"})->port, 8770);
    // Stray words and unknown flags are skipped, and the last of a repeated flag counts, so home
    // ends as "b".
    auto many = ex::parse_args({"p", "stray", "--home", "a", "--verbose", "--home", "b", "--refresh-interval", "abc"});
    EXPECT_EQ(many->home, "b");
    EXPECT_EQ(many->refresh_interval, 2.0);
    // A flag with no value after it is the one case here where parsing itself fails.
    EXPECT_FALSE(ex::parse_args({"p", "--home"}).has_value());
    // The pause has a floor of 0.2 seconds, which also catches negative values and NaN, so the
    // refresh loop cannot spin. Infinity is cut to the upper bound, and 3.5 lies between the two
    // and passes unchanged.
    EXPECT_EQ(ex::refresh_pause(0), 0.2);
    EXPECT_EQ(ex::refresh_pause(-5), 0.2);
    EXPECT_EQ(ex::refresh_pause(std::nan("")), 0.2);
    EXPECT_EQ(ex::refresh_pause(INFINITY), ex::kMaxRefresh);
    EXPECT_EQ(ex::refresh_pause(3.5), 3.5);
}

namespace {
// Owns a child process and the read end of its output pipe. The destructor kills and reaps the
// child, so a test that stops at a failed assertion leaves no server running.
struct Proc {
    pid_t pid = -1;
    int out = -1;
    ~Proc() {
        // The guard matters: kill with -1 or 0 would signal many processes instead of one child.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};
// Starts the program with its standard output and error joined in one pipe, whose read end goes to
// p. It returns void because ASSERT_EQ needs that.
void spawn(Proc& p, const std::vector<std::string>& args) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string prog = KELVARIN_EXPLORER_PROGRAM;
    // argv holds pointers into these strings, so both the copy and prog must stay alive and
    // unchanged until execv.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.push_back(prog.data());
    for (auto& a : copy) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execv(prog.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // With the parent's write end closed, a reader sees end of file once the child has exited.
    p.out = fds[0];
}
// Blocks until each write end of the pipe is closed, so call it on a child that has ended; a
// running server would hold it forever.
std::string read_all(int fd) {
    std::string all;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    return all;
}
}  // namespace

TEST(Program, missing_home_without_index_stops_at_start_up) {
    kelvarin_fixture::TempDir tmp;
    Proc p;
    spawn(p, {"--home", (tmp / "absent").string(), "--port", "0"});
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    // The child is already reaped, so its number may be reused; clearing it keeps the destructor
    // from signalling a stranger.
    p.pid = -1;
    // A failed execv would also give a non-zero status (127), so the check of the message below is
    // what shows that the program itself refused.
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_all(p.out).rfind("open explorer index: ", 0), 0u);
}

TEST(Program, serves_a_node_directory_on_loopback) {
    kelvarin_fixture::TempDir tmp;
    NodeDir node(tmp / "home");
    node.add_blocks(4);
    std::filesystem::create_directories(tmp / "ui" / "explorer");
    std::ofstream(tmp / "ui" / "explorer" / "index.html") << "<html>explorer</html>";
    // A free port: bind one, release it, hand it to the program.
    uint16_t port;
    {
        auto probe = kelvarin_ui::httpx::Server::bind("127.0.0.1", 0);
        ASSERT_TRUE(probe.has_value());
        port = probe->local_port();
    }
    Proc p;
    spawn(p, {"--home", (tmp / "home").string(), "--port", std::to_string(port), "--ui-dir", (tmp / "ui").string(),
              "--refresh-interval", "0.2"});
    HttpReply health;
    // Status 0 stands for no answer yet. The loop stops at the first reply, or after 100 tries of
    // 50 ms each plus request time.
    for (int i = 0; i < 100 && health.status == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        health = http_get(port, "/api/health");
    }
    ASSERT_EQ(health.status, 200);
    // The first reply must already show height 4, so the index has to be filled before the program
    // answers.
    EXPECT_NE(health.body.find("\"indexed_height\":4,\"snapshot_loaded\":true"), std::string::npos) << health.body;
    EXPECT_EQ(http_get(port, "/").body, "<html>explorer</html>");
    auto about = http_get(port, "/about");
    EXPECT_EQ(about.status, 200);
    EXPECT_NE(about.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    // The refresh thread picks up new blocks.
    node.add_blocks(2);
    std::string stats;
    // Four blocks plus two make height 6. The comma in the pattern keeps 60 or 61 from matching.
    for (int i = 0; i < 100; ++i) {
        stats = http_get(port, "/api/stats").body;
        if (stats.find("\"height\":6,") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(stats.find("\"height\":6,"), std::string::npos) << stats;
    // No --index was given, so the index file is expected inside the home directory.
    EXPECT_TRUE(std::filesystem::exists(tmp / "home" / "explorer-index.sqlite3"));
}

// With every node store of a network home unreadable, health names the failure and the about page
// says its figures may be stale, within two refresh passes; repairing the stores clears both.
TEST(Program, a_failing_refresh_is_reported_until_a_pass_succeeds) {
    kelvarin_fixture::TempDir tmp;
    NodeDir n0(tmp / "home" / "node0"), n1(tmp / "home" / "node1");
    n0.add_blocks(4);
    n1.add_blocks(4);
    uint16_t port;
    {
        auto probe = kelvarin_ui::httpx::Server::bind("127.0.0.1", 0);
        ASSERT_TRUE(probe.has_value());
        port = probe->local_port();
    }
    Proc p;
    spawn(p, {"--home", (tmp / "home").string(), "--port", std::to_string(port), "--index",
              (tmp / "index.sqlite3").string(), "--refresh-interval", "0.5"});
    // Polls health until the wanted text appears or 20 seconds pass, and returns the last body
    // with the seconds waited. On a timeout the body lacks the text, so the caller's own check
    // fails and prints it.
    auto wait_health = [&](const std::string& wanted) {
        const auto start = std::chrono::steady_clock::now();
        std::string body;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            body = http_get(port, "/api/health").body;
            if (body.find(wanted) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::make_pair(body, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    auto [healthy, t0] = wait_health("\"indexed_height\":4,");
    ASSERT_NE(healthy.find("\"last_error\":null"), std::string::npos) << healthy;
    EXPECT_EQ(http_get(port, "/about").body.find("may be stale"), std::string::npos);

    std::map<std::filesystem::path, std::string> saved;
    for (const auto& dir : {n0.dir(), n1.dir()})
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            // The bytes must be read before the same path is opened with trunc, which empties the
            // file. Both node directories are overwritten, whatever their files are called, so no
            // node is left to read from.
            std::ifstream in(entry.path(), std::ios::binary);
            saved[entry.path()] = std::string(std::istreambuf_iterator<char>(in), {});
            std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
        }
    // The opening quote after the colon matches an error text but not null.
    auto [failing, t1] = wait_health("\"last_error\":\"");
    // Matching only the first digit tells a recorded time from null without fixing its value.
    EXPECT_NE(failing.find("\"last_error_at\":1"), std::string::npos) << failing;
    // With a pause of 0.5 seconds the limit comes to 4 seconds.
    EXPECT_LT(t1, 2 * 0.5 + 3.0) << failing;  // two passes, plus slack for a loaded machine
    std::printf("last_error set %.2f s after the stores were corrupted: %s\n", t1, failing.c_str());
    EXPECT_NE(http_get(port, "/about").body.find("may be stale"), std::string::npos);

    // The saved bytes go back under the same paths, and the running program has to recover by
    // itself, without a restart.
    for (const auto& [path, bytes] : saved) std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto [repaired, t2] = wait_health("\"last_error\":null");
    EXPECT_NE(repaired.find("\"last_error\":null,"), std::string::npos) << repaired;
    EXPECT_NE(repaired.find("\"last_error_at\":null"), std::string::npos) << repaired;
    EXPECT_EQ(http_get(port, "/about").body.find("may be stale"), std::string::npos);
}
