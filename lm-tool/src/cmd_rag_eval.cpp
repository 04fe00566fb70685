// rag-eval: lexical retrieval alone over the prompts of an evaluation item file.
#include <cstdio>

#include "commands.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "zavelo_ai_app/json_text.hpp"
#include "zavelo_ai_app/options.hpp"
#include "zavelo_ai_app/rag.hpp"

namespace zavelo_ai_app {

using kelvarin_core::json::GenericJson;

// Runs retrieval by itself over a list of evaluation prompts and writes what it found as JSON,
// with no model involved. item_list unwraps the parsed document, taking a top-level array first,
// then an array under "items", and giving an empty list for other shapes. cmd_rag_eval turns the
// prompt of each item into a query, asks the loaded index for scored hits and collects one record
// per item in input order. The results file is written once, after the last item.
GenericJson::Array item_list(const GenericJson& doc) {
    if (const auto* a = doc.as_array()) return *a;
    if (const auto* items = doc.is_object() ? doc.get("items") : nullptr; items && items->as_array()) return *items->as_array();
    return {};
}

Status cmd_rag_eval(const std::vector<std::string>& tail) {
    OptionMap opts = parse_args(tail);
    std::string items_path = get(opts, "items", "eval_items.json");
    std::string index_path = get(opts, "index", "eval/rag_chunks.json");
    std::string method = get(opts, "method", "a");
    std::string out = get(opts, "out", "eval/results/rag_eval.json");
    rag::Ranking ranking;
    // The method picks both the ranking and the query builder below; an unknown name stops here,
    // before a file is read.
    if (method == "legacy") ranking = rag::Ranking::Legacy;
    else if (method == "a") ranking = rag::Ranking::A;
    else if (method == "a-rrf") ranking = rag::Ranking::ARrf;
    else return fail("unknown method " + method + " (legacy|a|a-rrf)");
    auto index = rag::RagIndex::load(index_path);
    if (!index) return std::unexpected(index.error());
    auto text = read_text_file(items_path);
    if (!text) return std::unexpected(text.error());
    auto doc = GenericJson::parse(*text);
    if (!doc) return fail(doc.error());
    GenericJson::Array results;
    for (const auto& item : item_list(*doc)) {
        const auto* prompt = item.is_object() ? item.get("prompt") : nullptr;
        // An item that is no object, or has no string prompt, still yields a record, with its
        // query built from empty text.
        std::string p = prompt && prompt->as_string() ? *prompt->as_string() : "";
        std::string query = ranking == rag::Ranking::Legacy ? rag::query_from_prompt(p) : rag::query_from_prompt_a(p);
        GenericJson::Array hits;
        for (const auto& h : index->retrieve_scored(query, ranking)) hits.push_back(rag::hit_json(h));
        GenericJson r = GenericJson::object();
        const auto* cat = item.is_object() ? item.get("category") : nullptr;
        const auto* id = item.is_object() ? item.get("id") : nullptr;
        // Absent fields become null, so each record carries the same four keys.
        r.insert("category", cat ? *cat : GenericJson(nullptr));
        r.insert("hits", GenericJson(std::move(hits)));
        r.insert("id", id ? *id : GenericJson(nullptr));
        r.insert("query", query);
        results.push_back(std::move(r));
    }
    // Counted now, because results is moved into the document below.
    size_t n = results.size();
    GenericJson result = GenericJson::object();
    result.insert("index", index_path);
    result.insert("items", GenericJson(std::move(results)));
    result.insert("method", method);
    if (auto ok = write_file_atomic(out, json_pretty(result)); !ok) return ok;
    std::printf("rag-eval: index=%s method=%s items=%zu -> %s\n", index_path.c_str(), method.c_str(), n, out.c_str());
    return {};
}

}  // namespace zavelo_ai_app
