// The job database's schema: the base tables created on every open and the
// numbered migration batches that `PRAGMA user_version` counts.
//
// A batch adds columns with ALTER TABLE, which cannot run twice, so each
// batch commits together with its user_version update in one
// BEGIN IMMEDIATE transaction. The version is read again inside that
// transaction: when another process applied the batch while this one waited
// for the lock, the batch is skipped. A batch that fails leaves the file
// exactly as it was, at its old version, and the next open tries again.
//
// A file written by a newer build (a version above ours) is used as it is.
// Tables `verify_runs` and `backup_runs` belong to their writers, which
// create them on demand.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/db/connection.hpp"
#include "core/base/result.hpp"

namespace pm::db {

// Runs on every open; every statement is "IF NOT EXISTS".
extern const std::string_view kBaseSchema;

// The `files` index on (job_id, blake3), exactly as the base schema makes it.
// A scan storing many new rows drops it and builds it again afterwards; the
// base schema running on every open builds it again after a crash between.
extern const std::string_view kFilesHashIndex;

// The migration batches, oldest first; batch k takes user_version k to k+1.
std::span<const std::string_view> migrations();

// user_version of a fully migrated file.
inline constexpr std::int64_t kSchemaVersion = 18;

// "PRAGMA user_version" as an integer, or SQLite's error.
[[nodiscard]] Result<std::int64_t> read_user_version(JobDatabase& db);

// Runs the base schema, then every batch of `batches` the file lacks, all
// in one IMMEDIATE transaction with the version update. A version of 0 or
// below counts as 0; a version at or above `batches.size()` runs none.
// Fails with SQLite's message for the first failing statement; the file
// then keeps its old version and schema.
[[nodiscard]] Result<void> apply_schema(JobDatabase& db, std::span<const std::string_view> batches);

}  // namespace pm::db
