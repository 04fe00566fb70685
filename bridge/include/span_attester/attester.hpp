#pragma once
// span-attester: vouches for the resident chain's bridge locks with the genesis validators' keys.
// It signs the chain's attestation message for a mint or a release only after checking the
// intent, the lock on the chain, the caps and (for a release) the Solana burn.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvarin_bridge_tools/error.hpp"
#include "kelvarin_span_relay/chain.hpp"
#include "kelvarin_span_relay/conf.hpp"
#include "kelvarin_span_relay/http.hpp"

namespace span_attester {

using kelvarin_span_relay::Conf;
using kelvarin_span_relay::i128;
using kelvarin_span_relay::Json;
using kelvarin_span_relay::Req;
using kelvarin_span_relay::Resp;
template <class T>
using Text = std::expected<T, std::string>;

inline constexpr uint16_t ATTESTER_PORT = 18778;
inline constexpr size_t VALIDATORS = 4;
inline constexpr size_t QUORUM = 3;
inline constexpr std::string_view ERR_BOOK_SAVE = "cannot save the signed book";

struct ValidatorKey {
    std::string algorithm;
    std::string public_key;
    std::string private_key;
};

class State {
public:
    State(Conf conf, std::vector<ValidatorKey> keys, std::string book_path, std::map<std::string, Json> book, FILE* audit_file)
        : conf(std::move(conf)), keys(std::move(keys)), book_path(std::move(book_path)), book(std::move(book)),
          audit_file_(audit_file) {}
    ~State() {
        if (audit_file_) std::fclose(audit_file_);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Writes `next` as the whole book (temp file, then rename); caller holds book_mu. False when
    // it could not be written; the file then keeps the last saved book.
    bool save_signed(const std::map<std::string, Json>& next) const;
    // Appends the record, with "at" set last, as one line of the audit log.
    void audit(Json record);

    const Conf conf;
    const std::vector<ValidatorKey> keys;
    const std::string book_path;
    std::mutex book_mu;
    std::map<std::string, Json> book;  // guarded by book_mu

private:
    std::mutex audit_mu;
    FILE* audit_file_;
};

Text<std::vector<ValidatorKey>> load_keys(const Conf& conf);
// Proves the keys are the genesis validator set of node 0's chain and can sign the message form.
Text<void> self_check(const Conf& conf, const std::vector<ValidatorKey>& keys);
// The signed book; empty when there is none. A file that cannot be read or is not a book is an
// error: an empty book would forget what was attested today and sign past the daily cap.
Text<std::map<std::string, Json>> load_book(const std::string& path);
// Start-up up to serving: the state, or the line to print on standard error.
Text<std::shared_ptr<State>> start(Conf conf);

Resp handle_attest(State& state, const Req& req);
kelvarin_bridge_tools::Result<void> verify_solana_burn(const std::string& solana_rpc_url, const std::string& burn_signature,
                                                       const kelvarin_span_relay::IntentRec& intent);
Resp route(State& state, const Req& req);
int attester_main();

}  // namespace span_attester
