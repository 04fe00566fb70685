// The watcher's command line.
#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "kelvarin_bridge_tools/pyjson.hpp"
#include "kelvarin_bridge_tools/watch.hpp"
#include "span_watch/span_watch.hpp"

namespace span_watch {

namespace kb = kelvarin_bridge_tools;

namespace {

// Turns the watcher's arguments into one observed event, stores it and prints it as JSON.
// observe_and_record checks the flag and value pairs, asks the observer built from both RPC
// addresses, and opens the store only once an observation is there, so a bad argument or a failed
// observation leaves the store untouched. run maps the outcome to a status: 0 with the JSON in
// out, or 1 with a single error in err.
constexpr std::array<std::string_view, 8> FLAGS = {"--rpc-a",   "--rpc-b",  "--chain-id",  "--contract",
                                              "--topic0",  "--tx-hash", "--log-index", "--db"};

// Accepts one optional sign followed by digits only. The check after each digit keeps the 128-bit
// total at or below 2^63, so the next multiplication cannot overflow. That bound lets
// "-9223372036854775808" through, while the same digits without the minus are refused afterwards.
std::optional<int64_t> parse_int(const std::string& text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
    }
    if (!negative && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    return negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

kb::Result<kb::watch::Value> observe_and_record(const std::vector<std::string>& args,
                                                std::shared_ptr<kb::transport::Transport> transport) {
    std::map<std::string, std::string> values;
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string& flag = args[i];
        if (i + 1 >= args.size()) return kb::fail("argument " + flag + ": expected one argument");
        if (std::find(FLAGS.begin(), FLAGS.end(), flag) == FLAGS.end()) return kb::fail("unrecognized argument: " + flag);
        if ((flag == "--chain-id" || flag == "--log-index") && !parse_int(args[i + 1]))
            return kb::fail("argument " + flag + ": invalid int value");
        values[flag] = args[i + 1];
    }
    for (const char* required : {"--rpc-a", "--rpc-b", "--chain-id", "--contract", "--topic0", "--tx-hash", "--log-index"})
        if (!values.contains(required)) return kb::fail(std::string("the following arguments are required: ") + required);
    // Both parse_int results can be dereferenced without a check: the loop refused values that do
    // not parse, and the required list made sure the flags are present.
    auto observer = kb::watch::EthereumObserver::make(values["--rpc-a"], values["--rpc-b"], *parse_int(values["--chain-id"]),
                                                      values["--contract"], values["--topic0"], std::move(transport));
    if (!observer) return std::unexpected(observer.error());
    // A negative index reaches the observer as a value beyond its limit.
    const auto index = static_cast<uint64_t>(*parse_int(values["--log-index"]));
    auto observation = observer->observe(values["--tx-hash"], index);
    if (!observation) return std::unexpected(observation.error());
    auto store = kb::watch::ObservationStore::make(values.contains("--db") ? values["--db"] : DEFAULT_DB);
    if (!store) return std::unexpected(store.error());
    auto fresh = store->record(*observation);
    if (!fresh) return std::unexpected(fresh.error());
    // Added after record has run, so this field is in the printed result but not in what was
    // handed to the store.
    observation->insert("new_observation", kb::watch::Value(*fresh));
    return std::move(*observation);
}

}  // namespace

int run(const std::vector<std::string>& args, std::shared_ptr<kb::transport::Transport> transport, std::string& out,
        std::string& err) {
    auto observation = observe_and_record(args, std::move(transport));
    if (!observation) {
        err += "span-watch: error: " + observation.error().text() + "\n";
        return 1;
    }
    out += kb::pyjson::py_dumps(*observation, false, 2) + "\n";
    return 0;
}

}  // namespace span_watch
