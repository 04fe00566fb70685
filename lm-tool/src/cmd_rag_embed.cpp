// rag-embed: mean-pooled final hidden states of the frozen base model for every chunk and
// query, resumable through a JSON-lines partial file beside the output.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "commands.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/utf8.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/json_text.hpp"
#include "zavelo_ai_app/options.hpp"

namespace zavelo_ai_app {

using kelvarin_core::json::GenericJson;
using namespace lora_model;

namespace {

// Turns chunk texts from an index, and then queries from two result files, into one vector per
// text and gathers them in a single JSON document. Each new record is appended to the partial file
// before it joins the in-memory list, so a run that stops early can be continued with the same
// output path. On restart those lines are read back into two maps, and items found there skip the
// model. The partial file is deleted only after the final document has been written.
constexpr uint64_t kEmbedDim = 1024;
constexpr const char* kMethod = "mean pooling of final hidden states (post final RMSNorm)";
constexpr const char* kModelName = "qwen3-0.6b-base (safetensors, frozen)";
constexpr size_t kProgressEvery = 50;

// Keeps six decimals, which shortens the JSON: 0.12345678 becomes 0.123457.
double round6(double x) { return std::round(x * 1e6) / 1e6; }

// A missing member and a non-string value both give an empty string, so callers need no separate
// null check.
std::string text_of(const GenericJson* v) { return v && v->as_string() ? *v->as_string() : ""; }

// Gives an explicit null for an absent key, so output records keep the same set of keys whatever
// the input lacks.
GenericJson member_or_null(const GenericJson& o, const char* key) {
    const auto* v = o.is_object() ? o.get(key) : nullptr;
    return v ? *v : GenericJson(nullptr);
}

struct Embedding {
    GenericJson vec;
    // Length before the cut to max_tokens, which is what lets truncated chunks be counted later.
    uint64_t ntokens;
};

// Sums the hidden rows column by column and divides by the row count: rows (1, 2) and (3, 6) give
// (2, 4). The result is not normalised to unit length, so a reader wanting cosine similarity has
// to divide by the norms.
Result<Embedding> embed_text(const LoraQwen3& model, const tokenizer::Tokenizer& tok, const std::string& text,
                             uint64_t max_tokens) {
    auto ids = tok.encode(text, false);
    if (!ids) return std::unexpected(ids.error());
    uint64_t n = ids->size();
    // Keeps the leading tokens. Taking the minimum means that resize never pads: with a limit of
    // 1024, 1500 ids are cut to 1024 and 300 stay 300.
    ids->resize(static_cast<size_t>(std::min<uint64_t>(n, max_tokens)));
    auto h = model.hidden(*ids);
    if (!h) return std::unexpected(h.error());
    size_t rows = h->rows(), cols = h->cols();
    std::vector<float> mean(cols, 0.0f);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) mean[c] += h->data[r * cols + c];
    GenericJson::Array vec;
    for (float v : mean) vec.push_back(json_number(round6(static_cast<double>(v / static_cast<float>(rows)))));
    return Embedding{GenericJson(std::move(vec)), n};
}

Result<GenericJson> read_json(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    auto doc = GenericJson::parse(*text);
    if (!doc) return fail(doc.error());
    return std::move(*doc);
}

}  // namespace

