// The per-file reads of a scan and the per-file job, as the reading stage
// and the pool call them. Reading: take a read-budget permit, read the file
// or zip member (holding the group's disk lock when there is one), hash it,
// and hand the item to the pool, or send an unreadable record. The per-file
// job: fill the record from the bytes, send it, give the permit back.
// Thread safety: the reads run on a group thread, the job on a pool thread.
#pragma once
#include <string>

#include "core/scan/entry.hpp"
#include "core/zip/reader.hpp"

namespace pm::scan {

// Both answer true when the pool no longer takes items (stop).
bool read_plain_file(GroupContext& g, ScannedFile record, FileKind kind, const std::string& path);
bool read_zip_member(GroupContext& g, ScannedFile record, FileKind kind, const zip::Archive& archive,
                     const zip::Member& member);

// Runs on the pool for one read item; `decode_check` asks for a pixel
// decode of a photo that qualifies.
void fingerprint_item(ScanContext& ctx, ReadItem item, bool decode_check);

}  // namespace pm::scan
