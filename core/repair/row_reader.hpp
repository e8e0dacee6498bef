// Column readers that keep the first type error, so a row is read in one go
// and checked once. Shared by the effective dates and the metadata values,
// which read the same stored columns.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/base/result.hpp"
#include "core/dates/date_time.hpp"
#include "core/db/connection.hpp"

namespace pm::repair {

class RowReader {
 public:
  explicit RowReader(const db::Statement& row) : row_(row) {}

  std::int64_t int64(int col) { return keep(row_.strict_int64(col)).value_or(0); }
  std::optional<std::int64_t> opt_int64(int col) { return keep(row_.strict_opt_int64(col)).value_or(std::nullopt); }
  std::optional<double> opt_real(int col) { return keep(row_.strict_opt_real(col)).value_or(std::nullopt); }
  std::string text(int col) { return keep(row_.strict_text(col)).value_or(std::string{}); }
  std::optional<std::string> opt_text(int col) {
    const auto v = keep(row_.strict_opt_text_view(col)).value_or(std::nullopt);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
  // A stored date-time; a text that does not parse is absent, not an error.
  std::optional<dates::DateTime> opt_date(int col) {
    const auto v = keep(row_.strict_opt_text_view(col)).value_or(std::nullopt);
    return v ? dates::parse_stored_date_time(*v) : std::nullopt;
  }
  // A zone offset in minutes; one beyond 32 bits is absent.
  std::optional<std::int32_t> opt_offset(int col) {
    const auto v = opt_int64(col);
    using Limits = std::numeric_limits<std::int32_t>;
    if (!v || *v < Limits::min() || *v > Limits::max()) return std::nullopt;
    return static_cast<std::int32_t>(*v);
  }
  [[nodiscard]] Result<void> done() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  template <typename T>
  std::optional<T> keep(Result<T> r) {
    if (r) return std::move(*r);
    if (!error_) error_ = std::move(r.error());
    return std::nullopt;
  }
  const db::Statement& row_;
  std::optional<std::string> error_;
};

}  // namespace pm::repair
