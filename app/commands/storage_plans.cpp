/*
 * Looks plan ids up in a constant price table, adds up their yearly cost and turns the result into
 * JSON. The `savings` command passes `planIds` through compute_savings and then serialize_savings,
 * while `storage_plans` serializes the whole table. Calls share only constants, so neither command
 * depends on an earlier one.
 */
#include "app/commands/storage_plans.hpp"

#include <fmt/format.h>

namespace pm::app {
namespace {

// Prices are whole US cents, so 1999 means $19.99, and a terabyte counts as 1000 GB. Ids must stay
// unique: the lookup in compute_savings doesn't stop at a match, so the last duplicate would win.
// Row order is also the order of the `storage_plans` answer.
constexpr StoragePlan kPlans[] = {
    {"google_one_100gb", PlanProvider::google_one, "Google One", "Google One 100 GB", 100, 1999, true},
    {"google_one_200gb", PlanProvider::google_one, "Google One", "Google One 200 GB", 200, 2999, true},
    {"google_one_2tb", PlanProvider::google_one, "Google One", "Google One 2 TB", 2000, 9999, true},
    {"google_one_5tb", PlanProvider::google_one, "Google One", "Google One 5 TB", 5000, 24999, true},
    {"google_one_10tb", PlanProvider::google_one, "Google One", "Google One 10 TB", 10000, 49999, true},
    {"google_one_20tb", PlanProvider::google_one, "Google One", "Google One 20 TB", 20000, 99999, true},
    {"google_one_30tb", PlanProvider::google_one, "Google One", "Google One 30 TB", 30000, 149999, true},
    {"amazon_photos_100gb", PlanProvider::amazon_photos, "Amazon Photos", "Amazon Photos 100 GB", 100, 1999, true},
    {"amazon_photos_1tb", PlanProvider::amazon_photos, "Amazon Photos", "Amazon Photos 1 TB", 1000, 5999, true},
    {"amazon_photos_2tb", PlanProvider::amazon_photos, "Amazon Photos", "Amazon Photos 2 TB", 2000, 11998, true},
    {"amazon_photos_5tb", PlanProvider::amazon_photos, "Amazon Photos", "Amazon Photos 5 TB", 5000, 29995, true},
    {"amazon_photos_10tb", PlanProvider::amazon_photos, "Amazon Photos", "Amazon Photos 10 TB", 10000, 59990, true},
    {"amazon_photos_20tb", PlanProvider::amazon_photos, "Amazon Photos", "Amazon Photos 20 TB", 20000, 119980, true},
    {"amazon_photos_30tb", PlanProvider::amazon_photos, "Amazon Photos", "Amazon Photos 30 TB", 30000, 179970, true},
};

// Everything except google_one becomes "amazon_photos", so a new enumerator needs its own branch
// here.
std::string_view provider_word(PlanProvider p) {
  return p == PlanProvider::google_one ? "google_one" : "amazon_photos";
}

}  // namespace

// The month is spelled out here as well as in kPricesAsOf, and both go into the same answers, so
// change them together.
const std::string_view kPlansNote =
    "Estimated US prices with yearly billing, as of Dec 2026. For current prices see "
    "one.google.com/about/plans for Google One and amazon.com/photos/storage for Amazon Photos.";

// Ids are checked in the order given and the first bad one ends the call, so no partial sum is
// returned. An empty list succeeds with no plans, an empty label and zero cost.
Result<Savings> compute_savings(std::span<const std::string> plan_ids) {
  Savings s;
  for (const auto& id : plan_ids) {
    const StoragePlan* found = nullptr;
    for (const auto& p : kPlans)
      if (p.id == id) found = &p;
    if (!found) return fail(fmt::format("unknown plan id: {}", id));
    // The same id given twice also fails here, because its provider is already taken. With two
    // providers, the result holds at most two plans.
    for (const auto& chosen : s.plans)
      if (chosen.provider == found->provider)
        return fail(fmt::format("choose one {} plan, not both {} and {}", found->provider_label, chosen.id, found->id));
    s.plans.push_back(*found);
  }
  // For google_one_2tb and amazon_photos_1tb this gives 9999 + 5999 = 15998 cents and the label
  // "Google One + Amazon Photos".
  for (const auto& p : s.plans) {
    s.usd_per_year_cents += p.usd_per_year_cents;
    if (!s.providers_label.empty()) s.providers_label += " + ";
    s.providers_label += p.provider_label;
  }
  // The sum stays exact in integer cents; the floating-point dollars are derived once at the end,
  // 15998 becoming 159.98.
  s.usd_per_year = static_cast<double>(s.usd_per_year_cents) / 100.0;
  return s;
}

Json storage_plan_json(const StoragePlan& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["provider"] = provider_word(p.provider);
  j["provider_label"] = p.provider_label;
  j["name"] = p.name;
  j["storage_gb"] = p.storage_gb;
  j["usd_per_year_cents"] = p.usd_per_year_cents;
  j["estimate"] = p.estimate;
  return j;
}

Json serialize_savings(const Savings& s) {
  Json plans = Json::array();
  for (const auto& p : s.plans) plans.push_back(storage_plan_json(p));
  Json j = Json::object();
  j["plans"] = std::move(plans);
  j["providers_label"] = s.providers_label;
  j["usd_per_year_cents"] = s.usd_per_year_cents;
  j["usd_per_year"] = s.usd_per_year;
  // Fixed at true, in line with the flag on each row of kPlans.
  j["estimate"] = true;
  j["prices_as_of"] = kPricesAsOf;
  j["note"] = kPlansNote;
  return j;
}

Json storage_plans_json() {
  Json plans = Json::array();
  for (const auto& p : kPlans) plans.push_back(storage_plan_json(p));
  Json j = Json::object();
  j["plans"] = std::move(plans);
  j["prices_as_of"] = kPricesAsOf;
  j["note"] = kPlansNote;
  return j;
}

void register_storage_plan_commands(CommandTable& table) {
  table.add("storage_plans", Mode::sync, [](Call&) -> Result<Json> { return storage_plans_json(); });
  table.add("savings", Mode::sync, [](Call& c) -> Result<Json> {
    // A failure to read `planIds` or to match an id becomes the reply with its text unchanged.
    auto ids = c.args().text_list("planIds");
    if (!ids) return fail(std::move(ids.error()));
    auto s = compute_savings(*ids);
    if (!s) return fail(std::move(s.error()));
    return serialize_savings(*s);
  });
}

}  // namespace pm::app
