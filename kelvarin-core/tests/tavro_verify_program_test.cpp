// The program verifier: document shape per version, declarations, manifests and the code hash.
#include <functional>

#include "support/tavro_programs.hpp"

namespace {

using namespace tavro_fixture;
namespace tavro = kelvarin_core::tavro;

// A valid program of the version with a public write function, a view function with a return
// and an owner function that moves resources.
Json valid_program(int version) {
    Json p = program_shell(version);
    add_function(p, "bump",
                 function_shell(version, parse(R"([["LOAD_STATE","count"],["LOAD_ARG","n"],["ADD"],
                     ["STORE_STATE","count"]])"),
                                "public", "write", Json(), parse(R"({"n":"u64"})")));
    if (version >= 2) {
        add_function(p, "peek", function_shell(version, parse(R"([["LOAD_STATE","count"],["RETURN"]])"), "public",
                                               "view", Json("u64")));
        p.set("invariants", parse(R"([[["LOAD_STATE","count"],["PUSH_UINT",0],["GE"],["REQUIRE"]]])"));
    }
    add_function(p, "sweep",
                 function_shell(version, parse(R"([["PUSH_UINT",5],["MOVE_RESOURCE","vault","reserve"]])"),
                                "owner"));
    return seal(std::move(p));
}

TEST(VerifyProgram, ValidProgramOfEveryVersionPasses) {
    for (int v = 1; v <= 5; ++v) EXPECT_EQ(verdict(valid_program(v)), "ok") << "version " << v;
}

struct Mutation {
    const char* what;
    int version;
    std::function<void(Json&)> change;
    const char* expected;
    bool rehash = true;  // most cases keep the hash right so that only the change is judged
    const char* compiler = nullptr;  // the compiler dialect's text where it differs from the chain's
};

Json& fn(Json& p, std::string_view name) { return *p.get_mut("functions")->get_mut(name); }
Json& state(Json& p) { return *p.get_mut("state"); }
void erase(Json& p, std::string_view key) { p.as_object_mut()->erase(std::string(key)); }

Json many_fields(size_t n, std::string_view prefix, const Json& value) {
    Json o = Json::object();
    for (size_t i = 0; i < n; ++i) o.set(std::string(prefix) + std::to_string(i), value);
    return o;
}

