#pragma once
// Read API reports that need no chain data: gossip plane status, execution policy, readiness.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_dashboard/dashboard.hpp"

namespace kelvarin_dashboard {

// The status object when the plane's file cannot be used: the plane is off, `source` "none".
Value p2p_default_status();
// home/p2p_status.json checked member by member; any refused member gives the default.
Value p2p_status(const std::filesystem::path& home);

// The compact-signature plan; its `policy_hash` is the digest of its other members.
Json compact_proof_plan(bool strict);
// GET /api/auto; "ValueError" when KELVARIN_EXEC_WORKERS or KELVARIN_EXEC_BACKEND is out of range.
DResult<Value> auto_report();

// The implementation language's tools looked up for the readiness report.
inline constexpr std::string_view kCompilerProgram = "c++";
inline constexpr std::string_view kBuildToolProgram = "cmake";
// An executable regular file of that name on PATH (an empty entry is the working directory).
bool which(std::string_view program);
// `python3`'s version, probed once per process; nothing when it cannot be run.
std::optional<std::string> python_version();
Value readiness_report();

}  // namespace kelvarin_dashboard
