// The built-in cloud storage plans with their estimated yearly prices, and
// the yearly cost of the plans a user picked (at most one per provider).
// Constant data: nothing here reads the database, the disk or the network.
// Thread safety: pure functions over constant data.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace pm::app {

enum class PlanProvider : std::uint8_t { google_one, amazon_photos };

struct StoragePlan {
  std::string_view id;
  PlanProvider provider;
  std::string_view provider_label;
  std::string_view name;
  std::uint64_t storage_gb;
  std::uint64_t usd_per_year_cents;
  bool estimate;
};

inline constexpr std::string_view kPricesAsOf = "Dec 2026";
extern const std::string_view kPlansNote;

struct Savings {
  std::vector<StoragePlan> plans;  // in the order given
  std::string providers_label;
  std::uint64_t usd_per_year_cents = 0;
  double usd_per_year = 0;
};

// The plans with these ids, in order. Fails with "unknown plan id: {}" or
// "choose one {} plan, not both {} and {}" at the first id that fails.
[[nodiscard]] Result<Savings> compute_savings(std::span<const std::string> plan_ids);

Json storage_plan_json(const StoragePlan& plan);
Json serialize_savings(const Savings& savings);
Json storage_plans_json();

// Registers `storage_plans` and `savings`.
void register_storage_plan_commands(CommandTable& table);

}  // namespace pm::app
