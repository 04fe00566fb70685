#include "sampler/sampler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvarin_core/cli_help.hpp"
#include "sampler/evaluate.hpp"
#include "sampler/probe.hpp"

namespace zavelo_stability_sampler {

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string clock_text(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) ns = 0;  // a clock before the epoch counts as the epoch
    const long long secs = ns / 1000000000;
    const long long micros = (ns % 1000000000) / 1000;
    const long long days = secs / 86400;
    const long long sod = secs % 86400;
    // Civil date from a day count (proleptic Gregorian), after H. Hinnant's days_from_civil inverse.
    long long z = days + 719468;
    const long long era = z / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[80];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", y, m, d, sod / 3600,
                          (sod / 60) % 60, sod % 60);
    std::string out(buf, static_cast<size_t>(n));
    if (micros != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06lld", micros);
        out.append(buf, static_cast<size_t>(n));
    }
    return out + "+00:00";
}

namespace {

// "as ts": a string unchanged, any other value its repr, absent "None".
std::string as_ts(const Value* v) { return evaluate::text_of(v); }

// "as peers": like ts; null is "None" too, which the repr already gives.
std::string as_peers(const Value* v) { return evaluate::text_of(v); }

std::string read_file(const std::string& path, bool& ok) {
    std::ifstream f(path, std::ios::binary);
    ok = static_cast<bool>(f);
    if (!ok) return {};
    std::ostringstream ss;
    ss << f.rdbuf();
    ok = !f.bad();
    return ss.str();
}

void append_line(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;  // that line is lost; the run goes on
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    close(fd);
}

std::string default_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return ".";
    return exe.parent_path().string();
}

}  // namespace

std::string summary_line(const std::string& label, const Value& sample, const std::vector<Value>& anomalies) {
    using evaluate::path;
    const bool obj = sample.is_object();
    auto at = [&](std::initializer_list<std::string_view> keys) -> const Value* {
        return obj ? path(sample, keys) : nullptr;
    };
    const Value* mm = at({"agreement", "mismatch_heights"});
    Value::Array kinds;
    for (const auto& a : anomalies)
        if (a.is_object())
            if (const Value* k = a.get("kind")) kinds.push_back(*k);
    return "[" + label + "] " + as_ts(at({"ts_utc"})) + " tip=" + as_ts(at({"agreement", "tip_max"})) +
           " finalized=" + as_ts(at({"agreement", "finalized_height"})) +
           " mismatch=" + (mm ? pyrepr::py_repr(*mm) : "None") + " peers=" + as_peers(at({"p2p", "peers_connected"})) +
           " evm_block_ms_med=" + as_peers(at({"evm_rpc", "eth_blockNumber", "ms_median"})) +
           " cert_days=" + as_peers(at({"certs", "node0.pem", "days_remaining"})) +
           " anomalies=" + pyrepr::py_repr(Value(kinds));
}

std::string anomaly_line(const Value& sample, const Value& anomaly) {
    Value line = Value::object();
    const Value* ts = sample.is_object() ? sample.get("ts_utc") : nullptr;
    line.insert("ts_utc", ts ? *ts : Value(nullptr));
    if (const auto* members = anomaly.as_object())
        for (const auto& [k, v] : *members) line.insert(k, v);
    return pydump::dumps(line);
}

std::optional<Value> previous_sample(const std::string& samples_path) {
    bool ok = false;
    std::string text = read_file(samples_path, ok);
    if (!ok) return std::nullopt;
    auto line = last_line(text);
    if (!line) return std::nullopt;
    auto parsed = Value::parse(*line);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

namespace {

namespace help = kelvarin_core::cli_help;

constexpr help::Option kOptions[] = {{"--replay"}, {"--anomalies"}, {"--label"}, {"--dir"}};

std::string usage() {
    return std::string("usage: zavelo-stability-sampler [--label NAME] [--dir DIR]\n"
                       "       zavelo-stability-sampler --replay SAMPLES [--anomalies ANOMALIES]\n"
                       "  sampling: probes the devnet host over ssh (read-only), appends one line to DIR/") +
           kSamplesFile + " and its anomalies to DIR/" + kAnomaliesFile +
           ", prints a summary line\n"
           "    --label NAME   the sample's label (default " + kDefaultLabel + ")\n"
           "    --dir DIR      where the files are kept (default the program's own folder)\n"
           "    " + kEnvHost + "          ssh host alias (required)\n"
           "    " + kEnvTestAddress + "  kelv1 address whose account is sampled (required)\n"
           "    " + kEnvNodeHome + "     network home on the host (default the probe's own)\n"
           "    " + kEnvPython + "        interpreter on the host (default " + kDefaultRemotePython + ")\n"
           "  replay: re-reads recorded samples, recomputes their anomalies and checks both files; the summary\n"
           "  lines go to standard output, every REPLAY message (the final count included) to standard error\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (!args.empty() && args[0] == "help") return help::print_help(usage());
    if (auto handled = help::check(args, kOptions, usage())) return *handled;
    if (option_value(args, "--replay")) return replay_main(args);
    const std::string label = option_value(args, "--label").value_or(kDefaultLabel);
    const std::string dir = option_value(args, "--dir").value_or(default_dir());

    auto settings = settings_from_env();
    if (!settings) {
        std::fprintf(stderr, "%s%s\n", kProbeFailedPrefix, settings.error().c_str());
        return 1;
    }
    auto reply = run_probe(*settings);
    if (!reply) return 1;
    Value sample = std::move(*reply);
    sample.insert("label", label);
    sample.insert("sampled_at_local", clock_text(std::chrono::system_clock::now()));

    const std::string samples_path = (std::filesystem::path(dir) / kSamplesFile).string();
    const std::string anomalies_path = (std::filesystem::path(dir) / kAnomaliesFile).string();
    auto prev = previous_sample(samples_path);
    std::vector<Value> anomalies = evaluate::evaluate(sample, prev ? &*prev : nullptr);
    sample.insert("anomalies", Value(Value::Array(anomalies)));

    append_line(samples_path, pydump::dumps(sample));
    for (const auto& a : anomalies) append_line(anomalies_path, anomaly_line(sample, a));
    std::printf("%s\n", summary_line(label, sample, anomalies).c_str());
    return 0;
}

}  // namespace zavelo_stability_sampler
