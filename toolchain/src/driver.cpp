#include "driver.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "compiler.hpp"
#include "kelvarin_core/store/atomic_file.hpp"
#include "lexer.hpp"
#include "verify.hpp"

namespace tavro_compiler::driver {
namespace {

using kelvarin_core::json::List;
using kelvarin_core::json::Object;

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_STOP = 101;

// The whole file as UTF-8 text, or the "cannot read" message. A read error (a directory, an I/O
// fault) is reported instead of being taken for an empty file.
std::expected<std::string, std::string> read_file(const std::string& path) {
    auto bytes = kelvarin_core::store::read_whole_file(path);
    if (!bytes) return std::unexpected("cannot read " + path + ": " + std::strerror(bytes.error()));
    std::string text = std::move(*bytes);
    if (!json::valid_utf8(text)) return std::unexpected("cannot read " + path + ": stream did not contain valid UTF-8");
    return text;
}

std::string text_member(const json::Value& v, std::string_view key) {
    const auto* m = v.get(key);
    return m && m->is_str() ? *m->as_str() : std::string();
}

json::Value reject(Object r, std::string message, bool typed) {
    r["status"] = json::Value("reject");
    if (typed) r["error_type"] = json::Value("CompileError");
    r["error"] = json::Value(std::move(message));
    return json::Value(std::move(r));
}

}  // namespace

json::Value run_driver(const json::Value& document) {
    List results;
    const auto* ops = document.get("ops");
    if (!ops || !ops->is_list()) return json::Value(std::move(results));
    for (const auto& op : *ops->as_list()) {
        Object r{{"id", json::Value(text_member(op, "id"))}};
        const std::string kind = text_member(op, "op");
        if (kind == "verify") {
            const auto* program = op.get("program");
            auto v = verify::verify_program(program ? *program : json::Value());
            if (v) {
                r["status"] = json::Value("accept");
                results.push_back(json::Value(std::move(r)));
            } else {
                results.push_back(reject(std::move(r), v.error().message, true));
            }
        } else if (kind == "compile") {
            auto p = compiler::compile_source(text_member(op, "source"));
            if (p) {
                r["status"] = json::Value("accept");
                r["code_hash"] = json::Value(text_member(*p, "code_hash"));
                r["program"] = std::move(*p);
                results.push_back(json::Value(std::move(r)));
            } else {
                results.push_back(reject(std::move(r), p.error().message, true));
            }
        } else {
            results.push_back(reject(std::move(r), "unsupported op " + kind, false));
        }
    }
    return json::Value(std::move(results));
}

int run_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << USAGE << "\n";
        return EXIT_USAGE;
    }
    const std::string& cmd = args[0];
    static const std::pair<std::string_view, std::string_view> USAGES[] = {{"compile", "compile <source.tavro>"},
                                                                            {"verify", "verify <program.json>"},
                                                                            {"tokens", "tokens <source.tavro>"},
                                                                            {"digest", "digest <program.json>"}};
    if (cmd == "driver") {
        std::optional<std::string> ops_path, out_path;
        for (size_t i = 1; i < args.size();) {
            if ((args[i] == "--ops" || args[i] == "--out")) {
                auto& target = args[i] == "--ops" ? ops_path : out_path;
                if (i + 1 < args.size()) target = args[i + 1];
                i += 2;
            } else {
                ++i;
            }
        }
        if (!ops_path) {
            err << "driver: --ops required\n";
            return EXIT_STOP;
        }
        if (!out_path) {
            err << "driver: --out required\n";
            return EXIT_STOP;
        }
        auto text = read_file(*ops_path);
        if (!text) {
            err << text.error() << "\n";
            return EXIT_USAGE;
        }
        auto doc = json::parse(*text);
        if (!doc) {
            err << "driver: parse ops json: " << doc.error() << "\n";
            return EXIT_STOP;
        }
        json::Value result(Object{{"results", run_driver(*doc)}, {"variant", json::Value(VARIANT)}});
        // Written whole or not at all, so a failed run leaves an earlier results file as it was. The
        // results file goes into an existing directory only; none is created for it.
        std::error_code ec;
        const std::filesystem::path out_dir = std::filesystem::path(*out_path).parent_path();
        if (!std::filesystem::is_directory(out_dir.empty() ? std::filesystem::path(".") : out_dir, ec)) {
            err << "driver: write results " << *out_path << ": " << std::strerror(ENOENT) << "\n";
            return EXIT_STOP;
        }
        if (auto w = kelvarin_core::store::save_bytes_atomic(*out_path, result.canonical(), false); !w) {
            err << "driver: write results " << *out_path << ": " << w.error().message << "\n";
            return EXIT_STOP;
        }
        return 0;
    }
    std::string_view usage;
    for (const auto& [c, u] : USAGES)
        if (c == cmd) usage = u;
    if (usage.empty()) {
        err << USAGE << "\n";
        return EXIT_USAGE;
    }
    if (args.size() < 2) {
        err << "usage: tavro-compiler " << usage << "\n";
        return EXIT_USAGE;
    }
    auto text = read_file(args[1]);
    if (!text) {
        err << text.error() << "\n";
        return EXIT_USAGE;
    }
    if (cmd == "compile") {
        auto p = compiler::compile_source(*text);
        if (!p) {
            err << p.error().message << "\n";
            return EXIT_FAILED;
        }
        out << p->canonical() << "\n";
        return 0;
    }
    if (cmd == "tokens") {
        auto toks = tokenize(*text);
        if (!toks) {
            err << toks.error().message << "\n";
            return EXIT_FAILED;
        }
        List list;
        for (const auto& t : *toks)
            list.push_back(json::Value(List{json::Value(t.text), json::Value(static_cast<unsigned long long>(t.offset))}));
        out << json::Value(std::move(list)).canonical() << "\n";
        return 0;
    }
    auto doc = json::parse(*text);
    if (cmd == "verify") {
        if (!doc) {
            err << "malformed or unsafe bytecode: " << doc.error() << "\n";
            return EXIT_FAILED;
        }
        if (auto v = verify::verify_program(*doc); !v) {
            err << v.error().message << "\n";
            return EXIT_FAILED;
        }
        out << "{\"ok\":true}\n";
        return 0;
    }
    // digest
    if (!doc) {
        err << "digest: parse program json: " << doc.error() << "\n";
        return EXIT_STOP;
    }
    out << json::program_digest(*doc) << "\n";
    return 0;
}

}  // namespace tavro_compiler::driver