Status cmd_rag_embed(const std::vector<std::string>& tail) {
    OptionMap opts = parse_args(tail);
    std::string index_path = get(opts, "index", "eval/rag_chunks_unified.json");
    std::string ja_path = get(opts, "rag-ja", "eval/results/m3_rag_ja_unified_a.json");
    std::string en_path = get(opts, "rag-en", "eval/results/m3_rag_en_unified_a.json");
    std::string out = get(opts, "out", "eval/results/m3_embed_qwen.json");
    std::string base = get(opts, "base", "models/model.safetensors");
    auto max_tokens = parse_u64(get(opts, "max-tokens", "1024"));
    if (!max_tokens) return std::unexpected(max_tokens.error());
    auto mem = parse_u64(get(opts, "mem-limit-mb", "4096"));
    if (!mem) return std::unexpected(mem.error());
    auto wall = parse_u64(get(opts, "wall-secs", "7200"));
    if (!wall) return std::unexpected(wall.error());
    auto guard = guard::ResourceGuard::spawn(*mem, *wall);
    auto tok = tokenizer::Tokenizer::from_file("models/tokenizer.json");
    if (!tok) return fail(tok.error().message);
    auto config = Qwen3Config::read("models/config.json");
    if (!config) return std::unexpected(config.error());
    // No adapter settings or store are passed, so the vectors come from the weights in the base
    // file alone.
    auto model = LoraQwen3::load(base, *config, std::nullopt, nullptr, 2048);
    if (!model) return std::unexpected(model.error());
    std::printf("rag-embed: base model loaded rss=%.0f MB\n", static_cast<double>(guard::read_rss_bytes()) / 1e6);
    std::fflush(stdout);

    std::string partial = out + ".partial.jsonl";
    // Saved records are matched by id alone, with no check of model, token limit or text. After
    // changing any of those, use another output path or delete the partial file first.
    std::map<std::string, GenericJson> done_chunks, done_queries;
    // A partial file that cannot be read or is not valid UTF-8 is treated as no earlier progress,
    // not as an error.
    if (auto text = read_text_file(partial); text && kelvarin_core::utf8::valid(*text)) {
        size_t start = 0;
        while (start <= text->size()) {
            size_t nl = text->find('\n', start);
            std::string line = text->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            // Moving past the end stops the loop after a last line without a newline. For "a\nb"
            // (size 3), start goes 0, 2, 4.
            start = nl == std::string::npos ? text->size() + 1 : nl + 1;
            if (!line.empty() && line.back() == '\r' && nl != std::string::npos) line.pop_back();
            auto doc = GenericJson::parse(line);
            // Blank or unparsable lines are skipped, so a record cut off by an interruption is
            // simply embedded again.
            if (!doc || !doc->is_object()) continue;
            std::string kind = text_of(doc->get("kind"));
            GenericJson record = member_or_null(*doc, "record");
            if (kind == "chunk") done_chunks[text_of(doc->get("id"))] = std::move(record);
            else if (kind == "query") done_queries[text_of(doc->get("lang")) + ":" + text_of(doc->get("id"))] = std::move(record);
        }
    }
    if (!done_chunks.empty() || !done_queries.empty()) {
        std::printf("rag-embed: resuming from %s (%zu chunks, %zu queries already done)\n", partial.c_str(), done_chunks.size(),
                    done_queries.size());
        std::fflush(stdout);
    }
    // Append mode keeps the records just read, so a second interruption does not lose the first
    // run's work.
    FILE* pf = std::fopen(partial.c_str(), "a");
    if (!pf) return std::unexpected(Error{"open " + partial, {std::strerror(errno)}});
    // Closes the file on the early returns below. The append lambda uses the raw pointer, so it
    // must not be called once this owner has been reset.
    std::unique_ptr<FILE, int (*)(FILE*)> partial_file(pf, std::fclose);
    auto append = [&](const GenericJson& line) -> Status {
        std::string text = json_compact(line) + "\n";
        // Flushing per line hands the record to the operating system at once, so it does not sit
        // in the process's buffer if the run is killed.
        if (std::fwrite(text.data(), 1, text.size(), pf) != text.size() || std::fflush(pf) != 0)
            return std::unexpected(Error{"write " + partial, {std::strerror(errno)}});
        return {};
    };

    auto index = read_json(index_path);
    if (!index) return std::unexpected(index.error());
    GenericJson::Array chunk_list;
    // An index without a "chunks" array gives an empty list, and the run goes on to the queries.
    if (const auto* c = index->is_object() ? index->get("chunks") : nullptr; c && c->as_array()) chunk_list = *c->as_array();
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    GenericJson::Array chunks, queries;
    for (size_t i = 0; i < chunk_list.size(); ++i) {
        const GenericJson& c = chunk_list[i];
        // This key decides whether a saved record is reused, so chunk ids should be distinct
        // strings.
        std::string key = text_of(c.is_object() ? c.get("id") : nullptr);
        if (auto it = done_chunks.find(key); it != done_chunks.end()) {
            chunks.push_back(it->second);
            continue;
        }
        // Checked just before the costly model call. Stopping here loses no finished work, as
        // earlier records are already in the partial file.
        if (auto ok = guard->check(); !ok) return ok;
        auto e = embed_text(*model, *tok, text_of(c.is_object() ? c.get("text") : nullptr), *max_tokens);
        if (!e) return std::unexpected(e.error());
        GenericJson record = GenericJson::object();
        record.insert("id", member_or_null(c, "id"));
        record.insert("lang", member_or_null(c, "lang"));
        record.insert("ntokens", e->ntokens);
        record.insert("source", member_or_null(c, "source"));
        record.insert("vec", std::move(e->vec));
        GenericJson line = GenericJson::object();
        line.insert("id", key);
        line.insert("kind", "chunk");
        line.insert("record", record);
        if (auto ok = append(line); !ok) return ok;
        chunks.push_back(std::move(record));
        // Reused chunks leave the loop body earlier, so a multiple of 50 that falls on one prints
        // no progress line.
        if ((i + 1) % kProgressEvery == 0 || i + 1 == chunk_list.size()) {
            std::printf("rag-embed: chunks %zu/%zu elapsed=%.0fs rss=%.0f MB\n", i + 1, chunk_list.size(), elapsed(),
                        static_cast<double>(guard::read_rss_bytes()) / 1e6);
            std::fflush(stdout);
        }
    }
    for (auto [label, path] : {std::pair<const char*, std::string>{"ja", ja_path}, {"en", en_path}}) {
        auto run = read_json(path);
        if (!run) return std::unexpected(run.error());
        const auto* items = run->is_object() ? run->get("items") : nullptr;
        // A results file without an "items" array skips that language, while one that cannot be
        // read or parsed ends the command.
        if (!items || !items->as_array()) continue;
        for (const auto& item : *items->as_array()) {
            std::string key = std::string(label) + ":" + text_of(item.is_object() ? item.get("id") : nullptr);
            if (auto it = done_queries.find(key); it != done_queries.end()) {
                queries.push_back(it->second);
                continue;
            }
            if (auto ok = guard->check(); !ok) return ok;
            std::string query = text_of(item.is_object() ? item.get("query") : nullptr);
            auto e = embed_text(*model, *tok, query, *max_tokens);
            if (!e) return std::unexpected(e.error());
            GenericJson record = GenericJson::object();
            record.insert("category", member_or_null(item, "category"));
            record.insert("id", member_or_null(item, "id"));
            record.insert("lang", label);
            record.insert("query", query);
            record.insert("vec", std::move(e->vec));
            GenericJson line = GenericJson::object();
            line.insert("id", member_or_null(item, "id"));
            line.insert("kind", "query");
            line.insert("lang", label);
            line.insert("record", record);
            if (auto ok = append(line); !ok) return ok;
            queries.push_back(std::move(record));
        }
    }
    uint64_t truncated = 0;
    for (const auto& c : chunks) {
        const auto* nt = c.is_object() ? c.get("ntokens") : nullptr;
        // Reused records come from parsed JSON, so the number's type is checked and floating-point
        // values are left out. With a limit of 1024, a chunk of 1024 tokens is not counted and one
        // of 1025 is.
        if (nt && !std::holds_alternative<double>(nt->variant()) && nt->as_u64() && *nt->as_u64() > *max_tokens) ++truncated;
    }
    // Sizes are taken now because both arrays are moved into the document below, and the closing
    // message still needs them.
    size_t n_chunks = chunks.size(), n_queries = queries.size();
    double peak = static_cast<double>(guard->peak_rss.load()) / 1e6;
    GenericJson doc = GenericJson::object();
    doc.insert("chunks", GenericJson(std::move(chunks)));
    doc.insert("dim", kEmbedDim);
    doc.insert("index", index_path);
    doc.insert("max_tokens", *max_tokens);
    doc.insert("method", kMethod);
    doc.insert("model", kModelName);
    doc.insert("peak_rss_mb", peak);
    doc.insert("queries", GenericJson(std::move(queries)));
    doc.insert("truncated_chunks", truncated);
    // If this write fails, the return comes before the partial file is removed, so the next run
    // can rebuild the document from the saved records.
    if (auto ok = write_file_atomic(out, json_compact(doc)); !ok) return ok;
    // Closed before removal, since some platforms refuse to delete an open file.
    partial_file.reset();
    std::remove(partial.c_str());
    std::printf("rag-embed done: %zu chunks, %zu queries, truncated=%llu, peak_rss=%.0f MB, elapsed=%.0fs -> %s\n", n_chunks,
                n_queries, (unsigned long long)truncated, peak, elapsed(), out.c_str());
    return {};
}

}  // namespace zavelo_ai_app
