/*
 * Holds the transformer with its optional adapters to a reference computed in doubles, using a
 * tiny model written to a scratch directory for each test. Weights reach the model through its
 * normal file loading; forward, block-wise, generation, loss and merge results are then compared
 * exactly or within a tolerance. The adapter store is shared with the model, so a test that edits
 * or loads store tensors sees the effect in the next forward pass without reloading the model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/tiny_model.hpp"
#include "zavelo_ai_app/lora_model.hpp"
#include "zavelo_ai_app/safetensors.hpp"

using namespace zavelo_ai_app;
using namespace zavelo_ai_app::lora_model;

namespace {

// Gives each test its own model file and matching configuration. The reference works from the
// weights kept in memory, so they must stay the same values that were written to path.
struct TinyFixture : ::testing::Test {
    void SetUp() override {
        dir = tiny::make_scratch_dir("lora");
        path = dir + "/model.safetensors";
        weights = tiny::write_model(path, tiny::make_weights(dims, 7), true);
        config = *Qwen3Config::parse(tiny::config_json(dims));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Adapters are attached only when a store is given; with a null store the settings argument
    // has no effect. The final 64 is the longest sequence the model accepts, which
    // HiddenBoundariesAndLengthLimits depends on.
    LoraQwen3 load(std::shared_ptr<AdapterStore> store, LoraSettings s = {}) {
        auto m = LoraQwen3::load(path, config, store ? std::optional(s) : std::nullopt, store, 64);
        EXPECT_TRUE(m) << (m ? "" : m.error().message);
        return std::move(*m);
    }

    // The allowance is 2e-3 * (1 + |want|), so it stays near 2e-3 around zero and grows with the
    // value: a wanted 9 may be off by 0.02. Exact equality is out of reach because the model
    // stores floats and the reference doubles.
    static void expect_close(const Tensor& got, const std::vector<std::vector<double>>& want) {
        ASSERT_EQ(got.rows(), want.size());
        for (size_t t = 0; t < want.size(); ++t)
            for (size_t v = 0; v < want[t].size(); ++v)
                ASSERT_NEAR(got.data[t * got.cols() + v], want[t][v], 2e-3 * (1 + std::abs(want[t][v])))
                    << "row " << t << " col " << v;
    }

    tiny::Dims dims;
    std::string dir, path;
    tiny::Weights weights;
    Qwen3Config config;
};

}  // namespace

TEST(Qwen3ConfigParse, RequiredDefaultsAndDuplicates) {
    tiny::Dims d;
    auto c = Qwen3Config::parse(tiny::config_json(d));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->head_dim, 8u);
    EXPECT_TRUE(c->tie_word_embeddings);
    // Leaves out tie_word_embeddings, which then defaults to false, and adds an unknown nested
    // object, which must be skipped.
    auto no_tie = Qwen3Config::parse(R"({"hidden_size":1,"intermediate_size":1,"num_hidden_layers":1,
        "num_attention_heads":1,"num_key_value_heads":1,"head_dim":2,"vocab_size":3,"rms_norm_eps":1e-6,
        "rope_theta":1000000,"extra":{"x":1}})");
    ASSERT_TRUE(no_tie);
    EXPECT_FALSE(no_tie->tie_word_embeddings);
    EXPECT_EQ(no_tie->rope_theta, 1e6);
    // head_dim is absent here. Although hidden_size / num_attention_heads would give a number, the
    // parser must refuse and name the field rather than derive it.
    auto missing = Qwen3Config::parse(R"({"hidden_size":1,"intermediate_size":1,"num_hidden_layers":1,
        "num_attention_heads":1,"num_key_value_heads":1,"vocab_size":3,"rms_norm_eps":1e-6,"rope_theta":1})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("head_dim"), std::string::npos);
    auto twice = Qwen3Config::parse(R"({"hidden_size":1,"hidden_size":2})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message.find("hidden_size"), std::string::npos);
}

TEST(AdapterInit, KnownValuesAndDeterminism) {
    auto a = adapter_init("l0.q", 42, 8, 1024);
    ASSERT_EQ(a.size(), 8u * 1024);
    // Literal values pin the sequence itself; comparing two calls with each other would still pass
    // if both changed together.
    const float want[4] = {-0.018156080f, -0.004105617f, -0.002910541f, -0.011637702f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], want[i], 1e-9) << i;
    EXPECT_EQ(a, adapter_init("l0.q", 42, 8, 1024));
    // The name takes part in the random sequence, so two adapters with equal seed and shape still
    // start from different values.
    EXPECT_NE(a, adapter_init("l1.q", 42, 8, 1024));
    EXPECT_NE(a, adapter_init("l0.k", 42, 8, 1024));
    EXPECT_EQ(adapter_init("l0.q", 42, 1, 3).size(), 3u);  // odd count: last pair half used
}

TEST_F(TinyFixture, ForwardMatchesFloat64Reference) {
    auto model = load(nullptr);
    std::vector<uint32_t> ids = {1, 5, 9, 2, 39, 0, 17};
    auto logits = model.forward_impl(ids, false);
    ASSERT_TRUE(logits) << logits.error().message;
    expect_close(*logits, tiny::reference_logits(weights, ids, {}, 0, 0));
    // Single token: attention returns v of that position.
    auto one = model.forward_impl({3}, false);
    ASSERT_TRUE(one);
    expect_close(*one, tiny::reference_logits(weights, {3}, {}, 0, 0));
}

TEST_F(TinyFixture, FreshAdaptersChangeNothingAndTrainedOnesMatchReference) {
    auto base = load(nullptr);
    auto store = std::make_shared<AdapterStore>();
    auto model = load(store, LoraSettings{4, 8.0, 42});
    // 14 tensors per layer are seven adapted matrices with an .a and a .b tensor each.
    EXPECT_EQ(store->tensors.size(), 14 * dims.layers);
    std::vector<uint32_t> ids = {4, 8, 15, 16, 23, 1};
    // Exact equality is possible because the .b tensors start at zero, so the adapter term adds
    // nothing whatever .a holds.
    EXPECT_EQ(base.forward_impl(ids, false)->data, model.forward_impl(ids, false)->data);

    // Give every B values and compare with the reference that adds scale * x A^T B^T.
    tiny::Adapters ad;
    uint32_t k = 0;
    for (auto& [name, t] : store->tensors) {
        if (name.ends_with(".b"))
            for (auto& v : t->data) v = 0.05f * std::sin(static_cast<float>(++k));
        // Copies the .a tensors as well as the changed .b ones, since the reference needs both
        // factors under the same names.
        ad[name] = std::vector<double>(t->data.begin(), t->data.end());
    }
    auto logits = model.forward_impl(ids, false);
    ASSERT_TRUE(logits);
    // The scale is alpha / rank: the settings above give 8.0 / 4 = 2.0, passed here beside the
    // rank.
    expect_close(*logits, tiny::reference_logits(weights, ids, ad, 4, 2.0));
}

TEST_F(TinyFixture, HiddenBoundariesAndLengthLimits) {
    auto model = load(nullptr);
    std::vector<uint32_t> ids = {1, 2, 3};
    auto b = model.boundaries(ids);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), dims.layers + 1);
    // Boundary j is the input of block j and the last one is the output of the final block, hence
    // layers + 1 entries. Running the blocks one at a time must give the same bits as the full
    // pass.
    for (size_t j = 0; j < dims.layers; ++j) EXPECT_EQ(model.block_forward(j, (*b)[j], false)->data, (*b)[j + 1].data);
    EXPECT_EQ(model.head(b->back())->data, model.forward_impl(ids, false)->data);
    EXPECT_EQ(model.hidden(ids)->data, rms_norm(b->back(), model.norm, config.rms_norm_eps).data);

    // 64 tokens sit exactly on the limit given to load and pass; 65 must be refused.
    std::vector<uint32_t> full(64, 1), over(65, 1);
    EXPECT_TRUE(model.forward_impl(full, false));
    EXPECT_FALSE(model.forward_impl(over, false));
    EXPECT_FALSE(model.forward_impl({}, false));
    EXPECT_FALSE(model.forward_impl({40}, false));  // vocab is 40
    EXPECT_FALSE(model.block_forward(dims.layers, (*b)[0], false));
}

TEST_F(TinyFixture, RotaryTables) {
    auto model = load(nullptr);
    size_t d = dims.head_dim;
    // Row 0 is position 0, where each rotation angle is 0, so cos is 1 and sin is 0 throughout.
    for (size_t i = 0; i < d; ++i) {
        EXPECT_EQ(model.cos.data[i], 1.0f);
        EXPECT_EQ(model.sin.data[i], 0.0f);
    }
    // Row 1 starts at index d. Its first frequency is 1, giving an angle of 1 radian, and the
    // second half of the row repeats the first, so index d + d / 2 holds the same value.
    EXPECT_FLOAT_EQ(model.cos.data[d + 0], std::cos(1.0f));
    EXPECT_FLOAT_EQ(model.cos.data[d + d / 2], std::cos(1.0f));
}

TEST_F(TinyFixture, LoadErrorsNameTheTensor) {
    Qwen3Config more = config;
    // Asks for one layer more than the file holds, so the first absent tensor belongs to layer
    // index 2.
    more.num_hidden_layers = 3;
    auto m = LoraQwen3::load(path, more, std::nullopt, nullptr, 8);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "missing tensor model.layers.2.self_attn.q_proj.weight");
    auto absent = LoraQwen3::load(dir + "/nope.safetensors", config, std::nullopt, nullptr, 8);
    ASSERT_FALSE(absent);
    std::ofstream(dir + "/bad.safetensors") << "\x10\0\0\0\0\0\0\0{not json}";
    EXPECT_FALSE(LoraQwen3::load(dir + "/bad.safetensors", config, std::nullopt, nullptr, 8));
}

TEST_F(TinyFixture, GreedyGenerationStopsAndHonoursTheGuard) {
    auto model = load(nullptr);
    // Both limits are far beyond what the test uses, so the guard trips only through trigger_abort
    // below.
    guard::ResourceGuard g(1 << 20, 3600, 0);
    auto none = generate_greedy(model, {1, 2}, 0, {}, g);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto five = generate_greedy(model, {1, 2}, 5, {}, g);
    ASSERT_TRUE(five);
    ASSERT_EQ(five->size(), 5u);
    // Replaying by hand gives the same ids; a stop id equal to the first id ends at once.
    std::vector<uint32_t> ids = {1, 2};
    for (uint32_t want : *five) {
        auto logits = model.forward_impl(ids, false);
        // Only the last row predicts the next token. max_element returns the first maximum, so a
        // tie goes to the lowest id, and generate_greedy must settle ties the same way.
        const float* row = logits->data.data() + (ids.size() - 1) * logits->cols();
        EXPECT_EQ(static_cast<uint32_t>(std::max_element(row, row + logits->cols()) - row), want);
        ids.push_back(want);
    }
    // The stop id itself stays in the output, so the result has one element rather than none.
    auto stopped = generate_greedy(model, {1, 2}, 5, {(*five)[0]}, g);
    EXPECT_EQ(*stopped, std::vector<uint32_t>{(*five)[0]});
    g.trigger_abort("stop now");
    auto aborted = generate_greedy(model, {1, 2}, 5, {}, g);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().message, "stop now");
    EXPECT_TRUE(generate_greedy(model, {1, 2}, 0, {}, g));  // max_new 0 never asks the guard
}

TEST_F(TinyFixture, EvalLossWindows) {
    auto model = load(nullptr);
    // A window takes seq_len + 1 tokens: 4 inputs plus the one that follows, as each input is
    // scored against its successor. Ten tokens make two windows, 1-5 and 6-10, and 8 scored
    // positions.
    std::vector<uint32_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto r = eval_loss(model, ten, 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, 8u);
    // Mean of the two windows' losses computed from the reference logits.
    double want = 0;
    for (size_t w = 0; w < 2; ++w) {
        std::vector<uint32_t> in(ten.begin() + w * 5, ten.begin() + w * 5 + 4);
        auto ref = tiny::reference_logits(weights, in, {}, 0, 0);
        for (size_t t = 0; t < 4; ++t) {
            // Subtracting the largest logit before exp keeps the sum from overflowing and cancels
            // out in the log-softmax. Dividing each term by 8 makes want the mean over both
            // windows.
            double mx = *std::max_element(ref[t].begin(), ref[t].end()), s = 0;
            for (double v : ref[t]) s += std::exp(v - mx);
            want += -(ref[t][ten[w * 5 + t + 1]] - mx - std::log(s)) / 8;
        }
    }
    EXPECT_NEAR(r->first, want, 1e-3);
    // Nine tokens fill one window of five; the remaining four are dropped, leaving 4 scored
    // positions. Four tokens alone fill none, which is an error rather than a loss of zero.
    EXPECT_EQ(eval_loss(model, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 4)->second, 4u);
    auto short_stream = eval_loss(model, {1, 2, 3, 4}, 4);
    ASSERT_FALSE(short_stream);
    EXPECT_EQ(short_stream.error().message, "token stream too short for seq_len 4");
}

TEST_F(TinyFixture, AdapterFileRoundTripChecksumAndMismatches) {
    auto store = std::make_shared<AdapterStore>();
    auto model = load(store);
    double fresh = adapter_checksum(*store);
    double sum_a = 0;
    for (auto& [name, t] : store->tensors)
        if (name.ends_with(".a")) sum_a += t->sum();
    // The checksum is the sum over all tensors, so before training it equals the sum of the .a
    // tensors, the .b ones being zero.
    EXPECT_DOUBLE_EQ(fresh, sum_a);
    // Moves the values off their starting point. A second store with the same settings begins with
    // identical values, so without this a load that did nothing would go unnoticed.
    for (auto& [name, t] : store->tensors)
        for (auto& v : t->data) v += 0.25f;
    double trained = adapter_checksum(*store);
    std::string file = dir + "/adapter.safetensors";
    ASSERT_TRUE(store->save(file));

    auto other = std::make_shared<AdapterStore>();
    auto model2 = load(other);
    EXPECT_DOUBLE_EQ(adapter_checksum(*other), fresh);
    // Loads into the store model2 already holds, so its next forward pass uses the trained values.
    ASSERT_TRUE(other->load(file));
    EXPECT_DOUBLE_EQ(adapter_checksum(*other), trained);
    std::vector<uint32_t> ids = {3, 1, 4, 1, 5};
    EXPECT_EQ(model.forward_impl(ids, false)->data, model2.forward_impl(ids, false)->data);

    // A store of another rank has other tensor shapes, so the file must be refused.
    auto rank4 = std::make_shared<AdapterStore>();
    load(rank4, LoraSettings{4, 16.0, 42});
    double before = adapter_checksum(*rank4);
    auto bad = rank4->load(file);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("expected F32"), std::string::npos);
    EXPECT_DOUBLE_EQ(adapter_checksum(*rank4), before);  // nothing half-loaded
    EXPECT_DOUBLE_EQ(adapter_checksum(AdapterStore{}), 0.0);
}

TEST_F(TinyFixture, MergedStateDictFoldsTheAdapters) {
    auto store = std::make_shared<AdapterStore>();
    auto model = load(store, LoraSettings{1, 2.0, 42});  // scale 2
    // With rank 1 and all entries 1, each element of the product of the two factors is 1 * 1 = 1,
    // and scale 2.0 / 1 adds exactly 2 to every base weight.
    for (auto& [name, t] : store->tensors)
        for (auto& v : t->data) v = 1.0f;
    auto merged = model.merged_state_dict();
    ASSERT_TRUE(merged);
    // The embedding and the final norm appear once and each layer adds 11 tensors. There is no
    // separate output matrix because this configuration ties it to the embedding.
    ASSERT_EQ(merged->size(), 2 + 11 * dims.layers);
    EXPECT_EQ(merged->front().first, "model.embed_tokens.weight");
    EXPECT_EQ((*merged)[1].first, "model.layers.0.self_attn.q_proj.weight");
    EXPECT_EQ(merged->back().first, "model.norm.weight");
    const auto& q = (*merged)[1].second;
    const auto& base = weights.tensors.at("model.layers.0.self_attn.q_proj.weight");
    ASSERT_EQ(q.shape, base.first);
    for (size_t i = 0; i < q.numel(); ++i) EXPECT_FLOAT_EQ(q.data[i], static_cast<float>(base.second[i]) + 2.0f);

    // Written out, the merged weights load as a base model that computes what the adapted one did.
    std::string merged_path = dir + "/merged.safetensors";
    ASSERT_TRUE(safetensors::save(merged_path, *merged));
    auto reloaded = LoraQwen3::load(merged_path, config, std::nullopt, nullptr, 64);
    ASSERT_TRUE(reloaded);
    std::vector<uint32_t> ids = {2, 7, 1, 8};
    auto a = model.forward_impl(ids, false), b = reloaded->forward_impl(ids, false);
    // Merging rounds the sum once per weight while the adapted model adds two results, so the
    // logits agree closely but not bit for bit.
    for (size_t i = 0; i < a->numel(); ++i) EXPECT_NEAR(a->data[i], b->data[i], 1e-3 * (1 + std::abs(a->data[i])));
}
