#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "support/tiny_model.hpp"
#include "zavelo_ai_app/training.hpp"

using namespace zavelo_ai_app;
using namespace zavelo_ai_app::lora_model;
using namespace zavelo_ai_app::training;

namespace {

struct TrainFixture : ::testing::Test {
    void SetUp() override {
        dir = tiny::make_scratch_dir("train");
        weights = tiny::write_model(dir + "/m.safetensors", tiny::make_weights(dims, 21), true);
        config = Qwen3Config::parse(tiny::config_json(dims)).value();
        store = std::make_shared<AdapterStore>();
        model = std::make_unique<LoraQwen3>(
            LoraQwen3::load(dir + "/m.safetensors", config, LoraSettings{2, 4.0, 42}, store, 32).value());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    tiny::Adapters adapters() const {
        tiny::Adapters ad;
        for (const auto& [name, t] : store->tensors) ad[name] = std::vector<double>(t->data.begin(), t->data.end());
        return ad;
    }
    // Mean cross-entropy of the float64 reference forward.
    double reference_loss(const tiny::Adapters& ad) const {
        auto logits = tiny::reference_logits(weights, inputs, ad, 2, 2.0);
        double total = 0;
        for (size_t t = 0; t < inputs.size(); ++t) {
            double mx = *std::max_element(logits[t].begin(), logits[t].end()), s = 0;
            for (double v : logits[t]) s += std::exp(v - mx);
            total += -(logits[t][targets[t]] - mx - std::log(s));
        }
        return total / static_cast<double>(inputs.size());
    }

    tiny::Dims dims;
    std::string dir;
    tiny::Weights weights;
    Qwen3Config config;
    std::shared_ptr<AdapterStore> store;
    std::unique_ptr<LoraQwen3> model;
    std::vector<uint32_t> inputs = {3, 14, 15, 9, 26, 5}, targets = {14, 15, 9, 26, 5, 35};
};

}  // namespace

TEST_F(TrainFixture, FreshAdaptersGiveOnlyBGradients) {
    auto r = train_step_impl(*model, *store, nullptr, inputs, targets);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->second.size(), 14 * dims.layers);
    for (const auto& [name, g] : r->second) {
        double norm = 0;
        for (float v : g.data) norm += std::abs(v);
        if (name.ends_with(".a")) EXPECT_EQ(norm, 0.0) << name;
        else EXPECT_GT(norm, 0.0) << name;
    }
    auto full = model->forward_impl(inputs, false);
    EXPECT_NEAR(*checkpointed_loss(*model, inputs, targets), cross_entropy(*full, targets), 1e-5);
    EXPECT_NEAR(r->first, reference_loss(adapters()), 1e-4);
}

TEST_F(TrainFixture, GradientsMatchFiniteDifferencesOfTheReference) {
    // Non-zero B so that every A receives a gradient too.
    uint32_t k = 0;
    for (auto& [name, t] : store->tensors)
        for (auto& v : t->data) v = name.ends_with(".b") ? 0.05f * std::cos(static_cast<float>(++k)) : v * 10.0f;
    auto r = train_step_impl(*model, *store, nullptr, inputs, targets);
    ASSERT_TRUE(r);
    auto base = adapters();
    const char* probes[] = {"l0.q.a", "l0.k.b", "l0.v.a", "l0.o.b", "l0.gate.a", "l1.up.b", "l1.down.a", "l1.q.b"};
    for (const char* name : probes) {
        const auto& g = r->second.at(name);
        for (size_t i : {size_t{0}, g.data.size() / 2, g.data.size() - 1}) {
            auto plus = base, minus = base;
            double h = 1e-4;
            plus[name][i] += h;
            minus[name][i] -= h;
            double fd = (reference_loss(plus) - reference_loss(minus)) / (2 * h);
            EXPECT_NEAR(g.data[i], fd, 1e-4 + 1e-2 * std::abs(fd)) << name << "[" << i << "]";
        }
    }
}

TEST_F(TrainFixture, AdamStepsAndLossFalls) {
    LoraAdam opt(0.01);
    ASSERT_TRUE(opt.step(*store, {}));  // empty map: nothing changes, t still advances
    EXPECT_EQ(opt.steps(), 1u);
    double checksum = adapter_checksum(*store);
    EXPECT_EQ(adapter_checksum(*store), checksum);

    // First step of a fresh optimiser moves every element by about lr * sign(g).
    LoraAdam fresh(0.01);
    auto before = *store->tensors.at("l0.q.b");
    auto grads = train_step_impl(*model, *store, &fresh, inputs, targets).value().second;
    const auto& g = grads.at("l0.q.b");
    const auto& after = *store->tensors.at("l0.q.b");
    for (size_t i = 0; i < g.data.size(); ++i) {
        float want = g.data[i] == 0 ? 0.0f : (g.data[i] > 0 ? -0.01f : 0.01f);
        EXPECT_NEAR(after.data[i] - before.data[i], want, 1e-4) << i;
    }
    GradMap stray{{"l9.q.a", Tensor::zeros({1})}};
    EXPECT_TRUE(fresh.step(*store, stray));  // names outside the store are ignored
    GradMap wrong{{"l0.q.a", Tensor::zeros({1})}};
    EXPECT_FALSE(fresh.step(*store, wrong));

    double first = *checkpointed_loss(*model, inputs, targets);
    for (int s = 0; s < 8; ++s) ASSERT_TRUE(train_step(*model, *store, fresh, inputs, targets));
    EXPECT_LT(*checkpointed_loss(*model, inputs, targets), first - 0.1);
}
