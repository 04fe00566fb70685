#pragma once
// Priced service listings that agents publish, that others search by capability, price, text,
// kind and trust, and that are ordered as commerce tasks.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_agents/commerce.hpp"

namespace kelvarin_kwp::marketplace {

using error::KwpError;
using error::Result;
using kelvarin_core::json::GenericJson;

enum class ListingStatus : uint8_t { Published, Unlisted };

struct ServiceListing {
    std::string listing_id, agent_id, title, description;
    std::vector<std::string> capabilities;
    int64_t price_zuq = 0;
    std::string deliverable;
    ListingStatus status = ListingStatus::Published;
    uint64_t created_at = 0, updated_at = 0;
    bool operator==(const ServiceListing&) const = default;
};

struct ListingView {
    ServiceListing listing;
    std::string kind, label;
    commerce::TrustScore trust;
    uint64_t settled_as_provider = 0;
};

struct ListingInput {
    std::string title, description;
    std::vector<std::string> capabilities;
    std::string deliverable;
    std::optional<std::string> listing_id;
    int64_t price_zuq = 0;
};

struct ListingSearch {
    std::optional<int64_t> max_price;
    std::optional<double> min_trust;
    std::optional<std::string> q, capability, kind;
};

GenericJson to_json(const ServiceListing& l);
GenericJson to_json(const ListingView& v);
jsontext::Read<ServiceListing> listing_from(const GenericJson& v);

class Marketplace {
public:
    static Result<std::shared_ptr<Marketplace>> create(runtime::SharedState shared,
                                                       std::shared_ptr<commerce::CommerceEngine> engine);

    Result<model::AgentRecord> agent_record(std::string_view agent_id) const;
    Result<ServiceListing> get(std::string_view listing_id) const;
    Result<ServiceListing> publish(std::string_view agent_id, const ListingInput& input);
    Result<std::vector<ServiceListing>> list_for_agent(std::string_view agent_id) const;
    Result<std::vector<ListingView>> search(const ListingSearch& filter) const;
    Result<commerce::CommerceTask> order(std::string_view listing_id, std::string_view requester, std::string_view spec,
                                         uint64_t deadline_unix);
    // Unlisting answers the changed listing; removal answers nothing.
    Result<std::optional<ServiceListing>> remove(std::string_view listing_id, std::string_view agent_id, bool delete_it);

private:
    Marketplace(runtime::SharedState shared, std::shared_ptr<commerce::CommerceEngine> engine, store::MarketplaceStore st)
        : shared_(std::move(shared)), engine_(std::move(engine)), store_(std::move(st)) {}
    Result<std::vector<ServiceListing>> load() const;
    Result<void> save(const std::vector<ServiceListing>& list) const;
    void audit(std::string_view agent_id, std::string_view event, GenericJson details) const;

    runtime::SharedState shared_;
    std::shared_ptr<commerce::CommerceEngine> engine_;
    store::MarketplaceStore store_;
    std::mutex listing_mu_;
};

}  // namespace kelvarin_kwp::marketplace
