// Service listings: publication, lookup, search ranked by trust and price, orders, unlisting.
#include "kelvarin_agents/marketplace.hpp"

#include <algorithm>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kelvarin_kwp::marketplace {

namespace {

using runtime::obj;
// Position in this table is the numeric value of ListingStatus: to_json indexes it and
// listing_from casts the found position back. Keep both orders equal; a stored text that is no
// longer here cannot be mapped back to a status.
constexpr std::string_view STATUS_TEXTS[] = {"published", "unlisted"};

// Decodes UTF-8 into code points; invalid bytes pass as themselves.
std::u32string decode(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The leading bits of the first byte give the sequence length, and 0x7f >> n then keeps
        // its payload bits. For C3 A9, C3 >> 5 is 6, so n is 2; C3 & 1F is 3, and (3 << 6) | 29
        // gives E9, the letter é.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the string falls back to one byte, so the inner loop
        // never reads past the end.
        if (i + n > s.size()) n = 1;
        char32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// These are the code points with the Unicode White_Space property. The zero-width space U+200B is
// not among them, so a text holding just that counts as filled in.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
           c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// An empty string is blank too, because the loop finds nothing to object to.
bool blank(std::string_view s) {
    for (char32_t c : decode(s))
        if (!is_space(c)) return false;
    return true;
}

// The full Unicode lower-case mapping, contexts included: a capital sigma at the end of a word
// lowers to the final sigma, the dotted capital I to i and a combining dot, capital sharp s to ß.
std::string lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

// Writes the ten members that listing_from requires, under the same names, so a saved listing can
// be loaded again. A member added here needs its counterpart there.
GenericJson to_json(const ServiceListing& l) {
    GenericJson::Array caps;
    for (const auto& c : l.capabilities) caps.emplace_back(c);
    return obj({{"listing_id", l.listing_id},
                {"agent_id", l.agent_id},
                {"title", l.title},
                {"description", l.description},
                {"capabilities", GenericJson(std::move(caps))},
                {"price_zuq", GenericJson(l.price_zuq)},
                {"deliverable", l.deliverable},
                {"status", std::string(STATUS_TEXTS[size_t(l.status)])},
                {"created_at", GenericJson(l.created_at)},
                {"updated_at", GenericJson(l.updated_at)}});
}

// The view's own members sit beside the listing's members in one flat object, not in a nested one,
// so their names must not collide with those written for a listing.
GenericJson to_json(const ListingView& v) {
    GenericJson out = to_json(v.listing);
    out.insert("kind", v.kind);
    out.insert("label", v.label);
    out.insert("trust", commerce::to_json(v.trust));
    out.insert("settled_as_provider", GenericJson(v.settled_as_provider));
    return out;
}

// Reads members by their position in names, and the first one that fails ends the read. All ten
// positions are listed as required, which is why each at[i] is dereferenced without a null check.
// Inserting a name shifts the later indices, so the list, the required positions and the reads
// must change together.
jsontext::Read<ServiceListing> listing_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"listing_id", "agent_id", "title", "description", "capabilities",
                                          "price_zuq", "deliverable", "status", "created_at", "updated_at"};
    auto f = jsontext::collect(v, names, "struct ServiceListing", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    if (!f) return std::unexpected(f.error());
    ServiceListing l;
    std::string* texts[] = {&l.listing_id, &l.agent_id, &l.title, &l.description};
    for (size_t i = 0; i < 4; ++i) {
        auto s = jsontext::read_string(*f->at[i]);
        if (!s) return std::unexpected(s.error());
        *texts[i] = std::move(*s);
    }
    auto caps = model::list_from<std::string>(*f->at[4], jsontext::read_string);
    if (!caps) return std::unexpected(caps.error());
    l.capabilities = std::move(*caps);
    auto price = jsontext::read_i64(*f->at[5]);
    if (!price) return std::unexpected(price.error());
    l.price_zuq = *price;
    auto del = jsontext::read_string(*f->at[6]);
    if (!del) return std::unexpected(del.error());
    l.deliverable = std::move(*del);
    auto st = jsontext::read_variant(*f->at[7], STATUS_TEXTS, "enum ListingStatus");
    if (!st) return std::unexpected(st.error());
    l.status = ListingStatus(*st);
    auto c = jsontext::read_u64(*f->at[8]);
    if (!c) return std::unexpected(c.error());
    auto u = jsontext::read_u64(*f->at[9]);
    if (!u) return std::unexpected(u.error());
    l.created_at = *c;
    l.updated_at = *u;
    return l;
}

// The store is opened from the shared root before shared is moved into the object; the other way
// round, the root would be read through a moved-from pointer.
Result<std::shared_ptr<Marketplace>> Marketplace::create(runtime::SharedState shared,
                                                         std::shared_ptr<commerce::CommerceEngine> engine) {
    auto st = store::MarketplaceStore::open(shared->store->root());
    if (!st) return error::fail(st.error());
    return std::shared_ptr<Marketplace>(new Marketplace(std::move(shared), std::move(engine), std::move(*st)));
}

// One listing that cannot be read fails the whole load. publish and remove write back the complete
// list, so skipping a bad entry here would erase it from the store at the next save.
Result<std::vector<ServiceListing>> Marketplace::load() const {
    auto raw = store_.load_listings();
    if (!raw) return error::fail(raw.error());
    std::vector<ServiceListing> out;
    for (const auto& v : *raw) {
        auto l = listing_from(v);
        if (!l) return error::fail(KwpError::from_json(l.error()));
        out.push_back(std::move(*l));
    }
    return out;
}

// Hands the store the full set of listings, not a change to it. A caller that modifies the list
// must hold listing_mu_ from load to save, or it could overwrite another thread's update.
Result<void> Marketplace::save(const std::vector<ServiceListing>& list) const {
    std::vector<GenericJson> out;
    for (const auto& l : list) out.push_back(to_json(l));
    return store_.save_listings(out);
}

// Best effort: a failure to open the agent's store or to write the entry is dropped, so it cannot
// turn an operation that has already taken effect into an error.
void Marketplace::audit(std::string_view agent_id, std::string_view event, GenericJson details) const {
    if (auto st = store::AgentStore::open(shared_->store->root(), agent_id)) (void)st->audit(event, std::move(details));
}

Result<model::AgentRecord> Marketplace::agent_record(std::string_view agent_id) const {
    const auto missing = KwpError::not_found("agent " + std::string(agent_id) + " is not registered");
    // The id is checked before it is used to open a store under the root. A rejected id gets the
    // same not-found answer as an agent that has no record.
    if (!store::is_plain_component(agent_id)) return error::fail(missing);
    auto st = store::AgentStore::open(shared_->store->root(), agent_id);
    if (!st) return error::fail(st.error());
    auto rec = st->load_agent();
    if (!rec) return error::fail(rec.error());
    if (!*rec) return error::fail(missing);
    return std::move(**rec);
}

Result<ServiceListing> Marketplace::get(std::string_view listing_id) const {
    auto list = load();
    if (!list) return error::fail(list.error());
    for (auto& l : *list)
        if (l.listing_id == listing_id) return std::move(l);
    return error::fail(KwpError::not_found("listing " + std::string(listing_id)));
}

// Creates a listing, or updates one when in.listing_id is set. The input and the agent are checked
// before the lock is taken, so a refused request never holds up other writers. An update keeps the
// listing's id, owner and created_at and replaces the rest.
Result<ServiceListing> Marketplace::publish(std::string_view agent_id, const ListingInput& in) {
    if (blank(in.title)) return error::fail(KwpError::invalid("marketplace: listing title must not be empty"));
    if (blank(in.deliverable)) return error::fail(KwpError::invalid("marketplace: listing deliverable must not be empty"));
    if (in.price_zuq <= 0) return error::fail(KwpError::invalid("marketplace: price must be a positive ZUQ amount"));
    // all_of is true for an empty list, so this refuses both no tags and nothing but blank tags.
    // One filled tag is enough, and blank ones beside it are stored as given.
    if (std::all_of(in.capabilities.begin(), in.capabilities.end(), [](const std::string& c) { return blank(c); }))
        return error::fail(KwpError::invalid("marketplace: at least one capability tag is required"));
    if (auto a = agent_record(agent_id); !a) return error::fail(a.error());
    // Held until the function returns, so that the load, the change and the save act as one step
    // against other calls of publish and remove on this object.
    std::lock_guard g(listing_mu_);
    auto list = load();
    if (!list) return error::fail(list.error());
    // The clock is read once, so a new listing starts with equal created_at and updated_at.
    const uint64_t now = model::now_unix();
    ServiceListing* target = nullptr;
    if (in.listing_id) {
        auto it = std::find_if(list->begin(), list->end(), [&](const ServiceListing& l) { return l.listing_id == *in.listing_id; });
        if (it == list->end()) return error::fail(KwpError::not_found("listing " + *in.listing_id));
        if (it->agent_id != agent_id)
            return error::fail(KwpError::denied("marketplace: only the offering agent can update its listing"));
        target = &*it;
    } else {
        ServiceListing l;
        // make_id mixes the time and random bytes into this seed, so an agent can publish the same
        // title twice and get two separate listings.
        l.listing_id = model::make_id("listing", std::string(agent_id) + ":" + in.title);
        l.agent_id = std::string(agent_id);
        l.created_at = now;
        list->push_back(std::move(l));
        // The pointer is taken after push_back, which may move the elements to new storage.
        // Nothing may be added to the list while target is in use.
        target = &list->back();
    }
    target->title = in.title;
    target->description = in.description;
    target->capabilities = in.capabilities;
    target->price_zuq = in.price_zuq;
    target->deliverable = in.deliverable;
    // Set on updates as well, so updating an unlisted listing publishes it again.
    target->status = ListingStatus::Published;
    target->updated_at = now;
    ServiceListing stored = *target;
    if (auto s = save(*list); !s) return error::fail(s.error());
    // The temporary object lives until the end of this statement, long enough for the array to be
    // copied out of it.
    GenericJson caps = *to_json(stored).get("capabilities");
    audit(agent_id, "marketplace_published",
          obj({{"listing_id", stored.listing_id},
               {"title", stored.title},
               {"price_zuq", GenericJson(stored.price_zuq)},
               {"capabilities", std::move(caps)}}));
    return stored;
}

// Does not filter by status, so an agent also sees its unlisted listings here.
Result<std::vector<ServiceListing>> Marketplace::list_for_agent(std::string_view agent_id) const {
    auto list = load();
    if (!list) return error::fail(list.error());
    std::vector<ServiceListing> out;
    for (auto& l : *list)
        if (l.agent_id == agent_id) out.push_back(std::move(l));
    return out;
}

// Applies the filters that need just the listing first, and reads agent, trust and tasks for those
// that remain. A failed read of any of these fails the whole search instead of dropping the
// listing.
Result<std::vector<ListingView>> Marketplace::search(const ListingSearch& f) const {
    auto list = load();
    if (!list) return error::fail(list.error());
    std::vector<ListingView> out;
    const std::string q = f.q ? lower(*f.q) : std::string();
    // The commerce tasks are read once, when the first listing that passes the filters needs them.
    std::optional<std::vector<commerce::CommerceTask>> tasks;
    for (auto& l : *list) {
        if (l.status != ListingStatus::Published) continue;
        // The capability must equal a stored tag exactly, case included, unlike the free text in
        // q.
        if (f.capability && std::find(l.capabilities.begin(), l.capabilities.end(), *f.capability) == l.capabilities.end())
            continue;
        if (f.max_price && l.price_zuq > *f.max_price) continue;
        if (f.q) {
            // Title, description and tags are joined by spaces and lowered as one text, so a query
            // can run across them: "audit report" matches the title "Audit" followed by the
            // description "Report on gas use".
            std::string hay = l.title + " " + l.description + " ";
            for (size_t i = 0; i < l.capabilities.size(); ++i) hay += (i ? " " : "") + l.capabilities[i];
            if (lower(hay).find(q) == std::string::npos) continue;
        }
        auto rec = agent_record(l.agent_id);
        if (!rec) return error::fail(rec.error());
        auto trust = engine_->trust_score(l.agent_id);
        if (!trust) return error::fail(trust.error());
        if (!tasks) {
            auto read = engine_->load_tasks();
            if (!read) return error::fail(read.error());
            tasks = std::move(*read);
        }
        uint64_t settled = 0;
        for (const auto& t : *tasks)
            if (t.terms.provider == l.agent_id && t.state == commerce::CommerceState::Settled) ++settled;
        // Both filters need data read above. The trust bound is inclusive: a minimum of 60 keeps a
        // score of 60.
        if (f.kind && rec->kind != *f.kind) continue;
        if (f.min_trust && *f.min_trust > trust->trust_score) continue;
        out.push_back(ListingView{std::move(l), rec->kind, rec->label, std::move(*trust), settled});
    }
    // Higher trust comes first and a lower price breaks ties: scores and prices 80/500, 60/100 and
    // 80/300 come out as 80/300, 80/500, 60/100. Listings equal in both keep their stored order.
    std::stable_sort(out.begin(), out.end(), [](const ListingView& a, const ListingView& b) {
        if (a.trust.trust_score > b.trust.trust_score) return true;
        if (b.trust.trust_score > a.trust.trust_score) return false;
        return a.listing.price_zuq < b.listing.price_zuq;
    });
    return out;
}

// Turns a published listing into a commerce offer. Title, deliverable and price come from the
// stored listing, so the requester chooses only the specification and the deadline.
Result<commerce::CommerceTask> Marketplace::order(std::string_view listing_id, std::string_view requester,
                                                  std::string_view spec, uint64_t deadline_unix) {
    auto l = get(listing_id);
    if (!l) return error::fail(l.error());
    if (l->status != ListingStatus::Published)
        return error::fail(KwpError::denied("marketplace: listing is not published (unlisted or removed)"));
    if (requester == l->agent_id) return error::fail(KwpError::invalid("marketplace: an agent cannot order its own listing"));
    // A blank specification is replaced by the listing's description.
    commerce::CommerceTerms terms{std::string(requester), l->agent_id, l->title,
                                  blank(spec) ? l->description : std::string(spec), l->deliverable, l->price_zuq,
                                  deadline_unix};
    auto task = engine_->offer(terms);
    if (!task) return error::fail(task.error());
    // The order is recorded for both sides, and only once the engine has accepted the offer and
    // supplied the commerce_id.
    audit(requester, "marketplace_ordered",
          obj({{"listing_id", l->listing_id}, {"commerce_id", task->commerce_id}, {"price_zuq", GenericJson(l->price_zuq)}}));
    audit(l->agent_id, "marketplace_order_received", obj({{"listing_id", l->listing_id}, {"commerce_id", task->commerce_id}}));
    return task;
}

// Either deletes the listing or marks it unlisted, which keeps it stored and open to republishing.
// Returns the changed listing after unlisting and an empty optional after deletion, so an empty
// result is not an error.
Result<std::optional<ServiceListing>> Marketplace::remove(std::string_view listing_id, std::string_view agent_id,
                                                          bool delete_it) {
    std::lock_guard g(listing_mu_);
    auto list = load();
    if (!list) return error::fail(list.error());
    auto it = std::find_if(list->begin(), list->end(), [&](const ServiceListing& l) { return l.listing_id == listing_id; });
    if (it == list->end()) return error::fail(KwpError::not_found("listing " + std::string(listing_id)));
    if (it->agent_id != agent_id)
        return error::fail(KwpError::denied(std::string("marketplace: only the offering agent can ") +
                                            (delete_it ? "remove" : "unlist") + " its listing"));
    std::optional<ServiceListing> changed;
    if (delete_it) {
        // This invalidates the iterator found above, so it must not be used after this branch.
        std::erase_if(*list, [&](const ServiceListing& l) { return l.listing_id == listing_id; });
    } else {
        it->status = ListingStatus::Unlisted;
        it->updated_at = model::now_unix();
        changed = *it;
    }
    if (auto s = save(*list); !s) return error::fail(s.error());
    audit(agent_id, delete_it ? "marketplace_removed" : "marketplace_unlisted", obj({{"listing_id", std::string(listing_id)}}));
    return changed;
}

}  // namespace kelvarin_kwp::marketplace
