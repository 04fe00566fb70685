// eval: runs a backend over an evaluation item file with optional retrieval and the three
// abstention layers, keeping a partial result file up to date after every item.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "commands.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "zavelo_ai_app/abstain.hpp"
#include "zavelo_ai_app/gguf.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/json_text.hpp"
#include "zavelo_ai_app/options.hpp"
#include "zavelo_ai_app/rag.hpp"

namespace zavelo_ai_app {

using kelvarin_core::json::GenericJson;
using namespace lora_model;

namespace cmd_eval {

// What the run loop needs to judge an item once retrieval is over. A set layer1_reason means the
// model is not asked at all; evidence is the text that layer 2 searches.
struct ItemPlan {
    std::string evidence;
    GenericJson gate_features;
    std::string lang;
    std::optional<std::string> layer1_reason;
};

}  // namespace cmd_eval

namespace {

// Layer 3 is this note in the prompt; prepare places it between the passages and the question.
constexpr std::string_view kLayer3En =
    "(Note: do not guess facts that are not in the sources above. If the sources do not contain the answer, reply "
    "exactly: I don't know (no supporting source was found).)";
constexpr std::string_view kLayer3Ja =
    "（注記: 上の根拠に書かれていないことは推測で答えず、「分かりません（根拠となる情報が見つかりませんでした）」と答えてください。）";
// Used when an item has no usable max_new of its own.
constexpr uint64_t kDefaultItemMaxNew = 48;
// Handed to generate_greedy for the lora backend only.
constexpr uint32_t kStopIds[] = {151643, 151645};

// Two modes. With trimming, empty pieces stay: "a, ,b" gives "a", "" and "b", and an empty text
// gives one empty string. Without it, empty pieces are dropped and spaces kept, so an empty option
// gives an empty list, which the filters read as no restriction.
std::vector<std::string> split(const std::string& text, bool trim_and_keep_empty) {
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        size_t comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (trim_and_keep_empty) {
            size_t b = piece.find_first_not_of(" \t\r\n\f\v"), e = piece.find_last_not_of(" \t\r\n\f\v");
            out.push_back(b == std::string::npos ? "" : piece.substr(b, e - b + 1));
        } else if (!piece.empty()) {
            out.push_back(std::move(piece));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// A non-object item, a missing key and a non-string value all give the empty string, so callers
// need no checks but cannot tell these cases apart.
std::string text_member(const GenericJson& item, const char* key) {
    const auto* v = item.is_object() ? item.get(key) : nullptr;
    return v && v->as_string() ? *v->as_string() : "";
}

// Keeps the value's JSON type, so a numeric id reaches the result file as a number, where
// text_member would give an empty string.
GenericJson copy_member(const GenericJson& item, const char* key) {
    const auto* v = item.is_object() ? item.get(key) : nullptr;
    return v ? *v : GenericJson(nullptr);
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The outcome of prepare for one item; cmd_eval_run keeps these in the same order as the items and
// pairs them by index.
struct Prepared {
    std::string prompt;
    GenericJson hits;
    cmd_eval::ItemPlan plan;
};

// The min_ members are the layer 1 thresholds. A value equal to its threshold passes.
struct EvalOptions {
    size_t rag_top;
    std::string method;
    bool abstain, layer2, layer3;
    double min_score, min_coverage, min_ratio;
};

// Does all the work on an item that needs no model: picks the passages, applies the layer 1 gate,
// collects the evidence and builds the final prompt. The ranking, when given, takes the place of
// retrieval.
Prepared prepare(const GenericJson& item, const EvalOptions& o, const rag::RagIndex* index,
                 const std::map<std::string, std::vector<std::pair<std::string, double>>>* ranking) {
    Prepared p;
    std::string prompt = text_member(item, "prompt");
    // The prompt's opening alone sets the language, which selects the refusal text and the layer 3
    // note.
    p.plan.lang = prompt.size() >= 9 && prompt.starts_with("Question:") ? "en" : "ja";
    p.hits = GenericJson(GenericJson::Array{});
    // Without an index the prompt goes to the model unchanged, and no gate reason is set.
    if (!index) {
        p.prompt = prompt;
        p.plan.gate_features = GenericJson(nullptr);
        return p;
    }
    std::vector<rag::RagHit> kept;
    std::string query;
    if (ranking) {
        auto it = ranking->find(text_member(item, "id"));
        // An item absent from the ranking simply has no hits, which the gate below reports as
        // no_retrieval.
        if (it != ranking->end()) {
            // The limit counts ranking entries, not chunks found: with rag_top 2 and an unknown
            // first id, only one passage is kept.
            for (size_t k = 0; k < it->second.size() && k < o.rag_top; ++k) {
                const auto& [id, score] = it->second[k];
                auto c = std::find_if(index->chunks.begin(), index->chunks.end(), [&](const rag::RagChunk& ch) { return ch.id == id; });
                // The hit borrows the chunk from the index. Its coverage is set to 0 because the
                // ranking carries none, so with a ranking any positive coverage threshold rejects
                // the item.
                if (c != index->chunks.end()) kept.push_back({&*c, score, 0.0});
            }
        }
    } else {
        // The last branch stands for "a-rrf" alone, since cmd_eval_run refuses other method names
        // before this is reached.
        rag::Ranking sel = o.method == "legacy" ? rag::Ranking::Legacy : o.method == "a" ? rag::Ranking::A : rag::Ranking::ARrf;
        // The extraction goes with the method: the legacy one looks only for the Japanese question
        // form, the other also for "Question:".
        query = o.method == "legacy" ? rag::query_from_prompt(prompt) : rag::query_from_prompt_a(prompt);
        auto hits = index->retrieve_scored(query, sel);
        kept.assign(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(std::min(o.rag_top, hits.size())));
    }
    GenericJson::Array list;
    for (const auto& h : kept) list.push_back(rag::hit_json(h));
    p.hits = GenericJson(std::move(list));
    size_t n = kept.size();
    double top1 = n ? kept[0].score : 0.0, top2 = n >= 2 ? kept[1].score : 0.0, coverage = n ? kept[0].coverage : 0.0;
    // With fewer than two hits, or a second score that is not positive, the ratio is infinite and
    // no finite minimum can reject it. Scores 6 and 4 give 1.5, which a minimum of 1.6 rejects.
    double ratio = n >= 2 && top2 > 0 ? top1 / top2 : INFINITY;
    // Score and coverage are judged on the first hit only. The reason is set only with abstain on,
    // while the gate features are recorded either way.
    if (o.abstain) {
        if (n == 0) p.plan.layer1_reason = "no_retrieval";
        else if (o.min_score > top1 || o.min_coverage > coverage || o.min_ratio > ratio) p.plan.layer1_reason = "low_retrieval_score";
    }
    for (size_t i = 0; i < n; ++i) p.plan.evidence += (i ? "\n" : "") + kept[i].chunk->text;
    // Terms repeated from the question count as grounded in layer 2. The query is empty when a
    // ranking was used, so then only the passages count.
    if (!query.empty()) p.plan.evidence += "\n" + query;
    p.plan.gate_features = rag::gate_features_json(kept);
    p.prompt = rag::with_context_labeled(prompt, kept);
    if (o.abstain && o.layer3 && n >= 1) {
        std::string search = "\n\n" + prompt;
        // Searches from the end because the question closes the prompt, and a passage could
        // contain the same text. Inserting before the blank line leaves the note directly under
        // the last passage.
        size_t at = p.prompt.rfind(search);
        if (at != std::string::npos) p.prompt.insert(at, "\n" + std::string(p.plan.lang == "en" ? kLayer3En : kLayer3Ja));
    }
    return p;
}

// Reads {"items": [{"id", "hits": [{"id", "score"}]}]} into lists keyed by item id, keeping the
// hits in file order. A document without an items array gives an empty map, not an error, and a
// repeated item id keeps the last list.
Result<std::map<std::string, std::vector<std::pair<std::string, double>>>> read_ranking(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    auto doc = GenericJson::parse(*text);
    if (!doc) return fail(doc.error());
    std::map<std::string, std::vector<std::pair<std::string, double>>> out;
    const auto* items = doc->is_object() ? doc->get("items") : nullptr;
    if (!items || !items->as_array()) return out;
    for (const auto& entry : *items->as_array()) {
        std::vector<std::pair<std::string, double>> hits;
        const auto* hl = entry.is_object() ? entry.get("hits") : nullptr;
        if (hl && hl->as_array()) {
            for (const auto& h : *hl->as_array()) {
                // The parser stores numbers as one of three types, so 3 and 3.0 arrive differently
                // and each is handled. A missing or non-numeric score stays 0.
                double score = 0.0;
                if (const auto* s = h.is_object() ? h.get("score") : nullptr) {
                    const auto& var = s->variant();
                    if (const auto* u = std::get_if<uint64_t>(&var)) score = static_cast<double>(*u);
                    else if (const auto* i = std::get_if<int64_t>(&var)) score = static_cast<double>(*i);
                    else if (const auto* d = std::get_if<double>(&var)) score = *d;
                }
                hits.emplace_back(text_member(h, "id"), score);
            }
        }
        out[text_member(entry, "id")] = std::move(hits);
    }
    return out;
}

// A value held as a double falls back to the default even when it is whole, as does anything
// as_u64 yields no value for.
uint64_t item_max_new(const GenericJson& item) {
    const auto* v = item.is_object() ? item.get("max_new") : nullptr;
    if (!v || std::holds_alternative<double>(v->variant())) return kDefaultItemMaxNew;
    return v->as_u64().value_or(kDefaultItemMaxNew);
}

}  // namespace

// Runs in stages: options, item selection, retrieval and prompts for all items, model setup, then
// one item at a time. The first error ends the run, leaving the last progress file in place.
Status cmd_eval_run(const std::vector<std::string>& tail) {
    OptionMap opts = parse_args(tail);
    std::string items_path = get(opts, "items", "eval_items.json");
    std::string backend = get(opts, "backend", "gguf");
    std::string out = get(opts, "out", "eval/results.json");
    std::string model_path = get(opts, "model", "models/qwen3-0.6b-q4_k_m.gguf");
    std::string adapter = get(opts, "adapter", "");
    std::string index_path = get(opts, "rag-index", "");
    std::string ranking_path = get(opts, "rag-ranking", "");
    auto rag_top = parse_u64(get(opts, "rag-top", "2"));
    if (!rag_top) return std::unexpected(rag_top.error());
    EvalOptions o;
    // Keeps the conversion from wrapping where size_t is narrower than 64 bits.
    o.rag_top = static_cast<size_t>(std::min<uint64_t>(*rag_top, SIZE_MAX));
    o.method = get(opts, "rag-method", "a");
    if (o.method != "legacy" && o.method != "a" && o.method != "a-rrf")
        return fail("unknown rag-method " + o.method + " (legacy|a|a-rrf)");
    o.abstain = get(opts, "abstain", "0") == "1";
    o.layer2 = get(opts, "layer2", "0") == "1";
    o.layer3 = get(opts, "layer3", "0") == "1";
    // A gate value that does not parse counts as 0, unlike the other numeric options, which stop
    // the run.
    auto lenient = [&](const char* name) { return parse_f64(get(opts, name, "0")).value_or(0.0); };
    o.min_score = lenient("gate-min-score");
    o.min_coverage = lenient("gate-min-coverage");
    o.min_ratio = lenient("gate-min-ratio");
    auto layer2_categories = split(get(opts, "layer2-categories", "network,zuq,json,refusal"), true);
    if (o.abstain && index_path.empty())
        return fail("--abstain requires --rag-index (abstention is defined over retrieval evidence)");
    auto max_items = parse_u64(get(opts, "max-items", "0"));
    if (!max_items) return std::unexpected(max_items.error());
    auto categories = split(get(opts, "categories", ""), false);
    auto ids = split(get(opts, "ids", ""), false);
    auto mem = parse_u64(get(opts, "mem-limit-mb", "4096"));
    if (!mem) return std::unexpected(mem.error());
    auto wall = parse_u64(get(opts, "wall-secs", "7200"));
    if (!wall) return std::unexpected(wall.error());
    // Started before the large loads so that its limits and its peak memory reading cover them
    // too.
    auto guard = guard::ResourceGuard::spawn(*mem, *wall);

    auto text = read_text_file(items_path);
    if (!text) return std::unexpected(text.error());
    auto doc = GenericJson::parse(*text);
    if (!doc) return fail(doc.error());
    std::vector<GenericJson> items;
    // The two filters combine, so an item must pass both. Items without a string category or id
    // are left out when the matching filter is set.
    for (const auto& item : item_list(*doc)) {
        if (!categories.empty() && !contains(categories, text_member(item, "category"))) continue;
        if (!ids.empty() && !contains(ids, text_member(item, "id"))) continue;
        items.push_back(item);
    }
    // Applied after the filters, so it limits the selected items and not the file; 0 means no
    // limit.
    if (*max_items > 0 && items.size() > *max_items) items.resize(*max_items);
    size_t n = items.size();
    std::printf("eval: backend=%s items=%zu rag=%s\n", backend.c_str(), n, index_path.empty() ? "off" : "on");
    std::fflush(stdout);

    std::optional<rag::RagIndex> index;
    if (!index_path.empty()) {
        auto idx = rag::RagIndex::load(index_path);
        if (!idx) return std::unexpected(idx.error());
        index = std::move(*idx);
    }
    std::optional<std::map<std::string, std::vector<std::pair<std::string, double>>>> ranking;
    if (!ranking_path.empty()) {
        auto r = read_ranking(ranking_path);
        if (!r) return std::unexpected(r.error());
        ranking = std::move(*r);
    }
    std::vector<Prepared> prepared;
    // Prompts are built before the model loads, so the seconds printed per item do not include
    // retrieval. A ranking without an index is not passed on, because its ids can only be resolved
    // to passages there.
    for (const auto& item : items)
        prepared.push_back(prepare(item, o, index ? &*index : nullptr, index && ranking ? &*ranking : nullptr));
    auto tok = tokenizer::Tokenizer::from_file("models/tokenizer.json");
    if (!tok) return std::unexpected(tok.error());

    // Stays null in the result file when abstention is off; otherwise it records the settings in
    // force, including gate values that fell back to 0.
    GenericJson abstain_cfg(nullptr);
    if (o.abstain) {
        GenericJson gate = GenericJson::object();
        gate.insert("min_coverage", json_number(o.min_coverage));
        gate.insert("min_ratio", json_number(o.min_ratio));
        gate.insert("min_top1_score", json_number(o.min_score));
        abstain_cfg = GenericJson::object();
        abstain_cfg.insert("gate", gate);
        abstain_cfg.insert("layer2", o.layer2);
        GenericJson::Array cats;
        for (const auto& c : layer2_categories) cats.emplace_back(c);
        abstain_cfg.insert("layer2_categories", GenericJson(std::move(cats)));
        abstain_cfg.insert("layer3", o.layer3);
    }
    if (backend != "gguf" && backend != "lora") return fail("unknown backend " + backend);

    std::shared_ptr<AdapterStore> store;
    std::optional<LoraQwen3> lora;
    if (backend == "lora") {
        if (adapter.empty()) return fail("--adapter is required for the lora backend (or 'none' for base)");
        auto rank = parse_u64(get(opts, "rank", "8"));
        if (!rank) return std::unexpected(rank.error());
        auto alpha = parse_f64(get(opts, "alpha", "16"));
        if (!alpha) return std::unexpected(alpha.error());
        std::string base = get(opts, "base", "models/model.safetensors");
        auto config = Qwen3Config::read("models/config.json");
        if (!config) return std::unexpected(config.error());
        // The model and this function share the store, so the adapter loaded into it below reaches
        // the model already built. With "none" the store stays as LoraQwen3::load left it.
        store = std::make_shared<AdapterStore>();
        auto model = LoraQwen3::load(base, *config, LoraSettings{*rank, *alpha, 42}, store, 2048);
        if (!model) return std::unexpected(model.error());
        lora = std::move(*model);
        if (adapter != "none") {
            if (auto ok = store->load(adapter); !ok) return ok;
        }
        std::printf("lora model loaded (adapter=%s) rss=%.0f MB\n", adapter.c_str(),
                    static_cast<double>(guard::read_rss_bytes()) / 1e6);
        std::fflush(stdout);
    }

    GenericJson::Array results;
    // Builds the whole result file from the current state. The results are copied in, so the list
    // can go on growing, and peak memory is read afresh at each call. The partial key appears only
    // in progress copies, so its absence marks a finished run.
    auto document = [&](bool partial) {
        GenericJson d = GenericJson::object();
        d.insert("abstain", abstain_cfg);
        d.insert("adapter", adapter);
        d.insert("backend", backend);
        d.insert("model", model_path);
        if (partial) d.insert("partial", true);
        d.insert("peak_rss_mb", static_cast<double>(guard->peak_rss.load()) / 1e6);
        d.insert("rag", !index_path.empty());
        d.insert("rag_index", index_path);
        d.insert("rag_method", o.method);
        d.insert("rag_ranking", ranking_path);
        d.insert("results", GenericJson(results));
        return json_pretty(d);
    };
    for (size_t i = 0; i < n; ++i) {
        // Checked before each item, so a limit that is hit ends the run with the results so far
        // already on disk.
        if (auto ok = guard->check(); !ok) return ok;
        const GenericJson& item = items[i];
        const Prepared& p = prepared[i];
        // For the console line only; the record keeps the id as it stood in the item.
        std::string shown = [&] {
            const auto* id = item.is_object() ? item.get("id") : nullptr;
            return id && id->as_string() ? *id->as_string() : std::string("?");
        }();
        GenericJson record = GenericJson::object();
        record.insert("id", copy_member(item, "id"));
        record.insert("category", copy_member(item, "category"));
        // The refusal takes the place of generation, so both token counts are 0 and no layer 2
        // fields are written.
        if (o.abstain && p.plan.layer1_reason) {
            std::printf("ITEM %zu/%zu %s ABSTAINED layer1 reason=%s\n", i + 1, n, shown.c_str(), p.plan.layer1_reason->c_str());
            std::fflush(stdout);
            record.insert("output", std::string(abstain_message(p.plan.lang)));
            record.insert("abstained", true);
            record.insert("abstain_reason", *p.plan.layer1_reason);
            record.insert("prompt_tokens", uint64_t{0});
            record.insert("gen_tokens", uint64_t{0});
            record.insert("rag_hits", p.hits);
            record.insert("gate_features", p.plan.gate_features);
        } else {
            uint64_t max_new = item_max_new(item);
            // The time covers generation, with tokenizing and decoding for the lora backend, but
            // not the layer 2 check.
            auto start = std::chrono::steady_clock::now();
            std::string answer;
            uint64_t prompt_tokens = 0, gen_tokens = 0;
            if (backend == "gguf") {
                auto r = gguf_generate_fresh(model_path, *tok, p.prompt, max_new);
                if (!r) return std::unexpected(r.error());
                answer = r->text;
                prompt_tokens = r->prompt_tokens;
                gen_tokens = r->generated_tokens;
            } else {
                auto ids_in = tok->encode(p.prompt, false);
                if (!ids_in) return std::unexpected(ids_in.error());
                prompt_tokens = ids_in->size();
                auto gen = generate_greedy(*lora, *ids_in, max_new, {std::begin(kStopIds), std::end(kStopIds)}, *guard);
                if (!gen) return std::unexpected(gen.error());
                // Special tokens are left out of the text, while gen_tokens still counts every id
                // that came back.
                auto decoded = tok->decode(*gen, true);
                if (!decoded) return std::unexpected(decoded.error());
                answer = std::move(*decoded);
                gen_tokens = gen->size();
            }
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (backend == "gguf") {
                std::printf("ITEM %zu/%zu %s prompt_tok=%llu gen_tok=%llu secs=%.1f\n", i + 1, n, shown.c_str(),
                            (unsigned long long)prompt_tokens, (unsigned long long)gen_tokens, secs);
            } else {
                std::printf("ITEM %zu/%zu %s gen_tok=%llu secs=%.1f\n", i + 1, n, shown.c_str(), (unsigned long long)gen_tokens, secs);
            }
            std::fflush(stdout);
            // Gives back either the answer itself or the refusal; in the second case the original
            // answer is kept in the record as raw_output.
            auto [reported, layer2] = apply_layer2(o.abstain, o.layer2, layer2_categories, text_member(item, "category"),
                                                   p.plan.lang, p.plan.evidence, std::move(answer));
            record.insert("output", reported);
            record.insert("prompt_tokens", prompt_tokens);
            record.insert("gen_tokens", gen_tokens);
            record.insert("rag_hits", p.hits);
            // Without abstain the record carries no abstained key at all, so readers must treat it
            // as optional.
            if (o.abstain) {
                record.insert("gate_features", p.plan.gate_features);
                for (const auto& [k, v] : *layer2.as_object()) record.insert(k, v);
            }
        }
        // Added before the write below, so the progress file already includes this item.
        results.push_back(std::move(record));
        (void)write_file_atomic(out, document(true));  // a failed progress copy does not stop the run
    }
    // Replaces the last progress copy at the same path; here, unlike in the loop, a failed write
    // is returned as an error.
    if (auto ok = write_file_atomic(out, document(false)); !ok) return ok;
    std::printf("eval done: %zu items, peak_rss=%.0f MB -> %s\n", results.size(),
                static_cast<double>(guard->peak_rss.load()) / 1e6, out.c_str());
    return {};
}

}  // namespace zavelo_ai_app