TEST(VerifyProgram, RefusalsInStepOrder) {
    const Json u64_field = parse(R"({"type":"u64","initial":0})");
    const Mutation cases[] = {
        {"not an object", 3, [](Json& p) { p = Json::list(); }, "malformed program", false},
        {"version missing", 3, [](Json& p) { erase(p, "version"); }, "malformed program"},
        {"version as text", 3, [](Json& p) { p.set("version", "3"); }, "malformed program"},
        {"version 0", 3, [](Json& p) { p.set("version", 0); }, "malformed program"},
        {"version 6", 3, [](Json& p) { p.set("version", 6); }, "malformed program"},
        {"v2 with signatures", 2, [](Json& p) { p.set("signatures", "auto"); }, "malformed program"},
        {"v4 without parallel", 4, [](Json& p) { erase(p, "parallel"); }, "malformed program"},
        {"v1 with events", 1, [](Json& p) { p.set("events", Json::object()); }, "malformed program"},
        {"v4 signatures manual", 4, [](Json& p) { p.set("signatures", "manual"); },
         "invalid TAVRO v4/v5 security/execution manifest"},
        {"v5 parallel not text", 5, [](Json& p) { p.set("parallel", true); },
         "invalid TAVRO v4/v5 security/execution manifest"},
        {"v5 proof preference", 5, [](Json& p) { p.set("compact_proof", "prefer_ml_dsa"); },
         "invalid TAVRO v5 compact proof preference"},
        {"name reserved", 3, [](Json& p) { p.set("name", "state"); }, "unsupported program version/name"},
        {"name block_height", 3, [](Json& p) { p.set("name", "block_height"); }, "unsupported program version/name"},
        {"name capitalised keyword", 3, [](Json& p) { p.set("name", "State"); }, "ok"},
        {"name of 64 bytes", 3, [](Json& p) { p.set("name", std::string(64, 'x')); }, "ok"},
        {"name of 65 bytes", 3, [](Json& p) { p.set("name", std::string(65, 'x')); },
         "unsupported program version/name"},
        {"name with leading digit", 3, [](Json& p) { p.set("name", "9lives"); }, "unsupported program version/name"},
        {"name not text", 3, [](Json& p) { p.set("name", 7); }, "unsupported program version/name"},
        {"state not object", 3, [](Json& p) { p.set("state", Json::list()); }, "bad state layout"},
        {"33 state fields", 3, [&](Json& p) { p.set("state", many_fields(33, "s", u64_field)); }, "bad state layout"},
        {"state descriptor extra member", 3, [](Json& p) { state(p).get_mut("count")->set("doc", "x"); },
         "bad state descriptor"},
        {"state field reserved", 3, [&](Json& p) { state(p).set("balance", u64_field); }, "bad state descriptor"},
        {"state descriptor not object", 3, [](Json& p) { state(p).set("x", "u64"); }, "bad state descriptor"},
        {"state type integer", 3, [](Json& p) { state(p).set("x", parse(R"({"type":5,"initial":0})")); },
         "bad state initializer"},
        {"state type unknown", 3, [](Json& p) { state(p).set("x", parse(R"({"type":"u128","initial":0})")); },
         "bad state initializer"},
        {"resource initial -1", 3, [](Json& p) { state(p).set("x", parse(R"({"type":"resource","initial":-1})")); },
         "bad state initializer"},
        {"resource initial 2^64", 3,
         [](Json& p) {
             Json d = parse(R"({"type":"resource","initial":0})");
             d.set("initial", Json(kelvarin_core::json::i128(1) << 64));
             state(p).set("x", d);
         },
         "bad state initializer"},
        {"resource initial 2^64-1", 3,
         [](Json& p) { state(p).set("x", parse(R"({"type":"resource","initial":18446744073709551615})")); }, "ok"},
        {"address initial upper case", 3,
         [](Json& p) { state(p).set("x", parse(R"({"type":"address","initial":"kelv1AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})")); },
         "bad state initializer"},
        {"events not object", 3, [](Json& p) { p.set("events", Json::list()); }, "invalid event table"},
        {"17 events", 3, [](Json& p) { p.set("events", many_fields(17, "E", Json::list())); }, "invalid event table"},
        {"event named like state field", 3, [](Json& p) { p.get_mut("events")->set("count", Json::list()); },
         "invalid event descriptor"},
        {"event of 7 fields", 3,
         [](Json& p) {
             p.get_mut("events")->set("Big", parse(R"([["a","u64"],["b","u64"],["c","u64"],["d","u64"],["e","u64"],
                 ["f","u64"],["g","u64"]])"));
         },
         "invalid event descriptor"},
        {"event field not a pair", 3, [](Json& p) { p.get_mut("events")->set("E", parse(R"([["a"]])")); },
         "invalid event field descriptor"},
        {"event field of resource", 3, [](Json& p) { p.get_mut("events")->set("E", parse(R"([["a","resource"]])")); },
         "invalid/duplicate event field"},
        {"event field repeated", 3,
         [](Json& p) { p.get_mut("events")->set("E", parse(R"([["a","u64"],["a","bool"]])")); },
         "invalid/duplicate event field"},
        {"invariants not array", 3, [](Json& p) { p.set("invariants", Json::object()); }, "invalid invariant table"},
        {"17 invariants", 3, [](Json& p) { p.set("invariants", Json(kelvarin_core::json::List(17, Json::list()))); },
         "invalid invariant table"},
        {"invariant reads caller", 3,
         [](Json& p) {
             p.set("invariants", parse(R"([[["LOAD_CTX","caller"],["LOAD_STATE","keeper"],["EQ"],["REQUIRE"]]])"));
         },
         "invariant cannot depend on execution context"},
        {"invariant with branch result", 3,
         [](Json& p) {
             p.set("invariants", parse(R"([[["PUSH_BOOL",true],["IF_RESULT",[["PUSH_BOOL",true],["STORE_LOCAL","a"]],
                 [["PUSH_BOOL",false],["STORE_LOCAL","b"]],["r","bool","a","b"]],["LOAD_LOCAL","r"],["REQUIRE"]]])"));
         },
         "invariant cannot depend on execution context", true, "branch result is unsupported in invariants"},
        {"invariant writes state", 3,
         [](Json& p) { p.set("invariants", parse(R"([[["PUSH_UINT",1],["STORE_STATE","count"]]])")); },
         "view cannot write state"},
        {"invariant takes resource", 3,
         [](Json& p) { p.set("invariants", parse(R"([[["PUSH_UINT",1],["TAKE_RESOURCE","vault","t"]]])")); },
         "forbidden or malformed opcode", true, "malformed instruction"},
        {"invariant too deep", 3, [](Json& p) { p.set("invariants", parse(R"([[["IF",[],[["IF",[],[["IF",[],[["IF",
            [],[["IF",[],[["IF",[],[]]]]]]]]]]]]]])")); },
         "invalid or deeply nested bytecode block"},
        {"functions empty", 3, [](Json& p) { p.set("functions", Json::object()); }, "bad function table"},
        {"25 functions", 3,
         [](Json& p) {
             Json f = function_shell(3, Json::list());
             f.set("effects", parse(R"({"events":[],"reads":[],"writes":[]})"));
             p.set("functions", many_fields(25, "f", f));
         },
         "bad function table"},
        {"function named like event", 3,
         [](Json& p) { p.get_mut("functions")->set("Paid", *p.get("functions")->get("bump")); },
         "bad function descriptor"},
        {"function named like state field", 3,
         [](Json& p) { p.get_mut("functions")->set("count", *p.get("functions")->get("bump")); },
         "bad function descriptor"},
        {"function extra member", 3, [](Json& p) { fn(p, "bump").set("doc", "x"); }, "bad function descriptor"},
        {"v1 function with mode", 1, [](Json& p) { fn(p, "bump").set("mode", "write"); }, "bad function descriptor"},
        {"params not object", 3, [](Json& p) { fn(p, "bump").set("params", Json::list()); }, "bad function signature"},
        {"visibility private", 3, [](Json& p) { fn(p, "bump").set("visibility", "private"); },
         "bad function signature"},
        {"9 parameters", 3, [](Json& p) { fn(p, "bump").set("params", many_fields(9, "p", "u64")); },
         "bad function signature"},
        {"8 parameters", 3,
         [](Json& p) {
             Json params = many_fields(7, "p", "u64");
             params.set("n", "u64");
             fn(p, "bump").set("params", params);
         },
         "ok"},
        {"parameter reserved", 3, [](Json& p) { fn(p, "bump").get_mut("params")->set("caller", "address"); },
         "bad parameter"},
        {"parameter like state field", 3, [](Json& p) { fn(p, "bump").get_mut("params")->set("flag", "bool"); },
         "bad parameter"},
        {"parameter of resource", 3, [](Json& p) { fn(p, "bump").get_mut("params")->set("r", "resource"); },
         "bad parameter"},
        {"public send inside IF", 3,
         [](Json& p) {
             fn(p, "bump").set("code", parse(R"([["PUSH_BOOL",true],["IF",[],[["PUSH_UINT",1],
                 ["SEND_RESOURCE","vault","kelv1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","inbox"]]]])"));
         },
         "resource send requires owner-only function", true,
         "cross-contract resource send requires an owner-only function"},
        {"return type resource", 3, [](Json& p) { fn(p, "peek").set("return_type", "resource"); }, "bad return type"},
        {"mode pure", 3, [](Json& p) { fn(p, "peek").set("mode", "pure"); }, "bad function effect mode"},
        {"manifest names out of order", 3,
         [](Json& p) {
             fn(p, "sweep").set("effects", parse(R"({"events":[],"reads":["vault","reserve"],"writes":["reserve","vault"]})"));
         },
         "effect manifest mismatch"},
        {"manifest with extra member", 3,
         [](Json& p) { fn(p, "peek").get_mut("effects")->set("calls", Json::list()); }, "effect manifest mismatch"},
        {"view that writes", 3,
         [](Json& p) {
             fn(p, "peek").set("code", parse(R"([["PUSH_UINT",1],["STORE_STATE","count"],["LOAD_STATE","count"],["RETURN"]])"));
             fn(p, "peek").set("effects", parse(R"({"events":[],"reads":["count"],"writes":["count"]})"));
         },
         "view effect violation"},
        {"return on one path only", 3,
         [](Json& p) {
             fn(p, "peek").set("code", parse(R"([["PUSH_BOOL",true],["IF",[["PUSH_UINT",1],["RETURN"]],[]]])"));
             fn(p, "peek").set("effects", parse(R"({"events":[],"reads":[],"writes":[]})"));
         },
         "missing return on some control flow path"},
        {"v1 emit", 1,
         [](Json& p) {
             fn(p, "bump").set("code", parse(R"([["PUSH_UINT",1],["PUSH_ADDRESS","kelv1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],["EMIT","Paid",2]])"));
         },
         "invalid event emission"},
        {"hash upper case", 3,
         [](Json& p) {
             std::string h = *p.get("code_hash")->as_str();
             for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p.set("code_hash", h);
         },
         "compiled program hash mismatch", false},
        {"hash not text", 3, [](Json& p) { p.set("code_hash", 0); }, "compiled program hash mismatch", false},
        {"stale hash", 3, [](Json& p) { p.set("name", "Other"); }, "compiled program hash mismatch", false},
        {"code error reported before hash", 3,
         [](Json& p) { fn(p, "sweep").set("code", parse(R"([["PUSH_UINT",5],["MOVE_RESOURCE","vault","vault"]])")); },
         "effect manifest mismatch", false},
    };
    for (const Mutation& m : cases) {
        Json p = valid_program(m.version);
        m.change(p);
        if (m.rehash) p = with_hash(std::move(p));
        EXPECT_EQ(verdict(p), m.expected) << m.what;
        // The compiler's dialect checks the document alike and words only a few refusals its own way.
        auto own = tavro::verify_program(p, tavro::Dialect::Compiler);
        EXPECT_EQ(own ? std::string("ok") : own.error().message, m.compiler ? m.compiler : m.expected) << m.what;
    }
}

