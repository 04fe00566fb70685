// The benchmark's transactions: the batch builder and batch signing on worker threads.
#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/bench.hpp"
#include "kelvarin_node/init.hpp"

namespace kelvarin_node::bench {

namespace {

using kelvarin_core::json::Object;

constexpr std::string_view KIND_TRANSFER = "transfer";
constexpr std::string_view KIND_CALL = "call_contract";
constexpr std::string_view KIND_DEPLOY = "deploy_contract";
constexpr size_t PARALLEL_FROM_JOBS = 8;
constexpr unsigned MAX_WORKERS = 16;
constexpr i128 CALL_GAS_LIMIT = 2048;

// The contract call of the c-th call job: (contract, function, n).
Json call_policy(std::string_view function, i128 n) {
    return Json(Object{{"args", Json(Object{{"n", Json(n)}})},
                       {"function", Json(function)},
                       {"gas_limit", Json(CALL_GAS_LIMIT)}});
}

}  // namespace

std::vector<SignJob> make_jobs(BenchWorkload& w, size_t count) {
    std::vector<SignJob> jobs;
    jobs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        SignJob job;
        job.sender = w.concentrated ? 0 : i;
        job.nonce = ++w.nonces.at(job.sender);
        job.include_public_key = w.slim && !w.key_sent.at(job.sender);
        w.key_sent[job.sender] = true;
        if (w.contract_heavy) {
            const i128 c = w.call_counter++;
            switch (int(c % 3)) {
                case 0: job.policy = call_policy("incx", c % 9 + 1); job.recipient = w.two_address; break;
                case 1: job.policy = call_policy("incy", c % 9 + 1); job.recipient = w.two_address; break;
                default: job.policy = call_policy("lock", c % 5 + 1); job.recipient = w.vault_address; break;
            }
            job.kind = KIND_CALL;
            job.amount = 0;
        } else {
            // Each sender pays 1 to itself: no account but the sender's is touched.
            job.policy = Json::object();
            job.kind = KIND_TRANSFER;
            job.recipient = w.sender_addresses.at(job.sender);
            job.amount = 1;
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

Result<Json> sign_one(const std::vector<Json>& wallets, const SignJob& job, bool slim) {
    const Json& wallet = wallets.at(job.sender);
    if (slim)
        return kelvarin_core::core::create_signed_tx_v2(wallet, job.recipient, job.amount, job.nonce, job.kind,
                                                        job.policy, std::nullopt, nullptr, job.include_public_key);
    return kelvarin_core::core::create_signed_tx(wallet, job.recipient, job.amount, job.nonce, job.kind, job.policy);
}

Result<Json> sign_as(const Json& wallet, std::string_view recipient, i128 nonce, const Json& policy, bool slim) {
    if (slim)
        return kelvarin_core::core::create_signed_tx_v2(wallet, recipient, 0, nonce, KIND_DEPLOY, policy, std::nullopt,
                                                        nullptr, false);
    return kelvarin_core::core::create_signed_tx(wallet, recipient, 0, nonce, KIND_DEPLOY, policy);
}

std::vector<size_t> signing_chunks(size_t jobs, unsigned parallelism) {
    if (parallelism < 2 || jobs < PARALLEL_FROM_JOBS) return {};
    const size_t workers = std::min<size_t>(parallelism, MAX_WORKERS);
    const size_t chunk = (jobs + workers - 1) / workers;
    std::vector<size_t> sizes;
    for (size_t start = 0; start < jobs; start += chunk) sizes.push_back(std::min(chunk, jobs - start));
    return sizes;
}

Result<List> sign_jobs(const std::vector<Json>& wallets, const std::vector<SignJob>& jobs, bool slim) {
    const auto chunks = signing_chunks(jobs.size(), std::thread::hardware_concurrency());
    if (chunks.empty()) {
        List out;
        out.reserve(jobs.size());
        for (const auto& job : jobs) {
            auto tx = sign_one(wallets, job, slim);
            if (!tx) return std::unexpected(tx.error());
            out.push_back(std::move(*tx));
        }
        return out;
    }

    struct Chunk {
        size_t start = 0;
        size_t size = 0;
        std::vector<Result<Json>> results;
        bool failed = false;  // the worker ended abnormally
    };
    std::vector<Chunk> parts;
    size_t start = 0;
    for (size_t size : chunks) {
        parts.push_back(Chunk{start, size, {}, false});
        start += size;
    }
    std::vector<std::jthread> workers;
    bool spawn_failed = false;
    for (auto& part : parts) {
        try {
            workers.emplace_back([&wallets, &jobs, slim, &part] {
                try {
                    part.results.reserve(part.size);
                    for (size_t i = part.start; i < part.start + part.size; ++i)
                        part.results.push_back(sign_one(wallets, jobs[i], slim));
                } catch (...) {
                    part.failed = true;
                }
            });
        } catch (const std::system_error&) {
            spawn_failed = true;
            break;
        }
    }
    workers.clear();  // joins every started worker
    if (spawn_failed) return kelvarin_core::err(E_SPAWN);
    for (const auto& part : parts)
        if (part.failed) return kelvarin_core::err(E_WORKER_PANICKED);
    List out;
    out.reserve(jobs.size());
    for (auto& part : parts)
        for (auto& r : part.results) {
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
    return out;
}

Result<Json> submit(coordinator::Coordinator& c, const List& batch, std::string_view consensus,
                    coordinator::PhaseTimings& timings) {
    if (consensus == CONSENSUS_BFT) return c.finalize_bft(batch, timings, std::nullopt, std::nullopt);
    return c.finalize(batch);
}

}  // namespace kelvarin_node::bench
