// Reading the finished library back against its manifests, at the person's
// request: `run_verify` (asynchronous; no arguments) answers VerifyResult
// {files, ok, problems}. The read-back runs on the command's pool thread
// without the command connection; the connection is taken afterwards only
// to store the check in the receipt and as a `verify_runs` row, and is
// released before "gate-changed" goes out. A check with problems is an
// answer, not a failure; a failed read-back (no library folder, unreadable
// manifests) stores nothing.
#pragma once

#include "app/dispatcher.hpp"

namespace pm::app {

void register_verify_commands(CommandTable& table);

}  // namespace pm::app
