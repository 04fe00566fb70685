// The compiler's program verifier against the chain's: the same walk, but the compiler's own texts
// where the two differ. Each case shows both verdicts, so a change to either side is seen here.
#include "support/tavro_checker_cases.hpp"
#include "verify.hpp"

namespace {

using namespace tavro_fixture;
using kelvarin_core::tavro::Dialect;

std::string compiler_verdict(const Json& program) {
    auto r = tavro_compiler::verify::verify_program(program);
    return r ? std::string("ok") : r.error().message;
}

struct DialectCase {
    const char* what;
    const char* code;  // one function `f`; "@A" stands for a valid address
    const char* compiler;
    const char* chain;
    int version = 3;
    const char* visibility = "public";
    const char* mode = "write";
    const char* return_type = nullptr;
};

constexpr const char* FORBIDDEN = "forbidden or malformed opcode";
constexpr const char* MALFORMED = "malformed instruction";

void expect_cases(const std::vector<DialectCase>& cases) {
    for (const DialectCase& c : cases) {
        const Json rt = c.return_type ? Json(c.return_type) : Json();
        const Json program = one_function(c.version, expand(c.code), c.visibility, c.mode, rt);
        EXPECT_EQ(compiler_verdict(program), c.compiler) << c.what;
        EXPECT_EQ(verdict(program), c.chain) << c.what;
    }
}

TEST(CompilerVerifier, OpcodeDispatch) {
    expect_cases({
        {"unknown opcode", R"([["JUMP",3]])", MALFORMED, FORBIDDEN},
        {"ADD with an operand", R"([["PUSH_UINT",1],["PUSH_UINT",2],["ADD",1]])", MALFORMED, FORBIDDEN},
        {"PUSH_UINT without operand", R"([["PUSH_UINT"]])", MALFORMED, FORBIDDEN},
        {"PUSH_UINT with two operands", R"([["PUSH_UINT",1,2]])", MALFORMED, FORBIDDEN},
        {"PUSH_ of an unknown kind", R"([["PUSH_TEXT","x"]])", "bad PUSH instruction", "bad PUSH instruction"},
        {"INVOKE under version 2", R"([["INVOKE",@A,"g",[]]])", MALFORMED, FORBIDDEN, 2},
        {"TAKE_RESOURCE under version 2", R"([["PUSH_UINT",1],["TAKE_RESOURCE","vault","r"]])", MALFORMED,
         FORBIDDEN, 2},
        {"MOVE_RESOURCE under version 2", R"([["PUSH_UINT",1],["MOVE_RESOURCE","vault","reserve"]])", "ok", "ok", 2},
        {"LOAD_BORROWED_BALANCE without operand", R"([["LOAD_BORROWED_BALANCE"]])", FORBIDDEN, FORBIDDEN},
        {"LOAD_BORROWED_BALANCE under version 2", R"([["LOAD_BORROWED_BALANCE","r"]])", FORBIDDEN, FORBIDDEN, 2},
        {"LOAD_RESOURCE_BALANCE with two operands", R"([["LOAD_RESOURCE_BALANCE","vault","x"]])", FORBIDDEN,
         FORBIDDEN},
        {"unknown opcode of 21 characters", R"([["LOAD_RESERVED_BALANCE","vault"]])", FORBIDDEN, FORBIDDEN},
        {"21 characters in 22 bytes", R"([["LOAD_RESOURCE_BALANCÉ","vault"]])", FORBIDDEN, FORBIDDEN},
        {"20 characters in 21 bytes", R"([["LOAD_RESOURCE_BALANÉ","vault"]])", MALFORMED, FORBIDDEN},
        {"statement in a short-circuit block, any operands",
         R"([["PUSH_BOOL",true],["SC_AND",[["REQUIRE",1,2]]],["REQUIRE"]])",
         "statement forbidden in short-circuit expression", "statement forbidden in short-circuit expression"},
    });
}

TEST(CompilerVerifier, ResourcesAndBorrows) {
    constexpr const char* REF = "borrowed balance requires a live resource slot and active borrow";
    constexpr const char* LIVE = "borrowed balance requires a live resource slot";
    constexpr const char* BORROW = "invalid or conflicting bytecode borrow";
    expect_cases({
        {"public resource send", R"([["PUSH_UINT",1],["SEND_RESOURCE","vault",@A,"pay"]])",
         "cross-contract resource send requires an owner-only function", "resource send requires owner-only function"},
        {"owner resource send", R"([["PUSH_UINT",1],["SEND_RESOURCE","vault",@A,"pay"]])", "ok", "ok", 3, "owner"},
        {"send while a resource is held",
         R"([["PUSH_UINT",5],["TAKE_RESOURCE","vault","r"],["PUSH_UINT",1],["SEND_RESOURCE","vault",@A,"pay"],)"
         R"(["PUT_RESOURCE","r","vault"]])",
         "invalid cross-contract resource send", "invalid cross-contract resource send", 3, "owner"},
        {"READ_LOCAL_REF without a borrow",
         R"([["PUSH_UINT",5],["TAKE_RESOURCE","vault","r"],["READ_LOCAL_REF","r"],["STORE_LOCAL","x"],)"
         R"(["PUT_RESOURCE","r","vault"]])",
         REF, LIVE},
        {"READ_LOCAL_REF of a non-text", R"([["READ_LOCAL_REF",7],["STORE_LOCAL","x"]])", REF, "invalid borrow slot"},
        {"READ_LOCAL_REF in a shared borrow",
         R"([["PUSH_UINT",5],["TAKE_RESOURCE","vault","r"],)"
         R"(["BORROW_LOCAL",[["READ_LOCAL_REF","r"],["STORE_LOCAL","x"]],"r","shared"],["PUT_RESOURCE","r","vault"]])",
         "ok", "ok"},
        {"LOAD_BORROWED_BALANCE of a non-text", R"([["LOAD_BORROWED_BALANCE",7],["STORE_LOCAL","x"]])", LIVE,
         "invalid borrow slot"},
        {"BORROW_LOCAL of a non-text local",
         R"([["PUSH_UINT",5],["TAKE_RESOURCE","vault","r"],["BORROW_LOCAL",[],7,"shared"],["PUT_RESOURCE","r","vault"]])",
         BORROW, "invalid bytecode borrow slot"},
        {"BORROW_LOCAL with a non-text mode",
         R"([["PUSH_UINT",5],["TAKE_RESOURCE","vault","r"],["BORROW_LOCAL",[],"r",1],["PUT_RESOURCE","r","vault"]])",
         BORROW, "invalid bytecode borrow mode"},
        {"shared borrow inside an exclusive one",
         R"([["PUSH_UINT",5],["TAKE_RESOURCE","vault","r"],)"
         R"(["BORROW_LOCAL",[["BORROW_LOCAL",[],"r","shared"]],"r","exclusive"],["PUT_RESOURCE","r","vault"]])",
         BORROW, BORROW},
        {"put back inside its own borrow",
         R"([["PUSH_UINT",5],["TAKE_RESOURCE","vault","r"],["BORROW_LOCAL",[["PUT_RESOURCE","r","vault"]],"r","shared"]])",
         "cannot consume resource during bytecode borrow", "cannot consume resource during bytecode borrow"},
        {"resource branch result still borrowed",
         R"([["PUSH_UINT",5],["TAKE_RESOURCE","vault","r"],)"
         R"(["BORROW_LOCAL",[["PUSH_BOOL",true],["IF_RESULT",[],[],["out","resource","r","r"]]],"r","shared"],)"
         R"(["PUT_RESOURCE","r","vault"]])",
         "cannot export resource during bytecode borrow", "invalid or consumed branch result"},
        {"resource branch result already consumed",
         R"([["PUSH_UINT",5],["TAKE_RESOURCE","vault","r"],["PUT_RESOURCE","r","vault"],)"
         R"(["PUSH_BOOL",true],["IF_RESULT",[],[],["out","resource","r","r"]]])",
         "invalid or consumed branch result", "invalid or consumed branch result"},
        {"MOVE_RESOURCE of a non-text field, no quantity", R"([["MOVE_RESOURCE",1,"vault"]])",
         "invalid resource move quantity or effect", "invalid linear resource move"},
        {"MOVE_RESOURCE of a non-text field", R"([["PUSH_UINT",1],["MOVE_RESOURCE",1,"vault"]])",
         "invalid linear resource move", "invalid linear resource move"},
    });
}

TEST(CompilerVerifier, StatementsAndBranches) {
    constexpr const char* DUPLICATE = "duplicate/malformed invoke arguments";
    expect_cases({
        // The compiler keeps the function's return type inside the branches of IF_RESULT.
        {"return inside a branch of IF_RESULT",
         R"([["PUSH_BOOL",true],)"
         R"(["IF_RESULT",[["PUSH_UINT",1],["STORE_LOCAL","t"],["PUSH_UINT",9],["RETURN"]],)"
         R"([["PUSH_UINT",2],["STORE_LOCAL","e"]],["out","u64","t","e"]],["LOAD_LOCAL","out"],["RETURN"]])",
         "ok", "invalid return type", 2, "public", "view", "u64"},
        {"return of the wrong type inside a branch",
         R"([["PUSH_BOOL",true],)"
         R"(["IF_RESULT",[["PUSH_UINT",1],["STORE_LOCAL","t"],["PUSH_BOOL",true],["RETURN"]],)"
         R"([["PUSH_UINT",2],["STORE_LOCAL","e"]],["out","u64","t","e"]],["LOAD_LOCAL","out"],["RETURN"]])",
         "invalid return type", "invalid return type", 2, "public", "view", "u64"},
        {"UPDATE_LOCAL on an empty stack", R"([["PUSH_UINT",1],["STORE_LOCAL","x"],["UPDATE_LOCAL","x"]])",
         "invalid scalar local update", "stack underflow", 2},
        {"UPDATE_LOCAL in a version 1 function", R"([["PUSH_UINT",1],["STORE_LOCAL","x"],["PUSH_UINT",2],)"
                                                 R"(["UPDATE_LOCAL","x"]])",
         "ok", "ok", 1},
        {"STORE_STATE to a non-text field", R"([["PUSH_UINT",1],["STORE_STATE",5]])", "state assignment type mismatch",
         "invalid local declaration", 2},
        {"STORE_STATE on an empty stack", R"([["STORE_STATE",5]])", "stack underflow", "stack underflow", 2},
        {"INVOKE with a malformed argument entry", R"([["INVOKE",@A,"g",[["a"]]]])", DUPLICATE,
         "invalid contract invocation"},
        {"INVOKE with an argument that is not a list", R"([["INVOKE",@A,"g",[5]]])", DUPLICATE,
         "invalid contract invocation"},
        {"INVOKE with a duplicate argument",
         R"([["LOAD_ARG","n"],["LOAD_ARG","n"],["INVOKE",@A,"g",[["a","u64"],["a","u64"]]]])", DUPLICATE, DUPLICATE},
        {"INVOKE with nine arguments",
         R"([["INVOKE",@A,"g",[["a","u64"],["b","u64"],["c","u64"],["d","u64"],["e","u64"],["f","u64"],)"
         R"(["g","u64"],["h","u64"],["i","u64"]]]])",
         "invalid contract invocation", "invalid contract invocation"},
        {"INVOKE with a resource argument", R"([["INVOKE",@A,"g",[["a","resource"]]]])", "malformed invoke argument",
         "malformed invoke argument"},
        {"EMIT in a version 1 function", R"([["LOAD_ARG","n"],["LOAD_ARG","to"],["EMIT","Paid",2]])",
         "invalid event emission", "invalid event emission", 1},
    });
}

TEST(CompilerVerifier, Invariants) {
    struct InvariantCase {
        const char* what;
        const char* code;
        const char* compiler;
        const char* chain;
    };
    constexpr const char* CONTEXT = "invariant cannot depend on execution context";
    constexpr const char* BRANCH = "branch result is unsupported in invariants";
    const InvariantCase cases[] = {
        {"IF_RESULT",
         R"([["PUSH_BOOL",true],["IF_RESULT",[["PUSH_UINT",1],["STORE_LOCAL","a"]],)"
         R"([["PUSH_UINT",2],["STORE_LOCAL","b"]],["c","u64","a","b"]]])",
         BRANCH, CONTEXT},
        // The compiler looks for IF_RESULT before it checks the code's types.
        {"ill-typed IF_RESULT", R"([["IF_RESULT",[],[],["c","u64","a","b"]]])", BRANCH, "bad IF condition"},
        {"IF_RESULT in a nested block",
         R"([["PUSH_BOOL",true],["IF",[["PUSH_BOOL",true],["IF_RESULT",[["PUSH_UINT",1],["STORE_LOCAL","a"]],)"
         R"([["PUSH_UINT",2],["STORE_LOCAL","b"]],["c","u64","a","b"]]],[]]])",
         BRANCH, CONTEXT},
        {"LOAD_CTX", R"([["LOAD_CTX","caller"],["STORE_LOCAL","c"]])", CONTEXT, CONTEXT},
        {"state write", R"([["PUSH_UINT",1],["STORE_STATE","count"]])", "view cannot write state",
         "view cannot write state"},
        {"state read", R"([["LOAD_STATE","count"],["PUSH_UINT",10],["LE"],["REQUIRE"]])", "ok", "ok"},
    };
    for (const InvariantCase& c : cases) {
        Json p = program_shell(3);
        p.set("invariants", Json(kelvarin_core::json::List{parse(c.code)}));
        add_function(p, "f", function_shell(3, Json::list()));
        const Json program = seal(std::move(p));
        EXPECT_EQ(compiler_verdict(program), c.compiler) << c.what;
        EXPECT_EQ(verdict(program), c.chain) << c.what;
    }
}

// Faults that only a direct call of the checker can show: through the program verifier the
// instruction count refuses these blocks first.
TEST(CompilerVerifier, BlockOperandsAreLookedAtFirst) {
    struct Case {
        CheckCase check;
        const char* chain;
    };
    const Case cases[] = {
        {{"IF with an else that is not a block", R"([["PUSH_BOOL",true],["IF",[["JUMP"]],5]])",
          "invalid code block"},
         FORBIDDEN},
        {{"BORROW_LOCAL body that is not a block", R"([["BORROW_LOCAL",5,7,"shared"]])", "invalid code block"},
         "invalid bytecode borrow slot"},
        {{"UPDATE_LOCAL under version 1", R"([["PUSH_UINT",1],["STORE_LOCAL","x"],["PUSH_UINT",2],["UPDATE_LOCAL","x"]])",
          MALFORMED, 1},
         "ok"},
        {{"IF_RESULT with a then block that is not a block", R"([["PUSH_BOOL",true],["IF_RESULT",5,[],["c","u64","a","b"]]])",
          "invalid code block"},
         "invalid code block"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_verdict(c.check, Dialect::Compiler), c.check.expected) << c.check.what;
        EXPECT_EQ(check_verdict(c.check), c.chain) << c.check.what;
    }
}

}  // namespace
