#pragma once
// The static verifier of compiled contract programs and the small predicates it shares with the
// bytecode checker, the invariant check and the ledger.
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_core/tavro/check_code.hpp"
#include "kelvarin_core/tavro_address.hpp"

namespace kelvarin_core::tavro {

// Canonical text budget of a whole program document.
inline constexpr size_t MAX_PROGRAM_BYTES = 32768;
// The signature algorithm that version 4 and 5 programs demand of their deployer and callers.
inline constexpr std::string_view PQ_ALGORITHM = "ML-DSA-65";

// Decides, without running anything, whether a program document may be deployed or called: its
// shape for its version, its declarations, every code block, each effect manifest and the code
// hash. Pure; stops at the first failed check with that check's message. The node always uses the
// chain dialect; the compiler checks its own output under Dialect::Compiler.
Result<void> verify_program(const json::Json& program, Dialect dialect = Dialect::Chain);

// verify_program in the chain dialect, decided once per distinct program: the verdict is kept by
// the SHA3-256 of the program's canonical text (which covers its code hash) and shared by every
// deployment, call, proposal, commit and replay of the process. Same result as verify_program.
Result<void> verify_program_once(const json::Json& program);

// 1 to 64 ASCII letters, digits or "_", not starting with a digit, and not a reserved word.
bool identifier(const json::Json& value);
bool identifier(std::string_view text);
// Texts convert to both forms above; these pick the text rule.
inline bool identifier(const std::string& text) { return identifier(std::string_view(text)); }
inline bool identifier(const char* text) { return identifier(std::string_view(text)); }
// Whether a value is of a value type: "u64" and "resource" take integers 0 .. 2^64 - 1, "bool" a
// boolean, "address" an address text; any other type name types nothing.
bool typed(const json::Json& value, std::string_view type);
// The integer `version` of an object, else 0.
json::i128 program_version(const json::Json& program);
// "ML-DSA-65" for an object of version 4 or 5; nothing otherwise.
std::optional<std::string> required_algorithm(const json::Json& program);

}  // namespace kelvarin_core::tavro
