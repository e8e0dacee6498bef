// Where every kept file lives in the new library: event, month, collection
// and undated folders, long albums, renames applied, unique file names. The
// plan replaces the job's stored one in one transaction.
// Thread safety: runs on the caller's thread with the caller's connection.
#pragma once
#include <cstdint>

#include "core/base/result.hpp"
#include "core/organize/plan_store.hpp"

namespace pm::db {
class JobDatabase;
}

namespace pm::organize {

Result<OrganizePlan> build_organize_plan(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::organize
