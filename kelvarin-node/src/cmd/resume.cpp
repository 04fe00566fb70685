// `resume`: re-posts the journalled block of an unfinished commit or, when there is none,
// finalises the block an interrupted send left journalled before its votes.
#include <filesystem>

#include "kelvarin_node/commands.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"

namespace kelvarin_node {

int cmd_resume(const Flags& options) {
    auto c = coordinator::Coordinator::open(Args{{}, options}.home());
    if (!c) {
        print_error(c.error().message);
        return 1;
    }
    std::error_code ec;
    const bool pending = std::filesystem::exists(std::filesystem::status(c->home / coordinator::PENDING_FILE, ec));
    if (!pending) {
        auto completed = c->complete_journalled_proposal();
        if (!completed) {
            print_error(completed.error().message);
            return 1;
        }
        if (*completed) {
            print_json(**completed);
            return 0;
        }
    }
    auto report = c->resume_with(std::nullopt, [] {});
    if (!report) {
        print_error(report.error().message);
        return 1;
    }
    print_json(*report);
    return 0;  // dropping the coordinator waits for answers still outstanding
}

}  // namespace kelvarin_node
