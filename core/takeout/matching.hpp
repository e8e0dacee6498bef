// Linking Takeout media files to their JSON sidecars and album names after a
// scan. A media file is compared only with the JSON files of the album
// folder of the same name (case aside), whatever source or zip holds them:
// Takeout spreads one album over several archives. Every link is computed
// afresh from the current rows and only changed rows are written, all in one
// transaction, so a rescan of an unchanged export writes nothing.
// Thread safety: the caller's connection, one thread.
#pragma once
#include <cstdint>

#include "core/db/connection.hpp"
#include "core/base/result.hpp"

namespace pm::takeout {

// Gives the number of media files matched to a JSON file (edited copies
// included), or the first database error (then nothing of the pass stays).
[[nodiscard]] Result<std::uint64_t> match_takeout_sidecars(db::JobDatabase& db, std::int64_t job_id);

// The same, told by the caller whether any file lies in a Takeout album
// folder (`takeout_files`). Without such a file and without a sidecar of
// the job, the pass would read and write nothing: it answers 0 after one
// look at the sidecars. `files_written`, when given, is set to the number
// of `files` rows whose links the pass changed (the sidecars' own rows
// not counted); on failure nothing of them stays.
[[nodiscard]] Result<std::uint64_t> match_takeout_sidecars(db::JobDatabase& db, std::int64_t job_id,
                                                           bool takeout_files,
                                                           std::uint64_t* files_written = nullptr);

}  // namespace pm::takeout
