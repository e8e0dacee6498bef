#include "core/repair/effective.hpp"

namespace pm::repair {

Result<bool> build_effective_dates(db::JobDatabase&, std::int64_t) { return fail("effective dates are not built yet"); }

}  // namespace pm::repair
