// The dashboard page recomputes transaction hashes and checks inclusion proofs itself
// (ui/zavelo.js). Its canonical text, digests and proof verdicts must agree with the chain
// library's on awkward documents and on proofs that were tampered with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/merkle.hpp"
#include "kelvarin_ui/merkle.hpp"
#include "support/test_support.hpp"

using kelvarin_core::json::Json;
using kelvarin_core::json::List;
namespace t = kelvarin_node::testing;

namespace {

// Documents that stress the canonical text: key order by bytes, escapes, characters outside the
// BMP, integers beyond 2^53, nesting and empty containers.
const char* const kDocuments[] = {
    R"({"amount":25,"chain_id":"kelvarin-local-devnet-10","fee":1,"kind":"transfer","nonce":1,"policy":{},"recipient":"kelv1bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","sender":"kelv1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
    R"({"b":1,"a":2,"A":3,"_":4,"aa":[],"ab":{},"memo":"caf\u00e9 \u2713 \ud83d\ude00 /\\\"\t\n\u0001\u007f"})",
    R"({"amount":9223372036854775807,"fee":-9007199254740993,"nonce":9007199254740993})",
    R"({"kind":"contract_call","args":[[1,[2,[3]]],{"z":null,"y":true,"x":false}],"note":"\u65e5\u672c\u8a9e"})",
    R"({"kind":"transfer","amount":0,"policy":{"require":["a","b"]},"sender":"kelv1cccccccccccccccccccccccccccccccccccccccc"})",
};

}  // namespace

TEST(PageChecks, page_digests_and_proof_verdicts_match_the_chain_library) {
    List docs;
    for (const char* text : kDocuments) {
        auto v = Json::parse(text);
        ASSERT_TRUE(v) << text;
        docs.push_back(*v);
    }

    // For each list size and position: the real proof, then proofs that must fail.
    List cases;
    std::vector<bool> expected;
    auto add = [&](const Json& value, const Json& proof, const std::string& root) {
        Json c = Json::object();
        c.set("value", value);
        c.set("proof", proof);
        c.set("root", root);
        cases.push_back(c);
        expected.push_back(kelvarin_ui::merkle::verify_inclusion(value, proof, root));
    };
    for (size_t n : {1u, 2u, 3u, 4u, 5u}) {
        const List leaves(docs.begin(), docs.begin() + long(n));
        auto root = kelvarin_core::merkle::merkle_root(leaves);
        ASSERT_TRUE(root);
        for (size_t i = 0; i < n; ++i) {
            auto proof = kelvarin_ui::merkle::inclusion_proof(leaves, kelvarin_core::json::i128(i));
            ASSERT_TRUE(proof) << proof.error();
            add(leaves[i], *proof, *root);
            ASSERT_TRUE(expected.back()) << "n=" << n << " i=" << i;

            std::string upper = *root;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            add(leaves[i], *proof, upper);
            add(docs[(i + 1) % docs.size()], *proof, *root);
            Json bigger = *proof;
            bigger.set("size", kelvarin_core::json::i128(n + 1));
            add(leaves[i], bigger, *root);
            if (i + 1 < n) {
                // A smaller size puts the leaf last on an odd level, where the sibling must be its
                // own copy: the real siblings of the larger tree must not pass.
                Json smaller = *proof;
                smaller.set("size", kelvarin_core::json::i128(n - 1));
                add(leaves[i], smaller, *root);
            }
            Json extra = *proof;
            extra.set("zero_knowledge", false);
            add(leaves[i], extra, *root);
            const List& siblings = *proof->get("siblings")->as_list();
            if (!siblings.empty()) {
                Json flipped = *proof;
                List changed = siblings;
                std::string s = *changed[0].as_str();
                s[0] = s[0] == '0' ? '1' : '0';
                changed[0] = Json(s);
                flipped.set("siblings", Json(changed));
                add(leaves[i], flipped, *root);
                Json moved = *proof;
                moved.set("index", kelvarin_core::json::i128(i ^ 1));
                add(leaves[i], moved, *root);
                Json shorter = *proof;
                shorter.set("siblings", Json(List(siblings.begin(), siblings.end() - 1)));
                add(leaves[i], shorter, *root);
            }
        }
    }

    const auto r = t::run({"node", std::string(KELVARIN_SOURCE_DIR) + "/dashboard/tests/peers/page_checks_peer.mjs"}, {},
                          Json(cases).canonical());
    ASSERT_EQ(r.status, 0) << r.err;
    auto answer = kelvarin_core::json::GenericJson::parse(r.out);
    ASSERT_TRUE(answer && answer->as_array()) << r.out;
    ASSERT_EQ(answer->as_array()->size(), cases.size());
    size_t failing = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto& got = (*answer->as_array())[k];
        const Json& value = *cases[k].get("value");
        EXPECT_EQ(*got.get("canonical")->as_string(), value.canonical()) << k;
        EXPECT_EQ(*got.get("digest")->as_string(), kelvarin_core::json::digest(value)) << k;
        EXPECT_EQ(got.get("verified")->dump(), expected[k] ? "true" : "false") << k << " " << cases[k].canonical();
        failing += expected[k] ? 0 : 1;
    }
    // The table must hold refusals, or the agreement above says little.
    EXPECT_GT(failing, cases.size() / 2);
}
