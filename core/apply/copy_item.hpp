// One planned copy made on a writer thread. A plain item is streamed from
// its source (or moved in from a staged copy of the same content) and
// checked against its scan identity on the way. A JPEG planned for
// enrichment is read once into memory and written with its new metadata,
// its original head kept as a library file of its own; a staged copy that
// already carries every value is moved in unchanged. A copy the plan found
// already present is not written again.
//
// A staged copy taken here is moved into place, deleted once the copy is
// in place, or given back after every failure, never lost. A target that
// appeared after planning is never overwritten: the item fails with the
// text that asks to resume, and the next start picks another name.
// Thread safety: runs on writer threads, several at once on different
// items; touches no database.
#pragma once
#include <filesystem>

#include "core/apply/pipeline.hpp"
#include "core/fs/roots.hpp"
#include "core/library/files.hpp"
#include "core/library/records.hpp"
#include "core/repair/metadata.hpp"

namespace pm::apply {

// The result of copying `item` into the library at `library_root`: Copied,
// SourceUnreadable (a light-keyed source that is itself unreadable while
// its disk is present) or CopyFailed. Never fails otherwise.
library::ItemCopyResult copy_plan_item(const CopyPlanItem& item, const WritableRoots& roots,
                                       const std::filesystem::path& library_root,
                                       const repair::EnrichmentInputs& inputs, WriterContext& writer,
                                       const library::StagedCopies& staged = library::library_staged_copies());

}  // namespace pm::apply