TEST(VerifyProgram, SizeLimitComesFirst) {
    // A member set the verifier refuses, padded to the byte: only the size decides which refusal.
    Json p = valid_program(1);
    p.set("pad", "");
    const size_t base = p.canonical().size();
    p.set("pad", std::string(tavro::MAX_PROGRAM_BYTES - base, 'x'));
    ASSERT_EQ(p.canonical().size(), tavro::MAX_PROGRAM_BYTES);
    EXPECT_EQ(verdict(p), "malformed program");
    p.set("pad", std::string(tavro::MAX_PROGRAM_BYTES - base + 1, 'x'));
    EXPECT_EQ(verdict(p), "compiled program too large");
}

TEST(VerifyProgram, LimitsAtTheirEdge) {
    Json p = valid_program(3);
    p.set("state", many_fields(32, "s", parse(R"({"type":"u64","initial":0})")));
    Json fns = Json::object();
    Json empty = function_shell(3, Json::list());
    for (int i = 0; i < 24; ++i) fns.set("f" + std::to_string(i), empty);
    p.set("functions", fns);
    Json events = many_fields(16, "E", parse(R"([["a","u64"],["b","u64"],["c","u64"],["d","u64"],["e","u64"],["f","u64"]])"));
    p.set("events", events);
    p.set("invariants", Json(kelvarin_core::json::List(16, Json::list())));
    EXPECT_EQ(verdict(seal(p)), "ok");
}

