// Real processes against one store file: a writer killed at random moments, and a reader loading
// while a writer appends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "kelvarin_core/store.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace st = kelvarin_core::store;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_fixture::TempDir;

namespace {

constexpr const char* WRITER = KELVARIN_BINARY_DIR "/kelvarin-core/kelvarin-store-writer";
constexpr int ACCOUNTS = 200;
constexpr int CHANGES = 5;  // the writer's changes per block

// The writer process with its standard output on a pipe.
struct Writer {
    pid_t pid = -1;
    int out = -1;

    Writer(const std::filesystem::path& dir, long blocks) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string dir_arg = dir.string(), blocks_arg = std::to_string(blocks),
                          accounts_arg = std::to_string(ACCOUNTS);
        char* argv[] = {const_cast<char*>(WRITER), const_cast<char*>(dir_arg.c_str()),
                        const_cast<char*>(blocks_arg.c_str()), const_cast<char*>(accounts_arg.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid, WRITER, &actions, nullptr, argv, environ), 0) << WRITER;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = fds[0];
    }
    ~Writer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait();
        }
        if (out >= 0) ::close(out);
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    // True once the writer has ended; it must have ended well.
    bool exited() {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed, status " << status;
        return true;
    }
    // The last height the writer reported as committed (0 when none); reads until end of output.
    long last_reported() {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        long last = 0;
        size_t end = text.rfind('\n');
        if (end != std::string::npos) {
            size_t start = text.rfind('\n', end - 1);
            last = std::stol(text.substr(start == std::string::npos ? 0 : start + 1, end));
        }
        return last;
    }
};

void seed(const std::filesystem::path& dir) {
    Writer w(dir, 0);
    int status = w.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

TEST(StoreCrash, killed_writer_always_leaves_a_whole_chain) {
    TempDir dir;
    seed(dir.path());
    std::random_device rd;
    const unsigned seed_value = rd();
    std::mt19937 rng(seed_value);
    // The kill moment is random up to a bound that grows while kills land before any commit, so a
    // slow start (a loaded or sanitizer-slowed machine) still reaches new heights; early kills stay.
    int max_delay_us = 40'000;

    Json expected = kelvarin_fixture::make_chain(ACCOUNTS);
    long reported = 0;
    std::set<long> heights_seen;
    // At least 30 kills; more rounds while the writer has covered too few heights, bounded so the
    // test ends.
    for (int round = 0; round < 30 || (heights_seen.size() <= 10 && round < 150); ++round) {
        {
            Writer w(dir.path(), 1'000'000);
            std::uniform_int_distribution<int> delay_us(2'000, max_delay_us);
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
            ::kill(w.pid, SIGKILL);
            w.wait();
            reported = std::max(reported, w.last_reported());
        }
        auto store = st::NodeStore::open(dir / "chain.kv.sqlite3");
        ASSERT_TRUE(store.has_value()) << store.error().message;
        auto loaded = st::load_kv_conn(store->connection());
        ASSERT_TRUE(loaded.has_value()) << "seed " << seed_value << " round " << round << ": "
                                        << loaded.error().message;
        const long height = long(loaded->get("blocks")->as_list()->size());
        // Every reported commit survived, and at most one more commit was not yet reported.
        ASSERT_GE(height, reported) << "seed " << seed_value;
        ASSERT_LE(height, reported + 1) << "seed " << seed_value;
        reported = height;
        if (heights_seen.insert(height).second) max_delay_us = std::max(max_delay_us / 2, 40'000);
        else max_delay_us = std::min(max_delay_us * 2, 640'000);
        while (long(expected.get("blocks")->as_list()->size()) < height) kelvarin_fixture::extend(expected, CHANGES);
        ASSERT_EQ(*loaded, expected) << "seed " << seed_value << " round " << round;
    }
    EXPECT_GT(heights_seen.size(), 10u) << "the writer made too little progress to test anything";
}

TEST(StoreCrash, reader_sees_a_whole_chain_or_a_clean_check_message) {
    TempDir dir;
    seed(dir.path());
    // A load runs its queries one by one, so it may see rows of two commits and refuse them.
    const std::set<std::string> clean = {
        "scalar state row without scalar field kind",
        "map state rows without map field kind",
        "scalar field kind without a stored value",
        "non-sequential block heights in store",
        "block parent linkage broken in store",
        "stored tip state root mismatch (block table)",
        "reconstructed state does not match tip state root",
    };
    constexpr long BLOCKS = 300;
    Writer w(dir.path(), BLOCKS);
    std::map<std::string, int> failures;
    int loads = 0;
    long last_height = 0;
    bool done = false;
    while (!done) {
        done = w.exited();
        auto loaded = st::load_chain_dir(dir.path());
        ++loads;
        if (loaded) {
            const long height = long(loaded->get("blocks")->as_list()->size());
            EXPECT_GE(height, last_height);
            last_height = height;
        } else {
            ++failures[loaded.error().message];
        }
    }
    for (const auto& [message, count] : failures) {
        EXPECT_TRUE(clean.contains(message)) << count << " x " << message;
    }
    EXPECT_EQ(last_height, BLOCKS);
    EXPECT_GT(loads - int(failures.size()), 0);
    RecordProperty("loads", loads);
}
