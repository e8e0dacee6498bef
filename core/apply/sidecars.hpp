// XMP sidecars of library copies whose bytes are exactly their source's: the
// improved metadata goes beside the copy, as "<copy's name>.xmp", and every
// handled file gets its metadata_enriched row (method "xmp_sidecar", or
// "none" with "sidecar_name_taken" when another file holds that name). JPEG
// copies take their metadata into their own bytes while they are copied and
// are left alone here, except one whose own XMP kept the title out of its
// rewritten head: its sidecar carries the title, and its "exif" row gains
// the field and the sidecar's path (a taken name leaves that row as it is).
// Copies in the recovery folder never get a sidecar.
//
// Each file is finished by its own transaction, so a stop between files
// keeps what was done; a sidecar written but not recorded is found again
// with the same bytes at the next start and recorded then. Files skipped
// (nothing to write, or bytes changed when copied) get no row and are
// listed again next time.
// Thread safety: the build thread with its own connection, after the copies.
#pragma once
#include <cstdint>
#include <filesystem>

#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/repair/metadata.hpp"

namespace pm::apply {

// Writes and records the sidecars still due in the job's library. Fails
// with the text of an unsafe library path, a folder or write that failed
// (other than a name taken by other bytes), or a database error.
[[nodiscard]] Result<void> write_metadata_sidecars(db::JobDatabase& conn, std::int64_t job_id,
                                                   const WritableRoots& roots,
                                                   const std::filesystem::path& library_root,
                                                   const repair::EnrichmentInputs& inputs,
                                                   io::Sys& sys = io::posix_sys());

}  // namespace pm::apply