TEST(VerifyProgram, VersionFacts) {
    EXPECT_EQ(tavro::program_version(parse(R"({"name":"x"})")), 0);
    EXPECT_EQ(tavro::program_version(parse(R"({"version":"4"})")), 0);
    EXPECT_EQ(tavro::program_version(parse("[4]")), 0);
    EXPECT_EQ(tavro::program_version(valid_program(4)), 4);
    EXPECT_EQ(tavro::required_algorithm(valid_program(4)), "ML-DSA-65");
    EXPECT_EQ(tavro::required_algorithm(valid_program(5)), "ML-DSA-65");
    EXPECT_EQ(tavro::required_algorithm(valid_program(3)), std::nullopt);
    EXPECT_EQ(tavro::required_algorithm(Json::object()), std::nullopt);
}

TEST(VerifyProgram, IdentifierAndTypedRules) {
    EXPECT_TRUE(tavro::identifier(Json("_x9")));
    EXPECT_TRUE(tavro::identifier(Json("State")));
    EXPECT_FALSE(tavro::identifier(Json("borrow_mut")));
    EXPECT_FALSE(tavro::identifier(Json("")));
    EXPECT_FALSE(tavro::identifier(Json("a-b")));
    EXPECT_FALSE(tavro::identifier(Json("\xc3\xa9t\xc3\xa9")));
    EXPECT_FALSE(tavro::identifier(Json(5)));
    EXPECT_TRUE(tavro::typed(Json(0), "resource"));
    EXPECT_FALSE(tavro::typed(Json(true), "u64"));
    EXPECT_FALSE(tavro::typed(Json(0), "U64"));
    EXPECT_TRUE(tavro::typed(Json(ADDR_A), "address"));
    EXPECT_FALSE(tavro::typed(Json(ADDR_A + "0"), "address"));
}

}  // namespace
