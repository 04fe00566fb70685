#pragma once
// The modes: each reads its request, calls the chain library and returns its result or the
// failure to report.
#include "kelvarin_core_cli/cli.hpp"

namespace kelvarin_core_cli::modes {

inline constexpr std::string_view E_BAD_SIGN_HEX = "bad hex in sign input";
inline constexpr std::string_view E_BAD_SLH_HEX = "bad hex in slh-keygen input";
inline constexpr std::string_view E_SLH_SEED_LENGTH = "slh-keygen seeds must be 16 bytes each";
// The chain library handed back a key that is not an SLH-DSA-SHA2-128s public key.
inline constexpr std::string_view E_SLH_KEYGEN = "slh-keygen: key generation failed";
inline constexpr std::string_view E_BENCH_BLOCK = "bench-spec block failed";
inline constexpr std::string_view E_HOME_NEEDS_PATH = "--home needs a path";
inline constexpr std::string_view E_CHAIN_NEEDS_PATH = "--chain needs a path";
inline constexpr std::string_view E_TAVRO_CALL_FIELDS = "tavro-call: invalid request fields";

inline constexpr std::string_view OPT_HOME = "--home";
inline constexpr std::string_view OPT_CHAIN = "--chain";

using Mode = Result<Json> (*)(const Args& args);

Result<Json> sign(const Args& args);
Result<Json> sigcheck(const Args& args);
Result<Json> slh_keygen(const Args& args);
Result<Json> genesis(const Args& args);
Result<Json> propose(const Args& args);
Result<Json> commit(const Args& args);
Result<Json> replay_txs(const Args& args);
Result<Json> bench_spec(const Args& args);
Result<Json> verify_chain(const Args& args);
Result<Json> tavro_call(const Args& args);
Result<Json> tavro_verify(const Args& args);

}  // namespace kelvarin_core_cli::modes
